// Packet statistics of the audio and video packet streams: rates, totals,
// loss, arrival intervals, heartbeat round trips and the jitter of the
// measure-delay groups.
#ifndef RTC_PACKET_STATISTICS_H
#define RTC_PACKET_STATISTICS_H

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>

#include "IPacketConnection.h"
#include "common/TransportLog.h"
#include "common/rtp/RtpParser.h"
#include "packet/RtcNetAnalyze.h"

class RtcPacketConnection;

// The newest two measure-delay groups of a receiving stream; the older one is
// reported.
class RtcMeasureDelayGroups {
public:
    void OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs, uint32_t groupId);
    // jitter, group id (0xFFFF when none) and network jitter of the reported group
    void Report(uint32_t& jitter, uint32_t& groupId, uint32_t& netJitter);

private:
    std::mutex m_mutex;
    std::list<RtcMeasureDelayInfo> m_groups;
};

class RtcPacketAudioStatistics : public TransportExtLog {
public:
    // The period keeps at most this many arrival times, the newest.
    static constexpr size_t kMaxArrivals = 2000;

    RtcPacketAudioStatistics(std::shared_ptr<RtcPacketConnection> connection, const ExtLogInfo& info);
    virtual ~RtcPacketAudioStatistics();

    void SendPacketAnalyze(uint32_t len);
    void GetUpPacketStatistics(AudioUpPacketStatistics& record);
    void RecvPacketAnalyze(uint16_t seq, uint32_t len);
    void GetDownPacketStatistics(AudioDownPacketStatistics& record);
    void OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs, uint32_t groupId);

    // Mean, maximum and late count of the gaps between the arrival times;
    // no arrival gives 2000, 2000, 1.
    static void AnalyzeIntervals(std::deque<uint64_t> arrivals, uint64_t now, uint32_t& avg, uint32_t& max,
                                 uint32_t& late);

private:
    std::shared_ptr<RtcPacketConnection> m_connection;
    std::recursive_mutex m_mutex;
    AudioUpPacketStatistics m_up;
    AudioDownPacketStatistics m_down;
    uint64_t m_periodStart = 0;
    uint32_t m_periodSendBytes = 0;
    uint32_t m_periodSendPackets = 0;
    uint64_t m_lastSendTime = 0;
    uint64_t m_prevSendTime = 0;
    uint64_t m_totalSendInterval = 0;
    uint32_t m_periodRecvBytes = 0;
    // Wrap-aware receive sequence state: the first and the highest extended
    // number seen, and the expected and received counts at the last read.
    bool m_seqStarted = false;
    uint32_t m_baseSeq = 0;
    uint32_t m_maxSeq = 0;   // extended
    uint64_t m_received = 0;
    uint64_t m_expectedPrior = 0;
    uint64_t m_receivedPrior = 0;
    std::deque<uint64_t> m_arrivals;
    RtcMeasureDelayGroups m_groups;
};

class RtcPacketVideoStatistics {
public:
    RtcPacketVideoStatistics(std::shared_ptr<RtcPacketConnection> connection, const ExtLogInfo& info);
    virtual ~RtcPacketVideoStatistics();

    void SendNetAnalyze(uint32_t len, uint32_t sendDurationMs);
    void RecvNetAnalyze(uint16_t seq, uint32_t len, uint32_t tsMs, uint32_t recvTimeMs);
    void GetVideoUpPacketStatistics(TransportVideoUpPacketStatistics& record);
    void GetVideoDownPacketStatistics(TransportVideoDownPacketStatistics& record);
    void OnCalcJitterValue(const streamcarrier::RTPHeader& header, uint32_t recvTimeMs, uint32_t groupId);

    // f of 255 as a percentage, rounded up.
    static uint32_t LossPercent(uint8_t fractionLost) { return (fractionLost * 100u + 254u) / 255u; }

private:
    void RollWindow(uint64_t now, uint32_t& bitrate, uint32_t& packetRate);

    std::shared_ptr<RtcPacketConnection> m_connection;
    ExtLogInfo m_extLogInfo;
    std::recursive_mutex m_mutex;
    TransportVideoUpPacketStatistics m_up;
    TransportVideoDownPacketStatistics m_down;
    RtcNetAnalyze m_netAnalyze;
    uint32_t m_windowBytes = 0;
    uint32_t m_windowPackets = 0;
    uint64_t m_windowStart = 0;
    RtcMeasureDelayGroups m_groups;
};

#endif
