/*
 * Decides when the next packet may leave, given a controller's window and rate. TimeUntilSend() is
 * asked before a send and OnPacketSent() must follow it, since that call either spends a burst
 * token or spends a lumpy token and moves ideal_next_packet_send_time_ on by the packet's transfer
 * time. Burst tokens go first and bypass the schedule; lumpy tokens let a small group leave before
 * the next wait. Losses, an idle application and extra packets outside the window act on this same
 * state.
 */
#include "quic/core/congestion_control/pacing_sender.h"

#include <algorithm>

#include "quic/base/logging.h"

namespace quic {
namespace {

constexpr uint32_t kLumpyPacingSize = 2;
constexpr double kLumpyPacingCwndFraction = 0.25;

}  // namespace

void PacingSender::OnCongestionEvent(bool, QuicByteCount, QuicTime, const AckedPacketVector&,
                                     const LostPacketVector& lost) {
  // A loss ends the burst: the window it was sized for is gone.
  if (!lost.empty()) burst_tokens_ = 0;
}

void PacingSender::set_sender(SendAlgorithmInterface* sender) {
  sender_ = sender;
  if (!sender_) return;
  const int32_t burst = sender_->GetInitialBurstSize();
  // A negative answer keeps the pacer's current burst settings.
  if (burst < 0) return;
  initial_burst_size_ = static_cast<uint32_t>(burst);
  burst_tokens_ = std::min<uint32_t>(initial_burst_size_,
                                     static_cast<uint32_t>(sender_->GetCongestionWindow() / kDefaultTCPMSS));
}

void PacingSender::SetBurstTokens(uint32_t tokens) {
  initial_burst_size_ = tokens;
  const QuicByteCount cwnd = sender_ ? sender_->GetCongestionWindow() : tokens * kDefaultTCPMSS;
  burst_tokens_ = std::min<uint32_t>(tokens, static_cast<uint32_t>(cwnd / kDefaultTCPMSS));
}

void PacingSender::OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber,
                                QuicByteCount bytes, HasRetransmittableData has_retransmittable_data) {
  // Packets without retransmittable data, such as pure ACKs, neither spend tokens nor move the
  // schedule.
  if (!sender_ || has_retransmittable_data != HAS_RETRANSMITTABLE_DATA) return;
  const QuicByteCount cwnd = sender_->GetCongestionWindow();
  if (bytes_in_flight == 0 && !sender_->InRecovery()) {
    // After quiescence the first packets leave unpaced.
    burst_tokens_ = std::min<uint32_t>(initial_burst_size_, static_cast<uint32_t>(cwnd / kDefaultTCPMSS));
  }
  if (burst_tokens_ > 0) {
    --burst_tokens_;
    // Clearing the schedule makes the first paced packet after the burst count from its own send
    // time.
    ideal_next_packet_send_time_ = QuicTime::Zero();
    pacing_limited_ = false;
    return;
  }
  const QuicTime::Delta delay = PacingRate(bytes_in_flight + bytes).TransferTime(bytes);
  // A quarter of the window, at most two packets and at least one: 8 packets (11680 bytes) give 2
  // tokens, 7 give 1. With 2, the second packet may leave at once and the wait that follows covers
  // both delays.
  if (!pacing_limited_ || lumpy_tokens_ == 0) {
    lumpy_tokens_ = lumpy_pacing_ ? std::max<uint32_t>(1, std::min<uint32_t>(kLumpyPacingSize,
                                          static_cast<uint32_t>(cwnd * kLumpyPacingCwndFraction / kDefaultTCPMSS)))
                                  : 1;
  }
  const bool last_lumpy_token = lumpy_tokens_ == 1;
  --lumpy_tokens_;
  if (pacing_limited_) {
    // Sent on time: the next one is due one delay after the ideal time,
    // not after now, so that alarm lateness does not slow the rate.
    ideal_next_packet_send_time_ = ideal_next_packet_send_time_ + delay;
  } else {
    // After a pause the schedule restarts from now, so the idle time is not made up with a burst.
    ideal_next_packet_send_time_ = std::max(ideal_next_packet_send_time_ + delay, sent_time + delay);
  }
  if (pcc_burst_check_ && last_lumpy_token) CheckPccBurst(sent_time, bytes_in_flight + bytes, bytes);
  // Whether the next packet will wait on the pacer rather than the window.
  pacing_limited_ = sender_->CanSend(bytes_in_flight + bytes);
}

