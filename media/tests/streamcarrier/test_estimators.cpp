// Receive estimators: jitter histogram and peaks, RTCP report values, lost map,
// delay samples, network jitter, NACK filter and the out-of-line test.
#include <gtest/gtest.h>

#include <vector>

#include "packet/JitterEstimate.h"
#include "packet/RtcNetAnalyze.h"
#include "packet/netStatistics/NetStatistics.h"
#include "sc_test_support.h"

namespace {

using streamcarrier::JitterEstimate;
using streamcarrier::LostPacket;
using streamcarrier::NetAnalysis;
using streamcarrier::NetStatistics;
using streamcarrier::RTPHeader;

TEST(JitterEstimate, OneHistogramUpdate)
{
    struct Case {
        int variation;
        int bucket;
        int base;
    } cases[] = {{0, 0, 10}, {15, 1, 10}, {-25, 2, 20}, {640, 64, 640}, {5000, 64, 640}, {-639, 63, 630}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variation);
        JitterEstimate e;
        e.UpdateBaseJitter(c.variation);
        EXPECT_EQ(e.Histogram()[static_cast<size_t>(c.bucket)], 1u << 30);
        EXPECT_EQ(e.ForgetFactor(), 8187);
        EXPECT_EQ(e.BaseJitter(), c.base);
    }
}

TEST(JitterEstimate, HistogramStaysNormalised)
{
    JitterEstimate e;
    uint64_t sum = 0;
    for (int i = 0; i < 500; ++i) {
        e.UpdateBaseJitter((i * 37) % 300 - 150);
    }
    for (uint32_t b : e.Histogram()) {
        sum += b;
    }
    EXPECT_EQ(sum, 1ull << 30);
    EXPECT_EQ(e.ForgetFactor(), 32748 - 3);  // approaches but never reaches the limit in integer steps
}

// Lets the peak clock run for ms without a peak.
void Idle(JitterEstimate& e, sctest::FakeClock& clock, int64_t ms)
{
    clock.AdvanceMs(ms);
    e.UpdatePeakJitter(0, 0);
}

TEST(JitterEstimate, PeakStoringAndCurrentJitter)
{
    struct Case {
        int first;
        int second;
        int expected;
    } cases[] = {{30, 5, 30}, {5, 30, 10}, {15, 30, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << "/" << c.second);
        sctest::FakeClock clock;
        JitterEstimate e;
        e.Init();
        e.UpdateBaseJitter(0);
        e.LayerPeakStore(100);  // the first peak only starts the clock
        EXPECT_EQ(e.PeakCount(), 0u);
        EXPECT_EQ(e.PeakPeriod(), 0);
        Idle(e, clock, 3000);
        e.LayerPeakStore(c.first);
        Idle(e, clock, 4000);
        e.LayerPeakStore(c.second);
        EXPECT_EQ(e.PeakCount(), 2u);
        EXPECT_EQ(e.GetCurJitter(), c.expected);
        // Twice the longest period (8000 ms) without a peak keeps the peak value.
        Idle(e, clock, 8000);
        EXPECT_EQ(e.GetCurJitter(), c.expected);
        Idle(e, clock, 1);
        EXPECT_EQ(e.GetCurJitter(), 10);
    }
}

TEST(JitterEstimate, PeaksFromRisingInputAndForgetting)
{
    sctest::FakeClock clock;
    JitterEstimate e;
    e.Init();
    e.UpdateBaseJitter(0);
    // A climb of 100 then a fall: the rise is the candidate, the first peak starts the clock.
    for (int v : {0, 50, 100, 90}) {
        e.UpdatePeakJitter(v, 0);
    }
    EXPECT_EQ(e.PeakPeriod(), 0);
    EXPECT_EQ(e.PeakCount(), 0u);
    clock.AdvanceMs(2000);
    for (int v : {0, 60, 40}) {  // rise 60 (from 0 after the fall to 0)
        e.UpdatePeakJitter(v, 0);
    }
    EXPECT_EQ(e.PeakCount(), 1u);
    // A small rise is no peak.
    for (int v : {40, 45, 30}) {
        e.UpdatePeakJitter(v, 0);
    }
    EXPECT_EQ(e.PeakCount(), 1u);
    // Between 10 s and 20 s: the period restarts without storing; above 20 s all is forgotten.
    Idle(e, clock, 15000);
    e.LayerPeakStore(50);
    EXPECT_EQ(e.PeakCount(), 1u);
    EXPECT_EQ(e.PeakPeriod(), 0);
    Idle(e, clock, 20001);
    e.LayerPeakStore(50);
    EXPECT_EQ(e.PeakCount(), 0u);
    EXPECT_EQ(e.PeakPeriod(), -1);
}

