/*
 * Turns delay samples into one jitter figure from two sources. UpdateBaseJitter feeds a decaying
 * histogram and takes a high quantile of it as the base level. UpdatePeakJitter picks out rises
 * that stand clear of that base and passes them to LayerPeakStore, which keeps them with the time
 * since the previous one. GetCurJitter answers with the base, or with a stored peak height while
 * peaks keep recurring.
 */
#include "packet/JitterEstimate.h"

#include <algorithm>
#include <cstdlib>

#include "common/StreamCarrierCommon.h"

namespace streamcarrier {

namespace {
constexpr int64_t kProbabilityOne = 1 << 30;
constexpr int32_t kMaxFactor = 32748;
constexpr size_t kMaxPeaks = 10;

uint64_t NowMs()
{
    return static_cast<uint64_t>(GetTickCount());
}
}  // namespace

JitterEstimate::JitterEstimate() = default;

// With the forget factor back at 0, the next sample carries the full weight, so a single update
// fills the zeroed histogram.
void JitterEstimate::Reset()
{
    m_histogram.fill(0);
    m_forgetFactor = 0;
    m_baseJitter = 0;
    m_peaks.clear();
    m_peakPeriod = -1;
    m_riseSum = 0;
    m_inRise = false;
    m_lastValue = 0;
}

void JitterEstimate::Init()
{
    Reset();
    m_lastTime = NowMs();
}

void JitterEstimate::UpdateHistogram(int bucket)
{
    int index = std::min(std::abs(bucket), m_bucketCount - 1);
    int64_t sum = 0;
    for (auto& b : m_histogram) {
        b = static_cast<uint32_t>((static_cast<uint64_t>(b) * static_cast<uint64_t>(m_forgetFactor)) >> 15);
    }
    // The new sample gets the share the decay took away: 32768 << 15 = 2^30 at factor 0, then
    // 24581 << 15 at factor 8187.
    m_histogram[index] += static_cast<uint32_t>((32768 - m_forgetFactor) << 15);
    for (auto b : m_histogram) {
        sum += b;
    }
    // Rounding leaves the sum off 2^30; spread the correction from the low buckets up.
    int64_t deviation = sum - kProbabilityOne;
    // A bucket gives or takes at most a sixteenth of itself, so the correction cannot empty it or
    // distort its shape much.
    for (size_t i = 0; i < m_histogram.size() && deviation != 0; ++i) {
        int64_t step = std::min<int64_t>(m_histogram[i] >> 4, std::llabs(deviation));
        if (deviation > 0) {
            m_histogram[i] -= static_cast<uint32_t>(step);
            deviation -= step;
        } else {
            m_histogram[i] += static_cast<uint32_t>(step);
            deviation += step;
        }
    }
    // Closes a quarter of the gap each time (0, 8187, 14327, ...) and halts at 32745, where the
    // shift yields 0. Early samples therefore weigh far more than later ones.
    m_forgetFactor += (kMaxFactor - m_forgetFactor) >> 2;
}

// Finds the first bucket at which the running sum passes the limit. The search starts at 1, so
// even a histogram held entirely in bucket 0 gives level 1, a base of 10 ms.
int JitterEstimate::CalculateBaseLevel() const
{
    const int64_t limit = kProbabilityOne - m_limitProbability;
    int64_t sum = m_histogram[0];
    for (int i = 1; i < m_bucketCount; ++i) {
        sum += m_histogram[static_cast<size_t>(i)];
        if (sum > limit) {
            return i;
        }
    }
    return m_bucketCount - 1;
}

void JitterEstimate::UpdateBaseJitter(int delayVariationMs)
{
    UpdateHistogram(delayVariationMs / m_bucketWidth);
    m_baseJitter = CalculateBaseLevel() * m_bucketWidth;
}

bool JitterEstimate::IsPeak(int height) const
{
    // Below a base of 78 the doubling is the easier test: base 30 needs a height of 60, base 100
    // needs 178.
    return height >= m_baseJitter + m_peakHeight || height >= m_baseJitter * m_peakFactor;
}

void JitterEstimate::UpdatePeakJitter(int value, int direct)
{
    if (m_peakPeriod != -1) {
        uint64_t now = NowMs();
        m_peakPeriod += static_cast<int32_t>(now - m_lastTime);
        m_lastTime = now;
    }
    // With direct 0, a rise is summed until the first fall: 10, 40, 90, 50 after a last value of 0
    // yields the candidate 90. A nonzero direct offers value itself and leaves the running sum
    // alone.
    if (value >= m_lastValue && direct == 0) {
        m_inRise = true;
        m_riseSum += value - m_lastValue;
    } else if (m_inRise || direct != 0) {
        int candidate = direct != 0 ? value : m_riseSum;
        if (direct == 0) {
            m_inRise = false;
            m_riseSum = 0;
        }
        if (IsPeak(candidate)) {
            LayerPeakStore(candidate);
        }
    }
    m_lastValue = value;
}

void JitterEstimate::LayerPeakStore(int height)
{
    if (m_peakPeriod == -1) {
        m_peakPeriod = 0;  // the first peak only starts the clock
    } else if (m_peakPeriod > m_maxPeakPeriod) {
        // A gap of over 20000 ms drops the history and stops the clock; one between 10000 and
        // 20000 ms only restarts it. The current peak is not stored in either case.
        if (m_peakPeriod > 2 * m_maxPeakPeriod) {
            m_peakPeriod = -1;
            m_peaks.clear();
        } else {
            m_peakPeriod = 0;
        }
    } else {
        m_peaks.push_back({m_peakPeriod, height});
        while (m_peaks.size() > kMaxPeaks) {
            m_peaks.pop_front();
        }
        m_peakPeriod = 0;
    }
    // UpdatePeakJitter leaves m_lastTime alone while the clock is stopped, so it must be set here
    // or the idle time would count towards the next period.
    m_lastTime = NowMs();
}

bool JitterEstimate::CheckPeakConditions() const
{
    if (m_peaks.size() < static_cast<size_t>(m_minPeaks)) {
        return false;
    }
    int32_t longest = 0;
    for (const auto& p : m_peaks) {
        longest = std::max(longest, p.period);
    }
    // With stored periods of 800 and 1200 ms, the peaks stop counting once 2400 ms pass without a
    // new one.
    return m_peakPeriod <= 2 * longest;
}

int32_t JitterEstimate::GetCurJitter() const
{
    if (!CheckPeakConditions()) {
        return m_baseJitter;
    }
    int32_t largest = m_peaks.front().height;
    int32_t runnerUp = largest;
    for (size_t i = 1; i < m_peaks.size(); ++i) {
        int32_t c = m_peaks[i].height;
        runnerUp = std::max(runnerUp, c);
        if (c > largest) {
            runnerUp = largest;
            largest = c;
        }
    }
    int32_t peak = 2 * runnerUp < largest ? runnerUp : largest;
    // The base may have grown since the peaks were stored, so it stays the lower bound.
    return std::max(peak, m_baseJitter);
}

}  // namespace streamcarrier
