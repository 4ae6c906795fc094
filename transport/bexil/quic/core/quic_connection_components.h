// The redundancy policy component of the connection: redundant ACKs
// ("RACK", levels "ARC1".."ARC5") and redundant initial packets ("RIPT",
// levels "IRC1".."IRC5").
#pragma once

#include <cstdint>
#include <unordered_map>

#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_types.h"

namespace quic {

struct RedundancyPolicy {
  Perspective perspective;
  QuicConnectionStats* stats;
  std::unordered_map<QuicTag, uint32_t> levels;  // "RACK", "RIPT"
  bool accept_rack = false;
  bool accept_ript = false;
};

// Registry slot functions: hook 0 slot 0, hook 1 slots 1, 2, 3.
RedundancyPolicy* CreateRedundancyPolicy(Perspective perspective, QuicConnectionStats* stats);
void SetServerAcceptFlag(RedundancyPolicy* policy, int index, bool on);
uint32_t GetRedundancyCount(RedundancyPolicy* policy, QuicTag tag);
void ApplyRedundancyOptions(RedundancyPolicy* policy, const QuicConfig& config);

using CreateRedundancyPolicyFn = RedundancyPolicy* (*)(Perspective, QuicConnectionStats*);
using SetServerAcceptFlagFn = void (*)(RedundancyPolicy*, int, bool);
using GetRedundancyCountFn = uint32_t (*)(RedundancyPolicy*, QuicTag);
using ApplyRedundancyOptionsFn = void (*)(RedundancyPolicy*, const QuicConfig&);

}  // namespace quic
