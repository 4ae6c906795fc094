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
//
// --trace_row NAME prints, in place of the benchmarks, the row's Percept
// and PerceptSim runs side by side every 100 ms, as the controller sees
// them (see Trace below); --trace_log adds the controllers' own log lines
// on probes and cuts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cc_bench.h"
#include "feedback.h"
#include "kit_scenario_run.h"
#include "network_controller.h"
#include "percept_sim_row.h"
#include "quic/core/congestion_control/bexil_wrap_cc_feedback.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic/core/congestion_control/pcc_sender.h"
#include "quic_linksim_pair.h"
#include "sim/bottleneck_sim.h"
#include "take_option.h"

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

// The same scenario for the controller alone on the bottleneck simulator.
Result RunSim(const Scenario& s) {
  const ccsim::Scenario x = PerceptSimScenario(s);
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

// ---------------------------------------------------------------- trace

// What one controller was told over a trace interval.
struct Tally {
  int feedback = 0, covered = 0, received = 0;
  int64_t report_lag_us = 0;  // a report's arrival less the last receive time it carries, summed
  int sends = 0, same_instant = 0, probe_sends = 0;
  double send_bytes = 0, probe_bytes = 0;
  int64_t last_send_us = -1;
  void Feedback(int64_t now_us, const FeedbackInfo& info) {
    ++feedback;
    covered += info.allPacketsCount;
    received += info.receivedPacketsCount;
    // Receive times: the base, then each received packet's delta.
    int64_t at = static_cast<int64_t>(info.baseTimeus);
    for (uint16_t k = 0; k < info.allPacketsCount; ++k)
      if (info.allPackets[k].received) at += 250 * static_cast<int64_t>(info.allPackets[k].delta);
    if (info.receivedPacketsCount) report_lag_us += now_us - at;
  }
  void Send(int64_t now_us, uint32_t bytes, bool probe) {
    ++sends;
    send_bytes += bytes;
    if (now_us == last_send_us) ++same_instant;
    last_send_us = now_us;
    if (probe) ++probe_sends, probe_bytes += bytes;
  }
  void Clear() {
    const int64_t last = last_send_us;
    *this = Tally();
    last_send_us = last;
  }
};

// The kit's controllers go through this table: each call is tallied for
// the controller it concerns, then passed on.  With --trace_log the
// controllers' own log lines about probes and cuts are printed too, with
// the time of the call they came from: the QUIC client's (the handle
// traced) and the simulator's.
std::map<void*, Tally>& Tallies() {
  static std::map<void*, Tally> t;
  return t;
}
bool g_trace_log = false;
void* g_traced = nullptr;   // the controller whose lines are printed
void* g_calling = nullptr;  // the controller being called
const char* g_side = "";
int64_t g_call_us = 0, g_base_us = 0;
void TraceLog(const char* text, uint64_t len) {
  if (!g_trace_log || g_calling != g_traced) return;
  const std::string line(text, len);
  for (const char* key : {"push Percept", "pop cluster", "percept biterate", "Drop bitrate", "overuse alr",
                          "enerate percept", "big bandwidth", "use percept", "lossless to lossy", "timeout"}) {
    if (line.find(key) == std::string::npos) continue;
    std::printf("log %-4s %8.3f %s\n", g_side, static_cast<double>(g_call_us - g_base_us) / 1e6, line.c_str());
    return;
  }
}
struct Calling {
  Calling(void* h, uint64_t now) {
    g_calling = h;
    g_call_us = static_cast<int64_t>(now);
  }
  ~Calling() { g_calling = nullptr; }
};
const quic::CcRateControllerApi& TracingApi() {
  static const quic::CcRateControllerApi& real = quic::CcRateControllerApi::Default();
  static const quic::CcRateControllerApi api{
      [](CCLogLevel, CCLogCallback) {
        // The client's controller is made first, before the server hears of it.
        void* h = real.create(CC_LOG_INFO, TraceLog);
        if (!g_traced) g_traced = h;
        return h;
      },
      real.destroy,
      real.on_network_availability,
      real.on_network_route_change,
      [](void* h, uint64_t now, int64_t queue) {
        Calling c(h, now);
        return real.on_process_interval(h, now, queue);
      },
      [](void* h, uint64_t now, const FeedbackInfo* info) {
        Calling c(h, now);
        if (info) Tallies()[h].Feedback(static_cast<int64_t>(now), *info);
        return real.on_transport_packets_feedback(h, now, info);
      },
      [](void* h, uint64_t now, const SendPacketInfo* info) {
        Calling c(h, now);
        const bool probe = static_cast<cc::CCNetworkController*>(h)->CurrentProbe().clusterId != -1;
        if (info) Tallies()[h].Send(static_cast<int64_t>(now), info->size, probe);
        return real.on_send_packet(h, now, info);
      },
      [](void* h, uint64_t now, uint64_t bytes) {
        Calling c(h, now);
        return real.on_paced_send(h, now, bytes);
      },
      real.get_pacing_rate,
      real.get_target_rate,
      real.get_cwnd,
      [](void* h, uint64_t now, PerceptInfo* info) {
        Calling c(h, now);
        return real.get_percept_info(h, now, info);
      }};
  return api;
}
quic::QuicPerceptSenderInterface* TracingSender(const quic::QuicClock* clock) {
  return new quic::CCPerceptSender(clock, TracingApi());
}
std::unique_ptr<quic::QuicFeedbackWrapperInterface> Wrapper() { return std::make_unique<quic::BexilWrapCcFeedback>(); }

struct TraceLine {
  ccsim::TraceRow row;
  Tally tally;
  double lost_pct = 0;  // link drops over the interval's link sends
};

void PrintLine(const char* side, const TraceLine& l) {
  const ccsim::TraceRow& r = l.row;
  const Tally& t = l.tally;
  std::printf("%-5s %5.1f %6.0f %6.0f %6.0f %5.1f %4.1f %2d %7.2f %6.2f %6.2f %7.0f %7.0f %7.0f %4.0f %3d %4d %4d %5.0f %4d %4d %4d %6.0f\n",
              side, r.timeUs / 1e6, r.targetKbps, r.pacingKbps, r.deliveredKbps, r.queueMs, l.lost_pct, r.state,
              r.modifiedTrend, r.threshold, r.accDeltaMs, r.delayLimitKbps, r.lossTargetKbps, r.ackKbps,
              r.fractionLoss, t.feedback, t.covered, t.received, t.feedback ? t.report_lag_us / 1000.0 / t.feedback : 0.0,
              t.sends, t.same_instant, t.probe_sends, t.probe_bytes);
}

// Columns: target and pacing kbit/s; delivered kbit/s and queue ms at the
// link; loss % of the interval's link sends; the delay trend's state (0
// normal, 1 underuse, 2 overuse), modified trend, threshold and accumulated
// delay; the loss-based estimator's delay limit, target, acknowledged rate
// and fraction loss (x 256); FEEDBACK reports handed in, packets they
// covered and received, their mean age in ms; packets the controller was
// told of, those at the same microsecond as the one before, probe packets
// and probe bytes.
int Trace(const std::string& name) {
  const Scenario* found = nullptr;
  static const std::vector<Scenario> all = Scenarios();
  for (const Scenario& s : all)
    if (s.name == name) found = &s;
  if (!found) {
    std::fprintf(stderr, "bench_bexil_cc: no row %s\n", name.c_str());
    return 2;
  }
  const Scenario& s = *found;
  const int steps = static_cast<int>(std::lround(s.duration_s / kStepS));
  std::vector<TraceLine> quic_lines(steps), sim_lines(steps);

  // The QUIC path.
  quic::SetPerceptFactories(TracingSender, Wrapper);
  Tallies().clear();
  {
    quic::QuicPeerServer::Options so;
    so.congestion_control = quic::kCCPercept;
    quic::QuicLinkSimPair sim(Forward(s), Reverse(s), kSeed, Cert().cert.string(), Cert().key.string(), so);
    g_clock = &sim.clock();
    cc::SetFeedbackClockForTesting(SimMs);
    const QuicTime start = sim.clock().Now();
    quic::QuicPeerClient::Options o;
    o.congestion_control = quic::kCCPercept;
    g_side = "quic";
    g_base_us = static_cast<int64_t>(quic::QuicLinkSimPair::Us(start));
    linksim::DirectionStats last{};
    uint64_t last_delivered = 0;
    auto each_step = [&](double t_s) {
      const int k = static_cast<int>(std::lround(t_s / kStepS)) - 1;
      if (k < 0 || k >= steps) return;
      auto* percept =
          dynamic_cast<const quic::CCPerceptSender*>(sim.connection(0)->sent_packet_manager().GetSendAlgorithm());
      if (!percept) return;
      TraceLine& l = quic_lines[k];
      l.row.timeUs = static_cast<int64_t>((t_s - kStepS) * 1e6);
      void* h = percept->controller();
      if (h != g_traced) std::printf("(the client's controller is not the first made)\n");
      ccsim::FillControllerState(h, l.row);
      uint64_t kbps = 0;
      CC_GetTargetRate(h, &kbps);
      l.row.targetKbps = static_cast<double>(kbps);
      CC_GetPacingRate(h, &kbps);
      l.row.pacingKbps = static_cast<double>(kbps);
      const linksim::DirectionStats now = sim.link().Stats(0);
      l.row.deliveredKbps = static_cast<double>(now.bytes_delivered - last_delivered) * 8 / kStepS / 1000;
      l.row.queueMs = sim.link().QueueDelayUs(0) / 1000.0;
      if (now.sent > last.sent)
        l.lost_pct = 100.0 * static_cast<double>(now.lost + now.queue_drops - last.lost - last.queue_drops) /
                     static_cast<double>(now.sent - last.sent);
      last = now;
      last_delivered = now.bytes_delivered;
      l.tally = Tallies()[h];
      Tallies()[h].Clear();
    };
    RunKitScenario(sim, s, o, start, each_step);
    cc::SetFeedbackClockForTesting(nullptr);
  }
  quic::InstallPerceptControllers();

  // The simulator: its own trace rows, the tallies by its observers.
  {
    ccsim::Scenario x = PerceptSimScenario(s);
    std::vector<Tally> per(steps);
    auto index = [&](int64_t now_us) {
      return std::min<int>(steps - 1, static_cast<int>((now_us - 1000000) / 100000));
    };
    static int sim_handle;
    g_side = "sim";
    g_base_us = 1000000;
    g_traced = g_calling = &sim_handle;
    x.logLevel = CC_LOG_INFO;
    x.logSink = TraceLog;
    x.onSend = [&](int64_t now, uint64_t, uint32_t bytes, bool probe) {
      g_call_us = now;
      const int k = index(now);
      if (k >= 0) per[k].Send(now, bytes, probe);
    };
    x.onFeedback = [&](int64_t now, const FeedbackInfo& info) {
      g_call_us = now;
      const int k = index(now);
      if (k >= 0) per[k].Feedback(now, info);
    };
    const ccsim::Result res = ccsim::Run(x);
    g_calling = nullptr;
    for (const ccsim::TraceRow& r : res.trace) {
      const int k = static_cast<int>(r.timeUs / 100000);
      if (k < 0 || k >= steps) continue;
      sim_lines[k].row = r;
      sim_lines[k].tally = per[k];
    }
  }

  std::printf("%s: every 100 ms, QUIC path (quic) and simulator (sim)\n", s.name.c_str());
  std::printf("side      t target pacing  deliv queue loss st   trend thresh  accd  dlimit  losstg   ackkb  frl  fb  cov recv lagms sends same prob probeB\n");
  for (int k = 0; k < steps; ++k) {
    PrintLine("quic", quic_lines[k]);
    PrintLine("sim", sim_lines[k]);
  }
  return 0;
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
  g_trace_log = benchopt::TakeFlag(argc, argv, "--trace_log");
  if (const char* row = benchopt::TakeOption(argc, argv, "--trace_row")) {
    quic::InstallPerceptControllers();
    return Trace(row);
  }
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
