// The kit's recovery and controllers on the link simulator: our client
// sends bulk DATAGRAMs to our test server over a bottleneck with loss and
// reordering, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "quic/core/congestion_control/bbr2_sender.h"
#include "quic/core/congestion_control/bbr_sender.h"
#include "quic_linksim_pair.h"

namespace quic {
namespace {

using Delta = QuicTime::Delta;

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

struct Controller {
  const char* name;
  QuicTag tag;
  CongestionControlType type;
};
const Controller kControllers[] = {
    {"Reno", MakeQuicTag('R', 'E', 'N', 'O'), kRenoBytes},
    {"Cubic", MakeQuicTag('Q', 'B', 'I', 'C'), kCubicBytes},
    {"Bbr", MakeQuicTag('T', 'B', 'B', 'R'), kBBR},
    {"Bbr2", MakeQuicTag('B', '2', 'O', 'N'), kBBRv2},
};

// rate_bps with a 20 ms one-way delay each way and a queue of one BDP.
linksim::DirectionParams Bottleneck(uint64_t rate_bps, double loss, double reorder = 0) {
  linksim::DirectionParams d;
  d.delay_us = 20000;
  d.rate_bps = rate_bps;
  d.queue_limit_bytes = rate_bps / 8 * 40 / 1000;
  d.loss = loss;
  d.reorder = reorder;
  d.reorder_extra_us = 5000;
  return d;
}
linksim::DirectionParams ReturnPath() {
  linksim::DirectionParams d;
  d.delay_us = 20000;
  return d;
}

QuicPeerClient::Options WithController(const Controller& c) {
  QuicPeerClient::Options o;
  o.connection_options = {c.tag};
  return o;
}

TEST(CongestionSim, BulkDatagramsPerControllerUnderLossAndReordering) {
  ASSERT_TRUE(Cert().ok);
  struct Case {
    const char* name;
    double loss, reorder;
    double min_util;  // of the bottleneck, after the first second
  };
  const Case cases[] = {
      {"clean", 0, 0, 0.85},
      {"1% loss", 0.01, 0, 0.15},
      {"5% loss", 0.05, 0, 0.03},
      {"reordering", 0, 0.02, 0.5},
  };
  const uint64_t rate = 10000000;
  for (const Controller& c : kControllers) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.name);
      QuicLinkSimPair sim(Bottleneck(rate, k.loss, k.reorder), ReturnPath(), 7, Cert().cert.string(),
                          Cert().key.string());
      ASSERT_TRUE(sim.ok()) << sim.init_error();
      sim.AddFlow(WithController(c));
      ASSERT_TRUE(sim.RunUntilConfirmed());
      QuicConnection* conn = sim.connection(0);
      EXPECT_EQ(conn->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType(), c.type);
      sim.StartBulk(0);
      // Bytes the server got in each second.
      std::vector<uint64_t> per_second;
      uint64_t last = 0;
      for (int s = 0; s < 8; ++s) {
        sim.RunFor(Delta::FromSeconds(1));
        per_second.push_back(sim.flow(0).bytes_received - last);
        last = sim.flow(0).bytes_received;
      }
      ASSERT_TRUE(conn->connected()) << conn->close_details();
      for (size_t s = 0; s < per_second.size(); ++s) EXPECT_GT(per_second[s], 0u) << "second " << s;
      uint64_t after_first = 0;
      for (size_t s = 1; s < per_second.size(); ++s) after_first += per_second[s];
      const double util = after_first * 8.0 / (rate * (per_second.size() - 1.0));
      EXPECT_GE(util, k.min_util);
      EXPECT_LE(util, 1.0);

      const QuicConnectionStats& st = conn->GetStats();
      EXPECT_EQ(st.congestion_control_type, c.type);
      EXPECT_GT(st.estimated_bandwidth.ToBitsPerSecond(), 0);
      EXPECT_GT(st.slowstart_num_rtts, 0u);
      EXPECT_LE(st.max_packet_size, 1452u);
      EXPECT_EQ(st.srtt_us, conn->sent_packet_manager().GetRttStats()->smoothed_rtt().ToMicroseconds());
      if (k.reorder > 0) {
        EXPECT_GT(sim.server().last_connection()->GetStats().packets_reordered, 0u);
      }
      const linksim::DirectionStats link = sim.link().Stats(0);
      const uint64_t dropped = link.lost + link.queue_drops;
      // Declared losses are the link's drops and the packets still in
      // flight at worst, plus one percent of what was sent.
      EXPECT_LE(st.packets_lost, dropped + conn->sent_packet_manager().unacked_packets().packets_in_flight() +
                                     link.sent / 100)
          << "link dropped " << dropped;
      EXPECT_LE(st.packets_spuriously_retransmitted, link.sent / 100);
      // The minimum RTT is the configured 40 ms, plus at most a packet's
      // serialization time.
      const RttStats* rtt = conn->sent_packet_manager().GetRttStats();
      EXPECT_GE(rtt->min_rtt(), Delta::FromMilliseconds(40));
      EXPECT_LE(rtt->min_rtt(), Delta::FromMilliseconds(42));
      EXPECT_LE(rtt->smoothed_rtt(), Delta::FromMilliseconds(40 + 40 + 15));  // at most a full queue
    }
  }
}

