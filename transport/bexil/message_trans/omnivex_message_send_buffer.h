// Where each message written on a message stream starts and how long it
// is; the bytes themselves wait in the kit stream's send buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace bexil {

class OmnivexMessageSendBuffer {
 public:
  struct Record {
    uint64_t start = 0;
    uint32_t length = 0;
    uint32_t sent = 0;
  };

  void AddMessage(uint64_t offset, uint32_t length);
  // The message at the next offset: its start, the bytes it still has to
  // send and those sent.  With everything sent: (total recorded, 0, 0).
  void CurrentMessage(uint64_t* start, uint64_t* remaining, uint32_t* sent) const;
  // The current message has left (or was dropped) with n bytes.
  void MarkSent(uint64_t n);
  void RemoveMessage(uint64_t offset) { records_.erase(offset); }

  uint64_t total_recorded() const { return total_recorded_; }
  uint64_t total_sent() const { return total_sent_; }
  uint64_t next_message_offset() const { return next_message_offset_; }
  size_t record_count() const { return records_.size(); }

 private:
  uint64_t total_recorded_ = 0;
  uint64_t total_sent_ = 0;
  uint64_t next_message_offset_ = 0;
  std::unordered_map<uint64_t, Record> records_;
};

}  // namespace bexil
