// Connection set-up on loopback against our peer program, 200 connections a
// row: a Transporter from Initialize to OnConnected and to the first echoed
// stream byte (full handshake, 0-RTT resumption, no handshake on caller
// keys), beside a kit-level client on the kit's own event loop from its
// first packet to handshake confirmation and to the first echoed byte.
// Counters: p50/p95 in microseconds.  The Transporter's figure includes the
// posted tasks and engine turns; the difference is what it adds.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>

#include "bexil/transporter.h"
#include "kit_loopback_client.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"
#include "session_fixture.h"
#include "transporter_bench.h"

namespace bexil::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConnections = 200;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The counters are filled in even for a short run; fewer than kConnections samples then marks the
// row as an error, so percentiles over a partial set are not taken for a full result.
void Report(benchmark::State& state, const std::vector<double>& connected, const std::vector<double>& first_byte) {
  state.counters["connected_p50_us"] = Percentile(connected, 0.5);
  state.counters["connected_p95_us"] = Percentile(connected, 0.95);
  state.counters["first_byte_p50_us"] = Percentile(first_byte, 0.5);
  state.counters["first_byte_p95_us"] = Percentile(first_byte, 0.95);
  state.counters["connections"] = static_cast<double>(first_byte.size());
  if (first_byte.size() < static_cast<size_t>(kConnections)) state.SkipWithError("some connections failed");
}

// Accepts whatever chain the peer presents without looking at it, so no certificate checking of
// ours enters the timings.
struct AcceptAny : TransVerifier::ProofVerifierInterface {
  bool Verify(const char*, size_t, const char*, size_t, size_t, const TransVerifier::CertSlice*) override {
    return true;
  }
};

// Opens a stream and sends one byte as soon as the connection is up, and
// stamps both events.
struct Stamping : TransEventHandler {
  // Set after construction, because the Transporter's constructor already needs the handler's
  // address. It must be in place before Initialize, since OnConnected dereferences it.
  Transporter* transporter = nullptr;
  // Zero means "not happened yet"; RunTransporter polls these while the callbacks write them.
  std::atomic<int64_t> connected_ns{0}, first_byte_ns{0};
  std::atomic<bool> closed{false};
  void OnConnected() override {
    // Stamped before the stream is opened, so the cost of opening and sending counts only toward
    // the first byte.
    connected_ns.store(Clock::now().time_since_epoch().count());
    uint32_t id = 0;
    if (transporter->StreamCreate(&id, kFlowType1, 0) == 0) transporter->StreamSend(id, "x", 1, true);
  }
  size_t OnStreamData(uint32_t, const char*, size_t length) override {
    int64_t zero = 0;
    // The exchange succeeds only while the value is still zero, so later data cannot move the
    // stamp.
    first_byte_ns.compare_exchange_strong(zero, Clock::now().time_since_epoch().count());
    return length;
  }
  void OnConnectionClosed() override { closed.store(true); }
  void OnConnectionError(TransError, const char*, size_t) override { closed.store(true); }
};

