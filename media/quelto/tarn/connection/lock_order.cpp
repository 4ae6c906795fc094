/*
 * Keeps, per thread, a count of holds for each lock rank, and counts, logs and in debug builds
 * asserts when a lock is taken under a higher rank or a non-recursive one twice.
 */
#include "connection/lock_order.h"

#include <atomic>
#include <cassert>

#include "base/tarn_log.h"

namespace tarn {
namespace lockorder {

namespace {
std::atomic<uint64_t> g_violations{0};
}  // namespace

#if TARN_LOCK_ORDER_CHECK
namespace {
// Count of holds per rank on this thread.
thread_local uint32_t t_held[kRankStreamMap + 1] = {};
}  // namespace

void Acquire(LockRank rank)
{
    for (uint32_t r = rank + 1; r <= kRankStreamMap; ++r) {
        if (t_held[r] != 0) {
            g_violations.fetch_add(1, std::memory_order_relaxed);
            TARN_LOG(kTraceError, "lock order: rank %u taken while rank %u is held", static_cast<uint32_t>(rank), r);
            assert(false && "lock order");
            break;
        }
    }
    // Only the adapter's lock is recursive.
    if (t_held[rank] != 0 && rank != kRankAdapter) {
        g_violations.fetch_add(1, std::memory_order_relaxed);
        TARN_LOG(kTraceError, "lock order: rank %u taken twice", static_cast<uint32_t>(rank));
        assert(false && "lock order");
    }
    // Counted even after a violation, so the matching Release stays balanced.
    ++t_held[rank];
}

bool Held(LockRank rank)
{
    return t_held[rank] != 0;
}

void Release(LockRank rank)
{
    // Guards the unsigned count against wrapping below zero.
    if (t_held[rank] != 0) {
        --t_held[rank];
    }
}
#endif

uint64_t Violations()
{
    return g_violations.load(std::memory_order_relaxed);
}

}  // namespace lockorder
}  // namespace tarn
