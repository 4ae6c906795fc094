// Key derivation for QUIC packet protection (RFC 9001, sections 5 and 6).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/base.h>

#include "quic/core/crypto/quic_crypter.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_versions.h"

namespace quic {

struct CrypterPair {
  std::unique_ptr<QuicEncrypter> encrypter;
  std::unique_ptr<QuicDecrypter> decrypter;
};

class CryptoUtils {
 public:
  // HKDF (RFC 5869); empty on failure.  An empty salt means HashLen zeros.
  static std::string HkdfExtract(const EVP_MD* prf, std::string_view salt, std::string_view ikm);
  static std::string HkdfExpand(const EVP_MD* prf, std::string_view prk, std::string_view info,
                                size_t out_len);
  // HKDF-Expand-Label (RFC 8446, section 7.1) with an empty context;
  // empty on failure.
  static std::string HkdfExpandLabel(const EVP_MD* prf, std::string_view secret,
                                     std::string_view label, size_t out_len);
  // The suite's own hash: SHA-384 for AES-256-GCM, SHA-256 otherwise; none
  // for an unknown id.
  static const EVP_MD* HashForCipherSuite(uint32_t cipher_suite);

  // "quic key" and "quic iv" into the crypter.
  static bool SetKeyAndIV(const EVP_MD* prf, std::string_view secret, QuicCrypter* crypter);
  // "quic hp"; it stays the same across key updates.
  static bool SetHeaderProtectionKey(const EVP_MD* prf, std::string_view secret,
                                     QuicCrypter* crypter);
  // Key, IV and header-protection key.
  static bool InstallKeys(const EVP_MD* prf, std::string_view secret, QuicCrypter* crypter);
  // The secret of the next key phase ("quic ku").
  static std::string GenerateNextKeyPhaseSecret(const EVP_MD* prf, std::string_view secret);

  // Initial secrets from the client's first destination connection id.
  static bool InitialSecrets(ParsedQuicVersion version, const QuicConnectionId& dcid,
                             std::string* client_secret, std::string* server_secret);
  // Initial protection for this side: AES-128-GCM, or the null protection
  // for the unencrypted handshake protocol.
  static bool CreateInitialObfuscators(Perspective perspective, ParsedQuicVersion version,
                                       const QuicConnectionId& dcid, CrypterPair* crypters);

  // Retry integrity tag (RFC 9001, section 5.8) over the pseudo-packet.
  static bool GetRetryIntegrityTag(ParsedQuicVersion version, const QuicConnectionId& original_dcid,
                                   std::string_view retry_without_tag, uint8_t tag[16]);
  static bool ValidateRetryIntegrityTag(ParsedQuicVersion version,
                                        const QuicConnectionId& original_dcid,
                                        std::string_view retry_without_tag,
                                        std::string_view integrity_tag);
};

}  // namespace quic
