// A jittered 30-fps stream through the buffer and the render-time controller.
#include <gtest/gtest.h>

#include "playout_sim.h"
#include "tarn_test_util.h"

using namespace tarntest;

TEST(TARN_SUITE(TarnJbPlayout), GammaJitteredRunIsSmoothedInOrder)
{
    Trace tr = MakeTrace(TraceKind::kGamma, 40, 3, 5);
    PlayoutResult r = RunPlayout(tr, tarn::kDelaySmooth);
    ASSERT_EQ(r.frames.size(), tr.frames);
    EXPECT_EQ(r.duplicates, 0u);
    ASSERT_EQ(r.outOrder.size(), tr.frames);
    for (size_t i = 0; i < r.outOrder.size(); ++i) {
        ASSERT_EQ(r.outOrder[i], i);  // once each, in order
    }
    std::vector<double> inGap, outGap, over;
    uint32_t beyond = 0;
    for (size_t i = 1; i < r.frames.size(); ++i) {
        inGap.push_back(r.frames[i].completeMs - r.frames[i - 1].completeMs);
        outGap.push_back(r.frames[i].outMs - r.frames[i - 1].outMs);
    }
    for (const auto& f : r.frames) {
        double wait = f.outMs - f.completeMs;
        ASSERT_GE(wait, 0.0);
        if (wait > f.allowance + 33.0) {
            ++beyond;
        }
    }
    double inSd = StdDev(inGap);
    double outSd = StdDev(outGap);
    EXPECT_LT(outSd, inSd * 0.7) << "input " << inSd << " output " << outSd;
    EXPECT_LE(beyond, tr.frames / 20) << beyond;
}

// The stream's first second on a bottleneck (a queue filling and draining,
// many frames repaired through it) must not hold the allowance once the link
// has settled, in either delay mode; while it lasts the allowance covers it.
TEST(TARN_SUITE(TarnJbPlayout), StartupQueueIsForgottenOnceTheLinkSettles)
{
    Trace tr = MakeTrace(TraceKind::kStartupQueue, 30, 3, 9);
    for (tarn::DelayMode mode : {tarn::kDelaySmooth, tarn::kDelayLow}) {
        SCOPED_TRACE(mode == tarn::kDelaySmooth ? "smooth" : "low delay");
        PlayoutResult r = RunPlayout(tr, mode);
        ASSERT_EQ(r.outOrder.size(), tr.frames);
        double earlyMax = 0;
        double lateMax = 0;
        std::vector<std::vector<double>> waitBy5s(6);
        for (const auto& f : r.frames) {
            double& most = f.sendMs < 4000 ? earlyMax : lateMax;
            most = std::max(most, f.allowance);
            waitBy5s[std::min<size_t>(5, static_cast<size_t>(f.sendMs / 5000))].push_back(f.outMs - f.sendMs);
        }
        if (mode == tarn::kDelaySmooth) {
            EXPECT_GE(earlyMax, 150.0);  // the start-up was smoothed
        }
        // The settled link: 5 ms of jitter and 2 % of the frames 40 ms late.
        EXPECT_LE(lateMax, 80.0);
        for (size_t w = 2; w < waitBy5s.size(); ++w) {
            EXPECT_LE(Percentile(waitBy5s[w], 0.5), Percentile(waitBy5s[0], 0.5)) << "window " << w;
        }
    }
}
