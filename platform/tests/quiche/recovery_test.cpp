// RTT estimation, loss detection, probe time-out and persistent congestion
// against RFC 9002 on scripted acknowledgement sequences; the Reno and Cubic
// windows against RFC 5681 and RFC 9438; refused ACK frames.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "quic/core/congestion_control/cubic_bytes.h"
#include "quic/core/congestion_control/pacing_sender.h"
#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/congestion_control/tcp_cubic_sender_bytes.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "quic_event_loop.h"

namespace quic {
namespace {

using Delta = QuicTime::Delta;
// Drives the RTT estimator, the sent-packet manager and the congestion controllers with scripted
// times, so that expected deadlines and windows can be worked out by hand. ManagerFixture sends
// numbered packets and feeds ACK ranges at given milliseconds after its start, and the tests read
// back packet states, timers and counters. CubicDriver works below the manager and keeps the bytes
// in flight itself, while the cubic formula and the pacer are called directly. Steps must be
// written in order of rising time, since one clock and one state run through a test.
Delta Ms(double ms) { return Delta::FromMicroseconds(static_cast<int64_t>(ms * 1000)); }

TEST(RttStats, FollowsRfc9002Estimator) {
  struct Sample { double rtt_ms, delay_ms; };
  struct Row {
    const char* name;
    bool confirmed;
    std::vector<Sample> samples;
    double latest, srtt, rttvar, min;
  };
  // The second row traced: 200 - 20 = 180 ms, so srtt = 7/8 x 100 + 1/8 x 180 = 110 and rttvar =
  // 3/4 x 50 + 1/4 x |100 - 180| = 57.5.
  const Row rows[] = {
      // The first sample ignores the ack delay.
      {"first sample", false, {{100, 10}}, 100, 100, 50, 100},
      {"second sample subtracts the delay", true, {{100, 0}, {200, 20}}, 200, 110, 57.5, 100},
      // Confirmed: the 100 ms delay is capped at max_ack_delay (25 ms).
      {"delay capped after confirmation", true, {{100, 0}, {200, 100}}, 200, 109.375, 56.25, 100},
      // Before confirmation the whole reported delay counts.
      {"delay not capped before confirmation", false, {{100, 0}, {200, 100}}, 200, 100, 37.5, 100},
      // Subtracting would go below min_rtt: the sample stays as measured.
      {"delay kept above min_rtt", true, {{100, 0}, {110, 20}}, 110, 101.25, 40, 100},
      {"min_rtt follows the smallest", true, {{100, 0}, {60, 0}}, 60, 95, 47.5, 60},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RttStats s;
    s.set_handshake_confirmed(r.confirmed);
    QuicTime now = QuicTime::Zero() + Delta::FromSeconds(1);
    for (const Sample& x : r.samples) ASSERT_TRUE(s.UpdateRtt(Ms(x.rtt_ms), Ms(x.delay_ms), now));
    EXPECT_EQ(s.latest_rtt(), Ms(r.latest));
    // One microsecond of slack absorbs integer rounding in the estimator.
    EXPECT_NEAR(s.smoothed_rtt().ToMicroseconds(), r.srtt * 1000, 1);
    EXPECT_NEAR(s.mean_deviation().ToMicroseconds(), r.rttvar * 1000, 1);
    EXPECT_EQ(s.min_rtt(), Ms(r.min));
  }
  RttStats s;
  // Zero and infinite samples are refused and leave no trace, so the estimator still falls back to
  // its initial RTT.
  EXPECT_FALSE(s.UpdateRtt(Delta::Zero(), Delta::Zero(), QuicTime::Zero()));
  EXPECT_FALSE(s.UpdateRtt(Delta::Infinite(), Delta::Zero(), QuicTime::Zero()));
  EXPECT_FALSE(s.has_sample());
  EXPECT_EQ(s.SmoothedOrInitialRtt(), Ms(333));
}

// A sender-side manager on a manual clock, application space, confirmed.
class ManagerFixture : public ::testing::Test {
 protected:
  // Pacing is off so that only the window decides when to send, and adaptive reordering is off so
  // that the loss thresholds stay at 3 packets and 9/8 RTT. With the handshake confirmed, the
  // application space arms its probe timer.
  ManagerFixture() : manager_(Perspective::IS_CLIENT, &clock_, nullptr, &stats_, kRenoBytes) {
    manager_.SetHandshakeConfirmed();
    manager_.SetPacingEnabled(false);
    manager_.set_adaptive_reordering(false);
    t0_ = clock_.Now();
  }
  // The clock moves before the packet is recorded, because the send time sets later RTT samples
  // and deadlines.
  void Send(uint64_t pn, double at_ms, QuicPacketLength bytes = 1200) {
    clock_.AdvanceTo(t0_ + Ms(at_ms));
    manager_.OnPacketSent(QuicPacketNumber(pn), ENCRYPTION_FORWARD_SECURE, bytes, clock_.Now(), NOT_RETRANSMISSION,
                          HAS_RETRANSMITTABLE_DATA);
  }
  // Ranges [lo, hi] inclusive.
  AckResult Ack(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges, double at_ms, double delay_ms = 0) {
    clock_.AdvanceTo(t0_ + Ms(at_ms));
    QuicAckFrame f;
    // AddRange takes an exclusive upper bound, hence hi + 1.
    for (auto [lo, hi] : ranges) f.packets.AddRange(QuicPacketNumber(lo), QuicPacketNumber(hi + 1));
    f.largest_acked = f.packets.Max();
    f.ack_delay_time = Ms(delay_ms);
    return manager_.OnAckFrame(ENCRYPTION_FORWARD_SECURE, f, clock_.Now());
  }
  // A missing entry reads as ACKED, so this helper can't tell why the entry is missing.
  SentPacketState State(uint64_t pn) const {
    const QuicTransmissionInfo* i = manager_.unacked_packets().GetTransmissionInfo(APPLICATION_DATA, QuicPacketNumber(pn));
    return i ? i->state : ACKED;  // removed entries were settled
  }
  // The inverse of Ms() relative to the fixture's start, so timers can be compared with plain
  // milliseconds.
  double At(QuicTime t) const { return (t - t0_).ToMicroseconds() / 1000.0; }

