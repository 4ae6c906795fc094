/*
 * Stamps when a controller enters and leaves slow start and drain by sampling its state at each
 * call.
 */
#include "quic/core/congestion_control/controller_phase_times.h"

namespace quic {
namespace {

// Each time is written once: the start on the first call in the phase, the end on the first call
// out of it after that. A later re-entry changes neither.
void Track(bool in_phase, QuicTime now, QuicTime* start, QuicTime* end) {
  if (in_phase && !start->IsInitialized()) *start = now;
  if (!in_phase && start->IsInitialized() && !end->IsInitialized()) *end = now;
}

}  // namespace

void RecordControllerPhaseTimes(const SendAlgorithmInterface& sender, QuicTime now, QuicConnectionStats* stats) {
  Track(sender.InSlowStart(), now, &stats->slowstart_start_time, &stats->slowstart_end_time);
  Track(sender.InDrain(), now, &stats->drain_start_time, &stats->drain_end_time);
}

}  // namespace quic
