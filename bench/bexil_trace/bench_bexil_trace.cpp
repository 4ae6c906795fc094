// Trace writer: CPU of the writer thread (idle, 10,000 and 100,000 records a
// second) for the trace log's own writer, which sleeps until records arrive
// and drains them in batches, beside a plain writer that waits on a condition
// variable and takes one record per wake-up (the anchor).
// Strategy file: one load of "algorithm.json" (none, small, 100 KB) beside
// nlohmann-json parsing the same bytes alone.
// Runs in a temporary working directory (both files live there).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "algorithm/omnivex_algorithm_config.h"
#include "quic/core/quic_trace_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the clock id that Linux defines for a thread's CPU time: the complement of the tid sits
// above three low bits, and 6 in those bits selects per-thread scheduler time. For tid 1000 this
// gives -1001 * 8 + 6 = -8002. A failed read, as for a thread that has ended, returns 0, so
// callers should take both readings while the thread lives.
double ThreadCpuSeconds(pid_t tid) {
  // The kernel's per-thread CPU clock of any thread of this process.
  const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads the tids from the directory names under /proc/self/task, passing over the dot entries. If
// the directory cannot be opened the set is empty, which the caller sees as no writer found.
std::set<pid_t> Threads() {
  std::set<pid_t> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return out;
}

const std::string kText = "|Client: |QuicConnection::ProcessUdpPacket|8f3a91c2d4e5f607|I|RAW|";

// Queues `rate` records a second for `seconds`, in 1 ms batches.
void Produce(int64_t rate, double seconds, const std::function<void(const std::string&)>& write) {
  // Due times are counted from one start point, so a late wake-up does not shift the later ticks.
  const auto start = Clock::now();
  int64_t sent = 0;
  for (int tick = 1;; ++tick) {
    const auto due = start + std::chrono::milliseconds(tick);
    // The target is a running total, not a per-tick amount, so rounding loses no records. At
    // 10,000 a second tick 1 asks for 10 and tick 2 for 20; at rate 0 it stays 0 and the loop just
    // sleeps, which is the idle case.
    const int64_t target = rate * tick / 1000;
    for (; sent < target; ++sent) write(kText);
    std::this_thread::sleep_until(due);
    // Checked after the sleep, so a run lasts at least `seconds`: 0.5 s is about 500 ticks, or
    // 5,000 records at 10,000 a second.
    if (std::chrono::duration<double>(Clock::now() - start).count() >= seconds) break;
  }
}

// Kept across calls, because the benchmark function runs again for each rate while the log is one
// instance for the whole process. 0 means not found yet.
pid_t g_trace_writer_tid = 0;

// Measures the CPU of the log's own thread from outside. Instance() comes first because the thread
// search below relies on the writer already running.
void BM_TraceWriter_TraceLog(benchmark::State& state) {
  quic::QuicTraceLog* log = quic::QuicTraceLog::Instance();
  if (!g_trace_writer_tid) {
    const std::set<pid_t> all = Threads();
    // Takes a thread other than the calling one. The set is in ascending order, so with several
    // candidates the highest tid would win; keep helper threads out of the process until this
    // lookup is done.
    for (pid_t t : all)
      if (t != static_cast<pid_t>(syscall(SYS_gettid))) g_trace_writer_tid = t;
  }
  if (!log->file_usable() || !g_trace_writer_tid) {
    state.SkipWithError("trace file not usable");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuSeconds(g_trace_writer_tid);
    const auto w0 = Clock::now();
    Produce(state.range(0), 0.5, [&](const std::string& t) { log->Write(t); });
    // Charges the writer thread alone; the cost of queueing falls on the calling thread and is not
    // in this figure.
    cpu += ThreadCpuSeconds(g_trace_writer_tid) - c0;
    wall += std::chrono::duration<double>(Clock::now() - w0).count();
  }
  // Share of one core over both iterations: 0.01 s of CPU in 1 s of wall time shows as 1.
  state.counters["writer_cpu_pct"] = 100.0 * cpu / wall;
  // Read after the last batch. A low CPU share means little if records are still waiting, so the
  // two counters belong together.
  state.counters["backlog"] = static_cast<double>(log->queued());
}

// The same queue and file, the writer asleep until a record arrives.
class CondVarWriter {
 public:
  CondVarWriter() : out_(std::fopen("cv_trace.log", "a")), thread_([this] { Run(); }) {}
  ~CondVarWriter() {
    {
      // The flag changes under the mutex, so the writer cannot test it, miss the change and then
      // sleep through the notification.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    // Join before closing: Run() uses out_ until the queue is empty.
    thread_.join();
    if (out_) std::fclose(out_);
  }
  void Write(const std::string& text) {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back("E2ETEST|UTC|1700000000000|" + text);
    }
    // Notified after the lock is released, so the woken writer does not at once block on mu_.
    cv_.notify_one();
  }
  // 0 until the thread has stored its id; the benchmark spins on that before reading the CPU
  // clock.
  pid_t tid() const { return tid_.load(); }

 private:
  void Run() {
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      // The wait ends on stop or on a record, so an empty queue here means stop. Records still
      // queued at shutdown are written first.
      if (queue_.empty()) return;
      std::string r = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked during the file write so that producers are not held up by I/O. The lock is taken
      // again below, since the wait and its predicate need it.
      l.unlock();
      r += "\r\n";
      if (out_) std::fwrite(r.data(), 1, r.size(), out_);
      l.lock();
    }
  }
  // Null if the file could not be opened; records are then taken from the queue and dropped.
  FILE* out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::atomic<pid_t> tid_{0};
  // Declared last so that it is constructed last: Run() starts at once and uses the mutex, queue
  // and flags above.
  std::thread thread_;
};

