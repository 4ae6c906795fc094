/*
 * Tests the send queue in its two scheduling modes: which packet leaves first, what is counted
 * while packets wait, and what a clear, an erase or the destructor releases. Most tests put
 * packets in through QueueHarness and compare what Take returns, with P filling in the packet
 * fields. The harness checks on destruction that no buffer is outstanding, so the tests built on
 * it also check reference counting. Statistics depend on the time passed in by the caller, where
 * the first call only sets the starting point.
 */
#include <gtest/gtest.h>

#include <map>

#include "pacing_fixture.h"

using namespace tarn;
using tarntest::FakeNowMs;
using tarntest::LogCapture;
using tarntest::Out;
using tarntest::PktSpec;
using tarntest::QueueHarness;

namespace {

constexpr uint32_t kA = 0xA0;
constexpr uint32_t kB = 0xB0;
constexpr uint32_t kC = 0xC0;

// Builds an ordinary first transmission. Tests set arq, nack or marker on the result when they
// need another kind.
PktSpec P(uint32_t ssrc, uint32_t seq, uint32_t len = 100, uint32_t ts = 0)
{
    PktSpec s;
    s.ssrc = ssrc;
    s.seq = seq;
    s.len = len;
    s.ts = ts;
    return s;
}

}  // namespace

TEST(TARN_SUITE(PriorityQueue), CreateRefusesUnknownMode)
{
    LogCapture log;
    // Modes 0 and 1 exist, so 2 yields null and a log line instead of falling back to one of them.
    EXPECT_EQ(PriorityQueue::Create(1, 2), nullptr);
    EXPECT_EQ(log.Count("create PQ failed, cannot support prioMode:2"), 1u);
    std::unique_ptr<PriorityQueue> rr(PriorityQueue::Create(1, 0));
    std::unique_ptr<PriorityQueue> sp(PriorityQueue::Create(1, 1));
    // Create hands out the base type, so a cast is needed to see which scheduler a mode selects.
    EXPECT_NE(dynamic_cast<PriorityQueueRR*>(rr.get()), nullptr);
    EXPECT_NE(dynamic_cast<PriorityQueueSP*>(sp.get()), nullptr);
    EXPECT_EQ(rr->GetRRSize(), PriorityQueue::kDefaultRRSize);
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(PriorityQueue::kDefaultRRSize, 1500u);
#else
    EXPECT_EQ(PriorityQueue::kDefaultRRSize, 1450u);
#endif
}

// The packets go in against the expected order, so a queue that merely kept arrival order would
// return 1, 2, 3 instead of 3, 2, 1. Both modes must agree on this.
TEST(TARN_SUITE(PriorityQueue), NackBeforeArqBeforeFirstTransmissions)
{
    for (QueltoSendScheduling mode : {0, 1}) {
        SCOPED_TRACE(mode);
        QueueHarness h(mode);
        h.pq->AddStream(kA, 0, 0);
        PktSpec ori = P(kA, 1);
        PktSpec arq = P(kA, 2);
        arq.arq = true;
        PktSpec nack = P(kA, 3);
        nack.nack = true;
        ASSERT_EQ(h.Put(ori), 0);
        ASSERT_EQ(h.Put(arq), 0);
        ASSERT_EQ(h.Put(nack), 0);  // queued last, still first out
        Out n = h.Take();
        Out a = h.Take();
        Out o = h.Take();
        EXPECT_EQ(n.seq, 3u);
        EXPECT_EQ(a.seq, 2u);
        EXPECT_EQ(o.seq, 1u);
        // Leaving the queue clears the flag that the enqueue set.
        EXPECT_EQ(n.queued, 0);
#if defined(TARN_BUILD_CARRIER)
        EXPECT_FALSE(n.isRtcp);
#else
        EXPECT_TRUE(n.isRtcp);  // NACK feedback counts as RTCP for the QUIC layer
#endif
        EXPECT_FALSE(a.isRtcp);
        EXPECT_FALSE(h.Take().got);
    }
}

