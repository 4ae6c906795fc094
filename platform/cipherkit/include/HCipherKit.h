// Digests, signatures, base64 and the key store of the client, on OpenSSL 3.
// Nothing here throws into a caller; failures give the documented value and a
// log line that carries neither keys nor plain texts.
#ifndef HCIPHERKIT_H
#define HCIPHERKIT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/types.h>

#define HCIPHERKIT_API __attribute__((visibility("default")))

class HCIPHERKIT_API HSha256 {
public:
  // Lower-case hex SHA-256 of the file's bytes; empty when the file cannot be read.
  static std::string FileSha256Value(const std::string& path);
  // Lower-case hex SHA-256 of the bytes.
  static std::string EncodeToHex(const char* data, size_t len);
  // Lower-case hex HMAC-SHA256; the key is its first keyLen bytes up to the first NUL.
  static std::string EncodeToHex(const char* data, size_t len, const char* key, size_t keyLen);
};

class HCIPHERKIT_API HCmsBlk {
public:
  enum Result {
    CMS_OK = 0,
    CMS_BAD_ARGUMENT = 1,
    CMS_NO_TRUSTED_CA = 2,   // none set, or the file does not load
    CMS_BAD_SIGNATURE_FILE = 3,  // missing, or neither DER nor PEM CMS
    CMS_BAD_CONTENT_FILE = 4,
    CMS_BAD_CRL = 5,         // missing, or neither PEM nor DER
    CMS_NOT_VERIFIED = 6,    // the signature, the chain, a revocation or a date fails
  };
  // The installation's pinned package-signing CA (PEM bundle); null clears it.
  // With none set every verification fails.
  static void SetTrustedCaFile(const char* pemFile);
  // 0 when cms is a valid detached signature over file by a signer that chains to
  // the trusted CA and is not revoked by the given CRLs (each must exist).
  static int VerifyCmsFile(const char* cms, const char* file, const char** crls, int count);
};

class HCIPHERKIT_API HBase64 {
public:
  // Standard base64 with "=" padding; empty for no bytes.
  static std::string Encode(const unsigned char* data, uint32_t len);
  // Standard base64 with "=" padding: the decoded byte count, 0 when the text is
  // not base64 (illegal character, bad padding) or does not fit capacity.
  static int Decode(const char* text, unsigned char* out, int capacity);
};

extern "C" {
// Opens the key store (its backup when the main file is damaged) and, when
// given, checks its configuration file (or that one's backup). 0 when usable.
HCIPHERKIT_API long Initialize(const char* keyStore, const char* keyStoreBackup, const char* cfg,
                               const char* cfgBackup);
// Forgets the key; 0, also when nothing was initialised.
HCIPHERKIT_API long Finalize(void);
// Opens a text protected with the open store. 0 with *outLen set to the plain
// length (a NUL follows it when there is room); nonzero otherwise, out untouched.
HCIPHERKIT_API int QRD_DecryptData(const unsigned char* in, unsigned int inLen, unsigned char* out,
                                   unsigned int* outLen);
}

// AES-256-GCM. Both contexts come from EVP_CIPHER_CTX_new and stay the
// caller's. Init prepares them for the key; ivBits must be 96 (12-byte IVs)
// and mode 3 (GCM). Encrypt writes the ciphertext followed by the 16-byte tag
// (at most AESGCM_OUT_MAX bytes, so *len + 16 must fit) and sets *len to that
// size; Decrypt takes the same layout, checks the tag and sets *len to the
// plain length. 0 on success; a negative code otherwise, out then holds nothing usable.
#define AESGCM_OUT_MAX 1024
#define AESGCM_TAG_LEN 16
#define AESGCM_ERR_ARGUMENT (-1)
#define AESGCM_ERR_CIPHER (-2)
#define AESGCM_ERR_TAG (-3)
extern "C" {
HCIPHERKIT_API int AesGcmInit(const unsigned char* key, const unsigned char* iv, int ivBits, int mode,
                              EVP_CIPHER_CTX* encCtx, EVP_CIPHER_CTX* decCtx);
HCIPHERKIT_API int AesGcmEncrypt(const unsigned char* key, const unsigned char* iv, EVP_CIPHER_CTX* encCtx,
                                 const unsigned char* in, uint32_t* len, unsigned char* out);
HCIPHERKIT_API int AesGcmDecrypt(const unsigned char* key, const unsigned char* iv, EVP_CIPHER_CTX* decCtx,
                                 const unsigned char* in, uint32_t* len, unsigned char* out);
}

#endif
