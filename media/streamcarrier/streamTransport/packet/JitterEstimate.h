// Receive jitter of one measure-delay group: a histogram of delay variations
// gives the base level, recurring delay peaks raise it.
#ifndef STREAMCARRIER_JITTER_ESTIMATE_H
#define STREAMCARRIER_JITTER_ESTIMATE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace streamcarrier {

// UpdateBaseJitter and UpdatePeakJitter collect the samples, and GetCurJitter combines what they
// left without changing it. No lock guards the state, so callers must keep updates and reads from
// overlapping.
class JitterEstimate {
public:
    JitterEstimate();
    virtual ~JitterEstimate() = default;

    virtual void UpdateBaseJitter(int delayVariationMs);
    virtual void UpdatePeakJitter(int value, int direct);
    virtual void Init();
    virtual bool IsPeak(int height) const;

    int32_t GetCurJitter() const;
    bool CheckPeakConditions() const;
    int CalculateBaseLevel() const;
    void UpdateHistogram(int bucket);
    void LayerPeakStore(int height);

    // Read-only views for diagnosis and tests.
    const std::array<uint32_t, 65>& Histogram() const { return m_histogram; }
    int32_t ForgetFactor() const { return m_forgetFactor; }
    int32_t BaseJitter() const { return m_baseJitter; }
    int32_t PeakPeriod() const { return m_peakPeriod; }
    size_t PeakCount() const { return m_peaks.size(); }

private:
    struct Peak {
        // Milliseconds since the previous peak, at most m_maxPeakPeriod for a stored entry.
        int32_t period;
        int32_t height;
    };
    void Reset();

    int32_t m_bucketWidth = 10;
    // Must not exceed the size of m_histogram, which is indexed up to m_bucketCount - 1 without a
    // check. The last bucket also takes every variation of 640 ms or more.
    int32_t m_bucketCount = 65;
    std::array<uint32_t, 65> m_histogram{};
    int32_t m_forgetFactor = 0;
    int32_t m_baseJitter = 0;
    // Share of 2^30 allowed above the base level, about 0.4 percent.
    int32_t m_limitProbability = 4294967;
    int32_t m_peakHeight = 78;
    std::deque<Peak> m_peaks;
    // Time since the last peak; -1 means the clock is stopped.
    int32_t m_peakPeriod = -1;
    uint64_t m_lastTime = 0;
    int32_t m_riseSum = 0;
    bool m_inRise = false;
    int32_t m_lastValue = 0;
    int32_t m_maxPeakPeriod = 10000;
    int32_t m_minPeaks = 2;
    int32_t m_peakFactor = 2;
};

}  // namespace streamcarrier

#endif