TEST(TARN_SUITE(PriorityQueue), RtcpFirstAndNothingWithoutStreams)
{
    for (QueltoSendScheduling mode : {0, 1}) {
        SCOPED_TRACE(mode);
        QueueHarness h(mode);
        EXPECT_FALSE(h.Take().got);  // neither RTCP nor a stream
        EXPECT_FALSE(h.pq->HaveDataGram());
        // The SSRC 0x99 is never added as a stream, and the packet is accepted only because it is
        // marked as RTCP.
        ASSERT_EQ(h.Put(P(0x99, 1, 80), true), 0);  // RTCP needs no stream
        EXPECT_TRUE(h.pq->HaveDataGram());
        h.pq->AddStream(kA, 1, 0);
        ASSERT_EQ(h.Put(P(kA, 5)), 0);
        // Queued after the media packet of kA, yet it must come out before it. Among themselves
        // the RTCP packets keep their arrival order.
        ASSERT_EQ(h.Put(P(0x99, 2, 80), true), 0);
        Out r1 = h.Take();
        Out r2 = h.Take();
        Out s = h.Take();
        EXPECT_TRUE(r1.isRtcp);
        EXPECT_TRUE(r2.isRtcp);
        EXPECT_EQ(r1.seq, 1u);
        EXPECT_EQ(r2.seq, 2u);
#if defined(TARN_BUILD_CARRIER)
        EXPECT_EQ(r1.overSend, 0);
#else
        EXPECT_EQ(r1.overSend, 1);
#endif
        EXPECT_TRUE(s.got);
        EXPECT_FALSE(s.isRtcp);
        EXPECT_EQ(s.ssrc, kA);
        EXPECT_FALSE(h.Take().got);  // a stream exists but holds nothing
        EXPECT_FALSE(h.pq->HaveDataGram());
    }
}

TEST(TARN_SUITE(PriorityQueue), UnknownSsrcIsNotQueued)
{
    QueueHarness h(1);
    h.pq->AddStream(kA, 0, 0);
    BufferWrapper<RtpPacket>* w = h.Make(P(kB, 1));
    EXPECT_EQ(h.pq->EnqueuePacket(*w, false), -1);
    // A refused packet must be left as it was, with neither a reference taken nor the queued flag
    // set. Otherwise the buffer would never get back to the pool.
    EXPECT_EQ(w->GetReference(), 1);  // only the caller's
    EXPECT_EQ(w->GetElement()->queuedFlag, 0);
    w->DecReference();
    EXPECT_EQ(h.pool.GetOutstandingNum(), 0u);
    EXPECT_FALSE(h.pq->HaveDataGram());
    // Queries for an unknown SSRC give 0 or an invalid number and do not create the stream.
    EXPECT_EQ(h.pq->GetStreamByteSize(kB), 0u);
    EXPECT_FALSE(h.pq->GetStreamMaxSendSn(kB).IsValid());

    BufferWrapper<RtpPacket>* q = h.Make(P(kA, 1));
    EXPECT_EQ(h.pq->EnqueuePacket(*q, false), 0);
    EXPECT_EQ(q->GetElement()->queuedFlag, 1);
    // One reference belongs to the caller and one to the queue. The queue's own is dropped when
    // the harness destroys it with the packet still inside.
    EXPECT_EQ(q->GetReference(), 2);
    q->DecReference();
}

TEST(TARN_SUITE(PriorityQueue), ByteTotalsNeverBelowZero)
{
    QueueHarness h(1);
    h.pq->AddStream(kA, 0, 0);
    ASSERT_EQ(h.Put(P(kA, 1, 300)), 0);
    ASSERT_EQ(h.Put(P(kA, 2, 200)), 0);
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 500u);
    // A packet grown after it was queued takes out more than was counted.
    BufferWrapper<RtpPacket>* w = h.Make(P(kA, 3, 100));
    ASSERT_EQ(h.pq->EnqueuePacket(*w, false), 0);
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 600u);
    // A dequeue subtracts the length the packet has at that moment. The total falls from 600 to
    // 300 and to 100, and then 1400 would have to come off 100, so it stops at 0 instead of
    // wrapping to a huge value.
    w->GetElement()->length = 1400;
    w->DecReference();
    h.Take();
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 300u);
    h.Take();
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 100u);
    h.Take();
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 0u);
}

