/*
 * Reads and writes the HTTP/3 wire format, with QPACK limited to its static table. Varints and
 * prefix integers are the base; strings, frames and field sections are built from them.
 * MessageParser takes the bytes of a request stream in pieces of any size, hands DATA on as it
 * arrives, and holds HEADERS until the frame is whole, then passes it to DecodeFieldSection.
 * ControlStreamParser buffers whole frames and insists on SETTINGS first. In both parsers a
 * failure is final: the code and text are kept and later Feed calls return false.
 */
#include "h3_lite.h"

#include <array>
#include <memory>

#include "huffman_table.h"
#include "qpack_static_table.h"

namespace quic::h3 {

namespace {

// Frames other than DATA are held whole; more than this is refused.
constexpr size_t kMaxControlFrame = 64 * 1024;

// RFC 7541 §5.1 prefix integers: `bits` low bits of the first byte.
void AppendPrefixInt(std::string* out, uint8_t first, int bits, uint64_t v) {
  // A value below max fits in the first byte. Otherwise the prefix is all ones and the rest
  // follows in 7-bit groups, lowest first. With 4 bits, 20 gives a prefix of 15 and then the byte
  // 5; 15 itself still needs a following 0 byte, since a full prefix tells the reader to go on.
  const uint64_t max = (uint64_t{1} << bits) - 1;
  if (v < max) {
    out->push_back(static_cast<char>(first | v));
    return;
  }
  out->push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Reverses AppendPrefixInt; bits above the prefix are masked off, so callers test their flags
// beforehand. On failure *v is untouched, but *pos may already have moved.
bool ReadPrefixInt(std::string_view in, size_t* pos, int bits, uint64_t* v) {
  if (*pos >= in.size()) return false;
  const uint64_t max = (uint64_t{1} << bits) - 1;
  uint64_t value = static_cast<uint8_t>(in[(*pos)++]) & max;
  if (value < max) {
    *v = value;
    return true;
  }
  // At most nine continuation bytes are taken. They carry 63 bits, so even with a full prefix
  // added the sum cannot overflow 64 bits. A ninth byte that still has its top bit set ends in
  // failure.
  for (int shift = 0; shift <= 56; shift += 7) {
    if (*pos >= in.size()) return false;
    const uint8_t b = static_cast<uint8_t>(in[(*pos)++]);
    value += uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) {
      *v = value;
      return true;
    }
  }
  return false;  // longer than any sane length
}

// A string with its Huffman flag at bit `bits` of the first byte.
void AppendString(std::string* out, uint8_t first, int bits, std::string_view s) {
  std::string huff = HuffmanEncode(s);
  // Huffman is used only when strictly shorter; a tie goes out as plain bytes. The length written
  // is that of the bytes sent, not of the decoded text.
  if (huff.size() < s.size()) {
    AppendPrefixInt(out, static_cast<uint8_t>(first | (1u << bits)), bits, huff.size());
    out->append(huff);
  } else {
    AppendPrefixInt(out, first, bits, s.size());
    out->append(s);
  }
}

bool ReadString(std::string_view in, size_t* pos, int bits, std::string* s) {
  if (*pos >= in.size()) return false;
  // The flag sits just above the length prefix and has to be read first, because ReadPrefixInt
  // masks it away and moves *pos on.
  const bool huffman = static_cast<uint8_t>(in[*pos]) & (1u << bits);
  uint64_t len = 0;
  // The length is compared with what is left rather than added to *pos, so a huge value cannot
  // wrap round and pass.
  if (!ReadPrefixInt(in, pos, bits, &len) || len > in.size() - *pos) return false;
  std::string_view raw = in.substr(*pos, static_cast<size_t>(len));
  *pos += static_cast<size_t>(len);
  if (!huffman) {
    s->assign(raw);
    return true;
  }
  return HuffmanDecode(raw, s);
}

// The code as a binary trie: node 0 is the root; children are node
// indexes, or ~symbol for a leaf.
struct HuffmanTrie {
  std::vector<std::array<int32_t, 2>> nodes;
  HuffmanTrie() {
    // A child of 0 means "no child". That is unambiguous because the root is never anyone's child,
    // and leaves are negative even for symbol 0 (~0 is -1).
    nodes.push_back({0, 0});
    for (int sym = 0; sym < 256; ++sym) {
      const HuffmanSymbol& h = kHuffmanTable[sym];
      int32_t node = 0;
      // Codes are walked from their highest bit down. A 3-bit code 101 goes to child 1, then child
      // 0, and puts its leaf at child 1. The codes must be prefix-free: a walk through another
      // symbol's leaf would use a negative index.
      for (int b = h.bits - 1; b >= 0; --b) {
        const int bit = (h.code >> b) & 1;
        if (b == 0) {
          nodes[node][bit] = ~sym;
          break;
        }
        if (nodes[node][bit] == 0) {
          nodes.push_back({0, 0});
          // The parent is indexed again after push_back, which may have moved the array; a
          // reference taken earlier would dangle.
          nodes[node][bit] = static_cast<int32_t>(nodes.size() - 1);
        }
        node = nodes[node][bit];
      }
    }
  }
};

// Built on the first call and constant from then on, so all decodes share one trie.
const HuffmanTrie& Trie() {
  static const HuffmanTrie trie;
  return trie;
}

}  // namespace

// The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. 300 becomes 0x41 0x2c.
// The value must be below 2^62, or it would run into those two bits.
void AppendVarint(std::string* out, uint64_t v) {
  if (v < 64) {
    out->push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out->push_back(static_cast<char>(0x40 | (v >> 8)));
    out->push_back(static_cast<char>(v));
  } else if (v < (uint64_t{1} << 30)) {
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<char>((i == 3 ? 0x80 : 0) | (v >> (8 * i))));
  } else {
    for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>((i == 7 ? 0xc0 : 0) | (v >> (8 * i))));
  }
}

