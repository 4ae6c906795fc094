/*
 * Keeps stream handles in one hash table behind a read-write lock. Each operation declares its
 * lock rank, then takes the lock, for writing when it changes entries and for reading when it
 * looks up or counts. The table does not own the connections it points to, so EaseFromStreamMap
 * has to run before a connection is destroyed.
 */
#include "stream/stream_map.h"

#include <unordered_map>

#include "base/tarn_lock.h"
#include "connection/lock_order.h"

namespace tarn {

namespace {

struct StreamMap {
    StreamMap() { map.max_load_factor(1.0f); }
    std::unordered_map<const void*, StreamMapEntry> map;
    RWLock lock;
};

// Never deleted, so a call made while other statics are being destroyed still finds a live map.
StreamMap& Map()
{
    // Built at load, lives to process exit.
    static StreamMap* m = new StreamMap();
    return *m;
}

// Built while the library loads.
const bool g_mapBuilt = (Map(), true);

}  // namespace

int32_t InsertToStreamMap(const void* handle, uint32_t id, TarnConnection* connection, bool valid)
{
    (void)g_mapBuilt;
    StreamMap& m = Map();
    LockRankScoped rank(kRankStreamMap);
    WriteLockScoped guard(m.lock);
    // A handle already present has its whole entry replaced.
    m.map[handle] = StreamMapEntry{id, connection, valid};
    return 0;
}

int32_t UpdateStreamMap(const void* handle, bool valid)
{
    StreamMap& m = Map();
    LockRankScoped rank(kRankStreamMap);
    WriteLockScoped guard(m.lock);
    auto it = m.map.find(handle);
    if (it == m.map.end()) {
        return -1;
    }
    it->second.valid = valid;
    return 0;
}

int32_t EaseFromStreamMap(const TarnConnection* connection)
{
    StreamMap& m = Map();
    LockRankScoped rank(kRankStreamMap);
    WriteLockScoped guard(m.lock);
    for (auto it = m.map.begin(); it != m.map.end();) {
        if (it->second.connection == connection) {
            // erase returns the next iterator; the erased one must not be advanced.
            it = m.map.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

StreamMapEntry FindInStreamMap(const void* handle)
{
    StreamMap& m = Map();
    LockRankScoped rank(kRankStreamMap);
    ReadLockScoped guard(m.lock);
    auto it = m.map.find(handle);
    return it == m.map.end() ? StreamMapEntry{} : it->second;
}

size_t StreamMapSize()
{
    StreamMap& m = Map();
    LockRankScoped rank(kRankStreamMap);
    ReadLockScoped guard(m.lock);
    return m.map.size();
}

}  // namespace tarn
