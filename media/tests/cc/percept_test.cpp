#include <gtest/gtest.h>

#include <vector>

#include "cc_test_util.h"
#include "percept.h"

using namespace cc;
using cctest::LogCapture;

namespace percept_test {
Timestamp Us(int64_t us) { return Timestamp::Micros(us); }
Bitrate Bps(int64_t b) { return Bitrate::Bps(b); }
std::shared_ptr<LogTrace> Capture() {
  LogCapture::Clear();
  return std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink);
}
SentPacketResult Probe(int32_t cluster, int64_t sent, int64_t recv, int64_t size, int32_t count, int32_t bytes) {
  SentPacketResult p;
  p.packetNumber = static_cast<uint64_t>(sent);
  p.sendTime = Us(sent);
  p.recvTime = Us(recv);
  p.size = BytesAmount::Bytes(size);
  p.perceptInfo.clusterId = cluster;
  p.perceptInfo.minProbeCount = count;
  p.perceptInfo.minProbeBytes = bytes;
  return p;
}

TEST(CcPerceptCluster, SizesFromTheRate) {
  PerceptCluster c = PerceptCluster::Make(1, Bps(8000000), Us(0));
  EXPECT_EQ(c.minProbeBytes, 33000);
  EXPECT_EQ(c.minProbeSize.bytes(), 2000);
  EXPECT_EQ(c.minProbeCount, 5);
  EXPECT_EQ(PerceptCluster::Make(2, Bps(7999), Us(0)).minProbeSize.bytes(), 0);
  EXPECT_EQ(RateOf(BytesAmount::Bytes(9000), TimeInterval::Micros(10000)).bps(), 7200000);
  EXPECT_TRUE(RateOf(BytesAmount::Bytes(1152921504606LL), TimeInterval::Micros(1)).IsPlusInfinity());
}

TEST(CcPerceptConsumer, StartsOnBigPacketAndPopsWhenSent) {
  PerceptClusterConsumer c;
  c.RegLogTrace(Capture());
  PerceptCluster cl = PerceptCluster::Make(1, Bps(1454546), Us(0));  // 6000 probe bytes
  ASSERT_EQ(cl.minProbeBytes, 6000);
  c.PushCluster(cl, Us(0));
  c.CheckPacketSizeAndStartPercept(200);
  EXPECT_FALSE(c.Probing()) << "200 bytes is not a big packet";
  EXPECT_FALSE(c.CurrentBasicPerceptInfo(Us(0)));
  c.CheckPacketSizeAndStartPercept(201);
  EXPECT_TRUE(c.Probing());
  EXPECT_TRUE(c.IsReady(Us(0)));
  auto info = c.CurrentBasicPerceptInfo(Us(0));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->clusterId, 1);
  for (int k = 1; k <= 4; ++k) c.OnPacedSend(Us(k * 1000), BytesAmount::Bytes(1200));
  EXPECT_EQ(c.Size(), 1u);
  // The next burst is due once the bytes sent so far took their time at the rate.
  EXPECT_FALSE(c.IsReady(Us(1000)));
  EXPECT_TRUE(c.IsReady(Us(1000 + 4800 * 8000000LL / 1454546 - 1000)));
  c.OnPacedSend(Us(5000), BytesAmount::Bytes(1200));
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_FALSE(c.Probing());
  EXPECT_TRUE(LogCapture::Contains("percept sent pop cluster id:1"));
  // Old clusters leave the queue when a new one is pushed more than 5 s later.
  c.PushCluster(PerceptCluster::Make(2, Bps(3000000), Us(0)), Us(0));
  c.PushCluster(PerceptCluster::Make(3, Bps(3000000), Us(6000000)), Us(6000000));
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Queue().front().id, 3);
}

