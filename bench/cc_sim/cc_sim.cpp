// Fixed bottleneck scenarios for the congestion controller, each run with the
// controller and with a plain AIMD window sender through the same link: prints
// utilisation, the 95th-percentile queueing delay, the time to reach 90 % of a
// raised capacity and the loss side by side, then times the simulation with
// Google Benchmark (the reference run is the anchor).
//   --trace out.csv   per 100 ms trace of every run
//   --plot out.png    capacity, target and delivered rate over the queue delay
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/bottleneck_sim.h"
#include "take_option.h"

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
  ccsim::Scenario jitter;
  jitter.capacityBps = {{0, 4000000}};
  jitter.durationUs = 40000000;
  jitter.jitterUs = 50000;
  v.push_back({"4 Mbit/s, 50 ms random jitter", jitter, -1});
  return v;
}

struct Figures {
  double util, p95Ms, lossPct;
  std::string reach;
};

Figures Measure(const Named& n, const ccsim::Result& r) {
  const int64_t from = 5000000;  // leave out the start-up
  Figures f;
  f.util = r.Utilisation(n.s, from, n.s.durationUs);
  f.p95Ms = r.QueueDelayPercentile(0.95, from, n.s.durationUs) / 1000.0;
  f.lossPct = r.LossPercent();
  f.reach = "-";
  if (n.raisedAtUs >= 0) {
    const int64_t t = r.TimeToReach(n.s, n.raisedAtUs, 0.9);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", t / 1e6);
    f.reach = t < 0 ? "never" : buf;
  }
  return f;
}

void WriteTrace(FILE* out, const std::string& scenario, const char* who, const ccsim::Result& r) {
  for (const auto& x : r.trace) {
    std::fprintf(out,
                 "\"%s\",%s,%.1f,%.0f,%.0f,%.0f,%.0f,%.1f,%.4f,%.1f,%.1f,%d,%.3f,%.3f,%.2f,%.0f,%.0f,%.0f,%.2f\n",
                 scenario.c_str(), who, x.timeUs / 1e6, x.capacityKbps, x.targetKbps, x.pacingKbps,
                 x.deliveredKbps, x.queueMs, x.lossFraction, x.maxRttMs, x.minRttMs, x.state, x.modifiedTrend,
                 x.threshold, x.accDeltaMs, x.delayLimitKbps, x.lossTargetKbps, x.ackKbps, x.fractionLoss);
  }
}

