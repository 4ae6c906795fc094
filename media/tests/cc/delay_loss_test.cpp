#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cc_test_util.h"
#include "delay_based.h"
#include "loss_based.h"

using namespace cc;
using cctest::LogCapture;

namespace delay_loss_test {
Timestamp Us(int64_t us) { return Timestamp::Micros(us); }
Bitrate Bps(int64_t b) { return Bitrate::Bps(b); }
std::shared_ptr<LogTrace> Capture() {
  LogCapture::Clear();
  return std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink);
}

TEST(CcGroups, FiveMillisecondGroupsAndReordering) {
  GroupIntervalEvaluator g;
  // Sent at 0..5 ms: one group; 6 ms starts the next; 12 ms closes it.
  for (int k = 0; k <= 5; ++k) EXPECT_FALSE(g.CalcGroupTimeDelta(Us(k * 1000), Us(100000 + k * 1000), Us(200000)));
  EXPECT_FALSE(g.CalcGroupTimeDelta(Us(6000), Us(106000), Us(200000)));
  auto d = g.CalcGroupTimeDelta(Us(12000), Us(113000), Us(210000));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, 1);   // 6 ms - 5 ms
  EXPECT_EQ(d->second, 1);  // 106 ms - 105 ms
  // Sent before the current group's start: ignored.
  EXPECT_FALSE(g.CalcGroupTimeDelta(Us(11000), Us(114000), Us(210000)));

  // Arrivals going backwards: tolerated twice, the third in a row resets.
  GroupIntervalEvaluator r;
  r.RegLogTrace(Capture());
  r.CalcGroupTimeDelta(Us(0), Us(100000), Us(0));
  r.CalcGroupTimeDelta(Us(10000), Us(110000), Us(0));
  r.CalcGroupTimeDelta(Us(11000), Us(95000), Us(0));  // a burst packet that arrived early
  for (int k = 0; k < 2; ++k) EXPECT_FALSE(r.CalcGroupTimeDelta(Us(20000 + k * 10000), Us(120000 + k * 10000), Us(0)));
  EXPECT_FALSE(LogCapture::Contains("arrived out of order"));
  EXPECT_FALSE(r.CalcGroupTimeDelta(Us(40000), Us(140000), Us(0)));
  EXPECT_TRUE(LogCapture::Contains("Reset because the packets between send burst arrived out of order."));
  // A clock jump of 3 s between arrival and system time resets too.
  GroupIntervalEvaluator j;
  j.RegLogTrace(Capture());
  j.CalcGroupTimeDelta(Us(0), Us(100000), Us(0));
  j.CalcGroupTimeDelta(Us(10000), Us(4000000), Us(0));
  EXPECT_FALSE(j.CalcGroupTimeDelta(Us(20000), Us(4010000), Us(0)));
  EXPECT_TRUE(LogCapture::Contains("Reset because the arrival time clock offset may has changed (diff = 3900 ms)."));
}

TEST(CcTrend, ThresholdAndUsageStates) {
  TrendEvaluator t;
  t.UpdateTrend(10, 10, Us(1000000));
  EXPECT_EQ(t.State(), kBwNormal);
  EXPECT_DOUBLE_EQ(t.Threshold(), 12.5);

#if !defined(CC_VARIANT_BEXIL)
  // Without the gate, eleven samples above the threshold make an overuse on
  // the eleventh even with a flat trend; exactly the threshold is normal.
  TrendEvaluator u;
  u.SetEnableAntiNonConDelay(false);
  u.UpdateUsageState(0, 12.5, 10);
  EXPECT_EQ(u.State(), kBwNormal);
  for (int k = 0; k < 10; ++k) {
    u.UpdateUsageState(0, 13, 10);
    EXPECT_EQ(u.State(), kBwNormal) << k;
  }
  u.UpdateUsageState(0, 13, 10);
  EXPECT_EQ(u.State(), kBwOveruse);
  // The hold count keeps the overuse through the next normal samples.
  u.UpdateUsageState(0, 0, 10);
  EXPECT_EQ(u.State(), kBwOveruse);
  u.UpdateUsageState(0, -20, 10);
  EXPECT_EQ(u.State(), kBwUnderuse);
#endif
  // With the burst cancel on (the default), a shallow but sustained rise is
  // still an overuse: nothing waits for the delay to pass a fixed floor.
  TrendEvaluator g;
  for (int k = 0; k < 30; ++k) g.UpdateUsageState(1, 100, 10);
  EXPECT_EQ(g.State(), kBwOveruse);
}

