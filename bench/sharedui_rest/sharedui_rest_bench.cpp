// Per-request latency of QuerySharedUserConfig and KeepAliveToken (a fresh
// handle and TLS handshake each, as the client makes them) against nginx on
// 127.0.0.1 with TLS 1.3, beside a libcurl loop that reuses one handle: the
// difference is the handshake's share. p50 and p99 are reported as counters.
//
// SHAREDUI_BENCH_URL (https base) and KRX_CA_FILE name a running server;
// without them the benchmark starts its own nginx with a throw-away CA.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "FakePortal.h"
#include "HJournal.h"
#include "HSharedRequest.h"
#include "HSharedUIInfo.h"
#include "NginxServer.h"

namespace {

struct Server {
  std::string base;
  std::string dir;
  fakeportal::TestPki pki;
  NginxServer nginx;

  Server()
  {
    const char* url = std::getenv("SHAREDUI_BENCH_URL");
    if (url != nullptr && *url != '\0') {
      base = url;
      return;
    }
    char t[] = "/tmp/sharedui_rest_benchXXXXXX";
    dir = mkdtemp(t);
    pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    if (!pki.Make(dir)) return;
    setenv("KRX_CA_FILE", pki.caCert.c_str(), 1);
    if (nginx.Start(dir, pki.serverCert, pki.serverKey,
                    {{"/v2/access/auth", R"({"token":"ok"})"},
                     {"/v2/access/share-spaces", R"({"share_space_user_config":{"share_space_name":"x"}})"}}))
      base = "https://127.0.0.1:" + std::to_string(nginx.h2Port());
  }
  ~Server()
  {
    nginx.Stop();
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

Server* g_server = nullptr;

Server& TheServer()
{
  static Server* s = [] {
    HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
    auto* server = new Server();
    _HSharedUserInfo u;
    u.pxUrl = server->base;
    u.companyId = "comp-1";
    u.tenantId = "proj-1";
    u.userName = "alice";
    u.tokenV2 = "token-for-the-benchmark";
    HSharedUIInfo::GetInstance()->SetUserInfo(u);
    HSharedUIInfo::GetInstance()->SetSharedSpaceId("sp-1");
    g_server = server;
    return server;
  }();
  return *s;
}

void Report(benchmark::State& state, std::vector<double>& ms)
{
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <typename F>
void Timed(benchmark::State& state, F&& request)
{
  if (TheServer().base.empty()) {
    state.SkipWithError("no server");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!request()) {
      state.SkipWithError("request failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, ms);
}

void BM_QuerySharedUserConfig(benchmark::State& state)
{
  HSharedRequest* r = HSharedRequest::GetInstance();
  Timed(state, [r] { return r->IsRequestSuccess(r->QuerySharedUserConfig()); });
}

void BM_KeepAliveToken(benchmark::State& state)
{
  HSharedRequest* r = HSharedRequest::GetInstance();
  Timed(state, [r] { return r->IsRequestSuccess(r->KeepAliveToken()); });
}

size_t Discard(void*, size_t size, size_t count, void*) { return size * count; }

// The anchor: the same GET with one handle kept, so the connection and its TLS
// session are reused after the first request.
void BM_ReusedHandleQuery(benchmark::State& state)
{
  TheServer();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  const char* ca = std::getenv("KRX_CA_FILE");
  const std::string url = HSharedUIInfo::GetInstance()->PxUrl() + "/v2/access/share-spaces/config/user-config";
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type:application/json", "X-Endpoint:HSharedUI", "X-Nimbrel-Id:comp-1",
                        "X-Project-Id:proj-1", "X-Username:alice", "X-Access-Token:token-for-the-benchmark",
                        "share_space_id:sp-1"})
    headers = curl_slist_append(headers, h);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca != nullptr ? ca : "");
  curl_easy_setopt(curl.get(), CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  Timed(state, [&] {
    long status = 0;
    return curl_easy_perform(curl.get()) == CURLE_OK &&
           curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  });
  curl_slist_free_all(headers);
}

}  // namespace

BENCHMARK(BM_QuerySharedUserConfig)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAliveToken)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReusedHandleQuery)->Iterations(200)->Unit(benchmark::kMillisecond);

// The server started here is stopped before exit.
int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_server;
  return 0;
}
