// Send hold of the BBR controllers: while raised, whether a packet may go
// follows the progress of the stream block the application is sending
// instead of the congestion window alone.  The hold rises only when it is
// switched on and the controller's hold ratio passes 0.05; nothing in the
// system supplies that ratio, so in practice the hold stays down.
#pragma once

#include <cstdint>

#include "quic/core/congestion_control/send_algorithm_ext.h"

namespace quic {

class SendHoldState {
 public:
  static constexpr double kHoldRatioThreshold = 0.05;

  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  void set_hold_ratio(double r) { hold_ratio_ = r; }
  // At the start of every congestion event.
  void OnCongestionEventStart() {
    if (enabled_ && armed_ && hold_ratio_ > kHoldRatioThreshold) raised_ = true;
  }
  void Clear() { raised_ = false; }
  bool raised() const { return raised_; }

  void OnBlockState(const QuicStreamBlockState& s) {
    block_outstanding_ = s.first;
    block_complete_ = s.third == s.fourth;
    block_fully_sent_ = s.second == s.third;
  }
  uint64_t block_outstanding() const { return block_outstanding_; }
  bool block_complete() const { return block_complete_; }
  bool block_fully_sent() const { return block_fully_sent_; }

  // The controller's CanSend while raised; `window` is its usual rule's
  // window, `bdp_with_gain` the bandwidth-delay product times its gain.
  bool CanSend(uint64_t bytes_in_flight, uint64_t window, uint64_t bdp_with_gain);

 private:
  bool enabled_ = false;
  bool armed_ = true;
  bool raised_ = false;
  double hold_ratio_ = 0;
  uint64_t block_outstanding_ = 0;
  bool block_complete_ = false;
  bool block_fully_sent_ = false;
};

}  // namespace quic
