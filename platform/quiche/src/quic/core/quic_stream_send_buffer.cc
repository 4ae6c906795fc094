/*
 * Holds a stream's outgoing bytes in one string and records by stream offset which ranges were
 * sent, acknowledged or lost. Writes append at the end, sending advances the sent offset and
 * clears pending ranges, a loss makes unacknowledged ranges pending, and acknowledgements free the
 * front. Offsets count from the start of the stream, so buffer_offset_, the position of the first
 * byte in data_, is subtracted on each access to the string.
 */
#include "quic/core/quic_stream_send_buffer.h"

#include <algorithm>

namespace quic {

void QuicIntervalSet::Add(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // Only the range before this one can begin at or below start, so it is the only one to check for
  // a merge on the left.
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      it = ranges_.erase(prev);
    }
  }
  // Touching ranges merge too: adding [10, 20) to [0, 10) and [20, 30) leaves the single range [0,
  // 30).
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, end);
}

void QuicIntervalSet::Remove(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  while (it != ranges_.end() && it->first < end) {
    const uint64_t s = it->first, e = it->second;
    if (e <= start) { ++it; continue; }
    it = ranges_.erase(it);
    // What sticks out on either side is put back: removing [40, 60) from [0, 100) leaves [0, 40)
    // and [60, 100).
    if (s < start) ranges_.emplace(s, start);
    if (e > end) { ranges_.emplace(end, e); break; }
  }
}

uint64_t QuicIntervalSet::Covered(uint64_t start, uint64_t end) const {
  uint64_t total = 0;
  auto it = ranges_.upper_bound(start);
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    // Clips each range to the query: with [0, 10) and [20, 30) held, [5, 25) covers 5 + 5 = 10
    // bytes.
    const uint64_t s = std::max(start, it->first), e = std::min(end, it->second);
    if (e > s) total += e - s;
  }
  return total;
}

void QuicStreamSendBuffer::SaveStreamData(std::string_view data, bool track, bool fin) {
  // The block is recorded before end_offset_ moves. An empty write is tracked only if it carries
  // the fin.
  if (track && (!data.empty() || fin)) blocks_.push_back({end_offset_, end_offset_ + data.size(), fin});
  data_.append(data);
  end_offset_ += data.size();
}

void QuicStreamSendBuffer::SaveStreamData(std::string&& data, bool track, bool fin) {
  // data_ may still hold acknowledged bytes that were not erased yet; then the new bytes are
  // copied behind them.
  if (!data_.empty()) {
    SaveStreamData(std::string_view(data), track, fin);
    return;
  }
  if (track && (!data.empty() || fin)) blocks_.push_back({end_offset_, end_offset_ + data.size(), fin});
  buffer_offset_ = end_offset_;
  end_offset_ += data.size();
  data_ = std::move(data);
}

bool QuicStreamSendBuffer::WriteStreamData(QuicStreamOffset offset, QuicByteCount length, std::string* out) const {
  if (offset < freed_offset_ || offset > end_offset_ || length > end_offset_ - offset) return false;
  out->assign(data_, offset - buffer_offset_, length);
  return true;
}

bool QuicStreamSendBuffer::StreamData(QuicStreamOffset offset, QuicByteCount length, std::string_view* out) const {
  // Freed bytes are refused even while data_ still holds them. An empty range at the very end is
  // allowed, which a bare fin needs.
  if (offset < freed_offset_ || offset > end_offset_ || length > end_offset_ - offset) return false;
  *out = std::string_view(data_).substr(offset - buffer_offset_, length);
  return true;
}

void QuicStreamSendBuffer::OnStreamDataSent(QuicStreamOffset offset, QuicByteCount length) {
  sent_.Add(offset, offset + length);
  // The maximum keeps a retransmission of older bytes from moving the offset back.
  sent_offset_ = std::max(sent_offset_, std::min<QuicStreamOffset>(offset + length, end_offset_));
  pending_retransmissions_.Remove(offset, offset + length);
}