TEST(RtcNetAnalyze, SignedSequenceDifference)
{
    EXPECT_EQ(Video_ZidIRI_Base_SystemU16Dif(5, 65530), 11);
    EXPECT_EQ(Video_ZidIRI_Base_SystemU16Dif(65530, 5), -11);
    EXPECT_EQ(Video_ZidIRI_Base_SystemU16Dif(40000, 7232), 32768);
    EXPECT_EQ(Video_ZidIRI_Base_SystemU16Dif(7, 7), 0);
}

TEST(RtcNetAnalyze, InOrderTable)
{
    struct Case {
        uint16_t highest;
        uint16_t seq;
        bool accepted;
        uint16_t cycles;
    } cases[] = {
        {150, 100, false, 0},   {65300, 10, true, 1}, {10, 65300, false, 0}, {5000, 1000, true, 1},
        {100, 101, true, 0},    {100, 100, false, 0}, {300, 43, true, 1},    {300, 44, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.seq << " after " << c.highest);
        RtcNetAnalyze a;
        a.RecvPutRtpInfo(c.highest, 100, 0, 1000);
        EXPECT_EQ(a.InOrderPacket(c.seq), c.accepted);
        a.RecvPutRtpInfo(c.seq, 100, 9000, 1100);
        EXPECT_EQ(a.HighestSeq(), c.accepted ? c.seq : c.highest);
        EXPECT_EQ(a.Cycles(), c.cycles);
        EXPECT_EQ(a.RecvCount(), 1u);  // late and duplicate packets count as received
    }
}

TEST(RtcNetAnalyze, FractionLostReports)
{
    RtcNetAnalyze a;
    uint32_t ts = 0;
    uint32_t recv = 1000;
    auto put = [&](uint16_t seq) {
        ts += 1800;
        recv += 20;
        a.RecvPutRtpInfo(seq, 100, ts, recv);
    };
    uint8_t f1 = 1, f2 = 1;
    uint32_t cumulative = 0, ext = 0, jitter = 0;
    for (uint16_t s = 65530; s != 0; ++s) {
        put(s);
    }
    a.GetRtcpStatistics(&f1, &f2, &cumulative, &ext, &jitter, ZEPH_ZIDIRI_VIDEO_PROTECTION_NONE);
    EXPECT_EQ(f1, 0);
    EXPECT_EQ(cumulative, 0u);
    EXPECT_EQ(ext, 65535u);
    // 10 expected across the wrap, 2 of them missing.
    for (uint16_t s : {0, 1, 3, 4, 6, 7, 8, 9}) {
        put(s);
    }
    a.GetRtcpStatistics(&f1, &f2, &cumulative, &ext, &jitter, ZEPH_ZIDIRI_VIDEO_PROTECTION_NONE);
    EXPECT_EQ(f1, 2 * 255 / 10);
    EXPECT_EQ(f2, f1);
    EXPECT_EQ(cumulative, 2u);
    EXPECT_EQ(ext, (1u << 16) | 9);
    // Nothing expected: no loss, in every later report as well.
    for (int i = 0; i < 3; ++i) {
        a.GetRtcpStatistics(&f1, &f2, &cumulative, &ext, &jitter, ZEPH_ZIDIRI_VIDEO_PROTECTION_NONE);
        EXPECT_EQ(f1, 0) << i;
        EXPECT_EQ(cumulative, 2u);
    }
}

RTPHeader Header(uint16_t seq, uint32_t ts, bool timing = true)
{
    RTPHeader h;
    h.length = 1000;
    h.timingValid = timing ? 1 : 0;
    h.reservedId = 255;
    h.seqNum = seq;
    h.timestamp = ts;
    h.seqNum2 = seq;
    h.length2 = 1000;
    h.timestamp2 = ts;
    return h;
}

