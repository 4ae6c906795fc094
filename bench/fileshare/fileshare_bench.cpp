// Pushes a file through the loaded file-sharing plug-in as 0x2701 arrivals
// holding one 4,090-byte data unit each, on the calling thread as a viewer's
// delivery thread would; beside it dd (bs=4096, conv=fsync) and cp of the same
// file on the same file system. Rows report MB/s, the whole process's CPU time
// and the peak resident memory during the run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HModBus.h"

// Times a file push into a shared-library plug-in next to two external copy commands, all inside
// one temporary folder. For the push, Session loads the library, gives it a context and feeds
// messages into the context's messageArrival; replies come back through Send, which counts them by
// type and wakes WaitFor. Open must come before the first message, and Close after the disconnect.
// RssSampler polls memory on its own thread during the push. The copies run as child processes
// through Run and read the same generated source file.
extern char** environ;

namespace {

// With the 6-byte unit header this makes 4,096 bytes, the block size dd is given.
constexpr uint32_t kUnitBody = 4090;
std::string g_dir;

std::string Source(int mb)
{
  return g_dir + "/source" + std::to_string(mb) + ".bin";
}

// A file of pseudo-random bytes, written once per size.
void MakeSource(int mb)
{
  const std::string path = Source(mb);
  if (std::filesystem::exists(path)) {
    return;
  }
  FILE* f = fopen(path.c_str(), "wb");
  // 2^17 words of 8 bytes are 1 MiB, so mb passes write mb MiB.
  std::vector<uint64_t> block(1 << 17);
  // The seed depends on the size alone, so a size yields the same bytes in every run. It must not
  // be zero, since the shifts and xors below turn zero into zero.
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(mb);
  for (int i = 0; i < mb; ++i) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    fwrite(block.data(), 1, block.size() * 8, f);
  }
  fclose(f);
}

// RUSAGE_CHILDREN covers just children that have been waited for, so the CPU time of dd and cp
// shows up here because Run calls waitpid before it returns.
double CpuSeconds()
{
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  rusage c;
  getrusage(RUSAGE_CHILDREN, &c);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime) + sec(c.ru_utime) + sec(c.ru_stime);
}

