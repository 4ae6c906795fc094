// Start and end of a controller's slow start and drain, in the connection
// statistics, kept after every congestion event.
#pragma once

#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

void RecordControllerPhaseTimes(const SendAlgorithmInterface& sender, QuicTime now, QuicConnectionStats* stats);

}  // namespace quic
