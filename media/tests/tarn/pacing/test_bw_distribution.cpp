/*
 * Tests how a total bandwidth is split between streams of different priority and how incoming
 * bitrates are smoothed into that total. Each test drives a BwDistribution that reports to a
 * Recorder: shares arrive through OnBWDistribute, fresh rates are pulled through
 * GetRecvStreamSendBr, and recompute requests are counted. Smoothing depends on elapsed time, so
 * those tests set and advance the shared fake clock between bitrates. Some calls and expected
 * values differ when TARN_BUILD_CARRIER is defined.
 */
#include <gtest/gtest.h>

#include <random>

#include "pacing/bw_distribution.h"
#include "pacing_fixture.h"

using namespace tarn;
using tarntest::FakeNowMs;
using tarntest::LogCapture;

namespace {

constexpr uint32_t kStreamA = 0xA;
constexpr uint32_t kStreamB = 0xB;

// Records every call; RecomputerBW redistributes the way the connection does.
class Recorder : public DistributionObserver {
public:
    explicit Recorder(BwDistribution& d) : dist(d) {}
    int32_t OnBWDistribute(int32_t totalBw, std::unordered_map<uint32_t, uint32_t>& s) override
    {
        ++distributions;
        lastTotal = totalBw;
        shares = s;
        return 0;
    }
    // The list is empty unless a test fills it, and then the rates given to AddStream stay in
    // force.
    void GetRecvStreamSendBr(std::vector<StreamPrioAttr>& out) override { out = recvRates; }
    void RecomputerBW() override
    {
        ++recomputes;
        // Answering a request with a distribution also renews the time of the last distribution,
        // which the smooth path looks at.
        if (redistributeOnRecompute) {
#if defined(TARN_BUILD_CARRIER)
            dist.DistributeBw(dist.GetTotalBw());
#else
            // An empty list changes no stream. The distribute flag alone makes the current total
            // go out again.
            std::vector<StreamPrioAttr> none;
            dist.UpdateStreamStatus(none, false, true, 0);
#endif
        }
    }

    BwDistribution& dist;
    int distributions = 0;
    int recomputes = 0;
    int32_t lastTotal = 0;
    // While this is off, a request is only counted and no shares go out, so a test can tell
    // requests from distributions.
    bool redistributeOnRecompute = false;
    std::unordered_map<uint32_t, uint32_t> shares;
    std::vector<StreamPrioAttr> recvRates;
};

StreamPrioAttr Attr(uint32_t ssrc, uint8_t prio, uint32_t minRate, uint32_t maxRate)
{
    StreamPrioAttr a;
    a.ssrc = ssrc;
    a.priority = prio;
    a.minRate = minRate;
    a.maxRate = maxRate;
    return a;
}

// The distribution is declared before the recorder, because the recorder is built with a reference
// to it. Its id 3 is the one that shows up in the expected log lines.
struct Fixture {
    Fixture() : rec(dist)
    {
        dist.SetNowMsFunc(&tarntest::FakeNowMsFunc);
        dist.RegObserver(&rec);
    }
    BwDistribution dist{3};
    Recorder rec;
};

}  // namespace

