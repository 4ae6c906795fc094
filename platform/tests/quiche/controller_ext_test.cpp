// The system's controller operations: the factory and set-controller
// rules, the pacer's initial burst, the BBR controllers' rate guarantee,
// minimum send window and overrides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/base/logging.h"
#include "quic/core/congestion_control/bbr2_sender.h"
#include "quic/core/congestion_control/bbr_sender.h"
#include "quic/core/congestion_control/rate_guarantee.h"
#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/congestion_control/send_hold.h"
#include "quic/core/congestion_control/tcp_cubic_sender_bytes.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "quic_event_loop.h"

namespace quic {
// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace controller_ext_test {

using Delta = QuicTime::Delta;

TEST(ControllerFactory, TypeTableAndBbrHandover) {
  QuicManualClock clock;
  QuicConnectionStats stats;
  RttStats rtt;
  QuicUnackedPacketMap unacked;
  // Create returns a raw pointer, which the lambda wraps at once so that each controller is freed.
  // The clock, statistics and packet map whose addresses it passes are declared first, so they
  // outlive the controllers.
  auto create = [&](int type, SendAlgorithmInterface* old) {
    return std::unique_ptr<SendAlgorithmInterface>(SendAlgorithmInterface::Create(
        &clock, &rtt, &unacked, static_cast<CongestionControlType>(type), nullptr, &stats, 10, old));
  };
  // Each row pairs a requested type with the type that the built controller reports; -1 stands for
  // a null result. The two differ for 3, which answers 0, and for 4, which answers 2, so the
  // requested number can't be taken for the controller's type.
  const struct { int type; int answer; } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 2}, {5, 5},
                                                  {6, 6}, {7, -1}, {8, -1}, {255, -1}};
  for (auto r : rows) {
    SCOPED_TRACE(r.type);
    auto s = create(r.type, nullptr);
    if (r.answer < 0) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->GetCongestionControlType(), r.answer);
    }
  }
  // A BBRv2 replacing a BBR starts from its bandwidth and minimum RTT; one
  // replacing anything else starts empty.
  const QuicBandwidth bw = QuicBandwidth::FromKBitsPerSecond(12000);
  for (int old_type : {2, 4, 0, 1}) {
    SCOPED_TRACE(old_type);
    auto old = create(old_type, nullptr);
    old->AdjustNetworkParameters({bw, Delta::FromMilliseconds(30), false});
    // The old controller is lent, not handed over: the local pointer still owns it, and it has to
    // be alive while Create reads its estimates.
    auto v2 = create(5, old.get());
    const auto* b2 = static_cast<Bbr2Sender*>(v2.get());
    // The branch asks for the reported type, so type 4, which answers 2, is expected to hand over
    // its values just like type 2.
    if (old->GetCongestionControlType() == kBBR) {
      EXPECT_EQ(b2->model().MaxBandwidth(), bw);
      EXPECT_EQ(b2->model().MinRtt(), Delta::FromMilliseconds(30));
    } else {
      EXPECT_TRUE(b2->model().MaxBandwidth().IsZero());
      EXPECT_TRUE(b2->model().MinRtt().IsZero());
    }
  }
}

// A Cubic controller that asks for an initial burst.
class BurstCubic : public TcpCubicSenderBytes {
 public:
  // The window is counted in packets and becomes the starting congestion window, which bounds the
  // burst in the test below.
  BurstCubic(const RttStats* rtt, QuicPacketCount window, int32_t burst)
      : TcpCubicSenderBytes(nullptr, rtt, false, window, kDefaultMaxCongestionWindowPackets, nullptr),
        burst_(burst) {}
  // A negative answer means that the controller has no wish, and -1 is also what a plain
  // TcpCubicSenderBytes returns.
  int32_t GetInitialBurstSize() const override { return burst_; }

 private:
  int32_t burst_;
};

