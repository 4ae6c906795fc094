// Sparse ring of fixed-size blocks of packet slots, indexed by the full
// sequence value. Blocks are shared so that a walker keeps the block it
// reads alive while erasure, growth or shrinking release ring entries.
#ifndef TARN_PACKET_DYNAMIC_VECTOR_H
#define TARN_PACKET_DYNAMIC_VECTOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "packetbuffer/buffer_pool.h"

namespace tarn {

// One block of packet slots with its own lock. A filled slot owns one reference on its packet:
// Store takes it, and EraseFromTo, a replacing Store or the destructor gives it back. The offsets
// given to IsOccupied, Store and Get are not range-checked and must be below the block size; the
// range methods stop at the block's end by themselves.
template <class T>
class BufferWrapperValue {
public:
    explicit BufferWrapperValue(uint64_t blockSize)
        : m_lock(new CriticalSection()), m_slots(blockSize, nullptr), m_count(0), m_blockSize(blockSize)
    {
    }
    // Runs when the last shared_ptr to the block goes, so no lock is taken. Slots not erased
    // before still own references, which would otherwise never be given back.
    ~BufferWrapperValue()
    {
        int32_t dropped = 0;
        int32_t count = m_count;
        for (auto*& w : m_slots) {
            if (w != nullptr) {
                w->DecReference();
                w = nullptr;
                ++dropped;
            }
        }
        if (dropped > 0) {
            TARN_LOG(kTraceInfo, "enter, count %d, %d", dropped, count);
        }
    }
    BufferWrapperValue(const BufferWrapperValue&) = delete;
    BufferWrapperValue& operator=(const BufferWrapperValue&) = delete;

    bool IsOccupied(uint64_t offset) const
    {
        CriticalSectionScoped guard(*m_lock);
        return m_slots[offset] != nullptr;
    }

    // Takes one reference on the packet for the slot.
    void Store(uint64_t offset, BufferWrapper<T>* packet)
    {
        // The new reference is taken before the old one is dropped, so storing the packet that
        // already sits in the slot cannot bring its count to zero in between. Replacing leaves
        // m_count alone, as it counts filled slots, not stores.
        packet->IncReference();
        CriticalSectionScoped guard(*m_lock);
        if (m_slots[offset] != nullptr) {
            m_slots[offset]->DecReference();
        } else {
            ++m_count;
        }
        m_slots[offset] = packet;
    }

    // The slot's packet with a reference added for the caller, or null.
    BufferWrapper<T>* Get(uint64_t offset) const
    {
        CriticalSectionScoped guard(*m_lock);
        BufferWrapper<T>* w = m_slots[offset];
        if (w != nullptr) {
            w->IncReference();
        }
        return w;
    }

    bool IsComplete(uint64_t from, uint64_t to) const
    {
        CriticalSectionScoped guard(*m_lock);
        for (uint64_t i = from; i <= to && i < m_blockSize; ++i) {
            if (m_slots[i] == nullptr) {
                return false;
            }
        }
        return true;
    }

    // Appends the slots from..to (null for empty ones), each non-empty one
    // with a reference added.
    void Read(uint64_t from, uint64_t to, std::vector<BufferWrapper<T>*>& out) const
    {
        CriticalSectionScoped guard(*m_lock);
        for (uint64_t i = from; i <= to && i < m_blockSize; ++i) {
            BufferWrapper<T>* w = m_slots[i];
            if (w != nullptr) {
                w->IncReference();
            }
            out.push_back(w);
        }
    }

    // Empties the slots from..to; returns the non-empty slots left.
    uint64_t EraseFromTo(uint64_t from, uint64_t to)
    {
        CriticalSectionScoped guard(*m_lock);
        // The m_blockSize bound lets Reset pass ~0 as the end. Empty slots are skipped, so erasing
        // a range twice lowers m_count once.
        for (uint64_t i = from; i <= to && i < m_blockSize; ++i) {
            if (m_slots[i] != nullptr) {
                m_slots[i]->DecReference();
                m_slots[i] = nullptr;
                --m_count;
            }
        }
        return static_cast<uint64_t>(m_count);
    }

