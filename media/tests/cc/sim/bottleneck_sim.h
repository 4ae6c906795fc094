// A deterministic bottleneck link driven by a virtual clock: a media sender
// whose encoder produces at the controller's target rate and whose pacer
// drains at its pacing rate, a drop-tail queue served at the link's current
// rate, propagation delay, loss and jitter, a receiver running the real
// FEEDBACK writer, and the real reader feeding the sender. The same link can
// carry a plain AIMD window sender instead, as a reference that is known to
// hold a link. Used by the tests and by bench/cc_sim.
#ifndef CC_BOTTLENECK_SIM_H
#define CC_BOTTLENECK_SIM_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "cc_interface.h"
#include "feedback.h"
#include "network_controller.h"

namespace ccsim {

struct Scenario {
  int64_t durationUs = 30000000;
  int64_t rttUs = 40000;                     // two-way propagation delay
  std::map<int64_t, int64_t> capacityBps;    // time -> link rate from then on
  int64_t queueLimitUs = 300000;             // drop-tail: a packet that would wait longer is lost
  double randomLoss = 0;                     // per packet of the flow
  double burstStart = 0;                     // chance that a burst of losses starts at a packet
  int burstLength = 0;
  int64_t jitterUs = 0;                      // extra forward delay, uniform in [0, jitterUs]; order kept
  int64_t competingBps = 0;                  // a constant-rate flow sharing the queue
  uint32_t startKbps = 1000, minKbps = 100, maxKbps = 20000;
  uint32_t packetBytes = 1200;
  // A token bucket in front of the link: an idle link saves up to this many
  // bytes, which then leave at once (0: none).
  int64_t bucketBytes = 0;
  // A host with fixed encoder rungs (kbit/s, any order) instead of an encoder
  // that makes the target exactly: it takes the highest rung the target
  // allows (the lowest when none does), changing only at a key frame, every
  // `keyFrames` frames.
  std::vector<uint32_t> rungsKbps;
  int keyFrames = 30;
  int scene = -1;                            // CC_UpdateScene when set
  unsigned seed = 1;
  CCLogLevel logLevel = CC_LOG_NONE;
  CCLogCallback logSink = nullptr;
  // Traces, when set: each packet the sender hands the link (time, number,
  // bytes, probe), each FEEDBACK report the sender takes in (time, report).
  std::function<void(int64_t, uint64_t, uint32_t, bool)> onSend;
  std::function<void(int64_t, const FeedbackInfo&)> onFeedback;
};

// A desktop host on encoder rungs (2500, 1200, 500 kbit/s) behind a 32-KB
// token bucket with 2 % loss over a 40-ms round trip; by default in the
// stream carrier's configuration (start 4096, scene 2).
inline Scenario RungHost(std::map<int64_t, int64_t> capacityBps, int64_t durationUs, unsigned seed,
                         uint32_t startKbps = 4096, int scene = 2) {
  Scenario s;
  s.capacityBps = std::move(capacityBps);
  s.durationUs = durationUs;
  s.randomLoss = 0.02;
  s.bucketBytes = 32000;
  s.rungsKbps = {2500, 1200, 500};
  s.startKbps = startKbps;
  s.scene = scene;
  s.seed = seed;
  return s;
}

enum class SenderKind { kController, kReferenceAimd };

struct Sample {
  int64_t timeUs;
  uint64_t targetKbps;
  uint64_t pacingKbps;
};

// One row per 100 ms: what the link did and what the controller derived.
struct TraceRow {
  int64_t timeUs = 0;
  double capacityKbps = 0, targetKbps = 0, pacingKbps = 0, deliveredKbps = 0;
  double queueMs = 0;                 // backlog of the bottleneck at the sample, in its current rate
  double lossFraction = 0;            // the statistics' loss rate
  double maxRttMs = -1, minRttMs = -1;
  int state = -1;                     // 0 normal, 1 underuse, 2 overuse; -1 no trend yet
  double modifiedTrend = 0, threshold = 0, accDeltaMs = 0;
  double delayLimitKbps = -1;         // -1: no delay-based limit
  double lossTargetKbps = 0, ackKbps = -1;
  double fractionLoss = 0;            // loss-based estimator's last fraction loss (x 256)
};

struct Result {
  std::vector<Sample> samples;               // every 100 ms
  std::vector<TraceRow> trace;               // every 100 ms
  std::vector<int64_t> queueDelayUs;         // per delivered packet of the flow, with its enqueue time
  std::vector<int64_t> queueDelayAtUs;
  std::vector<std::pair<int64_t, uint32_t>> delivered;  // departure time, bytes (the flow only)
  std::vector<std::pair<int64_t, uint32_t>> competingDelivered;
  uint64_t sentPackets = 0, lostPackets = 0, feedbackFrames = 0, probePackets = 0;
  uint64_t skippedFrames = 0;                // frames the encoder dropped because the pacer fell behind
  std::vector<std::pair<int64_t, uint32_t>> rungs;  // time, the rung the host took then (with rungs only)
  std::vector<std::pair<int64_t, uint32_t>> made;   // time, bytes of each frame the host made

