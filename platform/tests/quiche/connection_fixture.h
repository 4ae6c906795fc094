// Our client and our test server in one process: datagrams cross an
// in-memory link with a fixed one-way delay on a manual clock, alarms fire
// in deadline order, and a test may drop or inject datagrams.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/crypto/proof_verifier.h"
#include "quic/core/crypto/quic_crypto_client_config.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"
#include "tls_server_handshaker.h"

namespace quic {
namespace test {

// One self-signed P-256 certificate for localhost, made by the openssl
// program in a temporary folder.
struct KitCertificate {
  // All three paths stay empty and ok stays false when the temporary folder can't be made.
  std::filesystem::path dir, cert, key;
  bool ok = false;
  KitCertificate() {
    char tmpl[] = "/tmp/quiche_conn_XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a string literal.
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    // The program's output is discarded, so ok is the sole trace of a failure; KitPair's
    // constructor turns it into a test failure.
    ok = std::system(cmd.c_str()) == 0;
  }
  ~KitCertificate() {
    // The error_code overload reports failure without throwing, which matters in a destructor. An
    // empty dir removes nothing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The first caller pays for running openssl; later pairs in the process share the same
  // certificate, whose folder is removed at normal process exit.
  static const KitCertificate& Get() {
    static KitCertificate c;
    return c;
  }
};

// Answers at once and leaves the callback unused, so a handshake doesn't wait for a verdict. Tests
// flip accept between connections and read calls afterwards.
class CountingVerifier : public ProofVerifier {
 public:
  bool accept = true;
  int calls = 0;
  QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                              const std::string&, const std::vector<std::string>&, const std::string&,
                              const std::string&, const ProofVerifyContext*, std::string*,
                              std::unique_ptr<ProofVerifyDetails>*, std::unique_ptr<ProofVerifierCallback>) override {
    return QUIC_FAILURE;
  }
  QuicAsyncStatus VerifyCertChain(const std::string&, uint16_t, const std::vector<std::string>&, const std::string&,
                                  const std::string&, const ProofVerifyContext*, std::string* error,
                                  std::unique_ptr<ProofVerifyDetails>*, uint8_t*,
                                  std::unique_ptr<ProofVerifierCallback>) override {
    // Counted before the verdict, so refusals are included.
    ++calls;
    if (!accept) *error = "refused by test";
    return accept ? QUIC_SUCCESS : QUIC_FAILURE;
  }
  std::unique_ptr<ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
};

// Both ends hang on one clock and one alarm factory. A write on a Link queues a datagram for the
// other side, and nothing is delivered until RunUntil pops it. Typical use is to build the pair
// with server options, call Connect, then call RunUntil with a condition. A second Connect keeps
// the server, ticket cache and verifier, which is what makes resumption possible.
class KitPair {
 public:
  struct Datagram {
    // Arrival time, not sending time.
    QuicTime at;
    std::string bytes;
  };
  // Sees every datagram a side writes; true drops it.
  using Filter = std::function<bool(const std::string&)>;

  class Link : public QuicPacketWriter {
   public:
    // Just stores the pointers, since the pair is still under construction when its links are
    // made.
    Link(KitPair* pair, std::deque<Datagram>* to) : pair_(pair), to_(to) {}
    WriteResult WritePacket(const char* buffer, size_t len, const QuicIpAddress&, const QuicSocketAddress&,
                            PerPacketOptions*) override {
      // Failing and blocked writes return before anything is recorded, so sent and wire hold
      // datagrams the writer accepted. An error wins over blocked when both are set.
      if (fail_errno) return WriteResult(WRITE_STATUS_ERROR, fail_errno);
      if (blocked) return WriteResult(WRITE_STATUS_BLOCKED, EAGAIN);
      std::string bytes(buffer, len);
      // Recorded ahead of the filter, so a dropped datagram is listed too, and its sender still
      // gets an OK result, as with loss on a real network.
      sent.push_back(bytes);
      pair_->wire.push_back({to_ == &pair_->server_in, bytes});
      // With the default delay, a datagram written at 0 ms arrives at 10 ms and an immediate
      // answer is back at 20 ms.
      if (!(filter && filter(bytes))) to_->push_back({pair_->clock.Now() + pair_->one_way, std::move(bytes)});
      return WriteResult(WRITE_STATUS_OK, static_cast<int>(len));
    }
    bool IsWriteBlocked() const override { return blocked; }
    // Clears the flag and no more; the test must also call OnCanWrite on the connection to get
    // kept datagrams moving.
    void SetWritable() override { blocked = false; }
    QuicByteCount GetMaxPacketSize(const QuicSocketAddress&) const override { return kMaxOutgoingPacketSize; }
    bool SupportsReleaseTime() const override { return false; }
    bool IsBatchMode() const override { return false; }
    QuicPacketBuffer GetNextWriteLocation(const QuicIpAddress&, const QuicSocketAddress&) override { return {}; }
    WriteResult Flush() override { return WriteResult(WRITE_STATUS_OK, 0); }
    std::vector<std::string> sent;
    Filter filter;
    int fail_errno = 0;  // non-zero: every write fails with it
    bool blocked = false;  // writes block until SetWritable