// Highest resident size of this process while it runs.
class RssSampler {
public:
  RssSampler() : m_thread([this] { Run(); }) {}
  ~RssSampler() { Stop(); }
  double StopMb()
  {
    Stop();
    return static_cast<double>(m_peak.load()) / (1024.0 * 1024.0);
  }

private:
  // The second field of statm is the resident size in pages. A failed read gives 0, which cannot
  // raise the peak.
  static size_t Rss()
  {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
      if (fscanf(f, "%lu %lu", &size, &resident) != 2) {
        resident = 0;
      }
      fclose(f);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }
  void Run()
  {
    while (!m_stop) {
      const size_t r = Rss();
      if (r > m_peak) {
        m_peak = r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Can be called twice, by StopMb and then by the destructor: the joinable test skips the second
  // join.
  void Stop()
  {
    m_stop = true;
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_peak{0};
  // Declared last so that m_stop and m_peak are initialised before the thread starts reading them.
  std::thread m_thread;
};

// The loaded plug-in on a context of our own; the send callback counts units.
struct Session {
  void* lib = nullptr;
  int (*load)(HContext*) = nullptr;
  int (*unload)(HContext*) = nullptr;
  HContext* ctx = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  // Units sent by the plug-in so far, by type. Guarded by mutex and not reset, so WaitFor also
  // sees units that came before it was called.
  std::map<uint16_t, int> units;

  static int Send(void* host, HMessage* msg, int)
  {
    Session* s = static_cast<Session*>(host);
    uint16_t type = 0xFFFF;
    if (msg->length >= 6) {
      std::memcpy(&type, msg->data, 2);
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    ++s->units[type];
    s->cv.notify_all();
    return 0;
  }

  bool Open()
  {
    lib = dlopen(FILESHARE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      return false;
    }
    load = reinterpret_cast<int (*)(HContext*)>(dlsym(lib, "HFileRelayModuleLoad"));
    unload = reinterpret_cast<int (*)(HContext*)>(dlsym(lib, "HFileRelayModuleUnload"));
    // Zeroed, so the members not set here start as null. messageArrival is one of them: it has to
    // be filled in by load before Platform is called.
    ctx = static_cast<HContext*>(calloc(1, 1024));
    ctx->hostHandle = this;
    ctx->sendMsg = &Send;
    return load && unload && load(ctx) == 0;
  }
  void Close()
  {
    // Comes first because unloading still needs the context and the library's code.
    if (unload) {
      unload(ctx);
    }
    free(ctx);
    if (lib) {
      dlclose(lib);
    }
  }
  // Returns true once count units of the type have come, waiting up to 120 seconds. A unit of type
  // 2 ends the wait early, and the second test then tells the cases apart: WaitFor(3, 1) woken by
  // a type 2 unit returns false.
  bool WaitFor(uint16_t type, int count)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return units[type] >= count || units[2] > 0; }) &&
           units[type] >= count;
  }
  void Platform(int32_t type)
  {
    HMessage m;
    m.srcEndpoint = 0;
    m.srcModule = HMODULE_FILE_RELAY;
    m.dstEndpoint = 0;
    m.dstModule = HMODULE_FILE_RELAY_CLIENT;
    m.type = type;
    m.length = 0;
    ctx->messageArrival(ctx, &m);
  }
};

void BM_Plugin(benchmark::State& state)
{
  const int mb = static_cast<int>(state.range(0));
  MakeSource(mb);
  setenv("HOME", g_dir.c_str(), 1);
  const uint32_t size = static_cast<uint32_t>(mb) << 20;
  // 64-bit elements keep the message header aligned; the extra two make up for the division
  // rounding down.
  std::vector<uint64_t> storage((HMESSAGE_HEADER_SIZE + 6 + kUnitBody) / 8 + 2, 0);
  HMessage* msg = reinterpret_cast<HMessage*>(storage.data());
  msg->srcModule = HMODULE_FILE_RELAY;
  msg->dstModule = HMODULE_FILE_RELAY_CLIENT;
  msg->type = 0x2701;
  double cpu = 0, peak = 0;
  uint16_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Session s;
    if (!s.Open()) {
      state.SkipWithError("cannot load the plug-in");
      return;
    }
    s.Platform(HMSG_PLATFORM_CONNECT);
    s.WaitFor(0, 1);
    const int fd = open(Source(mb).c_str(), O_RDONLY);
    ++id;
    state.ResumeTiming();

    RssSampler rss;
    const double cpu0 = CpuSeconds();
    const std::string path = "C:\\bench\\pushed.bin";
    // The body is the 4-byte file size and the path with its terminating zero: 4 + 19 + 1 = 24, so
    // the message is 30 bytes long.
    const uint16_t createHead[3] = {5, id, static_cast<uint16_t>(4 + path.size() + 1)};
    std::memcpy(msg->data, createHead, 6);
    std::memcpy(msg->data + 6, &size, 4);
    std::memcpy(msg->data + 10, path.c_str(), path.size() + 1);
    msg->length = static_cast<uint32_t>(6 + createHead[2]);
    s.ctx->messageArrival(s.ctx, msg);
    // Reads straight into the message behind the 6-byte header. 20 MB gives 5,127 full units and a
    // last one of 2,090 bytes. No end unit follows; the size in the create unit is what announces
    // the total.
    for (;;) {
      const ssize_t n = read(fd, msg->data + 6, kUnitBody);
      if (n <= 0) {
        break;
      }
      const uint16_t head[3] = {7, id, static_cast<uint16_t>(n)};
      std::memcpy(msg->data, head, 6);
      msg->length = static_cast<uint32_t>(6 + n);
      s.ctx->messageArrival(s.ctx, msg);
    }
    const bool ok = s.WaitFor(3, 1);
    cpu += CpuSeconds() - cpu0;
    peak = std::max(peak, rss.StopMb());

    state.PauseTiming();
    close(fd);
    s.Platform(HMSG_PLATFORM_DISCONNECT);
    s.Close();
    std::filesystem::remove_all(g_dir + "/Downloads");
    if (!ok) {
      state.SkipWithError("the transfer did not succeed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["cpu_s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.counters["peak_rss_mb"] = peak;
}

// Returns the exit code, or -1 if the program could not be started or was ended by a signal. argv
// points into args, which has to live until the spawn.
int Run(std::vector<std::string> args)
{
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Copy(benchmark::State& state, bool useDd)
{
  const int mb = static_cast<int>(state.range(0));
  MakeSource(mb);
  const std::string dst = g_dir + "/copy.bin";
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const int rc = useDd ? Run({"dd", "if=" + Source(mb), "of=" + dst, "bs=4096", "conv=fsync", "status=none"})
                         : Run({"cp", Source(mb), dst});
    cpu += CpuSeconds() - cpu0;
    // Deleting the copy untimed makes the next pass create the file anew instead of overwriting
    // it.
    state.PauseTiming();
    std::filesystem::remove(dst);
    if (rc != 0) {
      state.SkipWithError("the copy failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (static_cast<int64_t>(mb) << 20));
  state.counters["cpu_s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
}

void BM_dd(benchmark::State& state)
{
  Copy(state, true);
}
void BM_cp(benchmark::State& state)
{
  Copy(state, false);
}

}  // namespace

BENCHMARK(BM_Plugin)->Name("plugin")->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_dd)->Name("dd")->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_cp)->Name("cp")->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv)
{
  // The files live in one temporary folder: the plug-in's download folder,
  // dd's and cp's copies are on the same file system.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fsbenchXXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs the writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return 1;
  }
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
