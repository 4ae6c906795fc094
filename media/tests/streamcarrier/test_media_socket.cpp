/*
 * Checks MediaSocket against real loopback sockets: TCP framing with its two-byte length prefix,
 * UDP binding and statistics, and the overlay data path. The fixture holds the server end of one
 * TCP connection, and Feed pushes chosen bytes through it so that a test decides where a read
 * ends. The overlay functions are defined here and share globals with their test, which has to
 * reset them. Log lines are captured and counted, because some behaviour, such as the number of
 * bind attempts, shows only there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mediaSocket/MediaSocket.h"
#include "sc_socket_support.h"
#include "sc_test_support.h"

using namespace sctest;

// Recording double of the overlay SDK's data path: plain datagrams, with the
// packet types recorded and one SDK packet consumed before each payload.
namespace {
std::mutex g_qlnMutex;
std::vector<int> g_qlnTypes;
std::atomic<int> g_qlnRxCalls{0};
// Not guarded: the test changes it only between its own calls, and sets it back at the end so that
// receives behave normally again.
bool g_qlnConsumeFirst = false;
}  // namespace

extern "C" int qln_tx_data_inner(int sock, const void* data, size_t len, int flags, const struct sockaddr* dest,
                                 socklen_t addrLen, uint8_t kestrin, int pktType)
{
    {
        std::lock_guard<std::mutex> lk(g_qlnMutex);
        // A nonzero kestrin is recorded as -1, so comparing the type list also checks that
        // argument.
        g_qlnTypes.push_back(kestrin == 0 ? pktType : -1);
    }
    return static_cast<int>(sendto(sock, data, len, flags, dest, addrLen));
}

extern "C" int qln_rx_data_inner(int sock, void* buf, size_t len, int flags, struct sockaddr* src,
                                 socklen_t* addrLen, uint8_t /*kestrin*/)
{
    int call = g_qlnRxCalls++;
    // Even-numbered calls return without reading the socket, so the waiting datagram is still
    // there for the next call.
    if (g_qlnConsumeFirst && call % 2 == 0) {
        return 0x0FFFFFFF;
    }
    return static_cast<int>(recvfrom(sock, buf, len, flags, src, addrLen));
}

namespace {

// A TCP media server in the fixture and one MediaSocket connected to it.
class MediaSocketTcp : public ::testing::Test {
protected:
    void SetUp() override
    {
        listener = TcpListener();
        remote = MakeAddr("127.0.0.1", PortOf(listener));
        // The connect completes in the listener's queue before anyone accepts, which lets a single
        // thread do both sides.
        ASSERT_EQ(sock.CreateTCP("", false, remote), 0);
        server = AcceptWithin(listener, 2000);
        ASSERT_GE(server, 0);
    }
    void TearDown() override
    {
        sock.Close();
        if (server >= 0) {
            close(server);
        }
        close(listener);
    }
    // Writes bytes as one read's worth and reads them with the socket.
    int Feed(const std::vector<uint8_t>& bytes, std::vector<TCPStreamPacket>& out)
    {
        EXPECT_TRUE(SendAll(server, bytes.data(), bytes.size()));
        // Waits for the whole chunk to be queued, otherwise the read could stop short and the
        // frame counts would vary. One read takes at most 1500 bytes, so longer input would need
        // more reads. Frames are appended to out; callers clear it.
        EXPECT_TRUE(WaitQueued(sock.GetSocket(), static_cast<int>(bytes.size())));
        sockaddr_storage src{};
        return sock.RecvRtpByTCP(out, src);
    }

