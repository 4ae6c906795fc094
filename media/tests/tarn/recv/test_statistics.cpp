/*
 * Drives the receive-side loss, jitter and rate accounting with made-up packets and checks the
 * figures it reports. A packet here is a header with a 16-bit number, a send time and an arrival
 * time, so skipping a number makes a gap and a late send time makes a retransmission.
 * NetStatistics is fed through In(), NetAnalysis mostly through the fixture's Trace(), which also
 * makes the periodic ProcessEvent calls. Time comes in as an argument or through a settable
 * function, so the tests never sleep and the results hang on the order of the calls.
 */
#include <gtest/gtest.h>

#include <vector>

#include "recv_fixture.h"
#include "statistics/net_analysis.h"
#include "statistics/net_statistics.h"
#include "tarn_test_util.h"

using tarn::NetAnalysis;
using tarn::NetStatistics;
using tarn::SeqType;
using tarntest::Header;
using tarntest::Seq16;

namespace {

// Returns the flag that IncomingPacket sets through its last argument, which tells a
// retransmission from a first transmission. Note the order: send time comes before arrival here,
// while IncomingPacket takes the arrival first.
bool In(NetStatistics& st, uint16_t seq, uint32_t send, uint32_t arrival)
{
    bool re = false;
    st.IncomingPacket(arrival, Header(Seq16(seq), send), re);
    return re;
}

TEST(TARN_SUITE(TarnNetStatistics), GapsLateFirstTransmissionsAndRetransmissions)
{
    NetStatistics st(tarn::TarnPacketId{});
    EXPECT_FALSE(In(st, 1, 1000, 1000));
    EXPECT_FALSE(In(st, 2, 1020, 1020));
    // Jumping from 2 to 5 enters 3 and 4 in the lost map, hence the two counts of 2.
    EXPECT_FALSE(In(st, 5, 1080, 1080));
    EXPECT_EQ(st.GetPeriodLostCount(), 2u);
    EXPECT_EQ(st.GetLostMapSize(), 2u);
    // 3 was sent before 5: a late first transmission, not a loss.
    EXPECT_FALSE(In(st, 3, 1030, 1090));
    EXPECT_EQ(st.GetPeriodLostCount(), 1u);
    bool re = false;
    EXPECT_FALSE(st.FindLost(Seq16(3), re));
    // 4 sent after 5: a retransmission; its entry stays, flagged.
    EXPECT_TRUE(In(st, 4, 1100, 1100));
    ASSERT_TRUE(st.FindLost(Seq16(4), re));
    EXPECT_TRUE(re);
    EXPECT_EQ(st.GetPeriodLostCount(), 1u);
}

TEST(TARN_SUITE(TarnNetStatistics), NackFilter)
{
    NetStatistics st(tarn::TarnPacketId{});
    uint64_t now = 0;
    // The lambda holds `now` by reference, so each later assignment to it moves the clock of this
    // object, and of `j` below.
    st.SetNowFunction([&now] { return now; });
    EXPECT_TRUE(st.GetNackSeqNum({Seq16(9)}).empty()) << "empty lost map";
    In(st, 1, 1000, 1000);
    In(st, 2, 1020, 1020);
    In(st, 5, 1080, 1080);  // gap found at arrival 1020
    now = 1020;
    EXPECT_EQ(st.GetNackSeqNum({Seq16(3), Seq16(7)}).size(), 1u) << "3 is not yet 1 ms old; 7 is unknown";
    // The entry for 3 is dated 1020, so at 1021 it is 1 ms old and may be asked for.
    now = 1021;
    EXPECT_EQ(st.GetNackSeqNum({Seq16(3)}).size(), 1u);

    // With an out-of-order packet in the last 5 s, numbers wait for the jitter.
    NetStatistics j(tarn::TarnPacketId{});
    j.SetNowFunction([&now] { return now; });
    uint32_t arrival = 10000;
    for (uint16_t s = 1; s < 200; ++s) {
        // Each pair of steps adds 50 ms, the same as two send intervals, so arrivals keep pace
        // with sending while single packets swing 20 ms either way. That swing gives a jitter
        // above 0.
        arrival += (s % 2) ? 5 : 45;  // sent every 25 ms, arriving unevenly
        In(j, s, 10000 + 25u * s, arrival);
    }
    In(j, 202, 10000 + 25u * 202, arrival + 25);  // 200, 201 missing; gap found at `arrival`
    In(j, 199, 10000 + 25u * 199, arrival + 30);  // out of order (a copy of an earlier one)
    uint32_t jitter = j.GetCurrentJitter();
    ASSERT_GT(jitter, 0u);
    // The wait is the jitter, but at most 300 ms. It runs from `arrival`, and the number is still
    // held at exactly `arrival + wait` and passes 1 ms later.
    uint32_t wait = std::min<uint32_t>(jitter, 300);
    now = arrival + wait;
    EXPECT_TRUE(j.GetNackSeqNum({Seq16(200)}).empty());
    EXPECT_EQ(j.GetCurrentJitter(), jitter) << "a query leaves the estimate alone";
    now = arrival + wait + 1;
    EXPECT_EQ(j.GetNackSeqNum({Seq16(200)}).size(), 1u);
    // The clock goes back to a time at which 200 would still be held, which shows that the release
    // is remembered and not worked out again.
    now = arrival;
    EXPECT_EQ(j.GetNackSeqNum({Seq16(200)}).size(), 1u) << "asked once, passed every time";
}

TEST(TARN_SUITE(TarnNetStatistics), JitterIsCapped)
{
    NetStatistics st(tarn::TarnPacketId{});
    uint32_t arrival = 1000;
    for (uint16_t s = 1; s < 40; ++s) {
        // Packets are sent 20 ms apart but arrive 20 or 20000 ms apart, so the deviation is 0 or
        // 19980 ms, about 9990 on average. That is far beyond the 5000 ms cap.
        arrival += (s % 2) ? 20 : 20000;
        In(st, s, 1000 + 20u * s, arrival);
    }
    EXPECT_EQ(st.GetCurrentJitter(), 5000u);
}

TEST(TARN_SUITE(TarnNetStatistics), UpdateTimingAndLossRate)
{
    NetStatistics st(tarn::TarnPacketId{});
    uint32_t t = 1000;
    In(st, 1, t, t);
    EXPECT_FALSE(st.IsNeedUpdate(t + 500));
    // Numbers 10 and 20 are skipped, so with packet 1 this period receives 24 packets and ends at
    // t = 1500.
    for (uint16_t s = 2; s <= 26; ++s) {
        t += 20;
        if (s % 10 != 0) {
            In(st, s, t, t);
        }
    }
    // 501 ms after the first packet the update is due, whereas 500 ms was not enough. The next
    // period is then counted from 1501, the time given here.
    EXPECT_TRUE(st.IsNeedUpdate(1000 + 501));
    st.UpdateNetStatistics();
    // The next period has fewer than half the packets: it waits for 1001 ms.
    t += 20;
    In(st, 27, t, t);
    EXPECT_FALSE(st.IsNeedUpdate(1501 + 501));
    EXPECT_TRUE(st.IsNeedUpdate(1501 + 1001));

    // A long steady trace with every tenth packet lost.
    NetStatistics loss(tarn::TarnPacketId{});
    t = 1000;
    uint64_t nextUpdate = t;
    for (uint32_t i = 1; i <= 500; ++i) {
        t += 20;
        if (i % 10 != 0) {
            In(loss, static_cast<uint16_t>(i), t, t);
        }
        // The first packet is at 1020, so an update runs at once and then after every fifth
        // number, 100 ms apart.
        if (t >= nextUpdate) {
            loss.ProcessEvent(t);
            nextUpdate = t + 100;
        }
    }
    EXPECT_GE(loss.GetLostRateValue(), 8u);
    EXPECT_LE(loss.GetLostRateValue(), 12u);
    EXPECT_EQ(loss.GetCurrentJitter(), 0u);
    // 1000-byte packets, 45 per second: 360 kbit/s received.
    EXPECT_NEAR(loss.GetCurBitrateValue(), 360u, 30u);
    // Fifty numbers a second are sent and 45 arrive, so a send rate that counts the lost ones must
    // lie above the received rate.
    EXPECT_GT(loss.GetSendBRValue(), loss.GetCurBitrateValue());
}

// ---- stream network analysis ----

class TARN_SUITE(TarnNetAnalysis) : public ::testing::Test {
protected:
    // Packets every 20 ms from `first` for `count` numbers, skipping those
    // for which drop(i) is true; RTCP updates run every 100 ms.
    template <class Drop>
    void Trace(NetAnalysis& a, uint32_t first, uint32_t count, Drop drop)
    {
        // The clock advances for dropped numbers too, so a loss leaves a hole in time as well as
        // in the numbering. Send and arrival time are equal. drop() gets the index within this
        // call, not the sequence number, and the cast lets the numbers wrap past 65535.
        for (uint32_t i = 0; i < count; ++i) {
            t += 20;
            if (!drop(i)) {
                bool re = false;
                a.IncomingPacket(t, Header(Seq16(static_cast<uint16_t>(first + i)), t), re);
            }
            if (i % 5 == 0) {
                a.ProcessEvent(t);
            }
        }
    }
    // Kept in the fixture so that several Trace() calls in one test continue on one timeline.
    uint32_t t = 1000;
};

TEST_F(TARN_SUITE(TarnNetAnalysis), ReportBlockValues)
{
    NetAnalysis a(tarn::TarnPacketId{}, 0);
    // Gives the update interval its starting point, so the first report block is due more than
    // 1000 ms after the trace begins.
    a.SetLastRtcpUpdateTime(t);
    Trace(a, 65000, 800, [](uint32_t i) { return i % 10 == 5; });
    uint8_t fraction = 0;
    uint32_t cumulative = 0;
    uint32_t ext = 0;
    uint32_t jitter = 0;
    a.GetRtcpStatistics(fraction, cumulative, ext, jitter);
    EXPECT_GE(a.GetLossPercentage(), 8u);
    EXPECT_LE(a.GetLossPercentage(), 13u);
    // The fraction is the whole percentage scaled to 255: 10 percent gives 2550 / 100 = 25.
    EXPECT_EQ(fraction, a.GetLossPercentage() * 255 / 100);
    EXPECT_GT(cumulative, 0u);
    // 65000 + 799 crosses the wrap once.
    EXPECT_EQ(a.GetWrapCount(), 1u);
    // The last number is 65799, which is 65536 + 263. The report keeps the highest number as of
    // its last update, so it may trail the end of the trace.
    EXPECT_GE(ext, 65536u + 160u);
    EXPECT_LE(ext, 65536u + 263u);

    // Within 1000 ms of the last update nothing changes.
    uint32_t cumBefore = cumulative;
    uint32_t extBefore = ext;
    bool re = false;
    a.IncomingPacket(t + 1, Header(Seq16(264), t + 1), re);
    a.ProcessEvent(t + 1);
    a.GetRtcpStatistics(fraction, cumulative, ext, jitter);
    EXPECT_EQ(cumulative, cumBefore);
    EXPECT_EQ(ext, extBefore);
}

TEST_F(TARN_SUITE(TarnNetAnalysis), InOrderRuleAcrossTheWrap)
{
    NetAnalysis a(tarn::TarnPacketId{}, 0);
    a.SetLastRtcpUpdateTime(t);
    Trace(a, 65500, 36, [](uint32_t) { return false; });  // 65500 … 65535
    Trace(a, 2, 1, [](uint32_t) { return false; });
    // Numbers 0 and 1 never arrive, so the wrap has to be seen from the step 65535 to 2.
    EXPECT_EQ(a.GetWrapCount(), 1u);
    Trace(a, 65534, 1, [](uint32_t) { return false; });  // late, from before the wrap
    Trace(a, 3, 60, [](uint32_t) { return false; });
    EXPECT_EQ(a.GetWrapCount(), 1u);
    // More than 1000 ms after the last packet, so the report block is brought up to the final
    // number, 62.
    a.ProcessEvent(t + 1001);
    uint8_t fraction = 0;
    uint32_t cumulative = 0;
    uint32_t ext = 0;
    uint32_t jitter = 0;
    a.GetRtcpStatistics(fraction, cumulative, ext, jitter);
    EXPECT_EQ(ext, 65536u + 62u);

    tarn::TarnReceiveStatistic stat;
    EXPECT_EQ(a.GetRecvStatistics(stat), 0);
    // 36 + 1 + 1 + 60 packets; the second copy of 65534 is counted as well. Each has 1000 bytes,
    // or 8000 bits.
    EXPECT_EQ(stat.recvPackets, 98u);
    EXPECT_EQ(stat.recvBits, 98u * 8000u);
}

TEST_F(TARN_SUITE(TarnNetAnalysis), ArrivalGaps)
{
    NetAnalysis a(tarn::TarnPacketId{}, 0);
    a.RecvPacket(1000);
    a.RecvPacket(1150);
    a.RecvPacket(1400);
    a.RecvPacket(1800);
    tarn::TarnReceiveStatistic stat;
    a.GetRecvStatistics(stat);
    // The spacings are 150, 250 and 400 ms. The first is too short to count, and the other two add
    // up to 650 ms. Reading the statistics starts the count again from 0.
    EXPECT_EQ(stat.recvGapCount, 2u);
    EXPECT_EQ(stat.recvGapTime, 650u);
    a.GetRecvStatistics(stat);
    EXPECT_EQ(stat.recvGapCount, 0u);
}

TEST_F(TARN_SUITE(TarnNetAnalysis), AudioRunHistograms)
{
    NetAnalysis a(tarn::TarnPacketId{}, tarn::NetAnalysis::kAudioStream);
    tarn::AudioNetInfo info;
    EXPECT_EQ(a.GetAudioNetInfo(info), tarn::kAudioNetInfoNone);
    Trace(a, 100, 50, [](uint32_t i) { return i >= 20 && i <= 24; });
    ASSERT_EQ(a.GetAudioNetInfo(info), tarn::kAudioNetInfoShort);
    // The five lost numbers form one run in item 4, 5 x 20 ms = 100. The received runs of 20 and
    // 25 both fall in item 19, which takes the longer runs too: 45 x 20 ms = 900.
    EXPECT_EQ(info.items[4].count, 1u);
    EXPECT_EQ(info.items[4].value, 100u);
    EXPECT_EQ(info.items[19].count, 2u);
    EXPECT_EQ(info.items[19].value, 900u);
    EXPECT_EQ(a.GetAudioNetInfo(info), tarn::kAudioNetInfoNone) << "a short record goes out once";

    // Nineteen more full blocks complete the long-term record.
    Trace(a, 150, 19 * 50, [](uint32_t) { return false; });
    // The long record is handed out four times and goes ahead of the waiting short one. Its 21
    // runs are the 2 of the first block plus one for each of the 19 full blocks.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(a.GetAudioNetInfo(info), tarn::kAudioNetInfoLong) << i;
        EXPECT_EQ(info.items[19].count, 21u);
    }
    EXPECT_EQ(a.GetAudioNetInfo(info), tarn::kAudioNetInfoShort);
    EXPECT_EQ(info.items[19].count, 1u);
    EXPECT_EQ(info.items[19].value, 1000u);
    NetAnalysis video(tarn::TarnPacketId{}, 0);
    EXPECT_EQ(video.GetAudioNetInfo(info), tarn::kAudioNetInfoNone);
}

}  // namespace
