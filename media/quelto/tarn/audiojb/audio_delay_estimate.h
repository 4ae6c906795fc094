// Audio delay estimate: an inter-arrival histogram, two layers of recurring
// delay peaks, the spread of recent delays and the time without arrivals.
#ifndef TARN_AUDIOJB_AUDIO_DELAY_ESTIMATE_H
#define TARN_AUDIOJB_AUDIO_DELAY_ESTIMATE_H

#include <cstdint>
#include <deque>

#include "base/tarn_types.h"
#include "jitterbuffer/histogram_filter.h"

namespace tarn {

class AudioJitterDelayEstimate : public HistogramFilter {
public:
    // One delay peak: the milliseconds since the layer's previous peak (-1 for the first), the
    // accumulated rise, and the relative delay at its top.
    struct PEAK {
        int32_t period;
        int32_t height;
        int32_t delay;
    };
    // The delay of one arrival and the spread between lowest and highest delay in the list at that
    // moment, itself included.
    struct DelayRecord {
        int32_t range;
        int32_t delay;
    };
    struct PeakLayer {
        std::deque<PEAK> peaks;
        // Milliseconds of play-out since the last peak, or -1 when there is none to measure from.
        int32_t counter = -1;
        // Refreshed by DelayEstimateUpdate, so it does not lapse between arrivals.
        int32_t found = 0;
    };

    static constexpr uint32_t kMaxDelayRecords = 50;

    AudioJitterDelayEstimate();

    void InitJbEstimateDelay();
    // Must precede DelayEstimateUpdate, which bins this value.
    void SetIATCountMS(int32_t ms) { m_iat = ms; }
    void DelayEstimateUpdate(int32_t delay, uint32_t sn, uint32_t ts, int32_t rate, int32_t packetMs);
    void SetPacketLen(int32_t ms);
    void IncrementPeakCounter(int32_t ms);
    void IncrementBlockTime(int32_t ms, int32_t reset);
    void GetBlockCount(int32_t& n) const;
    void GetJitter(int32_t& found, int32_t& maxPeak, int32_t& jit, int32_t& maxDelay) const;
    // In packets, not milliseconds.
    int64_t GetbaseTarget() const { return m_baseLevel; }
    // The height GetJitter reports for a list of peaks (0 for an empty list).
    static int32_t MaxPeakOf(const std::deque<PEAK>& peaks);
    void SetUserId(const TarnPacketId& id) { m_id = id; }

    const PeakLayer& HighLayer() const { return m_high; }
    const PeakLayer& LowLayer() const { return m_low; }
    const std::deque<DelayRecord>& DelayList() const { return m_delayList; }
    int32_t BlockTime() const { return m_blockTime; }
    int32_t PacketLen() const { return m_packetLen; }
    int32_t LargestRange() const { return m_largestRange; }

private:
    struct LayerLimits {
        int32_t maxPeriod;
        uint32_t maxPeaks;
        int32_t forgetFactor;
    };
    void StorePeak(PeakLayer& layer, const LayerLimits& lim, int32_t height);
    static void UpdateFound(PeakLayer& layer, int32_t factor);

    PeakLayer m_high;
    PeakLayer m_low;
    std::deque<DelayRecord> m_delayList;
    int32_t m_firstArrival = 1;
    int32_t m_inPeak = 0;
    int32_t m_lastDelay = 0;
    // Sum of the increases since the last fall; it becomes the peak height when the delay drops.
    int32_t m_rise = 0;
    int32_t m_packetLen = 20;
    int32_t m_largestRange = 40;
    // Stays at -1 until IncrementBlockTime is called with reset 1, so time before the first
    // arrival is not counted.
    int32_t m_blockTime = -1;
    int32_t m_iat = 0;
    int64_t m_baseLevel = 2;
    // Delay at the latest point of the current rise, copied into the stored peak.
    int32_t m_peakDelay = 0;
    int32_t m_maxPeriodHigh = 10000;  // the low layer keeps its own limit
    TarnPacketId m_id;
};

}  // namespace tarn

#endif
