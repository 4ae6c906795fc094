// Uses network-bexil the way an application does: its public headers and
// the shared library, nothing else.  Prints what it saw, one item a line.
#include <cstdio>
#include <sstream>
#include <string>

#include "bexil/bexil.h"

namespace {

int g_sink_lines = 0;
std::string g_last;
void Sink(bexil::OmnivexLogLevel, const char*, int, size_t start, const char* text, size_t length) {
  ++g_sink_lines;
  g_last.assign(text + start, length - start);
}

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
  bexil::TransConfig config;
  const uint32_t tags[] = {bexil::TransConfig::MakeTransTag('R', 'A', 'C', 'K'),
                           bexil::TransConfig::MakeTransTag('M', 'T', 'U', 'H')};
  config.SetConnectionOptions(tags, 2);
  config.SetKeepAliveTime(12);
  size_t n = 0;
  config.GetConnectionOptions(&n);
  std::printf("options %zu\n", n);
  std::ostringstream dump;
  dump << config;
  std::printf("dump %s\n", dump.str().c_str());
  std::printf("sink lines %d\n", g_sink_lines);
  std::printf("last %s", g_last.c_str());
  return 0;
}
