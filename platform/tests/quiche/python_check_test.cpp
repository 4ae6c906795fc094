// Packet protection checked both ways against an independent implementation
// (Python's cryptography module in a process of its own, secrets on its
// standard input): every suite, short and long headers, flipped bits refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connection_fixture.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"
#include "quic_test_utils.h"
#include "quic_test_visitor.h"

// Trades hex lines between the C++ framers and a Python script: a request is a head line with
// verb, secret and suite, then one line per packet, and answers are matched to requests by
// position, so line order matters. The parameterized fixture gives a sending and a receiving
// framer the same secret, which lets the script stand in for either end. One test seals here and
// opens there, the next does the reverse, and the last takes a live client connection through a
// key update with packets the script sealed.
extern char** environ;

namespace quic {
namespace {

using test::HexDecode;
using test::HexEncode;
using test::RecordingFramerVisitor;

// Blocks until the script exits, with both streams redirected to files, so a large request can't
// stall on a full pipe. A failure is recorded without ending the test and the result may be empty
// or short, so callers must check the size before indexing.
std::vector<std::string> RunChecker(const std::string& input) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quiche_aead.XXXXXX";
  // mkdtemp overwrites the six X characters in place and returns a pointer into tmpl, so tmpl must
  // stay alive and unchanged while dir is used.
  char* dir = mkdtemp(&tmpl[0]);
  if (!dir) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  {
    // The inner scope closes the stream, which flushes the request to disk before the child opens
    // it.
    std::ofstream f(in);
    f << input;
  }
  chmod(in.c_str(), 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptors 0 and 1 are replaced; the child inherits standard error, so a Python
  // traceback shows up in the test's output.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string py = "python3", script = AEAD_CHECK_PY;
  char* argv[] = {&py[0], &script[0], nullptr};
  pid_t pid;
  // If the spawn fails, status keeps -1, which WIFEXITED does not take for a normal exit, so the
  // check at the end reports that case too.
  int status = -1;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  std::vector<std::string> lines;
  std::ifstream o(out);
  for (std::string l; std::getline(o, l);) lines.push_back(l);
  // rmdir removes only an empty directory, so both files have to go first.
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python checker failed";
  return lines;
}

// Eight digits with leading zeros plus the terminator fill the nine bytes: 0x03001301 becomes
// "03001301".
std::string SuiteHex(uint32_t suite) {
  char buf[9];
  snprintf(buf, sizeof(buf), "%08x", suite);
  return buf;
}

// One suite paired with one packet form; the type decides both the header layout and the
// encryption level.
struct Case {
  uint32_t suite;
  QuicLongHeaderType type;  // INVALID_PACKET_TYPE for a short header
};

class PythonCheck : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case c = GetParam();
    // The secret must be as long as the suite's hash output, 32 bytes for SHA-256 and 48 for
    // SHA-384. The loop then makes the bytes count up from 0x37, so misplaced bytes would change
    // the keys.
    secret_ = std::string(EVP_MD_size(CryptoUtils::HashForCipherSuite(c.suite)), '\x37');
    for (size_t i = 0; i < secret_.size(); ++i) secret_[i] = static_cast<char>(secret_[i] + i);
    level_ = c.type == INVALID_PACKET_TYPE ? ENCRYPTION_FORWARD_SECURE
             : c.type == HANDSHAKE         ? ENCRYPTION_HANDSHAKE
                                           : ENCRYPTION_INITIAL;
    tx_.set_visitor(&tv_);
    rx_.set_visitor(&rv_);
    tx_.SetEncrypter(level_, RecordingFramerVisitor::MakeEncrypter(c.suite, secret_));
    rx_.SetDecrypter(level_, RecordingFramerVisitor::MakeDecrypter(c.suite, secret_));
  }
  // Long headers also need the form, version and type set; a short header keeps the defaults for
  // these.
  QuicPacketHeader Header(uint64_t pn, QuicPacketNumberLength len) const {
    QuicPacketHeader h;
    h.destination_connection_id = dcid_;
    h.source_connection_id = scid_;
    h.packet_number = QuicPacketNumber(pn);
    h.packet_number_length = len;
    if (GetParam().type != INVALID_PACKET_TYPE) {
      h.form = IETF_QUIC_LONG_HEADER_PACKET;
      h.version_flag = true;
      h.long_packet_type = GetParam().type;
      h.version = ParsedQuicVersion::RFCv1();
    }
    return h;
  }
  // For "open" the third field is the length of the destination connection ID, because a short
  // header doesn't carry it; for "seal" it is the ID itself. Sealing a long header also needs the
  // packet type and the source ID.
  std::string Head(const char* verb) const {
    std::string head = std::string(verb) + " " + HexEncode(secret_) + " ";
    // Wrapping the literal in std::string compares the text; comparing two char pointers would
    // compare addresses.
    head += verb == std::string("open") ? "8" : HexEncode(std::string(dcid_.data(), dcid_.length()));
    head += " " + SuiteHex(GetParam().suite);
    if (verb == std::string("seal") && GetParam().type != INVALID_PACKET_TYPE)
      head += std::string(GetParam().type == INITIAL ? " initial " : " handshake ") +
              HexEncode(std::string(scid_.data(), scid_.length()));
    return head + "\n";
  }

