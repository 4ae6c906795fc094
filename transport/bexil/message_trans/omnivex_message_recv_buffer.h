// Messages received on a message stream and not yet read, in arrival order,
// each a copy of its fragment's payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "quic/core/quic_buffer_allocator.h"

namespace bexil {

class OmnivexMessageStream;

class OmnivexMessageRecvBuffer {
 public:
  OmnivexMessageRecvBuffer(OmnivexMessageStream* owner, quic::QuicBufferAllocator* allocator)
      : owner_(owner), allocator_(allocator) {}

  void Append(uint64_t start, const char* payload, size_t length);
  bool Peek(const char** data, size_t* length) const;
  // Removes the oldest message whole and credits flow control up to its end.
  void Consume(size_t bytes_read);
  void Clear();

  uint64_t buffered() const { return buffered_; }
  uint64_t consumed_end() const { return consumed_end_; }
  uint64_t count() const { return messages_.size(); }

 private:
  struct Message {
    uint64_t start;
    quic::QuicBuffer payload;
  };
  OmnivexMessageStream* owner_;
  quic::QuicBufferAllocator* allocator_;
  uint64_t buffered_ = 0;
  uint64_t consumed_end_ = 0;
  std::deque<Message> messages_;
};

}  // namespace bexil
