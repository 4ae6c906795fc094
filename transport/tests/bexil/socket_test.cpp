// The UDP socket, the packet writer and the packet reader on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base_trans/omnivex_engine_impl.h"
#include "base_trans/omnivex_packet_reader.h"
#include "base_trans/omnivex_packet_writer.h"
#include "common/net_errors.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "log_capture.h"
#include "socket/udp_socket_posix.h"

namespace bexil {
namespace socket_test {

using namespace std::chrono_literals;

// Polls on the calling thread about once a millisecond, so whatever the predicate shares with the
// loop thread has to be atomic or otherwise synchronized. The predicate runs before the deadline
// is looked at, so it is tested at least once even with a zero limit.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The port is in host order, the form in which Peer keeps its own.
IpEndPoint Loopback(uint16_t port) {
  const uint8_t lo[4] = {127, 0, 0, 1};
  return IpEndPoint(IpAddress(lo, 4), port);
}

// A plain UDP socket on 127.0.0.1: the far end.
struct Peer {
  // The zeroed port in the address asks the kernel for a free one, and getsockname then reads back
  // which it was.
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { close(fd); }
  void SendTo(const IpEndPoint& to, const std::string& data) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    to.ToSockAddr(reinterpret_cast<sockaddr*>(&s), &len);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
  }
  std::string Receive() {
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }
  int fd;
  uint16_t port;
};

// The engine's loop on a thread of its own; socket work runs on it.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OmnivexEngine::GetInstance()->Initialize(), 0);
    // StartEventLoop occupies its thread until the loop is stopped. The wait below keeps the test
    // body from starting before the loop runs.
    loop_ = std::thread([] { OmnivexEngine::GetInstance()->StartEventLoop(); });
    ASSERT_TRUE(WaitFor([] { return OmnivexEngineImpl::Get()->running(); }));
  }
  void TearDown() override {
    // The stop has to come before the join, which would otherwise wait for a loop that never ends.
    OmnivexEngine::GetInstance()->StopEventLoop();
    loop_.join();
  }
  // Runs f on the loop and blocks until it has finished, so f may capture locals by reference and
  // the test may read plain variables that f wrote. A failed ASSERT inside f leaves only f: the
  // promise is still fulfilled and the test goes on.
  static void OnLoop(std::function<void()> f) {
    std::promise<void> done;
    TaskQueue::Get()->PostTask([&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  std::thread loop_;
};

using UdpSocketPosixTest = LoopTest;

TEST_F(UdpSocketPosixTest, PendingReadCompletesWhenADatagramArrives) {
  Peer peer;
  UdpSocketPosix sock;
  IpEndPoint local;
  // The value 1 means that no answer has come yet; the datagram below has five bytes, so its
  // completion cannot be mistaken for it.
  std::atomic<int> result{1};
  auto buffer = MakeRef<IoBuffer>(1472);
  OnLoop([&] {
    EXPECT_EQ(sock.GetPeerAddress(&local), ERR_SOCKET_NOT_CONNECTED);
    ASSERT_EQ(sock.Open(AF_INET), OK);
    // An empty endpoint is refused without spoiling the socket, which connects normally on the
    // next line.
    EXPECT_EQ(sock.Connect(IpEndPoint()), ERR_ADDRESS_INVALID);
    ASSERT_EQ(sock.Connect(Loopback(peer.port)), OK);
    ASSERT_EQ(sock.GetLocalAddress(&local), OK);
    EXPECT_EQ(sock.GetNetworkHandle(), -1);
    // Nothing has been sent yet, so the read must stay pending and register interest in
    // readability, seen as events() == 1.
    EXPECT_EQ(sock.Read(buffer, 1472, [&](int rv) { result = rv; }), ERR_IO_PENDING);
    EXPECT_EQ(sock.events(), 1);
  });
  // Connecting made the kernel choose a local address and port. Only the address is compared; the
  // port 0 given to Loopback plays no part.
  EXPECT_EQ(local.address(), Loopback(0).address());
  peer.SendTo(local, "hello");
  ASSERT_TRUE(WaitFor([&] { return result != 1; }));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(std::string(buffer->data(), 5), "hello");
  OnLoop([&] {
    EXPECT_EQ(sock.events(), 0);  // read interest dropped again
    // Written at once; a datagram longer than the read is refused.
    auto out = MakeRef<IoBuffer>(3);
    std::memcpy(out->data(), "abc", 3);
    // A write the kernel takes at once reports its length as the return value and must not report
    // it a second time through the callback.
    EXPECT_EQ(sock.Write(out, 3, [](int) { ADD_FAILURE() << "no completion for a direct write"; }), 3);
  });
  EXPECT_EQ(peer.Receive(), "abc");
  peer.SendTo(local, std::string(100, 'x'));
  // Lets the datagram reach the socket's queue, so that the next Read finds it and answers
  // directly instead of going pending.
  std::this_thread::sleep_for(20ms);
  // 100 bytes do not fit into 50, and the read reports that instead of passing on a truncated
  // datagram.
  OnLoop([&] { EXPECT_EQ(sock.Read(buffer, 50, [](int) {}), ERR_MSG_TOO_BIG); });
  // Closed on the loop while it still runs: sock is destroyed at the end of this body, before
  // TearDown stops the loop.
  OnLoop([&] { sock.Close(); });
}

TEST_F(UdpSocketPosixTest, CloseDropsAPendingRead) {
  Peer peer;
  auto sock = std::make_unique<UdpSocketPosix>();
  IpEndPoint local;
  std::atomic<bool> called{false};
  int fd = -1;
  OnLoop([&] {
    ASSERT_EQ(sock->Open(AF_INET), OK);
    ASSERT_EQ(sock->Connect(Loopback(peer.port)), OK);
    sock->GetLocalAddress(&local);
    // Kept from before the close, since the registration is looked up by descriptor number
    // afterwards.
    fd = sock->fd();
    EXPECT_EQ(sock->Read(MakeRef<IoBuffer>(64), 64, [&](int) { called = true; }), ERR_IO_PENDING);
    sock->Close();
    sock->Close();  // nothing more
    EXPECT_FALSE(OmnivexEngineImpl::Get()->IsRegistered(fd));
  });
  peer.SendTo(local, "late");
  // Gives a callback that had wrongly survived the close time to fire before the flag is checked.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(called);
  OnLoop([&] { sock.reset(); });
}

TEST_F(UdpSocketPosixTest, RefusedAfterPortUnreachable) {
  int port;
  {
    // The inner scope closes the peer's socket, which leaves a port number with nobody listening
    // on it.
    Peer gone;  // a port that was just free
    port = gone.port;
  }
  UdpSocketPosix sock;
  std::atomic<int> result{1};
  OnLoop([&] {
    ASSERT_EQ(sock.Open(AF_INET), OK);
    ASSERT_EQ(sock.Connect(Loopback(static_cast<uint16_t>(port))), OK);
    auto out = MakeRef<IoBuffer>(4);
    // The first write still succeeds: the kernel learns of the closed port only from the ICMP
    // answer that this datagram provokes.
    EXPECT_EQ(sock.Write(out, 4, [](int) {}), 4);
  });
  std::this_thread::sleep_for(30ms);  // the ICMP answer
  OnLoop([&] {
    // The refusal may come back directly from Read or later through its callback. Both paths store
    // into result, so the test does not depend on which one it is.
    const int rv = sock.Read(MakeRef<IoBuffer>(64), 64, [&](int r) { result = r; });
    if (rv != ERR_IO_PENDING) result = rv;
  });
  ASSERT_TRUE(WaitFor([&] { return result != 1; }));
  EXPECT_EQ(result, ERR_CONNECTION_REFUSED);
  OnLoop([&] { sock.Close(); });
}

int IntOption(int fd, int level, int name) {
  // Stays -1 if getsockopt fails, which none of the expected values can match.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

int SysctlInt(const char* path) {
  std::ifstream in(path);
  // An unreadable file leaves 0, and the comparison with the real buffer size then fails.
  int v = 0;
  in >> v;
  return v;
}

TEST_F(UdpSocketPosixTest, BufferSizesAndDiffServ) {
  UdpSocketPosix v4, v6;
  OnLoop([&] {
    ASSERT_EQ(v4.Open(AF_INET), OK);
    ASSERT_EQ(v4.SetReceiveBufferSize(1048576), OK);
    ASSERT_EQ(v4.SetSendBufferSize(29040), OK);
    ASSERT_EQ(v4.SetDiffServCodePoint(46), OK);
    ASSERT_EQ(v6.Open(AF_INET6), OK);
    ASSERT_EQ(v6.SetDiffServCodePoint(46), OK);
  });
  // The kernel caps requests at its maximum and reports twice the value set.
  EXPECT_EQ(IntOption(v4.fd(), SOL_SOCKET, SO_RCVBUF), 2 * std::min(1048576, SysctlInt("/proc/sys/net/core/rmem_max")));
  // With a system limit above 29040 the option reads back as 58080.
  EXPECT_EQ(IntOption(v4.fd(), SOL_SOCKET, SO_SNDBUF), 2 * std::min(29040, SysctlInt("/proc/sys/net/core/wmem_max")));
  // The code point fills the upper six bits of the byte, above the two ECN bits: 46 << 2 = 184.
  EXPECT_EQ(IntOption(v4.fd(), IPPROTO_IP, IP_TOS), 184);
  // IPv6 keeps the same byte in its traffic class, which is a separate socket option.
  EXPECT_EQ(IntOption(v6.fd(), IPPROTO_IPV6, IPV6_TCLASS), 184);
  OnLoop([&] {
    v4.Close();
    v6.Close();
  });
}

// DSCP 46 on the wire, as a capture of the loopback interface shows it.
TEST_F(UdpSocketPosixTest, DiffServOnTheWire) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  Peer peer;
  const std::string out_path = "/tmp/bexil_dscp_" + std::to_string(getpid()) + ".txt";
  const pid_t capture = fork();
  if (capture == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The field output and tshark's messages share one file; the search for a permission error
    // below relies on that.
    dup2(out, 1);
    dup2(out, 2);
    const std::string filter = "udp dst port " + std::to_string(peer.port);
    // Stops after one matching packet, or after 10 s without one. The filter on the peer's port
    // keeps other loopback traffic from being that packet.
    execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-c", "1", "-a", "duration:10", "-T",
          "fields", "-e", "ip.dsfield.dscp", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(capture, 0);
  UdpSocketPosix sock;
  OnLoop([&] {
    ASSERT_EQ(sock.Open(AF_INET), OK);
    ASSERT_EQ(sock.Connect(Loopback(peer.port)), OK);
    ASSERT_EQ(sock.SetDiffServCodePoint(46), OK);
  });
  // Send until the capture has its packet (it needs a moment to start).
  int status = 0;
  bool ended = false;
  // Datagrams sent before the capture is ready go unseen, hence the repetition: up to 100 rounds
  // of 100 ms, about as long as tshark itself runs.
  for (int i = 0; i < 100 && !ended; ++i) {
    OnLoop([&] { sock.Write(MakeRef<IoBuffer>(8), 8, [](int) {}); });
    std::this_thread::sleep_for(100ms);
    ended = waitpid(capture, &status, WNOHANG) == capture;
  }
  if (!ended) {
    kill(capture, SIGKILL);
    waitpid(capture, &status, 0);
  }
  std::ifstream in(out_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(out_path.c_str());
  OnLoop([&] { sock.Close(); });
  // Exit status 127 from a failed exec and the kill above both end in a skip. The missing first
  // letter of the search text lets it match with either capital or small p.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find("ermission") != std::string::npos)
    GTEST_SKIP() << "capturing on lo is not allowed here: " << text;
  // The value must stand on a line of its own with another line before it, which tshark's messages
  // on the same file provide.
  EXPECT_NE(text.find("\n46\n"), std::string::npos) << text;
}

// A socket whose writes the test decides, for states a loopback socket
// rarely reaches (would block, no buffer space).
class ScriptedSocket : public UdpSocketPosix {
 public:
  // Records the packet with the clock's time and sends nothing. An answer of 0 means full success
  // and returns the length; any other answer is returned as it is. The callback is kept only for a
  // pending answer, in a single slot that the next pending write overwrites.
  int Write(RefPtr<IoBuffer> buffer, int length, CompletionCallback callback) override {
    writes.push_back({std::string(buffer->data(), static_cast<size_t>(length)), OmnivexClock::Get()->NowUs()});
    if (answer == ERR_IO_PENDING) pending = std::move(callback);
    return answer == 0 ? length : answer;
  }
  struct Write_ {
    std::string data;
    int64_t at_us;
  };
  std::vector<Write_> writes;
  int answer = 0;
  CompletionCallback pending;
};

struct RecordingDelegate : PacketWriterDelegate {
  // Keeps a reference to the failed packet, so a test can look at its bytes later, and returns
  // rewrite_answer as the outcome of sending it some other way.
  int HandleWriteError(int error, RefPtr<ReusablePacketBuffer> packet) override {
    errors.push_back(error);
    held = std::move(packet);
    return rewrite_answer;
  }
  void OnWriteError(int error) override { final_errors.push_back(error); }
  void OnWriteUnblocked() override { ++unblocked; }
  int HandlePacketOut(const char* data, size_t length, uint32_t ssrc, uint64_t context) override {
    out.push_back({std::string(data, length), ssrc, context});
    return out_answer;
  }
  struct Out {
    std::string data;
    uint32_t ssrc;
    uint64_t context;
  };
  std::vector<int> errors, final_errors;
  std::vector<Out> out;
  RefPtr<ReusablePacketBuffer> held;
  int unblocked = 0;
  int rewrite_answer = ERR_FAILED;
  int out_answer = 0;
};

class OmnivexPacketWriterTest : public ::testing::Test {
 protected:
  // The clock stands still unless a test moves it, which makes retry times exact. TearDown clears
  // the fake time so that it does not reach later tests.
  void SetUp() override { OmnivexClock::Get()->SetFakeNowUsForTesting(now_us_); }
  void TearDown() override { OmnivexClock::Get()->SetFakeNowUsForTesting(0); }
  quic::WriteResult Write(OmnivexPacketWriter& w, const std::string& data, quic::PerPacketOptions* options = nullptr) {
    return w.WritePacket(data.data(), data.size(), quic::QuicIpAddress(), quic::QuicSocketAddress(), options);
  }
  int64_t now_us_ = 10'000'000;
};

TEST_F(OmnivexPacketWriterTest, AcceptedBlockedAndUnblocked) {
  ScriptedSocket sock;
  RecordingDelegate d;
  OmnivexPacketWriter w(&sock);
  w.set_delegate(&d);
  EXPECT_EQ(Write(w, "one"), quic::WriteResult(quic::WRITE_STATUS_OK, 3));
  EXPECT_FALSE(w.IsWriteBlocked());
  sock.answer = ERR_IO_PENDING;
  // The status says that the packet is buffered by the writer, so the caller must not send it
  // again.
  EXPECT_EQ(Write(w, "two"), quic::WriteResult(quic::WRITE_STATUS_BLOCKED_DATA_BUFFERED, ERR_IO_PENDING));
  EXPECT_TRUE(w.IsWriteBlocked());
  EXPECT_EQ(d.unblocked, 0);
  // The test plays the socket here: running the stored callback with a byte count completes the
  // write, and the move uses the callback up.
  std::move(sock.pending).Run(3);
  EXPECT_FALSE(w.IsWriteBlocked());
  EXPECT_EQ(d.unblocked, 1);
  // Held blocked from outside: completion does not unblock, the release does.
  sock.answer = ERR_IO_PENDING;
  Write(w, "three");
  w.SetForceWriteBlocked(true);
  std::move(sock.pending).Run(5);
  EXPECT_TRUE(w.IsWriteBlocked());
  EXPECT_EQ(d.unblocked, 1);
  w.SetForceWriteBlocked(false);
  EXPECT_FALSE(w.IsWriteBlocked());
  EXPECT_EQ(d.unblocked, 2);
  EXPECT_TRUE(d.errors.empty());
  // A failed completion goes to the delegate, which may rewrite elsewhere.
  sock.answer = ERR_IO_PENDING;
  Write(w, "four");
  std::move(sock.pending).Run(ERR_CONNECTION_REFUSED);
  EXPECT_EQ(d.errors, (std::vector<int>{ERR_CONNECTION_REFUSED}));
  // The delegate's rewrite fails too: HandleWriteError returns ERR_FAILED, and that value, not the
  // socket's original error, reaches OnWriteError.
  EXPECT_EQ(d.final_errors, (std::vector<int>{ERR_FAILED}));
  ASSERT_TRUE(d.held);
  EXPECT_EQ(std::string(d.held->data(), d.held->size()), "four");
}

TEST_F(OmnivexPacketWriterTest, BufferSizes) {
  ScriptedSocket sock;
  OmnivexPacketWriter w(&sock);
  EXPECT_EQ(w.packet()->capacity(), 1452u);
  Write(w, std::string(2000, 'a'));
  EXPECT_EQ(w.packet()->capacity(), 2000u);  // exactly its length
  // This second reference is what keeps the writer from reusing the buffer for its next packet.
  RefPtr<ReusablePacketBuffer> kept = w.packet();
  Write(w, "b");  // the old one is shared: a fresh buffer
  EXPECT_NE(w.packet().get(), kept.get());
  EXPECT_EQ(w.packet()->capacity(), 1452u);
  // The later write of "b" has not touched the bytes of the buffer still held here.
  EXPECT_EQ(std::string(kept->data(), 1), "a");
}

TEST_F(OmnivexPacketWriterTest, NoBufferSpaceBacksOffThenFails) {
  ScriptedSocket sock;
  RecordingDelegate d;
  OmnivexPacketWriter w(&sock);
  w.set_delegate(&d);
  sock.answer = ERR_NO_BUFFER_SPACE;
  // To the caller a full send queue looks like a pending write: the writer keeps the packet and
  // sends it again by itself.
  EXPECT_EQ(Write(w, "pkt"), quic::WriteResult(quic::WRITE_STATUS_BLOCKED_DATA_BUFFERED, ERR_IO_PENDING));
  EXPECT_TRUE(w.IsWriteBlocked());
  // The delay doubles from 1 ms to 2048 ms over 12 retries, 4095 ms in all. In round i there are i
  // + 1 writes just before the alarm is due and i + 2 after it, which makes 13 in the end,
  // counting the first attempt.
  for (int i = 0; i < 12; ++i) {
    // One microsecond early: nothing; then the retry.
    const int64_t delay = int64_t{1000} << i;
    OmnivexClock::Get()->SetFakeNowUsForTesting(now_us_ += delay - 1);
    // No loop runs in this test, so due alarms have to be fired by hand after each move of the
    // clock.
    AlarmManager::Get()->FireDueAlarms();
    ASSERT_EQ(sock.writes.size(), static_cast<size_t>(i + 1));
    OmnivexClock::Get()->SetFakeNowUsForTesting(now_us_ += 1);
    AlarmManager::Get()->FireDueAlarms();
    ASSERT_EQ(sock.writes.size(), static_cast<size_t>(i + 2));
    EXPECT_EQ(sock.writes.back().at_us - sock.writes[i].at_us, delay);
    EXPECT_EQ(sock.writes.back().data, "pkt");
  }
  // The delegate hears of the shortage once, after the last retry, and not for each failed
  // attempt. The writer is then unblocked with no alarm left.
  EXPECT_EQ(d.errors, (std::vector<int>{ERR_NO_BUFFER_SPACE}));
  EXPECT_EQ(d.final_errors, (std::vector<int>{ERR_FAILED}));
  EXPECT_FALSE(w.IsWriteBlocked());
  EXPECT_EQ(AlarmManager::Get()->armed(), 0u);
}

TEST_F(OmnivexPacketWriterTest, DestroyedWriterIgnoresLateCompletions) {
  auto sock = std::make_unique<ScriptedSocket>();
  RecordingDelegate d;
  auto w = std::make_unique<OmnivexPacketWriter>(sock.get());
  w->set_delegate(&d);
  sock->answer = ERR_IO_PENDING;
  Write(*w, "x");
  w.reset();
  // The socket outlives the writer and still holds its callback, so running it must neither touch
  // the destroyed writer nor notify the delegate.
  std::move(sock->pending).Run(1);
  EXPECT_EQ(d.unblocked, 0);
  // And a retry armed at destruction never runs.
  w = std::make_unique<OmnivexPacketWriter>(sock.get());
  sock->answer = ERR_NO_BUFFER_SPACE;
  Write(*w, "y");
  w.reset();
  // Destroying the writer has to take its retry alarm along, or the alarm would fire for an object
  // that is gone.
  EXPECT_EQ(AlarmManager::Get()->armed(), 0u);
}

TEST_F(OmnivexPacketWriterTest, IoDelegateHandsPacketsOver) {
  RecordingDelegate d;
  // Without a socket the writer passes each packet to the delegate's HandlePacketOut, along with
  // the ssrc and context from the packet options.
  OmnivexPacketWriter w(nullptr);
  w.set_delegate(&d);
  quic::PerPacketOptions options;
  options.ssrc = 0xA1B2C3D4;
  options.packet_context = 0x1122334455667788ull;
  // Matches the length of "data": the delegate's answer comes back as the number of bytes written.
  d.out_answer = 4;
  EXPECT_EQ(Write(w, "data", &options), quic::WriteResult(quic::WRITE_STATUS_OK, 4));
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].data, "data");
  EXPECT_EQ(d.out[0].ssrc, 0xA1B2C3D4u);
  EXPECT_EQ(d.out[0].context, 0x1122334455667788ull);
  // A pending answer would never complete in this mode: a failed write.
  d.out_answer = ERR_IO_PENDING;
  EXPECT_EQ(Write(w, "more", &options), quic::WriteResult(quic::WRITE_STATUS_ERROR, ERR_FAILED));
  // The pending answer is turned into ERR_FAILED before the error handler sees it. The delegate
  // did get the packet, as the count of two below shows.
  EXPECT_EQ(d.errors, (std::vector<int>{ERR_FAILED}));
  EXPECT_FALSE(w.IsWriteBlocked());
  EXPECT_EQ(d.out.size(), 2u);
}

struct Reading : PacketReaderVisitor {
  void OnReadError(int error, const UdpSocketPosix*) override { errors.push_back(error); }
  bool OnPacket(const quic::QuicReceivedPacket& packet, const quic::QuicSocketAddress& local,
                const quic::QuicSocketAddress& peer) override {
    // Copies the bytes, since the packet is only lent for the duration of the call.
    packets.emplace_back(packet.data(), packet.length());
    last_local = local;
    last_peer = peer;
    // Comes after all the recording because the hook may delete the reader that is making this
    // call.
    if (on_packet) on_packet();
    return true;
  }
  std::vector<std::string> packets;
  std::vector<int> errors;
  quic::QuicSocketAddress last_local, last_peer;
  std::function<void()> on_packet;
};

// The reader on a socket whose loop the test drives by hand (tasks run
// through RunTask, no loop thread).
class OmnivexPacketReaderTest : public ::testing::Test {
 protected:
  // All of this runs on the test thread; with no loop beside it, nothing needs OnLoop or atomics.
  void SetUp() override {
    ASSERT_EQ(sock_.Open(AF_INET), OK);
    ASSERT_EQ(sock_.Connect(Loopback(peer_.port)), OK);
    ASSERT_EQ(sock_.GetLocalAddress(&local_), OK);
  }
  Peer peer_;
  UdpSocketPosix sock_;
  IpEndPoint local_;
};

TEST_F(OmnivexPacketReaderTest, YieldsAfterThirtyTwoPackets) {
  Reading v;
  OmnivexPacketReader reader(&sock_, OmnivexClock::Get(), &v, 32, 1'000'000);
  for (int i = 0; i < 40; ++i) peer_.SendTo(local_, "p" + std::to_string(i));
  // All 40 datagrams must be queued before reading starts, or the reader could run dry before it
  // reaches its limit of 32.
  std::this_thread::sleep_for(30ms);
  reader.StartReading();
  EXPECT_EQ(v.packets.size(), 32u);
  EXPECT_FALSE(TaskQueue::Get()->empty());
  // The reader posted the rest of its work as a task, which gives other tasks a turn. Running it
  // delivers the remaining 8 packets in order, and the read after them goes pending.
  TaskQueue::Get()->RunTask();
  ASSERT_EQ(v.packets.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(v.packets[i], "p" + std::to_string(i));
  EXPECT_EQ(v.last_local, ToQuicSocketAddress(local_));
  EXPECT_EQ(v.last_peer, ToQuicSocketAddress(Loopback(peer_.port)));
  EXPECT_EQ(sock_.events(), 1);  // waiting for more
  EXPECT_TRUE(v.errors.empty());
}

TEST_F(OmnivexPacketReaderTest, EmptyAndOversizedDatagramsAreDropped) {
  Reading v;
  OmnivexPacketReader reader(&sock_, OmnivexClock::Get(), &v, 32, 1'000'000);
  // An empty datagram is legal in UDP and reads as zero bytes, which must not be taken for the end
  // of the stream.
  peer_.SendTo(local_, "");
  // With 20 bytes of IPv4 header and 8 of UDP this makes a packet of 1501 bytes.
  peer_.SendTo(local_, std::string(1473, 'z'));
  peer_.SendTo(local_, "after");
  std::this_thread::sleep_for(30ms);
  reader.StartReading();
  // The last datagram arriving shows that neither of the two before it stopped the reading.
  EXPECT_EQ(v.packets, (std::vector<std::string>{"after"}));
  EXPECT_TRUE(v.errors.empty());
}

TEST_F(OmnivexPacketReaderTest, SocketErrorStopsReading) {
  Reading v;
  OmnivexPacketReader reader(&sock_, OmnivexClock::Get(), &v, 32, 1'000'000);
  close(peer_.fd);  // port unreachable from now on
  // Gives Peer's destructor a valid descriptor to close. The new socket is not bound to the old
  // port, so that port stays unreachable.
  peer_.fd = socket(AF_INET, SOCK_DGRAM, 0);
  // This datagram provokes the ICMP answer, and the connected socket then holds the error for the
  // next read.
  sock_.Write(MakeRef<IoBuffer>(1), 1, [](int) {});
  std::this_thread::sleep_for(30ms);
  reader.StartReading();
  // Exactly one report: after a socket error the reader must not keep trying.
  EXPECT_EQ(v.errors, (std::vector<int>{ERR_CONNECTION_REFUSED}));
}

TEST_F(OmnivexPacketReaderTest, VisitorMayDestroyTheReader) {
  Reading v;
  // A raw pointer, because the reader is deleted from inside its own StartReading.
  auto* reader = new OmnivexPacketReader(&sock_, OmnivexClock::Get(), &v, 32, 1'000'000);
  v.on_packet = [&] {
    delete reader;
    reader = nullptr;
  };
  peer_.SendTo(local_, "a");
  peer_.SendTo(local_, "b");
  std::this_thread::sleep_for(30ms);
  reader->StartReading();
  // "b" was already queued, yet it must stay unread: after the visitor returns, the reader has to
  // notice that it is gone before it touches any member, even though OnPacket returned true.
  EXPECT_EQ(v.packets, (std::vector<std::string>{"a"}));
  EXPECT_EQ(reader, nullptr);
}

}  // namespace socket_test
}  // namespace bexil
