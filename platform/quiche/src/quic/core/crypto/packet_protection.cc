/*
 * Seals packets in place and masks or unmasks their headers. On sending, the payload is encrypted
 * first, because the header mask is computed from a sample of the ciphertext. On receiving,
 * RemoveHeaderProtection samples the same bytes, which masking leaves untouched, and so gets the
 * same mask.
 */
#include "quic/core/crypto/packet_protection.h"

#include <string_view>

namespace quic {
namespace {

// The sample starts four bytes after the start of the packet number, as if
// the number were always four bytes long (RFC 9001, section 5.4.2).
bool Sample(const char* packet, size_t length, size_t pn_offset, const uint8_t** sample) {
  if (length < pn_offset + 4 + kHeaderProtectionSampleLength) return false;
  *sample = reinterpret_cast<const uint8_t*>(packet + pn_offset + 4);
  return true;
}

// A long header hides the low four bits and a short one the low five. The top bit stays clear in
// both, so the receiver can pick the right mask.
uint8_t FirstByteMask(uint8_t first_byte) { return (first_byte & 0x80) ? 0x0f : 0x1f; }

}  // namespace

bool ApplyHeaderProtection(QuicCrypter* crypter, char* packet, size_t length, size_t pn_offset) {
  const uint8_t* sample;
  uint8_t mask[kHeaderProtectionMaskLength];
  if (!crypter || length == 0 || !Sample(packet, length, pn_offset, &sample) ||
      !crypter->GenerateHeaderProtectionMask(sample, mask))
    return false;
  const uint8_t first = static_cast<uint8_t>(packet[0]);
  // Must be read from the byte before it is masked: 0x41 ends in binary 01, so two packet number
  // bytes follow.
  const size_t pn_length = (first & 0x03) + 1;
  packet[0] = static_cast<char>(first ^ (mask[0] & FirstByteMask(first)));
  for (size_t i = 0; i < pn_length; ++i) packet[pn_offset + i] ^= static_cast<char>(mask[1 + i]);
  return true;
}

bool RemoveHeaderProtection(QuicCrypter* crypter, char* packet, size_t length, size_t pn_offset,
                            size_t* pn_length, uint64_t* truncated_packet_number) {
  const uint8_t* sample;
  uint8_t mask[kHeaderProtectionMaskLength];
  if (!crypter || length == 0 || !Sample(packet, length, pn_offset, &sample) ||
      !crypter->GenerateHeaderProtectionMask(sample, mask))
    return false;
  const uint8_t first = static_cast<uint8_t>(packet[0]);
  const uint8_t unmasked = first ^ (mask[0] & FirstByteMask(first));
  // The length is itself hidden, so the first byte has to be unmasked before the loop knows how
  // many bytes to restore.
  const size_t n = (unmasked & 0x03) + 1;
  packet[0] = static_cast<char>(unmasked);
  uint64_t pn = 0;
  for (size_t i = 0; i < n; ++i) {
    packet[pn_offset + i] ^= static_cast<char>(mask[1 + i]);
    // Big-endian: bytes 0x12 and 0x34 give 0x1234.
    pn = pn << 8 | static_cast<uint8_t>(packet[pn_offset + i]);
  }
  *pn_length = n;
  *truncated_packet_number = pn;
  return true;
}

// pn_length must agree with the low two bits of the first byte, which ApplyHeaderProtection uses
// instead. With a 16-byte tag and sample, packet number and payload need four bytes together.
size_t ProtectPacketInPlace(QuicEncrypter* encrypter, uint64_t packet_number, char* buffer,
                            size_t pn_offset, size_t pn_length, size_t plaintext_end,
                            size_t buffer_length) {
  const size_t ad_length = pn_offset + pn_length;
  if (!encrypter || plaintext_end < ad_length || plaintext_end > buffer_length) return 0;
  const std::string_view ad(buffer, ad_length);
  const std::string_view plaintext(buffer + ad_length, plaintext_end - ad_length);
  size_t out_len = 0;
  if (!encrypter->EncryptPacket(packet_number, ad, plaintext, buffer + ad_length, &out_len,
                                buffer_length - ad_length))
    return 0;
  const size_t total = ad_length + out_len;
  // A failure here comes after sealing, so the buffer no longer holds the plaintext and cannot be
  // retried.
  if (!ApplyHeaderProtection(encrypter, buffer, total, pn_offset)) return 0;
  return total;
}

}  // namespace quic
