// BM_GetPercentile/N: the time-weighted median of N samples spread over the
// last 10 s; BM_NthElement/N, its anchor: std::nth_element over a copy of
// the same values.  BM_Report: one report as the session's report alarm
// makes it (sampling step, session record, ten streams' records) with eight
// queues of 1,000 samples; its goal is under 1 % of the 1 s report period,
// that is more than 100 reports a second (counter reports_per_s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bexil/trans_config.h"
#include "nqe/network_quality_estimator.h"
#include "quic/core/quic_connection_stats.h"
#include "quic_linksim_pair.h"

namespace {

class FixedTickClock : public base::TickClock {
 public:
  base::TimeTicks NowTicks() const override { return base::TimeTicks::FromInternalValue(now_us); }
  int64_t now_us = 100000000;
};

std::vector<int64_t> Samples(size_t n) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> rtt(5000, 200000);
  std::vector<int64_t> v(n);
  for (auto& x : v) x = rtt(rng);
  return v;
}

void BM_GetPercentile(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  FixedTickClock clock;
  bexil::NetworkQualityDataQueue q(&clock);
  q.Configure(static_cast<int32_t>(n), 0.8);
  const std::vector<int64_t> values = Samples(n);
  // Oldest first, as the sampling step adds them: 10 s back to now.
  for (size_t i = 0; i < n; ++i) q.AddData(values[i], clock.now_us - 10000000 + static_cast<int64_t>(i * 10000000 / n));
  for (auto _ : state) benchmark::DoNotOptimize(q.GetPercentile(0, 50));
}
BENCHMARK(BM_GetPercentile)->Arg(1000)->Arg(10000);

void BM_NthElement(benchmark::State& state) {
  const std::vector<int64_t> values = Samples(static_cast<size_t>(state.range(0)));
  std::vector<int64_t> copy;
  for (auto _ : state) {
    copy = values;
    auto mid = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
    std::nth_element(copy.begin(), mid, copy.end());
    benchmark::DoNotOptimize(*mid);
  }
}
BENCHMARK(BM_NthElement)->Arg(1000)->Arg(10000);

linksim::DirectionParams Path() {
  linksim::DirectionParams d;
  d.delay_us = 5000;
  d.rate_bps = 20000000;
  d.queue_limit_bytes = 100000;
  return d;
}

void BM_Report(benchmark::State& state) {
  static quic::SimCertificate cert;
  if (!cert.ok) {
    state.SkipWithError("openssl could not make the test certificate");
    return;
  }
  quic::QuicLinkSimPair sim(Path(), Path(), 1, cert.cert.string(), cert.key.string());
  sim.AddFlow();
  if (!sim.RunUntilConfirmed()) {
    state.SkipWithError("no connection");
    return;
  }
  quic::QuicPeerSession* session = sim.flow(0).client->session();
  for (int i = 0; i < 10; ++i) session->OpenStream(std::string(2000, 's'), false);
  sim.RunFor(quic::QuicTime::Delta::FromMilliseconds(200));
  const std::vector<quic::QuicStream*> streams = session->GetDynamicStreams();

  FixedTickClock clock;
  bexil::TransConfig config;  // 1,000 samples per queue
  bexil::NetworkQualityEstimator nqe(config, &clock);
  quic::QuicConnectionStats stats = sim.connection(0)->GetStats();
  for (int i = 0; i < 1000; ++i) {
    stats.packets_sent += 10;
    stats.srtt_us = 20000 + i % 50;
    nqe.UpdateNetworkQualityData(stats);
    nqe.AddObservation(bexil::kNqePacketSpacing, bexil::NqeGroup::kReported, 100 + i % 7);
    nqe.AddObservation(bexil::kNqePostMigrationRtt, bexil::NqeGroup::kBaseline, 21000);
    nqe.AddObservation(bexil::kNqeSpare, bexil::NqeGroup::kBaseline, 1);
    clock.now_us += 100000;
  }
  bexil::OmnivexSessionStats report;
  std::vector<bexil::OmnivexStreamStats> stream_stats;
  for (auto _ : state) {
    nqe.UpdateNetworkQualityData(stats);
    nqe.FillSessionStats(stats, &report);
    nqe.CollectStreamStats(streams, &stream_stats);
    benchmark::DoNotOptimize(report.words[57]);
    benchmark::DoNotOptimize(stream_stats.data());
  }
  state.counters["streams"] = static_cast<double>(stream_stats.size());
  state.counters["samples_per_queue"] = static_cast<double>(report.words[59]);
  // Under 1 % of the 1 s period: more than 100 reports a second of CPU.
  state.counters["reports_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Report);

}  // namespace

BENCHMARK_MAIN();
