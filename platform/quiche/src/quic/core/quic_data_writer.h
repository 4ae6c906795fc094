// Writes integers (network order), RFC 9000 variable-length integers and
// byte strings into a caller's buffer.  Every write fails cleanly, leaving
// the buffer as it was, when the bytes do not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quic/core/quic_types.h"

namespace quic {

enum QuicVariableLengthIntegerLength : uint8_t {
  VARIABLE_LENGTH_INTEGER_LENGTH_0 = 0,
  VARIABLE_LENGTH_INTEGER_LENGTH_1 = 1,
  VARIABLE_LENGTH_INTEGER_LENGTH_2 = 2,
  VARIABLE_LENGTH_INTEGER_LENGTH_4 = 4,
  VARIABLE_LENGTH_INTEGER_LENGTH_8 = 8,
};

class QuicConnectionId;

class QuicDataWriter {
 public:
  QuicDataWriter(size_t capacity, char* buffer) : buffer_(buffer), capacity_(capacity) {}
  QuicDataWriter(const QuicDataWriter&) = delete;
  QuicDataWriter& operator=(const QuicDataWriter&) = delete;

  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }
  size_t remaining() const { return capacity_ - length_; }
  char* data() { return buffer_; }

  bool WriteUInt8(uint8_t v);
  bool WriteUInt16(uint16_t v);
  bool WriteUInt32(uint32_t v);
  bool WriteUInt64(uint64_t v);
  // The low num_bytes bytes of v, most significant first (1..8).
  bool WriteBytesToUInt64(size_t num_bytes, uint64_t v);
  bool WriteBytes(const void* data, size_t length);
  bool WriteStringPiece(std::string_view s) { return WriteBytes(s.data(), s.size()); }
  bool WriteStringPiece16(std::string_view s);
  bool WriteRepeatedByte(uint8_t byte, size_t count);
  void WritePadding();
  bool WritePaddingBytes(size_t count) { return WriteRepeatedByte(0x00, count); }
  bool WriteTag(QuicTag tag);

  // Shortest encoding; fails above 2^62 - 1.
  bool WriteVarInt62(uint64_t v);
  // Exactly write_length bytes (for length fields filled in later).
  bool WriteVarInt62WithForcedLength(uint64_t v, QuicVariableLengthIntegerLength write_length);
  bool WriteStringPieceVarInt62(std::string_view s);
  bool WriteLengthPrefixedConnectionId(const QuicConnectionId& id);
  bool WriteConnectionId(const QuicConnectionId& id);

  static QuicVariableLengthIntegerLength GetVarInt62Len(uint64_t v);

  // Moves the write position; fails past the capacity.
  bool Seek(size_t length);
  char* BeginWrite(size_t length);

 private:
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

}  // namespace quic
