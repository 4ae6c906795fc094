// Model-based controller after the public BBR (version 1) documents: a
// maximum-bandwidth filter over ten round trips and a minimum RTT over ten
// seconds, with the four modes STARTUP (gain 2/ln2 until three rounds
// without 25 % growth), DRAIN (the inverse gain until the queue is gone),
// PROBE_BW (the eight-phase gain cycle) and PROBE_RTT (four packets for
// 200 ms once the minimum RTT is ten seconds old).  Losses are answered by
// packet conservation for one round, then window growth by what is
// acknowledged, as the documents' recovery section says.  It stops there:
// no ack-aggregation allowance beyond a fixed three packets, no
// inflight bounds from loss (BBRv2 has them).
#pragma once

#include "quic/core/congestion_control/bandwidth_sampler.h"
#include "quic/core/congestion_control/rate_guarantee.h"
#include "quic/core/congestion_control/send_algorithm_interface.h"
#include "quic/core/congestion_control/send_hold.h"
#include "quic/core/congestion_control/windowed_filter.h"

namespace quic {

// Declares no clock member and no destructor: times come in as arguments, and the raw pointers
// given to the constructor are borrowed, so RttStats, the unacked-packet map and the random source
// must outlive the sender. PacingSender reads CanSend(), PacingRate() and GetCongestionWindow() to
// schedule packets, so a change to these also changes when packets leave.
class BbrSender : public SendAlgorithmInterface {
 public:
  enum Mode { STARTUP, DRAIN, PROBE_BW, PROBE_RTT };
  // CONSERVATION and GROWTH both count as recovery: InRecovery() tests only against
  // NOT_IN_RECOVERY, so a state added here would count too. During recovery PacingSender does not
  // renew its burst after an empty flight.
  enum RecoveryState { NOT_IN_RECOVERY, CONSERVATION, GROWTH };

  // Both windows arrive in packets while the window fields are in bytes. At the 1460-byte
  // kDefaultTCPMSS, the 2000-packet maximum that Create() passes is 2,920,000 bytes.
  BbrSender(QuicTime now, const RttStats* rtt_stats, const QuicUnackedPacketMap* unacked_packets,
            QuicPacketCount initial_tcp_congestion_window, QuicPacketCount max_tcp_congestion_window,
            QuicRandom* random, QuicConnectionStats* stats);

