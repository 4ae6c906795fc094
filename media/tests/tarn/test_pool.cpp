/*
 * Exercises the packet buffer pool through its whole life: filling, growth, trimming, exhaustion,
 * per-slot locks, allocator choice and destruction. A buffer is acquired for a slot with a
 * reference count of 0; holders add references, and the release that brings the count back to 0
 * returns the buffer to the free list, or frees it when the pool uses external memory hooks.
 * Buffers may outlive their pool, so the last tests release them after or during its deletion. The
 * memory hooks are global, so the test that sets them must clear them again before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/tarn_mem.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "tarn_test_util.h"

using namespace tarn;

typedef BufferPool<RtpPacket> PacketPool;
typedef BufferWrapper<RtpPacket> PacketBuf;

TEST(TARN_SUITE(TarnPool), FreshElementDefaults)
{
    PacketPool pool;
    PacketBuf* w = pool.AcquireBuffer(0);
    ASSERT_NE(w, nullptr);
    const RtpPacket& p = *w->element;
    EXPECT_EQ(p.payloadType, 255);
    EXPECT_EQ(p.streamSlot, -1);
    EXPECT_EQ(p.connectionId, -1);
    EXPECT_EQ(p.streamId, -1);
    EXPECT_EQ(p.partCount, 1);
    EXPECT_EQ(p.length, 0u);
    EXPECT_EQ(p.data[0], 0);
    EXPECT_EQ(p.data[1499], 0);
    EXPECT_EQ(w->refCount, 0);
    EXPECT_EQ(w->pool, w->pool);
    w->IncReference();
    w->DecReference();
}

TEST(TARN_SUITE(TarnPool), GrowsByStepAndTrimsIdleBuffers)
{
    PacketPool pool;
    EXPECT_EQ(pool.GetTotalNum(), 500u);
    EXPECT_EQ(pool.GetFreeNum(), 500u);
    std::vector<PacketBuf*> out;
    for (int i = 0; i < 500; ++i) {
        out.push_back(pool.AcquireBuffer(1));
    }
    EXPECT_EQ(pool.GetTotalNum(), 500u);
    EXPECT_EQ(pool.GetFreeNum(), 0u);
    // The free list is empty, so the pool adds 100 and hands out one of them, leaving 99.
    out.push_back(pool.AcquireBuffer(1));  // 501st grows by 100
    EXPECT_EQ(pool.GetTotalNum(), 600u);
    EXPECT_EQ(pool.GetFreeNum(), 99u);
    while (out.size() < 1001) {
        PacketBuf* w = pool.AcquireBuffer(1);
        ASSERT_NE(w, nullptr);
        out.push_back(w);
    }
    // 1001 buffers are out: 500 plus six steps of 100 make 1100, with 99 left free.
    EXPECT_EQ(pool.GetTotalNum(), 1100u);
    for (PacketBuf* w : out) {
        w->IncReference();
    }
    // 1100 total, 99 free; give back until the free list would pass 1000.
    size_t i = 0;
    // Starting from 99 free, this takes 901 releases; reaching exactly 1000 must not trim yet.
    for (; pool.GetFreeNum() < 1000; ++i) {
        out[i]->DecReference();
    }
    EXPECT_EQ(pool.GetFreeNum(), 1000u);
    EXPECT_EQ(pool.GetTotalNum(), 1100u);
    out[i++]->DecReference();  // 1001 free -> trimmed to 901
    EXPECT_EQ(pool.GetFreeNum(), 901u);
    EXPECT_EQ(pool.GetTotalNum(), 1000u);
    // The remaining 99 releases bring the free list from 901 back to 1000, which does not trigger
    // another trim.
    for (; i < out.size(); ++i) {
        out[i]->DecReference();
    }
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

TEST(TARN_SUITE(TarnPool), ExhaustionReturnsNullWithErrorLine)
{
    tarntest::LogCapture cap;
    PacketPool pool;
    // The limit lies inside the first growth step, so growth has to be cut short rather than
    // skipped.
    pool.SetMaxNum(550);
    std::vector<PacketBuf*> out;
    for (int i = 0; i < 550; ++i) {
        PacketBuf* w = pool.AcquireBuffer(0);
        ASSERT_NE(w, nullptr) << i;
        out.push_back(w);
    }
    EXPECT_EQ(pool.GetTotalNum(), 550u);  // grew by min(100, 550 - 500)
    EXPECT_EQ(pool.AcquireBuffer(0), nullptr);
    EXPECT_EQ(pool.AcquireBuffer(0), nullptr);
    // Each failed call logs its own line.
    EXPECT_EQ(cap.Count("No enough buffer"), 2u);
    out.back()->IncReference();
    out.back()->DecReference();
    PacketBuf* again = pool.AcquireBuffer(0);
    // The buffer given back last is handed out first, so the same pointer returns.
    EXPECT_EQ(again, out.back());
    out.pop_back();
    out.push_back(again);
    for (PacketBuf* w : out) {
        // These buffers never received a reference, so they are handed back directly instead of
        // through DecReference.
        pool.ReleaseBuffer(w);
    }
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

TEST(TARN_SUITE(TarnPool), SlotLocksAndMostRecentFirst)
{
    PacketPool pool;
    CriticalSection* five = pool.InstallLock(5);
    ASSERT_NE(five, nullptr);
    // Installing a lock twice for a slot must return the existing one, since buffers already
    // handed out point to it.
    EXPECT_EQ(pool.InstallLock(5), five);
    PacketBuf* w = pool.AcquireBuffer(5);
    EXPECT_EQ(w->lock, five);
    PacketBuf* other = pool.AcquireBuffer(6);
    EXPECT_NE(other->lock, five);
    EXPECT_EQ(pool.GetLock(6), other->lock);
    // Slot 64 is refused with null, without growing into a new slot.
    EXPECT_EQ(pool.AcquireBuffer(64), nullptr);

    w->IncReference();
    w->IncReference();
    w->DecReference();
    EXPECT_EQ(w->refCount, 1);
    w->DecReference();
    EXPECT_EQ(w->refCount, 0);
    // Back at the front of the free list: handed out next.
    EXPECT_EQ(pool.AcquireBuffer(7), w);
    // The lock belongs to the slot, not to the buffer: each acquire binds it anew, so a lock
    // pointer kept from slot 5 would be the wrong one now.
    EXPECT_EQ(w->lock, pool.GetLock(7));
    w->DecReference();
    other->DecReference();
}

TEST(TARN_SUITE(TarnPool), LostBuffersOutliveThePool)
{
    // Created before the pool so that it also catches what the pool logs while being destroyed.
    tarntest::LogCapture cap;
    std::vector<PacketBuf*> out;
    {
        PacketPool pool;
        for (int i = 0; i < 3; ++i) {
            PacketBuf* w = pool.AcquireBuffer(2);
            w->IncReference();
            w->element->length = 100 + i;
            out.push_back(w);
        }
    }
    EXPECT_EQ(cap.Count("lost 3 packets!!!"), 1u);
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(cap.Count("release 497 buffer bufferNum 500 threshold 100000"), 1u);
#endif
    // Still usable and safely given back after the owner is gone.
    for (PacketBuf* w : out) {
        // Goes from 1 to 2 and back, which must not release the buffer, so length can still be
        // read. After the final DecReference below the element must not be touched.
        w->IncReference();
        w->DecReference();
        EXPECT_GE(w->element->length, 100u);
        w->DecReference();
    }
}

namespace {
// Separate counters for each pair of hooks show which allocator a pool really used.
std::atomic<int> g_allocA{0}, g_freeA{0}, g_allocB{0}, g_freeB{0};
uint8_t* AllocA(uint32_t n)
{
    ++g_allocA;
    return static_cast<uint8_t*>(malloc(n));
}
void FreeA(void* p)
{
    ++g_freeA;
    free(p);
}
uint8_t* AllocB(uint32_t n)
{
    ++g_allocB;
    return static_cast<uint8_t*>(malloc(n));
}
void FreeB(void* p)
{
    ++g_freeB;
    free(p);
}
uint8_t* AllocFail(uint32_t)
{
    return nullptr;
}
}  // namespace

TEST(TARN_SUITE(TarnPool), EachPoolKeepsItsAllocator)
{
    tarntest::LogCapture cap;
    ExtMemInit(&AllocA, &FreeA);
    auto* extPool = new PacketPool();
    EXPECT_TRUE(extPool->IsExternal());
    // With external hooks nothing is allocated up front, unlike the 500 buffers of a default pool.
    EXPECT_EQ(extPool->GetTotalNum(), 0u);
    PacketBuf* w = extPool->AcquireBuffer(3);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(g_allocA.load(), 2);  // wrapper and element
    EXPECT_EQ(w->element->payloadType, 255);
    w->IncReference();

    // A later connection switches the hooks; the first pool keeps its own.
    ExtMemInit(&AllocB, &FreeB);
    w->DecReference();
    // Wrapper and element are both freed at once, through the hook that was set when the pool was
    // built.
    EXPECT_EQ(g_freeA.load(), 2);
    EXPECT_EQ(g_freeB.load(), 0);

    ExtMemInit(nullptr, nullptr);
    {
        PacketPool plain;  // default allocator, whatever the hooks do later
        EXPECT_FALSE(plain.IsExternal());
        ExtMemInit(&AllocB, &FreeB);
        std::vector<PacketBuf*> out;
        // 1100 buffers force six growth steps, and returning them all passes the trim limit, so
        // both allocation and freeing happen while the B hooks are set.
        for (int i = 0; i < 1100; ++i) {
            out.push_back(plain.AcquireBuffer(0));
        }
        for (PacketBuf* b : out) {
            b->IncReference();
            b->DecReference();
        }
        EXPECT_EQ(g_allocB.load(), 0);
        EXPECT_EQ(g_freeB.load(), 0);
    }
    EXPECT_EQ(g_freeB.load(), 0);
    delete extPool;

    // Both hooks are set, so the pool is external and its first acquire hits the failing
    // allocation, which must give null and one log line.
    ExtMemInit(&AllocFail, &FreeA);
    {
        PacketPool failing;
        EXPECT_EQ(failing.AcquireBuffer(0), nullptr);
        EXPECT_EQ(cap.Count("ExtMalloc failed"), 1u);
    }
    // Without this reset, pools built by later tests would use the failing hook.
    ExtMemInit(nullptr, nullptr);
}

TEST(TARN_SUITE(TarnPool), ConcurrentSharingAcrossSlots)
{
    auto* pool = new PacketPool();
    // Each thread holds at most 301 buffers, so at most 4 * 301 = 1204 are out at once. That is
    // well below 5000, so any null is an error.
    pool->SetMaxNum(5000);
    const int kThreads = 4;
    const int kRounds = 3000;
    std::vector<std::thread> threads;
    std::atomic<int> nulls{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<PacketBuf*> held;
            for (int i = 0; i < kRounds; ++i) {
                // The slot moves on every round, so threads keep meeting on the same eight locks.
                PacketBuf* w = pool->AcquireBuffer(static_cast<uint32_t>((t + i) % 8));
                if (w == nullptr) {
                    ++nulls;
                    continue;
                }
                w->IncReference();
                w->element->length = static_cast<uint32_t>(i);
                w->IncReference();  // a second holder
                held.push_back(w);
                if (held.size() > 300) {
                    for (PacketBuf* h : held) {
                        // Two releases match the two references taken above; with one fewer the
                        // buffer would stay outstanding.
                        h->DecReference();
                        h->DecReference();
                    }
                    held.clear();
                }
            }
            // Nine full batches of 301 cover 2709 rounds; the last 291 buffers are returned here.
            for (PacketBuf* h : held) {
                h->DecReference();
                h->DecReference();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(nulls.load(), 0);
    EXPECT_EQ(pool->GetOutstandingNum(), 0u);
    EXPECT_EQ(pool->GetFreeNum(), pool->GetTotalNum());
    EXPECT_LE(pool->GetFreeNum(), 1000u);
    delete pool;
}

TEST(TARN_SUITE(TarnPool), LastReleaseOnAnotherThreadFreesOrphanedPool)
{
    auto* pool = new PacketPool();
    std::vector<PacketBuf*> out;
    for (int i = 0; i < 50; ++i) {
        PacketBuf* w = pool->AcquireBuffer(static_cast<uint32_t>(i % 4));
        w->IncReference();
        out.push_back(w);
    }
    std::thread releaser([&] {
        for (PacketBuf* w : out) {
            w->DecReference();
        }
    });
    // The deletion runs alongside the releases, so some buffers come back to a live pool and
    // others after it is gone. The test has no expectations of its own: it passes if neither order
    // crashes or hangs. out is captured by reference and must stay untouched until the join.
    delete pool;
    releaser.join();
}
