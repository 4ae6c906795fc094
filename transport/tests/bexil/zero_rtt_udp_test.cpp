// Resumption across processes: a kit client on the engine, with a
// TransVerifier's configuration and the 0-RTT store, handshakes in one
// child process; a second child that has nothing but "local_prefs.json"
// resumes from it, against our peer program (with 0-RTT) and against
// Debian's ngtcp2 example server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "api/common/trans_proof_verifier.h"
#include "api/common/trans_verifier_holder.h"
#include "external_peer.h"
#include "base_trans/omnivex_engine_impl.h"
#include "base_trans/omnivex_packet_reader.h"
#include "base_trans/omnivex_packet_writer.h"
#include "bexil/trans_verifier.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "on_loop.h"
#include "quic_peer_lib.h"
#include "rtt/bexil_client_session_cache.h"
#include "rtt/zero_rtt_control.h"
#include "rtt/zero_rtt_persist.h"
#include "socket/udp_socket_posix.h"
#include "test_ca.h"
#include "test_process.h"

namespace bexil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks that a saved ticket carries a QUIC session from one process to the next. Connect runs one
// whole client connection and returns a one-line summary; InChild forks for it and sends the line
// back through a pipe; the fixture's Run ties both to one temporary directory. Since a later run
// shares nothing with an earlier one but that directory, its resumed=1 has to come from
// local_prefs.json. Within Connect the socket, client and control are touched only on the loop
// thread, through OnLoop, and the tests match parts of the summary as text.
constexpr const char* kNgtcp2Server = test::kGtlsServer;

// Joins the socket side to the client: packets from the reader go to the client, and a writer that
// can send again wakes the connection. The client pointer is not owned and is used without a null
// check, so it must be set before reading starts.
class Glue : public PacketReaderVisitor, public PacketWriterDelegate {
 public:
  bool OnPacket(const quic::QuicReceivedPacket& packet, const quic::QuicSocketAddress& local,
                const quic::QuicSocketAddress& peer) override {
    client->ProcessPacket(local, peer, packet);
    return true;
  }
  void OnReadError(int, const UdpSocketPosix*) override {}
  int HandleWriteError(int error, RefPtr<ReusablePacketBuffer>) override { return error; }
  void OnWriteError(int) override {}
  void OnWriteUnblocked() override { client->connection()->OnCanWrite(); }
  quic::QuicPeerClient* client = nullptr;
};

using test::OnLoop;
using test::WaitOnLoop;

// Stands for an application that rejects whatever chain it is shown, so a handshake that succeeds
// with it would mean the check had been skipped.
class Refuse : public TransVerifier::ProofVerifierInterface {
 public:
  bool Verify(const char*, size_t, const char*, size_t, size_t, const TransVerifier::CertSlice*) override {
    return false;
  }
};

