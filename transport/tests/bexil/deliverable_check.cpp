// Uses network-bexil the way an application does: its public headers and
// the shared library, nothing else.  Prints what it saw, one item a line.
#include <cstdio>
#include <string>

#include "bexil/bexil.h"

namespace {

int g_sink_lines = 0;
void Sink(bexil::OmnivexLogLevel, const char*, int, size_t, const char*, size_t) { ++g_sink_lines; }

}  // namespace

int main() {
  bexil::OmnivexSetLoggingCallback(&Sink);
  bexil::OmnivexSetLogLevel(bexil::OMNIVEX_LOG_INFO);
  bexil::HostTopology host("127.0.0.1", 9, 4433);
  std::printf("host %s %d\n", host.Address(), host.Port());
  bexil::OmnivexSessionStats stats;
  stats.words[bexil::OmnivexSessionStats::kBytesSent] = 42;
  bexil::OmnivexSessionStats copy(stats);
  std::printf("stats %lld\n", static_cast<long long>(copy.words[bexil::OmnivexSessionStats::kBytesSent]));
  std::printf("sink lines %d\n", g_sink_lines);
  return 0;
}
