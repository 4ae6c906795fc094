// Scenarios, samples and figures shared by the two halves of
// bench_quiche_cc (the kits' headers cannot meet in one file).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "linksim.h"

namespace ccbench {

constexpr size_t kPayload = 1200;
constexpr uint64_t kSeed = 11;
constexpr double kStepS = 0.1;

struct Scenario {
  std::string name;
  uint64_t rate_bps;
  uint64_t rtt_ms;
  double loss;
  std::vector<linksim::CapacityStep> steps;  // from the link's start
  int flows = 1;
  double duration_s = 20;
  double measure_from_s = 5;
  double raised_at_s = -1;  // t90 is measured from here
  uint64_t raised_rate = 0;
};

struct Sample {
  double t_s, delivered_mbps, capacity_mbps, cwnd_pkts, pacing_mbps, srtt_ms;
};

struct Result {
  double util = 0, goodput_mbps = 0, q95_ms = 0, loss_pct = 0, t90_s = -1;
  // Link loss over the measured window alone (loss_pct counts the whole run,
  // start-up included); -1 when not measured.
  double window_loss_pct = -1;
  double lost_declared = 0, lost_link = 0, spurious = 0, model_mbps = 0;
  double share_min = 1;  // smallest flow's goodput over the mean (two flows)
  std::vector<Sample> trace;
};

inline std::vector<Scenario> Scenarios() {
  std::vector<Scenario> v;
  for (uint64_t mbps : {10, 50})
    for (uint64_t rtt : {20, 100})
      for (double loss : {0.0, 0.01, 0.05}) {
        Scenario s;
        s.name = std::to_string(mbps) + "M_" + std::to_string(rtt) + "ms_" +
                 (loss == 0 ? "0" : std::to_string(static_cast<int>(loss * 100)) + "pct");
        s.rate_bps = mbps * 1000000;
        s.rtt_ms = rtt;
        s.loss = loss;
        if (rtt == 100) {
          s.duration_s = 30;
          s.measure_from_s = 10;
        }
        v.push_back(s);
      }
  Scenario step;
  step.name = "step_4_1_6";
  step.rate_bps = 4000000;
  step.rtt_ms = 40;
  step.loss = 0;
  step.duration_s = 45;
  step.measure_from_s = 5;
  step.raised_at_s = 30;
  step.raised_rate = 6000000;
  v.push_back(step);
  Scenario two;
  two.name = "two_flows";
  two.rate_bps = 20000000;
  two.rtt_ms = 40;
  two.loss = 0;
  two.flows = 2;
  v.push_back(two);
  return v;
}

// Link steps count from the link's start; so do all the times of a run.
inline linksim::DirectionParams Forward(const Scenario& s) {
  linksim::DirectionParams d;
  d.delay_us = s.rtt_ms * 500;
  d.rate_bps = s.rate_bps;
  d.loss = s.loss;
  const uint64_t max_rate = std::max(s.rate_bps, s.raised_rate);
  d.queue_limit_bytes = std::max<uint64_t>(max_rate / 8 * s.rtt_ms / 1000, 30000);  // one BDP
  if (s.name == "step_4_1_6") {
    d.steps = {{15000000, 1000000}, {30000000, 6000000}};
  }
  return d;
}
inline linksim::DirectionParams Reverse(const Scenario& s) {
  linksim::DirectionParams d;
  d.delay_us = s.rtt_ms * 500;
  return d;
}

inline double CapacityAt(const Scenario& s, double t_s) {
  if (s.name == "step_4_1_6") return t_s < 15 ? 4 : t_s < 30 ? 1 : 6;
  return s.rate_bps / 1e6;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}


// After the raise, the time until a 500 ms average of the delivered rate
// reaches 90 % of the raised capacity; -1 when never (or no raise).
inline double TimeTo90(const Scenario& s, const std::vector<Sample>& trace) {
  if (s.raised_at_s < 0) return -1;
  for (size_t i = 4; i < trace.size(); ++i) {
    if (trace[i].t_s < s.raised_at_s) continue;
    double avg = 0;
    for (size_t k = i - 4; k <= i; ++k) avg += trace[k].delivered_mbps / 5;
    if (avg >= 0.9 * s.raised_rate / 1e6) return trace[i].t_s - s.raised_at_s;
  }
  return -1;
}

inline void Finish(const Scenario& s, Result* r, const std::vector<std::pair<double, double>>& owd_ms,
            double link_delivered_window_bits, double goodput_window_bits, uint64_t link_sent, uint64_t link_dropped) {
  const double window = s.duration_s - s.measure_from_s;
  double capacity_bits = 0;
  for (double t = s.measure_from_s; t < s.duration_s - 1e-9; t += kStepS) capacity_bits += CapacityAt(s, t) * 1e6 * kStepS;
  r->util = link_delivered_window_bits / capacity_bits;
  r->goodput_mbps = goodput_window_bits / window / 1e6;
  std::vector<double> q;
  for (auto [t, d] : owd_ms)
    if (t >= s.measure_from_s) q.push_back(d - s.rtt_ms / 2.0);
  r->q95_ms = Percentile(q, 0.95);
  r->loss_pct = link_sent ? 100.0 * link_dropped / link_sent : 0;
  r->lost_link = static_cast<double>(link_dropped);
  r->t90_s = TimeTo90(s, r->trace);
}


Result RunLsquic(const Scenario& s, unsigned cc_algo);

}  // namespace ccbench