    uint64_t Count() const
    {
        CriticalSectionScoped guard(*m_lock);
        return static_cast<uint64_t>(m_count);
    }

private:
    // Held by pointer, so const methods such as Get can lock through it. The table calls into
    // blocks while holding its own lock, so the order is table lock first, then block lock; no
    // block method takes the table's.
    std::unique_ptr<CriticalSection> m_lock;
    std::vector<BufferWrapper<T>*> m_slots;
    int32_t m_count;
    uint64_t m_blockSize;
};

// Splits an index into a key (index / m_blockSize) and an offset in the block; the block of a key
// sits at key % ring size. Keys wrap around at m_maxSize. Insert accepts a key only less than one
// ring length after m_keyMin, so accepted keys do not share an entry as long as capacity and ring
// size are powers of two. With blocks of 256 and 64 entries, index 20000 has key 78, offset 32 and
// entry 14.
template <class T>
class DynamicVector {
public:
    using Block = BufferWrapperValue<T>;
    using BlockRef = std::shared_ptr<Block>;
    static constexpr uint64_t kInitRingSize = 64;
    static constexpr uint64_t kMaxBlockSize = 256;
    static constexpr uint64_t kReduceAfterMs = 10000;

    enum InsertCode : int32_t { kStored = 0, kAlreadyHeld = 1, kNotStored = -1 };

    DynamicVector() : m_lock(new CriticalSection()), m_ring(kInitRingSize) {}
    ~DynamicVector() { Reset(); }
    DynamicVector(const DynamicVector&) = delete;
    DynamicVector& operator=(const DynamicVector&) = delete;

    // Sets the index space; the table must be empty (after Reset).
    void Init(uint64_t capacity)
    {
        // k is the number of bits capacity needs, and a block gets half of them, at most 256
        // slots. Capacity 65536 gives k 16, blocks of 256 and 256 keys; 2^32 gives k 32, where
        // 65536 is cut to 256, and 16777216 keys. A block size changed under stored blocks would
        // move every index to another place, hence the empty table.
        uint64_t k = 0;
        while ((1ull << k) < capacity && k < 63) {
            ++k;
        }
        uint64_t bs = 1ull << (k / 2);
        if (bs > kMaxBlockSize) {
            bs = kMaxBlockSize;
        }
        CriticalSectionScoped guard(*m_lock);
        m_capacity = capacity;
        m_blockSize = bs;
        m_maxSize = bs == 0 ? 0 : static_cast<int64_t>(capacity / bs);
        m_lastEnlargeTime = 0;
    }

    uint64_t Capacity() const
    {
        CriticalSectionScoped guard(*m_lock);
        return m_capacity;
    }
    uint64_t RingSize() const
    {
        CriticalSectionScoped guard(*m_lock);
        return m_ring.size();
    }
    int64_t KeyMin() const
    {
        CriticalSectionScoped guard(*m_lock);
        return m_keyMin;
    }
    void SetNowFunction(std::function<uint64_t()> now)
    {
        CriticalSectionScoped guard(*m_lock);
        m_now = std::move(now);
    }

    // kStored, kAlreadyHeld (the slot keeps its packet) or kNotStored.
    int32_t Insert(uint64_t index, BufferWrapper<T>* packet)
    {
        BlockRef block;
        uint64_t offset = 0;
        {
            CriticalSectionScoped guard(*m_lock);
            if (index >= m_capacity || m_blockSize == 0 || packet == nullptr) {
                return kNotStored;
            }
            int64_t key = static_cast<int64_t>(index / m_blockSize);
            offset = index % m_blockSize;
            if (m_keyMin == -1) {
                // The first packet places the window a quarter ring before its own key, which
                // leaves room for late packets. With 64 entries and 256 keys, key 3 gives 3 - 16 =
                // -13; % keeps the sign in C++, so m_maxSize is added and m_keyMin becomes 243.
                int64_t km = key - static_cast<int64_t>(m_ring.size() / 4);
                m_keyMin = ((km % m_maxSize) + m_maxSize) % m_maxSize;
            } else if (Wrap(m_keyMin - key) > 0) {
                TARN_LOG(kTraceDebug, "Too old packet, index %llu, key %llu, keyMin %llu",
                         static_cast<unsigned long long>(index), static_cast<unsigned long long>(key),
                         static_cast<unsigned long long>(m_keyMin));
                return kNotStored;
            }
            int64_t dist = Wrap(key - m_keyMin);
            uint64_t newSize = m_ring.size();
            // Doubles the size until the key's distance fits, without growing past the number of
            // keys: with 256 keys, a distance of 100 takes 64 to 128. No block has moved yet, so a
            // key that still does not fit is refused with the ring unchanged.
            while (newSize <= static_cast<uint64_t>(m_maxSize) / 2 && dist >= static_cast<int64_t>(newSize)) {
                newSize *= 2;
            }
            if (dist >= static_cast<int64_t>(newSize)) {
                TARN_LOG(kTraceError, "maxSize(%llu) also not enough, key(%llu, %llu) error",
                         static_cast<unsigned long long>(m_maxSize), static_cast<unsigned long long>(key),
                         static_cast<unsigned long long>(m_keyMin));
                return kNotStored;
            }
            if (newSize > m_ring.size()) {
                EnlargeVectVect(newSize);
            }
            uint64_t pos = static_cast<uint64_t>(key) % m_ring.size();
            if (m_ring[pos] && m_ring[pos]->IsOccupied(offset)) {
                return kAlreadyHeld;
            }
            if (m_keyMax == -1 || Wrap(m_keyMax - key) < 0) {
                m_keyMax = key;
            }
            if (!m_ring[pos]) {
                m_ring[pos] = std::make_shared<Block>(m_blockSize);
            }
            block = m_ring[pos];
        }
        // Runs under the block's lock alone. The local reference lifts use_count above 2, which
        // keeps EraseFromTo from dropping the block out of the ring before the packet is in it. If
        // another thread fills the slot after the IsOccupied test, Store replaces that packet.
        block->Store(offset, packet);
        return kStored;
    }