// Makes the connections strictly one after another, with config and verifier shared by all of
// them, so what the verifier caches from one is there for the next. A failed Initialize ends the
// loop early, and Report then sees too few samples.
void RunTransporter(benchmark::State& state, PeerProcess& peer, TransConfig& config, TransVerifier& verifier,
                    bool warm_up) {
  HostTopology topology("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  std::vector<double> connected, first_byte;
  // The warm-up connection is extra: 201 are made and number 0 is left out, so 200 samples remain.
  const int total = kConnections + (warm_up ? 1 : 0);
  for (int i = 0; i < total; ++i) {
    // Eight bytes: the peer parses short headers with ids of its own length.
    if (!config.GetDoHandshake()) config.SetDcid(0x1122334400000000ULL + static_cast<uint64_t>(i));
    // Declared before the Transporter and so destroyed after it: the handler outlives the object
    // that calls it.
    Stamping events;
    Transporter t(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault);
    events.transporter = &t;
    // Taken after construction, so the figures cover Initialize and what follows, not the
    // constructor.
    const int64_t start = Clock::now().time_since_epoch().count();
    if (t.Initialize() != 0) break;
    const bool ok = WaitFor([&] { return events.first_byte_ns.load() != 0 || events.closed.load(); },
                            std::chrono::seconds(10));
    // A connection that closed early or timed out adds no sample. A first byte implies that
    // connected_ns is set, because the stream is opened only in OnConnected, after that stamp.
    if (ok && events.first_byte_ns.load() != 0 && !(warm_up && i == 0)) {
      connected.push_back(static_cast<double>(events.connected_ns.load() - start) / 1000.0);
      first_byte.push_back(static_cast<double>(events.first_byte_ns.load() - start) / 1000.0);
    }
    t.Close();
    // Wait for the close before the handler goes out of scope and the next connection starts.
    WaitFor([&] { return events.closed.load(); }, std::chrono::seconds(10));
  }
  Report(state, connected, first_byte);
}

void BM_TransporterFullHandshake(benchmark::State& state) {
  Engine::Ensure();
  PeerProcess peer;
  AcceptAny accept;
  TransVerifier verifier(&accept);
  TransConfig config;
  for (auto _ : state) RunTransporter(state, peer, config, verifier, false);
}

void BM_TransporterZeroRtt(benchmark::State& state) {
  Engine::Ensure();
  PeerProcess peer;
  AcceptAny accept;
  TransVerifier verifier(&accept);  // its session cache carries the tickets
  TransConfig config;
  config.SetTlsZeroRttEnabled(true);
  for (auto _ : state) RunTransporter(state, peer, config, verifier, true);
}

void BM_TransporterNoHandshake(benchmark::State& state) {
  Engine::Ensure();
  // The same two strings go into the config and the peer's key file; if they differed, the two
  // sides could not decrypt each other's packets.
  const std::string client(32, 'c'), server(32, 's');
  TransConfig config;
  config.SetDoHandshake(false);
  // Must match the cid line written to the key file below.
  config.SetScid(0x0102030405060708ULL);
  config.SetTls13Secrets(0x03001301, reinterpret_cast<const uint8_t*>(client.data()), client.size(),
                         reinterpret_cast<const uint8_t*>(server.data()), server.size());
  char name[] = "/tmp/bexil_connect_keys_XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the peer starts and reads it.
  std::ofstream(name) << "suite 03001301\nclient " << Hex(client) << "\nserver " << Hex(server)
                      << "\ncid 0102030405060708\n";
  PeerProcess peer({"--caller-keys", name});
  AcceptAny accept;
  TransVerifier verifier(&accept);
  for (auto _ : state) RunTransporter(state, peer, config, verifier, false);
  std::remove(name);
}

// The kit's own client on the kit's own loop, in this thread.
void BM_KitClientFullHandshake(benchmark::State& state) {
  PeerProcess peer;
  quic::QuicEventLoop loop;
  quic::QuicCryptoClientConfig crypto(std::make_unique<CountingVerifier>(),
                                      std::make_unique<quic::test::SimpleSessionCache>());
  crypto.set_alpn("h3");
  std::vector<double> connected, first_byte;
  for (auto _ : state) {
    for (int i = 0; i < kConnections; ++i) {
      {
        const auto start = Clock::now();
        benchkit::KitLoopbackClient kit(loop, crypto, peer.port);
        quic::QuicPeerClient& client = kit.client();
        Clock::time_point confirmed{};
        quic::QuicStreamId stream = quic::kInvalidStreamId;
        // Opening the stream inside the callback sends the byte right at confirmation, as Stamping
        // does in OnConnected.
        client.on_confirmed = [&] {
          confirmed = Clock::now();
          stream = client.session()->OpenStream("x", true);
        };
        client.Connect();
        const auto end = start + std::chrono::seconds(5);
        // Until confirmation the stream id is invalid, so this stays false; once it is true,
        // confirmed has been set as well.
        auto echoed = [&] {
          auto it = client.record().streams.find(stream);
          return stream != quic::kInvalidStreamId && it != client.record().streams.end() && it->second.bytes > 0;
        };
        while (client.connection()->connected() && !echoed() && Clock::now() < end) loop.RunOnce(50);
        // The loop also ends on a disconnect or after five seconds; such a connection adds no
        // sample and Report flags the shortfall.
        if (echoed()) {
          connected.push_back(std::chrono::duration<double, std::micro>(confirmed - start).count());
          first_byte.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      }
    }
    Report(state, connected, first_byte);
  }
}

// One iteration is already a batch of 200 connections, so the time column shows the whole batch
// and the counters hold the per-connection figures.
BENCHMARK(BM_KitClientFullHandshake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransporterFullHandshake)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransporterZeroRtt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransporterNoHandshake)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bexil::test

BENCHMARK_MAIN();
