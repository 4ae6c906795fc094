#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "sc_test_support.h"
#include "utils/RtcTimer.h"
#include "utils/RtcTimerMgr.h"
#include "utils/TransportRWLock.h"

using sctest::FakeClock;
using sctest::LogCapture;

namespace {

// Virtual time: the test moves the clock by 10 ms and runs one tick itself.
class RtcTimerVirtualTest : public testing::Test {
protected:
    void SetUp() override
    {
        RtcTimerMgr::SetManualTickForTest(true);
        mgr->Init();
    }
    void TearDown() override
    {
        while (mgr->InitCountForTest() > 0) {
            mgr->UnInit();
        }
        RtcTimerMgr::SetManualTickForTest(false);
    }
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            clock.AdvanceMs(10);
            mgr->DeleteInvalidTimer();
            mgr->HandleAllTimer();
        }
    }
    int64_t Now() { return GetTickCount(); }

    FakeClock clock;
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
};

// Ids are process-wide; ctest runs every case in a process of its own, and
// this case is the first of the binary that registers a job.
TEST_F(RtcTimerVirtualTest, FirstIdsAre1000And1001)
{
    RtcTimer a([] {}, 100, true);
    RtcTimer b([] {}, 100, true);
    EXPECT_EQ(a.GetTimerId(), 1000);
    EXPECT_EQ(b.GetTimerId(), 1001);
}

TEST_F(RtcTimerVirtualTest, NothingFiresBeforeStartAndIntervalZeroNever)
{
    int fired = 0, zeroFired = 0;
    RtcTimer job([&] { ++fired; }, 20, true);
    RtcTimer zero([&] { ++zeroFired; }, 0, true);
    zero.StartTimer();
    Tick(20);
    EXPECT_EQ(fired, 0);
    job.StartTimer();
    Tick(20);
    EXPECT_GT(fired, 0);
    EXPECT_EQ(zeroFired, 0);
}

// A 20 ms job fires once 20 ms have passed and keeps its 20 ms period on the
// 10 ms tick. A step of the wall clock by an hour either way changes nothing.
TEST_F(RtcTimerVirtualTest, TwentyMsJobKeepsItsPeriodAndIgnoresWallSteps)
{
    std::vector<int64_t> fires;
    RtcTimer job([&] { fires.push_back(Now()); }, 20, true);
    int64_t start = Now();
    job.StartTimer();
    Tick(9);
    clock.StepWallMs(-3600000);
    Tick(9);
    clock.StepWallMs(2 * 3600000);
    Tick(12);
    ASSERT_EQ(fires.size(), 15u);
    EXPECT_EQ(fires[0] - start, 20);
    for (size_t i = 1; i < fires.size(); ++i) {
        EXPECT_EQ(fires[i] - fires[i - 1], 20) << "fire " << i;
    }
}

// A run that lasts past later periods: the job catches up one run per tick
// and is back on its schedule; after more than a second behind it skips the
// missed periods instead of a long burst.
TEST_F(RtcTimerVirtualTest, LateJobCatchesUpOnItsScheduleAndSkipsLongGaps)
{
    std::vector<int64_t> fires;
    int64_t stallMs = 0;
    RtcTimer job(
        [&] {
            fires.push_back(Now());
            clock.AdvanceMs(stallMs);
            stallMs = 0;
        },
        20, true);
    int64_t start = Now();
    job.StartTimer();
    Tick(2);
    stallMs = 45;  // the run at 40 lasts until 85
    Tick(8);
    // Due at 60, 80, 100 and 120: caught up at the ticks 95 to 125, then 140 at 145.
    std::vector<int64_t> at;
    for (int64_t f : fires) {
        at.push_back(f - start);
    }
    EXPECT_EQ(at, (std::vector<int64_t>{20, 40, 95, 105, 115, 125, 145}));
    fires.clear();
    stallMs = 5000;  // the next run (at 165) lasts past 5 s
    Tick(6);
    at.clear();
    for (int64_t f : fires) {
        at.push_back(f - start);
    }
    // Back on the old phase (due every 20 ms from the start) with no burst.
    EXPECT_EQ(at, (std::vector<int64_t>{165, 5185, 5205}));
}

TEST_F(RtcTimerVirtualTest, SingleShotFiresOnceAndStaysRegistered)
{
    LogCapture capture;
    int fired = 0;
    RtcTimer job([&] { ++fired; }, 50, false);
    size_t registered = mgr->TimerCountForTest();
    job.StartTimer();
    Tick(30);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(capture.Count("single timer is done id:" + std::to_string(job.GetTimerId())), 1u);
    EXPECT_EQ(mgr->TimerCountForTest(), registered);
    job.StartTimer();
    Tick(30);
    EXPECT_EQ(fired, 2);
}

