// The component's watch timer in virtual time, and restart and network
// interface changes on loopback sockets.
#include <gtest/gtest.h>

#include "component_support.h"
#include "packet_fixture.h"
#include "sc_test_support.h"
#include "srtp_peer.h"
#include "utils/RtcTimerMgr.h"

using namespace sctest;

namespace {

// Virtual time: a tick is one second of the clock and one pass over the
// timer table, which runs the watch timer once.
class WatchTest : public testing::Test {
protected:
    void SetUp() override { RtcTimerMgr::SetManualTickForTest(true); }
    void TearDown() override
    {
        peer.reset();
        car.reset();
        RtcTimerMgr::SetManualTickForTest(false);
    }
    void Start(uint8_t relocation, uint32_t interval, int32_t maxReports)
    {
        car = std::make_unique<Carrier>();
        car->common.sfuRescheduleEnable = relocation;
        car->common.statusReportIntervalSec = interval;
        car->common.statusReportMaxCount = maxReports;
        ASSERT_EQ(car->StartPacket(), 0);
    }
    void Tick()
    {
        clock.AdvanceMs(1000);
        RtcTimerMgr::GetInst()->DeleteInvalidTimer();
        RtcTimerMgr::GetInst()->HandleAllTimer();
        ++ticks;
    }
    uint32_t Period() { return Access::Video(car->c).GetInterval(); }
    // A heartbeat of the peer, protected with its key: only such traffic
    // proves the peer alive.
    void Answer()
    {
        std::vector<uint8_t> p = Rtp(0x80, 0x60, 0x10000001, 43);
        p[3] = static_cast<uint8_t>(++answers);
        if (!peer) {  // the component has started the SRTP library
            peer = std::make_unique<SrtpPeer>(Key(2).key, true);
        }
        ASSERT_TRUE(peer->Ok());
        ASSERT_EQ(peer->Protect(p), 0);
        car->c.ProcessPacket(reinterpret_cast<const char*>(p.data()), static_cast<uint32_t>(p.size()));
    }

