// The perception-based controller over scripted rate-controller answers and
// over the real one, and the FEEDBACK recorder with its pending list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/core/congestion_control/bexil_wrap_cc_feedback.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "feedback.h"
#include "kit_scenario_run.h"
#include "percept_sim_row.h"
#include "quic_event_loop.h"
#include "quic_linksim_pair.h"

namespace quic {
namespace {

// Scripted answers and a record of the calls, behind the sender's seam.
struct Script {
  uint32_t code = CC_OK;  // of the queries
  uint64_t pacing_kbps = 0;
  uint64_t target_kbps = 0;
  PerceptInfo percept{};
  std::vector<CongestionControlParams> availability, route_change;
  std::vector<uint64_t> times;
  std::vector<SendPacketInfo> sent;
  std::vector<uint64_t> sent_times;
  std::vector<uint64_t> paced_bytes;
  std::vector<uint64_t> feedback_times;
  std::vector<uint16_t> feedback_counts;
  int deleted = 0;
};
Script g;
int g_handle;

const CcRateControllerApi kScripted{
    [](CCLogLevel, CCLogCallback) -> void* { return &g_handle; },
    [](void*) -> uint32_t { return ++g.deleted, CC_OK; },
    [](void*, uint64_t t, const CongestionControlParams* p) -> uint32_t {
      g.times.push_back(t);
      g.availability.push_back(*p);
      return CC_OK;
    },
    [](void*, uint64_t t, const CongestionControlParams* p) -> uint32_t {
      g.times.push_back(t);
      g.route_change.push_back(*p);
      return 0x1234;
    },
    [](void*, uint64_t, int64_t) -> uint32_t { return CC_OK; },
    [](void*, uint64_t t, const FeedbackInfo* f) -> uint32_t {
      g.feedback_times.push_back(t);
      g.feedback_counts.push_back(f->receivedPacketsCount);
      return CC_OK;
    },
    [](void*, uint64_t t, const SendPacketInfo* i) -> uint32_t {
      g.sent_times.push_back(t);
      return g.sent.push_back(*i), CC_OK;
    },
    [](void*, uint64_t, uint64_t bytes) -> uint32_t { return g.paced_bytes.push_back(bytes), CC_OK; },
    [](void*, uint64_t* k) -> uint32_t { return *k = g.pacing_kbps, g.code; },
    [](void*, uint64_t* k) -> uint32_t { return *k = g.target_kbps, g.code; },
    [](void*, uint64_t* c) -> uint32_t { return *c = 4294967295u, g.code; },
    [](void*, uint64_t, PerceptInfo* i) -> uint32_t { return *i = g.percept, g.code; },
};

class CCPerceptSenderScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Script();
    clock.Advance(QuicTime::Delta::FromMilliseconds(5));
  }
  QuicManualClock clock;
};

TEST_F(CCPerceptSenderScripted, RatesConvertInWholeBytesPerMillisecond) {
  CCPerceptSender s(&clock, kScripted);
  const struct { uint64_t kbps; int64_t bps; } cases[] = {{7, 0}, {8, 8000}, {33401, 33400000}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kbps);
    g.pacing_kbps = c.kbps;
    g.target_kbps = c.kbps;
    EXPECT_EQ(s.PacingRate(0).ToBitsPerSecond(), c.bps);
    EXPECT_EQ(s.BandwidthEstimate().ToBitsPerSecond(), c.bps);
  }
  // A failing query is a zero rate and a zero window.
  g.pacing_kbps = 5000;
  g.code = CC_ERR_NULL_HANDLE;
  EXPECT_TRUE(s.PacingRate(0).IsZero());
  EXPECT_EQ(s.GetCongestionWindow(), 0u);
  EXPECT_FALSE(s.CanSend(0));
}

TEST_F(CCPerceptSenderScripted, StartRatesAndBandwidthParams) {
  {
    CCPerceptSender s(&clock, kScripted);
    EXPECT_TRUE(s.ready());
    ASSERT_EQ(g.availability.size(), 1u);
    EXPECT_EQ(g.availability[0].min, 100u);
    EXPECT_EQ(g.availability[0].max, 100000u);
    EXPECT_EQ(g.availability[0].start, 1000u);
    const uint64_t built = static_cast<uint64_t>(clock.Now().ToDebuggingValue());
    EXPECT_EQ(g.times[0], built);
    s.OnPacketSent(clock.Now(), 0, QuicPacketNumber(3), 900, NO_RETRANSMITTABLE_DATA);
    EXPECT_EQ(s.burst_bytes(), 900u);
    clock.Advance(QuicTime::Delta::FromMilliseconds(1));
    EXPECT_EQ(s.SetBandwidthParams(2000, 50000), 0x1234u);  // the route change's code
    ASSERT_EQ(g.route_change.size(), 1u);
    EXPECT_EQ(g.route_change[0].min, 100u);
    EXPECT_EQ(g.route_change[0].max, 50000u);
    EXPECT_EQ(g.route_change[0].start, 2000u);
    EXPECT_EQ(g.times[1], built + 1000);
    EXPECT_EQ(s.burst_bytes(), 0u);
  }
  EXPECT_EQ(g.deleted, 1);
}

