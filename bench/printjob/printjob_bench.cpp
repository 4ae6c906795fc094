// device: ClientCreatePrintJob, ClientWritePrintJobData in 64 KiB blocks and
// ClientPrintJobEnd, until the queue's file is complete.
// lp: lp -o raw of the same file to a twin queue, timed the same way.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "CupsdFixture.h"
#include "HJournal.h"
#include "HPrintRelayDevice.h"

namespace {

// An exact multiple of kBlock: 64 MiB in 64 KiB blocks is 1024 writes. Device passes a full kBlock
// each time, so a size that leaves a remainder would make its last write read past the end of
// g_data.
constexpr size_t kJobBytes = 64u << 20;
constexpr uint32_t kBlock = 64u << 10;
const char kMark[] = "(from KRX redirection)";

// Borrowed from main's unique_ptr: set before the benchmarks run and cleared before the server is
// destroyed.
cupstest::CupsdServer* g_server = nullptr;
std::vector<uint8_t> g_data;
std::string g_source;

std::string Out(const char* queue)
{
  return g_server->Dir() + "/out/" + queue;
}

// The job description the desktop sends for queue "bench_dev": its name in UTF-16LE.
std::vector<uint8_t> JobInfo()
{
  const std::string doc = "bench.bin";
  const std::string name = std::string("bench_dev") + kMark;
  // Sixteen zeroed header bytes, then the document name, then the queue name. The offsets stored
  // at bytes 4 and 8 count from the end of the header: bench.bin gives start 9, and the 31
  // characters of the marked name take 62 bytes, so end is 71.
  std::vector<uint8_t> job(16, 0);
  const int32_t start = static_cast<int32_t>(doc.size());
  const int32_t end = start + static_cast<int32_t>(2 * name.size());
  std::memcpy(job.data() + 4, &start, 4);
  std::memcpy(job.data() + 8, &end, 4);
  job.insert(job.end(), doc.begin(), doc.end());
  // A zero high byte after each character gives UTF-16LE only while the name stays ASCII.
  for (char c : name) {
    job.push_back(static_cast<uint8_t>(c));
    job.push_back(0);
  }
  return job;
}

void Device(benchmark::State& state)
{
  const std::vector<uint8_t> job = JobInfo();
  for (auto _ : state) {
    // Otherwise the full-size file of the previous iteration could satisfy WaitForFile at once.
    // The removal is timed, as it is in Lp.
    std::remove(Out("bench_dev").c_str());
    PrinterManagerTaskUnit task{};
    if (!ClientCreatePrintJob(reinterpret_cast<const PrinterJobInfo*>(job.data()), static_cast<uint32_t>(job.size()),
                              &task)) {
      state.SkipWithError("ClientCreatePrintJob failed");
      return;
    }
    for (size_t off = 0; off < g_data.size(); off += kBlock) {
      if (ClientWritePrintJobData(g_data.data() + off, kBlock, &task) != kBlock) {
        state.SkipWithError("ClientWritePrintJobData failed");
        return;
      }
    }
    if (!ClientPrintJobEnd(&task) ||
        !cupstest::CupsdServer::WaitForFile(Out("bench_dev"), kJobBytes, std::chrono::seconds(120))) {
      state.SkipWithError("the job did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kJobBytes));
}

void Lp(benchmark::State& state)
{
  for (auto _ : state) {
    std::remove(Out("bench_lp").c_str());
    // Starts as a failure, so a Run that leaves it unset is not taken for success.
    int status = -1;
    g_server->Run("lp -d bench_lp -o raw '" + g_source + "'", &status);
    if (status != 0 || !cupstest::CupsdServer::WaitForFile(Out("bench_lp"), kJobBytes, std::chrono::seconds(120))) {
      state.SkipWithError("lp did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kJobBytes));
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  const std::string missing = cupstest::CupsdServer::Missing();
  if (!missing.empty()) {
    fprintf(stderr, "printjob_bench: %s\n", missing.c_str());
    return 1;
  }
  // The device logs every job; keep the console for the figures.
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  auto server = std::make_unique<cupstest::CupsdServer>();
  std::string error;
  // The paths are spelled out because Out reads g_server, which is still null here; they must
  // match what Out returns later.
  if (!server->Start(&error) || !server->AddQueue("bench_dev", server->Dir() + "/out/bench_dev") ||
      !server->AddQueue("bench_lp", server->Dir() + "/out/bench_lp") || !ClientEnvInit()) {
    fprintf(stderr, "printjob_bench: no private cupsd: %s\n", error.c_str());
    return 1;
  }
  g_server = server.get();
  g_data.resize(kJobBytes);
  // A fixed nonzero seed gives xorshift the same bytes on every run; from zero it would produce
  // only zeros.
  uint32_t x = 2463534242u;
  for (auto& b : g_data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  g_source = server->Dir() + "/source.bin";
  // The temporary stream is closed at the end of this statement, so the data is flushed before lp
  // reads the file.
  std::ofstream(g_source, std::ios::binary).write(reinterpret_cast<const char*>(g_data.data()), g_data.size());
  // Alternating rows, so that both see the same machine load.
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("device", Device)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("lp", Lp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server = nullptr;
  return 0;
}
