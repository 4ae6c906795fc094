// What the two halves of bench_quiche_stream share: the lossy run's result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "linksim.h"

namespace streambench {

// One 10 MB transfer on the simulated lossy link.
struct LossyResult {
  bool ok = false;
  double virt_s = 0;    // virtual seconds to the last byte
  double retx_pct = 0;  // bytes sent again, in % of the data
  double spurious = 0;  // packets declared lost that arrived; -1: not counted
};

constexpr uint64_t kLossySeed = 5;
constexpr size_t kLossyBytes = 10 * 1000 * 1000;

// The lsquic kit's run (its headers stay in their own file), and the link
// both kits run on.
LossyResult RunLsquicLossy(bool bbr);
linksim::DirectionParams LossyLink();

}  // namespace streambench