TEST_F(CCPerceptSenderScripted, SendsPacedReportsAndPadding) {
  CCPerceptSender s(&clock, kScripted);
  // Every packet reaches the rate controller, retransmittable or not.
  s.OnPacketSent(clock.Now(), 0, QuicPacketNumber(1), 1200, HAS_RETRANSMITTABLE_DATA);
  s.OnPacketSent(clock.Now(), 0, QuicPacketNumber(2), 50, NO_RETRANSMITTABLE_DATA);
  ASSERT_EQ(g.sent.size(), 2u);
  EXPECT_EQ(g.sent[1].packetNumber, 2u);
  EXPECT_EQ(g.sent[1].size, 50u);
  s.OnPacedSend(clock.Now());
  s.OnPacedSend(clock.Now());
  EXPECT_EQ(g.paced_bytes, (std::vector<uint64_t>{1250, 0}));

  g.percept = PerceptInfo{1, 1, 7, 1000};
  const auto st = s.GetPerceptInfo();
  EXPECT_TRUE(st.probing && st.ready);
  EXPECT_EQ(st.min_percept_size, 1000);
  EXPECT_EQ(s.PerceptPaddingBytes(1200), 0u);
  EXPECT_EQ(s.PerceptPaddingBytes(300), 700u);
  // A failed query reports nothing and keeps the size it had.
  g.code = CC_ERR_NULL_OUTPUT;
  const auto failed = s.GetPerceptInfo();
  EXPECT_FALSE(failed.probing || failed.ready);
  EXPECT_EQ(s.PerceptPaddingBytes(300), 700u);

  s.OnTransportPacketsFeedback(nullptr, 1);
  EXPECT_TRUE(g.feedback_times.empty());
}

TEST(CCPerceptSender, RealControllerAndFactory) {
  QuicManualClock clock;
  clock.Advance(QuicTime::Delta::FromMilliseconds(1));
  CCPerceptSender s(&clock);
  EXPECT_TRUE(s.CanSend(4294967294u));
  EXPECT_FALSE(s.CanSend(4294967295u));
  EXPECT_EQ(s.GetCongestionControlType(), kCCPercept);
  // The start rate, once the controller has run its first interval.
  clock.Advance(QuicTime::Delta::FromMilliseconds(30));
  s.OnProcessInterval(clock.Now());
  EXPECT_EQ(s.BandwidthEstimate().ToBitsPerSecond(), 1000000) << s.PacingRate(0).ToBitsPerSecond();

  RttStats rtt;
  QuicConnectionStats stats;
  InstallPerceptControllers();
  std::unique_ptr<SendAlgorithmInterface> made(
      SendAlgorithmInterface::Create(&clock, &rtt, nullptr, kCCPercept, nullptr, &stats, 10, nullptr));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetCongestionControlType(), kCCPercept);
  EXPECT_EQ(made->GetInitialBurstSize(), 0);  // paced from the first packet
}

// One real FEEDBACK payload covering `packets` received packets.
std::vector<uint8_t> Payload(int packets) {
  BexilWrapCcFeedback writer;
  EXPECT_FALSE(writer.IsFeedbackDue());  // makes the proxy
  for (int i = 1; i <= packets; ++i) writer.RecordReceivedPacket(i, 1000000 + i * 1000);
  std::vector<uint8_t> buf(1300);
  uint8_t all = 0, seq = 0;
  const uint64_t n = writer.WriteFeedbackPayload(buf.data(), buf.size(), &all, &seq);
  buf.resize(n);
  return buf;
}

class FeedbackWrapper : public CCPerceptSenderScripted {};

