// Throughput of the channel and ring layer against plain anchors in the same run:
// a type-0 channel against a raw AF_UNIX socketpair with the same framing, a
// type-1 channel against a mutex-protected byte deque with the same framing (and,
// for reference, a deque of whole messages), and the ring against a memcpy-only
// loop of the same chunk size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HPortLink.h"

namespace {

std::string g_home;

void PrivateHome() {
  if (!g_home.empty()) return;
  char tmpl[] = "/tmp/portlinkbenchXXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_home = tmpl;
  setenv("HOME", tmpl, 1);
}

// CPU time of the whole process (both threads), in ns. On a loaded machine the
// wall time of two threads handing data over is mostly scheduling; the CPU
// spent per message is the steadier figure to compare.
double ProcessCpuNs() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3;
}

void CpuPerItem(benchmark::State& state, double startNs) {
  if (state.iterations() > 0)
    state.counters["cpu_ns_per_item"] = (ProcessCpuNs() - startNs) / double(state.iterations());
}

bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

void BM_RawSocketPair(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  int64_t count = int64_t(state.max_iterations);
  double cpu0 = ProcessCpuNs();
  std::thread writer([&] {
    std::vector<char> msg(size, 'm');
    int32_t len = int32_t(size);
    for (int64_t i = 0; i < count; i++)
      if (!WriteAll(sv[0], &len, 4) || !WriteAll(sv[0], msg.data(), size)) break;
  });
  std::vector<char> buf(size);
  for (auto _ : state) {
    int32_t len;
    if (!ReadAll(sv[1], &len, 4) || !ReadAll(sv[1], buf.data(), size_t(len))) state.SkipWithError("read");
  }
  writer.join();
  CpuPerItem(state, cpu0);
  close(sv[0]);
  close(sv[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}

void Channel(benchmark::State& state, HPortLinkType type) {
  PrivateHome();
  size_t size = size_t(state.range(0));
  std::string name = "bench" + std::to_string(type) + "_" + std::to_string(size);
  HPortLinkSocket w, r;
  int wait = 30000;
  w.SetOption(HPORTLINK_OPT_WAIT_TIMEOUT_MS, &wait);
  r.SetOption(HPORTLINK_OPT_WAIT_TIMEOUT_MS, &wait);
  if (w.Open(type, HSIDE_SERVER, name.c_str()) != 0 || r.Open(type, HSIDE_CLIENT, name.c_str()) != 0) {
    state.SkipWithError("open");
    return;
  }
  int64_t count = int64_t(state.max_iterations);
  double cpu0 = ProcessCpuNs();
  std::thread writer([&] {
    std::vector<char> msg(size, 'm');
    int32_t len = int32_t(size);
    for (int64_t i = 0; i < count; i++)
      if (w.Write(&len, 4) != 4 || w.Write(msg.data(), int(size)) != int(size)) break;
  });
  std::vector<char> buf(size);
  for (auto _ : state) {
    int32_t len;
    if (r.BlockRead(&len, 4) != 4 || r.BlockRead(buf.data(), len) != len) state.SkipWithError("read");
  }
  writer.join();
  CpuPerItem(state, cpu0);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}

void BM_Type0Channel(benchmark::State& state) { Channel(state, HPORTLINK_TYPE_LOCAL); }
void BM_Type1Channel(benchmark::State& state) { Channel(state, HPORTLINK_TYPE_INPROCESS); }

// Anchor of the type-1 channel: a byte queue behind one mutex, with the same
// framing (a length, then the payload, each put and taken on its own).
struct ByteDeque {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> q;
  size_t limit = 512 * 1024;

  void Put(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return q.size() + n <= limit; });
    q.insert(q.end(), c, c + n);
    cv.notify_all();
  }
  void Take(void* p, size_t n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return q.size() >= n; });
    std::copy(q.begin(), q.begin() + std::ptrdiff_t(n), static_cast<uint8_t*>(p));
    q.erase(q.begin(), q.begin() + std::ptrdiff_t(n));
    cv.notify_all();
  }
};

