// Packets into frames, completeness, frame build and push output.
#include <gtest/gtest.h>

#include <algorithm>

#include "jb_fixture.h"
#include "rtp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::Cut;
using tarntest::FrameSpec;
using tarntest::JbHarness;

namespace {

// The size decides how many packets MakeFrame cuts: the tests below rely on 3500 bytes giving four
// packets, 2500 giving three and 500 giving one.
FrameSpec Key(uint32_t ts, uint32_t id, size_t size = 3000)
{
    FrameSpec s;
    s.ts = ts;
    s.frameId = id;
    s.key = true;
    s.size = size;
    return s;
}

// ref is the frameId of the frame this one depends on, not its timestamp. Naming an id that is
// never fed, such as 9 in the reference test, produces an orphan.
FrameSpec Inter(uint32_t ts, uint32_t id, uint32_t ref, size_t size = 3000)
{
    FrameSpec s;
    s.ts = ts;
    s.frameId = id;
    s.ref = ref;
    s.size = size;
    return s;
}

// A builder that keeps no reference tracker.
class NoTrackerBuild : public FrameBuildE2EE {
public:
    NoTrackerBuild() { m_frameRef.reset(); }
};

}  // namespace

TEST(TARN_SUITE(TarnJbFrames), IntraCompletenessByPacketScript)
{
    // Packets of a four-packet frame in the order given; -1 marks where the
    // frame's status is read.
    struct Case {
        const char* name;
        std::vector<int> order;
        int32_t intra;
        int completions;  // packets that reported a completed frame
    } cases[] = {
        {"all in order", {0, 1, 2, 3}, kFrameComplete, 1},
        {"reversed", {3, 2, 1, 0}, kFrameComplete, 1},
        {"no first packet", {1, 2, 3}, kFrameNoFirst, 0},
        {"no marker", {0, 1, 2}, kFrameNoMarker, 0},
        {"a middle packet lost", {0, 1, 3}, kFrameMissingPackets, 0},
        {"duplicates", {0, 1, 1, 2, 3, 3, 0}, kFrameComplete, 1},
    };
    for (const auto& c : cases) {
        JbHarness h;
        Cut k = h.MakeFrame(Key(1000, 1, 3500));
        ASSERT_EQ(k.pkts.size(), 4u);
        int completions = 0;
        for (int i : c.order) {
            // In the duplicates case the frame is whole at the first 3, the fifth packet fed. The
            // 3 and 0 after it must not report completion again, so the expected count stays 1.
            if (h.Feed(k.pkts[i]) == kStreamFrameComplete) {
                ++completions;
            }
        }
        auto f = h.jb->FindFrame(1000);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->intraStatus, c.intra) << c.name;
        EXPECT_EQ(completions, c.completions) << c.name;
        h.Step();
        EXPECT_EQ(h.Delivered(k), c.intra == kFrameComplete) << c.name;
    }
}

TEST(TARN_SUITE(TarnJbFrames), InterCompletenessThroughTheReferenceCheck)
{
    JbHarness h;
    Cut k = h.MakeFrame(Key(1000, 1));
    Cut good = h.MakeFrame(Inter(1033, 2, 1));
    // Reference 9 is never fed. The orphan has all its packets, so what holds it back is the
    // reference check and not a missing packet.
    Cut orphan = h.MakeFrame(Inter(1066, 3, 9));
    h.FeedAll(k);
    h.FeedAll(good);
    h.FeedAll(orphan);
    h.Step();
    h.Step();
    h.Step();
    EXPECT_EQ(h.jb->FindFrame(1033)->interStatus, kFrameComplete);
    EXPECT_EQ(h.jb->FindFrame(1066)->interStatus, kFrameRefMissing);
    EXPECT_EQ(h.DeliveredTs(), (std::vector<uint32_t>{1000, 1033}));
    EXPECT_TRUE(h.Delivered(k));
    EXPECT_TRUE(h.Delivered(good));

    // Without a reference tracker the check answers 1 and nothing is built.
    JbHarness n;
    n.build = std::make_shared<NoTrackerBuild>();
    n.jb->RegisterFrameBuild(n.build);
    Cut nk = n.MakeFrame(Key(1000, 1));
    n.FeedAll(nk);
    n.Step();
    EXPECT_EQ(n.jb->FindFrame(1000)->interStatus, kFrameUnchecked);
    EXPECT_TRUE(n.rec.frames.empty());
}

