// A real send stream with its retransmission store: packets stored as the
// connection queues them, NACK lists resent byte for byte, unanswerable
// lists turned into one key-frame request, the clear point from an output
// report, and the tail probe resending the last packet.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/tarn_mem.h"
#include "base/tarn_time.h"
#include "nack/nack_response.h"
#include "rtcp/rtcp_defines.h"
#include "stream/tarn_stream.h"
#include "tarn_test_util.h"

namespace {

using tarn::BufferWrapper;
using tarn::RtpPacket;
using tarn::SeqType;

// The connection's send path as far as a send stream sees it: every media
// packet passes the stream's store before it is queued; leaving the queue
// marks it sent (or, for a resent copy, its resend time).
class QueueConnection : public tarn::ConnectionProcessCallback {
public:
    // A copy of the packet taken as it leaves the queue, so a test can still compare the bytes
    // after the pooled packet has been released or sent again.
    struct Out {
        std::vector<uint8_t> bytes;
        uint32_t seq = 0;
        bool resent = false;
        bool fec = false;
    };

    // EnqueueNackPacket runs first and reports through isKey whether this packet starts a key
    // frame. The tests expect one such report per key frame, however many packets the frame fills.
    int32_t SendRtpPacket(BufferWrapper<RtpPacket>& packet, bool send) override
    {
        bool isKey = false;
        stream->EnqueueNackPacket(packet, isKey);
        RtpPacket& p = *packet.GetElement();
        keyStarts += isKey ? 1 : 0;
        // Maps the RTP number to the work number of the same packet. An output report names a
        // packet by both, and this map is where a test finds the second one.
        work[static_cast<uint32_t>(p.seqNum.SeqNum())] = p.workSeqNum;
        // With send false the packet counts as sent at once but is never queued, so Drain does not
        // return it.
        if (!send) {
            p.sentOnce = 1;
            return 0;
        }
        return Queue(packet);
    }
    // Goes straight to the queue without EnqueueNackPacket, so a packet sent this way changes
    // neither work nor keyStarts.
    int32_t SendNoRetranPacket(BufferWrapper<RtpPacket>& packet) override { return Queue(packet); }
    void SendRtcpPacket(BufferWrapper<RtpPacket>*) override {}
    void SendNackRtcpPacket(BufferWrapper<RtpPacket>*) override {}
    SeqType GetMaxSendSn(uint32_t) override { return maxSent; }

    // Plays the part of the network: until it runs, queued packets are not marked sent and maxSent
    // does not move. Packets come out in the order they were queued, which is what lets tests
    // match resends to a NACK list by position.
    std::vector<Out> Drain()
    {
        std::vector<Out> out;
        while (!queue.empty()) {
            BufferWrapper<RtpPacket>* w = queue.front();
            queue.pop_front();
            RtpPacket& p = *w->GetElement();
            p.queuedFlag = 0;
            Out o;
            o.bytes.assign(p.data, p.data + p.length);
            o.seq = static_cast<uint32_t>(p.seqNum.SeqNum());
            o.resent = p.retransFlag != 0;
            o.fec = p.fecFlag != 0;
            // A resent copy gets a fresh resend time from the real steady clock and leaves
            // sentOnce alone; a first sending only sets sentOnce.
            if (o.resent) {
                p.lastResendTimeMs = tarn::SteadyMS();
            } else {
                p.sentOnce = 1;
            }
            // Before the first packet maxSent holds no valid number, so validity is tested before
            // the comparison. Afterwards it only moves forward: resending an old packet leaves it
            // where it was.
            if (!maxSent.IsValid() || maxSent < p.seqNum) {
                maxSent = p.seqNum;
            }
            // Gives back the reference taken in Queue. It has to follow the last use of p, since
            // the packet may return to the pool here.
            w->DecReference();
            out.push_back(std::move(o));
        }
        return out;
    }