TEST(CcRateAdjuster, IncreaseDecreaseAndReadiness) {
  LinkCapacityEvaluator cap;
  RateAdjuster::IncreaseStrategy inc(nullptr, Bps(1000000), &cap, 1.08);
  EXPECT_EQ(inc.CalcRate(Bps(1000000), TimeInterval::Micros(1000000)).bps(), 1080000);
  EXPECT_EQ(inc.CalcRate(Bps(1000000), TimeInterval::Micros(0)).bps(), 1001000);
  RateAdjuster::IncreaseStrategy capped(nullptr, Bps(720000), &cap, 1.08);
  EXPECT_EQ(capped.CalcRate(Bps(500000), TimeInterval::Micros(1000000)).bps(), 760000);  // 1.5x + 10 kbps
  RateAdjuster::IncreaseStrategy over(nullptr, Bps(2000000), &cap, 1.08);
  EXPECT_EQ(over.CalcRate(Bps(1000000), TimeInterval::Micros(1000000)).bps(), 2000000);

  RateAdjuster a;
  a.SetMinBitrate(Bps(16384));
  a.SetStartBitrate(Bps(2000000));
  EXPECT_EQ(a.CalcNextRate(Us(1000000), kBwOveruse, Bps(1000000), 0.85).bps(), 1000000);  // never below half
  RateAdjuster b;
  b.SetMinBitrate(Bps(16384));
  b.SetStartBitrate(Bps(900000));
  EXPECT_EQ(b.CalcNextRate(Us(1000000), kBwOveruse, Bps(1000000), 0.85).bps(), 850000);
  // The cut fed the capacity tracker: the first sample sets the estimate.
  EXPECT_EQ(b.Capacity().GetLinkCapacity().bps(), 1000000);
  // Underuse holds.
  EXPECT_EQ(b.CalcNextRate(Us(1100000), kBwUnderuse, Bps(1000000), 1.08).bps(), 850000);

  struct Case {
    int64_t rtt, after;
    bool ready;
  } cases[] = {{5000, 10001, true}, {5000, 9999, false}, {500000, 200001, true}, {500000, 199999, false}};
  for (const auto& c : cases) {
    RateAdjuster r;
    r.SetRtt(TimeInterval::Micros(c.rtt));
    r.SetMinBitrate(Bps(16384));
    r.SetCurBitrate(Bps(1000000), Us(0));
    EXPECT_EQ(r.IsReadyToReduce(Us(c.after), Bps(900000)), c.ready) << c.rtt << " " << c.after;
    EXPECT_TRUE(r.IsReadyToReduce(Us(c.after), Bps(499999))) << "below half the rate";
  }
}

TEST(CcLinkCapacity, BoundsAndSmoothing) {
  LinkCapacityEvaluator c;
  EXPECT_TRUE(c.IsInSafeZone(Bps(5000000)));
  c.OnOveruseState(Bps(1000000));
  EXPECT_EQ(c.GetLinkCapacity().bps(), 1000000);
  EXPECT_DOUBLE_EQ(c.Variance(), 0.4);
  EXPECT_EQ(c.Lower()->bps(), 940000);
  EXPECT_EQ(c.Upper()->bps(), 1060000);
  EXPECT_TRUE(c.IsInSafeZone(Bps(939999)));
  EXPECT_FALSE(c.IsInSafeZone(Bps(1000000)));
  EXPECT_TRUE(c.IsInSafeZone(Bps(1060001)));
  c.OnOveruseState(Bps(2000000));
#if defined(CC_VARIANT_QUELTO)
  EXPECT_EQ(c.GetLinkCapacity().bps(), 1250000);
#else
  EXPECT_EQ(c.GetLinkCapacity().bps(), 1050000);  // 0.95 / 0.05
#endif
  c.MayResetCapacity(Bps(100000000));
  EXPECT_FALSE(c.IsValidCapacity());
}

