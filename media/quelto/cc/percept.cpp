#include "percept.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace cc {

namespace {
#if defined(CC_VARIANT_BEXIL)
constexpr double kProbeMaxLoss = 0.2;
#else
constexpr double kProbeMaxLoss = 0.1;
#endif
constexpr int64_t kProbeMaxDisorderUs = 20000;
constexpr int64_t kClusterTimeoutUs = 5000000;
constexpr int64_t kStaleProbeUs = 10000000;
constexpr uint32_t kBigPacketBytes = 200;
// A sender writing below its estimate is bounded near what it delivers and
// shows the link nothing more: a host that sends what it is told would stay
// on a low rate for good. While it does, it probes above at intervals.
#if defined(CC_VARIANT_BEXIL)
constexpr bool kPeriodicAlrProbe = false;
#else
constexpr bool kPeriodicAlrProbe = true;
#endif
constexpr int64_t kAlrProbeIntervalUs = 1000000;
// A host's next rate is within this many times what it sends now.
constexpr double kAlrProbeReach = 3.0;
// How far above the estimate a probe goes after the link held one back.
constexpr double kAlrProbeHeldReach = 1.25;
// A probe proved a higher rate when the estimate rose this much after it.
constexpr double kAlrProbeProof = 1.1;
// For this long after a fall the estimate is far below a link that may be
// back at any moment (the host's rate with it): probes stay a second apart
// even though each alone proves little.
constexpr int64_t kAlrProbeFallUs = 8000000;
// Below this share of its estimate a host writes less than it could.
constexpr double kAlrProbeBelow = 0.8;
// Probes that prove nothing wait 1, 2, 4, ... up to 2^this s.
constexpr int kAlrProbeMaxDoublings = 5;
}  // namespace

Bitrate RateOf(BytesAmount bytes, TimeInterval interval) {
  if (bytes.bytes() >= 1152921504606LL || bytes.IsPlusInfinity()) return Bitrate::PlusInfinity();
  if (interval.IsPlusInfinity()) return Bitrate::Zero();
  if (interval.us() <= 0) return Bitrate::PlusInfinity();
  return Bitrate::Bps(bytes.bytes() * 8000000 / interval.us());
}

PerceptCluster PerceptCluster::Make(int32_t id, Bitrate rate, Timestamp now) {
  PerceptCluster c;
  c.id = id;
  c.rate = rate;
  const int64_t bps = rate.IsFinite() ? rate.bps() : kPlusInfinity;
  c.minProbeBytes = static_cast<int32_t>(std::min<__int128>(static_cast<__int128>(bps) * 33000 / 8000000, INT32_MAX));
  c.minProbeSize = BytesAmount::Bytes(static_cast<int64_t>(static_cast<double>(bps / 8000) * 2.0));
  c.created = now;
  return c;
}

// ---------------------------------------------------------------- consumer

void PerceptClusterConsumer::CheckPacketSizeAndStartPercept(uint32_t size) {
  if (probing_) return;
  if (!bigPacketSeen_) {
    if (size <= kBigPacketBytes) return;
    bigPacketSeen_ = true;
  }
  if (!queue_.empty()) {
    probing_ = true;
    nextProbeTime_ = Timestamp::MinusInfinity();
  }
}

void PerceptClusterConsumer::PushCluster(const PerceptCluster& cluster, Timestamp now) {
  while (!queue_.empty()) {
    const PerceptCluster& front = queue_.front();
    bool drop = now.IsPlusInfinity() || front.created.IsMinusInfinity();
    if (!drop && !front.created.IsPlusInfinity() && !now.IsMinusInfinity())
      drop = (now - front.created).us() > kClusterTimeoutUs;
    if (!drop) break;
    CC_LOG(logTrace_, CC_LOG_INFO, "timeout now=%llu, front create time %llu, clusterId %d",
           static_cast<unsigned long long>(now.us()), static_cast<unsigned long long>(front.created.us()), front.id);
    queue_.pop_front();
  }
  queue_.push_back(cluster);
  CC_LOG(logTrace_, CC_LOG_INFO, "push Percept cluster with bitrate=%llu, cluster id=%d, and front cluster id %d",
         static_cast<unsigned long long>(cluster.rate.bps()), cluster.id, queue_.front().id);
}