TEST(CcPerceptFeedback, CompleteClusterGivesARate) {
  PerceptFeedbackHandler h;
  h.RegLogTrace(Capture());
  TransmitPacketsBackrprt r;
  r.time = Us(2000000);
  // Ten 1000-byte probes sent and received over 10 ms, minimum 10 packets / 10000 bytes.
  for (int k = 0; k <= 10; ++k) {
    if (k == 5) continue;
    r.receivedPackets.push_back(Probe(4, 1000000 + k * 1000, 1050000 + k * 1000, 1000, 10, 10000));
  }
  h.IncomingPacketBackreport(r);
  auto rate = h.GetAndResetPerceptEstimateBr();
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->bps(), 7200000);
  EXPECT_FALSE(h.GetAndResetPerceptEstimateBr());

  // 4 of 5 probes with 80 % of the bytes are enough.
  PerceptFeedbackHandler e;
  TransmitPacketsBackrprt four;
  four.time = Us(2000000);
  for (int k = 0; k < 4; ++k) four.receivedPackets.push_back(Probe(5, 1000000 + k * 2000, 1050000 + k * 2000, 1000, 5, 5000));
  e.IncomingPacketBackreport(four);
  EXPECT_TRUE(e.GetAndResetPerceptEstimateBr());

  // A high disorder time makes the handler ignore feedback.
  PerceptFeedbackHandler d;
  d.RegLogTrace(Capture());
  d.UpdateDisorderTime(TimeInterval::Micros(30000), Us(1900000));
  d.IncomingPacketBackreport(four);
  EXPECT_FALSE(d.GetAndResetPerceptEstimateBr());
  EXPECT_TRUE(LogCapture::Contains("The disorder time(30) exceeds the threshold."));
}

TEST(CcPerceptEstimator, ImplausibleIntervalsGiveNothing) {
  PerceptBitrateEstimator est;
  ClusterInfo i;
  i.firstSend = Us(0);
  i.lastSend = Us(10000);
  i.firstRecv = Us(50000);
  i.lastRecv = Us(50000);  // receive interval 0
  i.total = BytesAmount::Bytes(10000);
  EXPECT_FALSE(est.EstimateBitrate(i));
  i.lastRecv = Us(52000);  // received far faster than sent
  EXPECT_FALSE(est.EstimateBitrate(i));
  i.lastRecv = Us(70000);  // slower: 0.95 x the receive rate
  auto r = est.EstimateBitrate(i);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bps(), 3800000);
}

