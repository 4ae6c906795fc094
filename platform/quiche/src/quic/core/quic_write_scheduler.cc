/*
 * Chooses the next stream to write from one first-in, first-out queue per urgency, trying the
 * lowest urgency number first. Popping a stream clears its ready flag, so it must be marked ready
 * again for another turn and then goes behind its peers. A registered stream's id sits in the
 * queue of its current urgency exactly while its ready flag is set, and ready_count_ is the total
 * length of the queues.
 */
#include "quic/core/quic_write_scheduler.h"

#include <algorithm>

namespace quic {

bool QuicWriteScheduler::RegisterStream(QuicStreamId id, int urgency) {
  // For a known id emplace changes nothing: the old urgency, ready flag and byte count stay.
  return streams_.emplace(id, StreamInfo{Clamp(urgency)}).second;
}

void QuicWriteScheduler::RemoveFromQueue(QuicStreamId id, int urgency) {
  auto& q = ready_[urgency];
  auto it = std::find(q.begin(), q.end(), id);
  if (it != q.end()) {
    q.erase(it);
    --ready_count_;
  }
}

void QuicWriteScheduler::UnregisterStream(QuicStreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // The id must leave its queue before its entry goes, or PopNextReadyStream could hand out an
  // unregistered stream.
  if (it->second.ready) RemoveFromQueue(id, it->second.urgency);
  streams_.erase(it);
}

void QuicWriteScheduler::UpdateUrgency(QuicStreamId id, int urgency) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  urgency = Clamp(urgency);
  // An unchanged urgency keeps the stream's place in its queue; a real change sends a ready stream
  // to the back of the new one.
  if (it->second.urgency == urgency) return;
  if (it->second.ready) {
    RemoveFromQueue(id, it->second.urgency);
    ready_[urgency].push_back(id);
    ++ready_count_;
  }
  it->second.urgency = urgency;
}

int QuicWriteScheduler::GetUrgency(QuicStreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? kDefaultUrgency : it->second.urgency;
}

void QuicWriteScheduler::MarkStreamReady(QuicStreamId id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second.ready) return;
  it->second.ready = true;
  ready_[it->second.urgency].push_back(id);
  ++ready_count_;
}

bool QuicWriteScheduler::PopNextReadyStream(QuicStreamId* id) {
  for (auto& q : ready_) {
    if (q.empty()) continue;
    *id = q.front();
    q.pop_front();
    --ready_count_;
    streams_[*id].ready = false;
    return true;
  }
  return false;
}

void QuicWriteScheduler::RecordBytesWritten(QuicStreamId id, QuicByteCount bytes) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second.bytes_written += bytes;
}

QuicByteCount QuicWriteScheduler::BytesWritten(QuicStreamId id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.bytes_written;
}

}  // namespace quic
