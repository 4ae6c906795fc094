/*
 * Writes an FEC frame to a packet, reads one back and tests a record's ranges. AppendFecFrame
 * emits the type first, while ParseFecFrame starts at the flags byte, so the type must already be
 * consumed by then. Parsing rejects a wrong flags byte and a payload longer than the packet, but
 * leaves the value ranges to FecFrameIsPlausible, which neither routine calls.
 */
#include "quic/core/quic_fec_frame.h"

#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"

namespace quic {

// The padding bound depends on the slice count: with fec_policy 3, a padding_len of 0 to 2 passes
// and 3 fails. The two slice indexes are not examined.
bool FecFrameIsPlausible(const QuicFecFrame& f) {
  return f.fec_policy >= 2 && f.fec_policy <= 6 && !f.payload.empty() && f.padding_len < f.fec_policy;
}

bool ParseFecFrame(QuicDataReader* reader, QuicFecFrame* frame, const char** error) {
  uint8_t flags;
  if (!reader->ReadUInt8(&flags)) {
    *error = "Unable to read FEC flags";
    return false;
  }
  if (flags != kFecFrameFlags) {
    *error = "FEC flags has wrong value";
    return false;
  }
  if (!reader->ReadVarInt62(&frame->fec_payload_id)) {
    *error = "Unable to read fec_payload_id";
    return false;
  }
  if (!reader->ReadUInt8(&frame->fec_policy) || !reader->ReadUInt8(&frame->xor1) || !reader->ReadUInt8(&frame->xor2)) {
    *error = "Unable to read FEC flags";
    return false;
  }
  uint64_t length;
  if (!reader->ReadVarInt62(&length)) {
    *error = "Unable to read message length";
    return false;
  }
  if (!reader->ReadVarInt62(&frame->padding_len)) {
    *error = "Unable to read padding length";
    return false;
  }
  // The comparison is made in 64 bits before the cast, so a huge length cannot be cut down to a
  // small one where size_t is narrower.
  if (length > reader->BytesRemaining() || !reader->ReadStringPiece(&frame->payload, static_cast<size_t>(length))) {
    *error = "Unable to read message data";
    return false;
  }
  return true;
}

bool AppendFecFrame(const QuicFecFrame& f, QuicDataWriter* w, const char** error) {
  const auto fail = [error](const char* what) {
    *error = what;
    return false;
  };
  // 0x88 is above 63, so as a varint it takes two bytes, 0x40 0x88.
  if (!w->WriteVarInt62(kFecFrameType)) return fail("Writing IETF FEC frame data failed.");
  if (!w->WriteUInt8(kFecFrameFlags)) return fail("Writing FEC frame data failed.");
  if (!w->WriteVarInt62(f.fec_payload_id)) return fail("Writing FEC frame data failed.");
  if (!w->WriteUInt8(f.fec_policy)) return fail("Writing FEC frame data failed for fec_policy");
  if (!w->WriteUInt8(f.xor1)) return fail("Writing FEC frame data failed for xor1");
  if (!w->WriteUInt8(f.xor2)) return fail("Writing FEC frame data failed for xor2");
  // Both lengths go before the payload bytes, in the order ParseFecFrame reads them.
  if (!w->WriteVarInt62(f.payload.size())) return fail("Writing FEC frame payload len");
  if (!w->WriteVarInt62(f.padding_len)) return fail("Writing FEC frame padding len");
  if (!w->WriteBytes(f.payload.data(), f.payload.size())) return fail("Writing FEC frame data failed.");
  return true;
}

}  // namespace quic