bool PerceptClusterConsumer::IsReady(Timestamp now) const {
  if (!probing_ || nextProbeTime_.IsPlusInfinity() || now.IsMinusInfinity()) return false;
  return nextProbeTime_.IsMinusInfinity() || now.IsPlusInfinity() || (nextProbeTime_ - now).us() < 1001;
}

std::optional<BasicPerceptInfo> PerceptClusterConsumer::CurrentBasicPerceptInfo(Timestamp now) {
  if (!probing_) return std::nullopt;
  if (nextProbeTime_.IsFinite() && (now.IsPlusInfinity() || (now - nextProbeTime_).us() > kStaleProbeUs)) {
    queue_.pop_front();
    if (queue_.empty()) {
      probing_ = false;
      return std::nullopt;
    }
  }
  const PerceptCluster& front = queue_.front();
  BasicPerceptInfo info;
  info.clusterId = front.id;
  info.minProbeCount = front.minProbeCount;
  info.minProbeBytes = front.minProbeBytes;
  return info;
}

BytesAmount PerceptClusterConsumer::GetMinPerceptSize() const {
  return queue_.empty() ? BytesAmount::Zero() : queue_.front().minProbeSize;
}

Timestamp PerceptClusterConsumer::CalcNextPerceptTime(const PerceptCluster& cluster) const {
  if (cluster.rate <= Bitrate::Zero() || cluster.rate.IsPlusInfinity()) return cluster.firstSent;
  if (cluster.sentBytes.IsPlusInfinity()) return Timestamp::PlusInfinity();
  const __int128 us = static_cast<__int128>(cluster.sentBytes.bytes()) * 8000000 / cluster.rate.bps();
  return cluster.firstSent + TimeInterval::Micros(us > kPlusInfinity ? kPlusInfinity : static_cast<int64_t>(us));
}

void PerceptClusterConsumer::OnPacedSend(Timestamp now, BytesAmount bytes) {
  if (!probing_ || queue_.empty() || bytes <= BytesAmount::Zero()) return;
  PerceptCluster& front = queue_.front();
  if (front.sentProbes == 0) front.firstSent = now;
  front.sentProbes += 1;
  front.sentBytes += bytes;
  nextProbeTime_ = CalcNextPerceptTime(front);
  CC_LOG(logTrace_, CC_LOG_DEBUG, "on paced send bytes %lld, probes %lld, cluster id %d",
         static_cast<long long>(bytes.bytes()), static_cast<long long>(front.sentProbes), front.id);
  if (front.sentProbes >= front.minProbeCount && front.sentBytes >= BytesAmount::Bytes(front.minProbeBytes)) {
    const PerceptCluster done = front;
    queue_.pop_front();
    CC_LOG(logTrace_, CC_LOG_INFO,
           "percept sent pop cluster id:%d, cluster pop, sentBytes %llu, cost %lld, percepts count %d, rest size %d",
           done.id, static_cast<unsigned long long>(done.sentBytes.bytes()),
           static_cast<long long>(MsOf(now - done.created)), done.sentProbes, static_cast<int>(queue_.size()));
    if (queue_.empty()) probing_ = false;
  }
}

// --------------------------------------------------------------- generator

PerceptClusterGenerator::PerceptClusterGenerator() = default;