// The value moves only on a dequeue and only upwards in wrap-around order. From 65534 to 1 is
// three steps ahead, so it counts as higher, while 65535 is two steps behind 1 and is passed over.
TEST(TARN_SUITE(PriorityQueue), MaxSendSnFollowsDequeuesWithWrapAndRedundancy)
{
    QueueHarness h(1);
    h.pq->AddStream(kA, 0, 0);
    EXPECT_FALSE(h.pq->GetStreamMaxSendSn(kA).IsValid());
    h.Put(P(kA, 65534));
    h.Take();
    EXPECT_EQ(h.pq->GetStreamMaxSendSn(kA).SeqNum(), 65534u);
    h.Put(P(kA, 1));  // after the wrap: higher
    h.Take();
    EXPECT_EQ(h.pq->GetStreamMaxSendSn(kA).SeqNum(), 1u);
    h.Put(P(kA, 65535));  // a late retransmission: lower, no change
    h.Take();
    EXPECT_EQ(h.pq->GetStreamMaxSendSn(kA).SeqNum(), 1u);
    // A redundancy packet stands for the packet it protects.
    BufferWrapper<RtpPacket>* red = h.Make(P(kA, 900));
    // Its own number 900 would also be higher than 1, so the result 5 shows that redPrimarySeq is
    // the one used.
    red->GetElement()->redFlag = 1;
    red->GetElement()->redPrimarySeq = SeqType(static_cast<uint16_t>(5));
    h.pq->EnqueuePacket(*red, false);
    red->DecReference();
    h.Take();
    EXPECT_EQ(h.pq->GetStreamMaxSendSn(kA).SeqNum(), 5u);
}

// Partial clear at T keeps packets at or after T (wrap-around order) in
// their order, and raises the highest sequence only over the dropped ones.
TEST(TARN_SUITE(PriorityQueue), PartialClearKeepsNewerPacketsInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> seqTs;  // queued in this order
        uint32_t threshold;
        std::vector<uint32_t> keptSeqs;
        uint32_t maxSn;  // 0xFFFFFFFF: stays invalid
    };
    // In "timestamp wrap" the threshold is 0x10, and 0xFFFFFFF0 lies 32 before it, so 20 and 21
    // are dropped and 22 and 23 stay. In "sequence wrap" 65534, 65535 and 0 are dropped, and the
    // highest of them in wrap-around order is 0. With nothing dropped the highest sequence stays
    // invalid.
    const std::vector<Case> cases = {
        {"plain", {{10, 100}, {11, 100}, {12, 200}, {13, 300}}, 200, {12, 13}, 11},
        {"all newer", {{10, 500}, {11, 600}}, 200, {10, 11}, 0xFFFFFFFFu},
        {"timestamp wrap", {{20, 0xFFFFFF00u}, {21, 0xFFFFFFF0u}, {22, 0x10u}, {23, 0x20u}}, 0x10u, {22, 23}, 21},
        {"sequence wrap", {{65534, 1}, {65535, 2}, {0, 3}, {1, 4}}, 4, {1}, 0},
        {"threshold before wrap", {{5, 0xFFFFFFF0u}, {6, 0x5u}}, 0xFFFFFFF8u, {6}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueHarness h(0);
        h.pq->AddStream(kA, 0, 0);
        for (auto& st : c.seqTs) {
            h.Put(P(kA, st.first, 100, st.second));
        }
        // The second argument picks the packet queues rather than the reliable frames, and the
        // third makes the clear partial. Without the third the threshold does not matter.
        h.pq->ClearQueue(kA, true, true, c.threshold);
        EXPECT_EQ(h.pq->GetStreamByteSize(kA), 100u * c.keptSeqs.size());
        // Read before the packets are taken out, because each dequeue can raise this value itself.
        SeqType max = h.pq->GetStreamMaxSendSn(kA);
        if (c.maxSn == 0xFFFFFFFFu) {
            EXPECT_FALSE(max.IsValid());
        } else {
            ASSERT_TRUE(max.IsValid());
            EXPECT_EQ(max.SeqNum(), c.maxSn);
        }
        std::vector<uint32_t> out;
        for (Out o = h.Take(); o.got; o = h.Take()) {
            out.push_back(o.seq);
        }
        EXPECT_EQ(out, c.keptSeqs);
        EXPECT_EQ(h.pool.GetOutstandingNum(), 0u);
    }
}

