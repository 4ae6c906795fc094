// What one packet-number space has received, and the ACK frame for it.
#pragma once

#include <cstddef>

#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"

namespace quic {

class QuicReceivedPacketManager {
 public:
  // An ACK frame keeps at most this many ranges; the oldest go first.
  static constexpr size_t kMaxAckRanges = 255;
  // Application data: ack every second ack-eliciting packet at once.
  static constexpr int kAckElicitingPacketsBeforeAck = 2;

  explicit QuicReceivedPacketManager(PacketNumberSpace space) : space_(space) {}

  // False for a duplicate or a number below what is still awaited.
  bool IsAwaitingPacket(QuicPacketNumber pn) const;
  void RecordPacketReceived(QuicPacketNumber pn, bool ack_eliciting, QuicTime receipt_time);
  // Stops waiting for numbers below least_unacked (the peer no longer
  // needs acks for them).
  void DontWaitForPacketsBefore(QuicPacketNumber least_unacked);

  bool ack_frame_updated() const { return ack_frame_updated_; }
  // The ACK frame to send now, with the delay since the largest arrived.
  QuicAckFrame GetUpdatedAckFrame(QuicTime now);
  // Whether an ACK should leave at once; otherwise the connection arms an
  // alarm for ack_timeout().
  bool ShouldSendAckNow() const;
  QuicTime ack_timeout() const { return ack_timeout_; }
  void set_max_ack_delay(QuicTime::Delta d) { max_ack_delay_ = d; }
  void OnAckSent();

  QuicPacketNumber largest_received() const { return largest_received_; }
  PacketNumberSpace space() const { return space_; }

 private:
  PacketNumberSpace space_;
  PacketNumberQueue received_;
  QuicPacketNumber largest_received_;
  QuicPacketNumber least_awaited_{0};
  QuicTime largest_receipt_time_ = QuicTime::Zero();
  bool ack_frame_updated_ = false;
  int unacked_ack_eliciting_ = 0;
  bool reordered_ = false;
  QuicTime ack_timeout_ = QuicTime::Infinite();
  QuicTime::Delta max_ack_delay_ = QuicTime::Delta::FromMilliseconds(25);
};

}  // namespace quic
