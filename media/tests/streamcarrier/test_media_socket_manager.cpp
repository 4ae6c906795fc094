/*
 * Drives MediaSocketManager through socket creation, TCP framing, UDP receive, its send queue,
 * remote address following and the race between remote candidates. A typical test sets mode, ports
 * and addresses, calls Create, then StartRecv, and ends with StopRecv before Close. Packets the
 * manager accepts reach a Sink on the receive thread while the test thread polls it, so both go
 * through the sink's mutex. Where timing decides the result, tests hand answers straight to the
 * manager and move a FakeClock instead of waiting. Expected log lines and counters stand beside
 * the return values, because several refusals show up nowhere else.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mediaSocket/MediaSocketManager.h"
#include "sc_socket_support.h"
#include "sc_test_support.h"

using namespace sctest;
using ::testing::_;
using ::testing::Return;

namespace {

// Scripts the heartbeat decisions of a test. The parse call gets the length by reference, but
// Return leaves it as it is, so the later calls are expected to see the full 40 bytes.
class MockCloudGame final : public CloudGameServerCallback {
public:
    MOCK_METHOD(bool, ParseHeartBeatPacket, (const uint8_t*, uint32_t&), (override));
    MOCK_METHOD(void, ResponseHeartBeat, (const uint8_t*, uint32_t, bool), (override));
    MOCK_METHOD(bool, CheckingTheVersionNumber, (const uint8_t*, uint32_t), (override));
};

class MockSocketCb final : public IStreamCarrierSocketCb {
public:
    MOCK_METHOD(void, OnSocketReady, (int32_t, int32_t), (override));
    MOCK_METHOD(void, OnRemoteAddrChange, (std::string&, std::string&, uint16_t), (override));
    MOCK_METHOD(void, OnVersionInconsistency, (std::string&, std::string&), (override));
    MOCK_METHOD(void, OnQlnHaReport, ((std::map<std::string, std::string>&)), (override));
};

struct Entry {
    const char* host;
    uint16_t port;
};

// Builds the candidate list by appending at count, which relies on a new StreamCarrierAddress
// starting at zero. Callers must not pass more entries than addr has room for.
StreamCarrierAddress Addrs(std::initializer_list<Entry> entries)
{
    StreamCarrierAddress a;
    for (const Entry& e : entries) {
        StreamCarrierAddressEntry& x = a.addr[a.count++];
        // snprintf cuts a host that is too long and still terminates it.
        std::snprintf(x.host, sizeof(x.host), "%s", e.host);
        x.isIpv6 = std::strchr(e.host, ':') != nullptr ? 1 : 0;
        x.port = e.port;
    }
    return a;
}

// Records what the sink got.
struct Sink {
    // Guards packets, which the receive thread fills while the test thread counts them.
    std::mutex m;
    std::vector<std::vector<uint8_t>> packets;
    // The returned function captures this, so the Sink has to outlive every delivery. StopRecv
    // must therefore come before the Sink is destroyed.
    MediaPacketSink Fn()
    {
        return [this](uint8_t* p, int32_t n) {
            std::lock_guard<std::mutex> lk(m);
            // Copies the bytes, because the pointer belongs to the caller and its buffer may be
            // used again after the call.
            packets.emplace_back(p, p + n);
        };
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(m);
        return packets.size();
    }
    // Polls once a millisecond until n packets are there or the time is up. Extra packets also
    // satisfy it, so a test that needs an exact number must check the size afterwards.
    bool WaitFor(size_t n, int ms = 2000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Count() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Counts once more, so a packet that lands just as the deadline passes is still accepted.
        return Count() >= n;
    }
};

// Lists the names of this process's threads from /proc, one directory per thread. Threads with
// equal names fall together in the set, so the result tells which names exist, not how many
// threads run.
std::set<std::string> ThreadNames()
{
    std::set<std::string> names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries, which are no threads.
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        // If a thread ends before its file is opened, the read fails and an empty name goes into
        // the set, which matches no prefix used here.
        std::getline(f, n);
        names.insert(n);
    }
    closedir(d);
    return names;
}

bool HasPrefix(const std::set<std::string>& names, const std::string& prefix)
{
    for (const auto& n : names) {
        // rfind with position 0 can match only at the start, so a name that merely contains the
        // prefix does not count.
        if (n.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The lowest free descriptor: a limit at that value leaves no room for one more.
int LowestFreeFd()
{
    // dup picks the lowest unused number. With 0 to 5 open it returns 6, and a descriptor limit of
    // 6 then allows 0 to 5 and nothing more. Descriptor 0 has to be open for this.
    int fd = dup(0);
    close(fd);
    return fd;
}

sockaddr_storage V4(const char* host, uint16_t port) { return MakeAddr(host, port); }

}  // namespace

// One working socket is enough for Create to return 0; it returns -1 when neither family gets one.
// Slot 0 holds the IPv4 socket and slot 1 the IPv6 socket, and a failed family leaves its slot
// null.
TEST(MediaSocketManagerCreate, ResultsForSocketFailures)
{
    LogCapture log;
    StreamCarrierItem item;
    // Stays open until the table is done, so that its port remains taken for each row that wants
    // the IPv4 bind to fail.
    int busy = UdpBound("0.0.0.0");
    struct Case {
        bool ipv6;
        bool v4Fails;
        bool noFds;
        int result;
        bool slot1;
        bool slot2;
    } cases[] = {
        {true, false, false, 0, true, true},
        {true, true, false, 0, false, true},  // IPv6 alone carries the session
        {false, true, false, -1, false, false},
        {true, false, true, -1, false, false},  // both fail
    };
    for (const Case& c : cases) {
        MediaSocketManager m;
        m.EnableIPv6(c.ipv6);
        if (c.v4Fails) {
            // Points the manager at the port busy already holds. IPv4 cannot bind it, while in the
            // second row the IPv6 socket still comes up.
            m.m_enableService = true;
            m.m_localPort = PortOf(busy);
        }
        rlimit old{};
        if (c.noFds) {
            getrlimit(RLIMIT_NOFILE, &old);
            rlimit low = old;
            // Measured after the manager and the log exist, so descriptors they may hold are
            // already counted. Only the soft limit drops, which lets the process raise it again
            // without privileges.
            low.rlim_cur = static_cast<rlim_t>(LowestFreeFd());
            setrlimit(RLIMIT_NOFILE, &low);
        }
        int r = m.Create(item, nullptr, nullptr);
        // Put back before the checks, since anything that opens a file or socket from here on
        // needs a free descriptor.
        if (c.noFds) {
            setrlimit(RLIMIT_NOFILE, &old);
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(m.GetSocket(0) != nullptr, c.slot1);
        EXPECT_EQ(m.GetSocket(1) != nullptr, c.slot2);
        // Runs after a failed Create as well, so Close has to cope with empty slots.
        m.Close();
    }
    close(busy);
}

// TCP mode wins over EnableIPv6(true): slot 1 stays null although IPv6 was asked for.
TEST(MediaSocketManagerCreate, TcpModeHasNoIPv6SocketAndNamesItsThreads)
{
    LogCapture log;
    int listener = TcpListener();
    MediaSocketManager m;
    m.EnableIPv6(true);
    m.SetConnectType(1);
    m.SetTCPConnectPort(PortOf(listener));
    // Port 1 is not what gets dialled. The connection arrives at the listener, whose port came in
    // through SetTCPConnectPort.
    m.SetRemoteAddr(Addrs({{"127.0.0.1", 1}}));
    ASSERT_EQ(m.Create(StreamCarrierItem(), nullptr, nullptr), 0);
    int server = AcceptWithin(listener, 2000);
    EXPECT_GE(server, 0);
    EXPECT_NE(m.GetSocket(0), nullptr);
    EXPECT_TRUE(m.GetSocket(0)->IsTcp());
    EXPECT_EQ(m.GetSocket(1), nullptr);
    m.StartRecv();
    // Has to run between StartRecv and StopRecv, because a thread's entry disappears from /proc
    // when it ends.
    auto names = ThreadNames();
    EXPECT_TRUE(HasPrefix(names, "NMT_RECV_")) << ::testing::PrintToString(names);
    EXPECT_TRUE(HasPrefix(names, "NMT_TCP_"));
    m.StopRecv();
    m.Close();
    close(server);
    close(listener);
}

// Takes every peer heartbeat but those marked refused (byte 2 = 0xBB).
class MarkedRefusals final : public CloudGameServerCallback {
public:
    // The length test comes first and keeps p[2] in range; packets of two bytes or fewer are
    // refused too.
    bool ParseHeartBeatPacket(const uint8_t* p, uint32_t& n) override { return n > 2 && p[2] != 0xBB; }
    void ResponseHeartBeat(const uint8_t*, uint32_t, bool) override {}
    bool CheckingTheVersionNumber(const uint8_t*, uint32_t) override { return false; }
};

// One TCP read holding media, a refused heartbeat, a taken one and media
// again: only the refused frame is dropped.
TEST(MediaSocketManagerRecv, TcpRefusedHeartbeatDropsOnlyItsFrame)
{
    LogCapture log;
    int listener = TcpListener();
    MediaSocketManager m;
    m.EnableIPv6(false);
    m.SetConnectType(1);
    m.SetTCPConnectPort(PortOf(listener));
    m.SetRemoteAddr(Addrs({{"127.0.0.1", 1}}));
    // Scene 2 with the service enabled is what sends heartbeats through the callback. In scene 4
    // they would reach the sink unexamined.
    m.m_scene = 2;
    m.m_enableService = true;
    Sink sink;
    ASSERT_EQ(m.Create(StreamCarrierItem(), sink.Fn(), nullptr), 0);
    // Kept in a local for the whole test, because the manager does not keep the callback alive; an
    // expired one makes it drop heartbeats.
    auto cb = std::make_shared<MarkedRefusals>();
    m.SetHeartbeatDataCallback(cb);
    int server = AcceptWithin(listener, 2000);
    ASSERT_GE(server, 0);
    m.StartRecv();
    auto media = [](uint8_t tag) {
        std::vector<uint8_t> p = Payload(60, tag);
        p[0] = 0x80;
        // Payload type 100 with the marker bit clear, so the frame is not taken for a heartbeat.
        p[1] = 100;
        return p;
    };
    // Payload type 96 makes it a heartbeat. The marker bit is clear here and set in Heartbeat()
    // below, and both are handled as heartbeats.
    auto heartbeat = [](uint8_t mark) {
        std::vector<uint8_t> p(43, 0);
        p[0] = 0x80;
        p[1] = 96;
        p[2] = mark;
        return p;
    };
    const std::vector<std::vector<uint8_t>> sent = {media(1), heartbeat(0xBB), heartbeat(0x01), media(2)};
    // Joins the four frames and sends them in one go, so that a single read can bring several and
    // the manager has to find the borders itself.
    std::vector<uint8_t> wire;
    for (const auto& p : sent) {
        const auto f = Frame(p);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(SendAll(server, wire.data(), wire.size()));
    // Four frames went out and one is refused, which leaves three.
    ASSERT_TRUE(sink.WaitFor(3));
    // A last frame marks the end of what the first read brought.
    const auto last = Frame(media(3));
    ASSERT_TRUE(SendAll(server, last.data(), last.size()));
    ASSERT_TRUE(sink.WaitFor(4));
    m.StopRecv();
    {
        std::lock_guard<std::mutex> lk(sink.m);
        // Asserted before indexing. The survivors must keep their order: sent[0], sent[2],
        // sent[3], then the closing frame.
        ASSERT_EQ(sink.packets.size(), 4u);
        EXPECT_EQ(sink.packets[0], sent[0]);
        EXPECT_EQ(sink.packets[1], sent[2]);
        EXPECT_EQ(sink.packets[2], sent[3]);
        EXPECT_EQ(sink.packets[3], media(3));
    }
    EXPECT_EQ(m.RefusedHeartbeats(), 1u);
    m.Close();
    close(server);
    close(listener);
}

TEST(MediaSocketManagerRecv, StopWaitAndSlowPassStatistics)
{
    LogCapture log;
    MediaSocketManager m;
    m.EnableIPv6(false);
    Sink sink;
    // Number of coming packets the sink should delay. The test sets it to 1, so the next packet
    // finds 1 and sleeps 30 ms, while later ones find 0 or less.
    std::atomic<int> slow{0};
    ASSERT_EQ(m.Create(StreamCarrierItem(),
                       [&](uint8_t* p, int32_t n) {
                           if (slow-- > 0) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(30));
                           }
                           sink.Fn()(p, n);
                       },
                       nullptr),
              0);
    m.Wait();  // before StartRecv: at once
    m.StartRecv();
    // Returns once the receive thread has signalled its start, which is why RecvThreadRunning can
    // be checked right after.
    m.Wait();
    m.Wait();  // the signal stays
    EXPECT_TRUE(m.RecvThreadRunning());

    int peer = UdpBound("127.0.0.1");
    auto to = V4("127.0.0.1", m.GetSocket(0)->GetLocalPort());
    uint8_t p[100] = {0x80, 0x64};
    slow = 1;
    sendto(peer, p, sizeof(p), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    ASSERT_TRUE(sink.WaitFor(1));
    // The sink has the packet while its pass is still running. The pause lets that pass finish and
    // enter its duration in the statistics.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint32_t cnt = 0, longest = 0;
    m.GetRecvPktProcessTimeoutStatistics(cnt, longest);
    EXPECT_EQ(cnt, 1u);
    // A sleep can last longer than asked but not shorter, so 30 ms is a lower bound.
    EXPECT_GE(longest, 30u);
    // Reading the slow-pass figures clears them, so the second call gives zeros. The packet and
    // byte totals checked next are not affected.
    m.GetRecvPktProcessTimeoutStatistics(cnt, longest);
    EXPECT_EQ(cnt, 0u);
    EXPECT_EQ(longest, 0u);
    EXPECT_EQ(m.GetRecvPacketCount(), 1u);
    EXPECT_EQ(m.GetRecvBytes(), 100u);

    auto t0 = std::chrono::steady_clock::now();
    m.StopRecv();
    // One 10 ms poll plus one pass; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(m.RecvThreadRunning());
    m.Close();
    close(peer);
}

// Create is not called, so nothing drains the queue. Packets 0 to 50 make 51 for 50 places: number
// 0 is dropped, every SendRtp still reports 100, and number 1 becomes the oldest.
TEST(MediaSocketManagerSend, TcpQueueDropsOldestAndRefusesLongPackets)
{
    LogCapture log;
    MediaSocketManager m;
    m.SetConnectType(1);
    uint8_t p[1501] = {};
    for (int i = 0; i < 51; ++i) {
        p[0] = static_cast<uint8_t>(i);
        EXPECT_EQ(m.SendRtp(p, 100), 100);
    }
    EXPECT_EQ(m.GetTcpDroppedCount(), 1u);
    EXPECT_EQ(log.Count("tcp send queue full, dropped count:1"), 1u);
    size_t available = 0;
    TcpSendDataInfo first = m.GetTCPSendData(available);
    // The number available includes the packet just handed out: 51 queued less one dropped.
    EXPECT_EQ(available, 50u);
    EXPECT_EQ(first.data[0], 1);
    EXPECT_EQ(first.len, 100);
    EXPECT_EQ(m.SendRtp(p, 1501), -1);
    // 1500 bytes is the longest packet accepted, one less than the refused length above.
    EXPECT_EQ(m.SendRtp(p, 1500), 1500);
}

namespace {

// A UDP manager on 127.0.0.1 with one peer socket that sends to it.
class MediaSocketManagerUdp : public ::testing::Test {
protected:
    // Scene and service flag are set before Create, and the target port is read after it, once the
    // socket has its local port. A failed ASSERT here leaves only Start, not the calling test.
    void Start(int scene, bool service)
    {
        m.EnableIPv6(false);
        m.m_scene = scene;
        m.m_enableService = service;
        ASSERT_EQ(m.Create(StreamCarrierItem(), sink.Fn(), socketCb), 0);
        m.StartRecv();
        to = V4("127.0.0.1", m.GetSocket(0)->GetLocalPort());
    }
    void TearDown() override
    {
        // Some tests have already stopped the thread, so StopRecv must tolerate a second call.
        m.StopRecv();
        m.Close();
        close(peer);
    }
    void SendFromPeer(const std::vector<uint8_t>& p)
    {
        sendto(peer, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
    }

    LogCapture log;
    // Members are destroyed in reverse order, so the sink goes before the manager. That is why
    // TearDown stops the receive thread first.
    MediaSocketManager m;
    Sink sink;
    std::shared_ptr<MockSocketCb> socketCb = std::make_shared<MockSocketCb>();
    int peer = UdpBound("127.0.0.1");
    sockaddr_storage to{};
};

std::vector<uint8_t> Heartbeat()
{
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x80;
    p[1] = 0xE0;  // marker bit and payload type 96
    return p;
}

TEST_F(MediaSocketManagerUdp, CloudGameHeartbeatsAreAnsweredInScene2Only)
{
    Start(2, true);
    // No callback (or an expired one): the heartbeat is dropped.
    {
        auto expired = std::make_shared<MockCloudGame>();
        // The only owner ends with this block, so the manager is left with an expired callback
        // when the heartbeat arrives.
        m.SetHeartbeatDataCallback(expired);
    }
    SendFromPeer(Heartbeat());
    // A dropped packet gives nothing to wait for, hence the fixed pause before checking that the
    // sink is still empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_GE(log.Count("callback null"), 1u);

    auto cb = std::make_shared<MockCloudGame>();
    EXPECT_CALL(*cb, ParseHeartBeatPacket(_, _)).WillOnce(Return(true));
    EXPECT_CALL(*cb, CheckingTheVersionNumber(_, 40u)).WillOnce(Return(true));
    // The true returned by the version check must arrive here as the last argument. Times(1) also
    // proves that the refused heartbeat further down gets no response.
    EXPECT_CALL(*cb, ResponseHeartBeat(_, 40u, true)).Times(1);
    m.SetHeartbeatDataCallback(cb);
    SendFromPeer(Heartbeat());
    ASSERT_TRUE(sink.WaitFor(1));
    // A failed parse drops the packet.
    EXPECT_CALL(*cb, ParseHeartBeatPacket(_, _)).WillOnce(Return(false));
    SendFromPeer(Heartbeat());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink.Count(), 1u);
    EXPECT_EQ(log.Count("peer heartbeat refused, count 1"), 1u);
    // Still 1: the heartbeat dropped for lack of a callback is not counted as refused.
    EXPECT_EQ(m.RefusedHeartbeats(), 1u);
    // Ends the receive thread first, so it cannot call the mock while its expectations are
    // verified.
    m.StopRecv();
    ::testing::Mock::VerifyAndClearExpectations(cb.get());
}

// The service is enabled as in the test above and only the scene differs, so the scene alone keeps
// the callback out.
TEST_F(MediaSocketManagerUdp, OtherScenesDeliverHeartbeatsUntouched)
{
    Start(4, true);
    auto cb = std::make_shared<MockCloudGame>();
    EXPECT_CALL(*cb, ParseHeartBeatPacket(_, _)).Times(0);
    m.SetHeartbeatDataCallback(cb);
    SendFromPeer(Heartbeat());
    ASSERT_TRUE(sink.WaitFor(1));
    m.StopRecv();
}

// Datagrams around and far above the 1500-byte buffer: the ones that fit are
// delivered whole, the longer ones dropped and counted, none delivered cut.
TEST_F(MediaSocketManagerUdp, DatagramsLongerThanTheBufferAreDroppedAndCounted)
{
    Start(4, false);
    struct Case {
        size_t length;
        bool delivered;
    };
    // The lengths sit on both sides of the 1500-byte limit and go up to 65507, the largest UDP
    // payload over IPv4 (65535 - 20 - 8). The 100-byte datagram at the end shows that reception
    // goes on after the drops.
    const Case cases[] = {{1499, true}, {1500, true}, {1501, false}, {4000, false}, {65507, false}, {100, true}};
    std::vector<std::vector<uint8_t>> expected;
    for (const Case& c : cases) {
        std::vector<uint8_t> p(c.length);
        for (size_t i = 0; i < p.size(); ++i) {
            // The length is mixed into the pattern, so a cut packet or one with leftovers of
            // another does not compare equal.
            p[i] = static_cast<uint8_t>(i * 7 + c.length);
        }
        p[1] = 0x11;  // no heartbeat
        ASSERT_EQ(sendto(peer, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)),
                  static_cast<ssize_t>(p.size()))
            << c.length;
        if (c.delivered) {
            expected.push_back(p);
        }
    }
    ASSERT_TRUE(sink.WaitFor(expected.size()));
    // Leaves time for a wrongly delivered extra packet to arrive, which the exact size check would
    // then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m.StopRecv();
    {
        std::lock_guard<std::mutex> lk(sink.m);
        ASSERT_EQ(sink.packets.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(sink.packets[i], expected[i]) << "packet " << i;
        }
    }
    // The lengths 1501, 4000 and 65507. The counter takes each drop, even where the log prints a
    // single line.
    EXPECT_EQ(m.GetSocket(0)->GetTruncatedCount(), 3u);
    // One line for the burst: the warning is rate-limited.
    EXPECT_EQ(log.Count("drop datagram longer than 1500 bytes"), 1u);
}

TEST(MediaSocketManagerFollow, AddressFollowNeedsAuthenticatedHeartbeats)
{
    LogCapture log;
    MediaSocketManager m;
    m.SetRemoteAddr(Addrs({{"127.0.0.2", 4000}}));
    std::vector<std::tuple<std::string, std::string, uint16_t>> changes;
    m.SetRemoteAddrChangeCallback([&](std::string& a, std::string& b, uint16_t port) {
        changes.emplace_back(a, b, port);
    });
    auto src = V4("10.1.2.3", 5000);
    // Returns 0 for a refused change and for an accepted one, so the callback, the list and the
    // log have to tell them apart.
    EXPECT_EQ(m.CheckwhetherTheRemoteIPaddressIsChanged(src), 0);
    EXPECT_EQ(m.CheckwhetherTheRemoteIPaddressIsChanged(src), 0);
    EXPECT_TRUE(changes.empty());
    ASSERT_EQ(m.GetRemoteAddrList().size(), 1u);
    EXPECT_EQ(m.GetRemoteAddrList()[0].host, "127.0.0.2");
    EXPECT_EQ(log.Count("remote addr change refused"), 1u);  // one line a second

    m.SetHeartbeatAuthenticated(true);
    EXPECT_EQ(m.CheckwhetherTheRemoteIPaddressIsChanged(src), 0);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(std::get<0>(changes[0]), "10.1.2.3");
    // An IPv4 source arrives in the first string and leaves the second empty.
    EXPECT_EQ(std::get<1>(changes[0]), "");
    EXPECT_EQ(std::get<2>(changes[0]), 5000);
    // The new source replaces the list instead of joining it: one entry remains and it is enabled.
    EXPECT_EQ(m.GetRemoteAddrInfo(), "[Address:10.1.2.3,IPv6:0,port:5000,enable:1]");
    EXPECT_EQ(log.Count("remote addr change: addr10.1.2.3, port:5000, old:[Address:127.0.0.2"), 1u);
    // The same source again changes nothing.
    EXPECT_EQ(m.CheckwhetherTheRemoteIPaddressIsChanged(src), 0);
    EXPECT_EQ(changes.size(), 1u);
}

}  // namespace

// ---- racing ----

namespace {

struct RaceStep {
    int64_t atMs;     // since the start
    int candidate;    // index into the candidates; -1 = a stranger
};

struct RaceCase {
    const char* name;
    int candidates;
    std::vector<RaceStep> answers;
    // winner and waitLine are checked only when this is true.
    bool settles;
    int winner;
    // Milliseconds expected in the "Racing wait time" log line, counted from the winner's own
    // first answer.
    int64_t waitLine;
};

}  // namespace

TEST(MediaSocketManagerRacing, Table)
{
    // The first listed candidate wins with its first answer. A later one needs a second answer
    // long enough after its own first: 150 ms is too short, 210 ms is enough. In the last row C
    // answers at 0, B at 50 and 260, so B wins after 260 - 50 = 210 ms.
    const RaceCase cases[] = {
        {"B then A 100 ms later", 2, {{0, 1}, {100, 0}}, true, 0, 0},
        {"B twice 250 ms apart", 2, {{0, 1}, {250, 1}}, true, 1, 250},
        {"B once, A never", 2, {{0, 1}}, false, -1, 0},
        {"B twice 150 ms apart", 2, {{0, 1}, {150, 1}}, false, -1, 0},
        {"single candidate", 1, {{0, 0}}, true, 0, 0},
        {"stranger", 2, {{0, -1}, {300, -1}}, false, -1, 0},
        {"C then B then A", 3, {{0, 2}, {50, 1}, {260, 1}}, true, 1, 210},
    };
    const char* hosts[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeClock clock;
        MediaSocketManager m;
        m.EnableIPv6(false);
        auto cb = std::make_shared<MockSocketCb>();
        ASSERT_EQ(m.Create(StreamCarrierItem(), nullptr, cb), 0);
        if (c.settles) {
            // Set after Create because the descriptor does not exist earlier. Times(1) also rules
            // out a second report for the same race.
            EXPECT_CALL(*cb, OnSocketReady(m.GetSocket(0)->GetSocket(), 0)).Times(1);
        } else {
            EXPECT_CALL(*cb, OnSocketReady(_, _)).Times(0);
        }
        StreamCarrierAddress a;
        for (int i = 0; i < c.candidates; ++i) {
            a.addr[i] = {};
            std::snprintf(a.addr[i].host, 64, "%s", hosts[i]);
            a.addr[i].port = 6000;
        }
        a.count = c.candidates;
        m.SetRemoteAddr(a);
        int64_t at = 0;
        for (const RaceStep& s : c.answers) {
            // Steps carry absolute times while the clock moves by differences, so 0, 50 and 260
            // become advances of 0, 50 and 210.
            clock.AdvanceMs(s.atMs - at);
            at = s.atMs;
            m.ProcessRacingRemoteAddr(V4(s.candidate < 0 ? "127.0.0.9" : hosts[s.candidate], 6000));
        }
        EXPECT_EQ(m.IsRaceSettled(), c.settles);
        auto list = m.GetRemoteAddrList();
        if (c.settles) {
            for (int i = 0; i < c.candidates; ++i) {
                EXPECT_EQ(list[i].enable, i == c.winner) << i;
            }
            EXPECT_EQ(log.Count("Racing wait time: " + std::to_string(c.waitLine) + "ms"), 1u);
        } else if (c.name == std::string("stranger") || c.name == std::string("B once, A never")) {
            for (const auto& x : list) {
                EXPECT_TRUE(x.enable);
            }
        }
        m.Close();
        ::testing::Mock::VerifyAndClearExpectations(cb.get());
    }
}

TEST(MediaSocketManagerRacing, UnreachableRestartsTheRaceAfterTwoSeconds)
{
    LogCapture log;
    FakeClock clock;
    MediaSocketManager m;
    m.EnableIPv6(false);
    ASSERT_EQ(m.Create(StreamCarrierItem(), nullptr, nullptr), 0);
    m.SetRemoteAddr(Addrs({{"127.0.0.2", 6000}, {"127.0.0.3", 6000}}));
    uint8_t p[50] = {0x80, 0x64};
    EXPECT_EQ(m.SendMediaData(p, 50), 50);
    m.ProcessRacingRemoteAddr(V4("127.0.0.2", 6000));  // the first listed answers: settled
    ASSERT_TRUE(m.IsRaceSettled());

    // Replaces the send call for MediaSocket as a whole, not for this manager alone, so it has to
    // be taken out again before other tests send.
    MediaSocket::SetSendToFuncForTest([](int, const void*, size_t, int, const sockaddr*, socklen_t) -> ssize_t {
        errno = ENETUNREACH;
        return -1;
    });
    // The first unreachable failure returns -1 and starts the measure. At 1999 ms the result is
    // still -1; at 2000 ms it becomes -2 and the race starts over with all candidates enabled.
    EXPECT_EQ(m.SendMediaData(p, 50), -1);
    clock.AdvanceMs(1999);
    EXPECT_EQ(m.SendMediaData(p, 50), -1);
    clock.AdvanceMs(1);
    EXPECT_EQ(m.SendMediaData(p, 50), -2);
    EXPECT_FALSE(m.IsRaceSettled());
    for (const auto& c : m.GetRemoteAddrList()) {
        EXPECT_TRUE(c.enable);
    }
    // While racing again the failures return their own result...
    EXPECT_EQ(m.SendMediaData(p, 50), -1);
    // ...and once settled again the next failure restarts at once.
    m.ProcessRacingRemoteAddr(V4("127.0.0.2", 6000));
    ASSERT_TRUE(m.IsRaceSettled());
    // The restart did not clear the start of the measure, so more than the two seconds have
    // already passed.
    EXPECT_EQ(m.SendMediaData(p, 50), -2);

    // Another error resets the measure.
    m.ProcessRacingRemoteAddr(V4("127.0.0.2", 6000));
    MediaSocket::SetSendToFuncForTest([](int, const void*, size_t, int, const sockaddr*, socklen_t) -> ssize_t {
        errno = EPERM;
        return -1;
    });
    // EPERM ends the unreachable streak. The ENETUNREACH after it begins a new measure and gives
    // -1, where it would have given -2 otherwise.
    EXPECT_EQ(m.SendMediaData(p, 50), -1);
    MediaSocket::SetSendToFuncForTest([](int, const void*, size_t, int, const sockaddr*, socklen_t) -> ssize_t {
        errno = ENETUNREACH;
        return -1;
    });
    EXPECT_EQ(m.SendMediaData(p, 50), -1);
    MediaSocket::SetSendToFuncForTest(nullptr);
    // One line for each of the two sends that returned -2.
    EXPECT_EQ(log.Count("sendrtp failed, ResetRacingState"), 2u);
    m.Close();
}

// On real loopback sockets: two peers answer, the earlier-listed one wins and
// the socket callback learns the carrying descriptor.
TEST(MediaSocketManagerRacing, LoopbackPeersSettleOnTheListedOrder)
{
    LogCapture log;
    int a = UdpBound("127.0.0.2");
    int b = UdpBound("127.0.0.3");
    MediaSocketManager m;
    m.EnableIPv6(false);
    Sink sink;
    auto cb = std::make_shared<MockSocketCb>();
    ASSERT_EQ(m.Create(StreamCarrierItem(), sink.Fn(), cb), 0);
    // In place before StartRecv, because the call comes from the receive thread once answers
    // arrive.
    EXPECT_CALL(*cb, OnSocketReady(m.GetSocket(0)->GetSocket(), 0)).Times(1);
    m.SetRemoteAddr(Addrs({{"127.0.0.2", PortOf(a)}, {"127.0.0.3", PortOf(b)}}));
    m.StartRecv();
    uint8_t p[60] = {0x80, 0x64};
    // The packet goes to both candidates while the race is open, yet the result is the length of
    // one packet.
    EXPECT_EQ(m.SendRtp(p, 60), 60);
    // Each peer got the packet and answers to where it came from; B first.
    sockaddr_storage from{};
    socklen_t fl = sizeof(from);
    uint8_t buf[1500];
    ASSERT_TRUE(WaitReadable(b, 2000));
    recvfrom(b, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    sendto(b, p, 60, 0, reinterpret_cast<sockaddr*>(&from), fl);
    // Waiting here before A answers makes sure the manager sees B first. A single answer from a
    // later-listed candidate does not settle the race, so A can still win.
    ASSERT_TRUE(sink.WaitFor(1));
    ASSERT_TRUE(WaitReadable(a, 2000));
    recvfrom(a, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    sendto(a, p, 60, 0, reinterpret_cast<sockaddr*>(&from), fl);
    ASSERT_TRUE(sink.WaitFor(2));
    m.StopRecv();
    EXPECT_TRUE(m.IsRaceSettled());
    auto list = m.GetRemoteAddrList();
    EXPECT_TRUE(list[0].enable);
    EXPECT_FALSE(list[1].enable);
    // Only the winner gets the next packet.
    EXPECT_EQ(m.SendRtp(p, 60), 60);
    EXPECT_TRUE(WaitReadable(a, 2000));
    // The short limit is enough because nothing should come: the losing peer is no longer sent to.
    EXPECT_FALSE(WaitReadable(b, 100));
    // Counts SendRtp calls, not datagrams: three left the socket, two for the first packet and one
    // for the second.
    EXPECT_EQ(m.GetSendPacketCount(), 2u);
    m.Close();
    close(a);
    close(b);
}
