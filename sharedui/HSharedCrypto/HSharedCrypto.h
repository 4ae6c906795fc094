// The plug-in's crypto helper: the token encoding of the password cipher, and
// AES-GCM with a key drawn once per process, carried as base64.
#ifndef HSHARED_CRYPTO_H
#define HSHARED_CRYPTO_H

#include <string>

#include <openssl/types.h>

class HSharedCrypto {
public:
  static HSharedCrypto* GetInstance();

  // 0 once ready; -10000 when already initialised or the generator fails;
  // else the code of the cipher kit's set-up.
  int Init();
  std::string EncryptData(const std::string& text);
  std::string DecryptData(const std::string& text);
  bool GenerateRandom(unsigned char* buffer, int length);
  // base64(IV || ciphertext || tag); empty on an empty text or any failure.
  std::string AesGcmEncode(const std::string& text);
  bool AesGcmDecode(const std::string& text, unsigned char* out, int size);
  void CleanCipherCtx();

  HSharedCrypto(const HSharedCrypto&) = delete;
  HSharedCrypto& operator=(const HSharedCrypto&) = delete;

private:
  friend class HSharedCryptoTestPeer;
  HSharedCrypto();
  ~HSharedCrypto();

  bool m_initialised = false;
  EVP_CIPHER_CTX* m_encCtx = nullptr;
  EVP_CIPHER_CTX* m_decCtx = nullptr;
  unsigned char m_key[32] = {};
  unsigned char m_iv[12] = {};
};

#endif
