// The installer: runs each package's preinstall, install and postinstall
// scripts through bash, keeps every step in the package's record and saves
// the status file before each run, so an interrupted update resumes there.
#include "UpdaterInstaller.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"

// Drives a list of packages to a final status. InstallPackage picks the order,
// InstallSinglePackage loops over one record until it is settled, and
// ExecuteInstallScriptAndSaveStatus counts, saves, runs and judges a single script. The
// VersionInfo record is the shared state: installScript names the next script, installTimes counts
// its runs, and the script* fields identify a live process group. Each script leads its own
// process group, so a timeout can end its children too, and SettleLeftRun must deal with a group
// left by an earlier pass before the script starts again. Status posts and saves go through the
// engine, which this code does not own.
extern char** environ;

namespace {

// These names are both file names in the script folder and the values of record.installScript, so
// they also mark how far a package has come.
const std::string kPreinstall = std::string("preinstall") + SCRIPT_END;
const std::string kInstall = std::string("install") + SCRIPT_END;
const std::string kPostinstall = std::string("postinstall") + SCRIPT_END;

// Pause between checks in every wait loop here, so an end or a deadline is noticed up to about 20
// ms late.
constexpr auto kPoll = std::chrono::milliseconds(20);
// Time the group gets between SIGTERM and SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);

bool IsScriptName(const std::string& name) { return name == kPreinstall || name == kInstall || name == kPostinstall; }

// bash through the search path, looked up before the fork: the child may only exec.
std::string FindBash() {
  const char* path = getenv("PATH");
  std::string list = path && *path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The test is <= so that a trailing empty entry is still visited: for "/usr/bin:" the second
  // round starts at 9, the length of the list, and yields an empty dir.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // An empty PATH entry means the current directory, as in the shell's own search.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/bash";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // An empty result is not reported here; the child sees it and exits with 101.
  return std::string();
}

enum class Wait { Ended, Deadline, Lost };

// Waits for pid until the deadline; Ended with its wait status, or Lost when
// it cannot be waited for (its status is then unknown, never a success).
Wait WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  for (;;) {
    // The status is checked before the clock, so a script that has already ended counts as Ended
    // even when the deadline has passed.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::Ended;
    if (r < 0 && errno != EINTR) return Wait::Lost;
    if (std::chrono::steady_clock::now() >= deadline) return Wait::Deadline;
    std::this_thread::sleep_for(kPoll);
  }
}

