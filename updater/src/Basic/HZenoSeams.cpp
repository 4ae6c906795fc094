/*
 * Stands between the engine and its surroundings: the clock, path roots, the installation
 * directory, free disk space and outside programs. The replaceable values live in process-wide
 * variables, atomic or behind a mutex, so a replacement is seen by all callers in the process.
 * RunProgram starts a child, drains its output through a pipe and then collects its exit status,
 * in that order.
 */
#include "HZenoSeams.h"

#include <fcntl.h>
#include <atomic>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "HHostFacts.h"
#include "KrxRoot.h"

extern char** environ;

namespace zeno {
namespace {

int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
void RealSleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
const ClockHooks kRealClock = {RealNow, RealSleep};
std::atomic<const ClockHooks*> g_clock{&kRealClock};

std::mutex g_installMutex;
std::string g_installDir;

}  // namespace

// The pointer itself is kept, so the hooks object must outlive its use. Null is swapped for the
// real clock, so the callers below can follow the pointer unchecked.
void SetClockHooks(const ClockHooks* hooks) { g_clock.store(hooks ? hooks : &kRealClock); }
int64_t NowSeconds() { return g_clock.load()->nowSeconds(); }
void SleepMs(int ms) { g_clock.load()->sleepMs(ms); }

std::string HomePath(const std::string& rel) {
  const char* home = std::getenv("HOME");
  // Without HOME the result is rel alone, a path from the root directory.
  return std::string(home ? home : "") + rel;
}

std::string SystemPath(const std::string& absolute) { return KrxSystemPath(absolute); }

std::string InstallDir() {
  {
    // The lock covers just the override, which is returned as a copy; the process directory is
    // looked up after the lock is released.
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (!g_installDir.empty()) return g_installDir;
  }
  return HHostFacts::GetCurrentProcessDirectory();
}

void SetInstallDirForTest(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_installMutex);
  g_installDir = dir;
}

namespace {
std::atomic<int> g_freeSpaceMb{-1};
}

void SetFreeSpaceMbForTest(int mb) { g_freeSpaceMb = mb; }

int FreeSpaceMbForTest() { return g_freeSpaceMb; }

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int fds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the started program; the dup2 copy on
  // standard output does not carry the flag and so survives.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the program has
  // been spawned.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // As long as the parent held this write end, the read loop below would not see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output is drained even when nobody wants it, and before waitpid: a child blocked on a full
    // pipe would not exit.
    if (output) output->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // posix_spawnp reports a missing program as exit status 127 from the child.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace zeno
