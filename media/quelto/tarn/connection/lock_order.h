// Lock order of a media connection, outermost first:
//   1 the connection's process mutex,
//   2 the QUIC adapter's recursive lock (held around every call into the glue),
//   3 the connection's reader-writer lock,
//   4 the process-wide stream-map lock.
// A thread may take a lock only when every lock it holds is of a lower rank;
// the adapter's lock may be entered again (it is recursive). A per-thread
// record of the ranks held is kept (a few thread-local counters) and every
// acquisition out of order is counted and logged; debug builds also stop
// there (assert). Build with TARN_LOCK_ORDER_CHECK=0 to drop the record.
#ifndef TARN_CONNECTION_LOCK_ORDER_H
#define TARN_CONNECTION_LOCK_ORDER_H

#include <cstdint>

#if !defined(TARN_LOCK_ORDER_CHECK)
#define TARN_LOCK_ORDER_CHECK 1
#endif

namespace tarn {

enum LockRank : uint32_t {
    kRankProcess = 1,
    kRankAdapter = 2,
    kRankConnection = 3,
    kRankStreamMap = 4,
};

namespace lockorder {

#if TARN_LOCK_ORDER_CHECK
void Acquire(LockRank rank);
void Release(LockRank rank);
// Whether this thread holds a lock of the rank.
bool Held(LockRank rank);
#else
inline void Acquire(LockRank) {}
inline void Release(LockRank) {}
inline bool Held(LockRank) { return false; }
#endif
// Acquisitions out of order since the process started (0 without the check).
uint64_t Violations();

}  // namespace lockorder

// Marks a rank as held for a scope; the lock itself is taken by the caller.
class LockRankScoped {
public:
    explicit LockRankScoped(LockRank rank) : m_rank(rank) { lockorder::Acquire(rank); }
    ~LockRankScoped() { lockorder::Release(m_rank); }
    LockRankScoped(const LockRankScoped&) = delete;
    LockRankScoped& operator=(const LockRankScoped&) = delete;

private:
    LockRank m_rank;
};

}  // namespace tarn

#endif
