// The rate guarantee of the BBR controllers: every packet sent while the
// guarantee is on leaves a record; each round trip compares the rate its
// acknowledged packets were delivered at with the guarantee's bounds, and
// while the guarantee is active the pacing rate never falls below the low
// bound.
#pragma once

#include <cstddef>
#include <vector>

#include "quic/core/congestion_control/send_algorithm_ext.h"
#include "quic/core/quic_bandwidth.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"

namespace quic {

// Send records in order of sending; grows without a fixed bound by a
// quarter of its capacity (at least 3 entries) when full.
class SendRecordRing {
 public:
  struct Entry {
    uint64_t packet_number = 0;
    uint64_t bytes = 0;
    bool app_limited = false;
  };
  void Push(const Entry& e);
  void PopFront() {
    head_ = (head_ + 1) % buf_.size();
    --size_;
  }
  const Entry& Front() const { return buf_[head_]; }
  const Entry& At(size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  size_t size() const { return size_; }
  size_t capacity() const { return buf_.size(); }
  bool empty() const { return size_ == 0; }

 private:
  std::vector<Entry> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

class RateGuaranteeState {
 public:
  // Rates are taken in whole kbit/s; a negative rate counts as 0.
  void Set(const QuicRateGuarantee& g);
  static uint64_t MbpsToBitsPerSecond(float mbps);

  // app_limited: the bandwidth sampler's state as the packet leaves.
  void OnPacketSent(QuicPacketNumber pn, uint64_t bytes, bool app_limited);
  // Bytes of one congestion event, counted towards the current round.
  void OnCongestionEvent(uint64_t bytes_acked, uint64_t bytes_lost) {
    acked_in_round_ += bytes_acked;
    lost_in_round_ += bytes_lost;
  }
  // The event at `event_time` ended a round trip; `largest_acked` unset
  // when it acknowledged nothing.
  void OnRoundEnd(QuicTime event_time, QuicPacketNumber largest_acked);
  // What the pacing rate becomes after a congestion event.
  QuicBandwidth ApplyFloor(QuicBandwidth rate) const;

  bool enabled() const { return enabled_; }
  bool active() const { return active_; }
  float loss_ratio_limit() const { return loss_ratio_limit_; }
  uint64_t low_rate_bps() const { return low_rate_bps_; }
  uint64_t high_rate_bps() const { return high_rate_bps_; }
  // Of the last evaluated round; 0 when it gave no sample.
  uint64_t last_delivered_rate_bps() const { return last_delivered_rate_bps_; }
  const SendRecordRing& ring() const { return ring_; }

 private:
  bool enabled_ = false;
  float loss_ratio_limit_ = 0.1f;
  uint64_t low_rate_bps_ = 2000000;
  uint64_t high_rate_bps_ = 2500000;
  bool active_ = false;
  SendRecordRing ring_;
  QuicTime last_round_end_ = QuicTime::Zero();
  uint64_t acked_in_round_ = 0;
  uint64_t lost_in_round_ = 0;
  uint64_t last_delivered_rate_bps_ = 0;
};

}  // namespace quic
