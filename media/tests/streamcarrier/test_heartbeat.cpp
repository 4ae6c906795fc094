/*
 * Drives RtcHeartbeat in virtual time against mocks of its connection and callbacks, and checks
 * when it sends, when it reports a time-out and how answers change its period. The fixture
 * switches the timer manager to manual ticking; Tick() moves the fake clock and runs the timer
 * table on the calling thread, and a due heartbeat ends in the mock's SendEmptyPacket, whose
 * default action records the call. Periods() and the time-out tests count these records, so the
 * number of sends is their time scale. Init comes before Start, and a burst of ten sends precedes
 * the periodic ones. The last test does without the fixture and waits for the real timer thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/heartBeat/RtcHeartbeat.h"
#include "sc_test_support.h"
#include "utils/RtcTimerMgr.h"

using sctest::FakeClock;
using sctest::LogCapture;
using testing::_;
using testing::AnyNumber;
using testing::InSequence;
using testing::NiceMock;
using testing::Return;

namespace {

class MockConnection : public IConnectionCommonInner {
public:
    MOCK_METHOD(void, SetEnableSrtp, (bool), (override));
    MOCK_METHOD(void, SetLocalCryptoEnypty, (const TransportCrypto&), (override));
    MOCK_METHOD(void, SetRemoteCryptoEnypty, (const TransportCrypto&), (override));
    MOCK_METHOD(int, SendEmptyPacket, (const TransportStreamType&, bool), (override));
    MOCK_METHOD(void, OnRecvHeartBeatPacket, (const unsigned&, const unsigned char*, const unsigned&), (override));
    MOCK_METHOD(void, SetSocketUnsendDataLen, (int&), (override));
    MOCK_METHOD(int, GetSocketUnsendDataLen, (), (override));
};

// The tests wrap this in NiceMock, so status calls pass silently as long as no expectation is set
// on OnStatus. Once one is set, a call that matches no expectation fails the test.
class MockStatusCb : public IStreamCarrierStatusCb {
public:
    virtual ~MockStatusCb() = default;
    MOCK_METHOD(void, OnStatus, (int32_t, int32_t, TransportStatusInfo), (override));
};

class MockEventCb : public IStreamCarrierEventCb {
public:
    virtual ~MockEventCb() = default;
    MOCK_METHOD(void, OnHeartbeatEvent, (TransportHeartbeatEvent&), (override));
};

// The tests pass 1 here, the type InitHeartbeat() sets through SetSocketConnectType.
MATCHER_P(ConnectType, type, "")
{
    return arg.reserved == 0 && arg.socketConnectType == type;
}

MATCHER_P(EventOf, type, "")
{
    return arg.mediaType == type && arg.flag == 0;
}

// Heartbeats in virtual time: every tick moves the clock by 10 ms and runs the
// timer table once, so a 20 ms heartbeat period is one send every third tick.
class RtcHeartbeatTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Manual mode goes on before Init, so from the start the timer table runs when Tick()
        // calls it.
        RtcTimerMgr::SetManualTickForTest(true);
        mgr->Init();
        // This default action still applies under an EXPECT_CALL that names no action of its own,
        // so sends fills up in those tests too. The call is recorded before the result is chosen,
        // which means a failing send is counted here as well.
        ON_CALL(*conn, SendEmptyPacket(_, _)).WillByDefault([this](const TransportStreamType&, bool needVersion) {
            std::lock_guard<std::mutex> lk(sendMutex);
            sends.push_back(needVersion);
            return sendResult.load();
        });
        config.statusCb = status;
        heartbeat.m_extLogInfo.instanceId = 3;
    }
    void TearDown() override
    {
        heartbeat.Exit();
        // The manager is a singleton shared by the tests. Draining its init count, however high it
        // is, gives the next test a fresh start; manual mode is left last.
        while (mgr->InitCountForTest() > 0) {
            mgr->UnInit();
        }
        RtcTimerMgr::SetManualTickForTest(false);
    }
    void InitHeartbeat(TransportEnvironment env = {}, TransportStreamType type = TRANSPORT_STREAM_VIDEO)
    {
        // config already holds the status callback from SetUp; the event callback goes in as a raw
        // pointer and stays owned by the fixture.
        heartbeat.Init(config, conn, event.get(), type, env);
        heartbeat.SetSocketConnectType(1);
    }
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            // The clock moves before the table runs, so a timer that falls due within these 10 ms
            // is handled in the same tick.
            clock.AdvanceMs(10);
            mgr->DeleteInvalidTimer();
            mgr->HandleAllTimer();
        }
    }
    // Runs until the heartbeat has sent n more periodic heartbeats.
    void Periods(size_t n)
    {
        // Loops until the sends arrive, with no upper bound. It must not be called while the
        // heartbeat is paused, stopped or has a zero period; those tests use Tick() with a fixed
        // count.
        size_t target = SendCount() + n;
        while (SendCount() < target) {
            Tick();
        }
    }
    size_t SendCount()
    {
        std::lock_guard<std::mutex> lk(sendMutex);
        return sends.size();
    }
    std::vector<bool> Sends()
    {
        std::lock_guard<std::mutex> lk(sendMutex);
        return sends;
    }

    LogCapture capture;  // also keeps the test output short
    FakeClock clock;
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
    std::shared_ptr<NiceMock<MockConnection>> conn = std::make_shared<NiceMock<MockConnection>>();
    std::shared_ptr<NiceMock<MockStatusCb>> status = std::make_shared<NiceMock<MockStatusCb>>();
    std::unique_ptr<NiceMock<MockEventCb>> event = std::make_unique<NiceMock<MockEventCb>>();
    TransportHeartConfig config;
    std::mutex sendMutex;
    std::vector<bool> sends;
    std::atomic<int> sendResult{0};
    // Declared last, hence destroyed first, while the mocks, the mutex and the log capture it may
    // still reach are alive.
    RtcHeartbeat heartbeat;
};

TEST_F(RtcHeartbeatTest, CloudGameServiceSendsNothingAndStartsNoTimer)
{
    InitHeartbeat({2, true});
    // Taken after Init, so the later comparison shows what Start alone adds to the timer table:
    // nothing.
    size_t timers = mgr->TimerCountForTest();
    EXPECT_CALL(*conn, SendEmptyPacket(_, _)).Times(0);
    EXPECT_EQ(heartbeat.Start(), 0);
    EXPECT_FALSE(heartbeat.ActiveHeartbeat());
    EXPECT_FALSE(heartbeat.NeedVersion());
    EXPECT_EQ(mgr->TimerCountForTest(), timers);
    Tick(100);
}

// In the cloud-game scene without service mode, every heartbeat asks for the
// version block until the first heartbeat answer since Init was counted.
TEST_F(RtcHeartbeatTest, VersionNeededUntilTheFirstCountedAnswer)
{
    InitHeartbeat({2, false});
    heartbeat.Start();
    Periods(2);
    heartbeat.OnHeartbeatRsp(false);  // other packets do not end it
    Periods(2);
    auto before = Sends();
    // The start burst of 10 plus two times 2 periods.
    ASSERT_EQ(before.size(), 14u);
    for (bool needVersion : before) {
        EXPECT_TRUE(needVersion);
    }
    heartbeat.OnHeartbeatRsp(true);
    Periods(2);
    heartbeat.Stop();
    heartbeat.Start();  // a new run keeps the count since Init
    auto after = Sends();
    // 14 from before, 2 more periods and the 10 of the second start burst.
    ASSERT_EQ(after.size(), 26u);
    for (size_t i = 14; i < after.size(); ++i) {
        EXPECT_FALSE(after[i]) << i;
    }
    heartbeat.Stop();
    // A new Init clears the count of answers, so the version block is asked for again.
    InitHeartbeat({2, false});
    heartbeat.Start();
    EXPECT_TRUE(Sends().back());
}

TEST_F(RtcHeartbeatTest, StartBurstsTenAndSendsEveryTwentyMsAtTheStartupPeriod)
{
    InitHeartbeat();
    // Restricts the arguments and not the number: a send with another stream type or with
    // needVersion true matches no expectation and fails.
    EXPECT_CALL(*conn, SendEmptyPacket(TRANSPORT_STREAM_VIDEO, false)).Times(AnyNumber());
    heartbeat.Start();
    EXPECT_EQ(SendCount(), 10u);
    EXPECT_EQ(heartbeat.GetInterval(), 20u);
    Tick(30);
    // 30 ticks are 300 ms, which at 20 ms hold 15 periodic sends; with the burst that makes 10 +
    // 15 = 25.
    EXPECT_EQ(SendCount(), 25u);
    EXPECT_EQ(heartbeat.GetSendCount(), 25u);
    // The lines not written by the timer code must all carry the prefix with instance id 3, which
    // SetUp stored in m_extLogInfo.
    EXPECT_EQ(capture.Count("[ID:3][RtcHeartbeat.cpp:"), capture.Lines().size() - capture.Count("[RtcTimer"));
    EXPECT_EQ(capture.Count(" Start]Begin to Start Heartbeat"), 1u);
    EXPECT_EQ(capture.Count("Start video Heartbeat Successfully, heartbeat interval :20"), 1u);
    // From here the mock returns -1. Periods(1) still ends because the mock records the call,
    // while the heartbeat's own counter stays at 25.
    sendResult = -1;
    Periods(1);
    EXPECT_EQ(heartbeat.GetSendCount(), 25u);
    EXPECT_EQ(capture.Count("send heart beat failed"), 1u);
}

TEST_F(RtcHeartbeatTest, FirstTimeOutOnThe143rdSilentTickAndOnlyOnce)
{
    InitHeartbeat({}, TRANSPORT_STREAM_AUDIO);
    std::vector<size_t> reportedAt;
    // gmock tries the newest matching expectation first, so this broad one takes just the statuses
    // that the specific one below does not match.
    EXPECT_CALL(*status, OnStatus(_, _, _)).Times(AnyNumber());
    EXPECT_CALL(*status, OnStatus(20013, 2, ConnectType(1))).WillOnce([&](int32_t, int32_t, TransportStatusInfo) {
        reportedAt.push_back(SendCount() - 10 + 1);  // the check runs before the period's send
    });
    EXPECT_CALL(*event, OnHeartbeatEvent(EventOf(0))).Times(1);
    heartbeat.Start();
    Periods(141);
    EXPECT_FALSE(heartbeat.IsTimeOut());
    Periods(1);
    EXPECT_TRUE(heartbeat.IsTimeOut());  // 142 silent periods exceed 141; the next check reports
    EXPECT_TRUE(reportedAt.empty());
    // 141 + 1 + 158 makes 300 periods in total, far past the report, to show that it is not
    // repeated.
    Periods(158);
    ASSERT_EQ(reportedAt.size(), 1u);
    EXPECT_EQ(reportedAt[0], 143u);
    EXPECT_TRUE(heartbeat.IsTimeOut());
    // 310 is the burst of 10 plus 300 periods, 152 the burst plus 142. Both lines expect
    // noRspCount 142, so the count stands still after the report.
    EXPECT_EQ(capture.Count("#Quick-heart:audio, sendCount= 310, recvCount= 0, hasRecv= false, noRspCount= 142"), 1u);
    EXPECT_EQ(capture.Count("#Quick-heart:audio, sendCount= 152, recvCount= 0, hasRecv= false, noRspCount= 142"), 1u);
    EXPECT_EQ(capture.Count("Heartbeat audio Time-Out"), 2u);  // error and warning line
}

// After an answer the limit is the configured period over the interval:
// 5000 / 20 = 250, so the 252nd silent period reports. A heartbeat answer and
// any other packet re-arm it alike; only the heartbeat answer counts.
TEST_F(RtcHeartbeatTest, AfterAnAnswerTheTimeOutComesOnThe252ndSilentTick)
{
    for (bool isHeartbeat : {true, false}) {
        // Checks the expectations of the previous pass and removes them before Init and Start of
        // this pass can call the same mocks.
        testing::Mock::VerifyAndClearExpectations(status.get());
        testing::Mock::VerifyAndClearExpectations(event.get());
        InitHeartbeat();
        heartbeat.Start();
        Periods(200);  // past the start-up limit of 141: reported once already
        size_t base = 0;
        EXPECT_CALL(*status, OnStatus(20013, 2, _)).WillOnce([&](int32_t, int32_t, TransportStatusInfo) {
            // The callback runs before the send of its period. After 251 silent periods
            // SendCount() is answeredAt + 251, and the 1 added here gives 252.
            base = SendCount() + 1;
        });
        // With an expectation on 20013/2 in place, other statuses would count as unexpected; this
        // line and the next let them through.
        EXPECT_CALL(*status, OnStatus(testing::Ne(20013), _, _)).Times(AnyNumber());
        EXPECT_CALL(*status, OnStatus(20013, testing::Ne(2), _)).Times(AnyNumber());
        EXPECT_CALL(*event, OnHeartbeatEvent(_)).Times(isHeartbeat ? 2 : 1);  // the answer and the time-out
        heartbeat.OnHeartbeatRsp(isHeartbeat);
        size_t answeredAt = SendCount();
        Periods(300);
        EXPECT_EQ(base - answeredAt, 252u) << "heartbeat answer " << isHeartbeat;
        // The second pass expects 0 although the first counted one answer, so Init resets the
        // counter.
        EXPECT_EQ(heartbeat.GetRecvCount(), isHeartbeat ? 1u : 0u);
        EXPECT_EQ(heartbeat.GetInterval(), 20u);  // one answer switches nothing
        heartbeat.Stop();
    }
}

TEST_F(RtcHeartbeatTest, PeriodSwitchesAtTheThirdAnswerThenTheLimitIsOne)
{
    InitHeartbeat();
    heartbeat.Start();
    Periods(3);
    heartbeat.OnHeartbeatRsp(true);  // T
    EXPECT_EQ(capture.Count("#Quick-heart: SFU streamline. Recv first heartbeat. Wait time: 60ms"), 1u);
    // Moves the clock without running timers, so the time between answers grows while no heartbeat
    // is sent.
    clock.AdvanceMs(1500);
    heartbeat.OnHeartbeatRsp(true);  // T + 1500
    EXPECT_EQ(heartbeat.GetInterval(), 20u);
    clock.AdvanceMs(600);
    heartbeat.OnHeartbeatRsp(true);  // T + 2100
    EXPECT_EQ(heartbeat.GetInterval(), 5000u);
    EXPECT_EQ(capture.Count("#Quick-heart:UpdateInterval video interval =5000"), 1u);
    // 5000 ms configured over an interval of 5000 ms gives 1, so two silent periods exceed the
    // limit and the check of the third reports.
    EXPECT_EQ(heartbeat.GetheartTimeoutCnt(), 1u);
    // The timer follows: one send per 5000 ms; the third silent period reports.
    EXPECT_CALL(*status, OnStatus(20013, 2, _)).Times(0);
    size_t sent = SendCount();
    // 1002 ticks are 10020 ms: two periods of 5000 ms with a little slack. The 501 ticks further
    // down lead past the third.
    Tick(1002);
    EXPECT_EQ(SendCount(), sent + 2);
    testing::Mock::VerifyAndClearExpectations(status.get());
    EXPECT_CALL(*status, OnStatus(20013, 2, _)).Times(1);
    Tick(501);
    EXPECT_EQ(SendCount(), sent + 3);
    EXPECT_TRUE(heartbeat.IsTimeOut());
}

TEST_F(RtcHeartbeatTest, StatusSequencesComeOnceInTheHeartbeatsLife)
{
    InitHeartbeat();
    {
        // The four statuses must come in this order and once, although the loop below runs through
        // start, answer and stop twice. A repeat in the second run would fail.
        InSequence order;
        EXPECT_CALL(*status, OnStatus(0, 1, ConnectType(1))).Times(1);
        EXPECT_CALL(*status, OnStatus(1, 1, ConnectType(1))).Times(1);
        EXPECT_CALL(*status, OnStatus(20013, 4, ConnectType(1))).Times(1);
        EXPECT_CALL(*status, OnStatus(20013, 3, ConnectType(1))).Times(1);
    }
    EXPECT_CALL(*event, OnHeartbeatEvent(EventOf(1))).Times(4);  // every heartbeat answer
    for (int run = 0; run < 2; ++run) {
        heartbeat.Start();
        Periods(2);
        heartbeat.OnHeartbeatRsp(true);
        heartbeat.OnHeartbeatRsp(true);
        heartbeat.OnHeartbeatRsp(false);
        heartbeat.Stop();
    }
    // Two heartbeat answers in each of two runs; Stop and Start do not reset the count.
    EXPECT_EQ(heartbeat.GetRecvCount(), 4u);
}

// A zero period sends nothing and never counts as timed out.
TEST_F(RtcHeartbeatTest, ZeroIntervalNeverTimesOut)
{
    InitHeartbeat();
    heartbeat.Start();
    // 150 periods without an answer exceed the start-up limit of 141, so the heartbeat is timed
    // out before the period becomes zero.
    Periods(150);
    EXPECT_TRUE(heartbeat.IsTimeOut());
    heartbeat.UpdateInterval(0);
    EXPECT_EQ(heartbeat.GetInterval(), 0u);
    EXPECT_EQ(heartbeat.GetheartTimeoutCnt(), UINT32_MAX);
    EXPECT_FALSE(heartbeat.IsTimeOut());
    size_t sent = SendCount();
    Tick(200);
    EXPECT_EQ(SendCount(), sent);
    heartbeat.OnHeartbeatRsp(true);  // answered: the division case
    EXPECT_FALSE(heartbeat.IsTimeOut());
    EXPECT_EQ(heartbeat.GetheartTimeoutCnt(), UINT32_MAX);
}

TEST_F(RtcHeartbeatTest, AnswersWhileStoppedOnlyWarn)
{
    InitHeartbeat();
    EXPECT_CALL(*event, OnHeartbeatEvent(_)).Times(0);
    EXPECT_CALL(*status, OnStatus(_, _, _)).Times(0);
    // Init has run but Start has not, so neither kind of answer may reach a callback or a counter.
    heartbeat.OnHeartbeatRsp(true);
    heartbeat.OnHeartbeatRsp(false);
    EXPECT_EQ(capture.Count("Heartbeat: video already stop"), 2u);
    EXPECT_EQ(heartbeat.GetRecvCount(), 0u);
    EXPECT_FALSE(heartbeat.CheckFirstHeartBeat());
}

TEST_F(RtcHeartbeatTest, HeartbeatPacketsGoToTheConnectionAndMarkTheFirstSeen)
{
    InitHeartbeat();
    const unsigned char packet[4] = {0x80, 0x60, 0, 1};
    // The pointer is compared by address, so the connection has to be handed the caller's buffer
    // itself and not a copy.
    EXPECT_CALL(*conn, OnRecvHeartBeatPacket(77u, packet, 4u)).Times(1);
    heartbeat.Start();
    EXPECT_FALSE(heartbeat.CheckFirstHeartBeat());
    uint32_t ssrc = 77, len = 4;
    heartbeat.OnRecvHeartBeatPacket(ssrc, packet, len);
    EXPECT_TRUE(heartbeat.CheckFirstHeartBeat());
    heartbeat.Pause();
    size_t sent = SendCount();
    Tick(20);
    EXPECT_EQ(SendCount(), sent);  // paused
    heartbeat.Resume();
    // Resume starts over: the mark of the first packet is gone and ten sends go out at once.
    EXPECT_FALSE(heartbeat.CheckFirstHeartBeat());
    EXPECT_EQ(SendCount(), sent + 10);  // a new burst
    Periods(1);
}

TEST_F(RtcHeartbeatTest, MediaTypesAndTheirLogWords)
{
    const struct {
        TransportStreamType type;
        int32_t reported;
        const char* word;
    } cases[] = {{TRANSPORT_STREAM_AUDIO, 0, "audio"},
                 {TRANSPORT_STREAM_VIDEO, 1, "video"},
                 {static_cast<TransportStreamType>(2), 2, "unknown"},
                 {TRANSPORT_STREAM_CMD, 4, "unknown"}};
    for (const auto& c : cases) {
        InitHeartbeat({}, c.type);
        EXPECT_EQ(heartbeat.GetMediaStreamType(), c.reported);
        EXPECT_STREQ(heartbeat.GetLogKeyFlag(), c.word);
    }
}

// Ticks on one thread and answers on another, as the timer and receive
// threads do; the thread sanitizer build checks the shared state.
TEST_F(RtcHeartbeatTest, TicksAndAnswersOnTwoThreads)
{
    InitHeartbeat();
    heartbeat.Start();
    constexpr int kAnswers = 30000;
    std::thread answers([&] {
        for (int i = 0; i < kAnswers; ++i) {
            // Every third answer, starting with i = 0, is a heartbeat answer: 10000 of 30000.
            heartbeat.OnHeartbeatRsp(i % 3 == 0);
            (void)heartbeat.IsTimeOut();
            (void)heartbeat.CheckFirstHeartBeat();
        }
    });
    Tick(3000);
    answers.join();
    EXPECT_EQ(heartbeat.GetRecvCount(), uint64_t{kAnswers / 3});
    // Where the answers fell among the ticks decides when the period switched;
    // once more than 2 s have passed since the first answer it has.
    clock.AdvanceMs(2100);
    heartbeat.OnHeartbeatRsp(true);
    EXPECT_EQ(heartbeat.GetInterval(), 5000u);
}

TEST(RtcHeartbeatRealThreadTest, SendsOnTheTimerThread)
{
    RtcTimerMgr::GetInst()->Init();
    auto conn = std::make_shared<NiceMock<MockConnection>>();
    // Declared outside the inner block, because the mock's action refers to it until the heartbeat
    // there is destroyed.
    std::atomic<int> sent{0};
    ON_CALL(*conn, SendEmptyPacket(_, _)).WillByDefault([&](const TransportStreamType&, bool) {
        ++sent;
        return 0;
    });
    {
        RtcHeartbeat heartbeat;
        TransportHeartConfig config;
        config.statusCb = std::make_shared<NiceMock<MockStatusCb>>();
        heartbeat.Init(config, conn, nullptr, TRANSPORT_STREAM_AUDIO, TransportEnvironment{});
        heartbeat.Start();
        // Waits at most about 2 s for 13 sends: the burst of 10 and three from the timer, which
        // proves that the timer thread runs.
        for (int i = 0; i < 200 && sent < 13; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(sent.load(), 13);
    }  // destroyed while its timer runs
    RtcTimerMgr::GetInst()->UnInit();
}

}  // namespace