// Returns false without moving *pos or setting *v when the bytes are not all there, so a caller
// can retry with more data. For 0x41 0x2c, 0x41 >> 6 is 1, hence two bytes, and (1 << 8) | 0x2c is
// 300.
bool ReadVarint(std::string_view in, size_t* pos, uint64_t* v) {
  if (*pos >= in.size()) return false;
  const uint8_t first = static_cast<uint8_t>(in[*pos]);
  const size_t n = size_t{1} << (first >> 6);
  if (in.size() - *pos < n) return false;
  uint64_t value = first & 0x3f;
  for (size_t i = 1; i < n; ++i) value = (value << 8) | static_cast<uint8_t>(in[*pos + i]);
  *pos += n;
  *v = value;
  return true;
}

std::string Frame(uint64_t type, std::string_view payload) {
  std::string out;
  AppendVarint(&out, type);
  AppendVarint(&out, payload.size());
  out.append(payload);
  return out;
}

// The stream type comes once, ahead of the first frame. Announcing a table capacity and
// blocked-stream count of 0 tells the peer not to use the dynamic table, which DecodeFieldSection
// relies on when it rejects such references.
std::string ControlStreamPreface() {
  std::string settings;
  AppendVarint(&settings, kSettingQpackMaxTableCapacity);
  AppendVarint(&settings, 0);
  AppendVarint(&settings, kSettingQpackBlockedStreams);
  AppendVarint(&settings, 0);
  std::string out;
  AppendVarint(&out, kStreamControl);
  out += Frame(kFrameSettings, settings);
  return out;
}

std::string HuffmanEncode(std::string_view in) {
  std::string out;
  uint64_t acc = 0;
  int nbits = 0;
  for (unsigned char c : in) {
    const HuffmanSymbol& h = kHuffmanTable[c];
    acc = (acc << h.bits) | h.code;
    nbits += h.bits;
    while (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>(acc >> nbits));
    }
    // Drops the bits already written. At most 7 stay behind, so the next code always fits in the
    // 64-bit accumulator.
    acc &= (uint64_t{1} << nbits) - 1;
  }
  // The last byte is filled up with ones: with 5 bits left over, they move up by 3 and 0b111 is
  // added.
  if (nbits > 0) out.push_back(static_cast<char>((acc << (8 - nbits)) | ((1u << (8 - nbits)) - 1)));  // EOS bits
  return out;
}

// Walks the trie bit by bit, going back to the root after each symbol. Empty input gives an empty
// string. On failure *out may hold the symbols decoded so far.
bool HuffmanDecode(std::string_view in, std::string* out) {
  const auto& nodes = Trie().nodes;
  out->clear();
  int32_t node = 0;
  int depth = 0;      // bits since the last symbol
  bool all_ones = true;
  for (unsigned char byte : in) {
    for (int b = 7; b >= 0; --b) {
      const int bit = (byte >> b) & 1;
      const int32_t next = nodes[node][bit];
      ++depth;
      // Tracks whether the bits since the last symbol are all ones, the only form the unfinished
      // tail may take as padding.
      all_ones = all_ones && bit;
      if (next < 0) {
        out->push_back(static_cast<char>(~next));
        node = 0;
        depth = 0;
        all_ones = true;
      } else if (next == 0) {
        return false;  // EOS (30 ones) or no such code
      } else {
        node = next;
      }
    }
  }
  // Padding: a prefix of EOS, shorter than a byte.
  return depth < 8 && all_ones;
}

