// FEEDBACK and TIMESTAMP_4DG: their wire form in the framer, and the
// connection's FEEDBACK path with the perception-based controller on both
// ends of a simulated link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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
#include "udp_pcap.h"

namespace quic {
namespace feedback_test {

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
  // The goodput over a window, and the mean pacing rate sampled every
  // 100 ms of it: on a full link the rate rises until the queue shows and is
  // then cut, so one sample may fall anywhere on that cycle.
  double mean_pacing = 0;
  auto window = [&](int seconds) {
    const uint64_t before = sim.flow(0).bytes_received;
    mean_pacing = 0;
    for (int k = 0; k < seconds * 10; ++k) {
      sim.RunFor(QuicTime::Delta::FromMilliseconds(100));
      mean_pacing += c->sent_packet_manager().GetSendAlgorithm()->PacingRate(0).ToBitsPerSecond() / 1e6;
    }
    mean_pacing /= seconds * 10;
    return (sim.flow(0).bytes_received - before) * 8.0 / seconds / 1e6;
  };
  window(3);
  const double high = window(2);
  const double high_pacing = mean_pacing;
  window(3);  // the step to 4 Mbit/s at 6 s
  const double low = window(2);
  const double low_pacing = mean_pacing;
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
  // Both ends probe with padding while nearly idle: the controller's probe
  // asks for two milliseconds at the probe rate per alarm, so padding is
  // most of what they send, but always inside packets that went out.
  for (QuicConnection* x : {c, sim.server().last_connection()}) {
    EXPECT_GT(x->percept_padding_bytes_sent(), 0u);
    EXPECT_LT(x->percept_padding_bytes_sent(), x->GetStats().bytes_sent);
  }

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

// The own frames seen from outside: tshark, with the test key log,
// decrypts a percept connection whose packets carry FEEDBACK and, before
// each DATAGRAM, TIMESTAMP_4DG.
TEST_F(FeedbackPath, TsharkReadsTheStandardFramesAroundTheOwnOnes) {
  using namespace test::pcap;
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bexil_tshark_XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  const std::string keys = dir + "/keys.log", pcap = dir + "/own_frames.pcap";
  uint64_t client_feedback = 0, server_feedback = 0;
  {
    QuicPeerServer::Options so;
    so.congestion_control = kCCPercept;
    so.key_log_file = keys;
    QuicLinkSimPair sim(Path(2000000), Path(2000000), 7, Cert().cert.string(), Cert().key.string(), so);
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    UseClockOf(sim);
    std::vector<std::pair<bool, std::string>> wire;
    sim.filter = [&](bool from_client, const std::string& bytes) {
      wire.push_back({from_client, bytes});
      return false;
    };
    QuicPeerClient::Options co;
    co.congestion_control = kCCPercept;
    sim.AddFlow(co);
    ASSERT_TRUE(sim.RunUntilConfirmed());
    QuicConnection* c = sim.connection(0);
    c->set_timestamp_4dg_enabled(true);
    sim.StartBulk(0, 800);
    sim.RunFor(QuicTime::Delta::FromMilliseconds(400));
    sim.StopBulk(0);
    sim.RunFor(QuicTime::Delta::FromMilliseconds(100));
    c->CloseConnection(QUIC_NO_ERROR, "done", SEND_CONNECTION_CLOSE_PACKET);
    sim.RunFor(QuicTime::Delta::FromMilliseconds(100));
    client_feedback = c->feedback_packets_sent();
    server_feedback = sim.server().last_connection()->feedback_packets_sent();
    std::ofstream(pcap, std::ios::binary) << Pcap(wire, 4433);
  }
  EXPECT_GT(client_feedback, 0u);
  EXPECT_GT(server_feedback, 0u);
  const std::string base = "tshark -n -r " + pcap + " -d udp.port==4433,quic -o tls.keylog_file:" + keys;
  const std::string fields = RunCommand(base + " -T fields -E occurrence=a -E aggregator=, -e ip.src"
                                               " -e quic.frame_type -e _ws.expert.message 2>/dev/null");
  std::filesystem::remove_all(dir);
  // DATAGRAM (48) and FEEDBACK (54) only ever travel in 1-RTT packets.
  if (fields.find("48") == std::string::npos && fields.find("54") == std::string::npos)
    GTEST_SKIP() << "tshark decrypts no 1-RTT packet with the key log (no QUIC decryption support?)";

  // An unknown type has no length for tshark to skip: it reads on from the
  // byte after the type.  TIMESTAMP_4DG's value is one varint, which it
  // takes for one more frame type: unknown as a rule, and then the DATAGRAM
  // after it is read intact; a value that happens to be a type tshark
  // knows (0xaf, say) makes it read that frame instead, and the rest of the
  // packet is lost to it.  FEEDBACK's payload runs to the end of its
  // packet, so it goes alone: what tshark makes of the payload touches no
  // other frame.
  auto standard = [](uint64_t t) { return t <= 0x1e || t == 0x30 || t == 0x31; };
  auto hex = [](uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  std::map<bool, uint64_t> feedback_packets;
  uint64_t stamped = 0, shadowed = 0, plain = 0, last_stamp = 0;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
    cols.resize(3);
    const bool from_client = cols[0] == "127.0.0.1";
    std::vector<uint64_t> types;
    std::stringstream ts(cols[1]);
    for (std::string v; std::getline(ts, v, ',');) types.push_back(std::stoull(v));
    const std::string& expert = cols[2];
    SCOPED_TRACE(line.substr(0, 200));
    if (!types.empty() && types[0] == 0x36) {
      ++feedback_packets[from_client];
      EXPECT_EQ(expert.rfind("Unknown Frame Type 0x36", 0), 0u);
      continue;
    }
    bool own = false, lost_to_tshark = false;
    for (size_t i = 0; i < types.size() && !lost_to_tshark; ++i) {
      if (types[i] == 0x24) {
        own = true;
        EXPECT_TRUE(from_client) << "only the client stamps its DATAGRAMs";
        ASSERT_LT(i + 1, types.size());
        const uint64_t stamp = types[i + 1];
        EXPECT_GE(stamp, last_stamp) << "send times run forward";
        last_stamp = stamp;
        ++stamped;
        if (expert.find("Unknown Frame Type " + hex(stamp)) == std::string::npos) {
          ++shadowed;
          lost_to_tshark = true;
          break;
        }
        ASSERT_LT(i + 2, types.size());
        EXPECT_TRUE(types[i + 2] == 0x30 || types[i + 2] == 0x31) << "a DATAGRAM follows its time stamp";
        i += 1;
        continue;
      }
      EXPECT_TRUE(standard(types[i])) << "frame type " << types[i];
      if (from_client && (types[i] == 0x30 || types[i] == 0x31) && stamped > 0)
        EXPECT_TRUE(i >= 2 && types[i - 2] == 0x24) << "a DATAGRAM without its time stamp";
    }
    if (lost_to_tshark) continue;
    EXPECT_EQ(expert.find("Malformed"), std::string::npos);
    if (own) {
      EXPECT_NE(expert.find("Unknown Frame Type 0x24"), std::string::npos);
    } else {
      EXPECT_EQ(expert.find("Unknown"), std::string::npos);
      ++plain;
    }
  }
  EXPECT_EQ(feedback_packets[true], client_feedback);
  EXPECT_EQ(feedback_packets[false], server_feedback);
  EXPECT_GT(stamped, 50u);
  EXPECT_LT(shadowed * 10, stamped);
  EXPECT_GT(plain, 50u);
}

}  // namespace feedback_test
}  // namespace quic
