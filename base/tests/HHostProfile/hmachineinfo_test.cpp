/*
 * Checks memory, CPU, process, descriptor and thread figures in two ways. Parsers read prepared
 * meminfo and stat files from a fake proc tree and the tick arithmetic gets fixed numbers, so
 * those results are exact. Other checks compare with the live system through /proc and pidof, with
 * a margin or a plain range where the figure can move between two readings. A test that has called
 * FakeProc must set the proc root back before it reads live figures.
 */
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "HHostProfileInternal.h"
#include "HMachineInfo.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using MachineInfo = ProfileFixture;

// Returns the first line with its line break, or an empty string when the command cannot be
// started or prints nothing.
std::string FirstLineOf(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  char line[1024] = {0};
  if (p) {
    if (!fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
  }
  return line;
}

// Listing /proc/self/fd itself opens a descriptor, which is then counted too; this is one reason
// why descriptor counts are compared with a margin.
int CountEntries(const fs::path& d) {
  int n = 0;
  for (auto& e : fs::directory_iterator(d)) {
    (void)e;
    n++;
  }
  return n;
}

}  // namespace

// The leading number is used and the rest ignored, so "3.7" gives 3 and "  12 kB" gives 12. Text
// without a number and numbers beyond the int range give 0 plus one error record; the 0 alone does
// not tell a failure from a real zero.
TEST_F(MachineInfo, StringToInt32) {
  struct {
    const char* text;
    int value;
    const char* logPrefix;
  } cases[] = {{"42", 42, nullptr},     {"-17", -17, nullptr},  {"3.7", 3, nullptr},
               {"  12 kB", 12, nullptr}, {"123 456", 123, nullptr},
               {"", 0, "invalid , "},    {"abc", 0, "invalid abc, "},
               {"99999999999", 0, "out of range 99999999999, "}};
  for (const auto& c : cases) {
    ClearLog();
    EXPECT_EQ(c.value, HMachineInfo::StringToInt32(c.text)) << c.text;
    if (c.logPrefix) {
      std::lock_guard<std::mutex> g(m);
      ASSERT_EQ(1u, records.size()) << c.text;
      EXPECT_EQ(0u, records[0].text.rfind(c.logPrefix, 0)) << records[0].text;
      EXPECT_EQ(HLOG_ERROR, records[0].level);
      EXPECT_EQ("StringToInt32", records[0].function);
    }
  }
}

