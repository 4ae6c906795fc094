// One scenario of cc_bench.h on the quiche kit's link simulator pair: bulk
// DATAGRAMs on every flow, a trace sample every kStepS, the one-way delays
// and the link's counts folded by Finish.  Shared by the benches that put
// kit controllers side by side; the pair stays with the caller, so it can
// read its connections afterwards.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "cc_bench.h"
#include "quic_linksim_pair.h"

namespace ccbench {

// Times count from `start`, the link's start, handshake included.
// `each_step`, when set, runs after every trace sample.
inline Result RunKitScenario(quic::QuicLinkSimPair& sim, const Scenario& s, const quic::QuicPeerClient::Options& o,
                             quic::QuicTime start, const std::function<void(double t_s)>& each_step = {}) {
  using Delta = quic::QuicTime::Delta;
  Result r;
  for (int i = 0; i < s.flows; ++i) sim.AddFlow(o);
  sim.RunUntilConfirmed();
  for (int i = 0; i < s.flows; ++i) sim.StartBulk(i, kPayload);
  uint64_t last_link = 0, link_at_measure = 0, goodput_at_measure = 0;
  linksim::DirectionStats stats_at_measure{};
  auto goodput = [&] {
    uint64_t b = 0;
    for (size_t i = 0; i < sim.flows(); ++i) b += sim.flow(i).bytes_received;
    return b;
  };
  const double handshake_s = (sim.clock().Now() - start).ToMicroseconds() / 1e6;
  for (double t = std::ceil(handshake_s / kStepS) * kStepS; t < s.duration_s - 1e-9; t += kStepS) {
    if (std::fabs(t - s.measure_from_s) < 1e-6) {
      stats_at_measure = sim.link().Stats(0);
      link_at_measure = stats_at_measure.bytes_delivered;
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
    if (each_step) each_step(t + kStepS);
  }
  std::vector<std::pair<double, double>> owd;
  for (size_t i = 0; i < sim.flows(); ++i)
    for (auto [at, d] : sim.flow(i).arrivals)
      owd.emplace_back((static_cast<double>(at) - quic::QuicLinkSimPair::Us(start)) / 1e6, d / 1000.0);
  const linksim::DirectionStats ls = sim.link().Stats(0);
  for (size_t i = 0; i < sim.flows(); ++i) {
    const quic::QuicConnectionStats& st = sim.connection(i)->GetStats();
    r.lost_declared += static_cast<double>(st.packets_lost);
    if (sim.flows() > 1) {
      const double mean = static_cast<double>(goodput()) / sim.flows();
      r.share_min = std::min(r.share_min, sim.flow(i).bytes_received / mean);
    }
    r.spurious += static_cast<double>(st.packets_spuriously_retransmitted);
  }
  Finish(s, &r, owd, (ls.bytes_delivered - link_at_measure) * 8.0, (goodput() - goodput_at_measure) * 8.0, ls.sent,
         ls.lost + ls.queue_drops);
  const uint64_t window_sent = ls.sent - stats_at_measure.sent;
  if (window_sent != 0) {
    r.window_loss_pct = 100.0 *
                        static_cast<double>((ls.lost + ls.queue_drops) - (stats_at_measure.lost + stats_at_measure.queue_drops)) /
                        static_cast<double>(window_sent);
  }
  return r;
}

}  // namespace ccbench