// All steps up to the last block share one manager, so each starts from the controller and pacer
// state that the step before left behind.
TEST(ControllerFactory, SetControllerRulesAndInitialBurst) {
  QuicManualClock clock;
  QuicConnectionStats stats;
  QuicSentPacketManager m(Perspective::IS_CLIENT, &clock, nullptr, &stats, kBBR);
  PacingSender& pacer = m.pacing_sender();
  // Requesting the installed type touches nothing, pacer state included.
  m.OnPacketSent(QuicPacketNumber(1), ENCRYPTION_FORWARD_SECURE, 1200, clock.Now(), NOT_RETRANSMISSION,
                 HAS_RETRANSMITTABLE_DATA);
  const SendAlgorithmInterface* bbr = m.GetSendAlgorithm();
  // The packet just sent has used up one token. A pacer that was reset by the repeated request
  // would be back at the full kInitialUnpacedBurst, and the comparison after SetSendAlgorithm
  // would show it.
  const uint32_t tokens = pacer.burst_tokens();
  EXPECT_EQ(tokens, PacingSender::kInitialUnpacedBurst - 1);
  const std::string state = bbr->GetDebugState();
  m.SetSendAlgorithm(kBBR);
  EXPECT_EQ(m.GetSendAlgorithm(), bbr);
  EXPECT_EQ(m.GetSendAlgorithm()->GetDebugState(), state);
  EXPECT_EQ(pacer.burst_tokens(), tokens);
  // Type 4 answers 2, so asking for it builds a new BBR.
  m.SetSendAlgorithm(kBBRPlus);
  EXPECT_NE(m.GetSendAlgorithm(), bbr);
  // The statistics hold the type that the controller reports, not the kBBRPlus that was asked for.
  EXPECT_EQ(stats.congestion_control_type, kBBR);

  // A ready-made controller: its burst wish, bounded by its window.
  const RttStats* rtt = m.GetRttStats();
  // The order of the rows matters because the pacer carries its values from one to the next. The
  // -1 row expects the zeros left by the row before it; placed right after the first row it would
  // find 200 and 200 instead.
  const struct { QuicPacketCount window; int32_t burst; uint32_t initial, tokens; } rows[] = {
      {300, 200, 200, 200},  // min(200, 300 packets)
      {50, 200, 200, 50},    // min(200, 50 packets)
      {300, 0, 0, 0},
      {300, -1, 0, 0},       // no wish: the previous values stay
  };
  for (auto r : rows) {
    SCOPED_TRACE(r.burst);
    m.SetSendAlgorithm(new BurstCubic(rtt, r.window, r.burst));
    EXPECT_EQ(pacer.initial_burst_size(), r.initial);
    EXPECT_EQ(pacer.burst_tokens(), r.tokens);
    EXPECT_EQ(stats.congestion_control_type, kCubicBytes);
  }
  // A kit controller keeps the kit's burst.
  QuicSentPacketManager fresh(Perspective::IS_CLIENT, &clock, nullptr, &stats, kCubicBytes);
  // BurstCubic reports kCubicBytes as well, so the burst follows the answer of GetInitialBurstSize
  // and not the type.
  EXPECT_EQ(fresh.pacing_sender().initial_burst_size(), PacingSender::kInitialUnpacedBurst);
  EXPECT_EQ(fresh.pacing_sender().burst_tokens(), PacingSender::kInitialUnpacedBurst);
}

