// The connection core between our client and our test server in one
// process: handshake to confirmation, resumption and 0-RTT, closes, time-
// outs, loss of the server's first flight, Retry and version negotiation,
// transport-parameter checks, and a key update followed by the peer.
#include <gtest/gtest.h>

#include <cstring>

#include <optional>

#include <cerrno>

#include "connection_fixture.h"
#include "quic/core/crypto/crypto_utils.h"

namespace quic {
namespace {

using test::KitPair;

// The top bit of the first byte marks a long header; an empty datagram counts as not long.
bool IsLongHeader(const std::string& d) { return !d.empty() && (static_cast<uint8_t>(d[0]) & 0x80); }
// Needs a non-empty long-header datagram. Bits 4 and 5 hold the type in QUIC version 1 and are not
// masked by header protection: 0xf0 gives 15 & 3 = 3, a Retry.
int LongType(const std::string& d) { return (static_cast<uint8_t>(d[0]) >> 4) & 3; }  // 0 Initial, 2 Handshake

// Runs one full handshake with different settings on each side, then compares what each end
// recorded about the other. The differing values, such as 1200 and 1350, would expose a side that
// reported its own parameters as the peer's.
TEST(QuicConnection, HandshakeReachesConfirmationWithParametersAndTicket) {
  QuicPeerServer::Options so;
  so.connection_options = {MakeQuicTag('B', 'B', 'R', '2')};
  so.max_datagram_frame_size = 1200;
  KitPair pair(so);
  QuicPeerClient::Options co;
  co.connection_options = {MakeQuicTag('T', 'B', 'B', 'R'), MakeQuicTag('1', 'R', 'T', 'T')};
  co.max_datagram_frame_size = 1350;
  co.stream_window = 256 * 1024;
  co.session_window = 1024 * 1024;
  ASSERT_TRUE(pair.Connect(co));
  ASSERT_TRUE(pair.RunUntilConfirmed());

  // A reference, not a copy, so the ticket count checked near the end reflects what happened after
  // confirmation. It holds as long as this client isn't replaced.
  const QuicPeerRecord& c = pair.client->record();
  const QuicPeerRecord& s = pair.server.records().back();
  EXPECT_EQ(c.alpn, "h3");
  EXPECT_EQ(c.suite, s.suite);
  // Two unset suites would also be equal, so zero is ruled out separately.
  EXPECT_NE(c.suite, 0);
  EXPECT_EQ(pair.verifier->calls, 1);
  // Parameters arrive as sent, both ways.
  ASSERT_TRUE(s.peer_params && c.peer_params);
  EXPECT_EQ(s.peer_params->connection_options, co.connection_options);
  EXPECT_EQ(s.peer_params->max_datagram_frame_size, 1350u);
  // The parameter is named from its sender's view: "local" covers streams the client opens, and
  // the value is the client's stream window of 262,144 bytes.
  EXPECT_EQ(s.peer_params->initial_max_stream_data_bidi_local, 256u * 1024);
  EXPECT_EQ(s.peer_params->initial_max_data, 1024u * 1024);
  EXPECT_EQ(c.peer_params->connection_options, so.connection_options);
  EXPECT_EQ(c.peer_params->max_datagram_frame_size, 1200u);
  EXPECT_EQ(c.peer_params->max_udp_payload_size, 1472u);
  // The server's id replaced the client's made-up one.
  EXPECT_EQ(pair.client->connection()->server_connection_id(), pair.server.last_connection()->server_connection_id());
  // Without this, the equality above could also hold if both ends had simply kept the id the
  // client picked for its first packet.
  EXPECT_NE(pair.client->connection()->server_connection_id(),
            pair.client->connection()->original_destination_connection_id());

  // Datagram sizes: the client's first at least 1,200 bytes, none above
  // 1,452; the server's first flight coalesces Initial and Handshake.
  ASSERT_FALSE(pair.to_server.sent.empty());
  EXPECT_GE(pair.to_server.sent[0].size(), 1200u);
  for (const auto* link : {&pair.to_server, &pair.to_client})
    for (const std::string& d : link->sent) EXPECT_LE(d.size(), kMaxOutgoingPacketSize);
  EXPECT_GT(pair.server.last_connection()->GetStats().coalesced_packets_sent, 0u);
  EXPECT_GT(pair.client->connection()->GetStats().srtt_us, 0);

  // The ticket reaches the cache once the 1-RTT CRYPTO data is read.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.cache->adds > 0; }, QuicTime::Delta::FromSeconds(1)));
  EXPECT_GE(c.tickets_cached, 1);
  // Both sides dropped their handshake keys.
  EXPECT_FALSE(pair.client->connection()->framer().HasEncrypterOfEncryptionLevel(ENCRYPTION_HANDSHAKE));
  EXPECT_FALSE(pair.server.last_connection()->framer().HasEncrypterOfEncryptionLevel(ENCRYPTION_INITIAL));
}

// Makes two connections on one pair: the first earns a ticket, the second resumes with it and
// offers 0-RTT. Each round builds a new pair, so the cache, the counters and the server's policy
// start afresh.
TEST(QuicConnection, ResumptionWithZeroRttAcceptedAndRefused) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "server refuses 0-RTT" : "server accepts 0-RTT");
    QuicPeerServer::Options so;
    so.early_data = refuse ? QuicPeerServer::Options::EarlyData::kReject : QuicPeerServer::Options::EarlyData::kAccept;
    KitPair pair(so);
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    // Confirmation can come before the ticket does. Connecting again without this wait could lead
    // to a full handshake and leave nothing to resume.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.cache->adds > 0; }, QuicTime::Delta::FromSeconds(1)));
    pair.client->connection()->CloseConnection(QUIC_NO_ERROR, "done", SEND_CONNECTION_CLOSE_PACKET);
    // Gives the server time to process the close, so the old connection is out of the way before
    // the next one starts from the same client address.
    pair.RunUntil([&] { return pair.server.open_connections() == 0; }, QuicTime::Delta::FromSeconds(1));

    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    const QuicPeerRecord& c = pair.client->record();
    // The newest record, so this now describes the second connection.
    const QuicPeerRecord& s = pair.server.records().back();
    // Resumption itself succeeds in both rounds; refusing early data doesn't force a full
    // handshake.
    EXPECT_TRUE(c.resumed);
    EXPECT_TRUE(s.resumed);
    // Checked again on resumption (and once more after a refused 0-RTT).
    EXPECT_GE(pair.verifier->calls, 2);
    if (!refuse) {
      EXPECT_EQ(c.early_data_reason, 2);
      EXPECT_EQ(s.early_data_reason, 2);
      EXPECT_EQ(c.zero_rtt_rejected, 0);
    } else {
      EXPECT_NE(c.early_data_reason, 2);
      EXPECT_EQ(c.zero_rtt_rejected, 1);
      EXPECT_EQ(pair.cache->drops, 1);
    }
  }
}

