// The lsquic kit's half: the shared 10 MB lossy transfer through
// kit_test::Pair, on the same link and seed as our kit's rows.
#include "lossy_transfer.h"
#include "stream_bench.h"

namespace streambench {

linksim::DirectionParams LossyLink() { return kit_test::lossy_link(); }

LossyResult RunLsquicLossy(bool bbr) {
  LossyResult r;
  // lsquic: 1 Cubic, 2 BBR.
  kit_test::Pair p(kit_test::Pair::CLIENT_SERVER, kit_test::lossy_transfer_settings(bbr ? 2 : 1),
                   kit_test::lossy_link(), kit_test::lossy_link(), kLossySeed);
  p.a.keep_trace = p.b.keep_trace = false;
  const std::string data = kit_test::bytes_of(kLossyBytes, 3);
  const uint64_t start = p.link.Now();
  lsquic_conn_make_stream(p.a.conn, 4, 0, 1);
  p.a.Write(4, data, true);
  if (!p.RunUntil([&] { return p.b.eof.count(4) > 0; }, 120000000)) return r;
  r.ok = p.b.rx[4] == data;
  r.virt_s = (p.link.Now() - start) / 1e6;
  const auto* c = reinterpret_cast<const ietf_full_conn*>(p.a.conn);
  r.retx_pct = 100.0 * static_cast<double>(c->ifc_send_ctl.sc_stats.bytes_retx) / static_cast<double>(data.size());
  r.spurious = -1;
  return r;
}

}  // namespace streambench
