// The framing between a streaming engine and the room server: each message is
// a 32-bit little-endian body length, a kind byte, then the kind's fields in a
// fixed order (texts with a 16-bit length, numbers as 32-bit, a payload with a
// 32-bit length), all little-endian.
#ifndef ZEPH_ROOM_WIRE_H
#define ZEPH_ROOM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zephroom {

enum Kind : uint8_t {
  KIND_JOIN = 1,            // member -> room: room id, user id
  KIND_JOINED = 2,          // room -> member: room id, user id
  KIND_LEAVE = 3,           // member -> room
  KIND_LEFT = 4,            // room -> member: reason
  KIND_ONLINE = 5,          // room -> member: user id
  KIND_OFFLINE = 6,         // room -> member: user id, reason
  KIND_COMMAND = 7,         // member -> room: target id, payload; room -> member: sender id, payload
  KIND_ERROR = 8,           // room -> member: code, text
  KIND_WARNING = 9,         // room -> member: code, text
  KIND_KEY_FRAME = 10,      // room -> member: user id, stream type
  KIND_LOCAL_BITRATE = 11,  // room -> member: stream type, target
  KIND_REMOTE_BITRATE = 12, // room -> member: user id, stream type, target
  KIND_VIDEO_STATS = 13,    // room -> member: loss rate, average delay
  KIND_VIDEO = 14,          // member -> room: stream type, payload; room -> member: sender id, stream type, payload
  KIND_AUDIO = 15,          // member -> room: payload; room -> member: sender id, payload
};

constexpr size_t kMaxText = 4096;
constexpr size_t kMaxPayload = 16u << 20;
constexpr size_t kMaxBody = kMaxPayload + 3 * (kMaxText + 2) + 64;

struct Msg {
  uint8_t kind = 0;
  std::vector<std::string> texts;
  std::vector<int64_t> numbers;  // 32-bit fields, signed or unsigned by kind
  std::string payload;
};

// The field layout of a kind in one direction ('s' text, 'i' signed, 'u'
// unsigned, 'b' payload); null for an unknown kind.
const char* Schema(uint8_t kind, bool toMember);

// Appends the framed message; false when it does not fit its schema or limits.
bool Encode(const Msg& msg, bool toMember, std::string* out);

// One message from the front of buf: 1 and *used set when a whole valid one is
// there, 0 when more bytes are needed, -1 when the bytes cannot be a message.
int Decode(const uint8_t* buf, size_t n, bool toMember, Msg* msg, size_t* used);

// Helpers for building messages.
Msg Make(uint8_t kind, std::vector<std::string> texts = {}, std::vector<int64_t> numbers = {},
         std::string payload = {});

}  // namespace zephroom

#endif
