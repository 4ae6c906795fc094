#include "quic/core/congestion_control/send_hold.h"

namespace quic {

bool SendHoldState::CanSend(uint64_t bytes_in_flight, uint64_t window, uint64_t bdp_with_gain) {
  // Bytes of the block still on their way: keep it moving.
  if (block_outstanding_ != 0) return true;
  if (block_fully_sent_) return bytes_in_flight < bdp_with_gain;
  if (block_complete_) raised_ = false;
  return bytes_in_flight < window;
}

}  // namespace quic
