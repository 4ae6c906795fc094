// The client session seen from outside: a handshake with a server on
// another TLS stack, and a capture of the clear-text mode whose packets
// carry plain QUIC frames.
#include <fcntl.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "external_peer.h"
#include "session_fixture.h"

namespace bexil::test {
namespace session_wire_test {

namespace fs = std::filesystem;

// Each test gets a running engine and a scratch directory of its own, which goes to the other
// server as its -d argument and holds the capture and tshark's log.
class SessionWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    // mkdtemp writes the final name over the X's, so the template has to be a writable array; dir_
    // copies the path before the array goes out of scope.
    char tmpl[] = "/tmp/bexil_wire_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    StopEngine();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

IpEndPoint Loopback(int port) {
  const uint8_t lo[4] = {127, 0, 0, 1};
  return IpEndPoint(IpAddress(lo, 4), static_cast<uint16_t>(port));
}

// Each of its TLS 1.3 suites forced in turn on the other server.
TEST_F(SessionWireTest, HandshakeWithTheSecondTlsServer) {
  if (access(kGtlsServer, X_OK) != 0) GTEST_SKIP() << "gtlsserver is not installed (scripts/install-deps)";
  const char* suites[] = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
  for (const char* suite : suites) {
    SCOPED_TRACE(suite);
    // The priority string removes every version and cipher before adding back TLS 1.3 and one
    // suite, so a handshake that completes can only have used that suite.
    const std::string ciphers = std::string("--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + suite;
    ExternalPeer server({kGtlsServer, "-q", "-d", dir_.string(), ciphers, "127.0.0.1",
                         PeerProcess::Cert().key.string(), PeerProcess::Cert().cert.string()},
                        true);
    ASSERT_GT(server.pid, 0);
    // The process exists before its socket does; a first packet sent too early would meet a closed
    // port.
    ASSERT_TRUE(quic::test::WaitUdpBound(server.port));
    SessionHarness h;
    ASSERT_EQ(h.Create(Loopback(server.port)), 0);
    ASSERT_TRUE(h.InstallAndInit());
    ASSERT_TRUE(h.WaitReadyOrClosed());
    // The session is inspected through OnLoop, not from the test thread, so these reads do not
    // race with its packet handling.
    OnLoop([&] {
      EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
      EXPECT_TRUE(h.session->ready());
      EXPECT_TRUE(h.session->crypto_stream()->handshake_complete());
      EXPECT_EQ(h.visitor.ready, 1);
      EXPECT_FALSE(h.session->attempted_zero_rtt());
    });
    // A handshake that finished without asking the certificate verifier would pass all the checks
    // above; this count rules that out.
    EXPECT_GE(h.verifier->checks.load(), 1);
    OnLoop([&] { h.session->CloseConnectionWithDetails(quic::QUIC_PEER_GOING_AWAY, "bye"); });
    EXPECT_EQ(h.visitor.closed, 1);
  }
}

// RFC 9000 variable-length integers and frames, read independently of the
// kit; false on anything that is not a well-formed frame.
struct FrameReader {
  // Cursor over the half-open range [p, end), whose bytes belong to the caller. A failed Varint or
  // Skip leaves p where it was, while a failed Varints may have consumed some of its integers.
  const uint8_t* p;
  const uint8_t* end;
  bool Varint(uint64_t* v) {
    if (p >= end) return false;
    // The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes, and the other six
    // begin the value. For 0x41 0x02, 0x41 >> 6 is 1, so n is 2 and the value is (1 << 8) | 2 =
    // 258.
    const size_t n = size_t{1} << (*p >> 6);
    if (static_cast<size_t>(end - p) < n) return false;
    *v = *p++ & 0x3f;
    for (size_t i = 1; i < n; ++i) *v = (*v << 8) | *p++;
    return true;
  }
  bool Skip(uint64_t n) {
    // Compares with the bytes left instead of forming p + n, because n comes from the packet and
    // may be far larger than the buffer.
    if (static_cast<uint64_t>(end - p) < n) return false;
    p += n;
    return true;
  }
  bool Varints(int n) {
    uint64_t v;
    for (int i = 0; i < n; ++i)
      if (!Varint(&v)) return false;
    return true;
  }
};

// One of these collects a whole direction of the capture: DecodeFrames adds to it packet after
// packet and never sets ok back to true.
struct Decoded {
  std::map<uint64_t, int> frame_types;
  std::map<uint64_t, std::string> stream_bytes;  // by offset, stream 0
  bool ok = true;
  std::string error;
};

// Each branch consumes exactly the fields of its frame, which leaves the cursor on the next type.
// An unknown type has no known length, so it ends the packet as an error. The reader is passed by
// value and the caller's cursor stays put.
void DecodeFrames(FrameReader r, Decoded* out) {
  while (r.p < r.end) {
    uint64_t type;
    if (!r.Varint(&type)) break;
    ++out->frame_types[type];
    uint64_t a = 0, b = 0, c = 0;
    bool ok = true;
    // These are a type and nothing else. Padding is a run of zero bytes, each counted as a frame
    // of its own.
    if (type == 0x00 || type == 0x01 || type == 0x1e) {
      // PADDING, PING, HANDSHAKE_DONE
    } else if (type == 0x02 || type == 0x03) {
      // Four integers come first, then a pair for each further range, then three ECN counts for
      // type 0x03. With ranges = 2 a plain ACK has 4 + 4 integers. Testing ok in the loop stops an
      // inflated count at the first missing integer.
      uint64_t ranges = 0;
      ok = r.Varint(&a) && r.Varint(&b) && r.Varint(&ranges) && r.Varint(&c);
      for (uint64_t i = 0; ok && i < ranges; ++i) ok = r.Varints(2);
      if (ok && type == 0x03) ok = r.Varints(3);
    } else if (type == 0x04) {
      ok = r.Varints(3);
    } else if (type == 0x05 || type == 0x11 || type == 0x15) {
      ok = r.Varints(2);
    } else if (type == 0x06 || type == 0x07) {
      // CRYPTO has an offset before its length; NEW_TOKEN starts with the length.
      if (type == 0x06) ok = r.Varint(&a);
      ok = ok && r.Varint(&b) && r.Skip(b);
    } else if (type >= 0x08 && type <= 0x0f) {
      // The low bits of the type say which fields exist: 0x04 an offset, 0x02 a length. Type 0x0a
      // therefore has a length and starts at offset 0, while 0x08 has neither and its data runs to
      // the end of the packet.
      uint64_t id, offset = 0, length = 0;
      ok = r.Varint(&id) && (!(type & 0x04) || r.Varint(&offset));
      if (ok && (type & 0x02)) {
        ok = r.Varint(&length);
      } else {
        length = static_cast<uint64_t>(r.end - r.p);
      }
      // Has to come before the copy below, which would otherwise read past the end for an overlong
      // length. Data sent again at the same offset replaces the earlier entry.
      ok = ok && static_cast<uint64_t>(r.end - r.p) >= length;
      if (ok && id == 0) out->stream_bytes[offset] = std::string(reinterpret_cast<const char*>(r.p), length);
      ok = ok && r.Skip(length);
    } else if (type == 0x10 || type == 0x12 || type == 0x13 || type == 0x14 || type == 0x16 || type == 0x17 ||
               type == 0x19) {
      ok = r.Varint(&a);
    } else if (type == 0x18) {
      // The connection id's length is a single plain byte, not a variable-length integer, hence
      // the explicit bounds check before reading it. The id is followed by a 16-byte reset token.
      ok = r.Varints(2) && r.p < r.end;
      if (ok) {
        const uint8_t len = *r.p++;
        ok = r.Skip(len) && r.Skip(16);
      }
    } else if (type == 0x1a || type == 0x1b) {
      ok = r.Skip(8);
    } else if (type == 0x1c || type == 0x1d) {
      // Only 0x1c names the frame type that caused the close; both forms end in a reason phrase
      // with its length in front.
      ok = r.Varint(&a) && (type == 0x1d || r.Varint(&c)) && r.Varint(&b) && r.Skip(b);
    } else {
      ok = false;
    }
    if (!ok) {
      out->ok = false;
      out->error = "frame type " + std::to_string(type) + " does not decode";
      return;
    }
  }
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "1e00" gives the bytes 0x1e and 0x00, and an odd last digit is
  // ignored. stoi throws on a pair that does not begin with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Null protection without its hash: the capture's short-header packets hold
// the frames as they stand, header bytes unmasked, nothing appended.
TEST_F(SessionWireTest, ClearTextCaptureHoldsPlainFrames) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
  // With no handshake to agree on anything, the id and both secrets are fixed here and given to
  // the peer in the key file and to the client through its harness.
  const quic::QuicConnectionId client_cid(quic::RandomServerConnectionId());
  const std::string client(32, 'c'), server(32, 's');
  const std::string keys = KeyFile(0, client, server, client_cid);
  // A capture on lo shows a segmented send as one frame: the peer sends
  // each datagram on its own.
  PeerProcess peer({"--caller-keys", keys, "--no-udp-segment"});
  ASSERT_TRUE(peer.ok);

  const std::string pcap = (dir_ / "clear.pcap").string(), log = (dir_ / "tshark.log").string();
  const pid_t capture = fork();
  if (capture == 0) {
    // Both output streams go to the log, which the parent polls for tshark's start message and
    // quotes when it skips.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    const std::string filter = "udp port " + std::to_string(peer.port);
    // The duration limit ends the capture by itself should the parent die first. execl returns
    // only on failure, and _exit then leaves without running the parent's exit handlers in the
    // child.
    execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(), "-a", "duration:60",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(capture, 0);
  auto log_text = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  int status = 0;
  bool ended = false;
  // tshark takes seconds to load its dissectors on a busy machine.
  for (int i = 0; i < 1200 && log_text().find("Capture started") == std::string::npos && !ended; ++i) {
    // 1200 rounds of 50 ms allow about 60 s. If tshark exits early, this waitpid reaps it, and
    // ended then keeps the code below from signalling a process id that is no longer its own.
    std::this_thread::sleep_for(50ms);
    ended = waitpid(capture, &status, WNOHANG) == capture;
  }
  if (ended || log_text().find("Capture started") == std::string::npos) {
    if (!ended) {
      kill(capture, SIGKILL);
      waitpid(capture, &status, 0);
    }
    fs::remove(keys);
    GTEST_SKIP() << "capturing on lo is not possible here: " << log_text();
  }

  SessionHarness h;
  h.trans.SetDoHandshake(false);
  h.trans.SetTls13Secrets(0, reinterpret_cast<const uint8_t*>(client.data()), client.size(),
                          reinterpret_cast<const uint8_t*>(server.data()), server.size());
  h.client_cid = client_cid;
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  ASSERT_TRUE(h.InstallAndInit());
  const std::string marker = "words any capture shows in the clear";
  std::shared_ptr<Collected> echo = OnLoop([&] { return OpenCollectStream(h.session.get(), marker); });
  ASSERT_NE(echo, nullptr);
  // A lost connection also ends the wait, so that a failure does not have to run into the time
  // limit.
  ASSERT_TRUE(WaitOnLoop([&] { return echo->fin || !h.session->IsConnected(); }));
  // The port and the server's id are copied out while the session still exists; they are needed
  // after Destroy to tell the directions apart.
  const uint16_t client_port = OnLoop([&] { return LocalPort(h.session->current_socket()); });
  const std::string server_cid = OnLoop([&] {
    const quic::QuicConnectionId& id = h.session->connection()->server_connection_id();
    return std::string(id.data(), id.length());
  });
  // The close must go out while the capture is still running, since the last check looks for its
  // frame.
  OnLoop([&] { h.session->CloseConnectionWithDetails(quic::QUIC_PEER_GOING_AWAY, "bye"); });
  h.Destroy();
  fs::remove(keys);
  // tshark writes out what it holds on SIGINT; the close packet needs a moment on lo.
  std::this_thread::sleep_for(500ms);
  kill(capture, SIGINT);
  waitpid(capture, &status, 0);
  ASSERT_TRUE(fs::exists(pcap)) << log_text();

  // tshark takes each datagram for a QUIC short-header packet (it cannot
  // tell the connection id's length without a handshake, nor open the
  // payload); the bytes are read here, frame by frame.
  const std::string rows = Shell("tshark -n -r " + pcap + " -d udp.port==" + std::to_string(peer.port) +
                                 ",quic -T fields -E 'separator=|' -e udp.srcport -e quic.header_form"
                                 " -e quic.fixed_bit -e udp.payload 2>/dev/null");
  std::istringstream lines(rows);
  Decoded from_client, from_server;
  int datagrams = 0;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    // getline yields no final column when a row ends in a bar, so a datagram without payload gives
    // three columns and fails the check below.
    for (std::string col; std::getline(ls, col, '|');) cols.push_back(col);
    ASSERT_EQ(cols.size(), 4u) << line;
    ++datagrams;
    const bool up = cols[0] == std::to_string(client_port);
    // A short header carries the receiver's connection id: the server's on the way up, the
    // client's on the way down.
    const std::string cid = up ? server_cid : std::string(client_cid.data(), client_cid.length());
    EXPECT_EQ(cols[1], "0") << "a long header in the no-handshake mode: " << line;
    EXPECT_EQ(cols[2], "1") << line;
    const std::string bytes = Unhex(cols[3]);
    // Room for the first byte, the id and the longest packet number of 4 bytes, plus at least one
    // byte of frames, which keeps the pointers below inside the datagram.
    ASSERT_GT(bytes.size(), 1 + cid.size() + 4);
    EXPECT_EQ(Hex(bytes.substr(1, cid.size())), Hex(cid)) << line;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    // The low two bits hold the packet number's length minus one. With an 8-byte id and a first
    // byte of 0x41 the header takes 1 + 8 + 1 + 1 = 11 bytes.
    const size_t header = 1 + cid.size() + (b[0] & 0x03) + 1;
    DecodeFrames(FrameReader{b + header, b + bytes.size()}, up ? &from_client : &from_server);
  }
  ASSERT_GT(datagrams, 0) << log_text() << rows;
  for (const Decoded* d : {&from_client, &from_server}) {
    EXPECT_TRUE(d->ok) << d->error;
    // count() on a map is 0 or 1, so this sums the distinct STREAM types seen, not the frames.
    EXPECT_GE(d->frame_types.count(0x08) + d->frame_types.count(0x09) + d->frame_types.count(0x0a) +
                  d->frame_types.count(0x0b) + d->frame_types.count(0x0c) + d->frame_types.count(0x0d) +
                  d->frame_types.count(0x0e) + d->frame_types.count(0x0f),
              1u);
    std::string stream;
    // The map runs in ascending offset, and a piece is added only where the text so far ends.
    // Pieces at 0 (20 bytes) and 20 (16 bytes) join up; one starting at 10 is passed over. The
    // server echoes, so both directions must give the marker.
    for (const auto& [offset, data] : d->stream_bytes)
      if (offset == stream.size()) stream += data;
    EXPECT_EQ(stream, marker);
  }
  // Exactly one of the two close types must occur; a close packet sent twice still counts once.
  EXPECT_EQ(from_client.frame_types.count(0x1c) + from_client.frame_types.count(0x1d), 1u) << "the close";
}

}  // namespace session_wire_test
}  // namespace bexil::test
