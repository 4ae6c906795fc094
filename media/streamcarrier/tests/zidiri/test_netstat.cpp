// Network statistics and loss bursts of the engine's RTP session.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "zidiri/ZNA_NetStat.h"
#include "zidiri_test_util.h"

using zidiritest::LogCapture;

namespace {

// Feeds hand-built RTP headers and frame states into the statistics functions and compares the
// resulting counters with values worked out by hand. The fixture tests share one zeroed state that
// builds up from packet to packet, so each expected value depends on everything fed before it in
// that test. Reading an interval result closes that interval, which makes the order of reads part
// of the test as well.
class NetStatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the frequency is set, because clearing afterwards would wipe the clock
        // rate.
        memset(&st, 0, sizeof(st));
        ZNA_NetStat_SetFrequency(&st, 8000);
    }
    // One received packet: sequence number, RTP timestamp, arrival ms.
    void Recv(uint16_t seq, uint32_t ts, uint32_t arrival, uint32_t ssrc = 0x1234)
    {
        memset(pkt.get(), 0, sizeof(_ZNA_RTPPACKET_STRU));
        uint8_t* h = pkt->aucData;
        h[0] = 0x80;
        h[1] = 0;
        h[2] = static_cast<uint8_t>(seq >> 8);
        h[3] = static_cast<uint8_t>(seq);
        for (int i = 0; i < 4; ++i) {
            h[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
            h[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        }
        // 12 header bytes plus 160 payload bytes, one for each sample of a 20 ms packet.
        pkt->ulPacketLen = 172;
        pkt->ulTime = arrival;
        ZNA_NetStat_Update_Statistics(&st, pkt.get());
    }
    // Packets every 20 ms (160 samples at 8 kHz) from seq on.
    void RecvOnTime(uint16_t seq, int count)
    {
        // Timestamp and arrival both derive from the sequence number, so separate calls stay on
        // one timeline and a skipped number leaves a matching gap in time.
        for (int i = 0; i < count; ++i) {
            uint16_t s = static_cast<uint16_t>(seq + i);
            Recv(s, 160u * s, 20u * s + 5000);
        }
    }
    ZNA_NETSTAT_STRU st;
    std::unique_ptr<_ZNA_RTPPACKET_STRU> pkt{new _ZNA_RTPPACKET_STRU};
};

TEST_F(NetStatTest, WrapWithoutLossAndZeroIsAValue)
{
    Recv(65534, 100, 1000);
    Recv(65535, 260, 1020);
    Recv(0, 420, 1040);
    Recv(1, 580, 1060);
    EXPECT_EQ(1u, st.ulRollingCount);
    EXPECT_EQ(0u, st.ulLostPkts);
    EXPECT_EQ(1, st.usBiggestSN);
    EXPECT_EQ(4u, st.ulRecvPkts);

    // A stream that starts at sequence number 0 and timestamp 0 counts from there.
    Recv(0, 0, 2000, 0x99);
    Recv(1, 160, 2020, 0x99);
    Recv(3, 480, 2060, 0x99);
    EXPECT_EQ(3u, st.ulRecvPkts);
    EXPECT_EQ(1u, st.ulLostPkts);
    EXPECT_EQ(0, st.usOrginSn);
}

TEST_F(NetStatTest, GapClassesAndLatePackets)
{
    Recv(10, 1600, 1000);
    Recv(11, 1760, 1020);
    Recv(14, 2240, 1080);
    // The class index is the number missing less one: 12 and 13 are missing, so class 1.
    EXPECT_EQ(1u, st.aulRecvGap[1]);
    EXPECT_EQ(2u, st.ulLostPkts);
    EXPECT_EQ(2u, st.ulMaxLostRun);
    // Packet 12 fills its hole, which takes the loss from 2 to 1, and is counted as late in class
    // 10.
    Recv(12, 1920, 1090);
    EXPECT_EQ(1u, st.aulRecvGap[10]);
    EXPECT_EQ(1u, st.ulLostPkts);

    // A late packet across the wrap is only classified.
    memset(&st, 0, sizeof(st));
    Recv(65530, 0, 900);
    Recv(5, 160 * 11, 1000);
    ZNA_NETSTAT_STRU before = st;
    Recv(65530, 0, 1010);
    EXPECT_EQ(before.aulRecvGap[10] + 1, st.aulRecvGap[10]);
    EXPECT_EQ(before.ulRecvPkts, st.ulRecvPkts);
    EXPECT_EQ(before.ulLostPkts, st.ulLostPkts);
    EXPECT_EQ(before.usLastSn, st.usLastSn);

    // A gap of 12 or more goes to the last class and sets the marker.
    Recv(20, 160 * 26, 1300);
    EXPECT_EQ(11u, st.ulBigGapMarker);
}

TEST_F(NetStatTest, JitterOnTimeLateAndIgnoredSteps)
{
    RecvOnTime(1, 10);
    EXPECT_FLOAT_EQ(0.0f, st.fJitter);
    // 40 ms late against a jitter of 0 adds one sixteenth of the change: 40 / 16 = 2.5 ms.
    Recv(11, 160 * 11, 20 * 11 + 5000 + 40);
    EXPECT_FLOAT_EQ(2.5f, st.fJitter);

    LogCapture log;
    float j = st.fJitter;
    Recv(12, 160 * 12 + 8000 * 10, 20 * 12 + 5000 + 40);  // a 10 s timestamp step
    EXPECT_FLOAT_EQ(j, st.fJitter);
    EXPECT_TRUE(log.Contains("TIP: big jitter"));
}

TEST_F(NetStatTest, IntervalFractions)
{
    ZNA_NETSTAT_RESULT_STRU r;
    ZNA_NetStat_GetStatistics(&st, &r, 1);
    EXPECT_EQ(0u, r.ulFractionLost);  // nothing heard yet
    RecvOnTime(1, 4);
    Recv(6, 960, 5120);  // 5 lost
    ZNA_NetStat_GetStatistics(&st, &r, 1);
    // Five received and one lost make six expected: 256 / 6 truncates to 42.
    EXPECT_EQ(1u * 256 / 6, r.ulFractionLost);
    EXPECT_EQ(1u * 256 / 6, r.ulCumFractionLost);
    ZNA_NetStat_GetStatistics(&st, &r, 1);
    // Unlike the first read, the stream has been heard before, so silence counts as total loss.
    EXPECT_EQ(256u, r.ulFractionLost);  // a silent interval
    EXPECT_EQ(256u, r.ulMaxFractionLost);
    ZNA_NetStat_GetStatistics(&st, &r, 0);
    EXPECT_EQ(256u, r.ulFractionLost);
}

TEST(NetStatBurst, BurstsWindowAndLoneLosses)
{
    ZNA_NETSTAT_STRU st;
    memset(&st, 0, sizeof(st));
    _ZNA_ZIDIRI_STATISTICS_STRU out;
    auto feed = [&](int status, int n) {
        for (int i = 0; i < n; ++i) {
            ZNA_Netstat_SetJbRxPacketStatus(&st, status);
        }
    };
    feed(0, 5);
    feed(1, 1);  // lone lost frame
    feed(0, 20);
    memset(&out, 0, sizeof(out));
    ZNA_Netstat_GetBurstResult(&st, &out);
    EXPECT_EQ(0u, out.ulBstLosCnt);
    EXPECT_EQ(0u, out.ulBstPktLos);

    feed(1, 3);
    feed(0, 16);
    ZNA_Netstat_GetBurstResult(&st, &out);
    EXPECT_EQ(3u, out.ulBstPktLos);
    EXPECT_EQ(1u, out.ulBstLosCnt);
    // 3 lost in a span of 3 gives 256, which does not fit the byte and is capped at 255.
    EXPECT_EQ(255, out.ucBstLosRate);

    // Lost, good, lost: one burst of span 3 with 2 lost frames.
    feed(1, 1);
    feed(0, 1);
    feed(1, 1);
    feed(0, 16);
    ZNA_Netstat_GetBurstResult(&st, &out);
    EXPECT_EQ(5u, out.ulBstPktLos);
    EXPECT_EQ(2u, out.ulBstLosCnt);
    // Both bursts together: 3 + 2 lost over spans of 3 + 3, so 1280 / 6 = 213.
    EXPECT_EQ(5 * 256 / 6, out.ucBstLosRate);

    feed(0, 250);  // both bursts leave the window
    ZNA_Netstat_GetBurstResult(&st, &out);
    EXPECT_EQ(0u, out.ulBstLosCnt);
    EXPECT_EQ(0, out.ucBstLosRate);
}

TEST_F(NetStatTest, NetBurstFromSequenceGaps)
{
    RecvOnTime(1, 5);
    // Packet 9 reveals the loss, and the 16 after it let the burst end.
    RecvOnTime(9, 17);  // 6, 7, 8 lost, then 17 received
    _ZNA_ZIDIRI_STATISTICS_STRU out;
    memset(&out, 0, sizeof(out));
    ZNA_Netstat_GetBurstResult(&st, &out);
    EXPECT_EQ(3u, out.ulNetBstPktLos);
    EXPECT_EQ(1u, out.ulNetBstLosCnt);
    EXPECT_EQ(255, out.ucNetBstLosRate);
}

TEST_F(NetStatTest, SendCountersAndOutputClasses)
{
    LogCapture log;
    _ZNA_RTPPACKET_STRU& p = *pkt;
    memset(&p, 0, sizeof(p));
    // The last SSRC byte, making the SSRC 7 where the cleared state holds 0.
    p.aucData[11] = 7;
    p.ulPacketLen = 112;
    ZNA_NetStat_UpdateSendStatistics(&st, &p);
    ZNA_NetStat_UpdateSendStatistics(&st, &p);
    EXPECT_EQ(2u, st.ulSentPkts);
    // Octets exclude the 12-byte header: 2 * (112 - 12) = 200.
    EXPECT_EQ(200u, st.ulSentOctets);
    ZNA_Netstat_ResetSendStatistics(&st);
    ZNA_NetStat_UpdateSendStatistics(&st, &p);
    EXPECT_EQ(1u, st.ulSentPkts);
    EXPECT_TRUE(log.Contains("send SSRC change , clear send statistics"));

    // Makes 100 the starting point; measured from the zeroed state it would add a second entry to
    // class 9.
    st.ucFirstOutput = 1;
    for (uint16_t s : {100, 101, 103, 120, 119, 121}) {
        ZNA_Netstat_ZidIRIUpdateLossPacketInfo(&st, s);
    }
    // The late 119 becomes the new reference, so 121 counts as one missing although 120 was
    // already output.
    EXPECT_EQ(2u, st.aulOutGap[0]);   // 101 -> 103 and 119 -> 121: one missing
    EXPECT_EQ(1u, st.aulOutGap[9]);   // 103 -> 120: ten or more
    EXPECT_EQ(1u, st.aulOutGap[10]);  // 119 late

    // Differences wrap and are signed: 1 - 65535 is 2 modulo 65536.
    EXPECT_EQ(2, ZNA_Netstat_SeqNumberDif(1, 65535));
    EXPECT_EQ(-2, ZNA_Netstat_SeqNumberDif(65535, 1));
    EXPECT_EQ(-5, ZNA_Netstat_TimestampDif(0, 5));
}

}  // namespace
