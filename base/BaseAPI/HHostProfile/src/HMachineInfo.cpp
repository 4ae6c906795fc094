/*
 * Collects memory, CPU, descriptor and thread figures from /proc text or from the output of small
 * commands, and turns that text into numbers through StringToInt32. CPU load needs two snapshots:
 * the caller takes one before and one after an interval and passes both to a percentage method,
 * which works on the differences. Failures come back as 0, -1 or kFailure depending on the method,
 * so a caller has to know which convention applies.
 */
#include "HMachineInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "HHostProfileInternal.h"
#include "HJournal.h"
#include "KrxMacHost.h"

extern char** environ;

namespace {

constexpr int kFailure = -10000;

#define MLOG(...) HJLOG(HLOG_ERROR, __VA_ARGS__)

int64_t Sum(const CpuTickInfo& t) { return t.user + t.nice + t.system + t.idle; }
int64_t Sum(const CpuProcessTickInfo& t) { return t.utime + t.stime + t.cutime + t.cstime; }
int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// First output line of a fixed shell command line, through StringToInt32.
int ShellLineToInt(const std::string& commandLine) {
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (pipe == nullptr) {
    MLOG("exec [%s] failed", commandLine.c_str());
    return 0;
  }
  char line[1024];
  bool got = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!got) {
    MLOG("read from FILE fd failed, cmd=[%s]", commandLine.c_str());
    return 0;
  }
  return HMachineInfo::StringToInt32(line);
}

}  // namespace

int ParseMemInfo(FILE* file, const char* name, int nameLength) {
  if (file == nullptr) {
    MLOG("%s fd is null.", "ParseMemInfo");
    return -1;
  }
  int lineNo = 1;
  char line[512];
  // Reading goes on from the stream's current position and stops after the matching line, so
  // several names must be asked for in the order they stand in the file.
  while (!feof(file)) {
    if (fgets(line, sizeof line, file) == nullptr) {
      MLOG("fgets failed in %d line.", lineNo);
      return -1;
    }
    char* save = nullptr;
    char* head = strtok_r(line, ":", &save);
    if (head == nullptr) {
      MLOG("strtok_r %s failed.", line);
      return -1;
    }
    if (strncmp(head, name, static_cast<size_t>(nameLength)) != 0) {
      lineNo++;
      continue;
    }
    // For "MemTotal:  16384 kB" the first cut left "MemTotal", and this one skips the blanks and
    // yields "16384".
    char* value = strtok_r(nullptr, " \t\r\n", &save);
    if (value == nullptr) {
      MLOG("strtok_r %s failed.", save != nullptr ? save : "");
      return -1;
    }
    return HMachineInfo::StringToInt32(value);
  }
  return -1;
}

// Field n (from 1) of a text whose fields are separated by single blanks; 0 when absent.
int GetNNums(int n, const char* text) {
  // The added blank puts a separator before field 1 too. For n = 2 and "10 20 30" the text becomes
  // " 10 20 30", the blanks found are at 0 and 3, the next is at 6, and the field between is "20".
  std::string s = std::string(" ") + text;
  size_t start = std::string::npos;
  size_t pos = 0;
  for (int i = 0; i < n; ++i) {
    pos = s.find(' ', i == 0 ? 0 : pos + 1);
    if (pos == std::string::npos) return 0;
    start = pos;
  }
  size_t end = s.find(' ', start + 1);
  std::string field = s.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  return HMachineInfo::StringToInt32(field);
}

int HMachineInfo::StringToInt32(const std::string& text) {
  try {
    // stoi skips leading blanks and stops at the first character that does not belong to the
    // number, so "42\n" gives 42 and "3.7" gives 3. Text without a number or beyond the int range
    // is logged and becomes 0.
    return std::stoi(text);
  } catch (const std::invalid_argument& e) {
    MLOG("invalid %s, %s", text.c_str(), e.what());
  } catch (const std::out_of_range& e) {
    MLOG("out of range %s, %s", text.c_str(), e.what());
  }
  return 0;
}

int HMachineInfo::GetMemUsedPercent() {
  FILE* f = fopen(krx_macos::ProcPath("meminfo").c_str(), "r");
  if (f == nullptr) {
    MLOG("open /proc/meminfo failed for: %s", strerror(errno));
    return 0;
  }
  long total = ParseMemInfo(f, "MemTotal", 8);
  long available = ParseMemInfo(f, "MemAvailable", 12);
  fclose(f);
  if (total == -1 || available == -1) {
    MLOG("total : %ld, available: %ld", total, available);
    return 0;
  }
  if (total == 0) {
    MLOG("MemTotal is 0");
    return 0;
  }
  // The unit cancels out: a total of 16000 with 4000 available gives 12000 * 100 / 16000 = 75.
  return static_cast<int>((total - available) * 100 / total);
}

