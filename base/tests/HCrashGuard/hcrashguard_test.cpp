/*
 * Crashes forked children on purpose and checks the report they leave behind. RunChild sends the
 * child's standard error to a file, waits for the child to end, then splits the file into raw
 * lines and lines without tags, which the tests compare by position. The crash handlers are
 * installed inside the child, so the test process keeps its own signal handling and can still
 * collect the exit status. The expected register names and the division helper tie these tests to
 * x86-64.
 */
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HCrashGuard.h"

namespace fs = std::filesystem;

namespace {

class CrashGuard : public ::testing::Test {
protected:
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/hcrashguard-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  struct Outcome {
    // Raw waitpid status, to be read with the WIFEXITED and WIFSIGNALED families of macros.
    int status = 0;
    std::vector<std::string> lines;  // the report, without the level and function tags
    std::vector<std::string> raw;
  };

  // Runs body in a child whose standard error goes to a file; the child ends
  // by crashing or with _exit(0) after body returns. started() runs in the
  // parent once the child has signalled readiness (a byte on a pipe).
  Outcome RunChild(const std::function<void(int readyFd)>& body,
                   const std::function<void(pid_t)>& started = nullptr) {
    std::string report = (dir / "report.txt").string();
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, STDERR_FILENO);
      close(fd);
      // Before file logging starts the journal writes to standard error too.
      body(ready[1]);
      // Skips exit handlers and static destructors, which belong to the test process this child
      // was copied from.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before signalling gives end of file
    // here instead of blocking the read for good.
    close(ready[1]);
    if (started) {
      char c;
      EXPECT_EQ(1, read(ready[0], &c, 1));
      started(pid);
    }
    close(ready[0]);
    Outcome o;
    // Waiting before opening the report ensures the child has finished writing it.
    EXPECT_EQ(pid, waitpid(pid, &o.status, 0));
    std::ifstream f(report);
    std::string line;
    while (std::getline(f, line)) {
      const std::string tag = "][CaptureException] ";
      size_t j = line.find(tag);
      // Whatever precedes the function tag on a journal line is replaced by a fixed prefix, so
      // comparisons do not depend on it.
      if (j != std::string::npos) line = "[journal][CaptureException] " + line.substr(j + tag.size());
      o.raw.push_back(line);
      // Cuts through the first "] ", so "[INFO][PrintHeader] # Signal(11-SIGSEGV)" becomes "#
      // Signal(11-SIGSEGV)"; lines without a tag stay whole.
      size_t close = line.find("] ");
      if (line.rfind("[", 0) == 0 && close != std::string::npos) {
        o.lines.push_back(line.substr(close + 2));
      } else {
        o.lines.push_back(line);
      }
    }
    return o;
  }
};

const std::string kHashes(80, '#');

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An unmapped address near zero (not null itself, which the sanitizer build traps).
void Fault() {
  // The volatile qualifiers keep the compiler from dropping the store. Address 8 is what the
  // report must show as Fault-Addr(0x8).
  volatile int* volatile p = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(8));
  *p = 1;
}

volatile int g_one = 1;
volatile int g_zero = 0;
volatile int g_sink = 0;
// Division by zero is undefined in C++ and could be optimised away, so the instruction is issued
// directly: cltd extends the sign of a into edx, and idivl by zero raises SIGFPE.
__attribute__((noinline)) int Divide(int a, int b) {
  int r;
  asm volatile("cltd\n\tidivl %2" : "=a"(r) : "a"(a), "r"(b) : "edx", "cc");
  return r;
}
void Callback() {
  const char msg[] = "callback ran\n";
  // write may be called from a signal handler, whereas buffered stdio may not.
  if (write(STDERR_FILENO, msg, sizeof msg - 1) < 0) _exit(4);
}


}  // namespace

