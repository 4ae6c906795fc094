// Our client handshaker against the test server handshaker in one process:
// CRYPTO data handed across per level, keys per level checked by sealing
// with one side and opening with the other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "quic/core/crypto/tls_handshaker.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_crypto_client_stream.h"
#include "tls_server_handshaker.h"

namespace quic {
namespace {

namespace fs = std::filesystem;

// One self-signed P-256 certificate for all tests, made by the openssl
// program in a temporary folder.
struct Certificate {
  fs::path dir, cert, key;
  // Stays false unless the openssl program succeeds, so tests check it before they rely on the two
  // files.
  bool ok = false;
  Certificate() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quiche_hs_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Certificate() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Certificate& TestCert() {
  // Made on first use and shared by later calls; the folder is removed when the program exits
  // normally.
  static Certificate c;
  return c;
}

// A certificate verifier with a preset verdict. It answers at once, without using the callback,
// and records what it was asked so that tests can check the host, the chain length and the number
// of calls.
class FixedVerifier : public ProofVerifier {
 public:
  bool accept = true;
  int calls = 0;
  std::string host;
  size_t chain_length = 0;
  QuicAsyncStatus VerifyProof(const std::string&, uint16_t, const std::string&, QuicTransportVersion,
                              const std::string&, const std::vector<std::string>&, const std::string&,
                              const std::string&, const ProofVerifyContext*, std::string*,
                              std::unique_ptr<ProofVerifyDetails>*, std::unique_ptr<ProofVerifierCallback>) override {
    // Only the certificate chain check can succeed here; a caller that took this route would be
    // refused.
    return QUIC_FAILURE;
  }
  QuicAsyncStatus VerifyCertChain(const std::string& hostname, uint16_t, const std::vector<std::string>& certs,
                                  const std::string&, const std::string&, const ProofVerifyContext*,
                                  std::string* error, std::unique_ptr<ProofVerifyDetails>*, uint8_t*,
                                  std::unique_ptr<ProofVerifierCallback>) override {
    // Recorded before the verdict, so refused checks count as well.
    ++calls;
    host = hostname;
    chain_length = certs.size();
    if (!accept) *error = "refused by test";
    return accept ? QUIC_SUCCESS : QUIC_FAILURE;
  }
  std::unique_ptr<ProofVerifyContext> CreateDefaultContext() override { return nullptr; }
};

// One endpoint as its handshaker sees it. Keys are kept by encryption level, outgoing CRYPTO data
// waits in a queue until the test moves it, and the outcome is stored in plain fields. A level
// that never received a key keeps a null pointer, which some tests check for.
struct Side : TlsHandshaker::Delegate {
  std::unique_ptr<QuicEncrypter> enc[NUM_ENCRYPTION_LEVELS];
  std::unique_ptr<QuicDecrypter> dec[NUM_ENCRYPTION_LEVELS];
  std::deque<std::pair<EncryptionLevel, std::string>> out;
  bool complete = false;
  bool failed = false;
  QuicErrorCode error = QUIC_NO_ERROR;
  uint64_t ietf_error = 0;
  std::string details;
  void OnNewEncryptionKey(EncryptionLevel l, std::unique_ptr<QuicEncrypter> e) override { enc[l] = std::move(e); }
  void OnNewDecryptionKey(EncryptionLevel l, std::unique_ptr<QuicDecrypter> d) override { dec[l] = std::move(d); }
  void WriteCryptoData(EncryptionLevel l, std::string_view data) override {
    // Joins data only to the last entry, so the order between levels is kept. Writing "a" and "b"
    // at Initial and then "c" at Handshake leaves two entries, "ab" and "c".
    if (!out.empty() && out.back().first == l)
      out.back().second.append(data);
    else
      out.emplace_back(l, std::string(data));
  }
  void OnHandshakeFailed(QuicErrorCode e, uint64_t ietf, const std::string& d) override {
    failed = true;
    error = e;
    ietf_error = ietf;
    details = d;
  }
  void OnHandshakeComplete() override { complete = true; }
  int zero_rtt_rejected = 0, tickets_cached = 0;
  void OnZeroRttRejected() override { ++zero_rtt_rejected; }
  void OnSessionTicketCached() override { ++tickets_cached; }
};

// Moves queued CRYPTO data across until both sides are quiet.
void Pump(Side& a, TlsHandshaker& ha, Side& b, TlsHandshaker& hb) {
  // The limit of 20 rounds ends the loop even if the two sides keep answering each other.
  for (int round = 0; round < 20 && (!a.out.empty() || !b.out.empty()); ++round) {
    while (!a.out.empty()) {
      // The entry is copied out before the pop, which would leave a reference dangling.
      auto [level, data] = a.out.front();
      a.out.pop_front();
      hb.ProcessCryptoData(level, data);
    }
    while (!b.out.empty()) {
      auto [level, data] = b.out.front();
      b.out.pop_front();
      ha.ProcessCryptoData(level, data);
    }
  }
}

// Seals with `from` and opens with `to`.
bool KeysMatch(QuicEncrypter* from, QuicDecrypter* to) {
  // A missing key on either side counts as a mismatch, so a test also fails when a level was never
  // set up.
  if (!from || !to) return false;
  const std::string ad = "header", plain(100, 'p');
  // Room for the 100 plaintext bytes and the authentication tag.
  char sealed[200], opened[200];
  size_t sealed_len = 0, opened_len = 0;
  // Packet number and associated data must be the same in both calls, since opening depends on
  // them as well as on the key.
  if (!from->EncryptPacket(7, ad, plain, sealed, &sealed_len, sizeof sealed)) return false;
  if (!to->DecryptPacket(7, ad, std::string_view(sealed, sealed_len), opened, &opened_len, sizeof opened))
    return false;
  return std::string_view(opened, opened_len) == plain;
}

// Both handshakers with all they point to. The constructor prepares contexts and parameters, and
// Run creates the handshakers, so a test can change the verifier in between. The handshakers are
// declared after the contexts, verifier and sides, and are therefore destroyed before them.
struct Pair {
  bssl::UniquePtr<SSL_CTX> client_ctx = TlsClientHandshaker::CreateSslCtx(false);
  bssl::UniquePtr<SSL_CTX> server_ctx;
  FixedVerifier verifier;
  Side client, server;
  std::unique_ptr<TlsClientHandshaker> ch;
  std::unique_ptr<test::TlsServerHandshaker> sh;
  TransportParameters client_params, server_params;

