/*
 * Parses timed records out of a byte stream that may arrive cut at any point, and formats the line
 * that reports one. Feed alternates between two states: collecting header bytes in header_, and
 * counting down payload_left_ while payload bytes are discarded. A record is handed out once its
 * last payload byte has come, or at once when its length is 0. After a bad magic or an oversized
 * length broken_ stays set and Feed returns false.
 */
#include "timed_records.h"

#include <algorithm>

namespace quic {
namespace {

uint64_t Le(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

bool TimedRecordReader::Feed(std::string_view data, std::vector<TimedRecord>* out) {
  while (!data.empty() && !broken_) {
    if (payload_left_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_left_, data.size()));
      payload_left_ -= n;
      data.remove_prefix(n);
      if (payload_left_ == 0) out->push_back(pending_);  // its last byte came
      continue;
    }
    const size_t n = std::min(kHeaderBytes - header_.size(), data.size());
    header_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (header_.size() < kHeaderBytes) {
      // Check the magic early: a broken stream should not wait for 24 bytes.
      const size_t m = std::min(header_.size(), kMagic.size());
      if (header_.compare(0, m, kMagic.substr(0, m)) != 0) broken_ = true;
      continue;
    }
    if (std::string_view(header_).substr(0, 4) != kMagic) {
      broken_ = true;
      break;
    }
    TimedRecord r;
    r.length = static_cast<uint32_t>(Le(header_, 4, 4));
    r.id = Le(header_, 8, 8);
    r.send_us = Le(header_, 16, 8);
    header_.clear();
    // The length is checked before it becomes payload_left_, so a corrupt header cannot make the
    // reader skip gigabytes of later records.
    if (r.length > kMaxPayload) {
      broken_ = true;
      break;
    }
    payload_left_ = r.length;
    pending_ = r;
    if (payload_left_ == 0) out->push_back(r);
  }
  return !broken_;
}

bool IsTimedStreamHead(std::string_view head, bool* decided) {
  const std::string_view magic = TimedRecordReader::kMagic;
  const size_t m = std::min(head.size(), magic.size());
  if (head.substr(0, m) != magic.substr(0, m)) {
    *decided = true;
    return false;
  }
  *decided = head.size() >= magic.size();
  return *decided;
}

std::string TimedRecordLine(uint64_t stream_id, const TimedRecord& r, uint64_t now_us) {
  return "s " + std::to_string(stream_id) + " " + std::to_string(r.length) + " " + std::to_string(now_us) + " " +
         std::to_string(r.id) + " " + std::to_string(r.send_us);
}

}  // namespace quic