  static double BitsIn(const std::vector<std::pair<int64_t, uint32_t>>& v, int64_t from, int64_t to) {
    double bits = 0;
    for (auto& [t, b] : v)
      if (t >= from && t < to) bits += 8.0 * b;
    return bits;
  }
  // Delivered bits of the flow over what the link could carry for it between
  // two times: its capacity less what the competing flow actually got.
  double Utilisation(const Scenario& s, int64_t from, int64_t to) const {
    double cap = 0;
    for (int64_t t = from; t < to; t += 1000) cap += CapacityAt(s, t) * 1e-3;
    cap -= BitsIn(competingDelivered, from, to);
    return cap > 0 ? BitsIn(delivered, from, to) / cap : 0;
  }
  double QueueDelayPercentile(double q, int64_t from, int64_t to) const {
    std::vector<int64_t> v;
    for (size_t k = 0; k < queueDelayUs.size(); ++k)
      if (queueDelayAtUs[k] >= from && queueDelayAtUs[k] < to) v.push_back(queueDelayUs[k]);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]);
  }
  // First time from `from` on when the target reaches `fraction` of the
  // capacity the flow can have then.
  int64_t TimeToReach(const Scenario& s, int64_t from, double fraction) const {
    for (const auto& x : samples)
      if (x.timeUs >= from &&
          x.targetKbps * 1000.0 >= fraction * (CapacityAt(s, x.timeUs) - static_cast<double>(s.competingBps)))
        return x.timeUs - from;
    return -1;
  }
  // First time from `from` on when the target is below `bps`.
  int64_t TimeToFallBelow(int64_t from, double bps) const {
    for (const auto& x : samples)
      if (x.timeUs >= from && x.targetKbps * 1000.0 < bps) return x.timeUs - from;
    return -1;
  }
  // First trace time from `from` on when the bottleneck backlog is below `ms`.
  int64_t TimeToDrain(int64_t from, double ms) const {
    for (const auto& x : trace)
      if (x.timeUs >= from && x.queueMs < ms) return x.timeUs - from;
    return -1;
  }
  double MeanTargetKbps(int64_t from, int64_t to) const {
    double sum = 0;
    int n = 0;
    for (const auto& x : samples)
      if (x.timeUs >= from && x.timeUs < to) sum += static_cast<double>(x.targetKbps), ++n;
    return n ? sum / n : 0;
  }
  double LossPercent() const {
    return sentPackets ? 100.0 * static_cast<double>(lostPackets) / static_cast<double>(sentPackets) : 0;
  }
  static double CapacityAt(const Scenario& s, int64_t t) {
    double rate = 0;
    for (auto& [at, bps] : s.capacityBps)
      if (at <= t) rate = static_cast<double>(bps);
    return rate;
  }
};

// The controller's own state behind `handle`, as a trace row reads it.
inline void FillControllerState(const void* handle, TraceRow& row) {
  const auto* ctl = static_cast<const cc::CCNetworkController*>(handle);
  const cc::QosStatistics& st = ctl->LastStatistics();
  row.lossFraction = st.lossRate;
  if (st.maxRtt.IsFinite()) row.maxRttMs = static_cast<double>(st.maxRtt.us()) / 1000;
  if (st.minRtt.IsFinite()) row.minRttMs = static_cast<double>(st.minRtt.us()) / 1000;
  const cc::CCNetworkOperator* op = ctl->Operator();
  if (!op) return;
  if (const cc::TrendEvaluator* tr = op->DelayBased().Trend()) {
    row.state = static_cast<int>(tr->State());
    row.modifiedTrend = tr->ModifiedTrend();
    row.threshold = tr->Threshold();
    row.accDeltaMs = tr->GetAccDelta();
  }
  const cc::BwEstimationSender& lb = op->LossBased();
  if (lb.DelayLimit().IsFinite()) row.delayLimitKbps = static_cast<double>(lb.DelayLimit().bps()) / 1000;
  row.lossTargetKbps = static_cast<double>(lb.GetTargetRate().bps()) / 1000;
  if (lb.AckRate() && lb.AckRate()->IsFinite()) row.ackKbps = static_cast<double>(lb.AckRate()->bps()) / 1000;
  row.fractionLoss = lb.GetLastFractionLoss();
}

