// Connection migration over two loopback networks against our peer program,
// with the engine's runner on the loop thread: a write error moves a running
// transfer to the other network, a port probe on path degrading changes the
// port, and with no network left the session waits ten seconds and closes.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "quic_trans/connection_migration/engine_migration_runner.h"
#include "external_peer.h"
#include "loopback_capture.h"
#include "h3_get.h"
#include "session_fixture.h"

namespace bexil::test {
namespace migration_test {

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    ASSERT_TRUE(peer.ok);
    h.trans.EnableConnectionMigration(static_cast<base::SequencedTaskRunner*>(&runner));
  }
  void TearDown() override {
    h.Destroy();
    OmnivexClock::Get()->SetFakeNowUsForTesting(0);
    StopEngine();
  }

  // Handshake on network 1 with the engine made, and a transfer running.
  void Connect(std::set<net::NetworkHandle> networks) { Connect(std::move(networks), peer.endpoint()); }
  void Connect(std::set<net::NetworkHandle> networks, const IpEndPoint& server) {
    notifier.Preset(std::move(networks), 1);
    auto socket = std::make_unique<ScriptedSocket>();
    first = socket.get();
    ASSERT_EQ(h.Create(server, std::move(socket), quic::QuicConnectionId(), 1), 0);
    ASSERT_TRUE(h.InstallAndInit());
    ASSERT_TRUE(h.WaitReadyOrClosed());
    ASSERT_TRUE(WaitOnLoop([&] { return h.session->migration_engine() != nullptr; }));
    OnLoop([&] {
      EXPECT_EQ(h.session->default_network(), 1);
      EXPECT_EQ(h.session->current_socket()->GetNetworkHandle(), 1);
      EXPECT_EQ(LocalIPv4(h.session->current_socket()), 0x7f000002u);
    });
  }

  std::shared_ptr<Collected> StartTransfer(size_t bytes, bool fin = true) {
    payload.clear();
    for (int i = 0; payload.size() < bytes; ++i) payload += "migrating line " + std::to_string(i) + "\n";
    payload.resize(bytes);
    return OnLoop([&] { return OpenCollectStream(h.session.get(), payload, fin); });
  }

  PeerProcess peer;
  LoopbackNotifier notifier;
  EngineMigrationRunner runner;
  SessionHarness h;
  ScriptedSocket* first = nullptr;
  std::string payload;
};

TEST_F(MigrationTest, WriteErrorMovesARunningTransferToTheOtherNetwork) {
  Connect({1, 2});
  std::shared_ptr<Collected> stream = StartTransfer(600 * 1024);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return stream->received.size() > 64 * 1024 || !h.session->IsConnected(); }));
  // The first network stops carrying packets.
  OnLoop([&] { first->fail_writes = ERR_ADDRESS_UNREACHABLE; });
  ASSERT_TRUE(WaitOnLoop([&] { return stream->fin || !h.session->IsConnected(); }, std::chrono::seconds(20)));
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
    EXPECT_EQ(stream->received.size(), payload.size());
    EXPECT_TRUE(stream->received == payload);
    EXPECT_EQ(h.session->socket_count(), 2u);
    EXPECT_EQ(h.session->reader_count(), 2u);
    EXPECT_EQ(h.session->current_socket()->GetNetworkHandle(), 2);
    EXPECT_EQ(LocalIPv4(h.session->current_socket()), 0x7f000003u);
    EXPECT_EQ(h.session->GetLastMigrationStatus(), 4);
    EXPECT_EQ(h.session->GetMigrationResult(), 0);
    EXPECT_FALSE(h.session->write_error_pending());
  });
  // The peer checked the new address: our connection answered its challenge.
  EXPECT_TRUE(WaitOnLoop([&] { return h.session->GetConnectionStats().path_challenges_answered > 0; }));
}

