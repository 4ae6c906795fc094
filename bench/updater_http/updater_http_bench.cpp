// The engine's HTTPS client against the scripted HTTPS server on 127.0.0.1,
// beside the curl program fetching the same files from the same server. Every
// request pays its own TLS handshake, as the engine's do.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "FakePortal.h"
#include "HJournal.h"
#include "HUpdaterCurl.h"
#include "HZenoSeams.h"

namespace {

struct Setup {
  std::string root;
  fakeportal::TestPki pki;
  fakeportal::Server server;
  int port = 0;
  std::map<std::string, double> seconds;  // row -> mean seconds per transfer

  bool Make() {
    char tmpl[] = "/tmp/updater-http-bench-XXXXXX";
    // mkdtemp rewrites the X's in place, which needs a writable array. On failure root stays
    // empty, and the destructor then deletes nothing.
    if (!mkdtemp(tmpl)) return false;
    root = tmpl;
    std::string ks = root + "/ClientUpdater/keystore/cacerts";
    if (std::system(("mkdir -p '" + root + "/bin' '" + root + "/pki' '" + ks + "'").c_str()) != 0) return false;
    if (!pki.Make(root + "/pki")) return false;
    std::system(("cp '" + pki.caCert + "' '" + ks + "/cacerts.pem'").c_str());
    zeno::SetInstallDirForTest(root + "/bin");
    nlohmann::json routes;
    // The shift turns megabytes into bytes: 50 becomes 52428800, and 0 gives an empty file. The
    // route key "GET /50" must match the path that Url(50) builds.
    for (int mb : {0, 1, 50, 200}) {
      std::string file = root + "/body" + std::to_string(mb);
      std::string cmd = "head -c " + std::to_string(mb << 20) + " /dev/urandom > '" + file + "'";
      if (std::system(cmd.c_str()) != 0) return false;
      routes["GET /" + std::to_string(mb)] = {{"status", 200}, {"body_file", file}};
    }
    std::ofstream(root + "/routes.json") << routes.dump();
    port = server.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", root + "/routes.json", "/dev/null", pki.serverCert,
                        pki.serverKey);
    // The engine logs every transfer; the journal is not what is measured.
    HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
    return port != 0;
  }
  // Runs after a failed Make too. The server stops first because its routes and bodies lie in the
  // directory removed next.
  ~Setup() {
    server.Stop();
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
  }
  std::string Url(int mb) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(mb); }
};

Setup* g;

// VmHWM is the kernel's high-water mark of resident memory in kB. substr(6) cuts off the label,
// and stol skips the blanks and stops before the unit. The result is -1 when no such line is
// found.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Writing 5 makes the kernel lower the high-water mark to the current resident size; without it an
// earlier, larger transfer would hide the growth of a later one.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Five transfers taking 2.0 s in total are stored as 0.4. Running a row again overwrites its mean.
void Note(benchmark::State& state, const std::string& row, int mb, double total) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t(mb) << 20));
  g->seconds[row] = total / static_cast<double>(state.iterations());
}

void BM_Get(benchmark::State& state) {
  int mb = static_cast<int>(state.range(0));
  double total = 0;
  long peak = 0;
  for (auto _ : state) {
    // Reset and baseline come before t0, so total leaves them out.
    ResetPeakRss();
    long before = PeakRssKb();
    auto t0 = std::chrono::steady_clock::now();
    HUpdaterCurl c;
    HCurlResponse r = c.Get(g->Url(mb));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak = std::max(peak, PeakRssKb() - before);
    if (r.code != 200 || r.body.size() != (size_t(mb) << 20)) state.SkipWithError("Get failed");
  }
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak) / 1024.0;
  Note(state, "Get/" + std::to_string(mb), mb, total);
}

void BM_DownloadFile(benchmark::State& state) {
  int mb = static_cast<int>(state.range(0));
  double total = 0;
  std::string out = g->root + "/download.bin";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    HUpdaterCurl c;
    int http = 0;
    if (c.DownloadFile(g->Url(mb), out, http) != 0 || http != 200) state.SkipWithError("DownloadFile failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Note(state, "DownloadFile/" + std::to_string(mb), mb, total);
}

// The anchor: the curl program, same CA, same server, same file.
void BM_curl(benchmark::State& state) {
  int mb = static_cast<int>(state.range(0));
  double total = 0;
  // With -f curl exits non-zero on an HTTP error status, which the check of std::system relies on.
  std::string cmd = "curl -s -f -o '" + g->root + "/curl.bin' --cacert '" + g->pki.caCert + "' '" + g->Url(mb) + "'";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Note(state, "curl/" + std::to_string(mb), mb, total);
}

// Size 0 is the time to first byte: connection, handshake, request and the head of the answer.
BENCHMARK(BM_Get)->Name("Get")->Arg(0)->Arg(1)->Arg(50)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)->Name("DownloadFile")->Arg(0)->Arg(1)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_curl)->Name("curl")->Arg(0)->Arg(1)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  if (!setup.Make()) {
    std::fprintf(stderr, "updater_http_bench: the HTTPS server could not be set up\n");
    return 1;
  }
  g = &setup;
  benchmark::RunSpecifiedBenchmarks();
  // Goal: DownloadFile within 10 % of curl's throughput (ratio of times <= 1.10).
  for (const char* size : {"0", "1", "200"}) {
    // A filter can leave a row out, and its size then gets no ratio.
    auto d = setup.seconds.find(std::string("DownloadFile/") + size);
    auto c = setup.seconds.find(std::string("curl/") + size);
    if (d != setup.seconds.end() && c != setup.seconds.end() && c->second > 0)
      std::printf("DownloadFile/curl time ratio at %s MB: %.3f\n", size, d->second / c->second);
  }
  benchmark::Shutdown();
  g = nullptr;
  return 0;
}