void PerceptClusterGenerator::Reset() {
  waiting_ = false;
  pendingStart_.clear();
  lastStatsTime_ = Timestamp::MinusInfinity();
  lastBigDrop_ = Timestamp::MinusInfinity();
  lastQuickRecover_ = Timestamp::MinusInfinity();
  lastProbe_ = Timestamp::MinusInfinity();
  maxRate_ = Bitrate::PlusInfinity();
  furtherThreshold_ = Bitrate::PlusInfinity();
  inAlr_ = false;
  currentRate_ = Bitrate::Zero();
  rateBeforeDrop_ = Bitrate::Zero();
  periodicAlrProbe_ = kPeriodicAlrProbe;
  heldProbes_ = 0;
  idleProbes_ = 0;
  judgeProbe_ = false;
  furtherBurstSized_ = false;
  startRate_ = Bitrate::Zero();
}

void PerceptClusterGenerator::Init(Bitrate start, Bitrate max, Timestamp) {
  Reset();
  if (start <= Bitrate::Zero()) {
    CC_LOG(logTrace_, CC_LOG_ERROR, "init percept error, the start bitrate should not be negtive or zero");
    return;
  }
  maxRate_ = max;
  startRate_ = start;
  CC_LOG(logTrace_, CC_LOG_INFO, "init create percept cluster, show max bitrate %llu",
         static_cast<unsigned long long>(max.bps()));
  pendingStart_.push_back(ScaleRate(start, 3.0));
  pendingStart_.push_back(ScaleRate(start, 6.0));
}

void PerceptClusterGenerator::UpdateQosStatistics(const QosStatistics& stats, Timestamp now) {
  stats_ = stats;
  lastStatsTime_ = now;
}

void PerceptClusterGenerator::PushClusterToConsumer(const PerceptCluster& cluster) {
  if (consumer_) consumer_->PushCluster(cluster, cluster.created);
}

bool PerceptClusterGenerator::GeneratePerceptCluster(Timestamp now, Bitrate rate, bool further) {
  if (kBurstAwareProbes && inAlr_) return GenerateAlrCluster(now, rate, further);
  return GenerateCluster(now, rate, further, INT32_MAX);
}

bool PerceptClusterGenerator::GenerateAlrCluster(Timestamp now, Bitrate rate, bool further) {
  if (!kBurstAwareProbes) return GenerateCluster(now, rate, further, INT32_MAX);
  burstSized_ = true;
  const bool made = GenerateCluster(now, rate, further, INT32_MAX);
  burstSized_ = false;
  return made;
}

bool PerceptClusterGenerator::GenerateCluster(Timestamp now, Bitrate rate, bool further, int32_t maxBytes) {
  const bool allowed = lastStatsTime_.IsInfinite() || now.IsPlusInfinity() || (now - lastStatsTime_).us() > 999999 ||
                       (stats_.disorderTime.us() <= kProbeMaxDisorderUs &&
                        static_cast<double>(stats_.lossRate) <= kProbeMaxLoss);
  if (!allowed) {
    CC_LOG(logTrace_, CC_LOG_INFO, "The disorder(%lld)/loss(%.6f) exceeds the threshold.",
           static_cast<long long>(MsOf(stats_.disorderTime)), static_cast<double>(stats_.lossRate));
    return false;
  }
  if (maxRate_ < rate) {
    CC_LOG(logTrace_, CC_LOG_INFO, "target Percept rate is too big, change to percetp to maxBitrate");
    if (maxRate_ == Bitrate::Zero()) return false;
    rate = maxRate_;
    further = false;
  } else if (currentRate_ >= rate) {
    CC_LOG(logTrace_, CC_LOG_INFO, "target percept rate is too small, cancel this percept");
    return false;
  } else if (rate == Bitrate::Zero()) {
    return false;
  }
  PerceptCluster cluster = PerceptCluster::Make(counter_, rate, now);
  if (burstSized_ && rate.IsFinite()) {
    const __int128 bytes = static_cast<__int128>(rate.bps()) * kBurstClusterUs / 8000000;
    cluster.minProbeBytes = static_cast<int32_t>(std::min<__int128>(bytes, INT32_MAX));
  }
  cluster.minProbeBytes = std::min(cluster.minProbeBytes, maxBytes);
  PushClusterToConsumer(cluster);
  lastProbe_ = now;
  counter_ += 1;
  if (further) {
    waiting_ = true;
    furtherThreshold_ = ScaleRate(rate, static_cast<double>(0.7f));
  } else {
    waiting_ = false;
  }
  furtherBurstSized_ = further && burstSized_;
  return true;
}