    tarn::TarnStreamImpl* stream = nullptr;
    std::deque<BufferWrapper<RtpPacket>*> queue;
    std::map<uint32_t, SeqType> work;
    SeqType maxSent;
    uint32_t keyStarts = 0;

private:
    int32_t Queue(BufferWrapper<RtpPacket>& packet)
    {
        // The queue holds its own reference, so a packet stays alive even if the stream's store
        // lets go of it before Drain. Each one taken here needs the matching release in Drain.
        packet.IncReference();
        packet.GetElement()->queuedFlag = 1;
        queue.push_back(&packet);
        return 0;
    }
};

// The stream's event callbacks are plain functions without a context argument, so their results
// land in globals. Make resets them, which keeps one test or table row from seeing another's
// events.
uint32_t g_keyRequests = 0;
void OnKeyFrameRequest(uint32_t)
{
    ++g_keyRequests;
}

std::vector<QueltoLtrInfo> g_ltr;
void OnLtr(uint32_t, QueltoLtrInfo* info)
{
    g_ltr.push_back(*info);
}

class NackStreamTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The stream goes first so that its store hands back the packets it holds; only then can
        // the pool be expected to have none outstanding. A packet left in conn.queue still has a
        // reference, so tests drain what they send.
        stream.reset();
        EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    }

    // Builds a configured stream: type 0 is video, 1 audio, 2 real-time data, and arq decides
    // whether there is a store. A test may call it repeatedly; stream, counters and events start
    // afresh, but conn.queue is not emptied, so drain before calling again. A failed ASSERT in
    // here leaves only this helper, not the calling test.
    void Make(uint32_t type, uint32_t fecType, uint32_t arq)
    {
        QueltoStreamAttrParams attr{type, 10, 0x1111, 0x2222, 1};
        // The new stream is created before reset destroys the old one, so both exist for a moment
        // and share the pool.
        stream.reset(tarn::TarnStreamImpl::CreateStream(3, tarn::TarnPacketId{5, 77}, &pool, attr, 1));
        ASSERT_NE(stream, nullptr);
        // Set before the callback is registered, because SendRtpPacket uses this pointer for every
        // packet and would otherwise reach the previous, destroyed stream.
        conn.stream = stream.get();
        conn.keyStarts = 0;
        conn.maxSent = SeqType();
        conn.work.clear();
        stream->RegisterConnectionProcessCallback(&conn);
        tarn::TarnRtpParams rtp;
        rtp.pt = 108;
        rtp.enableRef = type != 2 ? 1 : 0;
        rtp.refId = tarn::kVideoInfoExtId;
        rtp.maxDivLen = 1200;
        rtp.enableBigSeq = type != 1 ? 1 : 0;
        rtp.enableE2ESN = 1;
        ASSERT_EQ(stream->SetRtpParams(rtp), 0);
        tarn::TarnCodecParams codec;
        codec.codecType = type == 1 ? 3 : 1;
        codec.enableE2EE = true;
        ASSERT_EQ(stream->SetCodecParams(codec), 0);
        QueltoErrorCorrectionParams ec{fecType, arq};
        ASSERT_EQ(stream->SetErrorCorrectionParams(ec), 0);
        stream->SetSendBandwidth(2500);
        g_keyRequests = 0;
        g_ltr.clear();
        tarn::StreamEventEnabled enabled;
        // keyEvent is read only here, so changing it has no effect until the next Make.
        enabled.keyFrameRequest = keyEvent ? 1 : 0;
        enabled.ltr = 1;
        QueltoStreamEvents events{};
        events.onKeyFrameRequest = &OnKeyFrameRequest;
        events.onLtr = &OnLtr;
        stream->RegisterEventCallback(enabled, events);
    }

    // One caller frame of the given size; frame 0 is a key frame.
    int32_t Frame(uint32_t index, uint32_t size, bool key = false, bool ltr = false)
    {
        std::vector<uint8_t> data(size);
        for (uint32_t i = 0; i < size; ++i) {
            // The content depends on frame and offset, so a mixed-up packet shows in the byte
            // comparisons. Offset 5 of frame 2, for example, holds 2 * 31 + 5 = 67; values wrap at
            // 256.
            data[i] = static_cast<uint8_t>(index * 31 + i);
        }
        QueltoVideoDataInfo info{};
        info.timestamp = 3000 * (index + 1);
        info.payloadType = 108;
        // Ids start at 1, so the reference to frameId = index below means the frame just before:
        // index 4 has id 5 and refers to id 4.
        info.frameId = index + 1;
        info.frameType = (index == 0 || key) ? 0 : 1;
        if (info.frameType != 0) {
            info.refCount = 1;
            info.refs[0].frameId = index;
            info.refs[0].ltrFlag = ltr ? 1 : 0;
        }
        tarn::TarnFrameInfo frame;
        stream->ConvertVideoFrameInfo2Tarn(info, frame);
        // The frame only points at the local vector, which is gone once this function returns.
        // Packets drained later therefore cannot rely on this memory.
        frame.data = data.data();
        frame.length = size;
        frame.capacity = size;
        frame.frameInputTime = tarn::SteadyUS();
        return stream->InputFrame(frame);
    }

    tarntest::LogCapture log{tarn::kTraceInfo};
    // Declared before stream so that it is destroyed after it: the stream and its store keep using
    // the pool until they are gone.
    tarn::BufferPool<RtpPacket> pool;
    QueueConnection conn;
    std::unique_ptr<tarn::TarnStreamImpl> stream;
    bool keyEvent = true;
};

