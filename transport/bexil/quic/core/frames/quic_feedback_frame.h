// The system's two frames for the perception-based controller and one-way
// delay: FEEDBACK (its payload runs to the end of the packet) and
// TIMESTAMP_4DG (one send time stamp in milliseconds).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "quic/core/quic_buffer_allocator.h"

namespace quic {

constexpr uint64_t IETF_FEEDBACK = 0x36;
constexpr uint64_t IETF_TIMESTAMP_4DG = 0x24;

struct QuicFeedbackFrame {
  QuicFeedbackFrame() = default;
  // Takes over every slice that is not empty.
  explicit QuicFeedbackFrame(QuicMemSliceSpan span);
  // Every slice's bytes copied into a new buffer from the allocator.
  QuicFeedbackFrame(const QuicFeedbackFrame& other, QuicBufferAllocator* allocator);

  uint16_t length = 0;
  // A received frame: the payload inside the received packet.
  const uint8_t* data = nullptr;
  // A frame to send.
  std::vector<QuicMemSlice> slices;
};

struct QuicTimeStamp4DGFrame {
  QuicTimeStamp4DGFrame() = default;
  explicit QuicTimeStamp4DGFrame(uint64_t ts) : time_stamp(ts) {}
  // Milliseconds since the sending connection was created.
  uint64_t time_stamp = 0;
};

std::ostream& operator<<(std::ostream& os, const QuicFeedbackFrame& f);
std::ostream& operator<<(std::ostream& os, const QuicTimeStamp4DGFrame& f);

}  // namespace quic
