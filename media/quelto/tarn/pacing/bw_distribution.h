// Shares the congestion controller's rate among the streams of one
// connection: a rise smoothed unless abrupt, a fall taken at once, then split by priority
// level into minimums, room up to the maximums, and the leftover in
// proportion to the maximums.
#ifndef TARN_PACING_BW_DISTRIBUTION_H
#define TARN_PACING_BW_DISTRIBUTION_H

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/tarn_lock.h"

namespace tarn {

struct StreamPrioAttr {
    uint32_t ssrc = 0;
    uint32_t streamType = 0;  // QueltoStreamType
    uint8_t priority = 0;     // lower value = more important
    uint32_t minRate = 0;     // kbps
    uint32_t maxRate = 0;     // kbps
};

// Implemented by the connection; called with the distribution's section held,
// and may call back into the distribution.
class DistributionObserver {
public:
    virtual int32_t OnBWDistribute(int32_t totalBw, std::unordered_map<uint32_t, uint32_t>& shares) = 0;
    virtual void GetRecvStreamSendBr(std::vector<StreamPrioAttr>& out) = 0;
    virtual void RecomputerBW() = 0;

protected:
    ~DistributionObserver() = default;
};

class BwDistribution {
public:
    // Steady clock in ms; tests replace it.
    typedef uint64_t (*NowMsFunc)();

    static constexpr int32_t kStartTotalBw = 100000;
    static constexpr uint64_t kRedistributeMs = 500;
    static constexpr uint64_t kResetGapMs = 1000;

    explicit BwDistribution(uint32_t id);

    void RegObserver(DistributionObserver* observer);
    void AddStream(const StreamPrioAttr& attr);
    void EraseStream(uint32_t ssrc);
    void UpdateStreamStatus(uint32_t ssrc, uint32_t minRate, uint32_t maxRate);
#if defined(TARN_BUILD_CARRIER)
    void UpdateStreamStatus(std::vector<StreamPrioAttr>& list);
#else
    void UpdateStreamStatus(std::vector<StreamPrioAttr>& list, bool setCc, bool distribute, uint32_t bitrate);
#endif
    void SetCcBitrate(int32_t bitrate);
    void DistributeBw(int32_t bandwidth);

    bool InPrioGroups(uint8_t priority);
    bool InStreams(uint32_t ssrc);

    void SetNowMsFunc(NowMsFunc now) { m_nowMs = now; }
    int32_t GetTotalBw();
    int32_t GetLastStdev();

private:
    bool BwDropAbruptly(int32_t bitrate, bool reset);
    void UpdateBitRate(int32_t bitrate, float weight);
    void UpdateRecvStreamSendBr();
    void DistributeOverBw(int64_t remain, std::unordered_map<uint32_t, uint32_t>& shares);
    void StoreRates(StreamPrioAttr& entry, uint32_t minRate, uint32_t maxRate);
    void Notify(int32_t bandwidth, std::unordered_map<uint32_t, uint32_t>& shares);
    // The maximum used by the passes: never below the minimum.
    static uint32_t UsableMax(const StreamPrioAttr& a) { return a.maxRate < a.minRate ? a.minRate : a.maxRate; }

    uint32_t m_id;
    std::unordered_map<uint32_t, StreamPrioAttr> m_streams;
    std::map<uint8_t, std::set<uint32_t>> m_prioGroups;
    uint64_t m_lastDistributeTime = 0;
    uint64_t m_lastBitrateTime = 0;
    bool m_first = true;
    int32_t m_totalBw = kStartTotalBw;
    int32_t m_lastStdev = 0;
    float m_weight = 0.9f;
    DistributionObserver* m_observer = nullptr;
    CriticalSection m_section;
    NowMsFunc m_nowMs;
};

}  // namespace tarn

#endif
