/*
 * Fills the FEEDBACK frame from slices or from another frame, and prints both extension frames as
 * text.
 */
#include "quic/core/frames/quic_feedback_frame.h"

#include <cstring>

namespace quic {

QuicFeedbackFrame::QuicFeedbackFrame(QuicMemSliceSpan span) {
  for (QuicMemSlice& s : span) {
    if (s.length() == 0) continue;
    length = static_cast<uint16_t>(length + s.length());
    slices.push_back(s);
  }
}

// The data pointer is copied, not the bytes behind it, so a copy of a received frame is usable
// only as long as that packet's buffer.
QuicFeedbackFrame::QuicFeedbackFrame(const QuicFeedbackFrame& other, QuicBufferAllocator* allocator)
    : length(other.length), data(other.data) {
  for (const QuicMemSlice& s : other.slices)
    slices.emplace_back(QuicBuffer::Copy(allocator, s.data(), s.length()));
}

std::ostream& operator<<(std::ostream& os, const QuicFeedbackFrame& f) {
  return os << "type { FEEDBACK_FRAME }{ length: " << f.length << "}\n";
}

std::ostream& operator<<(std::ostream& os, const QuicTimeStamp4DGFrame& f) {
  return os << "type { TIMESTAMP_4DG_FRAME }{ time_stamp: " << f.time_stamp << "}\n";
}

}  // namespace quic