  std::string secret_;
  EncryptionLevel level_ = ENCRYPTION_FORWARD_SECURE;
  QuicConnectionId dcid_ = TestConnectionId(0xdc1d);
  QuicConnectionId scid_ = TestConnectionId(0x5c1d);
  // The 8 given to both framers is the same connection ID length that Head() announces to the
  // script.
  QuicFramer tx_{{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8};
  QuicFramer rx_{{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER, 8};
  RecordingFramerVisitor tv_, rv_;
};

TEST_P(PythonCheck, KitPacketsOpenInPythonAndFlippedBitsAreRefused) {
  static const char kData[] = "payload of a protected packet";
  // Keeps the plaintext and header length beside the sealed packet, since neither can be read from
  // the packet once it is protected.
  struct Sent {
    uint64_t pn;
    std::string packet, payload;
    size_t header_length;
  };
  std::vector<Sent> sent;
  const QuicPacketNumberLength lengths[] = {PACKET_1BYTE_PACKET_NUMBER, PACKET_2BYTE_PACKET_NUMBER,
                                            PACKET_3BYTE_PACKET_NUMBER, PACKET_4BYTE_PACKET_NUMBER};
  uint64_t pn = 0;
  for (QuicPacketNumberLength len : lengths) {
    auto* crypto = new QuicCryptoFrame();
    crypto->data_buffer = kData;
    crypto->data_length = sizeof(kData) - 1;
    // The offset differs per packet (0, 3700, 7400, 11100), so the payloads differ and an answer
    // for the wrong packet can't match.
    crypto->offset = pn * 100;
    QuicFrames frames = {QuicFrame(QuicPingFrame()), QuicFrame(crypto)};
    const QuicPacketHeader h = Header(pn, len);
    char buf[kMaxOutgoingPacketSize];
    // Sixteen bytes stay free for the AEAD tag, which EncryptInPlace adds using the full buffer
    // size.
    const size_t plain = tx_.BuildDataPacket(h, frames, buf, sizeof(buf) - 16, level_);
    ASSERT_GT(plain, 0u);
    const size_t hl = QuicFramer::GetPacketHeaderSize(h);
    // This copy must be taken before EncryptInPlace, which overwrites the same buffer.
    const std::string payload(buf + hl, plain - hl);
    const size_t n = tx_.EncryptInPlace(level_, h.packet_number, hl, plain, sizeof(buf), buf);
    ASSERT_GT(n, 0u);
    sent.push_back({pn, std::string(buf, n), payload, hl});
    DeleteFrames(&frames);
    pn += 37;
  }
  std::string input = Head("open");
  for (const Sent& s : sent) input += HexEncode(s.packet) + "\n";
  // One flipped bit in the first byte, the packet number, the payload and
  // the tag of each packet.
  size_t flips = 0;
  for (const Sent& s : sent) {
    // Byte header_length - 1 ends the packet number. Byte header_length + 3 lies in the header
    // protection sample for all four number lengths, because the sample starts four bytes after
    // the packet number does; that flip therefore disturbs the header mask as well.
    for (size_t pos : {size_t{0}, s.header_length - 1, s.header_length + 3, s.packet.size() - 1}) {
      std::string bad = s.packet;
      bad[pos] ^= 0x01;
      input += HexEncode(bad) + "\n";
      ++flips;
    }
  }
  const std::vector<std::string> out = RunChecker(input);
  // Four intact packets and four flips of each make 20 lines; the intact ones come first.
  ASSERT_EQ(out.size(), sent.size() + flips);
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(out[i], "ok " + std::to_string(sent[i].pn) + " 0 " + HexEncode(sent[i].payload));
  for (size_t i = sent.size(); i < out.size(); ++i) EXPECT_EQ(out[i], "fail") << i;
}

TEST_P(PythonCheck, PythonPacketsOpenInTheKit) {
  // PING, then PADDING: a payload every level allows.
  const std::string payload = "01" + std::string(40, '0');
  std::string input = Head("seal");
  const int lengths[] = {1, 2, 3, 4};
  uint64_t pn = 5;
  for (int len : lengths) {
    // The fields are key generation, packet number, its length in bytes and the payload in hex.
    input += "0 " + std::to_string(pn) + " " + std::to_string(len) + " " + payload + "\n";
    // The numbers run 5, 305, 605, 905. A step of 300 is more than one byte can tell apart, so the
    // receiver must rebuild the full number from the longer encodings.
    pn += 300;
  }
  const std::vector<std::string> out = RunChecker(input);
  ASSERT_EQ(out.size(), 4u);
  for (const std::string& hex : out) {
    const std::string pkt = HexDecode(hex);
    ASSERT_TRUE(rx_.ProcessPacket(QuicEncryptedPacket(pkt.data(), pkt.size()))) << rx_.detailed_error();
    std::string bad = pkt;
    bad[bad.size() / 2] ^= 0x10;
    // A packet that fails authentication is still processed without a framing error; it shows only
    // in the undecryptable count and adds no header to the visitor.
    ASSERT_TRUE(rx_.ProcessPacket(QuicEncryptedPacket(bad.data(), bad.size())));
  }
  EXPECT_EQ(rx_.undecryptable_packets(), 4u);
  ASSERT_EQ(rv_.headers.size(), 4u);
  pn = 5;
  for (const QuicPacketHeader& h : rv_.headers) {
    EXPECT_EQ(h.packet_number, QuicPacketNumber(pn));
    EXPECT_EQ(h.encryption_level, level_);
    pn += 300;
  }
  size_t pings = 0;
  // The comparison adds 1 for a PING and 0 for other frames such as PADDING.
  for (const QuicFrame& f : rv_.frames) pings += f.type == PING_FRAME;
  EXPECT_EQ(pings, 4u);
}

// A connection follows a key update of its peer: 1-RTT packets the checker
// seals with the next key generation open, the client answers in the new
// phase (the checker opens them as generation 1), and a late packet of the
// old phase still opens.
TEST(PythonCheckConnection, PeerKeyUpdateIsFollowed) {
  test::KitPair pair;
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(pair.RunUntilConfirmed());
  // A predicate that never holds makes the run last the full 100 ms, so traffic left from the
  // handshake doesn't blur the counts taken below.
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(100));
  QuicConnection* client = pair.client->connection();
  TlsHandshaker* tls = pair.client->crypto_stream()->tls_handshaker();
  // Widens the two-byte TLS suite number to the form the script takes, for example 0x1301 to
  // 0x03001301.
  const std::string suite = SuiteHex(0x03000000u | tls->cipher_suite());
  const std::string dcid = HexEncode(std::string(client->client_connection_id().data(),
                                                 client->client_connection_id().length()));
  const std::string ping = "01" + std::string(40, '0');  // PING and padding
  // Generation 1 first, then a late generation-0 packet with a lower number.
  std::vector<std::string> sealed = RunChecker("seal " + HexEncode(tls->read_secret_1rtt()) + " " + dcid + " " +
                                               suite + "\n1 5001 4 " + ping + "\n0 5000 4 " + ping + "\n");
  ASSERT_EQ(sealed.size(), 2u);
  // The server never sent these: its side of the path is cut, so that it
  // does not refuse ACKs of them.
  pair.to_server.filter = [](const std::string&) { return true; };
  // Datagrams the filter drops are still listed in sent, so this index marks where the client's
  // answers begin.
  const size_t before = pair.to_server.sent.size();
  const uint64_t opened = client->GetStats().packets_processed;
  // The new phase has to arrive first: it triggers the update, and only then does the generation 0
  // packet test that the old keys are still held.
  pair.InjectToClient(HexDecode(sealed[0]));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client->record().key_updates == 1; }, QuicTime::Delta::FromSeconds(1)));
  EXPECT_EQ(client->GetStats().packets_processed, opened + 1);
  pair.InjectToClient(HexDecode(sealed[1]));
  pair.RunUntil([] { return false; }, QuicTime::Delta::FromMilliseconds(50));
  EXPECT_EQ(client->GetStats().packets_processed, opened + 2) << "the old phase still opens";
  EXPECT_TRUE(client->connected()) << pair.client->record().details;

  // The client's answers (its ACKs and a PING) are in generation 1.
  client->SendPing();
  ASSERT_GT(pair.to_server.sent.size(), before);
  std::string input = "open " + HexEncode(tls->write_secret_1rtt()) + " 8 " + suite + "\n";
  for (size_t i = before; i < pair.to_server.sent.size(); ++i) input += HexEncode(pair.to_server.sent[i]) + "\n";
  std::vector<std::string> opened_lines = RunChecker(input);
  ASSERT_FALSE(opened_lines.empty());
  for (const std::string& line : opened_lines) {
    std::istringstream in(line);
    std::string ok;
    uint64_t pn = 0;
    // A "fail" line has no more fields, so generation stays -1 and the check below fails as well.
    int generation = -1;
    in >> ok >> pn >> generation;
    EXPECT_EQ(ok, "ok") << line;
    EXPECT_EQ(generation, 1) << line;
  }
}

// QUIC protects Initial packets with AES-128-GCM only, so INITIAL is paired with just that suite.
INSTANTIATE_TEST_SUITE_P(
    Suites, PythonCheck,
    ::testing::Values(Case{kTls13Aes128GcmSha256, INVALID_PACKET_TYPE}, Case{kTls13Aes256GcmSha384, INVALID_PACKET_TYPE},
                      Case{kTls13Chacha20Poly1305Sha256, INVALID_PACKET_TYPE}, Case{kTls13Aes128GcmSha256, INITIAL},
                      Case{kTls13Aes256GcmSha384, HANDSHAKE}, Case{kTls13Chacha20Poly1305Sha256, HANDSHAKE}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // gtest needs unique names of letters, digits and underscores, such as Aes128GcmShort.
      std::string name = info.param.suite == kTls13Aes128GcmSha256   ? "Aes128Gcm"
                         : info.param.suite == kTls13Aes256GcmSha384 ? "Aes256Gcm"
                                                                     : "Chacha20";
      return name + (info.param.type == INVALID_PACKET_TYPE ? "Short" : info.param.type == INITIAL ? "Initial" : "Handshake");
    });

}  // namespace
}  // namespace quic
