#include "delay_based.h"

#include <algorithm>
#include <cmath>

namespace cc {

namespace {
#if defined(CC_VARIANT_QUELTO)
constexpr double kCapacityOld = 0.75;
#else
constexpr double kCapacityOld = 0.95;  // the lsquic and the older build smooth harder
#endif
#if defined(CC_VARIANT_BEXIL)
constexpr double kBurstCancelMs = 200;
#else
constexpr double kBurstCancelMs = 500;
#endif
constexpr int64_t kGroupSpanUs = 5000;
constexpr int64_t kBurstArrivalUs = 5000;
constexpr int64_t kBurstSpanUs = 100000;
constexpr int64_t kClockJumpUs = 3000000;
constexpr int64_t kTrendResetGapUs = 2000000;
constexpr size_t kSlopeWindow = 20;
constexpr size_t kNeighbourWindow = 20;
constexpr double kInfMs = 9.223372036854776e18;
// While the delay stays within kQuietDelayMs of its baseline and of its
// floor the link has room, and the rate takes it up (Climb); once the delay
// rises it climbs by kSlowClimbPerSecond.
constexpr double kQuietDelayMs = 8;
constexpr double kMaxTakeUpPerSecond = 2;
constexpr double kSlowClimbPerSecond = 1.08;
constexpr int64_t kFloorWindowUs = 10000000;
constexpr int64_t kFloorWarmUpUs = 2000000;
constexpr double kStandingQueueMs = 40;
constexpr double kAdditiveClimbBps = DelayBasedEstimator::kAdditiveClimbBps;
constexpr double kAdditiveNearCapacityBps = 250000;
constexpr int64_t kRecentAlrUs = 5000000;

double InfiniteAwareMs(TimeInterval t) {
  if (t.IsPlusInfinity()) return kInfMs;
  if (t.IsMinusInfinity()) return -kInfMs;
  return static_cast<double>(MsOf(t));
}
}  // namespace

// ------------------------------------------------------------------ groups

void GroupIntervalEvaluator::Reset() {
  reordered_ = 0;
  previous_ = Group();
  current_ = Group();
}

void GroupIntervalEvaluator::InitCurPacketGroup(Timestamp send, Timestamp arrival, Timestamp now) {
  current_.firstSend = current_.lastSend = send;
  current_.firstArrival = current_.lastArrival = arrival;
  current_.systemTime = now;
}

bool GroupIntervalEvaluator::IsNewGroup(Timestamp send, Timestamp arrival) const {
  if (send == current_.lastSend) return false;
  const TimeInterval arrivalDelta = arrival - current_.lastArrival;
  const TimeInterval sendDelta = send - current_.lastSend;
  if (arrivalDelta < sendDelta && arrivalDelta.us() <= kBurstArrivalUs &&
      (arrival - current_.firstArrival).us() < kBurstSpanUs)
    return false;
  if ((send - current_.firstSend).us() <= kGroupSpanUs) return false;
  return true;
}

std::optional<std::pair<int64_t, int64_t>> GroupIntervalEvaluator::CalcGroupTimeDelta(Timestamp send,
                                                                                     Timestamp arrival,
                                                                                     Timestamp now) {
  if (current_.Absent()) {
    InitCurPacketGroup(send, arrival, now);
    return std::nullopt;
  }
  if (send < current_.firstSend) return std::nullopt;
  if (!IsNewGroup(send, arrival)) {
    current_.lastSend = Max(current_.lastSend, send);
    current_.lastArrival = arrival;
    current_.systemTime = now;
    return std::nullopt;
  }
  if (previous_.Absent()) {
    previous_ = current_;
    InitCurPacketGroup(send, arrival, now);
    return std::nullopt;
  }
  auto deltas = CalcGroupTimeDelta();
  if (!deltas) return std::nullopt;
  previous_ = current_;
  InitCurPacketGroup(send, arrival, now);
  return deltas;
}

std::optional<std::pair<int64_t, int64_t>> GroupIntervalEvaluator::CalcGroupTimeDelta() {
  const TimeInterval arrivalDelta = current_.lastArrival - previous_.lastArrival;
  const TimeInterval systemDelta = current_.systemTime - previous_.systemTime;
  if (!systemDelta.IsMinusInfinity() && !arrivalDelta.IsPlusInfinity() &&
      (arrivalDelta.IsMinusInfinity() || systemDelta.IsPlusInfinity() ||
       (arrivalDelta - systemDelta).us() < kClockJumpUs)) {
    if (arrivalDelta.us() >= 0) {
      reordered_ = 0;
      return std::make_pair(MsOf(current_.lastSend) - MsOf(previous_.lastSend),
                            MsOf(current_.lastArrival) - MsOf(previous_.lastArrival));
    }
    const int32_t before = reordered_;
    reordered_ += 1;
    if (before >= 2) {
      CC_LOG(logTrace_, CC_LOG_WARN, "Reset because the packets between send burst arrived out of order.");
      Reset();
    }
    return std::nullopt;
  }
  CC_LOG(logTrace_, CC_LOG_WARN, "Reset because the arrival time clock offset may has changed (diff = %llu ms).",
         static_cast<unsigned long long>(MsOf(arrivalDelta - systemDelta)));
  Reset();
  return std::nullopt;
}

// ------------------------------------------------------------------- trend

TrendEvaluator::TrendEvaluator() : slope_(kSlopeWindow) {}

std::pair<BandwidthUsageState, bool> TrendEvaluator::InputFeedbackReport(const TransmitPacketsBackrprt& report,
                                                                        BandwidthUsageState previous) {
  if (!groups_) {
    groups_ = std::make_unique<GroupIntervalEvaluator>();
    groups_->RegLogTrace(logTrace_);
  }
  if (previous == kBwCurrent) previous = state_;
  bool backToNormal = false;
  for (const auto& p : report.receivedPackets) {
    auto deltas = groups_->CalcGroupTimeDelta(p.sendTime, p.recvTime, report.time);
    if (deltas) UpdateTrend(deltas->first, deltas->second, p.recvTime);
    if (state_ == kBwNormal && previous == kBwUnderuse) backToNormal = true;
    previous = state_;
  }
  return {state_, backToNormal};
}

void TrendEvaluator::UpdateTrend(int64_t sendDelta, int64_t arrivalDelta, Timestamp arrivalTime) {
  numDeltas_ = std::min(numDeltas_ + 1, 1000);
  if (firstArrival_.IsInfinite()) firstArrival_ = arrivalTime;
  previousAccumulated_ = accumulated_;
  accumulated_ += static_cast<double>(arrivalDelta - sendDelta);
  smoothed_ = 0.9 * smoothed_ + (1 - 0.9) * accumulated_;
  if (baseline_ <= smoothed_) {
    baseline_ = 0.998 * baseline_ + (1 - 0.998) * smoothed_;
  } else {
    baseline_ = 0.98 * baseline_ + (1 - 0.98) * smoothed_;
  }
  slope_.PushData(InfiniteAwareMs(arrivalTime - firstArrival_), smoothed_);
  // The smoothed delay starts from 0 whatever the path's first deltas were:
  // the floor counts from 2 s on.
  const bool settled = arrivalTime.IsFinite() && (arrivalTime - firstArrival_).us() >= kFloorWarmUpUs;
  while (settled && !floor_.empty() && floor_.back().second >= smoothed_) floor_.pop_back();
  if (settled) floor_.push_back({arrivalTime, smoothed_});
  while (!floor_.empty() && arrivalTime.IsFinite() && floor_.front().first.IsFinite() &&
         (arrivalTime - floor_.front().first).us() > kFloorWindowUs)
    floor_.pop_front();
  if (numDeltas_ <= 1) {
    state_ = kBwNormal;
    return;
  }
  double trend = previousTrend_;
  if (numDeltas_ >= static_cast<int32_t>(kSlopeWindow)) trend = slope_.CalcSlope().value_or(previousTrend_);
  const double modified = std::min(numDeltas_, 60) * 4 * trend;
  UpdateUsageState(trend, modified, sendDelta);
  previousTrend_ = trend;
  if (state_ == kBwOveruse) {
    CC_LOG(logTrace_, CC_LOG_INFO,
           "trend %f, thres %f, state %d, overTime %f, overCount %d, underCount %d,sendDelta %lld, arrivalDelta %lld, "
           "accumulateDelay %f, smoothDelay %f, accBaseLine %f, curMaxNeighborAccDiff %f",
           modified, threshold_, static_cast<int>(state_), overTime_, overCount_, holdCount_,
           static_cast<long long>(sendDelta), static_cast<long long>(arrivalDelta), accumulated_, smoothed_,
           baseline_, maxNeighbourDiff_);
  }
  UpdateTrendThreshold(modified, arrivalTime);
}

void TrendEvaluator::UpdateTrendThreshold(double modified, Timestamp now) {
  if (lastThresholdUpdate_.IsInfinite()) lastThresholdUpdate_ = now;
  const double m = std::fabs(modified);
  if (m > threshold_ + 15) {
    lastThresholdUpdate_ = now;
    return;
  }
  int64_t dt = 100;
  if (now.IsFinite() && lastThresholdUpdate_.IsFinite()) dt = std::min<int64_t>(MsOf(now - lastThresholdUpdate_), 100);
  const double k = m < threshold_ ? 0.039 : 0.0087;
  threshold_ += k * (m - threshold_) * static_cast<double>(dt);
  threshold_ = std::min(std::max(threshold_, 6.0), 600.0);
  lastThresholdUpdate_ = now;
}

double TrendEvaluator::UpdateNeighborAccDiff() {
  const double value = accumulated_ - previousAccumulated_;
  if (neighbourDiffs_.size() >= kNeighbourWindow) neighbourDiffs_.pop_front();
  neighbourDiffs_.push_back(value);
  return value;
}

bool TrendEvaluator::HasBurstDelayOccurred() {
  maxNeighbourDiff_ = 0;
  if (!neighbourDiffs_.empty()) maxNeighbourDiff_ = *std::max_element(neighbourDiffs_.begin(), neighbourDiffs_.end());
  return maxNeighbourDiff_ > 48;
}

void TrendEvaluator::UpdateUsageState(double trend, double modified, int64_t sendDelta) {
#if defined(CC_VARIANT_BEXIL)
  const bool anti = true;  // the older build has no switch: always on
#else
  const bool anti = antiNonConDelay_;
#endif
  if (anti) UpdateNeighborAccDiff();
  if (modified < -threshold_) {
    overCount_ = holdCount_ = 0;
    overTime_ = 0;
    state_ = kBwUnderuse;
    return;
  }
  if (modified <= threshold_) {
    overCount_ = 0;
    overTime_ = 0;
    holdCount_ = std::max(holdCount_ - 1, 0);
    if (holdCount_ == 0) state_ = kBwNormal;
    return;
  }
  // No floor on the delay above the baseline before an overuse may be called:
  // a floor of 120 ms hid every queue shallower than that (a 100 ms drop-tail
  // queue stayed full at tens of percent loss), and the baseline creeps up
  // into a standing queue anyway. Single jumps are still cancelled below.
  overTime_ += overCount_ == 0 ? static_cast<double>(sendDelta) / 2 : static_cast<double>(sendDelta);
  const int32_t old = overCount_;
  overCount_ = holdCount_ = old + 1;
  const BandwidthUsageState before = state_;
  bool overuse = false;
  if (old >= 10) {
    state_ = kBwOveruse;
    overuse = true;
  }
  if (overTime_ > 200 && trend > previousTrend_) {
    state_ = kBwOveruse;
    overuse = true;
  }
  if (anti && overuse && HasBurstDelayOccurred() && smoothed_ - baseline_ <= kBurstCancelMs) state_ = before;
}

// ---------------------------------------------------------------- capacity

void LinkCapacityEvaluator::OnOveruseState(Bitrate rate) {
  const double sample = static_cast<double>(MsOf(rate.bps()));
  const double est = estimateKbps_ ? kCapacityOld * *estimateKbps_ + (1 - kCapacityOld) * sample : sample;
  estimateKbps_ = est;
  double err = (est - sample) * (est - sample);
  if (est > 1) err /= est;
  variance_ = kCapacityOld * variance_ + (1 - kCapacityOld) * err;
  variance_ = std::min(std::max(variance_, 0.4), 2.5);
  const double dev = std::sqrt(variance_ * est);
  lower_ = Bitrate::Bps(static_cast<int64_t>(std::max(est - 3 * dev, 0.0)) * 1000);
  upper_ = Bitrate::Bps(static_cast<int64_t>(est + 3 * dev) * 1000);
  CC_LOG(logTrace_, CC_LOG_INFO, "Update link capacity %lld, upper %lld, lower %lld",
         static_cast<long long>(GetLinkCapacity().bps()), static_cast<long long>(upper_->bps()),
         static_cast<long long>(lower_->bps()));
}

void LinkCapacityEvaluator::MayResetCapacity(Bitrate rate) {
  if (estimateKbps_ && (!upper_ || rate > *upper_)) {
    estimateKbps_.reset();
    upper_.reset();
    lower_.reset();
    CC_LOG(logTrace_, CC_LOG_INFO, "Reset link capacity: curBitrate %lld", static_cast<long long>(rate.bps()));
  }
}

bool LinkCapacityEvaluator::IsInSafeZone(Bitrate rate) const {
  if (!estimateKbps_ || (lower_ && rate < *lower_)) return true;
  return upper_ && rate > *upper_;
}

Bitrate LinkCapacityEvaluator::GetLinkCapacity() const {
  if (!estimateKbps_) return Bitrate::Zero();
  return Bitrate::Bps(static_cast<int64_t>(*estimateKbps_) * 1000);
}

// ----------------------------------------------------------- rate adjuster

std::unique_ptr<RateAdjuster::RateStrategy> RateAdjuster::RateStrategy::Create(RateAdjustStategy state,
                                                                             std::shared_ptr<LogTrace> log,
                                                                             Bitrate current,
                                                                             LinkCapacityEvaluator* capacity,
                                                                             double coefficient) {
  switch (state) {
    case kDecrease: return std::make_unique<DecreaseStrategy>(std::move(log), current, capacity, coefficient);
    case kIncrease: return std::make_unique<IncreaseStrategy>(std::move(log), current, capacity, coefficient);
    default: return std::make_unique<HoldStrategy>(std::move(log), current, capacity, coefficient);
  }
}

Bitrate RateAdjuster::HoldStrategy::CalcRate(Bitrate throughput, TimeInterval) {
  CC_LOG(log_, CC_LOG_DEBUG, "Hold bitrate: current %llu, throught %llu",
         static_cast<unsigned long long>(current_.bps()), static_cast<unsigned long long>(throughput.bps()));
  return current_;
}

Bitrate RateAdjuster::DecreaseStrategy::CalcRate(Bitrate throughput, TimeInterval) {
  Bitrate next = ScaleRate(throughput, coefficient_);
  if (current_ < next && capacity_->IsValidCapacity()) next = ScaleRate(capacity_->GetLinkCapacity(), coefficient_);
  const Bitrate result = Min(next, current_);
  CC_LOG(log_, CC_LOG_INFO, "Drop bitrate: current %llu, new %llu, throught %llu",
         static_cast<unsigned long long>(current_.bps()), static_cast<unsigned long long>(result.bps()),
         static_cast<unsigned long long>(throughput.bps()));
  return result;
}

Bitrate RateAdjuster::IncreaseStrategy::MultiIncreaseRate(TimeInterval elapsed, Bitrate rate, double perSecond) {
  double s = static_cast<double>(elapsed.us()) / 1000000.0;
  if (std::isnan(s) || s > 1.0) s = 1.0;
  const Bitrate inc = ScaleRate(rate, std::pow(perSecond, s) - 1);
  return Max(inc, Bitrate::Bps(1000));
}

Bitrate RateAdjuster::IncreaseStrategy::AdditiveIncreaseRate(TimeInterval elapsed) const {
  const double s = static_cast<double>(elapsed.us()) / 1000000.0;
  return ScaleRate(Bitrate::Bps(50000), s);
}

Bitrate RateAdjuster::IncreaseStrategy::CalcRate(Bitrate throughput, TimeInterval elapsed) {
  const Bitrate cap = throughput.IsPlusInfinity() ? throughput : ScaleRate(throughput, 1.5) + Bitrate::Bps(10000);
  if (current_ > cap) return current_;
  // The coefficient is the climb per second: the take-up while the delay
  // is quiet, the slow climb once it rises.  Near the capacity last
  // measured (the link was full there) the take-up is the slow climb and
  // the slow climb additive.
  Bitrate inc = MultiIncreaseRate(elapsed, current_, coefficient_);
  const bool safe = capacity_->IsInSafeZone(current_);
  if (!safe) {
    inc = Min(inc, coefficient_ <= kSlowClimbPerSecond ? AdditiveIncreaseRate(elapsed)
                                                       : MultiIncreaseRate(elapsed, current_, kSlowClimbPerSecond));
  }
  const Bitrate next = current_ + inc;
  CC_LOG(log_, CC_LOG_INFO, "Increase bitrate: current %llu, new %llu, throughput %llu, isSafeZone %d",
         static_cast<unsigned long long>(current_.bps()), static_cast<unsigned long long>(next.bps()),
         static_cast<unsigned long long>(throughput.bps()), safe ? 1 : 0);
  return Min(next, cap);
}

void RateAdjuster::SetStartBitrate(Bitrate rate) {
  current_ = throughput_ = rate;
  CC_LOG(logTrace_, CC_LOG_INFO, "start %lld", static_cast<long long>(rate.bps()));
}

void RateAdjuster::SetMinBitrate(Bitrate rate) {
  minimum_ = rate;
  current_ = Max(current_, rate);
  CC_LOG(logTrace_, CC_LOG_INFO, "min %lld, cur %lld", static_cast<long long>(rate.bps()),
         static_cast<long long>(current_.bps()));
}

void RateAdjuster::SetCurBitrate(Bitrate rate, Timestamp now) {
  const Bitrate last = current_;
  current_ = Max(rate, minimum_);
  lastChange_ = now;
  CC_LOG(logTrace_, CC_LOG_INFO, "cur: last %lld, now %lld", static_cast<long long>(last.bps()),
         static_cast<long long>(current_.bps()));
}

void RateAdjuster::SetRtt(TimeInterval rtt) {
  rtt_ = rtt;
  CC_LOG(logTrace_, CC_LOG_INFO, "rtt %lld", static_cast<long long>(MsOf(rtt)));
}

bool RateAdjuster::IsReadyToReduce(Timestamp now, Bitrate base) const {
  const TimeInterval window = Min(Max(rtt_, TimeInterval::Micros(10000)), TimeInterval::Micros(200000));
  const TimeInterval elapsed = lastChange_.IsMinusInfinity() ? TimeInterval::PlusInfinity() : now - lastChange_;
  if (elapsed > window || inIncrease_) return true;
  return base < ScaleRate(current_, 0.5);
}

void RateAdjuster::UpdateAdjustStrategy(BandwidthUsageState state, Timestamp now) {
  if (state == kBwOveruse) {
    strategy_ = kDecrease;
  } else if (state == kBwUnderuse) {
    strategy_ = kHold;
  } else if (strategy_ == kHold) {
    lastChange_ = now;
    strategy_ = kIncrease;
  }
}

Bitrate RateAdjuster::CalcNextRate(Timestamp now, BandwidthUsageState state, std::optional<Bitrate> throughput,
                                   double coefficient) {
  if (!capacity_.HasLog()) capacity_.RegLogTrace(logTrace_);
  const Bitrate tp = throughput ? *throughput : throughput_;
  throughput_ = tp;
  UpdateAdjustStrategy(state, now);
  if (state == kBwUnderuse || strategy_ == kHold) return current_;
  if (strategy_ == kIncrease) capacity_.MayResetCapacity(current_);
  const TimeInterval elapsed = lastChange_.IsInfinite() ? TimeInterval::Micros(1000000) : now - lastChange_;
  Bitrate next = RateStrategy::Create(strategy_, logTrace_, current_, &capacity_, coefficient)->CalcRate(tp, elapsed);
  if (strategy_ == kIncrease && next > current_) {
    // At least kAdditiveClimbBps more each second: a purely multiplicative
    // climb keeps the ratio of two flows' rates, so a small flow cut beside
    // a large one would stay small; this lets it catch up.  Less near the
    // capacity last measured, where the link was full.
    const double s = std::min(static_cast<double>(elapsed.us()) / 1e6, 1.0);
    const double perSecond = capacity_.IsInSafeZone(current_) ? kAdditiveClimbBps : kAdditiveNearCapacityBps;
    const Bitrate additive = Bitrate::Bps(static_cast<int64_t>(perSecond * s));
    const Bitrate cap = tp.IsPlusInfinity() ? tp : ScaleRate(tp, 1.5) + Bitrate::Bps(10000);
    next = Max(next, Min(current_ + additive, cap));
  }
  current_ = Max(Max(next, ScaleRate(current_, 0.5)), minimum_);
  if (strategy_ == kDecrease) {
    if (lastStepIncrease_) capacity_.OnOveruseState(tp);
    strategy_ = kHold;
  }
  lastStepIncrease_ = strategy_ == kIncrease;
  lastChange_ = now;
  inIncrease_ = strategy_ == kIncrease;
  return current_;
}

// ---------------------------------------------------------------- estimator

void DelayBasedEstimator::ShareLog() {
  if (!adjuster_.HasLog()) adjuster_.RegLogTrace(logTrace_);
}

void DelayBasedEstimator::SetStartBitrate(Bitrate rate) {
  ShareLog();
  adjuster_.SetStartBitrate(rate);
}

void DelayBasedEstimator::SetMinBitrate(Bitrate rate) {
  ShareLog();
  adjuster_.SetMinBitrate(rate);
}

void DelayBasedEstimator::OnRttUpdated(TimeInterval rtt) {
  ShareLog();
  adjuster_.SetRtt(rtt);
}

Bitrate DelayBasedEstimator::GetBaseThroughput(std::optional<Bitrate> ack, bool inAlr, bool lossHigh) const {
  if (inAlr && !lossHigh && (!flexible_ || !ack || *ack <= Bitrate::Bps(63999))) return lastEstimate_;
  return ack ? *ack : lastEstimate_;
}

double DelayBasedEstimator::CheckAjustCoeff(Bitrate base, Bitrate ackOrZero) const {
  if (!flexible_) return 0.85;
  return (base == ackOrZero && lossRate_ > 0.1) ? 1.0 : 0.85;
}

// The climb per second: 8 % while the delay rises; while it stays quiet, a
// take-up that doubles its gain each quiet second (8 %, 16 %, 32 %, ...) up
// to twice a second, so that the rate creeps near a link it just filled
// and is back on a freed one within seconds.
double DelayBasedEstimator::Climb(BandwidthUsageState state, Timestamp now) {
  const bool quiet = state == kBwNormal && std::max(GetAccDelta(), DelayAboveFloor()) < kQuietDelayMs;
  if (!quiet || quietSince_.IsInfinite() || !now.IsFinite()) {
    quietSince_ = now;
    lastClimb_ = kSlowClimbPerSecond;
    return lastClimb_;
  }
  const double seconds = static_cast<double>((now - quietSince_).us()) / 1e6;
  lastClimb_ = std::min(kMaxTakeUpPerSecond, 1 + (kSlowClimbPerSecond - 1) * std::pow(2.0, seconds));
  return lastClimb_;
}

std::pair<DelayBasedResult, bool> DelayBasedEstimator::EstimateBitrate(BandwidthUsageState state, bool inAlr,
                                                                       std::optional<Bitrate> ack,
                                                                       std::optional<Bitrate> percept,
                                                                       Timestamp now,
                                                                       std::optional<Bitrate> recentAck) {
  ShareLog();
  const bool lossHigh = lossRate_ >= 0.1 && ack.has_value();
  // Held back by the link, the sender is not application-limited whatever it writes.
  const bool heldBack = kHeldBackRule && heldBack_ && state == kBwOveruse && ack.has_value();
  const bool heldFromAlr = heldBack && inAlr;
  if (heldBack) inAlr = false;
  if (state == kBwOveruse && inAlr && !overuseSeen_) return {DelayBasedResult(), false};
  bool lossForced = false;
  if (inAlr && !now.IsPlusInfinity() && !lastOveruseTime_.IsMinusInfinity() &&
      (now.IsMinusInfinity() || lastOveruseTime_.IsPlusInfinity() || (now - lastOveruseTime_).us() <= 1000000) &&
      lossRate_ >= 0.1) {
    lossForced = ack.has_value();
    if (ack) state = kBwOveruse;
  }
  const long long ackBps = ack ? static_cast<long long>(ack->bps()) : 0;
  DelayBasedResult r;
  if (percept && (state != kBwOveruse || (inAlr && !lossHigh))) {
    CC_LOG(logTrace_, CC_LOG_INFO, "use percept %lld, state %d, loss %f, throughput %lld",
           static_cast<long long>(percept->bps()), static_cast<int>(state), lossRate_, ackBps);
    adjuster_.SetCurBitrate(*percept, now);
    r.updated = true;
    r.target = *percept;
    r.probe = true;
    return {r, lossForced};
  }
  if (state != kBwOveruse) {
    CC_LOG(logTrace_, CC_LOG_INFO, "no overuse and no percept, state %d, throughput %lld", static_cast<int>(state),
           ackBps);
    // The climb stays within 1.5 x what the link delivered. The receive
    // rate averages over up to 1.5 s, so while a sender filling its rate
    // climbs it trails that rate by most of a second, and the bound, not
    // the take-up, sets the climb (1.6 x a second where the take-up gives
    // 2): against the rate delivered just now as well.
    std::optional<Bitrate> delivered = ack;
    if (!inAlr && ack && recentAck && *recentAck > *ack) delivered = recentAck;
    r.updated = true;
    r.target = adjuster_.CalcNextRate(now, state, delivered, Climb(state, now));
    r.recoverd = true;
    return {r, lossForced};
  }
  if (!inAlr && !ack) {
    CC_LOG(logTrace_, CC_LOG_INFO, "no alr overuse and no throughput, last bitrate %lld",
           static_cast<long long>(lastEstimate_.bps()));
    adjuster_.SetCurBitrate(ScaleRate(lastEstimate_, 0.5), now);
    r.updated = true;
    r.target = adjuster_.GetBitrate();
    return {r, lossForced};
  }
  // Application-limited: in ALR now, or still delivering well below the
  // estimate after being in ALR within the last 5 s (after the bound the
  // ALR finder takes a second or more to see the ALR again) or after
  // writing below its rate when this overuse began.  The latter is taken
  // at the start, before a growing queue can hold a full sender back: a
  // small flow beside a bulk one, cut below what it writes, would build a
  // send backlog of seconds.
  if (inAlr) lastAlr_ = now;
  const bool recentAlr = lastAlr_.IsFinite() && now.IsFinite() && (now - lastAlr_).us() <= kRecentAlrUs;
  const bool wellBelow = ack && *ack < ScaleRate(adjuster_.GetBitrate(), 0.8);
  const bool appLimited = !heldBack && (inAlr || ((recentAlr || episodeUnderUse_) && wellBelow));
  if (appLimited && ack && (!lossHigh || (kSmallFlowRules && wellBelow))) {
    // Writing below its rate, the sender is not what fills the queue: a cut
    // to a share of what it delivered would take the rate under what the
    // application writes (and, with every packet lost on the way counted
    // out of the delivered rate, again at each overuse).  It keeps its
    // estimate, bounded by the climb's own limit over what it delivered.
    // So also when the loss is high, as long as it delivers well below its
    // rate: a random loss of 10 % would otherwise cut it to 0.9 of what it
    // writes at every overuse, and the loss-based target still answers the
    // loss.
    const Bitrate current = adjuster_.GetBitrate();
    const Bitrate bound = Min(current, ScaleRate(*ack, 1.5) + Bitrate::Bps(10000));
    CC_LOG(logTrace_, CC_LOG_INFO, "overuse alr, throughput %lld, keep %lld of %lld", ackBps,
           static_cast<long long>(bound.bps()), static_cast<long long>(current.bps()));
    if (bound < current) adjuster_.SetCurBitrate(bound, now);
    r.updated = true;
    r.target = adjuster_.GetBitrate();
    r.backoff = r.target < current;
    return {r, lossForced};
  }
  Bitrate base = GetBaseThroughput(ack, inAlr, lossHigh);
  // The receive rate averages over up to 1.5 s: after the link narrows it
  // stays above the new capacity for a second, and a cut to a share of it
  // leaves the queue full.  A sender filling the link whose recent rate is
  // well below its own (the link narrowed) takes the recent rate; after a
  // cut the recent rate is its own again, and the cuts do not compound.
  if (!inAlr && ack && recentAck && *recentAck < base && *recentAck < ScaleRate(adjuster_.GetBitrate(), 0.85))
    base = *recentAck;
  // The other way round after a climb: the average trails the rate the
  // link carries now, and a cut to a share of it goes far below the link
  // (to 0.6 of it after a climb to a raised capacity), to climb back for
  // seconds. A sender filling its rate, overusing, delivers the link.
  if (!inAlr && ack && recentAck && base == *ack && *recentAck > base) base = *recentAck;
  if (adjuster_.IsReadyToReduce(now, base)) {
    CC_LOG(logTrace_, CC_LOG_INFO, "overuse alr %d, lost %f, throughput %lld, last %lld, based %lld", inAlr ? 1 : 0,
           lossRate_, ackBps, static_cast<long long>(lastEstimate_.bps()), static_cast<long long>(base.bps()));
    const double coefficient = CheckAjustCoeff(base, ack ? *ack : Bitrate::Zero());
    r.updated = true;
    r.target = adjuster_.CalcNextRate(now, kBwOveruse, base, coefficient);
    // Held back after writing below its rate, what arrives now is the
    // link: the cut goes under it at once, not by halves while the queue
    // keeps growing (a sender filling its rate is cut as before).
    if (heldFromAlr && recentAck && ScaleRate(*recentAck, coefficient) < r.target) {
      adjuster_.SetCurBitrate(Max(ScaleRate(*recentAck, coefficient), adjuster_.Minimum()), now);
      r.target = adjuster_.GetBitrate();
    }
    r.backoff = inAlr;
    return {r, lossForced};
  }
  return {r, lossForced};
}

DelayBasedResult DelayBasedEstimator::InputFeedbackReport(const TransmitPacketsBackrprt& report, bool inAlr,
                                                          std::optional<Bitrate> ack,
                                                          std::optional<Bitrate> percept,
                                                          std::optional<Bitrate> recentAck) {
  if (report.receivedPackets.empty()) return DelayBasedResult();
  ShareLog();
  const BandwidthUsageState previous = trend_ ? trend_->State() : kBwCurrent;
  if (lastReportTime_.IsInfinite() || report.time.IsPlusInfinity() ||
      (report.time - lastReportTime_).us() > kTrendResetGapUs) {
    CC_LOG(logTrace_, CC_LOG_WARN, "The trend evaluator has been reset");
    trend_ = std::make_unique<TrendEvaluator>();
    trend_->RegLogTrace(logTrace_);
    trend_->SetEnableAntiNonConDelay(antiNonConDelay_);
  }
  lastReportTime_ = report.time;
  auto [state, backToNormal] = trend_->InputFeedbackReport(report, previous);
  // A full queue holds the delay flat, so its trend says nothing; kept this
  // far above its floor while still above its baseline, the delay is a
  // standing queue, and that is an overuse (the floor forgets a longer path
  // after 10 s).
  if (state == kBwNormal && trend_->DelayAboveFloor() > kStandingQueueMs && trend_->GetAccDelta() > kQuietDelayMs)
    state = kBwOveruse;
  if (state == kBwOveruse && lastState_ != kBwOveruse) episodeUnderUse_ = underUsing_;
  auto [result, lossForced] = EstimateBitrate(state, inAlr, ack, percept, report.time, recentAck);
  if (state != kBwNormal) Climb(state, report.time);  // no take-up after an overuse or underuse
  if (state == kBwOveruse && !lossForced) {
    overuseSeen_ = true;
    lastOveruseTime_ = report.time;
  }
  const bool recoverd = backToNormal && result.recoverd;
  if ((result.updated && result.target != lastEstimate_) || result.probe != lastResult_.probe ||
      recoverd != lastResult_.recoverd || result.backoff != lastResult_.backoff || state != lastState_) {
    if (result.updated) lastEstimate_ = result.target;
    lastState_ = state;
    lastResult_ = result;
    lastResult_.recoverd = recoverd;
    CC_LOG(logTrace_, CC_LOG_NOTICE,
           "The estimate bitrate %lld, state %d, alr %d, recoverd %d, backoff %d, throughput %lld, percept %lld",
           static_cast<long long>(lastEstimate_.bps()), static_cast<int>(state), inAlr ? 1 : 0, recoverd ? 1 : 0,
           result.backoff ? 1 : 0, ack ? static_cast<long long>(ack->bps()) : 0LL,
           percept ? static_cast<long long>(percept->bps()) : 0LL);
  }
  result.recoverd = recoverd;
  return result;
}

}  // namespace cc
