// Packet protection: AEAD over the payload and the header-protection mask
// (RFC 9001, section 5).  Suites are named by their TLS 1.3 id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quic/core/quic_types.h"

namespace quic {

constexpr uint32_t kTls13Aes128GcmSha256 = 0x03001301;
constexpr uint32_t kTls13Aes256GcmSha384 = 0x03001302;
constexpr uint32_t kTls13Chacha20Poly1305Sha256 = 0x03001303;

constexpr size_t kHeaderProtectionSampleLength = 16;
constexpr size_t kHeaderProtectionMaskLength = 5;

class QuicCrypter {
 public:
  virtual ~QuicCrypter() = default;
  // Sizes must match exactly.
  virtual bool SetKey(std::string_view key) = 0;
  virtual bool SetIV(std::string_view iv) = 0;
  virtual bool SetHeaderProtectionKey(std::string_view key) = 0;
  virtual size_t GetKeySize() const = 0;
  virtual size_t GetIVSize() const = 0;
  virtual size_t GetHeaderProtectionKeySize() const { return GetKeySize(); }
  // The TLS 1.3 suite id, 0 for the null protection.
  virtual uint32_t cipher_suite() const = 0;
  // Five mask bytes from a 16-byte sample.
  virtual bool GenerateHeaderProtectionMask(const uint8_t* sample, uint8_t* mask) = 0;
};

class QuicEncrypter : public QuicCrypter {
 public:
  // None, with the log "TLS cipher suite is unknown to QUIC", for other ids.
  static std::unique_ptr<QuicEncrypter> CreateFromCipherSuite(uint32_t cipher_suite);

  // Seals plaintext with the packet number's nonce.  output may be the
  // plaintext's own buffer (in-place).
  virtual bool EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                             std::string_view plaintext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;
  virtual size_t GetMaxPlaintextSize(size_t ciphertext_size) const = 0;
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
  // Packets one key may protect (RFC 9001, section 6.6).
  virtual QuicPacketCount GetConfidentialityLimit() const = 0;
};

class QuicDecrypter : public QuicCrypter {
 public:
  static std::unique_ptr<QuicDecrypter> CreateFromCipherSuite(uint32_t cipher_suite);

  // False when the tag does not verify; output may alias the ciphertext.
  virtual bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                             std::string_view ciphertext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;
  // Forged packets tolerated per key before the connection must close.
  virtual QuicPacketCount GetIntegrityLimit() const = 0;
  virtual size_t GetTagSize() const = 0;
};

// The null protection: plaintext plus a 12-byte integrity hash, and no
// header protection.  With the hash off the payload travels as it is: no
// integrity at all, for the system's own clear-text mode only.
class NullEncrypter : public QuicEncrypter {
 public:
  explicit NullEncrypter(Perspective perspective, bool hash_on = true) : perspective_(perspective), hash_on_(hash_on) {}
  bool SetKey(std::string_view key) override { return key.empty(); }
  bool SetIV(std::string_view iv) override { return iv.empty(); }
  bool SetHeaderProtectionKey(std::string_view key) override { return key.empty(); }
  size_t GetKeySize() const override { return 0; }
  size_t GetIVSize() const override { return 0; }
  uint32_t cipher_suite() const override { return 0; }
  bool GenerateHeaderProtectionMask(const uint8_t* sample, uint8_t* mask) override;
  bool EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view plaintext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override;
  size_t GetCiphertextSize(size_t plaintext_size) const override;
  QuicPacketCount GetConfidentialityLimit() const override { return UINT64_MAX; }
  Perspective perspective() const { return perspective_; }
  bool hash_on() const { return hash_on_; }

 private:
  Perspective perspective_;
  bool hash_on_;
};

class NullDecrypter : public QuicDecrypter {
 public:
  explicit NullDecrypter(Perspective perspective, bool hash_on = true) : perspective_(perspective), hash_on_(hash_on) {}
  bool SetKey(std::string_view key) override { return key.empty(); }
  bool SetIV(std::string_view iv) override { return iv.empty(); }
  bool SetHeaderProtectionKey(std::string_view key) override { return key.empty(); }
  size_t GetKeySize() const override { return 0; }
  size_t GetIVSize() const override { return 0; }
  uint32_t cipher_suite() const override { return 0; }
  bool GenerateHeaderProtectionMask(const uint8_t* sample, uint8_t* mask) override;
  bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view ciphertext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  QuicPacketCount GetIntegrityLimit() const override { return UINT64_MAX; }
  size_t GetTagSize() const override;
  Perspective perspective() const { return perspective_; }
  bool hash_on() const { return hash_on_; }

 private:
  Perspective perspective_;
  bool hash_on_;
};

constexpr size_t kNullHashSize = 12;
// The null protection's hash over associated data and payload.
void ComputeNullHash(std::string_view associated_data, std::string_view payload,
                     uint8_t out[kNullHashSize]);

}  // namespace quic
