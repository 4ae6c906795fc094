/*
 * Merges a delay-based estimate and a loss-based target into one published rate. A feedback report
 * gives a receive rate and perhaps a probe result; both go into the delay-based estimator, whose
 * result then feeds lossBased_, and the target read from there is the one published. Sent packets,
 * feedback, timer ticks and route changes can each publish, through MaybeFiringOnNetworkChanged,
 * which leaves the update empty when the target has not moved. Published targets also go to the
 * application-limited region finder and the probe generator, so these work with the rate the
 * caller sees.
 */
#include "network_operator.h"

#include <cmath>
#include <numeric>

namespace cc {

namespace {
// Lowest minimum in use, whatever the configuration asks for.
constexpr int64_t kMinRateBps = 16384;
constexpr int64_t kIntervalUs = 25000;
// Number of reports whose largest RTT enters the mean.
constexpr size_t kRttWindow = 32;
constexpr double kMaxProbeDelayMs = 400;
constexpr int64_t kRecentAckUs = 500000;  // the receive rate an overuse cut may take
constexpr int64_t kRecentSentUs = 500000;  // the send rate that tells an under-using sender
}  // namespace

// The constraints are only stored here; the first OnProcessInterval applies them.
CCNetworkOperator::CCNetworkOperator(TargetRateConstraints constraints, std::shared_ptr<LogTrace> log)
    : initial_(constraints), log_(std::move(log)) {
  generator_ = std::make_unique<PerceptClusterGenerator>();
  generator_->RegLogTrace(log_);
  alr_ = std::make_unique<AlrFinder>();
  alr_->RegLogTrace(log_);
  recvTracker_ = std::make_unique<GetClientRecvInfo>();
  recvTracker_->RegLogTrace(log_);
  delayBased_ = std::make_unique<DelayBasedEstimator>();
  delayBased_->RegLogTrace(log_);
  delayBased_->SetMinBitrate(Bitrate::Bps(kMinRateBps));
  lossBased_ = std::make_unique<BwEstimationSender>();
  lossBased_->RegLogTrace(log_);
  probeHandler_ = std::make_unique<PerceptFeedbackHandler>();
  probeHandler_->RegLogTrace(log_);
}

CCNetworkOperator::~CCNetworkOperator() {
  recvTracker_.reset();
  delayBased_.reset();
  probeHandler_.reset();
  alr_.reset();
  lossBased_.reset();
  generator_.reset();
}

void CCNetworkOperator::SetPerceptClusterConsumer(std::shared_ptr<PerceptClusterConsumer> consumer) {
  generator_->SetPerceptClusterConsumer(std::move(consumer));
}

void CCNetworkOperator::ResetConstraints(const TargetRateConstraints& c) {
  minTarget_ = c.minRate.value_or(Bitrate::Zero());
  maxDataRate_ = c.maxRate.value_or(Bitrate::PlusInfinity());
  startingRate_ = c.startRate;
  CC_LOG(log_, CC_LOG_INFO, "set new configs with minTargetrate=%llu, maxDataRate=%llu",
         static_cast<unsigned long long>(minTarget_.bps()), static_cast<unsigned long long>(maxDataRate_.bps()));
  if (startingRate_)
    CC_LOG(log_, CC_LOG_INFO, "and with starting rate=%llu", static_cast<unsigned long long>(startingRate_->bps()));
  // The minimum is settled first because the maximum and the start rate are raised to it. With no
  // pacing floor, a minimum of 0, a maximum of 10000 bps and a start of 5000 bps all end up at
  // 16384.
  effectiveMin_ = Max(Max(minTarget_, Bitrate::Bps(kMinRateBps)), pacingFloor_);
  if (maxDataRate_ < effectiveMin_) maxDataRate_ = effectiveMin_;
  if (startingRate_ && *startingRate_ < effectiveMin_) {
    CC_LOG(log_, CC_LOG_WARN, "start bitrate smaller than min bitrate");
    startingRate_ = effectiveMin_;
  }
  lossBased_->SetBrs(startingRate_, effectiveMin_, maxDataRate_, c.atTime);
  if (startingRate_) delayBased_->SetStartBitrate(*startingRate_);
  // Needed after a route change too, since the delay-based estimator is then a new object without
  // the configured minimum.
  delayBased_->SetMinBitrate(effectiveMin_);
  generator_->Init(c.startRate.value_or(Bitrate::Bps(kMinRateBps)), c.maxRate.value_or(Bitrate::PlusInfinity()),
                   c.atTime);
}

void CCNetworkOperator::MaybeFiringOnNetworkChanged(NetworkCtontrollerUpdate& update, Timestamp now) {
  const Bitrate target = lossBased_->GetTargetRate();
  // An unchanged target returns with the update empty, so the caller keeps its rates and the
  // generator is not told again.
  if (lastTarget_ && *lastTarget_ == target) return;
  lastTarget_ = target;
  alr_->SetTargetByteRate(target);
  update.targetRate = target;
  update.pacingRate = Max(target, pacingFloor_);
  generator_->SetBitrate(target, now);
  CC_LOG(log_, CC_LOG_INFO, "attime = %llu, targetRate = %llu, dataRate = %lld",
         static_cast<unsigned long long>(MsOf(now)), static_cast<unsigned long long>(target.bps()),
         static_cast<long long>(update.pacingRate->bps()));
}

NetworkCtontrollerUpdate CCNetworkOperator::OnProcessInterval(Timestamp now) {
  NetworkCtontrollerUpdate update;
  if (!constraintsApplied_) {
    constraintsApplied_ = true;
    ResetConstraints(initial_);
    lastInterval_ = now;
    // A packet or feedback may have published a target before this first tick. If the constraints
    // leave it unchanged, the publishing step below stays silent, so the pacing rate is given
    // here.
    if (lastTarget_) update.pacingRate = Max(*lastTarget_, pacingFloor_);
  } else {
    bool run = now.IsPlusInfinity() || lastInterval_.IsMinusInfinity();
    // This gate has its own clock, apart from the controller's. A finite time less than 25 ms
    // after the last run returns an empty update.
    if (!run && now.IsFinite() && lastInterval_.IsFinite()) run = (now - lastInterval_).us() >= kIntervalUs;
    if (!run) return update;
    lastInterval_ = now;
  }
  // The order matters: the loss side first takes in the time passed, then the generator gets the
  // idle state and send rate it works from, and the target is published last.
  lossBased_->UpdateEstmtBasedOnIsGetFeedback(now);
  generator_->SetAlrStartTime(alr_->GetAlrStartTime(), now);
  generator_->SetSentRate(RecentSendBitrate(now));
  generator_->OnProcessInterval(now);
  MaybeFiringOnNetworkChanged(update, now);
  return update;
}

void CCNetworkOperator::PruneSent(Timestamp now) {
  // Entries exactly 500 ms old stay. The byte sum must change with the queue, or RecentSendBitrate
  // drifts.
  while (!recentSent_.empty() && (now - recentSent_.front().first).us() > kRecentSentUs) {
    recentSentBytes_ -= recentSent_.front().second;
    recentSent_.pop_front();
  }
}

std::optional<Bitrate> CCNetworkOperator::RecentSendBitrate(Timestamp now) {
  // No rate is given until 500 ms after the first counted packet, as a part-filled window would
  // read too low. After that, a silent sender gives 0, not an empty result.
  if (!now.IsFinite() || !firstSent_.IsFinite() || (now - firstSent_).us() < kRecentSentUs) return std::nullopt;
  PruneSent(now);
  // 62500 bytes in the window give 62500 * 8 * 1000000 / 500000 = 1000000 bps.
  return Bitrate::Bps(recentSentBytes_ * 8 * 1000000 / kRecentSentUs);
}

NetworkCtontrollerUpdate CCNetworkOperator::OnSentPkt(const SentPacketResult& packet) {
  // The media builds judge what the application writes: a probe's padding is not.
  const bool counted = kSmallFlowRules || packet.perceptInfo.clusterId == -1;
  // Only the send-rate window skips uncounted packets; the calls below see every packet, probes
  // included.
  if ((kSmallFlowRules || kBurstAwareProbes || kHeldBackRule) && counted && packet.sendTime.IsFinite()) {
    if (!firstSent_.IsFinite()) firstSent_ = packet.sendTime;
    recentSent_.emplace_back(packet.sendTime, packet.size.bytes());
    recentSentBytes_ += packet.size.bytes();
    PruneSent(packet.sendTime);
  }
  alr_->OnBytesSent(packet.size.bytes(), packet.sendTime);
  lossBased_->OnSentPkt(packet);
  generator_->OnSentPkt(packet.sendTime);
  NetworkCtontrollerUpdate update;
  MaybeFiringOnNetworkChanged(update, packet.sendTime);
  return update;
}

void CCNetworkOperator::UpdateQosStatistics(const QosStatistics& stats, Timestamp reportTime) {
  const float change = stats.lossRate - lastLossRate_;
  // A steady loss rate is passed on about once a second, a changed one at once. At a constant
  // 0.02, reports within the second are held back, but a step to 0.03 goes through and restarts
  // the second.
  if (reportTime > nextLossUpdate_ || std::fabs(static_cast<double>(change)) > 1e-6) {
    nextLossUpdate_ = reportTime + TimeInterval::Micros(1000000);
    lossBased_->UpdateLostRate(stats.lossRate, reportTime);
    delayBased_->OnLostRateUpdated(stats.lossRate);
  }
  lastLossRate_ = stats.lossRate;
  generator_->UpdateQosStatistics(stats, reportTime);
  probeHandler_->UpdateDisorderTime(stats.disorderTime, reportTime);
  if (stats.maxRtt.IsFinite()) {
    rttWindow_.push_back(stats.maxRtt.RoundedMs());
    if (rttWindow_.size() > kRttWindow) rttWindow_.pop_front();
    lossBased_->UpdateSpreadRtt(reportTime, stats.minRtt);
  }
  if (!rttWindow_.empty()) {
    // The mean is cut to whole milliseconds: 40 and 41 give 81 / 2 = 40, passed on as 40000 us. A
    // report without a finite RTT passes the old mean again.
    const int64_t sum = std::accumulate(rttWindow_.begin(), rttWindow_.end(), int64_t{0});
    delayBased_->OnRttUpdated(TimeInterval::Micros(sum / static_cast<int64_t>(rttWindow_.size()) * 1000));
  }
  if (stats.minCorrectedRtt.IsFinite()) lossBased_->UpdateRTT(stats.minCorrectedRtt);
}

// Turns one report into a delay-based result. The probe estimate goes through several bounds on
// the way, each working on the outcome of the one before, so their order counts.
void CCNetworkOperator::ProcessBackrprt(const TransmitPacketsBackrprt& report, DelayBasedResult& result,
                                        std::optional<int64_t> alrStartMs) {
  recvTracker_->ResolveClientFeedbackData(report.receivedPackets);
  const std::optional<Bitrate> ack = recvTracker_->GetClientReceiveBitrate();
  if (ack) CC_LOG(log_, CC_LOG_INFO, "show ack bitrate %llu", static_cast<unsigned long long>(ack->bps()));
  // Set even when empty, which clears the earlier receive rate.
  lossBased_->SetAcknwldgdRate(ack);
  probeHandler_->IncomingPacketBackreport(report);
  std::optional<Bitrate> percept = probeHandler_->GetAndResetPerceptEstimateBr();
  if (percept) CC_LOG(log_, CC_LOG_INFO, "show percept biterate %llu", static_cast<unsigned long long>(percept->bps()));
  if (percept) generator_->SetProbeHeldBack(probeHandler_->EstimateSaturated());
  if (percept && ack) {
    // Keeps a low probe from cutting too deep. With an estimate of 1000 kbps and a receive rate of
    // 800, the floor is min(1000, 680) = 680, so a probe of 500 counts as 680. A receive rate of
    // 2000 gives a floor of 1000, not 1700.
    const Bitrate floor = Min(delayBased_->GetEstimateBitrate(), ScaleRate(*ack, 0.85));
    percept = Max(*percept, floor);
  }
  // A probe the link did not hold back measured the sender, not the link
  // (an application writing little, a cluster the pacer spread): it may
  // raise the estimate, never lower it.
  if (percept && !probeHandler_->EstimateSaturated()) percept = Max(*percept, delayBased_->GetEstimateBitrate());
  // A short cluster passes a token bucket at wire speed. A sender that
  // fills its rate tests a raise at once; one writing below it (or not yet
  // known to fill it) does not, so for it a probe above the estimate counts
  // only for what it carried beyond a plausible burst.
  if (percept && kBurstAwareProbes && *percept > delayBased_->GetEstimateBitrate()) {
    const std::optional<Bitrate> sent = RecentSendBitrate(report.time);
    const Bitrate rate = lastTarget_ ? Min(*lastTarget_, delayBased_->GetEstimateBitrate())
                                     : delayBased_->GetEstimateBitrate();
    // Take a target of 1000 kbps, an estimate of 1200 and a send rate of 700, which is below 800.
    // A probe of 3000 with a burst-free value of 1500 then counts as 1500; with a burst-free value
    // of 900 it falls back to 1200, the estimate.
    if (alrStartMs.has_value() || !sent || *sent < ScaleRate(rate, 0.8))
      percept = Max(delayBased_->GetEstimateBitrate(), Min(*percept, probeHandler_->EstimateBurstFree()));
  }
  const std::optional<Bitrate> recentAck = recvTracker_->GetRecentReceiveBitrate(TimeInterval::Micros(kRecentAckUs));
  if (kSmallFlowRules) {
    const std::optional<Bitrate> sent = RecentSendBitrate(report.time);
    // Against the published target: that is the rate the pacer sends at.
    const Bitrate rate = lastTarget_ ? Min(*lastTarget_, delayBased_->GetEstimateBitrate())
                                     : delayBased_->GetEstimateBitrate();
    // An unknown send rate counts as not under-using here, whereas the probe check above treats it
    // as not filling the rate.
    delayBased_->SetUnderUsing(sent && *sent < ScaleRate(rate, 0.8));
  }
  if (kHeldBackRule) {
    const std::optional<Bitrate> sent = RecentSendBitrate(report.time);
    // With 1000 kbps sent, receiving 800 sets this and receiving 900 does not. Either rate missing
    // clears it.
    delayBased_->SetHeldBack(sent && recentAck && *recentAck < ScaleRate(*sent, 0.85));
  }
  // The flags above have to be set before this call, which evaluates the report.
  result = delayBased_->InputFeedbackReport(report, alrStartMs.has_value(), ack, percept, recentAck);
  // Read after the report is evaluated, so the loss side climbs at the pace the delay side used
  // last.
  lossBased_->SetClimb(delayBased_->LastClimb(), kSmallFlowRules ? Bitrate::Bps(DelayBasedEstimator::kAdditiveClimbBps)
                                                                 : Bitrate::Zero());
}

NetworkCtontrollerUpdate CCNetworkOperator::OnTransmitPacketsFeedback(const TransmitPacketsBackrprt& report) {
  NetworkCtontrollerUpdate update;
  if (report.allPackets.empty()) return update;
  // Read once, so the estimator and the generator work from the same idle state throughout this
  // report.
  const std::optional<int64_t> alr = alr_->GetAlrStartTime();
  DelayBasedResult result;
  ProcessBackrprt(report, result, alr);
  if (result.updated) {
    CC_LOG(log_, CC_LOG_INFO, "delay base bitrate update, result is %llu",
           static_cast<unsigned long long>(result.target.bps()));
    // A probe result is also set as the send rate, ahead of the delay-based update; publishing
    // waits for both. Without an updated result nothing is published here, and a change from the
    // loss side waits for the next packet or tick.
    if (result.probe) lossBased_->SetSendBr(result.target, report.time);
    lossBased_->UpdateDelayBasedEstmt(report.time, result.target);
    MaybeFiringOnNetworkChanged(update, report.time);
  }
  // The order of the two calls differs on purpose of state: on recovery the generator has the
  // current idle start before QuickRecover, on backoff it still holds the earlier one.
  if (result.recoverd) {
    generator_->SetAlrStartTime(alr, report.time);
    generator_->QuickRecover(report.time);
  } else if (result.backoff) {
    generator_->QuickRecover(report.time);
    generator_->SetAlrStartTime(alr, report.time);
  }
#if !defined(CC_VARIANT_BEXIL)
  if (scene_ == CC_SCENE_0) {
    // A zero rate stands for no new delay-based result in this report.
    generator_->CheckLossCatchUp(result.updated ? result.target : Bitrate::Zero(), lossBased_->GetTargetRate(),
                                 report.time);
  }
#endif
  return update;
}

#if !defined(CC_VARIANT_BEXIL)
void CCNetworkOperator::UpdateScene(CC_SCENES scene) {
#if defined(CC_VARIANT_LSQUIC)
  // In this build anything but scene 1 counts as scene 0, so the warning branch below is not
  // reached.
  scene = scene == CC_SCENE_1 ? CC_SCENE_1 : CC_SCENE_0;
#endif
  if (scene == scene_) return;
  scene_ = scene;
  // Scenes 0 and 1 differ in two switches, which are set opposite to each other: dropping the
  // first loss and the flexible bandwidth adjustment.
  if (scene == CC_SCENE_0) {
    lossBased_->EnableDropFirstLoss(false);
    delayBased_->EnableAntiNonConDelay(true);
    delayBased_->EnalbeFlexibleBandwidthAdjust(true);
  } else if (scene == CC_SCENE_1) {
    lossBased_->EnableDropFirstLoss(true);
    delayBased_->EnableAntiNonConDelay(true);
    delayBased_->EnalbeFlexibleBandwidthAdjust(false);
  } else {
    CC_LOG(log_, CC_LOG_WARN, "undefined CC scenes");
  }
}

void CCNetworkOperator::PerceptToTargetrate(Timestamp now, Bitrate rate) {
#if defined(CC_VARIANT_LSQUIC)
  // This build waits for the first delay trend before it probes on request.
  if (!delayBased_->HasTrendEvaluator()) {
    CC_LOG(log_, CC_LOG_WARN, "there is too large catch in data link, cancel to percept! %f", 99999999.0);
    return;
  }
#endif
  const double delta = delayBased_->GetAccDelta();
  // A probe would add to a queue that is already long, so the request is refused above 400; at
  // exactly 400 it still goes through.
  if (delta > kMaxProbeDelayMs) {
    CC_LOG(log_, CC_LOG_WARN, "there is too large catch in data link, cancel to percept! %f", delta);
    return;
  }
  generator_->PerceptToTargetrate(now, rate);
}
#endif

NetworkCtontrollerUpdate CCNetworkOperator::OnNetworkRouteChange(const TargetRateConstraints& constraints) {
  // Before the first tick the stored constraints are replaced as well, or that tick would bring
  // back those of the old route.
  if (!constraintsApplied_) initial_ = constraints;
  probeHandler_ = std::make_unique<PerceptFeedbackHandler>();
  probeHandler_->RegLogTrace(log_);
  delayBased_ = std::make_unique<DelayBasedEstimator>();
  delayBased_->RegLogTrace(log_);
  lossBased_->OnRouteChangeReset();
  NetworkCtontrollerUpdate update;
  // Has to follow the rebuilding and the reset above, so that the start and minimum rates reach
  // the new estimator and the cleared loss state.
  ResetConstraints(constraints);
  // lastTarget_ survives the route change, so a target equal to the old one publishes nothing.
  MaybeFiringOnNetworkChanged(update, constraints.atTime);
  return update;
}

}  // namespace cc