TEST_F(CrashGuard, SegmentationFaultReport) {
  // Missing parents are made too; the directory itself gets 0750.
  std::string dump = (dir / "var/log/NimbrelLog/").string();
  Outcome o = RunChild([&](int) {
    HCrashGuard::CaptureException(dump.c_str());
    HCrashGuard::SetExceptionCallBack(Callback);
    Fault();
  });
  // A normal exit with status 1 shows that the signal was handled and did not itself end the
  // process.
  ASSERT_TRUE(WIFEXITED(o.status)) << o.status;
  EXPECT_EQ(1, WEXITSTATUS(o.status));

  struct stat st;
  ASSERT_EQ(0, stat(dump.c_str(), &st));
  // The trailing slash is removed for the checks on the directory and put back below, since the
  // journal prints the path as it was given.
  dump.pop_back();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0750u, st.st_mode & 0777);
  EXPECT_TRUE(fs::is_empty(dump));

  const auto& l = o.lines;
  ASSERT_GE(l.size(), 5u);
  EXPECT_EQ("[journal][CaptureException] dumpDir=" + dump + "/", o.raw.at(0));
  std::vector<std::string> head(l.begin() + 1, l.begin() + 7);
  std::vector<std::string> expected = {"", kHashes, "# Signal(11-SIGSEGV)",
                                       "# SiCode(1, \"address not mapped to object\")",
                                       "  Fault-Addr(0x8)", ""};
  EXPECT_EQ(expected, head);
  EXPECT_EQ(kHashes, l.at(7));
  EXPECT_EQ("# Backtrace:", l.at(8));
  size_t i = 9;
  std::regex frame("  [0-9]+# .+");
  int frames = 0;
  while (i < l.size() && std::regex_match(l[i], frame)) {
    // Frames must count up from 0 without gaps. The length 4 plus the digits covers two blanks,
    // the number, "#" and a blank: 5 characters for frame 0, 6 for frame 10.
    EXPECT_EQ("  " + std::to_string(frames) + "# ", l[i].substr(0, 4 + std::to_string(frames).size()));
    frames++;
    i++;
  }
  EXPECT_GE(frames, 3);
  // Here i stands on the blank line after the last frame. The register rows fill i + 3 to i + 8,
  // and the closing lines start at i + 9.
  ASSERT_LT(i + 9, l.size());
  EXPECT_EQ("", l[i]);
  EXPECT_EQ(kHashes, l[i + 1]);
  EXPECT_EQ("# Registers:", l[i + 2]);
  std::regex hex("0x[0-9a-f]{16}");
  EXPECT_TRUE(std::regex_search(l[i + 3], std::regex("^  RAX: 0x[0-9a-f]{16}    RBX: 0x[0-9a-f]{16} RCX: 0x[0-9a-f]{16} RDX: 0x[0-9a-f]{16}$"))) << l[i + 3];
  EXPECT_EQ(0u, l[i + 5].rfind("   R8: 0x", 0)) << l[i + 5];
  EXPECT_TRUE(std::regex_match(l[i + 7], std::regex("  RIP: 0x[0-9a-f]{16} RFLAGS: 0x[0-9a-f]{16}  CS: 0x[0-9a-f]{16}"))) << l[i + 7];
  EXPECT_TRUE(std::regex_match(l[i + 8], std::regex("   FS: 0x[0-9a-f]{16}     GS: 0x[0-9a-f]{16}"))) << l[i + 8];
  std::vector<std::string> tail(l.begin() + static_cast<long>(i) + 9, l.end());
  std::vector<std::string> expectedTail = {"", kHashes, "", kHashes, "callback ran"};
  EXPECT_EQ(expectedTail, tail);
  // Tags name the part of the report and its level.
  EXPECT_EQ("[INFO][PrintHeader] # Signal(11-SIGSEGV)", o.raw.at(3));
  EXPECT_EQ("[ERROR][PrintBacktrace] # Backtrace:", o.raw.at(8));
}

TEST_F(CrashGuard, CausesOfOtherSignals) {
  struct {
    const char* name;
    std::function<void()> crash;
    std::string signalLine;
    std::string causeLine;
    bool faultAddress;
  } cases[] = {
      {"divide", [] { g_sink = Divide(g_one, g_zero); },
       "# Signal(8-SIGFPE)", "# SiCode(1, \"integer divide by zero\")", true},
      {"abort", [] { abort(); }, "# Signal(6-SIGABRT)", "Unknown siCode.", false},
      {"interrupt", [] { kill(getpid(), SIGINT); pause(); }, "# Signal(2-SIGINT)",
       "# SiCode(0, \"sent by kill, sigsend, raise\")", false},
  };
  // The first five lines are laid out as in the segmentation fault report, so the signal is at
  // index 3, its cause at 4 and the optional address at 5.
  for (const auto& c : cases) {
    std::string dump = (dir / "dump").string();
    Outcome o = RunChild([&](int) {
      HCrashGuard::CaptureException(dump.c_str());
      c.crash();
    });
    ASSERT_TRUE(WIFEXITED(o.status)) << c.name;
    EXPECT_EQ(1, WEXITSTATUS(o.status)) << c.name;
    ASSERT_GE(o.lines.size(), 6u) << c.name;
    EXPECT_EQ(c.signalLine, o.lines[3]) << c.name;
    EXPECT_EQ(c.causeLine, o.lines[4]) << c.name;
    // Compares presence with expectation, so an address printed for a signal that was merely sent
    // also fails.
    EXPECT_EQ(c.faultAddress, o.lines[5].rfind("  Fault-Addr(0x", 0) == 0) << c.name << ": " << o.lines[5];
  }
}

