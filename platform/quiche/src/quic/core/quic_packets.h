// Packet headers and packet buffers.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_types.h"
#include "quic/core/quic_versions.h"

namespace quic {

struct QuicPacketHeader {
  QuicConnectionId destination_connection_id;
  QuicConnectionId source_connection_id;
  // Long header with a version (every long header but version negotiation's
  // has one).
  bool version_flag = false;
  PacketHeaderFormat form = IETF_QUIC_SHORT_HEADER_PACKET;
  QuicLongHeaderType long_packet_type = INVALID_PACKET_TYPE;
  ParsedQuicVersion version;
  QuicPacketNumberLength packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
  QuicPacketNumber packet_number;
  // Short headers only.
  bool key_phase = false;
  // Initial packets only.
  std::string_view retry_token;
  // Width of the long header's Length field when written.
  QuicVariableLengthIntegerLength length_length = VARIABLE_LENGTH_INTEGER_LENGTH_2;
  // Long headers: the Length field read (packet number plus payload).
  QuicByteCount remaining_packet_length = 0;
  // Set by the framer when the header is read.
  EncryptionLevel encryption_level = ENCRYPTION_INITIAL;
  size_t header_length = 0;
};

// A datagram's bytes, owned or borrowed.
class QuicEncryptedPacket {
 public:
  QuicEncryptedPacket(const char* data, size_t length) : data_(data), length_(length) {}
  QuicEncryptedPacket(const char* data, size_t length, bool owns_buffer)
      : data_(data), length_(length), owns_buffer_(owns_buffer) {}
  QuicEncryptedPacket(const QuicEncryptedPacket&) = delete;
  QuicEncryptedPacket& operator=(const QuicEncryptedPacket&) = delete;
  ~QuicEncryptedPacket() {
    if (owns_buffer_) delete[] const_cast<char*>(data_);
  }
  static std::unique_ptr<QuicEncryptedPacket> Copy(std::string_view bytes);
  const char* data() const { return data_; }
  size_t length() const { return length_; }
  std::string_view AsStringPiece() const { return {data_, length_}; }

 private:
  const char* data_;
  size_t length_;
  bool owns_buffer_ = false;
};

struct QuicVersionNegotiationPacket {
  QuicConnectionId destination_connection_id;
  QuicConnectionId source_connection_id;
  ParsedQuicVersionVector versions;
  std::vector<QuicVersionLabel> version_labels;
};

struct QuicIetfStatelessResetPacket {
  QuicPacketHeader header;
  StatelessResetToken stateless_reset_token{};
};

}  // namespace quic