// The start clusters run at several times a start rate that is only a
// guess: each may leave at a link of the start rate no more than half an
// RTT of data queued (both together one RTT), so they wait for the first
// RTT.  Below five packets a probe measures nothing; that floor stays.
// HalfRttBytes: the most bytes a cluster of `rate` may take so that it
// leaves half an RTT queued at a link of `link`.
int32_t PerceptClusterGenerator::StartClusterBytes(Bitrate rate) const { return HalfRttBytes(rate, startRate_); }

int32_t PerceptClusterGenerator::HalfRttBytes(Bitrate rate, Bitrate link) const {
  if (link <= Bitrate::Zero() || !link.IsFinite() || rate <= link || !rate.IsFinite() || !stats_.minRtt.IsFinite())
    return INT32_MAX;
  const double queued = static_cast<double>(link.bps()) / 8.0 * static_cast<double>(stats_.minRtt.us()) / 1e6 / 2;
  const double share = 1.0 - static_cast<double>(link.bps()) / static_cast<double>(rate.bps());
  return static_cast<int32_t>(std::min(queued / share, static_cast<double>(INT32_MAX)));
}

void PerceptClusterGenerator::OnSentPkt(Timestamp sendTime) {
  if (!consumer_ || !consumer_->BigPacketSeen() || pendingStart_.empty()) return;
  if (!stats_.minRtt.IsFinite() || stats_.minRtt <= TimeInterval::Zero()) return;
  const Bitrate first = pendingStart_.front();
  pendingStart_.pop_front();
  GenerateCluster(sendTime, first, false, StartClusterBytes(first));
  if (pendingStart_.empty()) return;
  const Bitrate second = pendingStart_.front();
  pendingStart_.pop_front();
  GenerateCluster(sendTime, second, true, StartClusterBytes(second));
}

