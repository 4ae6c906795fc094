/*
 * Converts bytes to padded Base64 text and back. Both directions return a malloc'ed buffer ending
 * in a zero byte, which the caller must release with free(), or null on failure, when out_length
 * is left untouched. Decoding skips characters outside the alphabet, such as line breaks.
 */
#include "common/base64.h"

#include <cstdint>
#include <cstdlib>

#include "quic/base/logging.h"

namespace bexil {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

struct DecodeTable {
  int value[256];
  DecodeTable() {
    for (int& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
    // Padding counts as a valid character, so it fills up groups of four, and adds only zero bits.
    value[static_cast<unsigned char>('=')] = 0;
  }
};

}  // namespace

char* Base64Encode(const unsigned char* data, size_t count, size_t* out_length) {
  // Keeps count * 4 and the 5 extra bytes below from wrapping around.
  if (count > (SIZE_MAX - 5) / 4) {
    LOG(ERROR) << "failed to get memory";
    return nullptr;
  }
  char* out = static_cast<char*>(std::malloc(count * 4 / 3 + 5));
  if (!out) {
    LOG(ERROR) << "failed to get memory";
    return nullptr;
  }
  char* p = out;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // A single left-over byte 77 gives the indexes 19 and 16, so the text ends in "TQ==".
  if (count - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (count - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
  *p = '\0';
  if (out_length) *out_length = static_cast<size_t>(p - out);
  return out;
}

unsigned char* Base64Decode(const char* text, size_t length, size_t* out_length) {
  static const DecodeTable table;
  size_t count = 0;
  for (size_t i = 0; text && i < length; ++i)
    if (table.value[static_cast<unsigned char>(text[i])] != kInvalid) ++count;
  // Null, empty or wholly skipped text ends here, so the empty text that Base64Encode makes from
  // no bytes does not decode back.
  if (count == 0 || count % 4 != 0) {
    LOG(ERROR) << "count is invalid";
    return nullptr;
  }
  unsigned char* out = static_cast<unsigned char*>(std::malloc(count / 4 * 3 + 1));
  if (!out) {
    LOG(ERROR) << "failed to get memory";
    return nullptr;
  }
  size_t written = 0;
  int group[4];
  int in_group = 0;
  int pads = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = table.value[c];
    if (v == kInvalid) continue;
    if (c == '=') ++pads;
    group[in_group++] = v;
    if (in_group < 4) continue;
    in_group = 0;
    // The casts keep the low eight bits, dropping those that belong to the byte before.
    const unsigned char bytes[3] = {
        static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4)),
        static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2)),
        static_cast<unsigned char>((group[2] << 6) | group[3]),
    };
    if (pads == 0) {
      for (unsigned char b : bytes) out[written++] = b;
      continue;
    }
    // Three or more pads leave at most six bits, less than one byte.
    if (pads > 2) {
      std::free(out);
      return nullptr;
    }
    // "TQ==" has two pads and yields one byte, 77.
    for (int k = 0; k < 3 - pads; ++k) out[written++] = bytes[k];
    break;  // nothing after the padded group counts
  }
  out[written] = '\0';
  if (out_length) *out_length = written;
  return out;
}

}  // namespace bexil
