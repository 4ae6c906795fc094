// Metrics record formatting: records per second through HGauge, with and
// without registrations running beside it, against building the same object
// directly with nlohmann.
#include "HClock.h"
#include "HGauge.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Builds metrics records and messages in memory once, then times how fast HGauge turns them into
// strings, from one or several threads. The payload is set up before each timing loop, so only the
// formatting call is measured. The direct nlohmann rows assemble a comparable object by hand on
// every iteration and serve as the yardstick.
std::vector<uint64_t> Record(int32_t eventId, const void* data, int32_t len) {
  // Words of 64 bits keep the cast struct aligned. The division rounds down, so the two extra
  // words cover the remainder and leave at least nine zero bytes after the payload.
  std::vector<uint64_t> mem((sizeof(HGaugeData) + len) / 8 + 2, 0);
  HGaugeData* g = reinterpret_cast<HGaugeData*>(mem.data());
  g->terminalId = 1;
  g->eventId = eventId;
  g->dataLen = len;
  memcpy(g->data, data, len);
  return mem;
}

std::vector<uint64_t> Message(int32_t eventId, const void* data, int32_t len) {
  std::vector<uint64_t> mem((24 + sizeof(HGaugeData) + len) / 8 + 2, 0);
  // The last word is the length of the record that follows; 0x2f0b is also the upper half of the
  // event ids used below.
  uint32_t header[6] = {1, 0x2f0b, 2, 0x2f0a, 1, static_cast<uint32_t>(sizeof(HGaugeData) + len)};
  memcpy(mem.data(), header, sizeof header);
  // The six header words take 24 bytes, a multiple of 8, so the record behind them stays aligned.
  HGaugeData* g = reinterpret_cast<HGaugeData*>(reinterpret_cast<char*>(mem.data()) + 24);
  g->terminalId = 1;
  g->eventId = eventId;
  g->dataLen = len;
  memcpy(g->data, data, len);
  return mem;
}

const int32_t kGpu = 42;
const std::string kCpu = R"({"core0":12.5,"core1":30,"core2":7,"core3":99})";

void BM_BaseRecordInt(benchmark::State& state) {
  auto rec = Record(0x2f0b0009, &kGpu, 4);
  for (auto _ : state) benchmark::DoNotOptimize(HGauge::GetBaseMetricsString(reinterpret_cast<HGaugeData*>(rec.data())));
  state.SetItemsProcessed(state.iterations());
}

void BM_BaseRecordJson(benchmark::State& state) {
  auto rec = Record(0x2f0b0001, kCpu.data(), static_cast<int32_t>(kCpu.size()));
  for (auto _ : state) benchmark::DoNotOptimize(HGauge::GetBaseMetricsString(reinterpret_cast<HGaugeData*>(rec.data())));
  state.SetItemsProcessed(state.iterations());
}

void BM_MessageInt(benchmark::State& state) {
  auto msg = Message(0x2f0b0009, &kGpu, 4);
  for (auto _ : state) benchmark::DoNotOptimize(HGauge::FmtMetricsMsgToString(reinterpret_cast<HMessage*>(msg.data())));
  state.SetItemsProcessed(state.iterations());
}

// Formatting while another thread keeps registering new rows.
void BM_BaseRecordIntWithRegistrations(benchmark::State& state) {
  // Static, so ids go on rising across threads and repeated runs and no row is registered twice
  // under one id.
  static std::atomic<int> nextId{0x60000000};
  std::atomic<bool> stop{false};
  std::thread writer;
  // Only thread 0 starts a writer, so there is one however many threads format.
  if (state.thread_index() == 0) {
    writer = std::thread([&] {
      while (!stop.load()) {
        std::string row = std::to_string(nextId++) + ";int;n;0";
        HGauge::RegisterMetricsDataType(&row[0]);
        std::this_thread::yield();
      }
    });
  }
  auto rec = Record(0x2f0b0009, &kGpu, 4);
  for (auto _ : state) benchmark::DoNotOptimize(HGauge::GetBaseMetricsString(reinterpret_cast<HGaugeData*>(rec.data())));
  state.SetItemsProcessed(state.iterations());
  // The writer uses the local stop flag by reference and must be joined before it goes out of
  // scope; destroying a joinable std::thread ends the program.
  if (writer.joinable()) {
    stop = true;
    writer.join();
  }
}

// The same record built directly, without the schema lookup or the wrapper.
void BM_DirectNlohmannInt(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json j;
    // The id goes in as decimal text, here "789250057", while moduleId stays a number.
    j["eventId"] = std::to_string(0x2f0b0009);
    j["timestamp"] = static_cast<uint64_t>(HClock::GetCurrentTick());
    j["moduleId"] = 0x2f0bu;
    j["terminalId"] = "1";
    // nlohmann reads a list of pairs that start with a string as an object, so this gives
    // {"gpuUsage":42}.
    j["args"] = nlohmann::ordered_json{{"gpuUsage", kGpu}};
    benchmark::DoNotOptimize(j.dump());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectNlohmannJson(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json j;
    j["eventId"] = std::to_string(0x2f0b0001);
    j["timestamp"] = static_cast<uint64_t>(HClock::GetCurrentTick());
    j["moduleId"] = 0x2f0bu;
    j["terminalId"] = "1";
    // Parsing the text is inside the loop on purpose of comparison: its cost is part of this row.
    j["args"] = nlohmann::ordered_json::parse(kCpu);
    benchmark::DoNotOptimize(j.dump());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The range doubles: 1, 2, 4 and 8 threads. Real time makes the rate that of all threads together
// per wall second.
BENCHMARK(BM_BaseRecordInt)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_BaseRecordJson)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MessageInt)->Threads(1);
BENCHMARK(BM_BaseRecordIntWithRegistrations)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_DirectNlohmannInt)->Threads(1);
BENCHMARK(BM_DirectNlohmannJson)->Threads(1);

BENCHMARK_MAIN();
