// A deterministic bottleneck link driven by a virtual clock: a sender pacing
// at the controller's rate, a drop-tail queue with rate steps, propagation
// delay and loss, a receiver running the real FEEDBACK writer, and the real
// reader feeding the controller. Used by the tests and by bench/cc_sim.
#ifndef CC_BOTTLENECK_SIM_H
#define CC_BOTTLENECK_SIM_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "cc_interface.h"
#include "feedback.h"

namespace ccsim {

struct Scenario {
  int64_t durationUs = 30000000;
  int64_t rttUs = 40000;                     // two-way propagation delay
  std::map<int64_t, int64_t> capacityBps;    // time -> link rate from then on
  int64_t queueLimitUs = 300000;             // drop-tail: packets that would wait longer are lost
  double randomLoss = 0;                     // per packet
  double burstStart = 0;                     // chance that a burst of losses starts at a packet
  int burstLength = 0;
  int64_t competingBps = 0;                  // a constant-rate flow sharing the queue
  uint32_t startKbps = 1000, minKbps = 100, maxKbps = 20000;
  uint32_t packetBytes = 1200;
  unsigned seed = 1;
  CCLogLevel logLevel = CC_LOG_NONE;
  CCLogCallback logSink = nullptr;
};

struct Sample {
  int64_t timeUs;
  uint64_t targetKbps;
  uint64_t pacingKbps;
};

struct Result {
  std::vector<Sample> samples;               // every 100 ms
  std::vector<int64_t> queueDelayUs;         // per delivered packet of the flow, with its enqueue time
  std::vector<int64_t> queueDelayAtUs;
  std::vector<std::pair<int64_t, uint32_t>> delivered;  // departure time, bytes (the flow only)
  uint64_t sentPackets = 0, lostPackets = 0, feedbackFrames = 0, probePackets = 0;

  // Delivered bits of the flow over the link's capacity between two times.
  double Utilisation(const Scenario& s, int64_t from, int64_t to) const {
    double bits = 0;
    for (auto& [t, b] : delivered)
      if (t >= from && t < to) bits += 8.0 * b;
    double cap = 0;
    for (int64_t t = from; t < to; t += 1000) cap += CapacityAt(s, t) * 1e-3;
    if (s.competingBps > 0) cap -= static_cast<double>(s.competingBps) * (to - from) * 1e-6;
    return cap > 0 ? bits / cap : 0;
  }
  double QueueDelayPercentile(double q, int64_t from, int64_t to) const {
    std::vector<int64_t> v;
    for (size_t k = 0; k < queueDelayUs.size(); ++k)
      if (queueDelayAtUs[k] >= from && queueDelayAtUs[k] < to) v.push_back(queueDelayUs[k]);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]);
  }
  // First time from `from` on when the target reaches `fraction` of the capacity then.
  int64_t TimeToReach(const Scenario& s, int64_t from, double fraction) const {
    for (const auto& x : samples)
      if (x.timeUs >= from && x.targetKbps * 1000.0 >= fraction * CapacityAt(s, x.timeUs)) return x.timeUs - from;
    return -1;
  }
  double MeanTargetKbps(int64_t from, int64_t to) const {
    double sum = 0;
    int n = 0;
    for (const auto& x : samples)
      if (x.timeUs >= from && x.timeUs < to) sum += static_cast<double>(x.targetKbps), ++n;
    return n ? sum / n : 0;
  }
  static double CapacityAt(const Scenario& s, int64_t t) {
    double rate = 0;
    for (auto& [at, bps] : s.capacityBps)
      if (at <= t) rate = static_cast<double>(bps);
    return rate;
  }
};

