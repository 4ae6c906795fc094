// External check: Initial packets the kit protects, under a random
// destination connection id, decoded by tshark (which derives the Initial
// keys itself); and a whole handshake of our client and peer, decrypted
// with the test key log.  Skipped only where tshark is absent.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"
#include "quic_test_utils.h"
#include "quic_test_visitor.h"
#include "rfc9001_vectors.h"
#include "udp_pcap.h"

namespace quic {
// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace tshark_test {

using test::HexDecode;
using namespace test::pcap;

TEST(QuicTshark, DecodesInitialCryptoFrames) {
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  // A fresh random id gives new Initial keys on each run, so the key derivation is compared with
  // tshark's on more than one fixed input.
  uint8_t id[8];
  RAND_bytes(id, sizeof(id));
  const QuicConnectionId dcid(id, 8), client_scid = TestConnectionId(0xc1), server_scid = TestConnectionId(0x5e);
  const ParsedQuicVersion v1 = ParsedQuicVersion::RFCv1();
  QuicFramer client({v1}, QuicTime::Zero(), Perspective::IS_CLIENT, 8);
  QuicFramer server({v1}, QuicTime::Zero(), Perspective::IS_SERVER, 8);
  CrypterPair c, s;
  // Both directions take their Initial secrets from the connection id the client chose first, so
  // the server's keys use dcid too and not client_scid. tshark reads that id from the first packet
  // and derives both key sets from it.
  ASSERT_TRUE(CryptoUtils::CreateInitialObfuscators(Perspective::IS_CLIENT, v1, dcid, &c));
  ASSERT_TRUE(CryptoUtils::CreateInitialObfuscators(Perspective::IS_SERVER, v1, dcid, &s));
  client.SetEncrypter(ENCRYPTION_INITIAL, std::move(c.encrypter));
  server.SetEncrypter(ENCRYPTION_INITIAL, std::move(s.encrypter));

  // A real ClientHello and ServerHello (RFC 9001, appendix A), the hello
  // split over two CRYPTO frames.
  const std::string client_crypto = HexDecode(rfc9001::kClientCrypto);
  // What remains is the bare handshake message of 0xf1 = 241 bytes, checked below so that a wrong
  // cut does not go unnoticed.
  const std::string client_hello = client_crypto.substr(4);  // after type, offset, 2-byte length
  const std::string server_payload = HexDecode(rfc9001::kServerPayload);
  const std::string server_hello = server_payload.substr(5 + 4);  // after the ACK and CRYPTO's head
  ASSERT_EQ(client_hello.size(), 0xf1u);
  ASSERT_EQ(server_hello.size(), 0x5au);
  struct Expected {
    uint64_t offset, length;
  };
  // One entry per CRYPTO frame in capture order: (0, 100) and (100, 141) from the client, then (0,
  // 90) from the server, whose offsets start again at 0.
  std::vector<Expected> expected = {{0, 100}, {100, client_hello.size() - 100}, {0, server_hello.size()}};

  // Builds the plaintext in buf and encrypts it in place. The plaintext may use only size - 16
  // bytes, because the AEAD adds a 16-byte tag: for 1200 the padding fills up to 1184 and the
  // sealed packet is exactly 1200.
  auto seal = [&](QuicFramer& f, const QuicPacketHeader& h, const QuicFrames& frames, size_t size) {
    char buf[1500];
    const size_t plain = f.BuildDataPacket(h, frames, buf, size - 16, ENCRYPTION_INITIAL);
    EXPECT_GT(plain, 0u) << f.detailed_error();
    const size_t n = f.EncryptInPlace(ENCRYPTION_INITIAL, h.packet_number, QuicFramer::GetPacketHeaderSize(h), plain,
                                      sizeof(buf), buf);
    EXPECT_GT(n, 0u);
    return std::string(buf, n);
  };
  QuicPacketHeader ch;
  ch.form = IETF_QUIC_LONG_HEADER_PACKET;
  ch.version_flag = true;
  ch.long_packet_type = INITIAL;
  ch.version = v1;
  ch.destination_connection_id = dcid;
  ch.source_connection_id = client_scid;
  ch.packet_number = QuicPacketNumber(0);
  ch.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
  // The frames are allocated with new and held through the frame list. DeleteFrames releases them,
  // so it may run only after the packet has been sealed.
  auto* c1 = new QuicCryptoFrame(ENCRYPTION_INITIAL, 0, 100, client_hello.data());
  auto* c2 = new QuicCryptoFrame(ENCRYPTION_INITIAL, 100, static_cast<QuicPacketLength>(client_hello.size() - 100),
                                 client_hello.data() + 100);
  QuicFrames cf = {QuicFrame(c1), QuicFrame(c2), QuicFrame(QuicPaddingFrame())};
  const std::string client_packet = seal(client, ch, cf, 1200);
  DeleteFrames(&cf);
  // A client must send its Initial in a datagram of at least 1200 bytes, which is why the padding
  // frame is there.
  ASSERT_EQ(client_packet.size(), 1200u);

  // The copy keeps the long header form, version and Initial type. The ids change places, and
  // number 0 is used again because each direction counts its own packets.
  QuicPacketHeader sh = ch;
  sh.destination_connection_id = client_scid;
  sh.source_connection_id = server_scid;
  sh.packet_number = QuicPacketNumber(0);
  sh.packet_number_length = PACKET_2BYTE_PACKET_NUMBER;
  auto* ack = new QuicAckFrame();
  ack->packets.Add(QuicPacketNumber(0));
  ack->ack_delay_time = QuicTime::Delta::Zero();
  auto* s1 = new QuicCryptoFrame(ENCRYPTION_INITIAL, 0, static_cast<QuicPacketLength>(server_hello.size()),
                                 server_hello.data());
  QuicFrames sf = {QuicFrame(ack), QuicFrame(s1)};
  // 1500 is only an upper bound here. Without a padding frame the packet is as long as its ACK and
  // CRYPTO frames need.
  const std::string server_packet = seal(server, sh, sf, 1500);
  DeleteFrames(&sf);

  // The result lies between 20000 and 20000 + 25500 + 99 = 45599, so it fits in 16 bits. tshark
  // has to be told that this port carries QUIC, hence the -d option in the commands.
  const uint16_t port = static_cast<uint16_t>(20000 + id[0] * 100 + id[1] % 100);
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quiche_tshark_XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on the string holds the real
  // directory name.
  ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
  const std::string pcap = tmpl + "/initial.pcap";
  // The stream is a temporary that is closed at the end of this statement, so the capture is
  // completely written before tshark opens it.
  std::ofstream(pcap, std::ios::binary) << Pcap({{true, client_packet}, {false, server_packet}}, port);
  // Asks for one line per packet with tabs between fields. Repeated values within a field are
  // joined by commas, so the client's two frames come out as offsets "0,100" and lengths
  // "100,141".
  const std::string cmd = "tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) +
                          ",quic -T fields -E occurrence=a -E aggregator=, -e frame.number -e quic.crypto.offset"
                          " -e quic.crypto.length -e _ws.malformed -e _ws.expert.severity 2>/dev/null";
  const std::string out = RunCommand(cmd);
  const std::string verbose = RunCommand("tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) + ",quic -V 2>/dev/null");

  std::istringstream lines(out);
  std::vector<Expected> seen;
  std::string line;
  int frames_seen = 0;
  while (std::getline(lines, line)) {
    ++frames_seen;
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
    // getline yields no entry for an empty field at the end of a line, so the missing columns are
    // put back as empty strings before they are indexed.
    cols.resize(5);
    EXPECT_TRUE(cols[3].empty()) << "malformed: " << line;
    std::stringstream offsets(cols[1]), lengths(cols[2]);
    // Offsets and lengths are two parallel lists, and the n-th entries of both describe the same
    // frame.
    for (std::string o, l; std::getline(offsets, o, ',') && std::getline(lengths, l, ',');)
      seen.push_back({std::stoull(o), std::stoull(l)});
  }
  EXPECT_EQ(frames_seen, 2) << out;
  ASSERT_EQ(seen.size(), expected.size()) << out << verbose;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].offset, expected[i].offset) << i;
    EXPECT_EQ(seen[i].length, expected[i].length) << i;
  }
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
  EXPECT_NE(verbose.find("Client Hello"), std::string::npos);
  EXPECT_NE(verbose.find("Server Hello"), std::string::npos);
  // rmdir removes only an empty directory, so the capture has to go first.
  remove(pcap.c_str());
  rmdir(tmpl.c_str());
}


