/*
 * Cuts a version text at its first three dots and converts the four pieces to numbers, with 0 for
 * a piece that cannot be read.
 */
#include "HVersion.h"

#include <sstream>
#include <string>

HVersion::HVersion(const QString& text) {
  std::string s = text.toStdString();
  std::string parts[4];
  size_t start = 0;
  for (int i = 0; i < 3; i++) {
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) {
      parts[i] = start <= s.size() ? s.substr(start) : std::string();
      // Moving start past the end marks the text as used up: "21.5" gives "21", "5" and two empty
      // parts.
      start = s.size() + 1;
      continue;
    }
    parts[i] = s.substr(start, dot - start);
    start = dot + 1;
  }
  parts[3] = start <= s.size() ? s.substr(start) : std::string();

  // One shared stream, as the numbers have always been read: characters a part
  // leaves unread spoil every later part.
  std::stringstream ss;
  auto read16 = [&](const std::string& p) -> uint16_t {
    // Reading a number up to the end sets the stream's end flag, and without clear() the next
    // insertion would fail.
    ss.clear();
    ss << p;
    uint16_t v = 0;
    if (!(ss >> v)) return 0;
    return v;
  };
  auto read32 = [&](const std::string& p) -> uint32_t {
    ss.clear();
    ss << p;
    uint32_t v = 0;
    if (!(ss >> v)) return 0;
    return v;
  };
  major = read16(parts[0]);
  minor = read16(parts[1]);
  patch = read32(parts[2]);
  build = read32(parts[3]);
}
