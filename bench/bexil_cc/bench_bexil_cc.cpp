// PCC and the perception-based controller beside the kit's Cubic and BBR
// (the anchors) on the scenarios of bench_quiche_cc: bulk DATAGRAMs over the
// link simulator, one virtual-time run per row.  Counters as there (util,
// goodput_mbps, q95_ms, loss_pct (the whole run), window_loss_pct (the
// measured window alone), t90_s and, after a raise,
// end_pacing_mbps, the pacing rate at the end), util_vs_cubic / util_vs_bbr
// against the anchors of the same scenario, and:
//   Pcc rows      mi_loss and mi_penalty, the mean loss ratio and loss
//                 penalty of the sender's evaluated monitor intervals,
//                 declared_loss_pct (lost over sent packets, the sender's
//                 view) and rate_over_capacity, the mean sending rate over
//                 the link's rate;
//   Percept rows  FEEDBACK packets and kbit/s per connection, ours
//                 (feedback_*) and the peer's (peer_feedback_*), the padding
//                 share of the bytes sent and alarm_cpu_us_per_s, the CPU
//                 time of the 1 ms feedback alarm per connection and second;
//   PerceptSim    the same controller build driven straight by the
//                 bottleneck simulator of the controller's tests (a media
//                 sender, no QUIC), quic_over_sim the Percept row's util over it;
//   x100 rows     the Percept counters with 100 connections on one link.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cc_bench.h"
#include "feedback.h"
#include "kit_scenario_run.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic/core/congestion_control/pcc_sender.h"
#include "quic_linksim_pair.h"
#include "sim/bottleneck_sim.h"