// The percentage comes from MemAvailable, not MemFree: (1000 - 250) * 100 / 1000 = 75 in the first
// row. The failing rows all give 0 and differ only in the log. Without MemTotal both values stay
// at -1, although the MemAvailable line is there.
TEST_F(MachineInfo, MemUsedPercentFromMeminfo) {
  FakeProc();
  struct {
    const char* meminfo;  // null: no file
    int percent;
    const char* logged;
  } cases[] = {
      {"MemTotal:    1000 kB\nMemFree:  100 kB\nMemAvailable:  250 kB\nBuffers: 1 kB\n", 75, nullptr},
      {"MemTotal:    1000 kB\nMemFree:  100 kB\n", 0, "total : 1000, available: -1"},
      {"MemTotal:    0 kB\nMemAvailable:  0 kB\n", 0, "MemTotal is 0"},
      {"MemFree:  100 kB\nMemAvailable:  250 kB\n", 0, "total : -1, available: -1"},
      {nullptr, 0, "open /proc/meminfo failed for: No such file or directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "proc");
    if (c.meminfo) Write("proc/meminfo", c.meminfo);
    ClearLog();
    EXPECT_EQ(c.percent, HMachineInfo::GetMemUsedPercent()) << (c.meminfo ? c.meminfo : "(none)");
    if (c.logged) {
      EXPECT_NE(nullptr, Logged(c.logged)) << c.logged;
    }
  }
  // Without MemAvailable the reader runs into the end of the file.
  Write("proc/meminfo", "MemTotal:    1000 kB\nMemFree:  100 kB\n");
  ClearLog();
  HMachineInfo::GetMemUsedPercent();
  EXPECT_NE(nullptr, Logged("fgets failed in 2 line."));
  ClearLog();
  EXPECT_EQ(-1, ParseMemInfo(nullptr, "MemTotal", 8));
  EXPECT_NE(nullptr, Logged("ParseMemInfo fd is null."));

  // The real machine, against the same arithmetic.
  krx_macos::SetProcRoot("");
  long total = 0, avail = 0;
  std::ifstream f("/proc/meminfo");
  std::string key;
  long v;
  std::string unit;
  while (f >> key >> v) {
    // Takes the rest of the line, which is "kB" for most entries and nothing for plain counts such
    // as HugePages_Total.
    std::getline(f, unit);
    if (key == "MemTotal:") total = v;
    if (key == "MemAvailable:") avail = v;
  }
  ASSERT_GT(total, 0);
  // Available memory changes between the two readings, hence the margin of three percentage
  // points.
  EXPECT_NEAR((total - avail) * 100 / total, HMachineInfo::GetMemUsedPercent(), 3);
}

TEST_F(MachineInfo, CpuPercentages) {
  CpuTickInfo t;
  long a = 1, b = 2, c = 3, d = 4;
  // Both overloads report failure on this platform and leave the caller's variables as they were,
  // so the timed GetCpuUsedPercent below fails with the same code.
  EXPECT_EQ(-10000, HMachineInfo::GetCpuTick(t));
  EXPECT_EQ(-10000, HMachineInfo::GetCpuTick(a, b, c, d));
  EXPECT_EQ(1, a);
  EXPECT_EQ(4, d);
  ClearLog();
  EXPECT_EQ(-10000, HMachineInfo::GetCpuUsedPercent(100));
  EXPECT_NE(nullptr, Logged("Get cpu tick failed"));

  auto ticks = [](int64_t u, int64_t n, int64_t s, int64_t i) {
    CpuTickInfo x;
    x.user = u;
    x.nice = n;
    x.system = s;
    x.idle = i;
    return x;
  };
  // Busy share of the ticks passed between two samples. In the third row user and system grow by
  // 25 each and idle by 50, so 50 of 100 gives 50. The last row counts nice as busy: 30 of 100.
  // Equal samples give 0 instead of a division by zero.
  struct {
    CpuTickInfo before, after;
    int percent;
  } cases[] = {{ticks(10, 0, 10, 100), ticks(10, 0, 10, 100), 0},
               {ticks(10, 0, 10, 100), ticks(60, 0, 60, 100), 100},
               {ticks(10, 0, 10, 100), ticks(35, 0, 35, 150), 50},
               {ticks(0, 0, 0, 0), ticks(10, 10, 10, 70), 30}};
  for (const auto& cs : cases) EXPECT_EQ(cs.percent, HMachineInfo::GetCpuUsedPercent(cs.before, cs.after));

  CpuProcessTickInfo p0, p1;
  p1.utime = 200;
  p1.stime = 50;
  // The process used ticks, but the machine's total did not move, so the result is 0. In the next
  // check it used 200 + 50 of 1000 ticks, which is 25 percent.
  EXPECT_EQ(0, HMachineInfo::GetCurrentProcessCpuUsagePercentage(ticks(1, 1, 1, 1), ticks(1, 1, 1, 1), p0, p1));
  EXPECT_EQ(25, HMachineInfo::GetCurrentProcessCpuUsagePercentage(ticks(0, 0, 0, 0), ticks(300, 0, 200, 500), p0, p1));
}

TEST_F(MachineInfo, ProcessTicksCountFieldsAfterTheCommandName) {
  FakeProc();
  // A command name with blanks and a ")" must not shift the fields.
  std::string stat = std::to_string(getpid()) +
                     " (a b) c) S 1 2 3 4 5 6 7 8 9 10 111 222 333 444 20 0 1 0 100 200 300\n";
  // The fields must be counted from the last ")". After it come the state, ten numbers and then
  // the four tick values 111 to 444; counting from the first ")" would be off by one.
  Write("proc/" + std::to_string(getpid()) + "/stat", stat);
  CpuProcessTickInfo t;
  ASSERT_EQ(0, HMachineInfo::GetCurrentProcessCpuTick(t));
  EXPECT_EQ(111, t.utime);
  EXPECT_EQ(222, t.stime);
  EXPECT_EQ(333, t.cutime);
  EXPECT_EQ(444, t.cstime);

  // A record that ends too early still succeeds, but the values of the previous read must be
  // replaced by zeros.
  Write("proc/" + std::to_string(getpid()) + "/stat", std::to_string(getpid()) + " (x) S 1 2\n");
  ASSERT_EQ(0, HMachineInfo::GetCurrentProcessCpuTick(t));
  EXPECT_EQ(0, t.utime);
  EXPECT_EQ(0, t.cstime);

  Write("proc/" + std::to_string(getpid()) + "/stat", "");
  ClearLog();
  EXPECT_EQ(-10000, HMachineInfo::GetCurrentProcessCpuTick(t));
  EXPECT_NE(nullptr, Logged("read file error, ret: 0"));

  fs::remove_all(dir / "proc");
  ClearLog();
  EXPECT_EQ(-10000, HMachineInfo::GetCurrentProcessCpuTick(t));
  std::string path = (dir / "proc" / std::to_string(getpid()) / "stat").string();
  // errno 2 is ENOENT, the result of removing the whole proc directory.
  EXPECT_NE(nullptr, Logged("can not open file " + path + ", errno=2"));

  // The real record, after some work.
  krx_macos::SetProcRoot("");
  // volatile keeps the compiler from dropping the loop, so the process really uses CPU time.
  volatile double x = 0;
  for (int i = 0; i < 30000000; ++i) x = x + i * 0.5;
  ASSERT_EQ(0, HMachineInfo::GetCurrentProcessCpuTick(t));
  EXPECT_GE(t.utime + t.stime, 0);
  EXPECT_LT(t.utime + t.stime, 100000);
}

TEST_F(MachineInfo, ProcessPidByName) {
  // Two instances of a program with a name nobody else runs.
  std::string name = "hmi-sleeper-" + std::to_string(getpid());
  fs::path prog = dir / name;
  fs::copy_file("/bin/sleep", prog);
  pid_t kids[2];
  for (pid_t& k : kids) {
    std::string p = prog.string();
    // The sleepers end by themselves after 30 seconds, even if a failed assertion leaves the test
    // before the kill below.
    char* argv[] = {&p[0], const_cast<char*>("30"), nullptr};
    ASSERT_EQ(0, posix_spawn(&k, p.c_str(), nullptr, nullptr, argv, environ));
  }
  // pidof sees a program once it has executed.
  std::string listed;
  // pidof separates pids with blanks, so one blank means that both instances are listed. The wait
  // is bounded at 100 tries of 20 ms, about two seconds plus the time of the commands.
  for (int i = 0; i < 100 && std::count(listed.begin(), listed.end(), ' ') < 1; ++i) {
    listed = FirstLineOf("pidof " + name);
    if (std::count(listed.begin(), listed.end(), ' ') < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int first = atoi(listed.c_str());
  EXPECT_TRUE(first == kids[0] || first == kids[1]) << listed;
  // With several matches the function returns the pid that pidof prints first, which may be either
  // child.
  EXPECT_EQ(first, HMachineInfo::GetProcessPid(name));
  for (pid_t k : kids) {
    kill(k, SIGKILL);
    // Reaps the child so that no zombie entry with this name remains for the lookup that follows.
    waitpid(k, nullptr, 0);
  }
  ClearLog();
  EXPECT_EQ(-1, HMachineInfo::GetProcessPid(name));
  EXPECT_NE(nullptr, Logged("read from FILE fd failed, cmd=[pidof " + name + "]"));
}

TEST_F(MachineInfo, DescriptorAndThreadCounts) {
  int fds = HMachineInfo::GetFdNums();
  int direct = CountEntries("/proc/self/fd");
  EXPECT_NEAR(direct, fds, 3);
  EXPECT_NEAR(direct, HMachineInfo::GetPidFdNums(getpid()), 3);

  // Three threads wait on the condition variable, so the thread count stays steady while it is
  // compared exactly. With the main thread there are at least four.
  std::mutex mm;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> l(mm);
      cv.wait(l, [&] { return release; });
    });
  int tasks = CountEntries("/proc/self/task");
  EXPECT_EQ(tasks, HMachineInfo::GetThreadNums());
  EXPECT_GE(HMachineInfo::GetPidThreadNums(getpid()), 4);
  {
    std::lock_guard<std::mutex> g(mm);
    // Set under the mutex, so a thread that has just tested the flag cannot miss the notification
    // and block the joins.
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  // No such process: the counting command prints 0.
  EXPECT_EQ(0, HMachineInfo::GetPidFdNums(2147483647));
  EXPECT_EQ(0, HMachineInfo::GetPidThreadNums(2147483647));
}

// The share depends on the machine, so only the range is checked.
TEST_F(MachineInfo, ProcessMemoryPercentFromTop) {
  int percent = HMachineInfo::GetCurrentProcessMemUsedPercent();
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);
}
