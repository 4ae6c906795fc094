/*
 * Encodes and decodes QUIC wire fields over memory the caller owns, with one cursor on each side.
 * The writer's integers, varints and strings get their space from BeginWrite, and the cursor moves
 * only after the bytes are stored. The reader compares a size with the bytes left before it
 * touches data_, then advances pos_. Reads made of a length and its bytes save pos_ first and
 * restore it on failure, while the matching writes check the total size up front, so a failed call
 * leaves no half field behind. String views from the reader point into the input, which must
 * outlive them.
 */
#include <cstring>

#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"

namespace quic {

// ---- writer

char* QuicDataWriter::BeginWrite(size_t length) {
  // The subtraction cannot wrap because length_ stays at or below capacity_; a test on length_ +
  // length could overflow for a huge length.
  if (length > capacity_ - length_) return nullptr;
  return buffer_ + length_;
}

bool QuicDataWriter::WriteBytes(const void* data, size_t length) {
  char* dest = BeginWrite(length);
  if (!dest) return false;
  if (length > 0) std::memcpy(dest, data, length);
  length_ += length;
  return true;
}

bool QuicDataWriter::WriteBytesToUInt64(size_t num_bytes, uint64_t v) {
  if (num_bytes == 0 || num_bytes > 8) return false;
  char* dest = BeginWrite(num_bytes);
  if (!dest) return false;
  // Shifts from the top byte down: for num_bytes 2 and v 0x1234 the shifts are 8 and 0, giving
  // 0x12 and then 0x34. Higher bytes of v are dropped without an error.
  for (size_t i = 0; i < num_bytes; ++i) dest[i] = static_cast<char>(v >> (8 * (num_bytes - 1 - i)));
  length_ += num_bytes;
  return true;
}

bool QuicDataWriter::WriteUInt8(uint8_t v) { return WriteBytesToUInt64(1, v); }
bool QuicDataWriter::WriteUInt16(uint16_t v) { return WriteBytesToUInt64(2, v); }
bool QuicDataWriter::WriteUInt32(uint32_t v) { return WriteBytesToUInt64(4, v); }
bool QuicDataWriter::WriteUInt64(uint64_t v) { return WriteBytesToUInt64(8, v); }

bool QuicDataWriter::WriteStringPiece16(std::string_view s) {
  // Both parts are checked together, since a length written without its bytes would leave the
  // cursor inside a field.
  if (s.size() > 0xffff || remaining() < 2 + s.size()) return false;
  return WriteUInt16(static_cast<uint16_t>(s.size())) && WriteBytes(s.data(), s.size());
}

bool QuicDataWriter::WriteRepeatedByte(uint8_t byte, size_t count) {
  char* dest = BeginWrite(count);
  if (!dest) return false;
  if (count > 0) std::memset(dest, byte, count);
  length_ += count;
  return true;
}

void QuicDataWriter::WritePadding() {
  if (length_ < capacity_) std::memset(buffer_ + length_, 0, capacity_ - length_);
  length_ = capacity_;
}

bool QuicDataWriter::WriteTag(QuicTag tag) {
  // Tags keep their in-memory byte order: first character first.
  char b[4] = {static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
               static_cast<char>(tag >> 24)};
  return WriteBytes(b, 4);
}

// Returns 0 for a value above kMaxIetfVarInt, which callers treat as not encodable. Two bits of
// the first byte hold the length, so 63 still fits one byte and 64 takes two.
QuicVariableLengthIntegerLength QuicDataWriter::GetVarInt62Len(uint64_t v) {
  if (v < (1ull << 6)) return VARIABLE_LENGTH_INTEGER_LENGTH_1;
  if (v < (1ull << 14)) return VARIABLE_LENGTH_INTEGER_LENGTH_2;
  if (v < (1ull << 30)) return VARIABLE_LENGTH_INTEGER_LENGTH_4;
  if (v <= kMaxIetfVarInt) return VARIABLE_LENGTH_INTEGER_LENGTH_8;
  return VARIABLE_LENGTH_INTEGER_LENGTH_0;
}

bool QuicDataWriter::WriteVarInt62WithForcedLength(uint64_t v, QuicVariableLengthIntegerLength n) {
  const QuicVariableLengthIntegerLength min = GetVarInt62Len(v);
  // A forced length below the minimum would let value bits run into the length prefix.
  if (min == VARIABLE_LENGTH_INTEGER_LENGTH_0 || n < min) return false;
  uint64_t prefix;
  switch (n) {
    case VARIABLE_LENGTH_INTEGER_LENGTH_1: prefix = 0; break;
    case VARIABLE_LENGTH_INTEGER_LENGTH_2: prefix = 1; break;
    case VARIABLE_LENGTH_INTEGER_LENGTH_4: prefix = 2; break;
    case VARIABLE_LENGTH_INTEGER_LENGTH_8: prefix = 3; break;
    default: return false;
  }
  // The prefix goes into the top two bits: 37 forced into 2 bytes is 37 | 1 << 14 = 0x4025, sent
  // as 0x40 0x25.
  return WriteBytesToUInt64(n, v | prefix << (8 * n - 2));
}

bool QuicDataWriter::WriteVarInt62(uint64_t v) {
  const QuicVariableLengthIntegerLength n = GetVarInt62Len(v);
  return n != VARIABLE_LENGTH_INTEGER_LENGTH_0 && WriteVarInt62WithForcedLength(v, n);
}

bool QuicDataWriter::WriteStringPieceVarInt62(std::string_view s) {
  const size_t n = GetVarInt62Len(s.size());
  if (n == 0 || remaining() < n + s.size()) return false;
  return WriteVarInt62(s.size()) && WriteBytes(s.data(), s.size());
}

bool QuicDataWriter::WriteConnectionId(const QuicConnectionId& id) {
  return WriteBytes(id.data(), id.length());
}

bool QuicDataWriter::WriteLengthPrefixedConnectionId(const QuicConnectionId& id) {
  if (remaining() < 1u + id.length()) return false;
  return WriteUInt8(id.length()) && WriteConnectionId(id);
}

// Stores nothing, so the skipped bytes keep whatever the buffer held.
bool QuicDataWriter::Seek(size_t length) {
  if (length > capacity_ - length_) return false;
  length_ += length;
  return true;
}

// ---- reader

bool QuicDataReader::ReadBytes(void* result, size_t size) {
  if (size > BytesRemaining()) return false;
  if (size > 0) std::memcpy(result, data_ + pos_, size);
  pos_ += size;
  return true;
}

bool QuicDataReader::ReadBytesToUInt64(size_t num_bytes, uint64_t* result) {
  // Zero bytes are accepted here and yield 0, unlike in the writer.
  if (num_bytes > 8 || num_bytes > BytesRemaining()) return false;
  uint64_t v = 0;
  // The cast matters where char is signed: 0x80 would otherwise be sign-extended and set the
  // higher bits of v.
  for (size_t i = 0; i < num_bytes; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos_ + i]);
  pos_ += num_bytes;
  *result = v;
  return true;
}