// Checks that an earlier acceptance doesn't carry over: the verifier refuses a first handshake,
// accepts a second, then refuses the resumption of that second one.
TEST(QuicConnection, RefusingVerifierFailsFullAndResumedHandshakes) {
  KitPair pair;
  pair.verifier->accept = false;
  // With 0-RTT offered the chain is checked before the first flight leaves.
  pair.Connect();
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().closed; }));
  // QUIC carries a TLS alert as 0x100 plus the alert number, so this is 0x12a, alert 42,
  // bad_certificate.
  EXPECT_EQ(pair.client->record().wire_error, 0x100u + 42);
  EXPECT_EQ(pair.client->record().source, ConnectionCloseSource::FROM_SELF);
  // The server has a record by now, because the client could refuse the certificate only after the
  // server had answered its first packet.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.server.records().back().closed; }));
  EXPECT_EQ(pair.server.records().back().source, ConnectionCloseSource::FROM_PEER);
  EXPECT_EQ(pair.server.records().back().wire_error, 0x100u + 42);

  // Resumption: the chain is checked again and refused again.
  pair.verifier->accept = true;
  // The same pair is used on purpose: its cache must hold a ticket from this accepted handshake
  // for the next attempt to resume.
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  ASSERT_TRUE(pair.RunUntil([&] { return pair.cache->adds > 0; }, QuicTime::Delta::FromSeconds(1)));
  pair.verifier->accept = false;
  // With 0-RTT offered the chain is checked before the first flight leaves.
  pair.Connect();
  // The result of Connect above is not asserted, since the refusal may already happen inside that
  // call. The closed record is what counts, and the condition is tested before any event is run.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().closed; }));
  EXPECT_EQ(pair.client->record().wire_error, 0x100u + 42);
  EXPECT_FALSE(pair.client->record().handshake_complete);
}

