// Addresses, the UDP writer on 127.0.0.1, alarms and the one-block arena.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "quic/base/logging.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_packet_writer.h"
#include "quic/core/quic_received_packet.h"
#include "quic/platform/quic_socket_address.h"

namespace quic {
namespace {

// Exercises address, socket, alarm, arena and clock helpers, with real loopback sockets for the
// I/O part. One socket sends through the writer, a second is polled for the datagram, and the
// address the kernel reports is compared with the one the helpers built. Alarms need no event loop
// here, because the test calls Fire itself and reads counters bumped by the alarm and its
// delegate. Log text is checked through a handler that appends to a global vector, so the handler
// has to be removed before that vector goes away.
TEST(QuicSocketAddress, TextAndSockaddrRoundTrip) {
  struct Case {
    const char* ip;
    uint16_t port;
    const char* text;
  } cases[] = {{"127.0.0.1", 443, "127.0.0.1:443"}, {"::1", 8443, "[::1]:8443"}, {"fe80::1:2", 0, "[fe80::1:2]:0"}};
  for (const Case& c : cases) {
    QuicIpAddress ip;
    ASSERT_TRUE(ip.FromString(c.ip)) << c.ip;
    QuicSocketAddress a(ip, c.port);
    EXPECT_EQ(a.ToString(), c.text);
    sockaddr_storage s = a.generic_address();
    EXPECT_EQ(QuicSocketAddress(s), a);
  }
  QuicIpAddress bad;
  // Only numeric addresses parse; a host name is refused and leaves the object uninitialized.
  EXPECT_FALSE(bad.FromString("localhost"));
  EXPECT_FALSE(bad.IsInitialized());
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(QuicSocketAddress(unix_family).IsInitialized());
  EXPECT_NE(QuicIpAddress::Loopback4(), QuicIpAddress::Loopback6());
}

// Port 0 lets the kernel choose a free port, and getsockname then reads the chosen one back into
// bound. The caller owns the returned descriptor and has to close it.
int BoundUdp(QuicSocketAddress* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_storage s = QuicSocketAddress(QuicIpAddress::Loopback4(), 0).generic_address();
  bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in));
  socklen_t len = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  *bound = QuicSocketAddress(s);
  return fd;
}

TEST(QuicPacketWriter, WritesToLoopbackAndReportsErrors) {
  QuicSocketAddress a, b;
  int fa = BoundUdp(&a), fb = BoundUdp(&b);
  QuicDefaultPacketWriter writer(fa);
  PerPacketOptions options;
  options.ssrc = 7;
  options.packet_context = 99;
  auto clone = options.Clone();
  EXPECT_EQ(clone->ssrc, 7u);
  EXPECT_EQ(clone->packet_context, 99u);
  std::string payload(1200, 'q');
  WriteResult r = writer.WritePacket(payload.data(), payload.size(), a.host(), b, &options);
  EXPECT_EQ(r.status, WRITE_STATUS_OK);
  EXPECT_EQ(r.bytes_written, 1200);
  char buf[2000];
  sockaddr_storage from;
  socklen_t len = sizeof from;
  ssize_t n = -1;
  // The socket is non-blocking, so recvfrom returns -1 until the datagram arrives. With 1 ms
  // between tries the wait ends after roughly 100 ms instead of hanging the test.
  for (int i = 0; i < 100 && n < 0; ++i) {
    n = recvfrom(fb, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) usleep(1000);
  }
  ASSERT_EQ(n, 1200);
  EXPECT_EQ(QuicSocketAddress(from), a);
  QuicReceivedPacket packet(buf, n, QuicDefaultClock::Get()->Now());
  packet.set_header_text("long Initial");
  auto copy = packet.Clone();
  // Overwriting the receive buffer after Clone shows that the copy holds its own bytes: it must
  // still start with 'q'.
  buf[0] = 'x';
  EXPECT_EQ(copy->data()[0], 'q');
  EXPECT_EQ(copy->header_text(), "long Initial");
  EXPECT_EQ(writer.GetMaxPacketSize(b), 1452u);

  // A datagram above what UDP carries is an error with its errno, never OK.
  std::string huge(70000, 'x');
  // IPv4 leaves 65535 - 20 - 8 = 65507 bytes for a UDP payload, so 70000 cannot be sent. This call
  // also covers null options.
  r = writer.WritePacket(huge.data(), huge.size(), a.host(), b, nullptr);
  EXPECT_TRUE(IsWriteError(r.status));
  EXPECT_EQ(r.error_code, EMSGSIZE);
  close(fa);
  close(fb);
}

