// A client session on the engine against our peer program on 127.0.0.1,
// put together as the transporter does it: configured socket, packet writer
// owned by the connection, the session as the writer's delegate.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base_trans/omnivex_engine_impl.h"
#include "bexil/trans_verifier.h"
#include "common/net_errors.h"
#include "net/base/network_change_notifier.h"
#include "event/task_queue.h"
#include "on_loop.h"
#include "quic_linksim_pair.h"
#include "quic_trans/quic_trans_client_session.h"
#include "rtt/zero_rtt_persist.h"
#include "test_process.h"
#include "tls_server_handshaker.h"

namespace bexil::test {

using namespace std::chrono_literals;

// Takes our peer's certificate and counts the chain checks.
class CountingVerifier : public quic::ProofVerifier {
 public:
  // VerifyProof belongs to the older QUIC crypto handshake. The sessions here speak RFCv1, whose
  // TLS handshake asks VerifyCertChain below, so this one just refuses.
  quic::QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, quic::QuicTransportVersion,
                                    const std::string&, const std::vector<std::string>&, const std::string&,
                                    const std::string&, const quic::ProofVerifyContext*, std::string*,
                                    std::unique_ptr<quic::ProofVerifyDetails>*,
                                    std::unique_ptr<quic::ProofVerifierCallback>) override {
    return quic::QUIC_FAILURE;
  }
  // The answer comes synchronously, so the callback stays unused. The count goes up before the
  // verdict, which means a refused empty chain counts as a check too.
  quic::QuicAsyncStatus VerifyCertChain(const std::string&, uint16_t, const std::vector<std::string>& certs,
                                        const std::string&, const std::string&, const quic::ProofVerifyContext*,
                                        std::string*, std::unique_ptr<quic::ProofVerifyDetails>*, uint8_t*,
                                        std::unique_ptr<quic::ProofVerifierCallback>) override {
    ++checks;
    return certs.empty() ? quic::QUIC_FAILURE : quic::QUIC_SUCCESS;
  }
  std::unique_ptr<quic::ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
  // Atomic because the loop thread counts while tests read the number from their own thread.
  std::atomic<int> checks{0};
};

// A Transporter's check that takes any chain: the peer's certificate is
// our own test one.
struct AcceptAll : TransVerifier::ProofVerifierInterface {
  bool Verify(const char*, size_t, const char*, size_t, size_t, const TransVerifier::CertSlice*) override {
    return true;
  }
};

// Counts what the session reports and passes it on to optional hooks. The count goes up before the
// hook runs, so a hook that sees ready == 1 is inside the first report. The fields are plain, not
// atomic: read them on the loop thread, or after the OnLoop call that caused the change has
// returned.
struct RecordingVisitor : QuicTransSessionVisitor {
  void OnConnectionReady() override {
    ++ready;
    // Calling an empty std::function throws, so tests that set no hook depend on this check.
    if (on_ready) on_ready();
  }
  void OnConnectionClosed(const quic::QuicConnectionId&, quic::QuicErrorCode e, const std::string& d,
                          quic::ConnectionCloseSource s) override {
    // A second close would overwrite the code and detail of the first; the count is what shows
    // that there was more than one.
    ++closed;
    error = e;
    details = d;
    source = s;
  }
  void OnSessionStats(const OmnivexSessionStats* stats, const OmnivexStreamStats* streams, size_t count) override {
    ++reports;
    if (on_report) on_report(stats, streams, count);
  }
  std::function<void()> on_ready;
  std::function<void(const OmnivexSessionStats*, const OmnivexStreamStats*, size_t)> on_report;
  int ready = 0, closed = 0, reports = 0;
  quic::QuicErrorCode error = quic::QUIC_NO_ERROR;
  std::string details;
  // Holds a real value only once closed is above 0, as FROM_SELF is also the starting value.
  quic::ConnectionCloseSource source = quic::ConnectionCloseSource::FROM_SELF;
};

// What a stream brought back; it outlives the stream, which the session
// frees once both directions are done.
struct Collected {
  std::string received;
  // True once the bytes up to the peer's FIN have been read, not when the FIN merely arrives.
  bool fin = false;
};

// A bidirectional stream that keeps what comes back.
class CollectStream : public quic::QuicStream {
 public:
  // The false argument marks the stream as not static, so it counts as an ordinary data stream.
  CollectStream(quic::QuicStreamId id, quic::QuicSession* session, std::shared_ptr<Collected> out)
      : quic::QuicStream(id, session, false, quic::BIDIRECTIONAL), out_(std::move(out)) {}
  void OnDataAvailable() override {
    std::string_view region;
    // Takes one contiguous region after another until none is left. Without MarkConsumed the same
    // region would come back and the loop would not end; it also lets the flow-control window move
    // on.
    while (GetReadableRegion(&region)) {
      out_->received.append(region.data(), region.size());
      MarkConsumed(region.size());
    }
    // The sequencer counts as closed when everything up to the final offset is consumed, so a FIN
    // that overtook missing data does not set fin yet.
    if (sequencer()->IsClosed()) out_->fin = true;
  }

