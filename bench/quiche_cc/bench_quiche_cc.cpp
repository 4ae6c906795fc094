// Congestion controllers of the quiche kit (Reno, Cubic, Bbr, Bbr2) and,
// as the anchor on the same link and seed, the lsquic kit's Cubic and BBR:
// bulk DATAGRAMs over the link simulator, one virtual-time run per row.
// Counters: util, goodput_mbps, q95_ms, loss_pct, t90_s, lost_declared,
// lost_link, spurious, model_mbps (Mathis for Reno, RFC 9438's response
// function for Cubic) and, on the kit's rows, goodput_vs_lsquic against the
// lsquic controller of the same family.
//   --svg DIR   one picture per run: delivered rate, cwnd and pacing rate
//               over time
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cc_bench.h"
#include "kit_scenario_run.h"

namespace {

using namespace ccbench;
using quic::QuicTime;
using Delta = quic::QuicTime::Delta;

// Loss-limited goodput.  Reno: Mathis et al., an AIMD of one 1,460-byte
// segment per RTT halved on loss, with p per packet of kPacketBytes; the
// average window is sqrt(1.5 x A x P / p) bytes for increase A and packet
// size P.  Cubic: RFC 9438 section 5, the larger of the cubic average
// window (C (3 + beta) / (4 (1 - beta)))^(1/4) RTT^(3/4) / p^(3/4) segments
// and the Reno-friendly window, whose alpha = 3 (1 - beta) / (1 + beta)
// gives Reno's average.  Packet rate times the DATAGRAM payload.
constexpr double kPacketBytes = kPayload + 32;  // short header, frame head, AEAD tag
double ModelMbps(const std::string& controller, double p, double rtt_s) {
  if (p <= 0) return 0;
  const double mss = static_cast<double>(quic::kDefaultTCPMSS);
  const double reno_bytes = std::sqrt(1.5 * mss * kPacketBytes / p);
  double window_bytes = 0;
  if (controller == "Reno") {
    window_bytes = reno_bytes;
  } else if (controller == "Cubic" || controller == "LsquicCubic") {
    const double c = 0.4, beta = 0.7;
    const double p_seg = p * mss / kPacketBytes;  // loss per window segment
    const double w_cubic = std::pow(c * (3 + beta) / (4 * (1 - beta)), 0.25) * std::pow(rtt_s, 0.75) / std::pow(p_seg, 0.75);
    window_bytes = std::max(w_cubic * mss, reno_bytes);
  } else {
    return 0;
  }
  return window_bytes / kPacketBytes * kPayload * 8 / rtt_s / 1e6;
}

const quic::SimCertificate& Cert() {
  static quic::SimCertificate c;
  return c;
}

Result RunKit(const Scenario& s, quic::QuicTag tag) {
  quic::QuicLinkSimPair sim(Forward(s), Reverse(s), kSeed, Cert().cert.string(), Cert().key.string());
  quic::QuicPeerClient::Options o;
  o.connection_options = {tag};
  return RunKitScenario(sim, s, o, sim.clock().Now());
}

std::string g_svg_dir;

void WriteSvg(const std::string& row, const Result& r) {
  if (g_svg_dir.empty() || r.trace.empty()) return;
  std::string file = row;
  std::replace(file.begin(), file.end(), '/', '_');
  FILE* f = std::fopen((g_svg_dir + "/" + file + ".svg").c_str(), "w");
  if (!f) return;
  const double w = 900, h = 360, l = 50, top = 20, bottom = 30;
  double tmax = r.trace.back().t_s, ymax = 1, cmax = 1;
  for (const Sample& x : r.trace) {
    ymax = std::max({ymax, x.delivered_mbps, x.capacity_mbps, std::min(x.pacing_mbps, 3 * x.capacity_mbps)});
    cmax = std::max(cmax, x.cwnd_pkts);
  }
  std::fprintf(f, "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' font-family='sans-serif' font-size='11'>\n", w, h);
  std::fprintf(f, "<rect width='100%%' height='100%%' fill='white'/><text x='%.0f' y='14'>%s: Mbit/s (capacity black, delivered blue, pacing green), cwnd packets (orange, right scale %.0f)</text>\n", l, row.c_str(), cmax);
  auto X = [&](double t) { return l + (w - l - 20) * t / tmax; };
  auto Y = [&](double v, double m) { return h - bottom - (h - top - bottom) * std::min(v, m) / m; };
  auto line = [&](const char* color, auto value, double m) {
    std::fprintf(f, "<polyline fill='none' stroke='%s' stroke-width='1.2' points='", color);
    for (const Sample& x : r.trace) std::fprintf(f, "%.1f,%.1f ", X(x.t_s), Y(value(x), m));
    std::fprintf(f, "'/>\n");
  };
  line("black", [](const Sample& x) { return x.capacity_mbps; }, ymax);
  line("steelblue", [](const Sample& x) { return x.delivered_mbps; }, ymax);
  line("seagreen", [](const Sample& x) { return x.pacing_mbps; }, ymax);
  line("darkorange", [](const Sample& x) { return x.cwnd_pkts; }, cmax);
  std::fprintf(f, "<line x1='%.0f' y1='%.0f' x2='%.0f' y2='%.0f' stroke='gray'/>", l, h - bottom, w - 20, h - bottom);
  std::fprintf(f, "<text x='%.0f' y='%.0f'>%.0f s</text><text x='5' y='%.0f'>%.0f</text></svg>\n", w - 60, h - 8, tmax,
               top + 10, ymax);
  std::fclose(f);
}

// Lsquic results per scenario and controller family, run once.
std::map<std::string, Result>& LsquicCache() {
  static std::map<std::string, Result> c;
  return c;
}
const Result& Lsquic(const Scenario& s, bool bbr) {
  const std::string key = s.name + (bbr ? "/bbr" : "/cubic");
  auto it = LsquicCache().find(key);
  if (it == LsquicCache().end()) it = LsquicCache().emplace(key, RunLsquic(s, bbr ? 2u : 1u)).first;
  return it->second;
}

void Report(benchmark::State& state, const std::string& row, const std::string& controller, const Scenario& s,
            const Result& r, const Result* anchor) {
  state.counters["util"] = r.util;
  state.counters["goodput_mbps"] = r.goodput_mbps;
  state.counters["q95_ms"] = r.q95_ms;
  state.counters["loss_pct"] = r.loss_pct;
  state.counters["t90_s"] = r.t90_s;
  if (s.flows > 1) state.counters["share_min"] = r.share_min;
  state.counters["lost_declared"] = r.lost_declared;
  state.counters["lost_link"] = r.lost_link;
  state.counters["spurious"] = r.spurious;
  const double p = r.loss_pct / 100.0;
  // Only random loss limits the rate the way the models assume.
  const double model = s.loss > 0 ? ModelMbps(controller, p, s.rtt_ms / 1000.0) : 0;
  state.counters["model_mbps"] = model;
  if (model > 0) state.counters["vs_model"] = r.goodput_mbps / model;
  if (anchor && anchor->goodput_mbps > 0) state.counters["goodput_vs_lsquic"] = r.goodput_mbps / anchor->goodput_mbps;
  WriteSvg(row, r);
}

void Register() {
  struct Kit { const char* name; quic::QuicTag tag; int lsquic_family; };  // -1 none, 0 cubic, 1 bbr
  const Kit kits[] = {{"Reno", quic::MakeQuicTag('R', 'E', 'N', 'O'), -1},
                      {"Cubic", quic::MakeQuicTag('Q', 'B', 'I', 'C'), 0},
                      {"Bbr", quic::MakeQuicTag('T', 'B', 'B', 'R'), 1},
                      {"Bbr2", quic::MakeQuicTag('B', '2', 'O', 'N'), 1}};
  for (const Scenario& s : Scenarios()) {
    for (const Kit& k : kits) {
      const std::string row = s.name + "/" + k.name;
      benchmark::RegisterBenchmark(row.c_str(), [s, k, row](benchmark::State& state) {
        Result r;
        for (auto _ : state) r = RunKit(s, k.tag);
        const Result* anchor = (s.flows == 1 && k.lsquic_family >= 0) ? &Lsquic(s, k.lsquic_family == 1) : nullptr;
        Report(state, row, k.name, s, r, anchor);
      })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    if (s.flows != 1) continue;
    for (bool bbr : {false, true}) {
      const std::string name = bbr ? "LsquicBbr" : "LsquicCubic";
      const std::string row = s.name + "/" + name;
      benchmark::RegisterBenchmark(row.c_str(), [s, bbr, row, name](benchmark::State& state) {
        const Result* r = nullptr;
        for (auto _ : state) r = &Lsquic(s, bbr);
        Report(state, row, name, s, *r, nullptr);
      })->Iterations(1)->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--svg") == 0) {
      g_svg_dir = argv[i + 1];
      for (int k = i; k + 2 < argc; ++k) argv[k] = argv[k + 2];
      argc -= 2;
      break;
    }
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
