// The session cache on a fake wall clock, its bridge to the persistence
// store, and the certificate verifier, with real TLS sessions from
// handshakes over the link simulator where a session must be genuine.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/common/trans_proof_verifier.h"
#include "api/common/trans_verifier_holder.h"
#include "bexil/trans_verifier.h"
#include "event/task_queue.h"
#include "log_capture.h"
#include "quic_linksim_pair.h"
#include "rtt/bexil_client_session_cache.h"
#include "rtt/zero_rtt_control.h"
#include "rtt/zero_rtt_persist.h"
#include "test_ca.h"

namespace bexil {
namespace zero_rtt_cache_test {

namespace fs = std::filesystem;
using quic::QuicServerId;

// Checks the client's session cache, the control that copies its entries to and from a file store,
// and certificate verification. The cache tests use sessions made by hand, each marked with a
// one-byte id, and a clock fixed at a known second. The SimResumption tests connect over a
// simulated link, let the tickets land in the current verifier's cache, and then save, reload or
// alter them before connecting again. The verifier tests call the proof verifier directly and
// compare its answers with an application callback or with the openssl program.
class FakeWallClock : public quic::QuicClock {
 public:
  quic::QuicTime ApproximateNow() const override { return Now(); }
  quic::QuicTime Now() const override { return quic::QuicTime::Zero(); }
  quic::QuicWallTime WallNow() const override { return quic::QuicWallTime::FromUNIXSeconds(now_s); }
  uint64_t now_s = 1000000;
};

// Sessions that differ by id, with a creation time and a lifetime.
class Sessions {
 public:
  Sessions() : ctx_(SSL_CTX_new(TLS_method())) {}
  // The one-byte id is the session's identity in these tests: Tag() reads it back to tell which
  // session came out of the cache. Creation time and lifetime are in seconds, on the same scale as
  // FakeWallClock.
  bssl::UniquePtr<SSL_SESSION> Make(uint64_t created, uint32_t lifetime, uint8_t tag) {
    bssl::UniquePtr<SSL_SESSION> s(SSL_SESSION_new(ctx_.get()));
    SSL_SESSION_set_time(s.get(), created);
    SSL_SESSION_set_timeout(s.get(), lifetime);
    const uint8_t id[1] = {tag};
    SSL_SESSION_set1_id(s.get(), id, 1);
    return s;
  }
  // Gives -1 for no session and -2 for an id that is not exactly one byte long, both outside the
  // range of a real tag.
  static int Tag(const SSL_SESSION* s) {
    if (!s) return -1;
    unsigned len = 0;
    const uint8_t* id = SSL_SESSION_get_id(s, &len);
    return len == 1 ? id[0] : -2;
  }