 private:
  std::shared_ptr<Collected> out_;
};

// Call it on the loop thread with a live session. With fin = false the sending side stays open,
// which keeps the stream alive in the session.
inline std::shared_ptr<Collected> OpenCollectStream(quic::QuicSession* session, const std::string& data,
                                                    bool fin = true) {
  // Null when the peer's stream limit leaves no room, or before the limit is known. The check
  // comes before an id is taken, since taking one uses it up.
  if (!session->CanOpenNextOutgoingBidirectionalStream()) return nullptr;
  auto out = std::make_shared<Collected>();
  auto s = std::make_unique<CollectStream>(session->TakeNextOutgoingBidirectionalStreamId(), session, out);
  // The session owns the stream after ActivateStream. The raw pointer is taken before the move and
  // stays good, since only the ownership moves. Activation comes before the write so that the
  // session knows the stream when its data goes out.
  CollectStream* raw = s.get();
  session->ActivateStream(std::move(s));
  raw->WriteOrBufferData(data, fin);
  return out;
}

// Our peer program, reaped with the object.
struct PeerProcess {
  // A function static: made at first use and shared by all peers of the process, so peers started
  // one after another show the same certificate.
  static quic::SimCertificate& Cert() {
    static quic::SimCertificate cert;
    return cert;
  }
  // The command line comes from a callback because the port is known only when the spawner picks
  // one; the same call fills in port. The extra arguments go last.
  explicit PeerProcess(std::vector<std::string> extra = {}) {
    pid = quic::test::SpawnOnFreeUdpPort(
        [&](int p) {
          std::vector<std::string> args{QUICHE_PEER_PATH, "--cert", Cert().cert.string(), "--key",
                                        Cert().key.string(), "--port", std::to_string(p)};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        &port);
    // A constructor cannot use gtest's ASSERT macros, so the result is kept here and the test
    // asserts on it.
    ok = pid > 0;
  }
  ~PeerProcess() {
    // The check matters: kill with pid -1 would signal every process the user may signal, and with
    // 0 the whole process group. waitpid then blocks until the peer has gone, so no zombie stays
    // behind.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  IpEndPoint endpoint() const {
    const uint8_t lo[4] = {127, 0, 0, 1};
    return IpEndPoint(IpAddress(lo, 4), static_cast<uint16_t>(port));
  }
  int port = 0;
  pid_t pid = -1;
  bool ok = false;
};

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from giving a negative index. 0x5a gives
  // 0x5a >> 4 = 5 and 0x5a & 15 = 10, so "5a".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Writes the peer's key file into the test's temporary folder.
inline std::string KeyFile(uint32_t suite, const std::string& client, const std::string& server,
                               const quic::QuicConnectionId& cid) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal. The caller removes the file.
  char name[] = "/tmp/bexil_keys_XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // Only the name is needed from here on; the stream below opens the file again by that name.
  close(fd);
  char suite_hex[16];
  // Eight digits with leading zeros: 0x03001301 gives "03001301" and the clear-text suite 0 gives
  // "00000000". With the terminator that is 9 of the 16 bytes.
  snprintf(suite_hex, sizeof(suite_hex), "%08x", suite);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the caller starts a peer on it.
  std::ofstream(name) << "suite " << suite_hex << "\nclient " << Hex(client) << "\nserver " << Hex(server)
                      << "\ncid " << Hex(std::string(cid.data(), cid.length())) << "\n";
  return name;
}

// The engine and its loop thread, once per test process.
inline void StartEngine() {
  // A failed ASSERT returns from this function alone: the loop thread is then not started, but the
  // caller goes on unless it checks.
  ASSERT_EQ(OmnivexEngine::GetInstance()->Initialize(), 0);
  StartEngineThread();
}

