#include "quic_test_utils.h"

#include <cctype>

namespace quic {
namespace test {

std::string HexDecode(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::string();
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return hi < 0 ? out : std::string();
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (char c : bytes) {
    s.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    s.push_back(kHex[static_cast<uint8_t>(c) & 15]);
  }
  return s;
}

}  // namespace test
}  // namespace quic
