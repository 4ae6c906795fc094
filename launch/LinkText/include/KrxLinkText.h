// Outside text in the launch chain: links whose bytes could not be handed on as
// they are, and outside text written into a log.
#ifndef KRX_LINK_TEXT_H
#define KRX_LINK_TEXT_H

#include <string>

namespace krxlink {

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The text as it can go into one log line: control characters and the
// backslash written as \xNN, so that no outside text can end a line or pass
// for an escape of ours.
inline std::string LogEscaped(const std::string& text)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsControl(c) || c == '\\') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Where a link holds its first control character (a NUL would cut the argument
// a started program gets, a line break would make lines of their own): the key
// of the pair that holds it and whether it is in the key or the value.
struct ControlCharacter {
  bool found = false;
  bool inKey = false;
  std::string key;
};

inline ControlCharacter FindControlCharacter(const std::string& link)
{
  ControlCharacter r;
  size_t start = 0;
  while (start <= link.size()) {
    size_t end = link.find('&', start);
    if (end == std::string::npos) end = link.size();
    size_t eq = link.find('=', start);
    if (eq == std::string::npos || eq > end) eq = end;
    for (size_t i = start; i < end; ++i) {
      if (IsControl(static_cast<unsigned char>(link[i]))) {
        r.found = true;
        r.inKey = i < eq;
        r.key = link.substr(start, eq - start);
        return r;
      }
    }
    start = end + 1;
  }
  return r;
}

// The log line's own words for it: "the key <key>" or "the value of <key>", the key
// escaped. A long key is named by its start and its size, so that the line fits
// any log's line buffer (the launcher drops a longer line whole).
inline std::string DescribeControlCharacter(const ControlCharacter& c)
{
  const size_t kNamed = 100;
  std::string key = c.key;
  std::string more;
  if (key.size() > kNamed) {
    size_t cut = kNamed;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    more = "... (" + std::to_string(key.size()) + " bytes)";
    key.resize(cut);
  }
  return std::string(c.inKey ? "the key " : "the value of ") + LogEscaped(key) + more;
}

}  // namespace krxlink

#endif