void PerceptClusterGenerator::OnProcessInterval(Timestamp now) {
  const int64_t timeout = counter_ < 4 ? 3000000 : 1000000;
  if (waiting_ && (now.IsPlusInfinity() || lastProbe_.IsMinusInfinity() || (now - lastProbe_).us() > timeout)) {
    waiting_ = false;
    CC_LOG(logTrace_, CC_LOG_INFO, "waiting for percepting result but timeout, don't keep waitng for result");
  }
  if (waiting_) return;
  // Right after a fall the detector may not yet call a host on a low rate
  // application-limited while the estimate climbs; one writing well below
  // its estimate is treated as such.
  const bool afterFall = lastBigDrop_.IsFinite() && (now - lastBigDrop_).us() < kAlrProbeFallUs;
  const bool belowRate = kPeriodicAlrProbe && afterFall && sentRate_ && *sentRate_ > Bitrate::Zero() &&
                         *sentRate_ < ScaleRate(currentRate_, kAlrProbeBelow);
  if ((inAlr_ || belowRate) && currentRate_ > Bitrate::Zero()) {
    // After a probe the link held back, the link and not the estimate is
    // the limit, and each probe queues behind it: the next waits 5 s, then
    // 10, then 20 while the link keeps holding them (until a probe proves a
    // higher rate or the rate falls). A probe the estimate did not rise
    // after found nothing either (the host is where it wants to be): the
    // next waits twice as long, up to half a minute. A fall brings back
    // probing every second.
    int64_t interval = 5000000;
    if (kPeriodicAlrProbe) {
      if (judgeProbe_ && (now - lastProbe_).us() >= kAlrProbeIntervalUs) {
        judgeProbe_ = false;
        const bool rose = currentRate_ > ScaleRate(rateAtProbe_, kAlrProbeProof);
        idleProbes_ = afterFall || rose ? 0 : idleProbes_ + 1;
        if (rose) heldProbes_ = 0;
      }
      interval = kAlrProbeIntervalUs << std::min(idleProbes_, kAlrProbeMaxDoublings);
      if (heldProbes_ > 0) interval = std::max(interval, int64_t{5000000} << std::min(heldProbes_ - 1, 2));
    }
    const Timestamp next = Max(Timestamp::Micros(alrStartMs_ * 1000), lastProbe_) + TimeInterval::Micros(interval);
    CC_LOG(logTrace_, CC_LOG_DEBUG, "alr start time %lld, last percept time %llu, next percept time %lld, now is %llu",
           static_cast<long long>(alrStartMs_), static_cast<unsigned long long>(MsOf(lastProbe_)),
           static_cast<long long>(MsOf(next)), static_cast<unsigned long long>(MsOf(now)));
    if (periodicAlrProbe_ && MsOf(now) >= MsOf(next)) {
      Bitrate rate = ScaleRate(currentRate_, 2.0);
      if (kPeriodicAlrProbe) {
        // Only while the estimate may be what holds the sender: a host
        // whose next rate is within its reach steps up by itself. The probe
        // goes no further than such a step, so one never tests the link far
        // above what the sender could use.
        if (!sentRate_ || *sentRate_ <= Bitrate::Zero()) return;
        const Bitrate reach = ScaleRate(*sentRate_, kAlrProbeReach);
        if (currentRate_ >= reach) return;
        // Nothing above what the streams may take is of use.
        if (maxRate_.IsFinite() && currentRate_ >= maxRate_) return;
        // A probe proves only what it carried beyond a plausible burst.
        // Right after a fall, when the host is on a low rate it may leave at
        // once, it goes that much above the reach, so as to prove the reach
        // itself; elsewhere the reach is a bound on what it may queue.
        if (afterFall)
          rate = Min(rate, ScaleRate(reach, static_cast<double>(kBurstClusterUs) /
                                                static_cast<double>(kBurstClusterUs - kPlausibleBurstUs)));
        else
          rate = Min(rate, reach);
        // Behind a link that held the last probe back, the estimate is that
        // link: a probe far above it only queues there.
        if (heldProbes_ > 0) rate = Min(rate, ScaleRate(currentRate_, kAlrProbeHeldReach));
      }
      CC_LOG(logTrace_, CC_LOG_INFO,
             "alr start time %lld, last percept time %llu, next percept time %lld, now is %llu",
             static_cast<long long>(alrStartMs_), static_cast<unsigned long long>(MsOf(lastProbe_)),
             static_cast<long long>(MsOf(next)), static_cast<unsigned long long>(MsOf(now)));
      // Behind a link that held one back, a probe starts no chain of
      // further ones: each would go higher above that link.
      if (GenerateAlrCluster(now, rate, !kPeriodicAlrProbe || heldProbes_ == 0) && kPeriodicAlrProbe) {
        judgeProbe_ = true;
        rateAtProbe_ = currentRate_;
      }
    }
  }
}

void PerceptClusterGenerator::SetProbeHeldBack(bool held) {
  // Once a probe was held back, one that passes but proves no higher rate
  // (a burst let it through) does not clear that: only a rise or a fall does.
  if (held)
    ++heldProbes_;
  else if (!kPeriodicAlrProbe)
    heldProbes_ = 0;
  // A probe the link held back found its rate: probing further above it
  // only queues behind the link.
  if (kPeriodicAlrProbe && held && inAlr_) waiting_ = false;
}