// Shares are built in passes. Levels get their minimums in order, lower number first, then room up
// to the maximums is filled level by level, and what is left is split by maximum. Within a level
// that runs short, the split follows the minimums, or the room when filling up.
TEST(TARN_SUITE(BwDistribution), SharesByLevelMinimumMaximumAndLeftover)
{
    struct Case {
        const char* name;
        std::vector<StreamPrioAttr> streams;
        int32_t bandwidth;
        std::map<uint32_t, uint32_t> shares;
    };
    // For "room shared by level", the minimums take 200 of 600, and the other 400 are split by the
    // rooms 200 and 600, giving 100 and 300 more. For "leftover by maximum", 1000 remain and split
    // 2:1 into 666 and 333; the fractions are cut, so one unit is not handed out.
    const std::vector<Case> cases = {
        {"both up to their maximum", {Attr(kStreamA, 0, 500, 2000), Attr(kStreamB, 1, 300, 1000)}, 3000, {{kStreamA, 2000}, {kStreamB, 1000}}},
        {"second level short of its minimum", {Attr(kStreamA, 0, 500, 2000), Attr(kStreamB, 1, 300, 1000)}, 600,
         {{kStreamA, 500}, {kStreamB, 100}}},
        {"leftover by maximum", {Attr(kStreamA, 0, 500, 2000), Attr(kStreamB, 1, 300, 1000)}, 4000, {{kStreamA, 2666}, {kStreamB, 1333}}},
        {"one level short of its minimums", {Attr(kStreamA, 0, 200, 900), Attr(kStreamB, 0, 600, 900)}, 400,
         {{kStreamA, 100}, {kStreamB, 300}}},
        {"first level takes everything", {Attr(kStreamA, 0, 500, 2000), Attr(kStreamB, 1, 300, 1000)}, 400, {{kStreamA, 400}, {kStreamB, 0}}},
        {"room shared by level", {Attr(kStreamA, 0, 100, 300), Attr(kStreamB, 0, 100, 700)}, 600, {{kStreamA, 200}, {kStreamB, 400}}},
        // Maximums of 0: the shares of the minimum pass still go out.
        {"no maximums", {Attr(kStreamA, 0, 0, 0), Attr(kStreamB, 1, 0, 0)}, 500, {{kStreamA, 0}, {kStreamB, 0}}},
        // A maximum below the minimum counts as the minimum.
        {"maximum below minimum", {Attr(kStreamA, 0, 800, 100), Attr(kStreamB, 1, 200, 200)}, 2000, {{kStreamA, 1600}, {kStreamB, 400}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps streams and counts of the case before out of the
        // result.
        Fixture f;
        for (const StreamPrioAttr& a : c.streams) {
            f.dist.AddStream(a);
        }
        f.dist.DistributeBw(c.bandwidth);
        ASSERT_EQ(f.rec.distributions, 1);
        // Copied into an ordered map, because the recorded unordered_map cannot be compared with
        // the expected std::map.
        std::map<uint32_t, uint32_t> got(f.rec.shares.begin(), f.rec.shares.end());
        EXPECT_EQ(got, c.shares);
#if defined(TARN_BUILD_CARRIER)
        EXPECT_EQ(f.rec.lastTotal, c.bandwidth);  // the distributed bandwidth
#else
        EXPECT_EQ(f.rec.lastTotal, BwDistribution::kStartTotalBw);  // the smoothed total
#endif
    }
}

TEST(TARN_SUITE(BwDistribution), NothingForNoBandwidthAndWarningForInvertedRates)
{
    LogCapture log;
    Fixture f;
    f.dist.AddStream(Attr(kStreamA, 0, 800, 100));
    EXPECT_EQ(log.Count("ssrc 0xa, maxRate 100 below minRate 800"), 1u);
    // Zero and negative bandwidth end before the observer is called, so no shares of 0 are sent
    // out.
    f.dist.DistributeBw(0);
    f.dist.DistributeBw(-5);
    EXPECT_EQ(f.rec.distributions, 0);
#if defined(TARN_BUILD_CARRIER)
    f.dist.DistributeBw(10);
    EXPECT_EQ(log.Count("id 3, totalBw 10 is distributed"), 1u);
#endif
}

// From total 9800: 500 ms later 10200 gives w 0.5, total 10000, deviation 100.
void StartAt10000With100(Fixture& f)
{
    f.dist.SetCcBitrate(9800);
    FakeNowMs() += 500;
    f.dist.SetCcBitrate(10200);
    ASSERT_EQ(f.dist.GetTotalBw(), 10000);
    ASSERT_EQ(f.dist.GetLastStdev(), 100);
}

// On the smooth path the new bitrate weighs gap / 1000. After 20 ms, 11000 moves 10000 to 10000 +
// 0.02 * 1000 = 10020, and the deviation becomes 0.98 * 100 + 0.02 * 980 = 117.6, cut to 117. A
// rise of 1500, which is 15 % of the total, a fall, or a gap of 1000 ms takes the bitrate over
// directly and sets the deviation to 0.
TEST(TARN_SUITE(BwDistribution), SmoothAndAbruptPaths)
{
    struct Case {
        const char* name;
        uint64_t gapMs;
        int32_t bitrate;
        int32_t total;
        int32_t stdev;
        bool abrupt;
    };
    const std::vector<Case> cases = {
        {"smooth rise", 20, 11000, 10020, 117, false},
        {"rise just under the threshold", 20, 11499, 10029, 127, false},
        {"rise over the threshold", 20, 11500, 11500, 0, true},
        // A fall is never smoothed, however small.
        {"small fall", 20, 9990, 9990, 0, true},
        {"fall under the threshold", 20, 9000, 9000, 0, true},
        {"drop over the threshold", 20, 8000, 8000, 0, true},
        {"gap of one second", 1000, 10001, 10001, 0, true},
        {"long gap", 5000, 10000, 10000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(kTraceInfo);
        Fixture f;
        FakeNowMs() = 900000;
        StartAt10000With100(f);
        // The preparation has already caused recomputes and an "enter drop" line of its own, so
        // the count is noted and the log cleared before the step under test.
        int recomputes = f.rec.recomputes;
        log.Clear();
        FakeNowMs() += c.gapMs;
        f.dist.SetCcBitrate(c.bitrate);
        EXPECT_EQ(f.dist.GetTotalBw(), c.total);
        EXPECT_EQ(f.dist.GetLastStdev(), c.stdev);
        EXPECT_EQ(log.Count("enter drop"), c.abrupt ? 1u : 0u);
        // The abrupt path always recomputes; the smooth one here too, as
        // nothing has been distributed yet.
        EXPECT_EQ(f.rec.recomputes, recomputes + 1);
    }
}

TEST(TARN_SUITE(BwDistribution), FirstBitrateIsAbruptAndNegativeIgnored)
{
    LogCapture log(kTraceInfo);
    Fixture f;
    FakeNowMs() = 1000000;
    // An ignored bitrate must also leave the first-bitrate state alone: the next call still logs
    // reset 1.
    f.dist.SetCcBitrate(-1);
    EXPECT_EQ(f.dist.GetTotalBw(), BwDistribution::kStartTotalBw);
    EXPECT_EQ(f.rec.recomputes, 0);
    // The difference is 1000, far below the threshold of 15000, so only the reset flag can send
    // this down the abrupt path. The flag is 0 afterwards.
    f.dist.SetCcBitrate(99000);  // within 15 % of the start value, yet the first
    EXPECT_EQ(log.Count("id 3, enter drop, m_totalBw 100000, bitrate 99000, m_lastStdev 0, diffThreshold 15000, reset 1"),
              1u);
    EXPECT_EQ(log.Count("id 3, bitrate 99000, m_totalBw 99000, m_lastStdev 0, m_resetBw 0"), 1u);
    EXPECT_EQ(f.rec.recomputes, 1);
}

TEST(TARN_SUITE(BwDistribution), SmoothPathRecomputesOnlyAfter500MsWithoutDistribution)
{
    Fixture f;
    // Without real distributions the time of the last one would never be set, and the smooth path
    // would ask for a recompute on each call.
    f.rec.redistributeOnRecompute = true;
    f.dist.AddStream(Attr(kStreamA, 0, 100, 5000));
    FakeNowMs() = 2000000;
    f.dist.SetCcBitrate(3000);  // abrupt: recomputes and distributes
    EXPECT_EQ(f.rec.distributions, 1);
    FakeNowMs() += 100;
    f.dist.SetCcBitrate(3050);  // smooth, last distribution 100 ms ago
    EXPECT_EQ(f.rec.recomputes, 1);
    FakeNowMs() += 400;
    // The bitrate repeats but is still a rise, since the total only moved to 3000 + 0.1 * 50 =
    // 3005 before. It stays on the smooth path, and a gap of exactly 500 ms is enough to
    // recompute.
    f.dist.SetCcBitrate(3050);  // 500 ms since the distribution
    EXPECT_EQ(f.rec.recomputes, 2);
    EXPECT_EQ(f.rec.distributions, 2);
}

TEST(TARN_SUITE(BwDistribution), StatusUpdatesAndUnknownSsrcs)
{
    LogCapture log;
    Fixture f;
    f.dist.AddStream(Attr(kStreamA, 0, 100, 1000));
    f.dist.AddStream(Attr(kStreamB, 1, 100, 1000));
    // Neither adding streams nor setting the rates they already have sends out shares.
    f.dist.UpdateStreamStatus(kStreamA, 100, 1000);  // unchanged: nothing
    EXPECT_EQ(f.rec.distributions, 0);
    f.dist.UpdateStreamStatus(kStreamA, 200, 1000);
    EXPECT_EQ(f.rec.distributions, 1);
    f.dist.UpdateStreamStatus(0x77, 1, 2);
    EXPECT_EQ(log.Count("ssrc 0x77 has not in bw map"), 1u);
    EXPECT_EQ(f.rec.distributions, 1);

    // The batch stops at the first unknown SSRC; later entries are not applied.
    std::vector<StreamPrioAttr> list = {Attr(kStreamA, 0, 300, 1000), Attr(0x78, 0, 1, 1), Attr(kStreamB, 1, 400, 1000)};
#if defined(TARN_BUILD_CARRIER)
    f.dist.UpdateStreamStatus(list);
#else
    f.dist.UpdateStreamStatus(list, false, false, 0);
#endif
    // One distribution for the whole batch, and it happens even though the batch was cut short,
    // because the entry for A had already changed a rate.
    EXPECT_EQ(f.rec.distributions, 2);
    f.dist.DistributeBw(500);
    EXPECT_EQ(f.rec.shares[kStreamA], 400u);  // A's new minimum 300, then 100 of room
    EXPECT_EQ(f.rec.shares[kStreamB], 100u);  // B kept its old minimum

    // Rates refreshed from the observer; the first unknown SSRC ends the refresh.
    f.rec.recvRates = {Attr(kStreamB, 1, 50, 60), Attr(0x79, 0, 1, 1), Attr(kStreamA, 0, 1, 1)};
    // The minimum pass and the room up to the maximums use 1060 of 10000. The remaining 8940 split
    // into 8940 * 1000 / 1060 = 8433 and 8940 * 60 / 1060 = 506, both cut. Had A's 1..1 entry been
    // applied, the result would be quite different.
    f.dist.DistributeBw(10000);
    EXPECT_EQ(log.Count("ssrc 0x79 has not in bw map"), 1u);
    std::map<uint32_t, uint32_t> got(f.rec.shares.begin(), f.rec.shares.end());
    // A 300..1000, B 50..60: 1000 + 60, leftover 8940 by maximum 1000:60.
    EXPECT_EQ(got, (std::map<uint32_t, uint32_t>{{kStreamA, 1000u + 8433u}, {kStreamB, 60u + 506u}}));

    // Erasing an unknown stream does nothing; a known one asks for a recompute.
    f.dist.EraseStream(0x80);
    // Still 0 after all the steps above, because changed rates lead straight to a distribution and
    // not to a recompute request.
    EXPECT_EQ(f.rec.recomputes, 0);
    f.dist.EraseStream(kStreamB);
    EXPECT_EQ(f.rec.recomputes, 1);
    EXPECT_FALSE(f.dist.InStreams(kStreamB));
    EXPECT_TRUE(f.dist.InPrioGroups(1));  // an emptied level stays
}

#if !defined(TARN_BUILD_CARRIER)
// When several actions are asked for, only the strongest runs: distribute, then setCc, then the
// distribution caused by a changed rate. With setCc the bitrate 5100 weighs 0.02 after 20 ms, so
// the total becomes 5002. It sends no shares itself, as the recorder only counts the request.
TEST(TARN_SUITE(BwDistribution), BatchUpdatePrecedence)
{
    struct Case {
        const char* name;
        bool changeRates;
        bool setCc;
        bool distribute;
        int distributions;
        int32_t total;
    };
    // Start: total 5000 (abrupt first bitrate), setCc bitrate 5100 20 ms later.
    const std::vector<Case> cases = {
        {"distribute wins", true, true, true, 1, 5000},
        {"then setCc", true, true, false, 0, 5002},
        {"then a change", true, false, false, 1, 5000},
        {"nothing changed", false, false, false, 0, 5000},
        {"distribute without change", false, false, true, 1, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.dist.AddStream(Attr(kStreamA, 0, 100, 1000));
        FakeNowMs() = 3000000;
        f.dist.SetCcBitrate(5000);
        f.rec.recomputes = 0;
        FakeNowMs() += 20;
        std::vector<StreamPrioAttr> list = {Attr(kStreamA, 0, c.changeRates ? 150 : 100, 1000)};
        f.dist.UpdateStreamStatus(list, c.setCc, c.distribute, 5100);
        EXPECT_EQ(f.rec.distributions, c.distributions);
        EXPECT_EQ(f.dist.GetTotalBw(), c.total);
    }
}
#endif

TEST(TARN_SUITE(BwDistribution), PriorityChangeMovesTheStream)
{
    Fixture f;
    f.dist.AddStream(Attr(kStreamA, 0, 100, 100));
    f.dist.AddStream(Attr(kStreamA, 4, 100, 100));
    f.dist.DistributeBw(1000);
    // The minimum of 100 and the leftover of 900 both go to the one stream. An entry left behind
    // in level 0 would claim a part of its own.
    EXPECT_EQ(f.rec.shares[kStreamA], 1000u);  // counted once, in level 4 only
    EXPECT_TRUE(f.dist.InPrioGroups(4));
}

TEST(TARN_SUITE(BwDistribution), PropertyRunOverRandomStreamSets)
{
    // The fixed seed makes a failing trial repeatable by its number.
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 3000; ++trial) {
        Fixture f;
        uint32_t n = 1 + rng() % 12;
        std::vector<StreamPrioAttr> attrs;
        uint64_t minSum = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t scale = rng() % 2 ? 1000000 : 5000;
            uint32_t minRate = rng() % 4 == 0 ? 0 : rng() % (scale / 4);
            // One time in eight the maximum is drawn from 0 up to the minimum, so inverted and
            // equal rates are covered too.
            uint32_t maxRate = rng() % 8 == 0 ? rng() % (minRate + 1) : minRate + rng() % scale;
            StreamPrioAttr a = Attr(0x1000 + i, static_cast<uint8_t>(rng() % 4), minRate, maxRate);
            attrs.push_back(a);
            minSum += minRate;
            f.dist.AddStream(a);
        }
        // At least 1, since a bandwidth of 0 would send out nothing and fail the count below.
        int32_t bandwidth = 1 + static_cast<int32_t>(rng() % 1000000);
        f.dist.DistributeBw(bandwidth);
        ASSERT_EQ(f.rec.distributions, 1) << "trial " << trial;
        uint64_t sum = 0;
        for (auto& s : f.rec.shares) {
            sum += s.second;
        }
        // The sum may fall short of the bandwidth, as fractions are cut, but must not exceed it.
        ASSERT_LE(sum, static_cast<uint64_t>(bandwidth)) << "trial " << trial;
        // A stream that gets nothing must still be listed with 0. This has to come before the
        // lookups below, because operator[] would add a missing entry.
        ASSERT_EQ(f.rec.shares.size(), n);
        // Minimums are only promised when they fit together; otherwise lower levels may get less
        // or nothing.
        if (minSum <= static_cast<uint64_t>(bandwidth)) {
            for (const StreamPrioAttr& a : attrs) {
                ASSERT_GE(f.rec.shares[a.ssrc], a.minRate) << "trial " << trial;
            }
        }
    }
}