// Alarms kept in a list; the test moves time and fires them.
struct TestAlarm : QuicAlarm {
  using QuicAlarm::QuicAlarm;
  int sets = 0, cancels = 0, updates = 0;
  void SetImpl() override { ++sets; }
  void CancelImpl() override { ++cancels; }
  void UpdateImpl() override { ++updates; }
};

// The counters live outside the delegate, since destroyed is read after the delegate is gone. They
// must outlive the alarm that owns it.
struct CountingDelegate : QuicAlarm::Delegate {
  int* fired;
  int* destroyed;
  CountingDelegate(int* f, int* d) : fired(f), destroyed(d) {}
  ~CountingDelegate() override { ++*destroyed; }
  void OnAlarm() override { ++*fired; }
};

TEST(QuicAlarm, SetCancelUpdateAndFire) {
  int fired = 0, destroyed = 0;
  {
    TestAlarm alarm(new CountingDelegate(&fired, &destroyed));
    QuicTime t = QuicTime::Zero() + QuicTime::Delta::FromMilliseconds(10);
    alarm.Set(t);
    EXPECT_TRUE(alarm.IsSet());
    EXPECT_EQ(alarm.deadline(), t);
    // The move from 10 ms to 10.5 ms is 0.5 ms, less than the 1 ms granularity. The next move, to
    // 15 ms, is large enough and is the only one that reaches UpdateImpl.
    alarm.Update(t + QuicTime::Delta::FromMicroseconds(500), QuicTime::Delta::FromMilliseconds(1));
    EXPECT_EQ(alarm.deadline(), t) << "a move below the granularity is ignored";
    alarm.Update(t + QuicTime::Delta::FromMilliseconds(5), QuicTime::Delta::FromMilliseconds(1));
    EXPECT_EQ(alarm.updates, 1);
    alarm.Fire();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(alarm.IsSet());
    alarm.Fire();  // not set: nothing
    EXPECT_EQ(fired, 1);
    alarm.Set(t);
    // Updating to the zero time acts as a cancel. The count of 1 also shows that Fire did not go
    // through CancelImpl.
    alarm.Update(QuicTime::Zero(), QuicTime::Delta::Zero());
    EXPECT_FALSE(alarm.IsSet());
    EXPECT_EQ(alarm.cancels, 1);
  }
  EXPECT_EQ(destroyed, 1);

  // A delegate in the arena is destroyed in place, not freed.
  QuicOneBlockArena arena;
  {
    // The second argument tells the alarm that its delegate lives in the arena. The arena is
    // declared outside this scope so that its memory outlasts the alarm.
    TestAlarm alarm(arena.New<CountingDelegate>(&fired, &destroyed), true);
  }
  EXPECT_EQ(destroyed, 2);
}

// The log handler is a plain function pointer without a context argument, so Capture finds its
// target here.
std::vector<std::string>* g_lines;
bool Capture(int, const char*, int, size_t start, const std::string& line) {
  g_lines->push_back(line.substr(start));
  return true;
}

TEST(QuicOneBlockArena, RefusesWhatDoesNotFit) {
  std::vector<std::string> lines;
  g_lines = &lines;
  auto previous = base::logging::GetLogMessageHandler();
  base::logging::SetLogMessageHandler(&Capture);
  QuicOneBlockArena arena;
  struct Block {
    char bytes[600];
  };
  // Two blocks take 1200 bytes and fit; a third would need 1800 and yields null plus one log line.
  EXPECT_NE(arena.New<Block>(), nullptr);
  EXPECT_NE(arena.New<Block>(), nullptr);
  EXPECT_EQ(arena.New<Block>(), nullptr);
  EXPECT_LE(arena.used(), QuicOneBlockArena::kArenaSize);
  // The handler is restored before the first ASSERT, which could return early and leave Capture
  // writing to a dead vector.
  base::logging::SetLogMessageHandler(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Ran out of space in QuicOneBlockArena at ", 0), 0u) << lines[0];
}

TEST(QuicClock, WallTimeConvertsToQuicTime) {
  const QuicClock* clock = QuicDefaultClock::Get();
  QuicTime now = clock->Now();
  QuicWallTime later = QuicWallTime::FromUNIXMicroseconds(clock->WallNow().ToUNIXMicroseconds() + 2000000);
  QuicTime converted = clock->ConvertWallTimeToQuicTime(later);
  // The target lies 2 s ahead. The 0.1 s margin on both sides absorbs the time that passes between
  // the separate clock reads.
  EXPECT_GE((converted - now).ToMicroseconds(), 1900000);
  EXPECT_LE((converted - now).ToMicroseconds(), 2100000);
  EXPECT_NE(QuicRandom::GetInstance()->RandUint64(), QuicRandom::GetInstance()->RandUint64());
}

}  // namespace
}  // namespace quic
