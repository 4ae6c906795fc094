/*
 * Gathers facts about a macOS host from krx_macos, libc calls, environment variables and short
 * shell pipelines. Failures mostly come back as plain values such as an empty string, 0 or false,
 * so a load of 0 can mean an idle machine or a failed query. The C exports forward to the class
 * methods and pass text through CopyOut. NextCpuUsage keeps its last sample in lastTotal and
 * lastActive, so its calls must not overlap.
 */
#include "HHostFacts.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KrxMacHost.h"
#include "zorvic.h"

extern char** environ;

namespace {

constexpr int kFailure = -10000;
constexpr size_t kCommandBufferSize = 4096;
constexpr uint32_t kExecutablePathSize = 260;

// First output line of a fixed shell command line, without its line break.
std::string CallSystemCommand(const char* commandLine) {
  // The text is run by a shell, so only constant command lines belong here. At most 1023
  // characters of the first line are kept, and an empty result stands for a failed start as well
  // as for no output.
  FILE* pipe = popen(commandLine, "r");
  if (pipe == nullptr) return std::string();
  char line[1024];
  std::string result;
  if (fgets(line, sizeof line, pipe) != nullptr) {
    result = line;
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  }
  pclose(pipe);
  return result;
}

bool ExecutablePath(std::string* path) {
  char buf[kExecutablePathSize];
  uint32_t size = sizeof buf;
  if (krx_macos::ExecutablePath(buf, &size) != 0) return false;
  *path = buf;
  return true;
}

bool CopyOut(const std::string& text, char* buffer, unsigned int size) {
  // Testing size first keeps size - 1 from wrapping around at 0. A size of 4 takes texts of 1 to 3
  // characters.
  if (buffer == nullptr || size < 2 || text.empty() || text.size() > size - 1) return false;
  return strcpy_s(buffer, size, text.c_str()) == ZORVIC_OK;
}

// Processor sample of the previous call.
uint64_t lastTotal = 0;
// Busy share of the same sample; both values must be replaced together, and a lastTotal of 0 means
// that there is no sample yet.
uint64_t lastActive = 0;

std::vector<std::string> SplitDots(const char* s, int parts) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = s; *p != 0 && static_cast<int>(out.size()) < parts; ++p) {
    if (*p == '.') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (static_cast<int>(out.size()) < parts) out.push_back(cur);
  return out;
}

}  // namespace

// ---- HHostFacts ----

int HHostFacts::GetProcessId() { return static_cast<int>(getpid()); }

// Keeps only the low 32 bits of the thread id, so the result can be negative.
int HHostFacts::GetThreadId() { return static_cast<int>(static_cast<uint32_t>(krx_macos::ThreadId())); }

// Compares text, so a command that fails counts as not 64-bit.
bool HHostFacts::Is64BitsSystem() { return CallSystemCommand("getconf LONG_BIT") == "64"; }

std::string HHostFacts::GetSystemName() {
  return CallSystemCommand(
      "sw_vers | grep ProductName | awk -F: '{print $2}' | sed 's/^[[:blank:]]*//g'");
}

std::string HHostFacts::GetSystemVersion() {
  return CallSystemCommand(
      "sw_vers | grep ProductVersion | awk -F: '{print $2}' | sed 's/^[[:blank:]]*//g'");
}

std::string HHostFacts::GetSystemPrettyName() { return std::string(); }

std::string HHostFacts::GetSystemHostname() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return std::string(u.nodename);
}

std::string HHostFacts::GetSystemHostnameNotFull() { return "nosupport"; }

std::string HHostFacts::GetCurrentProcessName() {
  std::string path;
  if (!ExecutablePath(&path)) return std::string();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(slash + 1);
}

std::string HHostFacts::GetCurrentProcessDirectory() {
  std::string path;
  if (!ExecutablePath(&path)) return std::string();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // Keeps the trailing slash, so that a file name can be appended directly: /a/b/app gives /a/b/.
  return path.substr(0, slash + 1);
}

int HHostFacts::GetCurrentTerminalId() {
  const char* text = getenv("KRX_SESSION_ID");
  if (text == nullptr) return -1;
  // strtol gives 0 for text that does not start with a number, so such a value yields id 0,
  // whereas a missing variable or a negative number yields -1.
  long value = strtol(text, nullptr, 10);
  if (value < 0) return -1;
  return static_cast<int>(static_cast<uint32_t>(value));
}

int HHostFacts::HGetCurrentTerminalId() { return GetCurrentTerminalId(); }

