// The concealment judged by outside measures on coded speech with losses.
#include <gtest/gtest.h>

#include <cstdio>

#include "plc_quality.h"

using namespace audiotest;

TEST(TplcQuality, BeatsSilenceOnEveryLossPattern)
{
    const auto rows = QualityTable(false);
    // An empty table would skip the loop and pass without judging anything.
    ASSERT_EQ(rows.size(), 3u) << "speech fixtures or libopus missing";
    for (const auto& q : rows) {
        std::printf("%-12s loss %4.1f%%  MCD dB: tplc %5.2f silence %5.2f opus %5.2f  segSNR dB: tplc %5.2f silence %5.2f opus %5.2f\n",
                    q.pattern.c_str(), 100 * q.lossShare, q.mcdTplc, q.mcdSilence, q.mcdOpus, q.snrTplc, q.snrSilence,
                    q.snrOpus);
        // Without this, a failed measurement of 0 would count as beating silence below.
        ASSERT_GT(q.mcdTplc, 0) << q.pattern << ": sptk failed";
        // Distortion is better when lower, SNR when higher. The opus figures are printed but not
        // judged.
        EXPECT_LT(q.mcdTplc, q.mcdSilence) << q.pattern;
        EXPECT_GT(q.snrTplc, q.snrSilence) << q.pattern;
    }
}
