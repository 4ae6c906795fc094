#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HHostFacts.h"
#include "KrxMacHost.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory for one scope, removed with its contents at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/hhostfacts-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Makes missing parent directories and replaces an existing file, which lets a test change a
  // counter file between two samples.
  fs::path Write(const std::string& rel, const std::string& text, bool executable = false) {
    fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

// Sets an environment variable for the scope and restores it after.
struct ScopedEnv {
  std::string name;
  bool had;
  std::string old;
  ScopedEnv(const char* n, const char* value) : name(n) {
    // The old value is copied into a string at once, because a later setenv may invalidate the
    // pointer getenv returned. An unset variable is remembered apart from an empty one.
    const char* o = getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value) setenv(n, value, 1); else unsetenv(n);
  }
  ~ScopedEnv() {
    if (had) setenv(name.c_str(), old.c_str(), 1); else unsetenv(name.c_str());
  }
};

// The fake directory comes first so its tools win, while the system directories stay reachable for
// the programs the scripts need.
std::string PathWith(const fs::path& dir) { return dir.string() + ":/usr/bin:/bin"; }

}  // namespace

TEST(HHostFacts, ProcessAndThreadIds) {
  EXPECT_EQ(getpid(), HHostFacts::GetProcessId());
  EXPECT_EQ(getpid(), HGetProcessId());
  int mainTid = HHostFacts::GetThreadId();
  EXPECT_EQ(static_cast<int>(syscall(SYS_gettid)), mainTid);
  int otherTid = 0;
  std::thread([&] { otherTid = HGetThreadId(); }).join();
  EXPECT_NE(mainTid, otherTid);
  EXPECT_NE(0, otherTid);
}

TEST(HHostFacts, WordWidthFromGetconf) {
  EXPECT_EQ(sizeof(long) == 8, HHostFacts::Is64BitsSystem());
  TempDir t;
  // The fake tool reports 32, so a false answer here proves the width comes from getconf and not
  // from this build.
  t.Write("bin/getconf", "#!/bin/sh\necho 32\n", true);
  ScopedEnv path("PATH", PathWith(t.path / "bin").c_str());
  EXPECT_FALSE(HIs64BitsSystem());
}

TEST(HHostFacts, SystemNameAndVersionFromSwVers) {
  TempDir t;
  t.Write("bin/sw_vers",
          "#!/bin/sh\nprintf 'ProductName:\\t\\tmacOS\\nProductVersion:\\t\\t14.2.1\\n"
          "BuildVersion:\\t\\t23C71\\n'\n",
          true);
  {
    ScopedEnv path("PATH", PathWith(t.path / "bin").c_str());
    EXPECT_EQ("macOS", HHostFacts::GetSystemName());
    EXPECT_EQ("14.2.1", HHostFacts::GetSystemVersion());

    // The copying form: exactly as long as the name leaves no room for the NUL.
    struct {
      unsigned size;
      bool ok;
    } cases[] = {{0, false}, {1, false}, {5, false}, {6, true}, {64, true}};
    // "macOS" has 5 characters and needs 6 bytes with its NUL, so 6 is the first size that
    // succeeds.
    for (const auto& c : cases) {
      char buf[64];
      // The filler shows whether a refused call wrote to the buffer.
      memset(buf, 'x', sizeof buf);
      bool ok = HGetSystemName(buf, c.size);
      EXPECT_EQ(c.ok, ok) << c.size;
      if (ok) {
        EXPECT_STREQ("macOS", buf);
      } else {
        EXPECT_EQ('x', buf[0]) << "buffer touched at size " << c.size;
      }
    }
    EXPECT_FALSE(HGetSystemName(nullptr, 64));
    char buf[16];
    EXPECT_TRUE(HGetSystemVersion(buf, sizeof buf));
    EXPECT_STREQ("14.2.1", buf);
  }
  // Without the tool the answers are empty, as on a failed query.
  ScopedEnv path("PATH", PathWith(t.path / "none").c_str());
  EXPECT_EQ("", HHostFacts::GetSystemName());
  EXPECT_EQ("", HHostFacts::GetSystemVersion());
  // A failed query must leave the caller's text as it was.
  char buf[16] = "keep";
  EXPECT_FALSE(HGetSystemName(buf, sizeof buf));
  EXPECT_STREQ("keep", buf);
}

