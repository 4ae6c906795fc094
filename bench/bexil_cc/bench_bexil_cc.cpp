// PCC and the perception-based controller beside the kit's Cubic and BBR
// (the anchors) on the scenarios of bench_quiche_cc: bulk DATAGRAMs over the
// link simulator, one virtual-time run per row.  Counters as there (util,
// goodput_mbps, q95_ms, loss_pct), util_vs_cubic / util_vs_bbr against the
// anchors of the same scenario, and for the perception-based rows FEEDBACK
// packets and bytes per second and the padding share of the bytes sent.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cc_bench.h"
#include "feedback.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic_linksim_pair.h"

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
  double feedback_pps = 0, feedback_bps = 0, padding_share = 0;
};

const quic::QuicClock* g_clock = nullptr;
uint64_t SimMs() { return static_cast<uint64_t>(g_clock->Now().ToDebuggingValue()) / 1000; }

Result Run(const Scenario& s, const Row& row, Extra* extra) {
  Result r;
  quic::QuicPeerServer::Options so;
  if (row.type == quic::kCCPercept) so.congestion_control = row.type;
  quic::QuicLinkSimPair sim(Forward(s), Reverse(s), kSeed, Cert().cert.string(), Cert().key.string(), so);
  g_clock = &sim.clock();
  cc::SetFeedbackClockForTesting(SimMs);
  const QuicTime start = sim.clock().Now();
  quic::QuicPeerClient::Options o;
  if (row.tag) o.connection_options = {row.tag};
  if (row.type == quic::kCCPercept) o.congestion_control = row.type;
  for (int i = 0; i < s.flows; ++i) sim.AddFlow(o);
  sim.RunUntilConfirmed();
  for (int i = 0; i < s.flows; ++i) sim.StartBulk(i, kPayload);
  uint64_t last_link = 0, link_at_measure = 0, goodput_at_measure = 0;
  auto goodput = [&] {
    uint64_t b = 0;
    for (size_t i = 0; i < sim.flows(); ++i) b += sim.flow(i).bytes_received;
    return b;
  };
  const double handshake_s = (sim.clock().Now() - start).ToMicroseconds() / 1e6;
  for (double t = std::ceil(handshake_s / kStepS) * kStepS; t < s.duration_s - 1e-9; t += kStepS) {
    if (std::fabs(t - s.measure_from_s) < 1e-6) {
      link_at_measure = sim.link().Stats(0).bytes_delivered;
      goodput_at_measure = goodput();
    }
    sim.RunUntil([&] { return sim.clock().Now() >= start + Delta::FromMicroseconds(static_cast<int64_t>((t + kStepS) * 1e6)); },
                 Delta::FromSeconds(1));
    const uint64_t link = sim.link().Stats(0).bytes_delivered;
    const quic::QuicSentPacketManager& m = sim.connection(0)->sent_packet_manager();
    r.trace.push_back({t + kStepS, (link - last_link) * 8 / kStepS / 1e6, CapacityAt(s, t),
                       m.GetCongestionWindowInBytes() / static_cast<double>(quic::kDefaultTCPMSS),
                       m.PacingRate().ToBitsPerSecond() / 1e6, m.GetRttStats()->smoothed_rtt().ToMicroseconds() / 1000.0});
    last_link = link;
  }
  std::vector<std::pair<double, double>> owd;
  for (size_t i = 0; i < sim.flows(); ++i)
    for (auto [at, d] : sim.flow(i).arrivals)
      owd.emplace_back((static_cast<double>(at) - quic::QuicLinkSimPair::Us(start)) / 1e6, d / 1000.0);
  const linksim::DirectionStats ls = sim.link().Stats(0);
  for (size_t i = 0; i < sim.flows(); ++i) r.lost_declared += static_cast<double>(sim.connection(i)->GetStats().packets_lost);
  Finish(s, &r, owd, (ls.bytes_delivered - link_at_measure) * 8.0, (goodput() - goodput_at_measure) * 8.0, ls.sent,
         ls.lost + ls.queue_drops);
  if (row.type == quic::kCCPercept) {
    quic::QuicConnection* c = sim.connection(0);
    const double secs = (sim.clock().Now() - start).ToMicroseconds() / 1e6;
    extra->feedback_pps = c->feedback_packets_sent() / secs;
    // The peer's FEEDBACK comes back over the reverse path; ours rides the
    // forward one with the data.
    extra->feedback_bps = c->feedback_packets_sent() * 8.0 * 1300 / secs;
    const double sent = static_cast<double>(c->GetStats().bytes_sent);
    extra->padding_share = sent > 0 ? c->percept_padding_bytes_sent() / sent : 0;
  }
  cc::SetFeedbackClockForTesting(nullptr);
  return r;
}

std::map<std::string, Result>& Anchors() {
  static std::map<std::string, Result> a;
  return a;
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
        state.counters["util"] = r.util;
        state.counters["goodput_mbps"] = r.goodput_mbps;
        state.counters["q95_ms"] = r.q95_ms;
        state.counters["loss_pct"] = r.loss_pct;
        for (const char* anchor : {"Cubic", "Bbr"}) {
          auto it = Anchors().find(s.name + "/" + anchor);
          if (it != Anchors().end() && it->second.util > 0 && std::string(row.name) != anchor)
            state.counters[std::string("util_vs_") + anchor] = r.util / it->second.util;
        }
        if (row.type == quic::kCCPercept) {
          state.counters["feedback_pps"] = e.feedback_pps;
          state.counters["feedback_kbps_max"] = e.feedback_bps / 1000;  // 1,300-byte buffers
          state.counters["padding_share"] = e.padding_share;
        }
      })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