std::string EncodeFieldSection(const Headers& headers) {
  std::string out;
  out.push_back(0);  // Required Insert Count 0
  out.push_back(0);  // Delta Base 0
  for (const auto& [name, value] : headers) {
    int name_match = -1, full_match = -1;
    for (size_t i = 0; i < std::size(kStaticTable); ++i) {
      if (kStaticTable[i].first != name) continue;
      // Keeps the first index with this name while the search goes on for an entry that matches
      // the value too.
      if (name_match < 0) name_match = static_cast<int>(i);
      if (kStaticTable[i].second == value) {
        full_match = static_cast<int>(i);
        break;
      }
    }
    if (full_match >= 0) {
      // Each form is marked by its high bits, with the number in the low ones. Index 17 fits in 6
      // bits and gives the single byte 0xd1; as a name reference with 4 bits, index 20 takes two,
      // 0x5f 0x05.
      AppendPrefixInt(&out, 0xc0, 6, static_cast<uint64_t>(full_match));  // indexed, static
    } else if (name_match >= 0) {
      AppendPrefixInt(&out, 0x50, 4, static_cast<uint64_t>(name_match));  // literal, static name
      AppendString(&out, 0x00, 7, value);
    } else {
      // The name's length has only 3 bits, with the Huffman flag at 0x08, so a name of 7 or more
      // encoded bytes needs a second length byte.
      AppendString(&out, 0x20, 3, name);  // literal name
      AppendString(&out, 0x00, 7, value);
    }
  }
  return out;
}

