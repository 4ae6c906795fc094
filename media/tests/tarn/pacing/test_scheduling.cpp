/*
 * Checks the order in which PriorityQueue hands packets out, with QueueHarness queuing the packets
 * and taking them back. Harness mode 0 runs the byte-quota round robin and mode 1 the strict
 * priority levels; the NACK test runs both. The table tests fill the queue before draining it, so
 * the SSRC list shows the scheduler's choice. The removal tests first move the scheduler's
 * position with one packet, since what comes next depends on it. The random runs check rules
 * instead of a fixed list.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pacing_fixture.h"

using namespace tarn;
using tarntest::Out;
using tarntest::PktSpec;
using tarntest::QueueHarness;

namespace {

// The values rise from A to C and turns follow SSRC order, so the expected lists below rely on A
// coming before B and B before C.
constexpr uint32_t kSchedA = 0xA0;
constexpr uint32_t kSchedB = 0xB0;
constexpr uint32_t kSchedC = 0xC0;
// The starting byte quota of a turn. It is 1450, as sending 800 leaves 650 in the refill test, and
// the packet sizes below are chosen against it.
constexpr uint32_t kRR = PriorityQueue::kDefaultRRSize;

PktSpec Sched(uint32_t ssrc, uint32_t seq, uint32_t len = 100)
{
    PktSpec s;
    s.ssrc = ssrc;
    s.seq = seq;
    s.len = len;
    return s;
}

struct Step {
    uint32_t ssrc;
    uint32_t count;
    uint32_t len;
};

// Queues the packets and returns the SSRC of every packet taken out.
std::vector<uint32_t> RunSteps(QueueHarness& h, const std::vector<Step>& steps)
{
    uint32_t seq = 0;
    for (const Step& s : steps) {
        for (uint32_t i = 0; i < s.count; ++i) {
            h.Put(Sched(s.ssrc, seq++, s.len));
        }
    }
    return h.DrainSsrcs();
}

}  // namespace

// A stream keeps its turn as long as its head packet fits what is left of the quota. With 1450
// bytes, a 1000-byte packet leaves 450 and the turn passes on; 400-byte packets go out in threes,
// since a fourth would need 1600. A packet that uses the quota to the last byte still goes.
TEST(TARN_SUITE(PriorityQueueRR), ByteQuotaOrders)
{
    struct Case {
        const char* name;
        std::vector<Step> queued;
        std::vector<uint32_t> order;
    };
    const std::vector<Case> cases = {
        {"1000-byte packets alternate", {{kSchedA, 2, 1000}, {kSchedB, 2, 1000}}, {kSchedA, kSchedB, kSchedA, kSchedB}},
        {"400-byte packets: three per turn",
         {{kSchedA, 6, 400}, {kSchedB, 6, 400}},
         {kSchedA, kSchedA, kSchedA, kSchedB, kSchedB, kSchedB, kSchedA, kSchedA, kSchedA, kSchedB, kSchedB, kSchedB}},
        {"one stream keeps sending alone", {{kSchedA, 5, 1000}}, {kSchedA, kSchedA, kSchedA, kSchedA, kSchedA}},
        {"an empty stream is passed over", {{kSchedA, 2, 1000}, {kSchedC, 2, 1000}}, {kSchedA, kSchedC, kSchedA, kSchedC}},
        {"quota exactly used", {{kSchedA, 2, kRR}, {kSchedB, 1, kRR}}, {kSchedA, kSchedB, kSchedA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueHarness h(0);
        for (uint32_t ssrc : {kSchedA, kSchedB, kSchedC}) {
            h.pq->AddStream(ssrc, 0, 0);
        }
        EXPECT_EQ(RunSteps(h, c.queued), c.order);
    }
}

// A packet larger than the quota is neither split nor dropped. It stays at the head of its stream
// until SetRRSize makes the quota large enough, here 1500 after 1450.
TEST(TARN_SUITE(PriorityQueueRR), OversizedHeadWaitsForLargerSize)
{
    tarntest::LogCapture log(kTraceInfo);
    QueueHarness h(0);
    h.pq->AddStream(kSchedA, 0, 0);
    h.pq->AddStream(kSchedB, 0, 0);
    const uint32_t big = kRR + 50;
    h.Put(Sched(kSchedA, 1, big));
    EXPECT_FALSE(h.Take().got);
    // A second try gives the same answer, so unused quota does not add up from round to round for
    // the waiting packet.
    EXPECT_FALSE(h.Take().got);
    h.Put(Sched(kSchedB, 2, 500));
    EXPECT_EQ(h.Take().ssrc, kSchedB);  // the stuck head does not block others
    h.pq->SetRRSize(1200);         // never lowered
    EXPECT_EQ(h.pq->GetRRSize(), kRR);
    EXPECT_EQ(log.Count("size 1200, m_rrSize " + std::to_string(kRR)), 1u);
    EXPECT_FALSE(h.Take().got);
    h.pq->SetRRSize(big);
    EXPECT_EQ(h.pq->GetRRSize(), big);
    Out o = h.Take();
    EXPECT_EQ(o.ssrc, kSchedA);
    EXPECT_EQ(o.len, big);
}

// Raising the size gives each stream a full quota at once, even in mid-turn. A, which was about to
// give way, can send exactly two more 800-byte packets, and B then sends two as well.
TEST(TARN_SUITE(PriorityQueueRR), SetRRSizeRefillsEveryQuota)
{
    QueueHarness h(0);
    h.pq->AddStream(kSchedA, 0, 0);
    h.pq->AddStream(kSchedB, 0, 0);
    for (uint32_t i = 0; i < 4; ++i) {
        h.Put(Sched(kSchedA, i, 800));
        h.Put(Sched(kSchedB, i, 800));
    }
    EXPECT_EQ(h.Take().ssrc, kSchedA);  // A has 650 left: its next 800 would not fit
    h.pq->SetRRSize(1600);         // every quota back to 1600
    EXPECT_EQ(h.Take().ssrc, kSchedA);
    EXPECT_EQ(h.Take().ssrc, kSchedA);
    EXPECT_EQ(h.Take().ssrc, kSchedB);
    EXPECT_EQ(h.Take().ssrc, kSchedB);
}

// Erasing a stream must leave the cursor on a usable neighbour. With the cursor on B, erasing B
// steps back to A. Erasing A as the first stream leaves nothing before it, so the round starts
// over at B. When C goes instead, B has 1450 - 600 = 850 bytes left, its 1000-byte packet does not
// fit, and the turn wraps round to A.
TEST(TARN_SUITE(PriorityQueueRR), RemovingTheStreamUnderTheCursor)
{
    struct Case {
        const char* name;
        uint32_t erased;
        std::vector<uint32_t> after;
    };
    // Streams A, B, C; B has just sent one 600-byte packet, so the cursor is
    // on B and its quota no longer covers 1000 bytes.
    const std::vector<Case> cases = {
        {"middle: continues with the stream before it", kSchedB, {kSchedA, kSchedC, kSchedA, kSchedC}},
        {"first: continues from the start", kSchedA, {kSchedB, kSchedC, kSchedB, kSchedC}},
        {"not under the cursor: its short quota is refilled", kSchedC, {kSchedA, kSchedB, kSchedA, kSchedB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueHarness h(0);
        for (uint32_t ssrc : {kSchedA, kSchedB, kSchedC}) {
            h.pq->AddStream(ssrc, 0, 0);
        }
        // The case that erases A puts the cursor on A; the other two put it on B.
        uint32_t cursorOn = c.erased == kSchedA ? kSchedA : kSchedB;
        h.Put(Sched(cursorOn, 0, 600));
        ASSERT_EQ(h.Take().ssrc, cursorOn);
        for (uint32_t i = 0; i < 2; ++i) {
            for (uint32_t ssrc : {kSchedA, kSchedB, kSchedC}) {
                h.Put(Sched(ssrc, 1 + i, 1000));
            }
        }
        h.pq->EraseStream(c.erased);
        EXPECT_EQ(h.DrainSsrcs(), c.after);
    }
}

TEST(TARN_SUITE(PriorityQueueRR), RandomRunServesEveryStreamOncePerRound)
{
    std::mt19937 rng(20261215);
    for (uint32_t trial = 0; trial < 20; ++trial) {
        QueueHarness h(0);
        uint32_t streams = 1 + rng() % 8;
        uint32_t rrSize = kRR + (rng() % 2 ? 0 : rng() % 2000);
        h.pq->SetRRSize(rrSize);
        std::vector<uint32_t> ssrcs;
        std::map<uint32_t, uint32_t> largest;
        std::map<uint32_t, std::vector<uint32_t>> lens;
        for (uint32_t s = 0; s < streams; ++s) {
            uint32_t ssrc = 0x100 + s * 7;
            ssrcs.push_back(ssrc);
            h.pq->AddStream(ssrc, static_cast<QueltoStreamType>(s % 3), 0);
            // Lengths stay below rrSize, as maxLen is at most rrSize - 1. A longer packet would
            // block its stream for good.
            uint32_t maxLen = 50 + rng() % (rrSize - 50);
            for (uint32_t i = 0; i < 300; ++i) {
                uint32_t len = 50 + rng() % (maxLen - 50 + 1);
                lens[ssrc].push_back(len);
                largest[ssrc] = std::max(largest[ssrc], len);
                h.Put(Sched(ssrc, i, len));
            }
        }
        // Turns: runs of one stream. While every stream is backlogged, turns
        // follow SSRC order and each sends (size - largest packet, size] bytes.
        std::vector<std::pair<uint32_t, uint32_t>> turns;  // ssrc, bytes
        std::map<uint32_t, uint32_t> taken;
        bool allBacklogged = true;
        while (allBacklogged) {
            Out o = h.Take();
            ASSERT_TRUE(o.got);
            if (turns.empty() || turns.back().first != o.ssrc) {
                turns.emplace_back(o.ssrc, 0);
            }
            turns.back().second += o.len;
            ++taken[o.ssrc];
            for (uint32_t ssrc : ssrcs) {
                // Stops while the stream still has one packet queued. A turn cut short by an empty
                // queue could fall below the bound checked later.
                if (taken[ssrc] + 1 >= lens[ssrc].size()) {
                    allBacklogged = false;
                }
            }
        }
        if (streams == 1) {
            EXPECT_EQ(turns.size(), 1u);  // a lone stream never yields its turn
            continue;
        }
        turns.pop_back();  // the last turn may have been cut short
        // Guards against a run too short to show rotation. A turn holds at most 3449 / 50 = 68
        // packets, so the 299 packets that end the run take a stream at least five turns.
        ASSERT_GT(turns.size(), 2u * streams);
        for (size_t i = 0; i < turns.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(turns[i].first, ssrcs[i % streams]);
            // A turn ends when the next packet does not fit, and that packet is at most as long as
            // the stream's largest. With size 1450 and largest 400, a turn sends 1051 to 1450
            // bytes.
            EXPECT_GT(turns[i].second + largest[turns[i].first], rrSize);
            EXPECT_LE(turns[i].second, rrSize);
        }
    }
}

// Inside a level the turn passes on after each packet, not after a byte quota, so B and C
// alternate even with 100-byte packets. A lower priority value goes first, and the next level is
// served only once that one is empty.
TEST(TARN_SUITE(PriorityQueueSP), LevelsAndRotation)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint8_t>> streams;  // ssrc, priority
        std::vector<Step> queued;
        std::vector<uint32_t> order;
    };
    const std::vector<Case> cases = {
        {"a more important level is served alone",
         {{kSchedA, 0}, {kSchedB, 5}, {kSchedC, 5}},
         {{kSchedB, 2, 100}, {kSchedC, 2, 100}, {kSchedA, 3, 100}},
         {kSchedA, kSchedA, kSchedA, kSchedB, kSchedC, kSchedB, kSchedC}},
        {"rotation inside a level", {{kSchedA, 2}, {kSchedB, 2}, {kSchedC, 2}}, {{kSchedA, 2, 100}, {kSchedB, 1, 100}, {kSchedC, 2, 100}},
         {kSchedA, kSchedB, kSchedC, kSchedA, kSchedC}},
        {"lower value first whatever the SSRC", {{kSchedA, 9}, {kSchedC, 1}}, {{kSchedA, 2, 100}, {kSchedC, 2, 100}},
         {kSchedC, kSchedC, kSchedA, kSchedA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueHarness h(1);
        for (auto& s : c.streams) {
            h.pq->AddStream(s.first, 0, s.second);
        }
        EXPECT_EQ(RunSteps(h, c.queued), c.order);
    }
}

// Checks what an interruption does to a level's position. B was served last, so a remembered
// position would give C next; after A is served from level 0, level 5 starts over with B.
TEST(TARN_SUITE(PriorityQueueSP), RotationResumesAfterTheLastServedStream)
{
    QueueHarness h(1);
    h.pq->AddStream(kSchedA, 0, 0);
    h.pq->AddStream(kSchedB, 0, 5);
    h.pq->AddStream(kSchedC, 0, 5);
    h.Put(Sched(kSchedB, 1));
    h.Put(Sched(kSchedC, 2));
    h.Put(Sched(kSchedB, 3));
    EXPECT_EQ(h.Take().ssrc, kSchedB);
    h.Put(Sched(kSchedA, 4));
    EXPECT_EQ(h.Take().ssrc, kSchedA);  // level 0 interrupts; level 5 forgets its position
    EXPECT_EQ(h.Take().ssrc, kSchedB);
    EXPECT_EQ(h.Take().ssrc, kSchedC);
}

// After an erase in strict mode, serving goes on behind the stream served last. With B erased that
// is C, while the byte-quota mode goes back to A. Erasing C makes the step after B wrap round to
// A.
TEST(TARN_SUITE(PriorityQueueSP), RemovingTheCurrentPosition)
{
    struct Case {
        const char* name;
        uint32_t erased;
        std::vector<uint32_t> after;
    };
    // One level with A, B, C; B was served last.
    const std::vector<Case> cases = {
        {"current: next is the one after it", kSchedB, {kSchedC, kSchedA, kSchedC, kSchedA}},
        {"before the current one", kSchedA, {kSchedC, kSchedB, kSchedC, kSchedB}},
        {"after the current one", kSchedC, {kSchedA, kSchedB, kSchedA, kSchedB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueHarness h(1);
        for (uint32_t ssrc : {kSchedA, kSchedB, kSchedC}) {
            h.pq->AddStream(ssrc, 0, 3);
        }
        h.Put(Sched(kSchedB, 0));
        ASSERT_EQ(h.Take().ssrc, kSchedB);
        for (uint32_t i = 0; i < 2; ++i) {
            for (uint32_t ssrc : {kSchedA, kSchedB, kSchedC}) {
                h.Put(Sched(ssrc, 1 + i));
            }
        }
        h.pq->EraseStream(c.erased);
        EXPECT_EQ(h.DrainSsrcs(), c.after);
    }
    // Removing the last stream of the current level, then the level returns.
    QueueHarness h(1);
    h.pq->AddStream(kSchedA, 0, 1);
    h.Put(Sched(kSchedA, 0));
    ASSERT_EQ(h.Take().ssrc, kSchedA);
    h.pq->EraseStream(kSchedA);
    EXPECT_FALSE(h.Take().got);
    h.pq->AddStream(kSchedB, 0, 1);
    h.pq->AddStream(kSchedC, 0, 1);
    // C's packet is queued first but B's is expected first, so the returning level starts at its
    // first stream and keeps no trace of the old position.
    h.Put(Sched(kSchedC, 1));
    h.Put(Sched(kSchedB, 2));
    EXPECT_EQ(h.DrainSsrcs(), (std::vector<uint32_t>{kSchedB, kSchedC}));
}

#if !defined(TARN_BUILD_CARRIER)
// The mark is a switch and not a counter: two enables are undone by a single disable. It belongs
// to one stream, so B stays unmarked.
TEST(TARN_SUITE(PriorityQueueSP), OverSendMarkFollowsEnableAndDisable)
{
    tarntest::LogCapture log(kTraceInfo);
    QueueHarness h(1);
    h.pq->AddStream(kSchedA, 0, 0);
    h.pq->AddStream(kSchedB, 0, 0);
    h.pq->EnableOverSendingStream(kSchedA);
    h.pq->EnableOverSendingStream(kSchedA);
    EXPECT_EQ(log.Count("id 7, add stream over sending"), 2u);
    h.Put(Sched(kSchedA, 1));
    h.Put(Sched(kSchedB, 2));
    Out a = h.Take();
    Out b = h.Take();
    EXPECT_EQ(a.ssrc, kSchedA);
    EXPECT_EQ(a.overSend, 1);
    EXPECT_EQ(b.overSend, 0);
    h.pq->DisableOverSendingStream(kSchedA);
    EXPECT_EQ(log.Count("id 7, delete stream over sending"), 1u);
    h.Put(Sched(kSchedA, 3));
    EXPECT_EQ(h.Take().overSend, 0);
    // Removing the stream also forgets its over-sending.
    h.pq->EnableOverSendingStream(kSchedB);
    h.pq->EraseStream(kSchedB);
    h.pq->AddStream(kSchedB, 0, 0);
    h.Put(Sched(kSchedB, 4));
    EXPECT_EQ(h.Take().overSend, 0);
}
#endif

TEST(TARN_SUITE(PriorityQueueSP), RandomRunKeepsStrictOrder)
{
    std::mt19937 rng(77);
    QueueHarness h(1);
    std::map<uint32_t, uint8_t> prio;
    for (uint32_t s = 0; s < 12; ++s) {
        uint32_t ssrc = 0x200 + s;
        prio[ssrc] = static_cast<uint8_t>(rng() % 4);
        h.pq->AddStream(ssrc, 0, prio[ssrc]);
    }
    std::map<uint32_t, uint32_t> queued;
    uint32_t seq = 0;
    for (uint32_t round = 0; round < 2000; ++round) {
        for (uint32_t n = rng() % 4; n > 0; --n) {
            uint32_t ssrc = 0x200 + rng() % 12;
            h.Put(Sched(ssrc, seq++, 50 + rng() % 1400));
            ++queued[ssrc];
        }
        Out o = h.Take();
        if (!o.got) {
            // Take may come back empty only when no stream has a packet left.
            for (auto& q : queued) {
                ASSERT_EQ(q.second, 0u);
            }
            continue;
        }
        // Nothing more important may be waiting.
        for (auto& q : queued) {
            if (q.second != 0) {
                ASSERT_GE(prio[q.first], prio[o.ssrc]);
            }
        }
        --queued[o.ssrc];
    }
}

// The two GetBufferedTime calls are 1000 ms apart, so the rate covers a known span. Were the
// 700-byte RTCP packet counted too, 1200 * 8 / 1000 would give 9 instead of 4.
TEST(TARN_SUITE(PriorityQueueSP), NackBytesCountedOnlyForStreamNackPackets)
{
    for (QueltoSendScheduling mode : {0, 1}) {
        QueueHarness h(mode);
        h.pq->AddStream(kSchedA, 0, 0);
        std::map<uint32_t, uint64_t> out;
        h.pq->GetBufferedTime(1000, out);
        PktSpec n = Sched(kSchedA, 1, 500);
        n.nack = true;
        h.Put(n);
        PktSpec rtcpNack = Sched(kSchedA, 2, 700);
        rtcpNack.nack = true;
        h.Put(rtcpNack, true);  // RTCP queue: never NACK bytes
        // The RTCP queue goes first in both modes, though its packet was queued last.
        Out first = h.Take();
        Out second = h.Take();
        EXPECT_TRUE(first.isRtcp);
        EXPECT_EQ(first.len, 700u);
        h.pq->GetBufferedTime(2000, out);
#if defined(TARN_BUILD_CARRIER)
        EXPECT_FALSE(second.isRtcp);
        EXPECT_EQ(h.pq->GetRtcpBr(kSchedA, false), 0u);
#else
        EXPECT_TRUE(second.isRtcp);
        EXPECT_EQ(h.pq->GetRtcpBr(kSchedA, false), 4u);  // 500 B * 8 / 1000 ms
#endif
    }
}