  // The clock and the statistics must stay declared before the manager, which is constructed with
  // their addresses.
  QuicManualClock clock_;
  QuicConnectionStats stats_;
  QuicSentPacketManager manager_;
  QuicTime t0_;
};

// Records what the observers are told.
struct Observers : QuicSentPacketManager::DebugDelegate, QuicSentPacketManager::PacketFateObserver {
  // Losses reach this struct through two interfaces, filling losses and fate_lost; both lists
  // should end up the same.
  std::vector<uint64_t> incoming_acks, losses, fate_acked, fate_lost;
  std::vector<bool> rtt_updated;
  void OnIncomingAck(QuicPacketNumber, EncryptionLevel, const QuicAckFrame&, QuicTime, QuicPacketNumber largest,
                     bool rtt, QuicPacketNumber) override {
    incoming_acks.push_back(largest.ToUint64());
    rtt_updated.push_back(rtt);
  }
  void OnPacketLoss(QuicPacketNumber pn, EncryptionLevel, TransmissionType, QuicTime) override {
    losses.push_back(pn.ToUint64());
  }
  void OnPacketsAcked(EncryptionLevel, const AckedPacketVector& v) override {
    for (const AckedPacket& p : v) fate_acked.push_back(p.packet_number.ToUint64());
  }
  void OnPacketsLost(EncryptionLevel, const LostPacketVector& v) override {
    for (const LostPacket& p : v) fate_lost.push_back(p.packet_number.ToUint64());
  }
};

TEST_F(ManagerFixture, PacketAndTimeThresholds) {
  Observers obs;
  manager_.AddDebugDelegate(&obs);
  manager_.AddPacketFateObserver(&obs);
  // Packets 1..5, 1 ms apart; only 4 arrives.  1 is three behind: lost by
  // number.  2 and 3 wait for the time threshold, 9/8 of the RTT.
  for (uint64_t pn = 1; pn <= 5; ++pn) Send(pn, pn - 1);
  // Packet 4 left at 3 ms. Packet 5 was sent after the largest acknowledged one, so it is no
  // candidate for loss yet.
  EXPECT_EQ(Ack({{4, 4}}, 103), PACKETS_NEWLY_ACKED);  // RTT 100 ms
  EXPECT_EQ(State(1), LOST);
  EXPECT_EQ(State(2), OUTSTANDING);
  EXPECT_EQ(State(3), OUTSTANDING);
  EXPECT_EQ(stats_.packets_lost, 1u);
  EXPECT_DOUBLE_EQ(At(manager_.GetRetransmissionTime()), 1 + 112.5);  // sent at 1 ms + 9/8 x 100 ms
  // The clock lands exactly on packet 2's deadline, 113.5 ms; packet 3 is due at 114.5 ms and must
  // survive this timeout.
  clock_.AdvanceTo(manager_.GetRetransmissionTime());
  EXPECT_EQ(manager_.OnRetransmissionTimeout(), QuicSentPacketManager::LOSS_MODE);
  EXPECT_EQ(State(2), LOST);
  EXPECT_EQ(State(3), OUTSTANDING);  // sent 1 ms later
  EXPECT_DOUBLE_EQ(At(manager_.GetRetransmissionTime()), 2 + 112.5);
  EXPECT_EQ(manager_.GetBytesInFlight(), 2 * 1200u);  // 3 and 5
  // One entry although two losses were reported: the second came from the timer, not from an ACK.
  EXPECT_EQ(obs.incoming_acks, std::vector<uint64_t>{4});
  EXPECT_EQ(obs.rtt_updated, std::vector<bool>{true});
  EXPECT_EQ(obs.losses, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(obs.fate_acked, std::vector<uint64_t>{4});
  EXPECT_EQ(obs.fate_lost, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(stats_.packets_lost, 2u);
  EXPECT_EQ(stats_.original_packets_lost, 2u);
  EXPECT_EQ(stats_.max_packet_size, 1200u);
}

TEST_F(ManagerFixture, ProbeTimeoutBacksOffAndResets) {
  // No sample yet: 333 ms + 4 x 166.5 ms + max_ack_delay 25 ms.
  Send(1, 0);
  EXPECT_DOUBLE_EQ(At(manager_.GetRetransmissionTime()), 333 + 666 + 25);
  clock_.AdvanceTo(manager_.GetRetransmissionTime());
  EXPECT_EQ(manager_.OnRetransmissionTimeout(), QuicSentPacketManager::PTO_MODE);
  EXPECT_EQ(manager_.pto_space(), APPLICATION_DATA);
  // A probe timeout allows two packets, and each OnProbeSent() call uses up one.
  EXPECT_EQ(manager_.pending_probe_count(), 2);
  EXPECT_TRUE(manager_.TimeUntilSend(clock_.Now()).IsZero());  // probes ignore the window
  Send(2, 1024);  // the probe
  manager_.OnProbeSent();
  manager_.OnProbeSent();
  // 1024 plays two parts here: the time packet 2 was sent, from which the timer runs, and the base
  // timeout of 333 + 666 + 25 ms, doubled once.
  EXPECT_DOUBLE_EQ(At(manager_.GetRetransmissionTime()), 1024 + 2 * 1024);  // backed off once
  clock_.AdvanceTo(manager_.GetRetransmissionTime());
  manager_.OnRetransmissionTimeout();
  EXPECT_EQ(manager_.pto_count(), 2);
  // No probe followed the second timeout, so the timer still runs from 1024 ms, now with four
  // times the base: 5120 ms.
  EXPECT_DOUBLE_EQ(At(manager_.GetRetransmissionTime()), 1024 + 4 * 1024);
  // An acknowledgement ends the backoff.
  Send(3, 3100);
  Ack({{3, 3}}, 3200);
  EXPECT_EQ(manager_.pto_count(), 0);
  // The manager's count of consecutive timeouts went back to 0, while the statistic keeps the
  // total.
  EXPECT_EQ(stats_.pto_count, 2u);
}

TEST_F(ManagerFixture, PersistentCongestionBySpan) {
  // Two 100 ms samples leave rttvar at 37.5 ms: the span limit is
  // (100 + 150 + 25) x 3 = 825 ms.
  struct Row {
    const char* name;
    double spacing_ms;        // between packets 2..10
    bool ack_one_in_between;  // packet 6 acknowledged
    bool persistent;
  };
  // Packets 2 to 10 span eight gaps: 8 x 150 = 1200 ms is over the limit of 825 ms, and 8 x 100 =
  // 800 ms is under it. An acknowledged packet 6 splits the losses into 2..5 and 7..10, only 450
  // ms each.
  const Row rows[] = {
      {"span 1200 ms, all lost", 150, false, true},
      {"span 800 ms, all lost", 100, false, false},
      {"span 1200 ms, one acked in between", 150, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QuicManualClock clock;
    QuicConnectionStats stats;
    // Each row gets its own manager, because the RTT samples and window of one row would change
    // the next.
    QuicSentPacketManager m(Perspective::IS_CLIENT, &clock, nullptr, &stats, kRenoBytes);
    m.SetHandshakeConfirmed();
    m.SetPacingEnabled(false);
    const QuicTime t0 = clock.Now();
    auto send = [&](uint64_t pn, double ms) {
      clock.AdvanceTo(t0 + Ms(ms));
      m.OnPacketSent(QuicPacketNumber(pn), ENCRYPTION_FORWARD_SECURE, 1200, clock.Now(), NOT_RETRANSMISSION,
                     HAS_RETRANSMITTABLE_DATA);
    };
    auto ack = [&](std::initializer_list<std::pair<uint64_t, uint64_t>> ranges, double ms) {
      clock.AdvanceTo(t0 + Ms(ms));
      QuicAckFrame f;
      for (auto [lo, hi] : ranges) f.packets.AddRange(QuicPacketNumber(lo), QuicPacketNumber(hi + 1));
      f.largest_acked = f.packets.Max();
      f.ack_delay_time = Delta::Zero();
      m.OnAckFrame(ENCRYPTION_FORWARD_SECURE, f, clock.Now());
    };
    // Packet 1 supplies the first RTT sample before the losses start; RFC 9002 counts only packets
    // sent after such a sample exists.
    send(1, 0);
    ack({{1, 1}}, 100);
    for (uint64_t pn = 2; pn <= 10; ++pn) send(pn, 100 + (pn - 2) * r.spacing_ms);
    const double last = 100 + 8 * r.spacing_ms;
    // With 13 acknowledged, packet 10 is exactly three behind, so 2 to 10 are all lost by number.
    // Packets 11 and 12 are closer than that and younger than 9/8 RTT, so they stay outstanding.
    send(11, last + 1);
    send(12, last + 2);
    send(13, last + 3);
    const QuicByteCount before = m.GetCongestionWindowInBytes();
    if (r.ack_one_in_between)
      ack({{6, 6}, {13, 13}}, last + 103);
    else
      ack({{13, 13}}, last + 103);
    // Nine packets are lost, or eight when packet 6 is acknowledged.
    EXPECT_GE(stats.packets_lost, 8u);
    EXPECT_EQ(stats.persistent_congestion_count, r.persistent ? 1u : 0u);
    if (r.persistent)
      EXPECT_EQ(m.GetCongestionWindowInBytes(), 2 * kDefaultTCPMSS);
    else
      EXPECT_EQ(m.GetCongestionWindowInBytes(), before / 2);  // one Reno cut
  }
}

TEST_F(ManagerFixture, AckDelayBeyondPeerMaximumIsCapped) {
  manager_.SetPeerMaxAckDelay(Ms(25));
  Send(1, 0);
  Ack({{1, 1}}, 100);
  Send(2, 100);
  Ack({{2, 2}}, 300, 150);  // 200 ms measured, 150 ms claimed, 25 ms allowed
  EXPECT_EQ(manager_.GetRttStats()->latest_rtt(), Ms(200));
  // Only the smoothed value uses the capped delay: 200 - 25 = 175 ms gives 109.375 ms, while
  // latest_rtt stays at the measured 200 ms.
  EXPECT_EQ(manager_.GetRttStats()->smoothed_rtt(), Ms((7 * 100 + 175) / 8.0));
}

TEST_F(ManagerFixture, RefusesAcksOfPacketsNeverSent) {
  Send(1, 0);
  Send(2, 1);
  Send(5, 2);  // 3 and 4 skipped
  const QuicByteCount in_flight = manager_.GetBytesInFlight();
  EXPECT_EQ(Ack({{1, 9}}, 50), UNSENT_PACKETS_ACKED);
  EXPECT_NE(manager_.ack_error_detail().find("was never sent"), std::string::npos) << manager_.ack_error_detail();
  // One bad number refuses the whole frame: 1, 2 and 5 are valid here, yet they stay in flight.
  EXPECT_EQ(Ack({{1, 5}}, 50), UNSENT_PACKETS_ACKED);  // the skipped numbers
  EXPECT_NE(manager_.ack_error_detail().find("acked packet 3"), std::string::npos) << manager_.ack_error_detail();
  // Nothing changed.
  EXPECT_EQ(manager_.GetBytesInFlight(), in_flight);
  EXPECT_FALSE(manager_.GetRttStats()->has_sample());
  EXPECT_EQ(Ack({{1, 2}, {5, 5}}, 50), PACKETS_NEWLY_ACKED);
  // Repeating an ACK is no error; it just settles nothing new.
  EXPECT_EQ(Ack({{1, 2}, {5, 5}}, 51), NO_PACKETS_NEWLY_ACKED);  // duplicate
  EXPECT_EQ(manager_.GetBytesInFlight(), 0u);
}

TEST_F(ManagerFixture, SpuriousLossIsCountedAndWidensThresholds) {
  // The fixture switched this off, and without it the threshold would not move.
  manager_.set_adaptive_reordering(true);
  for (uint64_t pn = 1; pn <= 8; ++pn) Send(pn, pn - 1);
  Ack({{2, 8}}, 107);
  EXPECT_EQ(State(1), LOST);
  Ack({{1, 8}}, 108);  // it arrives after all
  EXPECT_EQ(stats_.packets_spuriously_retransmitted, 1u);
  // Packet 1 was overtaken by 7 numbers (8 - 1), so a threshold of 8 would have tolerated that
  // reordering.
  EXPECT_EQ(manager_.packet_threshold(), 8u);
}

TEST(ControllerFactory, BuildsKitTypesAndHandsBbrToBbr2) {
  QuicManualClock clock;
  QuicConnectionStats stats;
  QuicSentPacketManager m(Perspective::IS_SERVER, &clock, nullptr, &stats, kCubicBytes);
  // The requested type and the reported one can differ: kCubic yields kCubicBytes, and kBBRPlus
  // yields kBBR.
  const struct { CongestionControlType in; CongestionControlType out; } rows[] = {
      {kRenoBytes, kRenoBytes}, {kCubic, kCubicBytes}, {kBBR, kBBR}, {kBBRPlus, kBBR}, {kBBRv2, kBBRv2}};
  for (auto r : rows) {
    m.SetSendAlgorithm(r.in);
    EXPECT_EQ(m.GetSendAlgorithm()->GetCongestionControlType(), r.out);
    EXPECT_EQ(stats.congestion_control_type, r.out);
  }
  // The loop ended on kBBRv2. Comparing pointers from here on shows that the controller was not
  // rebuilt, which would have lost its state.
  const SendAlgorithmInterface* before = m.GetSendAlgorithm();
  m.SetSendAlgorithm(kBBRv2);  // same type: untouched
  EXPECT_EQ(m.GetSendAlgorithm(), before);
  m.SetSendAlgorithm(static_cast<CongestionControlType>(8));  // unknown: kept
  EXPECT_EQ(m.GetSendAlgorithm(), before);
  // The factory itself returns null for an unknown type, so the manager has to keep its old
  // controller in that case.
  EXPECT_EQ(SendAlgorithmInterface::Create(&clock, m.GetRttStats(), &m.unacked_packets(),
                                           static_cast<CongestionControlType>(8), nullptr, &stats, 10, nullptr),
            nullptr);
  // Once fixed, even a valid change of type is ignored.
  m.set_send_algorithm_fixed(true);
  m.SetSendAlgorithm(kRenoBytes);
  EXPECT_EQ(m.GetSendAlgorithm(), before);
  EXPECT_EQ(m.pacing_sender().PacingRate(0), m.GetSendAlgorithm()->PacingRate(0));
}

// The controller alone: packets acknowledged or lost one by one.
struct CubicDriver {
  // One 100 ms sample gives the controller a known RTT; the members it depends on are declared
  // ahead of it.
  explicit CubicDriver(bool reno) : sender(nullptr, &rtt, reno, 10, kDefaultMaxCongestionWindowPackets, nullptr) {
    rtt.UpdateRtt(Ms(100), Delta::Zero(), now);
  }
  void Send(QuicByteCount packets) {
    for (QuicByteCount i = 0; i < packets; ++i) {
      // The controller is told the bytes in flight before this packet is added.
      sender.OnPacketSent(now, in_flight, QuicPacketNumber(next), kDefaultTCPMSS, HAS_RETRANSMITTABLE_DATA);
      in_flight += kDefaultTCPMSS;
      ++next;
    }
  }
  // Acks the oldest `packets` sent, one event each; a bulk sender refills
  // the window after each.
  void Ack(QuicByteCount packets, bool refill = true) {
    for (QuicByteCount i = 0; i < packets; ++i) {
      // The event needs the bytes in flight from before the acknowledgement. At least one packet
      // must be outstanding, because the subtraction is unsigned.
      const QuicByteCount prior = in_flight;
      in_flight -= kDefaultTCPMSS;
      sender.OnCongestionEvent(true, prior, now, {AckedPacket(QuicPacketNumber(acked++), kDefaultTCPMSS, now)}, {});
      if (refill) Fill();
    }
  }
  // Takes the oldest outstanding number from the same counter as Ack(), so each packet is either
  // acknowledged or lost, in order of sending.
  void Lose() {
    const QuicByteCount prior = in_flight;
    in_flight -= kDefaultTCPMSS;
    sender.OnCongestionEvent(false, prior, now, {}, {LostPacket(QuicPacketNumber(acked++), kDefaultTCPMSS)});
  }
  void Fill() {
    while (sender.CanSend(in_flight)) Send(1);
  }
  // Acks what is in flight now (one window).
  void Round() {
    // After filling, the packet count is computed once as the argument, so packets sent as refills
    // wait for the next round.
    Fill();
    Ack(in_flight / kDefaultTCPMSS);
  }
  // Integer division drops a partly grown packet.
  QuicByteCount Packets() const { return sender.GetCongestionWindow() / kDefaultTCPMSS; }
  RttStats rtt;
  QuicTime now = QuicTime::Zero() + Delta::FromSeconds(10);
  TcpCubicSenderBytes sender;
  QuicByteCount in_flight = 0;
  uint64_t next = 1, acked = 1;
};

TEST(RenoSender, SlowStartHalvingAndOneSegmentPerWindow) {
  CubicDriver d(true);
  EXPECT_EQ(d.Packets(), 10u);
  // Ten acknowledgements add one packet each, 10 to 20.
  d.Round();
  EXPECT_EQ(d.Packets(), 20u);  // slow start doubles per round
  d.Lose();
  EXPECT_EQ(d.Packets(), 10u);  // halved
  EXPECT_TRUE(d.sender.InRecovery());
  d.Lose();  // sent before the cut: same event
  EXPECT_EQ(d.Packets(), 10u);
  // Two losses leave 18 of 20 packets outstanding. New ones go out only when fewer than 10 are in
  // flight, so 10 remain for the next call, and the first of these to be acknowledged ends the
  // recovery.
  d.Ack(d.in_flight / kDefaultTCPMSS);  // what was outstanding at the cut
  EXPECT_EQ(d.Packets(), 10u);          // no growth in recovery
  d.Ack(d.in_flight / kDefaultTCPMSS);  // the first window after the cut
  EXPECT_FALSE(d.sender.InRecovery());
  EXPECT_FALSE(d.sender.InSlowStart());
  EXPECT_EQ(d.Packets(), 11u);  // one segment per window acknowledged
  d.Round();
  EXPECT_EQ(d.Packets(), 12u);
  d.sender.OnRetransmissionTimeout(true);  // persistent congestion
  EXPECT_EQ(d.Packets(), 2u);
}

TEST(CubicSender, WindowFollowsRfc9438) {
  const double mss = kDefaultTCPMSS, C = 0.4, beta = 0.7;
  CubicBytes c;
  const QuicTime t0 = QuicTime::Zero() + Delta::FromSeconds(10);
  // First loss at 100 packets: W_max = 100, window 70, K = cbrt(30 / 0.4).
  QuicByteCount cwnd = c.CongestionWindowAfterPacketLoss(100 * kDefaultTCPMSS);
  EXPECT_EQ(cwnd, static_cast<QuicByteCount>(100 * mss * beta));
  EXPECT_EQ(c.last_max_congestion_window(), 100 * kDefaultTCPMSS);
  // K = cbrt(75), about 4.22 s: the time the curve needs to climb back to 100 packets.
  const double k = std::cbrt((100 - 70) / C);
  // At the epoch's start W_cubic(0) = 70 packets < W_est: Reno-friendly,
  // the window is W_est = 70 + alpha x 1/70 packets.
  const double alpha = 3 * (1 - beta) / (1 + beta);
  // The first acknowledgement after a loss starts the epoch at t0, and later calls measure time
  // from there. They all pass the same cwnd of 70 packets rather than the last result, so each
  // check covers a single step.
  QuicByteCount w = c.CongestionWindowAfterAck(kDefaultTCPMSS, cwnd, Ms(100), t0);
  EXPECT_NEAR(c.k_seconds(), k, 1e-9);
  EXPECT_NEAR(static_cast<double>(w), 70 * mss + alpha * mss / 70, 1.0);
  // Four seconds in: concave region, cwnd moves a 1/cwnd share of the way
  // to W_cubic(t + RTT).
  const double t = 4.0;
  // At t + RTT = 4.1 s the curve is just short of K, so the target is about 99.999 packets and the
  // window grows by about 30/70 of a packet.
  const double target = (C * std::pow(t + 0.1 - k, 3) + 100) * mss;
  w = c.CongestionWindowAfterAck(kDefaultTCPMSS, cwnd, Ms(100), t0 + Delta::FromSeconds(4));
  EXPECT_NEAR(static_cast<double>(w), cwnd + (target - cwnd) * mss / cwnd, 1.0);
  // Past K + RTT the target is capped at 1.5 x cwnd.
  w = c.CongestionWindowAfterAck(kDefaultTCPMSS, cwnd, Ms(100), t0 + Delta::FromSeconds(30));
  EXPECT_NEAR(static_cast<double>(w), cwnd + 0.5 * cwnd * mss / cwnd, 1.0);
  // Fast convergence: a loss below W_max lowers W_max to cwnd (1 + beta) / 2.
  c.CongestionWindowAfterPacketLoss(90 * kDefaultTCPMSS);
  // 90 x 1.7 / 2 = 76.5 packets, leaving room for a competing flow.
  EXPECT_EQ(c.last_max_congestion_window(), static_cast<QuicByteCount>(90 * mss * (1 + beta) / 2));
  c.set_fast_convergence(false);
  c.CongestionWindowAfterPacketLoss(60 * kDefaultTCPMSS);
  // 60 is again below the previous maximum of 76.5, but without fast convergence it is stored as
  // it is.
  EXPECT_EQ(c.last_max_congestion_window(), 60 * kDefaultTCPMSS);
}

TEST(CubicSender, GrowsOnTimeAndStopsAtTwoThousandPackets) {
  CubicDriver d(false);
  // Doubling from 10 passes 2000 in the eighth round, so 20 rounds are ample.
  for (int i = 0; i < 20; ++i) d.Round();  // slow start to the cap
  EXPECT_EQ(d.Packets(), kDefaultMaxCongestionWindowPackets);
  d.Lose();
  EXPECT_NEAR(d.Packets(), 2000 * 0.7, 1);
  // Drains what was outstanding at the loss while the clock stands still, so that growth starts
  // outside recovery.
  d.Ack(d.in_flight / kDefaultTCPMSS);
  // Ten rounds of 100 ms: still below W_max (K is about 11 s).
  for (int i = 0; i < 10; ++i) {
    d.now = d.now + Ms(100);
    d.Round();
  }
  // One second in, the curve is at 0.4 x (1 - 11.45)^3 + 2000, about 1544 packets.
  EXPECT_GT(d.Packets(), 1400u);
  EXPECT_LT(d.Packets(), 2000u);
  // Another 40 s carries the curve well past K, where only the cap stops it.
  for (int i = 0; i < 400; ++i) {
    d.now = d.now + Ms(100);
    d.Round();
  }
  EXPECT_EQ(d.Packets(), kDefaultMaxCongestionWindowPackets);
}

TEST(PacingSender, BurstThenSpacedAtTheRate) {
  RttStats rtt;
  rtt.UpdateRtt(Ms(100), Delta::Zero(), QuicTime::Zero() + Delta::FromSeconds(1));
  TcpCubicSenderBytes cc(nullptr, &rtt, false, 20, kDefaultMaxCongestionWindowPackets, nullptr);
  PacingSender p;
  p.set_sender(&cc);
  // Lumpy pacing would let several packets go at once and hide the gap checked below.
  p.set_lumpy_pacing(false);
  QuicTime now = QuicTime::Zero() + Delta::FromSeconds(2);
  QuicByteCount in_flight = 0;
  auto send = [&] {
    p.OnPacketSent(now, in_flight, QuicPacketNumber(1), kDefaultTCPMSS, HAS_RETRANSMITTABLE_DATA);
    in_flight += kDefaultTCPMSS;
  };
  // The initial burst leaves without any delay although the clock doesn't move.
  for (uint32_t i = 0; i < PacingSender::kInitialUnpacedBurst; ++i) {
    EXPECT_TRUE(p.TimeUntilSend(now, in_flight).IsZero());
    send();
  }
  // Slow start paces at twice cwnd / srtt.
  const QuicBandwidth rate = p.PacingRate(in_flight);
  EXPECT_EQ(rate, QuicBandwidth::FromBytesAndTimeDelta(20 * kDefaultTCPMSS, Ms(100)) * 2.0);
  // 20 packets per 100 ms, doubled, is 400 packets a second, so the gap is 2.5 ms.
  const Delta gap = rate.TransferTime(kDefaultTCPMSS);
  send();
  EXPECT_EQ(p.TimeUntilSend(now, in_flight), gap);
  now = now + gap;
  EXPECT_TRUE(p.TimeUntilSend(now, in_flight).IsZero());
  // The cap is below the computed rate and therefore takes effect at once.
  p.set_max_pacing_rate(QuicBandwidth::FromKBitsPerSecond(1000));
  EXPECT_EQ(p.PacingRate(in_flight), QuicBandwidth::FromKBitsPerSecond(1000));
  // A fixed rate replaces the computed one; 500 also lies under the cap of 1000.
  p.set_fixed_pacing_rate(QuicBandwidth::FromKBitsPerSecond(500));
  EXPECT_EQ(p.PacingRate(in_flight), QuicBandwidth::FromKBitsPerSecond(500));
}

}  // namespace
}  // namespace quic