TEST(RateGuarantee, RatesInWholeKbpsAndRingGrowth) {
  // The rate is cut down to whole kbit/s before it becomes bits/s: 0.0015 Mbit/s is 1.5 kbit/s,
  // which gives 1000, and 0.0009 Mbit/s gives 0. Negative rates end at 0 instead of wrapping
  // around in the unsigned result.
  const struct { float mbps; uint64_t bps; } rows[] = {
      {2.0f, 2000000}, {2.5f, 2500000}, {0.0015f, 1000}, {0.0009f, 0}, {-1.0f, 0}, {-0.0001f, 0}, {0.0f, 0}};
  for (auto r : rows) EXPECT_EQ(RateGuaranteeState::MbpsToBitsPerSecond(r.mbps), r.bps) << r.mbps;

  RateGuaranteeState g;
  EXPECT_FALSE(g.enabled());
  EXPECT_FLOAT_EQ(g.loss_ratio_limit(), 0.1f);
  EXPECT_EQ(g.low_rate_bps(), 2000000u);
  EXPECT_EQ(g.high_rate_bps(), 2500000u);
  // The four settings are the switch, the loss ratio limit, and the low and high rates in Mbit/s.
  // The negative low rate turns into 0.
  g.Set({true, 0.2f, -3.0f, 4.0f});
  EXPECT_EQ(g.low_rate_bps(), 0u);
  EXPECT_EQ(g.high_rate_bps(), 4000000u);

  std::vector<size_t> caps;
  for (uint64_t pn = 1; pn <= 19; ++pn) {
    g.OnPacketSent(QuicPacketNumber(pn), 1000, false);
    // A capacity is noted only when it changes, so the list shows each growth step. The ring grows
    // by 3 until it holds 18, and the 19th packet then adds 4, which fits a growth of a quarter of
    // the capacity with a minimum of 3.
    if (caps.empty() || caps.back() != g.ring().capacity()) caps.push_back(g.ring().capacity());
  }
  EXPECT_EQ(caps, (std::vector<size_t>{3, 6, 9, 12, 15, 18, 22}));
  // Off: nothing more is recorded, the records stay.
  g.Set({false, 0.1f, 2.0f, 2.5f});
  g.OnPacketSent(QuicPacketNumber(20), 1000, false);
  EXPECT_EQ(g.ring().size(), 19u);
}

// One evaluated round: `bytes` in `packets` packets acknowledged `elapsed`
// after the previous round's end.
struct RoundCase {
  const char* name;
  uint64_t bytes;
  // Measured from the end of the previous round. Zero gives no rate, as nothing can be divided by
  // it.
  int64_t elapsed_us;
  bool app_limited;  // one of the acknowledged packets
  uint64_t lost;
  // Whether a slow round first switches the guarantee on, to show which results depend on the
  // earlier state.
  bool active_before;
  // Expected rate in bits/s; 0 also stands for a round without a sample.
  uint64_t delivered;
  bool active_after;
};

// The rate is the acknowledged bytes times 8 over the elapsed time: 20000 bytes in 100 ms are
// 1600000 bits/s. Below the low rate the guarantee goes on, above the high rate it goes off, and
// from one limit to the other, both included, it stays as it was. Loss is measured against
// acknowledged plus lost bytes: 2500 of 22500 is over 0.1 and switches it off, while 2000 of 20000
// is exactly 0.1 and is accepted.
TEST(RateGuarantee, RoundDecidesByDeliveredRateAndLoss) {
  const RoundCase cases[] = {
      {"below low", 20000, 100000, false, 0, false, 1600000, true},
      {"equal low", 25000, 100000, false, 0, false, 2000000, false},
      {"equal low, active", 25000, 100000, false, 0, true, 2000000, true},
      {"equal high, active", 31250, 100000, false, 0, true, 2500000, true},
      {"between", 28000, 100000, false, 0, false, 2240000, false},
      {"above high", 50000, 100000, false, 0, true, 4000000, false},
      {"app limited: no sample", 20000, 100000, true, 0, true, 0, true},
      {"app limited, loss switches off", 20000, 100000, true, 5000, true, 0, false},
      {"lossy round below low", 20000, 100000, false, 2500, false, 1600000, false},
      {"loss at the limit", 18000, 100000, false, 2000, false, 1440000, true},
      {"elapsed 0: no sample", 20000, 0, false, 0, false, 0, false},
      {"below 1 bit/s rounds up", 1, 10000000, false, 0, false, 1, true},
  };
  const QuicTime t0 = QuicTime::Zero() + Delta::FromSeconds(5);
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    RateGuaranteeState g;
    g.Set({true, 0.1f, 2.0f, 2.5f});
    g.OnRoundEnd(t0, QuicPacketNumber(1));  // the first round only starts the clock
    if (c.active_before) {
      g.OnPacketSent(QuicPacketNumber(1), 1, false);  // 8 kbit/s
      // One byte in 1 ms is far below the low rate of 2 Mbit/s, which switches the guarantee on.
      // It leaves 8000 as the last rate, so the app-limited rows also prove that a round without a
      // sample sets the rate back to 0.
      g.OnRoundEnd(t0 + Delta::FromMilliseconds(1), QuicPacketNumber(1));
      ASSERT_TRUE(g.active());
    }
    const QuicTime start = c.active_before ? t0 + Delta::FromMilliseconds(1) : t0;
    // The bytes in two acknowledged packets, then one sent later.
    g.OnPacketSent(QuicPacketNumber(10), c.bytes / 2, false);
    // Marking one of the two packets as app limited is enough to void the sample of the whole
    // round.
    g.OnPacketSent(QuicPacketNumber(11), c.bytes - c.bytes / 2, c.app_limited);
    // Packet 12 lies above the largest acknowledged number, 11, so its 1000 bytes must not enter
    // the rate.
    g.OnPacketSent(QuicPacketNumber(12), 1000, false);
    // These totals feed the loss ratio, so they have to arrive before the round is closed.
    g.OnCongestionEvent(c.bytes, c.lost);
    g.OnRoundEnd(start + Delta::FromMicroseconds(c.elapsed_us), QuicPacketNumber(11));
    EXPECT_EQ(g.last_delivered_rate_bps(), c.delivered);
    EXPECT_EQ(g.active(), c.active_after);
    // Only the packet after the largest acknowledged is left.
    ASSERT_EQ(g.ring().size(), 1u);
    EXPECT_EQ(g.ring().Front().packet_number, 12u);
    const QuicBandwidth slow = QuicBandwidth::FromKBitsPerSecond(500);
    // While active, the floor lifts 500 kbit/s to the low rate of 2 Mbit/s; otherwise the value
    // passes through unchanged.
    EXPECT_EQ(g.ApplyFloor(slow), c.active_after ? QuicBandwidth::FromBitsPerSecond(2000000) : slow);
  }
}

