/*
 * Turns a stream of rate reports into a kbps share for each registered stream. SetCcBitrate folds
 * a new rate into m_totalBw, either whole through BwDropAbruptly or smoothed through
 * UpdateBitRate, and then asks the observer to recompute. DistributeBw does the split: it pulls
 * fresh limits from the observer, runs its passes over m_prioGroups and m_streams, and hands the
 * result back through Notify. AddStream and EraseStream keep those two containers in step, which
 * the passes depend on. The methods nest while holding m_section, and the observer is called
 * inside it, so the same thread must be able to enter the section again.
 */
#include "pacing/bw_distribution.h"

#include <cstdlib>

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

namespace {

// rate / sum * remain in single precision, truncated.
uint32_t Portion(uint64_t rate, uint64_t sum, int64_t remain)
{
    // With rates 300 and 100, sum 400 and remain 200, the results are 150 and 50. Truncation may
    // leave a little of remain unassigned. A zero sum would divide by zero, but the callers get
    // here only with sum above a positive remain, or after testing the total for 0.
    float share = static_cast<float>(rate) / static_cast<float>(sum) * static_cast<float>(remain);
    return share <= 0.0f ? 0u : static_cast<uint32_t>(share);
}

}  // namespace

BwDistribution::BwDistribution(uint32_t id) : m_id(id), m_nowMs(&SteadyMS)
{
    TARN_LOG(kTraceDebug, "id %u", id);
}

void BwDistribution::RegObserver(DistributionObserver* observer)
{
    // The pointer is borrowed, not owned. With null, rates and shares are still computed but reach
    // nobody.
    m_observer = observer;
}

bool BwDistribution::InPrioGroups(uint8_t priority)
{
    CriticalSectionScoped guard(m_section);
    return m_prioGroups.find(priority) != m_prioGroups.end();
}

bool BwDistribution::InStreams(uint32_t ssrc)
{
    CriticalSectionScoped guard(m_section);
    return m_streams.find(ssrc) != m_streams.end();
}

int32_t BwDistribution::GetTotalBw()
{
    CriticalSectionScoped guard(m_section);
    return m_totalBw;
}

// The value is a smoothed absolute deviation rather than a true standard deviation. It returns to
// 0 whenever BwDropAbruptly takes a rate whole.
int32_t BwDistribution::GetLastStdev()
{
    CriticalSectionScoped guard(m_section);
    return m_lastStdev;
}

void BwDistribution::StoreRates(StreamPrioAttr& entry, uint32_t minRate, uint32_t maxRate)
{
    // Both limits are kept as given, even when the maximum is the lower one; the passes correct
    // that through UsableMax, so max minus min cannot wrap around.
    entry.minRate = minRate;
    entry.maxRate = maxRate;
    if (maxRate < minRate) {
        TARN_LOG(kTraceWarn, "id %u, ssrc 0x%x, maxRate %u below minRate %u, counted as %u", m_id, entry.ssrc,
                 maxRate, minRate, minRate);
    }
}

// Adding a known ssrc again replaces its attributes and moves it to its new level. Nothing is
// distributed here; the new limits take effect with the next DistributeBw.
void BwDistribution::AddStream(const StreamPrioAttr& attr)
{
    CriticalSectionScoped guard(m_section);
    auto old = m_streams.find(attr.ssrc);
    if (old != m_streams.end() && old->second.priority != attr.priority) {
        // A stream belongs to one level only.
        auto group = m_prioGroups.find(old->second.priority);
        if (group != m_prioGroups.end()) {
            group->second.erase(attr.ssrc);
        }
    }
    StreamPrioAttr& entry = m_streams[attr.ssrc];
    entry = attr;
    StoreRates(entry, attr.minRate, attr.maxRate);
    m_prioGroups[attr.priority].insert(attr.ssrc);
    TARN_LOG(kTraceInfo, "id %u, ssrc 0x%x, m_streamType %d, priority %u, minRate %u, maxRate %u", m_id, attr.ssrc,
             static_cast<int32_t>(attr.streamType), attr.priority, attr.minRate, attr.maxRate);
}