void PerceptClusterGenerator::SetAlrStartTime(std::optional<int64_t> alrStartMs, Timestamp now) {
  if (alrStartMs && !inAlr_ &&
      (lastAlrProbe_.IsInfinite() || now.IsPlusInfinity() || (now - lastAlrProbe_).us() > 5000000)) {
    CC_LOG(logTrace_, CC_LOG_INFO, "Generate percept because that the state change no_alr to alr.");
    GenerateAlrCluster(now, ScaleRate(currentRate_, 2.0), true);
    lastAlrProbe_ = now;
  }
  alrStartMs_ = alrStartMs.value_or(alrStartMs_);
  inAlr_ = alrStartMs.has_value();
}

void PerceptClusterGenerator::SetBitrate(Bitrate rate, Timestamp now) {
  if (waiting_ && rate > furtherThreshold_) {
    CC_LOG(logTrace_, CC_LOG_INFO, "generate percept further cluster");
    // A chain that began above a sender writing below its rate goes on as
    // it began: a cluster of the plain size is within a plausible burst and
    // proves nothing there, so the chain would end at its first step.
    if (furtherBurstSized_)
      GenerateAlrCluster(now, ScaleRate(rate, 2.0), true);
    else
      GeneratePerceptCluster(now, ScaleRate(rate, 2.0), true);
  }
  if (rate < ScaleRate(currentRate_, static_cast<double>(0.66f))) {
    lastBigDrop_ = now;
    rateBeforeDrop_ = currentRate_;
    heldProbes_ = 0;
    idleProbes_ = 0;
    judgeProbe_ = false;
  }
  currentRate_ = rate;
}

void PerceptClusterGenerator::QuickRecover(Timestamp now) {
  if (waiting_ || now.IsPlusInfinity()) return;
  if (!lastQuickRecover_.IsMinusInfinity() && (now - lastQuickRecover_).us() < 5000001) return;
  if (lastBigDrop_.IsMinusInfinity() || (now - lastBigDrop_).us() >= 5000000) return;
  const Bitrate rate = ScaleRate(rateBeforeDrop_, static_cast<double>(0.85f));
  if (currentRate_ >= ScaleRate(rate, static_cast<double>(0.95f))) return;
  // The link has just fallen to about the current rate: the probe may
  // leave no more than half an RTT queued there.
  if (GenerateCluster(now, rate, true, HalfRttBytes(rate, currentRate_))) {
    lastQuickRecover_ = now;
    CC_LOG(logTrace_, CC_LOG_INFO, "detected big bandwidth drop, start percepting with bitrate %llu",
           static_cast<unsigned long long>(rate.bps()));
  }
}

#if !defined(CC_VARIANT_BEXIL)
void PerceptClusterGenerator::CheckLossCatchUp(Bitrate delayRate, std::optional<Bitrate> lossRate, Timestamp now) {
  if (delayRate == Bitrate::Zero() || !lossRate) return;
  if (!(now.IsPlusInfinity() || lastProbe_.IsMinusInfinity() || (now - lastProbe_).us() > 5000000)) return;
  if (*lossRate >= ScaleRate(delayRate, 0.5)) return;
  GeneratePerceptCluster(now, delayRate, false);
  CC_LOG(logTrace_, CC_LOG_INFO,
         "loss-based estimate bitrate is way lesser than delay-based estimate, dopercept as bitrate %lld bps, loss %lld",
         static_cast<long long>(delayRate.bps()), static_cast<long long>(lossRate->bps()));
}

void PerceptClusterGenerator::PerceptToTargetrate(Timestamp now, Bitrate rate) {
  GeneratePerceptCluster(now, Min(ScaleRate(currentRate_, 2.0), rate), false);
}
#endif

// ---------------------------------------------------------------- feedback

