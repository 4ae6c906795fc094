#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "HJournal.h"
#include "HPortLink.h"
#include "PortLinkFixture.h"

namespace {

bool WriteFrame(HPortLinkSocket& s, const std::string& text) {
  int32_t len = int32_t(text.size());
  return s.Write(&len, 4) == 4 && s.Write(text.data(), len) == len;
}

bool ReadFrame(HPortLinkSocket& s, std::string* text) {
  int32_t len = 0;
  if (s.BlockRead(&len, 4) != 4 || len < 0 || len > (1 << 20)) return false;
  text->assign(size_t(len), '\0');
  return len == 0 || s.BlockRead(&(*text)[0], len) == len;
}

// Two processes: the child sends framed messages on side 1 and checks the
// parent's framed answers.
TEST_F(PortLinkTest, TwoProcessesExchangeFramedMessages) {
  HPortLinkSocket server;
  ASSERT_EQ(server.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "UPDATER_IPC"), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HPortLinkSocket client;
    if (client.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, "UPDATER_IPC") != 0) _exit(2);
    for (int i = 0; i < 50; i++) {
      std::string msg = "{\"stage\":\"process\",\"interval\":" + std::to_string(i) + "}" + std::string(size_t(i * 20), ' ');
      std::string back;
      if (!WriteFrame(client, msg) || !ReadFrame(client, &back)) _exit(3);
      if (back != "ack:" + msg) _exit(4);
    }
    _exit(0);
  }
  for (int i = 0; i < 50; i++) {
    std::string msg;
    ASSERT_TRUE(ReadFrame(server, &msg)) << i;
    ASSERT_TRUE(WriteFrame(server, "ack:" + msg));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The peer has gone: a read reports failure instead of waiting.
  char c;
  EXPECT_EQ(server.BlockRead(&c, 1), -1);
}

TEST_F(PortLinkTest, ChannelDirectoryIsPrivate) {
  std::string krx = home_ + "/.krx";
  ASSERT_EQ(mkdir(krx.c_str(), 0755), 0);  // left wide by someone: narrowed on open
  HPortLinkSocket s;
  ASSERT_EQ(s.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "modes"), 0);
  struct stat st;
  for (const std::string& d : {krx, krx + "/portlink"}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(stat((krx + "/portlink/modes").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  s.Close();
  EXPECT_NE(stat((krx + "/portlink/modes").c_str(), &st), 0) << "the socket is removed on close";

  // A socket file left by an ended owner is replaced.
  pid_t pid = fork();
  if (pid == 0) {
    HPortLinkSocket gone;
    _exit(gone.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "stale") == 0 ? 0 : 1);  // no Close: left behind
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_EQ(stat((krx + "/portlink/stale").c_str(), &st), 0);
  HPortLinkSocket again;
  EXPECT_EQ(again.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "stale"), 0);
}

TEST_F(PortLinkTest, OpenRefusesBadNamesAndPaths) {
  std::vector<HJournalRecord> logs;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { logs.push_back(r); });
  HPortLinkSocket s;
  EXPECT_EQ(s.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "../escape"), EINVAL);
  EXPECT_EQ(s.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, ""), EINVAL);
  EXPECT_EQ(s.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, nullptr), EINVAL);
  EXPECT_EQ(s.Open(HPortLinkType(7), HSIDE_SERVER, "x"), EINVAL);
  EXPECT_EQ(s.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, std::string(120, 'n').c_str()), ENAMETOOLONG);
  EXPECT_EQ(s.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, "nobody-listens"), ENOENT);
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  bool sawLength = false;
  for (const auto& r : logs) sawLength |= r.text.find("too long for a local socket") != std::string::npos;
  EXPECT_TRUE(sawLength);
  EXPECT_FALSE(s.Opened());

  HPortLinkSocket a, b;
  ASSERT_EQ(a.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "twice"), 0);
  EXPECT_EQ(b.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "twice"), EADDRINUSE);
  // The refused second owner has not disturbed the first: its peer still gets through.
  {
    HPortLinkSocket peer;
    ASSERT_EQ(peer.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, "twice"), 0);
    ASSERT_EQ(peer.Write("ping", 4), 4);
    char got[4];
    EXPECT_EQ(a.BlockRead(got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
  }
  ASSERT_EQ(a.Open(HPORTLINK_TYPE_INPROCESS, HSIDE_SERVER, "twice"), EISCONN);
  EXPECT_EQ(b.Open(HPORTLINK_TYPE_INPROCESS, HSIDE_SERVER, "twice"), 0);
  HPortLinkSocket c;
  EXPECT_EQ(c.Open(HPORTLINK_TYPE_INPROCESS, HSIDE_SERVER, "twice"), EADDRINUSE);
}