TEST(QuicConnection, CloseBehavioursAndIdleTimeout) {
  // Behaviour 2: the peer hears the close and its code.
  {
    KitPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    pair.client->connection()->CloseConnection(QUIC_PEER_GOING_AWAY, "leaving", SEND_CONNECTION_CLOSE_PACKET);
    // Closing takes effect within the call: the client's state and record are checked before the
    // clock has moved, while the server learns of it one link delay later.
    EXPECT_FALSE(pair.client->connection()->connected());
    EXPECT_EQ(pair.client->record().source, ConnectionCloseSource::FROM_SELF);
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server.records().back().closed; }, QuicTime::Delta::FromSeconds(1)));
    const QuicPeerRecord& s = pair.server.records().back();
    EXPECT_EQ(s.source, ConnectionCloseSource::FROM_PEER);
    EXPECT_EQ(s.error, QUIC_PEER_GOING_AWAY);
    // The text travels in the close frame along with the code. A substring search leaves room for
    // anything added around it.
    EXPECT_NE(s.details.find("leaving"), std::string::npos);
  }
  // Behaviour 0: nothing goes out; the server ends at its idle time-out,
  // silently, on its own.
  {
    KitPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    // A condition that is never true lets the pair run for up to 200 ms, so outstanding
    // acknowledgements and the ticket are out of the way before datagrams are counted.
    pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(200));
    size_t sent = pair.to_server.sent.size();
    QuicTime closed_at = pair.clock.Now();
    pair.client->connection()->CloseConnection(QUIC_NO_ERROR, "quiet", SILENT_CLOSE);
    // A close packet would be written during the call, so an unchanged count right here shows that
    // none was sent.
    EXPECT_EQ(pair.to_server.sent.size(), sent);
    size_t server_sent = pair.to_client.sent.size();
    // The default limit of 20 seconds would give up before the server's idle period is over.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server.records().back().closed; }, QuicTime::Delta::FromSeconds(60)));
    const QuicPeerRecord& s = pair.server.records().back();
    EXPECT_EQ(s.error, QUIC_NETWORK_IDLE_TIMEOUT);
    EXPECT_EQ(s.source, ConnectionCloseSource::FROM_SELF);
    // The idle period runs from the server's last activity, which may lie slightly before
    // closed_at, so this is a lower bound and not an exact time.
    EXPECT_GE(pair.clock.Now() - closed_at, QuicTime::Delta::FromSeconds(29));
    EXPECT_EQ(pair.to_client.sent.size(), server_sent) << "an idle close sends nothing";
  }
}

// A failing write must close the connection locally, with the system's error number in the
// details. No close packet could get out through the same writer.
TEST(QuicConnection, WriteErrorClosesSilentlyWithItsCode) {
  KitPair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  pair.to_server.fail_errno = ENETUNREACH;
  // The ping is written at once, so the failure and the close both happen inside this call and no
  // events need to be run.
  pair.client->connection()->SendPing();
  EXPECT_FALSE(pair.client->connection()->connected());
  EXPECT_EQ(pair.client->record().error, QUIC_PACKET_WRITE_ERROR);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The number comes from the constant because its value differs between platforms.
  EXPECT_EQ(pair.client->record().details.rfind("Write failed with error: " + std::to_string(ENETUNREACH), 0), 0u)
      << pair.client->record().details;
  EXPECT_EQ(pair.client->record().source, ConnectionCloseSource::FROM_SELF);
}

// A blocked writer is not an error: packets built meanwhile are kept by the connection and go out
// once it is told that writing works again.
TEST(QuicConnection, BlockedWriterKeepsDatagramsUntilItCanWrite) {
  KitPair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  // Lets acknowledgements and timers settle, so the two pings account for the whole change in the
  // counts below.
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(100));
  QuicConnection* client = pair.client->connection();
  QuicConnection* server = pair.server.last_connection();
  pair.to_server.blocked = true;
  const size_t sent = pair.to_server.sent.size();
  client->SendPing();
  client->SendPing();
  // The link records a datagram after its blocked check, so refused attempts don't show up here.
  EXPECT_EQ(pair.to_server.sent.size(), sent);
  EXPECT_TRUE(client->connected());
  // Sampled before the release, so the wait below needs two more packets to open at the server,
  // which shows that the kept datagrams were still intact.
  const uint64_t opened = server->GetStats().packets_processed;
  // Two steps are needed: this unblocks the link, and OnCanWrite makes the connection flush what
  // it kept.
  pair.to_server.SetWritable();
  client->OnCanWrite();
  EXPECT_EQ(pair.to_server.sent.size(), sent + 2) << "both kept datagrams go, in order";
  ASSERT_TRUE(pair.RunUntil([&] { return server->GetStats().packets_processed >= opened + 2; },
                            QuicTime::Delta::FromSeconds(1)));
  EXPECT_TRUE(server->connected());
}