namespace detail {

constexpr int64_t kStep = 100;        // us of virtual time per tick
constexpr int64_t kStart = 1000000;   // arrival times must never be 0

// Drop-tail FIFO served at the link's rate at the time of service.
class Link {
 public:
  struct Packet {
    uint32_t bytes;
    int64_t enqueued;
    bool ours;
    uint64_t pn;
  };
  // False when the packet is dropped because the queue is full.
  bool Enqueue(const Packet& p, double rateBps, int64_t limitUs) {
    const double bits = 8.0 * p.bytes;
    if (rateBps <= 0 || (queuedBits_ + bits) * 1e6 / rateBps > static_cast<double>(limitUs)) return false;
    q_.push_back(p);
    queuedBits_ += bits;
    return true;
  }
  template <class F>
  void Serve(int64_t now, double rateBps, F&& depart) {
    credit_ += rateBps * kStep * 1e-6;
    while (!q_.empty() && credit_ >= 8.0 * q_.front().bytes) {
      const Packet p = q_.front();
      q_.pop_front();
      credit_ -= 8.0 * p.bytes;
      queuedBits_ -= 8.0 * p.bytes;
      depart(p, now);
    }
    if (q_.empty()) credit_ = std::min(credit_, bucketBits_);  // an idle link saves up its bucket only
  }
  void SetBucket(int64_t bytes) { bucketBits_ = 8.0 * static_cast<double>(bytes); }
  double BacklogMs(double rateBps) const { return rateBps > 0 ? queuedBits_ * 1e3 / rateBps : 0; }

 private:
  std::deque<Packet> q_;
  double queuedBits_ = 0;
  double credit_ = 0;
  double bucketBits_ = 0;
};

// A plain AIMD window sender with pacing: slow start, +1 packet per window,
// halving once per loss event, a retransmission time-out. Bulk data, always
// something to send.
class AimdSender {
 public:
  explicit AimdSender(const Scenario& s) : mss_(s.packetBytes), startKbps_(s.startKbps) {}

  void OnFeedback(int64_t now, const FeedbackInfo& info) {
    for (uint16_t k = 0; k < info.allPacketsCount; ++k) {
      const ReceivedPacket& e = info.allPackets[k];
      if (!e.received) continue;
      auto it = inFlight_.find(e.packetNumber);
      if (it == inFlight_.end()) continue;
      const double rtt = static_cast<double>(now - it->second.sent);
      srtt_ = srtt_ <= 0 ? rtt : 0.875 * srtt_ + 0.125 * rtt;
      minRtt_ = minRtt_ <= 0 ? rtt : std::min(minRtt_, rtt);
      inFlightBytes_ -= it->second.bytes;
      if (cwnd_ < ssthresh_) {
        cwnd_ += it->second.bytes;
      } else {
        cwnd_ += static_cast<double>(mss_) * it->second.bytes / cwnd_;
      }
      highestAcked_ = std::max(highestAcked_, e.packetNumber);
      inFlight_.erase(it);
      lastAck_ = now;
    }
    // FIFO path: anything below the highest acknowledged number is lost.
    bool loss = false;
    while (!inFlight_.empty() && inFlight_.begin()->first < highestAcked_) {
      if (inFlight_.begin()->first > recoveryEnd_) loss = true;
      inFlightBytes_ -= inFlight_.begin()->second.bytes;
      inFlight_.erase(inFlight_.begin());
    }
    if (loss) {
      cwnd_ = std::max(cwnd_ / 2, 2.0 * mss_);
      ssthresh_ = cwnd_;
      recoveryEnd_ = lastSent_;
    }
  }

