// A row of bench_quiche_cc's scenarios for the perception-based controller
// alone on the bottleneck simulator of the controller's tests: rates, RTT
// and loss as the link simulator's, its byte queue as a time limit at the
// first rate, and the QUIC path's start and bounds.  Shared by
// bench_bexil_cc and the test that holds the QUIC path to the simulator.
#pragma once

#include <cstdint>

#include "cc_bench.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "sim/bottleneck_sim.h"

namespace ccbench {

inline ccsim::Scenario PerceptSimScenario(const Scenario& s) {
  ccsim::Scenario x;
  x.durationUs = static_cast<int64_t>(s.duration_s * 1e6);
  x.rttUs = static_cast<int64_t>(s.rtt_ms) * 1000;
  x.capacityBps[0] = static_cast<int64_t>(s.rate_bps);
  for (const linksim::CapacityStep& step : Forward(s).steps)
    x.capacityBps[static_cast<int64_t>(step.at_us)] = static_cast<int64_t>(step.rate_bps);
  x.queueLimitUs = static_cast<int64_t>(Forward(s).queue_limit_bytes * 8e6 / static_cast<double>(s.rate_bps));
  x.randomLoss = s.loss;
  x.startKbps = static_cast<uint32_t>(quic::CCPerceptSender::kStartRate);
  x.minKbps = quic::CCPerceptSender::kMinRate;
  x.maxKbps = quic::CCPerceptSender::kMaxRate;
  x.seed = static_cast<unsigned>(kSeed);
  return x;
}

}  // namespace ccbench