  void SetFromConfig(const QuicConfig& config, Perspective perspective) override;
  void ApplyConnectionOptions(const QuicTagVector&) override {}
  void SetInitialCongestionWindowInPackets(QuicPacketCount packets) override;
  void OnCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight, QuicTime event_time,
                         const AckedPacketVector& acked_packets, const LostPacketVector& lost_packets) override;
  void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                    QuicByteCount bytes, HasRetransmittableData is_retransmittable) override;
  // A neutered packet gets no ack, so its sampler record is dropped here instead of waiting for
  // one.
  void OnPacketNeutered(QuicPacketNumber packet_number) override { sampler_.RemovePacket(packet_number); }
  // Left empty, so a timeout does not touch the model through this call; lost packets are reported
  // through OnCongestionEvent().
  void OnRetransmissionTimeout(bool) override {}
  // Left empty, so this call keeps the bandwidth filter and the minimum RTT as they are.
  void OnConnectionMigration() override {}
  bool CanSend(QuicByteCount bytes_in_flight) override;
  // Should be non-zero: for a zero rate PacingSender logs an error and falls back to one window
  // per 100 ms.
  QuicBandwidth PacingRate(QuicByteCount bytes_in_flight) const override;
  QuicBandwidth BandwidthEstimate() const override { return max_bandwidth_.GetBest(); }
  QuicByteCount GetCongestionWindow() const override;
  bool InSlowStart() const override { return mode_ == STARTUP; }
  bool InRecovery() const override { return recovery_state_ != NOT_IN_RECOVERY; }
  bool ShouldSendProbingPacket() const override;
  QuicByteCount GetSlowStartThreshold() const override { return 0; }
  // Also the answer for a sender made as kBBRPlus. Create() casts an old controller to BbrSender
  // on the strength of this value, so no unrelated class may return kBBR.
  CongestionControlType GetCongestionControlType() const override { return kBBR; }
  void AdjustNetworkParameters(const NetworkParams& params) override;
  std::string GetDebugState() const override;
  void OnApplicationLimited(QuicByteCount bytes_in_flight) override;
  void PopulateConnectionStats(QuicConnectionStats* stats) const override;

  bool InDrain() const override { return mode_ == DRAIN; }
  void ClearSendHold() override { hold_.Clear(); }
  void SetSendHoldEnabled(bool on) override { hold_.set_enabled(on); }
  void OnStreamBlockState(QuicStreamBlockState s) override { hold_.OnBlockState(s); }
  void SetRateGuarantee(const QuicRateGuarantee& g) override { guarantee_.Set(g); }

  Mode mode() const { return mode_; }
  const RateGuaranteeState& rate_guarantee() const { return guarantee_; }
  const SendHoldState& send_hold() const { return hold_; }
  SendHoldState& send_hold() { return hold_; }
  QuicTime::Delta GetMinRtt() const;
  QuicByteCount GetTargetCongestionWindow(double gain) const;
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  uint64_t round_trip_count() const { return round_trip_count_; }
  // Times each mode was entered.
  uint32_t probe_rtt_rounds() const { return probe_rtt_count_; }

 private:
  using MaxBandwidthFilter = WindowedFilter<QuicBandwidth, MaxFilter<QuicBandwidth>, uint64_t, uint64_t>;

  bool UpdateRoundTripCounter(QuicPacketNumber last_acked);
  bool UpdateBandwidthAndMinRtt(QuicTime now, const AckedPacketVector& acked);
  void UpdateGainCyclePhase(QuicTime now, QuicByteCount prior_in_flight, bool has_losses);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(QuicTime now);
  void MaybeEnterOrExitProbeRtt(QuicTime now, bool is_round_start, bool min_rtt_expired);
  void UpdateRecoveryState(QuicPacketNumber last_acked, bool has_losses, bool is_round_start);
  void CalculatePacingRate();
  void CalculateCongestionWindow(QuicByteCount bytes_acked);
  void CalculateRecoveryWindow(QuicByteCount bytes_acked, QuicByteCount bytes_lost);
  void EnterStartupMode(QuicTime now);
  void EnterProbeBandwidthMode(QuicTime now);

  const RttStats* rtt_stats_;
  const QuicUnackedPacketMap* unacked_packets_;
  QuicRandom* random_;
  Mode mode_ = STARTUP;
  BandwidthSampler sampler_;
  uint64_t round_trip_count_ = 0;
  QuicPacketNumber current_round_trip_end_;
  QuicPacketNumber last_sent_packet_;
  // The window is counted in round trips, not wall time, which is why the filter's time types are
  // uint64_t like round_trip_count_.
  MaxBandwidthFilter max_bandwidth_;
  QuicTime::Delta min_rtt_ = QuicTime::Delta::Zero();
  QuicTime min_rtt_timestamp_ = QuicTime::Zero();
  // The four byte windows, both gains and recovery_window_ have no initializer here, so the
  // constructor must set them before anything reads them.
  QuicByteCount congestion_window_;
  QuicByteCount initial_congestion_window_;
  QuicByteCount max_congestion_window_;
  QuicByteCount min_congestion_window_;
  QuicBandwidth pacing_rate_ = QuicBandwidth::Zero();
  // 2/ln 2 is about 2.885 and its inverse about 0.347, so DRAIN sends at roughly a third of the
  // estimated bandwidth to empty the queue STARTUP built.
  double pacing_gain_;
  double congestion_window_gain_;
  int cycle_current_offset_ = 0;
  QuicTime last_cycle_start_ = QuicTime::Zero();
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  // Baseline for the growth test: from 10 Mbit/s, the estimate must reach 12.5 Mbit/s to count as
  // 25 % growth.
  QuicBandwidth bandwidth_at_last_round_ = QuicBandwidth::Zero();
  bool exiting_quiescence_ = false;
  QuicTime exit_probe_rtt_at_ = QuicTime::Zero();
  bool probe_rtt_round_passed_ = false;
  uint32_t probe_rtt_count_ = 0;
  bool last_sample_is_app_limited_ = false;
  RecoveryState recovery_state_ = NOT_IN_RECOVERY;
  QuicPacketNumber end_recovery_at_;
  QuicByteCount recovery_window_;
  RateGuaranteeState guarantee_;
  SendHoldState hold_;
};

}  // namespace quic