int HMachineInfo::GetCurrentProcessMemUsedPercent() {
  std::string cmd = "top -b -n 2 -d 0.2 -p " + std::to_string(getpid()) +
                    " | tail -1 | awk '{print $10}'";
  return ShellLineToInt(cmd);
}

int HMachineInfo::GetCpuTick(CpuTickInfo&) { return kFailure; }

int HMachineInfo::GetCpuTick(long&, long&, long&, long&) { return kFailure; }

int HMachineInfo::GetCpuUsedPercent(int) {
  MLOG("Get cpu tick failed");
  return kFailure;
}

int HMachineInfo::GetCpuUsedPercent(const CpuTickInfo& before, const CpuTickInfo& after) {
  int64_t idle = after.idle - before.idle;
  int64_t total = idle + (after.user + after.nice + after.system) -
                  (before.user + before.nice + before.system);
  // Equal snapshots would divide by zero. With 60 idle ticks out of 100 elapsed the result is 100
  // - 60 = 40.
  if (total == 0) return 0;
  return static_cast<int>(100 - Abs(idle) * 100 / Abs(total));
}

int HMachineInfo::GetCurrentProcessCpuTick(CpuProcessTickInfo& ticks) {
  std::string path = krx_macos::ProcPath(std::to_string(getpid()) + "/stat");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    MLOG("can not open file %s, errno=%d", path.c_str(), errno);
    return kFailure;
  }
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  if (n <= 0) {
    MLOG("read file error, ret: %d", static_cast<int>(n));
    close(fd);
    return kFailure;
  }
  close(fd);
  text[n] = 0;
  // The command name (field 2) may hold blanks and parentheses: count the
  // fields from after its last ")", where field 3 begins.
  const char* rest = strrchr(text, ')');
  rest = rest == nullptr ? text : rest + 1;
  if (*rest == ' ') rest++;
  // rest begins with field 3 of the line, so field 14 is its field 12; the subtraction keeps the
  // numbering of the whole line visible.
  ticks.utime = GetNNums(14 - 2, rest);
  ticks.stime = GetNNums(15 - 2, rest);
  ticks.cutime = GetNNums(16 - 2, rest);
  ticks.cstime = GetNNums(17 - 2, rest);
  return 0;
}

int HMachineInfo::GetCurrentProcessCpuUsagePercentage(const CpuTickInfo& before, const CpuTickInfo& after,
                                                      const CpuProcessTickInfo& procBefore,
                                                      const CpuProcessTickInfo& procAfter) {
  int64_t machine = Abs(Sum(after) - Sum(before));
  if (machine == 0) return 0;
  return static_cast<int>(Abs(Sum(procAfter) - Sum(procBefore)) * 100 / machine);
}

int HMachineInfo::GetProcessPid(const std::string& name) {
  std::string commandLine = "pidof " + name;
  int fds[2];
  // pidof is started directly with name as a single argument, so no shell interprets it;
  // commandLine serves only the log. Both pipe ends close on exec, and the child keeps just the
  // copy that dup2 places on its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    MLOG("exec [%s] failed", commandLine.c_str());
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string program = "pidof";
  std::string arg = name;
  char* argv[] = {&program[0], &arg[0], nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "pidof", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, otherwise fgets would never see the end of
  // the stream when pidof prints nothing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    MLOG("exec [%s] failed", commandLine.c_str());
    return 0;
  }
  FILE* out = fdopen(fds[0], "r");
  char line[1024];
  bool got = out != nullptr && fgets(line, sizeof line, out) != nullptr;
  if (out != nullptr) {
    fclose(out);
  } else {
    close(fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got) {
    MLOG("read from FILE fd failed, cmd=[%s]", commandLine.c_str());
    return -1;
  }
  // pidof may list several ids on one line; only the first is converted, so "812 640" gives 812.
  return StringToInt32(line);
}

int HMachineInfo::GetPidFdNums(int pid) {
  // For a pid without a /proc entry ls prints no names, wc counts none and the result is 0.
  return ShellLineToInt("ls /proc/" + std::to_string(pid) + "/fd | wc -l");
}

int HMachineInfo::GetFdNums() { return GetPidFdNums(getpid()); }

int HMachineInfo::GetPidThreadNums(int pid) {
  return ShellLineToInt("ls /proc/" + std::to_string(pid) + "/task | wc -l");
}

int HMachineInfo::GetThreadNums() { return GetPidThreadNums(getpid()); }