// Uses up a lumpy token if one is left but does not refill them; that is left to OnPacketSent().
void PacingSender::OnPacedExtraSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicByteCount bytes) {
  if (!sender_) return;
  const QuicTime::Delta delay = PacingRate(bytes_in_flight).TransferTime(bytes);
  if (lumpy_tokens_ > 0) --lumpy_tokens_;
  ideal_next_packet_send_time_ = pacing_limited_ ? ideal_next_packet_send_time_ + delay
                                                 : std::max(ideal_next_packet_send_time_ + delay, sent_time + delay);
}

QuicTime::Delta PacingSender::TimeUntilPacedExtra(QuicTime now) const {
  if (!sender_ || lumpy_tokens_ > 0) return QuicTime::Delta::Zero();
  if (ideal_next_packet_send_time_ > now + kAlarmGranularity) return ideal_next_packet_send_time_ - now;
  return QuicTime::Delta::Zero();
}

void PacingSender::CheckPccBurst(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicByteCount bytes) {
  if (sent_time - burst_window_start_ > QuicTime::Delta::FromMicroseconds(999)) {
    burst_window_start_ = sent_time;
    burst_window_bytes_ = 0;
    return;
  }
  burst_window_bytes_ += bytes;
  // Bits per second to bytes per millisecond: 8 Mbit/s gives 1000, so the limit below is 9840
  // bytes.
  const int64_t bytes_per_ms = PacingRate(bytes_in_flight).ToBitsPerSecond() * 125 / 1000000;
  if (burst_window_bytes_ <= static_cast<QuicByteCount>(4 * bytes_per_ms + 5840)) return;
  // More than four milliseconds' worth within one: hold the next packet back.
  ideal_next_packet_send_time_ =
      std::max(sent_time, ideal_next_packet_send_time_ + QuicTime::Delta::FromMicroseconds(2500));
  burst_window_start_ = sent_time;
  burst_window_bytes_ = 0;
}

void PacingSender::OnApplicationLimited() {
  // The next paced send then refills the lumpy tokens and puts the following slot at least one
  // delay after its own send time.
  pacing_limited_ = false;
}

QuicTime::Delta PacingSender::TimeUntilSend(QuicTime now, QuicByteCount bytes_in_flight) const {
  if (!sender_) return QuicTime::Delta::Zero();
  // The window is tested before the tokens, so a full window holds back even a pending burst.
  if (!sender_->CanSend(bytes_in_flight)) return QuicTime::Delta::Infinite();
  if (burst_tokens_ > 0 || bytes_in_flight == 0 || lumpy_tokens_ > 0) return QuicTime::Delta::Zero();
  // A wait of 1 ms or less is below the alarm's granularity, so the packet goes now.
  if (ideal_next_packet_send_time_ > now + kAlarmGranularity) return ideal_next_packet_send_time_ - now;
  return QuicTime::Delta::Zero();
}

QuicBandwidth PacingSender::PacingRate(QuicByteCount bytes_in_flight) const {
  // The maximum still caps a fixed rate.
  if (!fixed_pacing_rate_.IsZero()) return std::min(fixed_pacing_rate_, max_pacing_rate_);
  if (!sender_) return max_pacing_rate_;
  QuicBandwidth rate = sender_->PacingRate(bytes_in_flight);
  // For a 32-packet window of 46720 bytes, the fallback is about 3.7 Mbit/s.
  if (rate.IsZero()) {
    LOG(ERROR) << "Pacing rate must not be zero!";
    // One window per initial RTT keeps packets moving.
    rate = QuicBandwidth::FromBytesAndTimeDelta(std::max<QuicByteCount>(sender_->GetCongestionWindow(), kDefaultTCPMSS),
                                                QuicTime::Delta::FromMilliseconds(100));
  }
  return std::min(rate, max_pacing_rate_);
}

}  // namespace quic
