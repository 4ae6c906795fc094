// Redundancy options, FEC and the Kelpa creator on real connections over
// the link simulator (virtual clock): our client against our test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quic/core/fec_coding.h"
#include "quic/core/quic_connection_components.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_fec_frame.h"
#include "quic_linksim_pair.h"

namespace quic {
namespace fec_sim_test {

QuicTag Tag(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }
QuicTagVector Tags(std::initializer_list<const char*> ts) {
  QuicTagVector v;
  for (const char* t : ts) v.push_back(Tag(t));
  return v;
}

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

linksim::DirectionParams Path() {
  linksim::DirectionParams d;
  d.delay_us = 10000;
  d.rate_bps = 20000000;
  d.queue_limit_bytes = 200000;
  return d;
}

// ---------------------------------------------------------------------------
// Redundancy options on a configuration

TEST(RedundancyPolicy, OptionsTable) {
  const struct {
    const char* name;
    Perspective perspective;
    std::initializer_list<const char*> sent, negotiated, client_only;
    bool accept_rack, accept_ript;
    uint32_t rack, ript;
  } rows[] = {
      {"RACK without level", Perspective::IS_CLIENT, {"RACK"}, {"RACK"}, {}, false, false, 3, 0},
      {"first level negotiated", Perspective::IS_CLIENT, {"RACK", "ARC2", "ARC4"}, {"RACK", "ARC2"}, {}, false, false, 2, 0},
      {"RACK not negotiated", Perspective::IS_CLIENT, {"RACK", "ARC2"}, {}, {}, false, false, 0, 0},
      {"client options override", Perspective::IS_CLIENT, {"RACK", "ARC2"}, {"RACK", "ARC2"}, {"RACK", "ARC5"}, false,
       false, 5, 0},
      {"client options alone", Perspective::IS_CLIENT, {}, {}, {"RACK"}, false, false, 3, 0},
      {"RIPT needs no negotiation", Perspective::IS_CLIENT, {"RIPT", "IRC4"}, {}, {}, false, false, 0, 4},
      {"RIPT from client options", Perspective::IS_CLIENT, {"RIPT", "IRC1"}, {}, {"RIPT", "IRC2"}, false, false, 0, 2},
      {"server ignores without accept", Perspective::IS_SERVER, {"RACK", "RIPT", "IRC2"}, {"RACK"}, {}, false, false, 0,
       0},
      {"server accepts", Perspective::IS_SERVER, {"RACK", "RIPT", "IRC2"}, {"RACK"}, {"RACK", "ARC5"}, true, true, 3, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    QuicConfig c;
    QuicTagVector sent;
    for (const char* t : r.sent) sent.push_back(Tag(t));
    if (r.perspective == Perspective::IS_CLIENT) {
      c.SetConnectionOptionsToSend(sent);
    } else {
      TransportParameters p;
      p.connection_options = sent;
      std::string details;
      ASSERT_EQ(c.ProcessTransportParameters(p, false, &details), QUIC_NO_ERROR) << details;
    }
    for (const char* t : r.negotiated) c.AddNegotiatedOption(Tag(t));
    QuicTagVector own;
    for (const char* t : r.client_only) own.push_back(Tag(t));
    c.SetClientConnectionOptions(own);
    QuicConnectionStats stats;
    std::unique_ptr<RedundancyPolicy> policy(CreateRedundancyPolicy(r.perspective, &stats));
    SetServerAcceptFlag(policy.get(), 0, r.accept_rack);
    SetServerAcceptFlag(policy.get(), 1, r.accept_ript);
    SetServerAcceptFlag(policy.get(), 7, true);  // ignored
    ApplyRedundancyOptions(policy.get(), c);
    EXPECT_EQ(GetRedundancyCount(policy.get(), Tag("RACK")), r.rack);
    EXPECT_EQ(GetRedundancyCount(policy.get(), Tag("RIPT")), r.ript);
    EXPECT_EQ(stats.is_redundant_ack_enabled, r.rack != 0);
    EXPECT_EQ(stats.rack_count, static_cast<int>(r.rack));
    EXPECT_EQ(stats.is_redundant_initial_packet_enabled, r.ript != 0);
    EXPECT_EQ(stats.ript_count, r.ript ? static_cast<int>(r.ript) : 1);
  }
}

// ---------------------------------------------------------------------------
// Redundancy on the wire

struct SentLog : QuicConnectionDebugVisitor {
  struct Sent {
    uint64_t pn;
    EncryptionLevel level;
    TransmissionType type;
    QuicTime at;
  };
  explicit SentLog(const QuicClock* clock) : clock(clock) {}
  void OnPacketSent(QuicPacketNumber pn, EncryptionLevel level, QuicPacketLength, TransmissionType type) override {
    sent.push_back({pn.ToUint64(), level, type, clock->Now()});
  }
  const QuicClock* clock;
  std::vector<Sent> sent;
};

// Client packets sent while the server's PING (or, without ping, a stream
// of its own) is answered.
size_t PacketsAfterServerPing(const QuicTagVector& client_options, int* ack_count, bool ping = true) {
  QuicPeerServer::Options so;
  so.connection_options = Tags({"RACK"});
  QuicLinkSimPair sim(Path(), Path(), 11, Cert().cert.string(), Cert().key.string(), so);
  QuicPeerClient::Options co;
  co.connection_options = client_options;
  sim.AddFlow(co);
  EXPECT_TRUE(sim.RunUntilConfirmed());
  sim.RunFor(QuicTime::Delta::FromMilliseconds(500));
  *ack_count = sim.connection(0)->framer().redundant_ack_count();
  const uint64_t before = sim.connection(0)->GetStats().packets_sent;
  if (ping)
    sim.server().last_connection()->SendPing();
  else
    sim.server().last_session()->OpenStream("no ping here", true);
  sim.RunFor(QuicTime::Delta::FromMilliseconds(200));
  return sim.connection(0)->GetStats().packets_sent - before;
}

TEST(RedundantAcks, PingIsFollowedByTheRepetitions) {
  ASSERT_TRUE(Cert().ok);
  int plain_count = -1, rack_count = -1;
  const size_t plain = PacketsAfterServerPing(Tags({"OV01"}), &plain_count);
  const size_t rack = PacketsAfterServerPing(Tags({"RACK", "ARC2"}), &rack_count);
  EXPECT_EQ(plain_count, 0);
  EXPECT_EQ(rack_count, 2);
  EXPECT_EQ(rack, plain + 2);
  // A packet without PING brings no repetition.
  int unused;
  EXPECT_EQ(PacketsAfterServerPing(Tags({"RACK", "ARC2"}), &unused, false),
            PacketsAfterServerPing(Tags({"OV01"}), &unused, false));
}

// Retransmitted initial CRYPTO packets of the first burst after the
// client's first Initial is dropped, and when the handshake completed.
struct InitialRun {
  size_t first_burst = 0;
  bool completed = false;
  QuicTime::Delta took = QuicTime::Delta::Zero();
};

InitialRun RunWithFirstInitialLost(const QuicTagVector& client_options) {
  QuicLinkSimPair sim(Path(), Path(), 12, Cert().cert.string(), Cert().key.string());
  bool dropped = false;
  sim.filter = [&](bool from_client, const std::string&) {
    if (!from_client || dropped) return false;
    dropped = true;
    return true;
  };
  QuicPeerClient::Options co;
  co.connection_options = client_options;
  const QuicTime start = sim.clock().Now();
  sim.AddFlow(co);
  SentLog log(&sim.clock());
  sim.connection(0)->set_debug_visitor(&log);
  InitialRun run;
  run.completed = sim.RunUntilConfirmed(QuicTime::Delta::FromSeconds(20));
  run.took = sim.clock().Now() - start;
  QuicTime first = QuicTime::Infinite();
  for (const auto& s : log.sent)
    if (s.level == ENCRYPTION_INITIAL && s.type != NOT_RETRANSMISSION) first = std::min(first, s.at);
  for (const auto& s : log.sent)
    if (s.level == ENCRYPTION_INITIAL && s.type != NOT_RETRANSMISSION && s.at == first) ++run.first_burst;
  return run;
}

TEST(RedundantInitialPackets, LostInitialGoesAsOftenAsTheLevelSays) {
  ASSERT_TRUE(Cert().ok);
  const InitialRun irc4 = RunWithFirstInitialLost(Tags({"RIPT", "IRC4"}));
  EXPECT_TRUE(irc4.completed);
  EXPECT_EQ(irc4.first_burst, 4u);
  // Without "RIPT" the lost Initial still goes once, and the handshake
  // finishes long before its 10 s time-out.
  const InitialRun plain = RunWithFirstInitialLost({});
  EXPECT_TRUE(plain.completed);
  EXPECT_EQ(plain.first_burst, 1u);
  EXPECT_LT(plain.took, QuicTime::Delta::FromSeconds(3));
}

// ---------------------------------------------------------------------------
// FEC end to end

struct FecRun {
  uint64_t protected_sent = 0, frames_sent = 0, frames_received = 0, restored = 0, unrestored = 0;
  size_t dropped_protected = 0, dropped_fec = 0, seen = 0;
  uint64_t record_restored = 0, record_unrestored = 0;
  bool intact = false;
  uint16_t suite = 0;
  std::vector<SentLog::Sent> sent;
  std::vector<int> kinds;  // of each sent packet, -1 for none
  QuicConnectionStats client_stats;
};

// Our client writes 1,000-byte records under "OV01", "SCC3", "DDFC"; the
// loss decides, from the recorded kind (-1 for none), which of its 1-RTT
// datagrams the link drops.
FecRun RunFec(const std::function<bool(int kind)>& lose, size_t records) {
  QuicPeerServer::Options so;
  so.connection_options = Tags({"OV01"});
  so.echo_streams = false;
  QuicLinkSimPair sim(Path(), Path(), 13, Cert().cert.string(), Cert().key.string(), so);
  QuicPeerClient::Options co;
  co.connection_options = Tags({"OV01", "SCC3", "DDFC"});
  sim.AddFlow(co);
  QuicConnection* c = sim.connection(0);
  SentLog log(&sim.clock());
  c->set_debug_visitor(&log);
  FecRun run;
  std::set<uint64_t> dropped;
  std::vector<uint64_t> protected_dropped;
  bool armed = false;
  sim.filter = [&](bool from_client, const std::string& d) {
    if (!armed || !from_client || (static_cast<uint8_t>(d[0]) & 0x80)) return false;
    const uint64_t pn = log.sent.back().pn;
    FecPacketKind kind;
    const bool known = c->fec_manager().RecordedKind(QuicPacketNumber(pn), &kind);
    if (!lose(known ? kind : -1)) return false;
    dropped.insert(pn);
    if (known) {
      if (kind == FEC_KIND_PROTECTED_PACKET) protected_dropped.push_back(pn);
      if (kind == FEC_KIND_FEC_PACKET) ++run.dropped_fec;
    }
    return true;
  };
  if (!sim.RunUntilConfirmed()) return run;
  armed = true;
  std::string all;
  const QuicStreamId id = sim.flow(0).client->session()->OpenStream("", false);
  for (size_t i = 0; i < records; ++i) {
    std::string rec(1000, static_cast<char>('a' + i % 26));
    rec[0] = static_cast<char>(i);
    all += rec;
    sim.flow(0).client->session()->WriteStream(id, rec, i + 1 == records);
    sim.RunFor(QuicTime::Delta::FromMilliseconds(3));
  }
  sim.RunUntil(
      [&] {
        const auto& streams = sim.server().records().back().streams;
        auto it = streams.find(id);
        return it != streams.end() && it->second.fins == 1;
      },
      QuicTime::Delta::FromSeconds(30));
  armed = false;
  sim.RunFor(QuicTime::Delta::FromMilliseconds(500));
  const auto& rec = sim.server().records().back();
  auto it = rec.streams.find(id);
  run.intact = it != rec.streams.end() && it->second.data == all;
  run.suite = sim.flow(0).client->record().suite;
  run.client_stats = c->GetStats();
  run.protected_sent = run.client_stats.fec_protected_packets_sent;
  run.frames_sent = run.client_stats.fec_frames_sent;
  QuicConnection* server = sim.server().last_connection();
  const QuicConnectionStats& ss = server->GetStats();
  run.frames_received = ss.fec_frames_received;
  run.restored = ss.fec_protected_packets_restored;
  run.unrestored = server->FecUnrestoredPackets();
  // The peer's record says the same once the connection closes.
  c->CloseConnection(QUIC_NO_ERROR, "done", SEND_CONNECTION_CLOSE_PACKET);
  sim.RunFor(QuicTime::Delta::FromMilliseconds(100));
  run.record_restored = sim.server().records().back().fec_protected_packets_restored;
  run.record_unrestored = sim.server().records().back().fec_unrestored_packets;
  run.dropped_protected = protected_dropped.size();
  for (uint64_t pn : protected_dropped) {
    bool any = false;
    for (uint64_t f = pn + 1; f <= pn + 6; ++f) any = any || !dropped.count(f);
    if (any) ++run.seen;
  }
  run.sent = log.sent;
  for (const auto& p : log.sent) {
    FecPacketKind kind;
    run.kinds.push_back(c->fec_manager().RecordedKind(QuicPacketNumber(p.pn), &kind) ? kind : -1);
  }
  return run;
}

TEST(FecEndToEnd, RandomAndBurstLossAreRebuiltAtThePeer) {
  ASSERT_TRUE(Cert().ok);
  SimRandom random(99);
  const auto uniform = [&] { return static_cast<double>(random.RandUint64() >> 11) / 9007199254740992.0; };
  bool bad = false;
  uint64_t n = 0, fec = 0;
  const struct { const char* name; std::function<bool(int)> lose; double min_share; } rows[] = {
      {"5 % random", [&](int) { return uniform() < 0.05; }, 0.9},
      {"bursts", [&](int) {
         bad = bad ? uniform() >= 0.35 : uniform() < 0.015;
         return bad;
       },
       0.0},
      // Packets lost with most of their FEC packets early, then so many gaps
      // that the peer's ACK ranges overflow and it forgets the early numbers:
      // they are still counted as not restored.
      {"early bursts, then every third FEC packet", [&](int kind) {
         if (++n <= 80) return n % 7 != 0;
         return kind == FEC_KIND_FEC_PACKET && ++fec % 3 == 0;
       },
       0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FecRun run = RunFec(row.lose, 300);
    EXPECT_TRUE(run.intact);
    EXPECT_TRUE(run.suite == 0x1301 || run.suite == 0x1302) << run.suite;
    ASSERT_GT(run.protected_sent, 250u);
    EXPECT_EQ(run.frames_sent, 6 * run.protected_sent);
    EXPECT_EQ(run.client_stats.fec_packets_send, run.frames_sent);
    EXPECT_EQ(run.client_stats.current_fec_policy, 3);
    // What the peer counted agrees with what the link dropped.
    EXPECT_EQ(run.frames_received, run.frames_sent - run.dropped_fec);
    EXPECT_GT(run.dropped_protected, 5u);
    EXPECT_EQ(run.restored + run.unrestored, run.seen);
    EXPECT_EQ(run.record_restored, run.restored);
    EXPECT_EQ(run.record_unrestored, run.unrestored);
    EXPECT_GE(static_cast<double>(run.restored), row.min_share * static_cast<double>(run.seen));
    // Rebuilt packets were acknowledged, not declared lost: the losses the
    // client saw are the dropped packets that were not rebuilt.
    EXPECT_LE(run.client_stats.packets_lost, run.dropped_fec + run.dropped_protected - run.restored + 10);
    std::printf("%s: protected %llu, dropped protected %zu, seen %zu, restored %llu, unrestored %llu\n", row.name,
                static_cast<unsigned long long>(run.protected_sent), run.dropped_protected, run.seen,
                static_cast<unsigned long long>(run.restored), static_cast<unsigned long long>(run.unrestored));
  }
}

TEST(FecEndToEnd, ProtectedPacketIsFollowedByItsFecPackets) {
  ASSERT_TRUE(Cert().ok);
  const FecRun run = RunFec([](int) { return false; }, 4);
  ASSERT_TRUE(run.intact);
  size_t protected_seen = 0;
  for (size_t i = 0; i + 1 < run.sent.size(); ++i) {
    // Numbers the Initial and Handshake packets used do not hide a 1-RTT
    // packet's kind.
    if (run.sent[i].level != ENCRYPTION_FORWARD_SECURE || run.kinds[i] != FEC_KIND_PROTECTED_PACKET) continue;
    ++protected_seen;
    ASSERT_LT(i + 6, run.sent.size());
    for (size_t f = 1; f <= 6; ++f) {
      EXPECT_EQ(run.sent[i + f].pn, run.sent[i].pn + f);
      EXPECT_EQ(run.kinds[i + f], FEC_KIND_FEC_PACKET);
      EXPECT_EQ(run.sent[i + f].level, ENCRYPTION_FORWARD_SECURE);
    }
  }
  EXPECT_EQ(protected_seen, 4u);
  EXPECT_EQ(run.protected_sent, 4u);
  EXPECT_EQ(run.frames_sent, 24u);
  EXPECT_EQ(run.restored, 0u);
  EXPECT_EQ(run.frames_received, 24u);
}

}  // namespace fec_sim_test
}  // namespace quic

namespace quic {
namespace fec_sim_test {

// A 1-RTT packet from the client carrying `frames`, sealed with its keys
// and put on the link as it would be. The client records it as sent (not
// in flight, like an ACK-only packet): the server's ACKs cover its number,
// and an ACK of a number the client never sent would close the client.
void SendRawFromClient(QuicLinkSimPair& sim, const std::string& frames) {
  QuicConnection* c = sim.connection(0);
  QuicPacketHeader h;
  c->packet_creator().set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  c->packet_creator().FillPacketHeader(&h);
  char buf[kMaxOutgoingPacketSize];
  QuicDataWriter w(sizeof buf, buf);
  ASSERT_TRUE(c->framer().AppendPacketHeader(h, &w, nullptr));
  ASSERT_TRUE(w.WriteBytes(frames.data(), frames.size()));
  ASSERT_TRUE(w.WritePaddingBytes(20));
  const size_t n = c->framer().EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number,
                                              QuicFramer::GetPacketHeaderSize(h), w.length(), sizeof buf, buf);
  ASSERT_GT(n, 0u);
  c->sent_packet_manager().OnPacketSent(h.packet_number, ENCRYPTION_FORWARD_SECURE, static_cast<QuicPacketLength>(n),
                                        sim.clock().Now(), NOT_RETRANSMISSION, NO_RETRANSMITTABLE_DATA);
  sim.link().Send(0, buf, n);
  sim.RunFor(QuicTime::Delta::FromMilliseconds(50));
}

std::string FecFrameBytes(uint64_t id, uint8_t policy, uint8_t x1, uint8_t x2, const std::string& payload,
                          uint64_t padding) {
  QuicFecFrame f;
  f.fec_payload_id = id;
  f.fec_policy = policy;
  f.xor1 = x1;
  f.xor2 = x2;
  f.payload = payload;
  f.padding_len = padding;
  char buf[1500];
  QuicDataWriter w(sizeof buf, buf);
  const char* error;
  EXPECT_TRUE(AppendFecFrame(f, &w, &error));
  return std::string(buf, w.length());
}

TEST(FecBadInput, PeerRecordsAreCheckedBeforeTheyAreUsed) {
  ASSERT_TRUE(Cert().ok);
  QuicPeerServer::Options so;
  so.connection_options = Tags({"OV01"});
  QuicLinkSimPair sim(Path(), Path(), 14, Cert().cert.string(), Cert().key.string(), so);
  QuicPeerClient::Options co;
  co.connection_options = Tags({"OV01", "SCC2"});
  sim.AddFlow(co);
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicConnection* server = sim.server().last_connection();
  // Impossible records: dropped before the table, the connection goes on.
  const uint64_t awaited = 5000;
  for (const std::string& f : {FecFrameBytes(awaited, 9, 0, 0, "abc", 0), FecFrameBytes(awaited, 1, 0, 0, "abc", 0),
                               FecFrameBytes(awaited, 2, 0, 0, "", 0), FecFrameBytes(awaited, 2, 0, 0, "abc", 2),
                               FecFrameBytes(awaited, 3, 0, 0, "abc", 7)})
    SendRawFromClient(sim, f);
  EXPECT_TRUE(sim.connection(0)->connected()) << sim.connection(0)->close_details();
  EXPECT_TRUE(server->connected()) << server->close_details();
  EXPECT_EQ(server->GetStats().fec_frames_received, 5u);
  EXPECT_EQ(server->fec_recovery_table()->size(), 0u);

  // A rebuilt packet that does not process (another connection's id) is
  // not counted as restored.
  std::string junk = std::string(1, '\x40') + std::string(8, '\x77') + std::string("\x00\x00\x13\x88", 4) + "\x01";
  junk.resize(16, '\0');
  const auto records = EncodeFecRecords(2, awaited, reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  for (size_t i : {size_t{1}, size_t{2}})  // (0,0) and (1,1)
    SendRawFromClient(sim, FecFrameBytes(awaited, 2, records[i].xor1, records[i].xor2,
                                         std::string(records[i].data.begin(), records[i].data.end()),
                                         records[i].padding));
  EXPECT_TRUE(sim.connection(0)->connected()) << sim.connection(0)->close_details();
  EXPECT_TRUE(server->connected()) << server->close_details();
  EXPECT_EQ(server->fec_recovery_table()->size(), 1u);
  EXPECT_EQ(server->GetStats().fec_protected_packets_restored, 0u);

  // A malformed frame fails its packet and closes the connection.
  SendRawFromClient(sim, std::string("\x40\x88\x57", 3));
  EXPECT_FALSE(server->connected());
  EXPECT_EQ(server->close_error(), QUIC_INVALID_FRAME_DATA);
  EXPECT_EQ(server->close_details(), "FEC flags has wrong value");
}

}  // namespace fec_sim_test
}  // namespace quic

namespace quic {
namespace fec_sim_test {

// FEC packets and probe padding are not in flight, yet they take the link
// like media: each leaves no earlier than the pacer's schedule allows (its
// 1 ms alarm granularity aside), instead of all at once behind the packet
// that made them.
TEST(PacedExtras, FecAndPaddingLeaveAtThePacingRate) {
  ASSERT_TRUE(Cert().ok);
  const int64_t rate_bps = 1000000;
  for (bool fec : {true, false}) {
    SCOPED_TRACE(fec ? "FEC" : "padding");
    QuicPeerServer::Options so;
    so.connection_options = Tags({"OV01"});
    so.echo_streams = false;
    QuicLinkSimPair sim(Path(), Path(), 13, Cert().cert.string(), Cert().key.string(), so);
    QuicPeerClient::Options co;
    if (fec) co.connection_options = Tags({"OV01", "SCC3", "DDFC"});
    sim.AddFlow(co);
    ASSERT_TRUE(sim.RunUntilConfirmed());
    sim.RunFor(QuicTime::Delta::FromMilliseconds(300));
    QuicConnection* c = sim.connection(0);
    c->sent_packet_manager().pacing_sender().set_max_pacing_rate(QuicBandwidth::FromBitsPerSecond(rate_bps));
    struct Departure {
      int64_t us;
      size_t bytes;
    };
    std::vector<Departure> out;
    sim.filter = [&](bool from_client, const std::string& d) {
      if (from_client && !(static_cast<uint8_t>(d[0]) & 0x80))
        out.push_back({static_cast<int64_t>(QuicLinkSimPair::Us(sim.clock().Now())), d.size()});
      return false;
    };
    if (fec) {
      const QuicStreamId id = sim.flow(0).client->session()->OpenStream("", false);
      sim.flow(0).client->session()->WriteStream(id, std::string(1000, 'x'), true);
    } else {
      EXPECT_EQ(c->packet_creator().AddPerceptPadding(8000), 8000u);
    }
    sim.RunFor(QuicTime::Delta::FromMilliseconds(400));
    sim.filter = nullptr;
    // The protected packet and its six FEC packets; or the padding packets.
    ASSERT_GE(out.size(), fec ? 7u : 6u);
    const size_t first = fec ? 1 : 0;  // the first FEC packet may go with its media packet
    const size_t last = fec ? 6 : out.size() - 1;
    double due = static_cast<double>(out[first].us);
    for (size_t i = first + 1; i <= last; ++i) {
      due += static_cast<double>(out[i - 1].bytes) * 8e6 / static_cast<double>(rate_bps);
      EXPECT_GE(out[i].us, static_cast<int64_t>(due) - 1000) << "packet " << i;
    }
  }
}

}  // namespace fec_sim_test
}  // namespace quic

namespace quic {
namespace fec_sim_test {

// A sender the application holds below its pacing rate for a second, with
// packets always in flight (small writes every 10 ms), then given a large
// write: the large write leaves at the pacing rate, not as a burst spending
// the second it spent idle.
TEST(PacedExtras, IdleTimeOfAnApplicationLimitedSenderIsNoCreditForABurst) {
  ASSERT_TRUE(Cert().ok);
  // Fast enough that packets stay in flight: an empty flight earns the
  // quiescence burst, which is another rule.
  const int64_t rate_bps = 4000000;
  QuicPeerServer::Options so;
  so.echo_streams = false;
  QuicLinkSimPair sim(Path(), Path(), 15, Cert().cert.string(), Cert().key.string(), so);
  sim.AddFlow(QuicPeerClient::Options{});
  ASSERT_TRUE(sim.RunUntilConfirmed());
  sim.RunFor(QuicTime::Delta::FromMilliseconds(300));
  QuicConnection* c = sim.connection(0);
  c->sent_packet_manager().pacing_sender().set_max_pacing_rate(QuicBandwidth::FromBitsPerSecond(rate_bps));
  QuicPeerSession* session = sim.flow(0).client->session();
  const QuicStreamId id = session->OpenStream("", false);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(session->WriteStream(id, std::string(100, 's'), false));
    sim.RunFor(QuicTime::Delta::FromMilliseconds(10));
  }
  struct Departure {
    int64_t us;
    size_t bytes;
  };
  std::vector<Departure> out;
  sim.filter = [&](bool from_client, const std::string& d) {
    if (from_client && !(static_cast<uint8_t>(d[0]) & 0x80))
      out.push_back({static_cast<int64_t>(QuicLinkSimPair::Us(sim.clock().Now())), d.size()});
    return false;
  };
  ASSERT_TRUE(session->WriteStream(id, std::string(60000, 'b'), true));
  sim.RunFor(QuicTime::Delta::FromMilliseconds(600));
  sim.filter = nullptr;
  ASSERT_GE(out.size(), 20u);
  // By each departure, no more than the rate allows since the first, plus
  // a pair of packets (lumpy pacing) and the alarm's millisecond.
  size_t before = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double allowed = static_cast<double>(out[i].us - out[0].us + 1000) * static_cast<double>(rate_bps) / 8e6 +
                           2 * 1500;
    EXPECT_LE(static_cast<double>(before), allowed) << "packet " << i << " at " << (out[i].us - out[0].us) << " us";
    before += out[i].bytes;
  }
}

}  // namespace fec_sim_test
}  // namespace quic
