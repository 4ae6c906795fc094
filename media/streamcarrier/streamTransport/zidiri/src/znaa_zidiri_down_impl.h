// The receiving object: queues datagrams, runs them through the session and
// the engine, hands ordered packets to the user and builds receiver RTCP.
#ifndef ZNAA_ZIDIRI_DOWN_IMPL_H
#define ZNAA_ZIDIRI_DOWN_IMPL_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "RtpDump.h"
#include "ZnaaZidIRI.h"
#include "packet/ZNA_Packet.h"
#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_NetStat.h"

#define ZNAA_RECV_POOL_PACKETS 120
#define ZNAA_SCHEDULE_BATCH 10
#define ZNAA_STATS_LOG_MS 4500u

class ZnaaZidIRIDownImpl : public ZnaaZidIRIDown {
public:
    ZnaaZidIRIDownImpl();
    ~ZnaaZidIRIDownImpl() override;
    int Init(unsigned ssrc) override;
    int UnInit() override;
    int Start() override;
    int Stop() override;
    int SetLogParams(char* path, int level, bool enable) override;
    int RegisterRecvDataCallback(DownStreamRecvDataCallback* cb) override;
    int RegisterSendDataCallback(SendDataCallback* cb) override;
    int InputFrame(const PacketData& packet) override;
    int SetDecFrequency(int hz) override;
    int GetNetStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out) override;
    int SetZidIRIParams(const ZidIRIDownParam& params) override;
    int EnableRTCP(bool on) override;
    int GetRtt() override;
    int PacketProcess() override;
    int PacketSchedule() override;
    int SrtpUnpackErrCnt() override;
    int SendFrame() override;

    int State() const { return m_state.load(); }
    int Queued();
    uint32_t PacketDurationMs() const { return m_delayValue; }
    // RTP packets dropped because their numbers made no sense against the stream.
    uint32_t RefusedPackets() const { return m_refused.load(); }
    void* Engine() const { return m_engine; }

private:
    void Release();
    enum class Verdict { Drop, Step, Keep };
    Verdict Judge(const _ZNA_RTPPACKET_STRU* packet, int32_t* seqStep, int64_t* tsStep);
    void UpdateZidIRIDelay(int32_t seqStep, int64_t tsStep);
    void ScheduleRtcp(_ZNA_RTPPACKET_STRU* packet);
    void ScheduleRtp(_ZNA_RTPPACKET_STRU* packet);
    void Drain();
    void LogStatistics(const _ZNA_ZIDIRI_STATISTICS_STRU& st);

    std::atomic<int> m_state{0};
    std::recursive_mutex m_apiLock;
    std::recursive_mutex m_scheduleLock;
    std::recursive_mutex m_controlLock;
    std::recursive_mutex m_statsLock;
    std::atomic<DownStreamRecvDataCallback*> m_recvCb{nullptr};
    std::atomic<SendDataCallback*> m_sendCb{nullptr};
    ZNA_RTP_SESSION_STRU* m_session = nullptr;
    void* m_engine = nullptr;
    ZNA_NETSTAT_STRU m_recvStats;
    std::atomic<ZNA_PACKETPOOL_STRU*> m_pool{nullptr};
    uint32_t m_lastArrival = 0;
    uint32_t m_maxGap = 0;
    uint32_t m_recvCount = 0;
    // Packet-duration tracker; the last numbers are those of the furthest packet accepted.
    uint32_t m_durationMs = 0;
    uint32_t m_lastSsrc = 0;
    uint32_t m_lastTs = 0;
    uint16_t m_lastSeq = 0;
    bool m_trackerInit = false;
    bool m_judgeFresh = false;  // started again: the next packet's numbers are the reference
    // The last refused packet: the next one in line with it means the source restarted.
    bool m_probe = false;
    uint16_t m_probeSeq = 0;
    uint32_t m_probeTs = 0;
    std::atomic<uint32_t> m_refused{0};
    uint32_t m_delayValue = 0;
    uint32_t m_smallerCount = 0;
    std::atomic<uint32_t> m_decFreq{0};
    bool m_rttSeen = false;
    std::atomic<uint32_t> m_parseErrors{0};
    std::atomic<uint32_t> m_srtpErrors{0};
    uint32_t m_lastStatsLog = 0;
    uint32_t m_ssrc = 0;
    RtpDump m_dump;
    _ZNA_RTPPACKET_STRU m_drainPacket;  // under the schedule lock
};

#endif
