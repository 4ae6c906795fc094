// Streams and datagrams over real connections on the link simulator: our
// client against our echoing test server with loss and reordering, stream
// limits and credit, resets, server-opened streams, the datagram queue,
// 0-RTT stream data and refused peer input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "quic_linksim_pair.h"

namespace quic {
namespace {

using Delta = QuicTime::Delta;

const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

linksim::DirectionParams Path(double loss, double reorder, uint64_t rate_bps = 20000000, size_t queue = 0) {
  linksim::DirectionParams d;
  d.delay_us = 15000;
  d.rate_bps = rate_bps;
  d.queue_limit_bytes = queue ? queue : rate_bps / 8 * 30 / 1000;
  d.loss = loss;
  d.reorder = reorder;
  d.reorder_extra_us = 4000;
  return d;
}

QuicPeerSession* ClientSession(QuicLinkSimPair& sim, size_t i = 0) { return sim.flow(i).client->session(); }

TEST(StreamSim, EchoIsExactUnderLossAndReorderingWithSmallWindows) {
  ASSERT_TRUE(Cert().ok);
  struct Case {
    const char* name;
    double loss, reorder;
  };
  const Case cases[] = {{"1% loss", 0.01, 0}, {"5% loss", 0.05, 0}, {"reordering", 0, 0.05}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QuicPeerServer::Options so;
    so.stream_window = 16 * 1024;
    so.session_window = 24 * 1024;
    QuicLinkSimPair sim(Path(k.loss, k.reorder), Path(k.loss, k.reorder), 3, Cert().cert.string(),
                        Cert().key.string(), so);
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    QuicPeerClient::Options co;
    co.stream_window = 16 * 1024;
    co.session_window = 24 * 1024;
    sim.AddFlow(co);
    ASSERT_TRUE(sim.RunUntilConfirmed());
    QuicPeerSession* session = ClientSession(sim);
    std::vector<std::pair<QuicStreamId, std::string>> sent;
    for (uint32_t i = 0; i < 3; ++i) {
      std::string data = RandomBytes(300 * 1024, 10 + i);
      const QuicStreamId id = session->OpenStream(data, true);
      ASSERT_NE(id, kInvalidStreamId);
      sent.emplace_back(id, std::move(data));
    }
    const QuicPeerRecord& r = sim.flow(0).client->record();
    auto done = [&] {
      for (auto& [id, data] : sent) {
        auto it = r.streams.find(id);
        if (it == r.streams.end() || it->second.fins == 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(sim.RunUntil(done, Delta::FromSeconds(120))) << r.details;
    for (auto& [id, data] : sent) {
      const QuicPeerStreamRecord& s = r.streams.at(id);
      EXPECT_EQ(s.fins, 1) << "stream " << id;
      EXPECT_TRUE(s.data == data) << "stream " << id << ": " << s.data.size() << " of " << data.size() << " bytes";
      EXPECT_FALSE(s.reset);
    }
    EXPECT_FALSE(r.closed) << r.details;
    if (k.loss > 0) {
      EXPECT_GT(sim.connection(0)->GetStats().packets_lost, 0u);
    }
    // Every stream finished and fully acknowledged: none left open.
    sim.RunFor(Delta::FromSeconds(2));
    EXPECT_EQ(session->GetNumActiveStreams(), 0u);
    EXPECT_EQ(sim.server().last_session()->GetNumActiveStreams(), 0u);
  }
}

TEST(StreamSim, HundredsOfStreamsThroughASmallLimitWithNewCredit) {
  ASSERT_TRUE(Cert().ok);
  QuicPeerServer::Options so;
  so.max_bidi_streams = 4;
  QuicLinkSimPair sim(Path(0.01, 0), Path(0.01, 0), 5, Cert().cert.string(), Cert().key.string(), so);
  ASSERT_TRUE(sim.ok());
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicPeerSession* session = ClientSession(sim);
  const QuicPeerRecord& r = sim.flow(0).client->record();
  const int kStreams = 300;
  int opened = 0;
  auto open_more = [&] {
    while (opened < kStreams && session->OpenStream("stream " + std::to_string(opened), true) != kInvalidStreamId)
      ++opened;
  };
  open_more();
  EXPECT_EQ(opened, 4);
  sim.on_step = open_more;
  auto done = [&] {
    int finished = 0;
    for (auto& [id, s] : r.streams) finished += s.fins;
    return finished == kStreams;
  };
  ASSERT_TRUE(sim.RunUntil(done, Delta::FromSeconds(120))) << r.details << " opened " << opened << [&] {
    std::string o;
    for (auto& [id, st] : r.streams) if (st.fins == 0) o += std::to_string(id) + ":" + std::to_string(st.bytes) + " ";
    o += " server: ";
    for (auto& [id, st] : sim.server().records()[0].streams) if (st.fins == 0) o += std::to_string(id) + ":" + std::to_string(st.bytes) + " ";
    return o;
  }();
  int i = 0;
  for (auto& [id, s] : r.streams) EXPECT_EQ(s.data, "stream " + std::to_string(i++));
  EXPECT_GT(r.can_create_calls, 0);
  EXPECT_EQ(sim.server().records()[0].streams_opened_by_peer, static_cast<uint64_t>(kStreams));
}

TEST(StreamSim, ResetsBothWaysAndServerOpenedStreams) {
  ASSERT_TRUE(Cert().ok);
  QuicLinkSimPair sim(Path(0.02, 0), Path(0.02, 0), 9, Cert().cert.string(), Cert().key.string());
  ASSERT_TRUE(sim.ok());
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicPeerSession* session = ClientSession(sim);
  const QuicPeerRecord& r = sim.flow(0).client->record();
  // The server resets on request.
  const QuicStreamId asked = session->OpenStream("KXCMD reset 77\n", false);
  // We reset a stream in the middle; the echo answers with the same code.
  const QuicStreamId ours = session->OpenStream(RandomBytes(50000, 4), false);
  // The server opens three streams towards us.
  session->OpenStream("KXCMD open 3 5000\n", true);
  ASSERT_TRUE(sim.RunUntil([&] { return r.streams.count(asked) && r.streams.at(asked).reset; },
                           Delta::FromSeconds(20)));
  EXPECT_EQ(r.streams.at(asked).reset_code, 77u);
  ASSERT_TRUE(session->ResetStream(ours, 5));
  const QuicPeerRecord& server = sim.server().records()[0];
  auto server_saw_reset = [&] { return server.streams.count(ours) && server.streams.at(ours).reset; };
  ASSERT_TRUE(sim.RunUntil(server_saw_reset, Delta::FromSeconds(20)));
  EXPECT_EQ(server.streams.at(ours).reset_code, 5u);
  auto served = [&] {
    int n = 0;
    for (QuicStreamId id : {1u, 5u, 9u}) n += r.streams.count(id) && r.streams.at(id).fins == 1;
    return n == 3;
  };
  ASSERT_TRUE(sim.RunUntil(served, Delta::FromSeconds(20))) << [&] {
    std::string o;
    for (auto& [id, st] : r.streams) o += std::to_string(id) + ":" + std::to_string(st.bytes) + "/" + std::to_string(st.fins) + " ";
    o += " server: ";
    for (auto& [id, st] : server.streams) o += std::to_string(id) + ":" + std::to_string(st.bytes) + "/" + std::to_string(st.fins) + " ";
    return o;
  }();
  for (QuicStreamId id : {1u, 5u, 9u}) {
    ASSERT_EQ(r.streams.at(id).data.size(), 5000u);
    EXPECT_EQ(r.streams.at(id).data[0], static_cast<char>('a' + id / 4));
  }
  EXPECT_FALSE(r.closed) << r.details;
  sim.RunFor(Delta::FromSeconds(2));
  EXPECT_EQ(sim.server().last_session()->GetNumActiveStreams(), 0u);
}

TEST(StreamSim, DatagramQueueHoldsWhatTheWindowRefusesAndTooLargeIsRefused) {
  ASSERT_TRUE(Cert().ok);
  QuicPeerServer::Options so;
  so.echo_datagrams = true;
  // A slow link with room to queue: nothing is dropped on the way.
  const size_t queue = 1 << 20;
  QuicLinkSimPair sim(Path(0, 0, 2000000, queue), Path(0, 0, 2000000, queue), 2, Cert().cert.string(),
                      Cert().key.string(), so);
  ASSERT_TRUE(sim.ok());
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicPeerSession* session = ClientSession(sim);
  const QuicPacketLength largest = session->GetCurrentLargestMessagePayload();
  ASSERT_GT(largest, 1000u);
  EXPECT_EQ(session->SendMessage({std::string(largest + 1, 'x')}).status, MESSAGE_STATUS_TOO_LARGE);
  EXPECT_EQ(session->SendOrQueueDatagram(std::string(largest + 1, 'x')).status, MESSAGE_STATUS_TOO_LARGE);
  int blocked = 0;
  for (int i = 0; i < 300; ++i) {
    std::string d(1000, static_cast<char>(i));
    const MessageStatus st = session->SendOrQueueDatagram(d).status;
    ASSERT_TRUE(st == MESSAGE_STATUS_SUCCESS || st == MESSAGE_STATUS_BLOCKED) << st;
    blocked += st == MESSAGE_STATUS_BLOCKED;
  }
  EXPECT_GT(blocked, 0);
  EXPECT_EQ(session->queued_datagrams(), static_cast<size_t>(blocked));
  const QuicPeerRecord& r = sim.flow(0).client->record();
  ASSERT_TRUE(sim.RunUntil([&] { return r.messages_received == 300; }, Delta::FromSeconds(30)))
      << r.messages_received << " echoed";
  EXPECT_EQ(session->queued_datagrams(), 0u);
  EXPECT_EQ(session->expired_datagrams(), 0u);
  EXPECT_EQ(sim.server().records()[0].messages_received, 300u);
}

TEST(StreamSim, ZeroRttStreamDataArrivesOnceAcceptedOrRejected) {
  ASSERT_TRUE(Cert().ok);
  for (auto mode : {QuicPeerServer::Options::EarlyData::kAccept, QuicPeerServer::Options::EarlyData::kReject}) {
    const bool accept = mode == QuicPeerServer::Options::EarlyData::kAccept;
    SCOPED_TRACE(accept ? "accepted" : "rejected");
    QuicPeerServer::Options so;
    so.early_data = mode;
    QuicLinkSimPair sim(Path(0, 0), Path(0, 0), 4, Cert().cert.string(), Cert().key.string(), so);
    ASSERT_TRUE(sim.ok());
    sim.crypto_config()->set_early_data_enabled(true);
    sim.AddFlow();
    ASSERT_TRUE(sim.RunUntilConfirmed());
    ASSERT_TRUE(sim.RunUntil([&] { return sim.flow(0).client->record().tickets_cached > 0; }, Delta::FromSeconds(5)));
    QuicPeerClient::Options co;
    co.send_early_ping = false;
    const size_t second = sim.AddFlow(co);
    QuicPeerClient* client = sim.flow(second).client.get();
    ASSERT_TRUE(client->crypto_stream()->handshaker()->early_data_attempted());
    const std::string data = RandomBytes(20000, 8);
    const QuicStreamId id = client->session()->OpenStream(data, true);
    ASSERT_NE(id, kInvalidStreamId);
    EXPECT_GT(client->session()->GetActiveStream(id)->stream_bytes_written(), 0u) << "nothing sent at 0-RTT";
    const QuicPeerRecord& r = client->record();
    ASSERT_TRUE(sim.RunUntil([&] { return r.streams.count(id) && r.streams.at(id).fins > 0; },
                             Delta::FromSeconds(20)))
        << r.details;
    EXPECT_TRUE(r.streams.at(id).data == data);
    EXPECT_EQ(r.streams.at(id).fins, 1);
    EXPECT_EQ(r.zero_rtt_rejected, accept ? 0 : 1);
    EXPECT_EQ(r.early_data_reason == ssl_early_data_accepted, accept);
    // The server read the stream once: its copy is the data, not twice over.
    EXPECT_TRUE(sim.server().records()[1].streams.at(id).data == data);
  }
}

TEST(StreamSim, RefusedPeerInputClosesWithTheTransportError) {
  ASSERT_TRUE(Cert().ok);
  struct Case {
    const char* name;
    uint64_t wire_error;
    std::function<void(QuicPeerSession*, QuicConnection*)> send;
  };
  const Case cases[] = {
      {"beyond the stream window", 0x3,
       [](QuicPeerSession*, QuicConnection* c) { c->SendStreamData(0, 20000, "x", false, NOT_RETRANSMISSION); }},
      {"stream id above the limit", 0x4,
       [](QuicPeerSession*, QuicConnection* c) { c->SendStreamData(4 * 200, 0, "x", false, NOT_RETRANSMISSION); }},
      {"the server's send-only stream", 0x5,
       [](QuicPeerSession*, QuicConnection* c) { c->SendStreamData(3, 0, "x", false, NOT_RETRANSMISSION); }},
      {"final size changed", 0x6,
       [](QuicPeerSession* s, QuicConnection* c) {
         const QuicStreamId id = s->OpenStream("abc", true);
         c->SendStreamData(id, 0, "ab", true, NOT_RETRANSMISSION);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QuicPeerServer::Options so;
    so.stream_window = 16 * 1024;
    so.max_bidi_streams = 10;
    QuicLinkSimPair sim(Path(0, 0), Path(0, 0), 6, Cert().cert.string(), Cert().key.string(), so);
    ASSERT_TRUE(sim.ok());
    sim.AddFlow();
    ASSERT_TRUE(sim.RunUntilConfirmed());
    k.send(ClientSession(sim), sim.connection(0));
    const QuicPeerRecord& r = sim.flow(0).client->record();
    ASSERT_TRUE(sim.RunUntil([&] { return r.closed; }, Delta::FromSeconds(5)));
    EXPECT_EQ(r.source, ConnectionCloseSource::FROM_PEER);
    EXPECT_EQ(r.wire_error, k.wire_error) << r.details;
    EXPECT_FALSE(r.details.empty());
  }
}

}  // namespace
}  // namespace quic
