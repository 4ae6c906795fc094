/*
 * Keeps the byte counts and limits of both directions of a flow-controlled sequence. Received data
 * raises the highest offset, consumption lets the receive limit move forward, and the peer's
 * updates raise the send limit. Limits are absolute offsets, not amounts, so an old or repeated
 * update changes nothing.
 */
#include "quic/core/quic_flow_controller.h"

namespace quic {

QuicFlowController::QuicFlowController(QuicByteCount send_window_offset, QuicByteCount receive_window)
    : send_window_offset_(send_window_offset),
      receive_window_size_(receive_window),
      receive_window_offset_(receive_window) {}

bool QuicFlowController::UpdateHighestReceivedOffset(QuicStreamOffset new_offset) {
  if (new_offset <= highest_received_byte_offset_) return false;
  highest_received_byte_offset_ = new_offset;
  return true;
}

void QuicFlowController::AddBytesConsumed(QuicByteCount bytes) { bytes_consumed_ += bytes; }

QuicStreamOffset QuicFlowController::MaybeSendWindowUpdate() {
  const QuicByteCount available = receive_window_offset_ - bytes_consumed_;
  // With window and limit both 100, consuming 50 leaves 50 and returns 0; consuming 51 leaves 49
  // and moves the limit to 151.
  if (available >= receive_window_size_ / 2) return 0;
  receive_window_offset_ = bytes_consumed_ + receive_window_size_;
  return receive_window_offset_;
}

void QuicFlowController::AddBytesSent(QuicByteCount bytes) { bytes_sent_ += bytes; }

bool QuicFlowController::UpdateSendWindowOffset(QuicStreamOffset new_offset) {
  if (new_offset <= send_window_offset_) return false;
  send_window_offset_ = new_offset;
  return true;
}

bool QuicFlowController::ShouldSendBlocked(QuicStreamOffset* limit) {
  if (!IsBlocked()) return false;
  // Without the flag, a first block at limit 0 would match the initial remembered 0 and go
  // unreported.
  if (blocked_sent_ && last_blocked_send_window_offset_ == send_window_offset_) return false;
  blocked_sent_ = true;
  last_blocked_send_window_offset_ = send_window_offset_;
  *limit = send_window_offset_;
  return true;
}

}  // namespace quic
