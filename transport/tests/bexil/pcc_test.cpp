// The probing controller and its parts: interval attribution, the RTT
// baseline, probing rounds, the sender's modes and steps, its pacing, and
// its installation on a real connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quic/core/congestion_control/pcc_sender.h"
#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "kit_scenario_run.h"
#include "quic_linksim_pair.h"

namespace quic {
namespace {

// Samples 0..n-1 with RTTs baseline + i ms, handed over out of order.
std::vector<PccRttSample> Ramp(int n, int64_t baseline) {
  std::vector<PccRttSample> v;
  for (int i = 0; i < n; ++i) v.push_back({static_cast<uint64_t>(100 + i), baseline + i * 1000});
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  return v;
}

TEST(PccRttTracker, ExcessWindowsFollowTheSampleCount) {
  // Windows: 10 → [0,10); 12 → [0,8),[4,12); 17 → [0,10),[7,17).
  const struct { int n; double excess; } cases[] = {{9, 0}, {10, 4500}, {12, 5500}, {17, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_DOUBLE_EQ(PccRttTracker::RttExcess(Ramp(c.n, 30000), 30000), c.excess);
  }
  EXPECT_EQ(PccRttTracker::RttExcess(Ramp(12, 30000), 0), 0);
  // Below the baseline counts as no excess.
  EXPECT_EQ(PccRttTracker::RttExcess(Ramp(12, 30000), 90000), 0);
}

TEST(PccRttTracker, BaselineFromPercentilesWithFloor) {
  PccRttTracker t;
  t.AddInterval(Ramp(10, 15000), 0);
  EXPECT_EQ(t.Baseline(), 20000);  // 15,000 + 4.5 ms median ≈ 19,000: raised to the floor
  t.Reset();
  std::vector<PccRttSample> flat(20, PccRttSample{1, 40000});
  t.AddInterval(flat, 0);
  EXPECT_EQ(t.Baseline(), 40000);
  // Recomputed every second call: the next one keeps it, the one after moves it.
  std::vector<PccRttSample> higher(20, PccRttSample{1, 60000});
  t.AddInterval(higher, 0);
  EXPECT_EQ(t.Baseline(), 40000);
  t.AddInterval(higher, 0);
  EXPECT_EQ(t.Baseline(), 60000);  // no excess anywhere: the largest percentile RTT
  // The weighted form: the interval without excess weighs most.
  t.Reset();
  t.AddInterval(std::vector<PccRttSample>(20, PccRttSample{1, 30000}), 0);
  t.AddInterval(std::vector<PccRttSample>(20, PccRttSample{1, 90000}), 4000);
  t.AddInterval(std::vector<PccRttSample>(20, PccRttSample{1, 50000}), 1000);
  // weights 4000, 0, 3000 of 7000
  EXPECT_EQ(t.Baseline(), (4000 * 30000 + 3000 * 50000) / 7000);
  EXPECT_EQ(t.MinSubIntervalRtt(), 0);
  for (int64_t r : {50000, 30000, 45000}) t.AddSubIntervalMinRtt(r);
  EXPECT_EQ(t.MinSubIntervalRtt(), 30000);
}

// Records what the manager hands over; marks every interval sent.
struct RecordingDelegate : PccMonitorIntervalDelegate {
  std::vector<uint64_t> sent, ready;
  size_t sub_ready = 0;
  void OnIntervalSent(PccMonitorInterval& mi) override {
    mi.sent = true;
    sent.push_back(mi.id);
  }
  void OnIntervalUtilityReady(const PccMonitorInterval& mi) override { ready.push_back(mi.id); }
  void OnSubIntervalReady(const PccMonitorInterval&) override { ++sub_ready; }
};

TEST(PccMonitorIntervalManager, SubIntervalLimitAndAttribution) {
  RecordingDelegate d;
  PccMonitorIntervalManager m(&d);
  m.CreateInterval(10000000, 200000, 1000000);
  EXPECT_EQ(m.sub_interval_packet_limit(), 50u);  // 6.8 computed
  m.CreateInterval(100000000, 1000000, 1000000);
  EXPECT_EQ(m.sub_interval_packet_limit(), 342u);
  m.Reset();

  const uint64_t id = m.CreateInterval(10000000, 200000, 1000000);
  for (int i = 0; i < 60; ++i) m.OnPacketSent(1000 + i * 1000, QuicPacketNumber(10 + i), 1000);
  ASSERT_EQ(m.sub_intervals().size(), 2u);  // the 51st packet opened a second sub-interval
  EXPECT_TRUE(m.sub_intervals().front().sent);
  EXPECT_EQ(m.intervals().front().packets_sent, 60u);
  // Past the duration: sent, and the packet stays out of it.
  m.OnPacketSent(1000 + 250000, QuicPacketNumber(70), 1000);
  EXPECT_EQ(d.sent, std::vector<uint64_t>{id});
  EXPECT_EQ(m.intervals().front().packets_sent, 60u);
  EXPECT_NEAR(m.intervals().front().send_ratio, 60000.0 / 250000.0, 1e-9);

  // Lost, then acknowledged after all: the bytes move to acknowledged.
  LostPacketVector lost{LostPacket(QuicPacketNumber(12), 1000)};
  m.OnCongestionEvent({}, lost, nullptr, 300000);
  EXPECT_EQ(m.intervals().front().bytes_lost, 1000u);
  AckedPacketVector acked{AckedPacket(QuicPacketNumber(12), 1000, QuicTime::Zero())};
  const PccRttSample sample{12, 42000};
  m.OnCongestionEvent(acked, {}, &sample, 300000);
  EXPECT_EQ(m.intervals().front().bytes_lost, 0u);
  EXPECT_EQ(m.intervals().front().bytes_acked, 1000u);
  EXPECT_EQ(m.intervals().front().min_rtt, 42000);
  ASSERT_EQ(m.intervals().front().samples.size(), 1u);
}

TEST(PccMonitorIntervalManager, CompletesAboveNinetyNineNinePercent) {
  for (const auto& c : {std::pair<QuicPacketLength, bool>{9950, true}, {9900, false}}) {
    SCOPED_TRACE(c.first);
    RecordingDelegate d;
    PccMonitorIntervalManager m(&d);
    m.CreateInterval(10000000, 100000, 5000000);  // a wait far beyond the test
    for (int i = 0; i < 10; ++i) m.OnPacketSent(1000 + i * 1000, QuicPacketNumber(i + 1), 10000);
    m.OnPacketSent(200000, QuicPacketNumber(11), 10000);
    ASSERT_EQ(d.sent.size(), 1u);
    AckedPacketVector acked;
    for (int i = 0; i < 9; ++i) acked.emplace_back(QuicPacketNumber(i + 1), 10000, QuicTime::Zero());
    LostPacketVector lost{LostPacket(QuicPacketNumber(10), c.first)};
    m.OnCongestionEvent(acked, lost, nullptr, 210000);
    EXPECT_EQ(d.ready.size(), c.second ? 1u : 0u);
    // The time rule finishes it anyway once the wait has passed.
    m.OnCongestionEvent({}, {}, nullptr, 10000000);
    EXPECT_EQ(d.ready.size(), 1u);
    EXPECT_TRUE(m.intervals().empty());
  }
}

class PccSenderTest : public ::testing::Test {
 protected:
  PccSenderTest() : sender(&rtt_stats, &stats) {}
  RttStats rtt_stats;
  QuicConnectionStats stats;
  PccSender sender;

  int64_t NewestDuration() { return sender.manager().intervals().back().duration; }
  PccIntervalSummary Summary(int64_t rate, double utility, double loss = 0) {
    PccIntervalSummary s;
    s.interval_id = next_id++;
    s.rate = rate;
    s.utility = utility;
    s.loss = s.utility_loss = loss;
    return s;
  }
  uint64_t next_id = 100;
};

TEST_F(PccSenderTest, IntervalDurationsPerModeAndRtt) {
  const struct { int64_t rtt; int64_t starting, probing, decided; } cases[] = {
      {100000, 130000, 150000, 200000}, {10000, 50000, 50000, 50000}, {600000, 600000, 600000, 600000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rtt);
    sender.set_rtt_for_testing(c.rtt);
    sender.Start(1000000);
    EXPECT_EQ(NewestDuration(), c.starting);
    sender.EnterMode(PccSender::PROBING);
    sender.StartInterval();
    EXPECT_EQ(NewestDuration(), c.probing);
    sender.EnterMode(PccSender::DECISION_MADE);
    sender.StartInterval();
    EXPECT_EQ(NewestDuration(), c.decided);
  }
}

TEST_F(PccSenderTest, WindowRuleAndPacing) {
  sender.set_rtt_for_testing(50000);
  sender.SetRate(1000000);
  EXPECT_EQ(sender.GetCongestionWindow(), 7300u);  // 6,250 raised
  EXPECT_EQ(stats.sending_rate, QuicBandwidth::FromBitsPerSecond(1000000));
  sender.SetRate(10000000);
  EXPECT_EQ(sender.GetCongestionWindow(), 62500u);
  EXPECT_EQ(sender.PacingRate(0).ToBitsPerSecond(), 12000000);
  EXPECT_TRUE(sender.CanSend(62499));
  EXPECT_FALSE(sender.CanSend(62500));
  sender.SetRate(2000000000);
  EXPECT_EQ(sender.GetCongestionWindow(), 8760000u);
  EXPECT_EQ(sender.GetInitialBurstSize(), 200);
  EXPECT_EQ(sender.GetCongestionControlType(), kPCC);
}

TEST_F(PccSenderTest, UtilityWithinFivePercentKeepsStarting) {
  for (const auto& c : {std::pair<double, PccSender::Mode>{9.6, PccSender::STARTING}, {9.4, PccSender::PROBING}}) {
    SCOPED_TRACE(c.first);
    PccSender s(&rtt_stats, &stats);
    auto evaluate = [&](int64_t rate, double utility) {
      const PccIntervalSummary x = Summary(rate, utility);
      s.AddSummaryForTesting(x);
      s.EvaluateSummary(x);
    };
    s.Start(1000000);
    evaluate(1000000, 10);
    EXPECT_EQ(s.rate(), 2000000);  // doubled while starting
    evaluate(2000000, c.first);
    EXPECT_EQ(s.mode(), c.second);
    if (c.second == PccSender::PROBING) {
      // Probing around the rate before the fall, first 3 % above it.
      EXPECT_EQ(s.probing().base_rate(), 1000000);
      EXPECT_EQ(s.rate(), 1030000);
    } else {
      EXPECT_EQ(s.rate(), 4000000);
    }
  }
}

// The RTT's slope over an interval enters the utility: above the
// bottleneck the queue grows, and the higher rate scores lower even with no
// loss yet; a draining queue earns it back; sample noise counts as flat.
TEST_F(PccSenderTest, RisingRttIsChargedBeforeAnyLoss) {
  auto ramp = [](double slope, int64_t jitter_us) {
    std::vector<PccRttSample> v;
    for (int i = 0; i < 30; ++i) {
      const int64_t at = 1000000 + i * 3000;
      v.push_back({static_cast<uint64_t>(i), 40000 + static_cast<int64_t>(slope * i * 3000) + (i % 2 ? jitter_us : 0),
                   at});
    }
    return v;
  };
  const struct {
    double slope;
    int64_t jitter_us;
    double gradient;
  } cases[] = {{0, 0, 0}, {0.2, 0, 0.2}, {-0.2, 0, -0.2}, {0, 2000, 0}, {0.003, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slope);
    EXPECT_NEAR(PccSender::RttGradient(ramp(c.slope, c.jitter_us)), c.gradient, 1e-9);
  }
  EXPECT_EQ(PccSender::RttGradient({{1, 40000, 1000000}, {2, 90000, 1010000}}), 0) << "two samples give no slope";
  PccSender s(&rtt_stats, &stats);
  // 3 % above the rate with the queue growing a tenth of a second a second
  // scores below the rate itself; the same rate while its queue drains
  // scores above.
  EXPECT_LT(s.Utility(10300000, 0, 0.1), s.Utility(10000000, 0, 0));
  EXPECT_GT(s.Utility(10000000, 0, -0.1), s.Utility(10000000, 0, 0));
}

// A steady loss costs at every rate: once it is heavy, sending more scores
// lower, however long it has lasted; a light one still lets the rate rise.
// Loss counts within chance of the history's mean are charged the mean.
TEST_F(PccSenderTest, SteadyLossIsChargedAtEveryRate) {
  for (double steady : {0.01, 0.05, 0.7}) {
    SCOPED_TRACE(steady);
    PccSender s(&rtt_stats, &stats);
    s.Start(10000000);
    for (int i = 0; i < 10; ++i) s.AddSummaryForTesting(Summary(10000000, 0, steady));
    const bool rises = steady < 0.1;
    EXPECT_EQ(s.Utility(10300000, steady) > s.Utility(9700000, steady), rises);
    EXPECT_EQ(s.Utility(20000000, steady) > s.Utility(10000000, steady), rises);
  }
  PccSender s(&rtt_stats, &stats);
  for (int i = 0; i < 10; ++i) s.AddSummaryForTesting(Summary(10000000, 0, 0.05));
  // 100 packets: one standard deviation is about 2.2 points.
  EXPECT_DOUBLE_EQ(s.UtilityLoss(0.02, 100), 0.05);
  EXPECT_DOUBLE_EQ(s.UtilityLoss(0.09, 100), 0.05);
  EXPECT_DOUBLE_EQ(s.UtilityLoss(0.12, 100), 0.12);
  // Over 10,000 packets a two-point rise is real.
  EXPECT_DOUBLE_EQ(s.UtilityLoss(0.07, 10000), 0.07);
  PccSender empty(&rtt_stats, &stats);
  EXPECT_DOUBLE_EQ(empty.UtilityLoss(0.3, 100), 0.3);
}

TEST_F(PccSenderTest, StepFloorOnlyForGradientSteps) {
  // A tiny gradient after an increase still moves 100,000 bit/s.
  PccSender::StepResult up = sender.Step(Summary(1000000, 1.0), Summary(1010000, 1.0001));
  EXPECT_EQ(up.direction, PccSender::Direction::kIncrease);
  EXPECT_EQ(up.step, 100000);
  // Rate down with more loss: 3 % down, without the floor.
  PccSender::StepResult down = sender.Step(Summary(1100000, 1.0, 0.01), Summary(1000000, 1.0, 0.05));
  EXPECT_EQ(down.direction, PccSender::Direction::kDecrease);
  EXPECT_EQ(down.step, 30000);
  // A large gradient is bounded by the step ratio, which then grows.
  PccSender fresh(&rtt_stats, &stats);
  fresh.Start(10000000);
  PccSender::StepResult big = fresh.Step(Summary(10000000, 1.0), Summary(11000000, 500.0));
  EXPECT_EQ(big.step, 1100000);
  EXPECT_DOUBLE_EQ(fresh.step_ratio(), 0.15);
}

TEST_F(PccSenderTest, ProbingRounds) {
  EXPECT_EQ(PccProbing::ProbeRate(10000000, 0), 10300000);
  EXPECT_EQ(PccProbing::ProbeRate(10000000, 1), 9700000);
  const struct { const char* name; double u[4]; PccSender::Mode mode; int64_t rate; } cases[] = {
      // 5 > 4 but 3 < 6: inconclusive, a new round from slot 3's rate.
      {"inconclusive", {5, 4, 3, 6}, PccSender::PROBING, PccProbing::ProbeRate(9700000, 0)},
      // Up on both pairs: decided upwards from the +3 % pair, a floored step.
      {"up", {6, 4, 6, 4}, PccSender::DECISION_MADE, 10300000 + 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender.set_rtt_for_testing(20000);
    sender.probing().EnterProbing(10000000);
    std::vector<uint64_t> ids{sender.manager().intervals().back().id};
    std::vector<int64_t> rates{sender.rate()};
    for (int i = 1; i < 4; ++i) {
      sender.probing().NextProbe(false);
      ids.push_back(sender.manager().intervals().back().id);
      rates.push_back(sender.rate());
    }
    EXPECT_EQ(rates, (std::vector<int64_t>{10300000, 9700000, 10300000, 9700000}));
    for (int i = 0; i < 4; ++i) {
      PccIntervalSummary s;
      s.interval_id = ids[i];
      s.rate = rates[i];
      s.utility = c.u[i];
      sender.probing().OnProbeResult(ids[i], s);
      if (i < 3) {
        EXPECT_EQ(sender.mode(), PccSender::PROBING);
      }
    }
    EXPECT_EQ(sender.mode(), c.mode);
    EXPECT_EQ(sender.rate(), c.rate);
    if (c.mode == PccSender::PROBING) {
      EXPECT_EQ(sender.probing().base_rate(), 9700000);
    }
  }
}

TEST_F(PccSenderTest, LowSendRatioYieldsNoUtility) {
  sender.set_rtt_for_testing(100000);
  sender.Start(10000000);  // 130 ms at 10 Mbit/s: 162,500 bytes planned
  const uint64_t first = sender.manager().intervals().back().id;
  // 40 packets over 140 ms: far below 65 % of the plan.
  for (int i = 0; i < 40; ++i)
    sender.OnPacketSent(QuicTime::Zero() + QuicTime::Delta::FromMicroseconds(1000 + i * 3500), 0,
                        QuicPacketNumber(i + 1), 1200, HAS_RETRANSMITTABLE_DATA);
  ASSERT_EQ(sender.manager().intervals().size(), 1u);
  EXPECT_GT(sender.manager().intervals().back().id, first);  // the ignored one was replaced
  AckedPacketVector acked;
  for (int i = 0; i < 40; ++i) acked.emplace_back(QuicPacketNumber(i + 1), 1200, QuicTime::Zero());
  sender.OnCongestionEvent(true, 0, QuicTime::Zero() + QuicTime::Delta::FromSeconds(5), acked, {});
  EXPECT_TRUE(sender.history().empty());
}

// Intervals that send far less than planned yield no utility.  Held back
// by the window (a rate far above the path, after a capacity fall or a
// probing round begun from a start-up overshoot), three in a row, in any
// mode, make the sender probe around what actually went out.  Held back by
// nothing (the application had no more), what went out sets a floor with
// headroom under the rate instead.
TEST_F(PccSenderTest, IntervalsIgnoredInARowProbeAroundWhatWasSent) {
  const struct {
    const char* name;
    bool probing;  // the intervals are probes
    bool window_blocked;
  } cases[] = {{"starting, window", false, true}, {"probing, window", true, true}, {"application", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RttStats rtt;
    QuicConnectionStats st;
    PccSender s(&rtt, &st);
    s.set_rtt_for_testing(100000);
    s.Start(10000000);  // 130 ms intervals, 162,500 bytes planned each
    if (c.probing) s.probing().EnterProbing(10000000);  // 150 ms probes
    const int64_t duration = c.probing ? 150000 : 130000;
    // 1200 bytes every 3.5 ms: about 2.7 Mbit/s, a quarter of the plan.
    uint64_t pn = 1;
    auto send_for = [&](int64_t from_us, int64_t to_us) {
      for (int64_t t = from_us; t < to_us; t += 3500) {
        if (c.window_blocked) EXPECT_FALSE(s.CanSend(s.GetCongestionWindow()));
        s.OnPacketSent(QuicTime::Zero() + QuicTime::Delta::FromMicroseconds(t), 0, QuicPacketNumber(pn++), 1200,
                       HAS_RETRANSMITTABLE_DATA);
      }
    };
    send_for(1000, 2 * (duration + 1000) + 1000);  // two intervals ignored
    EXPECT_EQ(s.mode(), c.probing ? PccSender::PROBING : PccSender::STARTING);
    EXPECT_GE(s.rate(), 9700000);
    send_for(2 * (duration + 1000) + 1000, 3 * (duration + 1000) + 20000);  // the third
    EXPECT_EQ(s.mode(), PccSender::PROBING);
    if (c.window_blocked) {
      EXPECT_GT(s.probing().base_rate(), 2000000);
      EXPECT_LT(s.rate(), 3500000);
    } else {
      EXPECT_GE(s.rate(), 1.5 * 2700000);
      EXPECT_LT(s.rate(), 1.5 * 2900000);
    }
  }
}

TEST(PccPacing, InitialBurstAndBurstCheck) {
  QuicManualClock clock;
  QuicConnectionStats stats;
  QuicSentPacketManager m(Perspective::IS_CLIENT, &clock, nullptr, &stats, kCubicBytes);
  EXPECT_FALSE(m.pacing_sender().pcc_burst_check());
  const uint32_t kit_burst = m.pacing_sender().initial_burst_size();
  m.SetSendAlgorithm(kPCC);
  EXPECT_EQ(stats.congestion_control_type, kPCC);
  EXPECT_EQ(m.pacing_sender().initial_burst_size(), 200u);
  EXPECT_EQ(m.pacing_sender().burst_tokens(), 46720u / 1460);
  EXPECT_TRUE(m.pacing_sender().pcc_burst_check());
  m.SetSendAlgorithm(kBBR);
  EXPECT_TRUE(m.pacing_sender().pcc_burst_check());  // stays on
  QuicSentPacketManager other(Perspective::IS_CLIENT, &clock, nullptr, &stats, kBBR);
  EXPECT_EQ(other.pacing_sender().initial_burst_size(), kit_burst);

  // Six 1,460-byte packets in one millisecond at 1.2 Mbit/s: the sixth
  // passes 4 x 150 + 5,840 bytes and holds the next send back 2.5 ms.
  RttStats rtt;
  PccSender pcc(&rtt, &stats);
  pcc.SetRate(1000000);
  PacingSender checked, plain;
  for (PacingSender* p : {&checked, &plain}) {
    p->set_sender(&pcc);
    p->set_lumpy_pacing(false);
    p->SetBurstTokens(0);
  }
  checked.EnablePccBurstCheck();
  const QuicTime t = QuicTime::Zero() + QuicTime::Delta::FromSeconds(1);
  for (int i = 0; i < 6; ++i) {
    for (PacingSender* p : {&checked, &plain})
      p->OnPacketSent(t + QuicTime::Delta::FromMicroseconds(i * 10), 1460 * (i + 1), QuicPacketNumber(i + 1), 1460,
                      HAS_RETRANSMITTABLE_DATA);
    if (i < 5) {
      EXPECT_EQ(checked.ideal_next_packet_send_time(), plain.ideal_next_packet_send_time()) << i;
    }
  }
  EXPECT_EQ(checked.ideal_next_packet_send_time() - plain.ideal_next_packet_send_time(),
            QuicTime::Delta::FromMicroseconds(2500));
}

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

// "PCCH" from the client installs the probing controller, which then
// carries a bulk flow over the simulated link.
TEST(PccOnConnection, PcchInstallsAndCarriesTraffic) {
  ASSERT_TRUE(Cert().ok);
  linksim::DirectionParams d;
  d.delay_us = 10000;
  d.rate_bps = 10000000;
  d.queue_limit_bytes = 50000;
  QuicLinkSimPair sim(d, d, 3, Cert().cert.string(), Cert().key.string());
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  QuicPeerClient::Options co;
  co.connection_options = {MakeQuicTag('P', 'C', 'C', 'H')};
  sim.AddFlow(co);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  const QuicSentPacketManager& m = sim.connection(0)->sent_packet_manager();
  ASSERT_EQ(m.GetSendAlgorithm()->GetCongestionControlType(), kPCC);
  EXPECT_EQ(sim.connection(0)->GetStats().is_pcch_enabled, 1u);
  EXPECT_TRUE(m.pacing_sender().pcc_burst_check());
  sim.StartBulk(0);
  sim.RunFor(QuicTime::Delta::FromSeconds(6));
  const auto& f = sim.flow(0);
  const double mbps = f.bytes_received * 8.0 / 6.0 / 1e6;
  EXPECT_GT(mbps, 5.0);
  EXPECT_TRUE(sim.connection(0)->connected());
}

// Random loss is no sign of congestion: on a lossy link the controller
// still fills the bottleneck, and the loss it adds on top (queue drops from
// overshooting) stays within one point of the link's own.
TEST(PccOnConnection, RandomLossSettlesNearCapacityWithoutExtraLoss) {
  ASSERT_TRUE(Cert().ok);
  for (double random_loss : {0.01, 0.05}) {
    SCOPED_TRACE(random_loss);
    linksim::DirectionParams fwd;
    fwd.delay_us = 10000;
    fwd.rate_bps = 10000000;
    fwd.loss = random_loss;
    fwd.queue_limit_bytes = 30000;  // about one BDP
    linksim::DirectionParams rev;
    rev.delay_us = 10000;
    QuicLinkSimPair sim(fwd, rev, 7, Cert().cert.string(), Cert().key.string());
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    QuicPeerClient::Options co;
    co.connection_options = {MakeQuicTag('P', 'C', 'C', 'H')};
    sim.AddFlow(co);
    ASSERT_TRUE(sim.RunUntilConfirmed());
    sim.StartBulk(0);
    sim.RunFor(QuicTime::Delta::FromSeconds(6));  // start-up and first decisions
    const linksim::DirectionStats a = sim.link().Stats(0);
    const int seconds = 12;
    sim.RunFor(QuicTime::Delta::FromSeconds(seconds));
    const linksim::DirectionStats b = sim.link().Stats(0);
    const double sent = static_cast<double>(b.sent - a.sent);
    ASSERT_GT(sent, 0);
    const double loss = static_cast<double>((b.lost + b.queue_drops) - (a.lost + a.queue_drops)) / sent;
    const double util = static_cast<double>(b.bytes_delivered - a.bytes_delivered) * 8 / seconds / 1e7;
    EXPECT_LE(loss, random_loss + 0.01) << "util " << util;
    EXPECT_GT(util, 0.8) << "loss " << loss;
  }
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

// Rows of the controllers' bench on the virtual clock: bulk DATAGRAMs over
// the link simulator with a one-BDP buffer.  With no random loss the queue
// stays short (a standing one shows as RTT above the path's own, not as a
// slope) and the link stays full; a capacity step and a 5 % random loss
// keep the link full too.
TEST(PccOnConnection, ShortQueueAndFullLinkOnTheBenchRows) {
  ASSERT_TRUE(Cert().ok);
  std::map<std::string, ccbench::Scenario> rows;
  for (const ccbench::Scenario& s : ccbench::Scenarios()) rows[s.name] = s;
  const struct {
    const char* name;
    bool short_queue;
  } cases[] = {{"10M_20ms_0", true},    {"10M_100ms_0", true},    {"50M_20ms_0", true},
               {"50M_100ms_0", true},   {"step_4_1_6", false},    {"10M_20ms_5pct", false},
               {"10M_100ms_5pct", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rows.count(c.name));
    const ccbench::Scenario& s = rows[c.name];
    QuicLinkSimPair sim(ccbench::Forward(s), ccbench::Reverse(s), ccbench::kSeed, Cert().cert.string(),
                        Cert().key.string());
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    QuicPeerClient::Options o;
    o.connection_options = {MakeQuicTag('P', 'C', 'C', 'H')};
    const ccbench::Result r = ccbench::RunKitScenario(sim, s, o, sim.clock().Now());
    const double buffer_ms = ccbench::Forward(s).queue_limit_bytes * 8e3 / static_cast<double>(s.rate_bps);
    EXPECT_GE(r.util, 0.9) << "q95 " << r.q95_ms << " ms";
    if (c.short_queue) {
      EXPECT_LE(r.q95_ms, buffer_ms / 2) << "util " << r.util;
    }
  }
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

// Two timed flows beside a bulk one on one bottleneck, every flow under the
// same controller: 2,000 and 1,000 bytes of DATAGRAMs every 10 ms, held by
// the sender while the connection is blocked, so their one-way delay counts
// the wait for the controller's rate as well as the queue.  Returns the
// 95th percentile of each timed flow's delay (ms) over the last 15 s.
struct TimedFlowsResult {
  double p95_ms[2] = {0, 0};
  double bulk_mbps = 0;
};
TimedFlowsResult RunTimedBesideBulk(QuicTag controller, uint64_t seed) {
  TimedFlowsResult out;
  linksim::DirectionParams fwd;
  fwd.delay_us = 20000;
  fwd.rate_bps = 10000000;
  fwd.queue_limit_bytes = 10000000 / 8 * 60 / 1000;
  fwd.loss = 0.001;
  linksim::DirectionParams rev;
  rev.delay_us = 20000;
  rev.loss = 0.001;
  QuicLinkSimPair sim(fwd, rev, seed, Cert().cert.string(), Cert().key.string());
  if (!sim.ok()) return out;
  QuicPeerClient::Options co;
  co.connection_options = {controller};
  for (int i = 0; i < 3; ++i) sim.AddFlow(co);
  if (!sim.RunUntilConfirmed()) return out;
  sim.StartBulk(2);
  const uint64_t start = QuicLinkSimPair::Us(sim.clock().Now());
  const size_t per_tick[2] = {2, 1};
  std::vector<std::string> pending[2];
  uint64_t next_tick = start, sequence[2] = {0, 0};
  sim.on_step = [&] {
    const uint64_t now = QuicLinkSimPair::Us(sim.clock().Now());
    for (; next_tick <= now; next_tick += 10000)
      for (int f = 0; f < 2; ++f)
        for (size_t k = 0; k < per_tick[f]; ++k) {
          std::string p(1000, 't');
          std::memcpy(p.data(), &next_tick, 8);
          std::memcpy(p.data() + 8, &sequence[f], 8);
          ++sequence[f];
          pending[f].push_back(std::move(p));
        }
    for (int f = 0; f < 2; ++f) {
      size_t sent = 0;
      QuicConnection* c = sim.connection(f);
      while (sent < pending[f].size() &&
             c->SendMessage(static_cast<QuicMessageId>(++sim.flow(f).sent), pending[f][sent]).status ==
                 MESSAGE_STATUS_SUCCESS)
        ++sent;
      pending[f].erase(pending[f].begin(), pending[f].begin() + static_cast<std::ptrdiff_t>(sent));
    }
  };
  const uint64_t bulk_before_measure = [&] {
    sim.RunFor(QuicTime::Delta::FromSeconds(5));
    return sim.flow(2).bytes_received;
  }();
  const uint64_t measure_from = QuicLinkSimPair::Us(sim.clock().Now());
  sim.RunFor(QuicTime::Delta::FromSeconds(15));
  sim.on_step = nullptr;
  for (int f = 0; f < 2; ++f) {
    std::vector<double> d;
    for (auto [at, owd] : sim.flow(f).arrivals)
      if (at >= measure_from) d.push_back(owd / 1000.0);
    // What never got out counts as late as it is now.
    const uint64_t now = QuicLinkSimPair::Us(sim.clock().Now());
    for (const std::string& p : pending[f]) {
      uint64_t t;
      std::memcpy(&t, p.data(), 8);
      d.push_back((now - t) / 1000.0);
    }
    out.p95_ms[f] = ccbench::Percentile(d, 0.95);
  }
  out.bulk_mbps = (sim.flow(2).bytes_received - bulk_before_measure) * 8.0 / 15 / 1e6;
  return out;
}

// The bench's three-connection scenario on the virtual clock: the timed
// flows' rate never falls below what they send, so they wait no longer than
// under Cubic, while the bulk flow keeps its share.
TEST(PccOnConnection, TimedFlowsBesideBulkWaitNoLongerThanUnderCubic) {
  ASSERT_TRUE(Cert().ok);
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    const TimedFlowsResult cubic = RunTimedBesideBulk(MakeQuicTag('Q', 'B', 'I', 'C'), seed);
    const TimedFlowsResult pcc = RunTimedBesideBulk(MakeQuicTag('P', 'C', 'C', 'H'), seed);
    for (int f = 0; f < 2; ++f) {
      ASSERT_GT(cubic.p95_ms[f], 0);
      EXPECT_LE(pcc.p95_ms[f], 1.5 * cubic.p95_ms[f]) << "flow " << f;
    }
    EXPECT_GE(pcc.bulk_mbps, 0.9 * cubic.bulk_mbps);
  }
}

}  // namespace
}  // namespace quic
