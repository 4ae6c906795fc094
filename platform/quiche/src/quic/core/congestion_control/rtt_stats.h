// Round-trip estimates of one path: latest, smoothed, minimum and the mean
// deviation, updated the way RFC 9002 section 5 does.
#pragma once

#include "quic/core/quic_time.h"

namespace quic {

class RttStats {
 public:
  static constexpr QuicTime::Delta kDefaultInitialRtt = QuicTime::Delta::FromMilliseconds(333);

  RttStats() = default;

  // send_delta: ack receipt minus the largest newly acknowledged packet's
  // send time.  ack_delay: what the peer reported, already zero where it
  // does not count (Initial space).  Once the handshake is confirmed the
  // delay is capped at the peer's max_ack_delay.  A non-positive or infinite
  // sample is refused (false).
  bool UpdateRtt(QuicTime::Delta send_delta, QuicTime::Delta ack_delay, QuicTime now);

  // Forgets the samples of the old path.
  void OnConnectionMigration();

  QuicTime::Delta latest_rtt() const { return latest_rtt_; }
  QuicTime::Delta smoothed_rtt() const { return smoothed_rtt_; }
  QuicTime::Delta previous_srtt() const { return previous_srtt_; }
  QuicTime::Delta min_rtt() const { return min_rtt_; }
  QuicTime::Delta mean_deviation() const { return mean_deviation_; }
  QuicTime::Delta initial_rtt() const { return initial_rtt_; }
  QuicTime::Delta SmoothedOrInitialRtt() const { return has_sample_ ? smoothed_rtt_ : initial_rtt_; }
  QuicTime::Delta MinOrInitialRtt() const { return has_sample_ ? min_rtt_ : initial_rtt_; }
  bool has_sample() const { return has_sample_; }
  QuicTime first_sample_time() const { return first_sample_time_; }
  // Ignored unless positive.
  void set_initial_rtt(QuicTime::Delta rtt);

  void set_peer_max_ack_delay(QuicTime::Delta d) { peer_max_ack_delay_ = d; }
  QuicTime::Delta peer_max_ack_delay() const { return peer_max_ack_delay_; }
  void set_handshake_confirmed(bool c) { handshake_confirmed_ = c; }

 private:
  QuicTime::Delta latest_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta smoothed_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta previous_srtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta min_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta mean_deviation_ = QuicTime::Delta::Zero();
  QuicTime::Delta initial_rtt_ = kDefaultInitialRtt;
  QuicTime::Delta peer_max_ack_delay_ = QuicTime::Delta::FromMilliseconds(25);
  bool handshake_confirmed_ = false;
  bool has_sample_ = false;
  QuicTime first_sample_time_ = QuicTime::Zero();
};

}  // namespace quic
