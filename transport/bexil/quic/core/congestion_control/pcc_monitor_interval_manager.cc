/*
 * Attributes packets to monitor intervals by packet number range and derives an RTT baseline from
 * interval results. CreateInterval opens an interval, OnPacketSent fills it and a parallel run of
 * sub-intervals, and OnCongestionEvent adds acknowledgements, losses and RTT samples until each is
 * finished. The delegate then receives finished intervals oldest first, and may call Reset from
 * inside that callback. PccRttTracker is separate state: it is fed samples and excess figures, and
 * gives back the baseline and the recent minimum RTT.
 */
#include "quic/core/congestion_control/pcc_monitor_interval_manager.h"

#include <algorithm>
#include <cmath>

#include "quic/base/logging.h"

namespace quic {
namespace {

constexpr double kEpsilon = 2.2e-16;
constexpr size_t kPercentileQueue = 5;
constexpr size_t kSubIntervalRttQueue = 50;

template <typename T>
void PushBounded(std::deque<T>& q, T v, size_t bound) {
  if (q.size() >= bound) q.pop_front();
  q.push_back(v);
}

}  // namespace

uint64_t PccMonitorIntervalManager::CreateInterval(int64_t rate, int64_t duration, int64_t wait) {
  // An ignored interval at the back is replaced, not kept, so its packets are never reported.
  if (!intervals_.empty() && intervals_.back().ignored) intervals_.pop_back();
  sub_intervals_.clear();
  PccMonitorInterval mi;
  mi.id = next_id_++;
  mi.rate = rate;
  mi.duration = duration;
  mi.wait = wait;
  mi.samples.reserve(sample_reservation_);
  intervals_.push_back(std::move(mi));
  current_rate_ = rate;
  current_wait_ = wait;
  // One twenty-fifth of the planned 1460-byte packets.
  const double planned = static_cast<double>(duration) * static_cast<double>(rate) / 8.0 / 36500000000.0;
  // Bits per second times microseconds, over 8 and a million, gives bytes; 36500 is 25 times 1460.
  // At 100 Mbit/s, one second gives 342 packets, while 100 ms gives 34, which is raised to 50.
  sub_packet_limit_ = std::max<uint64_t>(kMinSubIntervalPackets, static_cast<uint64_t>(planned));
  AppendSubInterval();
  return intervals_.back().id;
}

void PccMonitorIntervalManager::AppendSubInterval() {
  PccMonitorInterval sub;
  sub.rate = current_rate_;
  sub.packet_limit = sub_packet_limit_;
  sub.wait = current_wait_;
  sub_intervals_.push_back(std::move(sub));
}

void PccMonitorIntervalManager::Reset() {
  intervals_.clear();
  sub_intervals_.clear();
  // Tells a running OnCongestionEvent that the elements it was walking are gone.
  reset_ = true;
}

void PccMonitorIntervalManager::AddPacket(PccMonitorInterval& mi, int64_t send_time, QuicPacketNumber pn,
                                          uint64_t bytes) {
  if (!mi.first_packet.IsInitialized()) {
    mi.first_packet = pn;
    mi.first_send_time = send_time;
  }
  ++mi.packets_sent;
  mi.bytes_sent += bytes;
  mi.last_packet = pn;
  mi.last_send_time = send_time;
}

void PccMonitorIntervalManager::OnPacketSent(int64_t send_time, QuicPacketNumber pn, uint64_t bytes) {
  if (intervals_.empty() || intervals_.back().sent) return;
  if (sub_intervals_.empty()) {
    AppendSubInterval();
  } else if (sub_intervals_.back().packets_sent >= sub_intervals_.back().packet_limit) {
    sub_intervals_.back().sent = true;
    AppendSubInterval();
  }
  AddPacket(sub_intervals_.back(), send_time, pn, bytes);

  PccMonitorInterval& mi = intervals_.back();
  // The packet that shows the time has run out is not part of this interval, though its
  // sub-interval has already counted it. The plan for 100 ms at 8 Mbit/s is 100,000 bytes, so
  // 95,000 sent give a ratio of 0.95. Nothing reads mi after the callback, which may therefore
  // change the deque.
  if (mi.first_packet.IsInitialized() && mi.duration < send_time - mi.first_send_time) {
    const double planned = static_cast<double>(mi.duration) * static_cast<double>(mi.rate) / 8.0 / 1000000.0;
    mi.send_ratio = planned > 0 ? static_cast<double>(mi.bytes_sent) / planned : 0.0;
    if (delegate_) delegate_->OnIntervalSent(mi);
    return;
  }
  AddPacket(mi, send_time, pn, bytes);
}

// Adds one event to one interval and decides whether it is finished. Packets outside the
// first-to-last range are skipped, so the same event can be offered to each interval in turn. A
// finished interval no longer changes.
void PccMonitorIntervalManager::Account(PccMonitorInterval& mi, const AckedPacketVector& acked,
                                        const LostPacketVector& lost, const PccRttSample* sample,
                                        uint64_t largest, int64_t event_time) {
  if (mi.ignored) LOG(ERROR) << "Ignored interval in deque.";
  if (mi.finished || mi.packets_sent == 0) return;
  const uint64_t first = mi.first_packet.ToUint64();
  const uint64_t last = mi.last_packet.ToUint64();
  if (largest >= first) {
    for (const LostPacket& p : lost) {
      const uint64_t n = p.packet_number.ToUint64();
      if (n < first || n > last) continue;
      mi.bytes_lost += p.bytes_lost;
      mi.lost_set.insert(n);
    }
    for (const AckedPacket& p : acked) {
      const uint64_t n = p.packet_number.ToUint64();
      if (n < first || n > last) continue;
      mi.bytes_acked += p.bytes_acked;
      auto it = mi.lost_set.find(n);
      if (it != mi.lost_set.end()) {
        // Declared lost, then acknowledged after all.
        mi.bytes_lost -= std::min<uint64_t>(mi.bytes_lost, p.bytes_acked);
        mi.lost_set.erase(it);
      }
    }
    if (sample && sample->packet_number >= first && sample->packet_number <= last) {
      mi.samples.push_back(*sample);
      if (mi.min_rtt == 0 || sample->rtt_us < mi.min_rtt) mi.min_rtt = sample->rtt_us;
      mi.max_rtt = std::max(mi.max_rtt, sample->rtt_us);
    }
  }
  const uint64_t done = mi.bytes_lost + mi.bytes_acked;
  // An interval still being filled cannot finish, nor can one with no byte acknowledged or lost,
  // however long it has waited.
  if (!mi.sent || done == 0) return;
  // The wait after the last packet is at least one and a half times the largest RTT seen: 40 ms
  // gives 60 ms. An interval also finishes early, once over 99.9 percent of its bytes are
  // accounted for.
  const int64_t wait = std::max<int64_t>(mi.wait, std::llround(static_cast<double>(mi.max_rtt) * 1.5));
  if (event_time - mi.last_send_time > wait ||
      static_cast<double>(done) / static_cast<double>(mi.bytes_sent) > 0.999)
    mi.finished = true;
}

// Taking back() as the largest number relies on both vectors being in ascending packet order.
void PccMonitorIntervalManager::OnCongestionEvent(const AckedPacketVector& acked, const LostPacketVector& lost,
                                                  const PccRttSample* sample, int64_t event_time) {
  uint64_t largest = 0;
  if (!acked.empty()) largest = acked.back().packet_number.ToUint64();
  if (!lost.empty()) largest = std::max(largest, lost.back().packet_number.ToUint64());
  // Cleared before the callbacks, so that only a Reset made during this event stops it.
  reset_ = false;

  bool handing = true;
  for (size_t i = 0; i < intervals_.size(); ++i) {
    Account(intervals_[i], acked, lost, sample, largest, event_time);
    // Later intervals are still accounted, but a finished one waits until those before it have
    // been handed over.
    if (!handing) continue;
    if (!intervals_[i].finished) {
      handing = false;
      continue;
    }
    // The next CreateInterval reserves room for the largest sample count seen so far.
    sample_reservation_ = std::max(sample_reservation_, intervals_[i].samples.size());
    if (delegate_) delegate_->OnIntervalUtilityReady(intervals_[i]);
    // After a Reset in the callback, the index and the elements it counted no longer apply.
    if (reset_) return;
  }
  while (!intervals_.empty() && intervals_.front().finished) intervals_.pop_front();

  handing = true;
  for (size_t i = 0; i < sub_intervals_.size(); ++i) {
    Account(sub_intervals_[i], acked, lost, sample, largest, event_time);
    if (!handing) continue;
    if (!sub_intervals_[i].finished) {
      handing = false;
      continue;
    }
    if (delegate_) delegate_->OnSubIntervalReady(sub_intervals_[i]);
    if (reset_) return;
  }
  while (!sub_intervals_.empty() && sub_intervals_.front().finished) sub_intervals_.pop_front();
}

// RTT baseline tracker.

void PccRttTracker::AddInterval(const std::vector<PccRttSample>& samples, double excess) {
  if (samples.empty()) return;
  std::vector<int64_t> rtts;
  rtts.reserve(samples.size());
  for (const PccRttSample& s : samples) rtts.push_back(s.rtt_us);
  std::sort(rtts.begin(), rtts.end());
  // The median while there is nothing to compare with or no excess; the
  // tenth percentile of a queueing interval.
  const size_t k = (percentile_rtts_.empty() || excess <= kEpsilon) ? 25 : 5;
  // The index is k fiftieths of the way through the sorted RTTs: of 101 samples, 25 picks index 50
  // and 5 picks index 10.
  const size_t n = rtts.size();
  PushBounded(percentile_rtts_, rtts[k * (n - 1) / 50], kPercentileQueue);
  PushBounded(excesses_, excess, kPercentileQueue);
  // Starting from 0, the baseline is recomputed on the first, third and fifth call, and so on.
  if (countdown_ <= 1) {
    RecomputeBaseline();
    countdown_ = 2;
  } else {
    --countdown_;
  }
}

// Weights each RTT by how far its excess lies below the largest. Excesses 0, 10 and 30 give
// weights 0.6, 0.4 and 0, so RTTs of 30, 40 and 60 ms make 34 ms. With no excess at all the
// largest RTT is used, with equal excesses the smallest; the result is never below 20 ms.
void PccRttTracker::RecomputeBaseline() {
  if (percentile_rtts_.empty()) return;
  const double mx = *std::max_element(excesses_.begin(), excesses_.end());
  double baseline;
  if (mx <= kEpsilon) {
    baseline = static_cast<double>(*std::max_element(percentile_rtts_.begin(), percentile_rtts_.end()));
  } else {
    double total = 0;
    for (double e : excesses_) total += mx - e;
    if (total > kEpsilon) {
      baseline = 0;
      for (size_t i = 0; i < excesses_.size() && i < percentile_rtts_.size(); ++i)
        baseline += (mx - excesses_[i]) / total * static_cast<double>(percentile_rtts_[i]);
    } else {
      baseline = static_cast<double>(*std::min_element(percentile_rtts_.begin(), percentile_rtts_.end()));
    }
  }
  baseline_ = std::max<int64_t>(kMinBaselineUs, static_cast<int64_t>(baseline));
}

void PccRttTracker::AddSubIntervalMinRtt(int64_t rtt_us) {
  PushBounded(subinterval_min_rtts_, rtt_us, kSubIntervalRttQueue);
}

// Returns 0 when nothing was recorded, which callers must not take for a measured RTT.
int64_t PccRttTracker::MinSubIntervalRtt() const {
  if (subinterval_min_rtts_.empty()) return 0;
  return *std::min_element(subinterval_min_rtts_.begin(), subinterval_min_rtts_.end());
}

void PccRttTracker::Reset() {
  percentile_rtts_.clear();
  excesses_.clear();
  subinterval_min_rtts_.clear();
  baseline_ = 0;
  // A countdown of 0 makes the next AddInterval compute a baseline at once.
  countdown_ = 0;
}

double PccRttTracker::RttExcess(std::vector<PccRttSample> samples, int64_t baseline_us) {
  const int64_t count = static_cast<int64_t>(samples.size());
  if (count < 10 || baseline_us == 0) return 0.0;
  // Windows are meant to cover neighbouring packets, and samples may arrive in another order. The
  // vector is a copy, so the caller's order is kept.
  std::sort(samples.begin(), samples.end(),
            [](const PccRttSample& a, const PccRttSample& b) { return a.packet_number < b.packet_number; });
  // Fits equal windows exactly over the samples, at most ten wide. With 24 samples there are three
  // of width 10, starting at 0, 7 and 14. With 20 the spare is 4, so q and r are both 1: three
  // windows of width 9 start at 0, 5 and 11, and the last ends at sample 19.
  const int64_t windows = (count - 3 + 6) / 7;
  const int64_t spare = 7 * windows - count + 3;
  const int64_t q = spare / windows;
  const int64_t r = spare % windows;
  const int64_t width = 10 - q;
  double sum = 0;
  int64_t start = 0;
  for (int64_t w = 0; w < windows; ++w) {
    double mean = 0;
    for (int64_t i = start; i < start + width; ++i) mean += static_cast<double>(samples[i].rtt_us);
    mean /= static_cast<double>(width);
    sum += mean - static_cast<double>(baseline_us);
    // The first r windows overlap their successor by four samples, the
    // rest by three, so that the last one ends at the last sample.
    start += width - (w < r ? 4 : 3);
  }
  // Windows below the baseline offset those above it; only the final mean is held at zero or more.
  return std::max(0.0, sum / static_cast<double>(windows));
}

}  // namespace quic