    // The caller must release the reference it gets. The block is copied out under the table lock,
    // so an erase that drops the ring entry before Get runs cannot free it.
    BufferWrapper<T>* GetElement(uint64_t index) const
    {
        uint64_t offset = 0;
        BlockRef block;
        {
            CriticalSectionScoped guard(*m_lock);
            if (index >= m_capacity || m_blockSize == 0) {
                TARN_LOG(kTraceError, "Invalid params, index %llu", static_cast<unsigned long long>(index));
                return nullptr;
            }
            offset = index % m_blockSize;
            block = m_ring[(index / m_blockSize) % m_ring.size()];
        }
        return block ? block->Get(offset) : nullptr;
    }

    // Walk also returns true when the visitor stops early, so the gap is reported through
    // complete, while ok is false for an end outside the index space. Nothing is pinned: packets
    // can be erased right after a true answer.
    bool IsCompleteFromTo(uint64_t start, uint64_t end) const
    {
        bool complete = true;
        bool ok = Walk(start, end, [&complete](const BlockRef& b, uint64_t from, uint64_t to) {
            if (!b || !b->IsComplete(from, to)) {
                complete = false;
                return false;
            }
            return true;
        });
        return ok && complete;
    }

    // The held elements of start..end; *walked, when given, counts the slots
    // the range covers, held or not.
    std::vector<BufferWrapper<T>*> GetElementFromTo(uint64_t start, uint64_t end, uint64_t* walked = nullptr) const
    {
        // A present block adds one entry per slot, null for an empty one, so callers must skip
        // nulls and compare against *walked, not the size. For 10..14 in a present block with 12
        // missing, there are 5 entries, one of them null, and *walked is 5.
        std::vector<BufferWrapper<T>*> out;
        uint64_t bs = BlockSize();
        uint64_t slots = 0;
        // An absent block adds nothing: a peer's range may span far more
        // numbers than are held (a slot each would be a peer-sized allocation).
        Walk(start, end, [&out, &slots](const BlockRef& b, uint64_t from, uint64_t to) {
            slots += to - from + 1;
            if (b) {
                b->Read(from, to, out);
            }
            return true;
        });
        if (walked != nullptr) {
            *walked = slots;
        }
        (void)bs;
        return out;
    }

