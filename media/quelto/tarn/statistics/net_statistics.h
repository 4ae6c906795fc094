// Network figures of one receive stream: loss, relative delay, jitter,
// bitrates, and the map of missing numbers behind NACK filtering.
#ifndef TARN_STATISTICS_NET_STATISTICS_H
#define TARN_STATISTICS_NET_STATISTICS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "rtp/rtp_defines.h"

namespace tarn {

// Remembers when the last out-of-order packet arrived.
class OutOfOrderJitter {
public:
    static constexpr uint32_t kWindowMs = 5000;

    // The argument is only stored; the methods of this class do not read it.
    explicit OutOfOrderJitter(bool ownMap) : m_ownMap(ownMap) {}
    void IncomingPkt(uint32_t arrival, const RTPHeader& header, bool retransmitted);
    bool InOooStatus(uint32_t now) const;
    void Reset();

private:
    // Invalid until a first packet that was not resent arrives, which turns the order check off
    // for that packet.
    SeqType m_newestSeq;
    uint32_t m_newestArrival = 0;
    uint32_t m_newestSend = 0;
    // Read by the NACK filter on another path.
    std::atomic<uint32_t> m_lastOooTime{0};
    std::atomic<bool> m_oooSeen{false};
    uint32_t m_window = kWindowMs;
    bool m_ownMap;
    CriticalSection m_lock;
};

class NetStatistics {
public:
    // The long-term loss rate reads 12 elements and the delay range 6, so this must not drop below
    // 12.
    static constexpr int32_t kHistory = 24;
    // At 50 ms or more per slot, a full ring spans at least 15 seconds, as long as entries stay in
    // the lost map.
    static constexpr int32_t kWindowSlots = 300;
    static constexpr int32_t kTransitSamples = 50;
    // Has to stay above 4, because the jitter estimate reads the fifth entry of the order.
    static constexpr int32_t kSpreadValues = 100;
    static constexpr uint32_t kMaxJitter = 5000;
    static constexpr int32_t kMaxGapFill = 100000;

    explicit NetStatistics(const TarnPacketId& id);
    virtual ~NetStatistics();
    NetStatistics(const NetStatistics&) = delete;
    NetStatistics& operator=(const NetStatistics&) = delete;

    // retransmitted works both ways: the caller passes what it knows, and the lost map may turn it
    // to true for a late number sent after its gap was revealed.
    virtual void IncomingPacket(uint32_t arrival, const RTPHeader& header, bool& retransmitted);
    virtual void ProcessEvent(uint64_t now);
    virtual void Reinit();
    // Called by ProcessEvent with no lock held; it takes m_statLock itself.
    virtual void UpdateNetStatistics();
    // Runs under m_statLock before the new figures are computed, so the counters of the closing
    // period are still intact at this point.
    virtual void MoveNetStatisticsBack();

    bool IsNeedUpdate(uint64_t now);
    uint32_t GetJitterPacketLostCount();
    uint32_t GetJitterPacketRecvCount();
    // Candidates must use the same numbering that PacketSeq selects, or the lookup in the lost map
    // finds the wrong entries.
    std::vector<SeqType> GetNackSeqNum(const std::vector<SeqType>& candidates);
    void SetDataChannel(bool on) { m_dataChannel = on; }
    void EnableFirstPktDet(bool on) { m_firstPktDet = on; }

    // Readers of the current values (tests and the stream).
    uint32_t GetCurrentJitter() const { return m_currentJitter.load(std::memory_order_relaxed); }
    uint32_t GetPeriodLostCount();
    int32_t GetDelayValue();
    uint32_t GetDelayRange();
    uint32_t GetLostRateValue();
    uint32_t GetLongTermLossRateValue();
    uint32_t GetSendBRValue();
    uint32_t GetCurBitrateValue();
    uint32_t GetPacketRate();
    size_t GetLostMapSize();
    // True when the number is in the lost map; its retransmission flag in retrans.
    bool FindLost(const SeqType& seq, bool& retrans);
    // Test hook: steady-clock milliseconds for the NACK filter.
    void SetNowFunction(std::function<uint64_t()> now) { m_now = std::move(now); }

protected:
    // One closed stretch of arrivals. A slot never written holds zeros and adds nothing to the
    // sums of a walk.
    struct WindowSlot {
        uint32_t packets = 0;
        uint32_t duration = 0;
        int64_t delaySum = 0;
    };
    // gapArrival is a receive time and gives the age of the loss; revealSend is a send time and
    // tells a late original from a resend. The two are not compared with each other.
    struct LostEntry {
        SeqType seq;
        uint16_t requestCount = 0;
        uint32_t gapArrival = 0;
        uint32_t revealSend = 0;
        bool retransArrived = false;
    };

