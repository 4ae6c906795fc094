// Quantile of a forgetting histogram, in integers: Q15 forget factors and
// Q30 probabilities. Used for the video jitter allowance and the audio
// delay estimate.
#ifndef TARN_JITTERBUFFER_HISTOGRAM_FILTER_H
#define TARN_JITTERBUFFER_HISTOGRAM_FILTER_H

#include <cstdint>
#include <vector>

namespace tarn {

class SingleFilter {
public:
    virtual ~SingleFilter() = default;
    virtual int64_t Update(int64_t value) = 0;
    virtual int64_t Get() = 0;
    virtual void Reset() = 0;
};

// How the forget factor climbs from 0 to its target after a reset.
//   kQuarterStep: by a quarter of the distance per sample. It reaches the
//     target within about 20 samples, so those first samples keep most of
//     the weight for as long as the target factor takes to forget them.
//   kByAge: the n-th sample's factor is 1 - 4/(n + 4), up to the target: the
//     histogram always remembers about the newest quarter of what it has
//     seen, and an opening transient weighs (n0/n)^4 of it n samples later.
enum class ForgetRamp { kQuarterStep, kByAge };

class HistogramFilter : public SingleFilter {
public:
    static constexpr int64_t kQ30One = 1LL << 30;
    static constexpr int64_t kQ15One = 1LL << 15;

    HistogramFilter();
    HistogramFilter(uint64_t count, int64_t width, int64_t factor, int64_t probability,
                    ForgetRamp ramp = ForgetRamp::kQuarterStep);
    ~HistogramFilter() override = default;

    int64_t Update(int64_t value) override;
    int64_t Get() override { return m_result; }
    void Reset() override { ResetVars(); }
    virtual void SetMaxValue(int64_t maxValue);
    virtual void SetParams(int64_t factor, int64_t probability);

    void UpdateHistogram(uint64_t index);
    uint64_t CalculateBaseLevel() const;
    void ResetVars();

    uint64_t GetCount() const { return m_count; }
    int64_t GetWidth() const { return m_width; }
    int64_t GetCurrentFactor() const { return m_curFactor; }
    const std::vector<int64_t>& GetBuckets() const { return m_buckets; }

private:
    uint64_t m_count;
    int64_t m_width;
    std::vector<int64_t> m_buckets;
    int64_t m_factor;
    int64_t m_curFactor = 0;
    int64_t m_result = 0;
    int64_t m_probability;
    ForgetRamp m_ramp;
    uint64_t m_samples = 0;  // updates since the factor last restarted
};

}  // namespace tarn

#endif