std::optional<Bitrate> PerceptBitrateEstimator::EstimateBitrate(const ClusterInfo& info) {
  const TimeInterval sendInterval = info.lastSend - info.firstSend;
  const TimeInterval recvInterval = info.lastRecv - info.firstRecv;
  if (sendInterval.IsPlusInfinity() || recvInterval.IsPlusInfinity() || MsOf(sendInterval) <= 0 ||
      MsOf(recvInterval) <= 0 || MsOf(sendInterval) > 1000 || MsOf(recvInterval) > 1000) {
    CC_LOG(logTrace_, CC_LOG_WARN, "sendInterval or recvInterval is illegal, recvInterval %llu, sendInterval %llu, id %d",
           static_cast<unsigned long long>(MsOf(recvInterval)), static_cast<unsigned long long>(MsOf(sendInterval)),
           info.id);
    return std::nullopt;
  }
  const BytesAmount sendBytes = info.total - info.sizeLastSent;
  const BytesAmount recvBytes = info.total - info.sizeFirstRecv;
  const Bitrate sendRate = RateOf(sendBytes, sendInterval);
  const Bitrate recvRate = RateOf(recvBytes, recvInterval);
  if (recvRate > ScaleRate(sendRate, 2.0)) {
    CC_LOG(logTrace_, CC_LOG_WARN, "recvBitrate/sendBitrate is too big, sendBitrate %llu, recvBitrate %llu, id %d",
           static_cast<unsigned long long>(sendRate.bps()), static_cast<unsigned long long>(recvRate.bps()), info.id);
    return std::nullopt;
  }
  lastSaturated_ = recvRate < ScaleRate(sendRate, 0.9);
  const Bitrate result = lastSaturated_ ? ScaleRate(recvRate, 0.95) : Min(sendRate, recvRate);
  lastBurstFree_ = Bitrate::PlusInfinity();
  if (kBurstAwareProbes) {
    // Whatever a full bucket let through at the sender's rate is not the
    // link's: a cluster no larger than a plausible burst proves nothing.
    const BytesAmount burst =
        sendRate.IsFinite() ? BytesAmount::Bytes(sendRate.bps() / 8 * kPlausibleBurstUs / 1000000) : recvBytes;
    const BytesAmount beyond = recvBytes > burst ? recvBytes - burst : BytesAmount::Zero();
    const Bitrate carried = RateOf(beyond, recvInterval);
    lastBurstFree_ = lastSaturated_ ? ScaleRate(carried, 0.95) : Min(sendRate, carried);
  }
  CC_LOG(logTrace_, CC_LOG_INFO,
         "Percepting successful [clusterId : %d] [send: %llu / %llu = %llu] [receive: %llu / %llu = %llu]", info.id,
         static_cast<unsigned long long>(sendBytes.bytes()), static_cast<unsigned long long>(MsOf(sendInterval)),
         static_cast<unsigned long long>(sendRate.bps()), static_cast<unsigned long long>(recvBytes.bytes()),
         static_cast<unsigned long long>(MsOf(recvInterval)), static_cast<unsigned long long>(recvRate.bps()));
  return result;
}

PerceptFeedbackHandler::PerceptFeedbackHandler() { clusters_.max_load_factor(1.0f); }

void PerceptFeedbackHandler::UpdateDisorderTime(TimeInterval disorder, Timestamp now) {
  disorder_ = disorder;
  disorderTime_ = now;
}

std::optional<Bitrate> PerceptFeedbackHandler::GetAndResetPerceptEstimateBr() {
  std::optional<Bitrate> r = lastEstimate_;
  lastEstimate_.reset();
  return r;
}

void PerceptFeedbackHandler::RecordClusterInfo(ClusterInfo& info, const SentPacketResult& packet) {
  info.received += 1;
  info.total += packet.size;
  if (packet.sendTime > info.lastSend) info.sizeLastSent = packet.size;
  if (packet.recvTime < info.firstRecv) info.sizeFirstRecv = packet.size;
  info.firstSend = Min(info.firstSend, packet.sendTime);
  info.lastSend = Max(info.lastSend, packet.sendTime);
  info.firstRecv = Min(info.firstRecv, packet.recvTime);
  info.lastRecv = Max(info.lastRecv, packet.recvTime);
  info.enough = info.received >= 0.8 * packet.perceptInfo.minProbeCount &&
                static_cast<double>(info.total.bytes()) >= 0.8 * packet.perceptInfo.minProbeBytes;
}

