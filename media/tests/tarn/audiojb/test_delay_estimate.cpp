// Audio delay estimate: peak layers, forgetting, the reported peak height,
// list bounds and the block count.
#include <gtest/gtest.h>

#include "audiojb/audio_delay_estimate.h"

using namespace tarn;

namespace {

// Arrivals every 20 ms; the first settles the estimate.
struct Driver {
    AudioJitterDelayEstimate est;
    uint32_t sn = 0;
    void Arrive(int32_t delay, int32_t iat = 20)
    {
        est.SetIATCountMS(iat);
        est.DelayEstimateUpdate(delay, sn, sn * 960, 48000, 20);
        ++sn;
    }
    // A rise of h ms from base 0, then a fall.
    void Peak(int32_t h)
    {
        Arrive(0);
        Arrive(h);
        Arrive(0);
    }
    // Drives the inter-arrival histogram to a base level of `level` packets.
    void SettleBase(int level)
    {
        for (int i = 0; i < 3000; ++i) {
            Arrive(0, 20 * level);
        }
    }
};

}  // namespace

#if !defined(TARN_BUILD_CARRIER)
TEST(DelayEstimate, PeakLayersByRise)
{
    struct Row {
        int base;
        int32_t rise;
        size_t high, low;
    } rows[] = {
        {5, 150, 0, 1}, {5, 200, 1, 1}, {5, 300, 1, 0}, {5, 139, 0, 0},
        {2, 80, 1, 1},  {2, 79, 0, 0},
    };
    for (const auto& r : rows) {
        Driver d;
        d.Arrive(0);
        d.SettleBase(r.base - 1);
        ASSERT_EQ(d.est.GetbaseTarget(), r.base) << "base level for row " << r.rise;
        d.Peak(r.rise);
        EXPECT_EQ(d.est.HighLayer().peaks.size(), r.high) << "base " << r.base << " rise " << r.rise;
        EXPECT_EQ(d.est.LowLayer().peaks.size(), r.low) << "base " << r.base << " rise " << r.rise;
    }
}

TEST(DelayEstimate, HighLayerForgetsAfterTwiceItsPeriod)
{
    Driver d;
    d.Arrive(0);
    d.Peak(400);
    d.Peak(400);
    ASSERT_EQ(d.est.HighLayer().peaks.size(), 2u);
    int32_t found = 0, maxPeak = 0, jit = 0, maxDelay = 0;
    d.est.GetJitter(found, maxPeak, jit, maxDelay);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(maxPeak, 400);
    EXPECT_EQ(maxDelay, 400);

    // Between 10000 and 20000 ms the peak restarts the counter, unstored.
    d.est.IncrementPeakCounter(15000);
    d.Peak(400);
    EXPECT_EQ(d.est.HighLayer().peaks.size(), 2u);
    EXPECT_EQ(d.est.HighLayer().counter, 0);
    // Past 20000 ms the layer is forgotten at its next peak.
    d.est.IncrementPeakCounter(20001);
    d.Peak(400);
    EXPECT_TRUE(d.est.HighLayer().peaks.empty());
    EXPECT_EQ(d.est.HighLayer().counter, -1);
    EXPECT_EQ(d.est.HighLayer().found, 0);
}
#endif

TEST(DelayEstimate, ReportedPeakHeight)
{
    using P = AudioJitterDelayEstimate::PEAK;
    struct Row {
        std::deque<P> peaks;
        int32_t maxPeak;
    } rows[] = {
        {{{-1, 300, 0}, {50, 90, 0}}, 90},
        {{{-1, 150, 0}, {50, 100, 0}}, 150},
        {{{-1, 250, 0}, {50, 100, 0}}, 175},
        {{{-1, 250, 0}}, 0},
        {{{-1, 100, 0}, {50, 300, 0}, {60, 300, 0}}, 300},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(AudioJitterDelayEstimate::MaxPeakOf(r.peaks), r.maxPeak);
    }
}

TEST(DelayEstimate, ListsStayBoundedAndJitIsTheSpread)
{
    Driver d;
    for (int i = 0; i < 400; ++i) {
        d.Arrive((i % 2) ? 500 : 0);
        ASSERT_LE(d.est.DelayList().size(), 50u);
        ASSERT_LE(d.est.HighLayer().peaks.size(), 10u);
        ASSERT_LE(d.est.LowLayer().peaks.size(), 20u);
    }
    int32_t found = 0, maxPeak = 0, jit = 0, maxDelay = 0;
    d.est.GetJitter(found, maxPeak, jit, maxDelay);
    EXPECT_EQ(jit, 500);
}

TEST(DelayEstimate, BlockCount)
{
    AudioJitterDelayEstimate est;
    int32_t n = 7;
    est.IncrementBlockTime(5, 0);
    est.GetBlockCount(n);
    EXPECT_EQ(n, 0);  // before the first arrival
    EXPECT_EQ(est.BlockTime(), -1);
    est.IncrementBlockTime(5, 1);
    for (int i = 0; i < 13; ++i) {
        est.IncrementBlockTime(5, 0);
    }
    est.GetBlockCount(n);
    EXPECT_EQ(n, 3);  // 65 ms of 20-ms packets
    est.SetPacketLen(0);
    est.SetPacketLen(10);
    est.GetBlockCount(n);
    EXPECT_EQ(n, 6);
}

#if defined(TARN_BUILD_CARRIER)
TEST(DelayEstimate, CarrierPeakLayerLimits)
{
    // Base level 2 (bl = 40): high from bl + 300, low from bl + 78 (3 * bl = 120).
    struct Row {
        int32_t rise;
        size_t high, low;
        int32_t lowHeight;
    } rows[] = {
        {339, 0, 1, 339}, {340, 1, 1, 340}, {2000, 1, 1, 340}, {118, 0, 1, 118}, {117, 0, 0, 0},
    };
    for (const auto& r : rows) {
        Driver d;
        d.Arrive(0);
        d.SettleBase(1);
        ASSERT_EQ(d.est.GetbaseTarget(), 2);
        d.Peak(r.rise);
        EXPECT_EQ(d.est.HighLayer().peaks.size(), r.high) << r.rise;
        ASSERT_EQ(d.est.LowLayer().peaks.size(), r.low) << r.rise;
        if (r.low) {
            EXPECT_EQ(d.est.LowLayer().peaks.back().height, r.lowHeight) << r.rise;
        }
        if (r.high) {
            EXPECT_EQ(d.est.HighLayer().peaks.back().height, std::min(r.rise, 1500)) << r.rise;
        }
    }
    // Storing: periods raised to a third of the layer period; late peaks get half.
    Driver d;
    d.Arrive(0);
    d.Peak(500);
    d.est.IncrementPeakCounter(1000);
    d.Peak(500);
    ASSERT_EQ(d.est.HighLayer().peaks.size(), 2u);
    EXPECT_EQ(d.est.HighLayer().peaks.back().period, 20000 / 3);
    d.est.IncrementPeakCounter(30000);
    d.Peak(500);
    EXPECT_EQ(d.est.HighLayer().peaks.back().period, 10000);
    d.est.IncrementPeakCounter(40001);
    d.Peak(500);
    ASSERT_EQ(d.est.HighLayer().peaks.size(), 1u);  // forgotten, restarted with this peak
    EXPECT_EQ(d.est.HighLayer().peaks.back().period, 10000);
    EXPECT_EQ(d.est.HighLayer().counter, -1);
}
#endif
