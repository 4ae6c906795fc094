/*
 * Turns ack timings into RTT estimates. The first accepted sample seeds the values; later ones
 * update the minimum and two moving averages, until a migration clears them.
 */
#include "quic/core/congestion_control/rtt_stats.h"

#include <algorithm>

namespace quic {

void RttStats::set_initial_rtt(QuicTime::Delta rtt) {
  if (rtt > QuicTime::Delta::Zero() && !rtt.IsInfinite()) initial_rtt_ = rtt;
}

bool RttStats::UpdateRtt(QuicTime::Delta send_delta, QuicTime::Delta ack_delay, QuicTime now) {
  if (send_delta <= QuicTime::Delta::Zero() || send_delta.IsInfinite()) return false;
  latest_rtt_ = send_delta;
  if (!has_sample_) {
    // The first sample ignores the peer's delay.
    has_sample_ = true;
    first_sample_time_ = now;
    min_rtt_ = smoothed_rtt_ = latest_rtt_;
    mean_deviation_ = latest_rtt_ * 0.5;
    previous_srtt_ = smoothed_rtt_;
    return true;
  }
  min_rtt_ = std::min(min_rtt_, latest_rtt_);
  if (ack_delay.IsInfinite() || ack_delay < QuicTime::Delta::Zero()) ack_delay = QuicTime::Delta::Zero();
  if (handshake_confirmed_) ack_delay = std::min(ack_delay, peer_max_ack_delay_);
  QuicTime::Delta adjusted = latest_rtt_;
  // The delay is subtracted only if the result stays at or above the minimum: with a 50 ms
  // minimum, 60 ms less a 5 ms delay gives 55, but a 25 ms delay leaves 60.
  if (latest_rtt_ >= min_rtt_ + ack_delay) adjusted = latest_rtt_ - ack_delay;
  // Measured against the smoothed value before this sample changes it, so this must stay above the
  // update.
  const QuicTime::Delta diff = smoothed_rtt_ > adjusted ? smoothed_rtt_ - adjusted : adjusted - smoothed_rtt_;
  previous_srtt_ = smoothed_rtt_;
  mean_deviation_ = QuicTime::Delta::FromMicroseconds((3 * mean_deviation_.ToMicroseconds() + diff.ToMicroseconds()) / 4);
  smoothed_rtt_ = QuicTime::Delta::FromMicroseconds((7 * smoothed_rtt_.ToMicroseconds() + adjusted.ToMicroseconds()) / 8);
  return true;
}

void RttStats::OnConnectionMigration() {
  // has_sample_ starts false again, so SmoothedOrInitialRtt() falls back to the initial RTT.
  RttStats fresh;
  fresh.initial_rtt_ = initial_rtt_;
  fresh.peer_max_ack_delay_ = peer_max_ack_delay_;
  fresh.handshake_confirmed_ = handshake_confirmed_;
  *this = fresh;
}

}  // namespace quic