std::string HHostFacts::GetMetricsConfigPath() {
  const char* home = getenv("HOME");
  if (home == nullptr) return std::string();
  return std::string(home) + "/.local/share/data/Orvane/Nimbrel/" + "MetricsConfig.ini";
}

bool HHostFacts::IsWin8SlateMode() { return false; }
bool HHostFacts::IsWin10TabletMode() { return false; }
bool HHostFacts::IsUbuntuSoftClient() { return false; }

// ---- HPerfMon ----

double HPerfMon::NextCpuUsage() {
  unsigned count = 0;
  uint32_t* ticks = nullptr;
  if (krx_macos::HostProcessorLoad(&count, &ticks) != 0) return 0;
  uint64_t user = 0, system = 0, idle = 0, nice = 0;
  for (unsigned i = 0; i < count; ++i) {
    // The counters lie in one flat array with CPU_STATE_MAX values for each processor.
    const uint32_t* cpu = ticks + i * krx_macos::CPU_STATE_MAX;
    user += cpu[krx_macos::CPU_STATE_USER];
    system += cpu[krx_macos::CPU_STATE_SYSTEM];
    idle += cpu[krx_macos::CPU_STATE_IDLE];
    nice += cpu[krx_macos::CPU_STATE_NICE];
  }
  uint64_t busy = user + system + nice;
  uint64_t total = busy + idle;
  double result = 0;
  // The counters are running totals, so only the difference between two samples tells the load:
  // going from total 1000, busy 300 to total 1200, busy 350 gives 50 / 200 = 0.25. The first call,
  // and one without new ticks, gives 0.
  if (lastTotal != 0 && total > lastTotal) {
    result = static_cast<double>(busy - lastActive) / static_cast<double>(total - lastTotal);
  }
  lastTotal = total;
  lastActive = busy;
  krx_macos::ReleaseProcessorLoad(ticks);
  return result > 1 ? 1 : result;
}

double HPerfMon::MemoryUsage() {
  uint64_t pageSize = 0, memSize = 0, freePages = 0;
  size_t len = sizeof pageSize;
  // The page size is asked for as "vm.pagesize"; the trailing dot of an older
  // spelling made the query fail and the result always 0.
  if (krx_macos::SysctlByName("vm.pagesize", &pageSize, &len) != 0) return 0;
  // len is passed by pointer, so it is set again before each query instead of relying on what the
  // last one left in it.
  len = sizeof memSize;
  if (krx_macos::SysctlByName("hw.memsize", &memSize, &len) != 0) return 0;
  len = sizeof freePages;
  if (krx_macos::SysctlByName("vm.page_free_count", &freePages, &len) != 0) return 0;
  if (memSize == 0) return 0;
  // With 4096-byte pages, 1048576 free pages are 4 GiB; on a 16 GiB machine that gives 0.75.
  double used = 1.0 - static_cast<double>(pageSize) * static_cast<double>(freePages) /
                          static_cast<double>(memSize);
  if (used < 0) return 0;
  if (used > 1) return 1;
  return used;
}

uint64_t HPerfMon::GetMemorySize() {
  uint64_t memSize = 0;
  size_t len = sizeof memSize;
  if (krx_macos::SysctlByName("hw.memsize", &memSize, &len) != 0) return 0;
  return memSize;
}

double HPerfMon::SystemDiskUsage() {
  uint64_t total = 0, freeBlocks = 0;
  if (krx_macos::FileSystemBlocks("/", &total, &freeBlocks) != 0 || total == 0) return 0;
  // Capping the free blocks at total keeps the unsigned subtraction from wrapping around to a huge
  // number.
  double used = static_cast<double>(total - (freeBlocks > total ? total : freeBlocks)) /
                static_cast<double>(total);
  return used > 1 ? 1 : used;
}

int HPerfMon::EnumAllProcesses(std::list<HProcInfo>& processes) {
  // Old entries are dropped despite the failure result, so a caller that ignores it does not walk
  // a stale list.
  processes.clear();
  return kFailure;
}

// ---- HSysControl ----

bool HSysControl::Reboot(bool force) {
  krx_macos::Sync();
  // Without force, process 1 must first accept a SIGTERM, and if that fails no reboot is
  // requested. With force this step is skipped.
  if (!force && krx_macos::Kill(1, SIGTERM) != 0) return false;
  return krx_macos::Reboot(krx_macos::MAC_RB_AUTOBOOT) == 0;
}

bool HSysControl::Shutdown(bool) { return false; }

// ---- HSessionManager ----