 private:
  bssl::UniquePtr<SSL_CTX> ctx_;
};

quic::TransportParameters Params(uint64_t max_data = 1000) {
  quic::TransportParameters p;
  p.initial_max_data = max_data;
  return p;
}

QuicServerId Server(int i) { return QuicServerId("server" + std::to_string(i), 443); }

class SessionCacheTest : public ::testing::Test {
 protected:
  FakeWallClock clock_;
  Sessions sessions_;
  bssl::UniquePtr<SSL_SESSION> Fresh(uint8_t tag) { return sessions_.Make(clock_.now_s - 10, 3600, tag); }
  // Takes a session out of the cache, so a second call gets the next one or -1. The time argument
  // is zero, long before the sessions were created, yet they are expected to be valid: the cache
  // has to judge them by the clock it was built with.
  int TakeTag(BexilClientSessionCache& cache, const QuicServerId& id) {
    auto state = cache.TakeResumptionState(id, quic::QuicWallTime::Zero(), nullptr);
    return state ? Sessions::Tag(state->tls_session.get()) : -1;
  }
};

TEST_F(SessionCacheTest, LeastRecentlyUsedServerGoesWhenFull) {
  BexilClientSessionCache cache(1024, &clock_);
  for (int i = 0; i < 1024; ++i) cache.AddSession(Server(i), Fresh(1), Params(), nullptr);
  EXPECT_EQ(cache.size(), 1024u);
  // Any operation that finds an entry makes it the most recently used.
  EXPECT_NE(cache.PeekTlsSession(Server(0)), nullptr);
  cache.DropEarlyData(Server(1));
  EXPECT_EQ(TakeTag(cache, Server(2)), 1);
  EXPECT_EQ(cache.PeekApplicationState(Server(3)), nullptr);  // none kept, touched all the same
  // Four additions to a full cache push out four entries. Servers 0 to 3 were touched above, so
  // the oldest left are 4 to 7, and 8 is the first survivor.
  for (int i = 1024; i < 1028; ++i) cache.AddSession(Server(i), Fresh(1), Params(), nullptr);
  EXPECT_EQ(cache.size(), 1024u);
  for (int i : {0, 1, 2, 3}) EXPECT_NE(cache.PeekTransportParams(Server(i)), nullptr) << i;
  for (int i : {4, 5, 6, 7}) EXPECT_EQ(cache.PeekTransportParams(Server(i)), nullptr) << i;
  EXPECT_NE(cache.PeekTransportParams(Server(8)), nullptr);
}

TEST_F(SessionCacheTest, KeepsTheTwoNewestAndHandsEachOutOnce) {
  BexilClientSessionCache cache(1024, &clock_);
  // Three sessions for an entry that has two places: 3 and 2 stay, 1 is pushed out.
  for (uint8_t tag : {1, 2, 3}) cache.AddSession(Server(0), Fresh(tag), Params(), nullptr);
  EXPECT_EQ(Sessions::Tag(cache.PeekTlsSession(Server(0))), 3);
  EXPECT_EQ(TakeTag(cache, Server(0)), 3);
  EXPECT_EQ(TakeTag(cache, Server(0)), 2);
  // Taking the last session leaves the entry in place and still counted; the next take finds
  // nothing and removes it.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(TakeTag(cache, Server(0)), -1);  // session 0 empty: the entry goes
  EXPECT_EQ(cache.size(), 0u);
  // The same host on another port or in privacy mode is another server.
  cache.AddSession(QuicServerId("h", 443), Fresh(5), Params(), nullptr);
  EXPECT_EQ(TakeTag(cache, QuicServerId("h", 444)), -1);
  EXPECT_EQ(TakeTag(cache, QuicServerId("h", 443, true)), -1);
  EXPECT_EQ(TakeTag(cache, QuicServerId("h", 443)), 5);
}

TEST_F(SessionCacheTest, OtherParametersOrApplicationStateReplaceTheEntry) {
  const quic::ApplicationState state = "settings";
  const quic::ApplicationState other_state = "settingz";
  const struct {
    const char* name;
    quic::TransportParameters params;
    const quic::ApplicationState* first_state;
    const quic::ApplicationState* second_state;
    bool replaced;
  } rows[] = {
      {"same", Params(), nullptr, nullptr, false},
      {"other parameters", Params(2000), nullptr, nullptr, true},
      {"state where none was", Params(), nullptr, &state, true},
      {"none where a state was", Params(), &state, nullptr, true},
      {"same state", Params(), &state, &state, false},
      {"other state bytes", Params(), &state, &other_state, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    BexilClientSessionCache cache(1024, &clock_);
    cache.AddSession(Server(0), Fresh(1), Params(), r.first_state);
    cache.AddSession(Server(0), Fresh(2), r.params, r.second_state);
    EXPECT_EQ(cache.PeekTransportParams(Server(0))->initial_max_data, r.params.initial_max_data);
    const quic::ApplicationState* kept = cache.PeekApplicationState(Server(0));
    EXPECT_EQ(kept ? *kept : "(none)", r.second_state ? *r.second_state : "(none)");
    auto taken = cache.TakeResumptionState(Server(0), quic::QuicWallTime::Zero(), nullptr);
    ASSERT_TRUE(taken);
    EXPECT_EQ(Sessions::Tag(taken->tls_session.get()), 2);
    EXPECT_EQ(taken->transport_params->initial_max_data, r.params.initial_max_data);
    // The second take tells the two cases apart: session 1 is still there if the entry was kept,
    // and gone, giving -1, if it was replaced.
    EXPECT_EQ(TakeTag(cache, Server(0)), r.replaced ? -1 : 1);
  }
}

// A session is good from one second before its creation up to, but not at, creation plus lifetime.
// With now at 1000000, one created at 999901 for 100 seconds ends at 1000001 and is valid; created
// at 999900 it ends exactly now and is refused.
TEST_F(SessionCacheTest, ValidityWindowWithOneSecondOfSkew) {
  const uint64_t now = clock_.now_s;
  const struct {
    const char* name;
    uint64_t created;
    uint32_t lifetime;
    bool valid;
  } rows[] = {
      {"fresh", now - 10, 100, true},
      {"created a second ahead", now + 1, 100, true},
      {"created two seconds ahead", now + 2, 100, false},
      {"last second of its life", now - 99, 100, true},
      {"lifetime just over", now - 100, 100, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    BexilClientSessionCache cache(1024, &clock_);
    cache.AddSession(Server(0), sessions_.Make(r.created, r.lifetime, 7), Params(), nullptr);
    EXPECT_EQ(TakeTag(cache, Server(0)), r.valid ? 7 : -1);
    EXPECT_EQ(cache.size(), r.valid ? 1u : 0u);  // a refused take removes the entry
  }
}

TEST_F(SessionCacheTest, MemoryPressureLevels) {
  // One entry of each kind: usable, expired 400 seconds ago, and emptied by a take.
  auto fill = [&](BexilClientSessionCache& cache) {
    cache.AddSession(Server(0), Fresh(1), Params(), nullptr);
    cache.AddSession(Server(1), sessions_.Make(clock_.now_s - 500, 100, 2), Params(), nullptr);  // expired
    cache.AddSession(Server(2), Fresh(3), Params(), nullptr);
    TakeTag(cache, Server(2));  // session 0 now empty
  };
  // These levels match neither pressure constant, so even the expired and the emptied entry stay.
  // Capacity 0 does not evict anything here either.
  for (int level : {0, 3, -1}) {
    BexilClientSessionCache cache(0, &clock_);
    fill(cache);
    cache.OnMemoryPressure(level);
    EXPECT_EQ(cache.size(), 3u) << level;
  }
  BexilClientSessionCache moderate(0, &clock_);
  fill(moderate);
  moderate.OnMemoryPressure(BexilClientSessionCache::kMemoryPressureModerate);
  // Moderate pressure drops the expired and the emptied entry and leaves the usable one; critical
  // pressure, below, drops that too.
  EXPECT_EQ(moderate.size(), 1u);
  EXPECT_NE(moderate.PeekTlsSession(Server(0)), nullptr);
  BexilClientSessionCache critical(0, &clock_);
  fill(critical);
  critical.OnMemoryPressure(BexilClientSessionCache::kMemoryPressureCritical);
  EXPECT_EQ(critical.size(), 0u);
}

// Host and port are joined without a separator and the privacy flag takes no part, so both ids for
// server1 give the same key. An empty host or port 0 gives an empty key.
TEST(ZeroRttControlKey, HostThenPortOrEmpty) {
  EXPECT_EQ(ZeroRttControl::MakeZeroRttKey(QuicServerId("server1", 443)), "server1443");
  EXPECT_EQ(ZeroRttControl::MakeZeroRttKey(QuicServerId("server1", 443, true)), "server1443");
  EXPECT_EQ(ZeroRttControl::MakeZeroRttKey(QuicServerId("", 443)), "");
  EXPECT_EQ(ZeroRttControl::MakeZeroRttKey(QuicServerId("server1", 0)), "");
}

// ---- with genuine sessions ----

class AcceptAll : public TransVerifier::ProofVerifierInterface {
 public:
  // The call count lets a test prove that a resumed handshake asked the application again; setting
  // answer to false turns the next connection into a refusal.
  bool Verify(const char*, size_t, const char*, size_t, size_t, const TransVerifier::CertSlice*) override {
    ++calls;
    return answer;
  }
  bool answer = true;
  int calls = 0;
};

const quic::SimCertificate& SimCert() {
  static quic::SimCertificate c;
  return c;
}

// At 20 Mbit/s a full queue of 100000 bytes drains in 40 ms; with 5 ms each way, a round trip
// takes at least 10 ms.
linksim::DirectionParams Path() {
  linksim::DirectionParams d;
  d.delay_us = 5000;
  d.rate_bps = 20000000;
  d.queue_limit_bytes = 100000;
  return d;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bexil_cache_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Connections over the simulated link with a TransVerifier's configuration.
class SimResumption : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SimCert().ok);
    sim_ = std::make_unique<quic::QuicLinkSimPair>(Path(), Path(), 11, SimCert().cert.string(), SimCert().key.string());
    ASSERT_TRUE(sim_->ok()) << sim_->init_error();
    UseVerifier(std::make_unique<TransVerifier>(&app_));
  }
  // The assignment destroys the old verifier, so a pointer taken from cache() before this call
  // must not be used after it. Early data is a setting of the configuration and has to be enabled
  // again on each new one, and the simulator must be given that configuration before the next flow
  // is added.
  void UseVerifier(std::unique_ptr<TransVerifier> v) {
    verifier_ = std::move(v);
    verifier_->holder()->crypto_config()->set_early_data_enabled(true);
    sim_->UseCryptoConfig(verifier_->holder()->crypto_config());
  }
  BexilClientSessionCache* cache() { return verifier_->holder()->session_cache(); }
  // One connection to the end of its handshake and its ticket.
  const quic::QuicPeerRecord& Connect() {
    const size_t i = sim_->AddFlow();
    // Stops at either outcome, so a refused connection ends the run at once instead of after 20
    // simulated seconds. Callers look at the returned record to tell which it was.
    sim_->RunUntil([&] { return sim_->flow(i).client->record().closed || sim_->flow(i).client->record().handshake_confirmed; },
                   quic::QuicTime::Delta::FromSeconds(20));
    // The ticket can arrive after the handshake is confirmed; the extra 200 ms let it reach the
    // cache.
    sim_->RunFor(quic::QuicTime::Delta::FromMilliseconds(200));
    // The port is read from the connection and is part of the cache key, so later lookups by
    // server_id_ concern the server of the latest connection.
    server_id_ = QuicServerId("localhost", sim_->connection(i)->peer_address().port());
    return sim_->flow(i).client->record();
  }
  // The newest session for the server as PEM text.
  std::string SessionPem() {
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    // The peeked session still belongs to the cache, so it is not freed here. An empty result
    // stands for both a missing session and a failed encoding.
    SSL_SESSION* s = cache()->PeekTlsSession(server_id_);
    if (!s || PEM_write_bio_SSL_SESSION(bio.get(), s) != 1) return std::string();
    const uint8_t* bytes;
    size_t len;
    // The returned pointer leads into the BIO's own buffer, so the text is copied before the BIO
    // is freed.
    BIO_mem_contents(bio.get(), &bytes, &len);
    return std::string(reinterpret_cast<const char*>(bytes), len);
  }

  AcceptAll app_;
  std::unique_ptr<TransVerifier> verifier_;
  // Declared after verifier_ so that it is destroyed first: it was given a pointer to that
  // verifier's configuration.
  std::unique_ptr<quic::QuicLinkSimPair> sim_;
  QuicServerId server_id_;
  TempDir dir_;
};

TEST_F(SimResumption, RestoredFromTheStoreResumesWithEarlyData) {
  const quic::QuicPeerRecord& first = Connect();
  ASSERT_TRUE(first.handshake_confirmed) << first.details;
  ASSERT_GT(first.tickets_cached, 0);
  {
    ZeroRttControl control(server_id_, std::make_unique<ZeroRttPersist>(dir_.path.string()), cache());
    EXPECT_EQ(control.key(), "localhost" + std::to_string(server_id_.port()));
    control.SaveZeroRttData();
    // Runs the task queue before the file is looked for, while the control and its store are still
    // alive.
    TaskQueue::Get()->RunTask();
  }
  ASSERT_TRUE(fs::exists(dir_.path / "local_prefs.json"));

  // A fresh verifier (empty cache) that only has the file.
  UseVerifier(std::make_unique<TransVerifier>(&app_));
  // Built after UseVerifier so that cache() is the new verifier's; loading then fills it from the
  // file alone.
  ZeroRttControl control(server_id_, std::make_unique<ZeroRttPersist>(dir_.path.string()), cache());
  control.LoadZeroRttData();
  ASSERT_NE(cache()->PeekTlsSession(server_id_), nullptr);
  const int calls = app_.calls;
  const quic::QuicPeerRecord& second = Connect();
  EXPECT_TRUE(second.handshake_confirmed) << second.details;
  EXPECT_TRUE(second.resumed);
  EXPECT_EQ(second.early_data_reason, 2);  // ssl_early_data_accepted
  EXPECT_GT(app_.calls, calls);            // checked again on resumption
}

TEST_F(SimResumption, LoadKeepsNewerSessionsAndRefusesBadEntries) {
  ASSERT_TRUE(Connect().handshake_confirmed);
  const std::string pem = SessionPem();
  ASSERT_FALSE(pem.empty());
  // Seven values is the length that loading accepts. The row with six pairs them with a genuine
  // session, so only the count can be the cause of its refusal.
  const std::vector<uint64_t> six = {1, 2, 3, 4, 5, 6};
  const std::vector<uint64_t> seven = {1, 2, 3, 4, 5, 6, 7};
  const struct {
    const char* name;
    std::string ticket;
    std::vector<uint64_t> values;
    bool store_entry;
    const char* line;
  } rows[] = {
      {"six values", pem, six, true, "TransportParameters size mismatch, transParas size : 6"},
      {"not a session", "-----BEGIN SSL SESSION PARAMETERS-----\nAAAA\n-----END SSL SESSION PARAMETERS-----\n", seven,
       true, "session is null."},
      {"no entry", "", seven, false, "dataPtr is nullptr"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    {
      ZeroRttPersist store(dir.path.string());
      if (r.store_entry) store.SaveZeroRttEntry(ZeroRttControl::MakeZeroRttKey(server_id_), r.ticket, r.values);
      TaskQueue::Get()->RunTask();
    }
    BexilClientSessionCache empty(1024);
    test::LogCapture log;
    ZeroRttControl control(server_id_, std::make_unique<ZeroRttPersist>(dir.path.string()), &empty);
    control.LoadZeroRttData();
    EXPECT_EQ(empty.size(), 0u);
    // The log line tells the reasons apart, since all three rows end with the same empty cache.
    EXPECT_TRUE(log.Has(r.line));
  }

  // The cache's own session is newer than any file: the load leaves it.
  TempDir dir;
  {
    ZeroRttPersist store(dir.path.string());
    // The nines make the stored parameters recognisable: an overwrite would show in
    // initial_max_data as well as in the session pointer.
    store.SaveZeroRttEntry(ZeroRttControl::MakeZeroRttKey(server_id_), pem, {9, 9, 9, 9, 9, 9, 9});
    TaskQueue::Get()->RunTask();
  }
  SSL_SESSION* own = cache()->PeekTlsSession(server_id_);
  const uint64_t own_max_data = cache()->PeekTransportParams(server_id_)->initial_max_data;
  ZeroRttControl control(server_id_, std::make_unique<ZeroRttPersist>(dir.path.string()), cache());
  control.LoadZeroRttData();
  EXPECT_EQ(cache()->PeekTlsSession(server_id_), own);
  EXPECT_EQ(cache()->PeekTransportParams(server_id_)->initial_max_data, own_max_data);
}

TEST_F(SimResumption, SaveWithoutDataLogsAndStoresNothing) {
  test::LogCapture log;
  ZeroRttControl control(QuicServerId("", 443), std::make_unique<ZeroRttPersist>(dir_.path.string()), cache());
  control.SaveZeroRttData();
  EXPECT_TRUE(log.Has("params is null."));
  EXPECT_TRUE(log.Has("session is null."));
  EXPECT_TRUE(log.Has(" transParams or tickets is empty"));
  EXPECT_TRUE(control.store()->table().empty());

  ZeroRttControl no_cache(server_id_, std::make_unique<ZeroRttPersist>(dir_.path.string()), nullptr);
  no_cache.SaveZeroRttData();
  EXPECT_TRUE(log.Has("sessionCache_ is null."));
  no_cache.LoadZeroRttData();  // nothing to load into: nothing happens

  // The empty key is a key like any other.
  ASSERT_TRUE(Connect().handshake_confirmed);
  const quic::QuicServerId unnamed("", 443);
  SSL_SESSION* real = cache()->PeekTlsSession(server_id_);
  // The cache goes on owning its reference, and the UniquePtr below releases one of its own.
  // Without the extra count the session would be freed too early.
  SSL_SESSION_up_ref(real);
  cache()->AddSession(unnamed, bssl::UniquePtr<SSL_SESSION>(real), Params(), nullptr);
  control.SaveZeroRttData();
  ASSERT_EQ(control.store()->table().count(""), 1u);
  // The 1000 in sixth place is the initial_max_data that Params() set on the entry added above.
  EXPECT_EQ(control.store()->table().at("").values, (std::vector<uint64_t>{0, 0, 0, 0, 0, 1000, 25}));
}

TEST_F(SimResumption, DroppedEarlyDataStillResumes) {
  ASSERT_TRUE(Connect().handshake_confirmed);
  ASSERT_TRUE(SSL_SESSION_early_data_capable(cache()->PeekTlsSession(server_id_)));
  // Only the early data goes: the session stays in the cache and the next handshake resumes with
  // it, but early data is not accepted.
  cache()->DropEarlyData(server_id_);
  ASSERT_NE(cache()->PeekTlsSession(server_id_), nullptr);
  EXPECT_FALSE(SSL_SESSION_early_data_capable(cache()->PeekTlsSession(server_id_)));
  const quic::QuicPeerRecord& again = Connect();
  EXPECT_TRUE(again.handshake_confirmed) << again.details;
  EXPECT_TRUE(again.resumed);
  EXPECT_NE(again.early_data_reason, 2);
}

TEST_F(SimResumption, RefusalOnAResumedHandshakeEndsTheConnection) {
  ASSERT_TRUE(Connect().handshake_confirmed);
  ASSERT_NE(cache()->PeekTlsSession(server_id_), nullptr);
  // Changed only after the first connection has cached a session, so that the refusal falls on a
  // handshake that has one to resume.
  app_.answer = false;
  const quic::QuicPeerRecord& refused = Connect();
  EXPECT_FALSE(refused.handshake_confirmed);
  EXPECT_TRUE(refused.closed);
  // QUIC carries a TLS alert as 0x100 plus the alert's number; bad_certificate is 42, which makes
  // 0x12a.
  EXPECT_EQ(refused.wire_error, 0x100u + SSL_AD_BAD_CERTIFICATE) << refused.details;
}

// ---- the verifier on its own ----

struct Seen {
  std::string host, type;
  size_t type_length = 0, count = 0;
  std::vector<std::string> certs;
};

class Recording : public TransVerifier::ProofVerifierInterface {
 public:
  bool Verify(const char* host, size_t host_length, const char* type, size_t type_length, size_t count,
              const TransVerifier::CertSlice* certs) override {
    seen.host.assign(host, host_length);
    seen.type.assign(type, type_length);
    seen.type_length = type_length;
    seen.count = count;
    seen.certs.clear();
    for (size_t i = 0; i < count; ++i) seen.certs.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].length);
    return answer;
  }
  Seen seen;
  bool answer = true;
};

// No callback is passed, so the verifier has to answer at once. What it writes to the error,
// details and alert outputs is dropped; only the status comes back.
quic::QuicAsyncStatus Check(quic::ProofVerifier* v, const std::string& host, const std::vector<std::string>& certs) {
  std::string error;
  std::unique_ptr<quic::ProofVerifyDetails> details;
  uint8_t alert = 0;
  return v->VerifyCertChain(host, 443, certs, "", "", nullptr, &error, &details, &alert, nullptr);
}

TEST(TransVerifierTest, ApplicationCheckSeesHostTypeAndChainLeafFirst) {
  const auto& ca = test::TestCa::Get();
  ASSERT_TRUE(ca.ok);
  const std::string leaf = test::TestCa::Der(ca.server), root = test::TestCa::Der(ca.ca);
  ASSERT_FALSE(leaf.empty());
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    Recording app;
    app.answer = answer;
    TransVerifier verifier(&app);
    quic::ProofVerifier* v = verifier.holder()->crypto_config()->proof_verifier();
    EXPECT_EQ(Check(v, "localhost", {leaf, root}), answer ? quic::QUIC_SUCCESS : quic::QUIC_FAILURE);
    EXPECT_EQ(app.seen.host, "localhost");
    EXPECT_EQ(app.seen.type, "RSA");
    EXPECT_EQ(app.seen.type_length, 3u);
    ASSERT_EQ(app.seen.count, 2u);
    EXPECT_TRUE(app.seen.certs[0] == leaf);
    EXPECT_TRUE(app.seen.certs[1] == root);
    // The QUIC-crypto path asks the same check.
    std::string error;
    std::unique_ptr<quic::ProofVerifyDetails> details;
    // Uses another host than the call above, so finding h2 in the record shows that this call
    // reached the application as well.
    EXPECT_EQ(v->VerifyProof("h2", 443, "", quic::QUIC_VERSION_IETF_RFC_V1, "", {leaf}, "", "", nullptr, &error,
                             &details, nullptr),
              answer ? quic::QUIC_SUCCESS : quic::QUIC_FAILURE);
    EXPECT_EQ(app.seen.host, "h2");
  }
  Recording app;
  TransVerifier verifier(&app);
  Check(verifier.holder()->crypto_config()->proof_verifier(), "localhost", {});
  EXPECT_EQ(app.seen.count, 0u);
  EXPECT_EQ(verifier.holder()->session_cache()->capacity(), 1024u);
}

