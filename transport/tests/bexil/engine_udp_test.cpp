// A kit client connection on the engine (its clock, alarms, helper, the
// packet writer and reader over the UDP socket) against our peer program on
// 127.0.0.1: handshake, then a stream echoed back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base_trans/omnivex_engine_impl.h"
#include "base_trans/omnivex_packet_reader.h"
#include "base_trans/omnivex_packet_writer.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "on_loop.h"
#include "quic_linksim_pair.h"
#include "socket/udp_socket_posix.h"
#include "test_process.h"

namespace bexil {
namespace {

using namespace std::chrono_literals;

// Our peer's test certificate on 127.0.0.1.
class AcceptAllVerifier : public quic::ProofVerifier {
 public:
  quic::QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, quic::QuicTransportVersion,
                                    const std::string&, const std::vector<std::string>&, const std::string&,
                                    const std::string&, const quic::ProofVerifyContext*, std::string*,
                                    std::unique_ptr<quic::ProofVerifyDetails>*,
                                    std::unique_ptr<quic::ProofVerifierCallback>) override {
    // The TLS handshake used here checks the certificate through VerifyCertChain, so this older
    // path may refuse; a connection that came this way would fail the test.
    return quic::QUIC_FAILURE;
  }
  quic::QuicAsyncStatus VerifyCertChain(const std::string&, uint16_t, const std::vector<std::string>&,
                                        const std::string&, const std::string&, const quic::ProofVerifyContext*,
                                        std::string*, std::unique_ptr<quic::ProofVerifyDetails>*, uint8_t*,
                                        std::unique_ptr<quic::ProofVerifierCallback>) override {
    // Answers at once without looking at the chain, so the callback for a later answer goes
    // unused. The test therefore says nothing about certificate checks.
    return quic::QUIC_SUCCESS;
  }
  std::unique_ptr<quic::ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
};

// What the session later does: datagrams to the connection, writer
// completions back to it.
class Glue : public PacketReaderVisitor, public PacketWriterDelegate {
 public:
  bool OnPacket(const quic::QuicReceivedPacket& packet, const quic::QuicSocketAddress& local,
                const quic::QuicSocketAddress& peer) override {
    client->ProcessPacket(local, peer, packet);
    return true;
  }
  // Errors are only noted here and compared with 0 at the end of the test.
  void OnReadError(int error, const UdpSocketPosix*) override { read_error = error; }
  // Hands the error back unchanged, so the glue neither recovers from it nor keeps the buffer.
  int HandleWriteError(int error, RefPtr<ReusablePacketBuffer>) override { return error; }
  void OnWriteError(int error) override { write_error = error; }
  // Packets held back while the socket was blocked go out only when the connection is told it may
  // write again.
  void OnWriteUnblocked() override { client->connection()->OnCanWrite(); }

