// A minimal HTTP/3 for our test programs: frames, QPACK with the static
// table only (we advertise a dynamic table of 0 and no blocked streams, so a
// peer's encoder never references one), Huffman strings, and the parsing of
// one request or response stream.  Stream handling lives with the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quic::h3 {

// Frame and stream types (RFC 9114 §7.2, §6.2; RFC 9204 §4.2).
enum : uint64_t {
  kFrameData = 0x0,
  kFrameHeaders = 0x1,
  kFrameSettings = 0x4,
  kFrameGoaway = 0x7,
  kStreamControl = 0x0,
  kStreamPush = 0x1,
  kStreamQpackEncoder = 0x2,
  kStreamQpackDecoder = 0x3,
  kSettingQpackMaxTableCapacity = 0x1,
  kSettingQpackBlockedStreams = 0x7,
};

// HTTP/3 error codes that this layer closes with.
enum : uint64_t {
  kH3NoError = 0x100,
  kH3FrameUnexpected = 0x105,
  kH3FrameError = 0x106,
  kH3MissingSettings = 0x10a,
  kQpackDecompressionFailed = 0x200,
};

using Headers = std::vector<std::pair<std::string, std::string>>;

void AppendVarint(std::string* out, uint64_t v);
// Reads a QUIC variable-length integer at *pos; false when incomplete.
bool ReadVarint(std::string_view in, size_t* pos, uint64_t* v);

std::string Frame(uint64_t type, std::string_view payload);
// Our control stream's first bytes: the stream type and SETTINGS.
std::string ControlStreamPreface();

std::string HuffmanEncode(std::string_view in);
// False on a code that is not in the table, EOS inside the string or
// padding that is longer than 7 bits or not all ones.
bool HuffmanDecode(std::string_view in, std::string* out);

// A field section with static-table references where an entry matches
// and literals otherwise (Huffman-coded when shorter).
std::string EncodeFieldSection(const Headers& headers);
// False with *error for dynamic-table references or malformed input.
bool DecodeFieldSection(std::string_view in, Headers* headers, std::string* error);

// One request or response stream: HEADERS, then DATA; unknown frame types
// are skipped (RFC 9114 §9).  Data is handed over as it arrives, so bodies
// of any size pass without being held whole.
class MessageParser {
 public:
  // Feeds stream bytes; false once the stream is malformed (error()/code()).
  bool Feed(std::string_view data);
  // The stream ended: false when it ended inside a frame or before HEADERS.
  bool Finish();
  bool headers_done() const { return headers_done_; }
  const Headers& headers() const { return headers_; }
  // The value of a field, empty when absent.
  std::string Get(std::string_view name) const;
  // Body bytes received since the last call.
  std::string TakeBody() { return std::move(body_); }
  // When set, body bytes go here as they are parsed (in place, no copy)
  // and TakeBody stays empty.
  void set_on_body(std::function<void(std::string_view)> on_body) { on_body_ = std::move(on_body); }
  uint64_t body_bytes() const { return body_bytes_; }
  const std::string& error() const { return error_; }
  uint64_t code() const { return code_; }

 private:
  bool Fail(uint64_t code, std::string why);
  bool EndFrame();
  std::string header_;   // bytes of a frame header
  std::string pending_;  // a HEADERS frame's payload
  bool in_frame_ = false;
  uint64_t type_ = 0;
  uint64_t remaining_ = 0;
  bool headers_done_ = false;
  Headers headers_;
  std::string body_;
  std::function<void(std::string_view)> on_body_;
  uint64_t body_bytes_ = 0;
  std::string error_;
  uint64_t code_ = 0;
  bool failed_ = false;
};

// A peer's control stream after its type byte: SETTINGS first, then any
// frames, unknown ones skipped.
class ControlStreamParser {
 public:
  bool Feed(std::string_view data);
  bool settings_received() const { return settings_received_; }
  const std::vector<std::pair<uint64_t, uint64_t>>& settings() const { return settings_; }
  const std::string& error() const { return error_; }
  uint64_t code() const { return code_; }

 private:
  std::string pending_;
  bool settings_received_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> settings_;
  std::string error_;
  uint64_t code_ = 0;
  bool failed_ = false;
};

}  // namespace quic::h3
