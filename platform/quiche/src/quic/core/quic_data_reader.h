// Reads what QuicDataWriter writes.  A read that would pass the end fails
// and leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_types.h"

namespace quic {

class QuicConnectionId;

class QuicDataReader {
 public:
  QuicDataReader(const char* data, size_t len) : data_(data), len_(len) {}
  explicit QuicDataReader(std::string_view s) : QuicDataReader(s.data(), s.size()) {}

  bool ReadUInt8(uint8_t* result);
  bool ReadUInt16(uint16_t* result);
  bool ReadUInt32(uint32_t* result);
  bool ReadUInt64(uint64_t* result);
  bool ReadBytesToUInt64(size_t num_bytes, uint64_t* result);
  bool ReadBytes(void* result, size_t size);
  bool ReadStringPiece(std::string_view* result, size_t size);
  bool ReadStringPiece16(std::string_view* result);
  bool ReadStringPieceVarInt62(std::string_view* result);
  bool ReadTag(QuicTag* tag);
  bool ReadVarInt62(uint64_t* result);
  bool ReadConnectionId(QuicConnectionId* id, uint8_t length);
  bool ReadLengthPrefixedConnectionId(QuicConnectionId* id);
  bool Seek(size_t size);

  std::string_view ReadRemainingPayload();
  std::string_view PeekRemainingPayload() const { return {data_ + pos_, len_ - pos_}; }
  std::string_view FullPayload() const { return {data_, len_}; }
  std::string_view PreviouslyReadPayload() const { return {data_, pos_}; }
  bool PeekByte(uint8_t* result) const;
  // Length of the varint that starts at the position, 0 at the end.
  QuicVariableLengthIntegerLength PeekVarInt62Length() const;

  bool IsDoneReading() const { return pos_ == len_; }
  size_t BytesRemaining() const { return len_ - pos_; }
  size_t PreviouslyReadBytes() const { return pos_; }
  // Shortens the readable span (for a packet inside a coalesced datagram).
  bool TruncateRemaining(size_t truncation_length);
  const char* data() const { return data_; }

 private:
  const char* data_;
  size_t len_;
  size_t pos_ = 0;
};

}  // namespace quic
