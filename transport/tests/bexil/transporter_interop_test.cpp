// network-bexil's exported Transporter against outside peers: Debian's
// ngtcp2 example server over HTTP/3, and our peer program with a small
// connection window.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "e2e_fixture.h"
#include "h3_get.h"
#include "test_process.h"

namespace bexil::e2e {
namespace {

constexpr const char* kGtlsServer = "/usr/sbin/gtlsserver";

// Debian's server on a free port, serving `docroot`; reaped with the object.
struct GtlsServer {
  GtlsServer(const std::string& docroot, const PeerCert& cert, std::vector<std::string> extra = {}) {
    pid = quic::test::SpawnOnFreeUdpPort(
        [&](int p) {
          std::vector<std::string> args{kGtlsServer, "-q", "-d", docroot};
          args.insert(args.end(), extra.begin(), extra.end());
          args.insert(args.end(), {"127.0.0.1", std::to_string(p), cert.key, cert.cert});
          return args;
        },
        &port);
  }
  ~GtlsServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int port = 0;
};

using test::GetRequest;
using test::ResponseBody;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t w = gen();
    std::memcpy(&s[i], &w, 4);
  }
  return s;
}

size_t StreamBytes(ClientEvents& events, uint32_t stream) {
  std::lock_guard<std::mutex> lock(events.mu);
  return events.stream_data[stream].size();
}

class TransporterInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_TRUE(cert_.ok) << "openssl could not make a certificate";
  }
  TempDir dir_;
  PeerCert cert_{dir_};
};

// A stream created with options 0 and a response larger than the client's
// initial connection window: the client credits MAX_DATA for what it reads.
TEST_F(TransporterInterop, LargeGetOnADefaultStreamFromTheSecondServer) {
  if (access(kGtlsServer, X_OK) != 0) GTEST_SKIP() << "gtlsserver is not installed (scripts/install-deps)";
  const std::string docroot = dir_ / "htdocs";
  std::filesystem::create_directory(docroot);
  const std::string file = RandomBytes(20 << 20, 100);
  std::ofstream(docroot + "/big", std::ios::binary) << file;
  GtlsServer server(docroot, cert_);
  ASSERT_GT(server.pid, 0);

  TransConfig config;
  Client client(static_cast<uint16_t>(server.port), config, cert_.der);
  ASSERT_TRUE(client.Connect()) << client.events.error;
  uint32_t stream = 0;
  ASSERT_EQ(client.transporter.StreamCreate(&stream, kFlowType1, 0), 0);
  const std::string request = GetRequest("/big");
  ASSERT_TRUE(client.SendAll(stream, request.data(), request.size(), true)) << client.events.error;
  const size_t least = file.size();
  // Stalls for good when MAX_DATA is never raised; progress keeps it going.
  for (size_t last = 0;;) {
    client.events.Wait([&] { return client.events.stream_data[stream].size() > last || client.events.failed; }, 10s);
    const size_t now = StreamBytes(client.events, stream);
    if (now >= least || client.events.failed || now == last) break;
    last = now;
  }
  client.events.Wait([&] {
    std::string body;
    int headers;
    return (ResponseBody(client.events.stream_data[stream], &body, &headers) && body.size() == file.size()) ||
           client.events.failed;
  }, 5s);
  std::lock_guard<std::mutex> lock(client.events.mu);
  ASSERT_FALSE(client.events.failed) << client.events.error;
  std::string body;
  int headers = 0;
  ASSERT_TRUE(ResponseBody(client.events.stream_data[stream], &body, &headers));
  EXPECT_EQ(headers, 1);
  ASSERT_EQ(body.size(), file.size());
  EXPECT_TRUE(body == file) << "the body differs from the file";
}