TEST(RateGuarantee, NoEvaluationBeforeAFirstRoundOrWithAnEmptyRing) {
  RateGuaranteeState g;
  g.Set({true, 0.1f, 2.0f, 2.5f});
  const QuicTime t0 = QuicTime::Zero() + Delta::FromSeconds(1);
  g.OnPacketSent(QuicPacketNumber(1), 100, false);
  // With no earlier round end there is no elapsed time. The call just records the time, and packet
  // 1 stays in the ring although it is acknowledged.
  g.OnRoundEnd(t0, QuicPacketNumber(1));
  EXPECT_FALSE(g.active());
  EXPECT_EQ(g.ring().size(), 1u);  // not evaluated, kept
  g.OnRoundEnd(t0 + Delta::FromMilliseconds(100), QuicPacketNumber(1));
  EXPECT_TRUE(g.active());  // 8 kbit/s
  EXPECT_TRUE(g.ring().empty());
  // Unlike an app-limited round, a round with an empty ring changes neither the state nor the last
  // rate.
  g.OnRoundEnd(t0 + Delta::FromMilliseconds(200), QuicPacketNumber(2));
  EXPECT_TRUE(g.active());
  EXPECT_EQ(g.last_delivered_rate_bps(), 8000u);  // empty ring: nothing evaluated
}

// A BBRv2 or BBR controller fed one window per 100 ms round.
template <typename Sender>
struct BbrDriver {
  // The sender is built before this body runs, so it starts without an RTT sample and sees the 100
  // ms through its pointer to rtt.
  BbrDriver() : sender(Make()) { rtt.UpdateRtt(Delta::FromMilliseconds(100), Delta::Zero(), now); }
  // Specialized below for each controller. A specialization has to be declared before the first
  // use that would instantiate it, so both stand ahead of the tests.
  Sender Make();
  // Sends all packets at one instant, moves the time on by 100 ms and acknowledges all of them in
  // a single event without losses.
  void Round(int packets) {
    const uint64_t first = next;
    for (int i = 0; i < packets; ++i) {
      sender.OnPacketSent(now, in_flight, QuicPacketNumber(next++), kDefaultTCPMSS, HAS_RETRANSMITTABLE_DATA);
      in_flight += kDefaultTCPMSS;
    }
    now = now + Delta::FromMilliseconds(100);
    AckedPacketVector acked;
    for (uint64_t pn = first; pn < next; ++pn) acked.emplace_back(QuicPacketNumber(pn), kDefaultTCPMSS, now);
    // The controller expects the bytes in flight before the acknowledgements, so they are saved
    // before the counter is cleared.
    const QuicByteCount prior = in_flight;
    in_flight = 0;
    sender.OnCongestionEvent(true, prior, now, acked, {});
  }
  QuicTime now = QuicTime::Zero() + Delta::FromSeconds(10);
  RttStats rtt;
  QuicUnackedPacketMap unacked;
  // Make() reads now, rtt and unacked, and members are built in the order of declaration, so
  // sender has to stay below these three.
  Sender sender;
  QuicByteCount in_flight = 0;
  uint64_t next = 1;
};
template <>
Bbr2Sender BbrDriver<Bbr2Sender>::Make() {
  return Bbr2Sender(now, &rtt, &unacked, 10, kDefaultMaxCongestionWindowPackets, nullptr, nullptr, nullptr);
}
template <>
BbrSender BbrDriver<BbrSender>::Make() {
  return BbrSender(now, &rtt, &unacked, 10, kDefaultMaxCongestionWindowPackets, nullptr, nullptr);
}

