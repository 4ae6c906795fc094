// AES-256-GCM with 12-byte IVs and a 16-byte tag after the ciphertext, and
// base64 encoding, on OpenSSL 3.
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "HCipherKit.h"

namespace {

constexpr int kKeyLen = 32;
constexpr int kIvLen = 12;

// Sets up in three steps because the order matters: the cipher must be chosen before its IV length
// can be set, and the length must be set before the IV is loaded. Also clears what an earlier
// message left in the context.
bool Prepare(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* key, const unsigned char* iv)
{
  const int e = encrypt ? 1 : 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, e) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kIvLen, nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, e) == 1;
}

}  // namespace

std::string HBase64::Encode(const unsigned char* data, uint32_t len)
{
  if (data == nullptr || len == 0) return std::string();
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a NUL: 4 bytes
  // need 8 + 1 = 9.
  std::vector<unsigned char> out((static_cast<size_t>(len) + 2) / 3 * 4 + 1);
  const int n = EVP_EncodeBlock(out.data(), data, static_cast<int>(len));
  return n > 0 ? std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n)) : std::string();
}

extern "C" int AesGcmInit(const unsigned char* key, const unsigned char* iv, int ivBits, int mode,
                          EVP_CIPHER_CTX* encCtx, EVP_CIPHER_CTX* decCtx)
{
  if (key == nullptr || iv == nullptr || encCtx == nullptr || decCtx == nullptr || ivBits != kIvLen * 8 ||
      mode != 3) {
    return AESGCM_ERR_ARGUMENT;
  }
  if (!Prepare(encCtx, true, key, iv) || !Prepare(decCtx, false, key, iv)) return AESGCM_ERR_CIPHER;
  return 0;
}

extern "C" int AesGcmEncrypt(const unsigned char* key, const unsigned char* iv, EVP_CIPHER_CTX* encCtx,
                             const unsigned char* in, uint32_t* len, unsigned char* out)
{
  // The tag has to fit as well, so at most 1024 - 16 = 1008 plain bytes are taken; null input is
  // allowed only with length 0.
  if (key == nullptr || iv == nullptr || encCtx == nullptr || len == nullptr || out == nullptr ||
      (in == nullptr && *len > 0) || *len > static_cast<uint32_t>(AESGCM_OUT_MAX - AESGCM_TAG_LEN)) {
    return AESGCM_ERR_ARGUMENT;
  }
  // Each message has its own IV: the context is set up again for it.
  int n = 0;
  int tail = 0;
  // The tag goes right behind the ciphertext: 100 plain bytes give n = 100 and tail = 0, the tag
  // starts at out + 100 and *len becomes 116. An empty text skips the update and yields the tag
  // alone.
  if (!Prepare(encCtx, true, key, iv) ||
      (*len > 0 && EVP_EncryptUpdate(encCtx, out, &n, in, static_cast<int>(*len)) != 1) ||
      EVP_EncryptFinal_ex(encCtx, out + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(encCtx, EVP_CTRL_GCM_GET_TAG, AESGCM_TAG_LEN, out + n + tail) != 1) {
    return AESGCM_ERR_CIPHER;
  }
  *len = static_cast<uint32_t>(n + tail + AESGCM_TAG_LEN);
  return 0;
}

extern "C" int AesGcmDecrypt(const unsigned char* key, const unsigned char* iv, EVP_CIPHER_CTX* decCtx,
                             const unsigned char* in, uint32_t* len, unsigned char* out)
{
  if (key == nullptr || iv == nullptr || decCtx == nullptr || len == nullptr || out == nullptr || in == nullptr ||
      *len < static_cast<uint32_t>(AESGCM_TAG_LEN) || *len > 0x7fffffffu) {
    return AESGCM_ERR_ARGUMENT;
  }
  // An input of exactly 16 bytes is an empty text with its tag, so cipherLen is 0 and the update
  // is skipped.
  const int cipherLen = static_cast<int>(*len) - AESGCM_TAG_LEN;
  unsigned char tag[AESGCM_TAG_LEN];
  // The control call takes a non-const pointer, so the tag is copied out of the const input.
  memcpy(tag, in + cipherLen, sizeof tag);
  int n = 0;
  int tail = 0;
  if (!Prepare(decCtx, false, key, iv) || (cipherLen > 0 && EVP_DecryptUpdate(decCtx, out, &n, in, cipherLen) != 1) ||
      EVP_CIPHER_CTX_ctrl(decCtx, EVP_CTRL_GCM_SET_TAG, AESGCM_TAG_LEN, tag) != 1) {
    return AESGCM_ERR_CIPHER;
  }
  // The tag is compared only here; until then out holds plain text that nothing has vouched for.
  if (EVP_DecryptFinal_ex(decCtx, out + n, &tail) != 1) {
    // A forged or damaged text: nothing of it is handed out.
    OPENSSL_cleanse(out, static_cast<size_t>(cipherLen));
    return AESGCM_ERR_TAG;
  }
  *len = static_cast<uint32_t>(n + tail);
  return 0;
}
