// Stream transfers of the quiche kit.
//
// Bulk: one 64 MiB file of random bytes from server to client over HTTP/3
// (Upload: the same file POSTed from client to server)
// on loopback UDP, packets of at most 1,452 bytes, in four pairs of our
// programs (quiche_client, quiche_peer --htdocs) and the Debian ngtcp2
// examples (gtlsclient, gtlsserver).  Time is the client's wall time from
// start to exit; cpu_a / cpu_b the user+system seconds of client / server;
// MB_s the file (in 10^6 bytes) per wall second; MB_per_cpu_s per CPU
// second of both.  The received file is compared with the original.
//
// Lossy: 10 MB on one stream over the simulated 100 Mbit/s link, 25 ms each
// way, 2 % random loss both ways, 2 MB queue, same seed, for this kit and
// the lsquic kit, with Cubic and with BBR: virt_s is virtual seconds to
// the last byte, retx_pct the bytes sent again in % of the data, spurious
// the losses declared that were not (-1: the lsquic kit does not count).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "quic_linksim_pair.h"
#include "stream_bench.h"

extern char** environ;

namespace {

using ::quic::test::FreeUdpPort;
using ::quic::test::Spawn;
using ::quic::test::WaitUdpBound;

constexpr const char* kNgServer = "/usr/sbin/gtlsserver";
constexpr const char* kNgClient = "/usr/bin/gtlsclient";
constexpr size_t kBulkBytes = 64u << 20;

// A folder with the file and a certificate for 127.0.0.1 and localhost.
struct BulkFixture {
  std::filesystem::path dir, docs, cert, key, file;
  bool ok = false;
  BulkFixture() {
    char tmpl[] = "/tmp/quiche_stream_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    docs = dir / "docs";
    std::filesystem::create_directories(docs);
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                            " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                            key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    file = docs / "bulk.bin";
    std::string data(kBulkBytes, '\0');
    std::mt19937_64 rng(64);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(file, std::ios::binary) << data;
    ok = std::filesystem::file_size(file) == kBulkBytes;
  }
  ~BulkFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BulkFixture& Fixture() {
  static BulkFixture f;
  return f;
}

// User + system seconds of a running process.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::string x((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
  std::string y((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
  return !x.empty() && x == y;
}

void BM_Bulk(benchmark::State& state, bool kit_client, bool kit_server, bool upload = false) {
  BulkFixture& f = Fixture();
  if (!f.ok) {
    state.SkipWithError("could not make the file or the certificate");
    return;
  }
  if ((!kit_client || !kit_server) && (access(kNgServer, X_OK) != 0 || access(kNgClient, X_OK) != 0)) {
    state.SkipWithError("ngtcp2 examples are not installed");
    return;
  }
  double wall = 0, cpu_a = 0, cpu_b = 0;
  bool intact = true;
  for (auto _ : state) {
    const int port = FreeUdpPort();
    const pid_t server =
        kit_server ? Spawn({QUICHE_PEER_PATH, "--cert", f.cert.string(), "--key", f.key.string(), "--htdocs",
                            f.docs.string(), "--port", std::to_string(port)})
                   : Spawn({kNgServer, "-q", "-d", f.docs.string(), "--max-udp-payload-size=1452", "127.0.0.1",
                            std::to_string(port), f.key.string(), f.cert.string()});
    if (server > 0) WaitUdpBound(port);
    const std::filesystem::path out_dir = f.dir / "out";
    std::filesystem::remove_all(out_dir);
    std::filesystem::create_directories(out_dir);
    const std::filesystem::path out = out_dir / "bulk.bin";
    const double server_cpu0 = ProcessCpu(server);
    const auto t0 = std::chrono::steady_clock::now();
    // An upload POSTs the file to a path no server keeps: the body is
    // taken (our peer hashes it) and answered when complete.
    pid_t client = -1;
    if (upload)
      client = kit_client ? Spawn({QUICHE_CLIENT_PATH, "--ca", f.cert.string(), "--get", "/upload", "--data",
                                   f.file.string(), "127.0.0.1", std::to_string(port)})
                          : Spawn({kNgClient, "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                   "--max-udp-payload-size=1452", "--data=" + f.file.string(), "127.0.0.1",
                                   std::to_string(port), "https://localhost/upload"});
    else
      client = kit_client ? Spawn({QUICHE_CLIENT_PATH, "--ca", f.cert.string(), "--get", "/bulk.bin", "--out",
                                   out.string(), "127.0.0.1", std::to_string(port)})
                          : Spawn({kNgClient, "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                                   "--max-udp-payload-size=1452", "--download=" + out_dir.string(), "127.0.0.1",
                                   std::to_string(port), "https://localhost/bulk.bin"});
    int status = 0;
    rusage ru{};
    if (client > 0) wait4(client, &status, 0, &ru);
    const auto t1 = std::chrono::steady_clock::now();
    const double server_cpu1 = ProcessCpu(server);
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    const double w = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(w);
    wall += w;
    cpu_a += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    cpu_b += server_cpu1 - server_cpu0;
    // An upload's bytes are checked by the tests; here the client started,
    // ran to its end and reported success.
    const bool client_ok = client > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    intact = intact && (upload ? client_ok : SameFile(out, f.file));
  }
  if (!intact) state.SkipWithError(upload ? "the upload failed" : "the file did not arrive intact");
  const double n = static_cast<double>(state.iterations());
  const double mb = kBulkBytes / 1e6;
  state.counters["MB_s"] = wall > 0 ? mb * n / wall : 0;
  state.counters["cpu_a"] = cpu_a / n;
  state.counters["cpu_b"] = cpu_b / n;
  state.counters["MB_per_cpu_s"] = cpu_a + cpu_b > 0 ? mb * n / (cpu_a + cpu_b) : 0;
}

void BM_Bulk_KitKit(benchmark::State& s) { BM_Bulk(s, true, true); }
void BM_Bulk_KitNgtcp2(benchmark::State& s) { BM_Bulk(s, true, false); }
void BM_Bulk_Ngtcp2Kit(benchmark::State& s) { BM_Bulk(s, false, true); }
void BM_Bulk_Ngtcp2Ngtcp2(benchmark::State& s) { BM_Bulk(s, false, false); }
BENCHMARK(BM_Bulk_KitKit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bulk_KitNgtcp2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bulk_Ngtcp2Kit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bulk_Ngtcp2Ngtcp2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
// The same file the other way: client to server.
void BM_Upload_KitKit(benchmark::State& s) { BM_Bulk(s, true, true, true); }
void BM_Upload_KitNgtcp2(benchmark::State& s) { BM_Bulk(s, true, false, true); }
void BM_Upload_Ngtcp2Kit(benchmark::State& s) { BM_Bulk(s, false, true, true); }
void BM_Upload_Ngtcp2Ngtcp2(benchmark::State& s) { BM_Bulk(s, false, false, true); }
BENCHMARK(BM_Upload_KitKit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Upload_KitNgtcp2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Upload_Ngtcp2Kit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Upload_Ngtcp2Ngtcp2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------

std::string LossyData() {
  std::string s(streambench::kLossyBytes, '\0');
  uint32_t x = 2463534242u + 3;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

streambench::LossyResult RunKitLossy(bool bbr) {
  streambench::LossyResult r;
  static quic::SimCertificate cert;
  if (!cert.ok) return r;
  // Windows as the lsquic run's: 4 MB per stream, 8 MB per connection.
  quic::QuicPeerServer::Options so;
  so.echo_streams = false;
  so.stream_window = 4u << 20;
  so.session_window = 8u << 20;
  quic::QuicLinkSimPair sim(streambench::LossyLink(), streambench::LossyLink(), streambench::kLossySeed,
                            cert.cert.string(), cert.key.string(), so);
  if (!sim.ok()) return r;
  quic::QuicPeerClient::Options co;
  co.connection_options = {bbr ? quic::MakeQuicTag('T', 'B', 'B', 'R') : quic::MakeQuicTag('Q', 'B', 'I', 'C')};
  co.stream_window = 4u << 20;
  co.session_window = 8u << 20;
  sim.AddFlow(co);
  if (!sim.RunUntilConfirmed()) return r;
  const std::string data = LossyData();
  const quic::QuicTime start = sim.clock().Now();
  const quic::QuicStreamId id = sim.flow(0).client->session()->OpenStream(data, true);
  const auto& server = sim.server().records();
  auto done = [&] { return !server.empty() && server[0].streams.count(id) && server[0].streams.at(id).fins > 0; };
  if (!sim.RunUntil(done, quic::QuicTime::Delta::FromSeconds(120))) return r;
  r.ok = server[0].streams.at(id).data == data;
  r.virt_s = (sim.clock().Now() - start).ToMicroseconds() / 1e6;
  const quic::QuicConnectionStats& st = sim.connection(0)->GetStats();
  r.retx_pct = 100.0 * static_cast<double>(st.bytes_retransmitted) / static_cast<double>(data.size());
  r.spurious = static_cast<double>(st.packets_spuriously_retransmitted);
  return r;
}

void BM_Lossy(benchmark::State& state, bool kit, bool bbr) {
  streambench::LossyResult r;
  for (auto _ : state) {
    r = kit ? RunKitLossy(bbr) : streambench::RunLsquicLossy(bbr);
    state.SetIterationTime(r.virt_s);
  }
  if (!r.ok) state.SkipWithError("the data did not arrive intact");
  state.counters["virt_s"] = r.virt_s;
  state.counters["retx_pct"] = r.retx_pct;
  state.counters["spurious"] = r.spurious;
}

void BM_Lossy10MB_Kit_Cubic(benchmark::State& s) { BM_Lossy(s, true, false); }
void BM_Lossy10MB_Kit_Bbr(benchmark::State& s) { BM_Lossy(s, true, true); }
void BM_Lossy10MB_Lsquic_Cubic(benchmark::State& s) { BM_Lossy(s, false, false); }
void BM_Lossy10MB_Lsquic_Bbr(benchmark::State& s) { BM_Lossy(s, false, true); }
BENCHMARK(BM_Lossy10MB_Kit_Cubic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lossy10MB_Kit_Bbr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lossy10MB_Lsquic_Cubic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Lossy10MB_Lsquic_Bbr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
