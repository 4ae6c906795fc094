// OpenSSL handling shared by the code-signature check and the cipher kit:
// owning pointers, the error text, reading a CMS signature and the detached
// signature check itself.
#ifndef KRX_OPENSSL_H
#define KRX_OPENSSL_H

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

struct KrxOpenSslFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_CRL* x) const { X509_CRL_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <typename T> using KrxSslPtr = std::unique_ptr<T, KrxOpenSslFree>;

// The oldest queued OpenSSL error as text ("unknown error" when none); clears the queue.
std::string KrxOpenSslError();

// A CMS structure from DER bytes, or from PEM when allowPem is set; null when neither.
KrxSslPtr<CMS_ContentInfo> KrxReadCms(const std::string& bytes, bool allowPem);

// CMS_verify of a detached signature over content in binary mode against the
// store; false with OpenSSL's reason in error.
bool KrxCmsVerifyDetached(CMS_ContentInfo* cms, X509_STORE* store, BIO* content, std::string* error);

#endif