void BwDistribution::EraseStream(uint32_t ssrc)
{
    CriticalSectionScoped guard(m_section);
    auto it = m_streams.find(ssrc);
    if (it == m_streams.end()) {
        return;
    }
    auto group = m_prioGroups.find(it->second.priority);
    if (group != m_prioGroups.end()) {
        group->second.erase(ssrc);
    }
    m_streams.erase(it);
    // Called after the stream has left both containers, so a distribution started from this
    // callback already splits the rate among the remaining streams.
    if (m_observer != nullptr) {
        m_observer->RecomputerBW();
    }
    TARN_LOG(kTraceInfo, "id %u, ssrc 0x%x", m_id, ssrc);
}

void BwDistribution::UpdateStreamStatus(uint32_t ssrc, uint32_t minRate, uint32_t maxRate)
{
    CriticalSectionScoped guard(m_section);
    auto it = m_streams.find(ssrc);
    if (it == m_streams.end()) {
        TARN_LOG(kTraceError, "ssrc 0x%x has not in bw map", ssrc);
        return;
    }
    TARN_LOG(kTraceDebug, "id %u, ssrc 0x%x, minRate %u, maxRate %u", m_id, ssrc, minRate, maxRate);
    // Unchanged limits would give the same split, so repeated reports cost no distribution.
    if (it->second.minRate == minRate && it->second.maxRate == maxRate) {
        return;
    }
    StoreRates(it->second, minRate, maxRate);
    DistributeBw(m_totalBw);
}

#if defined(TARN_BUILD_CARRIER)
void BwDistribution::UpdateStreamStatus(std::vector<StreamPrioAttr>& list)
#else
void BwDistribution::UpdateStreamStatus(std::vector<StreamPrioAttr>& list, bool setCc, bool distribute,
                                        uint32_t bitrate)
#endif
{
    CriticalSectionScoped guard(m_section);
    bool changed = false;
    for (const StreamPrioAttr& e : list) {
        auto it = m_streams.find(e.ssrc);
        if (it == m_streams.end()) {
            TARN_LOG(kTraceError, "ssrc 0x%x has not in bw map", e.ssrc);
            break;
        }
        if (it->second.minRate == e.minRate && it->second.maxRate == e.maxRate) {
            continue;
        }
        StoreRates(it->second, e.minRate, e.maxRate);
        TARN_LOG(kTraceDebug, "bitrate update, ssrc 0x%x, minRate %u, maxRate %u", e.ssrc, e.minRate, e.maxRate);
        changed = true;
    }
#if defined(TARN_BUILD_CARRIER)
    if (changed) {
        DistributeBw(m_totalBw);
    }
#else
    // The order matters: distribute wins over setCc, and bitrate is then ignored. With setCc
    // alone, the changed limits wait for the distribution that SetCcBitrate may request from the
    // observer.
    if (distribute) {
        DistributeBw(m_totalBw);
    } else if (setCc) {
        SetCcBitrate(static_cast<int32_t>(bitrate));
    } else if (changed) {
        DistributeBw(m_totalBw);
    }
#endif
}

void BwDistribution::SetCcBitrate(int32_t bitrate)
{
    TARN_LOG(kTraceDebug, "id %u, bitrate %u", m_id, static_cast<uint32_t>(bitrate));
    if (bitrate < 0) {
        return;
    }
    CriticalSectionScoped guard(m_section);
    uint64_t now = m_nowMs();
    uint64_t delta = now > m_lastBitrateTime ? now - m_lastBitrateTime : 0;
    // The weight of the new rate grows with the time since the last one: after 200 ms it is 0.2,
    // and from 1000 ms on it is 1 and the old total counts as stale.
    m_weight = delta >= kResetGapMs ? 1.0f : static_cast<float>(delta) / 1000.0f;
    m_lastBitrateTime = now;
    if (BwDropAbruptly(bitrate, delta >= kResetGapMs)) {
        return;
    }
    UpdateBitRate(bitrate, m_weight);
    // Smoothed changes are passed on at most every 500 ms, counted from the last Notify. A zero
    // time means none has happened yet, and a clock that stepped back must not block the request.
    if (m_lastDistributeTime == 0 || now < m_lastDistributeTime || now - m_lastDistributeTime >= kRedistributeMs) {
        if (m_observer != nullptr) {
            m_observer->RecomputerBW();
        }
    }
}