// Old and new packets are mixed over the three lists. With threshold 40, the ARQ packet at 10 and
// the last queued first transmission at 5 go, and the rest must stay in the list they were in.
TEST(TARN_SUITE(PriorityQueue), PartialClearKeepsListsAndFlags)
{
    QueueHarness h(1);
    h.pq->AddStream(kA, 0, 0);
    PktSpec oldArq = P(kA, 1, 100, 10);
    oldArq.arq = true;
    PktSpec newArq = P(kA, 2, 100, 50);
    newArq.arq = true;
    PktSpec newNack = P(kA, 3, 100, 60);
    newNack.nack = true;
    h.Put(P(kA, 4, 100, 70));
    h.Put(oldArq);
    h.Put(newArq);
    h.Put(newNack);
    h.Put(P(kA, 5, 100, 5));
    BufferWrapper<RtpPacket>* watch = h.Make(P(kA, 6, 100, 80));
    h.pq->EnqueuePacket(*watch, false);
    h.pq->ClearQueue(kA, true, true, 40);
    // A kept packet stays flagged as queued with exactly one queue reference. A clear that took
    // packets out and put them back without care would change one or the other.
    EXPECT_EQ(watch->GetElement()->queuedFlag, 1);
    EXPECT_EQ(watch->GetReference(), 2);
    watch->DecReference();
    std::vector<uint32_t> out;
    for (Out o = h.Take(); o.got; o = h.Take()) {
        out.push_back(o.seq);
    }
    EXPECT_EQ(out, (std::vector<uint32_t>{3, 2, 4, 6}));  // NACK, ARQ, then ori in order
}

TEST(TARN_SUITE(PriorityQueue), FullClearRaisesMaxSnOverAllAndEmptiesStream)
{
    LogCapture log(kTraceInfo);
    QueueHarness h(0);
    h.pq->AddStream(kA, 0, 0);
    h.Put(P(kA, 10, 100, 100));
    h.Put(P(kA, 12, 100, 300));
    // The highest number is not queued last, so taking the number of the last dropped packet would
    // give 11 instead of 12.
    h.Put(P(kA, 11, 100, 200));
    h.pq->ClearQueue(kA, true, false, 0);
    EXPECT_EQ(h.pq->GetStreamMaxSendSn(kA).SeqNum(), 12u);
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 0u);
    EXPECT_FALSE(h.pq->HaveDataGram());
    EXPECT_EQ(h.pool.GetOutstandingNum(), 0u);
    EXPECT_EQ(log.Count("ssrc 0xa0 has been cleared, size 0"), 1u);
    h.pq->ClearQueue(0x1234, true, false, 0);  // unknown: nothing
}

// A successful EnqueueFrame hands the frame over to the queue, which deletes it once it is fully
// written, cleared or left over at destruction. DequeueFrame moves the position on by the bytes
// written.
TEST(TARN_SUITE(PriorityQueue), ReliableFramesAreWrittenPieceByPiece)
{
    LogCapture log;
    QueueHarness h(1);
    h.pq->AddStream(kC, 3, 0);
    EXPECT_TRUE(h.pq->InStreamMap(kC));
    StreamFrame* f = new StreamFrame();
    f->data = new uint8_t[2500];
    f->totalLength = 2500;
    // A leftover position from earlier use; the enqueue must set it back to 0 or the start of the
    // data would be skipped.
    f->sendPos = 77;
    ASSERT_EQ(h.pq->EnqueueFrame(kC, *f), 0);
    EXPECT_EQ(f->sendPos, 0u);
    EXPECT_EQ(h.pq->GetStreamByteSize(kC), 2500u);
    EXPECT_EQ(h.pq->HaveStreamDataList(), std::vector<uint32_t>{kC});
    EXPECT_EQ(h.pq->GetFrameAddrToSend(kC), f);
    EXPECT_EQ(h.pq->DequeueFrame(kC, 1000), 0);
    EXPECT_EQ(f->sendPos, 1000u);
    // The byte total keeps the full frame length until the last piece is written, so a frame
    // partly sent still counts with all of its 2500 bytes.
    EXPECT_EQ(h.pq->GetStreamByteSize(kC), 2500u);
    EXPECT_EQ(log.Count("usedLen 1000 has been send, readPos 1000, totalLength 2500"), 1u);
    // 1000 + 1500 reaches the total length and ends the frame, so f must not be used from here on.
    EXPECT_EQ(h.pq->DequeueFrame(kC, 1500), 0);  // frame deleted by the queue (ASan checks)
    EXPECT_EQ(log.Count("usedLen 1500 has been send over, readPos 1000, totalLength 2500"), 1u);
    EXPECT_EQ(h.pq->GetStreamByteSize(kC), 0u);
    EXPECT_EQ(h.pq->GetFrameAddrToSend(kC), nullptr);
    EXPECT_TRUE(h.pq->HaveStreamDataList().empty());
    EXPECT_EQ(h.pq->DequeueFrame(kC, 10), -1);
    EXPECT_EQ(log.Count("stream frame has been removed."), 1u);

    // A frame for a stream without a reliable queue stays the caller's.
    StreamFrame stray;
    EXPECT_EQ(h.pq->EnqueueFrame(0x5555, stray), -1);

    // Frames left queued are deleted by a clear and by the destructor.
    for (int i = 0; i < 3; ++i) {
        StreamFrame* g = new StreamFrame();
        g->data = new uint8_t[10];
        g->totalLength = 10;
        h.pq->EnqueueFrame(kC, *g);
    }
    h.pq->ClearQueue(kC, false, false, 0);
    EXPECT_EQ(h.pq->GetStreamByteSize(kC), 0u);
    // Queued again after the clear and left there, so that the destructor has a frame to delete.
    StreamFrame* g = new StreamFrame();
    g->data = new uint8_t[10];
    g->totalLength = 10;
    h.pq->EnqueueFrame(kC, *g);
}