TEST_F(FeedbackWrapper, PendingListGrowsIsCappedAndIsProcessedOnlyWhenFresh) {
  const std::vector<uint8_t> payload = Payload(20);
  ASSERT_GT(payload.size(), 16u);
  BexilWrapCcFeedback w;
  // Nothing to decode: nothing kept, and counted.
  EXPECT_EQ(w.process_feedback_frame(1, payload.data(), 0), 0u);
  EXPECT_EQ(w.process_feedback_frame(1, nullptr, 0), 0u);
  const uint8_t junk[3] = {0xff, 0xff, 0xff};
  EXPECT_EQ(w.process_feedback_frame(1, junk, sizeof(junk)), 0u);
  EXPECT_EQ(w.pending_count(), 0u);
  EXPECT_EQ(w.undecodable_count(), 3u);

  for (int i = 0; i < 10; ++i) EXPECT_GT(w.process_feedback_frame(100 + i, payload.data(), payload.size()), 1u);
  EXPECT_EQ(w.pending_capacity(), 10u);
  w.process_feedback_frame(200, payload.data(), payload.size());
  EXPECT_EQ(w.pending_capacity(), 15u);
  EXPECT_EQ(w.pending()[10]->arrival_time_us, 200u);
  EXPECT_EQ(w.pending()[10]->info.receivedPacketsCount, 20u);

  // Ten or more pending: dropped unprocessed, and the list starts over.
  CCPerceptSender sender(&clock, kScripted);
  w.ProcessPendingFeedback(&sender);
  EXPECT_TRUE(g.feedback_times.empty());
  EXPECT_EQ(w.pending_count(), 0u);
  EXPECT_EQ(w.pending_capacity(), 10u);

  for (int i = 0; i < 3; ++i) w.process_feedback_frame(300 + i, payload.data(), payload.size());
  w.ProcessPendingFeedback(&sender);
  EXPECT_EQ(g.feedback_times, (std::vector<uint64_t>{300, 301, 302}));
  EXPECT_EQ(g.feedback_counts, (std::vector<uint16_t>{20, 20, 20}));

  // A peer cannot grow the list past its bound.
  for (uint32_t i = 0; i < BexilWrapCcFeedback::kMaxPending + 40; ++i)
    w.process_feedback_frame(i, payload.data(), payload.size());
  EXPECT_EQ(w.pending_count(), BexilWrapCcFeedback::kMaxPending);
}

// The FEEDBACK writer's due rules read the simulation's clock.
const QuicClock* g_sim_clock = nullptr;
uint64_t SimMs() { return static_cast<uint64_t>(g_sim_clock->Now().ToDebuggingValue()) / 1000; }

// Random loss on both directions loses data packets on the way out and
// FEEDBACK frames on the way back.  A packet whose report was lost is not
// known to be lost, so the controller's loss rate stays near the path's own
// 7 % and the rate holds instead of being cut report after report.
TEST(PerceptOnLink, RandomLossBothWaysKeepsTheRate) {
  static SimCertificate cert;
  ASSERT_TRUE(cert.ok);
  InstallPerceptControllers();
  linksim::DirectionParams up;
  up.delay_us = 20000;
  up.rate_bps = 10000000;
  up.queue_limit_bytes = 10000000 / 8 * 60 / 1000;  // 60 ms
  up.loss = 0.07;
  linksim::DirectionParams down;
  down.delay_us = 20000;
  down.loss = 0.07;
  QuicPeerServer::Options so;
  so.congestion_control = kCCPercept;
  QuicLinkSimPair sim(up, down, 11, cert.cert.string(), cert.key.string(), so);
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  g_sim_clock = &sim.clock();
  cc::SetFeedbackClockForTesting(SimMs);
  QuicPeerClient::Options co;
  co.congestion_control = kCCPercept;
  sim.AddFlow(co);
  const bool confirmed = sim.RunUntilConfirmed();
  QuicConnection* c = sim.connection(0);
  const bool percept = c->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType() == kCCPercept;
  double early = 0, late = 0, early_rate = 0, late_rate = 0;
  if (confirmed && percept) {
    sim.StartBulk(0);
    auto window = [&](int seconds) {
      const uint64_t before = sim.flow(0).bytes_received;
      sim.RunFor(QuicTime::Delta::FromSeconds(seconds));
      return (sim.flow(0).bytes_received - before) * 8.0 / seconds / 1e6;
    };
    auto rate = [&] { return c->sent_packet_manager().GetSendAlgorithm()->BandwidthEstimate().ToBitsPerSecond() / 1e6; };
    window(4);  // the start rate's overshoot drains
    early = window(4);
    early_rate = rate();
    window(4);
    late = window(4);
    late_rate = rate();
  }
  cc::SetFeedbackClockForTesting(nullptr);
  ASSERT_TRUE(confirmed);
  ASSERT_TRUE(percept);
  printf("goodput %.2f then %.2f Mbit/s, target %.2f then %.2f Mbit/s\n", early, late, early_rate, late_rate);
  // The target swings around the capacity; a cut after cut ends far below it.
  EXPECT_GT(late, 5.0);
  EXPECT_GT(late, 0.85 * early);
  EXPECT_GT(late_rate, 5.0);
}