// Ends the script's whole group, background children included, and reaps the script.
void EndGroup(pid_t pid) {
  // Signals go to -pid, which reaches the whole group because the script was made its leader. The
  // grace lasts only while the script itself lives: once it is reaped, SIGKILL follows at once for
  // whatever is left.
  int status = 0;
  kill(-pid, SIGTERM);
  Wait ended = WaitUntil(pid, std::chrono::steady_clock::now() + kTermGrace, status);
  // Members that ignore SIGTERM or outlive the script go too.
  kill(-pid, SIGKILL);
  // Only after Deadline is there still a child to reap. Ended has already collected it, and after
  // Lost there is nothing that could be waited for.
  if (ended == Wait::Deadline)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace {

// Fields of /proc/<pid>/stat; false when the process is not there.
struct ProcStat {
  char state = 0;
  long pgrp = 0;
  // Start time in clock ticks since boot. Together with the process number it tells one process
  // from a later one that was given the same number.
  long long startTicks = -1;
};

bool ReadProcStat(const std::string& pid, ProcStat* out) {
  // Plain reads: a process that ends mid-read fails them with ESRCH.
  int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // After the name in parentheses: state (field 3), parent, group, and so on
  // to the start time (field 22).
  const char* close = strrchr(buf, ')');
  if (!close) return false;
  long parent = 0;
  int consumed = 0;
  // %n stores how many characters were read but is not counted in the result, hence 3 and not 4.
  if (sscanf(close + 1, " %c %ld %ld%n", &out->state, &parent, &out->pgrp, &consumed) != 3) return false;
  const char* p = close + 1 + consumed;
  // Fields 6 to 21 lie between the group and the start time.
  for (int field = 6; field <= 21; ++field) {
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  return sscanf(p, " %lld", &out->startTicks) == 1;
}

// Z is a zombie and X a dead process: both may still have an entry in /proc but run no more code.
bool Ended(char state) { return state == 'Z' || state == 'X'; }

std::string ReadLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Milliseconds since boot, on the same clock as a process's start time.
int64_t SinceBootMs() {
  double seconds = 0;
  // The first number is the uptime in seconds with a fraction, so 350.25 becomes 350250. A failed
  // read gives -1, which SettleLeftRun takes as an unknown age.
  if (sscanf(ReadLine("/proc/uptime").c_str(), "%lf", &seconds) != 1) return -1;
  return static_cast<int64_t>(seconds * 1000);
}

// The group's number still belongs to the recorded run: its leader is there
// (a zombie too holds the number) with the recorded start, or the leader is
// gone and members are left, which keep the number from being given out.
bool GroupIsTheRun(int group, int64_t startTicks) {
  ProcStat leader;
  if (ReadProcStat(std::to_string(group), &leader)) return leader.startTicks == startTicks;
  return IsProcessGroupAlive(group);
}

// The script itself (the group's leader, as recorded) still runs.
bool RunLeaderAlive(int group, int64_t startTicks) {
  // Unlike GroupIsTheRun, this is false for a zombie and for a group whose leader is gone, even if
  // background members go on.
  ProcStat leader;
  return ReadProcStat(std::to_string(group), &leader) && leader.pgrp == group && !Ended(leader.state) &&
         leader.startTicks == startTicks;
}

void ForgetRun(VersionInfo& record) {
  // Zero is the mark for "no run recorded" that InstallSinglePackageTask tests. Only the record in
  // memory changes; the status file follows with the next save.
  record.scriptGroup = 0;
  record.scriptStarted = 0;
  record.scriptBootId.clear();
  record.scriptStartTicks = 0;
}

}  // namespace

// The kernel draws this value anew at each boot. Start ticks count from boot, so they can be
// compared only while it is unchanged.
std::string CurrentBootId() { return ReadLine("/proc/sys/kernel/random/boot_id"); }

// Also works for a script that has ended but is not yet reaped, since a zombie keeps its /proc
// entry. Gives -1 when there is no such process.
int64_t ProcessStartTicks(int pid) {
  ProcStat st;
  return pid > 0 && ReadProcStat(std::to_string(pid), &st) ? st.startTicks : -1;
}

// Scans /proc for a member that is not a zombie, whether or not the leader still exists. Group
// numbers up to 1 and an unreadable /proc give false.
bool IsProcessGroupAlive(int group) {
  if (group <= 1) return false;
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool alive = false;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ProcStat st;
    if (!ReadProcStat(e->d_name, &st)) continue;
    if (st.pgrp == group && !Ended(st.state)) {
      alive = true;
      break;
    }
  }
  closedir(proc);
  return alive;
}

// Returns true when the script may be started again, with the recorded run forgotten. False comes
// only when the run outlives SIGKILL, and then the record keeps its group number for the caller's
// message.
bool SettleLeftRun(VersionInfo& record, std::chrono::milliseconds timeout) {
  // A number no process can have (0, 1, negative: every process or a
  // caller's own group to kill) names no run.
  if (record.scriptGroup <= 1 || record.scriptGroup > INT_MAX) {
    ForgetRun(record);
    return true;
  }
  const int group = static_cast<int>(record.scriptGroup);
  const int64_t ticks = record.scriptStartTicks;
  // Only a leader known by its boot and its start is the earlier run; a
  // number alone may have been given to any program since.
  std::string why;
  if (record.scriptBootId.empty() || ticks <= 0)
    why = "the status file does not say which boot and start it had";
  else if (record.scriptBootId != CurrentBootId())
    why = "it ran in another boot, so nothing of it runs now";
  else if (!GroupIsTheRun(group, ticks))
    why = "process " + std::to_string(group) + " is another program now";
  if (!why.empty()) {
    ZENO_LOG_INFO("process group %d of %s from an earlier pass is not waited for nor ended: %s", group,
                  record.installScript.c_str(), why.c_str());
    ForgetRun(record);
    return true;
  }
  // As after a normal end, what the script left running in the background stays.
  if (!RunLeaderAlive(group, ticks)) {
    ForgetRun(record);
    return true;
  }
  // Its age on the boot clock bounds the wait to its own time-out.
  long hz = sysconf(_SC_CLK_TCK);
  int64_t now = SinceBootMs();
  // With 100 ticks a second, a start at tick 50000 is 500000 ms after boot. At 530000 ms the age
  // is 30000, so a 60000 ms time-out leaves 30000 to wait. An unknown age counts as 0 and grants
  // the full time-out.
  int64_t age = hz > 0 && now >= 0 ? now - ticks * 1000 / hz : 0;
  int64_t left = static_cast<int64_t>(timeout.count()) - (age > 0 ? age : 0);
  if (left < 0) left = 0;
  if (left > timeout.count()) left = timeout.count();
  ZENO_LOG_ERROR("%s of %s from an earlier pass still runs as process group %d; waiting up to %lld ms for it",
                 record.installScript.c_str(), record.packageName.c_str(), group, static_cast<long long>(left));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(left);
  // Polls /proc instead of using waitpid, which works only for children of the calling process,
  // and this run was started by an earlier pass.
  while (RunLeaderAlive(group, ticks) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  bool ended = false;
  // Past its time-out the whole group goes, as for a run of this pass; each
  // signal only while the number is still the run's.
  if (RunLeaderAlive(group, ticks)) {
    ZENO_LOG_ERROR("ending process group %d of the earlier run", group);
    if (GroupIsTheRun(group, ticks)) kill(-group, SIGTERM);
    auto grace = std::chrono::steady_clock::now() + kTermGrace;
    while (IsProcessGroupAlive(group) && std::chrono::steady_clock::now() < grace) std::this_thread::sleep_for(kPoll);
    if (GroupIsTheRun(group, ticks)) kill(-group, SIGKILL);
    grace = std::chrono::steady_clock::now() + kTermGrace;
    while (IsProcessGroupAlive(group) && GroupIsTheRun(group, ticks) && std::chrono::steady_clock::now() < grace)
      std::this_thread::sleep_for(kPoll);
    ended = true;
  }
  // After signals the whole group must be gone. After a plain wait only the script itself counts,
  // because its background members are allowed to stay.
  if (ended ? IsProcessGroupAlive(group) && GroupIsTheRun(group, ticks) : RunLeaderAlive(group, ticks)) {
    ZENO_LOG_ERROR("process group %d of the earlier run cannot be ended", group);
    return false;
  }
  // This note stays in the record unless a later failure replaces it or SetNextScript clears it
  // when all three scripts returned 0.
  record.errorMsg = "install interrupted: " + record.installScript + " of an earlier pass was still running " +
                    "(process group " + std::to_string(group) + "); " + (ended ? "ended" : "waited for") +
                    " before its next run";
  ZENO_LOG_INFO("%s", record.errorMsg.c_str());
  ForgetRun(record);
  return true;
}

// Runs one script and reduces every outcome to a number: its exit code, 128 plus the signal that
// ended it, -1 when it timed out or could not be waited for, and 101 when the fork, the child's
// setup or the exec failed. A script that itself exits with 101 looks the same as the last case.
int ExecuteLinuxBashScript(const std::string& scriptPath, int64_t tryNumber, int32_t previousCode,
                           std::chrono::milliseconds timeout, const std::function<void(int)>& started) {
  // Everything the child needs is made here: after the fork it only execs.
  std::string bash = FindBash();
  std::string tryText = std::to_string(tryNumber);
  std::string codeText = std::to_string(previousCode);
  // The script sees the try number as $1 and the previous script's return code as $2.
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(scriptPath.c_str()), const_cast<char*>(tryText.c_str()),
                  const_cast<char*>(codeText.c_str()), nullptr};
  const char* bashPath = bash.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    ZENO_LOG_ERROR("fork failed, errno[%d]", errno);
    return 101;
  }
  if (pid == 0) {
    // Makes the child leader of a new group whose number equals its pid, which is what kill(-pid)
    // relies on.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    // A script that reads standard input gets end of file at once instead of waiting for input
    // until the time-out.
    if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0) _exit(101);
    // Closes everything from 3 up, devnull included, so the script and its background children do
    // not hold the updater's files or sockets open. Standard output and error are kept.
    close_range(3, ~0U, 0);
    if (*bashPath) execve(bashPath, argv, environ);
    _exit(101);
  }
  // Both sides set the group, so it exists before any kill below.
  setpgid(pid, pid);
  // The script may already be running or even finished here, but it is not reaped before
  // WaitUntil, so its number cannot pass to another process while the callback records it. The
  // time-out starts counting after the callback returns.
  if (started) started(pid);
  ZENO_LOG_INFO("start to wait pid=%d", pid);
  int status = 0;
  Wait wait = WaitUntil(pid, std::chrono::steady_clock::now() + timeout, status);
  if (wait == Wait::Lost) {
    ZENO_LOG_ERROR("wait for pid=%d failed, errno[%d]", pid, errno);
    EndGroup(pid);
    return -1;
  }
  if (wait == Wait::Deadline) {
    ZENO_LOG_ERROR("execute %s did not end within %lld ms; ending its process group %d", scriptPath.c_str(),
                   static_cast<long long>(timeout.count()), pid);
    EndGroup(pid);
    return -1;
  }
  if (WIFSIGNALED(status)) {
    ZENO_LOG_ERROR("execute %s exit status=%d, WIFEXITED=%d, WEXITSTATUS=%d", scriptPath.c_str(), status,
                   WIFEXITED(status), WEXITSTATUS(status));
    ZENO_LOG_ERROR("WTERMSIG=%d", WTERMSIG(status));
    ZENO_LOG_ERROR("WIFSIGNALED=%d", WIFSIGNALED(status));
    ZENO_LOG_ERROR("WIFSTOPPED=%d", WIFSTOPPED(status));
    ZENO_LOG_ERROR("WSTOPSIG=%d", WSTOPSIG(status));
    ZENO_LOG_ERROR("WCOREDUMP=%d", WCOREDUMP(status));
    // Same convention as the shell: a script ended by SIGKILL, signal 9, gives 137.
    return 128 + WTERMSIG(status);
  }
  ZENO_LOG_INFO("execute %s exit status=%d, WIFEXITED=%d, WEXITSTATUS=%d", scriptPath.c_str(), status,
                WIFEXITED(status), WEXITSTATUS(status));
  return WEXITSTATUS(status);
}