TEST(TARN_SUITE(PriorityQueue), AddStreamTwiceChangesNothing)
{
    LogCapture log;
    QueueHarness h(1);
    h.pq->AddStream(kA, 0, 3);
    h.Put(P(kA, 1));
    // The first AddStream may log, so the log is emptied to show that the repeated one does not,
    // even with other arguments.
    log.Clear();
    h.pq->AddStream(kA, 1, 0);
    EXPECT_TRUE(log.All().empty());
    EXPECT_EQ(h.pq->GetStreamByteSize(kA), 100u);
    h.pq->AddStream(kC, 3, 0);
    log.Clear();
    h.pq->AddStream(kC, 3, 0);
    EXPECT_TRUE(log.All().empty());
    // The packet of kA is still queued here and must be released together with the stream. The
    // counts in the log line are those after the removal, with only kC left.
    h.pq->EraseStream(kA);
    EXPECT_FALSE(h.pq->InDataGramMap(kA));
    EXPECT_EQ(log.Count("id 7, ssrc 0xa0, dataGramNum 0, streamNum 1"), 1u);
}

// Covers the lists of both streams, RTCP and a reliable frame at once. The remainder of i by 3
// spreads the packets over first transmissions, ARQ and NACK.
TEST(TARN_SUITE(PriorityQueue), DestroyReturnsEveryBuffer)
{
    for (QueltoSendScheduling mode : {0, 1}) {
        QueueHarness h(mode);  // its destructor checks the pool's outstanding count
        h.pq->AddStream(kA, 0, 0);
        h.pq->AddStream(kB, 1, 1);
        h.pq->AddStream(kC, 3, 0);
        for (uint32_t i = 0; i < 20; ++i) {
            PktSpec s = P(i % 2 ? kA : kB, i);
            s.arq = i % 3 == 1;
            s.nack = i % 3 == 2;
            h.Put(s);
            h.Put(P(0x77, i), true);
        }
        StreamFrame* f = new StreamFrame();
        f->data = new uint8_t[100];
        f->totalLength = 100;
        h.pq->EnqueueFrame(kC, *f);
        // 20 stream packets and 20 RTCP packets. The frame does not come from the pool and is not
        // counted.
        EXPECT_EQ(h.pool.GetOutstandingNum(), 40u);
    }
}

// A sample is the age of a frame-end packet when it is dequeued, and the average is formed in
// GetBufferedTime once 1000 ms have passed. The two kinds of stream differ in how many frame ends
// are sampled.
TEST(TARN_SUITE(PriorityQueue), BufferedTimeSamplesVideoEveryFrameEndAudioEveryTenth)
{
    QueueHarness h(1);
    FakeNowMs() = 50000;
    h.pq->AddStream(kA, 0, 0);  // video
    h.pq->AddStream(kB, 1, 0);  // audio
    std::map<uint32_t, uint64_t> out;
    h.pq->GetBufferedTime(FakeNowMs(), out);  // first call only records the time
    EXPECT_TRUE(out.empty());
    for (uint32_t i = 0; i < 10; ++i) {
        for (uint32_t ssrc : {kA, kB}) {
            PktSpec s = P(ssrc, i);
            s.marker = true;
            // Ages run from 20 to 29 ms for video and from 100 to 109 ms for audio, so the audio
            // result shows which of the ten was sampled.
            s.inputMs = FakeNowMs() - (ssrc == kA ? 20 + i : 100 + i);
            h.Put(s);
            PktSpec mid = P(ssrc, 100 + i);  // no marker: never sampled
            // At 5000 ms this would stand out in the average if packets without a marker were
            // sampled.
            mid.inputMs = FakeNowMs() - 5000;
            h.Put(mid);
        }
    }
    PktSpec resent = P(kA, 999);
    resent.marker = true;
    resent.arq = true;  // retransmissions never count
    resent.inputMs = FakeNowMs() - 9000;
    h.Put(resent);
    // The fake clock stays at 50000 while the queue is drained, so the ages are exactly the ones
    // set above.
    h.DrainSsrcs();
    h.pq->GetBufferedTime(FakeNowMs() + 600, out);
    EXPECT_TRUE(out.empty());  // not yet 1000 ms
    // Measured from the first call at 50000. The call at 600 ms neither reports nor moves that
    // starting point.
    h.pq->GetBufferedTime(FakeNowMs() + 1000, out);
    ASSERT_EQ(out.size(), 2u);
    // Video: 20..29 ms over ten samples, average 24.5 rounded up.
    EXPECT_EQ(out[kA], 25u);
    // Audio: only the tenth frame end (109 ms).
    EXPECT_EQ(out[kB], 109u);
    // Without new samples the previous average stays; existing keys are kept.
    out[kA] = 1;
    // kA is already in the map and keeps the 1 written by the test, which shows that the call adds
    // missing keys but does not overwrite present ones.
    h.pq->GetBufferedTime(FakeNowMs() + 2000, out);
    EXPECT_EQ(out[kA], 1u);
    EXPECT_EQ(out[kB], 109u);
}