bool QuicStreamSendBuffer::OnStreamDataAcked(QuicStreamOffset offset, QuicByteCount length,
                                             QuicByteCount* newly_acked) {
  *newly_acked = 0;
  // Compared without adding, so huge values can't wrap: with 100 bytes written, 30 bytes at offset
  // 80 fail because 80 > 70.
  if (length > end_offset_ || offset > end_offset_ - length) return false;
  const QuicStreamOffset end = offset + length;
  *newly_acked = length - acked_.Covered(offset, end);
  if (*newly_acked == 0) return true;
  acked_.Add(offset, end);
  // Bytes declared lost but acknowledged after all need not go again.
  pending_retransmissions_.Remove(offset, end);
  // Blocks finish in order; one acknowledged early waits until those before it are complete.
  while (!blocks_.empty() && acked_.Contains(blocks_.front().start, blocks_.front().end)) {
    blocks_.pop_front();
    block_fully_acked_ = true;
  }
  FreeAckedPrefix();
  return true;
}

void QuicStreamSendBuffer::OnStreamDataLost(QuicStreamOffset offset, QuicByteCount length) {
  const QuicStreamOffset end = std::min<QuicStreamOffset>(offset + length, end_offset_);
  if (offset >= end) return;
  // Only bytes still unacknowledged go again.
  QuicStreamOffset pos = offset;
  // Adds the gaps between acknowledged ranges: losing [0, 100) with [20, 40) acknowledged makes
  // [0, 20) and [40, 100) pending.
  for (const auto& [s, e] : acked_.ranges()) {
    if (e <= pos) continue;
    if (s >= end) break;
    if (s > pos) pending_retransmissions_.Add(pos, s);
    pos = std::max(pos, e);
  }
  if (pos < end) pending_retransmissions_.Add(pos, end);
}

void QuicStreamSendBuffer::NextPendingRetransmission(QuicStreamOffset* offset, QuicByteCount* length) const {
  // The caller must check HasPendingRetransmission first, as an empty set has no first range.
  const auto& first = *pending_retransmissions_.ranges().begin();
  *offset = first.first;
  *length = first.second - first.first;
}

QuicByteCount QuicStreamSendBuffer::stream_bytes_outstanding() const {
  return sent_offset_ - acked_.Covered(0, sent_offset_);
}

bool QuicStreamSendBuffer::IsStreamDataOutstanding(QuicStreamOffset offset, QuicByteCount length) const {
  if (length == 0) return false;
  return acked_.Covered(offset, offset + length) < length;
}

bool QuicStreamSendBuffer::OldestBlockState(QuicStreamBlockState* state) const {
  if (blocks_.empty()) return false;
  const Block& b = blocks_.front();
  const uint64_t sent = sent_.Covered(b.start, b.end);
  const uint64_t acked = acked_.Covered(b.start, b.end);
  // After MarkAllUnsent the acknowledged count can exceed the sent count, and the unsigned
  // difference would wrap.
  state->first = sent >= acked ? sent - acked : 0;
  state->second = sent;
  state->third = b.end - b.start;
  state->fourth = acked;
  state->fin = b.fin;
  return true;
}

void QuicStreamSendBuffer::FreeAckedPrefix() {
  const auto& ranges = acked_.ranges();
  // Only an unbroken acknowledged run from the front can be freed.
  if (ranges.empty() || ranges.begin()->first > freed_offset_) return;
  const QuicStreamOffset upto = std::min(ranges.begin()->second, end_offset_);
  if (upto <= freed_offset_) return;
  freed_offset_ = upto;
  const QuicByteCount dead = freed_offset_ - buffer_offset_;
  // Erasing moves the remaining bytes, so it waits until they are no more than the dead ones. With
  // 200 KiB held, 80 KiB dead stays and 100 KiB is erased.
  if (dead >= 64 * 1024 && dead * 2 >= data_.size()) {
    data_.erase(0, dead);
    buffer_offset_ = freed_offset_;
  }
}

}  // namespace quic
