/*
 * Computes SHA-256 digests and HMACs, verifies detached CMS signatures, decodes base64 and opens
 * protected texts, reporting failures by return value and mostly with a log line. Two pieces of
 * state are process-wide, each behind its own mutex: the path of the trusted CA and the open key
 * store. SetTrustedCaFile has to come before VerifyCmsFile, and a successful Initialize before
 * QRD_DecryptData; Finalize ends the latter until the next Initialize.
 */
#include "HCipherKit.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "HJournal.h"
#include "KeyStore.h"
#include "KrxOpenSsl.h"

#define CKLOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HCipherKit] ", "", (level), __VA_ARGS__)

namespace {

// Two digits per byte, high half first: 0xAF becomes "af".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

// An empty file counts as read and gives an empty string; callers that need content check for that
// themselves.
bool ReadAll(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

std::mutex g_caMu;
std::string g_caFile;

// The CRLs of one file: PEM (one or more) or DER (one).
bool AddCrls(X509_STORE* store, const char* path) {
  std::string bytes;
  if (!ReadAll(path, &bytes) || bytes.empty()) return false;
  KrxSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
  int added = 0;
  // The loop ends when no further PEM block is read, which leaves an error in OpenSSL's queue; it
  // is cleared below so that it does not surface in a later call.
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so this one is released on each pass, also on the early
    // return.
    KrxSslPtr<X509_CRL> own(crl);
    if (X509_STORE_add_crl(store, crl) != 1) return false;
    added++;
  }
  ERR_clear_error();
  if (added > 0) return true;
  // The PEM reader has consumed the first BIO, so the DER attempt starts again on a fresh one.
  KrxSslPtr<BIO> der(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
  KrxSslPtr<X509_CRL> crl(d2i_X509_CRL_bio(der.get(), nullptr));
  ERR_clear_error();
  return crl && X509_STORE_add_crl(store, crl.get()) == 1;
}

// Guards both the store and its open flag; the flag is what tells a usable store from a wiped one.
std::mutex g_storeMu;
bool g_storeOpen = false;
krxks::Store g_store;

}  // namespace

std::string HSha256::FileSha256Value(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    CKLOG(HLOG_ERROR, "cannot read %s for its digest", path.c_str());
    return std::string();
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(1 << 16);
  while (ok && in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last block usually comes up short and sets the stream's fail state, so the byte count
    // decides, not the stream: 70000 bytes arrive as 65536 and then 4464.
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount())) == 1;
  }
  // End of file is the normal way out of the loop; only a real read error spoils the digest.
  ok = ok && !in.bad();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    CKLOG(HLOG_ERROR, "digest of %s failed", path.c_str());
    return std::string();
  }
  return Hex(md, len);
}

std::string HSha256::EncodeToHex(const char* data, size_t len) {
  // Null with length 0 is valid and gives the digest of no bytes; an empty result therefore means
  // failure.
  if (!data && len > 0) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data ? data : "", len, md, &n, EVP_sha256(), nullptr) != 1) return std::string();
  return Hex(md, n);
}

std::string HSha256::EncodeToHex(const char* data, size_t len, const char* key, size_t keyLen) {
  if ((!data && len > 0) || (!key && keyLen > 0)) return std::string();
  // The key stops at its first NUL even when keyLen goes further: "ab", NUL, "cd" with keyLen 5
  // uses only "ab".
  size_t k = key ? strnlen(key, keyLen) : 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  // EVP_MAC_init takes a null key as "no key given", so an empty key needs a real address with
  // length 0.
  static const unsigned char empty = 0;
  bool ok = ctx &&
            EVP_MAC_init(ctx, k ? reinterpret_cast<const unsigned char*>(key) : &empty, k, params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data ? data : ""), len) == 1 &&
            EVP_MAC_final(ctx, out, &outLen, sizeof out) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok ? Hex(out, outLen) : std::string();
}

// Only the path is kept. The file is loaded anew by each verification, so a wrong path shows up
// there and not here.
void HCmsBlk::SetTrustedCaFile(const char* pemFile) {
  std::lock_guard<std::mutex> g(g_caMu);
  g_caFile = pemFile ? pemFile : "";
}