// One connection in this process, as a client session would make it: the
// store read on this thread, the control made and loaded on the loop, the
// ticket saved when it is cached.  Returns what the connection's record says.
std::string Connect(const std::string& dir, int port, TransVerifier::ProofVerifierInterface* app) {
  TransProofVerifier::SetTrustBundleForTesting(test::TestCa::Get().ca.string());
  if (OmnivexEngine::GetInstance()->Initialize() != 0) return "engine";
  StartEngineThread();
  TransVerifier verifier(app);
  quic::QuicCryptoClientConfig* crypto = verifier.holder()->crypto_config();
  crypto->set_alpn("h3");
  crypto->set_early_data_enabled(true);
  // Built here, so the file is read on this thread; ownership moves to the control on the loop
  // below, and this pointer is null afterwards.
  auto store = std::make_unique<ZeroRttPersist>(dir);
  OmnivexConnectionHelper helper(OmnivexClock::Get(), quic::QuicRandom::GetInstance());
  OmnivexAlarmFactory alarms;
  Glue glue;
  std::unique_ptr<UdpSocketPosix> sock;
  std::unique_ptr<OmnivexPacketWriter> writer;
  std::unique_ptr<OmnivexPacketReader> reader;
  std::unique_ptr<quic::QuicPeerClient> client;
  std::unique_ptr<ZeroRttControl> control;
  const uint8_t lo[4] = {127, 0, 0, 1};
  const IpEndPoint server(IpAddress(lo, 4), static_cast<uint16_t>(port));
  // The result is false both when the socket fails, with no client made, and when the client
  // exists but could not start. The code after it tells the two apart by testing the client
  // pointer.
  const bool started = OnLoop([&] {
    sock = std::make_unique<UdpSocketPosix>();
    if (sock->Open(AF_INET) != 0 || sock->Connect(server) != 0) return false;
    IpEndPoint local;
    sock->GetLocalAddress(&local);
    writer = std::make_unique<OmnivexPacketWriter>(sock.get());
    writer->set_delegate(&glue);
    control = std::make_unique<ZeroRttControl>(quic::QuicServerId("localhost", static_cast<uint16_t>(port)),
                                               std::move(store), verifier.holder()->session_cache());
    // Has to come before client->Connect(), since a ticket loaded into the session cache later
    // would be too late for this handshake to offer.
    control->LoadZeroRttData();
    quic::QuicPeerClient::Options options;
    options.port = static_cast<uint16_t>(port);
    client = std::make_unique<quic::QuicPeerClient>(&helper, &alarms, writer.get(), ToQuicSocketAddress(local),
                                                    ToQuicSocketAddress(server), crypto, options);
    // Set before StartReading, because a packet may be handed to the glue as soon as reading
    // begins.
    glue.client = client.get();
    reader = std::make_unique<OmnivexPacketReader>(sock.get(), OmnivexClock::Get(), &glue, 32, 2000);
    reader->StartReading();
    return client->Connect();
  });
  std::ostringstream out;
  if (client) {
    // A refused check on a 0-RTT attempt fails the start itself.
    if (started) WaitOnLoop([&] { return client->record().handshake_confirmed || client->record().closed; }, 10000ms);
    if (OnLoop([&] { return client->record().handshake_confirmed; })) {
      // Tickets arrive after the handshake, so saving at once could find nothing to save. If none
      // comes within three seconds the run goes on and the summary says ticket=0.
      WaitOnLoop([&] { return client->record().tickets_cached > 0; }, 3000ms);
      OnLoop([&] { control->SaveZeroRttData(); });
      OnLoop([] {});  // the write task was queued before this one
    }
    OnLoop([&] {
      const quic::QuicPeerRecord& r = client->record();
      // The tests search for runs of neighbouring fields, such as "confirmed=1 resumed=0 ", so the
      // order, the names and the single spaces are part of what they rely on.
      out << "confirmed=" << r.handshake_confirmed << " resumed=" << r.resumed << " early=" << r.early_data_reason
          << " ticket=" << (r.tickets_cached > 0) << " closed=" << (r.closed || !client->connection()->connected())
          << " error=" << r.wire_error;
      // Taken down on the loop, users before what they use: the reader calls into the client
      // through the glue, the client sends through the writer, and the writer holds the socket's
      // raw pointer.
      reader.reset();
      client.reset();
      writer.reset();
      sock.reset();
      control.reset();
    });
  } else {
    out << "no client";
  }
  OmnivexEngine::GetInstance()->StopEventLoop();
  // Waits up to about a second for the loop to end, so that it is not still running when the
  // helper, alarms and verifier on this stack are destroyed.
  for (int i = 0; i < 1000 && OmnivexEngineImpl::Get()->running(); ++i) std::this_thread::sleep_for(1ms);
  return out.str();
}

// Runs `f` in a child process (forked before this process made any
// connection, cache or store) and returns what it returned.
std::string InChild(const std::function<std::string()>& f) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string result = f();
    (void)!write(fds[1], result.data(), result.size());
    // _exit leaves without running the test program's exit handlers, which the child inherited
    // from the parent.
    _exit(0);
  }
  // While the parent kept its own copy of the write end open, the read loop below would never see
  // end of file.
  close(fds[1]);
  std::string result;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaped only after the pipe is drained; waiting first could deadlock if the child had more to
  // write than the pipe holds.
  waitpid(pid, &status, 0);
  // The prefix keeps whatever arrived before a crash and puts it in the failure message.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "child died: " + result;
}

using test::Shell;

using Peer = test::ExternalPeer;

class ZeroRttAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::TestCa::Get().ok);
    char tmpl[] = "/tmp/bexil_zrtt_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path File() const { return dir_ / "local_prefs.json"; }
  // A null app leaves the decision to the verifier's own check; a non-null one is asked as well.
  // The lambda may capture by reference because InChild does not return before the child has
  // finished.
  std::string Run(int port, TransVerifier::ProofVerifierInterface* app = nullptr) {
    const std::string dir = dir_.string();
    return InChild([&] { return Connect(dir, port, app); });
  }
  fs::path dir_;
};

