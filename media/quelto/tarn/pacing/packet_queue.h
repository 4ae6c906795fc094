// Per-stream queue of the send path: three FIFO lists (NACK feedback,
// retransmissions, first transmissions) served in that order, each with its
// own lock, and a byte total with a fourth lock. The lists are rings that
// only grow (powers of two), so a queue that has reached its working size allocates nothing
// per element.
#ifndef TARN_PACING_PACKET_QUEUE_H
#define TARN_PACING_PACKET_QUEUE_H

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "base/tarn_lock.h"

namespace tarn {

template <class T>
class PacketQueue {
public:
    enum ListIndex : uint32_t { kNackList = 0, kArqList = 1, kOriList = 2, kListCount = 3 };

    PacketQueue()
    {
        for (uint32_t i = 0; i < kListCount; ++i) {
            m_lists[i].num = &m_nums[i];
        }
    }
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // 0, or -1 when the list could not grow (nothing queued, bytes unchanged).
    int32_t Enqueue(T ele, uint64_t length, bool arq, bool nack)
    {
        List& list = m_lists[nack ? kNackList : (arq ? kArqList : kOriList)];
        {
            CriticalSectionScoped guard(list.cs);
            if (!list.PushBack(ele)) {
                return -1;
            }
        }
        CriticalSectionScoped guard(m_byteCs);
        m_bytes += length;
        return 0;
    }

    // Head of the first non-empty list (NACK, ARQ, ori); the byte total is
    // left to the caller.
    int32_t Dequeue(T& ele)
    {
        for (List& list : m_lists) {
            if (list.num->load(std::memory_order_acquire) == 0) {
                continue;
            }
            CriticalSectionScoped guard(list.cs);
            if (list.PopFront(ele)) {
                return 0;
            }
        }
        return -1;
    }

    int32_t GetFirstELe(T& ele)
    {
        for (List& list : m_lists) {
            if (list.num->load(std::memory_order_acquire) == 0) {
                continue;
            }
            CriticalSectionScoped guard(list.cs);
            if (list.Front(ele)) {
                return 0;
            }
        }
        return -1;
    }

    // Runs f on the head (as Dequeue would pick it) under its list's lock,
    // so that a concurrent clear cannot release it meanwhile. False when empty.
    template <class F>
    bool VisitFirst(F&& f)
    {
        for (List& list : m_lists) {
            if (list.num->load(std::memory_order_acquire) == 0) {
                continue;
            }
            CriticalSectionScoped guard(list.cs);
            T ele;
            if (list.Front(ele)) {
                f(ele);
                return true;
            }
        }
        return false;
    }

    bool IsEmpty() const
    {
        return m_nums[kNackList].load(std::memory_order_acquire) == 0 &&
               m_nums[kArqList].load(std::memory_order_acquire) == 0 &&
               m_nums[kOriList].load(std::memory_order_acquire) == 0;
    }
    uint32_t Num(ListIndex index) const { return m_nums[index].load(std::memory_order_acquire); }
    uint32_t TotalNum() const { return Num(kNackList) + Num(kArqList) + Num(kOriList); }

    uint64_t GetByteSize()
    {
        CriticalSectionScoped guard(m_byteCs);
        return m_bytes;
    }
    void SubByteSize(uint64_t length)
    {
        CriticalSectionScoped guard(m_byteCs);
        SubByteSizeLocked(length);
    }
    // With ByteSection() already held.
    void SubByteSizeLocked(uint64_t length) { m_bytes = length > m_bytes ? 0 : m_bytes - length; }
    // The byte total's lock; the priority queue keeps its per-stream
    // figures under it too.
    CriticalSection& ByteSection() { return m_byteCs; }

private:
    struct List {
        CriticalSection cs;
        std::vector<T> ring;
        uint32_t head = 0;
        std::atomic<uint32_t>* num = nullptr;  // in the queue's count array

        bool PushBack(T ele)
        {
            uint32_t n = num->load(std::memory_order_relaxed);
            if (n == ring.size()) {
                size_t cap = ring.empty() ? 16 : ring.size() * 2;
                std::vector<T> bigger;
                try {
                    bigger.resize(cap);
                } catch (const std::bad_alloc&) {
                    return false;
                }
                for (uint32_t i = 0; i < n; ++i) {
                    bigger[i] = ring[(head + i) & (ring.size() - 1)];
                }
                ring.swap(bigger);
                head = 0;
            }
            ring[(head + n) & (ring.size() - 1)] = ele;
            num->store(n + 1, std::memory_order_release);
            return true;
        }
        bool PopFront(T& ele)
        {
            uint32_t n = num->load(std::memory_order_relaxed);
            if (n == 0) {
                return false;
            }
            ele = ring[head];
            ring[head] = T();
            head = static_cast<uint32_t>((head + 1) & (ring.size() - 1));
            num->store(n - 1, std::memory_order_release);
            return true;
        }
        bool Front(T& ele)
        {
            if (num->load(std::memory_order_relaxed) == 0) {
                return false;
            }
            ele = ring[head];
            return true;
        }
    };

    // The counts sit together, so that an emptiness check reads one cache line.
    std::atomic<uint32_t> m_nums[kListCount] = {};
    List m_lists[kListCount];
    CriticalSection m_byteCs;
    uint64_t m_bytes = 0;
};

}  // namespace tarn

#endif