// Builds the challenge by hand with the server's framer and keys, bypassing the server's own
// sending logic, and injects it at the client.
TEST(QuicConnection, PathChallengeIsAnswered) {
  KitPair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  QuicConnection* server = pair.server.last_connection();
  // A PATH_CHALLENGE sealed with the server's own 1-RTT keys.
  QuicPacketHeader h;
  h.form = IETF_QUIC_SHORT_HEADER_PACKET;
  // The client's own id, as on any packet the server sends it; the client recognises its packets
  // by it.
  h.destination_connection_id = pair.client->connection()->client_connection_id();
  // Far above the numbers the server has used so far, so the packet is not taken for a duplicate.
  // Four bytes of packet number leave no doubt when the client restores the full value.
  h.packet_number = QuicPacketNumber(1000);
  h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
  QuicPathChallengeFrame challenge;
  challenge.data_buffer = {1, 2, 3, 4, 5, 6, 7, 8};
  QuicFrames frames = {QuicFrame(challenge)};
  char buf[1500];
  // Sixteen bytes are held back for the authentication tag that sealing appends: at most 1,484
  // bytes of plain packet fit the buffer of 1,500.
  size_t plain = server->framer().BuildDataPacket(h, frames, buf, sizeof buf - 16, ENCRYPTION_FORWARD_SECURE);
  ASSERT_GT(plain, 0u);
  // The header is authenticated but not encrypted, so its size tells the framer where the payload
  // starts.
  size_t n = server->framer().EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number,
                                             QuicFramer::GetPacketHeaderSize(h), plain, sizeof buf, buf);
  ASSERT_GT(n, 0u);
  uint64_t server_opened = server->GetStats().packets_processed;
  pair.InjectToClient(std::string(buf, n));
  // Another packet opening at the server shows that the client sent something back; the client's
  // own counter below shows that the challenge was answered.
  ASSERT_TRUE(pair.RunUntil([&] { return server->GetStats().packets_processed > server_opened; },
                            QuicTime::Delta::FromSeconds(1)));
  EXPECT_EQ(pair.client->connection()->GetStats().path_challenges_answered, 1u);
  EXPECT_TRUE(server->connected());
}

// Loses the server's first two long-header datagrams and expects probe timers to bring the
// handshake to its end all the same.
TEST(QuicConnection, LostServerFlightIsSentAgainOnProbeTimeout) {
  KitPair pair;
  int dropped = 0;
  // Loses every datagram of the server's first flight.
  pair.to_client.filter = [&](const std::string& d) {
    // Drops stop after two datagrams, or once the client's handshake is complete, so the repeated
    // flight gets through. The client is looked up when the server writes, by which time Connect
    // has created it.
    if (pair.client->connection()->IsHandshakeComplete() || dropped >= 2 || !IsLongHeader(d)) return false;
    ++dropped;
    return true;
  };
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  EXPECT_EQ(dropped, 2);
  const auto& server_stats = pair.server.last_connection()->GetStats();
  const auto& client_stats = pair.client->connection()->GetStats();
  // Either side's probe timer may expire first, so the two counts are added. The server must in
  // any case have sent its CRYPTO data again.
  EXPECT_GT(server_stats.pto_count + client_stats.pto_count, 0u);
  EXPECT_GT(server_stats.crypto_retransmit_count, 0u);
}

TEST(QuicConnection, HandshakeTimeoutsCloseWithDetail) {
  // No server at all: idle before the handshake ends it first.
  KitPair pair;
  // The client's writes still succeed, so it sees plain silence and not a write error.
  pair.to_server.filter = [](const std::string&) { return true; };
  ASSERT_TRUE(pair.Connect());
  // Allows more than the default 20 seconds, so the client's own timeout decides the outcome and
  // not the limit of the run.
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().closed; }, QuicTime::Delta::FromSeconds(30)));
  EXPECT_EQ(pair.client->record().error, QUIC_HANDSHAKE_TIMEOUT);
  EXPECT_NE(pair.client->record().details.find("before the handshake completed"), std::string::npos);
  // The client kept probing while it waited: at least two probe timeouts went by before it gave
  // up.
  EXPECT_GE(pair.client->connection()->GetStats().pto_count, 2u);

}