void BM_TraceWriter_CondVar(benchmark::State& state) {
  CondVarWriter w;
  while (!w.tid()) std::this_thread::yield();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuSeconds(w.tid());
    const auto w0 = Clock::now();
    Produce(state.range(0), 0.5, [&](const std::string& t) { w.Write(t); });
    cpu += ThreadCpuSeconds(w.tid()) - c0;
    wall += std::chrono::duration<double>(Clock::now() - w0).count();
  }
  state.counters["writer_cpu_pct"] = 100.0 * cpu / wall;
}

// Two fixed iterations, as one already lasts half a second. Real time is used because the
// benchmark thread mostly sleeps and its CPU time would say little.
BENCHMARK(BM_TraceWriter_TraceLog)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TraceWriter_CondVar)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(2)->UseRealTime();

std::string SmallFile() {
  return R"({"Strategy": [{"FlowType": "Media", "ClientInformation": {"NetworkType": "WiFi, 4G"},
    "Algorithm": {"CongestionControlType": "BBRv2", "InitialStreamFlowControlReceiveWindow": 256,
    "InitialCongestionWindow": 20, "StartUpTimeForOneRtt": 500, "PacketDelayOptimizer": "PDO1"},
    "AckMode": "Default", "UsingPacing": true}]})";
}

// About 100 KB: many strategies, none sharing a combination.
std::string LargeFile() {
  std::string s = R"({"Strategy": [)";
  // The size is tested before an entry is added, so the text passes 102,400 bytes by less than one
  // entry plus the closing brackets.
  for (int i = 0; s.size() < 100 * 1024; ++i) {
    if (i) s += ",";
    s += R"({"FlowType": "URL", "AckMode": "Aggregation", "UsingPacing": false, "Algorithm": {"CongestionControlType": "Cubic", "InitialStreamFlowControlReceiveWindow": 64, "InitialCongestionWindow": 10, "StartUpTimeForOneRtt": )" +
         std::to_string(i) + R"(, "PacketDelayOptimizer": "PDO2"}})";
  }
  return s + "]}";
}

// Removes the previous case's file first, so empty text leaves no file at all, which is what the
// NoFile row needs.
void WriteStrategy(const std::string& text) {
  std::filesystem::remove("algorithm.json");
  if (!text.empty()) std::ofstream("algorithm.json", std::ios::binary) << text;
}

void StrategyLoad(benchmark::State& state, const std::string& text) {
  WriteStrategy(text);
  quic::OmnivexAlgorithmConfig config;
  for (auto _ : state) {
    const bool ok = config.LoadFromFile("algorithm.json", 14);
    benchmark::DoNotOptimize(ok);
    // Applies to the NoFile row too: that row reports a time only if loading a missing file
    // returns true.
    if (!ok) state.SkipWithError("load failed");
    quic::OmnivexAlgorithmStrategy s = config.GetCurrentStrategy();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The anchor: reading the same file and parsing it, nothing else.
void BareParse(benchmark::State& state, const std::string& text) {
  WriteStrategy(text);
  for (auto _ : state) {
    std::ifstream in("algorithm.json", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, bad JSON yields a discarded value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
    benchmark::DoNotOptimize(j);
  }
}

void BM_StrategyLoad_NoFile(benchmark::State& state) { StrategyLoad(state, ""); }
void BM_StrategyLoad_Small(benchmark::State& state) { StrategyLoad(state, SmallFile()); }
void BM_StrategyLoad_100KB(benchmark::State& state) { StrategyLoad(state, LargeFile()); }
void BM_BareParse_Small(benchmark::State& state) { BareParse(state, SmallFile()); }
void BM_BareParse_100KB(benchmark::State& state) { BareParse(state, LargeFile()); }
BENCHMARK(BM_StrategyLoad_NoFile);
BENCHMARK(BM_StrategyLoad_Small);
BENCHMARK(BM_BareParse_Small);
BENCHMARK(BM_StrategyLoad_100KB);
BENCHMARK(BM_BareParse_100KB);

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_bexil_trace_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Must come before the benchmarks, since the strategy file and cv_trace.log are opened by
  // relative name. The pid in the path keeps parallel runs apart.
  std::filesystem::current_path(dir);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Step out of the directory before deleting it; the error_code overload then keeps a failed
  // clean-up from throwing.
  std::filesystem::current_path("/");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