TEST(CcDelayBased, EmptyReportAndTrendReset) {
  DelayBasedEstimator d;
  d.RegLogTrace(Capture());
  TransmitPacketsBackrprt empty;
  empty.time = Us(1000000);
  DelayBasedResult r = d.InputFeedbackReport(empty, false, std::nullopt, std::nullopt);
  EXPECT_FALSE(r.updated);
  EXPECT_FALSE(d.HasTrendEvaluator());
  EXPECT_DOUBLE_EQ(d.GetAccDelta(), 0);
  TransmitPacketsBackrprt one;
  one.time = Us(1000000);
  SentPacketResult p;
  p.sendTime = Us(900000);
  p.recvTime = Us(950000);
  one.receivedPackets.push_back(p);
  one.allPackets.push_back(p);
  d.SetStartBitrate(Bps(1000000));
  d.SetMinBitrate(Bps(16384));
  r = d.InputFeedbackReport(one, false, std::nullopt, Bps(3000000));
  EXPECT_TRUE(d.HasTrendEvaluator());
  EXPECT_TRUE(LogCapture::Contains("The trend evaluator has been reset"));
  EXPECT_TRUE(r.updated && r.probe);
  EXPECT_EQ(r.target.bps(), 3000000);
  EXPECT_EQ(d.GetEstimateBitrate().bps(), 3000000);
}

// A queue that another flow builds: 2 s of packets 10 ms apart arriving on
// time, then a one-way delay that grows 2 ms per packet.  The sender was
// writing below its 1.33 Mbit/s estimate, or at it, when the overuse began;
// `later` is what it says once the overuse is under way (a growing queue
// holds a full sender back too).  Returns the lowest estimate in the
// overuse.
int64_t LowestInAQueueBuiltByAnother(bool underUsingAtStart, bool later, double loss = 0) {
  DelayBasedEstimator d;
  d.RegLogTrace(Capture());
  d.SetStartBitrate(Bps(1330000));
  d.SetMinBitrate(Bps(16384));
  d.OnRttUpdated(TimeInterval::Micros(40000));
  d.OnLostRateUpdated(loss);
  int64_t lowest = INT64_MAX, extra = 0;
  bool overused = false;
  for (int report = 0; report < 60; ++report) {
    TransmitPacketsBackrprt r;
    for (int k = 0; k < 5; ++k) {
      const int64_t sent = 1000000 + (report * 5 + k) * 10000;
      if (report >= 40) extra += 2000;
      SentPacketResult p;
      p.packetNumber = static_cast<uint64_t>(report * 5 + k);
      p.size = BytesAmount::Bytes(1000);
      p.sendTime = Us(sent);
      p.recvTime = Us(sent + 20000 + extra);
      r.allPackets.push_back(p);
      r.receivedPackets.push_back(p);
    }
    r.time = r.receivedPackets.back().recvTime + TimeInterval::Micros(1000);
    d.SetUnderUsing(overused ? later : underUsingAtStart);
    DelayBasedResult res = d.InputFeedbackReport(r, false, Bps(770000), std::nullopt, Bps(770000));
    if (d.Trend() && d.Trend()->State() == kBwOveruse) overused = true;
    if (overused && res.updated) lowest = std::min(lowest, res.target.bps());
  }
  EXPECT_TRUE(overused) << "the growing delay made no overuse";
  return lowest;
}

// A sender that wrote below its rate when the queue began to grow did not
// fill it: it keeps its estimate, bounded by 1.5 x what it delivered, and
// so stays above what it writes, in the transport also beside a random
// loss of 12 %.  One
// that wrote at its rate is cut to a share of what it delivered, and stays
// cut when the queue holds it back.
TEST(CcDelayBased, OveruseCutsOnlyASenderThatUsedItsRate) {
  std::vector<double> losses{0.0};
  if (kSmallFlowRules) losses.push_back(0.12);  // the media library keeps the cut at a high loss
  for (double loss : losses) {
    SCOPED_TRACE(loss);
    EXPECT_GE(LowestInAQueueBuiltByAnother(true, true, loss), 1165000);
    EXPECT_GE(LowestInAQueueBuiltByAnother(true, false, loss), 1165000) << "decided when the overuse began";
    EXPECT_LE(LowestInAQueueBuiltByAnother(false, false, loss), 770000);
    EXPECT_LE(LowestInAQueueBuiltByAnother(false, true, loss), 770000) << "decided when the overuse began";
  }
}