bool QuicDataReader::ReadUInt8(uint8_t* result) {
  uint64_t v;
  if (!ReadBytesToUInt64(1, &v)) return false;
  *result = static_cast<uint8_t>(v);
  return true;
}
bool QuicDataReader::ReadUInt16(uint16_t* result) {
  uint64_t v;
  if (!ReadBytesToUInt64(2, &v)) return false;
  *result = static_cast<uint16_t>(v);
  return true;
}
bool QuicDataReader::ReadUInt32(uint32_t* result) {
  uint64_t v;
  if (!ReadBytesToUInt64(4, &v)) return false;
  *result = static_cast<uint32_t>(v);
  return true;
}
bool QuicDataReader::ReadUInt64(uint64_t* result) { return ReadBytesToUInt64(8, result); }

bool QuicDataReader::ReadStringPiece(std::string_view* result, size_t size) {
  if (size > BytesRemaining()) return false;
  *result = std::string_view(data_ + pos_, size);
  pos_ += size;
  return true;
}

bool QuicDataReader::ReadStringPiece16(std::string_view* result) {
  const size_t before = pos_;
  uint16_t n;
  if (ReadUInt16(&n) && ReadStringPiece(result, n)) return true;
  pos_ = before;
  return false;
}

bool QuicDataReader::ReadStringPieceVarInt62(std::string_view* result) {
  const size_t before = pos_;
  uint64_t n;
  // The 64-bit comparison comes before the cast, so a large length cannot shrink to a small one
  // where size_t has 32 bits.
  if (ReadVarInt62(&n) && n <= BytesRemaining() && ReadStringPiece(result, static_cast<size_t>(n)))
    return true;
  pos_ = before;
  return false;
}

bool QuicDataReader::ReadTag(QuicTag* tag) {
  uint8_t b[4];
  if (!ReadBytes(b, 4)) return false;
  *tag = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

QuicVariableLengthIntegerLength QuicDataReader::PeekVarInt62Length() const {
  if (pos_ >= len_) return VARIABLE_LENGTH_INTEGER_LENGTH_0;
  // The top two bits are an exponent: 0x40 >> 6 is 1, and 1 << 1 is 2 bytes.
  return static_cast<QuicVariableLengthIntegerLength>(1 << (static_cast<uint8_t>(data_[pos_]) >> 6));
}

bool QuicDataReader::ReadVarInt62(uint64_t* result) {
  const size_t n = PeekVarInt62Length();
  if (n == 0 || n > BytesRemaining()) return false;
  // Drops the length bits, so 0x40 0x25 decodes to 0x25 = 37. Encodings longer than needed are
  // accepted here; ProcessFrames has its own test for frame types.
  uint64_t v = static_cast<uint8_t>(data_[pos_]) & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos_ + i]);
  pos_ += n;
  *result = v;
  return true;
}

bool QuicDataReader::ReadConnectionId(QuicConnectionId* id, uint8_t length) {
  if (length > kQuicMaxConnectionIdLength || length > BytesRemaining()) return false;
  *id = QuicConnectionId(data_ + pos_, length);
  pos_ += length;
  return true;
}

bool QuicDataReader::ReadLengthPrefixedConnectionId(QuicConnectionId* id) {
  const size_t before = pos_;
  uint8_t n;
  if (ReadUInt8(&n) && ReadConnectionId(id, n)) return true;
  pos_ = before;
  return false;
}

bool QuicDataReader::Seek(size_t size) {
  if (size > BytesRemaining()) return false;
  pos_ += size;
  return true;
}

std::string_view QuicDataReader::ReadRemainingPayload() {
  std::string_view rest = PeekRemainingPayload();
  pos_ = len_;
  return rest;
}

bool QuicDataReader::PeekByte(uint8_t* result) const {
  if (pos_ >= len_) return false;
  *result = static_cast<uint8_t>(data_[pos_]);
  return true;
}

// Moves the end inward and leaves pos_ alone; FullPayload and ReadRemainingPayload then stop at
// the new end.
bool QuicDataReader::TruncateRemaining(size_t truncation_length) {
  if (truncation_length > BytesRemaining()) return false;
  len_ = pos_ + truncation_length;
  return true;
}

}  // namespace quic