TEST_F(MigrationTest, PortProbeOnPathDegradingChangesThePort) {
  Connect({1});
  uint16_t before = 0;
  uint64_t pings_before = 0;
  OnLoop([&] {
    h.session->migration_engine()->set_allow_port_migration(true);
    before = LocalPort(h.session->current_socket());
    pings_before = h.session->GetConnectionStats().ping_frames_sent;
  });
  std::shared_ptr<Collected> stream = StartTransfer(200 * 1024);
  ASSERT_NE(stream, nullptr);
  OnLoop([&] { h.session->OnPathDegrading(); });
  ASSERT_TRUE(WaitOnLoop([&] { return h.session->socket_count() == 2 || !h.session->IsConnected(); }));
  ASSERT_TRUE(WaitOnLoop([&] { return stream->fin || !h.session->IsConnected(); }, std::chrono::seconds(20)));
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
    EXPECT_EQ(h.session->migration_engine()->migration_cause(), net::kCausePortMigrationOnPathDegrading);
    EXPECT_NE(LocalPort(h.session->current_socket()), before);
    EXPECT_EQ(h.session->current_socket()->GetNetworkHandle(), 1);
    EXPECT_EQ(h.session->GetLastMigrationStatus(), 4);
    EXPECT_TRUE(stream->received == payload);
    // Released without a pending packet: a PING goes out on the new path at once.
    EXPECT_GT(h.session->GetConnectionStats().ping_frames_sent, pings_before);
    // The round-trip time at the move, kept apart for the new path.
    EXPECT_EQ(h.session->nqe()->QueueSize(kNqePostMigrationRtt, NqeGroup::kBaseline), 1u);
    EXPECT_GT(h.session->nqe()->GetRttPercentile(kNqePostMigrationRtt, NqeGroup::kBaseline, 50), 0);
  });
}

// No network left: the writer stays blocked and the session closes with 83
// after ten seconds, unless a network came and a socket was added meanwhile.
TEST_F(MigrationTest, NoNetworkLeftWaitsTenSecondsThenCloses) {
  Connect({1});
  std::shared_ptr<Collected> stream = StartTransfer(32 * 1024, false);  // keeps a stream active
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return stream->received.size() == payload.size(); }));
  OnLoop([&] {
    first->fail_writes = ERR_ADDRESS_UNREACHABLE;
    h.session->connection()->SendPing();
  });
  ASSERT_TRUE(WaitOnLoop([&] { return h.session->migration_engine()->wait_for_new_network(); }));
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected());
    EXPECT_TRUE(h.session->connection()->writer()->IsWriteBlocked());
  });
  // Nine seconds later it still waits.
  const int64_t now = OmnivexClock::Get()->NowUs();
  OmnivexClock::Get()->SetFakeNowUsForTesting(now + 9000000);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(OnLoop([&] { return h.session->IsConnected(); }));
  OmnivexClock::Get()->SetFakeNowUsForTesting(now + 10100000);
  ASSERT_TRUE(WaitOnLoop([&] { return !h.session->IsConnected(); }));
  EXPECT_EQ(h.visitor.error, quic::QUIC_CONNECTION_MIGRATION_NO_NEW_NETWORK);
  EXPECT_EQ(h.visitor.details, "net error");
}

