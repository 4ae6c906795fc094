// Loss-based target rate, its capacity tracker and RTT backoff, and the
// application-limited region finder.
#ifndef CC_LOSS_BASED_H
#define CC_LOSS_BASED_H

#include <deque>
#include <optional>

#include "cc_types.h"
#include "log_trace.h"
#include "packet_recorder.h"

namespace cc {

constexpr float kLossThresholdNoDrop = 0.1f;     // drop first loss off (scene 0, the older build)
#if !defined(CC_VARIANT_BEXIL)
constexpr float kLossThresholdDropFirst = 0.4f;  // drop first loss on (scene 1)
#endif

Bitrate AckRateThres(Bitrate rate);

struct UpdateGoalBrParameter {
  Bitrate rate;
  Timestamp time;
};

struct UpdateDelayBasedEstmtParameter {
  Timestamp time;
  Bitrate rate;
};

class LinkAbilityHunter : public CanLog {
 public:
  void SetStartRate(Bitrate rate);
  void UpdateEstmtBasedOnDelay(const UpdateDelayBasedEstmtParameter& p);
  void OnRateUpdate(std::optional<Bitrate> ack, Bitrate target, Timestamp now);
  Bitrate EstimateCap() const;

 private:
  TimeInterval window_ = TimeInterval::Micros(10000000);
  double estimate_ = 0;
  Timestamp lastUpdate_ = Timestamp::MinusInfinity();
  Bitrate lastDelayBased_ = Bitrate::PlusInfinity();
};

class RttBasedOnBackoff : public CanLog {
 public:
  TimeInterval CorrectRtt(Timestamp now) const;
  TimeInterval rttLimit = TimeInterval::PlusInfinity();
  Timestamp lastPropagationRttUpdate = Timestamp::PlusInfinity();
  TimeInterval lastPropagationRtt;
  Timestamp lastPacketSent = Timestamp::MinusInfinity();
};

class BwEstimationSender : public CanLog {
 public:
  // The climb per second of the target while the loss is low: a factor
  // and the least it adds.
  void SetClimb(double perSecond, Bitrate additive = Bitrate::Zero()) {
    climb_ = perSecond;
    additiveClimb_ = additive;
  }
  void SetBrs(std::optional<Bitrate> start, Bitrate min, Bitrate max, Timestamp now);
  void OnRouteChangeReset();
  void SetSendBr(Bitrate rate, Timestamp now);
  void UpdateDelayBasedEstmt(Timestamp now, Bitrate rate);
  void SetAcknwldgdRate(std::optional<Bitrate> rate) { ack_ = rate; }  // spelled so
  void UpdateLostRate(float loss, Timestamp now);
  void UpdateEstmtBasedOnIsGetFeedback(Timestamp now);
  void UpdateRTT(TimeInterval rtt);
  void UpdateSpreadRtt(Timestamp now, TimeInterval rtt);
  void OnSentPkt(const SentPacketResult& packet);
#if !defined(CC_VARIANT_BEXIL)
  void EnableDropFirstLoss(bool on);
#endif
  Bitrate GetTargetRate() const { return Max(target_, minRate_); }
  Bitrate GetMinBr() const { return minRate_; }
  Bitrate GetEstimatedLinkCap() const { return hunter_.EstimateCap(); }
  float GetLastFractionLoss() const { return lastFractionLoss_; }
  bool DropFirstLoss() const { return dropFirstLoss_; }
  Bitrate MaxRate() const { return maxRate_; }
  Bitrate AckThreshold() const { return ackThreshold_; }
  Bitrate DelayLimit() const { return delayLimit_; }
  std::optional<Bitrate> AckRate() const { return ack_; }
  TimeInterval LastRtt() const { return lastRtt_; }

  void UpdateGoalBr(const UpdateGoalBrParameter& p);
  bool InEarlyPeriodUpdate(Timestamp now);
  bool NotGetFeedBackUpdateBasedOnRtt(Timestamp now);
  bool NotGetFeedback(Timestamp now);
  void UpdatePrepBrRecord(Timestamp now);
  void CleanAndPushBitrateRecord(Timestamp now);
  void ResetPrepBrRecord();
  bool EstmtBaseOnValidLossPktRprt(Timestamp now);
  Bitrate IncreaseEstmt();
  Bitrate DecreaseEstmt(Timestamp now);

 private:
  struct RateAt {
    Timestamp time;
    Bitrate rate;
  };
  void ShareLog();
  RttBasedOnBackoff rttBackoff_;
  LinkAbilityHunter hunter_;
  std::deque<RateAt> history_;
  std::optional<Bitrate> ack_;
  Bitrate target_;
  Bitrate historyMin_;
  Timestamp historyMinTime_;
  Bitrate minRate_ = Bitrate::Bps(16384);
  Bitrate maxRate_ = Bitrate::Bps(1000000000);
  Bitrate ackThreshold_ = Bitrate::PlusInfinity();
  TimeInterval lastRtt_;
  Bitrate delayLimit_ = Bitrate::PlusInfinity();
  Timestamp lastDecrease_ = Timestamp::MinusInfinity();
  Timestamp firstReport_ = Timestamp::MinusInfinity();
  bool firstPacketPending_ = true;
  int32_t decreasedSinceLossReport_ = 0;
  Timestamp lastLossReport_ = Timestamp::MinusInfinity();
  float lastFractionLoss_ = 0;
  // Loss above this lowers the target. A threshold of 0.9 (1.0 in the older
  // build) let a sender keep raising its rate into a link that dropped 40 %
  // of it; 0.1 is where the delay-based estimator and the probe generator
  // also call a loss rate high. The older build has no switch to change it.
  float lossThreshold_ = kLossThresholdNoDrop;
  bool losslessToLossy_ = false;
  bool dropFirstLoss_ = false;
  double climb_ = 1.08;
  Bitrate additiveClimb_ = Bitrate::Zero();
  bool logShared_ = false;
};

class AlrFinder : public CanLog {
 public:
  void SetTargetByteRate(Bitrate rate);
  void OnBytesSent(int64_t bytes, Timestamp now);
  std::optional<int64_t> GetAlrStartTime() const;
  int64_t Budget() const { return budget_; }
  int64_t BudgetLimit() const { return budgetLimit_; }

 private:
  Timestamp lastSend_;
  int64_t alrStartMs_ = 0;
  bool inAlr_ = false;
  int64_t budget_ = 0;
  int64_t budgetLimit_ = 0;
  int64_t budgetRate_ = 0;
  int64_t budgetWindowUs_ = 500000;
  double ratio_ = 0;
};

}  // namespace cc

#endif