  template <class F>
  void Tick(int64_t now, F&& send) {
    if (!inFlight_.empty() && now - lastAck_ > std::max<int64_t>(1000000, static_cast<int64_t>(3 * srtt_))) {
      ssthresh_ = std::max(cwnd_ / 2, 2.0 * mss_);
      cwnd_ = 2.0 * mss_;
      inFlight_.clear();
      inFlightBytes_ = 0;
      recoveryEnd_ = lastSent_;
      lastAck_ = now;
    }
    if (nextSend_ < now - 1000) nextSend_ = now - 1000;
    while (nextSend_ <= now && inFlightBytes_ + mss_ <= cwnd_) {
      ++lastSent_;
      inFlight_[lastSent_] = {now, mss_};
      inFlightBytes_ += mss_;
      if (lastAck_ == 0) lastAck_ = now;
      send(lastSent_, mss_, false);
      nextSend_ += static_cast<int64_t>(mss_ * 8e6 / PacingBps());
    }
  }

  double RateBps() const { return srtt_ > 0 ? cwnd_ * 8e6 / srtt_ : startKbps_ * 1000.0; }
  double PacingBps() const { return (cwnd_ < ssthresh_ ? 2.0 : 1.25) * RateBps(); }
  double SrttMs() const { return srtt_ / 1000; }
  double MinRttMs() const { return minRtt_ / 1000; }

 private:
  struct Sent {
    int64_t sent;
    uint32_t bytes;
  };
  uint32_t mss_;
  double startKbps_;
  double cwnd_ = 10.0 * 1200;
  double ssthresh_ = 1e18;
  double srtt_ = 0, minRtt_ = 0;
  std::map<uint64_t, Sent> inFlight_;
  double inFlightBytes_ = 0;
  uint64_t highestAcked_ = 0, recoveryEnd_ = 0, lastSent_ = 0;
  int64_t nextSend_ = 0, lastAck_ = 0;
};

// The controller under test behind its C interface, with a media encoder at
// 30 frames a second producing at the target rate and a pacer draining the
// encoder's packets at the pacing rate. Probe clusters are sent when the
// controller says so: a queued media packet when there is one, else padding,
// either padded to the minimum probe size.
class ControllerSender {
 public:
  explicit ControllerSender(const Scenario& s, int64_t now) : s_(s) {
    cc_ = CC_Create(s.logLevel, s.logSink);
    CongestionControlParams params{};
    params.min = s.minKbps;
    params.max = s.maxKbps;
    params.start = s.startKbps;
    CC_OnNetworkAvailability(cc_, static_cast<uint64_t>(now), &params);
#if !defined(CC_VARIANT_BEXIL)
    if (s.scene >= 0) CC_UpdateScene(cc_, static_cast<CC_SCENES>(s.scene));
#endif
    nextFrame_ = nextInterval_ = now;
  }
  ~ControllerSender() { CC_Delete(cc_); }
  ControllerSender(const ControllerSender&) = delete;
  ControllerSender& operator=(const ControllerSender&) = delete;

  void OnFeedback(int64_t now, const FeedbackInfo& info) {
    CC_OnTransportPacketsFeedback(cc_, static_cast<uint64_t>(now), &info);
  }

