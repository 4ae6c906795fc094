// Looking at and starting other processes, with processes the test starts.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HUpdaterBasic.h"
#include "HZenoUpdate.h"
#include "ZenoDialogFixture.h"

using namespace zenotest;

// The environment of this program, handed to the processes started below so that they see the
// variables a case has set.
extern char** environ;

namespace {

// A sleeping process whose command line is path (a link to sleep) and args.
class Sleeper {
public:
  // A link gives the process the wanted path as its first argument, so the name shows up in its
  // command line although sleep does the running. The further arguments go to sleep, so the first
  // must be a number it accepts as a duration.
  Sleeper(const std::string& path, const std::vector<std::string>& extra = {"30"}) {
    std::system(("mkdir -p \"$(dirname '" + path + "')\" && ln -sf \"$(command -v sleep)\" '" + path + "'").c_str());
    std::vector<std::string> args = {path};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here until the
    // process is started. The null pointer after them marks the end of the vector.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ);
  }
  // Killing is not enough: until waitpid has collected it, the ended process stays in the process
  // table.
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

private:
  pid_t pid_ = 0;
};

// Waits in real time for things another process does, with one more look once the time is up. The
// predicate is called repeatedly.
template <class Pred>
bool WaitFor(Pred pred, int seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace

TEST(ZenoProcess, IsProgramRunningMatchesWholeWords) {
  HostDirs host;
  // The scan sees all processes of the machine, so the process id goes into the name to keep a
  // second run of this program from matching.
  std::string tag = "krxprobe" + std::to_string(getpid());
  Sleeper s(host.root() + "/Probe" + tag + ".app/Contents/MacOS/" + tag + "_main");
  // With process id 77 the path ends in Probekrxprobe77.app/Contents/MacOS/krxprobe77_main.
  // krxprobe77 follows a letter in the one place and precedes an underscore in the other, and
  // since both count as parts of a word it does not match.
  struct Case {
    std::string name;
    bool running;
  } cases[] = {
      {tag + "_main", true},               // the name ends the path
      {"Probe" + tag + ".app", true},      // "." and "/" delimit a word
      {"Probe" + tag, true},               // between "/" and "."
      {tag, false},                        // only inside longer words
      {tag + "_mai", false},
      {"absent" + tag, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HUpdaterBasic::IsProgramRunning(c.name), c.running) << c.name;
}

// Processes of the name that start and exit during the scans: a read of one
// that has just gone fails, and the scan goes on to the next.
TEST(ZenoProcess, SessionScanOutlivesProcessesThatExitMidScan) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t)
    churn.emplace_back([&] {
      // The shell command does nothing, but its text puts the dialog's name into the command line,
      // so the scan takes an interest in a process that is gone a moment later.
      char sh[] = "/bin/sh", c[] = "-c", body[] = ": HUpgradeDialog";
      char* argv[] = {sh, c, body, nullptr};
      while (!stop) {
        pid_t pid = 0;
        if (posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
      }
    });
  // The answer changes with the moment and is not checked; what counts is that none of the 500
  // scans throws.
  for (int i = 0; i < 500; ++i) EXPECT_NO_THROW(HUpdaterBasic::IsProgramRunningForSession("HUpgradeDialog"));
  // Must come before the joins, as the threads go on starting processes until they see it.
  stop = true;
  for (std::thread& t : churn) t.join();
}

// A dialog is known by the file it runs, not by its name: a copy elsewhere
// is not it, and one started before an update replaced or removed its file
// still is.
TEST(ZenoProcess, ExecutableIsKnownByItsFileAlsoOnceReplaced) {
  HostDirs host;
  const std::string exe = host.root() + "/Dialog.app/Contents/MacOS/HUpgradeDialog";
  const std::string copy = host.root() + "/Other.app/Contents/MacOS/HUpgradeDialog";
  const std::string idle = host.root() + "/Idle.app/Contents/MacOS/HUpgradeDialog";
  // Real copies and not links: the system reports the file a process runs with links resolved, so
  // a linked dialog would appear as sleep itself.
  for (const std::string& path : {exe, copy, idle})
    ASSERT_EQ(
        std::system(("mkdir -p \"$(dirname '" + path + "')\" && cp \"$(command -v sleep)\" '" + path + "'").c_str()),
        0);
  auto spawn = [](const std::string& path) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  pid_t dialog = spawn(exe), other = spawn(copy);
  // Right after the start a process may not yet run its new file, so the look is repeated until
  // its exe link begins with the path. readlink adds no final zero, hence the string is built with
  // the length n.
  auto runs = [&](pid_t pid, const std::string& path) {
    char link[4096];
    std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    return WaitFor([&] {
      ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
      return n > 0 && std::string(link, n).rfind(path, 0) == 0;
    });
  };
  ASSERT_TRUE(runs(dialog, exe));
  ASSERT_TRUE(runs(other, copy));
  // The steps build on each other while the same dialog process runs on. A replaced or removed
  // file leaves the process with its old one, whose link Linux then shows with " (deleted)" after
  // the path. The idle copy exists throughout but is never started.
  const struct {
    const char* step;  // done to the dialog's file before the look
    const char* shell;
    bool exeRuns, idleRuns;
  } rows[] = {
      {"as installed", nullptr, true, false},
      {"replaced by an update", "cp '{exe}' '{exe}.new' && mv '{exe}.new' '{exe}'", true, false},
      {"removed", "rm -f '{exe}'", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    if (r.shell) {
      std::string cmd = r.shell;
      // Each search begins at the front again and ends when no mark is left, which requires that
      // the path itself does not contain the mark.
      for (size_t at; (at = cmd.find("{exe}")) != std::string::npos;) cmd.replace(at, 5, exe);
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    EXPECT_EQ(HUpdaterBasic::IsExecutableRunningForSession(exe), r.exeRuns);
    EXPECT_EQ(HUpdaterBasic::IsExecutableRunningForSession(idle), r.idleRuns);
  }
  // Once the dialog is gone, the copy elsewhere does not stand in for it.
  kill(dialog, SIGKILL);
  waitpid(dialog, nullptr, 0);
  EXPECT_FALSE(HUpdaterBasic::IsExecutableRunningForSession(exe));
  // Puts a file back at the dialog's path while the copy of the same name still runs. An existing
  // file must not be taken for a running process.
  ASSERT_EQ(std::system(("cp '" + copy + "' '" + exe + "'").c_str()), 0);
  EXPECT_FALSE(HUpdaterBasic::IsExecutableRunningForSession(exe));
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// Each symbol is tried in the middle of a text, so checking the ends would not be enough. The
// second list shows what must pass, among it spaces, double quotes, brackets and the asterisk.
TEST(ZenoProcess, InvalidCommandSymbols) {
  for (const char* s : {"&", "|", ";", "$", ">", "<", "`", "\n", "%", "^", "!", "{", "}", "'"})
    EXPECT_TRUE(HUpdaterBasic::HasInvalidCmdSymbol(std::string("lang") + s + "x")) << s;
  for (const char* s : {"ShowUpdateUI", "language=en", "language=zh_CN", "", "a b \"c\" (d) *"})
    EXPECT_FALSE(HUpdaterBasic::HasInvalidCmdSymbol(s)) << s;
}

TEST(ZenoProcess, StartBinForMacByArgumentVector) {
  HostDirs host;
  std::string bundle = host.root() + "/Tool.app";
  std::string out = host.root() + "/args.txt";
  WriteText(bundle + "/Contents/MacOS/Tool", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out + "'\n",
            0755);
  // Puts the test's own directory in front so that its open command is found first. The one there
  // notes its arguments in the file named by KRX_OPEN_LOG.
  ScopedEnv path("PATH", (std::string(KRX_PLATFORM_BIN_DIR) + ":" + getenv("PATH")).c_str());
  ScopedEnv openLog("KRX_OPEN_LOG", (host.root() + "/open.log").c_str());
  LogCapture log;
  // A shell would split this or run parts of it. It has to arrive as one argument with each
  // character unchanged.
  std::string tricky = "language=pt BR; rm -rf ~ `id` $(id) 'q' \"dq\" | & >x";
  ASSERT_EQ(HUpdaterBasic::StartBinForMac(bundle, {"ShowUpdateUI", tricky}), 0);
  EXPECT_TRUE(log.Has("openAppCmd=open -n " + bundle + " --args ShowUpdateUI " + tricky));
  // The separator character shows where one argument ends and the next begins, which the spaces in
  // the log line above cannot.
  EXPECT_EQ(Slurp(host.root() + "/open.log"), "open\x1f-n\x1f" + bundle + "\x1f--args\x1fShowUpdateUI\x1f" + tricky + "\n");
  ASSERT_TRUE(WaitFor([&] { return !Slurp(out).empty(); }));
  EXPECT_EQ(Slurp(out), "[ShowUpdateUI][" + tricky + "]");
  EXPECT_NE(access((host.root() + "/x").c_str(), F_OK), 0);

  // Removed so that its absence after the next call proves that open was not run for a bundle that
  // does not exist.
  unlink((host.root() + "/open.log").c_str());
  EXPECT_EQ(HUpdaterBasic::StartBinForMac(host.root() + "/Missing.app", {"a"}), -10000);
  EXPECT_TRUE(log.Has(host.root() + "/Missing.app not exist"));
  EXPECT_NE(access((host.root() + "/open.log").c_str(), F_OK), 0);

  // With no open on the PATH the bundle is there but the start fails, and the caller still has to
  // get -10000 for it.
  ScopedEnv noOpen("PATH", host.bin().c_str());
  EXPECT_EQ(HUpdaterBasic::StartBinForMac(bundle, {"a"}), -10000);
  EXPECT_TRUE(log.Has("exec [open -n " + bundle + " --args a] failed"));
}

TEST(ZenoProcess, StartBinForLinuxEnvironment) {
  HostDirs host;
  std::string prog = host.root() + "/dialog";
  std::string out = host.root() + "/env.txt";
  // The script writes to a second file and renames it when done, so the wait below cannot catch a
  // half-written result.
  WriteText(prog,
            "#!/bin/sh\nprintf 'LD=%s\\nFOO=%s\\nHOME=%s\\nARGS=%s|%s\\n' \"$LD_LIBRARY_PATH\" \"$FOO\" \"$HOME\" \"$1\" "
            "\"$2\" > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n",
            0755);
  ScopedEnv ld("LD_LIBRARY_PATH", "/inherited/lib");
  LogCapture log;
  // The library directory goes in front of the inherited value, giving /opt/ui/lib:/inherited/lib,
  // and HOME is passed on untouched. The logged command is mere text: "language=a b" arrives as
  // one argument, though no quotes show it there.
  ASSERT_EQ(HUpdaterBasic::StartBinForLinux("/opt/ui/lib", prog, {"ShowUpdateUI", "language=a b"}, {"FOO=bar baz"}),
            0);
  EXPECT_TRUE(log.Has("cmd=FOO=bar bazexport LD_LIBRARY_PATH=/opt/ui/lib:$LD_LIBRARY_PATH;" + prog +
                      " ShowUpdateUI language=a b&"));
  ASSERT_TRUE(WaitFor([&] { return !Slurp(out).empty(); }));
  EXPECT_EQ(Slurp(out), "LD=/opt/ui/lib:/inherited/lib\nFOO=bar baz\nHOME=" + host.home() +
                            "\nARGS=ShowUpdateUI|language=a b\n");

  EXPECT_EQ(HUpdaterBasic::StartBinForLinux("/l", host.root() + "/none", {}, {}), -10000);
  EXPECT_TRUE(log.Has(host.root() + "/none not exist"));
  // This file exists but may not be executed, so it passes the look for the file and fails at the
  // start itself. Both ways lead to -10000 with different log lines.
  WriteText(host.root() + "/plain", "not a program", 0644);
  EXPECT_EQ(HUpdaterBasic::StartBinForLinux("/l", host.root() + "/plain", {}, {}), -10000);
  EXPECT_TRUE(log.Has("exec [export LD_LIBRARY_PATH=/l:$LD_LIBRARY_PATH;" + host.root() + "/plain &] failed"));
}

TEST(ZenoProcess, WindowsEntriesRefuse) {
  LogCapture log;
  EXPECT_EQ(HUpdaterBasic::StartBinForWindows("HUpgradeDialog.exe", "ShowUpdateUI"), -10000);
  EXPECT_TRUE(log.Has("Linux system should not StartBinForWidows, HUpgradeDialog.exe ShowUpdateUI"));
  EXPECT_EQ(HUpdaterBasic::WindowsBlockShellExecuteWithTimeout("cmd", 10), -10000);
  EXPECT_EQ(HUpdaterBasic::WindowsBlockRunProcessWithTimeout("a.exe", "", 10), -10000);
  int lines = 0;
  // Adds one for each exact match. Two are expected, from the last two calls, as the first logs a
  // text of its own.
  for (const std::string& l : log.Lines()) lines += l == "Please use StartBinForLinux";
  EXPECT_EQ(lines, 2);
}

// Traced with strace: starting the dialog runs open and the dialog itself,
// and never a shell; the session's dialog is looked for without ps.
TEST(ZenoProcess, DialogStartRunsNoShell) {
  // Tracing may be forbidden, as in some containers. The trial run finds that out and the case is
  // skipped instead of failing.
  if (std::system("strace -f -qq -e trace=execve -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here";
  HostDirs host;
  DialogBundle bundle(host);
  std::string trace = host.root() + "/trace.txt";
  std::string self = Capture("readlink /proc/" + std::to_string(getpid()) + "/exe");
  // Takes off the line feed that readlink prints, which would otherwise become part of the
  // program's path in the command.
  self.erase(self.find_last_not_of('\n') + 1);
  // The leak checker cannot run under a tracer.
  int rc = std::system(("ASAN_OPTIONS=detect_odr_violation=1:detect_leaks=0 ZENO_TRACED_DIALOG_START=1 strace -f -qq -s 256 -e trace=execve -o '" +
                        trace + "' '" + self + "' >/dev/null 2>&1")
                           .c_str());
  EXPECT_EQ(rc, 0) << Slurp(trace);
  ASSERT_TRUE(bundle.WaitGone());
  std::string text = Slurp(trace);
  EXPECT_NE(text.find("/open\", [\"open\", \"-n\""), std::string::npos) << text;
  EXPECT_EQ(text.find("[\"ps\", \"-ef\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("MacOS/HUpgradeDialog\", [\""), std::string::npos) << text;
  // The closing quote ties the match to the end of a path or argument, so a directory such as
  // /share does not count.
  for (const char* shell : {"/sh\"", "/bash\"", "/dash\""}) EXPECT_EQ(text.find(shell), std::string::npos) << shell;
  EXPECT_EQ(bundle.Received(), std::vector<std::string>{"download"});
}

// The traced child above: this program started again with
// ZENO_TRACED_DIALOG_START starts the dialog, sends it one message and exits
// before any case runs.
[[maybe_unused]] const bool g_tracedDialogStart = [] {
  // In an ordinary run the variable is not set, and the program goes on to its cases.
  if (std::getenv("ZENO_TRACED_DIALOG_START") == nullptr) return false;
  int rc = 1;
  {
    // The block ends the engine's life before std::exit, which does not destroy local objects.
    HZenoUpdate engine;
    engine.m_endpointType = ENDPOINT_CLIENT;
    HVellum::Value download;
    download.AddJsonValue("stage", "download");
    if (SendUpdaterInfo(engine.m_dialogChannel, download, engine) == 0) rc = 0;
    CloseDialogIpc(engine.m_dialogChannel);
  }
  std::exit(rc);
}();

// Without a SessionID the display comes from the running PanelAgent's argument.
TEST(ZenoProcess, DisplayNumberFallsBackToThePanelAgent) {
  HostDirs host;
  HZenoUpdate engine;
  engine.m_endpointType = ENDPOINT_AGENT;
  engine.m_identityKeyfilePath = host.root() + "/KRXServer.cfg";
  // The number serves twice: as the display number to be found and as the seconds that the linked
  // sleep runs.
  Sleeper panel(host.root() + "/agent/PanelAgent", {"4242"});
  ASSERT_TRUE(WaitFor([] { return HUpdaterBasic::IsProgramRunning("PanelAgent"); }));
  LogCapture log;
  EXPECT_EQ(GetDisplayNumber(engine), ":4242");
  EXPECT_TRUE(log.Has("File not exist:" + engine.m_identityKeyfilePath + ", use process argument for display number"));
  // Now the file exists with an empty SessionID. The same fallback is used, but the log names a
  // failed read in place of a missing file.
  WriteText(engine.m_identityKeyfilePath, "[VDesktop]\nSessionID=\n");
  EXPECT_EQ(GetDisplayNumber(engine), ":4242");
  EXPECT_TRUE(log.Has("IniGetString failed when reading SessionID from " + engine.m_identityKeyfilePath));
}
