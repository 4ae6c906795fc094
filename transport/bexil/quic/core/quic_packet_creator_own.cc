// The packet creator's sending operations for the system's own frames.
#include <algorithm>

#include "quic/base/logging.h"
#include "quic/core/frames/quic_feedback_frame.h"
#include "quic/core/quic_packet_creator.h"

namespace quic {
namespace {

constexpr size_t kFeedbackBufferSize = 1300;

}  // namespace

// Sends feedback as one frame per packet until the source reports everything covered, has nothing
// to write, or a frame is refused. Pending frames are flushed first, even when there is no
// feedback source and the result is 0.
uint64_t QuicPacketCreator::SendFeedbackFrames(QuicBufferAllocator* allocator) {
  if (HasPendingFrames()) FlushCurrentPacket();
  uint64_t packets = 0;
  if (!feedback_ || !allocator) return 0;
  const EncryptionLevel level = level_;
  // The level is switched for the whole loop; each way out is a break, so the restore after the
  // loop is always reached.
  level_ = ENCRYPTION_FORWARD_SECURE;
  for (;;) {
    QuicBuffer buffer(allocator, kFeedbackBufferSize);
    VLOG(1) << "create_feedback_frame";
    uint8_t all_covered = 0, seq = 0;
    const uint64_t length = feedback_->WriteFeedbackPayload(reinterpret_cast<uint8_t*>(buffer.data()),
                                                            kFeedbackBufferSize, &all_covered, &seq);
    if (length == 0) break;  // nothing (more) written this pass
    // Only the written length is copied, so the frame does not carry the unused rest of the
    // 1300-byte buffer.
    QuicMemSlice slice(QuicBuffer::Copy(allocator, buffer.data(), static_cast<size_t>(length)));
    QuicMemSliceSpan span{&slice, 1};
    auto* frame = new QuicFeedbackFrame(span);
    // The payload runs to the end of the packet: it goes alone.
    if (!AddFrame(QuicFrame(frame), transmission_type_)) {
      LOG(ERROR) << "Failed to send FeedbackFrame " << *frame;
      // A refused frame still belongs to this function.
      delete frame;
      break;
    }
    FlushCurrentPacket();
    ++packets;
    if (all_covered) break;
  }
  level_ = level;
  VLOG(1) << "send " << packets << " feedback packets";
  return packets;
}

// Adds the frame without flushing here; returns 0, or 5 if the frame was refused.
int QuicPacketCreator::SendTimeStamp4DGFrame(uint64_t time_stamp) {
  auto* frame = new QuicTimeStamp4DGFrame(time_stamp);
  if (!AddFrame(QuicFrame(frame), transmission_type_)) {
    LOG(ERROR) << "Failed to send QuicTimeStamp4DGFrame " << time_stamp;
    delete frame;
    return 5;
  }
  return 0;
}

// Returns the number of padding bytes added. Asked for 3000 with 1200 free in each packet, it
// sends 1200, 1200 and 600.
uint32_t QuicPacketCreator::AddPerceptPadding(uint32_t bytes) {
  const EncryptionLevel level = level_;
  level_ = ENCRYPTION_FORWARD_SECURE;
  padding_packets_ = true;
  uint32_t remaining = bytes;
  while (remaining > 0) {
    size_t free = BytesFree();
    // Frames already pending may fill the packet; flushing them makes room. Were a zero size let
    // through, remaining would not shrink and the loop would not end.
    if (free == 0 && HasPendingFrames()) {
      FlushCurrentPacket();
      free = BytesFree();
    }
    if (free == 0) break;  // not even an empty packet has room
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(free, remaining));
    if (!AddPaddingFrame(static_cast<int>(chunk))) break;
    FlushCurrentPacket();
    remaining -= chunk;
  }
  padding_packets_ = false;
  level_ = level;
  VLOG(1) << "percept_add_padding  length " << bytes << ", remain " << remaining;
  return bytes - remaining;
}

}  // namespace quic
