// The connection statistics as one JSON-like line.
#pragma once

#include <ostream>
#include <string>

#include "quic/core/quic_connection_stats.h"

namespace quic {

std::string ConnectionStatsToText(const QuicConnectionStats& s);
std::ostream& operator<<(std::ostream& os, const QuicConnectionStats& s);
// One item: numbers and booleans bare, anything else quoted; ", " follows
// unless it is the last.
void AppendStatsItem(std::ostream& os, const char* name, const std::string& value, bool last);

}  // namespace quic