TEST(CongestionSim, BbrModesComeRoundAndBandwidthConverges) {
  ASSERT_TRUE(Cert().ok);
  const uint64_t rate = 20000000;
  for (const Controller& c : {kControllers[2], kControllers[3]}) {
    SCOPED_TRACE(c.name);
    QuicLinkSimPair sim(Bottleneck(rate, 0), ReturnPath(), 3, Cert().cert.string(), Cert().key.string());
    sim.AddFlow(WithController(c));
    ASSERT_TRUE(sim.RunUntilConfirmed());
    QuicConnection* conn = sim.connection(0);
    SendAlgorithmInterface* cc = conn->sent_packet_manager().GetSendAlgorithm();
    auto mode = [&]() -> int {
      if (c.type == kBBR) return static_cast<BbrSender*>(cc)->mode();
      return static_cast<Bbr2Sender*>(cc)->mode();
    };
    std::map<int, QuicTime> first_seen;
    sim.on_step = [&] { first_seen.emplace(mode(), sim.clock().Now()); };
    sim.StartBulk(0);
    const QuicTime start = sim.clock().Now();
    double max_queue_after_drain_ms = 0;
    for (int step = 0; step < 130; ++step) {  // 13 s in 100 ms steps
      sim.RunFor(Delta::FromMilliseconds(100));
      if (step == 40) {
        // Bandwidth: the link rate within 10 % (payload bytes only).
        const double bw = static_cast<double>(cc->BandwidthEstimate().ToBitsPerSecond());
        EXPECT_NEAR(bw, rate, rate * 0.10);
      }
      if (step >= 30 && step < 40 && !sim.flow(0).arrivals.empty())
        max_queue_after_drain_ms = std::max(max_queue_after_drain_ms, (sim.flow(0).arrivals.back().second - 20000) / 1000.0);
    }
    sim.on_step = nullptr;
    ASSERT_TRUE(first_seen.count(0) && first_seen.count(1) && first_seen.count(2)) << "modes seen " << first_seen.size();
    // STARTUP ends within a second (a few rounds of 40 ms after growth stops).
    EXPECT_LT(first_seen[1] - start, Delta::FromSeconds(1));
    EXPECT_GT(first_seen[2], first_seen[1]);
    // After DRAIN the queue stays short: the one-way delay is the
    // propagation delay plus less than one BDP.
    EXPECT_LT(max_queue_after_drain_ms, 40.0);
    // PROBE_RTT (mode 3) comes round within the minimum-RTT window.
    ASSERT_TRUE(first_seen.count(3));
    EXPECT_LT(first_seen[3] - start, Delta::FromSeconds(12));
    // The statistics time DRAIN: it starts as slow start ends and ends
    // before PROBE_BW is first seen.
    const QuicConnectionStats& st = conn->GetStats();
    ASSERT_TRUE(st.drain_start_time.IsInitialized());
    ASSERT_TRUE(st.drain_end_time.IsInitialized());
    EXPECT_EQ(st.drain_start_time, st.slowstart_end_time);
    EXPECT_LE(st.drain_start_time, first_seen[1]);
    EXPECT_GT(st.drain_end_time, st.drain_start_time);
    EXPECT_LE(st.drain_end_time, first_seen[2]);
  }
}

TEST(CongestionSim, PacerHoldsTheSendRateToThePacingRate) {
  ASSERT_TRUE(Cert().ok);
  // The BBRs pace below their window; Cubic and Reno are window-limited and
  // pace above what they send.
  for (const Controller& c : {kControllers[2], kControllers[3]}) {
    SCOPED_TRACE(c.name);
    QuicLinkSimPair sim(Bottleneck(20000000, 0), ReturnPath(), 5, Cert().cert.string(), Cert().key.string());
    sim.AddFlow(WithController(c));
    ASSERT_TRUE(sim.RunUntilConfirmed());
    QuicConnection* conn = sim.connection(0);
    sim.StartBulk(0);
    sim.RunFor(Delta::FromSeconds(2));  // past STARTUP and DRAIN
    // Over each second: bytes sent against the integral of the pacing rate.
    for (int s = 0; s < 3; ++s) {
      const uint64_t sent_before = conn->GetStats().bytes_sent;
      double expected = 0;
      for (int i = 0; i < 1000; ++i) {
        expected += conn->sent_packet_manager().PacingRate().ToBytesPerSecond() / 1000.0;
        sim.RunFor(Delta::FromMilliseconds(1));
      }
      const double sent = static_cast<double>(conn->GetStats().bytes_sent - sent_before);
      EXPECT_NEAR(sent, expected, expected * 0.10) << "second " << s;
    }
  }
}