UpdaterInstaller::UpdaterInstaller(const std::string& packageDir, const std::string& versionKeyfilePath,
                                   int32_t endpointType, HZenoUpdate* engine)
    : m_packageDir(packageDir), m_versionKeyfilePath(versionKeyfilePath), m_endpointType(endpointType),
      m_engine(engine) {}

// The engine belongs to the caller.
UpdaterInstaller::~UpdaterInstaller() { m_engine = nullptr; }

// Takes the position from one of the Get...Pos searches, where -1 means no match and nothing is
// done.
void UpdaterInstaller::InstallAt(std::vector<VersionInfo>& list, int pos) {
  if (pos >= 0) InstallSinglePackage(list[pos]);
}

void UpdaterInstaller::InstallPackage(std::vector<VersionInfo>& list) {
  if (!m_engine) {
    ZENO_LOG_ERROR("zenoUpdaterPointer is nullptr!!!");
    return;
  }
  m_engine->m_updateStatus = WAIT_FOR_UPGRADE;
  PostUpdateStatus();
  ZENO_LOG_INFO("install...Set Updating");
  SendUpdateStatusToVNL("start");
  m_engine->m_updateStatus = UPGRADING;
  // The interrupted package goes first, ahead of the fixed order of updater, product and
  // framework.
  InstallAt(list, GetUpdatingPackagePos(list));
  InstallAt(list, GetWaitForInstallPackagePos("KRXDesktopUpdater", list));
  if (m_engine->m_snapshotTiming == "AfterUpdater" && !m_engine->m_snapshotAlready) {
    ZENO_LOG_INFO("Create Snapshot after Updater installed");
    m_engine->CreateSnapShotProcedure();
  }
  int product = GetWaitForInstallPackagePos(m_endpointType == ENDPOINT_CLIENT ? "KRXClientEntire" : "KRXAgent", list);
  if (product >= 0) {
    InstallSinglePackage(list[product]);
    if (list[product].status == ZENO_UPGRADE_SUCCESS) m_engine->m_agentVersion = list[product].packageVersion;
  }
  InstallAt(list, GetWaitForInstallPackagePos("KRXFramework", list));
  // Covers what the named steps did not pick. Records that are already settled run no script
  // again, because InstallSinglePackageTask returns early on their status.
  for (VersionInfo& record : list) InstallSinglePackage(record);
  m_engine->m_updateStatus = REPORT_RESULT;
}

