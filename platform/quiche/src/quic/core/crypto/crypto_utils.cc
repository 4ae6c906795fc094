#include "quic/core/crypto/crypto_utils.h"

#include <cstring>

#include <openssl/aead.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/mem.h>

namespace quic {
namespace {

// RFC 9001, section 5.2.
const uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// RFC 9001, section 5.8.
const uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                               0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
const uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

std::string CryptoUtils::HkdfExtract(const EVP_MD* prf, std::string_view salt, std::string_view ikm) {
  if (!prf) return {};
  uint8_t prk[EVP_MAX_MD_SIZE];
  size_t prk_len = 0;
  if (HKDF_extract(prk, &prk_len, prf, reinterpret_cast<const uint8_t*>(ikm.data()), ikm.size(),
                   reinterpret_cast<const uint8_t*>(salt.data()), salt.size()) != 1)
    return {};
  std::string out(reinterpret_cast<const char*>(prk), prk_len);
  // The stack copy is wiped once the result is in the string; from then on the caller holds the
  // secret.
  OPENSSL_cleanse(prk, sizeof(prk));
  return out;
}

std::string CryptoUtils::HkdfExpand(const EVP_MD* prf, std::string_view prk, std::string_view info,
                                    size_t out_len) {
  // An empty result is the failure signal, so a request for zero bytes is refused rather than
  // answered with a string that looks like an error.
  if (!prf || prk.empty() || out_len == 0) return {};
  std::string out(out_len, '\0');
  // HKDF can give at most 255 hash lengths, 8160 bytes with SHA-256; a longer request fails here
  // and returns empty.
  if (HKDF_expand(reinterpret_cast<uint8_t*>(&out[0]), out_len, prf,
                  reinterpret_cast<const uint8_t*>(prk.data()), prk.size(),
                  reinterpret_cast<const uint8_t*>(info.data()), info.size()) != 1)
    return {};
  return out;
}

std::string CryptoUtils::HkdfExpandLabel(const EVP_MD* prf, std::string_view secret,
                                         std::string_view label, size_t out_len) {
  static const char kPrefix[] = "tls13 ";
  const size_t full_len = sizeof(kPrefix) - 1 + label.size();
  // The prefixed label must fit its one-byte length field and the output length its two bytes. The
  // first limit also keeps the copies below inside info.
  if (!prf || secret.empty() || full_len > 255 || out_len == 0 || out_len > 0xffff) return {};
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  uint8_t info[2 + 1 + 255 + 1];
  size_t n = 0;
  // For "quic key" and 16 bytes of output, info is 00 10, then 0e for the 14 characters of "tls13
  // quic key", the label itself, and 00 for the empty context: 18 bytes in all.
  info[n++] = static_cast<uint8_t>(out_len >> 8);
  info[n++] = static_cast<uint8_t>(out_len);
  info[n++] = static_cast<uint8_t>(full_len);
  std::memcpy(info + n, kPrefix, sizeof(kPrefix) - 1);
  n += sizeof(kPrefix) - 1;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  return HkdfExpand(prf, secret, std::string_view(reinterpret_cast<const char*>(info), n), out_len);
}

// A null result can be passed on: the HKDF helpers return empty for it, and key installation then
// reports false.
const EVP_MD* CryptoUtils::HashForCipherSuite(uint32_t cipher_suite) {
  switch (cipher_suite) {
    case kTls13Aes128GcmSha256:
    case kTls13Chacha20Poly1305Sha256:
      return EVP_sha256();
    case kTls13Aes256GcmSha384:
      return EVP_sha384();
    default:
      return nullptr;
  }
}

bool CryptoUtils::SetKeyAndIV(const EVP_MD* prf, std::string_view secret, QuicCrypter* crypter) {
  if (!crypter) return false;
  // The crypter decides the lengths, so one method serves ciphers with different key sizes.
  std::string key = HkdfExpandLabel(prf, secret, "quic key", crypter->GetKeySize());
  std::string iv = HkdfExpandLabel(prf, secret, "quic iv", crypter->GetIVSize());
  const bool ok = !key.empty() && !iv.empty() && crypter->SetKey(key) && crypter->SetIV(iv);
  // Reached on success and failure alike, since the result was stored in ok first.
  OPENSSL_cleanse(&key[0], key.size());
  return ok;
}

// Kept apart from SetKeyAndIV because a key update replaces the key and IV but must leave this key
// as it was.
bool CryptoUtils::SetHeaderProtectionKey(const EVP_MD* prf, std::string_view secret,
                                         QuicCrypter* crypter) {
  if (!crypter) return false;
  std::string hp = HkdfExpandLabel(prf, secret, "quic hp", crypter->GetHeaderProtectionKeySize());
  const bool ok = !hp.empty() && crypter->SetHeaderProtectionKey(hp);
  OPENSSL_cleanse(&hp[0], hp.size());
  return ok;
}

// Meant for the first keys of a level. If header protection fails, the key and IV are already set,
// so a crypter that got false must not be used.
bool CryptoUtils::InstallKeys(const EVP_MD* prf, std::string_view secret, QuicCrypter* crypter) {
  return SetKeyAndIV(prf, secret, crypter) && SetHeaderProtectionKey(prf, secret, crypter);
}

// The result is as long as its input, so it can be fed back in for the phase after. Pass it to
// SetKeyAndIV, not InstallKeys.
std::string CryptoUtils::GenerateNextKeyPhaseSecret(const EVP_MD* prf, std::string_view secret) {
  return HkdfExpandLabel(prf, secret, "quic ku", secret.size());
}

// Both ends get the same two secrets from the same connection id, whatever their role. Both output
// pointers must be valid. SHA-256 is fixed here because no cipher suite has been negotiated yet.
bool CryptoUtils::InitialSecrets(ParsedQuicVersion version, const QuicConnectionId& dcid,
                                 std::string* client_secret, std::string* server_secret) {
  if (!version.IsKnown()) return false;
  // Every version of this kit uses the version 1 salt.
  uint8_t initial[EVP_MAX_MD_SIZE];
  size_t initial_len = 0;
  if (HKDF_extract(initial, &initial_len, EVP_sha256(), reinterpret_cast<const uint8_t*>(dcid.data()),
                   dcid.length(), kInitialSaltV1, sizeof(kInitialSaltV1)) != 1)
    return false;
  const std::string_view secret(reinterpret_cast<const char*>(initial), initial_len);
  *client_secret = HkdfExpandLabel(EVP_sha256(), secret, "client in", EVP_MD_size(EVP_sha256()));
  *server_secret = HkdfExpandLabel(EVP_sha256(), secret, "server in", EVP_MD_size(EVP_sha256()));
  // Has to wait for both expansions, because secret is a view into this buffer.
  OPENSSL_cleanse(initial, sizeof(initial));
  return !client_secret->empty() && !server_secret->empty();
}

bool CryptoUtils::CreateInitialObfuscators(Perspective perspective, ParsedQuicVersion version,
                                           const QuicConnectionId& dcid, CrypterPair* crypters) {
  if (!version.IsKnown() || !crypters) return false;
  if (version.handshake_protocol == PROTOCOL_NO_ENCRYPTION) {
    // The system's unencrypted protocol: Initial packets in the clear.
    crypters->encrypter = std::make_unique<NullEncrypter>(perspective, false);
    crypters->decrypter = std::make_unique<NullDecrypter>(perspective, false);
    return true;
  }
  std::string client, server;
  if (!InitialSecrets(version, dcid, &client, &server)) return false;
  const bool is_client = perspective == Perspective::IS_CLIENT;
  std::unique_ptr<QuicEncrypter> enc = QuicEncrypter::CreateFromCipherSuite(kTls13Aes128GcmSha256);
  std::unique_ptr<QuicDecrypter> dec = QuicDecrypter::CreateFromCipherSuite(kTls13Aes128GcmSha256);
  // Each side writes with its own secret and reads with the other's: a client encrypts with the
  // client secret and decrypts with the server secret. InstallKeys rejects a null crypter, so a
  // failed creation ends here too.
  const bool ok = InstallKeys(EVP_sha256(), is_client ? client : server, enc.get()) &&
                  InstallKeys(EVP_sha256(), is_client ? server : client, dec.get());
  OPENSSL_cleanse(&client[0], client.size());
  OPENSSL_cleanse(&server[0], server.size());
  if (!ok) return false;
  // The pair is filled only after both directions have their keys; a false return leaves the
  // caller's crypters as they were.
  crypters->encrypter = std::move(enc);
  crypters->decrypter = std::move(dec);
  return true;
}

bool CryptoUtils::GetRetryIntegrityTag(ParsedQuicVersion version, const QuicConnectionId& odcid,
                                       std::string_view retry_without_tag, uint8_t tag[16]) {
  if (!version.IsKnown()) return false;
  // Pseudo-packet: ODCID length, ODCID, then the Retry packet without its tag.
  std::string ad;
  ad.reserve(1 + odcid.length() + retry_without_tag.size());
  // The length goes into one byte, which is enough for the 20 bytes that QUIC version 1 allows. An
  // 8-byte id and a 50-byte packet give 59 bytes of associated data.
  ad.push_back(static_cast<char>(odcid.length()));
  ad.append(odcid.data(), odcid.length());
  ad.append(retry_without_tag.data(), retry_without_tag.size());
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_zero(&ctx);
  if (EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), kRetryKeyV1, sizeof(kRetryKeyV1), 16, nullptr) != 1)
    return false;
  size_t out_len = 0;
  // The plaintext is empty and the whole pseudo-packet is associated data, so the output is just
  // the 16-byte tag.
  const int ok = EVP_AEAD_CTX_seal(&ctx, tag, &out_len, 16, kRetryNonceV1, sizeof(kRetryNonceV1), nullptr,
                                   0, reinterpret_cast<const uint8_t*>(ad.data()), ad.size());
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok == 1 && out_len == 16;
}

bool CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion version, const QuicConnectionId& odcid,
                                            std::string_view retry_without_tag,
                                            std::string_view integrity_tag) {
  uint8_t tag[16];
  // The size test comes first so that the comparison cannot read past a short tag. CRYPTO_memcmp
  // takes the same time wherever the bytes differ.
  return integrity_tag.size() == 16 && GetRetryIntegrityTag(version, odcid, retry_without_tag, tag) &&
         CRYPTO_memcmp(tag, integrity_tag.data(), 16) == 0;
}

}  // namespace quic
