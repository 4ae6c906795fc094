// Pool of reference-counted buffers shared by the media objects of one
// connection. Each pool keeps the allocator it was built with, and its
// shared state lives until the last buffer handed out has come back, so a
// late DecReference never touches freed memory.
#ifndef TARN_PACKETBUFFER_BUFFER_POOL_H
#define TARN_PACKETBUFFER_BUFFER_POOL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "base/tarn_lock.h"
#include "base/tarn_log.h"
#include "base/tarn_mem.h"

namespace tarn {

// Recycles reference-counted objects through a doubly linked free list, so that taking and
// returning a buffer seldom reaches the allocator. The handle that the owner holds only forwards
// to a separate core, and wrappers point at that core, not at the handle. A buffer is acquired
// with a count of zero, its user raises the count, and the DecReference that ends the last
// reference puts it back. The slot's lock guards the count, while the core, itself a critical
// section, guards the list and totals. With external malloc and free functions installed, the list
// stays empty and buffers are allocated and freed singly.
template <class T>
class BufferPoolCore;

template <class T>
class BufferWrapper {
public:
    T* element = nullptr;
    BufferPoolCore<T>* pool = nullptr;
    CriticalSection* lock = nullptr;
    // Zero on a freshly acquired buffer, so the acquirer takes its own reference with
    // IncReference. Changes are made under the slot lock.
    int32_t refCount = 0;

    T* GetElement() { return element; }
    int32_t GetReference() const { return refCount; }

    void IncReference()
    {
        CriticalSectionScoped guard(lock);
        ++refCount;
    }

    void DecReference()
    {
        // Both pointers are copied first, because ReleaseLocked may delete this wrapper while the
        // unlock and the final accounting below still need them.
        CriticalSection* cs = lock;
        BufferPoolCore<T>* owner = pool;
        bool released = false;
        cs->Enter();
        // A count of 0 is treated like 1, so a buffer that was acquired but never referenced also
        // goes back on one call. From 2 the count just drops to 1 and the buffer stays out.
        if (refCount <= 1) {
            refCount = 0;
            // Slot lock, then pool lock: the only order used.
            owner->ReleaseLocked(this);
            released = true;
        } else {
            --refCount;
        }
        cs->Leave();
        // The buffer counts as returned only once the slot lock, which the
        // pool owns, is no longer held: only then may an orphaned pool go.
        if (released && owner->FinishRelease()) {
            delete owner;
        }
    }

private:
    friend class BufferPoolCore<T>;
    // Links of the free list, null while the buffer is handed out.
    BufferWrapper* m_prev = nullptr;
    BufferWrapper* m_next = nullptr;
};

// Shared state of a pool: free list, counters, slot locks and allocator.
template <class T>
class BufferPoolCore : public CriticalSection {
public:
    static constexpr uint32_t kSlotCount = 64;
    static constexpr uint32_t kInitNum = 500;
    static constexpr uint32_t kGrowStep = 100;
    static constexpr uint32_t kDefaultMax = 100000;

    BufferPoolCore() : m_alloc(ExtMallocFunc()), m_free(ExtFreeFunc())
    {
        // External mode needs both functions; with just one of them the pool uses new and delete.
        // The choice also decides how DeleteWrapper frees, so it must not change while wrappers
        // exist.
        m_external = (m_alloc != nullptr && m_free != nullptr);
        if (!m_external) {
            for (uint32_t i = 0; i < m_initNum; ++i) {
                BufferWrapper<T>* w = NewWrapper();
                if (w == nullptr) {
                    // A failed allocation only ends the prefill: the pool starts smaller and
                    // AcquireBuffer grows it on demand.
                    break;
                }
                PushBack(w);
                ++m_totalNum;
            }
        }
    }

    ~BufferPoolCore() override
    {
        while (m_freeHead != nullptr) {
            BufferWrapper<T>* w = m_freeHead;
            Unlink(w);
            DeleteWrapper(w);
        }
    }

    // Returns null for a bad slot, at the limit or when memory runs out. The slot selects the lock
    // that guards the count, so buffers of one slot share a lock. The element is not reset: a
    // recycled one still holds what its last user left in it.
    BufferWrapper<T>* AcquireBuffer(uint32_t slot)
    {
        if (slot >= kSlotCount) {
            TARN_LOG(kTraceError, "invalid slot %u", slot);
            return nullptr;
        }
        // InstallLock enters the pool lock itself, so it is called before the guard below is
        // taken.
        CriticalSection* slotLock = InstallLock(slot);
        // External buffers bypass both m_maxNum and m_totalNum; only the outstanding count knows
        // of them.
        if (m_external) {
            BufferWrapper<T>* w = NewWrapper();
            if (w == nullptr) {
                return nullptr;
            }
            w->lock = slotLock;
            m_outstanding.fetch_add(1, std::memory_order_relaxed);
            return w;
        }
        CriticalSectionScoped guard(this);
        if (m_freeHead == nullptr) {
            // This also catches a limit that was lowered below the current total, where the
            // unsigned subtraction below would wrap to a huge number.
            if (m_totalNum >= m_maxNum) {
                TARN_LOG(kTraceError, "No enough buffer");
                return nullptr;
            }
            // Grows by one step or by what the limit still allows. With a limit of 100000 and
            // 99950 buffers only 50 are added; with 500 buffers it is the full 100.
            uint32_t grow = m_maxNum - m_totalNum;
            if (grow > m_growStep) {
                grow = m_growStep;
            }
            for (uint32_t i = 0; i < grow; ++i) {
                BufferWrapper<T>* w = NewWrapper();
                if (w == nullptr) {
                    break;
                }
                PushBack(w);
                ++m_totalNum;
            }
            // A partly failed growth is good enough; the call fails only when not even one buffer
            // could be made.
            if (m_freeHead == nullptr) {
                TARN_LOG(kTraceError, "No enough buffer");
                return nullptr;
            }
        }
        BufferWrapper<T>* w = m_freeHead;
        Unlink(w);
        w->lock = slotLock;
        w->refCount = 0;
        m_outstanding.fetch_add(1, std::memory_order_relaxed);
        return w;
    }