void PerceptFeedbackHandler::RmvExpiredCluseterInfo(Timestamp now) {
  const int64_t nowMs = MsOf(now);
  for (auto it = clusters_.begin(); it != clusters_.end();) {
    if (MsOf(it->second.lastRecv) < nowMs - 1000) {
      it = clusters_.erase(it);
    } else {
      ++it;
    }
  }
}

void PerceptFeedbackHandler::IncomingPacketBackreport(const TransmitPacketsBackrprt& report) {
  if (!logHandedOver_) {
    estimator_.RegLogTrace(logTrace_);
    logHandedOver_ = true;
  }
  if (report.time.IsFinite() && disorderTime_.IsFinite() && (report.time - disorderTime_).us() <= 999999 &&
      disorder_.us() > kProbeMaxDisorderUs) {
    CC_LOG(logTrace_, CC_LOG_INFO, "The disorder time(%lld) exceeds the threshold.",
           static_cast<long long>(MsOf(disorder_)));
    return;
  }
  std::vector<int32_t> complete;
  int32_t lastComplete = -1;
  bool anyComplete = false;
  for (const auto& p : report.receivedPackets) {
    if (p.perceptInfo.clusterId == -1) continue;
    if (!clusters_.empty()) RmvExpiredCluseterInfo(p.recvTime);
    ClusterInfo& info = clusters_[p.perceptInfo.clusterId];
    info.id = p.perceptInfo.clusterId;
    RecordClusterInfo(info, p);
    if (info.enough) {
      if (std::find(complete.begin(), complete.end(), info.id) == complete.end()) complete.push_back(info.id);
      lastComplete = info.id;
      anyComplete = true;
    }
  }
  if (!anyComplete) return;
  for (int32_t id : complete) {
    auto it = clusters_.find(id);
    if (it == clusters_.end()) continue;
    std::optional<Bitrate> estimate = estimator_.EstimateBitrate(it->second);
    if (id == lastComplete) {
      lastEstimate_ = estimate;
      lastSaturated_ = estimator_.LastSaturated();
      lastBurstFree_ = estimator_.LastBurstFree();
    }
  }
}

// ------------------------------------------------------------ receive rate

void GetClientRecvInfo::ResolveClientFeedbackData(const std::vector<SentPacketResult>& packets) {
  for (const auto& p : packets) {
    queue_.push_back({p.recvTime, p.size});
    for (size_t k = queue_.size() - 1; k > 0 && queue_[k - 1].time > queue_[k].time; --k)
      std::swap(queue_[k - 1], queue_[k]);
  }
  while (queue_.size() > 100) {
    const Timestamp newest = queue_.back().time;
    const Timestamp oldest = queue_.front().time;
    const bool drop = newest.IsPlusInfinity() || oldest.IsMinusInfinity() || queue_.size() > 10000 ||
                      (newest - oldest).us() > 1500000;
    if (!drop) break;
    queue_.pop_front();
  }
}

std::optional<Bitrate> GetClientRecvInfo::GetClientReceiveBitrate() {
  return compute_->ComputeRealRecvBitRate(queue_);
}

std::optional<Bitrate> GetClientRecvInfo::GetRecentReceiveBitrate(TimeInterval window) const {
  if (queue_.empty() || !queue_.back().time.IsFinite()) return std::nullopt;
  const Timestamp newest = queue_.back().time;
  auto first = queue_.begin();
  while (first != queue_.end() && (!first->time.IsFinite() || newest - first->time > window)) ++first;
  RobustBitrateCompute compute;
  return compute.ComputeRealRecvBitRate(std::deque<ComputeInfo>(first, queue_.end()));
}

}  // namespace cc
