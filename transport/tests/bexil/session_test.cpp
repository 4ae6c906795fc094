// The client session over loopback UDP against our peer program: the
// handshake with and without 0-RTT, the mode on caller keys and in the clear,
// socket configuration, and what write and read errors do.
#include <sys/socket.h>

#include <openssl/digest.h>

#include <cstdlib>
#include <filesystem>

#include "common/net_errors.h"
#include "net/base/network_change_notifier.h"
#include "quic/base/logging.h"
#include "quic/core/caller_keys.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic_trans/connection_migration/engine_migration_runner.h"
#include "rtt/bexil_client_session_cache.h"
#include "rtt/zero_rtt_control.h"
#include "session_fixture.h"

namespace bexil::test {
namespace session_test {

// Log lines of the kit while a test runs.
struct LogCapture {
  // The lines are cleared before the handler goes in, so a test sees none from an earlier capture.
  // The negative level lets verbose lines through as well.
  LogCapture() {
    Lines().clear();
    base::logging::SetMinLogLevel(-2);
    base::logging::SetLogMessageHandler(&Take);
  }
  // Goes back to no handler and level 0, not to what was set before, so captures do not nest.
  ~LogCapture() {
    base::logging::SetLogMessageHandler(nullptr);
    base::logging::SetMinLogLevel(0);
  }
  // Runs on whichever thread logs, hence the mutex. start is where the message begins after its
  // prefix; returning true marks the line as handled, so it is not printed as well.
  static bool Take(int, const char*, int, size_t start, const std::string& line) {
    std::lock_guard<std::mutex> lock(Mu());
    Lines().push_back(line.substr(start));
    return true;
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mu());
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Static because the log handler is a plain function pointer and carries no object with it.
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  // Each test initializes the engine anew, since StopEngine finalized it after the one before.
  void SetUp() override { StartEngine(); }
  void TearDown() override { StopEngine(); }
};

// A temporary folder for the 0-RTT file.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name into this array, so it cannot be a literal.
    char tmpl[] = "/tmp/bexil_session_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error code does not throw, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// A crypto configuration with the library's own session cache, as the
// transporter makes it, ready for early data.
void UseBexilCache(SessionHarness* h) {
  // Takes the place of the harness's simple cache. Call it before Create, which hands the crypto
  // configuration and trans to the session.
  h->crypto->set_session_cache(std::make_unique<BexilClientSessionCache>(1024));
  h->crypto->set_early_data_enabled(true);
  h->trans.SetTlsZeroRttEnabled(true);
}

// The plain case: no ticket store and no early data, so the 0-RTT mode is 0 and one ready report
// comes, at the end of the handshake.
TEST_F(SessionTest, HandshakeReportsReadyOnceAndChecksTheChain) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  SessionHarness h;
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  ASSERT_TRUE(h.InstallAndInit());
  // Also ends on a close, so that a failed handshake shows its detail in the first check below and
  // does not just time out.
  ASSERT_TRUE(h.WaitReadyOrClosed());
  std::shared_ptr<Collected> echo = OnLoop([&] {
    EXPECT_TRUE(h.session->ready()) << h.visitor.details;
    EXPECT_EQ(h.visitor.ready, 1);
    EXPECT_FALSE(h.session->attempted_zero_rtt());
    EXPECT_FALSE(h.session->zero_rtt_success());
    EXPECT_EQ(h.session->zero_rtt_mode(), 0);
    // Stream data goes both ways under the handshake's keys.
    return OpenCollectStream(h.session.get(), "hello over tls");
  });
  EXPECT_GE(h.verifier->checks.load(), 1);
  ASSERT_NE(echo, nullptr);
  // A close ends the wait too; the comparison that follows then catches the missing bytes.
  ASSERT_TRUE(WaitOnLoop([&] { return echo->fin || !h.session->IsConnected(); }));
  EXPECT_EQ(OnLoop([&] { return echo->received; }), "hello over tls");
  // A local close reaches the visitor with the code and the detail.
  OnLoop([&] { h.session->CloseConnectionWithDetails(quic::QUIC_PEER_GOING_AWAY, "bye"); });
  // Can be read from the test's thread: the close reported to the visitor inside the loop call,
  // and that call has returned.
  EXPECT_EQ(h.visitor.closed, 1);
  EXPECT_EQ(h.visitor.error, quic::QUIC_PEER_GOING_AWAY);
  EXPECT_EQ(h.visitor.details, "bye");
  EXPECT_FALSE(OnLoop([&] { return h.session->ready(); }));
}

// 0-RTT on a ticket from the first connection: accepted (reason 2) or
// refused by the server, with the chain checked again in both.
TEST_F(SessionTest, ZeroRttAcceptedAndRejected) {
  // Both rows run the same two connections; only the peer's answer to early data differs. The
  // first connection earns the ticket and the second offers it.
  struct Row {
    const char* early_data;
    bool accepted;
  } rows[] = {{"accept", true}, {"reject", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.early_data);
    PeerProcess peer({"--early-data", row.early_data});
    ASSERT_TRUE(peer.ok);
    TempDir dir;
    SessionHarness first;
    UseBexilCache(&first);
    first.trans.SetZeroRttStorageDir(dir.path.c_str());
    first.zero_rtt = std::make_unique<ZeroRttPersist>(dir.path.string());
    ASSERT_EQ(first.Create(peer.endpoint()), 0);
    ASSERT_TRUE(first.InstallAndInit());
    ASSERT_TRUE(first.WaitReadyOrClosed());
    // The mode is 2 when the session was given a store. The second connection below enables 0-RTT
    // without one and shows 1.
    EXPECT_EQ(OnLoop([&] { return first.session->zero_rtt_mode(); }), 2);
    // The cached ticket reaches the store through the session.
    ASSERT_TRUE(WaitOnLoop([&] { return first.session->zero_rtt_control()->store()->table().size() == 1; }));
    // Both connections share one verifier, so the count so far is kept to tell the second one's
    // check from the first's.
    const int checks_first = first.verifier->checks.load();

    // The second connection shares the crypto configuration (its cache).
    SessionHarness second;
    // The configuration moves, and the second harness's own one goes with its verifier, so the
    // verifier pointer has to be replaced too. The first session still uses the configuration at
    // this point; that holds because the object itself stays alive in its new owner.
    second.crypto = std::move(first.crypto);
    second.verifier = first.verifier;
    second.trans.SetTlsZeroRttEnabled(true);
    first.Destroy();
    // ready is 1 and the session is not yet ready at this moment alone. The PING gives the server
    // a 0-RTT packet to accept or refuse.
    second.visitor.on_ready = [&] {
      // At 0-RTT key installation: something goes out as early data.
      if (second.visitor.ready == 1 && !second.session->ready()) second.session->connection()->SendPing();
    };
    ASSERT_EQ(second.Create(peer.endpoint()), 0);
    ASSERT_TRUE(second.InstallAndInit());
    // Waits for the handshake itself to end, because the server's answer on early data is not
    // known before.
    ASSERT_TRUE(WaitOnLoop([&] { return second.session->crypto_stream()->handshake_complete() ||
                                        !second.session->IsConnected(); }));
    OnLoop([&] {
      EXPECT_TRUE(second.session->IsConnected()) << second.visitor.details;
      EXPECT_EQ(second.session->zero_rtt_mode(), 1);
      EXPECT_TRUE(second.session->attempted_zero_rtt());
      EXPECT_EQ(second.visitor.ready, 2);  // 0-RTT keys, then the handshake's end
      EXPECT_EQ(second.session->zero_rtt_success(), row.accepted);
      // A refusal can have several reasons, so that row compares with what the crypto stream says
      // and does not fix a number.
      if (row.accepted) {
        EXPECT_EQ(second.session->zero_rtt_early_data_reason(), 2);
      } else {
        EXPECT_EQ(second.session->zero_rtt_early_data_reason(),
                  second.session->crypto_stream()->EarlyDataReason());
      }
      // Holds for both rows: after an attempt some reason must be recorded.
      EXPECT_NE(second.session->zero_rtt_early_data_reason(), 0);
    });
    EXPECT_GT(second.verifier->checks.load(), checks_first);
  }
}

// A second session with a cache of its own and nothing but the file: the
// ticket the first session persisted brings 0-RTT, accepted.
TEST_F(SessionTest, ZeroRttFromThePersistedFileAlone) {
  // One peer serves both sessions: the server id includes the port, so a ticket from a peer on
  // another port would be filed under another server.
  PeerProcess peer({"--early-data", "accept"});
  ASSERT_TRUE(peer.ok);
  TempDir dir;
  const std::filesystem::path file = dir.path / "local_prefs.json";
  {
    // The scope ends the first session along with its crypto configuration and cache, so the file
    // is all that can carry the ticket over.
    SessionHarness first;
    UseBexilCache(&first);
    first.zero_rtt = std::make_unique<ZeroRttPersist>(dir.path.string());
    ASSERT_EQ(first.Create(peer.endpoint()), 0);
    ASSERT_TRUE(first.InstallAndInit());
    ASSERT_TRUE(first.WaitReadyOrClosed());
    // In TLS 1.3 the ticket comes after the handshake, so being ready does not mean that the file
    // exists yet.
    ASSERT_TRUE(WaitOnLoop([&] { return std::filesystem::exists(file); }));
    EXPECT_FALSE(OnLoop([&] { return first.session->attempted_zero_rtt(); }));
  }
  SessionHarness second;
  UseBexilCache(&second);
  second.zero_rtt = std::make_unique<ZeroRttPersist>(dir.path.string());
  // The store reads the file when it is made, so the entry shows before there is a session.
  ASSERT_EQ(second.zero_rtt->table().size(), 1u);
  // As above, a PING at the 0-RTT keys, so that early data really goes out.
  second.visitor.on_ready = [&] {
    if (second.visitor.ready == 1 && !second.session->ready()) second.session->connection()->SendPing();
  };
  ASSERT_EQ(second.Create(peer.endpoint()), 0);
  // Loaded into the empty cache at construction, before any handshake.
  EXPECT_NE(OnLoop([&] { return second.crypto->session_cache()->PeekTlsSession(second.session->server_id()); }),
            nullptr);
  ASSERT_TRUE(second.InstallAndInit());
  ASSERT_TRUE(WaitOnLoop(
      [&] { return second.session->crypto_stream()->handshake_complete() || !second.session->IsConnected(); }));
  OnLoop([&] {
    EXPECT_TRUE(second.session->IsConnected()) << second.visitor.details;
    // Mode 2 again, as this session has a store, unlike the second one in the test before.
    EXPECT_EQ(second.session->zero_rtt_mode(), 2);
    EXPECT_TRUE(second.session->attempted_zero_rtt());
    EXPECT_TRUE(second.session->zero_rtt_success());
    EXPECT_EQ(second.session->zero_rtt_early_data_reason(), 2);
    EXPECT_EQ(second.visitor.ready, 2);
  });
}

// n copies of one character: Secret('c') is 32 times "c", easy to find in a log or a datagram.
std::string Secret(char fill, size_t n = 32) { return std::string(n, fill); }


// What left the socket, to tell clear text from protected packets.
struct SentBytes : quic::QuicConnectionDebugVisitor {
  // Datagrams are joined in the order they left. Text that was split over two of them would not be
  // found, so markers are kept short.
  void OnDatagramSent(std::string_view datagram, const quic::QuicSocketAddress&) override {
    all.append(datagram.data(), datagram.size());
  }
  std::string all;
};

// Without a handshake both sides must hold the same suite, secrets and connection id beforehand:
// the key file tells the peer, trans and client_cid tell the session. Suite 0 stands for the
// clear, where the same stream must work but its text shows on the wire.
TEST_F(SessionTest, CallerKeysForEverySuiteAndClearText) {
  struct Row {
    uint32_t suite;
    bool clear;
  } rows[] = {{0x03001301, false}, {0x03001302, false}, {0x03001303, false}, {0, true}};
  // The test picks the id itself because there is no handshake in which the peer could learn it.
  const quic::QuicConnectionId client_cid(quic::RandomServerConnectionId());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.suite);
    const std::string client = Secret('c'), server = Secret('s');
    // Written before the peer starts, since its name goes on the command line.
    const std::string file = KeyFile(row.suite, client, server, client_cid);
    PeerProcess peer({"--caller-keys", file});
    ASSERT_TRUE(peer.ok);
    SessionHarness h;
    h.trans.SetDoHandshake(false);
    h.trans.SetTls13Secrets(row.suite, reinterpret_cast<const uint8_t*>(client.data()), client.size(),
                            reinterpret_cast<const uint8_t*>(server.data()), server.size());
    h.client_cid = client_cid;
    // The first report comes after the sending key and before the receiving key.
    bool decrypter_at_first_ready = true;
    h.visitor.on_ready = [&] {
      // Looks at the first report alone; the second, from Init, would find the receiving key in
      // place. The flag starts as true so that a hook that did not run fails the check below.
      if (h.visitor.ready == 1)
        decrypter_at_first_ready =
            h.session->connection()->framer().HasDecrypterOfEncryptionLevel(quic::ENCRYPTION_FORWARD_SECURE);
    };
    ASSERT_EQ(h.Create(peer.endpoint()), 0);
    SentBytes sent;
    // Set between Create and Init so that no datagram is missed.
    OnLoop([&] { h.session->connection()->set_debug_visitor(&sent); });
    ASSERT_TRUE(h.InstallAndInit());
    // The suite is added in decimal, so 0x03001301 ends the marker with 50336513 and each row has
    // text of its own.
    const std::string marker = "plain words that only clear text shows " + std::to_string(row.suite);
    std::shared_ptr<Collected> stream = OnLoop([&] {
      EXPECT_EQ(h.visitor.ready, 2);  // key installation, then Init
      EXPECT_TRUE(h.session->ready());
      return OpenCollectStream(h.session.get(), marker);
    });
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(WaitOnLoop([&] { return stream->fin || !h.session->IsConnected(); }));
    OnLoop([&] {
      EXPECT_EQ(stream->received, marker) << h.visitor.details;
      // True for the clear row and false for the others: found where it should be hidden, or
      // hidden where it should be found, both fail.
      EXPECT_EQ(sent.all.find(marker) != std::string::npos, row.clear);
      // sent is declared after h and dies first, so the connection must let go of it here.
      h.session->connection()->set_debug_visitor(nullptr);
    });
    // In the clear row there is no receiving key whose order could be checked.
    if (row.suite != 0) {
      EXPECT_FALSE(decrypter_at_first_ready);
    }
    // The certificate plays no part when no handshake runs.
    EXPECT_EQ(h.verifier->checks.load(), 0);
    std::filesystem::remove(file);
  }
}

