// The own options negotiated over loopback UDP with our peer program, which
// sends back the options it was started with; and the program's record of
// timed stream records.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quic_event_loop.h"
#include "quic_linksim_pair.h"
#include "test_process.h"

namespace quic {
namespace {

// Checks the client against a separately spawned peer program over real loopback UDP. A test
// starts the peer, which yields the port, builds a client for that port and confirms the handshake
// before it looks at negotiated state or opens a stream. The client's incoming packets are read in
// a callback of its event loop, so a test that waits for something must keep turning that loop.
// The certificate is created on the first call and shared by the tests, which check that it is ok
// before they start a peer.
const SimCertificate& Cert() {
  static SimCertificate c;
  return c;
}

QuicTag T(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

// Our peer's test certificate on 127.0.0.1.
class AcceptAllVerifier : public ProofVerifier {
 public:
  QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                              const std::string&, const std::vector<std::string>&, const std::string&,
                              const std::string&, const ProofVerifyContext*, std::string*,
                              std::unique_ptr<ProofVerifyDetails>*, std::unique_ptr<ProofVerifierCallback>) override {
    // A handshake that depended on this check could not be confirmed; the chain check below is the
    // one that accepts.
    return QUIC_FAILURE;
  }
  QuicAsyncStatus VerifyCertChain(const std::string&, uint16_t, const std::vector<std::string>&, const std::string&,
                                  const std::string&, const ProofVerifyContext*, std::string*,
                                  std::unique_ptr<ProofVerifyDetails>*, uint8_t*,
                                  std::unique_ptr<ProofVerifierCallback>) override {
    // Accepts at once whatever the chain holds, so the callback is dropped without being run and
    // the details stay unset.
    return QUIC_SUCCESS;
  }
  std::unique_ptr<ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
};

// Our peer program on a free port, stopped (SIGTERM) and reaped at the end.
struct PeerProgram {
  explicit PeerProgram(std::vector<std::string> extra) {
    // The arguments are rebuilt from the port passed in, and the port is written to the member for
    // the client to connect to.
    pid = test::SpawnOnFreeUdpPort(
        [&](int p) {
          std::vector<std::string> args = {QUICHE_PEER_PATH, "--cert", Cert().cert.string(), "--key",
                                           Cert().key.string(), "--port", std::to_string(p)};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        &port);
  }
  ~PeerProgram() {
    // A pid of 0 or -1 would make kill signal the whole process group or every process it may
    // reach, not one child.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  bool Ready() const { return pid > 0; }
  int port = 0;
  pid_t pid = -1;
};

// Our client over a loopback UDP socket, driven by its own event loop.
struct UdpClient {
  UdpClient(int port, QuicPeerClient::Options options) : crypto(std::make_unique<AcceptAllVerifier>(), nullptr) {
    sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_addr.sin_port = htons(static_cast<uint16_t>(port));
    const QuicSocketAddress server(reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr);
    // Must be non-blocking: the read callback keeps receiving until an error tells it that the
    // socket is empty.
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The local port is still zero here, so the kernel picks one; getsockname then fetches it for
    // the client's own address.
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const QuicSocketAddress self(reinterpret_cast<sockaddr*>(&local), len);
    crypto.set_alpn("h3");
    writer = std::make_unique<QuicDefaultPacketWriter>(fd);
    options.port = static_cast<uint16_t>(port);
    client = std::make_unique<QuicPeerClient>(loop.helper(), loop.alarm_factory(), writer.get(), self, server, &crypto,
                                              options);
    // The callback keeps a pointer to this object, so the object must not be copied or moved while
    // the loop can still run it.
    loop.AddSocket(fd, [this, self](int s) {
      char buf[kMaxIncomingPacketSize];
      // At most 64 datagrams are taken per call, so a steady stream of them cannot keep the loop
      // from its other work.
      for (int n = 0; n < 64; ++n) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) break;
        client->ProcessPacket(self, QuicSocketAddress(reinterpret_cast<sockaddr*>(&from), from_len),
                              QuicReceivedPacket(buf, static_cast<size_t>(got), loop.clock()->Now()));
      }
    });
  }
  ~UdpClient() {
    // The client goes first, while the socket and the writer it points to still exist; the members
    // would otherwise be destroyed only after the close below.
    client.reset();
    if (fd >= 0) close(fd);
  }
  bool Confirm() {
    if (fd < 0 || !client->Connect()) return false;
    // Gives up after 100 turns, or sooner if the connection drops, so a dead peer fails the test
    // instead of hanging it.
    for (int i = 0; i < 100 && !client->record().handshake_confirmed && client->connection()->connected(); ++i)
      loop.RunOnce(50);
    return client->record().handshake_confirmed;
  }
  int fd = -1;
  QuicCryptoClientConfig crypto;
  QuicEventLoop loop;
  std::unique_ptr<QuicDefaultPacketWriter> writer;
  std::unique_ptr<QuicPeerClient> client;
};

TEST(QuicSessionOwnOptionsUdp, NegotiatedWithThePeerProgram) {
  ASSERT_TRUE(Cert().ok);
  PeerProgram peer({"--copt", "RACK,OV02"});
  ASSERT_TRUE(peer.Ready());
  QuicPeerClient::Options options;
  options.connection_options = {T("RACK"), T("ARC3"), T("ARC2"), T("OV01"), T("OV02"), T("PCCH")};
  UdpClient c(peer.port, options);
  ASSERT_TRUE(c.Confirm()) << c.client->record().details;
  // The comparison covers order as well as content: OV02 comes first although the client offers it
  // fifth, and ARC2 is expected although the peer was not started with it.
  const QuicTagVector want = {T("OV02"), T("RACK"), T("ARC2")};
  EXPECT_EQ(c.client->config().negotiated_options(), want);
  // Not a plain yes or no: 2 is expected here, where PCCH was offered but is not among the
  // negotiated options.
  EXPECT_EQ(c.client->connection()->GetStats().is_pcch_enabled, 2u);
}

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying, and fractions of a microsecond are cut off: 3 s and 2,500 ns give
  // 3,000,002.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The peer program's record of timed stream records: one line each, with
// the time it read the record on the same monotonic clock as ours.
TEST(QuicPeerProgramUdp, RecordsTimedStreamRecords) {
  ASSERT_TRUE(Cert().ok);
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/peer_record_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/record.txt";
  // Declared outside the block so that the lines outlive the client and the peer, which are torn
  // down before the checks.
  std::vector<std::string> lines;
  uint64_t first_send = 0, stream = 0;
  {
    PeerProgram peer({"--record", file});
    ASSERT_TRUE(peer.Ready());
    UdpClient c(peer.port, {});
    ASSERT_TRUE(c.Confirm()) << c.client->record().details;
    std::string bytes;
    first_send = MonotonicUs();
    for (uint64_t id = 1; id <= 5; ++id) {
      std::string r = "BXT1";
      auto le = [&](uint64_t v, int n) {
        // Appends the lowest byte first: 1000 is 0x3E8, so four bytes come out as E8 03 00 00.
        for (int i = 0; i < n; ++i) r.push_back(static_cast<char>(v >> (8 * i)));
      };
      le(1000, 4);
      le(id, 8);
      le(first_send, 8);
      // Each record is 4 + 4 + 8 + 8 = 24 bytes of header and 1,000 of payload, so the five make
      // 5,120 bytes on one stream.
      bytes += r + std::string(1000, 'x');
    }
    stream = c.client->session()->OpenStream(bytes, true);
    auto read_lines = [&] {
      // The file is read from its start on each try, so lines kept from an earlier try would be
      // counted twice.
      lines.clear();
      std::ifstream in(file);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= 5;
    };
    for (int i = 0; i < 200 && !read_lines(); ++i) c.loop.RunOnce(25);
  }
  ASSERT_EQ(lines.size(), 5u);
  // Taken after the lines were read, which makes it an upper bound for the times the peer
  // recorded.
  const uint64_t done = MonotonicUs();
  for (size_t i = 0; i < lines.size(); ++i) {
    unsigned long long sid = 0, length = 0, now = 0, id = 0, send = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "s %llu %llu %llu %llu %llu", &sid, &length, &now, &id, &send), 5)
        << lines[i];
    EXPECT_EQ(sid, stream);
    EXPECT_EQ(length, 1000u);
    // Ids were sent as 1 to 5, so this also requires the lines to be in sending order.
    EXPECT_EQ(id, i + 1);
    EXPECT_EQ(send, first_send);
    EXPECT_GE(now, first_send);
    EXPECT_LE(now, done);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quic