// Root only: a process of another user can reach neither the directory nor,
// with the directory opened up, the channel itself.
TEST_F(PortLinkTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another uid";
  std::vector<HJournalRecord> logs;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { logs.push_back(r); });
  HPortLinkSocket server;
  ShortWait(server, 300);
  ASSERT_EQ(server.Open(HPORTLINK_TYPE_LOCAL, HSIDE_SERVER, "guarded"), 0);
  std::string sock = home_ + "/.krx/portlink/guarded";

  auto runAsNobody = [&](bool raw) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      if (!raw) {
        HPortLinkSocket c;
        _exit(c.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, "guarded") == EACCES ? 0 : 11);
      }
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un a = {};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(12);
      // The server may hang up before or after these bytes go out.
      if (send(fd, "hello", 5, MSG_NOSIGNAL) != 5 && errno != EPIPE && errno != ECONNRESET) _exit(13);
      char c;
      _exit(read(fd, &c, 1) <= 0 ? 0 : 14);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  int first = runAsNobody(false);
  if (first == 10) GTEST_SKIP() << "this root cannot switch to another uid here";
  EXPECT_EQ(first, 0) << "the private directory keeps others out";
  // Opened up on purpose: the credential check still refuses the peer.
  ASSERT_EQ(chmod((home_).c_str(), 0755), 0);
  ASSERT_EQ(chmod((home_ + "/.krx").c_str(), 0711), 0);
  ASSERT_EQ(chmod((home_ + "/.krx/portlink").c_str(), 0711), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
  logs.clear();
  pid_t pid = fork();
  if (pid == 0) _exit(runAsNobody(true));
  auto refused = [&] {
    for (const auto& r : logs)
      if (r.text.find("refused a peer of another user") != std::string::npos) return true;
    return false;
  };
  // Each read waits 300 ms for the peer; none of the refused peer's bytes is delivered.
  char buf[5];
  for (int i = 0; i < 60 && !refused(); i++) ASSERT_EQ(server.Read(buf, 5), 0);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  EXPECT_TRUE(refused());
}

enum class ReadOp { NonBlock, Block, Plain };

struct PartialRow {
  HPortLinkType type;
  ReadOp op;
};

class PartialArrivals : public PortLinkTest, public ::testing::WithParamInterface<PartialRow> {};

int DoRead(HPortLinkSocket& s, ReadOp op, void* buf, int n) {
  switch (op) {
    case ReadOp::NonBlock: return s.NonBlockRead(buf, n);
    case ReadOp::Block: return s.BlockRead(buf, n);
    case ReadOp::Plain: return s.Read(buf, n);
  }
  return -9;
}

// The read once all n bytes are there: it is tried again (it consumes nothing
// while fewer have come) until it gives them, within a generous bound.
int DoReadWhenThere(HPortLinkSocket& s, ReadOp op, void* buf, int n) {
  int got = DoRead(s, op, buf, n);
  for (int i = 0; i < 1000 && got == 0; ++i) {
    usleep(10000);
    got = DoRead(s, op, buf, n);
  }
  return got;
}

