// The installer against real bash scripts in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HKeyfile.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "UpdaterInstaller.h"
#include "ZenoPackageFixture.h"

using namespace std::chrono_literals;
using zenotest::Q;
using zenotest::Slurp;

namespace {

// Runs the script runner and the installer on real bash scripts and checks what those scripts saw,
// wrote and left running. The work happens in other processes, so the tests learn of it through
// files: scripts write their pids, arguments or one line per run, and small helpers poll with a
// limit where a result may come late. The first tests drive single runs, time-outs and runs left
// over from an earlier pass. The later ones put an engine and its records around them and check
// retries, resuming, install order and the status file. Processes meant to outlive a script are
// killed by the test itself.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A process that no longer runs (gone, or only a zombie waiting for its reaper).
bool Gone(pid_t pid) {
  // Signal 0 is not delivered; it only tells whether the pid can be signalled.
  if (kill(pid, 0) != 0) return true;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name in the stat line stands in parentheses and may itself hold spaces or a ")",
  // so the last one is searched for. In "42 (a) b) Z 1" the state letter stands two places after
  // it.
  size_t close = stat.rfind(')');
  // Without any ")" there was no stat line to read, as when the process ends just after the check
  // above, and that counts as gone.
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Polls up to 250 times at 20 ms, about 5 seconds, and asks once more at the end, so a process
// that goes during the last pause still counts.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 250 && !Gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return Gone(pid);
}

// Waits about 5 seconds at most for a script to write its pid. Callers must check for the -1
// before they pass the result to kill, where -1 means every process the user may signal.
pid_t ReadPid(const std::string& path) {
  for (int i = 0; i < 250; ++i) {
    std::string text = Slurp(path);
    // The newline is the end of what echo writes. Without it the text may be half a number, "12"
    // of "1234", so it is read again.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

class Dir : public ::testing::Test {
protected:
  void SetUp() override {
    root = zenotest::MakeTempDir("zeno-inst");
    // A fatal failure in SetUp makes gtest skip the test body. With an empty root the scripts
    // would be written directly under "/".
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override { std::system(("rm -rf " + Q(root)).c_str()); }
  std::string root;
};

using BashScript = Dir;

// What a script can rely on: the try number and the previous script's code as arguments, the
// caller's directory, user and environment, an input that is at its end, and its exit code handed
// back.
TEST_F(BashScript, RunsWithTheContractAndNothingElseOfTheEngine) {
  // Descriptors the engine might hold without close-on-exec: a file and a socket.
  int file = open((root + "/engine.log").c_str(), O_WRONLY | O_CREAT, 0600);
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  // Both must lie above 0 to 2, or a leaked one could not be told from the standard descriptors in
  // the list below.
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  std::string script = root + "/s.sh";
  // $$ is the shell itself, so ls lists the descriptors of the script and not its own. Getting 42
  // back shows that the script reached its last line.
  Write(script,
        "out=" + Q(root) + "/out\n"
        "printf '%s|' \"$0\" \"$@\" > \"$out/args\"\n"
        "pwd > \"$out/pwd\"\n"
        "id -u > \"$out/uid\"\n"
        "if read -r line; then echo data; else echo eof; fi > \"$out/stdin\"\n"
        "ls /proc/$$/fd > \"$out/fds\"\n"
        "echo \"$KRX_INSTALL_PROBE\" > \"$out/env\"\n"
        "exit 42\n");
  // The script writes into this directory but does not create it, so it must exist before the run.
  ASSERT_EQ(mkdir((root + "/out").c_str(), 0700), 0);
  setenv("KRX_INSTALL_PROBE", "probe-value", 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  EXPECT_EQ(ExecuteLinuxBashScript(script, 3, -7), 42);
  // Both stay open until the run is over; closed any earlier, they could not show up in the
  // script.
  close(file);
  close(sock);
  unsetenv("KRX_INSTALL_PROBE");

  // printf repeats its format for each argument, so $0, 3 and -7 each end in a bar.
  EXPECT_EQ(Slurp(root + "/out/args"), script + "|3|-7|");
  EXPECT_EQ(Slurp(root + "/out/pwd"), std::string(cwd) + "\n");
  EXPECT_EQ(Slurp(root + "/out/uid"), std::to_string(getuid()) + "\n");
  EXPECT_EQ(Slurp(root + "/out/stdin"), "eof\n");
  EXPECT_EQ(Slurp(root + "/out/env"), "probe-value\n");
  // 0-2 and the descriptor bash reads the script from.
  std::istringstream fds(Slurp(root + "/out/fds"));
  std::vector<int> open;
  for (int fd; fds >> fd;) open.push_back(fd);
  EXPECT_EQ(open, (std::vector<int>{0, 1, 2, 255})) << Slurp(root + "/out/fds");
}

// An exit code comes back as the system keeps it, cut to 8 bits, so 256 becomes 0. Death by a
// signal gives 128 plus its number, as in a shell: 143 for SIGTERM, 137 for SIGKILL. The 2 for a
// syntax error is bash's own code.
TEST_F(BashScript, ExitStatusAndSignals) {
  struct Row {
    const char* body;
    int expected;
  } rows[] = {{"exit 0", 0}, {"exit 1", 1}, {"exit 255", 255}, {"exit 256", 0}, {"kill -TERM $$", 128 + SIGTERM},
              {"kill -KILL $$", 128 + SIGKILL}, {"syntax error (", 2}};
  for (const Row& row : rows) {
    Write(root + "/s.sh", std::string(row.body) + "\n");
    EXPECT_EQ(ExecuteLinuxBashScript(root + "/s.sh", 1, 0), row.expected) << row.body;
  }
  // With children reaped behind its back the outcome is unknown: not a success.
  Write(root + "/s.sh", "exit 0\n");
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // While SIGCHLD is ignored the kernel discards ended children itself, so waiting for the script
  // finds no exit status.
  sigaction(SIGCHLD, &ignore, &old);
  int rc = ExecuteLinuxBashScript(root + "/s.sh", 1, 0);
  // Put back before the check, since later runs and std::system need to collect their children
  // again.
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(rc, -1);
}

TEST_F(BashScript, TimeoutEndsTheWholeGroup) {
  // The background child ignores SIGTERM, so only SIGKILL of the group ends it.
  std::string script = root + "/s.sh";
  // $BASHPID is needed in the background part, because $$ still names the outer shell there and
  // both files would hold the same pid.
  Write(script, "(trap '' TERM; echo $BASHPID > " + Q(root + "/child") + "; while :; do sleep 1; done) &\n"
                "echo $$ > " + Q(root + "/main") + "\n"
                "while :; do sleep 1; done\n");
  auto start = std::chrono::steady_clock::now();
  // Long enough for both to write their pids on a loaded machine.
  EXPECT_EQ(ExecuteLinuxBashScript(script, 1, 0, 2s), -1);
  // Both loops are endless, so a return at all comes from the time-out. The 10 s leave room for
  // ending the group after the 2 s have passed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t main = ReadPid(root + "/main");
  pid_t child = ReadPid(root + "/child");
  ASSERT_GT(main, 0);
  ASSERT_GT(child, 0);
  // The script itself must be gone on return. Its background child is not a child of this process,
  // so its end may take a moment to show.
  EXPECT_TRUE(Gone(main));
  EXPECT_TRUE(WaitGone(child));
}

TEST_F(BashScript, NormalExitDoesNotWaitForBackgroundChildren) {
  // A script may start a service that is meant to outlive it.
  std::string script = root + "/s.sh";
  Write(script, "sleep 30 >/dev/null 2>&1 &\necho $! > " + Q(root + "/child") + "\nexit 0\n");
  auto start = std::chrono::steady_clock::now();
  // The child sleeps for 30 s, longer than the time-out of 20 s, so a runner that waited for it
  // would time out instead of returning 0.
  EXPECT_EQ(ExecuteLinuxBashScript(script, 1, 0, 20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t child = ReadPid(root + "/child");
  ASSERT_GT(child, 0);
  EXPECT_FALSE(Gone(child));
  kill(child, SIGKILL);
}

// A run that a killed pass left behind, as the next pass finds it in the
// record: waited for while its time-out lasts, its group ended past it, and
// a background child of a script that has ended left alone. A number that is
// not known as that run by its boot and its start is never waited on nor
// signalled, whatever runs under it.
TEST_F(BashScript, LeftRunIsWaitedForOrEndedOnlyWhenItIsTheRun) {
  // WaitedFor and Ended both leave the script gone and differ in the note added to errorMsg.
  // LeftAlone means it still runs and no note is made. ChildLeft means the script had already
  // ended and its child must survive, also without a note.
  enum Outcome { WaitedFor, Ended, LeftAlone, ChildLeft };
  // An empty body marks the row with the background child. recorded alters a correct record so
  // that it no longer names the run; a null one leaves it correct.
  struct Row {
    const char* name;
    std::string body;
    std::chrono::milliseconds timeout;
    std::function<void(VersionInfo&)> recorded;  // how the record names the run
    Outcome outcome;
  } rows[] = {
      {"ends within its time-out", "sleep 1\n", 20s, nullptr, WaitedFor},
      {"past its time-out", "trap '' TERM; while :; do sleep 1; done\n", 300ms, nullptr, Ended},
      {"only a background child left", "", 20s, nullptr, ChildLeft},
      {"its number now another program's", "exec sleep 30\n", 300ms,
       [](VersionInfo& r) { r.scriptStartTicks += 1; }, LeftAlone},
      {"from another boot", "exec sleep 30\n", 300ms,
       [](VersionInfo& r) { r.scriptBootId = "00000000-0000-0000-0000-000000000000"; }, LeftAlone},
      {"a number past what a process can have", "exec sleep 30\n", 300ms,
       [](VersionInfo& r) { r.scriptGroup += int64_t(1) << 32; }, LeftAlone},
      {"every process (-1)", "exec sleep 30\n", 300ms, [](VersionInfo& r) { r.scriptGroup = -1; }, LeftAlone},
      {"the first process", "exec sleep 30\n", 300ms, [](VersionInfo& r) { r.scriptGroup = 1; }, LeftAlone},
      {"a record without boot and start", "exec sleep 30\n", 300ms,
       [](VersionInfo& r) {
         r.scriptBootId.clear();
         r.scriptStartTicks = 0;
       },
       LeftAlone},
  };
  // Without a boot id no run could be recognised, and the rows that expect waiting or ending would
  // fail for that reason alone.
  ASSERT_FALSE(CurrentBootId().empty());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A group of its own, not this process's child (as after the pass that started it died).
    std::string pidFile = root + "/leader";
    // Otherwise ReadPid would return at once with the pid of the row before.
    std::remove(pidFile.c_str());
    std::string child = root + "/child";
    // The subshell ends before the leader's pid is written, so once pidFile can be read the
    // child's file is complete too.
    std::string body = std::string(r.body.empty() ? "(sleep 30 >/dev/null 2>&1 & echo $! > " + Q(child) + ")\n" : "") +
                       "echo $$ > " + Q(pidFile) + "\n" + r.body;
    Write(root + "/left.sh", body);
    // setsid puts the script in a session and group of its own, so its pid is also the number of
    // its group. The trailing & lets the shell of system() exit at once, which leaves the script
    // without its parent.
    ASSERT_EQ(std::system(("setsid bash " + Q(root + "/left.sh") + " </dev/null >/dev/null 2>&1 &").c_str()), 0);
    pid_t leader = ReadPid(pidFile);
    ASSERT_GT(leader, 0);
    // The leader must be gone before the record is settled, so that only the child is left in the
    // group.
    if (r.body.empty()) ASSERT_TRUE(WaitGone(leader));
    VersionInfo record;
    record.packageName = "p.zip";
    record.installScript = "install.sh";
    record.scriptGroup = leader;
    record.scriptBootId = CurrentBootId();
    record.scriptStartTicks = ProcessStartTicks(leader);
    // In the row with an empty body the leader has already ended, so a start time can be required
    // only of the others.
    if (!r.body.empty()) ASSERT_GT(record.scriptStartTicks, 0);
    // Spoils one part of the record. Adding 1 << 32 to a group of 5000 gives 4294972296, which cut
    // to 32 bits would be 5000 again, so the number has to be checked before it is narrowed to a
    // pid.
    if (r.recorded) r.recorded(record);
    // True is expected for the runs left alone as well: the record is settled either way, and its
    // group and start are cleared so that no later pass looks for the run again.
    EXPECT_TRUE(SettleLeftRun(record, r.timeout));
    EXPECT_EQ(record.scriptGroup, 0);
    EXPECT_EQ(record.scriptStartTicks, 0);
    if (r.outcome == LeftAlone) {
      EXPECT_FALSE(Gone(leader));
      EXPECT_EQ(record.errorMsg, "");
      kill(leader, SIGKILL);
      EXPECT_TRUE(WaitGone(leader));
    } else {
      // Checked without waiting, because SettleLeftRun may return only once the script has ended.
      EXPECT_TRUE(Gone(leader));
    }
    if (r.outcome == ChildLeft) {
      pid_t c = ReadPid(child);
      ASSERT_GT(c, 0);
      // The child is still in the leader's group, so it would be gone if the group had been
      // signalled after its leader's end.
      EXPECT_FALSE(Gone(c));
      EXPECT_EQ(record.errorMsg, "");
      kill(c, SIGKILL);
    }
    if (r.outcome == WaitedFor || r.outcome == Ended)
      EXPECT_NE(record.errorMsg.find(r.outcome == Ended ? "; ended before its next run" : "; waited for before its next run"),
                std::string::npos)
          << record.errorMsg;
  }
}

// A package with scripts that log "name:try:previous" and exit with the code
// of their try from a list ("1 1 0": fail, fail, succeed); no list means 0.
class Installer : public Dir {
protected:
  void SetUp() override {
    // Comes first, because the paths below are built from root.
    Dir::SetUp();
    engine.m_statusFilePath = root + "/status.json";
    engine.m_versionKeyfilePath = root + "/HVersion.ini";
    // No dialog: its progress messages are the dialog tests' concern.
    engine.m_controlMode = CONTROL_MODE_ADMIN_FORCE;
    // No portal here: the engine's pauses between report tries pass at once.
    // Scripts still run and time out on the real clock.
    zeno::SetClockHooks(&kNoPause);
  }
  void TearDown() override {
    // The hooks apply to the whole process, so the default clock must be back before the next
    // test.
    zeno::SetClockHooks(nullptr);
    Dir::TearDown();
  }
  static int64_t Now() { return static_cast<int64_t>(time(nullptr)); }
  static void NoPause(int) {}
  // Static, so that the address given to SetClockHooks stays valid whatever becomes of the test
  // object.
  static constexpr zeno::ClockHooks kNoPause = {Now, NoPause};

  // Writes the three scripts and returns a record that waits for its upgrade. The directory
  // follows from the record's two package names without ".zip": "P" gives dl/P_2.0/inner, where
  // the installer looks for the scripts.
  VersionInfo Package(const std::string& name) {
    VersionInfo r;
    r.packageName = name + "_2.0.zip";
    r.innerPackageName = "inner.zip";
    r.microServiceName = name;
    r.packageVersion = "2.0";
    r.status = WAIT_FOR_UPGRADE;
    std::string dir = root + "/dl/" + name + "_2.0/inner";
    zenotest::Sh("mkdir -p " + Q(dir));
    // Each run appends its line before it picks its code, so failed tries are listed too. With the
    // codes "1 1 0", awk prints field 3 for try 3 and the script exits 0.
    for (const char* s : {"preinstall", "install", "postinstall"}) {
      // The try number picks the code.
      Write(dir + "/" + s + ".sh",
            "echo \"" + name + " " + s + ":$1:$2\" >> " + Q(root + "/runs") + "\n"
            "codes=" + Q(dir + "/" + s + ".codes") + "\n"
            "[ -f \"$codes\" ] || exit 0\n"
            "exit $(awk -v n=\"$1\" '{print $n}' \"$codes\")\n");
    }
    return r;
  }
  // Call it after Package, which creates the directory that the list is written to.
  void Codes(const std::string& name, const char* script, const char* codes) {
    Write(root + "/dl/" + name + "_2.0/inner/" + script + ".codes", std::string(codes) + "\n");
  }
  std::string ScriptPath(const std::string& name, const char* script) {
    return root + "/dl/" + name + "_2.0/inner/" + script + ".sh";
  }
  UpdaterInstaller Make() {
    UpdaterInstaller installer(root + "/dl", root + "/HVersion.ini", ENDPOINT_CLIENT, &engine);
    // Far above a script's run on a loaded machine; the time-out test sets its own.
    installer.SetScriptTimeout(30s);
    return installer;
  }
  // Reads the version back from the version keyfile. An empty result means that no version was
  // recorded for the package.
  std::string Installed(const std::string& name) {
    char value[64] = {0};
    IniGetString("Version", name.c_str(), "", value, sizeof value, (root + "/HVersion.ini").c_str());
    return value;
  }

  HZenoUpdate engine;
};

// A script that fails gets up to three tries, and one that succeeds is not run again. The last
// number in a run's line is the final code of the script before it: after three failures of
// preinstall, install gets 1. The later scripts still run, but their success does not undo the
// failed status.
TEST_F(Installer, RetryTable) {
  struct Row {
    const char* pre;
    const char* inst;
    const char* post;
    const char* runs;
    int32_t status;
    int32_t codes[3];
    const char* error;
  } rows[] = {
      {"1 1 1", nullptr, nullptr,
       "P preinstall:1:0\nP preinstall:2:0\nP preinstall:3:0\nP install:1:1\nP postinstall:1:0\n", ZENO_UPGRADE_FAILED,
       {1, 0, 0}, "install failed: preinstall.sh runs 3 times return 1"},
      {nullptr, "1 1 0", nullptr,
       "P preinstall:1:0\nP install:1:0\nP install:2:0\nP install:3:0\nP postinstall:1:0\n", ZENO_UPGRADE_SUCCESS,
       {0, 0, 0}, ""},
      {nullptr, "3 3 3", nullptr, "P preinstall:1:0\nP install:1:0\nP install:2:0\nP install:3:0\nP postinstall:1:3\n",
       ZENO_UPGRADE_FAILED, {0, 3, 0}, "install failed: install.sh runs 1 times return 3"},
      {nullptr, nullptr, "1 1 1",
       "P preinstall:1:0\nP install:1:0\nP postinstall:1:0\nP postinstall:2:0\nP postinstall:3:0\n",
       ZENO_UPGRADE_FAILED, {0, 0, 1}, "install failed: postinstall.sh runs 3 times return 1"},
  };
  for (const Row& row : rows) {
    // The scripts append to the runs file, a list of codes would still apply to the next row, and
    // an old version in the keyfile would look like a new install, so all three are removed.
    std::system(("rm -rf " + Q(root + "/dl") + " " + Q(root + "/runs") + " " + Q(root + "/HVersion.ini")).c_str());
    engine.m_versionInfoLists = {Package("P")};
    if (row.pre) Codes("P", "preinstall", row.pre);
    if (row.inst) Codes("P", "install", row.inst);
    if (row.post) Codes("P", "postinstall", row.post);
    // A reference into the engine's own list and not a copy, so that the status file saved from
    // the engine shows what the installer changes in the record.
    VersionInfo& r = engine.m_versionInfoLists[0];
    UpdaterInstaller installer = Make();
    int rc = installer.InstallSinglePackage(r);
    SCOPED_TRACE(row.runs);
    EXPECT_EQ(Slurp(root + "/runs"), row.runs);
    EXPECT_EQ(r.status, row.status);
    // -10000 comes back only in the row where postinstall, the last script, failed. Where an
    // earlier script failed the call returns 0 and the failure shows in the status.
    EXPECT_EQ(rc, row.status == ZENO_UPGRADE_FAILED && row.post ? -10000 : 0);
    EXPECT_EQ((std::vector<int32_t>{r.preInstallReturnCode, r.installReturnCode, r.postInstallReturnCode}),
              (std::vector<int32_t>(row.codes, row.codes + 3)));
    // The version is recorded only after a success, so a failed package does not pass for
    // installed.
    EXPECT_EQ(Installed("P"), row.status == ZENO_UPGRADE_SUCCESS ? "2.0" : "");
    EXPECT_FALSE(r.startTime.empty());
    EXPECT_FALSE(r.endTime.empty());
    // Only a failure that stays the last word keeps its text.
    if (row.status == ZENO_UPGRADE_SUCCESS) {
      EXPECT_EQ(r.errorMsg, "");
    } else if (row.post) {
      EXPECT_EQ(r.errorMsg, row.error);
    }
  }
}

TEST_F(Installer, RecordsThatNeedNoWorkRunNothing) {
  engine.m_versionInfoLists = {Package("Done"), Package("Other")};
  VersionInfo& done = engine.m_versionInfoLists[0];
  done.status = ZENO_UPGRADE_SUCCESS;
  // No script name left, all tries used and a success: a record whose work is over.
  done.installScript.clear();
  done.installTimes = 3;
  VersionInfo& other = engine.m_versionInfoLists[1];
  other.status = NOT_TARGET_COMPONENT;
  UpdaterInstaller installer = Make();
  EXPECT_EQ(installer.InstallSinglePackage(done), 0);
  EXPECT_EQ(installer.InstallSinglePackage(other), 0);
  EXPECT_FALSE(zenotest::Exists(root + "/runs"));
  // A record that is not for this target still gets its start and end times, while its status
  // stays as it was.
  EXPECT_FALSE(other.startTime.empty());
  EXPECT_FALSE(other.endTime.empty());
  EXPECT_EQ(other.status, NOT_TARGET_COMPONENT);
  // A finished record is not entered in the version keyfile again.
  EXPECT_EQ(Installed("Done"), "");
}

TEST_F(Installer, MissingScriptIsAFailedTry) {
  engine.m_versionInfoLists = {Package("P")};
  unlink(ScriptPath("P", "install").c_str());
  VersionInfo& r = engine.m_versionInfoLists[0];
  Make().InstallSinglePackage(r);
  // A try whose script is missing counts as -1. Postinstall still runs and gets that -1 as its
  // second argument, where install would otherwise have passed on 0.
  EXPECT_EQ(Slurp(root + "/runs"), "P preinstall:1:0\nP postinstall:1:-1\n");
  EXPECT_EQ(r.installReturnCode, -1);
  EXPECT_EQ(r.status, ZENO_UPGRADE_FAILED);
  EXPECT_EQ(Installed("P"), "");
}

TEST_F(Installer, CoverInstallTakesExitOneAsSuccessAndTheClientNeverReboots) {
  engine.m_versionInfoLists = {Package("P")};
  VersionInfo& r = engine.m_versionInfoLists[0];
  r.installMethod = 1;
  r.supportCoverInstall = true;
  r.reboot = 7;
  Codes("P", "install", "1");
  EXPECT_EQ(Make().InstallSinglePackage(r), 0);
  // The script's first run exits 1, yet with cover install the record must hold 0, as after a
  // plain success.
  EXPECT_EQ(r.installReturnCode, 0);
  EXPECT_EQ(r.status, ZENO_UPGRADE_SUCCESS);
  EXPECT_EQ(Installed("P"), "2.0");
}

TEST_F(Installer, StatusFileIsSavedBeforeEachRunAndARunResumesThere) {
  engine.m_versionInfoLists = {Package("P")};
  // The install script keeps a copy of the status file as it finds it.
  Write(ScriptPath("P", "install"), "cp " + Q(root + "/status.json") + " " + Q(root) + "/seen-$1.json" +
                                        "\necho \"P install:$1:$2\" >> " + Q(root + "/runs") + "\nexit 1\n");
  VersionInfo& r = engine.m_versionInfoLists[0];
  Make().InstallSinglePackage(r);
  // The copy made in try i must already name install.sh, try i and status 3, so the save has to
  // come before the script starts. A tool killed during the run then leaves behind which try was
  // cut off.
  for (int i = 1; i <= 3; ++i) {
    nlohmann::json seen = nlohmann::json::parse(Slurp(root + "/seen-" + std::to_string(i) + ".json"), nullptr, false);
    // A copy that is missing or only half written fails here, and not as a puzzling text search
    // below.
    ASSERT_FALSE(seen.is_discarded()) << i;
    // dump() writes JSON without spaces, so the searches do not depend on how the status file is
    // laid out.
    std::string text = seen.dump();
    EXPECT_NE(text.find("\"install_script\":\"install.sh\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"install_times\":" + std::to_string(i)), std::string::npos) << text;
    EXPECT_NE(text.find("\"status\":3"), std::string::npos) << text;
  }

  // A tool killed during the install script's second run: the status file
  // says try 2 of install.sh, so the next run goes on with try 3.
  VersionInfo resumed = Package("Q");
  resumed.status = UPGRADING;
  resumed.installScript = "install.sh";
  resumed.installTimes = 2;
  engine.m_versionInfoLists = {resumed};
  std::system(("rm -f " + Q(root + "/runs")).c_str());
  EXPECT_EQ(Make().InstallSinglePackage(engine.m_versionInfoLists[0]), 0);
  // Preinstall is missing because the saved script name puts the run past it. Try 3 is the last
  // one allowed for install, and postinstall starts again at 1.
  EXPECT_EQ(Slurp(root + "/runs"), "Q install:3:0\nQ postinstall:1:0\n");
  EXPECT_EQ(engine.m_versionInfoLists[0].status, ZENO_UPGRADE_SUCCESS);
}

TEST_F(Installer, UnsavableStatusFileRunsNothing) {
  // A directory that does not exist makes the save fail for any user, while missing permissions
  // would not stop root.
  engine.m_statusFilePath = root + "/no-such-dir/status.json";
  engine.m_versionInfoLists = {Package("P")};
  VersionInfo& r = engine.m_versionInfoLists[0];
  Make().InstallSinglePackage(r);
  // If the try cannot be saved, a tool killed during it could not resume there, so no script may
  // start.
  EXPECT_FALSE(zenotest::Exists(root + "/runs"));
  EXPECT_EQ(r.status, ZENO_UPGRADE_FAILED);
  EXPECT_EQ(r.errorMsg, "save version info failed. ");
  EXPECT_FALSE(r.endTime.empty());
}

TEST_F(Installer, TimedOutRunIsEndedBeforeItsRetry) {
  engine.m_versionInfoLists = {Package("P")};
  // Try 1 hangs; try 2 reports whether try 1 still runs.
  Write(ScriptPath("P", "preinstall"),
        "echo \"P preinstall:$1:$2\" >> " + Q(root + "/runs") + "\n"
        "if [ \"$1\" = 1 ]; then echo $$ > " + Q(root + "/first") + "; while :; do sleep 1; done; fi\n"
        "if kill -0 $(cat " + Q(root + "/first") + ") 2>/dev/null; then exit 9; fi\nexit 0\n");
  VersionInfo& r = engine.m_versionInfoLists[0];
  UpdaterInstaller installer = Make();
  // Only try 1 reaches this limit. The other scripts end by themselves, so 3 s leaves them time on
  // a slow machine and still keeps the test short.
  installer.SetScriptTimeout(3s);
  EXPECT_EQ(installer.InstallSinglePackage(r), 0);
  // Had try 1 still been alive, try 2 would have exited 9 and a third preinstall line would stand
  // here.
  EXPECT_EQ(Slurp(root + "/runs"), "P preinstall:1:0\nP preinstall:2:0\nP install:1:0\nP postinstall:1:0\n");
  EXPECT_EQ(r.status, ZENO_UPGRADE_SUCCESS);
}

// The three packages with a fixed place come first: the updater, the entire client, the framework.
// The others keep their order in the list; Zeta before Alpha shows that they are not sorted by
// name.
TEST_F(Installer, InstallOrder) {
  engine.m_versionInfoLists = {Package("Zeta"), Package("KRXFramework"), Package("Alpha"),
                               Package("KRXClientEntire"), Package("KRXDesktopUpdater")};
  UpdaterInstaller installer = Make();
  installer.InstallPackage(engine.m_versionInfoLists);
  std::istringstream runs(Slurp(root + "/runs"));
  std::vector<std::string> order;
  // Each line holds two words, such as "Zeta install:1:0", so they are read in pairs. Only
  // neighbours with the same name are merged, so packages whose scripts were mixed would appear
  // twice.
  for (std::string name, step; runs >> name >> step;)
    if (order.empty() || order.back() != name) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"KRXDesktopUpdater", "KRXClientEntire", "KRXFramework", "Zeta", "Alpha"}));
  EXPECT_EQ(engine.m_updateStatus, REPORT_RESULT);
  // All the packages have version 2.0, so this shows that a version was taken over but not from
  // which package.
  EXPECT_EQ(engine.m_agentVersion, "2.0");
  for (const VersionInfo& r : engine.m_versionInfoLists) EXPECT_EQ(r.status, ZENO_UPGRADE_SUCCESS) << r.packageName;

  // Without an engine nothing is installed.
  std::system(("rm -f " + Q(root + "/runs")).c_str());
  std::vector<VersionInfo> list = {Package("Lone")};
  UpdaterInstaller(root + "/dl", root + "/HVersion.ini", ENDPOINT_CLIENT, nullptr).InstallPackage(list);
  EXPECT_FALSE(zenotest::Exists(root + "/runs"));
  // Without an engine the record keeps its status, so it still waits for its upgrade and does not
  // count as failed.
  EXPECT_EQ(list[0].status, WAIT_FOR_UPGRADE);
}

}  // namespace
