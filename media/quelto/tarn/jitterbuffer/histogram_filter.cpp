/*
 * Tracks a high quantile of recent samples in a histogram whose old weight decays with each
 * update, using Q15 factors and Q30 masses instead of floating point. Update clamps the sample and
 * finds its bucket, lets UpdateHistogram decay, add and rebalance the mass, then has
 * CalculateBaseLevel turn the tail probability into a bucket number. After ResetVars or SetParams
 * the current factor is 0, which makes the next sample replace all earlier weight.
 */
#include "jitterbuffer/histogram_filter.h"

#include <cstddef>

namespace tarn {

// 4294967 / 2^30 is about 0.004, so the default result leaves at most 0.4 % of the weight above
// it.
HistogramFilter::HistogramFilter() : HistogramFilter(65, 10, 32748, 4294967) {}

HistogramFilter::HistogramFilter(uint64_t count, int64_t width, int64_t factor, int64_t probability,
                                 ForgetRamp ramp)
    : m_count(count == 0 ? 1 : count),
      m_width(width <= 0 ? 1 : width),
      m_buckets(m_count, 0),
      m_factor(factor),
      m_probability(probability),
      m_ramp(ramp)
{
}

int64_t HistogramFilter::Update(int64_t value)
{
    int64_t v = value < 0 ? 0 : value;
    UpdateHistogram(static_cast<uint64_t>(v / m_width));
    m_result = m_width * static_cast<int64_t>(CalculateBaseLevel());
    return m_result;
}

void HistogramFilter::UpdateHistogram(uint64_t index)
{
    if (index >= m_count) {
        index = m_count - 1;
    }
    constexpr uint64_t kAgeShare = 4;
    if (m_ramp == ForgetRamp::kByAge) {
        // With 4 earlier samples this is 32768 - 131072 / 8 = 16384, a factor of one half.
        const int64_t byAge = kQ15One - static_cast<int64_t>(kAgeShare * kQ15One / (m_samples + kAgeShare));
        m_curFactor = byAge < m_factor ? byAge : m_factor;
    }
    int64_t sum = 0;
    for (auto& b : m_buckets) {
        b = (m_curFactor * b) >> 15;
    }
    m_buckets[index] += kQ30One - m_curFactor * kQ15One;
    if (m_ramp == ForgetRamp::kQuarterStep) {
        m_curFactor += static_cast<int64_t>(static_cast<uint64_t>(m_factor - m_curFactor) >> 2);
    }
    if (m_samples < UINT32_MAX) {
        ++m_samples;
    }
    for (auto b : m_buckets) {
        sum += b;
    }
    // Rounding in the decay loses a little mass: hand it back in small
    // steps so the buckets keep summing to one.
    int64_t diff = kQ30One - sum;
    for (size_t i = 0; i < m_buckets.size() && diff != 0; ++i) {
        int64_t step = m_buckets[i] >> 4;
        if (diff > 0) {
            if (step > diff) {
                step = diff;
            }
            m_buckets[i] += step;
            diff -= step;
        } else {
            if (step > -diff) {
                step = -diff;
            }
            m_buckets[i] -= step;
            diff += step;
        }
    }
}

uint64_t HistogramFilter::CalculateBaseLevel() const
{
    // The result is at least 1, so Update returns a bucket's upper edge: with width 10 and all
    // weight in bucket 0 it gives 10.
    int64_t rest = kQ30One - m_buckets[0];
    uint64_t i = 1;
    while (rest > m_probability && i < m_count) {
        rest -= m_buckets[i];
        ++i;
    }
    return i;
}

void HistogramFilter::SetMaxValue(int64_t maxValue)
{
    if (maxValue <= 0 || maxValue == m_width * static_cast<int64_t>(m_count)) {
        return;
    }
    // Rounds up, so 655 at width 10 gets 66 buckets.
    m_count = static_cast<uint64_t>((maxValue + m_width - 1) / m_width);
    m_buckets.assign(m_count, 0);
    if (m_ramp == ForgetRamp::kByAge) {
        m_samples = 0;  // empty buckets: the next sample is the whole histogram
    }
}

void HistogramFilter::SetParams(int64_t factor, int64_t probability)
{
    m_factor = factor;
    m_probability = probability;
    m_curFactor = 0;
    m_samples = 0;
}

void HistogramFilter::ResetVars()
{
    for (auto& b : m_buckets) {
        b = 0;
    }
    m_result = 0;
    m_curFactor = 0;
    m_samples = 0;
}

}  // namespace tarn
