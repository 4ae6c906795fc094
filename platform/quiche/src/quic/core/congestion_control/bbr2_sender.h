// Model-based controller after the public BBRv2 documents.  The network
// model holds a maximum-bandwidth filter of two windows (the current and
// the previous probing cycle), the minimum RTT of the last ten seconds, the
// bandwidth-delay product, and the bounds learnt from loss: inflight_hi
// (what probing up could put in flight before loss passed 2 % of a round)
// and bandwidth_lo / inflight_lo (cut by 30 % in rounds with loss, reset
// when probing resumes).  Modes: STARTUP (exit on a three-round bandwidth
// plateau or too much loss), DRAIN (until inflight is at the BDP),
// PROBE_BW with its DOWN, CRUISE, REFILL and UP phases, and PROBE_RTT (half
// the BDP for 200 ms once the minimum RTT is five seconds old).  Not
// modelled: ECN, ack aggregation beyond a fixed three packets, the
// app-limited refinements of the bounds.
#pragma once

#include <algorithm>

#include "quic/core/congestion_control/bandwidth_sampler.h"
#include "quic/core/congestion_control/rate_guarantee.h"
#include "quic/core/congestion_control/send_algorithm_interface.h"
#include "quic/core/congestion_control/send_hold.h"

namespace quic {

class BbrSender;

// The two-window maximum: Update feeds the newer window, Advance starts a
// new one and forgets the oldest.
class Bbr2MaxBandwidthFilter {
 public:
  void Update(QuicBandwidth sample) { max_[1] = std::max(max_[1], sample); }
  void Advance() {
    if (max_[1].IsZero()) return;
    max_[0] = max_[1];
    max_[1] = QuicBandwidth::Zero();
  }
  QuicBandwidth Get() const { return std::max(max_[0], max_[1]); }
  QuicBandwidth newer() const { return max_[1]; }

 private:
  QuicBandwidth max_[2] = {QuicBandwidth::Zero(), QuicBandwidth::Zero()};
};

class Bbr2NetworkModel {
 public:
  static constexpr QuicTime::Delta kMinRttWindow = QuicTime::Delta::FromSeconds(10);
  static constexpr double kBeta = 0.3;
  static constexpr double kLossThreshold = 0.02;

  QuicBandwidth MaxBandwidth() const { return max_bandwidth_filter_.Get(); }
  // The bandwidth the modes work with: the maximum, bounded by bandwidth_lo.
  QuicBandwidth BandwidthEstimate() const { return std::min(MaxBandwidth(), bandwidth_lo_); }
  QuicTime::Delta MinRtt() const { return min_rtt_; }
  QuicByteCount BDP(QuicBandwidth bw, double gain = 1.0) const;
  // Switch 3 replaces the measured minimum RTT in the BDP by `rtt`.
  void set_bdp_rtt_override(bool on, QuicTime::Delta rtt) {
    bdp_rtt_override_ = on;
    bdp_rtt_ = rtt;
  }
  void set_switch1(bool on) { switch1_ = on; }
  void set_switch2(bool on) { switch2_ = on; }
  bool switch1() const { return switch1_; }
  bool switch2() const { return switch2_; }
  bool bdp_rtt_override() const { return bdp_rtt_override_; }
  QuicByteCount BDP() const { return BDP(MaxBandwidth()); }

  void OnPacketSent(QuicTime now, QuicPacketNumber pn, QuicByteCount bytes, QuicByteCount bytes_in_flight,
                    HasRetransmittableData r) {
    sampler_.OnPacketSent(now, pn, bytes, bytes_in_flight, r);
    last_sent_packet_ = pn;
  }
  // Returns whether the event ended a round trip.
  bool OnCongestionEventStart(QuicTime now, QuicByteCount prior_in_flight, const AckedPacketVector& acked,
                              const LostPacketVector& lost, bool* min_rtt_expired);
  void OnCongestionEventFinish();
  // Forgets the statistics of the round that just ended.
  void StartNewRound() {
    bytes_lost_in_round_ = bytes_acked_in_round_ = 0;
    loss_events_in_round_ = 0;
    bandwidth_latest_ = QuicBandwidth::Zero();
    inflight_latest_ = 0;
  }
  void AdaptLowerBounds();
  void ResetLowerBounds();
  bool IsInflightTooHigh() const;
  // Round statistics.
  QuicByteCount bytes_lost_in_round() const { return bytes_lost_in_round_; }
  int loss_events_in_round() const { return loss_events_in_round_; }
  QuicByteCount bytes_acked_in_round() const { return bytes_acked_in_round_; }
  QuicBandwidth bandwidth_latest() const { return bandwidth_latest_; }
  bool last_sample_app_limited() const { return last_sample_app_limited_; }
  uint64_t round_trip_count() const { return round_trip_count_; }

