// The receive stream fed with hand-written RTP packets on a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "conn_fixture.h"
#include "rtp/rtp_defines.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

namespace {

// The clock is file-wide because SetNowFunction takes a plain function, which cannot carry a
// fixture object. It counts milliseconds and moves only when a test adds to it, so ages and
// timeouts come out exact.
std::atomic<uint64_t> g_t{100000};
uint64_t T() { return g_t.load(); }

std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker = false, size_t payload = 100)
{
    std::vector<uint8_t> b(12 + payload, 0x5A);
    b[0] = 0x80;
    // The marker and the payload type share this byte: 96 alone gives 0x60, with the marker 0xE0.
    b[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    tarn::AssignUWord16ToBuffer(&b[2], seq);
    tarn::AssignUWord32ToBuffer(&b[4], ts);
    tarn::AssignUWord32ToBuffer(&b[8], ssrc);
    return b;
}

class RecvTest : public conntest::ConnTest {
protected:
    void SetUp() override
    {
        conntest::ConnTest::SetUp();
        // Set back before the connection gets the clock, so time left over from an earlier test is
        // never read.
        g_t.store(100000);
        Conn()->SetNowFunction(&T);
    }
    tarn::TarnStreamImpl* Recv(uint32_t type, uint32_t remote = 0x700)
    {
        // Direction 2 is receive. The local SSRC is derived from the remote one, so tests with
        // several streams only need to space their remote SSRCs.
        return AddStream(1, type, 2, remote + 1, remote);
    }
    // Through the connection, arriving now.
    int32_t Deliver(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x700, bool marker = false)
    {
        std::vector<uint8_t> p = Rtp(seq, ts, ssrc, marker);
        return Conn()->RecvDataGram(p.data(), static_cast<uint32_t>(p.size()), 0, 0);
    }
    // Straight into the stream, whatever its SSRC.
    int32_t Feed(tarn::TarnStreamImpl* s, uint16_t seq, uint32_t ssrc)
    {
        std::vector<uint8_t> p = Rtp(seq, 3000u * seq, ssrc);
        tarn::RTPHeader h;
        QueltoStreamAction action{0, 0};
        int32_t r = s->InputRtpParseHeader(p.data(), static_cast<uint32_t>(p.size()), h, action);
        if (r == 0) {
            // Feed bypasses the connection, so the arrival time has to be filled in here, after
            // parsing and before the packet goes in. A parse error is returned as it is and the
            // packet is not fed.
            h.arrivalTime = T();
            r = s->InputRtpPacket(p.data(), static_cast<uint32_t>(p.size()), h);
        }
        return r;
    }
};

TEST_F(RecvTest, ForeignSsrcReinitialisesFromTheSecondPacket)
{
    tarn::TarnStreamImpl* s = Recv(0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, Feed(s, 1, 0x999));
    EXPECT_EQ(0u, Sink::Count("Reinit because of ssrc changed"));
    ASSERT_EQ(0, Feed(s, 2, 0x999));
    EXPECT_EQ(1u, Sink::Count("Reinit because of ssrc changed"));
    // One packet with yet another SSRC is again not enough, so the count stays at 1.
    ASSERT_EQ(0, Feed(s, 3, 0x700));
    EXPECT_EQ(1u, Sink::Count("Reinit because of ssrc changed"));
}

TEST_F(RecvTest, TailBecomesDueAfterSilenceOrARepeatedLastPacket)
{
    tarn::TarnStreamImpl* s = Recv(0);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, Deliver(10, 3000));
    ASSERT_EQ(0, Deliver(11, 3000));
    // Only the time passed in moves here, not g_t: 1 ms of silence is too short, while 131 ms is
    // just past 30 + 100.
    s->ProcessEvent(1, T() + 1);
    EXPECT_FALSE(s->CheckMaxSn());
    // 30 ms assumed round trip + 100 ms slack.
    s->ProcessEvent(1, T() + 131);
    EXPECT_TRUE(s->CheckMaxSn());
    EXPECT_EQ(11u, s->GetMaxReceivedSn().SeqNum());
    s->SetTailAck(false);

    g_t += 1000;
    ASSERT_EQ(0, Deliver(12, 6000));
    s->ProcessEvent(1, T() + 1);
    EXPECT_FALSE(s->CheckMaxSn());
    ASSERT_EQ(0, Deliver(12, 6000));  // the sender's tail probe
    // The same 1 ms was too short after the first copy of 12, so it is the repeat that makes the
    // tail due, not silence.
    s->ProcessEvent(1, T() + 1);
    EXPECT_TRUE(s->CheckMaxSn());
}

