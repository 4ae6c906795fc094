// An HTTP/3 GET as raw stream bytes (RFC 9114, QPACK's static table only,
// RFC 9204), and the body of a response stream, for tests that speak to an
// HTTP/3 server over a plain QUIC stream.
#pragma once

#include <cstdint>
#include <string>

namespace bexil::test {

inline void AppendVarint(std::string* out, uint64_t v) {
  if (v < 64) {
    out->push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out->push_back(static_cast<char>(0x40 | (v >> 8)));
    out->push_back(static_cast<char>(v & 0xff));
  } else {
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

// A HEADERS frame for "GET https://localhost<path>": indexed fields and
// literals with a static name.
inline std::string GetRequest(const std::string& path) {
  std::string block("\x00\x00", 2);          // required insert count 0, base 0
  block.push_back(static_cast<char>(0xd1));  // :method GET
  block.push_back(static_cast<char>(0xd7));  // :scheme https
  auto literal = [&](uint8_t name_index, const std::string& value) {
    block.push_back(static_cast<char>(0x50 | name_index));  // literal, static name
    block.push_back(static_cast<char>(value.size()));       // short, no Huffman
    block += value;
  };
  literal(1, path);         // :path
  literal(0, "localhost");  // :authority
  std::string frame;
  AppendVarint(&frame, 0x01);
  AppendVarint(&frame, block.size());
  return frame + block;
}

inline bool ReadVarint(const std::string& s, size_t* pos, uint64_t* v) {
  if (*pos >= s.size()) return false;
  const size_t n = size_t{1} << (static_cast<uint8_t>(s[*pos]) >> 6);
  if (s.size() - *pos < n) return false;
  *v = static_cast<uint8_t>(s[*pos]) & 0x3f;
  for (size_t i = 1; i < n; ++i) *v = (*v << 8) | static_cast<uint8_t>(s[*pos + i]);
  *pos += n;
  return true;
}

// The DATA frames' payload of a response stream; false when the frames do
// not parse to the end.
inline bool ResponseBody(const std::string& stream, std::string* body, int* headers) {
  body->clear();
  *headers = 0;
  for (size_t pos = 0; pos < stream.size();) {
    uint64_t type, length;
    if (!ReadVarint(stream, &pos, &type) || !ReadVarint(stream, &pos, &length) || stream.size() - pos < length)
      return false;
    if (type == 0x00) body->append(stream, pos, length);
    if (type == 0x01) ++*headers;
    pos += length;
  }
  return true;
}

}  // namespace bexil::test