// Returns 0 once the record needs no further run, which includes failed ones, so the outcome must
// be read from record.status. It gives -10000 only when postinstall has used up its runs.
int UpdaterInstaller::InstallSinglePackage(VersionInfo& record) {
  if (record.startTime.empty()) record.startTime = HUpdaterBasic::GetCurrentUtcStrTime();
  for (;;) {
    // Each script gets three runs. A preinstall that returns 5 three times has installTimes 3, so
    // the package moves on to install with a count of 0. The 5 stays in the record, is passed to
    // install, and makes the final status a failure even if the later scripts return 0.
    while (IsScriptName(record.installScript) && record.installTimes > 2) {
      ZENO_LOG_INFO("Already try to execute install scripts %d times, package name: %s, current script: %s",
                    static_cast<int>(record.installTimes), record.packageName.c_str(), record.installScript.c_str());
      if (record.installScript == kPostinstall) {
        record.status = ZENO_UPGRADE_FAILED;
        record.endTime = HUpdaterBasic::GetCurrentUtcStrTime();
        return -10000;
      }
      SetNextScript(record);
    }
    // Nonzero asks for another round. The loop ends because each failed round either raised
    // installTimes or set a final status.
    if (InstallSinglePackageTask(record) == 0) {
      record.endTime = HUpdaterBasic::GetCurrentUtcStrTime();
      return 0;
    }
  }
}

