/*
 * Exercises the receive-side packet store: packets go in under a sequence number, and the tests
 * read back what can be fetched, what counts as missing and what has been cleared. Buffers are
 * reference counted: the test holds one reference, the store adds its own when it keeps a packet,
 * and a successful lookup adds one that the caller must drop. Nothing is stored until
 * EnableBigSeqNum has set the index space. The tests follow SetClear2SeqNum with ProcessEvent
 * before they look at the result. The last test runs the same calls from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "packet/packet_buffer.h"
#include "recv_fixture.h"
#include "tarn_test_util.h"

using tarn::BufferPool;
using tarn::BufferWrapper;
using tarn::PacketBuffer;
using tarn::RtpPacket;
using tarn::SeqType;
using tarntest::MakePacket;
using tarntest::Seq16;
using tarntest::Seq32;

namespace {

class TARN_SUITE(TarnStore) : public ::testing::Test {
protected:
    // Stores a fresh packet and drops the test's own reference.
    tarn::InsertResult Put(const SeqType& s)
    {
        BufferWrapper<RtpPacket>* w = MakePacket(pool, s);
        tarn::InsertResult r = store.InputPacket(s, w);
        // A stored packet lives on through the store's own reference; for a refused one this was
        // the last reference, and the buffer goes back to the pool.
        w->DecReference();
        return r;
    }
    std::vector<uint64_t> Lost()
    {
        std::vector<uint64_t> v;
        for (const SeqType& s : store.GetLostPacketSeqNum()) {
            v.push_back(s.SeqNum());
        }
        return v;
    }
    void TearDown() override
    {
        // Makes the store give up its packets; without it the count below would include whatever
        // the test left stored.
        store.Reinit();
        EXPECT_EQ(pool.GetOutstandingNum(), 0u) << "every buffer back in its pool";
    }

    // Declared before the store, so it is destroyed after it and is still there when the store
    // releases its buffers.
    BufferPool<RtpPacket> pool;
    PacketBuffer store;
};

TEST_F(TARN_SUITE(TarnStore), NothingIsStoredBeforeTheIndexSpaceIsSet)
{
    EXPECT_EQ(Put(Seq16(5)), tarn::kInsertNotStored);
    BufferWrapper<RtpPacket>* out = nullptr;
    store.GetPacket(out, Seq16(5));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

TEST_F(TARN_SUITE(TarnStore), DuplicateKeepsTheFirstPacket)
{
    store.EnableBigSeqNum(false);
    BufferWrapper<RtpPacket>* a = MakePacket(pool, Seq16(7));
    BufferWrapper<RtpPacket>* b = MakePacket(pool, Seq16(7));
    EXPECT_EQ(store.InputPacket(Seq16(7), a), tarn::kInsertStored);
    // The second buffer gets no reference from the store, so b is still the test's alone to
    // release.
    EXPECT_EQ(store.InputPacket(Seq16(7), b), tarn::kInsertAlreadyHeld);
    BufferWrapper<RtpPacket>* out = nullptr;
    store.GetPacket(out, Seq16(7));
    EXPECT_EQ(out, a);
    EXPECT_EQ(a->GetReference(), 3);  // test, store, lookup
    out->DecReference();
    a->DecReference();
    b->DecReference();
    // Also hands out a reference of its own, hence the DecReference below. By now the test has
    // dropped its hold on a, and only the store kept it alive.
    BufferWrapper<RtpPacket>* last = store.GetlastElement();
    EXPECT_EQ(last, a);
    last->DecReference();
}

TEST_F(TARN_SUITE(TarnStore), FirstPacketDetection)
{
    for (bool det : {true, false}) {
        // A new store for each pass, so 1000 is the first packet both times. It is not
        // reinitialised, so the pool check in TearDown depends on its destructor releasing the
        // packet.
        PacketBuffer s;
        s.EnableBigSeqNum(false);
        s.EnableFirstPktDet(det);
        BufferWrapper<RtpPacket>* w = MakePacket(pool, Seq16(1000));
        s.InputPacket(Seq16(1000), w);
        w->DecReference();
        std::vector<SeqType> lost = s.GetLostPacketSeqNum();
        if (det) {
            // Missing numbers are counted from 1, not 0, which makes 999 of them before 1000.
            ASSERT_EQ(lost.size(), 999u);
            EXPECT_EQ(lost.front().SeqNum(), 1u);
            EXPECT_EQ(lost.back().SeqNum(), 999u);
        } else {
            EXPECT_TRUE(lost.empty());
        }
    }
}

TEST_F(TARN_SUITE(TarnStore), GapsLatePacketsAndContinuity)
{
    store.EnableBigSeqNum(false);
    Put(Seq16(10));
    Put(Seq16(11));
    Put(Seq16(15));
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{12, 13, 14}));
    EXPECT_EQ(Put(Seq16(13)), tarn::kInsertStored);
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{12, 14}));
    // The unbroken run is 10, 11; the hole at 12 ends it even though 13 and 15 are held.
    EXPECT_EQ(store.GetContinousSn().SeqNum(), 11u);
    EXPECT_EQ(store.GetLostSize(), 2u);

    // GetPackets: with a hole, complete asks fail and leave the vector alone.
    std::vector<BufferWrapper<RtpPacket>*> v{reinterpret_cast<BufferWrapper<RtpPacket>*>(0x1)};
    // The one entry is a dummy pointer that must not be dereferenced. A size of 1 afterwards shows
    // that the failed call neither added packets nor emptied the vector.
    EXPECT_EQ(store.GetPackets(v, 10, 15, true), -1);
    ASSERT_EQ(v.size(), 1u);
    v.clear();
    // Without the complete flag holes are skipped. Both ends of the range are included, so 10 … 15
    // without 12 and 14 gives four packets, each with a reference to drop.
    EXPECT_EQ(store.GetPackets(v, 10, 15, false), 0);
    ASSERT_EQ(v.size(), 4u);
    std::vector<uint64_t> got;
    for (auto* w : v) {
        got.push_back(w->GetElement()->seqNum.SeqNum());
        w->DecReference();
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{10, 11, 13, 15}));
    v.clear();
    EXPECT_EQ(store.GetPackets(v, 10, 11, true), 0);
    EXPECT_EQ(v.size(), 2u);
    for (auto* w : v) {
        w->DecReference();
    }
}

TEST_F(TARN_SUITE(TarnStore), ClearPointAndReinit)
{
    store.EnableBigSeqNum(false);
    for (uint16_t s = 10; s <= 30; ++s) {
        if (s != 25) {
            Put(Seq16(s));
        }
    }
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{25}));
    store.SetClear2SeqNum(Seq16(20));
    store.ProcessEvent();
    // The clear point is inclusive here, unlike in DetectLoss, where the number itself stays:
    // clearing to 20 makes 21 the first number.
    EXPECT_EQ(store.GetSnRange().first.SeqNum(), 21u);
    EXPECT_EQ(Put(Seq16(19)), tarn::kInsertTooOld);
    BufferWrapper<RtpPacket>* out = nullptr;
    store.GetPacket(out, Seq16(15));
    EXPECT_EQ(out, nullptr);
    store.GetPacket(out, Seq16(21));
    ASSERT_NE(out, nullptr);
    out->DecReference();
    // 25 lies beyond the clear point, so it is still missing.
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{25}));

    // Clearing past the newest empties everything.
    store.SetClear2SeqNum(Seq16(40));
    store.ProcessEvent();
    EXPECT_TRUE(Lost().empty());
    store.GetPacket(out, Seq16(30));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);

    // Forgets the clear point, so 19 is accepted again, but keeps the index space: no new
    // EnableBigSeqNum call is needed.
    store.Reinit();
    EXPECT_EQ(Put(Seq16(19)), tarn::kInsertStored);
}

TEST_F(TARN_SUITE(TarnStore), SixteenBitWrapKeepsTheWindow)
{
    store.EnableBigSeqNum(false);
    // The 32-bit counter runs on to 65575, and the cast turns its last 40 values into 0 … 39 after
    // the wrap.
    for (uint32_t i = 65500; i < 65536 + 40; ++i) {
        uint16_t s = static_cast<uint16_t>(i);
        if (s == 3) {
            continue;
        }
        ASSERT_EQ(Put(Seq16(s)), tarn::kInsertStored) << i;
    }
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{3}));
    std::vector<BufferWrapper<RtpPacket>*> v;
    EXPECT_EQ(store.GetPackets(v, 65530, 2, true), 0);
    // 65530 … 65535 are six packets and 0 … 2 three more; the range ends before the hole at 3, so
    // the complete ask succeeds.
    EXPECT_EQ(v.size(), 9u);
    for (auto* w : v) {
        w->DecReference();
    }
    store.SetClear2SeqNum(Seq16(10));
    store.ProcessEvent();
    EXPECT_TRUE(Lost().empty());
    // In wrap-around order 65535 lies before the clear point 10, although its value is larger.
    EXPECT_EQ(Put(Seq16(65535)), tarn::kInsertTooOld);
}

TEST_F(TARN_SUITE(TarnStore), LargeJumpResynchronisesLossTracking)
{
    tarntest::LogCapture log(tarn::kTraceError);
    store.EnableBigSeqNum(true);
    Put(Seq32(1000));
    // A step of 100001, just one over the limit: an error is logged and the numbers between are
    // not listed as missing.
    Put(Seq32(1000 + 100001));
    EXPECT_EQ(log.Count("seqInterval over 100000!!!!"), 1u);
    EXPECT_TRUE(Lost().empty());
    // Later gaps are measured from the new packet.
    Put(Seq32(1000 + 100001 + 3));
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{101002, 101003}));
}

TEST_F(TARN_SUITE(TarnStore), PacketNotStoredStaysMissing)
{
    store.EnableBigSeqNum(false);
    Put(Seq16(5000));
    Put(Seq16(5001));
    // Key 0 lies before the first block the table accepts (keys from 3 on).
    EXPECT_EQ(Put(Seq16(100)), tarn::kInsertNotStored);
    // 100 is listed because its insert failed. Nothing between it and 5000 is, as tracking began
    // with the first packet.
    EXPECT_EQ(Lost(), (std::vector<uint64_t>{100}));
    BufferWrapper<RtpPacket>* out = nullptr;
    store.GetPacket(out, Seq16(100));
    EXPECT_EQ(out, nullptr);
    // A later copy that can be stored still cannot: the window has not moved.
    EXPECT_EQ(Put(Seq16(100)), tarn::kInsertNotStored);
    // The second refused insert adds no second entry.
    EXPECT_EQ(store.GetLostSize(), 1u);
}

TEST_F(TARN_SUITE(TarnStore), RingGrowsAndShrinksAfterTenSeconds)
{
    uint64_t now = 1000;
    store.SetNowFunction([&now] { return now; });
    store.EnableBigSeqNum(true);
    uint32_t s = 0;
    for (; s < 64 * 256; ++s) {
        Put(Seq32(s));
    }
    EXPECT_GT(store.GetRingSize(), 64u);
    uint64_t grown = store.GetRingSize();
    // Leaves 299 packets, far fewer than the grown ring has room for, but the clock has not moved
    // since the growth.
    store.SetClear2SeqNum(Seq32(s - 300));
    store.ProcessEvent();
    EXPECT_EQ(store.GetRingSize(), grown) << "no shrink within 10 s of growth";
    // One millisecond past the ten seconds for which a grown ring is kept.
    now += 10001;
    store.SetClear2SeqNum(Seq32(s - 200));
    store.ProcessEvent();
    EXPECT_EQ(store.GetRingSize(), 64u);
    BufferWrapper<RtpPacket>* out = nullptr;
    // The newest packet must still be found under its number once the ring is back to 64.
    store.GetPacket(out, Seq32(s - 1));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetElement()->seqNum.SeqNum(), s - 1);
    out->DecReference();
}

// The owner stores and clears, so the ring grows and shrinks, while other
// threads walk it and set clear points (as an ORSN report does).
TEST_F(TARN_SUITE(TarnStore), GrowAndShrinkWhileReadersWalk)
{
    // Atomic because the owner moves it while the store may read the clock from another thread.
    std::atomic<uint64_t> now{1};
    store.SetNowFunction([&now] { return now.load(); });
    store.EnableBigSeqNum(true);
    std::atomic<uint32_t> newest{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            while (!stop.load()) {
                uint32_t n = newest.load();
                // Keeps n - 500 and n - 3 from wrapping below zero and gives the walk a full
                // range.
                if (n < 600) {
                    continue;
                }
                std::vector<BufferWrapper<RtpPacket>*> v;
                // One reader asks for complete ranges, the other accepts holes. Every 97th number
                // is never stored, so each range of 500 has holes and the complete ask takes its
                // failure path. Whatever ends up in v is released either way.
                store.GetPackets(v, n - 500, n - 1, r == 0);
                for (auto* w : v) {
                    w->DecReference();
                }
                BufferWrapper<RtpPacket>* one = nullptr;
                store.GetPacket(one, Seq32(n - 3));
                if (one != nullptr) {
                    one->DecReference();
                }
                (void)store.GetLostSize();
            }
        });
    }
    std::thread orsn([&] {
        while (!stop.load()) {
            uint32_t n = newest.load();
            if (n > 3000) {
                // Can lie behind a point the owner has just set at s - 1000, so the store also
                // sees clear points that arrive out of order.
                store.SetClear2SeqNum(Seq32(n - 2000));
            }
            std::this_thread::yield();
        }
    });
    const uint32_t total = 40000;
    for (uint32_t s = 0; s < total; ++s) {
        if (s % 97 != 0) {
            Put(Seq32(s));
        }
        // Published after the insert, so readers ask for numbers the store has already been given.
        newest.store(s);
        if (s % 5000 == 4999) {
            // Let the span grow, then allow a shrink.
            now.fetch_add(10001);
        }
        if (s % 3000 == 0 && s > 8000) {
            store.SetClear2SeqNum(Seq32(s - 1000));
        }
        store.ProcessEvent();
    }
    // The readers must have finished before Reinit and the count: they use this function's locals,
    // and a reference still in their hands would show up as an outstanding buffer.
    stop.store(true);
    for (auto& t : readers) {
        t.join();
    }
    orsn.join();
    store.Reinit();
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

}  // namespace