TEST_F(MigrationTest, NoNetworkLeftThenANewNetworkKeepsTheSession) {
  Connect({1});
  std::shared_ptr<Collected> stream = StartTransfer(32 * 1024, false);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return stream->received.size() == payload.size(); }));
  OnLoop([&] {
    first->fail_writes = ERR_ADDRESS_UNREACHABLE;
    h.session->connection()->SendPing();
  });
  ASSERT_TRUE(WaitOnLoop([&] { return h.session->migration_engine()->wait_for_new_network(); }));
  // The faked ten seconds below must not count as a degrading path.
  OnLoop([&] { h.session->connection()->set_path_degrading_delay(quic::QuicTime::Delta::FromSeconds(3600)); });
  // An event for a network nobody knows changes nothing.
  notifier.Remove(42);
  notifier.Add(2);
  ASSERT_TRUE(WaitOnLoop([&] { return h.session->socket_count() == 2; }));
  const int64_t now = OmnivexClock::Get()->NowUs();
  OmnivexClock::Get()->SetFakeNowUsForTesting(now + 10100000);
  std::this_thread::sleep_for(200ms);
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
    EXPECT_EQ(h.session->current_socket()->GetNetworkHandle(), 2);
    EXPECT_FALSE(h.session->migration_engine()->wait_for_new_network());
  });
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Sockets left behind are closed once the new path has served for ten
// seconds, so two hundred migrations hold a bounded number of descriptors.
TEST_F(MigrationTest, TwoHundredMigrationsHoldABoundedNumberOfSockets) {
  Connect({1, 2});
  std::shared_ptr<Collected> stream = StartTransfer(1024, false);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return stream->received.size() == payload.size(); }));
  // The faked seconds below must not count as a degrading path.
  OnLoop([&] { h.session->connection()->set_path_degrading_delay(quic::QuicTime::Delta::FromSeconds(3600)); });
  const size_t baseline = OpenDescriptors();
  size_t most = 0;
  for (int batch = 0; batch < 10; ++batch) {
    const uint64_t received = OnLoop([&] { return h.session->connection()->GetStats().packets_received; });
    for (int i = 0; i < 20; ++i) {
      // Each move takes a new id of the peer: the one the peer issues once
      // the previous move retired its old id.
      ASSERT_TRUE(WaitOnLoop([&] {
        return !h.session->IsConnected() || h.session->connection()->HasUnusedPeerConnectionId();
      })) << batch << "/" << i;
      const net::NetworkHandle current = OnLoop([&] { return h.session->current_socket()->GetNetworkHandle(); });
      notifier.Remove(current);
      ASSERT_TRUE(WaitOnLoop([&] {
        return !h.session->IsConnected() || h.session->current_socket()->GetNetworkHandle() != current;
      })) << batch << "/" << i;
      notifier.Add(current);
      most = std::max(most, OpenDescriptors());
    }
    ASSERT_TRUE(OnLoop([&] { return h.session->IsConnected(); })) << h.visitor.details;
    // Something from the peer on the new path first, so that the faked
    // seconds never add up to an idle connection.
    ASSERT_TRUE(WaitOnLoop([&] {
      return !h.session->IsConnected() || h.session->connection()->GetStats().packets_received > received;
    })) << batch;
    // Ten seconds on the new path: the old sockets go.
    OmnivexClock::Get()->SetFakeNowUsForTesting(OmnivexClock::Get()->NowUs() + 10500000);
    ASSERT_TRUE(WaitOnLoop([&] { return h.session->socket_count() == 1; })) << batch;
  }
  EXPECT_LE(most, baseline + 20 + 4);
  EXPECT_LE(OpenDescriptors(), baseline + 1);
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
    EXPECT_EQ(h.session->reader_count(), 1u);
  });
}


