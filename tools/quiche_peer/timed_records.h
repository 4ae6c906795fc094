// Timed stream records: a stream whose first bytes are "BXT1" carries
// records of [magic "BXT1", 32-bit payload length, 64-bit id, 64-bit send
// time in microseconds, payload], integers little-endian.  The peer reads
// them instead of echoing and reports each whole record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quic {

struct TimedRecord {
  uint64_t id = 0;
  uint64_t send_us = 0;
  uint32_t length = 0;  // payload bytes
};

class TimedRecordReader {
 public:
  static constexpr std::string_view kMagic = "BXT1";
  static constexpr size_t kHeaderBytes = 4 + 4 + 8 + 8;
  // Larger records are taken for a broken stream, not buffered.
  static constexpr uint32_t kMaxPayload = 16u << 20;

  // Whole records found in `data` go to `out`.  False once the stream is
  // broken (a record without the magic or too long); later bytes are
  // ignored.
  bool Feed(std::string_view data, std::vector<TimedRecord>* out);
  bool broken() const { return broken_; }

 private:
  std::string header_;
  TimedRecord pending_;  // the record whose payload is arriving
  uint64_t payload_left_ = 0;
  bool broken_ = false;
};

// Whether a stream that begins with `head` is a timed one; `decided` is
// false while too few bytes have arrived to tell.
bool IsTimedStreamHead(std::string_view head, bool* decided);

// The peer's record line: "s STREAM LENGTH NOW_US ID SEND_US".
std::string TimedRecordLine(uint64_t stream_id, const TimedRecord& r, uint64_t now_us);

}  // namespace quic
