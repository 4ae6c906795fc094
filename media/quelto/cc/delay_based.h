// Delay-based rate estimation: packet groups, the accumulated one-way delay
// trend against an adaptive threshold, and the rate adjuster it drives.
#ifndef CC_DELAY_BASED_H
#define CC_DELAY_BASED_H

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "cc_types.h"
#include "log_trace.h"
#include "packet_recorder.h"
#include "statistics.h"

namespace cc {

enum BandwidthUsageState : int32_t {
  kBwNormal = 0,
  kBwUnderuse = 1,
  kBwOveruse = 2,
  kBwCurrent = 3,  // argument only: the evaluator's current state
};

struct DelayBasedResult {
  bool updated = false;
  Bitrate target;
  bool probe = false;
  bool recoverd = false;  // spelled so
  bool backoff = false;
};

class GroupIntervalEvaluator : public CanLog {
 public:
  std::optional<std::pair<int64_t, int64_t>> CalcGroupTimeDelta(Timestamp send, Timestamp arrival, Timestamp now);
  std::optional<std::pair<int64_t, int64_t>> CalcGroupTimeDelta();
  bool IsNewGroup(Timestamp send, Timestamp arrival) const;
  void InitCurPacketGroup(Timestamp send, Timestamp arrival, Timestamp now);
  void Reset();

 private:
  struct Group {
    Timestamp firstSend = Timestamp::MinusInfinity();
    Timestamp lastSend = Timestamp::MinusInfinity();
    Timestamp firstArrival = Timestamp::MinusInfinity();
    Timestamp lastArrival = Timestamp::MinusInfinity();
    Timestamp systemTime = Timestamp::MinusInfinity();
    bool Absent() const { return systemTime.IsInfinite(); }
  };
  Group previous_;
  Group current_;
  int32_t reordered_ = 0;
};

class TrendEvaluator : public CanLog {
 public:
  TrendEvaluator();
  std::pair<BandwidthUsageState, bool> InputFeedbackReport(const TransmitPacketsBackrprt& report,
                                                          BandwidthUsageState previous);
  void UpdateTrend(int64_t sendDelta, int64_t arrivalDelta, Timestamp arrivalTime);
  void UpdateUsageState(double trend, double modified, int64_t sendDelta);
  void UpdateTrendThreshold(double modified, Timestamp now);
  double UpdateNeighborAccDiff();
  bool HasBurstDelayOccurred();
  BandwidthUsageState State() const { return state_; }
  void SetEnableAntiNonConDelay(bool on) { antiNonConDelay_ = on; }
  double GetAccDelta() const { return smoothed_ - baseline_; }
  // The smoothed delay over its lowest of the last 10 s: unlike the
  // baseline, which creeps into a standing queue, it stays up while one
  // is kept.
  double DelayAboveFloor() const { return floor_.empty() ? 0 : smoothed_ - floor_.front().second; }
  double Threshold() const { return threshold_; }
  // The trend as last compared with the threshold (0 before the second delta).
  double ModifiedTrend() const { return std::min(numDeltas_, 60) * 4 * previousTrend_; }

 private:
  Timestamp firstArrival_ = Timestamp::MinusInfinity();
  double previousTrend_ = 0;
  int32_t numDeltas_ = 0;
  std::unique_ptr<GroupIntervalEvaluator> groups_;
  LeastSquare slope_;
  std::deque<double> neighbourDiffs_;
  std::deque<std::pair<Timestamp, double>> floor_;  // ascending: the window's minimum first
  double accumulated_ = 0;
  double smoothed_ = 0;
  double previousAccumulated_ = 0;
  double baseline_ = 0;
  double threshold_ = 12.5;
  Timestamp lastThresholdUpdate_ = Timestamp::MinusInfinity();
  double overTime_ = 0;
  int32_t overCount_ = 0;
  int32_t holdCount_ = 0;
  double maxNeighbourDiff_ = 0;
  bool antiNonConDelay_ = true;
  BandwidthUsageState state_ = kBwNormal;
};

class LinkCapacityEvaluator : public CanLog {
 public:
  void OnOveruseState(Bitrate rate);
  void MayResetCapacity(Bitrate rate);
  bool IsInSafeZone(Bitrate rate) const;
  bool IsValidCapacity() const { return estimateKbps_.has_value(); }
  Bitrate GetLinkCapacity() const;
  std::optional<Bitrate> Upper() const { return upper_; }
  std::optional<Bitrate> Lower() const { return lower_; }
  double Variance() const { return variance_; }
  bool HasLog() const { return logTrace_ != nullptr; }

