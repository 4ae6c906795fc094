// Uses network-bexil the way an application does: its public headers and
// the shared library, nothing else.  Prints what it saw, one item a line.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "bexil/bexil.h"

namespace {

int g_sink_lines = 0;
std::string g_last;
void Sink(bexil::OmnivexLogLevel, const char*, int, size_t start, const char* text, size_t length) {
  ++g_sink_lines;
  g_last.assign(text + start, length - start);
}

// Stops the loop at the first readable byte.
class PipeHandler : public bexil::OmnivexIoEventHandler {
 public:
  void OnIoEvent(int fd, unsigned int events) override {
    char c;
    if (read(fd, &c, 1) == 1) seen = static_cast<int>(events);
    bexil::OmnivexEngine::GetInstance()->StopEventLoop();
  }
  std::atomic<int> seen{0};
};

// The engine as an application drives it: registration codes, one dispatch,
// and the same again after Finalize and a new Initialize.
void UseEngine() {
  bexil::OmnivexEngine* engine = bexil::OmnivexEngine::GetInstance();
  int p[2];
  if (pipe(p) != 0) return;
  PipeHandler handler;
  for (int round = 0; round < 2; ++round) {
    const int init = engine->Initialize();
    const int add = engine->AddIoEvent(p[0], 1, &handler);
    const int again = engine->AddIoEvent(p[0], 1, &handler);
    const int negative = engine->AddIoEvent(-1, 1, &handler);
    const int unknown = engine->ModifyIoEvent(p[1], 1);
    std::printf("engine %d %d %d %d %d\n", init, add, again, negative, unknown);
    handler.seen = 0;
    std::thread loop([engine] { engine->StartEventLoop(); });
    if (write(p[1], "x", 1) != 1) return;
    loop.join();
    std::printf("dispatch %d\n", handler.seen.load());
    engine->Finalize();
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur <= 1024 && lim.rlim_max > 1024) {
    lim.rlim_cur = 1025;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (dup2(p[0], 1024) == 1024) {
    std::printf("fd 1024 %d\n", engine->AddIoEvent(1024, 1, &handler));
    close(1024);
  }
  close(p[0]);
  close(p[1]);
}

// Transporters as an application makes them: the refusals, then create,
// Initialize and destroy in a loop while the engine's own thread runs.
void UseTransporter() {
  bexil::OmnivexSetLoggingCallback(nullptr);
  {
    bexil::HostTopology none("", 0, 0);
    bexil::Transporter t(none, nullptr, bexil::kFlowType1, bexil::kQosTypeDefault);
    const int close = t.Close();
    const int init = t.Initialize();
    std::printf("transporter %d %d\n", close, init);
  }
  bexil::HostTopology host("127.0.0.1", 9, 9);
  {
    bexil::Transporter t(host, nullptr, bexil::kFlowType1, bexil::kQosTypeDefault);
    const int a = t.Initialize();
    const int b = t.Initialize();
    const int c = t.Close();
    const int d = t.Close();
    std::printf("transporter %d %d %d %d\n", a, b, c, d);
  }
  bexil::TransEventHandler quiet;
  int ok = 0;
  for (int i = 0; i < 200; ++i) {
    bexil::Transporter t(host, &quiet, bexil::kFlowType1, bexil::kQosTypeDefault);
    if (t.Initialize() == 0) ++ok;
  }
  std::printf("transporter loop %d\n", ok);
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
  UseEngine();
  UseTransporter();
  return 0;
}
