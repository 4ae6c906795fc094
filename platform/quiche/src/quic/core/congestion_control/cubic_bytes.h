// The window growth function of RFC 9438 on byte counts: W_cubic(t), K,
// fast convergence and the Reno-friendly estimate W_est.
#pragma once

#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"

namespace quic {

class CubicBytes {
 public:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;

  CubicBytes() = default;

  void ResetCubicState();
  // Window after a congestion event, and the epoch ends.
  QuicByteCount CongestionWindowAfterPacketLoss(QuicByteCount current_congestion_window);
  // Window after `acked_bytes` are acknowledged in congestion avoidance.
  QuicByteCount CongestionWindowAfterAck(QuicByteCount acked_bytes, QuicByteCount current_congestion_window,
                                         QuicTime::Delta rtt, QuicTime event_time);
  // The sender was not window-limited: the next ack starts a new epoch, so
  // that idle time does not count as growth time.
  void OnApplicationLimited() { epoch_ = QuicTime::Zero(); }
  void set_fast_convergence(bool on) { fast_convergence_ = on; }

  QuicByteCount last_max_congestion_window() const { return w_max_; }
  double k_seconds() const { return k_; }
  double w_est_bytes() const { return w_est_; }
  QuicTime epoch() const { return epoch_; }

 private:
  bool fast_convergence_ = true;
  QuicTime epoch_ = QuicTime::Zero();
  QuicByteCount w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
};

}  // namespace quic
