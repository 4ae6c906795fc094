// FEEDBACK and TIMESTAMP_4DG: their wire form in the framer, and the
// connection's FEEDBACK path with the perception-based controller on both
// ends of a simulated link.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "feedback.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/frames/quic_feedback_frame.h"
#include "quic/core/quic_framer.h"
#include "quic_linksim_pair.h"
#include "quic_test_utils.h"
#include "quic_test_visitor.h"

namespace quic {
namespace {

using test::RecordingFramerVisitor;

// Keeps the own frames it is handed.
struct OwnFrameVisitor : RecordingFramerVisitor {
  std::vector<std::string> feedback;
  std::vector<uint64_t> stamps;
  std::vector<std::string> messages;
  bool OnFeedbackFrame(const QuicFeedbackFrame& f) override {
    feedback.emplace_back(reinterpret_cast<const char*>(f.data), f.length);
    return true;
  }
  bool OnTimeStamp4DGFrame(const QuicTimeStamp4DGFrame& f) override {
    stamps.push_back(f.time_stamp);
    return true;
  }
  bool OnMessageFrame(const QuicMessageFrame& f) override {
    messages.emplace_back(f.data, f.message_length);
    return true;
  }
};

// A client framer that seals 1-RTT packets and a server framer that reads them.
struct FramerPair {
  FramerPair()
      : client({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8),
        server({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER, 8) {
    const std::string secret(32, 'k');
    server.set_visitor(&visitor);
    client.SetEncrypter(ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeEncrypter(kTls13Aes128GcmSha256, secret));
    server.SetDecrypter(ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeDecrypter(kTls13Aes128GcmSha256, secret));
  }
  bool Send(const QuicFrames& frames, uint64_t pn = 1) {
    QuicPacketHeader h;
    h.destination_connection_id = TestConnectionId(0x0102030405060708);
    h.packet_number = QuicPacketNumber(pn);
    h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
    char buf[kMaxOutgoingPacketSize];
    const size_t len = client.BuildDataPacket(h, frames, buf, sizeof(buf) - 16, ENCRYPTION_FORWARD_SECURE);
    EXPECT_GT(len, 0u) << client.detailed_error();
    const size_t out = client.EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number,
                                             QuicFramer::GetPacketHeaderSize(h), len, sizeof(buf), buf);
    return server.ProcessPacket(QuicEncryptedPacket(buf, out));
  }
  QuicFramer client, server;
  OwnFrameVisitor visitor;
};

std::string Hex(const char* data, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[static_cast<uint8_t>(data[i]) >> 4];
    s += d[static_cast<uint8_t>(data[i]) & 15];
  }
  return s;
}

TEST(OwnFrames, WireFormAndPrinting) {
  QuicFramer framer({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8);
  const struct { uint64_t stamp; const char* hex; } stamps[] = {{0, "2400"}, {63, "243f"}, {16384, "2480004000"}};
  for (const auto& c : stamps) {
    SCOPED_TRACE(c.stamp);
    QuicTimeStamp4DGFrame f(c.stamp);
    char buf[16];
    QuicDataWriter w(sizeof(buf), buf);
    ASSERT_TRUE(framer.AppendFrame(QuicFrame(&f), false, &w));
    EXPECT_EQ(Hex(buf, w.length()), c.hex);
    EXPECT_EQ(QuicFramer::GetFrameLength(QuicFrame(&f), false), w.length());
  }
  QuicMemSlice slices[] = {QuicMemSlice("ab", 2), QuicMemSlice(), QuicMemSlice("cde", 3)};
  QuicFeedbackFrame fb(QuicMemSliceSpan{slices, 3});
  EXPECT_EQ(fb.length, 5u);
  EXPECT_EQ(fb.slices.size(), 2u);
  char buf[16];
  QuicDataWriter w(sizeof(buf), buf);
  ASSERT_TRUE(framer.AppendFrame(QuicFrame(&fb), true, &w));
  EXPECT_EQ(std::string(buf, w.length()), "\x36" "abcde");
  // Too little room fails the frame, not the process.
  QuicDataWriter small(3, buf);
  EXPECT_FALSE(framer.AppendFrame(QuicFrame(&fb), true, &small));

  std::ostringstream text;
  QuicTimeStamp4DGFrame ts(42);
  text << QuicFrame(&fb) << QuicFrame(&ts);
  EXPECT_EQ(text.str(), "type { FEEDBACK_FRAME }{ length: 5}\ntype { TIMESTAMP_4DG_FRAME }{ time_stamp: 42}\n");
}

TEST(OwnFrames, FeedbackRunsToTheEndOfThePacket) {
  FramerPair p;
  QuicStreamFrame stream;
  stream.stream_id = 4;
  stream.data_buffer = "abc";
  stream.data_length = 3;
  QuicMemSlice slice("xyz", 3);
  auto* fb = new QuicFeedbackFrame(QuicMemSliceSpan{&slice, 1});
  QuicFrames frames{QuicFrame(stream), QuicFrame(fb)};
  ASSERT_TRUE(p.Send(frames));
  ASSERT_EQ(p.visitor.frames.size(), 1u);
  EXPECT_EQ(p.visitor.frames[0].type, STREAM_FRAME);
  ASSERT_EQ(p.visitor.feedback.size(), 1u);
  // Everything after the type byte, padding for the header sample included.
  EXPECT_EQ(p.visitor.feedback[0].substr(0, 3), "xyz");
  EXPECT_GE(p.visitor.feedback[0].size(), 3u);
  DeleteFrames(&frames);

  // A time stamp goes before a datagram and both arrive.
  auto* ts = new QuicTimeStamp4DGFrame(1234);
  auto* msg = new QuicMessageFrame(1, "hello", 5);
  QuicFrames timed{QuicFrame(ts), QuicFrame(msg)};
  ASSERT_TRUE(p.Send(timed, 2));
  EXPECT_EQ(p.visitor.stamps, std::vector<uint64_t>{1234});
  EXPECT_EQ(p.visitor.messages, std::vector<std::string>{"hello"});
  DeleteFrames(&timed);
}

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

// Sees the lengths of the packets a connection sends.
struct SentLengths : QuicConnectionDebugVisitor {
  std::vector<QuicPacketLength> lengths;
  void OnPacketSent(QuicPacketNumber, EncryptionLevel, QuicPacketLength length, TransmissionType) override {
    lengths.push_back(length);
  }
};

linksim::DirectionParams Path(uint64_t rate_bps) {
  linksim::DirectionParams d;
  d.delay_us = 20000;
  d.rate_bps = rate_bps;
  d.queue_limit_bytes = rate_bps / 8 / 10;  // 100 ms
  return d;
}

// The FEEDBACK writer's due rules read the simulation's clock, so runs do
// not depend on how fast the machine is.
const QuicClock* g_sim_clock = nullptr;
uint64_t SimMs() { return static_cast<uint64_t>(g_sim_clock->Now().ToDebuggingValue()) / 1000; }

class FeedbackPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Cert().ok);
    InstallPerceptControllers();
  }
  void TearDown() override { cc::SetFeedbackClockForTesting(nullptr); }
  void UseClockOf(QuicLinkSimPair& sim) {
    g_sim_clock = &sim.clock();
    cc::SetFeedbackClockForTesting(SimMs);
  }
};