#if !defined(CC_VARIANT_BEXIL)
// Behind a token bucket a cluster passes at the sender's rate until the
// burst is spent: what a cluster proves of the link is what it carried
// beyond a burst (32 ms at its own rate).
TEST(CcPerceptEstimator, WhatAClusterProvesBeyondABurst) {
  struct Case {
    const char* name;
    int64_t bytes, sendUs, recvUs;
    bool saturated;
    int64_t estimate, burstFree;
  } cases[] = {
      // One burst at 8 Mbit/s, received at 8: the link may be anything.
      {"one burst", 32000, 32000, 32000, false, 8000000, 0},
      // Four bursts at 8 Mbit/s: three of them prove 6 Mbit/s.
      {"four bursts", 128000, 128000, 128000, false, 8000000, 6000000},
      // 128 KB at 16 Mbit/s through a 32-KB bucket of 8 Mbit/s: half at 16, the
      // rest at 8. The whole gives 0.95 x 10.7 Mbit/s, above the link; the
      // part beyond a burst gives less than the link.
      {"bucket of 8 Mbit/s", 128000, 64000, 96000, true, 10133333, 5066666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PerceptBitrateEstimator est;
    ClusterInfo i;
    i.firstSend = Us(0);
    i.lastSend = Us(c.sendUs);
    i.firstRecv = Us(40000);
    i.lastRecv = Us(40000 + c.recvUs);
    i.total = BytesAmount::Bytes(c.bytes);
    auto r = est.EstimateBitrate(i);
    ASSERT_TRUE(r);
    EXPECT_EQ(est.LastSaturated(), c.saturated);
    EXPECT_NEAR(static_cast<double>(r->bps()), static_cast<double>(c.estimate), 2);
    EXPECT_NEAR(static_cast<double>(est.LastBurstFree().bps()), static_cast<double>(c.burstFree), 2);
    EXPECT_LE(est.LastBurstFree().bps(), 8000000);
  }
}
#endif

struct Gen {
  std::shared_ptr<PerceptClusterConsumer> consumer = std::make_shared<PerceptClusterConsumer>();
  PerceptClusterGenerator gen;
  Gen() {
    gen.RegLogTrace(Capture());
    gen.SetPerceptClusterConsumer(consumer);
  }
};

QosStatistics WithRtt(int64_t us) {
  QosStatistics q;
  q.minRtt = TimeInterval::Micros(us);
  return q;
}

TEST(CcPerceptGenerator, StartClustersAfterTheFirstBigPacket) {
  Gen g;
  g.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  g.gen.OnSentPkt(Us(1000));
  EXPECT_EQ(g.consumer->Size(), 0u);
  g.consumer->CheckPacketSizeAndStartPercept(1200);
  g.gen.OnSentPkt(Us(2000));
  EXPECT_EQ(g.consumer->Size(), 0u) << "no RTT yet to size the start clusters by";
  g.gen.UpdateQosStatistics(WithRtt(40000), Us(1500));
  g.gen.OnSentPkt(Us(2000));
  ASSERT_EQ(g.consumer->Size(), 2u);
  EXPECT_EQ(g.consumer->Queue()[0].rate.bps(), 3000000);
  EXPECT_EQ(g.consumer->Queue()[1].rate.bps(), 6000000);
  // At a link of the start rate, what the two leave queued is one RTT
  // (40 ms at 1 Mbit/s, 5,000 bytes), not the 33 ms at their own rate
  // (12,375 and 24,750 bytes) that later clusters take.
  EXPECT_NEAR(g.consumer->Queue()[0].minProbeBytes, 3750, 1);
  EXPECT_NEAR(g.consumer->Queue()[1].minProbeBytes, 3000, 1);
  double queued = 0;
  for (const PerceptCluster& c : g.consumer->Queue())
    queued += c.minProbeBytes * (1 - 1e6 / static_cast<double>(c.rate.bps()));
  EXPECT_NEAR(queued, 5000, 2);
  EXPECT_TRUE(g.gen.WaitingForResult());
  EXPECT_EQ(g.gen.FurtherThreshold().bps(), 4199999);  // 0.7 in single precision
  EXPECT_EQ(g.gen.ClusterCounter(), 3);
  // While fewer than three clusters were made, a waiting generator gives up after 3 s.
  g.gen.OnProcessInterval(Us(2000 + 3000000));
  EXPECT_TRUE(g.gen.WaitingForResult());
  g.gen.OnProcessInterval(Us(2000 + 3000001));
  EXPECT_FALSE(g.gen.WaitingForResult());
  // A result above the threshold asks for a further cluster at twice the rate.
  Gen h;
  h.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  h.consumer->CheckPacketSizeAndStartPercept(1200);
  h.gen.UpdateQosStatistics(WithRtt(40000), Us(0));
  h.gen.OnSentPkt(Us(0));
  h.gen.SetBitrate(Bps(5000000), Us(100000));
  EXPECT_EQ(h.consumer->Size(), 3u);
  EXPECT_EQ(h.consumer->Queue()[2].rate.bps(), 10000000);
  // From the fourth cluster on, the wait ends after 1 s.
  h.gen.OnProcessInterval(Us(100000 + 1000001));
  EXPECT_FALSE(h.gen.WaitingForResult());
  // Init with no start rate queues nothing.
  Gen z;
  z.gen.Init(Bps(0), Bps(100000000), Us(0));
  EXPECT_EQ(z.gen.PendingStartRates(), 0u);
  EXPECT_TRUE(LogCapture::Contains("init percept error"));
}

TEST(CcPerceptGenerator, RefusalsAndQuickRecovery) {
  Gen g;
  g.gen.Init(Bps(1000000), Bps(4000000), Us(0));
  g.gen.SetBitrate(Bps(2000000), Us(0));
  EXPECT_FALSE(g.gen.GeneratePerceptCluster(Us(10), Bps(2000000), false)) << "not above the current rate";
  EXPECT_TRUE(g.gen.GeneratePerceptCluster(Us(10), Bps(9000000), true));
  EXPECT_EQ(g.consumer->Queue().back().rate.bps(), 4000000) << "capped at the maximum";
  EXPECT_FALSE(g.gen.WaitingForResult()) << "a capped probe asks for no further one";
  QosStatistics lossy;
  lossy.lossRate = 0.25f;
  g.gen.UpdateQosStatistics(lossy, Us(100));
  EXPECT_FALSE(g.gen.GeneratePerceptCluster(Us(200), Bps(3000000), false));
  EXPECT_TRUE(LogCapture::Contains("exceeds the threshold."));
  lossy.lossRate = 0.15f;
  g.gen.UpdateQosStatistics(lossy, Us(100));
#if defined(CC_VARIANT_BEXIL)
  EXPECT_TRUE(g.gen.GeneratePerceptCluster(Us(200), Bps(3000000), false)) << "the older build allows up to 0.2";
#else
  EXPECT_FALSE(g.gen.GeneratePerceptCluster(Us(200), Bps(3000000), false));
#endif

  // A drop from 2000000 to 1300000 arms a recovery probe at 1700000.
  Gen q;
  q.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  q.gen.SetBitrate(Bps(2000000), Us(0));
  q.gen.SetBitrate(Bps(1300000), Us(1000000));
  q.gen.QuickRecover(Us(2000000));
  ASSERT_EQ(q.consumer->Size(), 1u);
  EXPECT_EQ(q.consumer->Queue().back().rate.bps(), 1700000);
  // 1320000 is not below 0.66 x 2000000: no recovery is armed.
  Gen n;
  n.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  n.gen.SetBitrate(Bps(2000000), Us(0));
  n.gen.SetBitrate(Bps(1320000), Us(1000000));
  n.gen.QuickRecover(Us(2000000));
  EXPECT_EQ(n.consumer->Size(), 0u);
}

#if !defined(CC_VARIANT_BEXIL)
TEST(CcPerceptGenerator, LossCatchUpAndRequests) {
  struct Case {
    int64_t loss;
    size_t clusters;
  } cases[] = {{999999, 1}, {1000000, 0}};
  for (const auto& c : cases) {
    Gen g;
    g.gen.Init(Bps(1000000), Bps(100000000), Us(0));
    g.gen.SetBitrate(Bps(1000000), Us(0));
    g.gen.CheckLossCatchUp(Bps(2000000), Bps(c.loss), Us(6000000));
    EXPECT_EQ(g.consumer->Size(), c.clusters) << c.loss;
  }
  Gen r;
  r.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  r.gen.SetBitrate(Bps(1000000), Us(0));
  r.gen.PerceptToTargetrate(Us(10), Bps(5000000));
  ASSERT_EQ(r.consumer->Size(), 1u);
  EXPECT_EQ(r.consumer->Queue().back().rate.bps(), 2000000) << "at most twice the current rate";
}
#endif

TEST(CcClientRecvInfo, SortedWindowAndRate) {
  GetClientRecvInfo g;
  std::vector<SentPacketResult> pkts;
  for (int k = 0; k < 30; ++k) {
    SentPacketResult p;
    p.recvTime = Us(1000000 + (k ^ 1) * 10000);  // pairs swapped
    p.size = BytesAmount::Bytes(1250);
    pkts.push_back(p);
  }
  g.ResolveClientFeedbackData(pkts);
  auto rate = g.GetClientReceiveBitrate();
  ASSERT_TRUE(rate);
  EXPECT_EQ(rate->bps(), 1000000);
  // Beyond 100 entries, those more than 1.5 s older than the newest go.
  std::vector<SentPacketResult> later;
  for (int k = 0; k < 100; ++k) {
    SentPacketResult p;
    p.recvTime = Us(3000000 + k * 1000);
    p.size = BytesAmount::Bytes(100);
    later.push_back(p);
  }
  g.ResolveClientFeedbackData(later);
  EXPECT_EQ(g.Size(), 100u);
}


#if !defined(CC_VARIANT_BEXIL)
TEST(CcPerceptGenerator, PeriodicProbesWhileApplicationLimited) {
  // In ALR with an estimate of 1 Mbit/s and a sender writing 500 kbit/s: a
  // probe every second, at twice the rate but no more than three times what
  // the sender writes; none while the estimate is that far above it, none
  // without a send rate; a probe the link held back ends the further chain
  // and pushes the next to 5 s, then 10, then 20.
  Gen g;
  g.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  g.gen.SetBitrate(Bps(1000000), Us(0));
  g.gen.SetAlrStartTime(1000, Us(1000000));  // the ALR-start probe at 2 Mbit/s
  ASSERT_EQ(g.consumer->Size(), 1u);
  EXPECT_EQ(g.consumer->Queue().back().rate.bps(), 2000000);
  // The further waits (3 s while few clusters were made) come first.
  const int64_t t1 = 4100000;
  g.gen.SetAlrStartTime(1000, Us(t1));
  g.gen.OnProcessInterval(Us(t1));
  EXPECT_EQ(g.consumer->Size(), 1u) << "no send rate known";
  g.gen.SetSentRate(Bps(400000));
  g.gen.OnProcessInterval(Us(t1));
  ASSERT_EQ(g.consumer->Size(), 2u);
  EXPECT_EQ(g.consumer->Queue().back().rate.bps(), 1200000) << "three times what the sender writes";
  // Writing a third of its estimate or less, the sender has room: no probe.
  const int64_t t2 = t1 + 3100000;
  g.gen.SetSentRate(Bps(300000));
  g.gen.OnProcessInterval(Us(t2));
  EXPECT_EQ(g.consumer->Size(), 2u);
  g.gen.SetSentRate(Bps(500000));
  g.gen.OnProcessInterval(Us(t2));
  EXPECT_EQ(g.consumer->Queue().back().created.us(), t2);
  EXPECT_EQ(g.consumer->Queue().back().rate.bps(), 1500000);
  // Held back by the link: no further cluster, and the next waits longer,
  // goes no more than a quarter above the estimate and starts no chain.
  EXPECT_TRUE(g.gen.WaitingForResult());
  g.gen.SetProbeHeldBack(true);
  EXPECT_FALSE(g.gen.WaitingForResult());
  int64_t last = t2;
  for (int64_t wait : {5000000, 10000000, 20000000}) {
    SCOPED_TRACE(wait);
    g.gen.OnProcessInterval(Us(last + wait - 100000));
    EXPECT_EQ(g.consumer->Queue().back().created.us(), last) << "too early";
    g.gen.OnProcessInterval(Us(last + wait));
    EXPECT_EQ(g.consumer->Queue().back().created.us(), last + wait);
    EXPECT_EQ(g.consumer->Queue().back().rate.bps(), 1250000);
    EXPECT_FALSE(g.gen.WaitingForResult());
    g.gen.SetProbeHeldBack(true);
    last += wait;
  }
  // A sharp fall of the estimate brings the second back.
  g.gen.SetBitrate(Bps(300000), Us(last + 100000));
  g.gen.OnProcessInterval(Us(last + 1100000));
  EXPECT_EQ(g.consumer->Queue().back().created.us(), last + 1100000);
  EXPECT_EQ(g.consumer->Queue().back().rate.bps(), 600000);
}

TEST(CcPerceptGenerator, PeriodicProbesThatProveNothingBackOff) {
  // A sender writing half its estimate where the estimate does not rise
  // after its probes (it is where it wants to be): the gap between probes
  // doubles up to 32 s. A probe the estimate rises after brings the second
  // back; so does a fall, and for 8 s after it no probe counts as idle.
  // Nothing is probed once the estimate reaches the configured maximum.
  Gen g;
  g.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  g.gen.SetBitrate(Bps(1000000), Us(0));
  g.gen.SetAlrStartTime(1000, Us(1000000));
  g.gen.SetSentRate(Bps(500000));
  auto run = [&](int64_t from, int64_t to) {
    std::vector<int64_t> at;
    for (int64_t t = from; t < to; t += 100000) {
      const int32_t n = g.gen.ClusterCounter();
      g.gen.OnProcessInterval(Us(t));
      if (g.gen.ClusterCounter() > n) at.push_back(t);
    }
    return at;
  };
  auto gaps = [](const std::vector<int64_t>& at) {
    std::vector<int64_t> d;
    for (size_t k = 1; k < at.size(); ++k) d.push_back((at[k] - at[k - 1]) / 100000);
    return d;
  };
  std::vector<int64_t> at = run(5000000, 100000000);
  // In tenths of a second; the first waits out its result (3 s while few
  // clusters were made).
  EXPECT_EQ(gaps(at), (std::vector<int64_t>{31, 40, 80, 160, 320}));
  // The estimate rises after a probe: the next comes a second after the
  // last (here the further one that the rise started).
  int64_t t = at.back() + 320 * 100000 - 100000;
  const int32_t n = g.gen.ClusterCounter();
  g.gen.OnProcessInterval(Us(t));
  ASSERT_EQ(g.gen.ClusterCounter(), n);
  g.gen.OnProcessInterval(Us(t + 100000));
  ASSERT_EQ(g.gen.ClusterCounter(), n + 1);
  g.gen.SetBitrate(Bps(1200000), Us(t + 500000));
  at = run(t + 1100000, t + 8000000);
  ASSERT_FALSE(at.empty());
  EXPECT_EQ(at.front(), t + 1600000);
  // A fall: a second apart for the 8 s after it, idle or not.
  t = at.back();
  g.gen.SetBitrate(Bps(600000), Us(t + 100000));
  at = run(t + 200000, t + 9000000);
  // (each waits out its result: just over a second)
  EXPECT_EQ(gaps(at), (std::vector<int64_t>(at.size() > 1 ? at.size() - 1 : 0, 11)));
  EXPECT_GE(at.size(), 7u);
  // After a fall a host on a low rate may not yet count as application-
  // limited: writing below 0.8 of its estimate it is probed all the same,
  // for 8 s, at up to 4/3 of three times its rate (what a probe proves
  // beyond a burst is 3/4 of it).
  Gen f;
  f.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  f.gen.SetBitrate(Bps(1000000), Us(0));
  f.gen.SetBitrate(Bps(600000), Us(2000000));
  f.gen.SetSentRate(Bps(250000));
  const int32_t c0 = f.gen.ClusterCounter();
  f.gen.OnProcessInterval(Us(2100000));
  ASSERT_EQ(f.gen.ClusterCounter(), c0 + 1);
  EXPECT_EQ(f.consumer->Queue().back().rate.bps(), 1000000);
  for (int64_t u = 2200000; u < 10000000; u += 100000) f.gen.OnProcessInterval(Us(u));
  const int32_t c1 = f.gen.ClusterCounter();
  EXPECT_GE(c1, c0 + 3);
  for (int64_t u = 10100000; u < 20000000; u += 100000) f.gen.OnProcessInterval(Us(u));
  EXPECT_EQ(f.gen.ClusterCounter(), c1) << "not application-limited, 8 s after the fall";
  // At the configured maximum: none.
  Gen m;
  m.gen.Init(Bps(1000000), Bps(1000000), Us(0));
  m.gen.SetBitrate(Bps(1000000), Us(0));
  m.gen.SetAlrStartTime(1000, Us(1000000));
  m.gen.SetSentRate(Bps(400000));
  const int32_t before = m.gen.ClusterCounter();
  for (int64_t u = 5000000; u < 20000000; u += 100000) m.gen.OnProcessInterval(Us(u));
  EXPECT_EQ(m.gen.ClusterCounter(), before);
}

TEST(CcPerceptGenerator, AChainAboveAnApplicationLimitedSenderKeepsItsClusterSize) {
  // After a fall a host writing a quarter of its estimate is probed with
  // clusters of four plausible bursts; when the estimate rises to what one
  // proved, the chain's next step at twice the new rate carries as much
  // (at the plain size it carried one burst, proved nothing and ended the
  // climb there). A chain that began at the plain size keeps it.
  Gen f;
  f.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  f.gen.SetBitrate(Bps(1000000), Us(0));
  f.gen.SetBitrate(Bps(600000), Us(2000000));
  f.gen.SetSentRate(Bps(250000));
  f.gen.OnProcessInterval(Us(2100000));
  ASSERT_EQ(f.consumer->Size(), 1u);
  const PerceptCluster first = f.consumer->Queue().back();
  ASSERT_EQ(first.rate.bps(), 1000000);
  EXPECT_EQ(first.minProbeBytes, 1000000 * kBurstClusterUs / 8000000);
  ASSERT_TRUE(f.gen.WaitingForResult());
  f.gen.SetBitrate(Bps(800000), Us(2300000));
  ASSERT_EQ(f.consumer->Size(), 2u);
  const PerceptCluster next = f.consumer->Queue().back();
  EXPECT_EQ(next.rate.bps(), 1600000);
  EXPECT_EQ(next.minProbeBytes, 1600000 * kBurstClusterUs / 8000000);
  // The quick recovery after a fall is a chain of the plain size.
  Gen q;
  q.gen.Init(Bps(1000000), Bps(100000000), Us(0));
  q.gen.SetBitrate(Bps(2000000), Us(0));
  q.gen.SetBitrate(Bps(1000000), Us(1000000));
  q.gen.QuickRecover(Us(1100000));
  ASSERT_EQ(q.consumer->Size(), 1u);
  ASSERT_TRUE(q.gen.WaitingForResult());
  const Bitrate recover = q.consumer->Queue().back().rate;
  q.gen.SetBitrate(recover, Us(1300000));
  ASSERT_EQ(q.consumer->Size(), 2u);
  EXPECT_EQ(q.consumer->Queue().back().minProbeBytes,
            PerceptCluster::Make(0, ScaleRate(recover, 2.0), Us(0)).minProbeBytes);
}
#endif

}  // namespace percept_test