// Leaves the engine stopped and finalized, as the next suite would find it in
// a process of its own: the detached loop thread has left its last turn, and
// tasks and registrations a suite left behind are gone.
inline void StopEngine() {
  OmnivexEngine::GetInstance()->StopEventLoop();
  // The loop thread is detached and cannot be joined, so its end is polled, up to 1000 sleeps of 1
  // ms for each of the two states. The second wait covers the last turn, which may go on after
  // running() has dropped.
  for (int i = 0; i < 1000 && OmnivexEngineImpl::Get()->running(); ++i) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 1000 && OmnivexEngineImpl::Get()->LoopActive(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(OmnivexEngineImpl::Get()->LoopActive());
  // Skipped when Initialize did not succeed or the engine is already finalized.
  if (OmnivexEngineImpl::Get()->initialized()) OmnivexEngine::GetInstance()->Finalize();
}

// One session as the transporter builds it.  Everything but construction
// and the checks happens on the loop thread.
struct SessionHarness {
  SessionHarness() {
    auto verifier = std::make_unique<CountingVerifier>();
    // The raw pointer is taken before the verifier moves into crypto, which owns it from then on.
    this->verifier = verifier.get();
    crypto = std::make_unique<quic::QuicCryptoClientConfig>(std::move(verifier),
                                                            std::make_unique<quic::test::SimpleSessionCache>());
    crypto->set_alpn("h3");
  }

  // socket: null makes a plain one.  Returns the socket configuration code.
  int Create(const IpEndPoint& server, std::unique_ptr<UdpSocketPosix> socket = nullptr,
             quic::QuicConnectionId cid = quic::QuicConnectionId(), int64_t network = -1) {
    // The lambda works on the parameters by reference, which holds because OnLoop returns only
    // after it has run.
    return OnLoop([&] {
      if (!socket) socket = std::make_unique<UdpSocketPosix>();
      const auto [code, net_error] =
          QuicTransClientSession::ConfigureSocketForPeer(socket.get(), server, trans.GetNetworkDSCP(), network);
      // On failure session stays null, so the destructor has nothing to take down.
      if (code != 0) return code;
      IpEndPoint local;
      socket->GetLocalAddress(&local);
      // The true passed to the connection below hands it this writer, so nothing here may delete
      // it.
      auto* writer = new OmnivexPacketWriter(socket.get());
      this->writer = writer;
      auto helper = std::make_unique<OmnivexConnectionHelper>(OmnivexClock::Get(), quic::QuicRandom::GetInstance());
      auto alarms = std::make_unique<OmnivexAlarmFactory>();
      if (cid.IsEmpty()) cid = quic::RandomServerConnectionId();
      auto connection = std::make_unique<quic::QuicConnection>(
          cid, ToQuicSocketAddress(local), ToQuicSocketAddress(server), helper.get(), alarms.get(), writer, true,
          quic::Perspective::IS_CLIENT, quic::ParsedQuicVersionVector{quic::ParsedQuicVersion::RFCv1()});
      // Set before the session exists, so that the first packet already carries it.
      if (client_cid) connection->set_client_connection_id(*client_cid);
      config.set_do_handshake(trans.GetDoHandshake());
      // The connection was given raw pointers to helper and alarms; moving the unique_ptrs leaves
      // those objects where they are. zero_rtt goes to the session as well, so fill it in before
      // Create and reach it through the session afterwards.
      session = std::make_unique<QuicTransClientSession>(
          std::move(connection), std::move(helper), std::move(alarms), std::move(socket), &config,
          quic::ParsedQuicVersionVector{quic::ParsedQuicVersion::RFCv1()},
          "https://localhost:" + std::to_string(server.port()), crypto.get(), trans, std::move(zero_rtt),
          with_visitor ? &visitor : nullptr);
      // The writer had to exist before the connection, and the connection before the session, so
      // the delegate can be set only now. It must be in place before Init sends anything.
      writer->set_delegate(session.get());
      return 0;
    });
  }

  bool InstallAndInit() {
    return OnLoop([&] {
      // Caller keys go in before Init, as no handshake will supply any. Suite id 0 makes the first
      // argument false, which is the mode in the clear.
      if (!trans.GetDoHandshake()) {
        const uint32_t id = trans.GetTls13SecretsId();
        session->InstallTls13Secrets(id != 0, id, trans.GetFirstTls13Secret(), trans.GetSecondTls13Secret());
      }
      return session->Init();
    });
  }

  // True also for a session that closed, since waiting on ready() alone would then run to the
  // timeout. Callers still have to check which of the two happened.
  bool WaitReadyOrClosed() {
    return WaitOnLoop([&] { return session->ready() || !session->IsConnected(); });
  }

  void Destroy() {
    OnLoop([&] { session.reset(); });
  }

  ~SessionHarness() {
    // The session must end on the loop thread and while crypto, config and visitor still exist;
    // leaving it to the member destructors would run it on the test's thread.
    if (session) Destroy();
  }

  // Fill in trans, zero_rtt, client_cid and with_visitor before Create, which reads them.
  TransConfig trans;
  quic::QuicConfig config;
  std::unique_ptr<quic::QuicCryptoClientConfig> crypto;
  // Owned by crypto. When crypto moves to another harness, this pointer has to go with it.
  CountingVerifier* verifier = nullptr;
  RecordingVisitor visitor;
  // False: a session without a visitor (fragments go to message streams).
  bool with_visitor = true;
  std::unique_ptr<ZeroRttPersist> zero_rtt;
  std::optional<quic::QuicConnectionId> client_cid;
  // Owned by the connection, so it dangles after Destroy.
  OmnivexPacketWriter* writer = nullptr;
  std::unique_ptr<QuicTransClientSession> session;
};

// Networks for tests: network n is the loopback source address 127.0.0.(n+1),
// to which that network's sockets are bound, so a change of network is a
// change of path the peer sees.
class LoopbackNotifier : public net::NetworkChangeNotifier {
 public:
  // Registers itself for the whole process, so keep one alive at a time: the end of either of two
  // would leave no instance set.
  LoopbackNotifier() { SetInstance(this); }
  ~LoopbackNotifier() override { SetInstance(nullptr); }
  bool AreNetworkHandlesSupported() const override { return true; }
  void GetConnectedNetworks(std::vector<net::NetworkHandle>* out) const override {
    std::lock_guard<std::mutex> l(mu_);
    out->assign(connected_.begin(), connected_.end());
  }
  net::NetworkHandle GetDefaultNetwork() const override {
    std::lock_guard<std::mutex> l(mu_);
    return default_;
  }
  int BindSocketToNetwork(int fd, int family, net::NetworkHandle network) const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // The lock covers the lookup alone and is released before the system call.
      if (family != AF_INET || !connected_.count(network)) return ERR_ADDRESS_INVALID;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Network 1 gives 0x7f000001 + 1, which is 127.0.0.2. The port stays 0, so the kernel picks a
    // free one.
    a.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(network));
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : ERR_ADDRESS_INVALID;
  }
  void Add(net::NetworkHandle n) {
    {
      std::lock_guard<std::mutex> l(mu_);
      connected_.insert(n);
    }
    // Sent after the lock is released: an observer that asks for the connected networks takes the
    // same mutex, which is not recursive, and would deadlock.
    NotifyNetworkConnected(n);
  }
  void Remove(net::NetworkHandle n) {
    {
      std::lock_guard<std::mutex> l(mu_);
      connected_.erase(n);
      // Losing the default network leaves none, and no event of its own tells of it; SetDefault
      // names the next one.
      if (default_ == n) default_ = -1;
    }
    NotifyNetworkDisconnected(n);
  }
  void SetDefault(net::NetworkHandle n) {
    {
      std::lock_guard<std::mutex> l(mu_);
      default_ = n;
    }
    NotifyNewDefaultNetwork(n);
  }
  // Before any session exists: no events.
  void Preset(std::set<net::NetworkHandle> networks, net::NetworkHandle default_network) {
    std::lock_guard<std::mutex> l(mu_);
    connected_ = std::move(networks);
    default_ = default_network;
  }

 private:
  mutable std::mutex mu_;
  std::set<net::NetworkHandle> connected_;
  net::NetworkHandle default_ = -1;
};

