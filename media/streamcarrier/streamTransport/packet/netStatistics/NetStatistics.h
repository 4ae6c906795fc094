// Network statistics of one received packet stream: bursts, lost sequence
// numbers, delay windows, network jitter, periodic figures and a NACK filter.
#ifndef STREAMCARRIER_NET_STATISTICS_H
#define STREAMCARRIER_NET_STATISTICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "common/TransportLog.h"

namespace streamcarrier {

// Input record of one received packet.
struct RTPHeader {
    uint32_t length = 0;
    uint8_t timingValid = 0;  // 1: timestamp2 and length2 are the packet's own
    uint8_t reservedId = 0;
    uint16_t seqNum = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t seqNum2 = 0;
    uint32_t length2 = 0;
    uint32_t timestamp2 = 0;
};

// The flag recovered lives in the entry, so a recovered packet can stay in m_lostMap; CountLost
// has its onlyUnrecovered argument to tell the two kinds apart.
struct LostPacket {
    uint16_t seqNum = 0;
    uint16_t nackCount = 0;
    uint16_t highestSeqAtLoss = 0;
    uint32_t lossRecvTime = 0;
    uint32_t lastNackTime = 0;
    uint32_t lossTimestamp = 0;
    bool recovered = false;
};

// Newest sequence number first, by 16-bit wrap-around difference.
struct SeqCmpKey {
    // The cast folds the difference into 16 bits: for a = 2 and b = 65534 it yields 4, so 2 counts
    // as newer across the wrap. The order holds only while all compared numbers lie within 32767
    // of each other; at a distance of exactly 32768 neither side is newer and a map treats both as
    // one key.
    bool operator()(uint16_t a, uint16_t b) const { return static_cast<int16_t>(a - b) > 0; }
};

class NetStatistics : public TransportExtLog {
public:
    // These three are array sizes as well as limits. std::array does not check operator[], so an
    // index into the sample ring must stay below 300, into a history below 24 and into a burst
    // array below 30.
    static constexpr size_t kSamples = 300;
    static constexpr size_t kHistory = 24;
    static constexpr size_t kBursts = 30;
    static constexpr uint32_t kMaxNetJitter = 5000;
    static constexpr uint32_t kMaxNackWait = 300;

    NetStatistics();
    virtual ~NetStatistics();
    // The mutexes and the atomic cannot be copied anyway; deleting the copy operations states it
    // openly and also leaves the class without implicit moves, so an instance stays at its
    // address.
    NetStatistics(const NetStatistics&) = delete;
    NetStatistics& operator=(const NetStatistics&) = delete;

    virtual void IncomingPacket(uint32_t recvTime, const RTPHeader& header);
    virtual void ProcessEvent();
    virtual void Reinit();
    virtual void UpdateNetSTatistics4Abnormal();
    virtual void UpdateNetStatistics();
    virtual void MoveNetStatisticsBack();

    void ProcessNetState();
    bool IsNeedUpdate();
    void GetNackSeqNum(const std::vector<uint16_t>& candidates, std::vector<uint16_t>& out);
    uint32_t GetUpdateWindowTime() const { return m_updateTime; }
    void ResetWindowStatistics();
    int GetJitterPacketdelay(int& delay, int& variation);
    uint32_t CalculateSendBitRate();
    uint32_t GetJitterPacketRecvCount();
    // Virtual, unlike the received count above it: through a base pointer, a NetAnalysis object
    // answers with its own lost count but with the inherited received count.
    virtual uint32_t GetJitterPacketLostCount();
    void LostPacketStatistic(uint32_t gap);

    // Read-only views for the owner and tests.
    uint32_t CurNetJitter() const { return m_jitterCur; }
    // The inline getters from here to AverageDelay read plain members without taking a lock, so a
    // caller on a thread other than the writer's needs its own synchronisation. The jitter getter
    // differs because its member is atomic.
    int32_t WindowLost() const { return m_windowLost; }
    bool Abnormal() const { return m_abnormal; }
    // This and LostEntry are not const like their neighbours: m_lostMutex is not mutable, so a
    // const method could not lock it.
    size_t LostMapSize();
    bool LostEntry(uint16_t seq, LostPacket& out);
    int64_t SampleVarSum() const { return m_sampleVarSum; }
    uint32_t SamplePackets() const { return m_samplePackets; }
    uint32_t ClosedSamples() const { return m_sampleCount; }
    // Slot 0 is the newest history entry, so this is the latest period's figure and not a mean
    // over the history; it reads 0 until a first value is stored.
    uint32_t LossPercent() const { return m_histLossPercent[0]; }
    uint32_t RecvRate() const { return m_recvRate; }
    int32_t AverageDelay() const { return m_avgDelay[0]; }

protected:
    void UpdateWindowParams(uint32_t recv, uint32_t ts, uint16_t seq, bool late, uint32_t length2);
    void UpdateNetJitter(uint32_t recv, uint32_t ts, bool late);
    void ClearAll();
    // Loss window: samples from just past the newest jitter-long part; packets in it.
    uint32_t LossWindow(uint32_t& duration);
    uint32_t CountLost(uint32_t windowStart, uint32_t windowLength, bool onlyUnrecovered);