int HSessionManager::GetSessionId(const std::string&, int&) { return 0; }
int HSessionManager::GetAllSessions(std::list<int>&) { return 0; }
int HSessionManager::GetSessionState(int, int&) { return 0; }
int HSessionManager::DisconnectSession(int, bool) { return 0; }
int HSessionManager::LogoffSession(int, bool) { return 0; }

// ---- HKrxUtils ----

bool HKrxUtils::IsSbc() {
  std::string path = krx_macos::RootPath("/etc/krxserver/KRXServer.cfg.txt");
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::string line;
  bool sbc = false;
  int c;
  auto check = [&]() {
    size_t at = line.find("ServiceType=");
    if (at != std::string::npos && line.find("SBC", at + strlen("ServiceType=")) != std::string::npos) sbc = true;
  };
  // Reading by character puts no limit on the line length, and the loop stops at the first match.
  while (!sbc && (c = fgetc(f)) != EOF) {
    if (c == '\n') {
      check();
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // The last line may end without a line break, in which case the loop has not checked it.
  if (!sbc) check();
  fclose(f);
  return sbc;
}

bool HKrxUtils::IsAppMode() { return false; }

bool HKrxUtils::MatchIpByPrefix(const char* a, const char* b, int octets) {
  if (a == nullptr || b == nullptr || octets <= 0) return false;
  // Whole dotted parts are compared, so "10.20" and "10.2" never agree.
  return SplitDots(a, octets) == SplitDots(b, octets);
}

// Runs the program directly, without a shell: the text is split at spaces, so quotes, pipes and
// wildcards reach the program as ordinary characters.
bool HKrxUtils::ExecuteSystemCmd(char* command, const char* mode, std::string& output) {
  if (command == nullptr || mode == nullptr) return false;
  bool reading = strcmp(mode, "r") == 0;
  if (!reading && strcmp(mode, "w") != 0) return false;
  if (strstr(command, "ping") != nullptr) {
    // Without a count ping runs until it is interrupted, and the read loop below would not end. If
    // the addition does not fit, nothing is run.
    if (strcat_s(command, kCommandBufferSize, " -c 4") != ZORVIC_OK) return false;
  }

  std::vector<std::string> words;
  std::string cur;
  for (const char* p = command; *p != 0; ++p) {
    if (*p == ' ') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) words.push_back(cur);
  if (words.empty()) return false;
  std::vector<char*> argv;
  // argv points into words, so words must not be changed before the spawn.
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copy made by dup2 does not
  // carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  int parentEnd = reading ? fds[0] : fds[1];
  int childEnd = reading ? fds[1] : fds[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childEnd, reading ? STDOUT_FILENO : STDIN_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the child's end: while a writing end is open anywhere, the
  // read below does not reach end of file.
  close(childEnd);
  if (rc != 0) {
    close(parentEnd);
    return false;
  }
  output.clear();
  if (reading) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(parentEnd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  // In "w" mode nothing has been written, so the child finds its standard input at end of file.
  close(parentEnd);
  int status = 0;
  // Any error but EINTR ends the wait, such as ECHILD when children are reaped automatically. The
  // status is not evaluated: true means that the program was started, not that it succeeded.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// ---- plain exports ----

extern "C" {
int HGetProcessId() { return HHostFacts::GetProcessId(); }
int HGetThreadId() { return HHostFacts::GetThreadId(); }
bool HIs64BitsSystem() { return HHostFacts::Is64BitsSystem(); }
bool HGetSystemName(char* buffer, unsigned int size) {
  return CopyOut(HHostFacts::GetSystemName(), buffer, size);
}
bool HGetSystemVersion(char* buffer, unsigned int size) {
  return CopyOut(HHostFacts::GetSystemVersion(), buffer, size);
}
bool HGetSystemHostname(char* buffer, unsigned int size) {
  return CopyOut(HHostFacts::GetSystemHostname(), buffer, size);
}
bool HGetCurrentProcessName(char* buffer, unsigned int size) {
  return CopyOut(HHostFacts::GetCurrentProcessName(), buffer, size);
}
// The class name is essential in these four: an unqualified call would make the function call
// itself.
double NextCpuUsage() { return HPerfMon::NextCpuUsage(); }
double MemoryUsage() { return HPerfMon::MemoryUsage(); }
double SystemDiskUsage() { return HPerfMon::SystemDiskUsage(); }
uint64_t GetMemorySize() { return HPerfMon::GetMemorySize(); }
// This and the next two return 0 without looking at the host.
int IsContained() { return 0; }
int HGetSbcType() { return 0; }
int HGetServerType() { return 0; }
}