TEST_F(FeedbackPath, OtherControllerRunsTheAlarmOnceAndRecordsNothing) {
  QuicPeerServer::Options so;
  so.congestion_control = kCCPercept;  // the peer sends FEEDBACK all the same
  QuicLinkSimPair sim(Path(10000000), Path(10000000), 4, Cert().cert.string(), Cert().key.string(), so);
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  UseClockOf(sim);
  sim.AddFlow();
  QuicConnection* c = sim.connection(0);
  ASSERT_TRUE(c->feedback_alarm_set());
  ASSERT_TRUE(sim.RunUntilConfirmed());
  EXPECT_FALSE(c->feedback_alarm_set());
  sim.StartBulk(0);
  sim.RunFor(QuicTime::Delta::FromSeconds(1));
  ASSERT_NE(c->feedback(), nullptr);
  // FEEDBACK from the peer is neither decoded nor kept.
  EXPECT_EQ(c->feedback()->pending_count(), 0u);
  EXPECT_EQ(c->feedback()->undecodable_count(), 0u);
  EXPECT_EQ(c->feedback_packets_sent(), 0u);
  EXPECT_FALSE(c->feedback()->IsFeedbackDue());
  // The bandwidth setting reaches only the perception-based controller.
  c->SetCcperceptBwParams(2000, 50000, true);
  EXPECT_NE(c->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType(), kCCPercept);
}