TEST(NetStatistics, LostMapGapEraseAndRecovery)
{
    NetAnalysis n;
    n.IncomingPacket(1000, Header(100, 5000));
    n.IncomingPacket(1040, Header(104, 5040));
    EXPECT_EQ(n.LostMapSize(), 3u);
    EXPECT_EQ(n.WindowLost(), 3);
    LostPacket p;
    ASSERT_TRUE(n.LostEntry(102, p));
    EXPECT_EQ(p.highestSeqAtLoss, 100);
    EXPECT_EQ(p.lossRecvTime, 1000u);
    EXPECT_EQ(p.lossTimestamp, 5040u);
    EXPECT_FALSE(p.recovered);
    // 102 with its own older timestamp: the loss is taken back.
    n.IncomingPacket(1045, Header(102, 5020));
    EXPECT_FALSE(n.LostEntry(102, p));
    EXPECT_EQ(n.WindowLost(), 2);
    // 101 stamped after the packet that revealed the gap: late, marked recovered.
    n.IncomingPacket(1046, Header(101, 5041));
    ASSERT_TRUE(n.LostEntry(101, p));
    EXPECT_TRUE(p.recovered);
    EXPECT_EQ(n.WindowLost(), 2);
    EXPECT_EQ(n.LostMapSize(), 2u);
}

TEST(NetStatistics, SampleClosingAndBoundedVariation)
{
    NetAnalysis n;
    n.IncomingPacket(1000, Header(1, 0));
    n.IncomingPacket(1011, Header(2, 0));   // variation 11 counts as 10
    n.IncomingPacket(1020, Header(3, 20));  // variation -11 counts as -10
    EXPECT_EQ(n.SampleVarSum(), 0);
    EXPECT_EQ(n.SamplePackets(), 2u);
    n.IncomingPacket(1049, Header(4, 49));
    EXPECT_EQ(n.ClosedSamples(), 0u);
    n.IncomingPacket(1050, Header(5, 50));  // 50 ms after the sample start
    EXPECT_EQ(n.ClosedSamples(), 1u);
    EXPECT_EQ(n.SamplePackets(), 0u);
}

TEST(NetStatistics, NetworkJitterIsCapped)
{
    NetAnalysis n;
    uint32_t ts = 0;
    for (int i = 0; i < 40; ++i) {
        ts += (i % 2 == 0) ? 20000 : 10;
        n.IncomingPacket(1000 + 10 * static_cast<uint32_t>(i), Header(static_cast<uint16_t>(i + 1), ts));
    }
    EXPECT_EQ(n.GetCurNetJitter(), 5000u);
}

TEST(NetStatistics, NackFilterWaitsForTheJitter)
{
    sctest::FakeClock clock;
    auto now = [] { return static_cast<uint32_t>(GetTickCount()); };
    NetAnalysis n;
    // Arrivals in pairs, 100 ms apart, 50 ms of timestamp each: a network jitter of about 50 ms.
    uint16_t seq = 1;
    uint32_t ts = 0;
    for (int i = 0; i < 20; ++i, ++seq) {
        clock.AdvanceMs(i % 2 == 0 ? 100 : 0);
        ts += 50;
        n.IncomingPacket(now(), Header(seq, ts));
    }
    uint32_t jitter = n.GetCurNetJitter();
    ASSERT_GT(jitter, 20u);
    ASSERT_LT(jitter, 300u);
    clock.AdvanceMs(10);
    n.IncomingPacket(now(), Header(static_cast<uint16_t>(seq + 2), ts + 150));  // seq and seq + 1 missing
    const uint16_t first = seq;
    const uint16_t second = static_cast<uint16_t>(seq + 1);
    std::vector<uint16_t> out;
    n.GetNackSeqNum({first, 5000}, out);
    EXPECT_EQ(out, std::vector<uint16_t>({5000}));  // unknown passes at once, the lost one waits
    clock.AdvanceMs(static_cast<int64_t>(jitter));
    out.clear();
    n.GetNackSeqNum({first}, out);
    EXPECT_EQ(out, std::vector<uint16_t>({first}));
    out.clear();
    n.GetNackSeqNum({first, second}, out);  // first was requested before; second has waited too
    EXPECT_EQ(out, std::vector<uint16_t>({first, second}));
    LostPacket p;
    ASSERT_TRUE(n.LostEntry(first, p));
    EXPECT_EQ(p.nackCount, 2);

    // A jitter above 300 ms is lowered to 300 by the filter.
    NetAnalysis big;
    ts = 0;
    for (int i = 0; i < 40; ++i) {
        ts += (i % 2 == 0) ? 20000 : 10;
        uint16_t s = static_cast<uint16_t>(i + 1 + (i >= 20 ? 1 : 0));  // 21 missing
        big.IncomingPacket(now() + 10 * static_cast<uint32_t>(i), Header(s, ts));
    }
    ASSERT_GT(big.GetCurNetJitter(), 300u);
    out.clear();
    big.GetNackSeqNum({21}, out);
    EXPECT_EQ(big.GetCurNetJitter(), 300u);
}

