/*
 * Keeps a target send rate that loss reports raise or lower, capped by a configured maximum and
 * the latest delay-based estimate. A report enters at UpdateLostRate, which stores the loss and
 * starts the update: first the early-phase check, then the history of recent targets, then a raise
 * or a cut. New targets go through UpdateGoalBr, which applies the caps and feeds the link
 * capacity estimate; only the route-change reset writes the target directly. Apart from that path,
 * AlrFinder uses a byte budget to detect when much less is sent than the target allows.
 */
#include "loss_based.h"

#include <cmath>
#include <cstdlib>

namespace cc {

// Steps with the configured maximum: a maximum of 20 Mbps falls in the middle band and gives a
// threshold of 5 Mbps.
Bitrate AckRateThres(Bitrate rate) {
  if (rate >= Bitrate::Bps(50000000)) return Bitrate::Bps(10000000);
  if (rate >= Bitrate::Bps(10000000)) return Bitrate::Bps(5000000);
  return Bitrate::Bps(2500000);
}

// --------------------------------------------------------- capacity tracker

void LinkAbilityHunter::SetStartRate(Bitrate rate) {
  // Takes effect only before the first update; after that a start rate must not overwrite an
  // estimate built from measurements.
  if (lastUpdate_.IsInfinite()) estimate_ = static_cast<double>(rate.bps());
}

// Only a fall against the previous delay-based rate counts, and it can only lower the estimate:
// with 4 Mbps estimated, a fall from 5 to 3 Mbps gives 3 Mbps, while a rise changes nothing but
// lastDelayBased_.
void LinkAbilityHunter::UpdateEstmtBasedOnDelay(const UpdateDelayBasedEstmtParameter& p) {
  if (p.rate < lastDelayBased_) {
    estimate_ = std::min(estimate_, static_cast<double>(p.rate.bps()));
    lastUpdate_ = p.time;
  }
  lastDelayBased_ = p.rate;
}

void LinkAbilityHunter::OnRateUpdate(std::optional<Bitrate> ack, Bitrate target, Timestamp now) {
  if (!ack) return;
  // Limiting the sample to the target keeps an acknowledged rate above it from counting as extra
  // capacity.
  const double m = static_cast<double>(Min(*ack, target).bps());
  if (m > estimate_) {
    // With alpha left at 0, for want of two finite times, the estimate jumps straight to the
    // sample. With q = 1 alpha is about 0.37, so 1 Mbps and a sample of 2 Mbps give about 1.63
    // Mbps.
    float alpha = 0.0f;
    if (now.IsFinite() && lastUpdate_.IsFinite()) {
      const int64_t q = (now - lastUpdate_).us() / window_.us();
      alpha = std::exp(-static_cast<float>(q));
    }
    estimate_ = alpha * estimate_ + (1 - alpha) * m;
  }
  lastUpdate_ = now;
}

Bitrate LinkAbilityHunter::EstimateCap() const { return Bitrate::Bps(static_cast<int64_t>(estimate_)); }

TimeInterval RttBasedOnBackoff::CorrectRtt(Timestamp now) const {
  if (now.IsPlusInfinity() || lastPropagationRttUpdate.IsInfinite() || lastPacketSent.IsInfinite())
    return TimeInterval::PlusInfinity();
  const TimeInterval sinceUpdate = now - lastPropagationRttUpdate;
  const TimeInterval sinceSend = now - lastPacketSent;
  // The two ages share now, so it cancels out and idle time after the last send adds nothing. An
  // RTT of 50 ms updated at 1000 ms, with the last send at 1200 ms, gives 250 ms whenever it is
  // asked.
  return Max(sinceUpdate - sinceSend, TimeInterval::Zero()) + lastPropagationRtt;
}

// ------------------------------------------------------------ loss-based

void BwEstimationSender::ShareLog() {
  // Runs its body once, so RegLogTrace must be called on this object before the first SetBrs or
  // feedback update, or the helpers keep a null trace.
  if (logShared_) return;
  rttBackoff_.RegLogTrace(logTrace_);
  hunter_.RegLogTrace(logTrace_);
  logShared_ = true;
}

void BwEstimationSender::UpdateGoalBr(const UpdateGoalBrParameter& p) {
  // The caps come before the capacity update because the hunter limits its sample to the capped
  // target. A rate of 8 Mbps with a maximum of 10 and a delay limit of 6 becomes 6.
  target_ = Min(Min(p.rate, maxRate_), delayLimit_);
  if (ack_) hunter_.OnRateUpdate(ack_, target_, p.time);
}

void BwEstimationSender::SetBrs(std::optional<Bitrate> start, Bitrate min, Bitrate max, Timestamp now) {
  ShareLog();
  minRate_ = Max(min, Bitrate::Bps(16384));
  if (max >= Bitrate::Bps(1) && max.IsFinite()) {
    // A maximum below the minimum is lifted to it: 2 Mbps and 1 Mbps give a maximum of 2 Mbps.
    maxRate_ = Max(max, minRate_);
    ackThreshold_ = AckRateThres(maxRate_);
  } else {
    maxRate_ = Bitrate::Bps(1000000000);
    // An infinite threshold switches off the branches that use the acknowledged rate, since they
    // test IsFinite() first.
    ackThreshold_ = Bitrate::PlusInfinity();
  }
  CC_LOG(logTrace_, CC_LOG_INFO, "set minBitrate=%llu, maxBitrate=%llu", static_cast<unsigned long long>(min.bps()),
         static_cast<unsigned long long>(max.bps()));
  if (start) {
    // Must precede SetSendBr, which can feed the hunter a sample; once that has set its update
    // time, the start rate would be ignored.
    hunter_.SetStartRate(*start);
    SetSendBr(*start, now);
  }
}

void BwEstimationSender::SetSendBr(Bitrate rate, Timestamp now) {
  // Cleared first, or an old delay estimate would cap the newly set rate.
  delayLimit_ = Bitrate::PlusInfinity();
  UpdateGoalBr({rate, now});
  ResetPrepBrRecord();
}

void BwEstimationSender::ResetPrepBrRecord() {
  history_.clear();
  // Zero is not used as a base for growth: UpdatePrepBrRecord fills the minimum again before
  // IncreaseEstmt reads it.
  historyMin_ = Bitrate::Zero();
  historyMinTime_ = Timestamp::Micros(0);
}

void BwEstimationSender::UpdateDelayBasedEstmt(Timestamp now, Bitrate rate) {
  hunter_.UpdateEstmtBasedOnDelay({now, rate});
  // A zero rate means no delay limit. Otherwise the unchanged target is passed through the caps
  // again, so a lower limit cuts it at once, while a higher one does not raise it here.
  delayLimit_ = rate == Bitrate::Zero() ? Bitrate::PlusInfinity() : rate;
  UpdateGoalBr({target_, now});
}

void BwEstimationSender::UpdateLostRate(float loss, Timestamp now) {
  if (firstReport_.IsInfinite()) firstReport_ = now;
  // Has to run before lastFractionLoss_ is overwritten. That field is in 1/256 units, so 2.56 is 1
  // %: a loss of 0.05 after 0 sets the flag and is then stored as 12.8.
  if (loss > 0.01f && lastFractionLoss_ < 2.56f) losslessToLossy_ = true;
  lastFractionLoss_ = loss * 256;
  decreasedSinceLossReport_ = 0;
  lastLossReport_ = now;
  UpdateEstmtBasedOnIsGetFeedback(now);
}

bool BwEstimationSender::InEarlyPeriodUpdate(Timestamp now) {
  // Applies only until the first loss report. Up to then a finite delay limit above the target may
  // pull it up directly; true tells the caller to skip the loss step.
  if (firstReport_.IsFinite() || std::fabs(lastFractionLoss_) >= 1e-7f) return false;
  const Bitrate candidate = delayLimit_.IsFinite() ? Max(delayLimit_, target_) : target_;
  if (candidate == target_) return false;
  // Called before the target changes, so the history restarts from the old rate.
  CleanAndPushBitrateRecord(now);
  CC_LOG(logTrace_, CC_LOG_INFO, "update estimate in start phase with bitrate %llu",
         static_cast<unsigned long long>(candidate.bps()));
  UpdateGoalBr({candidate, now});
  return true;
}

bool BwEstimationSender::NotGetFeedBackUpdateBasedOnRtt(Timestamp now) {
  // The RTT limit is plus infinity in this system, so this never fires.
  return rttBackoff_.CorrectRtt(now) > rttBackoff_.rttLimit;
}

bool BwEstimationSender::NotGetFeedback(Timestamp now) {
  return InEarlyPeriodUpdate(now) || NotGetFeedBackUpdateBasedOnRtt(now);
}

void BwEstimationSender::CleanAndPushBitrateRecord(Timestamp now) {
  history_.clear();
  history_.push_back({now, target_});
  historyMin_ = target_;
  historyMinTime_ = now;
}

// Keeps the history sorted with rates rising from front to back, so the front is the minimum of
// the window. Rates 3, 5, 8 with a new target of 4 lose 8 and 5 from the back and become 3, 4; the
// minimum stays 3. Entries older than 999 ms leave from the front.
void BwEstimationSender::UpdatePrepBrRecord(Timestamp now) {
  bool removed = true;
  while (!history_.empty() && removed) {
    removed = false;
    if (history_.front().time + TimeInterval::Micros(999000) < now) {
      history_.pop_front();
      removed = true;
    }
    if (!history_.empty() && target_ <= history_.back().rate) {
      history_.pop_back();
      removed = true;
    }
  }
  history_.push_back({now, target_});
  historyMin_ = history_.front().rate;
  historyMinTime_ = history_.front().time;
}

void BwEstimationSender::UpdateEstmtBasedOnIsGetFeedback(Timestamp now) {
  ShareLog();
  if (NotGetFeedback(now)) return;
  // The history must be current before the loss step, which raises the target from historyMin_.
  UpdatePrepBrRecord(now);
  if (lastLossReport_.IsInfinite()) {
    CC_LOG(logTrace_, CC_LOG_INFO, "No feedback received");
  } else if (!now.IsPlusInfinity() && (now.IsMinusInfinity() || (now - lastLossReport_).us() <= 5999999) &&
             EstmtBaseOnValidLossPktRprt(now)) {
    return;
  }
  // Reached without a usable report, for example one 6 s old, or when the loss step returned
  // false; the same target goes through the current caps again.
  UpdateGoalBr({target_, now});
}

bool BwEstimationSender::EstmtBaseOnValidLossPktRprt(Timestamp now) {
  const float loss = lastFractionLoss_ / 256;
  if (dropFirstLoss_ && losslessToLossy_) {
    CC_LOG(logTrace_, CC_LOG_INFO, "drop when lossless to lossy, ackRate %lld, ackThreshold %lld",
           static_cast<long long>(ack_ ? MsOf(ack_->bps()) : 0), static_cast<long long>(MsOf(ackThreshold_.bps())));
    // The flag is used up even if no cut follows, so one change from lossless to lossy is handled
    // once. With 6 Mbps acknowledged and a threshold of 5 Mbps the target becomes 4.8 Mbps, unless
    // a cap is lower.
    losslessToLossy_ = false;
    if (ack_ && ackThreshold_.IsFinite() && *ack_ > ackThreshold_) {
      UpdateGoalBr({Min(Min(ScaleRate(*ack_, 0.8), maxRate_), delayLimit_), now});
      return true;
    }
    if (loss <= lossThreshold_) return false;
  }
  if (loss <= lossThreshold_) {
    UpdateGoalBr({IncreaseEstmt(), now});
    return true;
  }
  // One cut per loss report, and cuts lie at least an RTT plus 300 ms apart: 400 ms for an RTT of
  // 100 ms. Without this, repeated calls would cut again for the same loss.
  if (decreasedSinceLossReport_ > 0) return false;
  if (now - lastDecrease_ < lastRtt_ + TimeInterval::Micros(300000)) return false;
  UpdateGoalBr({DecreaseEstmt(now), now});
  return true;
}

// While the loss is low the target climbs on its one-second minimum as
// fast as the delay-based estimator climbs (SetClimb): 8 % while the delay
// rises, its take-up while the delay is quiet, and never less than its
// additive step.  A fixed 8 % would keep the target seconds behind a freed
// link, and a small flow cut beside a large one below what it writes.
Bitrate BwEstimationSender::IncreaseEstmt() {
  // Growth starts from the recent minimum, not from target_, so frequent calls do not compound.
  // With climb_ at 1.08, a minimum of 1,000,000 gives 1,090,000 bps if the additive step is below
  // 80,000.
  const Bitrate next = historyMin_.IsPlusInfinity()
                           ? historyMin_
                           : Max(ScaleRate(historyMin_, climb_), historyMin_ + additiveClimb_) + Bitrate::Bps(10000);
  CC_LOG(logTrace_, CC_LOG_DEBUG, "increase bitrate directly current target %llu, new bitrate %llu",
         static_cast<unsigned long long>(target_.bps()), static_cast<unsigned long long>(next.bps()));
  return next;
}

Bitrate BwEstimationSender::DecreaseEstmt(Timestamp now) {
  lastDecrease_ = now;
  // Equals 1 - loss / 2, as the stored loss is scaled by 256: 10 % is 25.6 and gives 0.95.
  const float factor = static_cast<float>(1.0 - 0.001953125 * static_cast<double>(lastFractionLoss_));
  Bitrate next = ScaleRate(target_, static_cast<double>(factor));
  if (dropFirstLoss_ && ack_ && ackThreshold_.IsFinite())
    next = ScaleRate(Max(*ack_, ackThreshold_), static_cast<double>(0.8f));
  // The rate derived from the acknowledged rate may exceed the target, and a decrease must never
  // raise it.
  next = Min(next, target_);
  decreasedSinceLossReport_ += 1;
  CC_LOG(logTrace_, CC_LOG_INFO,
         "current target %llu, last fraction loss %f, ackRate %lld(thres: %lld, enable %d), next %lld",
         static_cast<unsigned long long>(target_.bps()), static_cast<double>(lastFractionLoss_),
         static_cast<long long>(ack_ ? MsOf(ack_->bps()) : 0), static_cast<long long>(MsOf(ackThreshold_.bps())),
         dropFirstLoss_ ? 1 : 0, static_cast<long long>(MsOf(next.bps())));
  return next;
}

void BwEstimationSender::UpdateRTT(TimeInterval rtt) {
  // A zero or negative sample is ignored and the last RTT stays in use.
  if (rtt > TimeInterval::Zero()) lastRtt_ = rtt;
}

void BwEstimationSender::UpdateSpreadRtt(Timestamp now, TimeInterval rtt) {
  rttBackoff_.lastPropagationRttUpdate = now;
  rttBackoff_.lastPropagationRtt = rtt;
}

void BwEstimationSender::OnSentPkt(const SentPacketResult& packet) {
  // The first packet starts the RTT clock; while the update time is infinite CorrectRtt can only
  // return infinity.
  if (firstPacketPending_) {
    rttBackoff_.lastPropagationRttUpdate = packet.sendTime;
    rttBackoff_.lastPropagationRtt = TimeInterval::Zero();
    firstPacketPending_ = false;
  }
  rttBackoff_.lastPacketSent = packet.sendTime;
}

#if !defined(CC_VARIANT_BEXIL)
void BwEstimationSender::EnableDropFirstLoss(bool on) {
  dropFirstLoss_ = on;
  // Switch and threshold change together, because the loss step reads both.
  lossThreshold_ = on ? kLossThresholdDropFirst : kLossThresholdNoDrop;
}
#endif

void BwEstimationSender::OnRouteChangeReset() {
  target_ = Bitrate::Zero();
  historyMin_ = Bitrate::Zero();
  historyMinTime_ = Timestamp::Micros(0);
  minRate_ = Bitrate::Bps(16384);
  maxRate_ = Bitrate::Bps(1000000000);
  ackThreshold_ = Bitrate::PlusInfinity();
  delayLimit_ = Bitrate::PlusInfinity();
  lastRtt_ = TimeInterval::Zero();
  lastDecrease_ = Timestamp::MinusInfinity();
  // Together with the zero loss below, this reopens the early phase, so a delay limit can lift the
  // target again before the next report.
  firstReport_ = Timestamp::MinusInfinity();
  lastLossReport_ = Timestamp::MinusInfinity();
  decreasedSinceLossReport_ = 0;
  lastFractionLoss_ = 0;
}

// ---------------------------------------------------------------- ALR

void AlrFinder::SetTargetByteRate(Bitrate rate) {
  budgetRate_ = ScaleRate(rate, 0.8).bps();
  // Converts bits per second and microseconds to bytes: 1 Mbps gives a budget rate of 800,000, and
  // a 500,000 us window would allow 50,000 bytes. The 128-bit product avoids overflow.
  budgetLimit_ = static_cast<int64_t>(static_cast<__int128>(budgetRate_) * budgetWindowUs_ / 8000000);
  budget_ = std::min(std::max(budget_, -budgetLimit_), budgetLimit_);
}

void AlrFinder::OnBytesSent(int64_t bytes, Timestamp now) {
  // Zero marks that nothing was sent yet; the first call only sets the time and its bytes are not
  // charged.
  if (lastSend_ == Timestamp::Micros(0)) {
    lastSend_ = now;
    return;
  }
  const TimeInterval elapsed = now - lastSend_;
  lastSend_ = now;
  __int128 refill = 0;
  if (elapsed.IsPlusInfinity()) {
    refill = budgetLimit_;
  } else if (elapsed.IsFinite()) {
    refill = static_cast<__int128>(elapsed.us()) * budgetRate_ / 8000000;
  }
  // Debt is limited before the refill is added, so even a huge burst leaves the elapsed time fully
  // credited.
  __int128 b = std::max<__int128>(static_cast<__int128>(budget_) - bytes, -budgetLimit_) + refill;
  budget_ = static_cast<int64_t>(std::min<__int128>(b, budgetLimit_));
  ratio_ = budgetLimit_ == 0 ? 0.0 : static_cast<double>(budget_) / static_cast<double>(budgetLimit_);
  // A positive ratio means unused budget. Between -0.6 and 0.4 the state stays as it is, which
  // prevents flapping around one limit.
  if (ratio_ > 0.4 && !inAlr_) {
    CC_LOG(logTrace_, CC_LOG_INFO, "New alr start time, budget ratio is %f\n", ratio_);
    alrStartMs_ = MsOf(now);
    inAlr_ = true;
  } else if (ratio_ < -0.6 && inAlr_) {
    CC_LOG(logTrace_, CC_LOG_INFO, "new reset alr start time, budget ratio is %f\n", ratio_);
    inAlr_ = false;
  }
}

std::optional<int64_t> AlrFinder::GetAlrStartTime() const {
  // alrStartMs_ keeps its old value after a period ends, so it is given out only while inAlr_ is
  // set.
  if (!inAlr_) return std::nullopt;
  return alrStartMs_;
}

}  // namespace cc