  // send(pn, bytes, probe)
  template <class F>
  void Tick(int64_t now, F&& send) {
    if (now >= nextInterval_) {
      CC_OnProcessInterval(cc_, static_cast<uint64_t>(now), 0);
      nextInterval_ = now + 5000;
    }
    const uint64_t target = TargetKbps();
    const uint64_t pacing = PacingKbps();
    if (now >= nextFrame_) {
      // A real encoder skips a frame rather than queue more than half a
      // second of media behind the pacer.
      const double frameBytes = static_cast<double>(EncoderKbps(now, target)) * 1000.0 / 8.0 / kFps;
      if (queuedBytes_ + frameBytes > static_cast<double>(pacing) * 1000.0 / 8.0 * 0.5) {
        ++skippedFrames;
      } else {
        made.push_back({now - kStart, static_cast<uint32_t>(frameBytes)});
        double left = frameBytes + carry_;
        while (left >= 100) {
          const uint32_t size = static_cast<uint32_t>(std::min<double>(left, s_.packetBytes));
          queue_.push_back(size);
          queuedBytes_ += size;
          left -= size;
        }
        carry_ = left;
      }
      nextFrame_ += static_cast<int64_t>(1e6 / kFps);
    }
    for (int burst = 0; burst < 8; ++burst) {
      PerceptInfo probe{};
      CC_GetPerceptInfo(cc_, static_cast<uint64_t>(now), &probe);
      if (!(probe.is_percept && probe.is_ready)) break;
      uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(probe.min_percept_size, 200), 1400));
      if (!queue_.empty()) {
        size = std::max(size, queue_.front());
        queuedBytes_ -= queue_.front();
        queue_.pop_front();
      }
      Send(now, size, true, send);
    }
    if (queue_.empty()) {
      nextSend_ = std::max(nextSend_, now);
      return;
    }
    while (!queue_.empty() && nextSend_ <= now) {
      PerceptInfo probe{};
      CC_GetPerceptInfo(cc_, static_cast<uint64_t>(now), &probe);
      const uint32_t size = queue_.front();
      queue_.pop_front();
      queuedBytes_ -= size;
      Send(now, size, probe.is_percept && probe.is_ready, send);
      nextSend_ += static_cast<int64_t>(size * 8e3 / static_cast<double>(pacing));
    }
  }

  uint64_t TargetKbps() const {
    uint64_t k = 0;
    CC_GetTargetRate(cc_, &k);
    return k ? k : s_.startKbps;
  }
  uint64_t PacingKbps() const {
    uint64_t k = 0;
    CC_GetPacingRate(cc_, &k);
    return k ? k : s_.startKbps;
  }
  void Fill(TraceRow& row) const { FillControllerState(cc_, row); }

  uint64_t skippedFrames = 0;
  std::vector<std::pair<int64_t, uint32_t>> rungs;
  std::vector<std::pair<int64_t, uint32_t>> made;

 private:
  static constexpr double kFps = 30;
  // What the encoder makes of the next frame.
  uint64_t EncoderKbps(int64_t now, uint64_t target) {
    if (s_.rungsKbps.empty()) return target;
    if (frames_++ % std::max(s_.keyFrames, 1) == 0) {
      uint32_t pick = *std::min_element(s_.rungsKbps.begin(), s_.rungsKbps.end());
      for (uint32_t r : s_.rungsKbps)
        if (r <= target && r > pick) pick = r;
      if (rungs.empty() || rungs.back().second != pick) rungs.push_back({now - kStart, pick});
      rung_ = pick;
    }
    return rung_;
  }
  template <class F>
  void Send(int64_t now, uint32_t size, bool credit, F& send) {
    ++pn_;
    SendPacketInfo sp{pn_, size};
    CC_OnSendPacket(cc_, static_cast<uint64_t>(now), &sp);
    if (credit) CC_OnPacedSend(cc_, static_cast<uint64_t>(now), size);
    send(pn_, size, credit);
  }

  const Scenario& s_;
  void* cc_ = nullptr;
  std::deque<uint32_t> queue_;
  double queuedBytes_ = 0, carry_ = 0;
  uint64_t pn_ = 0;
  int64_t nextFrame_ = 0, nextSend_ = 0, nextInterval_ = 0;
  uint64_t frames_ = 0, rung_ = 0;
};