    LogCapture log;
    MediaSocket sock{false, false};
    int listener = -1;
    int server = -1;
    sockaddr_storage remote{};
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST_F(MediaSocketTcp, FramingTable)
{
    auto a = Payload(100, 1), b = Payload(200, 2), c = Payload(300, 3), d = Payload(50, 4);
    auto fd = Frame(d);
    std::vector<TCPStreamPacket> out;

    // Three frames and the first prefix byte of a fourth in one read.
    auto first = Concat({Frame(a), Frame(b), Frame(c), {fd[0]}});
    // 102 + 202 + 302 + 1 = 607 bytes: three frames are complete, and the socket has to keep the
    // lone prefix byte until the next read.
    EXPECT_EQ(Feed(first, out), 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(out[0].packet, out[0].packet + out[0].packetLen), a);
    EXPECT_EQ(std::vector<uint8_t>(out[2].packet, out[2].packet + out[2].packetLen), c);
    out.clear();
    EXPECT_EQ(Feed(std::vector<uint8_t>(fd.begin() + 1, fd.end()), out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(out[0].packet, out[0].packet + out[0].packetLen), d);

    // A prefix split over two reads, then the body.
    auto e = Payload(700, 5);
    auto fe = Frame(e);
    out.clear();
    // 700 is 0x02BC, so one read brings only 0x02 and the next only 0xBC. A return of 0 means no
    // complete frame yet, where -1 would mean failure.
    EXPECT_EQ(Feed({fe[0]}, out), 0);
    EXPECT_EQ(Feed({fe[1]}, out), 0);
    EXPECT_EQ(Feed(std::vector<uint8_t>(fe.begin() + 2, fe.end()), out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packetLen, 700u);

    // 1500 accepted (it spans two reads of 1500 bytes).
    auto big = Payload(1500, 6);
    auto fbig = Frame(big);
    out.clear();
    ASSERT_TRUE(SendAll(server, fbig.data(), fbig.size()));
    ASSERT_TRUE(WaitQueued(sock.GetSocket(), static_cast<int>(fbig.size())));
    sockaddr_storage src{};
    // With its prefix the frame is 1502 bytes: the first read ends after 1498 payload bytes, the
    // second brings the last two. Feed makes a single read, so it isn't used here.
    EXPECT_EQ(sock.RecvRtpByTCP(out, src), 0);
    EXPECT_EQ(sock.RecvRtpByTCP(out, src), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(out[0].packet, out[0].packet + 1500), big);
    EXPECT_EQ(std::memcmp(&src, &remote, sizeof(sockaddr_in)), 0);

    // A zero length is skipped and the frames behind it are delivered.
    out.clear();
    EXPECT_EQ(Feed(Concat({{0, 0}, Frame(a), {0, 0}, Frame(b)}), out), 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].packetLen, 100u);
    EXPECT_EQ(out[1].packetLen, 200u);
    EXPECT_EQ(sock.GetEmptyFrameCount(), 2u);
}

TEST_F(MediaSocketTcp, LengthAbove1500RecreatesTheConnection)
{
    std::vector<TCPStreamPacket> out;
    auto bad = Concat({{0x05, 0xDD}, Payload(20, 1)});  // 1501
    // Frame starts are known only from the lengths before them, so after a bad length the stream
    // can't be followed any further and the socket reconnects.
    EXPECT_EQ(Feed(bad, out), -1);
    EXPECT_EQ(log.Count("TCP frame length parse fail, need restart socket"), 1u);
    EXPECT_EQ(log.Count("Parse TCP Msg Head Len error!"), 1u);
    // The socket connected again; the new stream starts in step.
    int again = AcceptWithin(listener, 2000);
    ASSERT_GE(again, 0);
    // server must follow the new connection, since Feed writes to it and TearDown closes it.
    close(server);
    server = again;
    out.clear();
    EXPECT_EQ(Feed(Frame(Payload(64, 9)), out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].packetLen, 64u);
}

TEST_F(MediaSocketTcp, SendWritesOneFrameAndRefusesAbove1498)
{
    auto p = Payload(1498, 3);
    // The return counts the prefix: 1498 + 2 = 1500. On the wire the length is big-endian, 0x05
    // 0xDA for 1498.
    EXPECT_EQ(sock.SendRtp(p.data(), 1498, remote), 1500);
    ASSERT_TRUE(WaitQueued(server, 1500));
    uint8_t buf[1600];
    EXPECT_EQ(recv(server, buf, sizeof(buf), 0), 1500);
    EXPECT_EQ(buf[0], 0x05);
    EXPECT_EQ(buf[1], 0xDA);
    EXPECT_EQ(std::memcmp(buf + 2, p.data(), 1498), 0);

    auto q = Payload(1499, 4);
    EXPECT_EQ(sock.SendRtp(q.data(), 1499, remote), -1);
    // Gives stray bytes time to arrive, so an empty queue shows that the refused frame wrote
    // nothing, not even a prefix. queued starts at -1 so that a failed ioctl can't pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int queued = -1;
    ioctl(server, FIONREAD, &queued);
    EXPECT_EQ(queued, 0);
}

TEST_F(MediaSocketTcp, EverySplitOfAFrameStreamGivesTheSameFrames)
{
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 60; ++i) {
        size_t len = 1 + rng() % 1500;
        sent.push_back(Payload(len, static_cast<uint8_t>(i)));
        auto f = Frame(sent.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (int round = 0; round < 6; ++round) {
        std::vector<TCPStreamPacket> out;
        size_t pos = 0;
        while (pos < stream.size()) {
            // Round 0 feeds single bytes, rounds 1 to 4 up to 400, round 5 up to 1500, the most
            // one read takes.
            size_t cut = round == 0 ? 1 : 1 + rng() % (round == 5 ? 1500 : 400);
            cut = std::min(cut, stream.size() - pos);
            EXPECT_GE(Feed(std::vector<uint8_t>(stream.begin() + pos, stream.begin() + pos + cut), out), 0);
            pos += cut;
            if (round == 0 && pos > 4000) {
                break;  // one byte per read: a few frames are enough
            }
        }
        // Round 0 stops early, at a point that depends on the random lengths, so its frame count
        // isn't known beforehand and the contents are what is checked.
        size_t expect = round == 0 ? out.size() : sent.size();
        ASSERT_EQ(out.size(), expect) << "round " << round;
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(std::vector<uint8_t>(out[i].packet, out[i].packet + out[i].packetLen), sent[i]) << i;
        }
        if (round == 0) {
            // Drain the rest so the next round starts on a frame boundary.
            std::vector<uint8_t> rest(stream.begin() + pos, stream.end());
            out.clear();
            while (!rest.empty()) {
                size_t n = std::min<size_t>(rest.size(), 1500);
                Feed(std::vector<uint8_t>(rest.begin(), rest.begin() + n), out);
                rest.erase(rest.begin(), rest.begin() + n);
            }
        }
    }
}

// A slow peer with a small receive buffer: partial writes are completed, so
// every frame arrives whole and in order.
TEST_F(MediaSocketTcp, SlowPeerGetsEveryFrameIntact)
{
    // Small buffers on both ends, so sends are cut short and have to wait.
    int rcv = 32768;
    setsockopt(server, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));
    int snd = 8192;
    setsockopt(sock.GetSocket(), SOL_SOCKET, SO_SNDBUF, &snd, sizeof(snd));
    // 10000 frames of 1500 bytes are 15 MB, far beyond both buffers, so the sender has to wait for
    // the reader again and again.
    constexpr int kFrames = 10000;
    std::atomic<bool> ok{true};
    std::thread reader([&] {
        std::vector<uint8_t> buf(1500 * 4);
        std::vector<uint8_t> pending;
        int next = 0;
        int reads = 0;
        while (next < kFrames && ok) {
            // If the sender stops producing, this wait ends the reader after 5 s, so the join
            // below can't hang.
            if (!WaitReadable(server, 5000)) {
                ok = false;
                break;
            }
            // Reads 0, 3, 6 and so on take at most 700 bytes, the rest up to 6000, so frames are
            // cut at shifting places.
            ssize_t n = recv(server, buf.data(), (reads++ % 3 == 0) ? 700 : buf.size(), 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            pending.insert(pending.end(), buf.begin(), buf.begin() + n);
            size_t pos = 0;
            while (pending.size() - pos >= 2) {
                size_t len = (pending[pos] << 8) | pending[pos + 1];
                if (pending.size() - pos < 2 + len) {
                    break;
                }
                // The frame number is split over the first and last payload byte: frame 300,
                // 0x012C, has 0x2C first and 0x01 last. A lost, swapped or torn frame breaks the
                // match. The length test comes first, so the last index is within the frame.
                if (len != 1498 || pending[pos + 2] != static_cast<uint8_t>(next) ||
                    pending[pos + 2 + 1497] != static_cast<uint8_t>(next >> 8)) {
                    ok = false;
                }
                ++next;
                pos += 2 + len;
            }
            pending.erase(pending.begin(), pending.begin() + pos);
            if (next % 500 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    std::vector<uint8_t> p(1498, 0xA5);
    int failures = 0;
    for (int i = 0; i < kFrames && ok; ++i) {
        p[0] = static_cast<uint8_t>(i);
        p[1497] = static_cast<uint8_t>(i >> 8);
        if (sock.SendRtp(p.data(), 1498, remote) != 1500) {
            ++failures;
        }
    }
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sock.GetRestartCount(), 0);
}

TEST(MediaSocketCreate, UdpBindsASystemPortAndMovesDatagrams)
{
    LogCapture log;
    MediaSocket a(false, false), b(false, false);
    ASSERT_EQ(a.CreateUDP("", false), 0);
    ASSERT_EQ(b.CreateUDP("", false), 0);
    EXPECT_NE(a.GetLocalPort(), 0);
    EXPECT_EQ(PortOf(a.GetSocket()), a.GetLocalPort());
    auto to = MakeAddr("127.0.0.1", b.GetLocalPort());
    auto p = Payload(1200, 1);
    EXPECT_EQ(a.SendRtp(p.data(), 1200, to), 1200);
    ASSERT_TRUE(WaitReadable(b.GetSocket(), 2000));
    uint8_t buf[1500];
    int32_t got = 0;
    sockaddr_storage src{};
    EXPECT_EQ(b.RecvRtp(buf, sizeof(buf), got, src), 1200);
    EXPECT_EQ(got, 1200);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&src)->sin_port, htons(a.GetLocalPort()));
    EXPECT_EQ(log.Count("Recv udp packet. IPv6: false total recv count:1 period recv count:1"), 1u);

    MediaSocket v6(false, false);
    ASSERT_EQ(v6.CreateUDP("", true), 0);
    EXPECT_TRUE(v6.IsIPv6());
}

TEST(MediaSocketCreate, ServiceFlagOnABusyPortGivesUpAfter500Attempts)
{
    LogCapture log;
    int busy = UdpBound("0.0.0.0");
    MediaSocket s(false, false);
    s.SetServiceFlag(true);
    s.SetLocalPort(PortOf(busy));
    EXPECT_EQ(s.CreateUDP("", false), -1);
    // Each failed bind writes one line, so the count gives the attempts. busy stays open until the
    // end; closing it sooner would let a retry succeed.
    EXPECT_EQ(log.Count("#Quick-socket:bind socket port failed"), 500u);
    EXPECT_EQ(s.GetSocket(), -1);
    auto to = MakeAddr("127.0.0.1", 9);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(s.SendRtp(b, 4, to), -1);
    EXPECT_EQ(log.Count("Send_Rtp error"), 1u);
    close(busy);
}

TEST(MediaSocketCreate, FailedConnectsFailTheCreateAtOnce)
{
    LogCapture log;
    // Refused: a port with no listener.
    int l = TcpListener();
    uint16_t port = PortOf(l);
    close(l);
    MediaSocket refused(false, false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(refused.CreateTCP("", false, MakeAddr("127.0.0.1", port)), -1);
    // No bind lines: a failed connect ends the create without entering the retries seen on a busy
    // port.
    EXPECT_EQ(log.Count("#Quick-socket:bind socket port failed"), 0u);
    EXPECT_EQ(refused.GetSocket(), -1);

    // Timed out: a listener whose accept queue is full drops further SYNs.
    int full = TcpListener(0);
    auto fullAddr = MakeAddr("127.0.0.1", PortOf(full));
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because these connects only have to fill the queue and some may never
        // finish; their results don't matter.
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&fullAddr), sizeof(sockaddr_in));
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MediaSocket slow(false, false);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.CreateTCP("", false, fullAddr), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    // One connect wait is about 3 s. The lower bound shows that it was waited out, the upper that
    // no second one followed.
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(log.Count("#Quick-socket:bind socket port failed"), 0u);
    EXPECT_EQ(slow.GetSocket(), -1);
    for (int c : fillers) {
        close(c);
    }
    close(full);
}

TEST(MediaSocketSend, DisabledSocketIsSilentAndCountLinesEvery5000)
{
    LogCapture log;
    MediaSocket a(false, false), b(false, false);
    ASSERT_EQ(a.CreateUDP("", false), 0);
    ASSERT_EQ(b.CreateUDP("", false), 0);
    auto to = MakeAddr("127.0.0.1", b.GetLocalPort());
    uint8_t p[20] = {0x80, 0x60};
    a.EnableSocket(false);
    // Drops the lines written while creating the sockets, so anything left comes from the disabled
    // send.
    log.Clear();
    EXPECT_EQ(a.SendRtp(p, 20, to), -1);
    EXPECT_TRUE(log.Lines().empty());
    a.EnableSocket(true);
    // b never reads. A UDP send doesn't wait for the receiver, so a full buffer there loses
    // datagrams without failing the send.
    for (int i = 0; i < 5000; ++i) {
        a.SendRtp(p, 20, to);
    }
    EXPECT_EQ(log.Count("MediaSocket::Send_Rtp, send count:5000"), 1u);
    // The override is static, not tied to one socket, so it has to be taken out again before
    // another test sends.
    MediaSocket::SetSendToFuncForTest(
        [](int, const void*, size_t, int, const sockaddr*, socklen_t) -> ssize_t {
            errno = ENETUNREACH;
            return -1;
        });
    for (int i = 0; i < 5000; ++i) {
        a.SendRtp(p, 20, to);
    }
    MediaSocket::SetSendToFuncForTest(nullptr);
    EXPECT_EQ(log.Count("MediaSocket::Send_Rtp, lost count:5000"), 1u);
    // Exactly 5000: neither the disabled send nor the successful ones count as lost.
    EXPECT_EQ(a.GetLostCount(), 5000);
    // Error lines are limited to one a second for the whole process.
    EXPECT_LE(log.Count("SendRtp error ret= -1"), 2u);
}

TEST(MediaSocketRecv, StatisticsPeriodBecomes5000AtTheTwelfthLine)
{
    LogCapture log;
    FakeClock clock;
    MediaSocket a(false, false), b(false, false);
    ASSERT_EQ(a.CreateUDP("", false), 0);
    ASSERT_EQ(b.CreateUDP("", false), 0);
    auto to = MakeAddr("127.0.0.1", b.GetLocalPort());
    uint8_t p[20] = {0x80, 0x60};
    uint8_t buf[1500];
    auto one = [&] {
        a.SendRtp(p, 20, to);
        ASSERT_TRUE(WaitReadable(b.GetSocket(), 2000));
        int32_t got;
        sockaddr_storage src;
        b.RecvRtp(buf, sizeof(buf), got, src);
    };
    one();  // the first receive always writes a line
    EXPECT_EQ(b.GetStatLineCount(), 1u);
    one();
    EXPECT_EQ(b.GetStatLineCount(), 1u);
    // Eleven steps of 1001 ms write one line each: 1 + 11 = 12, and the twelfth raises the period.
    for (int i = 0; i < 11; ++i) {
        clock.AdvanceMs(1001);
        one();
    }
    EXPECT_EQ(b.GetStatLineCount(), 12u);
    EXPECT_EQ(b.GetStatPeriod(), 5000);
    // 1001 ms is now too short. The next 4000 make 5001 since the last line, so the period runs
    // from that line and not from the last receive.
    clock.AdvanceMs(1001);
    one();
    EXPECT_EQ(b.GetStatLineCount(), 12u);
    clock.AdvanceMs(4000);
    one();
    EXPECT_EQ(b.GetStatLineCount(), 13u);
    EXPECT_EQ(log.Count("Recv udp packet. IPv6: "), 13u);
}

TEST(MediaSocketOverlay, PacketTypeByPrefixAndConsumedSdkPackets)
{
    LogCapture log;
    MediaSocket a(true, false), b(true, false);
    ASSERT_EQ(a.CreateUDP("", false), 0);
    ASSERT_EQ(b.CreateUDP("", false), 0);
    EXPECT_EQ(log.Count("use qln mode"), 2u);
    auto to = MakeAddr("127.0.0.1", b.GetLocalPort());
    {
        std::lock_guard<std::mutex> lk(g_qlnMutex);
        g_qlnTypes.clear();
    }
    // The second byte picks the type: 0xAB gives 1, 0xAC gives 2, 0xAD gives 0.
    const uint8_t pkts[3][4] = {{0xFF, 0xAB, 1, 2}, {0xFF, 0xAC, 1, 2}, {0xFF, 0xAD, 1, 2}};
    for (const auto& p : pkts) {
        EXPECT_EQ(a.SendRtp(p, 4, to), 4);
    }
    {
        std::lock_guard<std::mutex> lk(g_qlnMutex);
        EXPECT_EQ(g_qlnTypes, (std::vector<int>{1, 2, 0}));
    }
    g_qlnConsumeFirst = true;
    // From 0 the next call is even and reports a consumed packet; the socket must call again by
    // itself, and the second call brings the first datagram. Two calls, one payload.
    g_qlnRxCalls = 0;
    uint8_t buf[1500];
    int32_t got = 0;
    sockaddr_storage src{};
    ASSERT_TRUE(WaitReadable(b.GetSocket(), 2000));
    EXPECT_EQ(b.RecvRtp(buf, sizeof(buf), got, src), 4);
    EXPECT_EQ(g_qlnRxCalls.load(), 2);
    EXPECT_EQ(buf[1], 0xAB);
    g_qlnConsumeFirst = false;
}

}  // namespace
