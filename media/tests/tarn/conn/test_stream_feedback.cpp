// The receive stream's feedback answers, fed with hand-written RTP on a test
// clock, and two joined connections repairing a lossy link by retransmission.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "conn_fixture.h"
#include "rtp/rtp_defines.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace feedback_test {

std::atomic<uint64_t> g_t{200000};
uint64_t T() { return g_t.load(); }

std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ssrc)
{
    std::vector<uint8_t> b(112, 0x5A);
    b[0] = 0x80;
    b[1] = 96;
    tarn::AssignUWord16ToBuffer(&b[2], seq);
    tarn::AssignUWord32ToBuffer(&b[4], 3000u * seq);
    tarn::AssignUWord32ToBuffer(&b[8], ssrc);
    return b;
}

class FeedbackTest : public conntest::ConnTest {
protected:
    void SetUp() override
    {
        conntest::ConnTest::SetUp();
        g_t.store(200000);
        Conn()->SetNowFunction(&T);
    }
    tarn::TarnStreamImpl* Recv(uint32_t type, uint32_t remote)
    {
        return AddStream(1, type, tarn::kStreamDirRecv, remote + 1, remote);
    }
    void Deliver(uint16_t seq, uint32_t ssrc)
    {
        std::vector<uint8_t> p = Rtp(seq, ssrc);
        ASSERT_EQ(0, Conn()->RecvDataGram(p.data(), static_cast<uint32_t>(p.size()), 0, 0));
    }
    // Packets 1..17 in one second (a packet rate of 16), then one that leaves
    // `missing` numbers out.
    void GapAfterASecond(tarn::TarnStreamImpl* s, uint32_t ssrc, uint32_t missing)
    {
        for (uint16_t q = 1; q <= 17; ++q) {
            Deliver(q, ssrc);
        }
        s->ProcessEvent(1, T());
        Deliver(static_cast<uint16_t>(18 + missing), ssrc);
    }
};

TEST_F(FeedbackTest, TooManyMissingDropsTheListAndAsksForAKeyFrame)
{
    const struct {
        uint32_t type;
        uint32_t missing;
        bool dropped;
    } cases[] = {
#if defined(TARN_BUILD_CARRIER)
        // A size limit: max(2000, 120 ms x 100000 kbps / 8000).
        {0, 1999, false},
        {0, 2000, true},
        {2, 2000, false},  // real-time data is never given up
#else
        // 1.5 x the packet rate of a video stream.
        {0, 23, false},
        {0, 24, true},
        {2, 24, false},
#endif
    };
    uint32_t ssrc = 0x900;
    for (const auto& c : cases) {
        ssrc += 0x10;
        tarn::TarnStreamImpl* s = Recv(c.type, ssrc);
        ASSERT_NE(nullptr, s);
        GapAfterASecond(s, ssrc, c.missing);
#if !defined(TARN_BUILD_CARRIER)
        ASSERT_EQ(16u, s->GetRecvPacketRate());
#endif
        Sink::Clear();
        const uint32_t firs = s->GetFirCount();
        std::list<tarn::SeqType> list;
        const bool asked = s->CheckRtcpNack(list, T());
        EXPECT_EQ(!c.dropped, asked) << c.missing << " type " << c.type;
        EXPECT_EQ(c.dropped ? 0u : c.missing, list.size());
        EXPECT_EQ(c.dropped ? firs + 1 : firs, s->GetFirCount());
        EXPECT_EQ(c.dropped ? 1u : 0u, Sink::Count("lost too many packets, size"));
        if (c.dropped) {
            // The missing list is gone: nothing is asked for again.
            list.clear();
            EXPECT_FALSE(s->CheckRtcpNack(list, T() + 100));
            EXPECT_TRUE(list.empty());
        } else {
            EXPECT_EQ(18u, list.front().SeqNum());
        }
    }
}

#if !defined(TARN_BUILD_CARRIER)
// The rule measures against the highest packet rate of the last 5 s: a
// second at 40 packets, then seconds at 16 (a squeezed link), then a gap.
TEST_F(FeedbackTest, TooManyMissingIsMeasuredAgainstTheRecentPeakRate)
{
    const struct {
        uint32_t lowSeconds;
        uint32_t missing;
        bool dropped;
    } cases[] = {
        {1, 59, false},  // 1.5 x 40 less one: kept, though 1.5 x 16 = 24
        {1, 60, true},
        {4, 59, false},  // the peak is still within the window
        {5, 24, true},   // the peak has left it: 1.5 x 16 again
        {5, 23, false},
    };
    uint32_t ssrc = 0xA00;
    for (const auto& c : cases) {
        ssrc += 0x10;
        g_t.fetch_add(1000);
        tarn::TarnStreamImpl* s = Recv(0, ssrc);
        ASSERT_NE(nullptr, s);
        uint16_t q = 1;
        for (; q <= 41; ++q) {
            Deliver(q, ssrc);
        }
        s->ProcessEvent(1, T());
        for (uint32_t i = 0; i < c.lowSeconds; ++i) {
            const uint16_t first = q;
            for (; q <= first + 16; ++q) {
                Deliver(q, ssrc);
            }
            g_t.fetch_add(1000);
            s->ProcessEvent(1, T());
        }
        ASSERT_EQ(16u, s->GetRecvPacketRate());
        Deliver(static_cast<uint16_t>(q + c.missing), ssrc);
        Sink::Clear();
        std::list<tarn::SeqType> list;
        EXPECT_EQ(!c.dropped, s->CheckRtcpNack(list, T())) << c.lowSeconds << " s, " << c.missing;
        EXPECT_EQ(c.dropped ? 0u : c.missing, list.size());
        EXPECT_EQ(c.dropped ? 1u : 0u, Sink::Count("lost too many packets, size"));
    }
}
#endif