// Injects forged Version Negotiation and Retry packets, which carry no protection from connection
// keys. One of them may end the attempt; the others must be dropped and the handshake must still
// be confirmed.
TEST(QuicConnection, VersionNegotiationAndRetryInputs) {
  struct Case {
    const char* name;
    // Makes the packet to inject from the client's ids and what the
    // server would answer; injected before any server packet unless late.
    std::function<std::string(const QuicConnectionId& client_id, const QuicConnectionId& odcid)> make;
    // When set, the packet is injected after the handshake completes, by which time the client has
    // processed packets from the server.
    bool late;
    bool ends_attempt;
  };
  // Returns a builder that runs later with the connection's ids, so it captures the version list
  // and the label by value. A zero label keeps the list as built. Otherwise the last four bytes,
  // where the list ends, are overwritten in network order: 0x1a2a3a4a becomes 1a 2a 3a 4a, a value
  // of the pattern reserved for exercising version negotiation.
  auto vn = [](std::vector<ParsedQuicVersion> versions, QuicVersionLabel extra) {
    return [=](const QuicConnectionId& cid, const QuicConnectionId& odcid) {
      auto p = QuicFramer::BuildVersionNegotiationPacket(cid, odcid, versions);
      std::string bytes(p->data(), p->length());
      if (extra) {
        // An unknown version in place of whatever was listed.
        for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(extra >> (24 - 8 * i));
      }
      return bytes;
    };
  };
  // The original destination id enters the integrity tag, so with the connection's real id the
  // packet is valid, and TestConnectionId(77) stands as the id the server would switch to.
  auto retry = [](bool bad_tag) {
    return [=](const QuicConnectionId& cid, const QuicConnectionId& odcid) {
      auto p = QuicFramer::BuildRetryPacket(ParsedQuicVersion::RFCv1(), cid, TestConnectionId(77), odcid, "token");
      std::string bytes(p->data(), p->length());
      // A Retry packet ends with its 16-byte integrity tag, so flipping one bit of the last byte
      // breaks the tag and nothing else.
      if (bad_tag) bytes.back() ^= 1;
      return bytes;
    };
  };
  // In each row the first flag is late and the second is ends_attempt. A list that includes
  // version 1 is ignored because the client is already using that version, so a real server would
  // have had no reason to send it.
  const std::vector<Case> cases = {
      {"VN without our version ends the attempt", vn({ParsedQuicVersion::RFCv1()}, 0x1a2a3a4a), false, true},
      {"VN that lists version 1 is dropped", vn({ParsedQuicVersion::RFCv1()}, 0), false, false},
      {"VN after the server answered is dropped", vn({ParsedQuicVersion::RFCv1()}, 0x1a2a3a4a), true, false},
      {"Retry with a wrong tag is dropped", retry(true), false, false},
      {"Retry after the server answered is dropped", retry(false), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KitPair pair;
    ASSERT_TRUE(pair.Connect());
    QuicConnection* conn = pair.client->connection();
    if (c.late) {
      ASSERT_TRUE(pair.RunUntil([&] { return conn->IsHandshakeComplete(); }));
    }
    // Queued at the front with the current time, so it is handled before anything the server has
    // on the way.
    pair.InjectToClient(c.make(conn->client_connection_id(), conn->original_destination_connection_id()));
    if (c.ends_attempt) {
      // One millisecond is well below the 20 ms a server answer takes, so the injected packet
      // alone can have ended the attempt.
      ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().closed; }, QuicTime::Delta::FromMilliseconds(1)));
      EXPECT_EQ(pair.client->record().error, QUIC_INVALID_VERSION);
      EXPECT_FALSE(pair.client->record().handshake_complete);
    } else {
      // Going on to confirmation shows that the packet did no harm; the drop count shows that it
      // did arrive and was discarded.
      EXPECT_TRUE(pair.RunUntilConfirmed());
      EXPECT_FALSE(conn->GetStats().retry_packet_processed);
      EXPECT_GE(conn->GetStats().packets_dropped, 1u);
    }
  }
}

// The server demands a Retry before it goes on. The client follows it once, and the same packet
// delivered again later is ignored.
TEST(QuicConnection, RetryIsFollowedOnceAndItsIdChecked) {
  QuicPeerServer::Options so;
  so.retry = true;
  KitPair pair(so);
  int retries = 0;
  std::string first_retry;
  pair.to_client.filter = [&](const std::string& d) {
    // The counter rises only when both header checks pass, because the conditions are evaluated in
    // order. The first Retry is copied for later, and nothing is dropped.
    if (IsLongHeader(d) && LongType(d) == 3 && ++retries == 1) first_retry = d;
    return false;
  };
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  EXPECT_EQ(retries, 1);
  EXPECT_TRUE(pair.client->connection()->GetStats().retry_packet_processed);
  // The same Retry again, late: dropped.
  uint64_t dropped = pair.client->connection()->GetStats().packets_dropped;
  pair.InjectToClient(first_retry);
  // The replay is due at once, so a short run is enough to deliver it. An increase of exactly one
  // ties the drop to that packet.
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(5));
  EXPECT_EQ(pair.client->connection()->GetStats().packets_dropped, dropped + 1);
  EXPECT_TRUE(pair.client->connection()->connected());
}

