// The lsquic kit's half of bench_quiche_cc: the same bulk DATAGRAM run
// through kit_test::Pair on the same link and seed.
#include <cstring>

#include "cc_bench.h"
#include "kit_harness.h"
#include "lsquic_full_conn_ietf.h"

namespace ccbench {

Result RunLsquic(const Scenario& s, unsigned cc_algo) {
  Result r;
  lsquic_engine_settings settings = kit_test::default_settings();
  settings.es_cc_algo = cc_algo;
  settings.es_delayed_acks = 1;
  settings.es_base_plpmtu = 1452;  // the packet size of our kit: the same payload fits
  linksim::DirectionParams fwd = Forward(s);
  kit_test::Pair p(kit_test::Pair::CLIENT_SERVER, settings, fwd, Reverse(s), kSeed);
  p.a.keep_trace = p.b.keep_trace = false;
  const uint64_t start = p.link.Now();
  uint64_t seq = 0, received_bytes = 0, link_at_measure = 0, goodput_at_measure = 0, last_link = 0;
  std::vector<std::pair<double, double>> owd;
  double next_sample = kStepS;
  bool measured = false;
  auto top_up = [&] {
    // A short queue: the stamp is taken when queued, so the wait here counts
    // as delay.
    while (p.a.dg_out.size() < 4) {
      std::string d(kPayload, 'd');
      const uint64_t now = p.link.Now();
      std::memcpy(d.data(), &now, 8);
      std::memcpy(d.data() + 8, &seq, 8);
      ++seq;
      p.a.QueueDatagram(d);
    }
  };
  top_up();
  bool done = false;
  int idle_chunks = 0;
  while (!done && idle_chunks < 3) {
    // One sample interval per call: the driver's step budget is per call.
    const bool moved = p.RunUntil(
        [&] {
          top_up();
          const uint64_t now = p.link.Now();
          for (const std::string& d : p.b.dg_in) {
            uint64_t sent;
            std::memcpy(&sent, d.data(), 8);
            received_bytes += d.size();
            owd.emplace_back((now - start) / 1e6, (now - sent) / 1000.0);
          }
          p.b.dg_in.clear();
          p.b.dg_in_info.clear();
          const double t = (now - start) / 1e6;
          if (!measured && t >= s.measure_from_s) {
            measured = true;
            link_at_measure = p.link.Stats(0).bytes_delivered;
            goodput_at_measure = received_bytes;
          }
          bool sampled = false;
          while (t >= next_sample) {
            const uint64_t link = p.link.Stats(0).bytes_delivered;
            r.trace.push_back({next_sample, (link - last_link) * 8 / kStepS / 1e6, CapacityAt(s, next_sample - kStepS), 0, 0, 0});
            last_link = link;
            next_sample += kStepS;
            sampled = true;
          }
          if (t >= s.duration_s) done = true;
          return done || sampled;
        },
        static_cast<uint64_t>(kStepS * 2e6));
    idle_chunks = moved ? 0 : idle_chunks + 1;
  }
  const linksim::DirectionStats ls = p.link.Stats(0);
  if (p.a.conn) {
    const auto* c = reinterpret_cast<const ietf_full_conn*>(p.a.conn);
    r.lost_declared = static_cast<double>(c->ifc_send_ctl.sc_stats.n_lost);
  }
  r.spurious = -1;  // the lsquic kit does not count them
  Finish(s, &r, owd, (ls.bytes_delivered - link_at_measure) * 8.0, (received_bytes - goodput_at_measure) * 8.0,
         ls.sent, ls.lost + ls.queue_drops);
  return r;
}


}  // namespace ccbench