// An empty result covers both a failed path lookup and a missing verified tree; the caller then
// refuses the package.
std::string UpdaterInstaller::ScriptDir(const VersionInfo& record) const {
  PackagePaths paths;
  std::string why;
  if (!GetPackagePaths(m_packageDir, record, paths, &why) || paths.verifiedTree.empty()) {
    ZENO_LOG_ERROR("no script folder for %s: %s", record.packageName.c_str(),
                   why.empty() ? "no inner package name" : why.c_str());
    return std::string();
  }
  return paths.verifiedTree;
}

int UpdaterInstaller::InstallSinglePackageTask(VersionInfo& record) {
  if (record.status != WAIT_FOR_UPGRADE && record.status != UPGRADING) return 0;
  std::string dir = ScriptDir(record);
  if (dir.empty()) {
    // Only the tree of a verified inner archive may run; without one nothing does.
    record.status = ZENO_UPGRADE_CHECK_FAILED;
    record.installScript.clear();
    record.errorMsg = "wrong package: no verified script folder for " + record.packageName;
    record.endTime = HUpdaterBasic::GetCurrentUtcStrTime();
    SaveVersionInfo(false);
    return 0;
  }
  // A run that a killed pass left behind ends before the script runs again.
  if (record.scriptGroup != 0 && !SettleLeftRun(record, m_scriptTimeout)) {
    // Starting the script now would put a second copy beside the one still running, so the package
    // is given up.
    record.status = ZENO_UPGRADE_FAILED;
    record.errorMsg = "install failed: " + record.installScript + " of an earlier pass still runs as process group " +
                      std::to_string(record.scriptGroup);
    record.endTime = HUpdaterBasic::GetCurrentUtcStrTime();
    SaveVersionInfo(false);
    return 0;
  }
  // One sweep runs all that is left, because a successful script moves record.installScript to the
  // next name in this same order. A package resumed at install skips preinstall.
  for (const std::string* name : {&kPreinstall, &kInstall, &kPostinstall}) {
    if (record.installScript != *name) continue;
    if (ExecuteInstallScriptAndSaveStatus(dir + SEPARATOR + *name, record) != 0) {
      ZENO_LOG_ERROR("execute %s/%s failed", dir.c_str(), name->c_str());
      return -10000;
    }
  }
  SavePackageVersionOnDisk(record);
  PostUpdateStatus();
  ZENO_LOG_INFO("install %s success", record.packageName.c_str());
  return 0;
}

