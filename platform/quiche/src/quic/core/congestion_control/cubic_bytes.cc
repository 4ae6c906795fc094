/*
 * Computes the CUBIC congestion window in bytes. A loss records the plateau w_max_ and ends the
 * epoch; the next ack opens a new one, fixing k_ and seeding w_est_, and later acks measure time
 * from it. The window itself is not stored: the caller passes the current value, which must be
 * non-zero for acks, and keeps the result.
 */
#include "quic/core/congestion_control/cubic_bytes.h"

#include <algorithm>
#include <cmath>

#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {
namespace {

// Additive increase of the Reno-friendly estimate, per window acknowledged,
// in segments.
constexpr double kAlphaCubic = 3.0 * (1.0 - CubicBytes::kBeta) / (1.0 + CubicBytes::kBeta);

}  // namespace

void CubicBytes::ResetCubicState() {
  epoch_ = QuicTime::Zero();
  w_max_ = 0;
  k_ = 0;
  w_est_ = 0;
}

// With fast convergence, a loss at 100000 bytes under a w_max_ of 120000 lowers w_max_ to 85000,
// leaving room for other flows; the window returned is 70000.
QuicByteCount CubicBytes::CongestionWindowAfterPacketLoss(QuicByteCount cwnd) {
  if (fast_convergence_ && cwnd < w_max_)
    w_max_ = static_cast<QuicByteCount>(cwnd * (1.0 + kBeta) / 2.0);
  else
    w_max_ = cwnd;
  epoch_ = QuicTime::Zero();
  return static_cast<QuicByteCount>(cwnd * kBeta);
}

QuicByteCount CubicBytes::CongestionWindowAfterAck(QuicByteCount acked_bytes, QuicByteCount cwnd,
                                                   QuicTime::Delta rtt, QuicTime event_time) {
  const double mss = static_cast<double>(kDefaultTCPMSS);
  if (!epoch_.IsInitialized()) {
    epoch_ = event_time;
    if (cwnd < w_max_) {
      // Seconds until the curve is back at w_max_: starting 30 segments below it gives cbrt(30 /
      // 0.4), about 4.2 s.
      k_ = std::cbrt((static_cast<double>(w_max_) - static_cast<double>(cwnd)) / mss / kC);
    } else {
      k_ = 0;
      w_max_ = cwnd;
    }
    w_est_ = static_cast<double>(cwnd);
  }
  const double t = (event_time - epoch_).ToMicroseconds() / 1e6;
  const double r = rtt.ToMicroseconds() / 1e6;
  auto w_cubic = [&](double at) { return (kC * std::pow(at - k_, 3.0)) * mss + static_cast<double>(w_max_); };

  // W_est grows like Reno with the same average rate; once past W_max the
  // increase is Reno's own.
  const double alpha = w_est_ >= static_cast<double>(w_max_) ? 1.0 : kAlphaCubic;
  w_est_ += alpha * static_cast<double>(acked_bytes) * mss / static_cast<double>(cwnd);

  if (w_cubic(t) < w_est_) return static_cast<QuicByteCount>(w_est_);  // Reno-friendly region

  double target = w_cubic(t + r);
  // Not below cwnd, so an ack cannot shrink the window, and at most 1.5 times it, so acknowledging
  // cwnd bytes adds half of it at most.
  target = std::clamp(target, static_cast<double>(cwnd), 1.5 * static_cast<double>(cwnd));
  const double next =
      static_cast<double>(cwnd) + (target - static_cast<double>(cwnd)) * static_cast<double>(acked_bytes) /
                                      static_cast<double>(cwnd);
  return static_cast<QuicByteCount>(next);
}

}  // namespace quic
