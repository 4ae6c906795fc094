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
