/*
 * Keeps sets of packet numbers as sorted intervals, and builds, frees and prints frames. Each
 * interval is half-open, [first, second), and AddRange keeps neighbours apart by at least one
 * missing number, which lets it and Contains use binary search; RemoveUpTo trims from the low end.
 * A QuicFrame carries some kinds in place and others behind a pointer that DeleteFrame frees, so
 * freeing and printing both choose by type.
 */
#include "quic/core/frames/quic_frames.h"

#include <algorithm>

#include "quic/core/frames/quic_feedback_frame.h"
#include "quic/core/quic_connection_id.h"

namespace quic {

void PacketNumberQueue::AddRange(QuicPacketNumber lower, QuicPacketNumber higher) {
  // Uninitialized bounds and empty or reversed ranges are ignored.
  if (!lower.IsInitialized() || !higher.IsInitialized() || lower >= higher) return;
  uint64_t lo = lower.ToUint64(), hi = higher.ToUint64();
  // Common case: appending at the top.
  if (intervals_.empty() || lo > intervals_.back().second) {
    intervals_.emplace_back(lo, hi);
    return;
  }
  // Finds the first interval that reaches lo, touching included. With [1,4) [6,8) [10,12) and a
  // new [4,6), the loop takes in the first two, widening to [1,8), and stops at 10; the result is
  // [1,8) [10,12).
  auto it = std::lower_bound(intervals_.begin(), intervals_.end(), lo,
                             [](const Interval& i, uint64_t v) { return i.second < v; });
  auto end = it;
  while (end != intervals_.end() && end->first <= hi) {
    lo = std::min(lo, end->first);
    hi = std::max(hi, end->second);
    ++end;
  }
  it = intervals_.erase(it, end);
  intervals_.insert(it, Interval(lo, hi));
}

bool PacketNumberQueue::Contains(QuicPacketNumber pn) const {
  if (!pn.IsInitialized()) return false;
  const uint64_t v = pn.ToUint64();
  // The first interval ending above v is the only one that can hold it. For v = 4 in [1,4) [6,8)
  // that is [6,8), which starts too late.
  auto it = std::upper_bound(intervals_.begin(), intervals_.end(), v,
                             [](uint64_t x, const Interval& i) { return x < i.second; });
  return it != intervals_.end() && it->first <= v;
}

uint64_t PacketNumberQueue::NumPacketsSlow() const {
  uint64_t n = 0;
  for (const Interval& i : intervals_) n += i.second - i.first;
  return n;
}

// pn itself stays, as only lower numbers go: [1,4) [6,9) with 7 becomes [7,9). pn must be
// initialized, since it is not tested here.
void PacketNumberQueue::RemoveUpTo(QuicPacketNumber pn) {
  const uint64_t v = pn.ToUint64();
  while (!intervals_.empty() && intervals_.front().second <= v) intervals_.erase(intervals_.begin());
  if (!intervals_.empty() && intervals_.front().first < v) intervals_.front().first = v;
}

QuicConnectionCloseFrame::QuicConnectionCloseFrame(QuicErrorCode error, std::string details)
    : quic_error_code(error),
      wire_error_code(QuicErrorCodeToTransportErrorCode(error)),
      error_details(std::move(details)) {}

QuicMessageFrame::QuicMessageFrame(QuicMessageId id, std::vector<QuicMemSlice> slices)
    : message_id(id), message_data(std::move(slices)) {
  // Sums message_data, since slices has been moved from. The total is capped before narrowing, so
  // 70000 bytes give 65535 and do not wrap round.
  size_t n = 0;
  for (const QuicMemSlice& s : message_data) n += s.length();
  message_length = static_cast<QuicPacketLength>(std::min<size_t>(n, UINT16_MAX));
}

// A kind held by pointer needs a case here or it leaks. Resetting the frame afterwards leaves no
// stale pointer in it.
void DeleteFrame(QuicFrame* frame) {
  switch (frame->type) {
    case ACK_FRAME: delete frame->ack_frame; break;
    case RST_STREAM_FRAME: delete frame->rst_stream_frame; break;
    case CONNECTION_CLOSE_FRAME: delete frame->connection_close_frame; break;
    case CRYPTO_FRAME: delete frame->crypto_frame; break;
    case NEW_CONNECTION_ID_FRAME: delete frame->new_connection_id_frame; break;
    case RETIRE_CONNECTION_ID_FRAME: delete frame->retire_connection_id_frame; break;
    case NEW_TOKEN_FRAME: delete frame->new_token_frame; break;
    case MESSAGE_FRAME: delete frame->message_frame; break;
    case FEEDBACK_FRAME: delete frame->feedback_frame; break;
    case TIMESTAMP_4DG_FRAME: delete frame->timestamp_4dg_frame; break;
    default: break;
  }
  *frame = QuicFrame();
}

void DeleteFrames(QuicFrames* frames) {
  for (QuicFrame& f : *frames) DeleteFrame(&f);
  frames->clear();
}

std::ostream& operator<<(std::ostream& os, const QuicFrame& f) {
  // These two kinds print themselves whole; with a null pointer they fall through and only the
  // type name is printed.
  if (f.type == FEEDBACK_FRAME && f.feedback_frame) return os << *f.feedback_frame;
  if (f.type == TIMESTAMP_4DG_FRAME && f.timestamp_4dg_frame) return os << *f.timestamp_4dg_frame;
  os << "{ " << QuicFrameTypeToString(f.type);
  switch (f.type) {
    case STREAM_FRAME:
      os << " stream_id: " << f.stream_frame.stream_id << " fin: " << f.stream_frame.fin
         << " offset: " << f.stream_frame.offset << " length: " << f.stream_frame.data_length;
      break;
    case CRYPTO_FRAME:
      os << " level: " << static_cast<int>(f.crypto_frame->level) << " offset: " << f.crypto_frame->offset
         << " length: " << f.crypto_frame->data_length;
      break;
    case ACK_FRAME:
      os << " largest_acked: " << f.ack_frame->largest_acked
         << " ranges: " << f.ack_frame->packets.NumIntervals();
      break;
    case CONNECTION_CLOSE_FRAME:
      os << " error: " << f.connection_close_frame->quic_error_code
         << " wire_error: " << f.connection_close_frame->wire_error_code << " details: '"
         << f.connection_close_frame->error_details << "'";
      break;
    case MESSAGE_FRAME:
      os << " message_id: " << f.message_frame->message_id << " length: " << f.message_frame->message_length;
      break;
    case PADDING_FRAME:
      os << " num_padding_bytes: " << f.padding_frame.num_padding_bytes;
      break;
    default:
      break;
  }
  return os << " }";
}

}  // namespace quic