TEST_F(ZeroRttAcrossProcesses, SecondProcessResumesWithEarlyDataFromTheFileAlone) {
  const auto& ca = test::TestCa::Get();
  Peer peer({QUICHE_PEER_PATH, "--cert", ca.server.string(), "--key", ca.server_key.string(), "--alpn", "h3"});
  ASSERT_GT(peer.pid, 0);
  ASSERT_TRUE(quic::test::WaitUdpBound(peer.port));

  // The directory is still empty, so this has to be a full handshake, and it must end with a
  // ticket cached for the next run.
  const std::string first = Run(peer.port);
  EXPECT_NE(first.find("confirmed=1 resumed=0 "), std::string::npos) << first;
  EXPECT_NE(first.find("ticket=1 closed=0 error=0"), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(File()));
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Outside readers: the JSON shape, the base64 ticket, the DER inside it.
  const std::string key = "localhost" + std::to_string(peer.port);
  // Checks the outer shape, prints the key and the number of values, and copies the ticket to its
  // own file for the shell tools. Only double quotes appear inside, since the shell takes the
  // script between single ones.
  const std::string py = "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); r=d[\"zeroRtts\"];"
                         " assert list(d)==[\"zeroRtts\"] and len(r)==1;"
                         " print(r[0][\"zeroRttKey\"], len(r[0][\"zeroRttTransParams\"].split(\",\")));"
                         " open(sys.argv[2],\"w\").write(r[0][\"zeroRttTicket\"])' " +
                         File().string() + " " + (dir_ / "ticket.b64").string();
  EXPECT_EQ(Shell(py), key + " 7\n");
  const std::string pem = Shell("base64 -d " + (dir_ / "ticket.b64").string());
  EXPECT_EQ(pem.rfind("-----BEGIN SSL SESSION PARAMETERS-----\n", 0), 0u) << pem.substr(0, 60);
  std::ofstream(dir_ / "ticket.pem") << pem;
  // Echoing the exit status into the text lets one string show both the parsed structure and
  // whether openssl succeeded.
  const std::string asn1 = Shell("openssl asn1parse -in " + (dir_ / "ticket.pem").string() + " 2>&1; echo rc=$?");
  EXPECT_NE(asn1.find("SEQUENCE"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("rc=0"), std::string::npos) << asn1;

  // Resumed with 0-RTT accepted (ssl_early_data_accepted), the chain
  // checked again against the trusted CA.
  const std::string second = Run(peer.port);
  // Field by field: the session was resumed, early data was accepted (2), and another ticket was
  // cached, so the chain of resumptions can go on.
  EXPECT_NE(second.find("confirmed=1 resumed=1 early=2 ticket=1 closed=0 error=0"), std::string::npos) << second;
  // A check that refuses ends even a resumed handshake: bad_certificate.
  Refuse refuse;
  const std::string refused = Run(peer.port, &refuse);
  EXPECT_NE(refused.find("confirmed=0 "), std::string::npos) << refused;
  // QUIC reports a TLS alert as 0x100 plus the alert number; bad_certificate is 42, so the
  // expected code is 298.
  EXPECT_NE(refused.find("closed=1 error=" + std::to_string(0x100 + SSL_AD_BAD_CERTIFICATE)), std::string::npos)
      << refused;
}

TEST_F(ZeroRttAcrossProcesses, SecondProcessResumesAgainstTheNgtcp2Server) {
  // The server is an optional install, so its absence skips the test instead of failing it.
  if (access(kNgtcp2Server, X_OK) != 0) GTEST_SKIP() << "gtlsserver is not installed (scripts/install-deps)";
  const auto& ca = test::TestCa::Get();
  Peer server({kNgtcp2Server, "-q", "-d", dir_.string(), "127.0.0.1", ca.server_key.string(), ca.server.string()},
              true);
  ASSERT_GT(server.pid, 0);
  ASSERT_TRUE(quic::test::WaitUdpBound(server.port));
  const std::string first = Run(server.port);
  // An ASSERT, since without a completed first handshake the second run would have nothing to
  // resume from.
  ASSERT_NE(first.find("confirmed=1 resumed=0 "), std::string::npos) << first;
  ASSERT_TRUE(fs::exists(File()));
  const std::string second = Run(server.port);
  // Only resumption is required here; the early-data field is not compared, though a failure
  // prints it.
  EXPECT_NE(second.find("confirmed=1 resumed=1 "), std::string::npos) << second;
}

}  // namespace
}  // namespace bexil