TEST(TransVerifierTest, ClearingTheVerifierCacheTakesOnlyThatHostAndPort) {
  TransVerifier verifier(nullptr);
  quic::QuicCryptoClientConfig* config = verifier.holder()->crypto_config();
  const QuicServerId ids[] = {{"h", 443}, {"h", 443, true}, {"h", 444}, {"g", 443}};
  // Certificates make each state non-empty, so IsEmpty shows afterwards which were cleared. The
  // clear takes no privacy flag: both ids for h on 443 go, while h on 444 and g on 443 stay.
  for (const QuicServerId& id : ids) config->LookupOrCreate(id)->set_certs({"chain"});
  verifier.holder()->ClearCachedStates("h", 443);
  EXPECT_TRUE(config->LookupOrCreate(ids[0])->IsEmpty());
  EXPECT_TRUE(config->LookupOrCreate(ids[1])->IsEmpty());
  EXPECT_FALSE(config->LookupOrCreate(ids[2])->IsEmpty());
  EXPECT_FALSE(config->LookupOrCreate(ids[3])->IsEmpty());
}

// The openssl program's answer for the same chain, roots and host.
bool OpensslAgrees(const fs::path& ca_file, const fs::path& cert, const std::string& host) {
  const bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
  const std::string cmd = "openssl verify -CAfile " + ca_file.string() + (ip ? " -verify_ip " : " -verify_hostname ") +
                          host + " " + cert.string() + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(TransVerifierTest, TrustedRootsAndHostNameAgreeWithOpenssl) {
  const auto& ca = test::TestCa::Get();
  ASSERT_TRUE(ca.ok);
  const struct {
    const char* name;
    fs::path roots, cert;
    std::string host;
    bool ok;
  } rows[] = {
      {"signed by the trusted CA", ca.ca, ca.server, "localhost", true},
      {"IP literal in the certificate", ca.ca, ca.server, "127.0.0.1", true},
      {"roots without its CA", ca.other_ca, ca.server, "localhost", false},
      {"certificate for another host", ca.ca, ca.wrong_host, "localhost", false},
      {"host not in the certificate", ca.ca, ca.server, "example.com", false},
      {"IP not in the certificate", ca.ca, ca.server, "127.0.0.2", false},
      // Without the hook: the system's roots, which do not hold the test CA.
      {"system roots", TransProofVerifier::kSystemBundle, ca.server, "localhost", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The bundle has to be chosen before the verifier is built. The hook is changed again right
    // after construction, before Check runs, so the verifier must already have its roots by then.
    if (r.roots != TransProofVerifier::kSystemBundle) TransProofVerifier::SetTrustBundleForTesting(r.roots.string());
    TransVerifier verifier(nullptr);
    TransProofVerifier::SetTrustBundleForTesting("");
    const bool ours = Check(verifier.holder()->crypto_config()->proof_verifier(), r.host,
                            {test::TestCa::Der(r.cert)}) == quic::QUIC_SUCCESS;
    EXPECT_EQ(ours, r.ok);
    // The same expectation is put to openssl, so a mistaken row in the table fails here too.
    EXPECT_EQ(OpensslAgrees(r.roots, r.cert, r.host), r.ok);
  }
  // No chain, or bytes that are no certificate: refused.
  TransProofVerifier::SetTrustBundleForTesting(ca.ca.string());
  TransVerifier verifier(nullptr);
  TransProofVerifier::SetTrustBundleForTesting("");
  quic::ProofVerifier* v = verifier.holder()->crypto_config()->proof_verifier();
  EXPECT_EQ(Check(v, "localhost", {}), quic::QUIC_FAILURE);
  EXPECT_EQ(Check(v, "localhost", {"not DER"}), quic::QUIC_FAILURE);
  // A genuine certificate with one byte appended: trailing data is refused as well.
  EXPECT_EQ(Check(v, "localhost", {test::TestCa::Der(ca.server) + "x"}), quic::QUIC_FAILURE);
}

}  // namespace zero_rtt_cache_test
}  // namespace bexil