TEST_F(FeedbackPath, PerceptFollowsACapacityStepAndRecovers) {
  QuicPeerServer::Options so;
  so.congestion_control = kCCPercept;
  linksim::DirectionParams up = Path(10000000);
  up.steps = {{6000000, 4000000}, {12000000, 10000000}};
  QuicLinkSimPair sim(up, Path(10000000), 5, Cert().cert.string(), Cert().key.string(), so);
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  UseClockOf(sim);
  QuicPeerClient::Options co;
  co.congestion_control = kCCPercept;
  sim.AddFlow(co);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicConnection* c = sim.connection(0);
  ASSERT_EQ(c->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType(), kCCPercept);
  sim.StartBulk(0);
  auto window = [&](int seconds) {
    const uint64_t before = sim.flow(0).bytes_received;
    sim.RunFor(QuicTime::Delta::FromSeconds(seconds));
    return (sim.flow(0).bytes_received - before) * 8.0 / seconds / 1e6;
  };
  auto pacing = [&] { return c->sent_packet_manager().GetSendAlgorithm()->PacingRate(0).ToBitsPerSecond() / 1e6; };
  window(3);
  const double high = window(2);
  const double high_pacing = pacing();
  window(3);  // the step to 4 Mbit/s at 6 s
  const double low = window(2);
  const double low_pacing = pacing();
  // Back to 10 Mbit/s at 12 s: the rate climbs again.
  double again = 0;
  for (int i = 0; i < 14; ++i) {
    again = window(1);
  }
  printf("goodput %.2f / %.2f / %.2f Mbit/s, pacing %.2f / %.2f Mbit/s, feedback packets %llu\n", high, low, again,
         high_pacing, low_pacing, static_cast<unsigned long long>(c->feedback_packets_sent()));
  EXPECT_GT(c->feedback_packets_sent(), 0u);
  EXPECT_GT(high, 8.0);
  EXPECT_LT(low, 4.1);
  EXPECT_GT(low, 3.0);
  EXPECT_LT(low_pacing, 5.0);
  EXPECT_GT(high_pacing, 8.0);
  EXPECT_GT(again, low * 1.5);
  EXPECT_TRUE(c->connected());
}

TEST_F(FeedbackPath, TimedMessagesAndPercentPadding) {
  QuicPeerServer::Options so;
  so.congestion_control = kCCPercept;
  QuicLinkSimPair sim(Path(10000000), Path(10000000), 6, Cert().cert.string(), Cert().key.string(), so);
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  UseClockOf(sim);
  QuicPeerClient::Options co;
  co.congestion_control = kCCPercept;
  sim.AddFlow(co);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicConnection* c = sim.connection(0);
  c->set_timestamp_4dg_enabled(true);
  sim.RunFor(QuicTime::Delta::FromMilliseconds(500));
  const std::string payload(c->GetCurrentLargestMessagePayload(), 'm');  // room kept for the time stamp
  EXPECT_EQ(c->SendMessage(7, payload).status, MESSAGE_STATUS_SUCCESS);
  size_t got = 0;
  sim.server().on_message = [&](size_t, std::string_view m) { got += m == payload; };
  sim.RunFor(QuicTime::Delta::FromMilliseconds(200));
  EXPECT_EQ(got, 1u);
  EXPECT_GT(sim.server().last_connection()->last_timestamp_4dg(), 0u);

  // 3,000 bytes of padding with 1,200 free in each packet.
  SentLengths sent;
  c->set_debug_visitor(&sent);
  QuicPacketCreator& creator = c->packet_creator();
  creator.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  const QuicByteCount max = creator.max_packet_length();
  ASSERT_FALSE(creator.HasPendingFrames());
  const size_t overhead = max - creator.BytesFree();  // header and tag
  creator.SetMaxPacketLength(overhead + 1200);
  EXPECT_EQ(creator.AddPerceptPadding(3000), 3000u);
  c->set_debug_visitor(nullptr);
  ASSERT_EQ(sent.lengths.size(), 3u);
  EXPECT_EQ(sent.lengths[0], overhead + 1200);
  EXPECT_EQ(sent.lengths[1], overhead + 1200);
  EXPECT_EQ(sent.lengths[2], overhead + 600);
  creator.SetMaxPacketLength(max);
}

}  // namespace
}  // namespace quic