namespace {

using namespace ccbench;
using quic::QuicTime;
using Delta = quic::QuicTime::Delta;

const quic::SimCertificate& Cert() {
  static quic::SimCertificate c;
  return c;
}

struct Row {
  const char* name;
  int type;          // kit controller type
  quic::QuicTag tag;  // connection option, 0 for none
};

struct Extra {
  // Percept: per connection.
  double feedback_pps = 0, feedback_kbps = 0, peer_feedback_pps = 0, peer_feedback_kbps = 0, padding_share = 0;
  double alarm_cpu_us_per_s = 0;
  // Pcc.
  double mi_loss = 0, mi_penalty = 0, declared_loss_pct = 0, rate_over_capacity = 0;
};

const quic::QuicClock* g_clock = nullptr;
uint64_t SimMs() { return static_cast<uint64_t>(g_clock->Now().ToDebuggingValue()) / 1000; }

// The PCC sender's view, sampled every trace step of the measured window.
struct PccProbe {
  uint64_t last_interval = UINT64_MAX;
  double loss = 0, penalty = 0, rate_ratio = 0;
  int intervals = 0, samples = 0;
  void Sample(const quic::PccSender& p, double capacity_mbps) {
    rate_ratio += p.rate() / 1e6 / capacity_mbps;
    ++samples;
    if (p.history().empty() || p.history().back().interval_id == last_interval) return;
    const quic::PccIntervalSummary& n = p.history().back();
    last_interval = n.interval_id;
    loss += n.loss;
    penalty += p.LossPenalty(n.utility_loss);
    ++intervals;
  }
};

Result Run(const Scenario& s, const Row& row, Extra* extra) {
  quic::QuicPeerServer::Options so;
  if (row.type == quic::kCCPercept) so.congestion_control = row.type;
  quic::QuicLinkSimPair sim(Forward(s), Reverse(s), kSeed, Cert().cert.string(), Cert().key.string(), so);
  g_clock = &sim.clock();
  cc::SetFeedbackClockForTesting(SimMs);
  const QuicTime start = sim.clock().Now();
  quic::QuicPeerClient::Options o;
  if (row.tag) o.connection_options = {row.tag};
  if (row.type == quic::kCCPercept) o.congestion_control = row.type;

  // The clients' feedback alarms, found again as flows are added.
  std::vector<const quic::QuicAlarm*> feedback_alarms;
  int64_t alarm_ns = 0;
  if (row.type == quic::kCCPercept) {
    sim.alarms().on_fired = [&](const quic::QuicAlarm* alarm, int64_t ns) {
      if (feedback_alarms.size() != sim.flows()) {
        feedback_alarms.clear();
        for (size_t i = 0; i < sim.flows(); ++i) feedback_alarms.push_back(sim.connection(i)->feedback_alarm());
      }
      if (std::find(feedback_alarms.begin(), feedback_alarms.end(), alarm) != feedback_alarms.end()) alarm_ns += ns;
    };
  }
  PccProbe pcc;
  auto each_step = [&](double t_s) {
    if (row.type != quic::kPCC || t_s <= s.measure_from_s) return;
    const auto* p = dynamic_cast<const quic::PccSender*>(sim.connection(0)->sent_packet_manager().GetSendAlgorithm());
    if (p) pcc.Sample(*p, CapacityAt(s, t_s - kStepS));
  };
  Result r = RunKitScenario(sim, s, o, start, each_step);
  sim.alarms().on_fired = nullptr;

  const double secs = (sim.clock().Now() - start).ToMicroseconds() / 1e6;
  const double n = static_cast<double>(sim.flows());
  if (row.type == quic::kCCPercept) {
    double sent = 0, padding = 0, packets = 0, bytes = 0;
    for (size_t i = 0; i < sim.flows(); ++i) {
      quic::QuicConnection* c = sim.connection(i);
      packets += static_cast<double>(c->feedback_packets_sent());
      bytes += static_cast<double>(c->feedback_bytes_sent());
      sent += static_cast<double>(c->GetStats().bytes_sent);
      padding += static_cast<double>(c->percept_padding_bytes_sent());
    }
    extra->feedback_pps = packets / n / secs;
    extra->feedback_kbps = bytes * 8 / n / secs / 1000;
    extra->padding_share = sent > 0 ? padding / sent : 0;
    double peer_packets = 0, peer_bytes = 0;
    for (quic::QuicConnection* c : sim.server().connections()) {
      peer_packets += static_cast<double>(c->feedback_packets_sent());
      peer_bytes += static_cast<double>(c->feedback_bytes_sent());
    }
    extra->peer_feedback_pps = peer_packets / n / secs;
    extra->peer_feedback_kbps = peer_bytes * 8 / n / secs / 1000;
    extra->alarm_cpu_us_per_s = static_cast<double>(alarm_ns) / 1000 / n / secs;
  }
  if (row.type == quic::kPCC) {
    const quic::QuicConnectionStats& st = sim.connection(0)->GetStats();
    extra->declared_loss_pct = st.packets_sent ? 100.0 * st.packets_lost / st.packets_sent : 0;
    if (pcc.intervals) {
      extra->mi_loss = pcc.loss / pcc.intervals;
      extra->mi_penalty = pcc.penalty / pcc.intervals;
    }
    if (pcc.samples) extra->rate_over_capacity = pcc.rate_ratio / pcc.samples;
  }
  cc::SetFeedbackClockForTesting(nullptr);
  return r;
}

// The same scenario for the controller alone on the bottleneck simulator:
// rates, RTT and loss as the link simulator's, its byte queue as a time
// limit at the first rate, and the perception-based sender's start and
// bounds.
Result RunSim(const Scenario& s) {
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
  const ccsim::Result res = ccsim::Run(x);
  const int64_t from = static_cast<int64_t>(s.measure_from_s * 1e6), to = x.durationUs;
  Result r;
  r.util = res.Utilisation(x, from, to);
  r.goodput_mbps = ccsim::Result::BitsIn(res.delivered, from, to) / (s.duration_s - s.measure_from_s) / 1e6;
  r.q95_ms = res.QueueDelayPercentile(0.95, from, to) / 1000;
  r.loss_pct = res.LossPercent();
  for (const ccsim::TraceRow& t : res.trace)
    r.trace.push_back({t.timeUs / 1e6 + kStepS, t.deliveredKbps / 1000, t.capacityKbps / 1000, 0, t.pacingKbps / 1000, 0});
  r.t90_s = TimeTo90(s, r.trace);
  return r;
}

std::map<std::string, Result>& Anchors() {
  static std::map<std::string, Result> a;
  return a;
}

void Counters(benchmark::State& state, const Scenario& s, const Result& r) {
  state.counters["util"] = r.util;
  state.counters["goodput_mbps"] = r.goodput_mbps;
  state.counters["q95_ms"] = r.q95_ms;
  state.counters["loss_pct"] = r.loss_pct;
  if (r.window_loss_pct >= 0) state.counters["window_loss_pct"] = r.window_loss_pct;
  if (s.raised_at_s >= 0) {
    state.counters["t90_s"] = r.t90_s;
    // How far the controller got after the raise.
    if (!r.trace.empty()) state.counters["end_pacing_mbps"] = r.trace.back().pacing_mbps;
  }
}

void PerceptCounters(benchmark::State& state, const Extra& e) {
  state.counters["feedback_pps"] = e.feedback_pps;
  state.counters["feedback_kbps"] = e.feedback_kbps;
  state.counters["peer_feedback_pps"] = e.peer_feedback_pps;
  state.counters["peer_feedback_kbps"] = e.peer_feedback_kbps;
  state.counters["padding_share"] = e.padding_share;
  state.counters["alarm_cpu_us_per_s"] = e.alarm_cpu_us_per_s;
}

void Register() {
  quic::InstallPerceptControllers();
  const Row rows[] = {{"Cubic", quic::kCubicBytes, quic::MakeQuicTag('Q', 'B', 'I', 'C')},
                      {"Bbr", quic::kBBR, quic::MakeQuicTag('T', 'B', 'B', 'R')},
                      {"Pcc", quic::kPCC, quic::MakeQuicTag('P', 'C', 'C', 'H')},
                      {"Percept", quic::kCCPercept, 0}};
  for (const Scenario& s : Scenarios()) {
    if (s.flows != 1) continue;
    for (const Row& row : rows) {
      const std::string name = s.name + "/" + row.name;
      benchmark::RegisterBenchmark(name.c_str(), [s, row](benchmark::State& state) {
        Result r;
        Extra e;
        for (auto _ : state) r = Run(s, row, &e);
        Anchors()[s.name + "/" + row.name] = r;
        Counters(state, s, r);
        for (const char* anchor : {"Cubic", "Bbr"}) {
          auto it = Anchors().find(s.name + "/" + anchor);
          if (it != Anchors().end() && it->second.util > 0 && std::string(row.name) != anchor)
            state.counters[std::string("util_vs_") + anchor] = r.util / it->second.util;
        }
        if (row.type == quic::kCCPercept) PerceptCounters(state, e);
        if (row.type == quic::kPCC) {
          state.counters["mi_loss"] = e.mi_loss;
          state.counters["mi_penalty"] = e.mi_penalty;
          state.counters["declared_loss_pct"] = e.declared_loss_pct;
          state.counters["rate_over_capacity"] = e.rate_over_capacity;
        }
      })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((s.name + "/PerceptSim").c_str(), [s](benchmark::State& state) {
      Result r;
      for (auto _ : state) r = RunSim(s);
      Counters(state, s, r);
      auto it = Anchors().find(s.name + "/Percept");
      if (it != Anchors().end() && r.util > 0) state.counters["quic_over_sim"] = it->second.util / r.util;
    })->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  // Many connections on one link: what FEEDBACK, padding and the alarm
  // cost each of them.
  Scenario many;
  many.name = "50M_20ms_0_x100";
  many.rate_bps = 50000000;
  many.rtt_ms = 20;
  many.loss = 0;
  many.flows = 100;
  many.duration_s = 10;
  many.measure_from_s = 5;
  const Row percept = rows[3];
  benchmark::RegisterBenchmark((many.name + "/Percept").c_str(), [many, percept](benchmark::State& state) {
    Result r;
    Extra e;
    for (auto _ : state) r = Run(many, percept, &e);
    Counters(state, many, r);
    PerceptCounters(state, e);
  })->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