TEST_F(RtcTimerVirtualTest, UpdateIntervalKeepsTheStartTime)
{
    std::vector<int64_t> fires;
    RtcTimer job([&] { fires.push_back(Now()); }, 1000, true);
    int64_t start = Now();
    job.StartTimer();
    Tick(50);
    EXPECT_TRUE(fires.empty());
    job.UpdateInterval(300);  // 500 ms have passed already
    Tick(1);
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0] - start, 510);
}

TEST_F(RtcTimerVirtualTest, InitCountsUsersAndTheLastUnInitEmptiesTheTable)
{
    LogCapture capture;
    mgr->Init();  // second user
    RtcTimer job([] {}, 20, true);
    EXPECT_NE(job.GetTimerId(), 0);
    mgr->UnInit();
    EXPECT_EQ(mgr->TimerCountForTest(), 1u);  // one user left
    EXPECT_NE(mgr->RegisterTimer(10, true, nullptr), 0);
    mgr->UnInit();
    EXPECT_EQ(mgr->TimerCountForTest(), 0u);
    mgr->UnInit();  // nothing left to count
    EXPECT_EQ(mgr->InitCountForTest(), 0);
    EXPECT_EQ(mgr->RegisterTimer(10, true, nullptr), 0);
    EXPECT_EQ(capture.Count("timer thread is stop"), 1u);
    EXPECT_EQ(capture.Count("RtcTimerMgr Init m_initCount:2"), 1u);
}

TEST(RtcTimerStoppedTest, RegisterBeforeInitGivesZeroAndTheHandleActsOnNothing)
{
    LogCapture capture;
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
    ASSERT_EQ(mgr->InitCountForTest(), 0);
    EXPECT_EQ(mgr->RegisterTimer(10, true, nullptr), 0);
    RtcTimer job([] {}, 10, true);
    EXPECT_EQ(job.GetTimerId(), 0);
    job.StartTimer();
    job.UpdateInterval(5);
    job.StopTimer();
    EXPECT_EQ(capture.Count("timer thread is stop"), 2u);
    EXPECT_EQ(mgr->TimerCountForTest(), 0u);
}

// Callbacks run with the manager lock released, so they may act on other jobs.
TEST_F(RtcTimerVirtualTest, CallbackStartsStopsAndRegistersOtherTimers)
{
    int aFired = 0, bFired = 0, cFired = 0;
    std::unique_ptr<RtcTimer> c;
    RtcTimer b([&] { ++bFired; }, 10, true);
    b.StartTimer();
    RtcTimer a(
        [&] {
            ++aFired;
            b.StopTimer();
            if (!c) {
                c = std::make_unique<RtcTimer>([&] { ++cFired; }, 10, true);
                c->StartTimer();
            }
        },
        20, false);
    a.StartTimer();
    Tick(3);  // a fires at 20 ms, stops b and starts c
    EXPECT_EQ(aFired, 1);
    int bAtStop = bFired;
    Tick(10);
    EXPECT_EQ(bFired, bAtStop);
    EXPECT_GE(cFired, 4);
    c.reset();
}

TEST_F(RtcTimerVirtualTest, DestroyedHandlesJobIsGoneAfterTheNextTick)
{
    int fired = 0;
    auto job = std::make_unique<RtcTimer>([&] { ++fired; }, 10, true);
    job->StartTimer();
    Tick(4);
    int before = fired;
    size_t registered = mgr->TimerCountForTest();
    job.reset();
    EXPECT_EQ(mgr->TimerCountForTest(), registered);
    Tick(1);
    EXPECT_EQ(mgr->TimerCountForTest(), registered - 1);
    Tick(5);
    EXPECT_EQ(fired, before);
}

// --- the real "NMT_TIMER" thread ---

bool TimerThreadExists()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* e = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "NMT_TIMER") {
            found = true;
        }
    }
    closedir(dir);
    return found;
}

std::string CurrentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class RtcTimerRealThreadTest : public testing::Test {
protected:
    void SetUp() override { mgr->Init(); }
    void TearDown() override
    {
        while (mgr->InitCountForTest() > 0) {
            mgr->UnInit();
        }
    }
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
};

