// The command path from the SDK's callback thread to the host's reader:
// onRemoteCommandPacket on a producer thread, HZEPHReceiveCommandData on the
// benchmark thread, through the adapter's relay. Anchors in the same run carry
// the same packets through a socketpair and through a mutex-protected deque
// with a condition variable, bounded like the relay.
//
// Each row reports items_per_second (packets, producer flat out) and the
// one-way latency of single packets in flight (p50_us, p99_us), and the CPU
// both threads spent per packet (cpu_ns_per_item). The
// send_command rows time HZEPHSendCommandData under the state lock with one
// and two sending threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HJournal.h"
#include "HZEPHEngine.h"
#include "HZEPHMediaTransEngine.h"
#include "zephControlSim.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBound = 1u << 20;  // what the relay holds toward its reader
constexpr int kLatencySamples = 3000;

std::string g_peer;
std::string g_dir;

class QuietHost : public HTransmissionEventHandler {
public:
  void OnJoinRoomSuccess() override {}
  void OnRemoteUserOnline() override {}
  void OnError(int, const std::string&) override {}
  void OnWarning(int, const std::string&) override {}
  void OnRequestKeyFrame(unsigned) override {}
  void OnLocalVideoBitrate(unsigned, unsigned) override {}
  void OnRemoteVideoBitrate(unsigned, unsigned) override {}
  void OnRemoteVideoStats(HZEPHRecvVideoStats*) override {}
  void OnProbeReceived() override {}
} g_host;

// One adapter for the run: the client side, joined, the peer online.
void BringUp() {
  char tmpl[] = "/tmp/zephrelaybenchXXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  setenv("HOME", tmpl, 1);
  g_dir = tmpl;
  HJournal::GetInstance()->StartSystem("zeph_relay_bench.log", tmpl, 1, 1, HLOG_ERROR, 4096, false);
  const std::string policy = R"({"ZephEnable":"true","SfuEnv":"prod"})";
  const std::string controller = R"({"ctime":"1","room_id":"bench","client_token":"t","server_token":"t"})";
  if (HZEPHInit() != 0 || HZEPHConstructParams(policy.data(), int(policy.size())) != 0 ||
      HZEPHConstructFromVNL(controller.data(), int(controller.size())) != 0)
    std::abort();
  HZEPHSaveHSide(HSIDE_CLIENT);
  HZEPHRegisterEventHandlerCallback(&g_host);
  if (HZEPHConnect() != 0) std::abort();
  zephsim::Drain();
  g_peer = g_mediaTransEngine->AuthInfo().serverUserId;
  zephsim::Post([](orvane::zeph::IHZEPHEventHandler* h) { h->onRemoteUserOnline(g_peer.c_str()); });
  zephsim::Drain();
  zephsim::SetRecordSends(false);
  // Three probe-sized packets first, so that no measured packet is taken for one.
  for (unsigned n : {10u, 50u, 100u}) {
    std::vector<uint8_t> p(n, 0);
    p.back() = uint8_t(n == 10 ? 1 : n == 50 ? 2 : 3);
    g_mediaTransEngine->onRemoteCommandPacket(g_peer.c_str(), p.data(), n);
  }
}

// CPU time of the whole process (both threads), in ns. On a loaded machine the
// wall time of two threads handing packets over is mostly scheduling; the CPU
// spent per packet is the steadier figure to compare.
double ProcessCpuNs() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3;
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The three carriers, each with a producer side and a consumer side.
struct Relay {
  void Put(const uint8_t* p, size_t n) { g_mediaTransEngine->onRemoteCommandPacket(g_peer.c_str(), p, unsigned(n)); }
  bool Get(uint8_t* p, size_t n) { return HZEPHReceiveCommandData(reinterpret_cast<char*>(p), unsigned(n)) == int(n); }
};

struct SocketPair {
  int fd[2];
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) std::abort();
    int size = int(kBound / 2);
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
  void Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd[0], p, n);
      if (w <= 0) std::abort();
      p += w;
      n -= size_t(w);
    }
  }
  bool Get(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd[1], p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
};

struct Deque {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> q;
  size_t bytes = 0;
  void Put(const uint8_t* p, size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return bytes + n <= kBound || q.empty(); });
    q.emplace_back(p, p + n);
    bytes += n;
    cv.notify_all();
  }
  bool Get(uint8_t* p, size_t n) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !q.empty(); });
    memcpy(p, q.front().data(), std::min(n, q.front().size()));
    bytes -= q.front().size();
    q.pop_front();
    cv.notify_all();
    return true;
  }
};

template <typename Carrier>
void Run(benchmark::State& state, Carrier& c) {
  const size_t size = size_t(state.range(0));
  const int64_t total = state.max_iterations;
  std::vector<uint8_t> in(size, 0x5a), out(size);
  // Throughput: the producer runs flat out, the benchmark thread takes each packet.
  double cpu0 = ProcessCpuNs();
  std::thread producer([&] {
    std::vector<uint8_t> p(size, 0x5a);
    for (int64_t i = 0; i < total; i++) c.Put(p.data(), size);
  });
  for (auto _ : state)
    if (!c.Get(out.data(), size)) state.SkipWithError("short read");
  producer.join();
  state.counters["cpu_ns_per_item"] = (ProcessCpuNs() - cpu0) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));

  // Latency: one packet in flight, stamped by the producer.
  std::atomic<int> acked{0};
  std::vector<double> us;
  us.reserve(kLatencySamples);
  std::thread pinger([&] {
    std::vector<uint8_t> p(size, 0);
    for (int i = 0; i < kLatencySamples; i++) {
      int64_t t = NowNs();
      memcpy(p.data(), &t, sizeof t);
      c.Put(p.data(), size);
      while (acked.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
  });
  for (int i = 0; i < kLatencySamples; i++) {
    c.Get(out.data(), size);
    int64_t t;
    memcpy(&t, out.data(), sizeof t);
    us.push_back(double(NowNs() - t) / 1000.0);
    acked.store(i + 1, std::memory_order_release);
  }
  pinger.join();
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void relay(benchmark::State& state) {
  Relay c;
  Run(state, c);
}
void socketpair(benchmark::State& state) {
  SocketPair c;
  Run(state, c);
}
void deque(benchmark::State& state) {
  Deque c;
  Run(state, c);
}

void send_command(benchmark::State& state) {
  std::vector<unsigned char> p(1024, 1);
  for (auto _ : state)
    if (HZEPHSendCommandData(p.data(), unsigned(p.size()), 1) != 0) state.SkipWithError("send refused");
  state.SetItemsProcessed(state.iterations());
}

// Fixed packet counts: the producer sends exactly what the consumer takes.
#define ZEPH_ROWS(fn)                                      \
  BENCHMARK(fn)->Arg(64)->Iterations(200000)->UseRealTime(); \
  BENCHMARK(fn)->Arg(1024)->Iterations(100000)->UseRealTime(); \
  BENCHMARK(fn)->Arg(16384)->Iterations(20000)->UseRealTime();
ZEPH_ROWS(relay)
ZEPH_ROWS(socketpair)
ZEPH_ROWS(deque)
BENCHMARK(send_command)->Threads(1)->UseRealTime();
BENCHMARK(send_command)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  BringUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HZEPHClose();
  HJournal::GetInstance()->StopSystem();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