// Returns true when the rate was taken whole, and the caller then skips both smoothing and the 500
// ms limit. With a total of 100000 and a deviation of 1000, the threshold is the larger of 6000
// and 15000: a rise to 110000 is left to smoothing, a rise to 120000 is taken at once.
bool BwDistribution::BwDropAbruptly(int32_t bitrate, bool reset)
{
    int64_t byStdev = 6 * static_cast<int64_t>(m_lastStdev);
    int64_t byTotal = static_cast<int64_t>(0.15 * m_totalBw);
    int32_t threshold = static_cast<int32_t>(byStdev > byTotal ? byStdev : byTotal);
    int64_t diff = std::llabs(static_cast<int64_t>(bitrate) - m_totalBw);
    // A fall is taken whole and handed out at once: a smoothed total would
    // keep giving the streams a share of capacity that is gone, and what they
    // send beyond the link waits in its queue. Only a rise is smoothed.
    const bool fall = bitrate < m_totalBw;
    if (diff < threshold && !reset && !fall) {
        return false;
    }
    TARN_LOG(kTraceInfo, "id %u, enter drop, m_totalBw %d, bitrate %d, m_lastStdev %d, diffThreshold %d, reset %d",
             m_id, m_totalBw, bitrate, m_lastStdev, threshold, reset ? 1 : 0);
    m_totalBw = bitrate;
    m_lastStdev = 0;
    m_first = false;
    TARN_LOG(kTraceInfo, "id %d, bitrate %d, m_totalBw %d, m_lastStdev %d, m_resetBw %d", static_cast<int32_t>(m_id),
             bitrate, bitrate, 0, 0);
    if (m_observer != nullptr) {
        m_observer->RecomputerBW();
    }
    return true;
}

// With weight 0.2, total 100000 and deviation 0, a rate of 110000 gives a total of about 102000.
// The difference is measured against that new total, about 8000, so the deviation becomes about
// 1600.
void BwDistribution::UpdateBitRate(int32_t bitrate, float weight)
{
    if (m_first) {
        m_totalBw = bitrate;
        m_lastStdev = 0;
        m_first = false;
    } else {
        float total = weight * static_cast<float>(bitrate) + (1.0f - weight) * static_cast<float>(m_totalBw);
        m_totalBw = static_cast<int32_t>(total);
        float diff = static_cast<float>(std::llabs(static_cast<int64_t>(bitrate) - m_totalBw));
        float stdev = weight * diff + (1.0f - weight) * static_cast<float>(m_lastStdev);
        m_lastStdev = static_cast<int32_t>(stdev);
    }
    TARN_LOG(kTraceInfo, "id %d, bitrate %d, m_totalBw %d, m_lastStdev %d, m_resetBw %d", static_cast<int32_t>(m_id),
             bitrate, m_totalBw, m_lastStdev, 0);
}

// Runs inside DistributeBw with m_section held. It writes through StoreRates because
// UpdateStreamStatus would start another distribution from within this one.
void BwDistribution::UpdateRecvStreamSendBr()
{
    if (m_observer == nullptr) {
        return;
    }
    std::vector<StreamPrioAttr> list;
    m_observer->GetRecvStreamSendBr(list);
    for (const StreamPrioAttr& e : list) {
        auto it = m_streams.find(e.ssrc);
        if (it == m_streams.end()) {
            TARN_LOG(kTraceError, "ssrc 0x%x has not in bw map", e.ssrc);
            break;
        }
        StoreRates(it->second, e.minRate, e.maxRate);
        TARN_LOG(kTraceInfo, "id %u, ssrc %u, minRate %u, maxRate %u", m_id, e.ssrc, e.minRate, e.maxRate);
    }
}