    FakeClock clock;
    std::unique_ptr<Carrier> car;
    std::unique_ptr<SrtpPeer> peer;
    int answers = 0;
    int ticks = 0;
};

TEST_F(WatchTest, SilentPeerRampsThenSettles)
{
    Start(0, 2, 0);
    std::vector<uint32_t> periods;
    for (int i = 0; i < 13; ++i) {
        Tick();
        periods.push_back(Period());
        EXPECT_EQ(Access::Audio(car->c).GetInterval(), periods.back());
    }
    EXPECT_EQ(periods, (std::vector<uint32_t>{20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 5000, 5000, 5000}));
    EXPECT_EQ(car->host->StatusCount(20015), 0u);  // maximum 0: never
    EXPECT_EQ(car->host->StatusCount(20014), 0u);
}

TEST_F(WatchTest, AnswerOnTheThirdTickEndsTheRamp)
{
    Start(1, 2, 3);
    Tick();
    Tick();
    Answer();
    Tick();
    EXPECT_EQ(Period(), 5000u);
    for (int i = 0; i < 20; ++i) {
        Tick();
    }
    EXPECT_EQ(Period(), 5000u);
    EXPECT_EQ(car->host->StatusCount(20014), 0u);
    EXPECT_EQ(car->host->StatusCount(20015), 0u);
}

TEST_F(WatchTest, RelocationRequestsOnTicks12To16)
{
    Start(1, 2, 0);
    std::vector<int> at;
    for (int i = 0; i < 30; ++i) {
        const size_t before = car->host->StatusCount(20014);
        Tick();
        if (car->host->StatusCount(20014) > before) {
            at.push_back(ticks);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{12, 14, 16}));
}

TEST_F(WatchTest, TimeOutReportsTwoSecondsApartUpToTheMaximum)
{
    Start(0, 2, 3);
    std::vector<int> at;
    for (int i = 0; i < 30; ++i) {
        const size_t before = car->host->StatusCount(20015);
        Tick();
        if (car->host->StatusCount(20015) > before) {
            at.push_back(ticks);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{13, 15, 17}));
    // An answer resets the outage: the next silence reports again.
    Answer();
    Tick();
    EXPECT_EQ(Period(), 5000u);
}

TEST_F(WatchTest, NoPacketLineOnlyAfterADatagram)
{
    LogCapture log;
    Start(0, 2, 0);
    for (int i = 0; i < 8; ++i) {
        Tick();
    }
    EXPECT_EQ(log.Count("no packet in "), 0u);
    Answer();
    clock.AdvanceMs(1);  // the ticks now fall 1 ms after a whole second
    for (int i = 0; i < 4; ++i) {
        Tick();
    }
    EXPECT_EQ(log.Count("no packet in "), 0u);
    Tick();
    EXPECT_EQ(log.Count("no packet in 5 second, noStreamCount:1"), 1u);
}

TEST_F(WatchTest, CheckNeedRestartBoundaries)
{
    Start(0, 2, 0);
    const int64_t now = StreamCarrierCommon::GetSysMSTime();
    struct Case {
        uint32_t count;
        int64_t elapsed;
        bool want;
    } cases[] = {{0, 5000, false}, {0, 5001, true},     {5, 5001, true},   {6, 5001, false},
                 {10, 10000, false}, {10, 10001, true}, {15, 10001, true}, {16, 100000, false}};
    for (const Case& k : cases) {
        Access::SetRestartHistory(car->c, k.count, now - k.elapsed);
        EXPECT_EQ(car->c.CheckNeedRestart(), k.want) << k.count << " " << k.elapsed;
    }
    // A restart is recorded for the next decision.
    Access::SetRestartHistory(car->c, 0, now - 6000);
    ASSERT_EQ(car->c.InnerRestart(), 0);
    EXPECT_EQ(Access::RestartCount(car->c), 1u);
    EXPECT_FALSE(car->c.CheckNeedRestart());
    clock.AdvanceMs(5001);
    EXPECT_TRUE(car->c.CheckNeedRestart());
}

// ---- restart and interfaces on real sockets and the real timer thread ----

TEST(ComponentRestartTest, RestartAndInterfacesKeepTraffic)
{
    LogCapture log;
    uint16_t peerPort = 0;
    const int peer = BindLoopbackUdp(peerPort);
    ASSERT_GE(peer, 0);
    Carrier car(peerPort);
    ASSERT_EQ(car.StartPacket(), 0);
    EXPECT_FALSE(RecvOne(peer, 2000).empty());  // the start burst
    std::vector<uint8_t> hb = Rtp(0x80, 96, 0x10000000, 43);

    // Interfaces: the first two entries count, the main one among them binds.
    struct Case {
        std::vector<uint32_t> types;
        int mainAt;
        const char* line;
    } cases[] = {{{5, 6, 7}, 2, nullptr}, {{5, 6, 7}, 1, "main nic type = 6"}, {{}, -1, nullptr},
                 {{8}, 0, "main nic type = 8"}};
    for (const Case& k : cases) {
        log.Clear();
        std::vector<MediaNicParam> nics;
        for (size_t i = 0; i < k.types.size(); ++i) {
            MediaNicParam n;
            std::strcpy(n.address, "127.0.0.1");
            n.type = k.types[i];
            n.isMain = static_cast<int>(i) == k.mainAt ? 1 : 0;
            nics.push_back(n);
        }
        car.iface->SetMpNetworkInterface(nics);
        EXPECT_EQ(log.Count("main nic type = "), k.line != nullptr ? 1u : 0u);
        if (k.line != nullptr) {
            EXPECT_EQ(log.Count(k.line), 1u);
        }
        EXPECT_FALSE(Access::Restarting(car.c));
        EXPECT_TRUE(Access::HasWatch(car.c));
        EXPECT_TRUE(Access::Sockets(car.c).RecvThreadRunning());
        while (!RecvOne(peer, 30).empty()) {
        }
        EXPECT_TRUE(car.c.SendRawData(TRANSPORT_SOCK_HEARTBEAT, hb.data(), 43));
        // The component's own heartbeats may come first; the raw datagram must follow.
        bool arrived = false;
        for (int i = 0; i < 20 && !arrived; ++i) {
            const auto got = RecvOne(peer, 2000);
            arrived = got == hb;
            if (got.empty()) break;
        }
        EXPECT_TRUE(arrived);
    }

    // A restart sends a new burst from new sockets and takes datagrams again.
    ASSERT_EQ(car.c.InnerRestart(), 0);
    EXPECT_FALSE(Access::Restarting(car.c));
    EXPECT_TRUE(Access::Sockets(car.c).RecvThreadRunning());
    EXPECT_FALSE(RecvOne(peer, 2000).empty());
    const uint64_t before = Access::Audio(car.c).GetRecvCount();
    sockaddr_in to = LoopbackAddr(Access::LocalPort(car.c));
    std::vector<uint8_t> answer = Rtp(0x80, 96, 0x10000002, 43);
    SrtpPeer protector(Key(2).key, true);
    ASSERT_EQ(protector.Protect(answer), 0);
    sendto(peer, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    EXPECT_TRUE(WaitFor([&] { return Access::Audio(car.c).GetRecvCount() > before; }));
    close(peer);
}

}  // namespace