  QuicByteCount inflight_hi() const { return inflight_hi_; }
  void set_inflight_hi(QuicByteCount v) { inflight_hi_ = v; }
  QuicByteCount inflight_lo() const { return inflight_lo_; }
  QuicBandwidth bandwidth_lo() const { return bandwidth_lo_; }
  void AdvanceMaxBandwidthFilter() { max_bandwidth_filter_.Advance(); }
  void RaiseMaxBandwidth(QuicBandwidth bw) { max_bandwidth_filter_.Update(bw); }
  QuicBandwidth newer_max_bandwidth() const { return max_bandwidth_filter_.newer(); }
  void SetMinRtt(QuicTime::Delta rtt, QuicTime now) {
    min_rtt_ = rtt;
    min_rtt_timestamp_ = now;
  }
  QuicTime min_rtt_timestamp() const { return min_rtt_timestamp_; }
  BandwidthSampler& sampler() { return sampler_; }

 private:
  BandwidthSampler sampler_;
  Bbr2MaxBandwidthFilter max_bandwidth_filter_;
  QuicTime::Delta min_rtt_ = QuicTime::Delta::Zero();
  QuicTime min_rtt_timestamp_ = QuicTime::Zero();
  uint64_t round_trip_count_ = 0;
  QuicPacketNumber round_end_;
  QuicPacketNumber last_sent_packet_;
  QuicByteCount bytes_lost_in_round_ = 0;
  QuicByteCount bytes_acked_in_round_ = 0;
  int loss_events_in_round_ = 0;
  QuicBandwidth bandwidth_latest_ = QuicBandwidth::Zero();
  QuicByteCount inflight_latest_ = 0;
  bool last_sample_app_limited_ = false;
  QuicByteCount inflight_hi_ = UINT64_MAX;
  QuicByteCount inflight_lo_ = UINT64_MAX;
  QuicBandwidth bandwidth_lo_ = QuicBandwidth::Infinite();
  bool switch1_ = false;
  bool switch2_ = false;
  bool bdp_rtt_override_ = false;
  QuicTime::Delta bdp_rtt_ = QuicTime::Delta::Zero();
};

class Bbr2Sender : public SendAlgorithmInterface {
 public:
  enum Mode { STARTUP, DRAIN, PROBE_BW, PROBE_RTT };
  enum CyclePhase { PHASE_DOWN, PHASE_CRUISE, PHASE_REFILL, PHASE_UP };
  static constexpr int kMaxModeChangesPerCongestionEvent = 4;

  // old_sender: a BBR controller being replaced; its bandwidth and minimum
  // RTT seed the model.
  Bbr2Sender(QuicTime now, const RttStats* rtt_stats, const QuicUnackedPacketMap* unacked_packets,
             QuicPacketCount initial_cwnd_in_packets, QuicPacketCount max_cwnd_in_packets, QuicRandom* random,
             QuicConnectionStats* stats, const BbrSender* old_sender);