TEST(TARN_SUITE(TarnJbFrames), MarkerInferredFromTheNextFrame)
{
    JbHarness h;
    Cut a = h.MakeFrame(Key(1000, 1));
    Cut b = h.MakeFrame(Inter(1033, 2, 1));
    a.pkts.back()->element->marker = 0;  // a sender that set no marker
    h.FeedAll(a);
    h.Step();
    EXPECT_EQ(h.jb->FindFrame(1000)->intraStatus, kFrameNoMarker);
    EXPECT_TRUE(h.rec.frames.empty());
    // b was cut right after a, so its packet numbers continue where a's stop. Once they arrive the
    // end of a is known, and a goes out ahead of b although its own marker never came.
    h.FeedAll(b);
    h.Step();
    h.Step();
    EXPECT_EQ(h.DeliveredTs(), (std::vector<uint32_t>{1000, 1033}));
    EXPECT_TRUE(h.Delivered(a));
    EXPECT_TRUE(h.Delivered(b));
}

TEST(TARN_SUITE(TarnJbFrames), TooOldAndDuplicatePackets)
{
    for (uint32_t policy : {kJbPolicyPush, kJbPolicyPacket}) {
        tarntest::LogCapture cap;
        JbHarness h;
        ASSERT_EQ(h.SetPolicy(policy), 0);
        Cut a = h.MakeFrame(Key(1000, 1));
        h.FeedAll(a);
        h.Feed(a.pkts[0]);  // duplicate
        h.Step();
        h.Step();
        // One packet more than a.pkts.size() has been fed by now. Packet mode must hand on each
        // number once, so the duplicate adds nothing, while push mode hands on no packets at all.
        size_t handed = h.rec.packets.size();
        EXPECT_EQ(handed, policy == kJbPolicyPacket ? a.pkts.size() : 0u);
        // A packet of the frame already output, and a new packet with that
        // timestamp: neither makes a frame; the new one is still handed on
        // in packet mode, the duplicate is not.
        h.Feed(a.pkts[1]);
        Cut again = h.MakeFrame(Key(1000, 7, 500));
        size_t frames = h.jb->GetFrameCount();
        h.Feed(again.pkts[0]);
        EXPECT_EQ(h.jb->GetFrameCount(), frames) << policy;
        // Two log lines are expected: one for the repeated a.pkts[1] and one for the new packet.
        // The duplicate fed before the output came early enough not to be called too old.
        EXPECT_EQ(cap.Count("Too old packet ts 1000"), 2u) << policy;
        EXPECT_EQ(h.rec.packets.size(), handed + (policy == kJbPolicyPacket ? 1u : 0u)) << policy;
        if (policy == kJbPolicyPush) {
            EXPECT_EQ(h.DeliveredTs(), std::vector<uint32_t>{1000});
            EXPECT_TRUE(h.Delivered(a));
        } else {
            EXPECT_TRUE(h.rec.frames.empty());
            EXPECT_EQ(h.rec.packets.front(), tarntest::Bytes(*a.pkts[0]->element));
        }
    }
}

