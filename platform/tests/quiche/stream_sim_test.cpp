// Streams and datagrams over real connections on the link simulator: our
// client against our echoing test server with loss and reordering, stream
// limits and credit, resets, server-opened streams, the datagram queue,
// 0-RTT stream data and refused peer input.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quic_linksim_pair.h"
#include "timed_records.h"

namespace quic {
namespace {

using Delta = QuicTime::Delta;

// One certificate is built on the first call and shared by the tests that follow. Building it can
// fail, which is why each test checks ok before using the strings.
const SimCertificate& StreamSimCert() {
  static SimCertificate c;
  return c;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Describes one direction of the link; two of them at 15 ms each make a 30 ms round trip. A queue
// of 0 means a derived limit of 30 ms worth of bytes at the given rate: 20000000 / 8 * 30 / 1000 =
// 75000 bytes by default.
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

// The session belongs to the flow's client inside the simulator, so the pointer is only borrowed
// and must not be used after the simulator is gone.
QuicPeerSession* ClientSession(QuicLinkSimPair& sim, size_t i = 0) { return sim.flow(i).client->session(); }

TEST(StreamSim, EchoIsExactUnderLossAndReorderingWithSmallWindows) {
  ASSERT_TRUE(StreamSimCert().ok);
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
    QuicLinkSimPair sim(Path(k.loss, k.reorder), Path(k.loss, k.reorder), 3, StreamSimCert().cert.string(),
                        StreamSimCert().key.string(), so);
    ASSERT_TRUE(sim.ok()) << sim.init_error();
    QuicPeerClient::Options co;
    // Both ends get the same small windows, because the echo sends as much back as went out. Three
    // streams of 300 KiB pass through a session window of 24 KiB, so the transfer can finish only
    // if window updates keep coming. The session window is also below the 48 KiB the three stream
    // windows add up to, which makes the streams share it.
    co.stream_window = 16 * 1024;
    co.session_window = 24 * 1024;
    sim.AddFlow(co);
    ASSERT_TRUE(sim.RunUntilConfirmed());
    QuicPeerSession* session = ClientSession(sim);
    // The originals are kept by stream id, since the echoes are compared with them byte for byte
    // at the end.
    std::vector<std::pair<QuicStreamId, std::string>> sent;
    for (uint32_t i = 0; i < 3; ++i) {
      std::string data = RandomBytes(300 * 1024, 10 + i);
      const QuicStreamId id = session->OpenStream(data, true);
      ASSERT_NE(id, kInvalidStreamId);
      sent.emplace_back(id, std::move(data));
    }
    // A reference to the live record: the predicate below sees it change while the simulator runs.
    const QuicPeerRecord& r = sim.flow(0).client->record();
    auto done = [&] {
      for (auto& [id, data] : sent) {
        // A stream has no entry in the record until something has arrived for it, so a missing
        // entry counts as unfinished.
        auto it = r.streams.find(id);
        if (it == r.streams.end() || it->second.fins == 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(sim.RunUntil(done, Delta::FromSeconds(120))) << r.details;
    for (auto& [id, data] : sent) {
      const QuicPeerStreamRecord& s = r.streams.at(id);
      EXPECT_EQ(s.fins, 1) << "stream " << id;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 300 KiB; the
      // message gives the sizes instead.
      EXPECT_TRUE(s.data == data) << "stream " << id << ": " << s.data.size() << " of " << data.size() << " bytes";
      EXPECT_FALSE(s.reset);
    }
    EXPECT_FALSE(r.closed) << r.details;
    // This guards the test itself: if the simulated loss had hit nothing, the recovery path would
    // not have been exercised. The reordering case drops no packets on purpose and is left out.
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
  ASSERT_TRUE(StreamSimCert().ok);
  QuicPeerServer::Options so;
  // With only 4 streams allowed at a time, 300 streams need the server to hand out new credit
  // again and again as old streams finish.
  so.max_bidi_streams = 4;
  QuicLinkSimPair sim(Path(0.01, 0), Path(0.01, 0), 5, StreamSimCert().cert.string(), StreamSimCert().key.string(), so);
  ASSERT_TRUE(sim.ok());
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicPeerSession* session = ClientSession(sim);
  const QuicPeerRecord& r = sim.flow(0).client->record();
  const int kStreams = 300;
  int opened = 0;
  auto open_more = [&] {
    // The counter moves only when a stream was really opened. A refused attempt uses the same text
    // again on the next call, so the numbers in the texts have no holes.
    while (opened < kStreams && session->OpenStream("stream " + std::to_string(opened), true) != kInvalidStreamId)
      ++opened;
  };
  open_more();
  // The first call stops exactly at the server's limit, before new credit can have come.
  EXPECT_EQ(opened, 4);
  // From here the simulator retries after its steps, which picks up credit as it arrives. The
  // lambda works on this test's own locals by reference.
  sim.on_step = open_more;
  auto done = [&] {
    int finished = 0;
    for (auto& [id, s] : r.streams) finished += s.fins;
    return finished == kStreams;
  };
  // The message after the assertion is only evaluated on failure. It lists the streams without a
  // fin as id:bytes, first as the client saw them and then as the server did, to show on which
  // side one got stuck.
  ASSERT_TRUE(sim.RunUntil(done, Delta::FromSeconds(120))) << r.details << " opened " << opened << [&] {
    std::string o;
    for (auto& [id, st] : r.streams) if (st.fins == 0) o += std::to_string(id) + ":" + std::to_string(st.bytes) + " ";
    o += " server: ";
    for (auto& [id, st] : sim.server().records()[0].streams) if (st.fins == 0) o += std::to_string(id) + ":" + std::to_string(st.bytes) + " ";
    return o;
  }();
  int i = 0;
  // This depends on the record being iterated in the order the streams were opened: the first
  // entry must hold "stream 0", the next "stream 1" and so on.
  for (auto& [id, s] : r.streams) EXPECT_EQ(s.data, "stream " + std::to_string(i++));
  EXPECT_GT(r.can_create_calls, 0);
  EXPECT_EQ(sim.server().records()[0].streams_opened_by_peer, static_cast<uint64_t>(kStreams));
}

TEST(StreamSim, ResetsBothWaysAndServerOpenedStreams) {
  ASSERT_TRUE(StreamSimCert().ok);
  QuicLinkSimPair sim(Path(0.02, 0), Path(0.02, 0), 9, StreamSimCert().cert.string(), StreamSimCert().key.string());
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
  // The count test has to come first in the predicate, because at() throws for a stream that has
  // no entry yet.
  ASSERT_TRUE(sim.RunUntil([&] { return r.streams.count(asked) && r.streams.at(asked).reset; },
                           Delta::FromSeconds(20)));
  // The code is the number from the text of the command, so it also shows that the server read the
  // request correctly.
  EXPECT_EQ(r.streams.at(asked).reset_code, 77u);
  // The stream was opened without a fin, so our sending side is still open and there is something
  // left to reset.
  ASSERT_TRUE(session->ResetStream(ours, 5));
  const QuicPeerRecord& server = sim.server().records()[0];
  auto server_saw_reset = [&] { return server.streams.count(ours) && server.streams.at(ours).reset; };
  ASSERT_TRUE(sim.RunUntil(server_saw_reset, Delta::FromSeconds(20)));
  EXPECT_EQ(server.streams.at(ours).reset_code, 5u);
  auto served = [&] {
    int n = 0;
    // Stream ids opened by a server for both directions are 1, 5, 9 and so on in steps of 4, so
    // these are its first three.
    for (QuicStreamId id : {1u, 5u, 9u}) n += r.streams.count(id) && r.streams.at(id).fins == 1;
    return n == 3;
  };
  // On failure this prints id:bytes/fins for both ends, which tells a stream that was not opened
  // from one that stalled halfway.
  ASSERT_TRUE(sim.RunUntil(served, Delta::FromSeconds(20))) << [&] {
    std::string o;
    for (auto& [id, st] : r.streams) o += std::to_string(id) + ":" + std::to_string(st.bytes) + "/" + std::to_string(st.fins) + " ";
    o += " server: ";
    for (auto& [id, st] : server.streams) o += std::to_string(id) + ":" + std::to_string(st.bytes) + "/" + std::to_string(st.fins) + " ";
    return o;
  }();
  for (QuicStreamId id : {1u, 5u, 9u}) {
    ASSERT_EQ(r.streams.at(id).data.size(), 5000u);
    // Each server stream is filled with its own letter, so data mixed up between streams would
    // show: 1 / 4 = 0 gives 'a', 5 / 4 = 1 gives 'b' and 9 / 4 = 2 gives 'c'.
    EXPECT_EQ(r.streams.at(id).data[0], static_cast<char>('a' + id / 4));
  }
  EXPECT_FALSE(r.closed) << r.details;
  sim.RunFor(Delta::FromSeconds(2));
  // The extra two seconds let the last acks through. Streams that were reset must leave the active
  // count just like those that finished normally.
  EXPECT_EQ(sim.server().last_session()->GetNumActiveStreams(), 0u);
}

TEST(StreamSim, DatagramQueueHoldsWhatTheWindowRefusesAndTooLargeIsRefused) {
  ASSERT_TRUE(StreamSimCert().ok);
  QuicPeerServer::Options so;
  so.echo_datagrams = true;
  // A slow link with room to queue: nothing is dropped on the way.
  const size_t queue = 1 << 20;
  // At 2 Mbit/s the derived queue would hold 30 ms, or 7500 bytes, and a burst would overflow it.
  // 1 MiB has room for the whole 300000 bytes, so a missing echo cannot be blamed on the link.
  QuicLinkSimPair sim(Path(0, 0, 2000000, queue), Path(0, 0, 2000000, queue), 2, StreamSimCert().cert.string(),
                      StreamSimCert().key.string(), so);
  ASSERT_TRUE(sim.ok());
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicPeerSession* session = ClientSession(sim);
  const QuicPacketLength largest = session->GetCurrentLargestMessagePayload();
  // The loop below sends datagrams of 1000 bytes, which must fit for its status checks to make
  // sense.
  ASSERT_GT(largest, 1000u);
  EXPECT_EQ(session->SendMessage({std::string(largest + 1, 'x')}).status, MESSAGE_STATUS_TOO_LARGE);
  // The queueing call must refuse an oversized datagram as well and not keep it. The later
  // comparison of queue length with the blocked count would notice an extra entry.
  EXPECT_EQ(session->SendOrQueueDatagram(std::string(largest + 1, 'x')).status, MESSAGE_STATUS_TOO_LARGE);
  int blocked = 0;
  // The simulator does not run during this loop, so no acks come in and the congestion window
  // fills up. From then on datagrams are reported as blocked, which here means queued and not
  // lost.
  for (int i = 0; i < 300; ++i) {
    std::string d(1000, static_cast<char>(i));
    const MessageStatus st = session->SendOrQueueDatagram(d).status;
    ASSERT_TRUE(st == MESSAGE_STATUS_SUCCESS || st == MESSAGE_STATUS_BLOCKED) << st;
    blocked += st == MESSAGE_STATUS_BLOCKED;
  }
  EXPECT_GT(blocked, 0);
  // Each blocked result must stand for exactly one waiting datagram.
  EXPECT_EQ(session->queued_datagrams(), static_cast<size_t>(blocked));
  const QuicPeerRecord& r = sim.flow(0).client->record();
  // Sending the 300000 bytes takes about 1.2 s at this rate, well inside the limit of 30 s.
  // Reaching 300 needs the queue to drain by itself, as the test makes no further send calls.
  ASSERT_TRUE(sim.RunUntil([&] { return r.messages_received == 300; }, Delta::FromSeconds(30)))
      << r.messages_received << " echoed";
  EXPECT_EQ(session->queued_datagrams(), 0u);
  // An empty queue alone could also mean that datagrams timed out, so expiry is ruled out
  // separately.
  EXPECT_EQ(session->expired_datagrams(), 0u);
  EXPECT_EQ(sim.server().records()[0].messages_received, 300u);
}

TEST(StreamSim, ZeroRttStreamDataArrivesOnceAcceptedOrRejected) {
  ASSERT_TRUE(StreamSimCert().ok);
  for (auto mode : {QuicPeerServer::Options::EarlyData::kAccept, QuicPeerServer::Options::EarlyData::kReject}) {
    const bool accept = mode == QuicPeerServer::Options::EarlyData::kAccept;
    SCOPED_TRACE(accept ? "accepted" : "rejected");
    QuicPeerServer::Options so;
    so.early_data = mode;
    QuicLinkSimPair sim(Path(0, 0), Path(0, 0), 4, StreamSimCert().cert.string(), StreamSimCert().key.string(), so);
    ASSERT_TRUE(sim.ok());
    sim.crypto_config()->set_early_data_enabled(true);
    sim.AddFlow();
    ASSERT_TRUE(sim.RunUntilConfirmed());
    // The session ticket arrives only after the handshake, and without it the second connection
    // would have nothing to resume from.
    ASSERT_TRUE(sim.RunUntil([&] { return sim.flow(0).client->record().tickets_cached > 0; }, Delta::FromSeconds(5)));
    QuicPeerClient::Options co;
    co.send_early_ping = false;
    // The second flow shares the client's crypto config with the first and so finds the cached
    // ticket there.
    const size_t second = sim.AddFlow(co);
    QuicPeerClient* client = sim.flow(second).client.get();
    ASSERT_TRUE(client->crypto_stream()->handshaker()->early_data_attempted());
    const std::string data = RandomBytes(20000, 8);
    const QuicStreamId id = client->session()->OpenStream(data, true);
    ASSERT_NE(id, kInvalidStreamId);
    // The test has not run the simulator since adding this flow, so the server cannot have
    // answered yet. Bytes written by now must have gone out as early data.
    EXPECT_GT(client->session()->GetActiveStream(id)->stream_bytes_written(), 0u) << "nothing sent at 0-RTT";
    const QuicPeerRecord& r = client->record();
    ASSERT_TRUE(sim.RunUntil([&] { return r.streams.count(id) && r.streams.at(id).fins > 0; },
                             Delta::FromSeconds(20)))
        << r.details;
    // When early data is rejected, the client has to send the same bytes again under the new keys.
    // The echo must be complete and exact in both modes.
    EXPECT_TRUE(r.streams.at(id).data == data);
    EXPECT_EQ(r.streams.at(id).fins, 1);
    EXPECT_EQ(r.zero_rtt_rejected, accept ? 0 : 1);
    EXPECT_EQ(r.early_data_reason == ssl_early_data_accepted, accept);
    // The server read the stream once: its copy is the data, not twice over.
    EXPECT_TRUE(sim.server().records()[1].streams.at(id).data == data);
  }
}

TEST(StreamSim, RefusedPeerInputClosesWithTheTransportError) {
  ASSERT_TRUE(StreamSimCert().ok);
  struct Case {
    const char* name;
    // The code expected in the server's CONNECTION_CLOSE, as numbered by the QUIC transport
    // standard, not the library's internal error.
    uint64_t wire_error;
    std::function<void(QuicPeerSession*, QuicConnection*)> send;
  };
  // The values follow from the limits set below. Offset 20000 is past the 16384-byte stream
  // window. With 10 streams allowed, the client's ids run 0, 4, up to 36, so 800 is far above.
  // Stream 3 is the first one-way stream a server can open, on which a client may not send. The
  // frames go straight through the connection, so the session does not have to agree to them.
  const Case cases[] = {
      {"beyond the stream window", 0x3,
       [](QuicPeerSession*, QuicConnection* c) { c->SendStreamData(0, 20000, "x", false, NOT_RETRANSMISSION); }},
      {"stream id above the limit", 0x4,
       [](QuicPeerSession*, QuicConnection* c) { c->SendStreamData(4 * 200, 0, "x", false, NOT_RETRANSMISSION); }},
      {"the server's send-only stream", 0x5,
       [](QuicPeerSession*, QuicConnection* c) { c->SendStreamData(3, 0, "x", false, NOT_RETRANSMISSION); }},
      {"final size changed", 0x6,
       [](QuicPeerSession* s, QuicConnection* c) {
         // The session first sends "abc" with a fin, fixing the final size at 3. The second frame
         // then claims a fin at 2.
         const QuicStreamId id = s->OpenStream("abc", true);
         c->SendStreamData(id, 0, "ab", true, NOT_RETRANSMISSION);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QuicPeerServer::Options so;
    so.stream_window = 16 * 1024;
    so.max_bidi_streams = 10;
    QuicLinkSimPair sim(Path(0, 0), Path(0, 0), 6, StreamSimCert().cert.string(), StreamSimCert().key.string(), so);
    ASSERT_TRUE(sim.ok());
    sim.AddFlow();
    ASSERT_TRUE(sim.RunUntilConfirmed());
    k.send(ClientSession(sim), sim.connection(0));
    const QuicPeerRecord& r = sim.flow(0).client->record();
    ASSERT_TRUE(sim.RunUntil([&] { return r.closed; }, Delta::FromSeconds(5)));
    // The close must come from the server. If the client had stopped its own bad frame, the source
    // would differ and the server's check would not have been tested.
    EXPECT_EQ(r.source, ConnectionCloseSource::FROM_PEER);
    EXPECT_EQ(r.wire_error, k.wire_error) << r.details;
    EXPECT_FALSE(r.details.empty());
  }
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

// Builds one record: 4 bytes of magic, a 4-byte payload length, an 8-byte id and an 8-byte send
// time, then the payload. The header comes to 24 bytes.
std::string TimedRecordBytes(uint64_t id, uint64_t send_us, const std::string& payload) {
  std::string b = "BXT1";
  // Writes the low n bytes of v, lowest first, whatever the byte order of the host: le(1000, 4)
  // gives e8 03 00 00.
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(payload.size(), 4);
  le(id, 8);
  le(send_us, 8);
  return b + payload;
}

TEST(TimedRecords, ReaderFindsWholeRecordsInAnySplit) {
  std::string stream;
  // Length 0 makes a record that is complete with its header alone, and 70000 makes one that spans
  // many pieces even at 1500 bytes each.
  const size_t lengths[] = {0, 1, 1000, 23, 70000};
  for (size_t i = 0; i < std::size(lengths); ++i)
    stream += TimedRecordBytes(i + 1, 1000000 * (i + 1) + 7, std::string(lengths[i], static_cast<char>('a' + i)));
  // One byte at a time cuts at every possible place, 5 drifts across the field borders, 24 equals
  // the header size, and the last size delivers all five records in one call.
  for (size_t piece : {size_t{1}, size_t{5}, size_t{24}, size_t{1500}, stream.size()}) {
    SCOPED_TRACE(piece);
    TimedRecordReader reader;
    std::vector<TimedRecord> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t before = got.size();
      ASSERT_TRUE(reader.Feed(std::string_view(stream).substr(at, piece), &got));
      // A record shows only once its last byte is in.
      for (size_t k = before; k < got.size(); ++k) {
        // Adds up header and payload of the records up to this one; ids start at 1, so id - 1 is
        // its index. Record 2 ends at 24 + 0 + 24 + 1 = 49, so with pieces of 24 it may appear
        // only in the third call, when 72 bytes are in.
        size_t end = 0;
        for (size_t j = 0; j <= got[k].id - 1; ++j) end += TimedRecordReader::kHeaderBytes + lengths[j];
        EXPECT_LE(end, at + piece);
      }
    }
    ASSERT_EQ(got.size(), std::size(lengths));
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, i + 1);
      EXPECT_EQ(got[i].send_us, 1000000 * (i + 1) + 7);
      EXPECT_EQ(got[i].length, lengths[i]);
    }
  }
  // The line puts the fields in another order than the struct: stream, length, the time passed as
  // last argument, then id and send time.
  EXPECT_EQ(TimedRecordLine(8, {3, 42, 1000}, 99), "s 8 1000 99 3 42");

  // Bad streams stop at once and report nothing more.
  struct Bad {
    const char* name;
    std::string bytes;
  };
  std::string too_long = TimedRecordBytes(1, 2, "");
  // Bytes 4 to 7 hold the length, lowest first, so byte 7 is the top one and the length becomes
  // 0x7f000000.
  too_long[7] = 0x7f;  // a length of about 2 GiB
  // The 20 zero bytes complete a 24-byte header, so this row fails on its magic and not for lack
  // of data. In the next row the second byte after the good record already differs from the magic.
  const Bad bad[] = {{"second record without magic", TimedRecordBytes(1, 2, "x") + "BXT2" + std::string(20, 0)},
                     {"cut magic", TimedRecordBytes(1, 2, "x") + "BQ"},
                     {"too long", too_long}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    TimedRecordReader reader;
    std::vector<TimedRecord> got;
    // A valid record follows the bad bytes in the same call. The reader must not search ahead for
    // the next magic and pick it up.
    EXPECT_FALSE(reader.Feed(b.bytes + TimedRecordBytes(5, 6, "y"), &got));
    EXPECT_TRUE(reader.broken());
    // Two rows begin with a good record, which may still be reported; the third has none.
    EXPECT_LE(got.size(), 1u);
    EXPECT_FALSE(reader.Feed(TimedRecordBytes(7, 8, "z"), &got));
    // Ids 5 and 7 come after the break, so seeing either would mean that the reader had started
    // again.
    for (const TimedRecord& r : got) EXPECT_EQ(r.id, 1u);
  }
  bool decided = false;
  // A false result has two meanings, told apart by decided: "BX" could still become the magic and
  // needs more bytes, while "BXQ" is ruled out after three.
  EXPECT_FALSE(IsTimedStreamHead("BX", &decided));
  EXPECT_FALSE(decided);
  EXPECT_TRUE(IsTimedStreamHead("BXT1", &decided));
  EXPECT_TRUE(decided);
  EXPECT_FALSE(IsTimedStreamHead("BXQ", &decided));
  EXPECT_TRUE(decided);
}

TEST(TimedRecords, PeerReportsThemUnderLossAndEchoesNothing) {
  ASSERT_TRUE(StreamSimCert().ok);
  QuicPeerServer::Options so;
  so.echo_streams = true;
  QuicLinkSimPair sim(Path(0.03, 0.02), Path(0.03, 0), 12, StreamSimCert().cert.string(), StreamSimCert().key.string(), so);
  ASSERT_TRUE(sim.ok()) << sim.init_error();
  std::vector<std::pair<QuicStreamId, TimedRecord>> seen;
  sim.server().on_timed_record = [&](size_t, QuicStreamId id, const TimedRecord& r) { seen.push_back({id, r}); };
  std::vector<std::string> lines;
  sim.server().on_line = [&](const std::string& l) { lines.push_back(l); };
  sim.AddFlow();
  ASSERT_TRUE(sim.RunUntilConfirmed());
  QuicPeerSession* session = ClientSession(sim);
  std::string timed;
  // Each record has its own id, send time and payload, 40 * 1024 = 40960 bytes in total, so the
  // stream spans many packets and some are likely to be lost.
  for (uint64_t i = 0; i < 40; ++i) timed += TimedRecordBytes(i, 5000000 + i * 10000, RandomBytes(1000, static_cast<uint32_t>(i)));
  // The stream is left without a fin, so the records must be reported as they complete and not
  // when the stream ends.
  const QuicStreamId timed_id = session->OpenStream(timed, false);
  // Close to the magic, but not it: an ordinary echo.
  const QuicStreamId plain_id = session->OpenStream("BXT2 plain bytes", true);
  // The good record at the front must still be reported before the text behind it breaks the
  // stream.
  const QuicStreamId broken_id = session->OpenStream(TimedRecordBytes(100, 1, "ok") + "garbage, not a record", false);
  const QuicPeerRecord& c = sim.flow(0).client->record();
  auto done = [&] {
    // 41 is the 40 records of the timed stream plus the one good record of the broken stream.
    return seen.size() >= 41 && c.streams.count(plain_id) && c.streams.at(plain_id).fins == 1;
  };
  ASSERT_TRUE(sim.RunUntil(done, Delta::FromSeconds(30))) << seen.size();
  // The checks below include things that must not happen, so a wrong echo or a second report gets
  // another second to show up.
  sim.RunFor(Delta::FromSeconds(1));
  std::vector<uint64_t> ids;
  for (auto& [stream, r] : seen) {
    if (stream != timed_id) continue;
    ids.push_back(r.id);
    EXPECT_EQ(r.send_us, 5000000 + r.id * 10000);
    EXPECT_EQ(r.length, 1000u);
  }
  std::vector<uint64_t> want(40);
  for (uint64_t i = 0; i < 40; ++i) want[i] = i;
  // Comparing the whole list checks order as well as completeness: lost packets may delay records
  // but must not reorder, drop or repeat them.
  EXPECT_EQ(ids, want);
  ASSERT_EQ(seen.back().first, broken_id);
  EXPECT_EQ(seen.back().second.id, 100u);
  EXPECT_EQ(c.streams.at(plain_id).data, "BXT2 plain bytes");
  // A stream without an echo may have no entry in the client's record, and that counts as 0 bytes
  // here.
  EXPECT_EQ(c.streams.count(timed_id) ? c.streams.at(timed_id).bytes : 0u, 0u) << "a timed stream is not echoed";
  EXPECT_EQ(c.streams.count(broken_id) ? c.streams.at(broken_id).bytes : 0u, 0u);
  const std::string broken_line = "timed stream " + std::to_string(broken_id) + " broken";
  // rfind with position 0 tests only whether the line begins with the text. The break must be
  // reported once, however many bytes follow it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(broken_line, 0) == 0; }), 1);
}

}  // namespace
}  // namespace quic