int UpdaterInstaller::ExecuteInstallScriptAndSaveStatus(const std::string& scriptPath, VersionInfo& record) {
  // The count is raised and saved before the run, so a run cut short still counts. If the third
  // run is killed, the next pass reads 3 and goes on to the next script instead of repeating it
  // without end.
  record.installTimes += 1;
  record.status = UPGRADING;
  SendUpdateStageToDialog(record);
  PostUpdateStatus();
  if (SaveVersionInfo(false) != 0) {
    ZENO_LOG_ERROR("save version info failed");
    // The failed status also stops the retries: on the next round InstallSinglePackageTask returns
    // 0 for it.
    record.status = ZENO_UPGRADE_FAILED;
    record.errorMsg = "save version info failed. ";
    return -10000;
  }
  ZENO_LOG_INFO("Before execute script: %s", scriptPath.c_str());
  int code = ExecuteInstallScript(scriptPath, record.installTimes, GetPreviousScriptRet(record), record);
  bool reboot = false;
  // For these packages exit code 1 means success with a restart needed, so it is stored as 0. For
  // others the record's reboot bits decide and 1 is an ordinary failure.
  if (record.installMethod == 1 && record.supportCoverInstall) {
    if (code == 1) {
      code = 0;
      reboot = true;
    }
  } else {
    reboot = ScriptNeedReboot(record.installScript, record.reboot);
  }
  SetScriptReturnCode(record, code);
  int result = 0;
  if (code != 0) {
    ZENO_LOG_ERROR("the script execute failed return %d", code);
    record.errorMsg = "install failed: " + record.installScript + " runs " + std::to_string(record.installTimes) +
                      " times return " + std::to_string(code);
    SaveVersionInfo(false);
    result = -10000;
  } else {
    // Must come before the save ahead of the reboot: the file then names the next script with a
    // count of 0, and the pass after the restart continues there.
    SetNextScript(record);
    ZENO_LOG_INFO("script exit success return=%d, need reboot=%d", 0, static_cast<int>(record.reboot));
  }
  if (m_endpointType == ENDPOINT_CLIENT || !reboot) {
    ZENO_LOG_INFO("Is client type=%d, or do not need reboot", m_endpointType);
    return result;
  }
  PostAgentUpdateStatusToZeno(WAIT_FOR_REBOOT, "wait for reboot");
  if (SaveVersionInfo(false) != 0) {
    ZENO_LOG_ERROR("save version info failed");
    record.status = ZENO_UPGRADE_FAILED;
    record.errorMsg = "save version info failed. ";
    return -10000;
  }
  // After a successful postinstall the version has to be written here, since control does not come
  // back to InstallSinglePackageTask.
  SavePackageVersionOnDisk(record);
  int ret = HUpdaterBasic::RebootMachine();
  ZENO_LOG_INFO("HUpdaterBasic::RebootMachine() ret=%d", ret);
  // The loop has no exit, so no further script can start ahead of the restart.
  for (int waited = 1;; ++waited) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (waited % 10 == 0) ZENO_LOG_INFO("Wait for reboot for %d s", waited);
  }
}

int UpdaterInstaller::ExecuteInstallScript(const std::string& scriptPath, int64_t tryNumber, int32_t previousCode,
                                           VersionInfo& record) {
  struct stat st;
  if (stat(scriptPath.c_str(), &st) != 0) {
    ZENO_LOG_ERROR("%s not exist", scriptPath.c_str());
    return -1;
  }
  // Read and execute for owner and group, no write. A failure here gives -1 and counts as a run
  // like any other failed script.
  if (chmod(scriptPath.c_str(), 0550) != 0) {
    ZENO_LOG_ERROR("failed to change mod:%d", errno);
    return -1;
  }
  ZENO_LOG_INFO("before execute:%s %d %d", scriptPath.c_str(), static_cast<int>(tryNumber), previousCode);
  // The group goes into the status file, so a pass after a killed one finds it.
  int code = ExecuteLinuxBashScript(scriptPath, tryNumber, previousCode, m_scriptTimeout, [&](int group) {
    record.scriptGroup = group;
    record.scriptStarted = time(nullptr);
    record.scriptBootId = CurrentBootId();
    record.scriptStartTicks = ProcessStartTicks(group);
    // The script is already running, so a failed save is only logged and does not stop it.
    if (SaveVersionInfo(true) != 0) ZENO_LOG_ERROR("the script's process group %d is not in the status file", group);
  });
  ForgetRun(record);
  return code;
}

