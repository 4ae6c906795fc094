// Packet pools and queues of the adaptive transmission engine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "packet/ZNA_Packet.h"
#include "zidiri_test_util.h"

using zidiritest::LogCapture;

// Tests two packet pools that share one life cycle: GetEmptyPack takes a free packet, PutPack
// appends it to the used queue, GetPack takes the oldest used one and RecyclePack hands it back to
// the pool named in its pOwner. The first pool allocates its packets and locks its queues, so
// threads may share it; the second works without locks on memory the caller supplies. The cases
// check order, exhaustion, ownership and what Destroy does with packets that are queued or still
// held.
TEST(ZidiriPool, FixedCountAndFifoOrder)
{
    ZNA_PACKETPOOL_STRU* pool = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_Init(&pool, 3));
    _ZNA_RTPPACKET_STRU* p[4] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, ZNA_PacketPool_GetEmptyPack(pool, &p[i]));
        EXPECT_EQ(pool, p[i]->pOwner);
    }
    // The three packets are out with the test, so the pool is empty; it does not grow on demand.
    EXPECT_EQ(-1, ZNA_PacketPool_GetEmptyPack(pool, &p[3]));
    EXPECT_EQ(nullptr, p[3]);

    int32_t n = -1;
    ASSERT_EQ(0, ZNA_PacketPool_PutPack(pool, p[1]));
    ZNA_PacketPool_GetNum(pool, &n);
    // GetNum counts the used queue alone: the two packets still held by the test are not included.
    EXPECT_EQ(1, n);
    ZNA_PacketPool_PutPack(pool, p[0]);
    ZNA_PacketPool_PutPack(pool, p[2]);
    _ZNA_RTPPACKET_STRU* got = nullptr;
    // Packets leave in the order they were put, 1, 0, 2, whatever order they were taken in.
    for (int want : {1, 0, 2}) {
        ASSERT_EQ(0, ZNA_PacketPool_GetPack(pool, &got));
        EXPECT_EQ(p[want], got);
        ZNA_PacketPool_RecyclePack(got);
    }
    // An empty used queue fails even though the three packets are free again, as the next call
    // shows.
    EXPECT_EQ(-1, ZNA_PacketPool_GetPack(pool, &got));
    EXPECT_EQ(0, ZNA_PacketPool_GetEmptyPack(pool, &got));
    ZNA_PacketPool_RecyclePack(got);

    EXPECT_EQ(-1, ZNA_PacketPool_Init(nullptr, 3));
    EXPECT_EQ(-1, ZNA_PacketPool_GetEmptyPack(nullptr, &got));
    EXPECT_EQ(-1, ZNA_PacketPool_RecyclePack(nullptr));
    EXPECT_EQ(0, ZNA_PacketPool_Destroy(pool));
}

TEST(ZidiriPool, RecycleReturnsToTheOwnerPool)
{
    ZNA_PACKETPOOL_STRU* a = nullptr;
    ZNA_PACKETPOOL_STRU* b = nullptr;
    // With one packet per pool, A can serve a second request only if its own packet came back to
    // it.
    ASSERT_EQ(0, ZNA_PacketPool_Init(&a, 1));
    ASSERT_EQ(0, ZNA_PacketPool_Init(&b, 1));
    _ZNA_RTPPACKET_STRU* fromA = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_GetEmptyPack(a, &fromA));
    // Code holding pool B passes A's packet through B's used queue.
    ZNA_PacketPool_PutPack(b, fromA);
    _ZNA_RTPPACKET_STRU* got = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_GetPack(b, &got));
    // No pool is passed: the packet returns to the free queue of A, its owner, although it was
    // last queued in B.
    ZNA_PacketPool_RecyclePack(got);
    _ZNA_RTPPACKET_STRU* again = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_GetEmptyPack(a, &again));
    EXPECT_EQ(fromA, again);
    ZNA_PacketPool_RecyclePack(again);
    ZNA_PacketPool_Destroy(a);
    ZNA_PacketPool_Destroy(b);
}

TEST(ZidiriPool, DestroyFreesQueuedPacketsButNotHeldOnes)
{
    ZNA_PACKETPOOL_STRU* pool = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_Init(&pool, 4));
    _ZNA_RTPPACKET_STRU* p = nullptr;
    for (int i = 0; i < 3; ++i) {
        ZNA_PacketPool_GetEmptyPack(pool, &p);
        ZNA_PacketPool_PutPack(pool, p);
    }
    _ZNA_RTPPACKET_STRU* held = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_GetEmptyPack(pool, &held));
    EXPECT_EQ(0, ZNA_PacketPool_Destroy(pool));  // the leak check sees the queued ones freed
    held->aucData[0] = 1;                       // still ours
    // A held packet is its own malloc block and outlives the pool, so its holder must free it;
    // there is no pool left to recycle it to.
    free(held);
}