  void SetFromConfig(const QuicConfig&, Perspective) override {}
  void ApplyConnectionOptions(const QuicTagVector&) override {}
  void SetInitialCongestionWindowInPackets(QuicPacketCount packets) override;
  void OnCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight, QuicTime event_time,
                         const AckedPacketVector& acked_packets, const LostPacketVector& lost_packets) override;
  void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                    QuicByteCount bytes, HasRetransmittableData is_retransmittable) override;
  void OnPacketNeutered(QuicPacketNumber packet_number) override { model_.sampler().RemovePacket(packet_number); }
  void OnRetransmissionTimeout(bool) override {}
  void OnConnectionMigration() override {}
  bool CanSend(QuicByteCount bytes_in_flight) override;
  QuicBandwidth PacingRate(QuicByteCount) const override;
  QuicBandwidth BandwidthEstimate() const override { return model_.BandwidthEstimate(); }
  QuicByteCount GetCongestionWindow() const override { return cwnd_; }
  bool InSlowStart() const override { return mode_ == STARTUP; }
  bool InRecovery() const override { return false; }
  bool ShouldSendProbingPacket() const override { return mode_ == PROBE_BW && phase_ == PHASE_UP; }
  QuicByteCount GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kBBRv2; }
  void AdjustNetworkParameters(const NetworkParams& params) override;
  std::string GetDebugState() const override;
  void OnApplicationLimited(QuicByteCount bytes_in_flight) override;
  void PopulateConnectionStats(QuicConnectionStats*) const override {}

  void SetModelSwitch1(bool on) override { model_.set_switch1(on); }
  bool InDrain() const override { return mode_ == DRAIN; }
  void SetModelValue(uint64_t v) override { model_value_ = v; }
  void ClearSendHold() override { hold_.Clear(); }
  void SetSendHoldEnabled(bool on) override { hold_.set_enabled(on); }
  void OnStreamBlockState(QuicStreamBlockState s) override { hold_.OnBlockState(s); }
  void SetRateGuarantee(const QuicRateGuarantee& g) override { guarantee_.Set(g); }
  void SetCongestionWindow(uint64_t bytes) override { cwnd_ = bytes; }
  uint64_t GetCurrentCongestionWindow() const override { return cwnd_; }
  void SetPacingRate(uint64_t bps) override { pacing_rate_ = QuicBandwidth::FromBitsPerSecond(static_cast<int64_t>(bps)); }
  void RaiseMaxBandwidth(uint64_t bps) override {
    model_.RaiseMaxBandwidth(QuicBandwidth::FromBitsPerSecond(static_cast<int64_t>(bps)));
  }
  void SetMinSendWindow(uint64_t bytes) override { min_send_window_ = bytes; }
  void SetGainValue(float v) override { gain_value_ = v; }
  void SetModelSwitch2(bool on) override { model_.set_switch2(on); }
  void SetModelSwitch3(bool on) override;

  Mode mode() const { return mode_; }
  CyclePhase phase() const { return phase_; }
  const RateGuaranteeState& rate_guarantee() const { return guarantee_; }
  const SendHoldState& send_hold() const { return hold_; }
  SendHoldState& send_hold() { return hold_; }
  uint64_t model_value() const { return model_value_; }
  float gain_value() const { return gain_value_; }
  uint64_t min_send_window() const { return min_send_window_; }
  const Bbr2NetworkModel& model() const { return model_; }
  bool full_bandwidth_reached() const { return full_bandwidth_reached_; }
  uint32_t probe_rtt_count() const { return probe_rtt_count_; }
  // Kept for the consistency check; the modes below never loop this far.
  uint32_t mode_change_overflows() const { return mode_change_overflows_; }

 private:
  Mode NextMode(QuicTime now, QuicByteCount prior_in_flight, bool round_start, bool min_rtt_expired);
  void EnterMode(Mode mode, QuicTime now);
  void EnterPhase(CyclePhase phase, QuicTime now);
  void UpdateProbeBw(QuicTime now, QuicByteCount prior_in_flight, bool round_start);
  // The wait since the cycle began (2 to 3 s, or the Reno-coexistence
  // rounds) is over.
  bool TimeToProbe(QuicTime now, QuicByteCount bdp) const;
  void CheckFullBandwidth(bool round_start);
  void UpdatePacingRate();
  void UpdateCongestionWindow(QuicByteCount bytes_acked);

  const RttStats* rtt_stats_;
  const QuicUnackedPacketMap* unacked_packets_;
  QuicRandom* random_;
  Bbr2NetworkModel model_;
  Mode mode_ = STARTUP;
  CyclePhase phase_ = PHASE_CRUISE;
  QuicByteCount cwnd_;
  QuicByteCount initial_cwnd_;
  QuicByteCount min_cwnd_;
  QuicByteCount max_cwnd_;
  QuicBandwidth pacing_rate_ = QuicBandwidth::Zero();
  double pacing_gain_;
  double cwnd_gain_;
  bool full_bandwidth_reached_ = false;
  int rounds_without_growth_ = 0;
  QuicBandwidth full_bandwidth_baseline_ = QuicBandwidth::Zero();
  QuicTime phase_start_ = QuicTime::Zero();
  uint64_t phase_start_round_ = 0;
  QuicTime cycle_start_ = QuicTime::Zero();
  uint64_t cycle_start_round_ = 0;
  QuicTime::Delta probe_wait_ = QuicTime::Delta::Zero();
  QuicByteCount probe_up_cnt_ = 0;
  QuicByteCount probe_up_acked_ = 0;
  uint32_t probe_up_rounds_ = 0;
  QuicTime probe_rtt_done_at_ = QuicTime::Zero();
  bool probe_rtt_round_done_ = false;
  uint32_t probe_rtt_count_ = 0;
  uint32_t mode_change_overflows_ = 0;
  RateGuaranteeState guarantee_;
  SendHoldState hold_;
  uint64_t model_value_ = 0;
  float gain_value_ = 0;
  uint64_t min_send_window_ = 0;
};

}  // namespace quic