// Take 1000 kbps, stream A at level 0 with limits 300 to 500 and B at level 1 with 200 to 600. The
// minimums leave 500, A's room takes 200 of it, and B gets the last 300, so both end at 500. A
// bandwidth of zero or less returns without notifying anyone.
void BwDistribution::DistributeBw(int32_t bandwidth)
{
    CriticalSectionScoped guard(m_section);
    if (bandwidth <= 0) {
        return;
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(kTraceDebug, "id %u, totalBw %d is distributed", m_id, bandwidth);
#endif
    UpdateRecvStreamSendBr();
    std::unordered_map<uint32_t, uint32_t> shares;
    int64_t remain = bandwidth;
    // The map is ordered by priority value, so lower values are served first. Each ssrc in a level
    // also has an entry in m_streams; without one, the [] lookups would insert an empty stream.
    for (auto& level : m_prioGroups) {
        uint64_t sum = 0;
        for (uint32_t ssrc : level.second) {
            sum += m_streams[ssrc].minRate;
        }
        for (uint32_t ssrc : level.second) {
            uint32_t minRate = m_streams[ssrc].minRate;
            // Once a higher level has used up the rate, lower levels get an explicit 0, so the
            // observer still finds an entry for each of their streams.
            if (remain < 1) {
                shares[ssrc] = 0;
            } else if (static_cast<uint64_t>(remain) < sum) {
                shares[ssrc] = Portion(minRate, sum, remain);
            } else {
                shares[ssrc] = minRate;
            }
        }
        if (remain >= 1) {
            remain = static_cast<uint64_t>(remain) < sum ? 0 : remain - static_cast<int64_t>(sum);
        }
    }
    if (remain >= 1) {
        for (auto& level : m_prioGroups) {
            if (remain <= 0) {
                break;
            }
            uint64_t sum = 0;
            for (uint32_t ssrc : level.second) {
                const StreamPrioAttr& a = m_streams[ssrc];
                sum += UsableMax(a) - a.minRate;
            }
            // A level whose whole room does not fit shares what is left in proportion to each
            // stream's room, and the levels after it get nothing more.
            bool partial = static_cast<uint64_t>(remain) < sum;
            for (uint32_t ssrc : level.second) {
                const StreamPrioAttr& a = m_streams[ssrc];
                uint64_t room = UsableMax(a) - a.minRate;
                shares[ssrc] += partial ? Portion(room, sum, remain) : static_cast<uint32_t>(room);
            }
            remain = partial ? 0 : remain - static_cast<int64_t>(sum);
        }
    }
    DistributeOverBw(remain, shares);
#if defined(TARN_BUILD_CARRIER)
    Notify(bandwidth, shares);
#else
    Notify(m_totalBw, shares);
#endif
}

// Lets streams exceed their maximums when rate is left over. With maximums 500 and 600 and 400
// left, they gain 181 and 218. Priority plays no part here, since the total covers all streams.
void BwDistribution::DistributeOverBw(int64_t remain, std::unordered_map<uint32_t, uint32_t>& shares)
{
    if (remain <= 0 || m_prioGroups.empty()) {
        return;
    }
    uint64_t total = 0;
    for (auto& entry : m_streams) {
        total += UsableMax(entry.second);
    }
    // With no maximum at all there is nothing to add; the shares of the
    // earlier passes still go out.
    if (total == 0) {
        return;
    }
    for (auto& level : m_prioGroups) {
        for (uint32_t ssrc : level.second) {
            shares[ssrc] += Portion(UsableMax(m_streams[ssrc]), total, remain);
        }
    }
}

void BwDistribution::Notify(int32_t bandwidth, std::unordered_map<uint32_t, uint32_t>& shares)
{
    if (m_observer != nullptr) {
        m_observer->OnBWDistribute(bandwidth, shares);
    }
    // Read after the callback returns, so the 500 ms in SetCcBitrate count from the end of the
    // handover, with or without an observer.
    m_lastDistributeTime = m_nowMs();
}

}  // namespace tarn
