/*
 * Offers two separate encodings behind one process-wide object. EncryptData and DecryptData pass
 * straight to PasswordCipher and use none of the object's state. The AES-GCM pair depends on the
 * key and the two cipher contexts that Init prepares from the constructor, and returns empty or
 * false until m_initialised is set. Encoding draws a new IV for each text and puts it in front of
 * the result, so decoding needs only the text and the same process's key.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HCrypto/HSharedCrypto"

#include "HSharedCrypto.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "HCipherKit.h"
#include "HSharedLog.h"
#include "SkyConfig.h"

namespace {

constexpr int kFail = -10000;
constexpr int kBufferSize = 1024;
constexpr int kIvLen = 12;
constexpr int kTagLen = 16;

}  // namespace

HSharedCrypto* HSharedCrypto::GetInstance()
{
  static HSharedCrypto instance;
  return &instance;
}

HSharedCrypto::HSharedCrypto() : m_encCtx(EVP_CIPHER_CTX_new()), m_decCtx(EVP_CIPHER_CTX_new())
{
  Init();
}

// m_key is wiped with OPENSSL_cleanse because a compiler may drop a plain memset on memory that is
// about to go away.
HSharedCrypto::~HSharedCrypto()
{
  HSLOG(HLOG_INFO, "HSharedCrypto Deconstruction.");
  m_initialised = false;
  OPENSSL_cleanse(m_key, sizeof m_key);
  OPENSSL_cleanse(m_iv, sizeof m_iv);
  CleanCipherCtx();
}

// Freeing a null context does nothing and both pointers are reset, so the destructor can run this
// again after a failed Init. It leaves m_initialised alone: the destructor clears the flag first,
// and Init has not set it yet.
void HSharedCrypto::CleanCipherCtx()
{
  EVP_CIPHER_CTX_free(m_encCtx);
  EVP_CIPHER_CTX_free(m_decCtx);
  m_encCtx = nullptr;
  m_decCtx = nullptr;
}

int HSharedCrypto::Init()
{
  if (m_initialised) {
    HSLOG(HLOG_WARN, "Initialization Completed");
    return kFail;
  }
  int ret = RAND_priv_bytes(m_key, sizeof m_key);
  if (ret == 1) ret = RAND_priv_bytes(m_iv, sizeof m_iv);
  if (ret != 1) {
    HSLOG(HLOG_ERROR, "random failed, ret: %d", ret);
    OPENSSL_cleanse(m_key, sizeof m_key);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
    CleanCipherCtx();
    return kFail;
  }
  // The contexts are set up with m_iv, but no message is sent under it: AesGcmEncode passes a
  // fresh IV on each call.
  ret = AesGcmInit(m_key, m_iv, 96, 3, m_encCtx, m_decCtx);
  if (ret != 0) {
    HSLOG(HLOG_ERROR, "AES GCM Init failed, ret: %d.", ret);
    CleanCipherCtx();
    return ret;
  }
  m_initialised = true;
  return 0;
}

std::string HSharedCrypto::EncryptData(const std::string& text)
{
  return PasswordCipher::Encode(text.data(), static_cast<uint32_t>(text.size()));
}

std::string HSharedCrypto::DecryptData(const std::string& text)
{
  char out[kBufferSize] = {};
  PasswordCipher::Decode(text, out, sizeof out);
  // A full buffer has no NUL: all of it is the text.
  return std::string(out, strnlen(out, sizeof out));
}

bool HSharedCrypto::GenerateRandom(unsigned char* buffer, int length)
{
  if (buffer == nullptr) return false;
  const int ret = RAND_priv_bytes(buffer, length);
  if (ret != 1) {
    HSLOG(HLOG_ERROR, "random failed, ret: %d", ret);
    return false;
  }
  return true;
}

std::string HSharedCrypto::AesGcmEncode(const std::string& text)
{
  if (text.empty() || !m_initialised) return std::string();
  unsigned char iv[kIvLen];
  if (!GenerateRandom(iv, sizeof iv)) return std::string();
  // Ciphertext and tag share the 1024 bytes behind the IV, so the longest accepted text is 1024 -
  // 16 = 1008 bytes.
  if (text.size() > static_cast<size_t>(kBufferSize - kTagLen)) return std::string();
  std::vector<unsigned char> out(kIvLen + kBufferSize, 0);
  uint32_t length = static_cast<uint32_t>(text.size());
  const int ret = AesGcmEncrypt(m_key, iv, m_encCtx, reinterpret_cast<const unsigned char*>(text.data()), &length,
                                out.data() + kIvLen);
  if (ret != 0) {
    HSLOG(HLOG_ERROR, "Encrypt data failed, error: %d.", ret);
    return std::string();
  }
  memcpy(out.data(), iv, sizeof iv);
  // After the call, length covers ciphertext and tag. A 5-byte text gives 21, so 12 + 21 = 33
  // bytes go into the base64.
  return HBase64::Encode(out.data(), kIvLen + length);
}

bool HSharedCrypto::AesGcmDecode(const std::string& text, unsigned char* out, int size)
{
  if (out == nullptr || text.empty() || !m_initialised) return false;
  unsigned char in[kBufferSize] = {};
  const int n = HBase64::Decode(text.c_str(), in, sizeof in);
  // At least one byte must follow the 12-byte IV. With 33 decoded bytes, length becomes 21, and
  // out must have room for 21 although the text has only 5.
  if (n < kIvLen + 1) return false;
  uint32_t length = static_cast<uint32_t>(n - kIvLen);
  // The caller's buffer must hold the whole input, tag included.
  if (size < 0 || length > static_cast<uint32_t>(size)) return false;
  const int ret = AesGcmDecrypt(m_key, in, m_decCtx, in + kIvLen, &length, out);
  if (ret != 0) {
    HSLOG(HLOG_ERROR, "Decrypt data failed, error: %d.", ret);
    return false;
  }
  return true;
}