// Connection ids travel in unprotected headers. The peer repeats them in its transport parameters,
// which the TLS handshake authenticates, so a mismatch or a missing value must end the connection.
TEST(QuicConnection, PeerTransportParametersFailingTheIdChecks) {
  struct Case {
    const char* name;
    // Changes the server's parameters before they are sent, so the client receives them correctly
    // authenticated but with a wrong id.
    std::function<void(TransportParameters*)> edit;
    // The name of the offending parameter, looked for in the client's close details. It tells
    // apart cases that share one error code.
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"wrong original id", [](TransportParameters* p) { p->original_destination_connection_id = TestConnectionId(5); },
       "original_destination_connection_id"},
      {"missing original id", [](TransportParameters* p) { p->original_destination_connection_id.reset(); },
       "original_destination_connection_id"},
      {"wrong initial source id", [](TransportParameters* p) { p->initial_source_connection_id = TestConnectionId(6); },
       "initial_source_connection_id"},
      {"retry id without a Retry", [](TransportParameters* p) { p->retry_source_connection_id = TestConnectionId(7); },
       "retry_source_connection_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPeerServer::Options so;
    // Set before the pair is built, because the pair hands its options to the server on
    // construction.
    so.edit_params = c.edit;
    KitPair pair(so);
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().closed; }));
    EXPECT_EQ(pair.client->record().error, QUIC_TRANSPORT_PARAMETER_ERROR);
    EXPECT_NE(pair.client->record().details.find(c.detail), std::string::npos) << pair.client->record().details;
    // The client still sends its close, so the server ends as well and records the code that
    // crossed the link.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.server.records().back().closed; }));
    EXPECT_EQ(pair.server.records().back().wire_error, 0x8u);  // TRANSPORT_PARAMETER_ERROR
    EXPECT_EQ(pair.server.records().back().source, ConnectionCloseSource::FROM_PEER);
  }
}

// The server moves to new keys and the client must follow. A packet sealed with the old keys is
// held back and delivered after the switch, as reordering on a network could do.
TEST(QuicConnection, KeyUpdateOfThePeerIsFollowed) {
  KitPair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  QuicConnection* server = pair.server.last_connection();
  QuicConnection* client = pair.client->connection();
  // Waits for traffic to settle, so the next short-header datagram the server writes is the ping
  // sent below.
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(100));

  // A packet of the old phase, held back to arrive late.
  std::string late;
  pair.to_client.filter = [&](const std::string& d) {
    // Takes the first short-header datagram and drops it from the link; the copy is injected
    // later.
    if (late.empty() && !IsLongHeader(d)) {
      late = d;
      return true;
    }
    return false;
  };
  server->SendPing();
  // The ping is written during the call above, so the copy is there before any event has run.
  ASSERT_FALSE(late.empty());
  pair.to_client.filter = nullptr;
  EXPECT_FALSE(server->framer().current_key_phase_bit());
  // Nothing of the server's runs between the old-phase ping and this call, so the held packet is
  // certain to belong to the phase before the update.
  ASSERT_TRUE(server->InitiateKeyUpdate());
  server->SendPing();
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().key_updates == 1; }, QuicTime::Delta::FromSeconds(1)));
  EXPECT_TRUE(client->framer().current_key_phase_bit());
  // The client's answers come in the new phase: the server's ACK state
  // moves on and its own packets keep opening at the client.
  uint64_t server_opened = server->GetStats().packets_processed;
  client->SendPing();
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(50));
  EXPECT_GT(server->GetStats().packets_processed, server_opened);
  uint64_t opened = client->GetStats().packets_processed;
  // Its key phase bit and lower packet number point to the old phase. The client can open it as
  // long as it still keeps the previous read keys.
  pair.InjectToClient(late);
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(50));
  EXPECT_GT(client->GetStats().packets_processed, opened) << "old-phase packet still opens";
  EXPECT_TRUE(client->connected());
  EXPECT_TRUE(server->connected());
  // No packet from the client failed to open, so the server switched its read keys in step with
  // the client.
  EXPECT_EQ(server->framer().undecryptable_packets(), 0u);
}


