/*
 * Builds the encrypter and decrypter for one connection from two secrets the caller supplies. A
 * non-zero suite id first yields an unkeyed pair; each half then gets its packet key, IV and
 * header-protection key from its own secret. The pair reaches *keys only when both halves are
 * keyed, so a failed call leaves *keys as it was and puts the reason in *error.
 */
#include "quic/core/caller_keys.h"

#include <openssl/digest.h>
#include <openssl/mem.h>

#include <cstdio>

#include "quic/core/crypto/crypto_utils.h"

namespace quic {

namespace {

// The labels separate the three outputs, so one secret gives three unrelated values, each as long
// as the crypter asks for.
bool SetKeysFromSecret(const std::string& secret, QuicCrypter* crypter) {
  // HKDF wants a pseudorandom key of at least the hash's length (RFC 5869).
  if (secret.size() < kMinCallerSecretLength) return false;
  const EVP_MD* prf = EVP_sha256();
  std::string key = CryptoUtils::HkdfExpandLabel(prf, secret, "quic key", crypter->GetKeySize());
  std::string iv = CryptoUtils::HkdfExpandLabel(prf, secret, "quic iv", crypter->GetIVSize());
  std::string hp = CryptoUtils::HkdfExpandLabel(prf, secret, "quic hp", crypter->GetKeySize());
  // The result is held rather than returned, so that the wipes below also run when a setter
  // refuses its value.
  const bool ok = crypter->SetKey(key) && crypter->SetIV(iv) && crypter->SetHeaderProtectionKey(hp);
  // OPENSSL_cleanse is not optimised away, as a memset before destruction may be.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  OPENSSL_cleanse(hp.data(), hp.size());
  return ok;
}

}  // namespace

bool CreateCallerKeys(uint32_t suite_id, const std::string& send_secret, const std::string& receive_secret,
                      Perspective perspective, CallerKeys* keys, std::string* error) {
  // Suite 0 returns before either secret is looked at, so both may be empty here.
  if (suite_id == 0) {
    keys->encrypter = std::make_unique<NullEncrypter>(perspective, false);
    keys->decrypter = std::make_unique<NullDecrypter>(perspective, false);
    return true;
  }
  std::unique_ptr<QuicEncrypter> encrypter = QuicEncrypter::CreateFromCipherSuite(suite_id);
  std::unique_ptr<QuicDecrypter> decrypter = QuicDecrypter::CreateFromCipherSuite(suite_id);
  if (!encrypter || !decrypter) {
    char id[16];
    // Ten characters and the terminator fit the 16 bytes: 0x1301 prints as 0x00001301.
    snprintf(id, sizeof(id), "0x%08x", suite_id);
    *error = std::string("cipher suite ") + id + " is unknown";
    return false;
  }
  // Lengths only: secrets never reach a log or a detail.
  if (!SetKeysFromSecret(send_secret, encrypter.get()) || !SetKeysFromSecret(receive_secret, decrypter.get())) {
    *error = "no keys from secrets of " + std::to_string(send_secret.size()) + " and " +
             std::to_string(receive_secret.size()) + " bytes";
    return false;
  }
  keys->encrypter = std::move(encrypter);
  keys->decrypter = std::move(decrypter);
  return true;
}

}  // namespace quic