TEST(TARN_SUITE(PriorityQueue), NackAndRtcpBitratesAtTheSecondComputation)
{
    QueueHarness h(0);
    h.pq->AddStream(kA, 0, 0);
    std::map<uint32_t, uint64_t> out;
    // Sets the start of the first period. The bytes dequeued from here on are divided by the time
    // until the next computation.
    h.pq->GetBufferedTime(10000, out);
    for (uint32_t i = 0; i < 10; ++i) {
        PktSpec n = P(kA, i, 250);
        n.nack = true;
        h.Put(n);
        h.Put(P(0x1, i, 125), true);
    }
    h.DrainSsrcs();
    EXPECT_EQ(h.pq->GetRtcpBr(kA, false), 0u);  // not computed yet
    h.pq->GetBufferedTime(12000, out);           // 2000 ms: 2500 B and 1250 B
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(h.pq->GetRtcpBr(kA, false), 0u);
    EXPECT_EQ(h.pq->GetRtcpBr(0, true), 0u);
#else
    // Bits divided by milliseconds give kilobits per second directly.
    EXPECT_EQ(h.pq->GetRtcpBr(kA, false), 10u);  // 2500 * 8 / 2000
    // With the flag set the rate covers all RTCP and not one SSRC: the packets carried 0x1 while 0
    // is passed.
    EXPECT_EQ(h.pq->GetRtcpBr(0, true), 5u);     // 1250 * 8 / 2000
    EXPECT_EQ(h.pq->GetRtcpBr(0x999, false), 0u);
    // The byte counts start over with each computation, so a period without traffic gives 0 and
    // not an average over the whole run.
    h.pq->GetBufferedTime(13000, out);  // nothing sent since
    EXPECT_EQ(h.pq->GetRtcpBr(kA, false), 0u);
    EXPECT_EQ(h.pq->GetRtcpBr(0, true), 0u);
#endif
}

TEST(TARN_SUITE(PriorityQueue), QueueSizesEvery500Ms)
{
    LogCapture log(kTraceInfo);
    QueueHarness h(1);
    h.pq->AddStream(kA, 0, 0);
    h.pq->AddStream(kB, 0, 0);
    h.Put(P(kA, 1, 300));
    PktSpec a = P(kA, 2, 200);
    a.arq = true;
    h.Put(a);
    std::map<uint32_t, uint64_t> out;
    // Only records the start. 499 ms later is still too early, and exactly 500 ms is enough.
    h.pq->UpdateStatistics(5000, out);
    EXPECT_TRUE(out.empty());
    h.pq->UpdateStatistics(5499, out);
    EXPECT_TRUE(out.empty());
    h.pq->UpdateStatistics(5500, out);
    // The size adds up first transmissions and retransmissions, 300 + 200. An empty stream is
    // reported with 0 but gets no log line.
    EXPECT_EQ(out, (std::map<uint32_t, uint64_t>{{kA, 500}, {kB, 0}}));
    EXPECT_EQ(log.Count("ssrc 0xa0, bytes: 500, oriPacktnum 1, arqPacktnum 1, nackPacktnum 0"), 1u);
    EXPECT_EQ(log.Count("ssrc 0xb0, bytes:"), 0u);
}