  explicit Pair(std::vector<std::string> server_alpns = {"h3"}) {
    std::string error;
    server_ctx = test::TlsServerHandshaker::CreateSslCtx(TestCert().cert, TestCert().key, server_alpns, false, &error);
    QuicConfig cc, sc;
    cc.SetConnectionOptionsToSend({MakeQuicTag('O', 'V', '0', '1')});
    // This limit and the server's stream window below are values the first test looks for on the
    // opposite side.
    cc.SetMaxDatagramFrameSizeToSend(1400);
    cc.SetInitialSourceConnectionIdToSend(TestConnectionId(1));
    cc.FillTransportParameters(Perspective::IS_CLIENT, &client_params);
    sc.SetInitialSourceConnectionIdToSend(TestConnectionId(2));
    sc.SetOriginalConnectionIdToSend(TestConnectionId(3));
    sc.SetInitialStreamFlowControlWindowToSend(6 * 1024 * 1024);
    sc.FillTransportParameters(Perspective::IS_SERVER, &server_params);
  }
  void Run(std::vector<std::string> alpns = {"h3"}) {
    ch = std::make_unique<TlsClientHandshaker>(client_ctx.get(), QuicServerId("localhost", 443), alpns, &verifier,
                                               nullptr, &client);
    sh = std::make_unique<test::TlsServerHandshaker>(server_ctx.get(), server_params, &server);
    // Puts the first flight into the client's queue. Without it both queues would be empty and
    // Pump would return at once.
    ch->CryptoConnect(client_params);
    Pump(client, *ch, server, *sh);
  }
};

TEST(TlsHandshake, ReachesOneRttWithKeysPerLevelAndTransportParameters) {
  ASSERT_TRUE(TestCert().ok) << "openssl could not make a certificate";
  Pair p;
  ASSERT_TRUE(p.server_ctx);
  p.Run();
  ASSERT_TRUE(p.client.complete) << p.client.details;
  ASSERT_TRUE(p.server.complete) << p.server.details;
  EXPECT_EQ(p.verifier.calls, 1);
  EXPECT_EQ(p.verifier.host, "localhost");
  EXPECT_EQ(p.verifier.chain_length, 1u);
  EXPECT_EQ(p.ch->alpn(), "h3");
  EXPECT_NE(p.ch->cipher_suite(), 0);
  EXPECT_EQ(p.ch->cipher_suite(), p.sh->cipher_suite());
  // Both directions are tried at each level, as each has its own key.
  for (EncryptionLevel l : {ENCRYPTION_HANDSHAKE, ENCRYPTION_FORWARD_SECURE}) {
    EXPECT_TRUE(KeysMatch(p.client.enc[l].get(), p.server.dec[l].get())) << "client to server, level " << l;
    EXPECT_TRUE(KeysMatch(p.server.enc[l].get(), p.client.dec[l].get())) << "server to client, level " << l;
  }
  // Initial keys come from the connection id, never from TLS; no 0-RTT here.
  EXPECT_FALSE(p.client.enc[ENCRYPTION_INITIAL]);
  EXPECT_FALSE(p.client.enc[ENCRYPTION_ZERO_RTT]);
  EXPECT_FALSE(p.ch->read_secret_1rtt().empty());
  EXPECT_EQ(p.ch->read_secret_1rtt(), p.sh->write_secret_1rtt());

  ASSERT_TRUE(p.ch->peer_transport_parameters());
  ASSERT_TRUE(p.sh->peer_transport_parameters());
  // Compares whole parameter sets, so a field lost or changed on its way through the handshake
  // shows up in either direction.
  EXPECT_EQ(*p.ch->peer_transport_parameters(), p.server_params);
  EXPECT_EQ(*p.sh->peer_transport_parameters(), p.client_params);
  EXPECT_EQ(p.sh->peer_transport_parameters()->max_datagram_frame_size, 1400u);
  EXPECT_EQ(p.ch->peer_transport_parameters()->initial_max_stream_data_bidi_local, 6u * 1024 * 1024);
}

TEST(TlsHandshake, FailuresCloseWithCryptoError) {
  ASSERT_TRUE(TestCert().ok);
  {
    Pair p;
    // Has to be set before Run, which carries the handshake through to the verdict.
    p.verifier.accept = false;
    p.Run();
    EXPECT_FALSE(p.client.complete);
    EXPECT_TRUE(p.client.failed);
    EXPECT_EQ(p.client.error, QUIC_HANDSHAKE_FAILED);
    // A TLS alert travels as the first crypto error code plus the alert number: bad_certificate is
    // 42, so 0x100 + 42 = 0x12a.
    EXPECT_EQ(p.client.ietf_error, CRYPTO_ERROR_FIRST + SSL_AD_BAD_CERTIFICATE) << p.client.details;
    EXPECT_EQ(p.verifier.calls, 1);
  }
  {
    Pair p({"other"});  // no protocol in common: the server refuses
    p.Run({"h3"});
    EXPECT_FALSE(p.client.complete);
    EXPECT_TRUE(p.server.failed);
    EXPECT_EQ(p.server.ietf_error, CRYPTO_ERROR_FIRST + SSL_AD_NO_APPLICATION_PROTOCOL) << p.server.details;
  }
}

// The kit's client stream against the test server, CRYPTO data moved as
// frames with offsets; the server's flight can be cut and reordered.
struct StreamPair {
  // Borrowed, like the server context; both have to outlive this pair, and a second pair can use
  // them again to resume.
  QuicCryptoClientConfig* config;
  SSL_CTX* server_ctx;
  Side client, server;
  std::unique_ptr<QuicCryptoClientStream> stream;
  std::unique_ptr<test::TlsServerHandshaker> sh;
  TransportParameters client_params, server_params;
  // The next offset to deliver at each level, since every level numbers its CRYPTO bytes from
  // zero.
  QuicStreamOffset to_client[NUM_ENCRYPTION_LEVELS] = {};
  bool reverse_server_pieces = false;