// A read that asks for more than has arrived delivers nothing and consumes
// nothing: the bytes come out whole once the rest is there.
TEST_P(PartialArrivals, ShortArrivalIsNotConsumed) {
  PartialRow row = GetParam();
  HPortLinkSocket w, r;
  ShortWait(r, 150);
  ASSERT_EQ(w.Open(row.type, HSIDE_SERVER, "partial"), 0);
  ASSERT_EQ(r.Open(row.type, HSIDE_CLIENT, "partial"), 0);
  const char msg[] = "\x05\x00\x00\x00hello";
  char buf[16] = {0};
  // Arrivals in pieces: 0, 2, 3 bytes of the 4-byte length, then the rest.
  ASSERT_EQ(DoRead(r, row.op, buf, 4), 0);
  ASSERT_EQ(w.Write(msg, 2), 2);
  ASSERT_EQ(DoRead(r, row.op, buf, 4), 0);
  ASSERT_EQ(w.Write(msg + 2, 1), 1);
  ASSERT_EQ(DoRead(r, row.op, buf, 4), 0);
  ASSERT_EQ(w.Write(msg + 3, 3), 3);
  ASSERT_EQ(DoReadWhenThere(r, row.op, buf, 4), 4);
  EXPECT_EQ(memcmp(buf, msg, 4), 0);
  ASSERT_EQ(DoRead(r, row.op, buf, 5), 0);  // 2 of 5 text bytes so far
  ASSERT_EQ(w.Write(msg + 6, 3), 3);
  ASSERT_EQ(DoReadWhenThere(r, row.op, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  // The same for a large read, half of which has come.
  std::vector<char> big(20000), got(20000);
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 13);
  ASSERT_EQ(w.Write(big.data(), 10000), 10000);
  usleep(20000);
  ASSERT_EQ(DoRead(r, row.op, got.data(), 20000), 0);
  ASSERT_EQ(w.Write(big.data() + 10000, 10000), 10000);
  ASSERT_EQ(DoReadWhenThere(r, row.op, got.data(), 20000), 20000);
  EXPECT_EQ(got, big);
  // A size no buffer should hold is refused, not allocated.
  EXPECT_EQ(DoRead(r, row.op, got.data(), 0x7fffffff), -1);
}

const PartialRow kPartialRows[] = {
    {HPORTLINK_TYPE_LOCAL, ReadOp::NonBlock},     {HPORTLINK_TYPE_LOCAL, ReadOp::Block},
    {HPORTLINK_TYPE_LOCAL, ReadOp::Plain},        {HPORTLINK_TYPE_INPROCESS, ReadOp::NonBlock},
    {HPORTLINK_TYPE_INPROCESS, ReadOp::Block},    {HPORTLINK_TYPE_INPROCESS, ReadOp::Plain},
};

std::string PartialRowName(const ::testing::TestParamInfo<PartialRow>& i) {
  static const char* ops[] = {"NonBlockRead", "BlockRead", "Read"};
  return std::string(i.param.type == HPORTLINK_TYPE_LOCAL ? "Local" : "InProcess") + ops[int(i.param.op)];
}

INSTANTIATE_TEST_SUITE_P(Table, PartialArrivals, ::testing::ValuesIn(kPartialRows), PartialRowName);

TEST(CycleBuffer, FifoAcrossTheWrapAndFullRingWritesWhatFits) {
  uint8_t block[10];
  HCycleBuffer w, r;
  ASSERT_EQ(w.AttachLocal(block, sizeof block, 0, 0, nullptr), 0);
  ASSERT_EQ(r.AttachLocal(block, sizeof block, 1, 0, nullptr), 0);
  EXPECT_EQ(w.Write("ab", 2), -1) << "not started";
  ASSERT_EQ(w.Start(), 0);
  ASSERT_EQ(r.Start(), 0);
  EXPECT_EQ(r.Write("ab", 2), -1) << "the reader does not write";
  char out[16];
  EXPECT_EQ(w.Write("0123456", 7), 7);
  EXPECT_EQ(r.Read(out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "01234");
  EXPECT_EQ(w.Write("789ABCDEFGH", 11), 8) << "room for 8 of 11";
  EXPECT_EQ(w.Write("Z", 1), 0);
  EXPECT_EQ(r.Read(out, 16), 10);
  EXPECT_EQ(std::string(out, 10), "56789ABCDE");
  EXPECT_EQ(r.Read(out, 4), 0);
}

TEST(CycleBuffer, AttachRules) {
  uint8_t block[64], other[64];
  HCycleBuffer a, b, c;
  EXPECT_EQ(a.AttachLocal(nullptr, 64, 0, 0, nullptr), -1);
  EXPECT_EQ(a.AttachLocal(block, 64, 2, 0, nullptr), -1);
  ASSERT_EQ(a.AttachLocal(block, 64, 0, 0, nullptr), 0);
  EXPECT_EQ(b.AttachLocal(block, 64, 0, 0, nullptr), -1) << "one writer per block";
  EXPECT_EQ(b.AttachLocal(block, 32, 1, 0, nullptr), -1) << "sizes must agree";
  ASSERT_EQ(b.AttachLocal(block, 64, 1, 0, nullptr), 0);
  ASSERT_EQ(c.AttachLocal(other, 64, 1, 0, nullptr), 0);
  a.Start();
  b.Start();
  c.Start();
  ASSERT_EQ(a.Write("xyz", 3), 3);
  char out[4];
  EXPECT_EQ(c.Read(out, 3), 0) << "another block is another ring";
  EXPECT_EQ(b.Read(out, 3), 3);
  // Stopped ends release the block: a new pair starts empty.
  a.Stop();
  b.Stop();
  ASSERT_EQ(a.AttachLocal(block, 64, 0, 0, nullptr), 0);
  ASSERT_EQ(b.AttachLocal(block, 64, 1, 0, nullptr), 0);
  a.Start();
  b.Start();
  EXPECT_EQ(b.Read(out, 3), 0);
}

}  // namespace