// Checks in a fixed order, CA, CRLs, signature file, content, then the signature itself, and
// returns the code of the first that fails.
int HCmsBlk::VerifyCmsFile(const char* cms, const char* file, const char** crls, int count) {
  if (!cms || !file || count < 0 || (count > 0 && !crls)) {
    CKLOG(HLOG_ERROR, "signature check without a signature, a file or a valid CRL list");
    return CMS_BAD_ARGUMENT;
  }
  std::string ca;
  {
    // The path is copied so that the lock is not held during the file work; a change made
    // meanwhile applies to the next check.
    std::lock_guard<std::mutex> g(g_caMu);
    ca = g_caFile;
  }
  if (ca.empty()) {
    CKLOG(HLOG_ERROR, "no trusted package CA is set; signature of %s refused", file);
    return CMS_NO_TRUSTED_CA;
  }
  KrxSslPtr<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), ca.c_str()) != 1) {
    ERR_clear_error();
    CKLOG(HLOG_ERROR, "cannot load the trusted package CA %s", ca.c_str());
    return CMS_NO_TRUSTED_CA;
  }
  for (int i = 0; i < count; i++) {
    if (!crls[i] || !AddCrls(store.get(), crls[i])) {
      CKLOG(HLOG_ERROR, "revocation list %s is missing or unreadable", crls[i] ? crls[i] : "(null)");
      return CMS_BAD_CRL;
    }
  }
  // With this flag OpenSSL looks up a CRL for the signer's certificate, and its chain check treats
  // a missing one as an error, just like a revoked certificate.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);

  std::string sig;
  KrxSslPtr<CMS_ContentInfo> ci;
  if (ReadAll(cms, &sig)) ci = KrxReadCms(sig, true);
  if (!ci) {
    ERR_clear_error();
    CKLOG(HLOG_ERROR, "signature file %s is missing or not a CMS structure", cms);
    return CMS_BAD_SIGNATURE_FILE;
  }
  KrxSslPtr<BIO> raw(BIO_new_file(file, "rb"));
  if (!raw) {
    ERR_clear_error();
    CKLOG(HLOG_ERROR, "signed file %s cannot be read", file);
    return CMS_BAD_CONTENT_FILE;
  }
  // CMS_verify reads its content 4 KiB at a time; a large buffer in front keeps
  // that from becoming one read of the file each time.
  KrxSslPtr<BIO> content(BIO_new(BIO_f_buffer()));
  if (!content || BIO_set_read_buffer_size(content.get(), 1 << 20) != 1) {
    ERR_clear_error();
    return CMS_BAD_CONTENT_FILE;
  }
  // Reads from content now pull through the buffer from raw.
  BIO_push(content.get(), raw.get());
  std::string why;
  bool verified = KrxCmsVerifyDetached(ci.get(), store.get(), content.get(), &why);
  BIO_pop(content.get());  // each holder frees its own BIO
  if (!verified) {
    CKLOG(HLOG_ERROR, "signature of %s does not verify: %s", file, why.c_str());
    return CMS_NOT_VERIFIED;
  }
  return CMS_OK;
}

int HBase64::Decode(const char* text, unsigned char* out, int capacity) {
  if (!text || !out || capacity < 0) return 0;
  size_t n = strlen(text);
  // Encoded text comes in groups of four, so any other length, line breaks included, is refused.
  if (n == 0 || n % 4 != 0) return 0;
  size_t pad = 0;
  for (size_t i = 0; i < n; i++) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i < n - 2) return 0;  // padding only in the last two places
      pad++;
    } else if (!alpha || pad > 0) {
      return 0;
    }
  }
  // Each "=" stands for one byte less: "TQ==" has n = 4 and pad = 2, which leaves 3 - 2 = 1 byte.
  size_t len = n / 4 * 3 - pad;
  if (len > size_t(capacity)) return 0;
  // EVP_DecodeBlock writes 3 bytes for every group, padded or not, which could overrun an out that
  // is just large enough; it therefore decodes into tmp, and only len bytes are copied.
  std::vector<unsigned char> tmp(n / 4 * 3 + 1);
  int got = EVP_DecodeBlock(tmp.data(), reinterpret_cast<const unsigned char*>(text), int(n));
  // The return value still counts padding as bytes, 3 for "TQ==", so it is compared with the full
  // size and not with len.
  if (got < 0 || size_t(got) != n / 4 * 3) return 0;
  memcpy(out, tmp.data(), len);
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return int(len);
}

extern "C" long Initialize(const char* keyStore, const char* keyStoreBackup, const char* cfg, const char* cfgBackup) {
  krxks::Store s;
  // Loaded into a local store before the lock is taken, so decryption is not held up by file work.
  // When loading fails, a store opened earlier stays in use.
  int rc = krxks::Load(keyStore, keyStoreBackup, cfg, cfgBackup, &s);
  std::lock_guard<std::mutex> g(g_storeMu);
  if (rc != krxks::LOAD_OK) {
    CKLOG(HLOG_ERROR, "key store initialisation failed, ret=%d", rc);
    return rc;
  }
  g_store = s;
  // The key now lives in g_store; the local copy must not remain on the stack.
  krxks::Wipe(&s);
  g_storeOpen = true;
  return 0;
}

extern "C" long Finalize(void) {
  std::lock_guard<std::mutex> g(g_storeMu);
  krxks::Wipe(&g_store);
  g_storeOpen = false;
  return 0;
}

// On entry *outLen is the capacity of out, on success the plain length. Returns 1 for a null
// argument, 2 when no store is open, 2 + rc when the text cannot be opened, so 3 for another
// store's text, and 5 when the plain text does not fit.
extern "C" int QRD_DecryptData(const unsigned char* in, unsigned int inLen, unsigned char* out, unsigned int* outLen) {
  if (!in || !out || !outLen) return 1;
  std::string plain;
  int rc;
  {
    std::lock_guard<std::mutex> g(g_storeMu);
    if (!g_storeOpen) {
      CKLOG(HLOG_ERROR, "decryption asked with no key store open");
      return 2;
    }
    // Opened under the lock, so Finalize cannot wipe the key halfway through.
    rc = krxks::Open(g_store, in, inLen, &plain);
  }
  if (rc != 0) {
    CKLOG(HLOG_ERROR, rc == 1 ? "protected text of another key store (%u bytes)" : "protected text is damaged (%u bytes)",
          inLen);
    return 2 + rc;
  }
  int result = 0;
  if (plain.size() > *outLen) {
    CKLOG(HLOG_ERROR, "plain text of %zu bytes does not fit %u", plain.size(), *outLen);
    result = 5;
  } else {
    memcpy(out, plain.data(), plain.size());
    // A text that fills out exactly gets no NUL: 16 bytes into a capacity of 16 succeed
    // unterminated, so callers go by *outLen.
    if (plain.size() < *outLen) out[plain.size()] = 0;
    *outLen = unsigned(plain.size());
  }
  // Reached also when the text did not fit, so the plain bytes are erased in either case.
  OPENSSL_cleanse(&plain[0], plain.size());
  return result;
}