void BM_MutexDeque(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  ByteDeque dq;
  int64_t count = int64_t(state.max_iterations);
  double cpu0 = ProcessCpuNs();
  std::thread writer([&] {
    std::vector<char> msg(size, 'm');
    int32_t len = int32_t(size);
    for (int64_t i = 0; i < count; i++) {
      dq.Put(&len, 4);
      dq.Put(msg.data(), size);
    }
  });
  std::vector<char> buf(size);
  for (auto _ : state) {
    int32_t len;
    dq.Take(&len, 4);
    dq.Take(buf.data(), size_t(len));
  }
  writer.join();
  CpuPerItem(state, cpu0);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}

// For reference: whole messages in a deque of vectors (one put and one take each).
void BM_MutexMessageDeque(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<char>> q;
  const size_t limit = (512 * 1024) / (size + 4) + 1;
  int64_t count = int64_t(state.max_iterations);
  double cpu0 = ProcessCpuNs();
  std::thread writer([&] {
    std::vector<char> msg(size, 'm');
    for (int64_t i = 0; i < count; i++) {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return q.size() < limit; });
      q.push_back(msg);
      cv.notify_all();
    }
  });
  std::vector<char> buf(size);
  for (auto _ : state) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return !q.empty(); });
    memcpy(buf.data(), q.front().data(), q.front().size());
    q.pop_front();
    cv.notify_all();
  }
  writer.join();
  CpuPerItem(state, cpu0);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}

// Ring: one block of two seconds of 48 kHz stereo S16, chunks of 10 ms.
constexpr size_t kRing = 48000 * 4 * 2;
constexpr size_t kChunk = 1920;

void BM_CycleBuffer(benchmark::State& state) {
  std::vector<uint8_t> block(kRing);
  HCycleBuffer w, r;
  w.AttachLocal(block.data(), block.size(), 0, 0, nullptr);
  r.AttachLocal(block.data(), block.size(), 1, 0, nullptr);
  w.Start();
  r.Start();
  int64_t count = int64_t(state.max_iterations);
  double cpu0 = ProcessCpuNs();
  std::thread writer([&] {
    std::vector<uint8_t> chunk(kChunk, 7);
    for (int64_t i = 0; i < count; i++) {
      size_t done = 0;
      while (done < kChunk) {
        int n = w.Write(chunk.data() + done, int(kChunk - done));
        done += size_t(n);
        if (n == 0) std::this_thread::yield();
      }
    }
  });
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kChunk) {
      int n = r.Read(buf.data() + got, int(kChunk - got));
      got += size_t(n);
      if (n == 0) std::this_thread::yield();
    }
    benchmark::DoNotOptimize(buf.data());
  }
  writer.join();
  CpuPerItem(state, cpu0);
  state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
}

// Anchor of the ring: the two copies alone, without a second thread.
void BM_MemcpyPair(benchmark::State& state) {
  std::vector<uint8_t> block(kRing), chunk(kChunk, 7), buf(kChunk);
  size_t at = 0;
  for (auto _ : state) {
    memcpy(block.data() + at, chunk.data(), kChunk);
    memcpy(buf.data(), block.data() + at, kChunk);
    at = (at + kChunk) % (kRing - kChunk);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kChunk));
}

}  // namespace

// The two threads of each case share a loaded machine with other work: five
// repetitions, and their minimum beside the median, make the ratios steadier.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define KRX_BENCH(fn) BENCHMARK(fn)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min)

KRX_BENCH(BM_RawSocketPair)->Arg(64)->Arg(1024)->Arg(65536);
KRX_BENCH(BM_Type0Channel)->Arg(64)->Arg(1024)->Arg(65536);
KRX_BENCH(BM_MutexDeque)->Arg(64)->Arg(1024)->Arg(65536);
KRX_BENCH(BM_Type1Channel)->Arg(64)->Arg(1024)->Arg(65536);
KRX_BENCH(BM_MutexMessageDeque)->Arg(64)->Arg(1024)->Arg(65536);
KRX_BENCH(BM_CycleBuffer);
KRX_BENCH(BM_MemcpyPair);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_home.empty()) std::system(("rm -rf '" + g_home + "'").c_str());
  return 0;
}
