/*
 * Decides once per round trip whether the pacing rate needs a floor. Sent packets queue up in a
 * ring; the end of a round sums and drops the records that its acknowledgements cover, turns the
 * sum into a rate and compares it with the two bounds. The outcome stays in active_, which
 * ApplyFloor reads until a later round changes it.
 */
#include "quic/core/congestion_control/rate_guarantee.h"

#include <algorithm>
#include <cmath>

namespace quic {

void SendRecordRing::Push(const Entry& e) {
  if (size_ == buf_.size()) {
    // Capacity goes 0, 3, 6, 9 and so on. At() still reads the old buffer here, so the records
    // land in sending order from index 0, and head_ may be reset only after the swap.
    const size_t grow = std::max<size_t>(buf_.size() / 4, 3);
    std::vector<Entry> bigger(buf_.size() + grow);
    for (size_t i = 0; i < size_; ++i) bigger[i] = At(i);
    buf_.swap(bigger);
    head_ = 0;
  }
  buf_[(head_ + size_) % buf_.size()] = e;
  ++size_;
}

uint64_t RateGuaranteeState::MbpsToBitsPerSecond(float mbps) {
  const double kbps = std::trunc(static_cast<double>(mbps) * 1000.0);
  if (!(kbps > 0)) return 0;  // negative, zero or not a number
  return static_cast<uint64_t>(kbps) * 1000;
}

void RateGuaranteeState::Set(const QuicRateGuarantee& g) {
  enabled_ = g.enabled;
  loss_ratio_limit_ = g.loss_ratio_limit;
  low_rate_bps_ = MbpsToBitsPerSecond(g.low_rate_mbps);
  high_rate_bps_ = MbpsToBitsPerSecond(g.high_rate_mbps);
}

void RateGuaranteeState::OnPacketSent(QuicPacketNumber pn, uint64_t bytes, bool app_limited) {
  if (!enabled_) return;
  ring_.Push({pn.ToUint64(), bytes, app_limited});
}

void RateGuaranteeState::OnRoundEnd(QuicTime event_time, QuicPacketNumber largest_acked) {
  if (enabled_) {
    const bool had_round = last_round_end_.IsInitialized();
    if (had_round && !ring_.empty()) {
      const auto covered = [&](const SendRecordRing::Entry& e) {
        return !largest_acked.IsInitialized() || e.packet_number <= largest_acked.ToUint64();
      };
      uint64_t sum = 0;
      for (size_t i = 0; i < ring_.size() && covered(ring_.At(i)); ++i) {
        if (ring_.At(i).app_limited) {
          // The application held the sender back: the rate says nothing.
          sum = 0;
          break;
        }
        sum += ring_.At(i).bytes;
      }
      const int64_t elapsed_us = (event_time - last_round_end_).ToMicroseconds();
      uint64_t delivered = 0;
      // A round of no measurable length gives no sample.
      if (sum > 0 && elapsed_us > 0) {
        delivered = static_cast<uint64_t>(static_cast<double>(sum) * 8000000.0 / static_cast<double>(elapsed_us));
        // 0 means no sample, so a rate that truncates to 0 is lifted to 1 and still counts.
        delivered = std::max<uint64_t>(delivered, 1);
      }
      while (!ring_.empty() && covered(ring_.Front())) ring_.PopFront();
      last_delivered_rate_bps_ = delivered;
      // Between the bounds active_ keeps its value. With 2000000 and 2500000, 50000 bytes in
      // 250000 us (1600000 bit/s) switch it on, while 2200000 bit/s changes nothing.
      if (delivered != 0) {
        if (delivered < low_rate_bps_)
          active_ = true;
        else if (delivered > high_rate_bps_)
          active_ = false;
      }
    }
    const uint64_t total = lost_in_round_ + acked_in_round_;
    const double loss_ratio = total == 0 ? 0.0 : static_cast<double>(lost_in_round_) / static_cast<double>(total);
    // Comes after the rate check so that heavy loss wins: 10000 bytes lost against 70000
    // acknowledged is 0.125, over a limit of 0.1.
    if (loss_ratio > loss_ratio_limit_) active_ = false;
  }
  last_round_end_ = event_time;
  acked_in_round_ = lost_in_round_ = 0;
}

QuicBandwidth RateGuaranteeState::ApplyFloor(QuicBandwidth rate) const {
  if (!enabled_ || !active_) return rate;
  return std::max(rate, QuicBandwidth::FromBitsPerSecond(static_cast<int64_t>(low_rate_bps_)));
}

}  // namespace quic