// The same move during a download from the second TLS stack's HTTP/3
// server: the new path takes a connection id the server issued and the
// old one is retired; the body arrives intact.
TEST_F(MigrationTest, WriteErrorMovesADownloadFromTheSecondServerOnAFreshId) {
  if (access(kGtlsServer, X_OK) != 0) GTEST_SKIP() << "gtlsserver is not installed (scripts/install-deps)";
  char tmpl[] = "/tmp/bexil_mig_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path docs(tmpl);
  std::string file(8u << 20, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(docs / "big.bin", std::ios::binary) << file;
  ExternalPeer server({kGtlsServer, "-q", "-d", docs.string(), "127.0.0.1", PeerProcess::Cert().key.string(),
                       PeerProcess::Cert().cert.string()},
                      true);
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(quic::test::WaitUdpBound(server.port));
  const uint8_t lo[4] = {127, 0, 0, 1};
  Connect({1, 2}, IpEndPoint(IpAddress(lo, 4), static_cast<uint16_t>(server.port)));
  std::shared_ptr<Collected> stream = OnLoop([&] { return OpenCollectStream(h.session.get(), GetRequest("/big.bin")); });
  ASSERT_NE(stream, nullptr);
  // Early in the download, so that the client still has acknowledgements to write.
  ASSERT_TRUE(WaitOnLoop([&] { return !stream->received.empty() || !h.session->IsConnected(); }));
  const uint64_t before = OnLoop([&] { return h.session->connection()->peer_connection_id_sequence(); });
  OnLoop([&] { first->fail_writes = ERR_ADDRESS_UNREACHABLE; });
  ASSERT_TRUE(WaitOnLoop([&] { return stream->fin || !h.session->IsConnected(); }, std::chrono::seconds(20)));
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
    // Moved (a slow run may already have gone back to the default network
    // on a socket of its own).
    EXPECT_GE(h.session->socket_count(), 2u);
    quic::QuicConnection* c = h.session->connection();
    EXPECT_NE(c->peer_connection_id_sequence(), before) << "the new path kept the old destination id";
    EXPECT_EQ(c->peer_issued_connection_ids().count(before), 0u) << "the old id was not retired";
    std::string body;
    int headers = 0;
    EXPECT_TRUE(ResponseBody(stream->received, &body, &headers));
    EXPECT_EQ(headers, 1);
    EXPECT_TRUE(body == file) << body.size() << " of " << file.size() << " bytes";
  });
  std::error_code ec;
  std::filesystem::remove_all(docs, ec);
}

// A path whose writer only counts what it is given.
class CountingPathContext : public quic::QuicPathValidationContext {
 public:
  CountingPathContext(const quic::QuicSocketAddress& self, const quic::QuicSocketAddress& peer,
                      std::shared_ptr<int> writes)
      : QuicPathValidationContext(self, peer, peer), writer_(std::move(writes)) {}
  quic::QuicPacketWriter* WriterToUse() override { return &writer_; }

 private:
  class Writer : public quic::QuicPacketWriter {
   public:
    explicit Writer(std::shared_ptr<int> writes) : writes_(std::move(writes)) {}
    quic::WriteResult WritePacket(const char*, size_t len, const quic::QuicIpAddress&, const quic::QuicSocketAddress&,
                                  quic::PerPacketOptions*) override {
      ++*writes_;
      return quic::WriteResult(quic::WRITE_STATUS_OK, static_cast<int>(len));
    }
    bool IsWriteBlocked() const override { return false; }
    void SetWritable() override {}
    quic::QuicByteCount GetMaxPacketSize(const quic::QuicSocketAddress&) const override { return 1452; }
    bool SupportsReleaseTime() const override { return false; }
    bool IsBatchMode() const override { return false; }
    quic::QuicPacketBuffer GetNextWriteLocation(const quic::QuicIpAddress&, const quic::QuicSocketAddress&) override {
      return {};
    }
    quic::WriteResult Flush() override { return quic::WriteResult(quic::WRITE_STATUS_OK, 0); }

   private:
    std::shared_ptr<int> writes_;
  } writer_;
};

class FailureFlag : public quic::QuicPathValidationResultDelegate {
 public:
  explicit FailureFlag(std::shared_ptr<bool> failed) : failed_(std::move(failed)) {}
  void OnPathValidationSuccess(std::unique_ptr<quic::QuicPathValidationContext>, quic::QuicTime) override {}
  void OnPathValidationFailure(std::unique_ptr<quic::QuicPathValidationContext>) override { *failed_ = true; }

 private:
  std::shared_ptr<bool> failed_;
};

