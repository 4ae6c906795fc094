// Measurement packet layouts, the header check, the wrap rules, the time
// synchronisation and the outlier filter.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <iterator>

#include "measurement_test_support.h"

using namespace mtest;

namespace {

TEST(MeasurementCheckSum, SumsTheFirstHalfOfTheBytes)
{
    uint8_t smp[28] = {0xFF, 0xAB, 0x07, 0x01};
    for (int i = 4; i < 14; ++i) {
        smp[i] = 56;  // bytes 0-13 sum to 0x3E2
    }
    smp[20] = 0xEE;  // outside the covered half
    // The low byte of the sum is inverted: 0x3E2 gives 0xE2, whose complement is 0x1D.
    EXPECT_EQ(GetCheckSum(smp, 28), 0x1D);

    uint8_t etp[24] = {0xFF, 0xAC, 0x06, 0x01};
    EXPECT_EQ(GetCheckSum(etp, 24), 0x4D);

    // An odd length rounds the half up: 5 bytes cover the first 3, whose sum is 6, and the two
    // values of 100 do not count. Length 0 and a null pointer give 0.
    const uint8_t five[] = {1, 2, 3, 100, 100};
    EXPECT_EQ(GetCheckSum(five, 5), static_cast<uint8_t>(~6));
    EXPECT_EQ(GetCheckSum(five, 1), static_cast<uint8_t>(~1));
    EXPECT_EQ(GetCheckSum(five, 0), 0);
    EXPECT_EQ(GetCheckSum(nullptr, 5), 0);
}

TEST(MeasurementFormats, SmpHeaderByteForByte)
{
    VirtualTimers timers;
    MeasurementConfigs cfg = OnConfig(1, 100, 1, 2);
    cfg.enableQln = 1;
    MeasurementSendManage sender(0x0102030405060708LL, 77, TRANSPORT_STREAM_VIDEO, "", cfg, nullptr, nullptr, {});
    SmpHeader h{};
    ASSERT_EQ(sender.Sampling(1000, h), 0u);
    uint32_t now = measurement::Now100Us();
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    // The third byte is the header length in 32-bit words, 7 for 28 bytes. The 64-bit id follows
    // from byte 4, highest byte first.
    const uint8_t head[] = {0xFF, 0xAB, 7, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 0};
    for (size_t i = 0; i < sizeof(head); ++i) {
        EXPECT_EQ(b[i], head[i]) << "byte " << i;
    }
    // The checksum covers bytes 0 to 13, so its own place at byte 15 does not disturb it and it
    // can be recomputed over the finished header.
    EXPECT_EQ(b[15], GetCheckSum(b, 28));
    EXPECT_EQ(measurement::GetBe32(b + 16), now);
    // The send time is written twice, so a relay can overwrite this copy and leave the one at byte
    // 16 as the sender set it.
    EXPECT_EQ(measurement::GetBe32(b + 20), now);
    EXPECT_EQ(measurement::GetBe32(b + 24), 0u);
}

TEST(MeasurementFormats, EtpReportByteForByte)
{
    VirtualTimers timers;
    MeasurementConfigs cfg = OnConfig(1, 100, 1, 2, 1);
    std::vector<ETPDataInfo> pushed;
    // The send manager fetches these through its callback; the four times must appear unchanged
    // from byte 52 on.
    TimeSyncInfo sync{10, 20, 30, 40, 0};
    EtpSendManage etp(
        0x0A0B0C0D01020304LL, 0xCAFEBABE, "00112233-4455-6677-8899-aabbccddeeff", cfg,
        [&](const ETPDataInfo& i) { pushed.push_back(i); }, [&] { return sync; }, {});
    ETPMeanDelay s;
    s.ssrc = 0xCAFEBABE;
    s.loss = 9;
    s.processTime[0] = 11;
    s.processTime[4] = 55;
    s.micScore = 40;
    s.connBandwidth = 1000;
    s.expectedBandwidth = 2000;
    s.sendBandwidth = 3000;
    s.arrivalTime = measurement::NowSystemMs();
    etp.SetEtpEncData(s);
    etp.DealTimer();
    ASSERT_EQ(pushed.size(), 1u);
    const uint8_t* p = pushed[0].data;
    const uint8_t head[] = {0xFF, 0xAC, 6, 1, 0x0A, 0x0B, 0x0C, 0x0D, 1, 2, 3, 4, 0xCA, 0xFE, 0xBA, 0xBE,
                            0, 2, 0, 0, 0, 1, 0};
    for (size_t i = 0; i < sizeof(head); ++i) {
        EXPECT_EQ(p[i], head[i]) << "byte " << i;
    }
    EXPECT_EQ(p[23], GetCheckSum(p, 24));
    // Joiner chunk: 26 words, its four blocks back to back up to byte 127.
    EXPECT_EQ(p[24], 0);
    EXPECT_EQ(p[25], 26);
    EXPECT_EQ(measurement::GetBe16(p + 26), 1);
    EXPECT_EQ(measurement::GetBe32(p + 28), measurement::Now100Us());
    // Each block opens with a type byte and its length in words, counting these bytes too: 32 + 4
    // x 9 = 68, 68 + 4 x 8 = 100, 100 + 4 x 4 = 116, 116 + 4 x 3 = 128. A block that changes size
    // moves those after it and changes the chunk's own length of 26 words.
    EXPECT_EQ(p[32], 0x40);
    EXPECT_EQ(p[33], 9);
    EXPECT_EQ(p[36], 0x00);
    EXPECT_EQ(p[51], 0xFF);
    EXPECT_EQ(measurement::GetBe32(p + 52), 10u);
    EXPECT_EQ(measurement::GetBe32(p + 64), 40u);
    EXPECT_EQ(p[68], 0x41);
    EXPECT_EQ(p[69], 8);
    EXPECT_EQ(p[70], 9);
    EXPECT_EQ(p[71], 1);
    EXPECT_EQ(measurement::GetBe32(p + 88), 1000u);
    EXPECT_EQ(measurement::GetBe32(p + 96), 3000u);
    EXPECT_EQ(p[100], 0x64);
    EXPECT_EQ(p[101], 4);
    EXPECT_EQ(measurement::GetBe16(p + 104), 11);
    EXPECT_EQ(measurement::GetBe16(p + 112), 55);
    EXPECT_EQ(p[116], 0x65);
    EXPECT_EQ(p[117], 3);
    EXPECT_EQ(p[120], 40);
    EXPECT_EQ(p[121], 0xEC);
    EXPECT_EQ(116 + 4 * p[117], 128);
}

TEST(MeasurementFormats, TimeSyncRequestAndAnswer)
{
    VirtualTimers timers;
    std::vector<Bytes> fromA, fromB;
    // The two sides are joined by hand: each keeps what it sends and the test passes the bytes on,
    // so the clock steps in between set the travel time, here 3 ms or 30 units each way.
    MeasurementTimeSync a([&](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
        fromA.emplace_back(d, d + n);
        return true;
    }, {});
    MeasurementTimeSync b([&](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
        fromB.emplace_back(d, d + n);
        return true;
    }, {});
    a.Start();
    b.Start();
    a.TimerProc();  // no stream yet
    EXPECT_TRUE(fromA.empty());
    a.SetStreamInfo(0x11223344, 0x0102030405060708LL);
    a.TimerProc();
    a.TimerProc();
    ASSERT_EQ(fromA.size(), 2u);
    const Bytes& req = fromA[1];
    ASSERT_EQ(req.size(), 24u);
    const uint8_t head[] = {0xFF, 0xEF, 6, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x22, 0x33, 0x44};
    for (size_t i = 0; i < sizeof(head); ++i) {
        EXPECT_EQ(req[i], head[i]) << "byte " << i;
    }
    EXPECT_EQ(measurement::GetBe32(&req[16]), measurement::Now100Us());
    EXPECT_EQ(measurement::GetBe16(&req[20]), 1);  // the second request
    EXPECT_EQ(req[22], 0);

    timers.clock.AdvanceMs(3);
    b.RecvData(req.data(), static_cast<unsigned>(req.size()));
    ASSERT_EQ(fromB.size(), 1u);
    const Bytes& ack = fromB[0];
    ASSERT_EQ(ack.size(), 32u);
    EXPECT_EQ(ack[0], 0xFF);
    EXPECT_EQ(ack[1], 0xFE);
    EXPECT_EQ(ack[2], 8);
    // This range carries the requester's own send time back to it, which it then reports as t0.
    EXPECT_TRUE(std::equal(req.begin() + 4, req.begin() + 20, ack.begin() + 4));
    EXPECT_EQ(measurement::GetBe32(&ack[20]), measurement::Now100Us());
    EXPECT_EQ(measurement::GetBe32(&ack[24]), measurement::Now100Us());
    EXPECT_EQ(ack[28], req[20]);
    EXPECT_EQ(ack[29], req[21]);
    EXPECT_EQ(ack[30] | ack[31], 0);

    timers.clock.AdvanceMs(3);
    a.RecvData(ack.data(), 32);
    TimeSyncInfo last = a.GetLastTimeInfo();
    EXPECT_EQ(last.t0, measurement::GetBe32(&req[16]));
    EXPECT_EQ(last.t3, measurement::Now100Us());
    EXPECT_EQ(last.t3 - last.t0, 60u);
    // A short answer and anything while stopped are ignored.
    a.RecvData(ack.data(), 31);
    a.Stop();
    a.RecvData(ack.data(), 32);
    // The whole answer above had left a sample, so 0 also shows that stopping empties the list.
    EXPECT_EQ(a.SampleCountForTest(), 0u);
}

TEST(MeasurementWrap, OverTurnAndCalDelay)
{
    struct Case {
        unsigned start, end;
        long long delay;
    } cases[] = {
        {0xFFFFFFF0u, 0x10u, 32},
        {0x10u, 0xFFFFFFF0u, -32},
        {5, 7, 2},
        {7, 5, -2},
        {0, 0x80000000u, -2147483648LL},  // exactly 2^31 apart: the start is taken as wrapped
        {0x80000000u, 0, 2147483648LL},
        {0, 0x7FFFFFFFu, 2147483647LL},
    };
    for (const auto& c : cases) {
        // Distances under 2^31 are taken as they are. From 2^31 on, the smaller value counts as
        // wrapped and gets 2^32 added: 0x10 + 2^32 - 0xFFFFFFF0 = 32.
        EXPECT_EQ(CalDelay(c.start, c.end), c.delay) << std::hex << c.start << " -> " << c.end;
    }
    // Local minus remote, averaged over both directions: ((1000 - 6000) + (1030 - 6010)) / 2 =
    // -4990.
    EXPECT_EQ(GetRealTimeOffset(TimeSyncInfo{1000, 6000, 6010, 1030, 0}), -4990);
    // The remote clock's times wrapped past the local ones.
    EXPECT_EQ(GetRealTimeOffset(TimeSyncInfo{0xFFFFFF00u, 0x100u, 0x110u, 0xFFFFFF20u, 0}), -504);
    // The two t1 values are exactly 2^31 apart, the smallest distance that counts as a wrap; one
    // less, in the next line, does not.
    EXPECT_TRUE(IsOverTurn(TimeSyncInfo{0, 5, 0, 0, 0}, TimeSyncInfo{0, 0x80000005u, 0, 0, 0}));
    EXPECT_FALSE(IsOverTurn(TimeSyncInfo{0, 5, 0, 0, 0}, TimeSyncInfo{0, 0x80000004u, 0, 0, 0}));
}

// Hands the time sync an answer with the given times; t3 is read from the clock.
void Answer(MeasurementTimeSync& ts, uint32_t t0, uint32_t t1, uint32_t t2)
{
    uint8_t ack[32] = {0xFF, 0xFE, 8};
    measurement::PutBe32(ack + 16, t0);
    measurement::PutBe32(ack + 20, t1);
    measurement::PutBe32(ack + 24, t2);
    ts.RecvData(ack, sizeof(ack));
}

TEST(MeasurementTimeSyncList, KeepsSixtyAndEmptiesOnAJump)
{
    VirtualTimers timers;
    MeasurementTimeSync ts(nullptr, {});
    ts.Start();
    uint32_t now = measurement::Now100Us();
    for (uint32_t i = 0; i < 61; ++i) {
        Answer(ts, now - 10, 1000 + i, 1000 + i);
    }
    EXPECT_EQ(ts.SampleCountForTest(), 60u);
    TimeSyncInfo avg = ts.GetLastTimeInfo();
    // The mean of 1 to 60 is 30.5 and the fraction is dropped, so 1030 is expected.
    EXPECT_EQ(avg.t1, 1000u + (1 + 60) / 2);  // samples 1..60: the first was dropped
    EXPECT_EQ(avg.t0, now - 10);
    EXPECT_EQ(avg.t3, now);

    // More than 2^31 away from the t1 values held, so a mean across the jump would say nothing:
    // the old samples go and this one starts the list anew.
    Answer(ts, now - 10, 0x80001000u, 0x80001000u);
    EXPECT_EQ(ts.SampleCountForTest(), 1u);
    EXPECT_EQ(ts.GetLastTimeInfo().t1, 0x80001000u);
}

TEST(MeasurementGrubbsTable, MatchesTheTDistribution)
{
    // The rows below are the classic published ones; they differ from the exact
    // computation by up to 0.003, so every row is held to that and the rows below exactly.
    for (unsigned n = 3; n <= 100; ++n) {
        // The Grubbs critical value comes from the t distribution with n - 2 degrees of freedom,
        // taken one-sided at 0.05 / n. That needs at least one degree of freedom, so the rows
        // start at 3.
        boost::math::students_t dist(n - 2);
        double t = boost::math::quantile(boost::math::complement(dist, 0.05 / n));
        double g = (n - 1) / std::sqrt(static_cast<double>(n)) * std::sqrt(t * t / (n - 2 + t * t));
        EXPECT_NEAR(MeasurementGrubbs::GetGrubbs(n), g, 0.003) << "n=" << n;
    }
    const std::pair<unsigned, double> rows[] = {{3, 1.153},  {4, 1.463},  {5, 1.672},  {10, 2.176}, {20, 2.557},
                                                {30, 2.745}, {40, 2.866}, {50, 2.956}, {60, 3.025}, {100, 3.207}};
    for (const auto& r : rows) {
        EXPECT_DOUBLE_EQ(MeasurementGrubbs::GetGrubbs(r.first), r.second) << "n=" << r.first;
    }
}

std::list<TimeSyncInfo> Values(std::initializer_list<double> vs)
{
    std::list<TimeSyncInfo> out;
    for (double v : vs) {
        out.push_back(TimeSyncInfo{0, 0, 0, 0, v});
    }
    return out;
}

TEST(MeasurementGrubbsFilter, RemovesOutliersInOnePass)
{
    // Equal values have a spread of 0, so no distance can be measured in units of it and the list
    // must stay whole.
    auto same = Values({50, 50, 50, 50, 50});
    MeasurementGrubbs::GrubbsFilter(same);
    EXPECT_EQ(same.size(), 5u);

    // Two values are fewer than the table's first row, 3, and both stay however far apart they
    // are.
    auto two = Values({1, 1000});
    MeasurementGrubbs::GrubbsFilter(two);
    EXPECT_EQ(two.size(), 2u);

    // The mean is 590 and the standard deviation about 1550, so 5000 lies 2.85 deviations off,
    // past the 2.176 for ten values; the others lie near 0.3.
    std::list<TimeSyncInfo> spiky = Values({100, 101, 99, 100, 102, 98, 100, 101, 99, 5000});
    MeasurementGrubbs::GrubbsFilter(spiky);
    ASSERT_EQ(spiky.size(), 9u);
    for (const auto& s : spiky) {
        EXPECT_LT(s.value, 200);
    }
    // The sample deviation divides by n - 1: the mean is 5, the squares add up to 32, and 8 values
    // give 32 / 7.
    EXPECT_NEAR(MeasurementGrubbs::CalculationStandard(Values({2, 4, 4, 4, 5, 5, 7, 9})), std::sqrt(32.0 / 7), 1e-12);
}

TEST(MeasurementGrubbsFilter, LearnsTheThresholdAtTheThirtiethSample)
{
    sctest::LogCapture logs;
    std::list<TimeSyncInfo> list;
    double maxDiff = 0;
    for (int i = 0; i < 29; ++i) {
        list.push_back(TimeSyncInfo{0, 0, 0, 0, 100.0 + (i % 3)});
        MeasurementGrubbs::UpdateMaxDiff(list, maxDiff);
    }
    EXPECT_EQ(maxDiff, 0.0);
    list.push_back(TimeSyncInfo{0, 0, 0, 0, 2900});
    MeasurementGrubbs::UpdateMaxDiff(list, maxDiff);
    // The spike goes in the Grubbs pass; the threshold is 1.5 times the mean of the rest.
    EXPECT_NEAR(maxDiff, 1.5 * (29 * 100 + 10 * 1 + 9 * 2) / 29.0, 1e-9);
    // The spike is removed from the caller's own list, not from a copy.
    EXPECT_EQ(list.size(), 29u);
    EXPECT_EQ(logs.Count("maxDiff="), 1u);
    double learned = maxDiff;
    MeasurementGrubbs::UpdateMaxDiff(list, maxDiff);
    EXPECT_EQ(maxDiff, learned);
}

TEST(MeasurementNodeOffsets, NoiseRulesAndTrust)
{
    sctest::LogCapture logs;
    MeasurementInitParam param;
    EtpRecvManage recv(TRANSPORT_STREAM_AUDIO, param, OnConfig(), nullptr, {});
    struct Case {
        uint32_t t0, t3;
        bool kept;
    } cases[] = {
        {1000, 1000, false},  // round trip 0
        {1000, 4001, false},  // 3001 before the threshold is learned
        {1000, 4000, true},
        {1000, 900, true},    // negative round trip
    };
    size_t kept = 0;
    for (const auto& c : cases) {
        ETPCommonBlock b;
        b.t0 = c.t0;
        b.t1 = b.t2 = c.t0 + 5000;
        b.t3 = c.t3;
        recv.AddTimeOffset(b, 0);
        kept += c.kept ? 1 : 0;
    }
    // Each rejected sample leaves one log line. A round trip of 3000 is the largest one kept
    // before a threshold is learned.
    EXPECT_EQ(logs.Count("noise t0t3Diff="), std::size(cases) - kept);
    EXPECT_FALSE(recv.IsOffsetTrusted(0));
    // Offsets of the kept samples: (1000+4000-12000)/2 and (1000+900-12000)/2.
    EXPECT_EQ(recv.GetTimeOffset(0), (-3500 + -5050) / 2);
    EXPECT_EQ(recv.GetTimeOffset(1), 0);

    // A second node fills to 30 samples of round trip 100 and learns 150.
    for (int i = 0; i < 30; ++i) {
        ETPCommonBlock b;
        b.t0 = 2000;
        // With t1 = t2 = 2010 the offset is (2000 + 2100 - 4020) / 2 = 40.
        b.t1 = b.t2 = 2050 - 40;
        b.t3 = 2100;
        recv.AddTimeOffset(b, 1);
    }
    EXPECT_TRUE(recv.IsOffsetTrusted(1));
    EXPECT_EQ(recv.GetTimeOffset(1), 40);
    ETPCommonBlock late;
    late.t0 = 2000;
    // A round trip of 151 is just above the learned 1.5 x 100 = 150, so it is logged as noise,
    // although the limit used before learning would have let it pass.
    late.t3 = 2151;
    recv.AddTimeOffset(late, 1);
    EXPECT_EQ(logs.Count("index=1"), 1u);
}

}  // namespace