TEST(ZidiriPool, QueueLockCostIsReported)
{
    LogCapture log;
    // Every clock read moves 11 ms on, so each locked operation looks slow.
    static std::atomic<uint32_t> now{0};
    // The lambda captures nothing, because the counter is static, so it can convert to a plain
    // function pointer.
    ZidIRI_OS_SetClock([]() { return now.fetch_add(11); });
    ZNA_PACKETPOOL_STRU* pool = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_Init(&pool, 1));
    // Init ran under the same jumping clock, so lines it may have logged are dropped first.
    log.Clear();
    _ZNA_RTPPACKET_STRU* p = nullptr;
    ZNA_PacketPool_GetEmptyPack(pool, &p);
    // The real clock returns before the packet is recycled, so the clean-up below is not timed as
    // slow.
    ZidIRI_OS_SetClock(nullptr);
    auto lines = log.Lines();
    // GetEmptyPack locks one queue once: one read at lock, one at unlock, 11 ms apart and so above
    // the 10 ms limit.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2u, lines[0].level);
    EXPECT_NE(std::string::npos, lines[0].line.find("[ZNA_PacketQue_Get] zidiri lock cost 11 lock time"));
    ZNA_PacketPool_RecyclePack(p);
    ZNA_PacketPool_Destroy(pool);
}

TEST(ZidiriPool, RotationOfTheUnlockedPool)
{
    ZNA_ZIDIRI_PKTPOOL_STRU mem;
    std::vector<ZNA_ZIDIRI_PKT_STRU> entries(10);
    ZNA_ZIDIRI_PKTPOOL_STRU* pool = nullptr;
    // This pool allocates nothing for itself: without memory for the pool structure Init refuses.
    EXPECT_EQ(-1, ZNA_ZidIRI_PacketPool_Init(&pool, 10, nullptr, entries.data()));
    ASSERT_EQ(0, ZNA_ZidIRI_PacketPool_Init(&pool, 10, &mem, entries.data()));
    for (int i = 0; i < 10; ++i) {
        ZNA_ZIDIRI_PKT_STRU* e = nullptr;
        ASSERT_EQ(0, ZNA_ZidIRI_PacketPool_GetEmptyPack(pool, &e));
        e->usSeq = static_cast<uint16_t>(i);
        ZNA_ZidIRI_PacketPool_PutPack(pool, e);
    }
    ZNA_ZIDIRI_PKT_STRU* e = nullptr;
    EXPECT_EQ(-1, ZNA_ZidIRI_PacketPool_GetEmptyPack(pool, &e));
    // One step moves the head of the used queue to its tail.
    auto rotate = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            ZNA_ZidIRI_PacketPool_GetPack(pool, &e);
            ZNA_ZidIRI_PacketPool_PutPack(pool, e);
        }
    };
    rotate(10);
    // Ten steps over ten entries are a full turn, so 0 leads and 9 ends again; three more steps
    // bring 3 to the head.
    EXPECT_EQ(0, pool->stUsed.pHead->usSeq);
    EXPECT_EQ(9, pool->stUsed.pTail->usSeq);
    rotate(3);
    EXPECT_EQ(3, pool->stUsed.pHead->usSeq);
    int32_t n = 0;
    ZNA_ZidIRI_PacketPool_GetNum(pool, &n);
    EXPECT_EQ(10, n);
    ZNA_ZidIRI_PacketPool_GetPack(pool, &e);
    // One entry is now free and nine are used, so Destroy has entries in both queues to clear.
    ZNA_ZidIRI_PacketPool_RecyclePack(e);
    EXPECT_EQ(0, ZNA_ZidIRI_PacketPool_Destroy(pool));
    for (const auto& x : entries) {
        // The entries belong to the test and stay readable after Destroy, which has reset their
        // owner.
        EXPECT_EQ(nullptr, x.pOwner);
    }
    EXPECT_EQ(nullptr, mem.stFree.pHead);
}

// A feeding and a driving thread share one pool, as the engine objects do.
TEST(ZidiriPool, FeederAndDriverThreads)
{
    ZNA_PACKETPOOL_STRU* pool = nullptr;
    ASSERT_EQ(0, ZNA_PacketPool_Init(&pool, 8));
    // 5000 packets pass through 8 slots, so packets are reused many times and either side can find
    // its queue empty.
    const uint32_t total = 5000;
    std::atomic<bool> done{false};
    std::thread feeder([&]() {
        uint32_t sent = 0;
        while (sent < total) {
            _ZNA_RTPPACKET_STRU* p = nullptr;
            if (ZNA_PacketPool_GetEmptyPack(pool, &p) == 0) {
                // The number must be written before PutPack, because the driver may take the
                // packet at once. It rises only when a packet was obtained, so none is skipped.
                p->ulPacketLen = sent++;
                ZNA_PacketPool_PutPack(pool, p);
            } else {
                std::this_thread::yield();
            }
        }
        done = true;
    });
    uint32_t expected = 0;
    bool ordered = true;
    while (expected < total) {
        _ZNA_RTPPACKET_STRU* p = nullptr;
        if (ZNA_PacketPool_GetPack(pool, &p) == 0) {
            // Once false, the flag stays false. With one feeder and one driver, FIFO order means
            // the numbers arrive without gaps.
            ordered = ordered && p->ulPacketLen == expected;
            ++expected;
            ZNA_PacketPool_RecyclePack(p);
        } else {
            std::this_thread::yield();
        }
    }
    // The feeder may still be inside its last PutPack when the driver has taken that packet, so it
    // must end before the pool is destroyed.
    feeder.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(ordered);
    int32_t n = -1;
    ZNA_PacketPool_GetNum(pool, &n);
    EXPECT_EQ(0, n);
    ZNA_PacketPool_Destroy(pool);
}