quic::QuicSocketAddress PeerAddressOf(const PeerProcess& peer) {
  return quic::QuicSocketAddress(quic::QuicIpAddress::Loopback4(), static_cast<uint16_t>(peer.port));
}

// RFC 9000 §9.5 against a peer that keeps no id to spare: neither the port
// probe on path degrading nor the move after a write error takes a new
// path (the status tells why), and tshark sees every datagram to the peer
// come from the one address the connection started on.
TEST_F(MigrationTest, WithoutASpareIdOfThePeerNoNewPathIsTaken) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/dumpcap", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
  PeerProcess stingy({"--connection-ids", "1"});
  ASSERT_TRUE(stingy.ok);
  char tmpl[] = "/tmp/bexil_noid_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, pcap = dir + "/noid.pcap";
  quic::test::LoopbackCapture capture(stingy.port, pcap, dir + "/dumpcap.log");
  if (!capture.ok) GTEST_SKIP() << "capturing on lo is not possible here: " << capture.Log();
  Connect({1, 2}, stingy.endpoint());
  std::shared_ptr<Collected> stream = StartTransfer(200 * 1024, false);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(WaitOnLoop([&] { return stream->received.size() == payload.size() || !h.session->IsConnected(); }));
  OnLoop([&] {
    ASSERT_TRUE(h.session->IsConnected()) << h.visitor.details;
    EXPECT_FALSE(h.session->connection()->HasUnusedPeerConnectionId());
    h.session->migration_engine()->set_allow_port_migration(true);
    h.session->OnPathDegrading();
  });
  EXPECT_TRUE(WaitOnLoop([&] { return h.session->GetLastMigrationStatus() == net::kStatusNoUnusedConnectionId; }));
  OnLoop([&] {
    EXPECT_TRUE(h.session->IsConnected()) << h.visitor.details;
    EXPECT_EQ(h.session->socket_count(), 1u);
  });
  // The connection itself, asked to check a new path all the same, sends
  // nothing there and reports the check failed.
  auto writes = std::make_shared<int>(0);
  auto failed = std::make_shared<bool>(false);
  OnLoop([&] {
    quic::QuicSocketAddress other(h.session->connection()->self_address().host(), 1);
    h.session->connection()->ValidatePath(std::make_unique<CountingPathContext>(other, PeerAddressOf(stingy), writes),
                                          std::make_unique<FailureFlag>(failed));
  });
  EXPECT_TRUE(WaitOnLoop([&] { return *failed; }));
  EXPECT_EQ(*writes, 0) << "a probe left under the old id";
  // A write error asks for a move to network 2: refused, and the session
  // ends rather than speak from there under the old id.
  OnLoop([&] { h.session->migration_engine()->set_last_status(-1); });
  StartTransfer(64 * 1024);
  OnLoop([&] { first->fail_writes = ERR_ADDRESS_UNREACHABLE; });
  EXPECT_TRUE(WaitOnLoop([&] {
    return h.session->GetLastMigrationStatus() == net::kStatusNoUnusedConnectionId || !h.session->IsConnected();
  }, std::chrono::seconds(10)));
  OnLoop([&] { EXPECT_EQ(h.session->GetLastMigrationStatus(), net::kStatusNoUnusedConnectionId); });
  capture.Stop();

  const std::string rows = Shell("tshark -n -r " + pcap + " -T fields -e ip.src -e udp.srcport"
                                                    " -e udp.length udp.dstport==" + std::to_string(stingy.port) +
                                                    " 2>/dev/null");
  std::set<std::string> sources;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string ip, port;
    int length = 0;
    // The capture's one-byte markers come from elsewhere.
    if (cols >> ip >> port >> length && length > 20) sources.insert(ip + ":" + port);
  }
  std::string seen;
  for (const std::string& src : sources) seen += " " + src;
  EXPECT_EQ(sources.size(), 1u) << "datagrams to the peer from:" << seen;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace migration_test
}  // namespace bexil::test
