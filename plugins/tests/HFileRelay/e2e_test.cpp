// File sharing end to end: the plug-in library loaded by the viewer host (and
// once by the viewer program), the test playing the desktop's server module.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "FsTestUtil.h"
#include "HJournal.h"
#include "PluginFrameFixture.h"

extern char** environ;

using namespace fstest;

namespace {

krxplugintest::FrameRow Row()
{
  return krxplugintest::FrameTableRow("HFileRelay", PLUGIN_PATH, 0x270B);
}

// Keeps the 64 hex digits at the start of sha256sum's output; the result is empty if the command
// cannot start or prints nothing.
std::string Sha256(const std::string& path)
{
  std::string out;
  FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[256];
  if (fgets(buf, sizeof buf, p)) {
    out = std::string(buf).substr(0, 64);
  }
  pclose(p);
  return out;
}

// Looks for the protocol thread by its name in /proc. Linux keeps 15 characters of a thread name
// and "SecureChannelSe" has exactly 15, so a longer name set in the plug-in would appear cut to
// this.
bool ProtocolThreadRunning()
{
  DIR* d = opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // A thread may end between the listing and the read of its name; getline then fails and the
    // entry is passed over.
    found = found || (std::getline(comm, line) && line == "SecureChannelSe");
  }
  if (d) {
    closedir(d);
  }
  return found;
}

// Also checks the bus type of each message on the way, so a write under another type fails the
// calling test.
std::vector<Written> Units(const std::vector<krxviewer::SentMessage>& sent)
{
  std::vector<Written> out;
  for (const auto& s : sent) {
    EXPECT_EQ(s.header.type, 0x2701);
    out.push_back(ParseWritten(s.body.data(), s.body.size()));
  }
  return out;
}

// Posts a file as a create unit and data units of at most 4090 bytes.
void Push(krxplugintest::HostedPlugin& p, uint16_t id, const Bytes& file, const std::string& desktopPath,
          size_t units = SIZE_MAX)
{
  // The create unit announces the full file size even when the units limit stops the data early;
  // that is how a caller leaves a transfer unfinished.
  const Bytes create = Create(id, static_cast<uint32_t>(file.size()), desktopPath);
  p.Post(0x2701, create.data(), static_cast<uint32_t>(create.size()));
  for (size_t off = 0, n = 0; off < file.size() && n < units; off += 4090, ++n) {
    // The last unit takes the remainder: 20971520 bytes give 5127 units of 4090 bytes and one of
    // 2090.
    const size_t len = std::min<size_t>(4090, file.size() - off);
    const Bytes unit = Data(id, Bytes(file.begin() + static_cast<long>(off),
                                      file.begin() + static_cast<long>(off + len)));
    p.Post(0x2701, unit.data(), static_cast<uint32_t>(unit.size()));
  }
}

}  // namespace

