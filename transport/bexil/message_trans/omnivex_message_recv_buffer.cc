/*
 * Queues received messages in arrival order and turns reading them into flow control credit. The
 * stream appends, the reader peeks at the front and then consumes it.
 */
#include "message_trans/omnivex_message_recv_buffer.h"

#include "message_trans/omnivex_message_stream.h"
#include "quic/base/logging.h"

namespace bexil {

void OmnivexMessageRecvBuffer::Append(uint64_t start, const char* payload, size_t length) {
  const bool was_empty = buffered_ == 0;
  messages_.push_back({start, quic::QuicBuffer::Copy(allocator_, payload, length)});
  buffered_ += length;
  // The owner is told only when the buffer turns from empty to filled, so a reader should drain
  // it.
  if (was_empty && buffered_ != 0) owner_->OnRecvBufferReadable();
}

bool OmnivexMessageRecvBuffer::Peek(const char** data, size_t* length) const {
  if (messages_.empty() || messages_.front().payload.empty()) return false;
  *data = messages_.front().payload.data();
  *length = messages_.front().payload.size();
  return true;
}

void OmnivexMessageRecvBuffer::Consume(size_t bytes_read) {
  if (messages_.empty()) return;
  Message& m = messages_.front();
  const size_t length = m.payload.size();
  if (bytes_read < length) LOG(INFO) << "not all data read, message:" << m.start;
  buffered_ -= length;
  // Messages arrive in any order: credit only past the highest end so far.
  const uint64_t end = m.start + length;
  // If 100..200 is read before 0..100, the first credits 200 and the second nothing, so no byte is
  // credited twice.
  const uint64_t credit = end > consumed_end_ ? end - consumed_end_ : 0;
  if (credit) consumed_end_ = end;
  messages_.pop_front();
  if (credit) owner_->AddBytesConsumed(credit);
}

void OmnivexMessageRecvBuffer::Clear() {
  messages_.clear();
  buffered_ = 0;
}

}  // namespace bexil
