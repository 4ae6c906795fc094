// Receive-side view of a video packet stream: in-order test, RTCP report-block
// values and a smoothed relative delay with its trend.
#ifndef RTC_NET_ANALYZE_H
#define RTC_NET_ANALYZE_H

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

// Wrap-safe a - b of two sequence numbers, within -32768..32768.
int32_t Video_ZidIRI_Base_SystemU16Dif(uint16_t a, uint16_t b);

enum TagZephZidiriVideoProtectionType : int32_t {
    ZEPH_ZIDIRI_VIDEO_PROTECTION_NONE = 0,
};

class RtcNetAnalyze {
public:
    RtcNetAnalyze();
    ~RtcNetAnalyze();
    RtcNetAnalyze(const RtcNetAnalyze&) = delete;
    RtcNetAnalyze& operator=(const RtcNetAnalyze&) = delete;

    void Init();
    void DeInit();
    void RecvFirstPacket(uint16_t seq, uint32_t ts, uint32_t recv);
    int32_t RecvPutRtpInfo(uint16_t seq, uint32_t len, uint32_t ts, uint32_t recv);
    int32_t CalculateJitter(uint16_t seq, uint32_t len, uint32_t ts, uint32_t recv);
    bool InOrderPacket(uint16_t seq) const;
    int32_t CalJitterChangedValue();
    uint16_t GetMinJitterValuePrevious30Second();
    int32_t GetJitterTrend_PID() const;
    void GetRtcpStatistics(uint8_t* fractionLost, uint8_t* fractionLost2, uint32_t* cumulativeLost,
                           uint32_t* extHighestSeq, uint32_t* jitter, TagZephZidiriVideoProtectionType type);
    void GetRtcpStatisticsNoExt(uint8_t* fractionLost, uint8_t* fractionLost2, uint32_t* cumulativeLost,
                                uint32_t* extHighestSeq, uint32_t* jitter, TagZephZidiriVideoProtectionType type,
                                uint16_t* highestSeq);
    void GetRtcpStatisticsExt(uint8_t* fractionLost, uint8_t* fractionLost2, uint32_t* cumulativeLost,
                              uint32_t* extHighestSeq, uint32_t* jitter, TagZephZidiriVideoProtectionType type);
    void GetJitterPacketRecvCount(uint32_t& received);
    void GetJitterPacketLostCount(uint32_t& lost, uint32_t& unrecovered);
    static uint32_t GetTimeInterval(uint32_t a, uint32_t b) { return a - b; }

    int32_t JitterChange() const { return m_jitterChange; }
    bool JitterRising() const { return m_jitterRising; }
    int32_t NewestDelay() const { return m_delayHistory[0]; }
    uint16_t HighestSeq() const { return m_highestSeq; }
    uint16_t Cycles() const { return m_cycles; }
    uint32_t RecvCount() const { return m_recvCount; }
    uint32_t JitterQ4() const { return m_jitterQ4; }

private:
    struct LostRecord {
        uint32_t lossTime = 0;
        bool recovered = false;
    };
    void Rollover30s();
    void FinishReport(uint32_t* cumulativeLost, uint32_t* extHighestSeq, uint32_t* jitter);
    float TrendValue() const;

    bool m_firstPacket = true;
    uint16_t m_highestSeq = 0;
    uint16_t m_baseSeq = 0;
    uint16_t m_cycles = 0;
    uint32_t m_recvCount = 0;
    uint32_t m_prevRecvCount = 0;
    uint32_t m_cumulativeLost = 0;
    uint32_t m_jitterQ4 = 0;
    uint32_t m_lastTs = 0;
    uint32_t m_lastRecv = 0;
    uint32_t m_baseTs = 0;
    uint32_t m_baseRecv = 0;
    std::array<int32_t, 30> m_delayHistory{};
    int32_t m_jitterChange = 0;
    bool m_jitterRising = false;
    uint32_t m_smallStepCount = 0;
    uint16_t m_minDelay = 0xFFFF;
    uint16_t m_prevMinDelay = 0;
    uint64_t m_minWindowStart = 0;
    bool m_lowDelayMode = false;
    uint8_t m_reportCount = 0;
    std::map<uint16_t, LostRecord>* m_lostMap = nullptr;
    std::recursive_mutex m_mutex;
    // Extended mode: windows of received packets and durations; nothing fills them.
    std::array<uint32_t, 300> m_windowPackets{};
    std::array<uint32_t, 300> m_windowDurations{};
    uint32_t m_windowIndex = 0;
    uint64_t m_windowUpdateTime = 0;
    uint32_t m_windowJitter = 0;
    uint32_t m_windowDuration = 0;
    bool m_extendedMode = false;
    bool m_extendedLoss = false;
};

#endif
