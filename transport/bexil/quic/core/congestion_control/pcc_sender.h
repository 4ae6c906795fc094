// The probing controller: it sends in monitor intervals at a chosen rate,
// scores each interval with a utility of throughput, loss and RTT, and
// moves the rate in the direction that raised the utility.
#pragma once

#include <deque>
#include <string>

#include "quic/core/congestion_control/pcc_monitor_interval_manager.h"
#include "quic/core/congestion_control/pcc_probing.h"
#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

class PccSender : public SendAlgorithmInterface, public PccMonitorIntervalDelegate {
 public:
  enum Mode : int32_t { STARTING = 0, PROBING = 1, DECISION_MADE = 2 };
  enum class Direction { kIncrease, kDecrease };
  struct StepResult {
    Direction direction;
    int64_t step;
  };

  static constexpr int64_t kMinWindow = 7300;
  static constexpr int64_t kMaxWindow = 8760000;
  static constexpr int64_t kRestartRate = 500000;
  static constexpr size_t kHistory = 10;

  PccSender(const RttStats* rtt_stats, QuicConnectionStats* stats);
  ~PccSender() override;

  void SetFromConfig(const QuicConfig&, Perspective) override {}
  void ApplyConnectionOptions(const QuicTagVector&) override {}
  void SetInitialCongestionWindowInPackets(QuicPacketCount packets) override;
  void OnCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight, QuicTime event_time,
                         const AckedPacketVector& acked_packets, const LostPacketVector& lost_packets) override;
  void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                    QuicByteCount bytes, HasRetransmittableData is_retransmittable) override;
  void OnPacketNeutered(QuicPacketNumber) override {}
  void OnRetransmissionTimeout(bool) override {}
  void OnConnectionMigration() override {}
  bool CanSend(QuicByteCount bytes_in_flight) override;
  QuicBandwidth PacingRate(QuicByteCount bytes_in_flight) const override;
  QuicBandwidth BandwidthEstimate() const override { return QuicBandwidth::FromBitsPerSecond(rate_); }
  QuicByteCount GetCongestionWindow() const override { return static_cast<QuicByteCount>(congestion_window_); }
  bool InSlowStart() const override { return mode_ == STARTING; }
  bool InRecovery() const override { return false; }
  bool ShouldSendProbingPacket() const override { return mode_ == PROBING; }
  QuicByteCount GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kPCC; }
  void AdjustNetworkParameters(const NetworkParams&) override {}
  std::string GetDebugState() const override { return std::string(); }
  void OnApplicationLimited(QuicByteCount) override {}
  void PopulateConnectionStats(QuicConnectionStats*) const override {}
  int32_t GetInitialBurstSize() const override { return 200; }

  // The interval manager's callbacks.
  void OnIntervalSent(PccMonitorInterval& interval) override;
  void OnIntervalUtilityReady(const PccMonitorInterval& interval) override;
  void OnSubIntervalReady(const PccMonitorInterval& sub_interval) override;

  // Steps the probing round drives.  `rate` < 0: start from the initial
  // window over the RTT.
  void Start(int64_t rate = -1);
  uint64_t StartInterval();
  void SetRate(int64_t rate);
  StepResult Step(const PccIntervalSummary& previous, const PccIntervalSummary& newest);
  // A utility the controller has evaluated (the summary is already in
  // history when this runs).
  void EvaluateSummary(const PccIntervalSummary& summary);
  // Resets what each change of mode resets.
  void EnterMode(Mode mode);
  void AddDirectionCounts() {
    ++evaluated_count_;
    ++same_direction_;
  }

  Mode mode() const { return mode_; }
  int64_t rate() const { return rate_; }
  int64_t rtt() const { return rtt_; }
  void set_rtt_for_testing(int64_t rtt_us) { rtt_ = rtt_us; }
  double step_ratio() const { return step_ratio_; }
  uint64_t evaluated_count() const { return evaluated_count_; }
  uint64_t same_direction() const { return same_direction_; }
  const std::deque<PccIntervalSummary>& history() const { return history_; }
  void AddSummaryForTesting(const PccIntervalSummary& s) { PushHistory(s); }
  PccMonitorIntervalManager& manager() { return manager_; }
  PccProbing& probing() { return probing_; }
  PccRttTracker& rtt_tracker() { return rtt_tracker_; }

  // Utility of an interval at `rate` (y Mbit/s) charged `utility_loss`
  // (UtilityLoss), smoothed with the newest summary's:
  //   kUtilityScale x (y^kThroughputExponent - y x LossPenalty(utility_loss)
  //                    - kLatencyCoefficient x y x rtt_gradient
  //                    - kRttInflationCoefficient x y x rtt_inflation).
  // One form in every mode, so utilities compare across a change of mode.
  double Utility(int64_t rate, double utility_loss, double rtt_gradient = 0, double rtt_inflation = 0) const;
  // The least-squares slope of the samples' RTT over their times; 0 for
  // fewer than three samples or a slope within kRttGradientTolerance.
  static double RttGradient(const std::vector<PccRttSample>& samples);
  // Cost per Mbit/s sent: kLossCoefficient x the smoothed loss.
  double LossPenalty(double utility_loss) const;
  double SmoothedLoss(double utility_loss) const;
  // The loss an interval of `packets` with measured `loss` is charged.
  double UtilityLoss(double loss, uint64_t packets) const;

  static constexpr double kThroughputExponent = 0.9;
  // A random loss below 0.9 x y^-0.1 / kLossCoefficient still lets the rate
  // rise: about 10 % at 100 Mbit/s, 12.5 % at 10 Mbit/s.
  static constexpr double kLossCoefficient = 5.7;
  static constexpr double kLossNoiseDeviations = 2;
  // The step rule moves 10 kbit/s per unit of gradient per Mbit/s; scaled so
  // a unit gradient moves 1 Mbit/s.
  static constexpr double kUtilityScale = 100;
  // A rising RTT costs kLatencyCoefficient per Mbit/s per second of RTT
  // gained a second, and a falling one earns as much back: a rate whose
  // queue grows scores below one that drains it, before any loss shows, so
  // the bottleneck's queue stays short.  Slopes within the tolerance are
  // the noise of an interval's few dozen samples (a random loss of a few
  // per cent moves them that much).
  static constexpr double kLatencyCoefficient = 900;
  static constexpr double kRttGradientTolerance = 0.05;
  // A queue standing at a share q of the path's own RTT costs
  // kRttInflationCoefficient x q per Mbit/s: the rate settles where the
  // throughput term's slope (0.9 x y^-0.1) meets it, a queue of about a
  // quarter of the path's delay, well inside a one-BDP buffer.
  static constexpr double kRttInflationCoefficient = 3;
  // The first tenth of the path's RTT is free: acks held back and a paced
  // sender's own spacing put about that much on an empty queue, and charged
  // at random under a random loss it would pull the rate below the link.
  static constexpr double kRttInflationAllowance = 0.1;

 private:
  void PushHistory(const PccIntervalSummary& s);
  void ApplyWindowRule();
  // True when the step took the rate so low that the controller started over.
  bool Decide();
  PccIntervalSummary Summarize(const PccMonitorInterval& interval);

  PccMonitorIntervalManager manager_;
  PccProbing probing_;
  PccRttTracker rtt_tracker_;
  const RttStats* rtt_stats_;
  QuicConnectionStats* stats_;
  bool first_event_ = true;
  int64_t rtt_ = 100000;
  std::deque<PccIntervalSummary> history_;
  uint64_t evaluated_count_ = 0;
  uint64_t same_direction_ = 0;
  Mode mode_ = STARTING;
  int64_t initial_rate_ = 3737600;
  int64_t initial_window_ = 46720;
  int64_t rate_ = 0;
  int64_t congestion_window_ = 46720;
  double step_ratio_ = 0.1;
  double spike_threshold_ = 0;
  uint64_t spike_packets_ = 0;
  uint64_t spike_skip_packets_ = 0;
  double last_gradient_ = 0;
  // Intervals ignored one after another, in any mode (too little sent for
  // their rate): after kIgnoredInARow the sender probes again around what
  // actually went out. Without it a rate far above the path (after a
  // capacity fall, or a probe round begun from a start-up overshoot) sends
  // every interval under the window's limit, none yields a utility, the
  // rate never comes down and its window keeps the bottleneck's queue full.
  static constexpr uint32_t kIgnoredInARow = 3;
  uint32_t ignored_in_a_row_ = 0;
  // What an application-limited flow sent, per interval: the rate stays at
  // kDemandHeadroom times the most of the last kDemandIntervals intervals.
  static constexpr double kAppLimitedRatio = 0.95;
  static constexpr double kDemandHeadroom = 1.5;
  static constexpr uint64_t kDemandIntervals = 10;
  int64_t DemandFloor() const;
  std::deque<std::pair<uint64_t, int64_t>> demand_;  // interval id, bit/s sent
  uint64_t next_interval_id_ = 0;
  bool window_blocked_ = false;  // CanSend refused since the interval began
};

}  // namespace quic
