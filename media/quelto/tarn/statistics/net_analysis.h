// Receive-side analysis of one stream: RTCP report values, receive
// statistics, arrival gaps and, for audio, the network-quality histograms.
#ifndef TARN_STATISTICS_NET_ANALYSIS_H
#define TARN_STATISTICS_NET_ANALYSIS_H

#include <cstdint>
#include <memory>
#include <set>

#include "base/tarn_lock.h"
#include "rtcp/rtcp_defines.h"
#include "statistics/detect_loss.h"
#include "statistics/net_statistics.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

// Unscoped with int32_t beneath, so a value converts to an integer without a cast;
// kAudioNetInfoNone is 0 and tests false.
enum AudioNetInfoType : int32_t {
    kAudioNetInfoNone = 0,
    kAudioNetInfoLong = 1,
    kAudioNetInfoShort = 2,
};

class NetAnalysis : public NetStatistics {
public:
    static constexpr QueltoStreamType kAudioStream = 1;

    NetAnalysis(const TarnPacketId& id, QueltoStreamType type);
    ~NetAnalysis() override;

    // Takes a 64-bit time, unlike the 32-bit arrival of IncomingPacket, which in milliseconds
    // wraps after about 49.7 days.
    void RecvPacket(uint64_t now);
    // The base version feeds the lost map, the delay window and the jitter estimate, so those
    // advance only when a packet is passed on to it. It may also turn retransmitted from false to
    // true.
    void IncomingPacket(uint32_t arrival, const RTPHeader& header, bool& retransmitted) override;
    void ProcessEvent(uint64_t now) override;
    // The base Reinit clears base fields only; whatever is declared in this class has to be reset
    // by the override itself.
    void Reinit() override;

    void GetRtcpStatistics(uint8_t& fractionLost, uint32_t& cumulativeLost, uint32_t& extendedHighestSeq,
                           uint32_t& jitter) const;
    int32_t GetRecvStatistics(TarnReceiveStatistic& stat);
    // Reads an atomic, so it is const and takes no lock, while the two loss getters below lock
    // m_statLock in the base.
    uint32_t GetCurNetJitter() const { return GetCurrentJitter(); }
    uint32_t GetLostRate() { return GetLostRateValue(); }
    uint32_t GetLongTermLostRate() { return GetLongTermLossRateValue(); }
    NetInfo GetNetInfo(uint64_t now) const;
    AudioNetInfoType GetAudioNetInfo(AudioNetInfo& out);

    uint8_t GetLossPercentage() const { return m_lossPercent; }
    uint16_t GetWrapCount() const { return m_wrapCount; }
    // Test hook: the time of the last RTCP update.
    void SetLastRtcpUpdateTime(uint64_t t) { m_lastRtcpUpdate = t; }

private:
    void UpdateRtcpStatistics(uint64_t now);
    void GetJitterPacketLostCountWithParams(uint32_t& lost, uint32_t& lostNotRetransmitted);
    void InOrderPacket(const SeqType& seq);
    void AudioUpdateNetInfo(const SeqType& seq);
    void AudioStatNetInfo();
    void AudioCalNetInfo(int32_t longReceived, int32_t longLost);
    void AudioSavePacketStat(uint32_t run, int32_t& recvLong);
    void CountLossRun(uint32_t len, int32_t& lossLong);
    void PrintNetInfo(AudioNetInfoType type, const AudioNetInfo& info);

    // This and the two times below have no initializer, so the constructor has to set them before
    // the first read.
    QueltoStreamType m_type;
    uint64_t m_createTime;
    uint64_t m_lastRtcpUpdate;
    uint8_t m_lossPercent = 0;
    uint32_t m_cumulativeLost = 0;
    uint32_t m_extendedHighest = 0;
    uint32_t m_reportJitter = 0;
    SeqType m_inOrderSeq;
    bool m_bigSeqMode = false;
    uint16_t m_wrapCount = 0;
    int32_t m_periodState = 0;
    uint64_t m_lastDatagramTime = 0;
    uint32_t m_gapCount = 0;
    uint64_t m_gapTime = 0;

    std::shared_ptr<AudioNetInfo> m_audioNetInfoShort;
    std::shared_ptr<AudioNetInfo> m_audioNetInfoLong;
    SeqType m_audioStartSeq;
    // A set keeps the numbers sorted and holds a repeated one once, so a duplicate packet does not
    // change its size.
    std::set<SeqType> m_audioBlock;
    bool m_shortReady = false;
    bool m_longReady = false;
    int32_t m_blockCounter = 0;
    int32_t m_longReportCounter = 0;
    RWLock m_audioLock;
};

}  // namespace tarn

#endif