TEST_F(CrashGuard, TerminationFromAnotherProcessNamesTheSender) {
  std::string dump = (dir / "dump").string();
  Outcome o = RunChild(
      [&](int readyFd) {
        HCrashGuard::CaptureException(dump.c_str());
        // The byte goes out after the handlers are installed; a SIGTERM that came earlier would
        // kill the child by default action.
        if (write(readyFd, "r", 1) != 1) _exit(5);
        for (;;) pause();
      },
      [](pid_t child) { kill(child, SIGTERM); });
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(1, WEXITSTATUS(o.status));
  ASSERT_GE(o.lines.size(), 6u);
  EXPECT_EQ("# Signal(15-SIGTERM)", o.lines[3]);
  EXPECT_EQ("# SiCode(0, \"sent by kill, sigsend, raise\")", o.lines[4]);
  // The lambda that sends the signal runs in the test process, so its own id is the expected
  // sender.
  EXPECT_EQ("  SenderPid(" + std::to_string(getpid()) + ")", o.lines[5]);
}

TEST_F(CrashGuard, NormalQuitEndsQuietly) {
  std::string dump = (dir / "dump").string();
  Outcome o = RunChild([&](int) {
    HCrashGuard::SetExceptionCallBack(Callback);
    HCrashGuard::CaptureException(dump.c_str());
    HCrashGuard::SetNormalQuit();
    // After SetNormalQuit the same fault still ends in exit status 1, but with neither a report
    // nor the callback's output.
    Fault();
  });
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(1, WEXITSTATUS(o.status));
  ASSERT_EQ(1u, o.raw.size()) << Joined(o.raw);  // only the installer's line
  EXPECT_EQ("[journal][CaptureException] dumpDir=" + dump, o.raw[0]);
}

TEST_F(CrashGuard, BrokenPipeIgnoredAndChildrenReaped) {
  std::string dump = (dir / "dump").string();
  // Each check leaves with its own exit code from 10 to 13, so the status names the step that
  // failed.
  Outcome o = RunChild([&](int) {
    HCrashGuard::CaptureException(dump.c_str());
    int p[2];
    if (pipe(p) != 0) _exit(10);
    close(p[0]);
    // With the read end closed this write raises SIGPIPE, which would end the process unless
    // ignored; ignored, it fails with EPIPE.
    if (write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(11);
    pid_t kid = fork();
    if (kid == 0) _exit(0);
    // With no-child-wait the system reaps the child: wait finds none.
    if (waitpid(kid, nullptr, 0) != -1 || errno != ECHILD) _exit(12);
    // Signal 0 delivers nothing and just probes whether the process id still exists.
    if (kill(kid, 0) == 0) _exit(13);  // no zombie left behind
  });
  ASSERT_TRUE(WIFEXITED(o.status));
  EXPECT_EQ(0, WEXITSTATUS(o.status));
}

TEST_F(CrashGuard, NullDirectoryInstallsNothing) {
  Outcome o = RunChild([&](int) {
    HCrashGuard::CaptureException(nullptr);
    // A sanitizer runtime may have its own SIGSEGV handler, which would keep the child from dying
    // by the signal itself.
    signal(SIGSEGV, SIG_DFL);
    Fault();
  });
  ASSERT_TRUE(WIFSIGNALED(o.status));
  EXPECT_EQ(SIGSEGV, WTERMSIG(o.status));
  ASSERT_EQ(1u, o.raw.size()) << Joined(o.raw);
  EXPECT_EQ("[journal][CaptureException] Invalid dumpDir", o.raw[0]);
}