    // Iteration runs from newest to oldest, also across the wrap: keys 65534, 65535, 0 and 1 come
    // out as 1, 0, 65535, 65534. Hence begin() is the most recent loss.
    std::map<uint16_t, LostPacket, SeqCmpKey> m_lostMap;
    // Counted in bits, a 32-bit total would wrap after 512 MiB, so this needs 64 bits.
    uint64_t m_totalBits = 0;
    uint32_t m_totalPackets = 0;
    uint32_t m_lastTs = 0;
    uint32_t m_lastRecv = 0;
    uint16_t m_highestSeq = 0;
    int32_t m_relDelay = 0;
    uint32_t m_updateTime = 0;
    int32_t m_windowLost = 0;
    uint32_t m_updateSpan = 0;
    uint64_t m_windowBits = 0;
    uint32_t m_windowPackets = 0;
    uint32_t m_sampleStart = 0;
    uint32_t m_samplePackets = 0;
    int64_t m_sampleDelaySum = 0;
    int64_t m_sampleVarSum = 0;
    // The six ring arrays are parallel: one index names the same closed sample in each, so a slot
    // has to be written in all of them before m_ringIndex moves on. With m_ringIndex at 0 after a
    // wrap, the newest sample sits in slot 299.
    std::array<uint32_t, kSamples> m_ringPackets{};
    std::array<uint32_t, kSamples> m_ringDuration{};
    std::array<uint32_t, kSamples> m_ringLength2{};
    std::array<uint32_t, kSamples> m_ringTs2{};
    std::array<int64_t, kSamples> m_ringDelaySum{};
    std::array<int64_t, kSamples> m_ringVarSum{};
    uint32_t m_ringIndex = 0;  // next slot to write
    uint32_t m_sampleCount = 0;
    bool m_hasTiming = false;
    uint32_t m_latestTs2 = 0;
    uint32_t m_latestLen2 = 0;
    uint32_t m_windowDuration = 0;
    // network jitter
    uint32_t m_jitterLastRecv = 0;
    uint32_t m_jitterLastTs = 0;
    uint32_t m_jitterDecayTime = 0;
    uint32_t m_jitterPeak = 0;
    uint32_t m_jitterSmoothed = 0;
    std::atomic<uint32_t> m_jitterCur{0};  // also lowered by the NACK filter
    // The two jitter arrays have their own lengths, 50 and 100, so their indexes wrap at different
    // points and cannot be shared.
    std::array<uint32_t, 50> m_jitterSamples{};
    std::array<uint32_t, 100> m_jitterRanges{};
    uint32_t m_jitterSampleIndex = 0;
    uint32_t m_jitterRangeIndex = 0;
    // histories, newest first
    std::array<int32_t, kHistory> m_avgDelay{};
    // As with the other histories here, index n means the same period in every array; shifting one
    // without the rest would pair figures of different periods.
    std::array<int32_t, kHistory> m_delayRange{};
    std::array<int32_t, kHistory> m_avgVariation{};
    std::array<uint32_t, kHistory> m_histPackets{};
    std::array<int32_t, kHistory> m_histLost{};
    std::array<uint64_t, kHistory> m_histBits{};
    std::array<uint32_t, kHistory> m_histSpan{};
    std::array<uint32_t, kHistory> m_rate2s{};
    std::array<uint32_t, kHistory> m_peakRate{};
    std::array<uint32_t, kHistory> m_sendRate{};
    std::array<uint32_t, kHistory> m_histLossPercent{};
    std::array<uint32_t, kHistory> m_smoothLoss{};
    // bursts
    uint64_t m_burstBits = 0;
    uint32_t m_burstStart = 0;
    uint32_t m_lastArrival = 0;
    std::array<uint32_t, kBursts> m_burstRates{};
    std::array<uint32_t, kBursts> m_burstStartTimes{};
    uint32_t m_burstPackets = 0;
    uint32_t m_recvRate = 0;
    // Starts at 50000 while the current rate starts at 0, so clearing every field to zero would
    // not bring back the constructed state.
    uint32_t m_peakRecvRate = 50000;
    uint32_t m_lossBurstMax = 0;
    uint32_t m_lossSum = 0;
    uint64_t m_lossBurstTime = 0;
    uint32_t m_abnormalCount = 0;
    bool m_abnormal = false;
    bool m_useSeqNum = false;
    // std::mutex is not recursive: code holding one of these two must not call a method that locks
    // it again, and code needing both must take them in one fixed order to avoid deadlock.
    std::mutex m_statsMutex;
    std::mutex m_lostMutex;
};

// The RTCP view of the same stream.
class NetAnalysis : public NetStatistics {
public:
    NetAnalysis();
    ~NetAnalysis() override = default;

    void IncomingPacket(uint32_t recvTime, const RTPHeader& header) override;
    void ProcessEvent() override;
    void Reinit() override;
    uint32_t GetJitterPacketLostCount() override;

    void UpdateRtcpStatistics();
    uint32_t GetCurNetJitter() const { return m_jitterCur; }
    void GetRtcpStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extHighestSeq,
                           uint32_t& jitter) const;

private:
    uint64_t m_rtcpTime = 0;
    bool m_first = true;
    // This member, m_lastRecv and m_lastTs hide the protected base members of the same names.
    // Inside NetAnalysis the plain names mean these copies, while base methods keep working on
    // their own.
    uint16_t m_highestSeq = 0;
    uint16_t m_baseSeq = 0;
    uint32_t m_lastRecv = 0;
    uint32_t m_lastTs = 0;
    uint32_t m_recvCount = 0;
    uint16_t m_cycles = 0;
    uint32_t m_jitterQ4 = 0;
    uint8_t m_lossPercent = 0;
    uint32_t m_cumulativeLost = 0;
    // In RTCP this value holds the wrap count in the upper 16 bits and the sequence number in the
    // lower: 2 wraps and number 5 give 131077.
    uint32_t m_extHighestSeq = 0;
    uint32_t m_rtcpJitter = 0;
    uint8_t m_reported = 0;
    uint32_t m_unrecovered = 0;
};

}  // namespace streamcarrier

#endif