// The target climbs on its one-second minimum by the delay-based climb's
// factor, and by at least its additive step: a flow cut small beside a
// large one gets back above what it writes within seconds.
TEST(CcLossBased, ClimbIsAtLeastTheAdditiveStep) {
  struct Case {
    double climb;
    int64_t additive, atLeast;
  } cases[] = {{1.08, 0, 1090000}, {1.08, 250000, 1260000}, {2.0, 250000, 2010000}};
  for (const auto& c : cases) {
    BwEstimationSender s;
    s.RegLogTrace(Capture());
    s.SetBrs(Bps(1000000), Bps(16384), Bps(1000000000), Us(0));
    s.UpdateLostRate(0.0f, Us(100000));
    s.SetSendBr(Bps(1000000), Us(100000));
    s.SetClimb(c.climb, Bps(c.additive));
    s.UpdateLostRate(0.0f, Us(1200000));
    EXPECT_GE(s.GetTargetRate().bps(), c.atLeast) << c.climb << " " << c.additive;
    EXPECT_LE(s.GetTargetRate().bps(), c.atLeast + 1000) << c.climb << " " << c.additive;
  }
}

TEST(CcLossBased, AckThresholds) {
  EXPECT_EQ(AckRateThres(Bps(49999999)).bps(), 5000000);
  EXPECT_EQ(AckRateThres(Bps(50000000)).bps(), 10000000);
  EXPECT_EQ(AckRateThres(Bps(10000000)).bps(), 5000000);
  EXPECT_EQ(AckRateThres(Bps(9999999)).bps(), 2500000);
}

// A loss-based estimator past its start phase, at 1 Mbit/s.
BwEstimationSender Started(Bitrate max = Bps(1000000000)) {
  BwEstimationSender s;
  s.RegLogTrace(Capture());
  s.SetBrs(Bps(1000000), Bps(16384), max, Us(0));
  s.UpdateLostRate(0.0f, Us(100000));  // the first loss report ends the start phase
  s.SetSendBr(Bps(1000000), Us(100000));
  return s;
}

TEST(CcLossBased, LossThresholdsAndCuts) {
  BwEstimationSender off = Started();
  off.UpdateLostRate(0.5f, Us(200000));
  // Drop first loss off (the only mode of the older build): above a loss of
  // 0.1 the target is cut by half the loss, below it the target rises.
  EXPECT_EQ(off.GetTargetRate().bps(), 750000);
  BwEstimationSender low = Started();
  low.UpdateLostRate(0.05f, Us(200000));
  EXPECT_GT(low.GetTargetRate().bps(), 1000000) << "0.05 is below the 0.1 threshold";
#if !defined(CC_VARIANT_BEXIL)
  struct Case {
    float loss;
    int64_t expected;
  } cases[] = {{0.5f, 750000}, {0.6f, 699999}};
  for (const auto& c : cases) {
    BwEstimationSender on = Started();
    on.EnableDropFirstLoss(true);
    on.UpdateLostRate(c.loss, Us(200000));
    EXPECT_EQ(on.GetTargetRate().bps(), c.expected) << c.loss;
  }
  // First loss after a loss-free period cuts to 80 % of the acknowledged rate.
  BwEstimationSender ack = Started(Bps(20000000));
  ack.EnableDropFirstLoss(true);
  ack.SetSendBr(Bps(9000000), Us(150000));
  ack.SetAcknwldgdRate(Bps(8000000));
  EXPECT_EQ(ack.AckThreshold().bps(), 5000000);
  ack.UpdateLostRate(0.02f, Us(200000));
  EXPECT_EQ(ack.GetTargetRate().bps(), 6400000);
#endif
}

