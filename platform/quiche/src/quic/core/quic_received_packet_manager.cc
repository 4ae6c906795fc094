/*
 * Keeps the set of packet numbers received in one space and works out when an ACK is due.
 * RecordPacketReceived adds a number and updates the largest, its receipt time and the ack
 * deadline, which ShouldSendAckNow, ack_timeout and GetUpdatedAckFrame then draw on. OnAckSent
 * clears the pending marks but leaves the received set, so later ACK frames repeat it.
 */
#include "quic/core/quic_received_packet_manager.h"

namespace quic {

bool QuicReceivedPacketManager::IsAwaitingPacket(QuicPacketNumber pn) const {
  if (!pn.IsInitialized() || pn < least_awaited_) return false;
  return !received_.Contains(pn);
}

void QuicReceivedPacketManager::RecordPacketReceived(QuicPacketNumber pn, bool ack_eliciting,
                                                     QuicTime receipt_time) {
  if (!IsAwaitingPacket(pn)) return;
  // A gap before this packet, or a packet filling one, is reported at once
  // (RFC 9000, section 13.2.1).
  if (largest_received_.IsInitialized() && (pn < largest_received_ || pn > largest_received_ + 1))
    reordered_ = true;
  received_.Add(pn);
  // Forgotten ranges are no longer awaited, so a late duplicate of them is
  // still refused.
  while (received_.NumIntervals() > kMaxAckRanges) {
    // The start of the second range becomes the new floor. If the oldest ranges are 1-2 and 5-8,
    // the floor moves to 5, and a late 3 or 4 is refused as well.
    least_awaited_ = QuicPacketNumber(received_.intervals()[1].first);
    received_.RemoveUpTo(least_awaited_);
  }
  if (!largest_received_.IsInitialized() || largest_received_ < pn) {
    largest_received_ = pn;
    largest_receipt_time_ = receipt_time;
  }
  ack_frame_updated_ = true;
  if (ack_eliciting) {
    ++unacked_ack_eliciting_;
    QuicTime deadline = space_ == APPLICATION_DATA ? receipt_time + max_ack_delay_ : receipt_time;
    // The earliest deadline stands, so later packets cannot push the ACK back: with a 25 ms delay,
    // arrivals at 100 and 110 ms leave it at 125 ms.
    if (deadline < ack_timeout_) ack_timeout_ = deadline;
  }
}

void QuicReceivedPacketManager::DontWaitForPacketsBefore(QuicPacketNumber least_unacked) {
  if (!least_unacked.IsInitialized() || least_unacked <= least_awaited_) return;
  least_awaited_ = least_unacked;
  received_.RemoveUpTo(least_unacked);
}

bool QuicReceivedPacketManager::ShouldSendAckNow() const {
  if (unacked_ack_eliciting_ == 0) return false;
  // Handshake spaces ack every ack-eliciting packet without delay.
  if (space_ != APPLICATION_DATA) return true;
  return reordered_ || unacked_ack_eliciting_ >= kAckElicitingPacketsBeforeAck;
}

QuicAckFrame QuicReceivedPacketManager::GetUpdatedAckFrame(QuicTime now) {
  QuicAckFrame ack;
  ack.largest_acked = largest_received_;
  ack.packets = received_;
  ack.ack_delay_time =
      now > largest_receipt_time_ ? now - largest_receipt_time_ : QuicTime::Delta::Zero();
  return ack;
}

void QuicReceivedPacketManager::OnAckSent() {
  ack_frame_updated_ = false;
  unacked_ack_eliciting_ = 0;
  reordered_ = false;
  ack_timeout_ = QuicTime::Infinite();
}

}  // namespace quic
