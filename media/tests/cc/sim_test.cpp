// The controller on a simulated bottleneck: the target must follow a
// capacity step down and back up. Virtual time, so nothing here is timed.
#include <gtest/gtest.h>

#include "sim/bottleneck_sim.h"

TEST(CcBottleneckSim, TargetFollowsCapacitySteps) {
  ccsim::Scenario s;
  s.capacityBps = {{0, 4000000}, {20000000, 1000000}, {40000000, 6000000}};
  s.durationUs = 70000000;
  s.rttUs = 40000;
  s.queueLimitUs = 300000;
  const ccsim::Result r = ccsim::Run(s);
  const double high = r.MeanTargetKbps(10000000, 20000000);
  const double low = r.MeanTargetKbps(30000000, 40000000);
  const double raised = r.MeanTargetKbps(60000000, 70000000);
  EXPECT_GT(high, 2500);
  EXPECT_LT(low, 2000);
  EXPECT_LT(low, 0.6 * high);
  EXPECT_GT(raised, 1.8 * low);
  EXPECT_GT(raised, 3000);
  EXPECT_GT(r.feedbackFrames, 200u);
  EXPECT_GT(r.probePackets, 0u);
  // Never above the configured maximum.
  for (const auto& x : r.samples) EXPECT_LE(x.targetKbps, s.maxKbps);
}

TEST(CcBottleneckSim, DeterministicRuns) {
  ccsim::Scenario s;
  s.capacityBps = {{0, 2000000}};
  s.durationUs = 8000000;
  s.randomLoss = 0.02;
  s.burstStart = 0.002;
  s.burstLength = 5;
  const ccsim::Result a = ccsim::Run(s);
  const ccsim::Result b = ccsim::Run(s);
  ASSERT_EQ(a.samples.size(), b.samples.size());
  for (size_t k = 0; k < a.samples.size(); ++k) EXPECT_EQ(a.samples[k].targetKbps, b.samples[k].targetKbps);
  EXPECT_GT(a.lostPackets, 0u);
}

TEST(CcBottleneckSim, StepDownIsFollowedAndTheQueueDrains) {
  // After the capacity falls to a quarter, the target must be below the new
  // capacity within 2.5 s and the bottleneck queue back under 50 ms within
  // 4 s. (Reports come every 251 ms and wait behind the queue themselves, and
  // each cut goes to a receive rate measured over 1.5 s: about 2 s is what
  // the estimators can do.)
  struct Row {
    int64_t queueUs, fallUs, drainUs;
  };
  for (const Row& row : {Row{100000, 2500000, 4000000}, Row{300000, 2500000, 4000000}}) {
    SCOPED_TRACE(row.queueUs);
    ccsim::Scenario s;
    s.capacityBps = {{0, 4000000}, {12000000, 1000000}};
    s.durationUs = 20000000;
    s.rttUs = 40000;
    s.queueLimitUs = row.queueUs;
    const ccsim::Result r = ccsim::Run(s);
    const int64_t fell = r.TimeToFallBelow(12000000, 1000000);
    ASSERT_GE(fell, 0) << "target never below the new capacity";
    EXPECT_LE(fell, row.fallUs);
    // From the step on: the queue fills, then must drain.
    int64_t full = -1;
    for (const auto& x : r.trace)
      if (x.timeUs >= 12000000 && x.queueMs >= 50) {
        full = x.timeUs;
        break;
      }
    ASSERT_GE(full, 0);
    const int64_t drained = r.TimeToDrain(full, 50);
    ASSERT_GE(drained, 0) << "queue never drained";
    EXPECT_LE(full + drained - 12000000, row.drainUs);
  }
}

TEST(CcBottleneckSim, LinkNeverCarriesMoreThanItsCapacity) {
  // Both senders through a link that steps down under a full queue: what the
  // flow gets can never exceed what the link could carry at that time, and
  // the drop-tail limit holds at the current rate.
  ccsim::Scenario s;
  s.capacityBps = {{0, 4000000}, {6000000, 1000000}, {12000000, 3000000}};
  s.durationUs = 16000000;
  s.queueLimitUs = 100000;
  s.competingBps = 500000;
  for (auto kind : {ccsim::SenderKind::kController, ccsim::SenderKind::kReferenceAimd}) {
    SCOPED_TRACE(kind == ccsim::SenderKind::kController ? "controller" : "reference");
    const ccsim::Result r = ccsim::Run(s, kind);
    // Per second, give or take the packet in service at each edge.
    for (int64_t from = 1000000; from < s.durationUs; from += 1000000) {
      const double slack = 2 * 8.0 * s.packetBytes / (ccsim::Result::CapacityAt(s, from) - s.competingBps);
      EXPECT_LE(r.Utilisation(s, from, from + 1000000), 1.0 + slack) << from;
    }
    EXPECT_LE(r.Utilisation(s, 1000000, s.durationUs), 1.0);
    // A packet queued after the step waits at most the limit (plus its own
    // serialisation); one queued before it drains at the new, lower rate.
    const double limit = static_cast<double>(s.queueLimitUs) + 8e6 * s.packetBytes / 1000000;
    EXPECT_LE(r.QueueDelayPercentile(1.0, 0, 5500000), limit);
    EXPECT_LE(r.QueueDelayPercentile(1.0, 6000000, s.durationUs), limit);
    EXPECT_GT(r.Utilisation(s, 1000000, s.durationUs), 0.3);
  }
}