TEST(TARN_SUITE(TarnJbFrames), PacketTheStoreRefusesCountsAsMissing)
{
    tarntest::LogCapture cap;
    JbHarness h(kJbStreamVideo, false, 10000);
    ASSERT_EQ(h.SetPolicy(kJbPolicyPacket), 0);
    Cut a = h.MakeFrame(Key(1000, 1));
    h.FeedAll(a);
    // One packet numbered far behind the store's window: refused with 4.
    Cut b = h.MakeFrame(Key(1033, 2, 500));
    ASSERT_EQ(b.pkts.size(), 1u);
    b.pkts[0]->element->workSeqNum = SeqType(static_cast<uint16_t>(4000));
    size_t handed = h.rec.packets.size();
    EXPECT_EQ(h.Feed(b.pkts[0]), kStreamFrameNone);
    auto f = h.jb->FindFrame(1033);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->intraStatus, kFrameMissingPackets);
    // The frame entry exists although its packet was refused, but the number must not enter
    // recvSet: otherwise the frame could count as complete with no stored packet behind it.
    EXPECT_TRUE(f->recvSet.empty());
    EXPECT_EQ(h.rec.packets.size(), handed + 1);
}

TEST(TARN_SUITE(TarnJbFrames), FrameCreatedByFecTakesMediaDescription)
{
    JbHarness h;
    Cut k = h.MakeFrame(Key(1000, 1));
    Cut a = h.MakeFrame(Inter(1033, 2, 1, 2500));
    auto* fec = h.MakeFec(1033);  // numbered after the frame's packets
    h.FeedAll(k);
    h.Feed(fec);
    auto f = h.jb->FindFrame(1033);
    ASSERT_NE(f, nullptr);
    // The FEC packet creates the entry without a media description. The same f is read again
    // below, which shows that media packets fill in this entry instead of replacing it.
    EXPECT_EQ(f->mediaFlag, 0);
    EXPECT_EQ(f->frameType, 0u);
    h.FeedAll(a);
    EXPECT_EQ(f->mediaFlag, 1);
    EXPECT_EQ(f->payloadType, 96);
    EXPECT_EQ(f->frameId, 2u);
    EXPECT_EQ(f->frameType, 3u);
    EXPECT_EQ(f->intraStatus, kFrameComplete);
    // The FEC number lies beyond the marker: not counted.
    EXPECT_EQ(f->recvSet.size(), a.pkts.size());
    h.Step();
    h.Step();
    EXPECT_TRUE(h.Delivered(a));
}

TEST(TARN_SUITE(TarnJbFrames), NumbersOutsideTheFrameDoNotCount)
{
    JbHarness h;
    Cut k = h.MakeFrame(Key(1000, 1));
    auto* before = h.MakeFec(1033);  // a number just below the frame's first
    Cut a = h.MakeFrame(Inter(1033, 2, 1, 2500));
    // Order of creation fixes the numbers. If before has n, the frame's packets have n+1 to n+3
    // and after has n+4, so one stray lies on each side.
    auto* after = h.MakeFec(1033);
    ASSERT_EQ(a.pkts.size(), 3u);
    h.FeedAll(k);
    h.Feed(a.pkts[2]);  // marker first
    h.Feed(after);
    h.Feed(before);
    // first + marker + two strays: as many numbers as the frame spans, yet
    // the middle packet is missing.
    EXPECT_EQ(h.Feed(a.pkts[0]), kStreamFrameNone);
    // Numbers n, n+1, n+3 and n+4 have been fed against a span of three. Only n+1 to n+3 may
    // count, which leaves two of three until n+2 arrives.
    EXPECT_EQ(h.jb->FindFrame(1033)->intraStatus, kFrameMissingPackets);
    EXPECT_EQ(h.Feed(a.pkts[1]), kStreamFrameComplete);
    h.Step();
    h.Step();
    EXPECT_TRUE(h.Delivered(a));
}