// A 1-RTT packet of `frames` sealed with the server's keys, for the client.
std::string ServerPacket(KitPair& pair, QuicConnection* server, const QuicFrames& frames, uint64_t pn) {
  // The caller picks the packet number. It must lie above those the server has used itself and
  // must not be delivered twice, or the client would discard the packet as a duplicate.
  QuicPacketHeader h;
  h.form = IETF_QUIC_SHORT_HEADER_PACKET;
  h.destination_connection_id = pair.client->connection()->client_connection_id();
  h.packet_number = QuicPacketNumber(pn);
  h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
  char buf[1500];
  const size_t plain = server->framer().BuildDataPacket(h, frames, buf, sizeof buf - 16, ENCRYPTION_FORWARD_SECURE);
  // An empty string tells the caller that the frames could not be built; failed sealing ends the
  // same way, with a length of zero.
  if (plain == 0) return {};
  const size_t n = server->framer().EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number,
                                                   QuicFramer::GetPacketHeaderSize(h), plain, sizeof buf, buf);
  return std::string(buf, n);
}

// The peer's connection-id frames that break RFC 9000's rules close the
// connection with the RFC's error; a late id below Retire Prior To is only
// retired.
TEST(QuicConnection, ConnectionIdFramesOfThePeerAreChecked) {
  // One byte value fills both the id and the reset token, so frames with the same sequence number
  // but different fills conflict: ncid(5, 5, 0xa5) and ncid(5, 5, 0xb5) both claim number 5.
  auto ncid = [](uint64_t seq, uint64_t retire_prior_to, uint8_t fill) {
    QuicNewConnectionIdFrame f;
    f.sequence_number = seq;
    f.retire_prior_to = retire_prior_to;
    const uint8_t id[8] = {fill, fill, fill, fill, fill, fill, fill, fill};
    f.connection_id = QuicConnectionId(id, 8);
    f.stateless_reset_token.fill(fill);
    return f;
  };
  struct Row {
    const char* name;
    std::vector<QuicNewConnectionIdFrame> new_ids;
    // No value means that no RETIRE_CONNECTION_ID frame is sent in that row.
    std::optional<uint64_t> retire;
    uint64_t wire;  // 0: stays open
  };
  // In the first row, the frame for number 5 retires everything below 5, so number 3 arrives
  // already retired. The second row uses a Retire Prior To of 0, so its new ids come on top of
  // those the client already holds.
  const Row rows[] = {
      {"retire prior to, then a late lower id", {ncid(5, 5, 0xa5), ncid(3, 0, 0xa3)}, std::nullopt, 0},
      {"more ids than active_connection_id_limit", {ncid(5, 0, 0xa5), ncid(6, 0, 0xa6)}, std::nullopt,
       CONNECTION_ID_LIMIT_ERROR},
      {"a known sequence number with another id", {ncid(5, 5, 0xa5), ncid(5, 5, 0xb5)}, std::nullopt,
       PROTOCOL_VIOLATION},
      {"a retirement of an id never issued", {}, 50, PROTOCOL_VIOLATION},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    KitPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    // Lets the connection ids that both sides issue after the handshake arrive before hand-made
    // frames are mixed in.
    pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(100));
    QuicConnection* server = pair.server.last_connection();
    QuicConnection* client = pair.client->connection();
    // Having issued ids itself, the client has a real range to compare a retirement with, and
    // number 50 lies far outside it.
    EXPECT_GE(client->own_connection_ids_issued(), 2u) << "the client issued no connection id";
    uint64_t pn = 1000;
    // Copied because the frame is passed by pointer to non-const data and the table is const.
    for (QuicNewConnectionIdFrame f : r.new_ids) {
      ASSERT_FALSE(ServerPacket(pair, server, {QuicFrame(&f)}, pn).empty());
      // The packet is built twice with the same number: the check above discards its copy, and
      // this one is delivered before the number goes up. The client therefore sees each number
      // once.
      pair.InjectToClient(ServerPacket(pair, server, {QuicFrame(&f)}, pn++));
      pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(20));
    }
    if (r.retire) {
      QuicRetireConnectionIdFrame f;
      f.sequence_number = *r.retire;
      pair.InjectToClient(ServerPacket(pair, server, {QuicFrame(&f)}, pn++));
      pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(20));
    }
    if (r.wire == 0) {
      EXPECT_TRUE(client->connected()) << pair.client->record().details;
      // The server's ids below 5 are gone; the client sends to number 5.
      EXPECT_EQ(client->peer_connection_id_sequence(), 5u);
      // The late id must not be stored either, or the client might later switch to an id it was
      // told to retire.
      EXPECT_EQ(client->peer_issued_connection_ids().count(3), 0u);
    } else {
      // The close must have happened by the end of the row, whichever of its frames caused it.
      EXPECT_FALSE(client->connected());
      EXPECT_EQ(pair.client->record().wire_error, r.wire) << pair.client->record().details;
    }
  }
}