    void EraseFromTo(uint64_t start, uint64_t end)
    {
        int64_t startKey = 0;
        int64_t endKey = 0;
        uint64_t startOff = 0;
        uint64_t endOff = 0;
        uint64_t bs = 0;
        {
            CriticalSectionScoped guard(*m_lock);
            if (m_keyMin == -1 || m_keyMax == -1 || m_blockSize == 0) {
                return;
            }
            bs = m_blockSize;
            startKey = static_cast<int64_t>(start / bs) % m_maxSize;
            startOff = start % bs;
            endKey = static_cast<int64_t>(end / bs) % m_maxSize;
            endOff = end % bs;
            // The walk starts at m_keyMin even if start names another key, so blocks kept by
            // earlier calls are visited again, and it ends at m_keyMax at the latest. With blocks
            // of 256, m_keyMin 4 and m_keyMax 9, erasing 1300..2000 empties blocks 4 to 6 and
            // slots 0 to 208 of block 7.
            if (startKey != m_keyMin) {
                startKey = m_keyMin;
                startOff = 0;
            }
            if (Wrap(endKey - m_keyMax) > 0) {
                endKey = m_keyMax;
                endOff = bs - 1;
            }
            if (Wrap(endKey - startKey) < 0) {
                return;
            }
        }
        // Stays true while each block so far was absent, or empty and unshared. After the first
        // one that must stay, later blocks are emptied but left in the ring, because m_keyMin may
        // not pass a kept block; a later call drops them.
        bool drop = true;
        int64_t key = startKey;
        while (true) {
            uint64_t from = key == startKey ? startOff : 0;
            uint64_t to = key == endKey ? endOff : bs - 1;
            // Locked anew for each key, so inserts and reads get in between during a long erase.
            // The ring may change size meanwhile, so the position is computed from its current
            // size.
            CriticalSectionScoped guard(*m_lock);
            uint64_t pos = static_cast<uint64_t>(key) % m_ring.size();
            BlockRef block = m_ring[pos];
            if (block) {
                uint64_t left = block->EraseFromTo(from, to);
                // Held by the ring and by this walk only: nobody else reads it.
                if (left != 0 || block.use_count() > 2) {
                    drop = false;
                }
            }
            if (drop) {
                m_ring[pos].reset();
                // Set to the dropped key, not the one after it, as the range may end inside that
                // block and its later numbers must still be accepted. In the example of
                // 1300..2000, an emptied block 7 leaves m_keyMin at 7, and packet 2001 can still
                // be stored.
                m_keyMin = key;
            }
            if (key == endKey) {
                break;
            }
            key = (key + 1) % m_maxSize;
        }
        CheckAndDoReduce();
    }

    void Reset()
    {
        // The old ring is swapped out under the lock and emptied after it, so other callers meet
        // an empty ring without waiting for the releases. Emptying the slots gives the packets
        // back even while a walker still holds a block.
        std::vector<BlockRef> old(kInitRingSize);
        {
            CriticalSectionScoped guard(*m_lock);
            old.swap(m_ring);
            m_keyMin = -1;
            m_keyMax = -1;
        }
        for (BlockRef& b : old) {
            if (b && b->EraseFromTo(0, ~0ull) != 0) {
                TARN_LOG(kTraceWarn, "Ops! Not erase all.");
            }
            b.reset();
        }
    }

private:
    uint64_t BlockSize() const
    {
        CriticalSectionScoped guard(*m_lock);
        return m_blockSize;
    }
    uint64_t Now() const { return m_now ? m_now() : SteadyMS(); }

    // Turns the difference of two keys into the shorter way round: positive is ahead, negative
    // behind. With 256 keys, 3 - 243 = -240 becomes 16, and 200 - 0 becomes -56, so key 200 counts
    // as older than key 0. Both keys must lie in 0..m_maxSize - 1, as one correction at most is
    // made.
    int64_t Wrap(int64_t d) const
    {
        if (d <= -m_maxSize / 2) {
            return d + m_maxSize;
        }
        if (d >= m_maxSize / 2) {
            return d - m_maxSize;
        }
        return d;
    }

    // Visits the blocks of start..end in order with the slot range in each.
    template <class F>
    bool Walk(uint64_t start, uint64_t end, F&& visit) const
    {
        uint64_t bs = 0;
        int64_t maxSize = 0;
        {
            CriticalSectionScoped guard(*m_lock);
            if (start >= m_capacity || end >= m_capacity || m_blockSize == 0) {
                TARN_LOG(kTraceError, "Invalid params, start %llu, end %llu", static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(end));
                return false;
            }
            bs = m_blockSize;
            maxSize = m_maxSize;
        }
        int64_t startKey = static_cast<int64_t>(start / bs);
        int64_t endKey = static_cast<int64_t>(end / bs);
        int64_t key = startKey;
        // Makes at most one round over the keys. A range may cross the end of the index space:
        // with capacity 65536, 65530..5 visits slots 250..255 of key 255, then 0..5 of key 0. The
        // table lock covers only the copy of the block reference, not the visit.
        for (int64_t steps = 0; steps < maxSize; ++steps) {
            uint64_t from = key == startKey ? start % bs : 0;
            uint64_t to = key == endKey ? end % bs : bs - 1;
            BlockRef block;
            {
                CriticalSectionScoped guard(*m_lock);
                block = m_ring[static_cast<uint64_t>(key) % m_ring.size()];
            }
            if (from <= to && !visit(block, from, to)) {
                return true;
            }
            if (key == endKey) {
                break;
            }
            key = (key + 1) % maxSize;
        }
        return true;
    }

