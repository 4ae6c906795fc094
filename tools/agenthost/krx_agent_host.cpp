// krx_agent_host pass|wait|timer
//
// Drives the update engine as the desktop agent's host service does: starts
// the engine for the agent, then runs the agent's pass, the auto-manual wait
// or the install timer, and exits with the low byte of the result. The fixed
// system commands (reboot among them) are only noted, never run: each goes as
// one line to the file named by KRX_AGENT_HOST_RECORD, when set.
// KRX_AGENT_HOST_TIME_SCALE=N (tests) runs the engine's pauses longer than a
// second N times faster; its one-second polls for the dialog and the desktop
// state keep their length, so a slow dialog still has its full time to answer.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "HZenoSeams.h"

#include "HZenoUpdate.h"
#include "KrxMacHost.h"

namespace {

void Note(const std::string& line) {
  const char* path = std::getenv("KRX_AGENT_HOST_RECORD");
  if (!path || !*path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void NoteSync() { Note("sync"); }
int RealKill(pid_t pid, int sig) { return ::kill(pid, sig); }
int NoteReboot(int howto) {
  Note("reboot(" + std::to_string(howto) + ")");
  return 0;
}
int NoteCommand(const char* const* argv) {
  std::string line;
  for (const char* const* a = argv; a && *a; ++a) line += (line.empty() ? "" : " ") + std::string(*a);
  Note(line);
  return 0;
}

const krx_macos::SystemControl kNoted = {NoteSync, RealKill, NoteReboot, NoteCommand};

int g_timeScale = 1;
int64_t RealNow() { return static_cast<int64_t>(std::time(nullptr)); }
void ScaledSleep(int ms) {
  if (ms > 1000) ms /= g_timeScale;
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
const zeno::ClockHooks kScaled = {RealNow, ScaledSleep};

void UseTimeScale() {
  const char* scale = std::getenv("KRX_AGENT_HOST_TIME_SCALE");
  if (!scale || !*scale) return;
  int n = std::atoi(scale);
  if (n <= 1) return;
  g_timeScale = n;
  zeno::SetClockHooks(&kScaled);
}

int Usage() {
  std::fprintf(stderr, "usage: krx_agent_host pass|wait|timer\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  std::string what = argv[1];
  if (what != "pass" && what != "wait" && what != "timer") return Usage();
  krx_macos::SetSystemControl(&kNoted);
  UseTimeScale();
  HZenoUpdate* engine = HZenoUpdate::GetInstance();
  engine->InitServerUpdater();
  int result = 0;
  if (what == "pass") {
    result = engine->StartUpdateLinuxServerTask();
  } else if (what == "wait") {
    engine->UpdateControlMode();
    engine->AutoManualWaitTask();
  } else {
    engine->ReadVersionInfo();
    engine->TimerTask();
  }
  std::printf("result %d\n", result);
  return result & 0xff;
}