    // Gives a wrapper back; frees this core when it was orphaned and this
    // was its last buffer.
    void ReleaseBuffer(BufferWrapper<T>* w)
    {
        if (w == nullptr) {
            return;
        }
        // Neither the slot lock nor refCount is consulted here, so the caller must be the buffer's
        // only holder.
        ReleaseLocked(w);
        if (FinishRelease()) {
            delete this;
        }
    }

    // Puts the wrapper back (or frees it); FinishRelease must follow.
    void ReleaseLocked(BufferWrapper<T>* w)
    {
        CriticalSectionScoped guard(this);
        // Once the owner is gone nobody can acquire from this core again, so the buffer is freed
        // instead of listed. External buffers were never added to m_totalNum, hence the inner
        // test.
        if (m_external || m_orphaned) {
            if (!m_external) {
                --m_totalNum;
            }
            DeleteWrapper(w);
        } else {
            // Returned buffers go to the front and are reused first, which leaves the longest
            // unused ones at the tail for trimming.
            PushFront(w);
            // Trims after a burst: with 500 initial buffers the 1001st free one triggers it, and
            // 100 are deleted, leaving 901.
            if (m_freeNum > 2 * m_initNum) {
                for (uint32_t i = 0; i < m_growStep && m_freeTail != nullptr; ++i) {
                    BufferWrapper<T>* old = m_freeTail;
                    Unlink(old);
                    DeleteWrapper(old);
                    --m_totalNum;
                }
            }
        }
    }

    // Counts one buffer as returned; true when the caller must delete the
    // orphaned core because it was the last one.
    bool FinishRelease()
    {
        // The decrement and the orphan test share the lock with Orphan, so exactly one side sees
        // the final state and deletes the core.
        CriticalSectionScoped guard(this);
        uint32_t left = m_outstanding.fetch_sub(1, std::memory_order_relaxed) - 1;
        return m_orphaned && left == 0;
    }

    // Called by the owner's destruction; returns true when the core can go now.
    bool Orphan()
    {
        CriticalSectionScoped guard(this);
        uint32_t out = m_outstanding.load(std::memory_order_relaxed);
#if defined(TARN_BUILD_CARRIER)
        TARN_LOG(kTraceInfo, "release %u buffer bufferNum %u threshold %u", m_freeNum, m_totalNum, m_maxNum);
#endif
        // These buffers remain usable by their holders; each is freed when it comes back, and the
        // last one takes the core with it.
        if (out != 0) {
            TARN_LOG(kTraceError, "lost %u packets!!!", out);
        }
        while (m_freeHead != nullptr) {
            BufferWrapper<T>* w = m_freeHead;
            Unlink(w);
            DeleteWrapper(w);
            --m_totalNum;
        }
        m_orphaned = true;
        return out == 0;
    }

    CriticalSection* InstallLock(uint32_t slot)
    {
        if (slot >= kSlotCount) {
            return nullptr;
        }
        CriticalSectionScoped guard(this);
        // A lock is created once per slot and kept until the core is destroyed, because wrappers
        // hold raw pointers to it.
        if (!m_locks[slot]) {
            m_locks[slot].reset(new CriticalSection());
        }
        return m_locks[slot].get();
    }
    // Unlike InstallLock this creates nothing: the result is null for a slot that has no lock yet.
    CriticalSection* GetLock(uint32_t slot)
    {
        if (slot >= kSlotCount) {
            return nullptr;
        }
        CriticalSectionScoped guard(this);
        return m_locks[slot].get();
    }

