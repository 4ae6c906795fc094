// What the engine takes from its surroundings: time, the roots of its paths,
// its installation directory and outside programs. Tests replace each of them.
#ifndef HZENO_SEAMS_H
#define HZENO_SEAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "HZenoExport.h"

namespace zeno {

// Seconds since the epoch and a sleep, by default the wall clock and a real
// sleep. Tests install virtual time so that long waits pass at once.
struct ClockHooks {
  int64_t (*nowSeconds)();
  void (*sleepMs)(int ms);
};
HZENO_API void SetClockHooks(const ClockHooks* hooks);  // null restores the real ones
int64_t NowSeconds();
void SleepMs(int ms);

// $HOME + rel (rel begins with "/").
std::string HomePath(const std::string& rel);
// An absolute system path under KRX_ROOT.
std::string SystemPath(const std::string& absolute);

// The running tool's own directory; library tests set another one.
std::string InstallDir();
void SetInstallDirForTest(const std::string& dir);  // empty restores

// Free space in MB that the disk checks see instead of the file system's;
// -1 (the default) uses the file system.
void SetFreeSpaceMbForTest(int mb);
int FreeSpaceMbForTest();

// Runs a program found through PATH with the argument vector (no shell) and
// collects its standard output. Gives the exit status, or -1 when it could not
// be started or did not exit normally.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace zeno

#endif