TEST(FileShareEndToEnd, A20MegabyteFileArrivesByteIdentical)
{
  TempHome home;
  std::mutex mutex;
  std::vector<std::string> metrics;
  // The sink refers to the local mutex and vector, so it has to be removed before they go out of
  // scope. The lock is there because log records may come from other threads than the test's.
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) {
    if (r.isMetrics) {
      std::lock_guard<std::mutex> lock(mutex);
      metrics.push_back(r.text);
    }
  });
  const Bytes file = Pattern(20u << 20, 2026);
  const std::string source = home.Dir() + "/source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  krxplugintest::HostedPlugin p(Row());
  ASSERT_EQ(p.Load(), 0);
  ASSERT_EQ(p.Connect(), 0);
  ASSERT_TRUE(p.WaitForSentToServer(1));
  Push(p, 11, file, "C:\\Users\\desk\\big.bin");
  ASSERT_TRUE(p.WaitIdle(std::chrono::seconds(120)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t successes = 0;
  std::vector<Written> units;
  while (std::chrono::steady_clock::now() < until) {
    units = Units(p.SentToServer());
    // Each pass parses the complete list of writes again, so the count starts from zero or earlier
    // successes would be added twice.
    successes = 0;
    for (const Written& w : units) {
      successes += w.type == 3 ? 1 : 0;
    }
    if (successes > 0) {
      break;
    }
    // Waits for one more write than now recorded, but at most 50 ms, so the loop neither spins nor
    // misses its deadline by much.
    p.Host().WaitForSent(p.Host().SentCount() + 1, std::chrono::milliseconds(50));
  }
  ASSERT_EQ(successes, 1u);
  // The success unit must be the last one written and carry the id of the create unit.
  EXPECT_EQ(units.back().type, 3);
  EXPECT_EQ(units.back().id, 11);
  EXPECT_EQ(units.back().Value(), 0x8000u);
  for (const Written& w : units) {
    EXPECT_NE(w.type, 2) << "a failure unit";
  }
  EXPECT_EQ(Sha256(home.Downloads() + "/big.bin"), Sha256(source));
  // Guards the comparison above: if the command failed for both files, two empty strings would
  // match.
  EXPECT_EQ(Sha256(source).size(), 64u);
  ASSERT_EQ(p.Disconnect(), 0);
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  size_t begins = 0;
  for (const std::string& m : metrics) {
    begins += m.find("fileshareStartTime") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(begins, 1u);
}

TEST(FileShareEndToEnd, UnloadInTheMiddleOfATransferLeavesNothingBehind)
{
  TempHome home;
  const Bytes file = Pattern(4u << 20, 7);
  {
    krxplugintest::HostedPlugin p(Row());
    ASSERT_EQ(p.Load(), 0);
    ASSERT_EQ(p.Connect(), 0);
    ASSERT_TRUE(p.WaitForSentToServer(1));
    // 300 units are 1227000 of the 4194304 announced bytes, so the file is certain to be
    // incomplete at the unload.
    Push(p, 1, file, "C:\\half.bin", 300);
    // Queued behind the arrivals; no disconnect comes first.
    EXPECT_EQ(p.Unload(), 0);
    EXPECT_FALSE(ProtocolThreadRunning());
    // Not even a partial file may remain in the download folder. Files reads a missing folder as
    // empty, so that passes as well.
    EXPECT_TRUE(home.Files().empty());
  }
}

TEST(FileShareEndToEnd, TheViewerProgramRecordsTheVersionAndTheClosedChannel)
{
  TempHome home;
  const std::string record = home.Dir() + "/record.txt";
  // The viewer's environment is built from nothing: these settings plus the few variables copied
  // below. Other variables of the test process do not reach it.
  std::vector<std::string> env = {"KRX_VIEWER_PLUGINS=" + std::string(PLUGIN_PATH) + ":HFileRelay:0x270B",
                                  "KRX_VIEWER_RUN_MS=1500", "KRX_VIEWER_RECORD=" + record, "HOME=" + home.Dir(),
                                  "QT_QPA_PLATFORM=offscreen"};
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // The sanitizers' options too: the viewer is checked for leaks as the test is.
    if (kv.rfind("PATH=", 0) == 0 || kv.rfind("LD_LIBRARY_PATH=", 0) == 0 || kv.rfind("ASAN_OPTIONS=", 0) == 0 ||
        kv.rfind("LSAN_OPTIONS=", 0) == 0 || kv.rfind("UBSAN_OPTIONS=", 0) == 0) {
      env.push_back(kv);
    }
  }
  // These pointers lead into the strings held by env, so env must not change after this loop;
  // posix_spawn also needs the closing null pointer.
  std::vector<char*> envp;
  for (auto& s : env) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::string prog = VIEWER_PROGRAM;
  std::string link = "ovcloud://localhost/useGw=1&gwIp=10.0.0.1&gwPort=443&username=u&vmName=vm&domain=d";
  char* argv[] = {prog.data(), link.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; error output stays connected to the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn returns an error number directly and 0 on success.
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only after a normal exit, so an end by signal is caught here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(record);
  std::vector<std::string> sends;
  for (std::string line; std::getline(in, line);) {
    // Keeps only sends to module 0x270A and cuts each line from "src=" on, so whatever stands
    // before that does not affect the comparison.
    if (line.rfind("send ", 0) == 0 && line.find("dst=0:0x270A") != std::string::npos) {
      sends.push_back(line.substr(line.find("src=")));
    }
  }
  // The lengths are the six-byte header plus the body: 7 for the version unit with one byte, 10
  // for a unit with a four-byte value. The order counts too.
  const std::vector<std::string> expected = {
      "src=0:0x270B dst=0:0x270A type=0x2701 length=7",
      "src=0:0x270B dst=0:0x270A type=0x2701 length=10",
  };
  EXPECT_EQ(sends, expected);
}