inline Result Run(const Scenario& s) {
  constexpr int64_t kStep = 100;        // us of virtual time per tick
  constexpr int64_t kStart = 1000000;   // arrival times must never be 0
  Result res;
  std::mt19937_64 rng(s.seed);
  std::uniform_real_distribution<double> uni(0, 1);
  int64_t now = kStart;

  void* cc = CC_Create(s.logLevel, s.logSink);
  CongestionControlParams params{};
  params.min = s.minKbps;
  params.max = s.maxKbps;
  params.start = s.startKbps;
  CC_OnNetworkAvailability(cc, static_cast<uint64_t>(now), &params);

  cc::FeedbackCreator writer(nullptr, [&now] { return static_cast<uint64_t>(now / 1000); });
  cc::FeedbackRestorer reader;

  struct InFlight {
    int64_t arrival;
    uint64_t pn;
    bool ours;
  };
  std::deque<InFlight> toReceiver;  // ordered by arrival: FIFO queue plus constant delay
  struct Frame {
    int64_t at;
    std::vector<uint8_t> bytes;
  };
  std::deque<Frame> toSender;
  int64_t linkFreeAt = 0;
  int burstLeft = 0;
  uint64_t pn = 1;
  int64_t nextSend = now, nextCompeting = now, nextInterval = now, nextSample = now;

  auto enqueue = [&](uint32_t bytes, bool ours, uint64_t number) {
    const double rate = Result::CapacityAt(s, now);
    bool lost = false;
    if (ours) {
      if (burstLeft > 0) {
        --burstLeft;
        lost = true;
      } else if (s.burstLength > 0 && uni(rng) < s.burstStart) {
        burstLeft = s.burstLength - 1;
        lost = true;
      } else if (uni(rng) < s.randomLoss) {
        lost = true;
      }
    }
    const int64_t start = std::max(now, linkFreeAt);
    if (lost || rate <= 0 || start - now > s.queueLimitUs) {
      if (ours) ++res.lostPackets;
      return;
    }
    const int64_t service = static_cast<int64_t>(bytes * 8e6 / rate);
    linkFreeAt = start + service;
    if (ours) {
      res.queueDelayUs.push_back(start - now);
      res.queueDelayAtUs.push_back(now);
      res.delivered.push_back({linkFreeAt, bytes});
      toReceiver.push_back({linkFreeAt + s.rttUs / 2, number, true});
    }
  };

  uint8_t frameBuf[1500];
  for (; now < kStart + s.durationUs; now += kStep) {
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
    // Sender side: feedback, interval, pacing.
    while (!toSender.empty() && toSender.front().at <= now) {
      FeedbackInfo info{};
      if (reader.Restore(&info, toSender.front().bytes.data(), toSender.front().bytes.size()) > 0) {
        CC_OnTransportPacketsFeedback(cc, static_cast<uint64_t>(now), &info);
        ++res.feedbackFrames;
      }
      free(info.receivedPackets);
      free(info.allPackets);
      toSender.pop_front();
    }
    if (now >= nextInterval) {
      CC_OnProcessInterval(cc, static_cast<uint64_t>(now), 0);
      nextInterval = now + 5000;
    }
    uint64_t pacingKbps = 0;
    CC_GetPacingRate(cc, &pacingKbps);
    if (pacingKbps == 0) pacingKbps = s.startKbps;
    // Probe bursts go out whenever the controller says a cluster is ready,
    // padded to its minimum probe size; media packets follow the pacing rate.
    for (int burst = 0; burst < 8; ++burst) {
      PerceptInfo probe{};
      CC_GetPerceptInfo(cc, static_cast<uint64_t>(now), &probe);
      if (!(probe.is_percept && probe.is_ready)) break;
      const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(probe.min_percept_size, 200), 1400));
      SendPacketInfo sp{pn, size};
      CC_OnSendPacket(cc, static_cast<uint64_t>(now), &sp);
      CC_OnPacedSend(cc, static_cast<uint64_t>(now), size);
      enqueue(size, true, pn);
      ++pn;
      ++res.sentPackets;
      ++res.probePackets;
    }
    while (nextSend <= now) {
      PerceptInfo probe{};
      CC_GetPerceptInfo(cc, static_cast<uint64_t>(now), &probe);
      const uint32_t size = s.packetBytes;
      SendPacketInfo sp{pn, size};
      CC_OnSendPacket(cc, static_cast<uint64_t>(now), &sp);
      if (probe.is_percept && probe.is_ready) CC_OnPacedSend(cc, static_cast<uint64_t>(now), size);
      enqueue(size, true, pn);
      ++pn;
      ++res.sentPackets;
      nextSend += static_cast<int64_t>(size * 8e3 / static_cast<double>(pacingKbps));
    }
    if (s.competingBps > 0) {
      while (nextCompeting <= now) {
        enqueue(s.packetBytes, false, 0);
        nextCompeting += static_cast<int64_t>(s.packetBytes * 8e6 / static_cast<double>(s.competingBps));
      }
    }
    if (now >= nextSample) {
      Sample x{now - kStart, 0, 0};
      CC_GetTargetRate(cc, &x.targetKbps);
      CC_GetPacingRate(cc, &x.pacingKbps);
      res.samples.push_back(x);
      nextSample = now + 100000;
    }
  }
  CC_Delete(cc);
  // Report times relative to the start of the run.
  for (auto& d : res.delivered) d.first -= kStart;
  for (auto& t : res.queueDelayAtUs) t -= kStart;
  return res;
}

}  // namespace ccsim

#endif
