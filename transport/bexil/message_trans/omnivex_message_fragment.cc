/*
 * Encodes and decodes one message fragment. SerializeFragment writes a 16-bit flag word, then
 * stream_id, start_offset, offset, payload_len and the payload, leaving out each field whose value
 * is zero. DeserializeFragment reads them back in the same order. Both sides take the field widths
 * from the flag word through the same two tables, so a change to a table, a flag bit or the field
 * order has to reach both.
 */
#include "message_trans/omnivex_message_fragment.h"

#include <cstring>
#include <sstream>
#include <string>

#include "quic/base/logging.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"

namespace bexil {

namespace {

// Widths by length code; start_offset has no 1-byte form.
constexpr size_t kIdWidths[4] = {0, 1, 2, 4};
// Each length code is two bits wide, so these four entries cover every code a received flag word
// can hold.
constexpr size_t kStartWidths[4] = {0, 2, 4, 8};

// For stream_id and offset: 300 gives code 2, hence two bytes; 0 gives code 0 and takes no bytes.
int SmallCode(uint64_t v) { return v == 0 ? 0 : v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 3; }
// For start_offset: 5 already takes two bytes (code 1), 70000 takes four (code 2).
int StartCode(uint64_t v) { return v == 0 ? 0 : v <= 0xFFFF ? 1 : v <= 0xFFFFFFFFull ? 2 : 3; }

std::string Fields(uint16_t flag, const OmnivexMessageFragment& f) {
  std::ostringstream out;
  // std::hex stays in force on a stream, so std::dec must follow the flag or the remaining numbers
  // would print in hex.
  out << " flag:" << std::hex << flag << std::dec << " stream_id:" << f.stream_id
      << " start_offset:" << f.start_offset << " offset:" << f.offset << " payload_len:" << f.payload_len
      << " more:" << f.more << " fin:" << f.fin;
  return out.str();
}

}  // namespace

uint16_t FragmentFlag(const OmnivexMessageFragment& f) {
  // With stream_id 5, start_offset 70000 and offset 0 the codes are 1, 2 and 0, so this gives 1 |
  // 2 << 2 = 0x09; a payload makes it 0x49.
  uint16_t flag = static_cast<uint16_t>(SmallCode(f.stream_id) | StartCode(f.start_offset) << 2 |
                                        SmallCode(f.offset) << 4);
  if (f.payload_len != 0) flag |= kFragmentPayloadBit;
  if (f.more) flag |= kFragmentMoreBit;
  if (f.fin) flag |= kFragmentFinBit;
  return flag;
}

size_t FragmentHeaderLength(const OmnivexMessageFragment& f) {
  // The 4 is two bytes of flag and two of payload_len. Without a payload SerializeFragment omits
  // payload_len, so this can be two bytes more than is written; callers must send the returned
  // length.
  return 4 + kIdWidths[SmallCode(f.stream_id)] + kStartWidths[StartCode(f.start_offset)] +
         kIdWidths[SmallCode(f.offset)];
}

size_t SerializeFragment(const OmnivexMessageFragment& f, char* buffer, size_t length) {
  const uint16_t flag = FragmentFlag(f);
  quic::QuicDataWriter writer(length, buffer);
  if (!writer.WriteUInt16(flag)) return 0;
  const size_t id_width = kIdWidths[flag & kFragmentStreamIdMask];
  const size_t start_width = kStartWidths[(flag & kFragmentStartOffsetMask) >> 2];
  const size_t offset_width = kIdWidths[(flag & kFragmentOffsetMask) >> 4];
  if (id_width && !writer.WriteBytesToUInt64(id_width, f.stream_id)) return 0;
  if (start_width && !writer.WriteBytesToUInt64(start_width, f.start_offset)) return 0;
  if (offset_width && !writer.WriteBytesToUInt64(offset_width, f.offset)) return 0;
  if (flag & kFragmentPayloadBit) {
    if (!writer.WriteUInt16(f.payload_len)) return 0;
    // BeginWrite checks the room and returns the write position without moving it; the Seek below
    // counts the payload once it has been copied.
    char* out = writer.BeginWrite(f.payload_len);
    if (!out) return 0;
    if (f.payload_source) {
      if (!f.payload_source->CopyPayload(f.start_offset + f.offset, f.payload_len, out)) return 0;
    } else if (f.payload) {
      std::memcpy(out, f.payload, f.payload_len);
    } else {
      return 0;
    }
    writer.Seek(f.payload_len);
  }
  if (VLOG_IS_ON(2)) VLOG(2) << "Serialize Message " << Fields(flag, f);
  return writer.length();
}

bool DeserializeFragment(const char* data, size_t length, OmnivexMessageFragment* f) {
  quic::QuicDataReader reader(data, length);
  uint16_t flag = 0;
  if (!reader.ReadUInt16(&flag)) return false;
  const size_t id_width = kIdWidths[flag & kFragmentStreamIdMask];
  const size_t start_width = kStartWidths[(flag & kFragmentStartOffsetMask) >> 2];
  const size_t offset_width = kIdWidths[(flag & kFragmentOffsetMask) >> 4];
  // A field with code 0 is not on the wire and keeps this zero.
  uint64_t id = 0, start = 0, offset = 0;
  if (id_width && !reader.ReadBytesToUInt64(id_width, &id)) return false;
  if (start_width && !reader.ReadBytesToUInt64(start_width, &start)) return false;
  if (offset_width && !reader.ReadBytesToUInt64(offset_width, &offset)) return false;
  uint16_t payload_len = 0;
  const char* payload = nullptr;
  if (flag & kFragmentPayloadBit) {
    if (!reader.ReadUInt16(&payload_len)) return false;
    // The declared length is the sender's word, so it is checked against the bytes really left
    // before a pointer to them is handed out.
    if (payload_len > reader.BytesRemaining()) return false;
    payload = payload_len ? data + reader.PreviouslyReadBytes() : nullptr;
  }
  // The output is filled in from here on, after the last check, so a failed call leaves *f
  // unchanged.
  f->stream_id = static_cast<uint32_t>(id);
  f->start_offset = start;
  f->offset = static_cast<uint32_t>(offset);
  f->payload_len = payload_len;
  f->payload = payload;
  // SerializeFragment prefers payload_source, so a reused struct must not keep an old one.
  f->payload_source = nullptr;
  f->more = flag & kFragmentMoreBit;
  f->fin = flag & kFragmentFinBit;
  if (VLOG_IS_ON(2)) VLOG(2) << "Deserialize Message " << Fields(flag, *f);
  return true;
}

}  // namespace bexil