TEST(QuicTshark, DecodesAWholeHandshakeWithTheKeyLog) {
  if (RunCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/quiche_tshark_XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);
  const std::string keys = dir + "/keys.log", pcap = dir + "/handshake.pcap";
  {
    QuicPeerServer::Options so;
    so.key_log_file = keys;
    test::KitPair pair(so);
    ASSERT_TRUE(pair.Connect());
    ASSERT_TRUE(pair.RunUntilConfirmed());
    // The session ticket is sent after the handshake. Waiting until the client has cached one
    // makes sure it is in the capture, where the search for "New Session Ticket" needs it.
    ASSERT_TRUE(pair.RunUntil([&] { return pair.cache->adds > 0; }, QuicTime::Delta::FromSeconds(1)));
    // A deliberate close puts a CONNECTION_CLOSE frame on the wire, which the check for type 28
    // relies on.
    pair.client->connection()->CloseConnection(QUIC_NO_ERROR, "done", SEND_CONNECTION_CLOSE_PACKET);
    pair.RunUntil([&] { return pair.server.records().back().closed; }, QuicTime::Delta::FromSeconds(1));
    ASSERT_GE(pair.wire.size(), 4u);
    // The flag marks a datagram from the client, with the same meaning as in the list passed to
    // Pcap in the test above.
    EXPECT_TRUE(pair.wire[0].first);
    EXPECT_GE(pair.wire[0].second.size(), 1200u) << "the client's first datagram";
    for (const auto& d : pair.wire) EXPECT_LE(d.second.size(), kMaxOutgoingPacketSize);
    std::ofstream(pcap, std::ios::binary) << Pcap(pair.wire, 4433);
  }
  // The port must match the one given to Pcap. The key log holds the secrets tshark needs for the
  // Handshake and 1-RTT packets; unlike the Initial keys, they cannot be derived from the capture.
  const std::string base = "tshark -n -r " + pcap + " -d udp.port==4433,quic -o tls.keylog_file:" + keys;
  const std::string fields = RunCommand(base + " -T fields -E occurrence=a -E aggregator=, -e quic.version"
                                               " -e quic.dcil -e quic.scil -e quic.frame_type 2>/dev/null");
  const std::string verbose = RunCommand(base + " -V 2>/dev/null");
  // Sets gather the values of the whole capture, so a single packet with another version or id
  // length would add a second element and fail the comparison.
  std::set<std::string> versions, id_lengths, frame_types;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
    cols.resize(4);
    // A packet line can list several values per field, since one datagram may carry several
    // packets. An empty field adds nothing, which suits short header packets that have no version.
    auto split = [](const std::string& s, std::set<std::string>* out) {
      std::stringstream ss(s);
      for (std::string v; std::getline(ss, v, ',');) out->insert(v);
    };
    split(cols[0], &versions);
    split(cols[1], &id_lengths);
    split(cols[2], &id_lengths);
    split(cols[3], &frame_types);
  }
  EXPECT_EQ(versions, std::set<std::string>{"0x00000001"}) << fields;
  // Source and destination lengths share one set because both ends are expected to use ids of 8
  // bytes.
  EXPECT_EQ(id_lengths, std::set<std::string>{"8"}) << fields;
  // Frames of every level decrypt: PADDING, PING, ACK, CRYPTO,
  // NEW_CONNECTION_ID, CONNECTION_CLOSE, HANDSHAKE_DONE, nothing else.
  for (const std::string& t : frame_types)
    EXPECT_TRUE(t == "0" || t == "1" || t == "2" || t == "6" || t == "24" || t == "28" || t == "30")
        << "frame type " << t;
  // tshark prints the types in decimal here, so 30 is 0x1e, 24 is 0x18 and 28 is 0x1c.
  EXPECT_TRUE(frame_types.count("30")) << "HANDSHAKE_DONE is only seen with 1-RTT decrypted";
  EXPECT_TRUE(frame_types.count("24")) << "both ends issue connection ids";
  EXPECT_TRUE(frame_types.count("28"));
  // Finished travels in Handshake packets and the ticket in 1-RTT packets, so finding both shows
  // that the logged keys work at both levels.
  EXPECT_NE(verbose.find("Finished"), std::string::npos);
  EXPECT_NE(verbose.find("New Session Ticket"), std::string::npos);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
  // The first letter is left out so that the search matches both "Decryption failed" and
  // "decryption failed".
  EXPECT_EQ(verbose.find("ecryption failed"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace tshark_test
}  // namespace quic