  // Borrowed, and null until the client is built. It must be set before reading starts, since
  // OnPacket uses it unchecked.
  quic::QuicPeerClient* client = nullptr;
  std::atomic<int> read_error{0}, write_error{0};
};

using test::OnLoop;
using test::WaitOnLoop;

TEST(OmnivexEngineUdp, KitConnectionEchoesAStreamWithThePeerProgram) {
  static quic::SimCertificate cert;
  ASSERT_TRUE(cert.ok);
  int port = 0;
  // The command line is built from the port it is handed, and the port in use comes back through
  // the last argument.
  const pid_t peer = quic::test::SpawnOnFreeUdpPort(
      [&](int p) {
        return std::vector<std::string>{QUICHE_PEER_PATH, "--cert", cert.cert.string(), "--key", cert.key.string(),
                                        "--port", std::to_string(p)};
      },
      &port);
  ASSERT_GT(peer, 0);
  struct Reap {
    pid_t pid;
    // A destructor, so the peer is stopped and reaped also when an ASSERT leaves the test early.
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{peer};

  ASSERT_EQ(OmnivexEngine::GetInstance()->Initialize(), 0);
  StartEngineThread();
  // The client gets pointers to this configuration, the helper and the alarm factory, so they are
  // declared before it and outlive it.
  quic::QuicCryptoClientConfig crypto(std::make_unique<AcceptAllVerifier>(), nullptr);
  crypto.set_alpn("h3");
  OmnivexConnectionHelper helper(OmnivexClock::Get(), quic::QuicRandom::GetInstance());
  OmnivexAlarmFactory alarms;
  Glue glue;
  std::unique_ptr<UdpSocketPosix> sock;
  std::unique_ptr<OmnivexPacketWriter> writer;
  std::unique_ptr<OmnivexPacketReader> reader;
  std::unique_ptr<quic::QuicPeerClient> client;
  const uint8_t lo[4] = {127, 0, 0, 1};
  const IpEndPoint server(IpAddress(lo, 4), static_cast<uint16_t>(port));

  // The socket, writer, client and reader are all built on the loop thread, where their events and
  // alarms will run. A false from the lambda fails the test.
  ASSERT_TRUE(OnLoop([&] {
    sock = std::make_unique<UdpSocketPosix>();
    if (sock->Open(AF_INET) != 0 || sock->Connect(server) != 0) return false;
    sock->SetReceiveBufferSize(1048576);
    sock->SetSendBufferSize(29040);
    IpEndPoint local;
    // Asked only after Connect, when the kernel has chosen the local address and port the client
    // needs.
    sock->GetLocalAddress(&local);
    writer = std::make_unique<OmnivexPacketWriter>(sock.get());
    writer->set_delegate(&glue);
    quic::QuicPeerClient::Options options;
    options.port = static_cast<uint16_t>(port);
    client = std::make_unique<quic::QuicPeerClient>(&helper, &alarms, writer.get(), ToQuicSocketAddress(local),
                                                    ToQuicSocketAddress(server), &crypto, options);
    glue.client = client.get();
    reader = std::make_unique<OmnivexPacketReader>(sock.get(), OmnivexClock::Get(), &glue, 32, 2000);
    // Reading starts before the handshake does. Both happen in one task, so no datagram is handled
    // in between.
    reader->StartReading();
    return client->Connect();
  }));
  // Also ends when the connection is lost, so a failed handshake does not use up the whole wait.
  // The next check tells the two apart and prints the details.
  ASSERT_TRUE(WaitOnLoop([&] { return client->record().handshake_confirmed || !client->connection()->connected(); }));
  ASSERT_TRUE(OnLoop([&] { return client->record().handshake_confirmed; }))
      << OnLoop([&] { return client->record().details; });

  std::string payload;
  // Whole lines are added until at least 204800 bytes are reached. Their numbers make lost or
  // swapped pieces show up in the comparison.
  for (int i = 0; payload.size() < 200 * 1024; ++i) payload += "engine line " + std::to_string(i) + "\n";
  // The connection's write step hands each packet's tags to the writer.
  EXPECT_EQ(OnLoop([&] { return writer->packet()->ssrc; }), 0u);
  const quic::QuicStreamId id = OnLoop([&] {
    // Set before the stream is opened, so the packets that carry it already have the tags.
    client->connection()->set_packet_tags(0xC0FFEE01u, 0x7700000000000042ull);
    return client->session()->OpenStream(payload, true);
  });
  ASSERT_NE(id, quic::kInvalidStreamId);
  ASSERT_TRUE(WaitOnLoop([&] {
    // The stream has no record before its first echoed data, hence the check against end(). A fin
    // means that the echo is complete.
    auto it = client->record().streams.find(id);
    return (it != client->record().streams.end() && it->second.fins > 0) || !client->connection()->connected();
  }));
  OnLoop([&] {
    const quic::QuicPeerStreamRecord& echoed = client->record().streams.at(id);
    EXPECT_EQ(echoed.data.size(), payload.size());
    // Compared as a bool, so a mismatch does not print both long strings.
    EXPECT_TRUE(echoed.data == payload);
    EXPECT_EQ(writer->packet()->ssrc, 0xC0FFEE01u);
    EXPECT_EQ(writer->packet()->packet_context, 0x7700000000000042ull);
    EXPECT_EQ(glue.read_error, 0);
    EXPECT_EQ(glue.write_error, 0);
    // Torn down on the loop thread, where it lived.
    reader.reset();
    // The reader went first so that no datagram reaches a dead client; the client goes before the
    // writer it sends through, and the writer before its socket.
    client.reset();
    writer.reset();
    sock.reset();
  });
  OmnivexEngine::GetInstance()->StopEventLoop();
  // The loop ends on its own thread. Wait for it, for a bounded time, while the objects declared
  // above still exist.
  for (int i = 0; i < 1000 && OmnivexEngineImpl::Get()->running(); ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace bexil