    // Lowering the limit frees nothing; it only stops further growth.
    void SetMaxNum(uint32_t maxNum)
    {
        CriticalSectionScoped guard(this);
        m_maxNum = maxNum;
    }
    uint32_t GetMaxNum()
    {
        CriticalSectionScoped guard(this);
        return m_maxNum;
    }
    // Counts free and handed-out buffers together; stays 0 in external mode.
    uint32_t GetTotalNum()
    {
        CriticalSectionScoped guard(this);
        return m_totalNum;
    }
    uint32_t GetFreeNum()
    {
        CriticalSectionScoped guard(this);
        return m_freeNum;
    }
    uint32_t GetOutstandingNum() const { return m_outstanding.load(std::memory_order_relaxed); }
    bool IsExternal() const { return m_external; }

private:
    // Makes the wrapper and its element together or returns null with nothing left allocated. The
    // caller does the counting and listing.
    BufferWrapper<T>* NewWrapper()
    {
        if (m_external) {
            void* wm = m_alloc(static_cast<uint32_t>(sizeof(BufferWrapper<T>)));
            if (wm == nullptr) {
                TARN_LOG(kTraceError, "ExtMalloc failed");
                return nullptr;
            }
            void* em = m_alloc(static_cast<uint32_t>(sizeof(T)));
            if (em == nullptr) {
                TARN_LOG(kTraceError, "ExtMalloc failed");
                m_free(wm);
                return nullptr;
            }
            BufferWrapper<T>* w = new (wm) BufferWrapper<T>();
            w->element = new (em) T();
            w->pool = this;
            return w;
        }
        BufferWrapper<T>* w = new (std::nothrow) BufferWrapper<T>();
        if (w == nullptr) {
            return nullptr;
        }
        w->element = new (std::nothrow) T();
        if (w->element == nullptr) {
            delete w;
            return nullptr;
        }
        w->pool = this;
        return w;
    }

    void DeleteWrapper(BufferWrapper<T>* w)
    {
        if (m_external) {
            // Placement new built these objects in raw memory, so the destructors are called by
            // hand before the memory goes back to the external function.
            w->element->~T();
            m_free(w->element);
            w->~BufferWrapper<T>();
            m_free(w);
            return;
        }
        delete w->element;
        delete w;
    }

    void PushFront(BufferWrapper<T>* w)
    {
        w->m_prev = nullptr;
        w->m_next = m_freeHead;
        if (m_freeHead != nullptr) {
            m_freeHead->m_prev = w;
        } else {
            m_freeTail = w;
        }
        m_freeHead = w;
        ++m_freeNum;
    }
    void PushBack(BufferWrapper<T>* w)
    {
        w->m_next = nullptr;
        w->m_prev = m_freeTail;
        if (m_freeTail != nullptr) {
            m_freeTail->m_next = w;
        } else {
            m_freeHead = w;
        }
        m_freeTail = w;
        ++m_freeNum;
    }
    // The wrapper must be on the list: null neighbours are read as "first" and "last", so
    // unlinking one that is not listed would wipe the head and tail.
    void Unlink(BufferWrapper<T>* w)
    {
        if (w->m_prev != nullptr) {
            w->m_prev->m_next = w->m_next;
        } else {
            m_freeHead = w->m_next;
        }
        if (w->m_next != nullptr) {
            w->m_next->m_prev = w->m_prev;
        } else {
            m_freeTail = w->m_prev;
        }
        w->m_prev = nullptr;
        w->m_next = nullptr;
        --m_freeNum;
    }

    BufferWrapper<T>* m_freeHead = nullptr;
    BufferWrapper<T>* m_freeTail = nullptr;
    uint32_t m_freeNum = 0;
    std::unique_ptr<CriticalSection> m_locks[kSlotCount];
    uint32_t m_initNum = kInitNum;
    uint32_t m_growStep = kGrowStep;
    uint32_t m_totalNum = 0;
    uint32_t m_maxNum = kDefaultMax;
    TarnMallocFunc m_alloc;
    TarnFreeFunc m_free;
    bool m_external = false;
    bool m_orphaned = false;
    // Buffers handed out and not yet returned; decides how long an orphaned core lives.
    std::atomic<uint32_t> m_outstanding{0};
};

// The owner's handle: one per connection and element type.
template <class T>
class BufferPool {
public:
    BufferPool() : m_core(new BufferPoolCore<T>()) {}
    ~BufferPool()
    {
        if (m_core->Orphan()) {
            delete m_core;
        }
    }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    BufferWrapper<T>* AcquireBuffer(uint32_t slot) { return m_core->AcquireBuffer(slot); }
    void ReleaseBuffer(BufferWrapper<T>* w)
    {
        if (w != nullptr) {
            // Goes through the wrapper's own core, not m_core, so the buffer returns to the pool
            // that made it.
            w->pool->ReleaseBuffer(w);
        }
    }
    // Installs the lock of a stream slot when none is there yet.
    CriticalSection* InstallLock(uint32_t slot) { return m_core->InstallLock(slot); }
    CriticalSection* GetLock(uint32_t slot) { return m_core->GetLock(slot); }
    void SetMaxNum(uint32_t maxNum) { m_core->SetMaxNum(maxNum); }
    uint32_t GetMaxNum() { return m_core->GetMaxNum(); }
    uint32_t GetTotalNum() { return m_core->GetTotalNum(); }
    uint32_t GetFreeNum() { return m_core->GetFreeNum(); }
    uint32_t GetOutstandingNum() const { return m_core->GetOutstandingNum(); }
    bool IsExternal() const { return m_core->IsExternal(); }

private:
    BufferPoolCore<T>* m_core;
};

}  // namespace tarn

#endif