TEST_F(FeedbackTest, OrsrWaitsForThirtyNumbersOrHalfASecond)
{
    tarn::TarnStreamImpl* s = Recv(0, 0x700);
    ASSERT_NE(nullptr, s);
    std::pair<tarn::SeqType, tarn::SeqType> seqs;
    EXPECT_FALSE(s->CheckOrsr(T(), seqs));  // no output yet
    const struct {
        uint16_t work;
        uint64_t at;
        bool sent;
    } steps[] = {{100, 0, true}, {129, 100, false}, {129, 500, true}, {159, 510, true}, {160, 1009, false},
                 {160, 1010, true}};
    const uint64_t t0 = T();
    for (const auto& st : steps) {
        s->OnOutputFrame(tarn::SeqType(static_cast<uint16_t>(st.work + 1000)), tarn::SeqType(st.work));
        EXPECT_EQ(st.sent, s->CheckOrsr(t0 + st.at, seqs)) << st.work << " at " << st.at;
        if (st.sent) {
            EXPECT_EQ(st.work, seqs.first.SeqNum());
            EXPECT_EQ(st.work + 1000u, seqs.second.SeqNum());
        }
    }
    // Audio reports the last built frame instead.
    tarn::TarnStreamImpl* a = Recv(1, 0x800);
    ASSERT_NE(nullptr, a);
    a->OnOutputFrame(tarn::SeqType(7), tarn::SeqType(7));
    EXPECT_FALSE(a->CheckOrsr(T(), seqs));
    a->OnBuildFrame(tarn::SeqType(9), tarn::SeqType(8), 960);
    ASSERT_TRUE(a->CheckOrsr(T(), seqs));
    EXPECT_EQ(8u, seqs.first.SeqNum());
}

TEST_F(FeedbackTest, OrsnMovesTheClearPointForwardOnly)
{
    tarn::TarnStreamImpl* s = Recv(0, 0x700);
    ASSERT_NE(nullptr, s);
    Deliver(1, 0x700);
    Deliver(2, 0x700);
    Deliver(10, 0x700);  // 3..9 missing
    const struct {
        bool valid;
        uint16_t point;
        uint16_t clearAfter;
    } steps[] = {{true, 6, 6}, {true, 4, 6}, {false, 0, 6}, {true, 7, 7}};
    for (const auto& st : steps) {
        s->ProcessRtcpOrsn(st.valid ? tarn::SeqType(st.point) : tarn::SeqType());
        ASSERT_TRUE(s->GetClearPoint().IsValid());
        EXPECT_EQ(st.clearAfter, s->GetClearPoint().SeqNum()) << st.point;
    }
    // What lies at or before the sender's clear point is no longer asked for
    // once the periodic work has applied it.
    s->ProcessEvent(2, T() + 200);
    std::list<tarn::SeqType> list;
    ASSERT_TRUE(s->CheckRtcpNack(list, T()));
    std::vector<uint64_t> nums;
    for (const auto& q : list) {
        nums.push_back(q.SeqNum());
    }
    EXPECT_EQ((std::vector<uint64_t>{8, 9}), nums);
}

TEST_F(FeedbackTest, LtrStateStartsWithTheFirstMarkedPacket)
{
    tarn::TarnStreamImpl* s = Recv(0, 0x700);
    ASSERT_NE(nullptr, s);
    tarn::RTPHeader h;
    h.seqNum = tarn::SeqType(40);
    s->HandleForLtrfPack(true, h, T());  // the argument is not the mark: the header's bit is
    EXPECT_FALSE(s->GetLtrSeen());
    EXPECT_FALSE(s->ProcessRtcpRpsiAck(5));
    tarn::RtcpPacketXRLossRLEItem item;
    EXPECT_FALSE(s->IsNeedSendXrLossRLE(item));
    h.ltrFlag = 1;
    s->HandleForLtrfPack(false, h, T());
    EXPECT_TRUE(s->GetLtrSeen());
    EXPECT_TRUE(s->ProcessRtcpRpsiAck(5));
    EXPECT_EQ(2u, Sink::Count("rpsiAckPicId id 5"));  // each acknowledgement is logged
    // No loss list is complete yet, and the jitter buffer's mark has not moved.
    EXPECT_FALSE(s->IsNeedSendXrLossRLE(item));
    uint32_t mark = 0;
    EXPECT_FALSE(s->IsNeedSendRpsi(mark));
    // Send streams answer nothing.
    tarn::TarnStreamImpl* tx = AddStream(2, 0, tarn::kStreamDirSend, 0x300, 0x301);
    ASSERT_NE(nullptr, tx);
    std::list<tarn::SeqType> list;
    std::pair<tarn::SeqType, tarn::SeqType> seqs;
    tarn::AudioNetInfo info;
    EXPECT_FALSE(tx->CheckRtcpNack(list, T()));
    EXPECT_FALSE(tx->CheckOrsr(T(), seqs));
    EXPECT_EQ(0, tx->GetAudioNetInfo(info));
}