TEST(TARN_SUITE(TarnJbFrames), RefusedSettingsKeepTheOldState)
{
    tarntest::LogCapture cap;
    JbHarness h;
    EXPECT_EQ(h.SetPolicy(kJbPolicyPush, 300, 200), -1);
    EXPECT_EQ(cap.Count("The min(300) can't be greater than max(200)"), 1u);
    // Depths are checked before a controller is made, so the refused call leaves none behind and
    // the next SetPolicy can still succeed.
    EXPECT_EQ(h.jb->GetOutputController(), nullptr);
    ASSERT_EQ(h.SetPolicy(kJbPolicyPush, 10, 500), 0);
    auto ctrl = h.jb->GetOutputController();
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(h.SetPolicy(kJbPolicyPacket), -1);
    EXPECT_EQ(cap.Count("The outputController is setted and cann't change, policy old 0, new 1."), 1u);
    EXPECT_EQ(h.jb->SetDataChannel(true), -1);
    EXPECT_EQ(cap.Count("The outputController is setted and cann't change."), 1u);
    QueltoJitterBufferParams p;
    std::memset(&p, 0, sizeof(p));
    h.jb->GetParams(p);
    EXPECT_EQ(p.policy, 0u);
    EXPECT_EQ(p.minDepth, 10u);
    EXPECT_EQ(p.maxDepth, 500u);
    EXPECT_EQ(h.jb->GetOutputController(), ctrl);

    // A data channel gets the straight controller, and keeps it.
    JbHarness d;
    EXPECT_EQ(d.jb->SetDataChannel(true), 0);
    Cut k = d.MakeFrame(Key(1000, 1));
    d.FeedAll(k);
    d.Step();
    ASSERT_NE(dynamic_cast<StraightOutputController*>(d.jb->GetOutputController().get()), nullptr);
    EXPECT_TRUE(d.Delivered(k));
}

TEST(TARN_SUITE(TarnJbFrames), FirstFrameRateCappedLaterRatesNot)
{
    JbHarness h;
    uint32_t ts = 1000;
    StreamRecvPktStatistic pkt;
    StreamRecvFrameStatistic fr;
    QueltoAudioRecvStats au;
    // Timestamps and clock both move 5 ms per frame, so the true pace is 200 per second. The first
    // reading rests on two frames and is held to 30.
    for (int i = 0; i < 2; ++i) {
        h.Feed(h.MakeFrame(Key(ts, i + 1, 200)).pkts[0]);
        ts += 5;
        h.clock.Advance(5);
    }
    h.jb->GetStreamRecvStatistics(pkt, fr, au);
    EXPECT_EQ(fr.frameRate, 30u);  // 400 fps measured
    // A hundred more frames at the same pace. The second reading must follow the measured rate,
    // 1000 / 5 = 200 with a margin of 10, and no longer stop at 30.
    for (int i = 0; i < 100; ++i) {
        h.Feed(h.MakeFrame(Key(ts, i + 3, 200)).pkts[0]);
        ts += 5;
        h.clock.Advance(5);
    }
    h.jb->GetStreamRecvStatistics(pkt, fr, au);
    EXPECT_GE(fr.frameRate, 190u);
    EXPECT_LE(fr.frameRate, 210u);
}