inline uint32_t LocalIPv4(UdpSocketPosix* socket) {
  IpEndPoint local;
  socket->GetLocalAddress(&local);
  const uint8_t* b = local.address().bytes();
  return local.address().IsIPv4() ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]) : 0;
}

inline uint16_t LocalPort(UdpSocketPosix* socket) {
  IpEndPoint local;
  socket->GetLocalAddress(&local);
  return local.port();
}

// A socket whose configuration steps and writes can be made to fail.
class ScriptedSocket : public UdpSocketPosix {
 public:
  int SetReceiveBufferSize(int bytes) override {
    // 0 lets the call through to the real socket. Another value is returned as the result and the
    // real step does not happen.
    return fail_rcv ? fail_rcv : UdpSocketPosix::SetReceiveBufferSize(bytes);
  }
  int SetSendBufferSize(int bytes) override { return fail_snd ? fail_snd : UdpSocketPosix::SetSendBufferSize(bytes); }
  int SetDiffServCodePoint(int dscp) override {
    return fail_dscp ? fail_dscp : UdpSocketPosix::SetDiffServCodePoint(dscp);
  }
  int Write(RefPtr<IoBuffer> buffer, int length, CompletionCallback callback) override {
    // Fails synchronously: the callback is not run and no datagram leaves.
    if (fail_writes) return fail_writes;
    return UdpSocketPosix::Write(std::move(buffer), length, std::move(callback));
  }
  int fail_rcv = 0, fail_snd = 0, fail_dscp = 0;
  std::atomic<int> fail_writes{0};
};

}  // namespace bexil::test
