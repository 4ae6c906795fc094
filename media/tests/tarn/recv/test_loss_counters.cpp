/*
 * Checks the counting side of reception: which numbers a redundancy stream reports as lost, what
 * rates and delays the counters yield, and how arrivals become an XR bitmap and a loss analysis.
 * Time is passed in as an argument or read from a replaced clock, so no test sleeps and the
 * expected values can be worked out by hand. Calls within a test build on one another, so moving
 * one shifts the results after it. The log checks count message text, so rewording a message
 * breaks them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recv_fixture.h"
#include "statistics/detect_loss.h"
#include "statistics/io_statistics.h"
#include "statistics/rtcp_process_xr.h"
#include "tarn_test_util.h"

using tarn::DetectLoss;
using tarn::SeqType;
using tarntest::Seq16;
using tarntest::Seq32;

namespace {

std::vector<uint64_t> Values(const std::vector<SeqType>& v)
{
    std::vector<uint64_t> out;
    for (const SeqType& s : v) {
        out.push_back(s.SeqNum());
    }
    return out;
}

// The carrier build's GetNackSeqNum takes no time, so now is dropped there. Its test calls
// GetNackSeqNum directly, which leaves this helper without a caller in that build and makes the
// attribute necessary.
[[maybe_unused]] std::vector<uint64_t> Due(DetectLoss& d, uint64_t now)
{
#if defined(TARN_BUILD_CARRIER)
    (void)now;
    return Values(d.GetNackSeqNum(SeqType()));
#else
    return Values(d.GetNackSeqNum(SeqType(), now));
#endif
}

// ---- loss detection of redundancy streams ----

TEST(TARN_SUITE(TarnDetectLoss), FirstPacketDetectionAndGaps)
{
    // The flag gates ordinary gaps too, not just those before the first packet: 6, 7 and 8 are
    // missing here and still leave no entry.
    DetectLoss off(tarn::TarnPacketId{}, 1);
    off.InputPacket(Seq16(5), 100);
    off.InputPacket(Seq16(9), 110);
    EXPECT_EQ(off.GetLostSnMapSize(), 0u) << "without detection nothing is tracked";

    DetectLoss d(tarn::TarnPacketId{}, 1);
    d.EnableFirstPktDet(true);
    d.InputPacket(Seq16(5), 100);
    // Counting starts at 1, so a first packet 5 leaves 1 … 4 missing.
    EXPECT_EQ(d.GetLostSnMapSize(), 4u);
    d.InputPacket(Seq16(10), 100);
    d.InputPacket(Seq16(14), 100);
    // 6 … 9 add four and 11 … 13 add three to the first four.
    EXPECT_EQ(d.GetLostSnMapSize(), 11u);
    d.InputPacket(Seq16(12), 120);  // late: erases its entry
    EXPECT_EQ(d.GetLostSnMapSize(), 10u);
}

#if !defined(TARN_BUILD_CARRIER)
TEST(TARN_SUITE(TarnDetectLoss), DueNumbersWaitAndRepeat)
{
    DetectLoss d(tarn::TarnPacketId{}, 1);
    d.EnableFirstPktDet(true);
    d.InputPacket(Seq16(1), 1000);
    d.InputPacket(Seq16(10), 1000);
    d.InputPacket(Seq16(14), 1000);
    // Only noted here; packet 15 follows 14 directly, so it opens no gap of its own and the list
    // below shows the clearing alone.
    d.SetClear2SeqNum(Seq16(10));
    d.InputPacket(Seq16(15), 1000);  // applies the clear point: 2 … 9 go
    EXPECT_EQ(Due(d, 1001), (std::vector<uint64_t>{11, 12, 13}));
    // Asking does not use the numbers up: the same question at the same time gives the same list.
    EXPECT_EQ(Due(d, 1001), (std::vector<uint64_t>{11, 12, 13}));

    DetectLoss w(tarn::TarnPacketId{}, 1);
    w.EnableFirstPktDet(true);
    w.InputPacket(Seq16(1), 1000);
    w.InputPacket(Seq16(3), 1000);
    // The jitter of 500 is capped at 300. Number 2 was found missing at 1000, and the wait must be
    // exceeded, not just reached: nothing at 1300, due at 1301.
    w.SetNetInfo(tarn::NetInfo{true, 500});
    EXPECT_TRUE(Due(w, 1300).empty()) << "out-of-order wait is min(jitter, 300)";
    EXPECT_EQ(Due(w, 1301), (std::vector<uint64_t>{2}));
}

TEST(TARN_SUITE(TarnDetectLoss), AtMostTwentyOneFromTheTop)
{
    DetectLoss d(tarn::TarnPacketId{}, 1);
    d.EnableFirstPktDet(true);
    d.InputPacket(Seq16(1), 0);
    d.InputPacket(Seq16(32), 0);  // 2 … 31 missing
    // 30 numbers are missing, but the limit counts down from the newest: 31 down to 11 makes 21.
    // The list itself still comes in ascending order.
    std::vector<uint64_t> due = Due(d, 10);
    ASSERT_EQ(due.size(), 21u);
    EXPECT_EQ(due.front(), 11u);
    EXPECT_EQ(due.back(), 31u);
}
#else
TEST(TARN_SUITE(TarnDetectLoss), DueNumbersAfterTheLastOutput)
{
    DetectLoss d(tarn::TarnPacketId{}, 1);
    d.EnableFirstPktDet(true);
    d.InputPacket(Seq16(1), 0);
    d.InputPacket(Seq16(10), 0);
    // With 5 as the last output, the missing 2 … 5 are no longer worth asking for, and only 6 … 9
    // remain.
    std::vector<uint64_t> due = Values(d.GetNackSeqNum(Seq16(5)));
    EXPECT_EQ(due, (std::vector<uint64_t>{6, 7, 8, 9}));
}
#endif

TEST(TARN_SUITE(TarnDetectLoss), ClearPointAcrossTheWrapAndLargeJumps)
{
    DetectLoss d(tarn::TarnPacketId{}, 1);
    d.EnableFirstPktDet(true);
    d.InputPacket(Seq16(1), 0);
    // Walk up to the wrap, clearing behind each step.
    for (uint16_t s : {20001, 40001, 60001, 65530}) {
        d.InputPacket(Seq16(s), 0);
        d.SetClear2SeqNum(Seq16(s));
    }
    d.InputPacket(Seq16(4), 0);  // 65531 … 65535, 0 … 3
    // Five numbers before the wrap and four after it; the clear point 65530 from the loop has
    // removed the older gaps.
    EXPECT_EQ(d.GetLostSnMapSize(), 9u);
    // The clear point itself is kept: 65531 … 65533 go, which takes the count from nine to six.
    d.SetClear2SeqNum(Seq16(65534));
    d.InputPacket(Seq16(5), 0);
    // Wrap-around order: 65534, 65535 and the fresh 0 … 3 after the wrap stay.
    EXPECT_EQ(d.GetLostSnMapSize(), 6u);

    tarntest::LogCapture log(tarn::kTraceError);
    DetectLoss big(tarn::TarnPacketId{}, 1);
    big.EnableFirstPktDet(true);
    big.InputPacket(Seq32(1), 0);
    // Without the limit this one packet would add 199999 entries; instead it logs an error and
    // adds none.
    big.InputPacket(Seq32(1 + 200000), 0);
    EXPECT_EQ(log.Count("seqInterval over 100000!!!!"), 1u);
    EXPECT_EQ(big.GetLostSnMapSize(), 0u);
    big.InputPacket(Seq32(1 + 200003), 0);
    EXPECT_EQ(big.GetLostSnMapSize(), 2u) << "tracking goes on from the new number";
}

// ---- send and receive counters ----

TEST(TARN_SUITE(TarnIoStatistics), RatesCountsAndDelays)
{
    tarn::SimpleIOStatistics io("io", tarn::TarnPacketId{});
    io.UpdateStatistics(10000, false);  // first call only starts the clock
    for (int i = 0; i < 125; ++i) {
        // The first of the 125 sends is flagged as RTCP; it still counts in the packets and bytes
        // checked below.
        io.UpdateSendBytes(1000, i == 0);
    }
    io.UpdateRecvBytes(500);
    // Only two packets reported a delay.
    io.UpdateSendDelay(100);
    io.UpdateSendDelay(300);
    // 999 ms after the clock was started, one short of the interval.
    io.UpdateStatistics(10999, false);
    EXPECT_EQ(io.GetSendBR(), 0u) << "within the interval nothing changes";
    io.UpdateStatistics(11000, true);
    // 125000 bytes are 1000000 bits in 1000 ms, so 1000 kbit/s; the 500 received bytes give 4.
    EXPECT_EQ(io.GetSendBR(), 1000u);
    EXPECT_EQ(io.GetRecvBR(), 4u);
    EXPECT_EQ(io.GetSendCount(), 125u);
    EXPECT_EQ(io.GetSendBytes(), 125000u);
    // The mean is taken over the reported delays, (100 + 300) / 2, not over all 125 packets.
    EXPECT_EQ(io.GetSendDelay(), 200u);
    // Reading clears the mark, so the next call is false until another RTP packet is sent.
    EXPECT_TRUE(io.HadRtpSend());
    EXPECT_FALSE(io.HadRtpSend());
    io.UpdateSendBytes(10, false);
    EXPECT_TRUE(io.HadRtpSend());
    io.UpdateSendBytes(10, true);
    EXPECT_FALSE(io.HadRtpSend()) << "RTCP does not count";
}

TEST(TARN_SUITE(TarnIoStatistics), InnerStatsGapsAndSlots)
{
    uint64_t now = 5000000;
    tarn::InnerStats st(tarn::TarnPacketId{});
    st.SetNowFunction([&now] { return now; });
    st.UpdateSendDelay(3, now);
    EXPECT_FALSE(st.HasRecord(3)) << "no record: nothing happens";
    tarn::ExtInfo info;
    // A second argument of 0 creates no record; the same call with 1 does, and also fills info
    // with the stream id and the time passed in.
    st.UpdateIn(3, 0, now, info);
    EXPECT_FALSE(st.HasRecord(3));
    st.UpdateIn(3, 1, now - 40, info);
    EXPECT_TRUE(st.HasRecord(3));
    EXPECT_EQ(info.tag, 3u);
    EXPECT_EQ(info.value, now - 40);

    st.UpdateSendDelay(3, now - 100);
    // The clock and the time argument below both move on by 300000 µs, which shows up as one gap
    // of that length.
    now += 300000;
    st.UpdateSendDelay(3, now - 100);
    tarn::StreamSendPktStatistic pkt;
    tarn::StreamSendFrameStatistic frame;
    st.GetStats(3, pkt, frame);
    EXPECT_EQ(pkt.gapCount, 1u);
    EXPECT_EQ(pkt.gapTimeUs, 300000u);
    // Only the two calls made after the record existed count; the first one, before it, left no
    // trace.
    EXPECT_EQ(frame.frameCount, 2u);
    tarn::StreamSendPktStatistic again;
    // Reading the statistics resets the gap figures, so a second read with no sends between
    // reports none.
    st.GetStats(3, again, frame);
    EXPECT_EQ(again.gapCount, 0u);
    EXPECT_EQ(again.gapTimeUs, 0u);

    // Ids outside the 64 slots are refused.
    tarntest::LogCapture log(tarn::kTraceError);
    st.AddARecord(64);
    st.UpdateIn(200, 1, now, info);
    EXPECT_FALSE(st.HasRecord(64));
    // AddARecord, UpdateIn and HasRecord each log one refusal, so the count has to be taken after
    // the HasRecord check.
    EXPECT_EQ(log.Count("invalid stream id"), 3u);
    st.DeleteARecord(3);
    EXPECT_FALSE(st.HasRecord(3));
}

// ---- XR loss analysis ----

class TARN_SUITE(TarnXr) : public ::testing::Test {
protected:
    // The pairs hold references to the fixture's fields, so the window bounds and times that
    // GenerateLostBitList writes carry over to the next call and can be checked by the test.
    void Feed(uint16_t seq, uint32_t sendTime)
    {
        std::pair<uint16_t&, uint16_t&> range(first, last);
        std::pair<uint32_t&, uint64_t&> times(firstSend, start);
        xr.GenerateLostBitList(Seq16(seq), sendTime, 0, range, times);
    }
    uint64_t now = 100000;
    tarn::RtcpProcessXr xr{tarn::TarnPacketId{}};
    uint16_t first = 100;
    uint16_t last = 100;
    uint32_t firstSend = 0;
    uint64_t start = 100000;
    void SetUp() override
    {
        // Captures this, so a change to now takes effect at the next call.
        xr.SetNowFunction([this] { return now; });
    }
};

TEST_F(TARN_SUITE(TarnXr), BitListOfAWindow)
{
    for (uint16_t s = 100; s <= 110; ++s) {
        if (s != 105) {
            Feed(s, s);
        }
    }
    // The top bit stays clear and number 100 + k sits k + 1 bits below it. 100 … 104 give 0x7C,
    // the missing 105 leaves 0x02 clear, 106 adds 0x01, and 107 … 110 fill the upper half of the
    // next byte.
    EXPECT_EQ(xr.GetPktBitListCur()[0], 0x7D);
    EXPECT_EQ(xr.GetPktBitListCur()[1], 0xF0);
    EXPECT_FALSE(xr.IsBitListGenerated());
    now += 1000;
    // The packet that arrives after the 1000 ms closes the old window without joining it: the old
    // one ends at 110 and 111 opens the next.
    Feed(111, 111);
    ASSERT_TRUE(xr.IsBitListGenerated());
    EXPECT_EQ(xr.GetStatsPktStNoLast(), 100);
    EXPECT_EQ(xr.GetStatsPktEdNoLast(), 110);
    EXPECT_EQ(xr.GetPktBitListLast()[0], 0x7D);
    EXPECT_EQ(xr.GetPktBitListLastSize(), 300);
    EXPECT_EQ(first, 111);
    EXPECT_EQ(last, 111);
    EXPECT_EQ(xr.GetPktBitListCur()[0], 0x40);
}

TEST_F(TARN_SUITE(TarnXr), WindowAcrossTheWrap)
{
    first = last = 65530;
    // A 32-bit counter, because a 16-bit one could never exceed 65535 and the loop would not end.
    for (uint32_t s = 65530; s <= 65535; ++s) {
        Feed(static_cast<uint16_t>(s), s);
    }
    now += 1000;
    // The number wraps to 0 while the send time goes on to 65536; the closed window must end at
    // 65535 and the new one start at 0.
    Feed(0, 65536);
    EXPECT_EQ(xr.GetStatsPktEdNoLast(), 65535);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(xr.GetPktBitListCur()[0], 0x40);
}

TEST_F(TARN_SUITE(TarnXr), AnalysisOfAReport)
{
    // 30 packets with one run of 3 losses (offsets 10 … 12).
    uint8_t list[300] = {};
    for (uint32_t k = 0; k < 30; ++k) {
        if (k < 10 || k > 12) {
            tarn::RtcpProcessXr::SetBit(list, k);
        }
    }
    tarn::XrLossResult r = xr.AnalyzeLostDistribution(1000, 1029, list, 30);
    EXPECT_FLOAT_EQ(r.avgLossRate, 0.1f);
    // 30 packets at frame rate 30 make windows of one packet, so even a run of three losses gives
    // a worst window of 1.
    EXPECT_EQ(xr.GetWorstWindowHistory(0), 1);
    EXPECT_EQ(r.overThresholdCount, 0u);  // threshold 10 at 10 %
    EXPECT_EQ(list[0], 0) << "the list is cleared as it is read";

    uint8_t zero[300] = {};
    // Frame rate 0 gives no window size to divide by, so the result is all zero although no bit in
    // the list is set.
    tarn::XrLossResult z = xr.AnalyzeLostDistribution(1000, 1029, zero, 0);
    EXPECT_EQ(z.overThresholdCount, 0u);
    EXPECT_EQ(z.avgLossRate, 0.0f);
}

TEST_F(TARN_SUITE(TarnXr), LastFrameWindowIsExamined)
{
    // 20 packets, frame rate 4: windows of 5; only the final five are lost.
    uint8_t list[300] = {};
    for (uint32_t k = 0; k < 15; ++k) {
        tarn::RtcpProcessXr::SetBit(list, k);
    }
    // The losses are packets 15 … 19, exactly the fourth window; a loop that stopped one window
    // early would report 0.
    xr.AnalyzeLostDistribution(0, 19, list, 4);
    EXPECT_EQ(xr.GetWorstWindowHistory(0), 5);
}

}  // namespace