TEST(HHostFacts, FixedAnswers) {
  EXPECT_EQ("", HHostFacts::GetSystemPrettyName());
  EXPECT_EQ("nosupport", HHostFacts::GetSystemHostnameNotFull());
  EXPECT_FALSE(HHostFacts::IsWin8SlateMode());
  EXPECT_FALSE(HHostFacts::IsWin10TabletMode());
  EXPECT_FALSE(HHostFacts::IsUbuntuSoftClient());
  EXPECT_FALSE(HKrxUtils::IsAppMode());
  EXPECT_FALSE(HSysControl::Shutdown(true));
  EXPECT_EQ(0, IsContained());
  EXPECT_EQ(0, HGetSbcType());
  EXPECT_EQ(0, HGetServerType());

  // These calls return 0 yet leave their output arguments alone, so the marker values and the two
  // list entries must survive.
  int id = 77, state = 88;
  std::list<int> ids{1, 2};
  EXPECT_EQ(0, HSessionManager::GetSessionId("x", id));
  EXPECT_EQ(0, HSessionManager::GetAllSessions(ids));
  EXPECT_EQ(0, HSessionManager::GetSessionState(3, state));
  EXPECT_EQ(0, HSessionManager::DisconnectSession(3, true));
  EXPECT_EQ(0, HSessionManager::LogoffSession(3, false));
  EXPECT_EQ(77, id);
  EXPECT_EQ(88, state);
  EXPECT_EQ(2u, ids.size());

  // Unlike the session calls, this one fails and still empties the caller's list.
  std::list<HProcInfo> procs(3);
  EXPECT_EQ(-10000, HPerfMon::EnumAllProcesses(procs));
  EXPECT_TRUE(procs.empty());
}

TEST(HHostFacts, HostnameAndExecutable) {
  struct utsname u;
  ASSERT_EQ(0, uname(&u));
  EXPECT_EQ(u.nodename, HHostFacts::GetSystemHostname());
  char buf[256];
  ASSERT_TRUE(HGetSystemHostname(buf, sizeof buf));
  EXPECT_STREQ(u.nodename, buf);

  std::string dir = HHostFacts::GetCurrentProcessDirectory();
  std::string name = HHostFacts::GetCurrentProcessName();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ('/', dir.back());
  EXPECT_EQ(std::string::npos, name.find('/'));
  // This is the name of the test executable itself, so renaming the build target means changing it
  // here.
  EXPECT_EQ("hhostfacts_tests", name);
  // The directory keeps its trailing slash, so joining the two parts needs no separator.
  EXPECT_EQ(fs::read_symlink("/proc/self/exe").string(), dir + name);
  ASSERT_TRUE(HGetCurrentProcessName(buf, sizeof buf));
  EXPECT_EQ(name, buf);
}

TEST(HHostFacts, TerminalIdFromEnvironment) {
  // Unset and negative values give -1, while text without a leading number gives 0. Leading blanks
  // and trailing text are ignored, and 4294967303 is 2^32 + 7, which narrows to 7.
  struct {
    const char* value;
    int expected;
  } cases[] = {{nullptr, -1}, {"-3", -1}, {"7", 7}, {"  12", 12}, {"abc", 0},
               {"42xyz", 42}, {"", 0},    {"4294967303", 7}};
  for (const auto& c : cases) {
    ScopedEnv env("KRX_SESSION_ID", c.value);
    EXPECT_EQ(c.expected, HHostFacts::GetCurrentTerminalId()) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(c.expected, HHostFacts::HGetCurrentTerminalId());
  }
}

TEST(HHostFacts, MetricsConfigPath) {
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ("/home/u/.local/share/data/Orvane/Nimbrel/MetricsConfig.ini",
              HHostFacts::GetMetricsConfigPath());
  }
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ("", HHostFacts::GetMetricsConfigPath());
}

TEST(HPerfMon, CpuUsageFromLoadCounters) {
  TempDir t;
  // This root is process-wide. The checks before it is reset are non-fatal, so a failing one
  // cannot skip the reset.
  krx_macos::SetProcRoot(t.path.string());
  // cpuN: user nice system idle ...; the "cpu" sum line is not a processor.
  t.Write("stat", "cpu  9 9 9 9\ncpu0 100 0 100 300 0 0\ncpu1 50 0 50 400 0 0\n");
  EXPECT_EQ(0, HPerfMon::NextCpuUsage());  // first sample of this series
  // Busy time is user, nice and system: cpu0 gives 200 + 25 + 150 = 375 and cpu1 gives 100 + 0 +
  // 100 = 200, together 575.
  t.Write("stat", "cpu  9 9 9 9\ncpu0 200 25 150 425 0 0\ncpu1 100 0 100 500 0 0\n");
  // busy 300 -> 575 (+275), total 1000 -> 1500 (+500)
  EXPECT_DOUBLE_EQ(0.55, HPerfMon::NextCpuUsage());
  // No new ticks: nothing to divide by.
  EXPECT_EQ(0, NextCpuUsage());
  fs::remove(t.path / "stat");
  EXPECT_EQ(0, HPerfMon::NextCpuUsage());
  krx_macos::SetProcRoot("");
  // Takes a first sample of the real counters, so the next call measures roughly the 100
  // milliseconds slept in between.
  HPerfMon::NextCpuUsage();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double u = HPerfMon::NextCpuUsage();
  EXPECT_GE(u, 0);
  EXPECT_LE(u, 1);
}