  StreamPair(QuicCryptoClientConfig* c, SSL_CTX* sctx, bool reject_early_data = false)
      : config(c), server_ctx(sctx) {
    QuicConfig cc, sc;
    cc.SetInitialSourceConnectionIdToSend(TestConnectionId(1));
    cc.FillTransportParameters(Perspective::IS_CLIENT, &client_params);
    sc.SetInitialSourceConnectionIdToSend(TestConnectionId(2));
    sc.SetOriginalConnectionIdToSend(TestConnectionId(3));
    sc.FillTransportParameters(Perspective::IS_SERVER, &server_params);
    stream = std::make_unique<QuicCryptoClientStream>(QuicServerId("localhost", 443), &client, nullptr, config,
                                                      nullptr, false);
    sh = std::make_unique<test::TlsServerHandshaker>(server_ctx, server_params, &server, reject_early_data);
  }
  void Run() {
    stream->CryptoConnect(client_params);
    for (int round = 0; round < 20 && (!client.out.empty() || !server.out.empty()); ++round) {
      while (!client.out.empty()) {
        auto [level, data] = client.out.front();
        client.out.pop_front();
        sh->ProcessCryptoData(level, data);
      }
      while (!server.out.empty()) {
        auto [level, data] = server.out.front();
        server.out.pop_front();
        // Taken before the counter moves on: entries of 100 and 40 bytes at one level get offsets
        // 0 and 100.
        QuicStreamOffset offset = to_client[level];
        to_client[level] += data.size();
        // Data of fewer than two bytes cannot be split into two non-empty halves and is delivered
        // whole.
        if (!reverse_server_pieces || data.size() < 2) {
          stream->OnCryptoFrame(level, offset, data);
          continue;
        }
        // Second half first, then the whole again (a duplicate), then the
        // first half.
        size_t half = data.size() / 2;
        // For 101 bytes half is 50, so the stream sees bytes 50 to 100, then 0 to 100, then 0 to
        // 49. The first call leaves a gap, the second fills it and overlaps, and the third brings
        // nothing new.
        stream->OnCryptoFrame(level, offset + half, std::string_view(data).substr(half));
        stream->OnCryptoFrame(level, offset, data);
        stream->OnCryptoFrame(level, offset, std::string_view(data).substr(0, half));
      }
    }
  }
};

struct ResumptionSetup {
  // The config owns the verifier and the cache; these raw pointers only let tests reach them. Both
  // are declared before the config because its initializer reads them.
  FixedVerifier* verifier = new FixedVerifier;
  test::SimpleSessionCache* cache = new test::SimpleSessionCache;
  QuicCryptoClientConfig config{std::unique_ptr<ProofVerifier>(verifier), std::unique_ptr<SessionCache>(cache)};
  bssl::UniquePtr<SSL_CTX> server_ctx;
  ResumptionSetup() {
    std::string error;
    server_ctx = test::TlsServerHandshaker::CreateSslCtx(TestCert().cert, TestCert().key, {"h3"}, true, &error);
    // Needed for the client to attempt 0-RTT once a ticket is cached.
    config.set_early_data_enabled(true);
  }
  // A first full handshake that leaves a ticket in the cache.
  void Prime() {
    // Uses the shared config and server context, so the ticket outlives this local pair. Fatal
    // assertions only leave this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    StreamPair first(&config, server_ctx.get());
    first.Run();
    ASSERT_TRUE(first.client.complete) << first.client.details;
    EXPECT_FALSE(first.stream->ResumptionAttempted());
    EXPECT_GE(first.client.tickets_cached, 1);
    // Each ticket reported to the client must have been added to the cache exactly once.
    EXPECT_EQ(cache->adds, first.client.tickets_cached);
    ASSERT_TRUE(cache->PeekTlsSession(QuicServerId("localhost", 443)));
    ASSERT_TRUE(cache->PeekTransportParams(QuicServerId("localhost", 443)));
    // The server's parameters are kept with the session because a client sending 0-RTT needs
    // limits before the new ones arrive.
    EXPECT_EQ(*cache->PeekTransportParams(QuicServerId("localhost", 443)), first.server_params);
  }
};

TEST(TlsResumption, SecondConnectionResumesWithZeroRtt) {
  ASSERT_TRUE(TestCert().ok);
  ResumptionSetup setup;
  ASSERT_NO_FATAL_FAILURE(setup.Prime());
  // The config brings the cached ticket, and the server context is the one that issued it.
  StreamPair second(&setup.config, setup.server_ctx.get());
  second.Run();
  ASSERT_TRUE(second.client.complete) << second.client.details;
  EXPECT_TRUE(second.stream->ResumptionAttempted());
  EXPECT_TRUE(second.stream->IsResumption());
  // The value expected for accepted early data; the test with refused 0-RTT expects a different
  // one.
  EXPECT_EQ(second.stream->EarlyDataReason(), 2);
  EXPECT_TRUE(second.stream->EarlyDataAccepted());
  EXPECT_TRUE(second.stream->handshaker()->early_data_attempted());
  // Only client to server is checked, as 0-RTT data flows in no other direction.
  EXPECT_TRUE(KeysMatch(second.client.enc[ENCRYPTION_ZERO_RTT].get(), second.server.dec[ENCRYPTION_ZERO_RTT].get()));
  ASSERT_TRUE(second.stream->handshaker()->cached_transport_parameters());
  EXPECT_EQ(*second.stream->handshaker()->cached_transport_parameters(), second.server_params);
  EXPECT_EQ(second.client.zero_rtt_rejected, 0);
  // One call comes from Prime and one from this connection.
  EXPECT_EQ(setup.verifier->calls, 2) << "the chain is checked again on resumption";
}

TEST(TlsResumption, RefusedZeroRttDropsEarlyDataAndCompletes) {
  ASSERT_TRUE(TestCert().ok);
  ResumptionSetup setup;
  ASSERT_NO_FATAL_FAILURE(setup.Prime());
  StreamPair second(&setup.config, setup.server_ctx.get(), /*reject_early_data=*/true);
  second.Run();
  ASSERT_TRUE(second.client.complete) << second.client.details;
  EXPECT_TRUE(second.server.complete);
  // Refusal costs only the early data: the client is told once and the cache sees one drop, yet
  // the session still resumes and the handshake completes.
  EXPECT_EQ(second.client.zero_rtt_rejected, 1);
  EXPECT_EQ(setup.cache->drops, 1);
  EXPECT_TRUE(second.stream->IsResumption());
  EXPECT_NE(second.stream->EarlyDataReason(), 2);
  EXPECT_FALSE(second.stream->EarlyDataAccepted());
  // The server never got 0-RTT keys; 1-RTT works.
  EXPECT_FALSE(second.server.dec[ENCRYPTION_ZERO_RTT]);
  // The early keys are of no use after the refusal, so the client must have moved on to keys the
  // server shares.
  EXPECT_TRUE(KeysMatch(second.client.enc[ENCRYPTION_FORWARD_SECURE].get(),
                        second.server.dec[ENCRYPTION_FORWARD_SECURE].get()));
}

TEST(TlsResumption, RefusingVerifierFailsAResumedHandshake) {
  ASSERT_TRUE(TestCert().ok);
  ResumptionSetup setup;
  ASSERT_NO_FATAL_FAILURE(setup.Prime());
  // Changed only after Prime, so the first handshake succeeds and leaves a ticket, and the refusal
  // falls on the resumed one.
  setup.verifier->accept = false;
  StreamPair second(&setup.config, setup.server_ctx.get());
  second.Run();
  EXPECT_TRUE(second.stream->ResumptionAttempted());
  EXPECT_FALSE(second.client.complete);
  EXPECT_TRUE(second.client.failed);
  EXPECT_EQ(second.client.ietf_error, CRYPTO_ERROR_FIRST + SSL_AD_BAD_CERTIFICATE) << second.client.details;
  EXPECT_EQ(setup.verifier->calls, 2);
}

TEST(CryptoClientStream, ReordersCryptoDataAndTracksAcks) {
  ASSERT_TRUE(TestCert().ok);
  ResumptionSetup setup;
  StreamPair p(&setup.config, setup.server_ctx.get());
  // Every server entry of two bytes or more now arrives split, repeated and out of order, and the
  // handshake must still complete.
  p.reverse_server_pieces = true;
  p.Run();
  ASSERT_TRUE(p.client.complete) << p.client.details;
  EXPECT_TRUE(p.stream->one_rtt_keys_available());

  // The ClientHello, acknowledged in two pieces out of order.
  QuicByteCount sent = p.stream->crypto_bytes_sent(ENCRYPTION_INITIAL);
  // The ranges below reach offset 80, so the ClientHello has to be longer than that for a tail to
  // remain.
  ASSERT_GT(sent, 100u);
  using Ranges = std::vector<std::pair<QuicStreamOffset, QuicByteCount>>;
  // Run delivers no acknowledgements, so everything sent is still outstanding.
  EXPECT_EQ(p.stream->UnackedRanges(ENCRYPTION_INITIAL), (Ranges{{0, sent}}));
  // Acknowledges bytes 50 to 79, which leaves one range on each side.
  p.stream->OnCryptoFrameAcked(ENCRYPTION_INITIAL, 50, 30);
  EXPECT_EQ(p.stream->UnackedRanges(ENCRYPTION_INITIAL), (Ranges{{0, 50}, {80, sent - 80}}));
  // Covers bytes 0 to 59. Bytes 50 to 59 were acknowledged already, and the overlap must not
  // disturb the result: only the tail from 80 is left.
  p.stream->OnCryptoFrameAcked(ENCRYPTION_INITIAL, 0, 60);
  EXPECT_EQ(p.stream->UnackedRanges(ENCRYPTION_INITIAL), (Ranges{{80, sent - 80}}));
  EXPECT_EQ(p.stream->SentData(ENCRYPTION_INITIAL, 80, 10).size(), 10u);
  // Dropping a level also forgets its unacknowledged data, so nothing remains to be sent again.
  p.stream->DiscardLevel(ENCRYPTION_INITIAL);
  EXPECT_TRUE(p.stream->UnackedRanges(ENCRYPTION_INITIAL).empty());

  // A gap larger than the buffer limit fails the handshake instead of
  // growing without bound.
  StreamPair q(&setup.config, setup.server_ctx.get());
  q.stream->CryptoConnect(q.client_params);
  // One byte more than may be buffered. It is delivered at offset 10, and since bytes 0 to 9 never
  // came, it cannot be consumed.
  std::string junk(QuicCryptoClientStream::kMaxBufferedCryptoBytes + 1, 'x');
  EXPECT_FALSE(q.stream->OnCryptoFrame(ENCRYPTION_HANDSHAKE, 10, junk));
  EXPECT_TRUE(q.client.failed);
  EXPECT_EQ(q.client.ietf_error, CRYPTO_BUFFER_EXCEEDED);
}

TEST(CryptoClientConfig, FilteredClearAndSwitches) {
  // Built without a verifier or session cache, as only the cached server states and the switches
  // are used.
  QuicCryptoClientConfig config(nullptr, nullptr);
  QuicServerId a("a.example", 443), b("a.example", 8443), c("b.example", 443);
  // The token makes each state non-empty; otherwise the checks after the clear could not tell
  // cleared from untouched.
  for (const QuicServerId* id : {&a, &b, &c}) config.LookupOrCreate(*id)->set_source_address_token("t");
  struct HostPort : QuicCryptoClientConfig::ServerIdFilter {
    // Both parts must match. The second id differs only in port and the third only in host, so a
    // filter that ignored either part would clear one too many.
    bool Matches(const QuicServerId& id) const override { return id.host() == "a.example" && id.port() == 443; }
  } filter;
  config.ClearCachedStates(filter);
  EXPECT_TRUE(config.LookupOrCreate(a)->IsEmpty());
  EXPECT_FALSE(config.LookupOrCreate(b)->IsEmpty());
  EXPECT_FALSE(config.LookupOrCreate(c)->IsEmpty());
  // Ids that differ only in the third argument must not compare equal.
  EXPECT_NE(QuicServerId("a", 1, true), QuicServerId("a", 1, false));

  // These switches start off, so the checks after enabling show a real change.
  EXPECT_FALSE(config.text_transmission() || config.qln() || config.quick_recovery());
  config.EnableQln();
  config.EnableQuickRecovery();
  EXPECT_TRUE(config.qln() && config.quick_recovery());
  config.set_early_data_enabled(true);
  EXPECT_TRUE(config.early_data_enabled());
}

}  // namespace
}  // namespace quic
