/*
 * Turns sent packets and feedback reports into a reordering time, a loss rate and round-trip
 * times, and adds a line fit and a receive-rate calculation that work on their own. Sends are
 * counted in 50 ms buckets as they happen, and a report later adds its receipts to the bucket of
 * each packet's send time. The controller runs a report through reordering, then loss, then
 * round-trip time. That order matters because the loss step ignores the newest sends by the
 * reordering time just found.
 */
#include "statistics.h"

#include <cmath>

namespace cc {

namespace {
constexpr int64_t kDisorderStepUs = 10000;
constexpr int64_t kDisorderWindowUs = 1000000;
constexpr int64_t kBucketUs = 50000;
constexpr int64_t kBucketKeepUs = 60000000;
// Loss is recomputed every 200 ms at the soonest while a loss episode is under 1 s old, and every
// 500 ms otherwise.
constexpr int64_t kLossIntervalEpisodeUs = 200000;
constexpr int64_t kLossIntervalUs = 500000;
constexpr int64_t kEpisodeFreshUs = 1000000;
constexpr uint64_t kLossEnoughPackets = 100;
constexpr int64_t kLossShortSpanUs = 1000000;
constexpr int64_t kLossLongSpanUs = 5000000;
constexpr int64_t kMinDurationUs = 1000;
constexpr size_t kMinRateEntries = 20;
// Keeps bytes * 8000000 within a signed 64-bit integer: at this limit the product is
// 9223372036840000000, just under 2^63.
constexpr int64_t kMaxRateBytes = 1152921504605LL;
}  // namespace

// ---------------------------------------------------------------- disorder

DisorderEstimator::DisorderEstimator() = default;

TimeInterval DisorderEstimator::InputFeedbackReport(const TransmitPacketsBackrprt& report) {
  if (report.receivedPackets.empty()) return estimate_;
  std::vector<Timestamp> sendTimes;
  sendTimes.reserve(report.receivedPackets.size() + 1);
  // The last send time of the previous report leads the list, so a step back between two reports
  // is seen too.
  if (lastSendTime_.IsFinite()) sendTimes.push_back(lastSendTime_);
  for (const auto& p : report.receivedPackets) sendTimes.push_back(p.sendTime);
  UpdateCurrentDisorderTime(sendTimes, report.time);
  return UpdateEstimateDisorderTime(report.time);
}

void DisorderEstimator::UpdateCurrentDisorderTime(const std::vector<Timestamp>& sendTimes, Timestamp time) {
  TimeInterval sample;
  if (sendTimes.size() >= 2) {
    TimeInterval largest;
    for (size_t k = 1; k < sendTimes.size(); ++k) {
      if (sendTimes[k] < sendTimes[k - 1]) {
        // Steps back in a row add up. Send times of 100, 90 and 70 ms give 10, then 30 ms, and 30
        // is the sample. The sum is a member, so a run can go on into the next report.
        accumulated_ += sendTimes[k - 1] - sendTimes[k];
        largest = Max(largest, accumulated_);
      } else {
        accumulated_ = TimeInterval::Zero();
      }
    }
    int64_t v = largest.us();
    // Rounding up a value this close to the infinity mark would run past it.
    if (v >= kPlusInfinity - kDisorderStepUs) {
      sample = TimeInterval::PlusInfinity();
    } else {
      int64_t rem = v % kDisorderStepUs;
      // Rounds up to a full 10 ms: 12000 us becomes 20000, while 30000 stays.
      sample = TimeInterval::Micros(rem == 0 ? v : v - rem + kDisorderStepUs);
    }
  }
  if (!sendTimes.empty()) lastSendTime_ = sendTimes.back();
  ring_[next_] = Sample{time, sample};
  next_ = (next_ + 1) % kRingSize;
}

// Takes the largest sample of the last second, walking back from the newest. It stops at the first
// unfilled or expired slot, which relies on reports coming in time order. With more than 100
// reports in a second, only the latest 100 count.
TimeInterval DisorderEstimator::UpdateEstimateDisorderTime(Timestamp time) {
  TimeInterval best;
  size_t idx = (next_ + kRingSize - 1) % kRingSize;
  for (size_t walked = 0; walked < kRingSize; ++walked) {
    const Sample& s = ring_[idx];
    if (s.time.IsInfinite()) break;
    if (time >= s.time + TimeInterval::Micros(kDisorderWindowUs)) break;
    best = Max(best, s.disorder);
    idx = (idx + kRingSize - 1) % kRingSize;
  }
  estimate_ = best;
  return estimate_;
}

// -------------------------------------------------------------------- loss

void LossEstimator::OnSentPacket(const BasicPerceptInfo& probe, Timestamp now) {
  // Receipts and unreported packets are filtered by the same cluster id, so that sent and received
  // counts cover the same packets.
  if (probe.clusterId != -1) return;
  // A send at an infinite time has no bucket; counting it would grow the
  // bucket list without bound.
  if (now.IsInfinite()) return;
  while (!buckets_.empty()) {
    const Timestamp s = buckets_.front().start;
    if (s.IsPlusInfinity() || !((now - s).us() > kBucketKeepUs)) break;
    buckets_.pop_front();
  }
  if (buckets_.empty()) buckets_.push_back(Bucket{0, 0, now});
  const Timestamp first = buckets_.front().start;
  const int64_t index = (now - first).us() / kBucketUs;
  if (index < 0) {
    CC_LOG(logTrace_, CC_LOG_ERROR, "Ops! Error index, first %lld, now %lld",
           static_cast<long long>(first.us()), static_cast<long long>(now.us()));
    return;
  }
  // Quiet periods get empty buckets. The list has to stay gapless at 50 ms steps, because a bucket
  // is found by arithmetic alone: a send 120 ms after the first start goes to index 2.
  while (static_cast<int64_t>(buckets_.size()) <= index) {
    buckets_.push_back(Bucket{0, 0, buckets_.back().start + TimeInterval::Micros(kBucketUs)});
  }
  buckets_[static_cast<size_t>(index)].sent += 1;
}

float LossEstimator::InputFeedbackReport(const TransmitPacketsBackrprt& report) {
  bool allReceived = true;
  for (const auto& p : report.allPackets)
    if (!p.IsReceived()) allReceived = false;
  // The episode keeps the time of the first report with a missing packet until a report without
  // one ends it.
  if (allReceived) {
    episodeStart_ = Timestamp::MinusInfinity();
  } else if (!episodeStart_.IsFinite()) {
    episodeStart_ = report.time;
  }
  // A lost report says nothing about its packets: counting them as lost
  // would add the return path's loss to the outgoing one.
  for (const auto& p : report.unreportedPackets)
    if (p.perceptInfo.clusterId == -1) ForgetUnreported(p);
  Timestamp newest = Timestamp::MinusInfinity();
  for (const auto& p : report.receivedPackets) {
    if (p.perceptInfo.clusterId != -1) continue;
    UpdateRecvRecord(p);
    newest = Max(newest, p.sendTime);
  }
  UpdateLostRate(report.time, newest);
  return lossRate_;
}

void LossEstimator::UpdateRecvRecord(const SentPacketResult& packet) {
  if (!packet.recvTime.IsFinite()) return;
  // The bucket may be gone already, dropped by age in OnSentPacket or trimmed in UpdateLostRate.
  if (buckets_.empty() || packet.sendTime < buckets_.front().start) {
    CC_LOG(logTrace_, CC_LOG_WARN, "Too old packet no %llu", static_cast<unsigned long long>(packet.packetNumber));
    return;
  }
  const int64_t index = (packet.sendTime - buckets_.front().start).us() / kBucketUs;
  if (index >= static_cast<int64_t>(buckets_.size())) {
    CC_LOG(logTrace_, CC_LOG_WARN, "Ops! Some strange things happen! The packet no %llu",
           static_cast<unsigned long long>(packet.packetNumber));
    return;
  }
  buckets_[static_cast<size_t>(index)].received += 1;
}

void LossEstimator::ForgetUnreported(const SentPacketResult& packet) {
  if (buckets_.empty() || !packet.sendTime.IsFinite() || packet.sendTime < buckets_.front().start) return;
  const int64_t index = (packet.sendTime - buckets_.front().start).us() / kBucketUs;
  if (index >= static_cast<int64_t>(buckets_.size())) return;
  Bucket& b = buckets_[static_cast<size_t>(index)];
  // The count is unsigned and would wrap below zero.
  if (b.sent > 0) b.sent -= 1;
}

void LossEstimator::UpdateLostRate(Timestamp now, Timestamp newest) {
  if (buckets_.empty()) return;
  // The first call only starts the interval, so no rate is computed before it has passed. Each
  // early return below leaves the previous rate in force.
  if (!lastComputation_.IsFinite()) lastComputation_ = now;
  const bool episodeFresh =
      episodeStart_.IsFinite() && (now - episodeStart_).us() < kEpisodeFreshUs;
  const int64_t interval = episodeFresh ? kLossIntervalEpisodeUs : kLossIntervalUs;
  if ((now - lastComputation_).us() < interval) return;
  const Timestamp cutoff = newest - disorder_;
  const Timestamp firstStart = buckets_.front().start;
  if (cutoff < firstStart) return;
  // Skips the bucket that holds the cutoff, since its later packets may still be on their way. A
  // cutoff 260 ms after the first start gives 5 - 1 = 4, the bucket from 200 to 250 ms.
  int64_t last = (cutoff - firstStart).us() / kBucketUs - 1;
  last = std::min<int64_t>(last, static_cast<int64_t>(buckets_.size()) - 1);
  if (last < 0) return;
  uint64_t sent = 0;
  uint64_t received = 0;
  int64_t stopAt = -1;
  for (int64_t k = last; k >= 0; --k) {
    const Bucket& b = buckets_[static_cast<size_t>(k)];
    if (b.start.IsFinite()) {
      // Going back in time, the sum ends once it holds over 100 packets and reaches more than 1 s
      // before the cutoff. With fewer packets it goes on to 5 s.
      if (sent > kLossEnoughPackets && b.start + TimeInterval::Micros(kLossShortSpanUs) < cutoff) {
        stopAt = k;
        break;
      }
      if (b.start + TimeInterval::Micros(kLossLongSpanUs) < cutoff) {
        if (sent == 0) return;
        stopAt = k;
        break;
      }
    }
    sent += b.sent;
    received += b.received;
  }
  if (sent == 0) return;
  // Older buckets are no longer needed. The one at stopAt becomes the front, so the 50 ms grid
  // keeps its alignment.
  if (stopAt > 0) buckets_.erase(buckets_.begin(), buckets_.begin() + stopAt);
  // More receipts than sends can only come from an anomaly; a rate below 0
  // would mean nothing to the estimators.
  const int64_t lost = std::max<int64_t>(0, static_cast<int64_t>(sent) - static_cast<int64_t>(received));
  lossRate_ = static_cast<float>(lost) / static_cast<float>(sent);
  lastComputation_ = now;
  CC_LOG(logTrace_, CC_LOG_INFO, "maxDisorder %lld, lostRate %.6f, send %u, recv %u",
         static_cast<long long>(disorder_.RoundedMs()), static_cast<double>(lossRate_),
         static_cast<unsigned>(sent), static_cast<unsigned>(received));
}

// --------------------------------------------------------------------- rtt

void RttEstimator::InputFeedbackReport(const TransmitPacketsBackrprt& report, QosStatistics& statistics) {
  Timestamp newest = Timestamp::MinusInfinity();
  for (const auto& p : report.receivedPackets) newest = Max(newest, p.recvTime);
  for (const auto& p : report.receivedPackets) {
    const TimeInterval raw = report.time - p.sendTime;
    // How long before the newest receipt this packet arrived. Both times are the receiver's, so
    // the two clocks need not agree. A packet sent at 40 ms, reported at 100 and received 10 ms
    // before the newest has a raw time of 60 and a corrected one of 50.
    const TimeInterval holding = newest - p.recvTime;
    const TimeInterval corrected = raw - holding;
    statistics.maxRtt = Max(statistics.maxRtt, raw);
    statistics.minRtt = Min(statistics.minRtt, corrected);
    statistics.minCorrectedRtt = Min(statistics.minCorrectedRtt, corrected);
  }
}

// -------------------------------------------------------------- controller

void StatisticsController::ShareLog() {
  // Runs at first use and only once, so a trace registered on the controller after that does not
  // reach the three estimators.
  if (logShared_) return;
  disorder_.RegLogTrace(logTrace_);
  loss_.RegLogTrace(logTrace_);
  rtt_.RegLogTrace(logTrace_);
  logShared_ = true;
}

void StatisticsController::OnSentPacket(const BasicPerceptInfo& probe, Timestamp now) {
  ShareLog();
  loss_.OnSentPacket(probe, now);
}

QosStatistics StatisticsController::InputFeedbackReport(const TransmitPacketsBackrprt& report) {
  ShareLog();
  QosStatistics stats;
  stats.disorderTime = disorder_.InputFeedbackReport(report);
  loss_.SetDisorderTime(stats.disorderTime);
  stats.lossRate = loss_.InputFeedbackReport(report);
  rtt_.InputFeedbackReport(report, stats);
  return stats;
}

// ------------------------------------------------------------ least square

LeastSquare::LeastSquare(size_t n) : n_(n), x_(n, 0.0), y_(n, 0.0) {}

void LeastSquare::PushData(double x, double y) {
  if (n_ == 0) return;
  x_[next_] = x;
  y_[next_] = y;
  next_ = (next_ + 1) % n_;
}

// Uses all n slots. Until n points have been pushed, the zeros from the constructor take part. The
// order of the ring doesn't matter to the sums. Points (0,0), (1,2), (2,4) give 4 / 2 = 2.
std::optional<double> LeastSquare::CalcSlope() const {
  if (n_ == 0) return std::nullopt;
  double mx = 0, my = 0;
  for (size_t k = 0; k < n_; ++k) {
    mx += x_[k];
    my += y_[k];
  }
  mx /= static_cast<double>(n_);
  my /= static_cast<double>(n_);
  double sxx = 0, sxy = 0;
  for (size_t k = 0; k < n_; ++k) {
    sxx += (x_[k] - mx) * (x_[k] - mx);
    sxy += (x_[k] - mx) * (y_[k] - my);
  }
  // With all x values nearly equal the line is vertical and has no slope.
  if (std::fabs(sxx) < 0.000001) return std::nullopt;
  return sxy / sxx;
}

// ------------------------------------------------------------ robust rate

std::optional<Bitrate> RobustBitrateCompute::ComputeRealRecvBitRate(const std::deque<ComputeInfo>& entries) {
  last_ = entries;
  if (entries.size() < kMinRateEntries) return std::nullopt;
  BytesAmount bytes;
  // The first entry only marks the start of the span; its bytes came before it.
  for (size_t k = 1; k < entries.size(); ++k) bytes += entries[k].bytes;
  const TimeInterval span = entries.back().time - entries.front().time;
  TimeInterval largest, second;
  for (size_t k = 1; k < entries.size(); ++k) {
    const TimeInterval gap = entries[k].time - entries[k - 1].time;
    if (gap > largest) {
      second = largest;
      largest = gap;
    } else if (gap > second) {
      second = gap;
    }
  }
  TimeInterval duration;
  if (span.IsPlusInfinity() || largest.IsMinusInfinity()) {
    duration = TimeInterval::PlusInfinity();
  } else {
    // Swaps the largest gap for the second largest, so one pause does not pull the rate down. For
    // 21 entries of 1000 bytes with 19 gaps of 10 ms and one of 200, the duration is 390 - 200 +
    // 10 = 200 ms and the rate 800000 bps. The 1 ms floor prevents a division by zero.
    duration = Max(span - largest + second, TimeInterval::Micros(kMinDurationUs));
  }
  // Tested before the multiplication below, which could overflow otherwise.
  if (bytes.bytes() > kMaxRateBytes) return Bitrate::PlusInfinity();
  if (duration.IsPlusInfinity()) return Bitrate::Zero();
  return Bitrate::Bps(bytes.bytes() * 8000000 / duration.us());
}

}  // namespace cc