TEST(HPerfMon, MemoryFromMeminfo) {
  TempDir t;
  krx_macos::SetProcRoot(t.path.string());
  // The size is 1000000 * 1024 bytes. Usage is 1 - 250000 / 1000000 = 0.75, which shows that
  // MemFree counts; MemAvailable would give 0.5.
  t.Write("meminfo", "MemTotal:        1000000 kB\nMemFree:          250000 kB\nMemAvailable: 500000 kB\n");
  EXPECT_EQ(1024000000u, HPerfMon::GetMemorySize());
  EXPECT_EQ(1024000000u, GetMemorySize());
  EXPECT_NEAR(0.75, HPerfMon::MemoryUsage(), 1e-9);
  // A total of zero must give 0 and not a division by zero.
  t.Write("meminfo", "MemTotal:        0 kB\nMemFree:          0 kB\n");
  EXPECT_EQ(0, MemoryUsage());
  fs::remove(t.path / "meminfo");
  EXPECT_EQ(0, HPerfMon::MemoryUsage());
  EXPECT_EQ(0u, HPerfMon::GetMemorySize());
  krx_macos::SetProcRoot("");
  double m = HPerfMon::MemoryUsage();
  EXPECT_GT(m, 0);
  EXPECT_LE(m, 1);
}

TEST(HPerfMon, DiskUsageOfRoot) {
  struct statvfs st;
  ASSERT_EQ(0, statvfs("/", &st));
  double expected = st.f_blocks ? double(st.f_blocks - st.f_bfree) / double(st.f_blocks) : 0;
  // The file system may change between the two queries, hence the tolerance.
  EXPECT_NEAR(expected, HPerfMon::SystemDiskUsage(), 0.01);
  EXPECT_NEAR(expected, SystemDiskUsage(), 0.01);
}

namespace {
std::vector<std::string> g_calls;
// Lets a case choose whether signalling process 1 succeeds.
int g_killResult = 0;
void FakeSync() { g_calls.push_back("sync"); }
int FakeKill(pid_t pid, int sig) {
  g_calls.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
  return g_killResult;
}
int FakeReboot(int howto) {
  g_calls.push_back("reboot " + std::to_string(howto));
  return 0;
}
// Records calls in order, so testing a reboot neither signals process 1 nor restarts the machine.
const krx_macos::SystemControl kFake = {FakeSync, FakeKill, FakeReboot};
}  // namespace

TEST(HSysControl, RebootGoesThroughSystemControl) {
  krx_macos::SetSystemControl(&kFake);
  // Without force, process 1 is asked to terminate first, and a failure there stops before the
  // reboot. With force that step is skipped, so killResult has no effect.
  struct {
    bool force;
    int killResult;
    bool expected;
    std::vector<std::string> calls;
  } cases[] = {
      {false, 0, true, {"sync", "kill 1 " + std::to_string(SIGTERM), "reboot 0"}},
      {false, -1, false, {"sync", "kill 1 " + std::to_string(SIGTERM)}},
      {true, -1, true, {"sync", "reboot 0"}},
  };
  for (const auto& c : cases) {
    g_calls.clear();
    g_killResult = c.killResult;
    EXPECT_EQ(c.expected, HSysControl::Reboot(c.force));
    EXPECT_EQ(c.calls, g_calls);
  }
  krx_macos::SetSystemControl(nullptr);
}

TEST(HKrxUtils, IsSbcReadsServerConfig) {
  // The value must contain SBC in capitals on the ServiceType line itself; an SBC on an earlier
  // line does not count. Both the key and the value match as substrings, so "xServiceType=1SBC2"
  // is accepted.
  struct {
    const char* text;  // null: no file
    bool expected;
  } cases[] = {{nullptr, false},
               {"Name=x\nServiceType=SBC\n", true},
               {"ServiceType=VDI,SBC", true},
               {"ServiceType=sbc\n", false},
               {"SBC\nServiceType=VDI\n", false},
               {"servicetype=SBC\n", false},
               {"a=1\nxServiceType=1SBC2\nb=2\n", true}};
  for (const auto& c : cases) {
    TempDir t;
    // Declared after the directory, so the variable is restored before the directory it names is
    // deleted.
    ScopedEnv root("KRX_ROOT", t.path.c_str());
    if (c.text) t.Write("etc/krxserver/KRXServer.cfg.txt", c.text);
    EXPECT_EQ(c.expected, HKrxUtils::IsSbc()) << (c.text ? c.text : "(none)");
  }
}