   private:
    KitPair* pair_;
    std::deque<Datagram>* to_;
  };

  explicit KitPair(QuicPeerServer::Options server_options = {}) {
    const KitCertificate& cert = KitCertificate::Get();
    // A constructor can't use the ASSERT macros, which return from the function, so a failure here
    // is recorded and construction goes on.
    EXPECT_TRUE(cert.ok) << "openssl could not make a certificate";
    server_options.cert_file = cert.cert.string();
    server_options.key_file = cert.key.string();
    std::string error;
    EXPECT_TRUE(server.Init(server_options, &error)) << error;
    auto verifier = std::make_unique<CountingVerifier>();
    // The raw pointer is taken before ownership moves to crypto_config, and stays valid as long as
    // that config does. The cache below is handled likewise.
    this->verifier = verifier.get();
    auto cache = std::make_unique<SimpleSessionCache>();
    this->cache = cache.get();
    crypto_config = std::make_unique<QuicCryptoClientConfig>(std::move(verifier), std::move(cache));
    crypto_config->set_early_data_enabled(true);
  }

  // A new client connection (the previous one is dropped).
  QuicPeerClient* NewClient(QuicPeerClient::Options options = {}) {
    // Host and port override the caller's options; the host matches the name in the certificate.
    options.host = "localhost";
    options.port = server_address.port();
    client.reset();
    // Datagrams meant for the old connection must not reach the new one. Those already on their
    // way to the server are left in place.
    client_in.clear();
    client = std::make_unique<QuicPeerClient>(&helper, &alarms, &to_server, client_address, server_address,
                                              crypto_config.get(), options);
    return client.get();
  }
  bool Connect(QuicPeerClient::Options options = {}) {
    NewClient(std::move(options));
    return client->Connect();
  }

  // Delivers datagrams and fires alarms in time order until done() holds,
  // nothing is left to happen, or the virtual time limit passes.
  bool RunUntil(const std::function<bool()>& done, QuicTime::Delta limit = QuicTime::Delta::FromSeconds(20)) {
    // The limit counts from the current virtual time. On a time-out the clock stays at the last
    // event handled and is not moved on to end.
    const QuicTime end = clock.Now() + limit;
    // Tested before the first event and again after each step, so a condition that already holds
    // returns without moving the clock.
    while (!done()) {
      QuicTime next = alarms.NextDeadline();
      if (!server_in.empty()) next = std::min(next, server_in.front().at);
      if (!client_in.empty()) next = std::min(next, client_in.front().at);
      if (next == QuicTime::Infinite() || next > end) return false;
      clock.AdvanceTo(next);
      // One step handles one datagram or the due alarms. At equal times the server's datagram goes
      // first, then the client's, then alarms, so a packet arriving exactly at a deadline is seen
      // before the timer fires.
      if (!server_in.empty() && server_in.front().at <= clock.Now()) {
        Datagram d = std::move(server_in.front());
        server_in.pop_front();
        server.ProcessPacket(server_address, client_address,
                             QuicReceivedPacket(d.bytes.data(), d.bytes.size(), clock.Now()));
      } else if (!client_in.empty() && client_in.front().at <= clock.Now()) {
        Datagram d = std::move(client_in.front());
        client_in.pop_front();
        if (client)
          client->ProcessPacket(client_address, server_address,
                                QuicReceivedPacket(d.bytes.data(), d.bytes.size(), clock.Now()));
      } else {
        alarms.FireDue(clock.Now());
      }
    }
    return true;
  }
  bool RunUntilConfirmed() {
    return RunUntil([&] { return client->record().handshake_confirmed && ServerConfirmed(); });
  }
  // The last record belongs to the newest connection. The empty check lets this run before the
  // server has seen a packet.
  bool ServerConfirmed() const { return !server.records().empty() && server.records().back().handshake_confirmed; }
  // Hands a datagram to the client now, as if from the server.
  void InjectToClient(const std::string& bytes) { client_in.push_front({clock.Now(), bytes}); }

  // Every datagram written, in order: (from the client, bytes).
  std::vector<std::pair<bool, std::string>> wire;
  // Declaration order matters from here on: the helper, links and server take addresses of members
  // above them, and the client, declared last, is destroyed first while everything it points to
  // still exists.
  QuicManualClock clock;
  QuicSimpleConnectionHelper helper{&clock};
  QuicLoopAlarmFactory alarms;
  QuicTime::Delta one_way = QuicTime::Delta::FromMilliseconds(10);
  std::deque<Datagram> server_in, client_in;
  Link to_server{this, &server_in};
  Link to_client{this, &client_in};
  QuicSocketAddress client_address{QuicIpAddress::Loopback4(), 40000};
  QuicSocketAddress server_address{QuicIpAddress::Loopback4(), 4433};
  QuicPeerServer server{&helper, &alarms, &to_client};
  CountingVerifier* verifier = nullptr;
  SimpleSessionCache* cache = nullptr;
  std::unique_ptr<QuicCryptoClientConfig> crypto_config;
  std::unique_ptr<QuicPeerClient> client;
};

}  // namespace test
}  // namespace quic
