// The strategy applied to the configuration and the sent-packet manager,
// and the own connection options negotiated on real connections over the
// link simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bexil/omnivex_log.h"
#include "quic/base/json_reader.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "quic_linksim_pair.h"

namespace quic {
namespace own_options_test {

// Follows connection options and the JSON strategy from a QuicConfig into the sent-packet manager,
// and then through handshakes between simulated peers. The first tests work on a bare config or
// manager, with the peer's answer handed in as transport parameters; the last two let a real
// client and server exchange them. Tests that count log lines use the Logged fixture, whose sink
// fills g_log, and empty g_log again before each case. Option lists are compared as text, so their
// order matters throughout.
QuicTag T(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }
// Each string needs at least four characters, because T reads exactly the first four.
QuicTagVector Tags(std::initializer_list<const char*> l) {
  QuicTagVector v;
  for (const char* t : l) v.push_back(T(t));
  return v;
}
std::string Names(const QuicTagVector& v) {
  std::string s;
  for (QuicTag t : v) s += QuicTagToString(t) + " ";
  return s;
}

// A strategy as the strategy file would give it; "" is the default one.
OmnivexAlgorithmStrategy Strategy(const std::string& json) {
  OmnivexAlgorithmStrategy s;
  // Returned without parsing. SetAlgorithmConfig answers false to such a strategy, while "{}"
  // parses to one that is valid but changes nothing.
  if (json.empty()) return s;
  std::string error;
  const auto v = base::JSONReader::Read(json);
  // The left side guards the dereference when the text is not valid JSON. A failure is recorded,
  // but the strategy is still returned and the test goes on.
  EXPECT_TRUE(v && s.Parse(*v, &error)) << json << " " << error;
  return s;
}

std::vector<std::string> g_log;
void Sink(bexil::OmnivexLogLevel, const char*, int, size_t start, const char* text, size_t length) {
  // Keeps the message alone: the prefix before start and the newline at the end are cut off. This
  // relies on every line ending in that newline.
  g_log.push_back(std::string(text + start, length - start - 1));
}
// Counts the lines that contain the text, so two hits in one line count once. An empty text would
// match every line.
size_t Count(const std::string& needle) {
  return static_cast<size_t>(std::count_if(g_log.begin(), g_log.end(),
                                           [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    bexil::OmnivexSetLoggingCallback(&Sink);
    // Low enough to let verbose lines up to 3 through.
    bexil::OmnivexSetLogLevel(static_cast<bexil::OmnivexLogLevel>(-3));
  }
  void TearDown() override {
    bexil::OmnivexSetLogLevel(bexil::OMNIVEX_LOG_INFO);
    bexil::OmnivexSetLoggingCallback(nullptr);
  }
};

// The two empty classes only give the suites separate names; setup and teardown are shared.
class QuicSentPacketManagerStrategy : public Logged {};
class QuicSessionOwnOptions : public Logged {};

// Without an "Algorithm" object the window set beforehand stays. With one it is replaced: 1024
// becomes 1024 * 1024 = 1048576, and a missing value gives 32768. Tags are added behind the ones
// already there, and only turning pacing off adds DSUP.
TEST(QuicConfigStrategy, SetAlgorithmConfigTable) {
  const struct { const char* json; bool result; uint64_t window; QuicTagVector options; } rows[] = {
      {"", false, 6291456, Tags({"IW10"})},
      {"{}", true, 6291456, Tags({"IW10"})},
      {R"({"UsingPacing": false})", true, 6291456, Tags({"IW10", "DSUP"})},
      {R"({"UsingPacing": true})", true, 6291456, Tags({"IW10"})},
      {R"({"Algorithm": {"InitialStreamFlowControlReceiveWindow": 1024, "InitialCongestionWindow": 50}})", true,
       1048576, Tags({"IW10", "IW50"})},
      {R"({"Algorithm": {"InitialCongestionWindow": 20}, "UsingPacing": false})", true, 32768,
       Tags({"IW10", "IW20", "DSUP"})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    QuicConfig c;
    c.SetInitialStreamFlowControlWindowToSend(6291456);
    c.SetConnectionOptionsToSend(Tags({"IW10"}));
    const OmnivexAlgorithmStrategy s = Strategy(r.json);
    EXPECT_EQ(c.SetAlgorithmConfig(s), r.result);
    EXPECT_EQ(c.GetInitialStreamFlowControlWindowToSend(), r.window);
    EXPECT_EQ(Names(c.SendConnectionOptions()), Names(r.options));
    // The config keeps the strategy, so its validity can be read back later and agrees with the
    // returned result.
    EXPECT_EQ(c.algorithm_config().valid(), r.result);
  }
}

// One run of the manager: the strategy, the options sent and received, and the state expected
// afterwards. The controller is the number of its CongestionControlType value, and the window is
// in packets as the manager reports it.
struct ApplyCase {
  const char* name;
  const char* json;
  QuicTagVector sent, received;
  // What SetPacingEnabled gets before any configuration, so a row can show the strategy switching
  // it back on.
  bool pacing_before;
  int controller;
  bool pacing;
  // 2 unless a packet delay optimizer is chosen: PDO0 gives 6, PDO1 gives 5 and PDO3 gives 4.
  size_t tlp;
  QuicPacketCount window;
  const char* pdo_line;  // null: none
  uint32_t pcch = 0;
};

TEST_F(QuicSentPacketManagerStrategy, AppliedLastAtBothConfigurationSteps) {
  const ApplyCase cases[] = {
      {"default strategy", "", {}, {}, true, 0, true, 2, 32, nullptr},
      {"Reno replaces the transporter's choice", R"({"Algorithm": {"CongestionControlType": "Reno"}})", {}, {}, true,
       1, true, 2, 3, nullptr},
      {"only the window: controller to the default", R"({"Algorithm": {"InitialCongestionWindow": 20}})", {}, {},
       true, 2, true, 2, 20, nullptr},
      {"pacing on although off before", R"({"UsingPacing": true})", {}, {}, false, 0, true, 2, 32, nullptr},
      {"DSUP received wins over pacing on", R"({"UsingPacing": true})", {}, Tags({"DSUP"}), true, 0, false, 2, 32,
       nullptr},
      {"pacing off adds DSUP", R"({"UsingPacing": false})", {}, {}, true, 0, false, 2, 32, nullptr},
      {"PDO0", R"({"Algorithm": {"PacketDelayOptimizer": "PDO0"}})", {}, {}, true, 2, true, 6, 3, "PDO0"},
      {"PDO1", R"({"Algorithm": {"PacketDelayOptimizer": "PDO1"}})", {}, {}, true, 2, true, 5, 3, "PDO1"},
      {"PDO3", R"({"Algorithm": {"PacketDelayOptimizer": "PDO3"}})", {}, {}, true, 2, true, 4, 3, "PDO3"},
      {"IW10 sent and IW50 from the strategy", R"({"Algorithm": {"InitialCongestionWindow": 50}})", Tags({"IW10"}),
       {}, true, 2, true, 2, 50, nullptr},
      {"IW20 received", "", {}, Tags({"IW20"}), true, 0, true, 2, 20, nullptr},
      {"PCCH installs the probing controller", "", Tags({"PCCH"}), {}, true, 6, true, 2, 32, nullptr, 1},
      {"PCCH, then the strategy wins", R"({"Algorithm": {"CongestionControlType": "BBRv2"}})", Tags({"PCCH"}), {},
       true, 5, true, 2, 3, nullptr, 1},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuicManualClock clock;
    QuicConnectionStats stats;
    // Starts with kCubicBytes, which is why the rows that choose no controller expect 0.
    QuicSentPacketManager m(Perspective::IS_CLIENT, &clock, nullptr, &stats, kCubicBytes);
    m.SetPacingEnabled(c.pacing_before);
    QuicConfig config;
    config.SetConnectionOptionsToSend(c.sent);
    // Comes after the sent options because the strategy adds its tags behind them. In the row with
    // IW10 and IW50 the strategy's tag is the later one, and the window ends at 50.
    config.SetAlgorithmConfig(Strategy(c.json));
    // Rows without received options skip this step, so the manager then sees a config that has had
    // no answer from the peer.
    if (!c.received.empty()) {
      TransportParameters p;
      p.connection_options = c.received;
      std::string error;
      ASSERT_EQ(config.ProcessTransportParameters(p, false, &error), QUIC_NO_ERROR) << error;
    }
    // Emptied right before the two calls, so the counts below cover exactly those: one line per
    // call, two in all.
    g_log.clear();
    m.SetFromConfig(config);
    m.SetFromConfig(config);  // the negotiated step repeats the same settings
    EXPECT_EQ(m.GetSendAlgorithm()->GetCongestionControlType(), c.controller);
    EXPECT_EQ(stats.congestion_control_type, c.controller);
    EXPECT_EQ(m.using_pacing(), c.pacing);
    EXPECT_EQ(m.max_tail_loss_probes(), c.tlp);
    EXPECT_EQ(m.initial_congestion_window(), c.window);
    // The BBR controllers keep at least four packets.
    const bool bbr = c.controller == kBBR || c.controller == kBBRv2;
    // With a window of 3, Reno starts with 3 packets but BBR with 4, although
    // initial_congestion_window() reports 3 for both.
    EXPECT_EQ(m.GetSendAlgorithm()->GetCongestionWindow(), (bbr ? std::max<QuicPacketCount>(c.window, 4) : c.window) * kDefaultTCPMSS);
    // Stays 1 when the strategy then replaces the probing controller: the field tells that the
    // option was applied, not which controller is running.
    EXPECT_EQ(stats.is_pcch_enabled, c.pcch);
    const std::string line = c.pdo_line ? std::string("OmniVex: PacketDelayOptimizer has been set to ") + c.pdo_line +
                                              " by [ASConfig]"
                                        : "";
    EXPECT_EQ(Count("PacketDelayOptimizer"), c.pdo_line ? 2u : 0u);
    // Without an expected line the search text is empty and would match everything in the log, so
    // it is counted only when there is one.
    if (c.pdo_line) {
      EXPECT_EQ(Count(line), 2u);
    }
  }
}

TEST(QuicConfigOwnOptions, NegotiationTable) {
  // The expected list has a fixed order of its own, whatever order the tags were sent in. In "all
  // of them" DDFC is sent first but stands behind the SCC tags, and ARC4 is taken although ARC5
  // was sent before it. SCC and DDFC tags depend on OV01 being echoed and an ARC tag on RACK, and
  // they need no echo themselves.
  const struct { const char* name; QuicTagVector sent, echoed; bool negotiated, do_handshake; QuicTagVector list; bool trace; } rows[] = {
      {"FEC schemes need OV01 only", Tags({"OV01", "SCC2", "SCC4"}), Tags({"OV01"}), true, true,
       Tags({"OV01", "SCC2", "SCC4"}), false},
      {"SCC1 without OV01", Tags({"SCC1"}), Tags({"SCC1"}), true, true, {}, false},
      {"OV01 not echoed", Tags({"OV01", "DDFC"}), {}, true, true, {}, false},
      {"first ARC in ARC order", Tags({"RACK", "ARC3", "ARC1"}), Tags({"RACK"}), true, true, Tags({"RACK", "ARC1"}),
       false},
      {"ARC2 without RACK", Tags({"ARC2"}), Tags({"RACK", "ARC2"}), true, true, {}, false},
      {"RACK echoed, not sent", {}, Tags({"RACK"}), true, true, {}, false},
      {"NQPL switches tracing only", Tags({"NQPL"}), {}, true, true, {}, true},
      {"PCCH and OV02", Tags({"PCCH", "OV02"}), Tags({"OV02"}), true, true, Tags({"OV02"}), false},
      {"all of them", Tags({"DDFC", "OV02", "ARC5", "OV01", "SCCX", "RACK", "SCC0", "ARC4"}),
       Tags({"RACK", "OV02", "OV01"}), true, true, Tags({"OV01", "SCC0", "SCCX", "DDFC", "OV02", "RACK", "ARC4"}),
       false},
      {"echo before negotiation counts not", Tags({"RACK"}), Tags({"RACK"}), false, true, {}, false},
      {"no handshake: received counts as echoed", Tags({"RACK"}), Tags({"RACK"}), false, false, Tags({"RACK"}), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QuicConfig c;
    c.set_do_handshake(r.do_handshake);
    c.SetConnectionOptionsToSend(r.sent);
    TransportParameters p;
    p.connection_options = r.echoed;
    std::string error;
    // The flag is the reverse of the row's negotiated column. When it is true the received tags do
    // not count as an echo, unless the handshake is switched off, as the last two rows show.
    ASSERT_EQ(c.ProcessTransportParameters(p, !r.negotiated, &error), QUIC_NO_ERROR);
    // Receiving the parameters settles nothing yet; the list is filled by the NegotiateOwnOptions
    // call that follows.
    EXPECT_FALSE(c.HasNegotiatedOption(T("OV01")));
    c.NegotiateOwnOptions(Perspective::IS_CLIENT, nullptr);
    c.NegotiateOwnOptions(Perspective::IS_CLIENT, nullptr);  // no repeats
    EXPECT_EQ(Names(c.negotiated_options()), Names(r.list));
    // NQPL takes effect without an echo and never enters the list, so tracing is checked apart
    // from it.
    EXPECT_EQ(c.packet_trace_enabled(), r.trace);
  }
}

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

linksim::DirectionParams Path() {
  linksim::DirectionParams d;
  // Used for both directions, so a round trip takes at least 20 ms.
  d.delay_us = 10000;
  d.rate_bps = 20000000;
  d.queue_limit_bytes = 100000;
  return d;
}

TEST_F(QuicSessionOwnOptions, NegotiatedOnRealConnections) {
  ASSERT_TRUE(Cert().ok);
  // The pcch column is 0 when PCCH was not sent, 1 when it was, and 2 when OV02 was negotiated as
  // well. The last two columns count complaints about a tag that was sent but not echoed: the
  // third row never sends OV02 and so expects none for it.
  const struct { const char* name; QuicTagVector sent, server; QuicTagVector list; uint32_t pcch; size_t ov01_line, ov02_line; } rows[] = {
      {"server echoes FEC and RACK", Tags({"OV01", "SCC2", "RACK", "ARC2", "OV02", "PCCH"}), Tags({"OV01", "RACK"}),
       Tags({"OV01", "SCC2", "RACK", "ARC2"}), 1, 0, 1},
      {"server echoes OV02", Tags({"OV01", "OV02", "PCCH"}), Tags({"OV02", "TBBR"}), Tags({"OV02"}), 2, 1, 0},
      {"server echoes nothing", Tags({"OV01", "SCC1", "RACK"}), {}, {}, 0, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QuicPeerServer::Options so;
    so.connection_options = r.server;
    QuicLinkSimPair sim(Path(), Path(), 5, Cert().cert.string(), Cert().key.string(), so);
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    QuicPeerClient::Options co;
    co.connection_options = r.sent;
    // The strategy has to be in the config before the session starts, because the first of the two
    // optimizer lines counted below comes from that step.
    co.edit_config = [](QuicConfig* c) {
      c->SetAlgorithmConfig(Strategy(R"({"Algorithm": {"PacketDelayOptimizer": "PDO1", "CongestionControlType": "BBR"}})"));
    };
    // Emptied before the flow is added, since adding it starts the client and with it the first
    // lines to count.
    g_log.clear();
    sim.AddFlow(co);
    // Everything below reads the state after negotiation, so the handshake has to be over.
    ASSERT_TRUE(sim.RunUntilConfirmed());
    const QuicConfig& config = sim.flow(0).client->config();
    EXPECT_EQ(Names(config.negotiated_options()), Names(r.list));
    const QuicConnectionStats& stats = sim.connection(0)->GetStats();
    EXPECT_EQ(stats.is_pcch_enabled, r.pcch);
    // The strategy wins over "PCCH" both times it runs.
    EXPECT_EQ(sim.connection(0)->sent_packet_manager().GetSendAlgorithm()->GetCongestionControlType(), kBBR);
    // The PDO1 value from the manager's table, here reached through a whole session. The server's
    // own options, TBBR in the second row, change neither this nor the controller.
    EXPECT_EQ(sim.connection(0)->sent_packet_manager().max_tail_loss_probes(), 5u);
    // Once when the session starts, once after negotiation.
    EXPECT_EQ(Count("OmniVex: PacketDelayOptimizer has been set to PDO1 by [ASConfig]"), 2u);
    EXPECT_EQ(Count("Client: OV01 requested, but server doesn't negotiated it."), r.ov01_line);
    EXPECT_EQ(Count("Client: OV02 requested, but server doesn't negotiated it."), r.ov02_line);
  }
}

// A resumed connection's handshake brings the server's parameters like any
// other: its own options are negotiated too.
TEST(QuicSessionOwnOptionsResumed, NegotiatedOnAResumedConnection) {
  ASSERT_TRUE(Cert().ok);
  QuicPeerServer::Options so;
  so.connection_options = Tags({"RACK"});
  QuicLinkSimPair sim(Path(), Path(), 6, Cert().cert.string(), Cert().key.string(), so);
  QuicPeerClient::Options co;
  co.connection_options = Tags({"RACK", "ARC1"});
  sim.AddFlow(co);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  // The second connection can only resume once the first has received its ticket. At 20 ms or more
  // per round trip this leaves time for several.
  sim.RunFor(QuicTime::Delta::FromMilliseconds(200));  // the ticket arrives
  sim.AddFlow(co);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  // Without this check a second full handshake would satisfy the expectations below just as well
  // and prove nothing about resumption.
  ASSERT_TRUE(sim.flow(1).client->record().resumed);
  EXPECT_TRUE(sim.flow(1).client->config().negotiated());
  // ARC1 is in the list although the server names only RACK, the same rule as on a first
  // connection.
  EXPECT_EQ(Names(sim.flow(1).client->config().negotiated_options()), Names(Tags({"RACK", "ARC1"})));
}

}  // namespace own_options_test
}  // namespace quic