    void EnlargeVectVect(uint64_t newSize)
    {
        uint64_t oldSize = m_ring.size();
        if (oldSize >= newSize) {
            return;
        }
        uint64_t t0 = SteadyUS();
        std::vector<BlockRef> ring(newSize);
        // Ring entries do not store their key, so it is recovered by counting up from m_keyMin;
        // this meets each old entry once. With m_keyMin 60, entry 2 of 64 is key 66 and moves to
        // entry 66 of 128. The caller holds the table lock.
        for (uint64_t i = 0; i < oldSize; ++i) {
            uint64_t key = static_cast<uint64_t>(m_keyMin + static_cast<int64_t>(i)) % static_cast<uint64_t>(m_maxSize);
            ring[key % newSize] = std::move(m_ring[key % oldSize]);
        }
        m_ring.swap(ring);
        m_lastEnlargeTime = Now();
        TARN_LOG(kTraceInfo, "Enlarge vector from %llu to %llu, cost time %llu", static_cast<unsigned long long>(oldSize),
                 static_cast<unsigned long long>(newSize), static_cast<unsigned long long>(SteadyUS() - t0));
    }

    void CheckAndDoReduce()
    {
        CriticalSectionScoped guard(*m_lock);
        // Zero means the ring has not grown yet. Waiting 10 seconds after the last growth keeps a
        // burst from making the ring swing between sizes.
        if (m_lastEnlargeTime == 0 || Now() - m_lastEnlargeTime <= kReduceAfterMs) {
            return;
        }
        if (m_keyMin == -1 || m_keyMax == -1) {
            return;
        }
        int64_t span = Wrap(m_keyMax - m_keyMin);
        if (span < -1) {
            TARN_LOG(kTraceError, "Ops! Some strange things happened! The keyMin %llu, keyMax %llu.",
                     static_cast<unsigned long long>(m_keyMin), static_cast<unsigned long long>(m_keyMax));
            return;
        }
        uint64_t n = static_cast<uint64_t>(span + 1);
        uint64_t size = m_ring.size();
        // Halves until the keys in use no longer leave slack, then doubles once so that they fit:
        // 100 keys in a ring of 1024 give 64, hence 128. ReduceVectVect raises results below 64.
        while (size > n && size > 1) {
            size /= 2;
        }
        if (2 * size < m_ring.size()) {
            ReduceVectVect(2 * size);
        }
    }

    void ReduceVectVect(uint64_t size)
    {
        if (size < kInitRingSize) {
            size = kInitRingSize;
        }
        uint64_t oldSize = m_ring.size();
        if (size >= oldSize) {
            return;
        }
        uint64_t t0 = SteadyUS();
        // Entries are copied, not moved, so that the return on a collision leaves the old ring
        // whole.
        std::vector<BlockRef> ring(size);
        for (uint64_t i = 0; i < oldSize; ++i) {
            uint64_t key = static_cast<uint64_t>(m_keyMin + static_cast<int64_t>(i)) % static_cast<uint64_t>(m_maxSize);
            const BlockRef& b = m_ring[key % oldSize];
            if (!b) {
                continue;
            }
            if (ring[key % size]) {
                TARN_LOG(kTraceError, "key complict, key %llu, sizeReduces %llu", static_cast<unsigned long long>(key),
                         static_cast<unsigned long long>(size));
                return;
            }
            ring[key % size] = b;
        }
        m_ring.swap(ring);
        TARN_LOG(kTraceInfo, "Reduce vector from %llu to %llu, cost time %llu", static_cast<unsigned long long>(oldSize),
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(SteadyUS() - t0));
    }

    std::unique_ptr<CriticalSection> m_lock;
    std::vector<BlockRef> m_ring;
    uint64_t m_blockSize = 0;
    uint64_t m_capacity = 0;
    // Oldest key the window accepts, which need not hold a block; -1 until the first insert.
    // m_keyMax is the newest key inserted and stays when its block is dropped.
    int64_t m_keyMin = -1;
    int64_t m_keyMax = -1;
    int64_t m_maxSize = 0;
    uint64_t m_lastEnlargeTime = 0;
    std::function<uint64_t()> m_now;
};

}  // namespace tarn

#endif
