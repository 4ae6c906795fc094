// Whole-packet protection steps shared by the framer, tests and tools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/core/crypto/quic_crypter.h"

namespace quic {

// Seals the payload that follows the packet number (header = AEAD
// associated data) and applies header protection.  buffer[0, plaintext_end)
// holds the unprotected packet; returns the protected length, 0 on failure
// (no room for the tag, or too short to sample).
size_t ProtectPacketInPlace(QuicEncrypter* encrypter, uint64_t packet_number, char* buffer,
                            size_t pn_offset, size_t pn_length, size_t plaintext_end,
                            size_t buffer_length);

// Masks the first byte and the packet number; the number's length comes from
// the unprotected first byte.  False when the packet is too short to sample.
bool ApplyHeaderProtection(QuicCrypter* crypter, char* packet, size_t length, size_t pn_offset);

// Reverses ApplyHeaderProtection and reads the truncated packet number.
bool RemoveHeaderProtection(QuicCrypter* crypter, char* packet, size_t length, size_t pn_offset,
                            size_t* pn_length, uint64_t* truncated_packet_number);

}  // namespace quic
