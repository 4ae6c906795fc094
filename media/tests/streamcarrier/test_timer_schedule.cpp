// The timer thread keeps a job's period over a long run (10 s).
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/RtcTimer.h"
#include "utils/RtcTimerMgr.h"

namespace {

int64_t MonoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(RtcTimerSchedule, TwentyMsJobKeepsItsPeriodForTenSeconds)
{
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
    mgr->Init();
    std::vector<int64_t> runs;
    runs.reserve(600);
    std::atomic<size_t> count{0};
    {
        RtcTimer job(
            [&] {
                if (runs.size() < runs.capacity()) {
                    runs.push_back(MonoNs());
                    count = runs.size();
                }
            },
            20, true);
        job.StartTimer();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (count < 501 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        job.StopTimer();
    }
    mgr->UnInit();
    ASSERT_GE(runs.size(), 501u);
    // No drift: the 500th run after the first comes 10 s after it. A single
    // run can wake late on a busy machine, so each end of the span is the
    // earliest run of ten against its own place in the schedule.
    auto earliest = [&](size_t from) {
        int64_t best = INT64_MAX;
        for (size_t k = from; k < from + 10; ++k) {
            best = std::min(best, runs[k] - static_cast<int64_t>(k) * 20000000);
        }
        return best;
    };
    double driftMs = static_cast<double>(earliest(491) - earliest(0)) / 1e6;
    EXPECT_NEAR(driftMs, 0.0, 20.0);
    double spanMs = static_cast<double>(runs[500] - runs[0]) / 1e6;
    double meanMs = spanMs / 500.0;
    EXPECT_NEAR(meanMs, 20.0, 20.0 * 0.02);
}

}  // namespace