// ---- two joined connections over a lossy link ----

struct Delivered {
    std::mutex mu;
    std::map<uint32_t, std::vector<uint8_t>> frames;  // by timestamp
    uint32_t repeats = 0;
};
Delivered g_out;

int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
{
    std::lock_guard<std::mutex> g(g_out.mu);
    auto& slot = g_out.frames[info->timestamp];
    g_out.repeats += slot.empty() ? 0 : 1;
    slot.assign(data, data + length);
    return 0;
}

std::atomic<uint32_t> g_keyRequests{0};
void OnKeyRequest(uint32_t) { g_keyRequests.fetch_add(1); }

class LossyLinkTest : public conntest::JoinedPair {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_out.mu);
            g_out.frames.clear();
            g_out.repeats = 0;
        }
        g_keyRequests.store(0);
        conntest::JoinedPair::SetUp();
    }
};

TEST_F(LossyLinkTest, LostPacketsComeBackByRetransmissionAndFramesArriveExact)
{
    // Every seventh media packet is lost the first time it is sent; its
    // retransmission and all RTCP get through.
    std::set<uint32_t> dropped;
    adA->SetDropFilter([&dropped](const uint8_t* d, uint32_t len) {
        const uint32_t kind = d[1] & 0x7Fu;
        if (len < 12 || (kind >= 72 && kind <= 95)) {
            return false;
        }
        const uint32_t seq = tarn::BufferToUWord16(d + 2);
        return seq % 7 == 3 && dropped.insert(seq).second;
    });
    QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
    QueltoStreamHandle* sv = QueltoStreamCreate(a, 1, &sendV);
    QueltoStreamHandle* rv = QueltoStreamCreate(b, 1, &recvV);
    ASSERT_TRUE(sv && rv);
    QueltoStreamEvents ev{};
    ev.onKeyFrameRequest = &OnKeyRequest;
    ASSERT_EQ(0, QueltoStreamRegEventsCallback(sv, &ev));
    QueltoStreamDataOutCallback out{};
    out.onVideoData = &OnVideo;
    ASSERT_EQ(0, QueltoStreamRegDataOutCallback(rv, &out));

    std::map<uint32_t, std::vector<uint8_t>> sent;
    for (uint32_t f = 0; f < 40; ++f) {
        std::vector<uint8_t> frame(f == 0 ? 12000 : 2500 + 211 * f);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i * 7 + f * 3);
        }
        QueltoVideoDataInfo v{};
        v.payloadType = 96;
        v.timestamp = static_cast<uint32_t>((f + 1) * 1000ull / 30);  // ms, as the receive side reads it
        v.frameId = f + 1;
        v.frameType = f == 0 ? 0 : 1;
        if (f != 0) {
            v.refCount = 1;
            v.refs[0].frameId = f;
        }
        ASSERT_EQ(0, QueltoStreamInputVideoData(sv, frame.data(), static_cast<uint32_t>(frame.size()), &v));
        sent[v.timestamp] = frame;
        Turns(15);  // about one frame time
    }
    for (int round = 0; round < 300; ++round) {
        Turns(10);
        std::lock_guard<std::mutex> g(g_out.mu);
        if (g_out.frames.size() >= sent.size()) {
            break;
        }
    }
    QueltoStreamSendStats ss{};
    ASSERT_EQ(0, QueltoStreamGetSendStats(sv, &ss));
    QueltoStreamRecvStats rs{};
    ASSERT_EQ(0, QueltoStreamGetRecvStats(rv, &rs));
    {
        std::lock_guard<std::mutex> g(g_out.mu);
        EXPECT_GT(dropped.size(), 20u);
        EXPECT_EQ(sent.size(), g_out.frames.size());
        EXPECT_TRUE(sent == g_out.frames);
        EXPECT_EQ(0u, g_out.repeats);
    }
    EXPECT_GE(ss.nackResponsePktCnt, dropped.size());
    EXPECT_GT(ss.recvNackRequestCnt, 0u);
    EXPECT_GT(rs.streamCounter, 0u);  // NACK lists the receiver produced
    EXPECT_EQ(0u, g_keyRequests.load());
    (void)QueltoStreamDelete(a, sv);
    (void)QueltoStreamDelete(b, rv);
}

}  // namespace feedback_test
