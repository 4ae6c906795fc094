/*
 * Exercises a two-way channel between a server and a client end, over an in-process and a socket
 * transport. Framed messages, a header followed by a body, go from client to server, and plain
 * bytes come back. The server opens first, then the client, and after a client leaves the server
 * must be reset before it serves the next. Transport choice, forced status and injected open
 * failures are static settings shared by the channels, so the fixture resets them. The last tests
 * use sockets alone, once between two processes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HConduit.h"
#include "HModBus.h"

namespace {

// Builds header and body in one buffer, as they go over the line. The vector starts zeroed, so
// header fields not set here are 0. "hello" gives 24 + 5 = 29 bytes.
std::vector<char> Message(int32_t type, const std::string& body)
{
  std::vector<char> out(HMESSAGE_HEADER_SIZE + body.size());
  HMessage* m = reinterpret_cast<HMessage*>(out.data());
  m->type = type;
  m->length = static_cast<uint32_t>(body.size());
  memcpy(out.data() + HMESSAGE_HEADER_SIZE, body.data(), body.size());
  return out;
}

std::string TempDir()
{
  // mkdtemp fills in the name in place and so needs a writable string. An empty result means that
  // the directory could not be made.
  std::string tmpl = (std::filesystem::temp_directory_path() / "conduitXXXXXX").string();
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

int Send(HConduit& c, const std::vector<char>& bytes)
{
  return c.WriteX(bytes.data(), static_cast<int>(bytes.size()));
}

// Receive buffer that is read as a message. body() takes its size from the received header, so
// call it only after a successful read.
struct Buffer {
  explicit Buffer(size_t n) : bytes(n, 0) {}
  HMessage* msg() { return reinterpret_cast<HMessage*>(bytes.data()); }
  std::string body() { return std::string(bytes.data() + HMESSAGE_HEADER_SIZE, msg()->length); }
  std::vector<char> bytes;
};

// Both transports must behave alike; the socket one gets a fresh directory.
class ConduitTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override
  {
    // These settings are static and would carry over from an earlier test: -1 means that no status
    // is forced, 0 that no open is made to fail.
    HConduit::ForceStatus(-1);
    HConduit::FailNextOpens(0);
    if (GetParam()) {
      dir_ = TempDir();
      ASSERT_FALSE(dir_.empty());
      HConduit::SetSocketDirectory(dir_.c_str());
    } else {
      HConduit::SetSocketDirectory(nullptr);
      // Cleared along with the directory, so that a value from the environment does not play a
      // part in the in-process run.
      unsetenv("KRX_CONDUIT_DIR");
    }
    // A new name for each test, chan0, chan1 and so on, so that no test meets a channel left by
    // another.
    name_ = "chan" + std::to_string(counter_++);
  }
  void TearDown() override
  {
    // The setting is dropped before the directory it points to is deleted.
    HConduit::SetSocketDirectory(nullptr);
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  std::string dir_;
  std::string name_;
  static int counter_;
};
int ConduitTest::counter_ = 0;

TEST_P(ConduitTest, MessagesDownAndBytesUp)
{
  HConduit server, client;
  ASSERT_EQ(server.ServerOpenChannel(3, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_EQ(client.ClientOpenChannel(3, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);

  auto first = Message(7, "hello");
  auto empty = Message(129, "");
  ASSERT_EQ(Send(client, first), static_cast<int>(first.size()));
  // An empty message is just its 24-byte header.
  ASSERT_EQ(Send(client, empty), 24);

  Buffer buf(128);
  ASSERT_EQ(server.ReadMessage(buf.msg(), 128), 0);
  EXPECT_EQ(buf.msg()->type, 7);
  EXPECT_EQ(buf.body(), "hello");
  ASSERT_EQ(server.ReadMessage(buf.msg(), 128), 0);
  EXPECT_EQ(buf.msg()->type, 129);
  EXPECT_EQ(buf.msg()->length, 0u);

  // The way back carries bare bytes without a header, so the client reads an agreed number of
  // them.
  ASSERT_EQ(server.WriteX("abcdef", 6), 6);
  char up[6];
  ASSERT_EQ(client.ReadX(up, 6), 6);
  EXPECT_EQ(std::string(up, 6), "abcdef");

  HPortLinkStatus st;
  ASSERT_EQ(client.GetHPortLinkStatus(&st), 0);
  EXPECT_EQ(st.status, HCONDUIT_STATUS_READY);
  // Overrides the real status, here READY, until it is set back to -1.
  HConduit::ForceStatus(128);
  ASSERT_EQ(client.GetHPortLinkStatus(&st), 0);
  EXPECT_EQ(st.status, 128u);
  HConduit::ForceStatus(-1);
}

TEST_P(ConduitTest, TooLongMessageIsDrainedAndTheNextOneIsIntact)
{
  HConduit server, client;
  ASSERT_EQ(server.ServerOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_EQ(client.ClientOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  auto big = Message(1, std::string(100, 'x'));
  auto small = Message(2, "ok");
  // 24 + 100 = 124 bytes, more than the 64 the reader offers below.
  ASSERT_EQ(Send(client, big), static_cast<int>(big.size()));
  ASSERT_EQ(Send(client, small), static_cast<int>(small.size()));

  // Guard bytes behind the capacity must stay untouched.
  Buffer buf(64 + 16);
  memset(buf.bytes.data() + 64, 0x5A, 16);
  // The error must still consume the whole message. Bytes left in the line would be taken for the
  // header of the next one, and the read of "ok" would fail.
  EXPECT_EQ(server.ReadMessage(buf.msg(), 64), HCONDUIT_ERR_TOO_LONG);
  for (int i = 64; i < 80; ++i) {
    ASSERT_EQ(buf.bytes[i], 0x5A);
  }
  ASSERT_EQ(server.ReadMessage(buf.msg(), 64), 0);
  EXPECT_EQ(buf.msg()->type, 2);
  EXPECT_EQ(buf.body(), "ok");
}

TEST_P(ConduitTest, LargeBodyStreamsThroughTheBoundedLine)
{
  HConduit server, client;
  ASSERT_EQ(server.ServerOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_EQ(client.ClientOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  std::string body(HMESSAGE_MAX_BODY, '\0');
  for (size_t i = 0; i < body.size(); ++i) {
    // The pattern repeats only after 256 bytes, so lost or shifted pieces show up in the
    // comparison.
    body[i] = static_cast<char>(i * 7);
  }
  auto msg = Message(5, body);
  // Writes on a second thread, because the line is bounded: a message of the largest size may need
  // the reader to drain it before the write can finish.
  auto writer = std::async(std::launch::async, [&] { return Send(client, msg); });
  Buffer buf(24 + HMESSAGE_MAX_BODY);
  ASSERT_EQ(server.ReadMessage(buf.msg(), static_cast<uint32_t>(buf.bytes.size())), 0);
  EXPECT_EQ(writer.get(), static_cast<int>(msg.size()));
  EXPECT_EQ(buf.body(), body);
}

TEST_P(ConduitTest, CloseWakesABlockedRead)
{
  HConduit server;
  ASSERT_EQ(server.ServerOpenChannel(2, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  Buffer buf(64);
  auto reader = std::async(std::launch::async, [&] { return server.ReadMessage(buf.msg(), 64); });
  // The timeout shows that the read is still waiting, so it is the close that ends it and not a
  // read that failed at once.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  server.CloseChannel();
  EXPECT_NE(reader.get(), 0);
  // The channel stays closed: a later read fails and does not block.
  EXPECT_NE(server.ReadMessage(buf.msg(), 64), 0);
}

TEST_P(ConduitTest, DepartedClientIsReportedOnceAfterItsDataAndResetWaitsForTheNext)
{
  HConduit server;
  ASSERT_EQ(server.ServerOpenChannel(4, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  {
    // The inner scope destroys the client right after its write, so the server meets a peer that
    // has gone with data still unread.
    HConduit client;
    ASSERT_EQ(client.ClientOpenChannel(4, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
    ASSERT_EQ(Send(client, Message(9, "last")), 28);
  }
  Buffer buf(64);
  ASSERT_EQ(server.ReadMessage(buf.msg(), 64), 0);
  EXPECT_EQ(buf.body(), "last");
  // The departure is reported only after the last message has been delivered.
  EXPECT_EQ(server.ReadMessage(buf.msg(), 64), HCONDUIT_ERR_PEER);
  // Makes the server end ready for another client; the next one connects under the same number and
  // name.
  ASSERT_EQ(server.ResetServer(), 0);

  HConduit next;
  ASSERT_EQ(next.ClientOpenChannel(4, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_EQ(Send(next, Message(10, "again")), 29);
  ASSERT_EQ(server.ReadMessage(buf.msg(), 64), 0);
  EXPECT_EQ(buf.body(), "again");
}

TEST_P(ConduitTest, BufferSizes)
{
  HConduit server, client;
  ASSERT_EQ(server.ServerOpenChannel(5, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_EQ(client.ClientOpenChannel(5, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  // The client sends on the down side, so that one is asked for space, and receives on the up
  // side, so that one is asked for waiting data.
  EXPECT_GT(client.SpaceSize(client.GetDwnHObj()), 0u);
  EXPECT_EQ(client.DataSize(client.GetUpdHObj()), 0u);
  ASSERT_EQ(server.WriteX("12345", 5), 5);
  // The socket line may take a moment to show the bytes at the far end.
  uint32_t waiting = 0;
  // Waits at most 2000 times 5 ms, about 10 seconds, and stops as soon as the 5 bytes are there.
  for (int i = 0; i < 2000 && waiting < 5; ++i) {
    waiting = client.DataSize(client.GetUpdHObj());
    if (waiting < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(waiting, 5u);
  EXPECT_EQ(client.DataSize(nullptr), 0u);
}

TEST_P(ConduitTest, OpenRefusals)
{
  HConduit a, b, c;
  EXPECT_NE(a.ServerOpenChannel(-1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  EXPECT_NE(a.ServerOpenChannel(1, 0, nullptr, HCONDUIT_MODEL_MESSAGE), 0);
  EXPECT_NE(a.ServerOpenChannel(1, 0, name_.c_str(), HConduitModel(0)), 0);
  // The injected failure is used up by one open. The same call succeeds right after it, so a
  // failed open leaves the object usable.
  HConduit::FailNextOpens(1);
  EXPECT_NE(a.ServerOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  ASSERT_EQ(a.ServerOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0);
  EXPECT_NE(a.ServerOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0) << "already open";
  if (!GetParam()) {
    EXPECT_NE(b.ServerOpenChannel(1, 0, name_.c_str(), HCONDUIT_MODEL_MESSAGE), 0) << "one server end";
  }
  // This end was never opened, so there is nothing to reset.
  EXPECT_NE(c.ResetServer(), 0);
}

// The parameter picks the transport: true is the socket one, false the in-process one. The lambda
// puts that into the test names.
INSTANTIATE_TEST_SUITE_P(Transports, ConduitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Socket" : "InProcess"; });

TEST(ConduitSocket, NamesStayInsideTheDirectory)
{
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  HConduit::SetSocketDirectory(dir.c_str());
  HConduit server;
  // The slashes and dots in the name must not act as a path. The open succeeds, and the checks
  // below expect exactly one entry, directly in the directory.
  ASSERT_EQ(server.ServerOpenChannel(1, 0, "../escape/x", HCONDUIT_MODEL_MESSAGE), 0);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().parent_path(), std::filesystem::path(dir));
    ++files;
  }
  EXPECT_EQ(files, 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path() / "escape"));
  server.CloseChannel();
  HConduit::SetSocketDirectory(nullptr);
  std::filesystem::remove_all(dir);
}

TEST(ConduitSocket, TwoProcessesTalk)
{
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  HConduit::SetSocketDirectory(dir.c_str());
  HConduit server;
  ASSERT_EQ(server.ServerOpenChannel(8, 0, "XPROC", HCONDUIT_MODEL_MESSAGE), 0);

  // The server is open before the fork, so the child finds something to connect to, and the child
  // inherits the socket directory setting.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HConduit client;
    if (client.ClientOpenChannel(8, 0, "XPROC", HCONDUIT_MODEL_MESSAGE) != 0) {
      // _exit ends the child without running the rest of the test program or the cleanup copied
      // from the parent. The codes 2, 3 and 4 tell which step failed: open, write or reply.
      _exit(2);
    }
    auto msg = Message(42, "from child");
    if (client.WriteX(msg.data(), static_cast<int>(msg.size())) != static_cast<int>(msg.size())) {
      _exit(3);
    }
    char reply[4];
    _exit(client.ReadX(reply, 4) == 4 && memcmp(reply, "pong", 4) == 0 ? 0 : 4);
  }
  Buffer buf(128);
  ASSERT_EQ(server.ReadMessage(buf.msg(), 128), 0);
  EXPECT_EQ(buf.msg()->type, 42);
  EXPECT_EQ(buf.body(), "from child");
  EXPECT_EQ(server.WriteX("pong", 4), 4);
  int status = 0;
  // Collects the child, so that its exit code can be checked and no zombie process remains.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  server.CloseChannel();
  HConduit::SetSocketDirectory(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
