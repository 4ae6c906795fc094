/*
 * Wraps OpenSSL's error queue, CMS parsing and detached verification so that callers get owned
 * pointers and a text reason.
 */
#include "KrxOpenSsl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

std::string KrxOpenSslError() {
  unsigned long e = ERR_get_error();
  // The rest of the queue is dropped so that it cannot be taken for the cause of a later failure.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

KrxSslPtr<CMS_ContentInfo> KrxReadCms(const std::string& bytes, bool allowPem) {
  KrxSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  KrxSslPtr<CMS_ContentInfo> cms(bio ? d2i_CMS_bio(bio.get(), nullptr) : nullptr);
  if (!cms && allowPem) {
    ERR_clear_error();
    // The DER attempt may have consumed part of the first BIO, so PEM parsing starts on a fresh
    // one.
    KrxSslPtr<BIO> pem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (pem) cms.reset(PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr));
  }
  return cms;
}

bool KrxCmsVerifyDetached(CMS_ContentInfo* cms, X509_STORE* store, BIO* content, std::string* error) {
  // No certificates are passed in, so the signer's must be inside the CMS structure itself.
  if (CMS_verify(cms, nullptr, store, content, nullptr, CMS_BINARY) == 1) return true;
  std::string why = KrxOpenSslError();
  if (error) *error = why;
  return false;
}