TEST_F(NackStreamTest, TARN_SUITE(SentPacketsStoredAndResentByteForByte))
{
    struct Row {
        const char* name;
        uint32_t fecType;
    } rows[] = {{"no FEC", 0}, {"block FEC", 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Make(0, r.fecType, 1);
        ASSERT_NE(stream->GetNackStore(), nullptr);
        stream->UpdateQos(10.0f, 50, true);  // loss, so the encoder adds FEC packets
        for (uint32_t f = 0; f < 6; ++f) {
            // The sizes run from 4000 to 7500 bytes, 34500 in all. Divided by the 1200 of
            // maxDivLen that is at least 29 packets, comfortably above the 20 asked for below.
            ASSERT_EQ(Frame(f, 4000 + 700 * f), 0);
        }
        const std::vector<QueueConnection::Out> wire = conn.Drain();
        ASSERT_GT(wire.size(), 20u);
        uint32_t bytes = 0;
        uint32_t fecPackets = 0;
        for (const auto& o : wire) {
            bytes += static_cast<uint32_t>(o.bytes.size());
            fecPackets += o.fec ? 1 : 0;
        }
        EXPECT_EQ(stream->GetNackSize(), bytes);  // data and FEC packets alike
        EXPECT_EQ(fecPackets != 0, r.fecType != 0);
        EXPECT_EQ(conn.keyStarts, 1u);

        // Three numbers of the wire come back as they went out.
        std::vector<SeqType> list;
        for (size_t i : {size_t(2), wire.size() / 2, wire.size() - 1}) {
            // Only the low 16 bits are handed over and the high part is zero, so the store has to
            // find the packet from the short number.
            list.push_back(SeqType(static_cast<uint16_t>(wire[i].seq)));
            list.back().SetHighSeqNum(0);
        }
        stream->ProcessRtcpNack(list);
        std::vector<QueueConnection::Out> again = conn.Drain();
        ASSERT_EQ(again.size(), 3u);
        // Resends are queued in the order of the list, so k walks them while i walks the same
        // three positions in the original sending.
        size_t k = 0;
        for (size_t i : {size_t(2), wire.size() / 2, wire.size() - 1}) {
            EXPECT_TRUE(again[k].resent);
            EXPECT_EQ(again[k].bytes, wire[i].bytes) << "packet " << wire[i].seq;
            ++k;
        }
        EXPECT_EQ(g_keyRequests, 0u);

        // A number the store never held: one key-frame request, then none
        // within the least interval.
        SeqType gone(static_cast<uint16_t>(wire.back().seq + 100));
        gone.SetHighSeqNum(0);
        stream->ProcessRtcpNack({gone});
        stream->ProcessRtcpNack({gone});
        EXPECT_EQ(g_keyRequests, 1u);
        EXPECT_EQ(log.Count("Idr request"), 1u);
        EXPECT_TRUE(conn.Drain().empty());

        // After a newer key frame an older packet the receiver still asks
        // for is resent: it may yet complete a frame before the key frame.
        ASSERT_EQ(Frame(6, 3000, true), 0);
        EXPECT_EQ(conn.keyStarts, 2u);
        conn.Drain();
        SeqType older(static_cast<uint16_t>(wire[3].seq));
        older.SetHighSeqNum(0);
        stream->ProcessRtcpNack({older});
        std::vector<QueueConnection::Out> late = conn.Drain();
        ASSERT_EQ(late.size(), 1u);
        EXPECT_TRUE(late[0].resent);
        EXPECT_EQ(late[0].bytes, wire[3].bytes);
        EXPECT_EQ(stream->GetNackStore()->GetCounters().beforeKey, 0u);

        QueltoStreamSendStats stats;
        ASSERT_EQ(stream->GetSendStatistics(stats), 0);
        // Requests count lists: one with three numbers, two for the missing packet and one for the
        // older packet make 4. Responses count packets, 3 + 1 = 4. The missing packet went
        // unanswered twice, although only the first time led to a key-frame request.
        EXPECT_EQ(stats.recvNackRequestCnt, 4u);
        EXPECT_EQ(stats.nackResponsePktCnt, 4u);
        EXPECT_EQ(stats.nackNotRspCnt, 2u);
        // The log belongs to the fixture and outlives the row, so without this the second row
        // would also count the first row's "Idr request".
        log.Clear();
    }
}

TEST_F(NackStreamTest, TARN_SUITE(StoreOnlyWithNackOnASendStream))
{
    Make(0, 0, 0);
    EXPECT_EQ(stream->GetNackStore(), nullptr);
    ASSERT_EQ(Frame(0, 3000), 0);
    conn.Drain();
    EXPECT_EQ(stream->GetNackSize(), 0u);
    SeqType s(1);
    s.SetHighSeqNum(0);
    stream->ProcessRtcpNack({s});  // nothing to answer from, nothing asked
    EXPECT_EQ(g_keyRequests, 0u);

    Make(0, 0, 1);
    // The log covers both streams made so far, so a count of 1 also shows that the first one,
    // without ARQ, created no store.
    EXPECT_EQ(log.Count("Create NackResponse"), 1u);
    QueltoErrorCorrectionParams off{0, 0};
    // Turning ARQ off on a live stream removes the store, so a pointer from GetNackStore must not
    // be kept across this call.
    ASSERT_EQ(stream->SetErrorCorrectionParams(off), 0);
    EXPECT_EQ(stream->GetNackStore(), nullptr);
    EXPECT_EQ(log.Count("Ops! Delete NackResponse, direction 1, enableArq 0, 1"), 1u);

    // Audio keeps packets but never asks for key frames.
    Make(1, 0, 1);
    ASSERT_NE(stream->GetNackStore(), nullptr);
    // Number 500 was never sent. On a video stream an unknown number leads to a key-frame request;
    // here it must not.
    stream->ProcessRtcpNack({SeqType(500)});
    EXPECT_EQ(g_keyRequests, 0u);
}

TEST_F(NackStreamTest, TARN_SUITE(KeyFrameRequestsAreSpaced))
{
    // Outside the carrier build the rows fit an interval of twice the sum of RTT and uplink delay,
    // but at least 200 ms: RTT 30 gives 60, raised to 200; RTT 150 gives 300; RTT 100 with uplink
    // 60 gives 320. A gap equal to the interval is enough, so 299 yields one request and 300
    // yields two. In the carrier build RTT 150 still passes at 200.
    struct Row {
        const char* name;
        uint32_t type;
        uint32_t rtt;
        uint32_t upDelay;
        uint64_t gap;  // between the two requests, ms
        uint32_t calls;
    } rows[] = {
        {"RTT 30: interval 200", 0, 30, 0, 150, 1},
        {"RTT 30: 200 apart", 0, 30, 0, 200, 2},
#if defined(TARN_BUILD_CARRIER)
        {"RTT 150: still 200", 0, 150, 0, 200, 2},
#else
        {"RTT 150: interval 300", 0, 150, 0, 299, 1},
        {"RTT 150: 300 apart", 0, 150, 0, 300, 2},
        {"RTT 100, uplink 60: interval 320", 0, 100, 60, 319, 1},
#endif
        {"audio", 1, 30, 0, 1000, 0},
        {"real-time data", 2, 30, 0, 1000, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Make(r.type, 0, 1);
        stream->UpdateQos(0.0f, r.rtt, true);
        stream->SetUpDelay(r.upDelay);
        // The time is passed in, so the test need not wait. Each row has a new stream, so no
        // request from an earlier row can hold this one back.
        stream->NotifyIdrRequest(50000);
        stream->NotifyIdrRequest(50000 + r.gap);
        EXPECT_EQ(g_keyRequests, r.calls);
    }
}

TEST_F(NackStreamTest, TARN_SUITE(OutputReportGivesTheClearPoint))
{
    Make(0, 0, 1);
    for (uint32_t f = 0; f < 3; ++f) {
        ASSERT_EQ(Frame(f, 5000), 0);
    }
    const std::vector<QueueConnection::Out> wire = conn.Drain();
    ASSERT_GT(wire.size(), 10u);
    // The receiver has output up to the 8th packet.
    const uint32_t rtp = wire[7].seq;
    // Both numbers in the report must belong to the same packet, so the work number is looked up
    // by the RTP number just taken from the wire.
    const SeqType workSn = conn.work[rtp];
    ASSERT_TRUE(workSn.IsValid());
    SeqType rtpSn(static_cast<uint16_t>(rtp));
    rtpSn.SetHighSeqNum(0);
    SeqType clear;
    ASSERT_TRUE(stream->ProcessRtcpOrsr(workSn, rtpSn, clear));
    EXPECT_EQ(clear, rtpSn);
    EXPECT_EQ(stream->GetLastClearSn(), rtpSn);
    // The clear point itself is released too. Index 7 is the 8th packet, so 8 leave the store: of
    // 15 packets, 7 would remain.
    EXPECT_EQ(stream->GetNackStore()->GetStoredCount(), wire.size() - 8);
    // Asking for what lies below it is no reason for a key frame.
    SeqType first(static_cast<uint16_t>(wire[0].seq));
    first.SetHighSeqNum(0);
    stream->ProcessRtcpNack({first});
    EXPECT_EQ(g_keyRequests, 0u);
    // The request is counted as expired rather than as missing, which is why it does not lead to a
    // key-frame request.
    EXPECT_EQ(stream->GetNackStore()->GetCounters().expired, 1u);

    Make(0, 0, 0);
    // Without ARQ there is no store to clear, and the report is refused even though its numbers
    // were good a moment ago.
    EXPECT_FALSE(stream->ProcessRtcpOrsr(workSn, rtpSn, clear));
}

TEST_F(NackStreamTest, TARN_SUITE(TailProbeResendsTheLastPacketOnce))
{
    Make(0, 0, 1);
    stream->UpdateQos(0.0f, 100, false);  // spacing 110 ms
    EXPECT_EQ(stream->GetNackStore()->GetResendSpacing(), 110u);
    ASSERT_EQ(Frame(0, 3000), 0);
    const std::vector<QueueConnection::Out> wire = conn.Drain();
    ASSERT_FALSE(wire.empty());
    // The times below are offsets from this one, so the probe can be tested to the millisecond
    // without sleeping.
    const uint64_t sent = stream->GetLastMediaSendTime();

    stream->ProcessEvent(0, sent + 100);  // not yet 100 ms of silence
    EXPECT_TRUE(conn.Drain().empty());
    // The silence must be longer than 100 ms: exactly 100 sends nothing, 101 sends the probe.
    stream->ProcessEvent(0, sent + 101);
    std::vector<QueueConnection::Out> probe = conn.Drain();
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_TRUE(probe[0].resent);
    EXPECT_EQ(probe[0].bytes, wire.back().bytes);
    EXPECT_EQ(stream->GetLastMediaSendTime(), sent);  // a probe is no media activity
    stream->ProcessEvent(0, sent + 132);              // probed again, too early to resend
    EXPECT_TRUE(conn.Drain().empty());
    // Resending does not settle the tail; it stays open until the receiver acknowledges the last
    // number.
    EXPECT_TRUE(stream->GetUnackedTail());

    // The receiver acknowledged the tail: no more probes.
    SeqType last(static_cast<uint16_t>(wire.back().seq));
    last.SetHighSeqNum(0);
    stream->SetMaxAckedSeq(last);
    // 400 ms of silence is far beyond what set off the first probe, so only the acknowledgement
    // can be what keeps the queue empty.
    stream->ProcessEvent(0, sent + 400);
    EXPECT_TRUE(conn.Drain().empty());
    EXPECT_FALSE(stream->GetUnackedTail());
}

}  // namespace

namespace {

TEST_F(NackStreamTest, TARN_SUITE(LtrSwitchOnBadNetwork))
{
    // Each row sits on or just past a limit. LTR goes on when RTT is above 140, encoder bitrate
    // above 120 and losses occurred at least 2 times, all three together; or on average loss above
    // 0.35 alone, as the row with RTT 50 and no loss times shows.
    struct Row {
        uint32_t meanRtt;
        uint32_t encBitrate;
        float avgLoss;
        uint16_t lossTimes;
        bool on;
    } rows[] = {
        {141, 500, 0.0f, 2, true},  {140, 500, 0.0f, 2, false}, {141, 500, 0.0f, 1, false},
        {141, 120, 0.0f, 2, false}, {141, 121, 0.0f, 2, true},  {50, 500, 0.36f, 0, true},
        {50, 500, 0.35f, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "rtt " << r.meanRtt << " enc " << r.encBitrate << " loss " << r.avgLoss
                                          << " times " << r.lossTimes);
        Make(0, 0, 1);
        // The inputs must be in place first, because the decision is taken inside SetLtrFeedback.
        stream->SetLtrInputsForTest(r.meanRtt, r.encBitrate, r.avgLoss);
        stream->SetLtrFeedback(r.lossTimes, 10000);
        EXPECT_EQ(stream->GetUseLtrf(), r.on);
        // The event marks a change of state. A new stream starts with LTR off, so a row that stays
        // off reports nothing.
        ASSERT_EQ(g_ltr.size(), r.on ? 1u : 0u);
        if (r.on) {
            EXPECT_EQ(g_ltr[0].useLtr, 1);
            EXPECT_EQ(g_ltr[0].rtt, r.meanRtt);
        }
    }
    // Off again only once 60 s have passed since it went on.
    Make(0, 0, 1);
    // The rows above logged switches of their own, which would spoil the counts at the end.
    log.Clear();
    stream->SetLtrInputsForTest(200, 500, 0.0f);
    stream->SetLtrFeedback(3, 10000);
    // The network is good again, but 70000 - 10000 is exactly 60000 ms and the time must be
    // exceeded, so LTR stays on. One millisecond later it may go off.
    stream->SetLtrFeedback(0, 70000);
    EXPECT_TRUE(stream->GetUseLtrf());
    stream->SetLtrFeedback(3, 70001);  // still bad: stays on
    EXPECT_TRUE(stream->GetUseLtrf());
    stream->SetLtrFeedback(0, 70001);
    EXPECT_FALSE(stream->GetUseLtrf());
    // One event for on and one for off; the two calls that left the state unchanged added none.
    ASSERT_EQ(g_ltr.size(), 2u);
    EXPECT_EQ(g_ltr[1].useLtr, 0);
    // The two texts can be counted apart, since "is not to use LTRF" does not contain "is to use
    // LTRF".
    EXPECT_EQ(log.Count("is to use LTRF"), 1u);
    EXPECT_EQ(log.Count("is not to use LTRF"), 1u);
}

// The store drops under heavy loss only once LTR use has lasted 2 s: the
// stream hands it the time LTR use began.
TEST_F(NackStreamTest, TARN_SUITE(LtrUseReachesTheDropRule))
{
    // The limit is 2000 ms: LTR in use for 3000 ms allows drops, for 1500 ms it does not, with the
    // same loss and the same list.
    struct Row {
        uint64_t ltrFor;
        bool drops;
    } rows[] = {{3000, true}, {1500, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ltrFor);
        Make(0, 0, 1);
        for (uint32_t f = 0; f < 4; ++f) {
            ASSERT_EQ(Frame(f, 6000), 0);
        }
        const std::vector<QueueConnection::Out> wire = conn.Drain();
        // A loss of 1.0 turns LTR on by itself, so the loss count of 0 in the next call does not
        // matter.
        stream->SetLtrInputsForTest(50, 500, 1.0f);
        // The time given becomes the start of LTR use. Setting it back from the present clock
        // makes the use look ltrFor old without waiting.
        stream->SetLtrFeedback(0, tarn::SteadyMS() - r.ltrFor);
        ASSERT_TRUE(stream->GetUseLtrf());
        std::vector<SeqType> list;
        for (const auto& o : wire) {
            SeqType s(static_cast<uint16_t>(o.seq));
            s.SetHighSeqNum(0);
            list.push_back(s);
        }
        // Dropping involves chance; a fixed random state makes the outcome repeatable. Asking for
        // every packet gives the rule many occasions to act.
        ZNA_RandomSetState(7);
        stream->ProcessRtcpNack(list);
        conn.Drain();
        EXPECT_EQ(stream->GetNackStore()->GetCounters().dropped != 0, r.drops);
    }
}

TEST_F(NackStreamTest, TARN_SUITE(FeedbackFromTheReceiver))
{
    Make(0, 0, 1);
    ASSERT_EQ(Frame(0, 3000), 0);
    const std::vector<QueueConnection::Out> wire = conn.Drain();
    const uint32_t last = wire.back().seq;

    // MaxSn: the later number stays; it stops the tail probe.
    stream->ProcessRtcpMaxsn(last - 2);
    stream->ProcessRtcpMaxsn(last);
    stream->ProcessRtcpMaxsn(last - 1);
    const uint64_t sent = stream->GetLastMediaSendTime();
    // 200 ms of silence would bring a probe if the tail were open. Had the late report of last - 1
    // replaced last, the final packet would count as unacknowledged again.
    stream->ProcessEvent(0, sent + 200);
    EXPECT_TRUE(conn.Drain().empty());
    EXPECT_FALSE(stream->GetUnackedTail());

    // FIR: counted and passed on while the key-frame event is on.
    tarn::RtcpPacketPSFBFIRItem fir;
    fir.seqNum = 4;
    stream->ProcessRtcpIdrRequest(fir);
    EXPECT_EQ(stream->GetFirCount(), 1u);
    EXPECT_EQ(g_keyRequests, 1u);
    // Must change before Make, which reads it when registering events. With the event off the FIR
    // is not even counted.
    keyEvent = false;
    Make(0, 0, 1);
    stream->ProcessRtcpIdrRequest(fir);
    EXPECT_EQ(stream->GetFirCount(), 0u);
    EXPECT_EQ(g_keyRequests, 0u);
    keyEvent = true;

    // RPSI: answered only once the caller's frames asked for LTR.
    Make(0, 0, 1);
    tarn::TarnLtrfFeedback fb;
    fb.frameTimestamp = 9000;
    EXPECT_FALSE(stream->ProcessRtcpRpsi(fb));
    ASSERT_EQ(Frame(0, 2000), 0);
    ASSERT_EQ(Frame(1, 2000, false, true), 0);
    conn.Drain();
    // The same feedback was refused above; the second frame's LTR reference is what makes the
    // stream accept it.
    EXPECT_TRUE(stream->ProcessRtcpRpsi(fb));
    ASSERT_EQ(g_ltr.size(), 1u);
    // 9000 is the timestamp of neither frame (they have 3000 and 6000), so the value reported is
    // the one from the feedback.
    EXPECT_EQ(g_ltr[0].frameTimestamp, 9000u);
    tarn::TarnLtrfFeedback none;
    // A default feedback is refused even though LTR has now been asked for.
    EXPECT_FALSE(stream->ProcessRtcpRpsi(none));

    // XR loss lists: over 300 chunk bytes refused; a range seen before ignored.
    tarntest::LogCapture errors(tarn::kTraceError);
    std::unique_ptr<tarn::RtcpPacketXRLossRLEItem> item(new tarn::RtcpPacketXRLossRLEItem());
    item->beginSeq = 100;
    item->endSeq = 400;
    // One byte over the limit. The refused list must not mark its range as seen, or the valid list
    // with the same range below would be ignored and the loss would not rise.
    item->numChunkBytes = 301;
    stream->ProcessRtcpXrLossRle(*item);
    EXPECT_EQ(errors.Count("BeginSeq 100, EndSeq 400"), 1u);
    item->numChunkBytes = 40;  // every packet lost
    stream->ProcessRtcpXrLossRle(*item);
    const float loss = stream->GetAvgLossRate();
    EXPECT_GT(loss, 0.35f);
    // Puts the average loss back to 0, so that a second analysis of the list would show as a value
    // other than 0.
    stream->SetLtrInputsForTest(50, 500, 0.0f);
    stream->ProcessRtcpXrLossRle(*item);  // same range: not analysed again
    EXPECT_EQ(stream->GetAvgLossRate(), 0.0f);
}

}  // namespace
