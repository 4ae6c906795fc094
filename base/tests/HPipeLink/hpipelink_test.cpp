#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HJournal.h"
#include "HPipeLink.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

class PipeLink : public ::testing::Test {
protected:
  fs::path dir;
  std::string path;
  std::mutex m;
  std::vector<HJournalRecord> records;

  void SetUp() override {
    char tmpl[] = "/tmp/hpipe-XXXXXX";
    dir = mkdtemp(tmpl);
    path = (dir / "p.sock").string();
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> g(m);
      records.push_back(r);
    });
  }
  void TearDown() override {
    HJournal::GetInstance()->SetCaptureSink(nullptr);
    fs::remove_all(dir);
  }
  bool LoggedPrefix(const std::string& prefix, LogLevel level) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& r : records)
      if (r.text.rfind(prefix, 0) == 0 && r.level == level) return true;
    return false;
  }
  // Reads exactly n bytes (or until the peer closes).
  static std::string ReadN(HPipeLink& p, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
      int r = p.Read(buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

pid_t Spawn(const std::string& shellLine) {
  pid_t pid = -1;
  const char* argv[] = {"/bin/sh", "-c", shellLine.c_str(), nullptr};
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

}  // namespace

TEST_F(PipeLink, NamesAndTheirLimits) {
  {
    HPipeLink p(nullptr);
    EXPECT_TRUE(LoggedPrefix("pipeName is null.", HLOG_ERROR));
    EXPECT_FALSE(p.Create());
    EXPECT_FALSE(p.Open());
  }
  struct {
    size_t length;
    bool nameKept;
  } cases[] = {{103, true}, {104, true}, {255, true}, {256, false}};
  for (const auto& c : cases) {
    std::string name = (dir / "").string();
    name += std::string(c.length - name.size(), 'n');
    ASSERT_EQ(c.length, name.size());
    {
      std::lock_guard<std::mutex> g(m);
      records.clear();
    }
    HPipeLink p(name.c_str());
    EXPECT_EQ(!c.nameKept, LoggedPrefix("Error found to create pipe name ", HLOG_ERROR)) << c.length;
    EXPECT_TRUE(LoggedPrefix(c.nameKept ? "name[" + name + "]" : "name[]", HLOG_INFO)) << c.length;
    bool usable = c.length <= 103;
    EXPECT_EQ(usable, p.Create()) << c.length;
    if (!usable && c.nameKept) {
      EXPECT_TRUE(LoggedPrefix("failed to copy pipe name with errno=", HLOG_ERROR));
      EXPECT_FALSE(p.Open());
      EXPECT_TRUE(LoggedPrefix("failed to copy pipe name with errcode[", HLOG_ERROR));
    }
  }
}

TEST_F(PipeLink, ExchangeReconnectAndCleanup) {
  HPipeLink server(path.c_str());
  ASSERT_TRUE(server.Create());
  for (int round = 0; round < 2; ++round) {
    auto accepted = std::async(std::launch::async, [&] { return server.Connect(); });
    HPipeLink client(path.c_str());
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(accepted.get());
    std::string msg = "hello " + std::to_string(round);
    EXPECT_EQ(static_cast<int>(msg.size()), client.Write(msg.data(), static_cast<int>(msg.size())));
    EXPECT_EQ(msg, ReadN(server, msg.size()));
    EXPECT_EQ(5, server.Write("world", 5));
    EXPECT_EQ("world", ReadN(client, 5));
    // Destroying the opening side leaves the path; the creator then reads the end.
    client.Close();
    char c;
    EXPECT_EQ(0, server.Read(&c, 1));
    // The peer is gone: writing fails instead of ending the process.
    int w = 0;
    for (int i = 0; i < 10 && w >= 0; ++i) w = server.Write("x", 1);
    EXPECT_EQ(-1, w);
    EXPECT_TRUE(server.Close());
  }
  EXPECT_TRUE(fs::exists(path));
  {
    HPipeLink other(path.c_str());
    ASSERT_TRUE(other.Open());
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(PipeLink, CreatorRemovesPathOnDestruction) {
  {
    HPipeLink server(path.c_str());
    ASSERT_TRUE(server.Create());
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  // Opening a missing pipe fails; the opening side removes nothing.
  HPipeLink client(path.c_str());
  EXPECT_FALSE(client.Open());
  EXPECT_TRUE(LoggedPrefix("failed to connect with errcode[", HLOG_ERROR));
}

TEST_F(PipeLink, StaleSocketFileIsReplaced) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  close(fd);  // the file stays behind
  ASSERT_TRUE(fs::exists(path));
  HPipeLink server(path.c_str());
  EXPECT_TRUE(server.Create());
  auto accepted = std::async(std::launch::async, [&] { return server.Connect(); });
  HPipeLink client(path.c_str());
  EXPECT_TRUE(client.Open());
  EXPECT_TRUE(accepted.get());
}

TEST_F(PipeLink, MisuseIsReported) {
  HPipeLink p(path.c_str());
  EXPECT_FALSE(p.Connect());
  EXPECT_TRUE(LoggedPrefix("connect pipe without creating it.", HLOG_ERROR));
  char c;
  EXPECT_EQ(-1, p.Read(&c, 1));
  EXPECT_EQ(-1, p.Write("x", 1));
  EXPECT_TRUE(p.Close());
  // A path in a missing directory cannot be bound.
  std::string missing = (dir / "none" / "p.sock").string();
  HPipeLink q(missing.c_str());
  EXPECT_FALSE(q.Create());
  EXPECT_TRUE(LoggedPrefix("failed to bind with errno=2", HLOG_ERROR));
}

TEST_F(PipeLink, SocketFileIsPrivateAndMaskUntouched) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    mode_t before = umask(mask);
    {
      HPipeLink server(path.c_str());
      ASSERT_TRUE(server.Create());
      struct stat st;
      ASSERT_EQ(0, stat(path.c_str(), &st));
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(0600u, st.st_mode & 07777) << std::oct << mask;
      EXPECT_EQ(mask, umask(mask));
    }
    HPipeLink failing((dir / "none" / "p.sock").c_str());
    EXPECT_FALSE(failing.Create());
    EXPECT_EQ(mask, umask(before));
  }
}

TEST_F(PipeLink, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  HPipeLink server(path.c_str());
  ASSERT_TRUE(server.Create());
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  // The socket file's mode alone keeps another user out.
  pid_t blocked = fork();
  if (blocked == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    HPipeLink intruder(path.c_str());
    _exit(intruder.Open() ? 21 : 0);
  }
  int blockedStatus = 0;
  ASSERT_EQ(blocked, waitpid(blocked, &blockedStatus, 0));
  EXPECT_EQ(0, WEXITSTATUS(blockedStatus));
  // Open the path up so that only the peer check stands in the way.
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  auto accepted = std::async(std::launch::async, [&] { return server.Connect(); });
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(20);
    HPipeLink intruder(path.c_str());
    if (!intruder.Open()) _exit(21);
    char c;
    // Refused: the creator closes the connection.
    _exit(intruder.Read(&c, 1) == 0 ? 0 : 22);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  HPipeLink client(path.c_str());
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(accepted.get());
  EXPECT_EQ(4, client.Write("good", 4));
  EXPECT_EQ("good", ReadN(server, 4));
  EXPECT_TRUE(LoggedPrefix("open[" + path + "] refused a peer of another user", HLOG_WARN));
}

TEST_F(PipeLink, InteroperatesWithSocat) {
  // socat as the opening side.
  HPipeLink server(path.c_str());
  ASSERT_TRUE(server.Create());
  std::string out = (dir / "socat.out").string();
  pid_t socat = Spawn("printf 'hello\\n' | socat -t 5 - UNIX-CONNECT:" + path + " > " + out);
  ASSERT_GT(socat, 0);
  ASSERT_TRUE(server.Connect());
  EXPECT_EQ("hello\n", ReadN(server, 6));
  EXPECT_EQ(6, server.Write("world\n", 6));
  server.Close();
  int status = 0;
  ASSERT_EQ(socat, waitpid(socat, &status, 0));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ("world\n", ss.str());

  // socat as the creating side, echoing back.
  std::string echoPath = (dir / "echo.sock").string();
  pid_t echo = Spawn("exec socat UNIX-LISTEN:" + echoPath + " EXEC:/bin/cat");
  ASSERT_GT(echo, 0);
  HPipeLink client(echoPath.c_str());
  bool opened = false;
  for (int i = 0; i < 250 && !opened; ++i) {
    opened = client.Open();
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(4, client.Write("ping", 4));
  EXPECT_EQ("ping", ReadN(client, 4));
  client.Close();
  ASSERT_EQ(echo, waitpid(echo, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
}
