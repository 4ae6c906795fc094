// Received-packet bit lists for the XR loss report of long-term reference
// frames, and the analysis of such lists on the sending side.
#ifndef TARN_STATISTICS_RTCP_PROCESS_XR_H
#define TARN_STATISTICS_RTCP_PROCESS_XR_H

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/tarn_types.h"

namespace tarn {

struct XrLossResult {
    uint16_t overThresholdCount = 0;
    float avgLossRate = 0.0f;
};

class RtcpProcessXr {
public:
    // 300 bytes are 150 pairs of 15 packets, which gives offsets 0 to 2249.
    static constexpr uint16_t kBitListSize = 300;
    static constexpr int32_t kHistorySize = 120;
    // Largest offset from the window's first packet; it must stay below the 2250 packets that
    // kBitListSize can hold.
    static constexpr int32_t kMaxWindowOffset = 2248;

    explicit RtcpProcessXr(const TarnPacketId& id);
    ~RtcpProcessXr();

    void GenerateLostBitList(const SeqType& seq, uint32_t sendTime, uint32_t jitter,
                             std::pair<uint16_t&, uint16_t&>& range, std::pair<uint32_t&, uint64_t&>& times);
    int32_t BitListConditions(uint16_t cur, uint32_t sendTime, uint32_t jitter,
                              const std::pair<uint16_t&, uint16_t&>& range, std::pair<uint32_t, uint64_t> times) const;

    // Stays true after the first finished window, so it says that a list exists, not that a new
    // one does.
    bool IsBitListGenerated() const { return m_generated; }
    uint16_t GetStatsPktStNoLast() const { return m_statsPktStNoLast; }
    uint16_t GetStatsPktEdNoLast() const { return m_statsPktEdNoLast; }
    // Points into the object; the bytes change when the next window closes.
    const uint8_t* GetPktBitListLast() const { return m_bitListLast; }
    uint16_t GetPktBitListLastSize() const { return kBitListSize; }
    const uint8_t* GetPktBitListCur() const { return m_bitListCur; }

    XrLossResult AnalyzeLostDistribution(uint16_t begin, uint16_t end, uint8_t* bitList, uint32_t frameRate);
    uint16_t ParseBitMap(uint16_t pktNum, uint16_t byteCount, uint16_t& received, std::vector<uint8_t>& flags,
                         uint8_t* bitList);
    float CalAvgLossRate(uint16_t pktNum, uint16_t received, uint16_t longestRun, const std::vector<uint8_t>& flags,
                         uint32_t frameRate);
    uint16_t GetOverThrTimes(float avgLossRate) const;

    float GetAvgShortRunLoss() const { return m_avgShortRunLoss; }
    // i is not checked and must be 0 to 119; 0 is the latest list, and -1 means an unused slot.
    int16_t GetWorstWindowHistory(int32_t i) const { return m_worst[i]; }
    // Test hook: steady-clock milliseconds.
    void SetNowFunction(std::function<uint64_t()> now) { m_now = std::move(now); }

    // Sets the bit of offset k (received) in a bit list.
    static void SetBit(uint8_t* list, uint32_t k);

private:
    uint64_t Now() const;

    // Share from the latest ParseBitMap; it keeps its old value when that list held no packets.
    float m_avgShortRunLoss = 0.0f;
    uint64_t m_lastAnalysisTime = 0;
    // Four figures per analysed list under one index, newest first; -1 in m_packets ends the used
    // part.
    int16_t m_lost[kHistorySize];
    int16_t m_packets[kHistorySize];
    int16_t m_longest[kHistorySize];
    int16_t m_worst[kHistorySize];
    uint16_t m_statsPktStNoLast = 0;
    uint16_t m_statsPktEdNoLast = 0;
    bool m_generated = false;
    // Filled as packets arrive, then copied to m_bitListLast, which must be at least as large.
    uint8_t m_bitListCur[kBitListSize] = {};
    uint8_t m_bitListLast[kBitListSize] = {};
    TarnPacketId m_id;
    // When empty, Now() reads the steady clock.
    std::function<uint64_t()> m_now;
};

}  // namespace tarn

#endif