// Any error rejects the whole section, though *headers may by then hold the lines before it.
// EndFrame therefore decodes into a local list.
bool DecodeFieldSection(std::string_view in, Headers* headers, std::string* error) {
  headers->clear();
  size_t pos = 0;
  uint64_t ric = 0, base = 0;
  // The base is read only to get past it: with no dynamic entries allowed, no line can refer to
  // it.
  if (!ReadPrefixInt(in, &pos, 8, &ric) || !ReadPrefixInt(in, &pos, 7, &base)) {
    *error = "field section prefix cut short";
    return false;
  }
  if (ric != 0) {
    *error = "field section refers to a dynamic table of size 0";
    return false;
  }
  while (pos < in.size()) {
    const uint8_t b = static_cast<uint8_t>(in[pos]);
    std::string name, value;
    uint64_t index = 0;
    // The highest set bit picks the form, so the order of these tests matters: 0x40 means
    // something else once 0x80 is set.
    if (b & 0x80) {  // indexed field line
      if (!(b & 0x40)) {
        *error = "indexed field line refers to the dynamic table";
        return false;
      }
      if (!ReadPrefixInt(in, &pos, 6, &index) || index >= std::size(kStaticTable)) {
        *error = "bad static table index";
        return false;
      }
      name = kStaticTable[index].first;
      value = kStaticTable[index].second;
    } else if (b & 0x40) {  // literal with name reference
      if (!(b & 0x10)) {
        *error = "literal refers to a dynamic table name";
        return false;
      }
      if (!ReadPrefixInt(in, &pos, 4, &index) || index >= std::size(kStaticTable)) {
        *error = "bad static table name index";
        return false;
      }
      name = kStaticTable[index].first;
      if (!ReadString(in, &pos, 7, &value)) {
        *error = "malformed field value";
        return false;
      }
    } else if (b & 0x20) {  // literal with literal name
      if (!ReadString(in, &pos, 3, &name) || !ReadString(in, &pos, 7, &value)) {
        *error = "malformed literal field line";
        return false;
      }
    } else {
      *error = "post-base reference without a dynamic table";
      return false;
    }
    headers->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// ---------------------------------------------------------------------------

bool MessageParser::Fail(uint64_t code, std::string why) {
  failed_ = true;
  code_ = code;
  error_ = std::move(why);
  return false;
}

bool MessageParser::Feed(std::string_view data) {
  if (failed_) return false;
  while (!data.empty()) {
    if (!in_frame_) {
      // Frame headers are a few bytes: gathered one at a time.
      header_.push_back(data[0]);
      data.remove_prefix(1);
      size_t pos = 0;
      uint64_t type = 0, len = 0;
      // Reparsed from its first byte each time until both varints are complete. Taking single
      // bytes keeps payload out of header_.
      if (!ReadVarint(header_, &pos, &type) || !ReadVarint(header_, &pos, &len)) continue;
      header_.clear();
      in_frame_ = true;
      type_ = type;
      remaining_ = len;
      // Checked as soon as the header is known, before any payload is buffered. DATA has no such
      // limit, as it is passed on in pieces.
      if (type == kFrameHeaders && len > kMaxControlFrame) return Fail(kH3FrameError, "HEADERS frame too large");
      if (type == kFrameData && !headers_done_) return Fail(kH3FrameUnexpected, "DATA before HEADERS");
      if (type == kFrameSettings || type == kFrameGoaway)
        return Fail(kH3FrameUnexpected, "control frame on a request stream");
    } else {
      // The minimum is taken in 64 bits, so a frame longer than size_t can hold is still counted
      // correctly.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      if (type_ == kFrameData) {
        if (on_body_)
          on_body_(data.substr(0, n));
        else
          body_.append(data.substr(0, n));
        body_bytes_ += n;
      } else if (type_ == kFrameHeaders) {
        pending_.append(data.substr(0, n));
      }  // unknown types: skipped
      data.remove_prefix(n);
      remaining_ -= n;
    }
    // Tested after the header step as well, so a frame of length 0 ends at once instead of waiting
    // for bytes that never come.
    if (in_frame_ && remaining_ == 0 && !EndFrame()) return false;
  }
  return true;
}

// Only HEADERS need work at their end. Later ones must still decode, or the message fails, but
// only the first fills headers_.
bool MessageParser::EndFrame() {
  in_frame_ = false;
  if (type_ != kFrameHeaders) return true;
  Headers h;
  std::string why;
  if (!DecodeFieldSection(pending_, &h, &why)) return Fail(kQpackDecompressionFailed, why);
  pending_.clear();
  if (!headers_done_) {
    headers_ = std::move(h);
    headers_done_ = true;
  }  // later HEADERS are trailers: read and dropped
  return true;
}

// To be called once the stream has ended. Feed cannot tell a pause from the end, so a cut-off
// frame or a missing HEADERS shows up only here.
bool MessageParser::Finish() {
  if (failed_) return false;
  if (in_frame_ || !header_.empty()) return Fail(kH3FrameError, "stream ended inside a frame");
  if (!headers_done_) return Fail(kH3FrameError, "stream ended before HEADERS");
  return true;
}

// Returns the first match, compared byte for byte. A missing field and an empty one look the same.
std::string MessageParser::Get(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (n == name) return v;
  return {};
}

// Expects data from after the stream type, which would otherwise be read as a frame type. Each
// pass takes one whole frame off the front of pending_; an incomplete one stays for the next call.
bool ControlStreamParser::Feed(std::string_view data) {
  if (failed_) return false;
  pending_.append(data);
  for (;;) {
    size_t pos = 0;
    uint64_t type = 0, len = 0;
    if (!ReadVarint(pending_, &pos, &type) || !ReadVarint(pending_, &pos, &len)) break;
    // Refused from the length alone, before waiting for the payload, so a peer cannot make
    // pending_ grow without end.
    if (len > kMaxControlFrame) {
      failed_ = true;
      code_ = kH3FrameError;
      error_ = "control frame too large";
      return false;
    }
    if (pending_.size() - pos < len) break;
    std::string_view payload = std::string_view(pending_).substr(pos, static_cast<size_t>(len));
    if (!settings_received_ && type != kFrameSettings) {
      failed_ = true;
      code_ = kH3MissingSettings;
      error_ = "control stream does not start with SETTINGS";
      return false;
    }
    if (type == kFrameSettings) {
      if (settings_received_) {
        failed_ = true;
        code_ = kH3FrameUnexpected;
        error_ = "second SETTINGS frame";
        return false;
      }
      settings_received_ = true;
      size_t p = 0;
      while (p < payload.size()) {
        uint64_t id = 0, value = 0;
        if (!ReadVarint(payload, &p, &id) || !ReadVarint(payload, &p, &value)) {
          failed_ = true;
          code_ = kH3FrameError;
          error_ = "malformed SETTINGS";
          return false;
        }
        // Pairs are kept in wire order, with unknown ids and repeats included.
        settings_.emplace_back(id, value);
      }
    } else if (type == kFrameData || type == kFrameHeaders) {
      failed_ = true;
      code_ = kH3FrameUnexpected;
      error_ = "DATA or HEADERS on the control stream";
      return false;
    }
    // Must come last, since payload points into pending_. Frame types not handled above are
    // dropped here unread.
    pending_.erase(0, pos + static_cast<size_t>(len));
  }
  return true;
}

}  // namespace quic::h3
