// Fixed bottleneck scenarios for the congestion controller: prints link
// utilisation, the 95th-percentile queueing delay and the time to reach 90 %
// of a raised capacity, then times the simulation with Google Benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/bottleneck_sim.h"

namespace {

struct Named {
  std::string name;
  ccsim::Scenario s;
  int64_t raisedAtUs;  // -1 when the scenario raises no capacity
};

std::vector<Named> Scenarios() {
  std::vector<Named> v;
  for (int64_t queue : {300000, 100000}) {
    ccsim::Scenario step;
    step.capacityBps = {{0, 4000000}, {20000000, 1000000}, {40000000, 6000000}};
    step.durationUs = 70000000;
    step.rttUs = 40000;
    step.queueLimitUs = queue;
    v.push_back({"step 4-1-6 Mbit/s, 40 ms RTT, queue " + std::to_string(queue / 1000) + " ms", step, 40000000});
  }
  ccsim::Scenario loss;
  loss.capacityBps = {{0, 5000000}};
  loss.durationUs = 40000000;
  loss.randomLoss = 0.02;
  v.push_back({"2 % random loss, 5 Mbit/s", loss, -1});
  ccsim::Scenario longRtt;
  longRtt.capacityBps = {{0, 4000000}, {30000000, 8000000}};
  longRtt.durationUs = 60000000;
  longRtt.rttUs = 200000;
  longRtt.queueLimitUs = 400000;
  v.push_back({"200 ms RTT, 4 then 8 Mbit/s", longRtt, 30000000});
  ccsim::Scenario competing;
  competing.capacityBps = {{0, 6000000}};
  competing.durationUs = 40000000;
  competing.competingBps = 2000000;
  v.push_back({"6 Mbit/s shared with a 2 Mbit/s constant flow", competing, -1});
  return v;
}

void PrintFigures() {
  std::printf("%-52s %12s %14s %16s %10s\n", "scenario", "utilisation", "p95 queue ms", "to 90 % raised s", "loss %");
  for (const Named& n : Scenarios()) {
    const ccsim::Result r = ccsim::Run(n.s);
    const int64_t from = 5000000;  // leave out the start-up
    const double util = r.Utilisation(n.s, from, n.s.durationUs);
    const double p95 = r.QueueDelayPercentile(0.95, from, n.s.durationUs) / 1000.0;
    std::string reach = "-";
    if (n.raisedAtUs >= 0) {
      const int64_t t = r.TimeToReach(n.s, n.raisedAtUs, 0.9);
      reach = t < 0 ? "never" : std::to_string(t / 1000000.0).substr(0, 5);
    }
    const double lossPct = r.sentPackets ? 100.0 * static_cast<double>(r.lostPackets) / static_cast<double>(r.sentPackets) : 0;
    std::printf("%-52s %12.3f %14.1f %16s %10.2f\n", n.name.c_str(), util, p95, reach.c_str(), lossPct);
  }
  std::fflush(stdout);
}

void BM_StepScenario(benchmark::State& state) {
  const ccsim::Scenario s = Scenarios().front().s;
  for (auto _ : state) {
    ccsim::Result r = ccsim::Run(s);
    benchmark::DoNotOptimize(r.sentPackets);
  }
}
BENCHMARK(BM_StepScenario)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  PrintFigures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