TEST(HKrxUtils, MatchIpByPrefixComparesWholeOctets) {
  // Counts of zero or less match nothing, and 9 behaves like 4 for full addresses. An address with
  // too few parts fails once the count goes past them, as "10.2" does with 4.
  struct {
    const char* a;
    const char* b;
    int octets;
    bool expected;
  } cases[] = {
      {"192.168.1.10", "192.168.7.20", 2, true},
      {"192.168.1.10", "192.168.7.20", 4, false},
      {"192.168.1.10", "192.168.7.20", 0, false},
      {"192.168.1.10", "192.168.7.20", -1, false},
      {"10.20.3.4", "10.2.33.4", 2, false},  // same length, different second octet
      {"1.2.3.4", "10.2.3.4", 1, false},
      {"10.1.1.1", "10.1.1.1", 4, true},
      {"10.1.1.1", "10.1.1.1", 9, true},
      {"10.2", "10.2.3.4", 2, true},
      {"10.2", "10.2.3.4", 4, false},
      {nullptr, "10.2.3.4", 2, false},
      {"10.2.3.4", nullptr, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, HKrxUtils::MatchIpByPrefix(c.a, c.b, c.octets))
        << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null") << " / " << c.octets;
  }
}

TEST(HKrxUtils, ExecuteSystemCmdRunsArgvWithoutShell) {
  TempDir t;
  // The fake ping prints each argument in brackets, which makes the word boundaries visible.
  t.Write("bin/ping", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n", true);
  ScopedEnv path("PATH", PathWith(t.path / "bin").c_str());
  char cmd[4096];
  // Old content shows that the output is replaced, not appended to.
  std::string out = "stale";

  strcpy(cmd, "ping 127.0.0.1");
  ASSERT_TRUE(HKrxUtils::ExecuteSystemCmd(cmd, "r", out));
  EXPECT_EQ("[127.0.0.1]\n[-c]\n[4]\n", out);
  // The added count is written into the caller's own buffer, so that buffer must be writable and
  // have room to spare.
  EXPECT_STREQ("ping 127.0.0.1 -c 4", cmd);

  // Shell characters are plain text; several blanks make no empty words.
  strcpy(cmd, "printf %s|%s;$HOME  `id` >x");
  ASSERT_TRUE(HKrxUtils::ExecuteSystemCmd(cmd, "r", out));
  // printf gets the format %s|%s;$HOME and two words, `id` and >x, and fills them in unchanged.
  EXPECT_EQ("`id`|>x;$HOME", out);
  // A shell would have taken >x as a redirection and created this file.
  EXPECT_FALSE(fs::exists("x"));

  // A large output is read whole.
  strcpy(cmd, "seq 1 20000");
  ASSERT_TRUE(HKrxUtils::ExecuteSystemCmd(cmd, "r", out));
  // The output is 108,894 bytes, more than the 65,536 a Linux pipe holds by default, so it must be
  // read while the program is still running.
  EXPECT_EQ(20000, std::count(out.begin(), out.end(), '\n'));

  strcpy(cmd, "no-such-program-here arg");
  EXPECT_FALSE(HKrxUtils::ExecuteSystemCmd(cmd, "r", out));
  EXPECT_FALSE(HKrxUtils::ExecuteSystemCmd(nullptr, "r", out));
  strcpy(cmd, "true");
  EXPECT_FALSE(HKrxUtils::ExecuteSystemCmd(cmd, nullptr, out));
  // Blanks alone leave no program name to run.
  strcpy(cmd, "   ");
  EXPECT_FALSE(HKrxUtils::ExecuteSystemCmd(cmd, "r", out));

  // A ping line that no longer fits the 4,096-byte buffer is refused.
  memset(cmd, 'a', 4091);
  memcpy(cmd, "ping ", 5);
  // The text is 4,091 characters long; " -c 4" adds 5 and the NUL one more, making 4,097 bytes,
  // one too many.
  cmd[4091] = 0;
  EXPECT_FALSE(HKrxUtils::ExecuteSystemCmd(cmd, "r", out));
}