// The log handler is a plain function pointer and can't capture anything, so the lines reach the
// test through this global.
std::vector<std::string>* g_lines = nullptr;
// The start index skips the log prefix, which leaves the bare message. Returning true marks the
// message as handled, so it isn't printed as well.
bool Keep(int, const char*, int, size_t start, const std::string& s) {
  if (g_lines) g_lines->push_back(s.substr(start));
  return true;
}

template <typename Sender>
void GuaranteeLiftsPacingRate() {
  const QuicBandwidth floor = QuicBandwidth::FromKBitsPerSecond(20000);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    BbrDriver<Sender> d;
    d.sender.SetRateGuarantee({on, 0.1f, 20.0f, 25.0f});
    for (int i = 0; i < 4; ++i) d.Round(10);  // 10 packets per 100 ms: about 1.2 Mbit/s
    if (on) {
      EXPECT_EQ(d.sender.PacingRate(0), floor);
      EXPECT_TRUE(d.sender.rate_guarantee().active());
    } else {
      EXPECT_LT(d.sender.PacingRate(0), floor);
    }
  }
  // The verbose line for every packet while the guarantee is on.
  std::vector<std::string> lines;
  g_lines = &lines;
  base::logging::SetLogMessageHandler(&Keep);
  // Negative levels switch on verbose logging, here up to level 3.
  base::logging::SetMinLogLevel(-3);
  BbrDriver<Sender> d;
  d.sender.SetRateGuarantee({true, 0.1f, 20.0f, 25.0f});
  d.Round(2);
  // The logging state is put back before the assertions. A failed ASSERT returns at once and would
  // otherwise leave g_lines pointing at a destroyed vector.
  base::logging::SetMinLogLevel(0);
  base::logging::SetLogMessageHandler(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(" guarantee pacing rate: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("bits/s"), std::string::npos) << lines[0];
}

TEST(RateGuarantee, LiftsTheBbr2PacingRate) { GuaranteeLiftsPacingRate<Bbr2Sender>(); }
TEST(RateGuarantee, LiftsTheBbrPacingRate) { GuaranteeLiftsPacingRate<BbrSender>(); }

TEST(Bbr2Overrides, MinimumSendWindowAndDirectSettings) {
  BbrDriver<Bbr2Sender> d;
  Bbr2Sender& s = d.sender;
  const QuicByteCount cwnd = s.GetCongestionWindow();
  // Sending needs bytes in flight strictly below the limit, so a full window already blocks. With
  // a minimum send window set, the limit is the larger of the two.
  EXPECT_FALSE(s.CanSend(cwnd));
  s.SetMinSendWindow(cwnd * 2);
  EXPECT_TRUE(s.CanSend(cwnd));
  EXPECT_FALSE(s.CanSend(cwnd * 2));
  s.SetMinSendWindow(cwnd / 2);  // below the window: the window decides
  EXPECT_FALSE(s.CanSend(cwnd));

  s.SetCongestionWindow(50000);
  EXPECT_EQ(s.GetCurrentCongestionWindow(), 50000u);
  EXPECT_EQ(s.GetCongestionWindow(), 50000u);
  s.SetPacingRate(7000000);
  EXPECT_EQ(s.PacingRate(0), QuicBandwidth::FromBitsPerSecond(7000000));
  s.RaiseMaxBandwidth(3000000);
  s.RaiseMaxBandwidth(1000000);  // the larger stays
  EXPECT_EQ(s.model().newer_max_bandwidth(), QuicBandwidth::FromBitsPerSecond(3000000));
  s.SetModelValue(99);
  s.SetGainValue(1.5f);
  EXPECT_EQ(s.model_value(), 99u);
  EXPECT_FLOAT_EQ(s.gain_value(), 1.5f);
  // Switch 3 takes the measured minimum RTT out of the BDP.
  d.Round(10);
  // The round before gives the model a bandwidth and a measured RTT, without which the two BDP
  // values could not differ.
  const QuicByteCount bdp = s.model().BDP();
  s.SetModelSwitch3(true);
  EXPECT_EQ(s.model().BDP(), s.model().MaxBandwidth().ToBytesPerPeriod(d.rtt.initial_rtt()));
  EXPECT_NE(s.model().BDP(), bdp);

  // Defaults of the interface for a controller that ignores them.
  TcpCubicSenderBytes cubic(nullptr, &d.rtt, false, 10, kDefaultMaxCongestionWindowPackets, nullptr);
  EXPECT_EQ(cubic.GetInitialBurstSize(), -1);
  EXPECT_FALSE(cubic.InDrain());
  EXPECT_EQ(cubic.GetCurrentCongestionWindow(), 0u);
  // The interface's default setter does nothing, so the window stays at its 10 packets.
  cubic.SetCongestionWindow(1);
  EXPECT_EQ(cubic.GetCongestionWindow(), 10 * kDefaultTCPMSS);
}

TEST(SendHold, NeverRisesWithoutARatioAndFollowsTheBlockWhenRaised) {
  BbrDriver<Bbr2Sender> d;
  d.sender.SetSendHoldEnabled(true);
  for (int i = 0; i < 3; ++i) d.Round(10);
  EXPECT_FALSE(d.sender.send_hold().raised());  // the ratio has no source

  // In the fully sent rows the second number has reached the third; in the complete rows the
  // fourth has.
  const struct { QuicStreamBlockState block; uint64_t in_flight; bool can_send, raised_after; } rows[] = {
      {{1200, 2400, 4800, 1200, false}, 99999, true, true},   // block bytes outstanding
      {{0, 4800, 4800, 2400, false}, 2999, true, true},       // fully sent: BDP x gain
      {{0, 4800, 4800, 2400, false}, 3000, false, true},
      {{0, 2400, 4800, 4800, false}, 4999, true, false},      // complete: hold lowered, window
      {{0, 2400, 4800, 4800, false}, 5000, false, false},
  };
  for (const auto& r : rows) {
    SendHoldState h;
    h.set_enabled(true);
    h.set_hold_ratio(0.06);
    // The hold is raised here and not by the setters, so the switch and the ratio have to be set
    // first.
    h.OnCongestionEventStart();
    ASSERT_TRUE(h.raised());
    h.OnBlockState(r.block);
    // The window is 5000 and BDP x gain is 3000. With the hold raised 2999 passes and 3000 does
    // not; once it is lowered, 4999 passes and 5000 does not. Outstanding block bytes let even
    // 99999 through.
    EXPECT_EQ(h.CanSend(r.in_flight, 5000, 3000), r.can_send) << r.in_flight;
    EXPECT_EQ(h.raised(), r.raised_after);
  }
  SendHoldState off;
  off.set_hold_ratio(0.5);
  off.OnCongestionEventStart();
  EXPECT_FALSE(off.raised());
  SendHoldState at_threshold;
  at_threshold.set_enabled(true);
  // The ratio has to exceed 0.05, so the exact threshold does not raise the hold, while the 0.06
  // above does.
  at_threshold.set_hold_ratio(0.05);
  at_threshold.OnCongestionEventStart();
  EXPECT_FALSE(at_threshold.raised());
}

}  // namespace controller_ext_test
}  // namespace quic