// Keys that cannot be made end in a close with a detail, never in a
// connection without keys; the secrets never reach a log.
TEST_F(SessionTest, UnusableCallerKeysClose) {
  // Two suites that are not supported and one secret of the wrong length. Each detail must name
  // the cause; the last shows both lengths, "16 and 16", because the same secret serves both
  // directions.
  struct Row {
    uint32_t suite;
    size_t secret_length;
    const char* detail;
  } rows[] = {{0x03001304, 32, "0x03001304"}, {0x7fffffff, 32, "0x7fffffff"}, {0x03001301, 16, "16 and 16"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detail);
    // Made before the harness, so it also sees what is logged while the session is built and
    // keyed.
    LogCapture log;
    SessionHarness h;
    h.trans.SetDoHandshake(false);
    const std::string secret = Secret('k', row.secret_length);
    h.trans.SetTls13Secrets(row.suite, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(),
                            reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
    PeerProcess peer;
    ASSERT_TRUE(peer.ok);
    ASSERT_EQ(h.Create(peer.endpoint()), 0);
    // The result is left unchecked: the connection closes while the keys are installed, and the
    // state below is what counts.
    h.InstallAndInit();
    OnLoop([&] {
      EXPECT_FALSE(h.session->IsConnected());
      EXPECT_FALSE(h.session->ready());
      // No ready report at all and exactly one close: a caller must not hear that it may send on
      // keys that were not made.
      EXPECT_EQ(h.visitor.ready, 0);
      EXPECT_EQ(h.visitor.closed, 1);
      EXPECT_NE(h.visitor.details.find(row.detail), std::string::npos) << h.visitor.details;
    });
    // An empty text is found in any line, so the search would mean nothing without this check.
    if (!secret.empty()) {
      EXPECT_FALSE(log.Has(secret)) << "a secret reached the log";
      EXPECT_FALSE(log.Has(Hex(secret)));
    }
  }
}

// The packet key and IV of AES-256-GCM come from SHA-256, as the openssl
// program derives them: packets sealed with our keys open with its keys.
TEST(CallerKeysHkdf, Aes256KeysMatchTheOpensslProgramWithSha256) {
  // 33 bytes: 32 times 0x5a and a "!". The test needs no session, so it runs without the engine.
  const std::string secret = Secret('\x5a') + "!";
  auto openssl_expand = [&](const std::string& label, size_t length) {
    // Builds the HkdfLabel of TLS 1.3: the output length in two bytes, high byte first, the label
    // with its length in front, and an empty context. For "quic key" and 32 bytes that is 00 20,
    // then 0e for the 14 characters of "tls13 quic key", the text, and 00: 18 bytes in all.
    std::string info;
    info.push_back(static_cast<char>(length >> 8));
    info.push_back(static_cast<char>(length));
    const std::string full = "tls13 " + label;
    info.push_back(static_cast<char>(full.size()));
    info += full;
    info.push_back('\0');
    // The secret is already a pseudorandom key, so only the expand step is asked for. Hex carries
    // bytes such as the zeros in info, which a command line cannot hold.
    const std::string cmd = "openssl kdf -keylen " + std::to_string(length) +
                            " -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + Hex(secret) +
                            " -kdfopt hexinfo:" + Hex(info) + " HKDF 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    pclose(p);
    std::string out;
    // Reads pairs of hex digits and skips the rest, such as the colons. In "5A:0F" the pair at 0
    // is taken, the extra step moves on to the colon at 2, and the next pair starts at 3.
    for (size_t i = 0; i + 1 < n; ++i) {
      if (!isxdigit(static_cast<unsigned char>(buf[i])) || !isxdigit(static_cast<unsigned char>(buf[i + 1])))
        continue;
      out.push_back(static_cast<char>(std::stoi(std::string(buf + i, 2), nullptr, 16)));
      ++i;
    }
    return out;
  };
  const std::string key = openssl_expand("quic key", 32);
  const std::string iv = openssl_expand("quic iv", 12);
  const std::string hp = openssl_expand("quic hp", 32);
  // If the program is absent or does not know the command, the output is empty, and the test stops
  // here with a clear message.
  ASSERT_EQ(key.size(), 32u) << "the openssl program gave no key";
  ASSERT_EQ(iv.size(), 12u);

  quic::CallerKeys ours;
  std::string error;
  // With the client's perspective the encrypter is made from the first secret. The two are equal
  // here, so the one key set from the program fits either way.
  ASSERT_TRUE(quic::CreateCallerKeys(0x03001302, secret, secret, quic::Perspective::IS_CLIENT, &ours, &error));
  auto theirs = quic::QuicDecrypter::CreateFromCipherSuite(0x03001302);
  ASSERT_TRUE(theirs->SetKey(key) && theirs->SetIV(iv) && theirs->SetHeaderProtectionKey(hp));
  const std::string ad = "header", plain = "payload sealed with the caller's keys";
  char sealed[128], opened[128];
  size_t sealed_len = 0, opened_len = 0;
  // Packet number and header must be the same on both sides: the number goes into the nonce with
  // the IV, and the header is authenticated. A wrong key, IV or number would make DecryptPacket
  // fail. The 37 bytes of text and the 16-byte tag fit well into 128.
  ASSERT_TRUE(ours.encrypter->EncryptPacket(7, ad, plain, sealed, &sealed_len, sizeof(sealed)));
  ASSERT_TRUE(theirs->DecryptPacket(7, ad, std::string_view(sealed, sealed_len), opened, &opened_len, sizeof(opened)));
  EXPECT_EQ(std::string(opened, opened_len), plain);
  // The suite's own hash (SHA-384) would give other keys.
  const std::string key384 = quic::CryptoUtils::HkdfExpandLabel(EVP_sha384(), secret, "quic key", 32);
  EXPECT_NE(key384, key);
}

// Every failed step gives -4 with the step's own net error beside it. The scripted socket makes
// one step fail per row while the others run for real.
TEST_F(SessionTest, ConfigureSocketForPeerCodes) {
  LogCapture log;
  const uint8_t lo[4] = {127, 0, 0, 1};
  // No peer runs in this test; the address is there to configure a socket for.
  const IpEndPoint good(IpAddress(lo, 4), 9);
  struct Row {
    const char* name;
    IpEndPoint server;
    int rcv, snd, dscp;
    std::pair<int, int> want;
    const char* line;
  } rows[] = {
      {"ok", good, 0, 0, 0, {0, 0}, nullptr},
      {"no family", IpEndPoint(), 0, 0, 0, {-4, ERR_ADDRESS_INVALID}, "Failed to open socket during configuration"},
      {"receive buffer", good, ERR_FAILED, 0, 0, {-4, ERR_FAILED}, nullptr},
      {"send buffer", good, 0, ERR_INVALID_ARGUMENT, 0, {-4, ERR_INVALID_ARGUMENT}, nullptr},
      {"dscp", good, 0, 0, ERR_ACCESS_DENIED, {-4, ERR_ACCESS_DENIED}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OnLoop([&] {
      ScriptedSocket s;
      s.fail_rcv = row.rcv;
      s.fail_snd = row.snd;
      s.fail_dscp = row.dscp;
      const auto got = QuicTransClientSession::ConfigureSocketForPeer(&s, row.server, 46);
      // The exact pair is compared for the scripted failures. The good row and the one without an
      // address family check the first code, and the latter its log line too.
      if (row.want.first == -4 && row.line == nullptr) {
        EXPECT_EQ(got, row.want);
      } else {
        EXPECT_EQ(got.first, row.want.first);
      }
      if (row.line) {
        EXPECT_TRUE(log.Has(row.line));
      }
    });
  }
  // A null socket has a code of its own, -1, and no net error.
  EXPECT_EQ(QuicTransClientSession::ConfigureSocketForPeer(nullptr, good, 0), std::make_pair(-1, 0));
}

// Construction: a runner forces migration on, a library name only warns and
// nothing is loaded; io-delegate mode makes no socket and no reader.
TEST_F(SessionTest, ConstructionSettings) {
  LogCapture log;
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  SessionHarness h;
  EngineMigrationRunner runner;
  // The runner goes in first and both switches are turned off after it; the session must still
  // come up with both on.
  h.trans.EnableConnectionMigration(static_cast<base::SequencedTaskRunner*>(&runner));
  h.trans.SetConnectionMigrationEnabled(false);
  h.trans.SetMigrateOnPathDegradingEnabled(false);
  const char* lib = "libsendalgorithm.so";
  h.trans.SetSendAlgorithmLibraryName(lib, strlen(lib));
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  OnLoop([&] {
    EXPECT_TRUE(h.session->migration_enabled());
    EXPECT_TRUE(h.session->migrate_on_path_degrading());
    EXPECT_EQ(h.session->socket_count(), 1u);
    EXPECT_EQ(h.session->reader_count(), 1u);
    EXPECT_EQ(h.session->server_id().host(), "localhost");
    EXPECT_EQ(h.session->server_id().port(), peer.port);
  });
  EXPECT_TRUE(log.Has("wavelane QuicTransClientSession set ConnectionMigrationRunner"));
  EXPECT_TRUE(log.Has("LoadSendAlgorithm for non-Linux platform is not supported yet"));
  // The kernel lists the mapped files of the process here, so a library that had been loaded would
  // show by its name.
  std::ifstream maps("/proc/self/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("libsendalgorithm"), std::string::npos);
  // runner is declared after h and would die first, so the session that holds it goes now.
  h.Destroy();

  SessionHarness io;
  io.trans.SetIsIoDelegate(true);
  // Built by hand because Create configures a socket in any case. The session is only constructed,
  // so the writer can do without socket and delegate.
  OnLoop([&] {
    auto* writer = new OmnivexPacketWriter(nullptr);
    auto helper = std::make_unique<OmnivexConnectionHelper>(OmnivexClock::Get(), quic::QuicRandom::GetInstance());
    auto alarms = std::make_unique<OmnivexAlarmFactory>();
    auto connection = std::make_unique<quic::QuicConnection>(
        quic::RandomServerConnectionId(), quic::QuicSocketAddress(), ToQuicSocketAddress(peer.endpoint()),
        helper.get(), alarms.get(), writer, true, quic::Perspective::IS_CLIENT,
        quic::ParsedQuicVersionVector{quic::ParsedQuicVersion::RFCv1()});
    // An invalid URL gives an empty server id.
    io.session = std::make_unique<QuicTransClientSession>(
        std::move(connection), std::move(helper), std::move(alarms), nullptr, &io.config,
        quic::ParsedQuicVersionVector{quic::ParsedQuicVersion::RFCv1()}, "not a url", io.crypto.get(), io.trans,
        nullptr, &io.visitor);
    EXPECT_EQ(io.session->socket_count(), 0u);
    EXPECT_EQ(io.session->reader_count(), 0u);
    EXPECT_EQ(io.session->server_id().host(), "");
    EXPECT_EQ(io.session->server_id().port(), 0);
  });
}

// A notifier that knows handles, so that only the rule under test refuses.
struct HandlesNotifier : net::NetworkChangeNotifier {
  // Names network 1 as the default but lists none as connected, so there is no other network to
  // move to.
  bool AreNetworkHandlesSupported() const override { return true; }
  void GetConnectedNetworks(std::vector<net::NetworkHandle>* out) const override { out->clear(); }
  net::NetworkHandle GetDefaultNetwork() const override { return 1; }
};

// Write errors that cannot be migrated go back unchanged and close the
// connection with 27; the pending packet is not kept.
TEST_F(SessionTest, WriteErrorsThatAreNotMigrated) {
  // Each row breaks one condition for migration and keeps the others, so a row that fails points
  // at its rule.
  struct Row {
    const char* name;
    bool migration;
    bool handles;
    int error;
    bool before_handshake;
  } rows[] = {
      {"migration off", false, true, ERR_ADDRESS_UNREACHABLE, false},
      {"no handles", true, false, ERR_ADDRESS_UNREACHABLE, false},
      {"too big", true, true, ERR_MSG_TOO_BIG, false},
      {"before the handshake", true, true, ERR_ADDRESS_UNREACHABLE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandlesNotifier notifier;
    // Without an instance there is nobody to say that network handles are supported.
    net::NetworkChangeNotifier::SetInstance(row.handles ? &notifier : nullptr);
    PeerProcess peer;
    ASSERT_TRUE(peer.ok);
    SessionHarness h;
    h.trans.SetConnectionMigrationEnabled(row.migration);
    auto socket = std::make_unique<ScriptedSocket>();
    // Taken before the socket moves into the session, so that the test can make its writes fail
    // later.
    ScriptedSocket* raw = socket.get();
    // Set before Init, so that the very first handshake packet fails.
    if (row.before_handshake) raw->fail_writes = row.error;
    ASSERT_EQ(h.Create(peer.endpoint(), std::move(socket)), 0);
    ASSERT_TRUE(h.InstallAndInit());
    if (!row.before_handshake) {
      ASSERT_TRUE(h.WaitReadyOrClosed());
      OnLoop([&] {
        ASSERT_TRUE(h.session->ready());
        // The first direct answer to a failed write is the handler's.
        EXPECT_EQ(h.session->HandleWriteError(row.error, nullptr), row.error);
        // Now the same error by the real path: the PING fails in the socket, the writer passes the
        // error to the session as its delegate, and the unchanged answer closes the connection.
        raw->fail_writes = row.error;
        h.session->connection()->SendPing();
      });
    }
    ASSERT_TRUE(WaitOnLoop([&] { return !h.session->IsConnected(); }));
    OnLoop([&] {
      EXPECT_EQ(h.visitor.error, quic::QUIC_PACKET_WRITE_ERROR);
      EXPECT_FALSE(h.session->write_error_pending());
    });
    // The notifier lives for one row; the global pointer must not outlast it.
    net::NetworkChangeNotifier::SetInstance(nullptr);
  }
}

TEST_F(SessionTest, ReadErrorClosesUnlessAWriteErrorIsPending) {
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  SessionHarness h;
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  ASSERT_TRUE(h.InstallAndInit());
  ASSERT_TRUE(h.WaitReadyOrClosed());
  HandlesNotifier notifier;
  net::NetworkChangeNotifier::SetInstance(&notifier);
  // All steps share one loop task, so no queued work, such as a migration, can run between them
  // and change the pending state.
  OnLoop([&] {
    // Migration on, so a write error is kept pending; the read error then waits.
    h.session->set_migration_enabled_for_testing(true);
    EXPECT_EQ(h.session->HandleWriteError(ERR_ADDRESS_UNREACHABLE, nullptr), ERR_IO_PENDING);
    EXPECT_TRUE(h.session->write_error_pending());
    // Ignored while the write error is pending: migration may yet replace the socket that the read
    // failed on.
    h.session->OnReadError(ERR_CONNECTION_REFUSED, nullptr);
    EXPECT_TRUE(h.session->IsConnected());
    // Clears the pending error, so the same read error now closes the connection, with the error's
    // name as the detail.
    h.session->OnWriteUnblocked();
    EXPECT_FALSE(h.session->write_error_pending());
    h.session->OnReadError(ERR_CONNECTION_REFUSED, nullptr);
    EXPECT_FALSE(h.session->IsConnected());
    EXPECT_EQ(h.visitor.error, quic::QUIC_PACKET_READ_ERROR);
    EXPECT_EQ(h.visitor.details, "ERR_CONNECTION_REFUSED");
  });
  net::NetworkChangeNotifier::SetInstance(nullptr);
}

// Destroyed in the same turn as Init, with the engine-creation task and the
// runner's work still queued: those tasks find nothing and do nothing.
TEST_F(SessionTest, DestroyedWithTasksStillQueued) {
  HandlesNotifier notifier;
  net::NetworkChangeNotifier::SetInstance(&notifier);
  PeerProcess peer;
  ASSERT_TRUE(peer.ok);
  // Held by pointer so that it can be destroyed in the middle of the loop task below.
  auto runner = std::make_unique<EngineMigrationRunner>();
  SessionHarness h;
  h.trans.EnableConnectionMigration(static_cast<base::SequencedTaskRunner*>(runner.get()));
  ASSERT_EQ(h.Create(peer.endpoint()), 0);
  OnLoop([&] {
    // Init is called directly because InstallAndInit would take a loop turn of its own, and the
    // tasks Init queues could run before the session is gone.
    EXPECT_TRUE(h.session->Init());
    runner->PostDelayedTask("test", [] { ADD_FAILURE() << "a destroyed runner's task ran"; },
                            base::TimeDelta::FromMicroseconds(1000));
    // The session goes before the runner, as it was given a pointer to it.
    h.session.reset();
    // In the same turn: a later turn may come after the 1 ms have passed.
    runner.reset();
  });
  // Well past the 1 ms delay, so a task that had survived would be due; the empty loop task after
  // it makes the test wait for a further turn of the loop.
  std::this_thread::sleep_for(20ms);
  OnLoop([] {});
  net::NetworkChangeNotifier::SetInstance(nullptr);
}

}  // namespace session_test
}  // namespace bexil::test
