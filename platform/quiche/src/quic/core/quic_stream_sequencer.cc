/*
 * Turns stream frames that arrive in any order into bytes that can be read in order. OnStreamFrame
 * validates a frame, then cuts it into the pieces missing from chunks_. GetReadableRegion and
 * ReadableBytes look at the run that starts at consumed_, and MarkConsumed moves consumed_ forward
 * and frees finished chunks. A reader alternates GetReadableRegion and MarkConsumed, since one
 * region covers one chunk and not the whole readable run.
 */
#include "quic/core/quic_stream_sequencer.h"

#include <algorithm>

namespace quic {

QuicErrorCode QuicStreamSequencer::OnStreamFrame(QuicStreamOffset offset, std::string_view data, bool fin,
                                                 std::string* detail) {
  ++frames_received_;
  // The offset is tested first so that the subtraction cannot wrap; after this check offset +
  // data.size() cannot overflow either.
  if (offset > kMaxStreamOffset || data.size() > kMaxStreamOffset - offset) {
    *detail = "Stream data ends beyond the largest stream offset";
    return QUIC_STREAM_LENGTH_OVERFLOW;
  }
  const QuicStreamOffset end = offset + data.size();
  if (fin) {
    if (final_size_known_ && end != final_size_) {
      *detail = "Stream final size changed from " + std::to_string(final_size_) + " to " + std::to_string(end);
      return QUIC_STREAM_SEQUENCER_INVALID_STATE;
    }
    if (end < highest_offset_) {
      *detail = "Stream final size " + std::to_string(end) + " below the data already received (" +
                std::to_string(highest_offset_) + ")";
      return QUIC_STREAM_SEQUENCER_INVALID_STATE;
    }
  } else if (final_size_known_ && end > final_size_) {
    *detail = "Stream data ends at " + std::to_string(end) + " past the final size " + std::to_string(final_size_);
    return QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET;
  }
  // The final size is recorded only after all checks have passed, so a refused frame leaves it
  // unchanged.
  if (fin) {
    final_size_known_ = true;
    final_size_ = end;
  }
  if (data.empty() && !fin) {  // carries nothing; harmless
    ++duplicate_frames_;
    return QUIC_NO_ERROR;
  }
  highest_offset_ = std::max(highest_offset_, end);

  // Store only the bytes not held or consumed yet; a frame that adds none
  // (and sets no new fin) counts as a duplicate.
  QuicByteCount added = 0;
  // Each round either skips past a held chunk or fills one gap. With [0,5) and [8,10) held and
  // nothing consumed, a frame for [3,12) skips to 5, stores [5,8), skips to 10 and stores [10,12),
  // so added is 5.
  QuicStreamOffset pos = std::max(offset, consumed_);
  while (pos < end) {
    auto next = chunks_.upper_bound(pos);
    if (next != chunks_.begin()) {
      auto prev = std::prev(next);
      const QuicStreamOffset prev_end = prev->first + prev->second.size();
      if (prev_end > pos) {  // pos inside an existing chunk
        pos = prev_end;
        continue;
      }
    }
    const QuicStreamOffset stop = next == chunks_.end() ? end : std::min(end, next->first);
    chunks_.emplace(pos, std::string(data.substr(pos - offset, stop - pos)));
    added += stop - pos;
    pos = stop;
  }
  buffered_ += added;
  if (added == 0 && !fin) ++duplicate_frames_;
  return QUIC_NO_ERROR;
}

// The view points into the stored chunk. New frames do not disturb it, but it dangles once
// MarkConsumed erases that chunk.
bool QuicStreamSequencer::GetReadableRegion(std::string_view* region) const {
  auto it = chunks_.find(consumed_);
  if (it != chunks_.end()) {
    *region = it->second;
    return true;
  }
  // The first chunk may have been consumed in part.
  auto next = chunks_.upper_bound(consumed_);
  if (next == chunks_.begin()) return false;
  auto prev = std::prev(next);
  const QuicStreamOffset skip = consumed_ - prev->first;
  if (skip >= prev->second.size()) return false;
  *region = std::string_view(prev->second).substr(skip);
  return true;
}

size_t QuicStreamSequencer::ReadableBytes() const {
  size_t total = 0;
  QuicStreamOffset pos = consumed_;
  for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
    const QuicStreamOffset chunk_end = it->first + it->second.size();
    // A chunk starting past pos means a gap, and bytes behind a gap are not readable yet.
    if (it->first > pos) break;
    if (chunk_end > pos) {
      total += chunk_end - pos;
      pos = chunk_end;
    }
  }
  return total;
}

size_t QuicStreamSequencer::MarkConsumed(size_t bytes) {
  size_t done = 0;
  while (done < bytes && !chunks_.empty()) {
    auto it = chunks_.begin();
    if (it->first > consumed_) break;
    const QuicStreamOffset chunk_end = it->first + it->second.size();
    const QuicByteCount left = chunk_end - consumed_;
    const QuicByteCount take = std::min<QuicByteCount>(left, bytes - done);
    consumed_ += take;
    done += take;
    buffered_ -= take;
    // Erasing a chunk as soon as it is used up keeps the first chunk's end above consumed_, so
    // left is never zero. A partly read chunk stays whole under its old key.
    if (consumed_ == chunk_end) chunks_.erase(it);
  }
  return done;
}

}  // namespace quic