TEST_F(RtcTimerRealThreadTest, PeriodicAndSingleShotRunOnTheNamedThread)
{
    EXPECT_TRUE(TimerThreadExists());
    std::atomic<int> periodic{0}, single{0};
    std::string periodicThread;
    RtcTimer p(
        [&] {
            if (periodic++ == 0) {
                periodicThread = CurrentThreadName();
            }
        },
        20, true);
    RtcTimer s([&] { ++single; }, 30, false);
    p.StartTimer();
    s.StartTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    p.StopTimer();
    int afterStop = periodic;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(periodic.load(), afterStop);
    EXPECT_GE(afterStop, 3);
    EXPECT_LE(afterStop, 20);  // at most one fire per 20 ms
    EXPECT_EQ(single.load(), 1);
    EXPECT_EQ(periodicThread, "NMT_TIMER");
}

TEST_F(RtcTimerRealThreadTest, LastUnInitStopsTheThreadAndDroppedHandlesAreRemoved)
{
    mgr->Init();
    auto job = std::make_unique<RtcTimer>([] {}, 10, true);
    job->StartTimer();
    size_t registered = mgr->TimerCountForTest();
    job.reset();
    for (int i = 0; i < 400 && mgr->TimerCountForTest() == registered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(mgr->TimerCountForTest(), registered - 1);
    mgr->UnInit();
    EXPECT_TRUE(TimerThreadExists());
    mgr->UnInit();
    EXPECT_FALSE(TimerThreadExists());
    mgr->Init();  // a new thread after the last user left
    EXPECT_TRUE(TimerThreadExists());
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 2000)
{
    for (int i = 0; i < ms / 2 && !pred(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

TEST_F(RtcTimerRealThreadTest, ZeroAndUnstartedJobsStayQuietUpdatesAndCallbacksActOnTheThread)
{
    std::atomic<int> zero{0}, unstarted{0}, updated{0}, other{0};
    RtcTimer z([&] { ++zero; }, 0, true);
    RtcTimer u([&] { ++unstarted; }, 10, true);
    RtcTimer slow([&] { ++updated; }, 5000, true);
    RtcTimer b([&] { ++other; }, 10, true);
    RtcTimer a([&] { b.StartTimer(); }, 20, false);
    z.StartTimer();
    slow.StartTimer();
    a.StartTimer();
    ASSERT_TRUE(WaitFor([&] { return other > 0; }));  // started from a's callback
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slow.UpdateInterval(50);  // more than 50 ms have passed since its start
    ASSERT_TRUE(WaitFor([&] { return updated > 0; }));
    b.StopTimer();
    EXPECT_EQ(zero.load(), 0);
    EXPECT_EQ(unstarted.load(), 0);
}

// StopTimer from another thread returns only after the running callback has
// returned, and reports how long it waited.
TEST_F(RtcTimerRealThreadTest, StopTimerWaitsForTheRunningCallback)
{
    LogCapture capture;
    std::atomic<bool> entered{false}, left{false};
    RtcTimer job(
        [&] {
            entered = true;
            // A little over 2 s: until the waiter has reported its 1000th pass,
            // however slowly its 2 ms sleeps run on a loaded machine.
            for (int i = 0; i < 2000 && capture.Count("wait count:1000 ") == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            left = true;
        },
        10, true);
    job.StartTimer();
    while (!entered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    job.StopTimer();
    EXPECT_TRUE(left.load());
    std::string id = std::to_string(job.GetTimerId());
    auto waits = capture.Matching("wait count:");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_THAT(waits[0], testing::EndsWith("wait count:1000 * 2ms timerId:" + id));
    EXPECT_THAT(waits[1], testing::MatchesRegex(".*wait count:1[0-9]{3} \\* 2ms timerId:" + id));
}

TEST(TransportRWLockTest, SharedHoldersOverlapExclusiveExcludes)
{
    streamCarrier::TransportRWLock lock;
    {
        streamCarrier::ReadLockScoped r1(lock);
        streamCarrier::ReadLockScoped r2(lock);
        std::thread t([&] { EXPECT_EQ(lock.AcquireLockShared(), 0); lock.ReleaseLockShared(); });
        t.join();
    }
    std::atomic<bool> writerIn{false};
    std::thread writer;
    {
        streamCarrier::ReadLockScoped r(lock);
        writer = std::thread([&] {
            streamCarrier::WriteLockScoped w(lock);
            writerIn = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(writerIn.load());
    }
    writer.join();
    EXPECT_TRUE(writerIn.load());
}

}  // namespace