TEST(CongestionSim, HandshakeUnderLossAndAgainstSilence) {
  ASSERT_TRUE(Cert().ok);
  // 10 % loss both ways: the handshake completes for every seed.
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    linksim::DirectionParams d = ReturnPath();
    d.loss = 0.10;
    QuicLinkSimPair sim(d, d, seed, Cert().cert.string(), Cert().key.string());
    sim.AddFlow();
    EXPECT_TRUE(sim.RunUntilConfirmed(Delta::FromSeconds(10)));
    // Lost CRYPTO data went out again.
    const QuicConnectionStats& st = sim.connection(0)->GetStats();
    if (st.packets_lost > 0) {
      EXPECT_GT(st.packets_retransmitted, 0u);
    }
  }
  // Every server packet lost: the client gives up at the handshake time-out.
  QuicLinkSimPair sim(ReturnPath(), ReturnPath(), 1, Cert().cert.string(), Cert().key.string());
  sim.filter = [](bool from_client, const std::string&) { return !from_client; };
  sim.AddFlow();
  const QuicPeerRecord& r = sim.flow(0).client->record();
  sim.RunUntil([&] { return r.closed; }, Delta::FromSeconds(30));
  ASSERT_TRUE(r.closed);
  EXPECT_EQ(r.error, QUIC_HANDSHAKE_TIMEOUT) << r.details;
  // Probes at 1, 3 and 7 s back off; the 5 s limit without network
  // activity comes first.
  EXPECT_EQ(sim.connection(0)->GetStats().pto_count, 2u);
}

TEST(CongestionSim, AckOfPacketNeverSentClosesWithProtocolViolation) {
  ASSERT_TRUE(Cert().ok);
  QuicLinkSimPair sim(ReturnPath(), ReturnPath(), 1, Cert().cert.string(), Cert().key.string());
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  // The server believes it received packet 100000 and says so.
  QuicConnection* server = sim.server().last_connection();
  server->received_packet_manager(APPLICATION_DATA)
      .RecordPacketReceived(QuicPacketNumber(100000), true, sim.clock().Now());
  server->SendPing();
  const QuicPeerRecord& r = sim.flow(0).client->record();
  sim.RunUntil([&] { return r.closed && sim.server().records().back().closed; }, Delta::FromSeconds(2));
  ASSERT_TRUE(r.closed);
  EXPECT_EQ(r.error, IETF_QUIC_PROTOCOL_VIOLATION);
  EXPECT_NE(r.details.find("never sent"), std::string::npos) << r.details;
  EXPECT_EQ(sim.server().records().back().wire_error, 0xAu);  // PROTOCOL_VIOLATION on the wire
}

TEST(CongestionSim, MtuProbesFindThePathWithoutCongestionSignals) {
  ASSERT_TRUE(Cert().ok);
  QuicLinkSimPair sim(ReturnPath(), ReturnPath(), 1, Cert().cert.string(), Cert().key.string());
  // The path takes datagrams up to 1,400 bytes (the link adds one byte).
  sim.filter = [](bool, const std::string& d) { return d.size() > 1400; };
  QuicPeerClient::Options o;
  o.connection_options = {MakeQuicTag('M', 'T', 'U', 'H')};
  sim.AddFlow(o);
  QuicConnection* conn = sim.connection(0);
  EXPECT_EQ(conn->max_packet_length(), 1350u);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  const QuicByteCount cwnd = conn->sent_packet_manager().GetCongestionWindowInBytes();
  sim.RunFor(Delta::FromSeconds(10));
  EXPECT_GE(conn->max_packet_length(), 1400u - 16);
  EXPECT_LE(conn->max_packet_length(), 1400u);
  const QuicConnectionStats& st = conn->GetStats();
  EXPECT_GE(st.mtu_probes_lost, 1u);
  EXPECT_GE(st.mtu_probes_sent, 3u);
  EXPECT_GE(conn->sent_packet_manager().GetCongestionWindowInBytes(), cwnd);  // no cut
  EXPECT_FALSE(conn->sent_packet_manager().GetSendAlgorithm()->InRecovery());
  EXPECT_TRUE(conn->connected());
  // Without the option: the full 1,452 bytes from the start, no probes.
  QuicLinkSimPair plain(ReturnPath(), ReturnPath(), 1, Cert().cert.string(), Cert().key.string());
  plain.AddFlow();
  ASSERT_TRUE(plain.RunUntilConfirmed());
  plain.RunFor(Delta::FromSeconds(2));
  EXPECT_EQ(plain.connection(0)->max_packet_length(), 1452u);
  EXPECT_EQ(plain.connection(0)->GetStats().mtu_probes_sent, 0u);
}

}  // namespace
}  // namespace quic
