// Flow control of one stream or of the whole connection (RFC 9000 §4).  The
// receive side never accepts a byte beyond the window it advertised; the
// send side never lets the caller write past the peer's limit.
#pragma once

#include <cstdint>

#include "quic/core/quic_types.h"

namespace quic {

class QuicFlowController {
 public:
  // `send_window_offset`: the peer's initial limit; `receive_window`: what we
  // advertise beyond the bytes consumed.  Windows never shrink.
  QuicFlowController(QuicByteCount send_window_offset, QuicByteCount receive_window);

  // Receive side.  Returns false when the offset only repeats what was seen.
  bool UpdateHighestReceivedOffset(QuicStreamOffset new_offset);
  // Connection level: bytes of a stream the peer may leave out of this
  // window.  They raise the received count but are never a violation.
  void AddExemptReceivedBytes(QuicByteCount bytes) {
    highest_received_byte_offset_ += bytes;
    exempt_received_bytes_ += bytes;
  }
  // True when the peer sent beyond the limit it was given.
  bool FlowControlViolation() const {
    return highest_received_byte_offset_ - exempt_received_bytes_ > receive_window_offset_;
  }
  void AddBytesConsumed(QuicByteCount bytes);
  // A MAX_DATA / MAX_STREAM_DATA is due once half the window has been
  // consumed; the call moves the limit and returns the new one (0: none due).
  QuicStreamOffset MaybeSendWindowUpdate();

  // Send side.
  void AddBytesSent(QuicByteCount bytes);
  // The peer's MAX_DATA / MAX_STREAM_DATA; false when it does not raise the limit.
  bool UpdateSendWindowOffset(QuicStreamOffset new_offset);
  QuicByteCount SendWindowSize() const {
    return bytes_sent_ >= send_window_offset_ ? 0 : send_window_offset_ - bytes_sent_;
  }
  bool IsBlocked() const { return SendWindowSize() == 0; }
  // A BLOCKED / STREAM_DATA_BLOCKED is due once per limit; returns the limit
  // to name in it, or false when one was already sent for this limit.
  bool ShouldSendBlocked(QuicStreamOffset* limit);
  // Everything sent was discarded by the peer (0-RTT refused): nothing
  // counts as sent, and the limit is the one given now.
  void ResetSendSide(QuicStreamOffset send_window_offset) {
    bytes_sent_ = 0;
    send_window_offset_ = send_window_offset;
    blocked_sent_ = false;
  }

  QuicByteCount bytes_sent() const { return bytes_sent_; }
  QuicByteCount bytes_consumed() const { return bytes_consumed_; }
  QuicStreamOffset highest_received_byte_offset() const { return highest_received_byte_offset_; }
  QuicStreamOffset receive_window_offset() const { return receive_window_offset_; }
  QuicStreamOffset send_window_offset() const { return send_window_offset_; }
  QuicByteCount receive_window_size() const { return receive_window_size_; }

 private:
  QuicByteCount bytes_sent_ = 0;
  QuicStreamOffset send_window_offset_;
  QuicStreamOffset last_blocked_send_window_offset_ = 0;
  bool blocked_sent_ = false;
  QuicByteCount bytes_consumed_ = 0;
  QuicStreamOffset highest_received_byte_offset_ = 0;
  QuicByteCount exempt_received_bytes_ = 0;
  QuicByteCount receive_window_size_;
  QuicStreamOffset receive_window_offset_;
};

}  // namespace quic