#if !defined(CC_VARIANT_BEXIL)
TEST(CcLossBased, CutsAreSpacedByRttAndOnePerReport) {
  BwEstimationSender s = Started();
  s.EnableDropFirstLoss(true);
  s.UpdateRTT(TimeInterval::Micros(50000));
  s.UpdateLostRate(0.5f, Us(1000000));
  EXPECT_EQ(s.GetTargetRate().bps(), 750000);
  // Interval steps between two loss reports add no second cut.
  s.UpdateEstmtBasedOnIsGetFeedback(Us(1200000));
  s.UpdateEstmtBasedOnIsGetFeedback(Us(1400000));
  EXPECT_EQ(s.GetTargetRate().bps(), 750000);
  s.UpdateLostRate(0.5f, Us(1100000 + 1000));  // 101 ms after the cut: too soon (RTT + 300 ms)
  EXPECT_EQ(s.GetTargetRate().bps(), 750000);
  s.UpdateLostRate(0.5f, Us(1350000 + 1000));
  EXPECT_EQ(s.GetTargetRate().bps(), 562500);
}
#endif

TEST(CcLossBased, StartPhaseFollowsDelayEstimate) {
  BwEstimationSender s;
  s.RegLogTrace(Capture());
  s.SetBrs(Bps(1000000), Bps(16384), Bps(1000000000), Us(0));
  s.UpdateDelayBasedEstmt(Us(50000), Bps(5000000));
  EXPECT_EQ(s.GetTargetRate().bps(), 1000000);
  s.UpdateEstmtBasedOnIsGetFeedback(Us(75000));
  EXPECT_EQ(s.GetTargetRate().bps(), 5000000);
  EXPECT_TRUE(LogCapture::Contains("update estimate in start phase with bitrate 5000000"));
  // Limits: never above the maximum or the delay-based estimate, never below the minimum.
  s.UpdateDelayBasedEstmt(Us(100000), Bps(2000000));
  EXPECT_EQ(s.GetTargetRate().bps(), 2000000);
  s.SetSendBr(Bps(1000), Us(200000));
  EXPECT_EQ(s.GetTargetRate().bps(), 16384);
}

TEST(CcLossBased, CapacityTrackerMovesOnlyAfterTenSeconds) {
  BwEstimationSender s;
  s.SetBrs(std::nullopt, Bps(16384), Bps(1000000000), Us(0));
  s.SetAcknwldgdRate(Bps(500000));
  s.SetSendBr(Bps(500000), Us(0));  // first update with an ack: the estimate becomes min(ack, target)
  EXPECT_EQ(s.GetEstimatedLinkCap().bps(), 500000);
  s.SetAcknwldgdRate(Bps(2000000));
  for (int k = 1; k <= 5; ++k) s.SetSendBr(Bps(2000000), Us(k * 5000000));  // 5 s apart
  EXPECT_EQ(s.GetEstimatedLinkCap().bps(), 500000);
  s.SetSendBr(Bps(2000000), Us(35000000));  // 10 s gap
  const double alpha = std::exp(-1.0f);
  EXPECT_NEAR(static_cast<double>(s.GetEstimatedLinkCap().bps()), alpha * 500000 + (1 - alpha) * 2000000, 2.0);
}

TEST(CcAlrFinder, BudgetStartsAndEndsAlr) {
  AlrFinder a;
  a.SetTargetByteRate(Bps(1000000));
  EXPECT_EQ(a.BudgetLimit(), 50000);
  a.OnBytesSent(0, Us(1000000));
  EXPECT_FALSE(a.GetAlrStartTime());
  a.OnBytesSent(0, Us(1200000));  // 0.2 s of budget at 100000 B/s: 20000 bytes
  EXPECT_FALSE(a.GetAlrStartTime()) << "a ratio of exactly 0.4 is not above it";
  a.OnBytesSent(0, Us(1200010));
  ASSERT_TRUE(a.GetAlrStartTime());
  EXPECT_EQ(*a.GetAlrStartTime(), 1200);
  a.OnBytesSent(50001, Us(1200011));
  EXPECT_TRUE(a.GetAlrStartTime()) << "-30000 is not below -0.6";
  a.OnBytesSent(100, Us(1200012));
  EXPECT_FALSE(a.GetAlrStartTime());
}

}  // namespace delay_loss_test