template <class Sender>
Result RunWith(const Scenario& s, Sender& sender, int64_t& now) {
  Result res;
  std::mt19937_64 rng(s.seed);
  std::uniform_real_distribution<double> uni(0, 1);

  cc::FeedbackCreator writer(nullptr, [&now] { return static_cast<uint64_t>(now / 1000); });
  cc::FeedbackRestorer reader;
  Link link;
  link.SetBucket(s.bucketBytes);

  struct InFlight {
    int64_t arrival;
    uint64_t pn;
  };
  std::deque<InFlight> toReceiver;  // ordered by arrival
  struct Frame {
    int64_t at;
    std::vector<uint8_t> bytes;
  };
  std::deque<Frame> toSender;
  int burstLeft = 0;
  int64_t nextCompeting = now, nextSample = now, lastArrival = 0;
  double windowBits = 0;  // flow bits delivered since the last sample

  auto lossOnPath = [&]() {
    if (burstLeft > 0) {
      --burstLeft;
      return true;
    }
    if (s.burstLength > 0 && uni(rng) < s.burstStart) {
      burstLeft = s.burstLength - 1;
      return true;
    }
    return uni(rng) < s.randomLoss;
  };
  auto send = [&](uint64_t number, uint32_t bytes, bool probe) {
    if (s.onSend) s.onSend(now, number, bytes, probe);
    ++res.sentPackets;
    if (probe) ++res.probePackets;
    if (lossOnPath() || !link.Enqueue({bytes, now, true, number}, Result::CapacityAt(s, now - kStart), s.queueLimitUs))
      ++res.lostPackets;
  };

  uint8_t frameBuf[1500];
  for (; now < kStart + s.durationUs; now += kStep) {
    const double rate = Result::CapacityAt(s, now - kStart);
    link.Serve(now, rate, [&](const Link::Packet& p, int64_t at) {
      if (!p.ours) {
        res.competingDelivered.push_back({at - kStart, p.bytes});
        return;
      }
      res.queueDelayUs.push_back(at - p.enqueued);
      res.queueDelayAtUs.push_back(p.enqueued - kStart);
      res.delivered.push_back({at - kStart, p.bytes});
      windowBits += 8.0 * p.bytes;
      int64_t arrival = at + s.rttUs / 2;
      if (s.jitterUs > 0) arrival += static_cast<int64_t>(uni(rng) * static_cast<double>(s.jitterUs));
      arrival = std::max(arrival, lastArrival);
      lastArrival = arrival;
      toReceiver.push_back({arrival, p.pn});
    });
    // Receiver side.
    while (!toReceiver.empty() && toReceiver.front().arrival <= now) {
      writer.InputPacket(RecvPacketInfo{toReceiver.front().pn, static_cast<uint64_t>(toReceiver.front().arrival)});
      toReceiver.pop_front();
    }
    if (writer.ShouldGenerateFeedback()) {
      for (int guard = 0; guard < 1000; ++guard) {
        uint8_t covered = 0, seq = 0;
        uint64_t n = writer.GenerateFeedbackPkt(frameBuf, 1200, &covered, &seq);
        if (n == 0) break;
        toSender.push_back({now + s.rttUs / 2, std::vector<uint8_t>(frameBuf, frameBuf + n)});
        if (covered) break;
      }
    }
    // Sender side: feedback, then sending.
    while (!toSender.empty() && toSender.front().at <= now) {
      FeedbackInfo info{};
      if (reader.Restore(&info, toSender.front().bytes.data(), toSender.front().bytes.size()) > 0) {
        if (s.onFeedback) s.onFeedback(now, info);
        sender.OnFeedback(now, info);
        ++res.feedbackFrames;
      }
      free(info.receivedPackets);
      free(info.allPackets);
      toSender.pop_front();
    }
    sender.Tick(now, send);
    if (s.competingBps > 0) {
      while (nextCompeting <= now) {
        link.Enqueue({s.packetBytes, now, false, 0}, rate, s.queueLimitUs);
        nextCompeting += static_cast<int64_t>(s.packetBytes * 8e6 / static_cast<double>(s.competingBps));
      }
    }
    if (now >= nextSample) {
      TraceRow row;
      row.timeUs = now - kStart;
      row.capacityKbps = rate / 1000;
      row.deliveredKbps = windowBits / 100;  // bits per 100 ms to kbps
      windowBits = 0;
      row.queueMs = link.BacklogMs(rate);
      Sample x{now - kStart, 0, 0};
      if constexpr (std::is_same_v<Sender, ControllerSender>) {
        x.targetKbps = sender.TargetKbps();
        x.pacingKbps = sender.PacingKbps();
        sender.Fill(row);
      } else {
        x.targetKbps = static_cast<uint64_t>(sender.RateBps() / 1000);
        x.pacingKbps = static_cast<uint64_t>(sender.PacingBps() / 1000);
        row.maxRttMs = sender.SrttMs();
        row.minRttMs = sender.MinRttMs();
      }
      row.targetKbps = static_cast<double>(x.targetKbps);
      row.pacingKbps = static_cast<double>(x.pacingKbps);
      res.samples.push_back(x);
      res.trace.push_back(row);
      nextSample = now + 100000;
    }
  }
  return res;
}

}  // namespace detail

inline Result Run(const Scenario& s, SenderKind kind = SenderKind::kController) {
  int64_t now = detail::kStart;
  if (kind == SenderKind::kReferenceAimd) {
    detail::AimdSender sender(s);
    return detail::RunWith(s, sender, now);
  }
  detail::ControllerSender sender(s, now);
  Result r = detail::RunWith(s, sender, now);
  r.skippedFrames = sender.skippedFrames;
  r.rungs = sender.rungs;
  r.made = sender.made;
  return r;
}

}  // namespace ccsim

#endif