 private:
  std::optional<double> estimateKbps_;
  double variance_ = 0.4;
  std::optional<Bitrate> upper_;
  std::optional<Bitrate> lower_;
};

class RateAdjuster : public CanLog {
 public:
  enum RateAdjustStategy : int32_t { kHold = 0, kIncrease = 1, kDecrease = 2 };  // spelled so

  class RateStrategy {
   public:
    RateStrategy(std::shared_ptr<LogTrace> log, Bitrate current, LinkCapacityEvaluator* capacity, double coefficient)
        : log_(std::move(log)), current_(current), capacity_(capacity), coefficient_(coefficient) {}
    virtual ~RateStrategy() = default;
    virtual Bitrate CalcRate(Bitrate throughput, TimeInterval elapsed) = 0;
    static std::unique_ptr<RateStrategy> Create(RateAdjustStategy state, std::shared_ptr<LogTrace> log,
                                                Bitrate current, LinkCapacityEvaluator* capacity, double coefficient);

   protected:
    std::shared_ptr<LogTrace> log_;
    Bitrate current_;
    LinkCapacityEvaluator* capacity_;
    double coefficient_;
  };
  class HoldStrategy : public RateStrategy {
   public:
    using RateStrategy::RateStrategy;
    Bitrate CalcRate(Bitrate throughput, TimeInterval elapsed) override;
  };
  class IncreaseStrategy : public RateStrategy {
   public:
    using RateStrategy::RateStrategy;
    Bitrate CalcRate(Bitrate throughput, TimeInterval elapsed) override;
    static Bitrate MultiIncreaseRate(TimeInterval elapsed, Bitrate rate, double perSecond);
    Bitrate AdditiveIncreaseRate(TimeInterval elapsed) const;
  };
  class DecreaseStrategy : public RateStrategy {
   public:
    using RateStrategy::RateStrategy;
    Bitrate CalcRate(Bitrate throughput, TimeInterval elapsed) override;
  };

  void SetStartBitrate(Bitrate rate);
  void SetMinBitrate(Bitrate rate);
  void SetCurBitrate(Bitrate rate, Timestamp now);
  void SetRtt(TimeInterval rtt);
  Bitrate GetBitrate() const { return current_; }
  Bitrate Minimum() const { return minimum_; }
  bool IsReadyToReduce(Timestamp now, Bitrate base) const;
  void UpdateAdjustStrategy(BandwidthUsageState state, Timestamp now);
  Bitrate CalcNextRate(Timestamp now, BandwidthUsageState state, std::optional<Bitrate> throughput,
                       double coefficient);
  bool HasLog() const { return logTrace_ != nullptr; }
  const LinkCapacityEvaluator& Capacity() const { return capacity_; }
  TimeInterval Rtt() const { return rtt_; }

