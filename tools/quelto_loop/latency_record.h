// Frame latencies of a run of any length in bounded memory: percentiles from
// a histogram (a tenth of a millisecond up to 1 s, coarser beyond), and the
// median of each 5 s by sending time once the deliveries have moved past it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quelto_loop {

class LatencyHistogram {
public:
    LatencyHistogram() : m_bins(kBins, 0) {}

    void Add(double ms)
    {
        ++m_bins[Bin(ms)];
        ++m_count;
    }
    uint64_t Count() const { return m_count; }

    // The sample at rank round(p * (n - 1)), as the middle of its bin; 0 when empty.
    double Percentile(double p) const
    {
        if (m_count == 0) {
            return 0.0;
        }
        const uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(m_count - 1) + 0.5);
        uint64_t seen = 0;
        for (size_t b = 0; b < kBins; ++b) {
            seen += m_bins[b];
            if (seen > rank) {
                return Middle(b);
            }
        }
        return Middle(kBins - 1);
    }

private:
    // 0.1 ms to 1 s, 1 ms to 10 s, 10 ms to 120 s; the last bin takes the rest.
    static constexpr size_t kFine = 10000;
    static constexpr size_t kMid = 9000;
    static constexpr size_t kCoarse = 11000;
    static constexpr size_t kBins = kFine + kMid + kCoarse;

    static size_t Bin(double ms)
    {
        if (!(ms > 0.0)) {
            return 0;
        }
        if (ms < 1000.0) {
            return static_cast<size_t>(ms * 10.0);
        }
        if (ms < 10000.0) {
            return kFine + static_cast<size_t>(ms - 1000.0);
        }
        return std::min(kBins - 1, kFine + kMid + static_cast<size_t>((ms - 10000.0) / 10.0));
    }
    static double Middle(size_t b)
    {
        if (b < kFine) {
            return (static_cast<double>(b) + 0.5) / 10.0;
        }
        if (b < kFine + kMid) {
            return 1000.0 + static_cast<double>(b - kFine) + 0.5;
        }
        return 10000.0 + (static_cast<double>(b - kFine - kMid) + 0.5) * 10.0;
    }

    std::vector<uint32_t> m_bins;
    uint64_t m_count = 0;
};

class LatencyRecord {
public:
    static constexpr double kWindowS = 5.0;

    // `sentS`: seconds after the start when the frame was sent.
    void Add(double sentS, double ms)
    {
        m_all.Add(ms);
        if (sentS >= 2.0) {
            m_afterStart.Add(ms);
        }
        const size_t w = sentS <= 0 ? 0 : static_cast<size_t>(sentS / kWindowS);
        // Frames arrive in sending order: a window two behind the newest is done.
        while (!m_open.empty() && m_open.begin()->first + 2 <= w) {
            Close(m_open.begin());
        }
        if (w < m_medians.size()) {
            return;  // its window was closed: counted in the percentiles only
        }
        m_open[w].push_back(static_cast<float>(ms));
    }

    double Percentile(double p) const { return m_all.Percentile(p); }
    double PercentileAfterStart(double p) const { return m_afterStart.Percentile(p); }

    // The median of each window from the first; an empty window gives 0.
    std::vector<double> WindowMedians()
    {
        while (!m_open.empty()) {
            Close(m_open.begin());
        }
        return m_medians;
    }

private:
    void Close(std::map<size_t, std::vector<float>>::iterator it)
    {
        if (m_medians.size() <= it->first) {
            m_medians.resize(it->first + 1, 0.0);
        }
        std::vector<float>& v = it->second;
        std::sort(v.begin(), v.end());
        const size_t i = static_cast<size_t>(0.5 * static_cast<double>(v.size() - 1) + 0.5);
        m_medians[it->first] = v[std::min(i, v.size() - 1)];
        m_open.erase(it);
    }

    LatencyHistogram m_all;
    LatencyHistogram m_afterStart;
    std::map<size_t, std::vector<float>> m_open;
    std::vector<double> m_medians;
};

}  // namespace quelto_loop
