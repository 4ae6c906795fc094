/*
 * Checks how the watchdog times named callbacks and what it logs about them, on a fake clock so
 * that minutes pass without waiting. The fixture switches the shared timer manager to manual ticks
 * and starts it; each test then marks names with Start and Stop, or through a scope object. Moving
 * the clock alone sets how long a callback took, while RunChecks moves clock and timers together
 * so that the periodic check fires. The results are read back from the captured log lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "sc_test_support.h"
#include "utils/RtcCheckCallbackTimer.h"
#include "utils/RtcTimerMgr.h"

using sctest::FakeClock;
using sctest::LogCapture;
using testing::EndsWith;

namespace {

class RtcCheckCallbackTimerTest : public testing::Test {
protected:
    void SetUp() override
    {
        RtcTimerMgr::SetManualTickForTest(true);
        mgr->Init();
    }
    void TearDown() override
    {
        // The watchdog goes first, while the timer manager is still initialised. The manager is a
        // single shared instance, so its count is then brought down to zero, or it would carry
        // over into the next test.
        watchdog.reset();
        while (mgr->InitCountForTest() > 0) {
            mgr->UnInit();
        }
        RtcTimerMgr::SetManualTickForTest(false);
    }
    // Moves virtual time on in 10 ms ticks of the timer thread.
    void RunMs(int64_t ms)
    {
        // The clock moves before the timers are handled, so a timer due at the new time fires in
        // that same step. A span that is no multiple of 10 is rounded up: 25 ms takes three steps.
        for (int64_t t = 0; t < ms; t += 10) {
            clock.AdvanceMs(10);
            mgr->DeleteInvalidTimer();
            mgr->HandleAllTimer();
        }
    }
    // The check runs every 2000 ms.
    void RunChecks(int n) { RunMs(2000 * n); }
    std::vector<std::string> Reports() { return capture.Matching("the func:"); }

    LogCapture capture;
    FakeClock clock;
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
    std::shared_ptr<RtcCheckCallbackTimer> watchdog = std::make_shared<RtcCheckCallbackTimer>();
};

TEST_F(RtcCheckCallbackTimerTest, NoOutputUntilANameIsStartedThenTheFirstSummaryAtItsSixtiethCheck)
{
    watchdog->Init();
    EXPECT_EQ(capture.Count("Start check func Successfully"), 1u);
    RunChecks(5);
    EXPECT_TRUE(Reports().empty());
    watchdog->Start("cb");
    clock.AdvanceMs(20);
    watchdog->Stop("cb");
    // The five checks before the first Start do not count towards the sixty: 5 + 59 pass in
    // silence, and the next one prints the summary.
    RunChecks(59);
    EXPECT_TRUE(Reports().empty());  // known but not inside: only the summary reports it
    RunChecks(1);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], EndsWith("the func:cb, average:20, maxTime:20, total:1"));
}

TEST_F(RtcCheckCallbackTimerTest, CallbackNeverLeftIsReportedWithAGrowingProcessTime)
{
    watchdog->Init();
    watchdog->Start("stuck");
    RunChecks(3);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_THAT(reports[i], EndsWith("the func:stuck, processTime " + std::to_string(2000 * (i + 1)) +
                                         ", average:0, maxTime:0, total:0"));
    }
}

TEST_F(RtcCheckCallbackTimerTest, PairsAddUpAndASecondStartRestarts)
{
    watchdog->Start("a");
    clock.AdvanceMs(30);
    watchdog->Stop("a");
    watchdog->Start("a");
    clock.AdvanceMs(50);
    watchdog->Stop("a");
    watchdog->Start("b");
    clock.AdvanceMs(100);
    watchdog->Start("b");  // restarts; the first entry is not counted
    clock.AdvanceMs(10);
    watchdog->Stop("b");
    watchdog->Init();  // the check timer counts from here
    watchdog->Start("a");
    watchdog->Start("b");
    RunChecks(1);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 2u);  // name order
    // For a, (30 + 50) / 2 gives 40 and the longer run 50. The entry still open adds only its
    // processTime, not a third run.
    EXPECT_THAT(reports[0], EndsWith("the func:a, processTime 2000, average:40, maxTime:50, total:2"));
    EXPECT_THAT(reports[1], EndsWith("the func:b, processTime 2000, average:10, maxTime:10, total:1"));
}

// A Stop without a Start since the last Stop records nothing.
TEST_F(RtcCheckCallbackTimerTest, UnpairedStopIsIgnored)
{
    // A name that was never started must not get an entry either, since the one report expected
    // below is for a.
    watchdog->Stop("never");
    watchdog->Start("a");
    clock.AdvanceMs(30);
    watchdog->Stop("a");
    clock.AdvanceMs(1000);
    watchdog->Stop("a");
    watchdog->Init();
    watchdog->Start("a");
    RunChecks(1);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], EndsWith("the func:a, processTime 2000, average:30, maxTime:30, total:1"));
}

TEST_F(RtcCheckCallbackTimerTest, UnInitForgetsNamesAndStopsChecksUntilInit)
{
    watchdog->Init();
    watchdog->Start("a");
    clock.AdvanceMs(40);
    watchdog->Stop("a");
    watchdog->UnInit();
    watchdog->Start("a");
    RunChecks(3);
    EXPECT_TRUE(Reports().empty());
    watchdog->Init();
    RunChecks(1);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    // Start still records while no check is running, so the time covers three silent periods and
    // one checked: 4 * 2000 = 8000. The 40 ms pair was forgotten by UnInit, hence the zero total.
    EXPECT_THAT(reports[0], EndsWith("processTime 8000, average:0, maxTime:0, total:0"));
    watchdog->Init();  // a second Init replaces the check timer
    capture.Clear();
    RunChecks(1);
    // Two reports here would mean that the first check timer was still running beside the new one.
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(RtcCheckCallbackTimerTest, FunctionCheckTraceMarksItsScopeOnlyWithAWatchdog)
{
    {
        FunctionCheckTrace trace(watchdog, "wrapped");
        clock.AdvanceMs(25);
    }
    {
        std::shared_ptr<RtcCheckCallbackTimer> none;
        FunctionCheckTrace trace(none, "unwatched");
    }
    watchdog->Init();
    watchdog->Start("wrapped");
    RunChecks(1);
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_THAT(reports[0], EndsWith("the func:wrapped, processTime 2000, average:25, maxTime:25, total:1"));
}

}  // namespace