 private:
  TimeInterval rtt_ = TimeInterval::Micros(200000);
  Bitrate current_ = Bitrate::Bps(30000000);
  Bitrate minimum_ = Bitrate::Bps(262144);
  Bitrate throughput_ = Bitrate::Bps(30000000);
  LinkCapacityEvaluator capacity_;
  bool lastStepIncrease_ = true;
  Timestamp lastChange_ = Timestamp::MinusInfinity();
  bool inIncrease_ = false;
  RateAdjustStategy strategy_ = kHold;
};

// The transport's connections carry interactive streams beside bulk ones,
// their own or another connection's: a small flow there must not be cut
// below what it writes.  The media library's encoder follows the target, so
// its send rate says nothing of who fills the queue, and a faster climb
// overshoots the link before the first overuse.  The rules for small flows
// are the transport's alone.
#if defined(CC_VARIANT_BEXIL)
inline constexpr bool kSmallFlowRules = true;
#else
inline constexpr bool kSmallFlowRules = false;
#endif

// A sender writing below its rate is application-limited only while the
// link carries what it writes. When the link narrows below that, what it
// delivers falls behind what it sends: the media builds then cut from what
// arrives, as a sender filling the link does, instead of keeping a rate
// bounded by a delivered rate that lags the fall by a second or more.
#if defined(CC_VARIANT_BEXIL)
inline constexpr bool kHeldBackRule = false;
#else
inline constexpr bool kHeldBackRule = true;
#endif

class DelayBasedEstimator : public CanLog {
 public:
  // The least the rate climbs per second while it may: beside a larger
  // flow whose 8 % a second outgrows it, a multiplicative climb alone would
  // keep a small flow cut below what it writes.
  static constexpr int64_t kAdditiveClimbBps = kSmallFlowRules ? 400000 : 250000;
  DelayBasedResult InputFeedbackReport(const TransmitPacketsBackrprt& report, bool inAlr,
                                       std::optional<Bitrate> ack, std::optional<Bitrate> percept,
                                       std::optional<Bitrate> recentAck = std::nullopt);
  // recentAck: the receive rate over the last moments only; a cut of a
  // sender that fills the link takes it where lower than `ack`.
  std::pair<DelayBasedResult, bool> EstimateBitrate(BandwidthUsageState state, bool inAlr,
                                                    std::optional<Bitrate> ack, std::optional<Bitrate> percept,
                                                    Timestamp now, std::optional<Bitrate> recentAck = std::nullopt);
  Bitrate GetBaseThroughput(std::optional<Bitrate> ack, bool inAlr, bool lossHigh) const;
  double CheckAjustCoeff(Bitrate base, Bitrate ackOrZero) const;
  // The climb per second for an increase now; the last one it gave.
  double Climb(BandwidthUsageState state, Timestamp now);
  double LastClimb() const { return lastClimb_; }
  // Whether the sender now writes below its rate (its send budget is
  // unspent), short of what the ALR finder calls application-limited.
  void SetUnderUsing(bool on) { underUsing_ = on; }
  // Whether the link now delivers well below what the sender writes.
  void SetHeldBack(bool on) { heldBack_ = on; }
  void SetStartBitrate(Bitrate rate);
  void SetMinBitrate(Bitrate rate);
  void OnRttUpdated(TimeInterval rtt);
  void OnLostRateUpdated(double loss) { lossRate_ = loss; }
#if !defined(CC_VARIANT_BEXIL)
  void EnableAntiNonConDelay(bool on) { antiNonConDelay_ = on; }
#endif
  void EnalbeFlexibleBandwidthAdjust(bool on) { flexible_ = on; }  // spelled so
  double GetAccDelta() const { return trend_ ? trend_->GetAccDelta() : 0.0; }
  double DelayAboveFloor() const { return trend_ ? trend_->DelayAboveFloor() : 0.0; }
  Bitrate GetEstimateBitrate() const { return lastEstimate_; }
  bool HasTrendEvaluator() const { return trend_ != nullptr; }
  bool AntiNonConDelay() const { return antiNonConDelay_; }
  bool FlexibleAdjust() const { return flexible_; }
  const RateAdjuster& Adjuster() const { return adjuster_; }
  const TrendEvaluator* Trend() const { return trend_.get(); }

 private:
  void ShareLog();
  std::unique_ptr<TrendEvaluator> trend_;
  Timestamp lastReportTime_ = Timestamp::MinusInfinity();
  RateAdjuster adjuster_;
  Bitrate lastEstimate_;
  BandwidthUsageState lastState_ = kBwNormal;
  DelayBasedResult lastResult_;
  double lossRate_ = 0;
  bool overuseSeen_ = false;
  bool antiNonConDelay_ = true;
  bool flexible_ = true;
  Timestamp lastOveruseTime_ = Timestamp::MinusInfinity();
  Timestamp quietSince_ = Timestamp::MinusInfinity();  // since the delay last rose
  double lastClimb_ = 1.08;
  Timestamp lastAlr_ = Timestamp::MinusInfinity();
  bool underUsing_ = false;
  bool episodeUnderUse_ = false;  // under-using when the current overuse began
  bool heldBack_ = false;
};

}  // namespace cc

#endif
