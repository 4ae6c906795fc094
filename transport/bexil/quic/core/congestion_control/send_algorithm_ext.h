// Records the system's controller operations carry: the progress of a
// tracked stream block and a rate guarantee.
#pragma once

#include <cstdint>

namespace quic {

// Progress of the oldest tracked block of a stream: outstanding (sent, not
// acknowledged) bytes, bytes sent, block length, bytes acknowledged;
// `fin`: the block ends the stream.
struct QuicStreamBlockState {
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t third = 0;
  uint64_t fourth = 0;
  bool fin = false;
};

// Keeps the pacing rate at least at `low_rate_mbps` while the delivered
// rate is low and losses stay below `loss_ratio_limit`.
struct QuicRateGuarantee {
  bool enabled = false;
  float loss_ratio_limit = 0.1f;
  float low_rate_mbps = 2.0f;
  float high_rate_mbps = 2.5f;
};

}  // namespace quic