// Our peer with a 64 KiB connection window (and a far larger stream window) echoes a stream created with
// options 0: its kit closes the connection on a byte past MAX_DATA, so an
// intact echo shows the client kept within it.
TEST_F(TransporterInterop, DefaultStreamKeepsWithinThePeersMaxData) {
  Peer peer(dir_, cert_, "peer", {"--stream-window", "4194304", "--session-window", "65536"});
  ASSERT_TRUE(peer.ok());
  TransConfig config;
  Client client(peer.port(), config, cert_.der);
  ASSERT_TRUE(client.Connect()) << client.events.error;
  uint32_t stream = 0;
  ASSERT_EQ(client.transporter.StreamCreate(&stream, kFlowType1, 0), 0);
  const std::string data = RandomBytes(1 << 20, 7);
  for (size_t off = 0; off < data.size(); off += 16384)
    ASSERT_TRUE(client.SendAll(stream, data.data() + off, 16384, off + 16384 == data.size())) << client.events.error;
  ASSERT_TRUE(client.events.Wait(
      [&] { return client.events.stream_data[stream].size() >= data.size() || client.events.failed; }, 30s))
      << StreamBytes(client.events, stream);
  std::lock_guard<std::mutex> lock(client.events.mu);
  ASSERT_FALSE(client.events.failed) << client.events.error;
  EXPECT_TRUE(client.events.stream_data[stream] == data) << "the echo differs";
}

struct MessageEvents : ClientEvents {
  void OnNewMessageStream(uint32_t id) override { Note([&] { new_message_streams.push_back(id); }); }
  size_t OnMessageStreamMessage(uint32_t id, const MessagePiece* pieces, size_t count) override {
    size_t taken = 0;
    std::string m;
    for (size_t i = 0; i < count; ++i) {
      m.append(pieces[i].data, pieces[i].length);
      taken += pieces[i].length;
    }
    Note([&] { messages[id].push_back(m); });
    return taken;
  }
  void OnMessage(const char* data, size_t length) override { Note([&] { datagrams.emplace_back(data, length); }); }
  std::vector<uint32_t> new_message_streams;
  std::map<uint32_t, std::vector<std::string>> messages;
  std::vector<std::string> datagrams;
};

// The peer's message stream toward us, on a connection set to carry message
// streams: whole messages in order, none taken for a datagram.  Without the
// setting the same connection hands each datagram to OnMessage.
TEST_F(TransporterInterop, PeerMessagesReachTheMessageStreamOrTheDatagramEvent) {
  for (const bool message_streams : {true, false}) {
    SCOPED_TRACE(message_streams ? "message streams" : "datagrams");
    Peer peer(dir_, cert_, message_streams ? "ms" : "dg",
              {"--message-streams", "--send-messages", "20", "--message-bytes", "300"});
    ASSERT_TRUE(peer.ok());
    TransConfig config;
    config.SetMessageStreamReceiveEnabled(message_streams);
    MessageEvents events;
    SameCertificate check(cert_.der);
    TransVerifier verifier(&check);
    HostTopology topology("127.0.0.1", 9, peer.port());
    {
      Transporter transporter(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault);
      ASSERT_EQ(transporter.Initialize(), 0);
      ASSERT_TRUE(events.Wait([&] { return events.connected || events.failed; }, 30s) && events.connected)
          << events.error;
      if (message_streams) {
        ASSERT_TRUE(events.Wait([&] {
          return (!events.messages.empty() && events.messages.begin()->second.size() >= 20) || events.failed;
        }, 20s));
      } else {
        ASSERT_TRUE(events.Wait([&] { return events.datagrams.size() >= 20 || events.failed; }, 20s))
            << events.datagrams.size();
      }
      transporter.Close();
      events.Wait([&] { return events.closed || events.failed; }, 10s);
    }
    std::lock_guard<std::mutex> lock(events.mu);
    if (message_streams) {
      ASSERT_EQ(events.new_message_streams.size(), 1u);
      const std::vector<std::string>& got = events.messages[events.new_message_streams[0]];
      ASSERT_EQ(got.size(), 20u);
      for (uint64_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 300u);
        uint64_t index;
        std::memcpy(&index, got[i].data(), 8);
        EXPECT_EQ(index, i);
      }
      EXPECT_TRUE(events.datagrams.empty());
    } else {
      EXPECT_TRUE(events.messages.empty());
      EXPECT_TRUE(events.new_message_streams.empty());
      EXPECT_GE(events.datagrams.size(), 20u);
    }
  }
}

}  // namespace
}  // namespace bexil::e2e