TEST(CcBottleneckSim, TakesUpTheLinkWithin5sOfAChange) {
  // From a low start, after a fall and after a raise, the flow gets at
  // least 0.8 of what the link can carry once 5 s have passed, and the
  // queue stays short over the run.  A climb of 8 % a second needs 7 s to
  // double and fails every phase here.
  struct Row {
    const char* name;
    std::map<int64_t, int64_t> capacity;
    uint32_t startKbps;
    int64_t queueUs;
  };
  const Row rows[] = {
      {"step 4-1-6, 300 ms queue", {{0, 4000000}, {20000000, 1000000}, {40000000, 6000000}}, 1000, 300000},
      {"step 4-1-6, 100 ms queue", {{0, 4000000}, {20000000, 1000000}, {40000000, 6000000}}, 1000, 100000},
      {"low start on 8 Mbit/s", {{0, 8000000}}, 150, 300000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ccsim::Scenario s;
    s.capacityBps = row.capacity;
    s.durationUs = row.capacity.rbegin()->first + 15000000;
    s.startKbps = row.startKbps;
    s.queueLimitUs = row.queueUs;
    const ccsim::Result r = ccsim::Run(s);
    for (auto it = row.capacity.begin(); it != row.capacity.end(); ++it) {
      const int64_t from = it->first + 5000000;
      const int64_t to = std::next(it) == row.capacity.end() ? s.durationUs : std::next(it)->first;
      SCOPED_TRACE(it->first);
      EXPECT_GE(r.Utilisation(s, from, to), 0.8);
    }
    EXPECT_LT(r.QueueDelayPercentile(0.95, 5000000, s.durationUs), 50000);
  }
}

TEST(CcBottleneckSim, ClimbToARaisedLinkIsNotCutFarBelowIt) {
  // The receive rate averages over 1.5 s and trails a climbing sender: with
  // it alone the climb was held at 1.6 x a second by the 1.5 x bound, and
  // the first overuse on the raised link cut to 0.85 of that average, 0.70
  // of the link, to climb back for seconds (0.796 of the link from the
  // raise on with the 300 ms queue).
#if defined(CC_VARIANT_QUELTO)
  constexpr double kLowest = 0.75;
#else
  // These builds lose a packet at the overshoot's drop-tail queue, and the
  // loss-based target goes to 0.7 before this cut comes.
  constexpr double kLowest = 0.65;
#endif
  for (int64_t queue : {300000, 100000}) {
    SCOPED_TRACE(queue);
    ccsim::Scenario s;
    s.capacityBps = {{0, 4000000}, {20000000, 1000000}, {40000000, 6000000}};
    s.durationUs = 70000000;
    s.queueLimitUs = queue;
    const ccsim::Result r = ccsim::Run(s);
    for (const auto& [at, bps] : s.capacityBps) {
      if (bps < 4000000) continue;  // a fall: its cuts are meant to go low
      SCOPED_TRACE(at);
      const int64_t end = std::next(s.capacityBps.find(at)) == s.capacityBps.end()
                              ? s.durationUs
                              : std::next(s.capacityBps.find(at))->first;
      const int64_t reach = r.TimeToReach(s, at, 0.9);
      ASSERT_GE(reach, 0);
      uint64_t lowest = UINT64_MAX;
      for (const auto& x : r.samples)
        if (x.timeUs >= at + reach && x.timeUs < end) lowest = std::min(lowest, x.targetKbps);
      EXPECT_GE(static_cast<double>(lowest) * 1000, kLowest * static_cast<double>(bps));
    }
    EXPECT_GE(r.Utilisation(s, 40000000, s.durationUs), 0.8);
  }
}

// The older build has neither the probes above an application-limited
// sender nor the token-bucket rules.
#if !defined(CC_VARIANT_BEXIL)
TEST(CcBottleneckSim, RungHostClimbsBackAfterASqueeze) {
  // A host that sends what it is told, across three encoder rungs, on an
  // 8 Mbit/s link behind a 32-KB token bucket with 2 % loss, squeezed to
  // 1 Mbit/s for 1.5 s: writing below its estimate, the host is held near
  // what it delivers unless the controller probes above it; it must be back
  // on its top rung within 5 s of the link's return and stay there. In the
  // stream carrier's configuration and with the library's defaults.
  struct Row {
    const char* name;
    uint32_t startKbps;
    int scene;
  };
  const Row rows[] = {{"carrier: start 4096, scene 2", 4096, 2}, {"defaults", 1000, -1}};
  constexpr int64_t kSqueezeUs = 15000000, kBackUs = 16500000;
  for (const Row& row : rows) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << row.name << ", seed " << seed);
      const ccsim::Scenario s = ccsim::RungHost({{0, 8000000}, {kSqueezeUs, 1000000}, {kBackUs, 8000000}}, 30000000,
                                                seed, row.startKbps, row.scene);
      const ccsim::Result r = ccsim::Run(s);
      auto rungAt = [&](int64_t t) {
        uint32_t k = 0;
        for (const auto& [at, rung] : r.rungs)
          if (at <= t) k = rung;
        return k;
      };
      EXPECT_EQ(2500u, rungAt(kSqueezeUs)) << "not on its top rung before the squeeze";
      bool left = false;
      for (const auto& [at, rung] : r.rungs)
        if (at > kSqueezeUs && at < kBackUs + 1000000 && rung < 2500) left = true;
      EXPECT_TRUE(left) << "the squeeze never moved the host";
      // Back on the top rung by 5 s after the return, and from then on.
      int64_t lastBelow = kBackUs;
      for (const auto& [at, rung] : r.rungs)
        if (at > kBackUs && rung < 2500) lastBelow = at;
      EXPECT_EQ(2500u, rungAt(s.durationUs));
      int64_t back = -1;
      for (const auto& [at, rung] : r.rungs)
        if (at > lastBelow && rung == 2500) {
          back = at;
          break;
        }
      ASSERT_GE(back, 0) << "never back on its top rung";
      EXPECT_LE(back - kBackUs, 5000000) << "back on its top rung only " << (back - kBackUs) / 1000 << " ms after";
      // The probes that bring it back queue little: from 5 s after the
      // squeeze the delay is within a round trip of what it was before.
      const double before = r.QueueDelayPercentile(0.95, 5000000, kSqueezeUs);
      const double after = r.QueueDelayPercentile(0.95, kBackUs + 5000000, s.durationUs);
      EXPECT_LE(after, before + static_cast<double>(s.rttUs)) << "p95 before " << before << " us";
    }
  }
}
TEST(CcBottleneckSim, ProbesAboveAnApplicationLimitedHostQueueLittle) {
  // The same host where probing finds nothing. On 8 Mbit/s it sits on its
  // top rung and the estimate does not rise after its probes: they become
  // rare, so what the link carries is within 5 % of what the host makes
  // (without this back-off the padding came to 30 %). On 1.5 or 3 Mbit/s
  // the link, not the estimate, holds the host a rung below or just under
  // the link, and probes above it are held back: they back off and go
  // little above the estimate, so the queue stays as short as without
  // probing (p95 0.1 ms; 30-37 ms when they went to 3 times the send rate).
  for (int64_t cap : {8000000, 3000000, 1500000}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << cap << " bit/s, seed " << seed);
      const ccsim::Scenario s = ccsim::RungHost({{0, cap}}, 40000000, seed);
      const ccsim::Result r = ccsim::Run(s);
      constexpr int64_t kFrom = 5000000;
      const double made = ccsim::Result::BitsIn(r.made, kFrom, s.durationUs);
      const double delivered = ccsim::Result::BitsIn(r.delivered, kFrom, s.durationUs);
      EXPECT_LE(delivered, 1.05 * made) << "probe padding";
      EXPECT_LT(r.QueueDelayPercentile(0.95, kFrom, s.durationUs), 5000);
      if (cap < 8000000)
        EXPECT_GT(r.Utilisation(s, kFrom, s.durationUs), 0.75);
      else
        EXPECT_GT(made, 0.95 * 2.5e6 * static_cast<double>(s.durationUs - kFrom) / 1e6) << "off its top rung";
    }
  }
}
#endif