// Matches any name that contains the text and takes the first one still waiting; settled or
// interrupted packages are passed over.
int UpdaterInstaller::GetWaitForInstallPackagePos(const std::string& text, const std::vector<VersionInfo>& list) const {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].packageName.find(text) != std::string::npos && list[i].status == WAIT_FOR_UPGRADE) {
      ZENO_LOG_INFO("%s find", text.c_str());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// UPGRADING is set just before a script runs, so a record found with it at the start of a pass was
// left unfinished.
int UpdaterInstaller::GetUpdatingPackagePos(const std::vector<VersionInfo>& list) const {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].status == UPGRADING) return static_cast<int>(i);
  return -1;
}

int32_t UpdaterInstaller::GetPreviousScriptRet(const VersionInfo& record) const {
  if (record.installScript == kInstall) return record.preInstallReturnCode;
  if (record.installScript == kPostinstall) return record.installReturnCode;
  return 0;
}

void UpdaterInstaller::SetNextScript(VersionInfo& record) const {
  if (record.installScript == kPreinstall) {
    record.installScript = kInstall;
    record.installTimes = 0;
  } else if (record.installScript == kInstall) {
    record.installScript = kPostinstall;
    record.installTimes = 0;
  } else if (record.installScript == kPostinstall) {
    record.installScript.clear();
    ZENO_LOG_INFO("result=%d, %d, %d", record.preInstallReturnCode, record.installReturnCode,
                  record.postInstallReturnCode);
    // Reaching the end is not enough: one nonzero code from any of the three scripts makes the
    // package a failure.
    if (record.preInstallReturnCode != 0 || record.installReturnCode != 0 || record.postInstallReturnCode != 0) {
      record.status = ZENO_UPGRADE_FAILED;
    } else {
      record.errorMsg.clear();
      record.status = ZENO_UPGRADE_SUCCESS;
    }
  }
  ZENO_LOG_INFO("set next scripts=%s", record.installScript.c_str());
}

void UpdaterInstaller::SetScriptReturnCode(VersionInfo& record, int32_t code) const {
  if (record.installScript == kPreinstall) record.preInstallReturnCode = code;
  else if (record.installScript == kInstall) record.installReturnCode = code;
  else if (record.installScript == kPostinstall) record.postInstallReturnCode = code;
}

// One bit for each script: a value of 5, which is 1 + 4, asks for a reboot after preinstall and
// postinstall but not after install.
bool UpdaterInstaller::ScriptNeedReboot(const std::string& scriptName, int64_t rebootBits) const {
  if (scriptName == kPreinstall) return rebootBits & 1;
  if (scriptName == kInstall) return rebootBits & 2;
  if (scriptName == kPostinstall) return rebootBits & 4;
  return false;
}

int UpdaterInstaller::SavePackageVersionOnDisk(const VersionInfo& record) const {
  // Can be called after any script: until the last one has succeeded, nothing is written and 0 is
  // returned.
  if (record.status != ZENO_UPGRADE_SUCCESS) return 0;
  ZENO_LOG_INFO("Updater %s version to %s", record.microServiceName.c_str(), record.packageVersion.c_str());
  int rc = IniSetString(zenokeys::kVersionSection, record.microServiceName.c_str(), record.packageVersion.c_str(),
                        m_versionKeyfilePath.c_str());
  KeepSigningTime(m_versionKeyfilePath, m_packageDir, record);
  return rc;
}

int UpdaterInstaller::PostUpdateStatus() { return m_engine ? m_engine->PostUpdateStatus() : -10000; }

int UpdaterInstaller::SendUpdateStatusToVNL(const std::string& word) {
  return m_engine ? m_engine->SendUpdateStatusToVNL(word) : -10000;
}

int UpdaterInstaller::PostAgentUpdateStatusToZeno(UpdateStatus status, const std::string& text) {
  return m_engine ? m_engine->PostAgentUpdateStatusToZeno(status, text) : -10000;
}

void UpdaterInstaller::SendUpdateStageToDialog(const VersionInfo& record) {
  if (m_engine) m_engine->SendUpdateStageToDialog(record);
}

// Without an engine this reports failure, and ExecuteInstallScriptAndSaveStatus then fails the
// package before its script is started.
int UpdaterInstaller::SaveVersionInfo(bool quiet) { return m_engine ? m_engine->SaveVersionInfo(quiet) : -10000; }