void PrintFigures(const char* tracePath, const char* plotPath) {
  std::string csv = tracePath ? tracePath : "";
  if (csv.empty() && plotPath) csv = std::string(plotPath) + ".csv";
  FILE* trace = nullptr;
  if (!csv.empty()) {
    trace = std::fopen(csv.c_str(), "w");
    if (!trace) {
      std::fprintf(stderr, "cannot write %s\n", csv.c_str());
      std::exit(1);
    }
    std::fprintf(trace,
                 "scenario,sender,time_s,capacity_kbps,target_kbps,pacing_kbps,delivered_kbps,queue_ms,"
                 "loss_fraction,max_rtt_ms,min_rtt_ms,state,trend,threshold,acc_delta_ms,delay_limit_kbps,"
                 "loss_target_kbps,ack_kbps,fraction_loss\n");
  }
  std::printf("%-48s | %-29s | %-29s\n", "", "controller", "reference (AIMD window)");
  std::printf("%-48s | %6s %7s %7s %6s | %6s %7s %7s %6s\n", "scenario", "util", "p95 ms", "to 90%", "loss%",
              "util", "p95 ms", "to 90%", "loss%");
  for (const Named& n : Scenarios()) {
    const ccsim::Result c = ccsim::Run(n.s, ccsim::SenderKind::kController);
    const ccsim::Result a = ccsim::Run(n.s, ccsim::SenderKind::kReferenceAimd);
    const Figures fc = Measure(n, c), fa = Measure(n, a);
    std::printf("%-48s | %6.3f %7.1f %7s %6.2f | %6.3f %7.1f %7s %6.2f\n", n.name.c_str(), fc.util, fc.p95Ms,
                fc.reach.c_str(), fc.lossPct, fa.util, fa.p95Ms, fa.reach.c_str(), fa.lossPct);
    if (trace) {
      WriteTrace(trace, n.name, "controller", c);
      WriteTrace(trace, n.name, "reference", a);
    }
  }
  // Where a capacity is raised, the figures above mix holding a link with
  // climbing to a new one; split the utilisation at the raise.
  std::printf("\n%-48s | %-17s | %-17s\n", "utilisation before / after the raise", "controller", "reference");
  for (const Named& n : Scenarios()) {
    if (n.raisedAtUs < 0) continue;
    const ccsim::Result c = ccsim::Run(n.s, ccsim::SenderKind::kController);
    const ccsim::Result a = ccsim::Run(n.s, ccsim::SenderKind::kReferenceAimd);
    const int64_t from = 5000000, at = n.raisedAtUs, to = n.s.durationUs;
    std::printf("%-48s | %7.3f / %7.3f | %7.3f / %7.3f\n", n.name.c_str(), c.Utilisation(n.s, from, at),
                c.Utilisation(n.s, at, to), a.Utilisation(n.s, from, at), a.Utilisation(n.s, at, to));
  }
  // A host that sends what it is told across three encoder rungs (2500,
  // 1200, 500 kbit/s, switching at 1-s key frames), 8 Mbit/s behind a
  // 32-KB token bucket with 2 % loss, squeezed to 1 Mbit/s for 1.5 s at 15 s.
  std::printf("\n%-48s | %12s %14s %13s\n", "rung host through a squeeze, per seed 1/2/3", "back on top s",
              "p95 before ms", "p95 after ms");
  for (int carrier = 1; carrier >= 0; --carrier) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const ccsim::Scenario s = ccsim::RungHost({{0, 8000000}, {15000000, 1000000}, {16500000, 8000000}}, 30000000,
                                                seed, carrier ? 4096 : 1000, carrier ? 2 : -1);
      const ccsim::Result r = ccsim::Run(s);
      int64_t lastBelow = 16500000, back = -1;
      for (const auto& [at, rung] : r.rungs)
        if (at > 16500000 && rung < 2500) lastBelow = at;
      for (const auto& [at, rung] : r.rungs)
        if (at > lastBelow && rung == 2500) {
          back = at;
          break;
        }
      char when[32];
      std::snprintf(when, sizeof when, "%.1f", (back - 16500000) / 1e6);
      const std::string name = std::string(carrier ? "carrier (start 4096, scene 2)" : "defaults") + ", seed " +
                               std::to_string(seed);
      std::printf("%-48s | %12s %14.1f %13.1f\n", name.c_str(), back < 0 ? "never" : when,
                  r.QueueDelayPercentile(0.95, 5000000, 15000000) / 1000.0,
                  r.QueueDelayPercentile(0.95, 21500000, s.durationUs) / 1000.0);
    }
  }
  // What the probes cost where nothing is to be found: the same host on a
  // steady link, in the carrier's configuration, 40 s. On 8 Mbit/s it sits
  // on its top rung, and everything delivered beyond what it made is probe
  // padding; on 3 and 1.5 Mbit/s the link is the limit and probes queue.
  std::printf("\n%-48s | %9s %11s %9s %9s\n", "rung host on a steady link, per seed 1/2/3", "made kb/s",
              "deliv. kb/s", "p95 ms", "p99 ms");
  for (int64_t cap : {8000000, 3000000, 1500000}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const ccsim::Scenario s = ccsim::RungHost({{0, cap}}, 40000000, seed);
      const ccsim::Result r = ccsim::Run(s);
      const int64_t from = 5000000;
      const double secs = static_cast<double>(s.durationUs - from) / 1e6;
      const std::string name = std::to_string(cap / 1000) + " kbit/s, seed " + std::to_string(seed);
      std::printf("%-48s | %9.0f %11.0f %9.1f %9.1f\n", name.c_str(),
                  ccsim::Result::BitsIn(r.made, from, s.durationUs) / secs / 1000,
                  ccsim::Result::BitsIn(r.delivered, from, s.durationUs) / secs / 1000,
                  r.QueueDelayPercentile(0.95, from, s.durationUs) / 1000.0,
                  r.QueueDelayPercentile(0.99, from, s.durationUs) / 1000.0);
    }
  }
  std::fflush(stdout);
  if (trace) std::fclose(trace);
  if (plotPath) {
    // Debian's interpreter carries python3-matplotlib; another python3 earlier
    // on the PATH may not.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string cmd = std::string(python) + " '" + CC_SIM_PLOT_SCRIPT + "' '" + csv + "' '" + plotPath + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "plotting failed: %s\n", cmd.c_str());
      std::exit(1);
    }
  }
}

void BM_StepScenario(benchmark::State& state) {
  const ccsim::Scenario s = Scenarios().front().s;
  const auto kind = state.range(0) ? ccsim::SenderKind::kReferenceAimd : ccsim::SenderKind::kController;
  for (auto _ : state) {
    ccsim::Result r = ccsim::Run(s, kind);
    benchmark::DoNotOptimize(r.sentPackets);
  }
  state.SetLabel(state.range(0) ? "reference (anchor)" : "controller");
}
BENCHMARK(BM_StepScenario)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* trace = benchopt::TakeOption(argc, argv, "--trace");
  const char* plot = benchopt::TakeOption(argc, argv, "--plot");
  PrintFigures(trace, plot);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