TEST(TARN_SUITE(TarnJbFrames), ForcedBuildsOnKeyLtrAndStructure)
{
    // 1 key complete, 2 inter with a lost packet, 3 inter on 2, then the
    // frame that ends the wait. A key or LTR frame ends it only after the
    // repair time (100 ms here); a retransmission within it completes 2 and 3.
    enum Ender { kKey, kLtr, kKeyRepaired, kStructIdle, kStructAge, kStructOff };
    struct Case {
        Ender ender;
        uint32_t minDepth;
        uint64_t waitMs;
        std::vector<uint32_t> delivered;
        uint32_t forceKey;
        uint32_t forceIdle;
    } cases[] = {
        {kKey, 0, 0, {1000, 1099}, 1, 0},
        {kLtr, 0, 0, {1000, 1099}, 1, 0},
        {kKeyRepaired, 0, 60, {1000, 1033, 1066, 1099}, 0, 0},
        {kStructIdle, 0, 101, {1000, 1099}, 0, 1},
        {kStructAge, 300, 101, {1000, 1099}, 0, 0},
        {kStructOff, 0, 5000, {1000}, 0, 0},
    };
    for (const auto& c : cases) {
        JbHarness h;
        ASSERT_EQ(h.SetPolicy(kJbPolicyPush, c.minDepth, 2000), 0);
        const bool byKey = c.ender == kKey || c.ender == kLtr || c.ender == kKeyRepaired;
        // Only kStructIdle and kStructAge switch this on. The key and LTR cases run without it, so
        // a build there can't be due to the structure rule.
        h.jb->EnableForceStruc(!byKey && c.ender != kStructOff);
        Cut k = h.MakeFrame(Key(1000, 1));
        Cut lost = h.MakeFrame(Inter(1033, 2, 1));
        Cut dep = h.MakeFrame(Inter(1066, 3, 2));
        // In the cases without a key frame the ender refers to frame 1, which is output before the
        // gap, so its reference is met while 2 and 3 are stuck.
        FrameSpec es = c.ender == kKey || c.ender == kKeyRepaired ? Key(1099, 4) : Inter(1099, 4, 1);
        es.ltr = c.ender == kLtr ? 1 : 0;
        Cut end = h.MakeFrame(es);
        h.FeedAll(k);
        h.Step();
        // Feeds all but the last packet. Frame 2 lacks its marker packet, and frame 3, though
        // whole, depends on frame 2.
        for (size_t i = 0; i + 1 < lost.pkts.size(); ++i) {
            h.Feed(lost.pkts[i]);
        }
        h.FeedAll(dep);
        h.FeedAll(end);
        h.Step();
        // Time moves in 10 ms steps, so a wait of 101 runs 11 rounds and covers 110 ms. In
        // kKeyRepaired the lost packet is fed after 50 ms, inside the repair time. The 5000 ms of
        // kStructOff pass the maximum depth of 2000, and still nothing may be forced out.
        for (uint64_t t = 0; t < c.waitMs; t += 10) {
            if (c.ender == kKeyRepaired && t == 50) {
                h.Feed(lost.pkts.back());
            }
            h.clock.Advance(10);
            h.Step();
        }
        // 40 rounds of 10 ms are 400 ms. That exceeds the 300 ms minimum depth of kStructAge, and
        // for kKey and kLtr, whose own wait is 0, it also covers the 100 ms repair time.
        for (int i = 0; i < 40; ++i) {  // let a minimum depth pass
            h.clock.Advance(10);
            h.Step();
        }
        EXPECT_EQ(h.DeliveredTs(), c.delivered) << c.ender;
        if (c.delivered.size() > 1) {
            EXPECT_TRUE(h.Delivered(end)) << c.ender;
        }
        StreamRecvPktStatistic pkt;
        StreamRecvFrameStatistic fr;
        QueltoAudioRecvStats au;
        h.jb->GetStreamRecvStatistics(pkt, fr, au);
        EXPECT_EQ(fr.forceKeyBuildCnt, c.forceKey) << c.ender;
        // An LTR frame output OK leaves its reference (the key frame) as the mark.
        EXPECT_EQ(h.jb->GetMarkLtrf(), c.ender == kLtr ? 1000u : 0u) << c.ender;
        EXPECT_EQ(fr.forceIdleCnt > 0, c.forceIdle > 0) << c.ender;
        // Delivered frames 1 and 4 plus skipped frames 2 and 3 make outFrameCnt 4 and
        // notOkBuildCnt 2. A repair in time gives the same total with none skipped.
        if (c.delivered.size() == 2) {
            // The skipped frames leave without delivery and are counted.
            EXPECT_EQ(fr.notOkBuildCnt, 2u) << c.ender;
            EXPECT_EQ(fr.outFrameCnt, 4u) << c.ender;
        } else if (c.delivered.size() == 4) {
            EXPECT_EQ(fr.notOkBuildCnt, 0u) << c.ender;
            EXPECT_EQ(fr.outFrameCnt, 4u) << c.ender;
        } else {
            EXPECT_EQ(fr.outFrameCnt, 1u) << c.ender;
        }
    }
}