TEST_F(RecvTest, ClearPointByGapFreeRunThenByAge)
{
    tarn::TarnStreamImpl* s = Recv(1);  // audio: no FEC receiver
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(nullptr, s->GetFecReceiver());
    for (uint16_t q : {1, 2, 3, 4, 5}) {
        ASSERT_EQ(0, Deliver(q, 960u * q));
    }
    s->ProcessPB();
    ASSERT_TRUE(s->GetClearPoint().IsValid());
    EXPECT_EQ(4u, s->GetClearPoint().SeqNum());  // one before the end of the run

    for (uint16_t q : {7, 8, 9}) {  // 6 is lost
        ASSERT_EQ(0, Deliver(q, 960u * q));
    }
    // Makes 7..9 4000 ms old, while 10..12 arrive with age 0.
    g_t += 4000;
    for (uint16_t q : {10, 11, 12}) {
        ASSERT_EQ(0, Deliver(q, 960u * q));
    }
    s->ProcessPB();
    // Again one before the end: 9 is the newest packet old enough. 10..12 follow it without a gap
    // but are too fresh to count.
    EXPECT_EQ(8u, s->GetClearPoint().SeqNum());  // past the gap: 7..9 are older than 3 s
}

TEST(RecvStreamTable, AudioMinimumDepthFromLoss)
{
    // Most depths are checked at both edges of their step, such as 10 and 19 for 60. From 49 to 50
    // the depth jumps by 30, from 90 to 120.
    const struct {
        int32_t loss;
        uint32_t depth;
    } cases[] = {{0, 20},  {1, 40},  {2, 40},  {3, 50},  {9, 50},  {10, 60}, {19, 60},
                 {20, 70}, {29, 70}, {30, 80}, {40, 90}, {49, 90}, {50, 120}, {100, 120}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.depth, tarn::TarnStreamImpl::AudioMinDepthForLoss(c.loss)) << c.loss;
    }
}

TEST_F(RecvTest, KindRefusalsAndVsync)
{
    tarn::TarnStreamImpl* rtd = Recv(2, 0x800);
    tarn::TarnStreamImpl* audio = Recv(1, 0x900);
    tarn::TarnStreamImpl* video = Recv(0, 0xA00);
    ASSERT_TRUE(rtd && audio && video);
    tarn::TarnFrameInfo frame;
    EXPECT_EQ(-1, rtd->GetFrame(frame));
    EXPECT_EQ(1u, Sink::Count("not support for getFrame"));

    QueltoDisplayVsyncInfo on{1, 2, 16666};
    EXPECT_EQ(-1, audio->EnableDisplayVsync(on));
    EXPECT_EQ(1u, Sink::Count("enable vsync failed, streamType:1, direct:2"));
    // Differs from the accepted setting only in the zero second field. That zero is refused when
    // enabling, yet the all-zero setting below is accepted because it disables.
    QueltoDisplayVsyncInfo zero{1, 0, 16666};
    EXPECT_EQ(-1, video->EnableDisplayVsync(zero));
    // The refused call above must not have created the object, so this still fails; the same call
    // succeeds after a valid enable.
    EXPECT_EQ(-1, video->SetDisplayLatency(5));  // no vsync object yet
    EXPECT_EQ(0, video->EnableDisplayVsync(on));
    QueltoDisplayVsyncInfo got{};
    EXPECT_EQ(0, video->GetDisplayVsyncInfo(got));
    EXPECT_EQ(1u, got.enableVsync);
    EXPECT_EQ(0, video->SetDisplayLatency(5));
    QueltoDisplayVsyncInfo off{0, 0, 0};
    EXPECT_EQ(0, video->EnableDisplayVsync(off));
    EXPECT_EQ(0, video->GetDisplayVsyncInfo(got));
    // got still held 1 from the earlier read, so the 0 was really written by this call.
    EXPECT_EQ(0u, got.enableVsync);
}

TEST_F(RecvTest, ReceiveStatisticsRecord)
{
    QueltoStreamAttrParams attr{0, 10, 0x701, 0x700, 2};
    QueltoStreamHandle* h = QueltoStreamCreate(handle, 1, &attr);
    ASSERT_NE(nullptr, h);
    for (uint16_t q = 1; q <= 20; ++q) {
        if (q != 7) {
            ASSERT_EQ(0, Deliver(q, 3000u * q));
        }
        // Time also advances for the skipped packet 7, leaving 10 ms between 6 and 8.
        g_t += 5;
    }
    ASSERT_EQ(0, QueltoStreamRequestVideoFir(h));
    QueltoStreamRecvStats st{};
    ASSERT_EQ(0, QueltoStreamGetRecvStats(h, &st));
    // Just the explicit request is counted; the gap at 7 has not added one of its own.
    EXPECT_EQ(1u, st.kind.video.sendKeyRequestCnt);
    (void)QueltoStreamDelete(handle, h);
    // A send stream has no receive record.
    QueltoStreamAttrParams send{0, 10, 0x801, 0x800, 1};
    QueltoStreamHandle* sh = QueltoStreamCreate(handle, 2, &send);
    ASSERT_NE(nullptr, sh);
    EXPECT_EQ(-1, QueltoStreamGetRecvStats(sh, &st));
    (void)QueltoStreamDelete(handle, sh);
}

}  // namespace
