// Frame latencies of a run of any length in bounded memory: percentiles from
// a histogram (a tenth of a millisecond up to 1 s, coarser beyond), and the
// median of each 5 s by sending time once the deliveries have moved past it;
// around a squeeze of the link, the p95 before it and from a time after it,
// and the median and p95 of each second by sending time.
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

    struct Second {
        double p50 = 0;
        double p95 = 0;
        uint32_t frames = 0;
    };

    // Frames sent in [beforeFrom, beforeTo) and from afterFrom on go to
    // PercentileBefore and PercentileAfter.
    void SetSpans(double beforeFrom, double beforeTo, double afterFrom)
    {
        m_spans = true;
        m_beforeFrom = beforeFrom;
        m_beforeTo = beforeTo;
        m_afterFrom = afterFrom;
    }

    // `sentS`: seconds after the start when the frame was sent.
    void Add(double sentS, double ms)
    {
        m_all.Add(ms);
        if (sentS >= 2.0) {
            m_afterStart.Add(ms);
        }
        if (m_spans) {
            if (sentS >= m_beforeFrom && sentS < m_beforeTo) {
                m_before.Add(ms);
            }
            if (sentS >= m_afterFrom) {
                m_after.Add(ms);
            }
            const size_t s = sentS <= 0 ? 0 : static_cast<size_t>(sentS);
            while (!m_secOpen.empty() && m_secOpen.begin()->first + 2 <= s) {
                CloseSecond(m_secOpen.begin());
            }
            if (s >= m_seconds.size()) {
                m_secOpen[s].push_back(static_cast<float>(ms));
            }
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
    double PercentileBefore(double p) const { return m_before.Percentile(p); }
    double PercentileAfter(double p) const { return m_after.Percentile(p); }

    // Each second by sending time from the first (with SetSpans); a second
    // without frames has none.
    std::vector<Second> Seconds()
    {
        while (!m_secOpen.empty()) {
            CloseSecond(m_secOpen.begin());
        }
        return m_seconds;
    }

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

    static double Rank(const std::vector<float>& sorted, double p)
    {
        const size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(i, sorted.size() - 1)];
    }
    void CloseSecond(std::map<size_t, std::vector<float>>::iterator it)
    {
        if (m_seconds.size() <= it->first) {
            m_seconds.resize(it->first + 1);
        }
        std::vector<float>& v = it->second;
        std::sort(v.begin(), v.end());
        m_seconds[it->first] = Second{Rank(v, 0.5), Rank(v, 0.95), static_cast<uint32_t>(v.size())};
        m_secOpen.erase(it);
    }

    bool m_spans = false;
    double m_beforeFrom = 0;
    double m_beforeTo = 0;
    double m_afterFrom = 0;
    LatencyHistogram m_before;
    LatencyHistogram m_after;
    std::map<size_t, std::vector<float>> m_secOpen;
    std::vector<Second> m_seconds;
    LatencyHistogram m_all;
    LatencyHistogram m_afterStart;
    std::map<size_t, std::vector<float>> m_open;
    std::vector<double> m_medians;
};

}  // namespace quelto_loop
