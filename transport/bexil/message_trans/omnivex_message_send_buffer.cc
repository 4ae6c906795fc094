/*
 * Keeps message boundaries for the sender, keyed by start offset. Messages lie back to back, so
 * adding a sent message's length gives the key of the next.
 */
#include "message_trans/omnivex_message_send_buffer.h"

#include "quic/base/logging.h"

namespace bexil {

void OmnivexMessageSendBuffer::AddMessage(uint64_t offset, uint32_t length) {
  records_[offset] = Record{offset, length, 0};
  total_recorded_ += length;
}

void OmnivexMessageSendBuffer::CurrentMessage(uint64_t* start, uint64_t* remaining, uint32_t* sent) const {
  // With everything sent there is no next record, and the caller sees zero bytes remaining.
  auto it = total_sent_ >= total_recorded_ ? records_.end() : records_.find(next_message_offset_);
  if (it == records_.end()) {
    *start = total_recorded_;
    *remaining = 0;
    *sent = 0;
    return;
  }
  *start = it->second.start;
  *remaining = it->second.length - it->second.sent;
  *sent = it->second.sent;
}

void OmnivexMessageSendBuffer::MarkSent(uint64_t n) {
  if (n == 0) return;
  auto it = records_.find(next_message_offset_);
  if (it == records_.end()) return;
  Record& r = it->second;
  r.sent += static_cast<uint32_t>(n);
  if (r.sent != r.length) {
    LOG(INFO) << "not all data sent, message:" << next_message_offset_;
    // A short count is rounded up, or next_message_offset_ would miss the next key.
    r.sent = r.length;
  }
  total_sent_ += r.length;
  next_message_offset_ += r.length;
}

}  // namespace bexil