TEST(NetStatistics, OutOfLineJumpsRaiseTheFlag)
{
    struct Case {
        const char* name;
        std::vector<int> steps;  // sequence steps after the first packet
        bool abnormal;
    } cases[] = {
        {"six jumps of 65", {65, 65, 65, 65, 65, 65}, true},
        {"five jumps of 65", {65, 65, 65, 65, 65}, false},
        {"a normal packet in between", {65, 65, 65, 1, 65, 65, 65}, false},
        {"jumps of 64", {64, 64, 64, 64, 64, 64, 64}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetAnalysis n;
        uint16_t seq = 1;
        uint32_t recv = 1000;
        n.IncomingPacket(recv, Header(seq, 0));
        for (int s : c.steps) {
            seq = static_cast<uint16_t>(seq + s);
            recv += 20;
            n.IncomingPacket(recv, Header(seq, recv - 1000));
        }
        EXPECT_EQ(n.Abnormal(), c.abnormal);
    }
    // Older packets stamped more than 5000 ahead of the newest count as well.
    NetAnalysis n;
    n.IncomingPacket(1000, Header(100, 0));
    n.IncomingPacket(1020, Header(101, 20));
    for (int i = 0; i < 6; ++i) {
        n.IncomingPacket(1040 + static_cast<uint32_t>(i), Header(static_cast<uint16_t>(90 + i), 9000));
    }
    EXPECT_TRUE(n.Abnormal());
}

TEST(NetAnalysis, RtcpReportWithoutTiming)
{
    sctest::FakeClock clock;
    NetAnalysis n;
    uint32_t recv = 1000;
    uint32_t ts = 0;
    auto put = [&](uint16_t seq) {
        recv += 20;
        ts += 1800;
        n.IncomingPacket(recv, Header(seq, ts, false));
    };
    for (uint16_t s = 65300; s != 65310; ++s) {
        put(s);
    }
    put(50);  // low after high: a wrap, one cycle
    clock.AdvanceMs(1001);
    n.UpdateRtcpStatistics();
    uint8_t fraction = 0;
    uint32_t cumulative = 0, ext = 0, jitter = 0;
    n.GetRtcpStatistics(fraction, cumulative, ext, jitter);
    EXPECT_EQ(ext >> 16, 1u);
    EXPECT_EQ(ext & 0xFFFF, 50u);

    NetAnalysis m;
    recv = 1000;
    ts = 0;
    auto putM = [&](uint16_t seq) {
        recv += 20;
        ts += 1800;
        m.IncomingPacket(recv, Header(seq, ts, false));
    };
    // 102 arrives after 103: late, no newer than the highest, but received.
    for (uint16_t s : {100, 101, 103, 102, 105}) {
        putM(s);
    }
    clock.AdvanceMs(1001);
    m.UpdateRtcpStatistics();
    m.GetRtcpStatistics(fraction, cumulative, ext, jitter);
    EXPECT_EQ(cumulative, 1u);  // 104
    EXPECT_EQ(fraction, 20 * 255 / 100);  // 1 of 5: 51 of 255, kept as 20 %
    EXPECT_EQ(ext, 105u);
}

}  // namespace

namespace {

// Timestamps in ms, as the video statistics pass them. A steady stream keeps the
// smoothed delay at 0 (+30); a delay that climbs fast rises above the 30-s
// minimum plus 400 (in the estimator's own unit, ms / 90) with a rising trend.
TEST(RtcNetAnalyze, DelayTrendAndChangedValue)
{
    sctest::FakeClock clock;
    RtcNetAnalyze a;
    uint32_t ts = 0;
    uint32_t recv = 1000;
    for (uint16_t s = 1; s < 40; ++s) {
        ts += 20;
        recv += 20;
        a.RecvPutRtpInfo(s, 100, ts, recv);
    }
    EXPECT_EQ(a.NewestDelay(), 0);
    EXPECT_EQ(a.GetJitterTrend_PID(), 0);
    EXPECT_EQ(a.CalJitterChangedValue(), 30);
    for (uint16_t s = 40; s < 160; ++s) {
        ts += 20;
        recv += 500;  // 480 ms later than the timestamps say, every packet
        a.RecvPutRtpInfo(s, 100, ts, recv);
    }
    EXPECT_GT(a.NewestDelay(), 400);
    EXPECT_GT(a.GetJitterTrend_PID(), 0);
    EXPECT_LE(a.GetJitterTrend_PID(), 500);
    EXPECT_LT(a.CalJitterChangedValue(), -10);
    EXPECT_TRUE(a.JitterRising());
}

}  // namespace
