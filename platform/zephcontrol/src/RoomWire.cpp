/*
 * Room messages are turned into bytes and back by walking one small format string per kind and
 * direction. Encode and Decode both take that string from Schema, so a change there alters both at
 * once and keeps them in step. Encode appends a finished frame to the caller's buffer, while
 * Decode reads one frame from the front of a buffer that may still be growing. Neither keeps state
 * between calls.
 */
#include "RoomWire.h"

#include <cstring>

namespace zephroom {

// An empty string and null differ: KIND_LEAVE is valid with no fields, while null refuses the kind
// in that direction.
const char* Schema(uint8_t kind, bool toMember) {
  switch (kind) {
    case KIND_JOIN: return toMember ? nullptr : "ss";
    case KIND_JOINED: return toMember ? "ss" : nullptr;
    case KIND_LEAVE: return toMember ? nullptr : "";
    case KIND_LEFT: return toMember ? "i" : nullptr;
    case KIND_ONLINE: return toMember ? "s" : nullptr;
    case KIND_OFFLINE: return toMember ? "si" : nullptr;
    case KIND_COMMAND: return "sb";
    case KIND_ERROR:
    case KIND_WARNING: return toMember ? "is" : nullptr;
    case KIND_KEY_FRAME: return toMember ? "si" : nullptr;
    case KIND_LOCAL_BITRATE: return toMember ? "iu" : nullptr;
    case KIND_REMOTE_BITRATE: return toMember ? "siu" : nullptr;
    case KIND_VIDEO_STATS: return toMember ? "uu" : nullptr;
    case KIND_VIDEO: return toMember ? "sib" : "ib";
    case KIND_AUDIO: return toMember ? "sb" : "b";
    default: return nullptr;
  }
}

namespace {

void Put16(std::string* o, uint32_t v) {
  o->push_back(char(v & 0xff));
  o->push_back(char((v >> 8) & 0xff));
}
void Put32(std::string* o, uint32_t v) {
  for (int i = 0; i < 4; i++) o->push_back(char((v >> (8 * i)) & 0xff));
}
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Msg Make(uint8_t kind, std::vector<std::string> texts, std::vector<int64_t> numbers, std::string payload) {
  Msg m;
  m.kind = kind;
  m.texts = std::move(texts);
  m.numbers = std::move(numbers);
  m.payload = std::move(payload);
  return m;
}

// The body is built apart, so a refused message leaves *out as it was. KIND_LEAVE gives the five
// bytes 01 00 00 00 03: length 1, then the kind.
bool Encode(const Msg& msg, bool toMember, std::string* out) {
  const char* schema = Schema(msg.kind, toMember);
  if (!schema) return false;
  std::string body;
  body.push_back(char(msg.kind));
  size_t t = 0, n = 0;
  bool payloadUsed = false;
  for (const char* f = schema; *f; f++) {
    switch (*f) {
      case 's':
        if (t >= msg.texts.size() || msg.texts[t].size() > kMaxText) return false;
        Put16(&body, uint32_t(msg.texts[t].size()));
        body += msg.texts[t++];
        break;
      case 'i':
        if (n >= msg.numbers.size() || msg.numbers[n] < INT32_MIN || msg.numbers[n] > INT32_MAX) return false;
        Put32(&body, uint32_t(int32_t(msg.numbers[n++])));
        break;
      case 'u':
        if (n >= msg.numbers.size() || msg.numbers[n] < 0 || msg.numbers[n] > int64_t(UINT32_MAX)) return false;
        Put32(&body, uint32_t(msg.numbers[n++]));
        break;
      case 'b':
        if (msg.payload.size() > kMaxPayload) return false;
        Put32(&body, uint32_t(msg.payload.size()));
        body += msg.payload;
        payloadUsed = true;
        break;
    }
  }
  // Surplus fields are refused too, since they would otherwise be dropped without notice.
  if (t != msg.texts.size() || n != msg.numbers.size() || (!payloadUsed && !msg.payload.empty())) return false;
  Put32(out, uint32_t(body.size()));
  *out += body;
  return true;
}

int Decode(const uint8_t* buf, size_t n, bool toMember, Msg* msg, size_t* used) {
  if (n < 4) return 0;
  uint32_t len = Get32(buf);
  // Checked before waiting for more, so a huge length cannot make the caller buffer without end.
  if (len == 0 || len > kMaxBody) return -1;
  if (n - 4 < len) {
    // The kind can be judged before the rest arrives.
    if (n > 4 && !Schema(buf[4], toMember)) return -1;
    return 0;
  }
  const uint8_t* p = buf + 4;
  const uint8_t* end = p + len;
  Msg m;
  m.kind = *p++;
  const char* schema = Schema(m.kind, toMember);
  if (!schema) return -1;
  for (const char* f = schema; *f; f++) {
    size_t left = size_t(end - p);
    switch (*f) {
      case 's': {
        if (left < 2) return -1;
        uint32_t l = Get16(p);
        p += 2;
        // Measured again after the length field is consumed; the text must end inside this frame,
        // even if buf holds more.
        if (l > kMaxText || size_t(end - p) < l) return -1;
        m.texts.emplace_back(reinterpret_cast<const char*>(p), l);
        p += l;
        break;
      }
      case 'i':
        if (left < 4) return -1;
        // The cast restores the sign: FF FF FF FF becomes -1 here but 4294967295 under 'u'.
        m.numbers.push_back(int32_t(Get32(p)));
        p += 4;
        break;
      case 'u':
        if (left < 4) return -1;
        m.numbers.push_back(Get32(p));
        p += 4;
        break;
      case 'b': {
        if (left < 4) return -1;
        uint32_t l = Get32(p);
        p += 4;
        if (l > kMaxPayload || size_t(end - p) < l) return -1;
        m.payload.assign(reinterpret_cast<const char*>(p), l);
        p += l;
        break;
      }
    }
  }
  // Leftover bytes mean that the fields and the length disagree. *msg and *used are written after
  // this check, so a failure leaves them alone.
  if (p != end) return -1;
  *msg = std::move(m);
  *used = 4 + size_t(len);
  return 1;
}

}  // namespace zephroom