    void IncomingFirstPacket(uint32_t arrival, const RTPHeader& header, const SeqType& seq);
    void UpdateLostPacketMap(const RTPHeader& header, const SeqType& seq, bool& retransmitted);
    void UpdateWindowParams(uint32_t arrival, const RTPHeader& header, const SeqType& seq, bool retransmitted);
    void UpdateNetJitter(uint32_t arrival, uint32_t send, bool retransmitted);
    void UpdateNetDelayAndJitter(uint32_t arrival, uint32_t send);
    void PrintLog(uint32_t arrival, const RTPHeader& header, const SeqType& seq);
    void UpdateNetDelalyAndJitter();
    void UpdateNetLossRate();
    void UpdateNetSendAndRecvRate();
    // Walks the window behind the newest currentJitter ms; false when the
    // ring does not reach that far.
    bool WalkLossWindow(uint32_t& packets, uint32_t& duration);
    void ClearJitterState();
    void ClearWindow();
    uint64_t NowMs() const;
    // Selects the numbering for the whole lost map, so m_useRtpSeq has to be settled before the
    // first packet; a later switch would mix two number ranges.
    SeqType PacketSeq(const RTPHeader& header) const { return m_useRtpSeq ? header.seqNum : header.transportSeq; }

    // totals
    uint64_t m_totalBits = 0;
    uint32_t m_totalPackets = 0;
    uint32_t m_packetRate = 0;
    uint32_t m_rateCount = 0;
    uint32_t m_rateStart = 0;
    bool m_rateStarted = false;
    // period
    uint32_t m_periodPackets = 0;
    uint64_t m_periodBits = 0;
    uint32_t m_periodLost = 0;
    // newest packet
    uint32_t m_newestSend = 0;
    uint32_t m_newestArrival = 0;
    // The highest number reached, not the last to arrive: a late packet does not move it back.
    SeqType m_lastPacketSn;
    int64_t m_accumDelay = 0;
    uint32_t m_lastUpdateTime = 0;
    uint32_t m_updateInterval = 0;
    uint32_t m_largestJump = 0;
    // sub-window and ring
    uint32_t m_subStart = 0;
    uint32_t m_subPackets = 0;
    int64_t m_subDelaySum = 0;
    WindowSlot m_window[kWindowSlots];
    // The slot to be written next; walks therefore begin one before it.
    int32_t m_writeIndex = 0;
    uint32_t m_lossWindowDuration = 0;
    // jitter
    uint32_t m_jitLastSend = 0;
    uint32_t m_jitLastArrival = 0;
    uint32_t m_decayTime = 0;
    uint32_t m_decayMax = 0;
    uint32_t m_jitAverage = 0;
    // Atomic because the NACK filter and GetCurrentJitter read it without m_statLock.
    std::atomic<uint32_t> m_currentJitter{0};
    uint32_t m_transit[kTransitSamples] = {};
    int32_t m_transitIndex = 0;
    uint32_t m_spread[kSpreadValues] = {};
    int32_t m_spreadIndex = 0;
    // Indexes into m_spread, greatest value first. The zeros here are no valid order; the
    // constructor fills in 0 to 99.
    int32_t m_order[kSpreadValues] = {};
    // statistics, element 0 current
    uint32_t m_delayRange[kHistory] = {};
    // Relative to the start of the stream, so it can be negative.
    int32_t m_delay[kHistory] = {};
    uint32_t m_statPackets[kHistory] = {};
    uint32_t m_statLost[kHistory] = {};
    uint64_t m_statBits[kHistory] = {};
    uint32_t m_statInterval[kHistory] = {};
    // In percent, and kept below 100 for the send-rate division.
    uint32_t m_lostRate[kHistory] = {};
    uint32_t m_longTermLossRate[kHistory] = {};
    uint32_t m_sendBR[kHistory] = {};
    uint32_t m_curBitrate[kHistory] = {};
    // flags
    bool m_dataChannel = false;
    bool m_dataSeen = false;
    bool m_firstPktDet = false;
    bool m_useRtpSeq = false;

    CriticalSection m_statLock;
    // Guards m_lostMap alone. Take it after m_statLock when both are needed, as IncomingPacket and
    // Reinit do.
    CriticalSection m_lostLock;
    std::map<SeqType, LostEntry> m_lostMap;
    OutOfOrderJitter m_ooo;
    TarnPacketId m_id;
    std::function<uint64_t()> m_now;
};

}  // namespace tarn

#endif
