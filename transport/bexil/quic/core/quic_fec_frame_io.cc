// The FEC frame's writer and reader on the kit's framer.
#include "quic/base/logging.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_fec_frame.h"
#include "quic/core/quic_framer.h"

namespace quic {

// The header and the frame share one writer, so the returned length covers both. On 0 the buffer
// may already hold part of a packet and must not be sent.
size_t WriteFecPacket(QuicFramer* framer, const QuicPacketHeader& header, uint64_t fec_payload_id,
                      uint8_t fec_policy, uint8_t xor1, uint8_t xor2, const uint8_t* payload, size_t payload_length,
                      uint64_t padding_len, char* buffer, size_t capacity) {
  QuicDataWriter writer(capacity, buffer);
  if (!framer->AppendPacketHeader(header, &writer, nullptr)) {
    LOG(ERROR) << "AppendPacketHeader failed";
    return 0;
  }
  QuicFecFrame frame;
  frame.fec_payload_id = fec_payload_id;
  frame.fec_policy = fec_policy;
  frame.xor1 = xor1;
  frame.xor2 = xor2;
  frame.padding_len = padding_len;
  // This only borrows the caller's bytes; they have to stay valid until AppendFecFrame has written
  // them.
  frame.payload = std::string_view(reinterpret_cast<const char*>(payload), payload_length);
  const char* error = "";
  if (!AppendFecFrame(frame, &writer, &error)) {
    LOG(ERROR) << error;
    return 0;
  }
  return writer.length();
}

bool ReadFecFrame(QuicFramer* framer, QuicDataReader* reader) {
  QuicFecFrame frame;
  const char* error = "";
  if (!ParseFecFrame(reader, &frame, &error)) {
    framer->set_detailed_error(error);
    return false;
  }
  // Without a visitor the frame is still consumed and the result is true. The payload passed on
  // points into the packet, so a visitor that needs it later must copy it.
  if (QuicFramerVisitorInterface* visitor = framer->visitor())
    visitor->OnFecFrame(frame.fec_payload_id, frame.fec_policy, frame.padding_len, frame.xor1, frame.xor2,
                        frame.payload);
  return true;
}

}  // namespace quic