// The packets a scripted controller is told of on a connection with bulk
// DATAGRAMs: 1-RTT ones alone, each number once (the handshake's spaces
// number from 0 again), one at a time (a pair sent at one instant reads as
// a burst to the delay trend), and paced at its rate from the first (no
// burst when sending starts after the handshake's quiet).
TEST(PerceptOnLink, PacketsReachTheControllerOnceEachOneAtATimeAndPaced) {
  static SimCertificate cert;
  ASSERT_TRUE(cert.ok);
  g = Script();
  g.pacing_kbps = g.target_kbps = 4000;
  SetPerceptFactories([](const QuicClock* clock) -> QuicPerceptSenderInterface* { return new CCPerceptSender(clock, kScripted); },
                      []() -> std::unique_ptr<QuicFeedbackWrapperInterface> { return std::make_unique<BexilWrapCcFeedback>(); });
  linksim::DirectionParams up;
  up.delay_us = 10000;
  up.rate_bps = 20000000;
  linksim::DirectionParams down;
  down.delay_us = 10000;
  QuicLinkSimPair sim(up, down, 3, cert.cert.string(), cert.key.string());
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  QuicPeerClient::Options co;
  co.congestion_control = kCCPercept;
  sim.AddFlow(co);
  const bool confirmed = sim.RunUntilConfirmed();
  const size_t before = g.sent.size();
  sim.StartBulk(0);
  const uint64_t start = QuicLinkSimPair::Us(sim.clock().Now());
  sim.RunFor(QuicTime::Delta::FromMilliseconds(300));
  InstallPerceptControllers();
  ASSERT_TRUE(confirmed);
  ASSERT_EQ(sim.connection(0)->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType(), kCCPercept);
  ASSERT_GT(g.sent.size(), before + 100);
  int same_instant = 0;
  for (size_t k = 1; k < g.sent.size(); ++k) {
    EXPECT_GT(g.sent[k].packetNumber, g.sent[k - 1].packetNumber) << "at " << k;
    if (k > before && g.sent_times[k] == g.sent_times[k - 1]) ++same_instant;
  }
  EXPECT_EQ(same_instant, 0);
  // Over the first 20 ms of sending, at most 4 Mbit/s and a packet.
  uint64_t early = 0;
  for (size_t k = before; k < g.sent.size(); ++k)
    if (g.sent_times[k] < start + 20000) early += g.sent[k].size;
  EXPECT_LE(early, 4000000 / 8 * 20 / 1000 + 1300);
  EXPECT_GT(early, 4000000 / 8 * 20 / 1000 / 2);
}

// A row of the controllers' bench twice on the virtual clock: the
// controller driving the QUIC path (bulk DATAGRAMs over the link simulator,
// FEEDBACK frames back) and the same controller driven by the bottleneck
// simulator's media sender.  Packets the pacer lets out two at a time, or
// in a burst at the start, hide the queue's growth from the controller's
// delay trend, and the rate then sits above the link with the buffer full:
// the QUIC path loses no more than the link's random loss and a point, and
// its queue stays near the simulator's.
TEST(PerceptOnLink, QuicPathLosesAndQueuesAsTheSimulator) {
  static SimCertificate cert;
  ASSERT_TRUE(cert.ok);
  InstallPerceptControllers();
  for (const char* name : {"10M_20ms_0", "10M_20ms_1pct"}) {
    SCOPED_TRACE(name);
    ccbench::Scenario row;
    for (const ccbench::Scenario& s : ccbench::Scenarios())
      if (s.name == name) row = s;
    ASSERT_EQ(row.name, name);
    QuicPeerServer::Options so;
    so.congestion_control = kCCPercept;
    QuicLinkSimPair sim(ccbench::Forward(row), ccbench::Reverse(row), ccbench::kSeed, cert.cert.string(),
                        cert.key.string(), so);
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    g_sim_clock = &sim.clock();
    cc::SetFeedbackClockForTesting(SimMs);
    QuicPeerClient::Options co;
    co.congestion_control = kCCPercept;
    const ccbench::Result quic = ccbench::RunKitScenario(sim, row, co, sim.clock().Now());
    cc::SetFeedbackClockForTesting(nullptr);

    const ccsim::Scenario x = ccbench::PerceptSimScenario(row);
    const ccsim::Result res = ccsim::Run(x);
    const double sim_q95_ms =
        res.QueueDelayPercentile(0.95, static_cast<int64_t>(row.measure_from_s * 1e6), x.durationUs) / 1000;
    printf("%s: QUIC path window loss %.2f %%, q95 %.2f ms; simulator loss %.3f %%, q95 %.2f ms\n", name,
           quic.window_loss_pct, quic.q95_ms, res.LossPercent(), sim_q95_ms);
    ASSERT_GE(quic.window_loss_pct, 0);
    EXPECT_LE(quic.window_loss_pct, 100 * row.loss + 1);
    EXPECT_LE(quic.q95_ms, 1.5 * sim_q95_ms);
    // A path that sends nothing would pass the two above.
    EXPECT_GT(quic.util, 0.8);
  }
}

}  // namespace
}  // namespace quic
