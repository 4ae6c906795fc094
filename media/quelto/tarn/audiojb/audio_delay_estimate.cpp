/*
 * Turns a series of relative network delays into figures for the target delay: a base level from
 * the inter-arrival histogram, the spread of recent delays, and recurring delay peaks kept in a
 * high and a low layer. DelayEstimateUpdate does this at a frame arrival and reads the gap that
 * SetIATCountMS stored beforehand; GetJitter and GetBlockCount then report the results. No clock
 * is read here: peak periods and the time without arrivals advance through IncrementPeakCounter
 * and IncrementBlockTime. The class takes no lock, so its callers must serialise access.
 */
#include "audiojb/audio_delay_estimate.h"

#include <algorithm>

namespace tarn {

namespace {

#if defined(TARN_BUILD_CARRIER)
constexpr int32_t kHighPeriod = 20000;
constexpr int32_t kLowPeriod = 180000;
constexpr uint32_t kHighPeaks = 10;
constexpr uint32_t kLowPeaks = 20;
constexpr int32_t kHighForget = 2;
constexpr int32_t kLowForget = 3;
constexpr int32_t kHighFoundFactor = 2;
constexpr int32_t kLowFoundFactor = 3;
#else
constexpr int32_t kHighPeriod = 10000;
constexpr int32_t kLowPeriod = 40000;
constexpr uint32_t kHighPeaks = 10;
constexpr uint32_t kLowPeaks = 10;
constexpr int32_t kHighForget = 2;
constexpr int32_t kLowForget = 2;
constexpr int32_t kHighFoundFactor = 2;
constexpr int32_t kLowFoundFactor = 2;
#endif

}  // namespace

AudioJitterDelayEstimate::AudioJitterDelayEstimate() : HistogramFilter()
{
    InitJbEstimateDelay();
}

void AudioJitterDelayEstimate::InitJbEstimateDelay()
{
    ResetVars();
    m_high = PeakLayer();
    m_low = PeakLayer();
    m_delayList.clear();
    // m_lastDelay and m_peakDelay need no reset: the first arrival writes the one and a rise
    // writes the other before either is read.
    m_firstArrival = 1;
    m_inPeak = 0;
    m_rise = 0;
    m_packetLen = 20;
    m_largestRange = 40;
    m_blockTime = -1;
    m_iat = 0;
    m_baseLevel = 2;
    m_maxPeriodHigh = kHighPeriod;
}

void AudioJitterDelayEstimate::SetPacketLen(int32_t ms)
{
    if (ms > 0) {
        m_packetLen = ms;
    }
}

void AudioJitterDelayEstimate::IncrementPeakCounter(int32_t ms)
{
    for (PeakLayer* l : {&m_high, &m_low}) {
        // At -1 the layer has no earlier peak to measure from, so its time stands still.
        if (l->counter >= 0) {
            l->counter += ms;
        }
    }
}

void AudioJitterDelayEstimate::IncrementBlockTime(int32_t ms, int32_t reset)
{
    if (reset == 1) {
        m_blockTime = 0;
    } else if (m_blockTime >= 0) {
        m_blockTime += ms;
    }
}

void AudioJitterDelayEstimate::GetBlockCount(int32_t& n) const
{
    // With a packet length of 0, n keeps the caller's value, so it must be initialised before the
    // call.
    if (m_packetLen != 0) {
        n = m_blockTime / m_packetLen;  // -1 before the first arrival gives 0
    }
}

// Files a peak under the time since the layer's previous one. In the default build the high layer
// (limit 10000, forget factor 2) stores a gap of 4000 as the period, restarts its counter but
// drops the peak at 15000, and forgets its whole list at 25000.
void AudioJitterDelayEstimate::StorePeak(PeakLayer& layer, const LayerLimits& lim, int32_t height)
{
    const int32_t P = lim.maxPeriod;
    const int32_t n = layer.counter;
    auto append = [&](int32_t period) {
        layer.peaks.push_back(PEAK{period, height, m_peakDelay});
        while (layer.peaks.size() > lim.maxPeaks) {
            layer.peaks.pop_front();
        }
    };
    if (n == -1) {
        layer.counter = 0;
        // The first peak has no predecessor; its period of -1 never wins the maximum in
        // UpdateFound, which starts at 0.
        append(-1);
        return;
    }
#if defined(TARN_BUILD_CARRIER)
    if (n <= P) {
        // Short gaps are raised to a third of the limit, so with 20000 a gap of 2000 is stored as
        // 6666 and the layer stays found for longer.
        append(std::max(n, P / 3));
        layer.counter = 0;
    } else if (n <= lim.forgetFactor * P) {
        append(P / 2);
        layer.counter = 0;
    } else {
        layer.counter = -1;
        layer.found = 0;
        layer.peaks.clear();
        append(P / 2);
    }
#else
    if (n <= P) {
        append(n);
        layer.counter = 0;
    } else if (n <= lim.forgetFactor * P) {
        layer.counter = 0;
    } else {
        layer.counter = -1;
        layer.found = 0;
        layer.peaks.clear();
    }
#endif
}

void AudioJitterDelayEstimate::UpdateFound(PeakLayer& layer, int32_t factor)
{
    int32_t largest = 0;
    for (const auto& p : layer.peaks) {
        largest = std::max(largest, p.period);
    }
    // Peaks count as recurring while the wait since the last one is within factor times the
    // longest period: periods -1 and 3000 with factor 2 hold until the counter passes 6000.
    layer.found = (layer.peaks.size() >= 2 && layer.counter <= factor * largest) ? 1 : 0;
}

void AudioJitterDelayEstimate::DelayEstimateUpdate(int32_t d, uint32_t /*sn*/, uint32_t /*ts*/, int32_t rate,
                                                   int32_t packetMs)
{
    m_packetLen = packetMs;
    if (m_firstArrival) {
        m_iat = 0;
        m_lastDelay = d;
        m_delayList.push_back(DelayRecord{40, d});
        m_firstArrival = 0;
        return;
    }
    if (rate > 0 && packetMs > 0) {
        // The gap counted in packets selects the histogram bin: 50 ms with 20 ms packets gives bin
        // 2. The clamp keeps negative and very long gaps inside 0 to 64.
        int32_t k = std::clamp(m_iat / packetMs, 0, 64);
        UpdateHistogram(static_cast<uint64_t>(k));
        m_baseLevel = static_cast<int64_t>(CalculateBaseLevel());
    }
    // The base level is in packets; this converts it to milliseconds for the height thresholds.
    const int64_t bl = m_baseLevel * m_packetLen;

    // Equal delays extend a rise, and the first fall closes it. Delays 0, 60, 130, 20 give one
    // peak of height 130, handled when the 20 arrives.
    if (d >= m_lastDelay) {
        m_inPeak = 1;
        m_rise += d - m_lastDelay;
        m_peakDelay = d;
    } else {
        if (m_inPeak) {
            int64_t h = m_rise;
#if defined(TARN_BUILD_CARRIER)
            h = std::min<int64_t>(h, 1500);
            if (h >= bl + 300 || h >= 10 * bl) {
                StorePeak(m_high, {kHighPeriod, kHighPeaks, kHighForget}, static_cast<int32_t>(h));
            }
            if (h >= bl + 78 || h >= 3 * bl) {
                int64_t hl = std::min<int64_t>(h, bl + 300);
                StorePeak(m_low, {kLowPeriod, kLowPeaks, kLowForget}, static_cast<int32_t>(hl));
            }
#else
            // At a base of 40 ms the second test decides, so 80 is enough; at 100 ms the first
            // does, with 178. A height of 130 at base 40 enters both layers.
            if (h >= bl + 78 || h >= 2 * bl) {
                StorePeak(m_high, {kHighPeriod, kHighPeaks, kHighForget}, static_cast<int32_t>(h));
            }
            if (h >= bl + 40 && h < bl + 200) {
                StorePeak(m_low, {kLowPeriod, kLowPeaks, kLowForget}, static_cast<int32_t>(h));
            }
#endif
        }
        m_inPeak = 0;
        m_rise = 0;
    }
    UpdateFound(m_high, kHighFoundFactor);
    UpdateFound(m_low, kLowFoundFactor);

    m_lastDelay = d;
    int32_t lo = d;
    int32_t hi = d;
    for (const auto& r : m_delayList) {
        lo = std::min(lo, r.delay);
        hi = std::max(hi, r.delay);
    }
    m_delayList.push_back(DelayRecord{hi - lo, d});
    int32_t largest = 0;
    for (const auto& r : m_delayList) {
        largest = std::max(largest, r.range);
    }
    // Taken before the list is trimmed, so the record about to drop out still counts. The first
    // arrival's fixed range of 40 acts as a floor until it leaves.
    m_largestRange = largest;
    while (m_delayList.size() > kMaxDelayRecords) {
        m_delayList.pop_front();
    }
}

int32_t AudioJitterDelayEstimate::MaxPeakOf(const std::deque<PEAK>& peaks)
{
    int32_t H = 0;
    size_t hIdx = 0;
    for (size_t i = 0; i < peaks.size(); ++i) {
        if (i == 0 || peaks[i].height > H) {
            H = peaks[i].height;
            hIdx = i;
        }
    }
    int32_t H2 = 0;
    bool haveH2 = false;
    for (size_t i = 0; i < peaks.size(); ++i) {
        if (i != hIdx && (!haveH2 || peaks[i].height > H2)) {
            H2 = peaks[i].height;
            haveH2 = true;
        }
    }
    // A lone outlier is damped by the second highest peak: 400 and 350 give 400, 400 and 250 give
    // 325, 400 and 100 give 100.
    const int32_t gap = H - H2;
    if (gap < 100) {
        return H;
    }
    if (gap <= 199) {
        return (H + H2) / 2;
    }
    return H2;
}

void AudioJitterDelayEstimate::GetJitter(int32_t& found, int32_t& maxPeak, int32_t& jit, int32_t& maxDelay) const
{
    jit = m_largestRange;
    const PeakLayer* layer = m_high.found ? &m_high : (m_low.found ? &m_low : nullptr);
    // Without a found layer maxPeak and maxDelay are not written, so callers initialise them; jit
    // is set either way.
    if (layer == nullptr) {
        found = 0;
        return;
    }
    found = 1;
    maxPeak = MaxPeakOf(layer->peaks);
    maxDelay = -32767;
    for (const auto& p : layer->peaks) {
        maxDelay = std::max(maxDelay, p.delay);
    }
}

}  // namespace tarn
