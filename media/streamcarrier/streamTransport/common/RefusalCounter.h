// Counts refused datagrams by reason and says when a reason's log line is
// due: at most one a second per reason, so a flood cannot flood the log.
#ifndef RTC_REFUSAL_COUNTER_H
#define RTC_REFUSAL_COUNTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/StreamCarrierCommon.h"

template <size_t Reasons>
class RefusalCounter {
public:
    // Counts one refusal; true when its line is due, with the reason's total
    // so far in total.
    bool Count(size_t reason, uint64_t& total)
    {
        if (reason >= Reasons) {
            total = 0;
            return false;
        }
        total = m_counts[reason].fetch_add(1, std::memory_order_relaxed) + 1;
        const int64_t now = GetTickCount();
        int64_t last = m_lastLine[reason].load(std::memory_order_relaxed);
        return (last == 0 || now - last >= 1000) &&
               m_lastLine[reason].compare_exchange_strong(last, now == 0 ? 1 : now, std::memory_order_relaxed);
    }
    uint64_t Total(size_t reason) const
    {
        return reason < Reasons ? m_counts[reason].load(std::memory_order_relaxed) : 0;
    }

private:
    std::atomic<uint64_t> m_counts[Reasons] = {};
    std::atomic<int64_t> m_lastLine[Reasons] = {};
};

#endif
