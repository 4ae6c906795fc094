// The FEC frame: one FEC record of a protected packet, the only frame of
// an FEC packet.  Type 0x88, then the flags byte 'V', the payload id
// (varint), slice count, the two slice indexes, payload length and padding
// length (varints) and the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quic {

class QuicDataReader;
class QuicDataWriter;
class QuicFramer;
struct QuicPacketHeader;

constexpr uint64_t kFecFrameType = 0x88;
constexpr uint8_t kFecFrameFlags = 0x56;
// Capacity of an FEC packet's buffer.
constexpr size_t kFecPacketCapacity = 1452;

struct QuicFecFrame {
  uint64_t fec_payload_id = 0;
  uint8_t fec_policy = 0;
  uint8_t xor1 = 0;
  uint8_t xor2 = 0;
  uint64_t padding_len = 0;
  std::string_view payload;  // a view into the packet
};

// Whether a peer's record could have been made by our encoder: 2 to 6
// slices, a payload, and less padding than slices.  Anything else would let
// the rebuild length wrap.
bool FecFrameIsPlausible(const QuicFecFrame& frame);

// The frame after its type; false with *error set.
bool ParseFecFrame(QuicDataReader* reader, QuicFecFrame* frame, const char** error);
// Type and fields; false with *error set (the writer may hold part of it).
bool AppendFecFrame(const QuicFecFrame& frame, QuicDataWriter* writer, const char** error);

// A whole FEC packet, header and frame, unencrypted.  Returns its length,
// 0 on failure.
size_t WriteFecPacket(QuicFramer* framer, const QuicPacketHeader& header, uint64_t fec_payload_id,
                      uint8_t fec_policy, uint8_t xor1, uint8_t xor2, const uint8_t* payload, size_t payload_length,
                      uint64_t padding_len, char* buffer, size_t capacity);
// Reads the frame (reader after the type) and hands it to the framer's
// visitor; false with the framer's detailed error set.
bool ReadFecFrame(QuicFramer* framer, QuicDataReader* reader);

}  // namespace quic