// RFC 9001 §6.6 with lowered limits: packets that fail authentication end
// the connection with AEAD_LIMIT_REACHED (a datagram that is no stateless
// reset of ours counts among them); many packets under one key start a key
// update the peer follows.
TEST(QuicConnection, AeadLimitsUpdateKeysAndEndTheConnection) {
  {
    KitPair pair;
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    QuicConnection* client = pair.client->connection();
    // The second argument limits packets that fail to open: two are tolerated and the third ends
    // the connection. The first, zero here, is the limit used by the second half of this test.
    client->set_aead_limits_for_testing(0, 2);
    std::string forged(60, '\x5a');
    // A short header: the top bit is clear and the next bit, which QUIC version 1 requires, is
    // set.
    forged[0] = 0x40;
    // Carries the client's real 8-byte id, so the datagram is taken as one of its own and reaches
    // decryption. The filler behind it can't pass authentication.
    std::memcpy(&forged[1], client->client_connection_id().data(), 8);
    for (int i = 0; i < 2; ++i) {
      pair.InjectToClient(forged);
      pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(10));
      // Still open after the first and the second failure, which shows that the limit isn't
      // applied too early.
      EXPECT_TRUE(client->connected()) << i;
    }
    pair.InjectToClient(forged);
    pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(10));
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(pair.client->record().wire_error, static_cast<uint64_t>(AEAD_LIMIT_REACHED));
  }
  KitPair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  QuicConnection* client = pair.client->connection();
  QuicConnection* server = pair.server.last_connection();
  // A fresh pair, now with a limit of 40 packets sealed under one key and no lowered limit on
  // failed ones.
  client->set_aead_limits_for_testing(40, 0);
  for (int i = 0; i < 200 && client->connected(); ++i) {
    client->SendPing();
    // Twenty milliseconds is one round trip, so the server's acknowledgement can come back before
    // the next ping. A further key update has to wait for an acknowledgement in the current phase.
    pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(20));
  }
  EXPECT_TRUE(client->connected()) << pair.client->record().details;
  // With 200 pings and fewer than 40 packets per key, several updates are needed; requiring two
  // shows that updating works repeatedly, and the server must have followed.
  EXPECT_GE(client->GetStats().key_update_count, 2u);
  EXPECT_GE(server->GetStats().key_update_count, 2u);
  EXPECT_LT(client->framer().packets_protected_in_key_phase(), 40u);
}

// At the confidentiality limit with no update possible (after the first,
// the client's packets are all lost, so nothing of the new phase is
// acknowledged):
// sending waits for a while, then the connection ends with
// AEAD_LIMIT_REACHED, and no key protected more packets than the limit.
TEST(QuicConnection, ConfidentialityLimitWithoutAnUpdateEndsBeforeIt) {
  QuicPeerServer::Options windows;
  // Four mebibytes, above the 1,120,000 bytes sent below, so flow control doesn't hold the client
  // back before the packet limit does.
  windows.stream_window = windows.session_window = 4u << 20;
  windows.echo_streams = false;
  KitPair pair(windows);
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  QuicConnection* client = pair.client->connection();
  // At about 1,400 bytes a packet the data needs some 800 packets, four times this limit, so the
  // client can't finish without a second key update.
  client->set_aead_limits_for_testing(200, 0);
  // From the client's first update on, nothing of the client arrives.
  pair.to_server.filter = [client](const std::string&) { return client->GetStats().key_update_count > 0; };
  // The count restarts with each key phase, so the highest value seen is kept here for the final
  // check.
  uint64_t most = 0;
  // Slow start during the first phase lets the second fill up at once.
  std::string data(800 * 1400, 'k');
  // The data is queued in one call, so the client has more to send throughout and does not go
  // idle.
  pair.client->session()->OpenStream(data, true);
  // Probes take the last packets below the waiting point; the wait ends
  // well before the idle timeout.
  pair.RunUntil(
      [&] {
        // Sampled in the condition because RunUntil evaluates it between events, which follows the
        // count as it grows through both phases.
        most = std::max<uint64_t>(most, client->framer().packets_protected_in_key_phase());
        return !client->connected();
      },
      QuicTime::Delta::FromSeconds(20));
  EXPECT_FALSE(client->connected()) << client->framer().packets_protected_in_key_phase() << " packets, most " << most;
  // Tells this close apart from an idle timeout, which the silence from the client's lost packets
  // could otherwise bring about.
  EXPECT_EQ(pair.client->record().error, QUIC_AEAD_LIMIT_REACHED) << pair.client->record().details;
  // The second update never started: with nothing of the new phase acknowledged, the client must
  // not change keys again.
  EXPECT_EQ(client->GetStats().key_update_count, 1u);
  EXPECT_LE(most, 200u);
}

}  // namespace
}  // namespace quic
