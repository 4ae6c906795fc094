// Heartbeat of one media kind: a burst at start, then one heartbeat per
// period, a time-out report once per silence, and the switch from the fast
// start-up period to the configured one after the first answers.
#ifndef RTC_HEARTBEAT_H
#define RTC_HEARTBEAT_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "IConnectionCommonInner.h"
#include "IStreamCarrierCallback.h"
#include "StreamCarrierDefine.h"
#include "common/TransportLog.h"

class RtcTimer;

class RtcHeartbeat : public TransportExtLog {
public:
    RtcHeartbeat();
    virtual ~RtcHeartbeat();
    RtcHeartbeat(const RtcHeartbeat&) = delete;
    RtcHeartbeat& operator=(const RtcHeartbeat&) = delete;

    void Init(const TransportHeartConfig& config, std::shared_ptr<IConnectionCommonInner> connection,
              IStreamCarrierEventCb* eventCb, TransportStreamType mediaStreamType,
              const TransportEnvironment& environment);
    void SetSocketConnectType(int32_t connectType);

    int32_t Start();
    int32_t Stop();
    void Exit();
    void Pause();
    void Resume();

    void UpdateInterval(uint32_t intervalMs);
    uint32_t GetInterval();

    // Every received packet of the connection (false) and every heartbeat (true).
    void OnHeartbeatRsp(bool isHeartbeat);
    void OnRecvHeartbeat(bool isHeartbeat);
    void OnRecvHeartBeatPacket(const uint32_t& ssrc, const uint8_t* data, const uint32_t& length);

    bool CheckFirstHeartBeat();
    bool IsTimeOut();
    int32_t GetMediaStreamType();
    uint64_t GetRecvCount();
    uint64_t GetSendCount();

    bool ActiveHeartbeat();
    bool NeedVersion();
    // Periods without answer that count as a time-out.
    uint32_t GetheartTimeoutCnt();
    const char* GetLogKeyFlag();

    // A first-send burst of up to ten heartbeats, at once.
    void DealFirstSend();

private:
    void ClearFlag();
    void StartTimer();
    void TimerProc();
    void HeartbeatInternal();
    void CheckTimeOut();
    TransportStatusInfo StatusInfo();

    std::shared_ptr<IConnectionCommonInner> m_connection;  // atomic access
    TransportStreamType m_mediaStreamType = TRANSPORT_STREAM_AUDIO;
    IStreamCarrierEventCb* m_eventCb = nullptr;
    std::atomic<bool> m_running{false};
    std::shared_ptr<RtcTimer> m_timer;  // atomic access
    std::atomic<uint32_t> m_interval{1000};
    uint32_t m_config[8] = {5, 1, 10, 3, 3, 1000, 0, 0};
    uint32_t m_configReserved = 0;
    std::shared_ptr<IStreamCarrierStatusCb> m_statusCb;
    std::atomic<bool> m_hasRecv{false};
    std::atomic<uint32_t> m_sendCount{0};
    std::atomic<uint32_t> m_heartRecvCount{0};
    std::atomic<uint32_t> m_noRspCount{0};
    std::atomic<bool> m_firstHeartbeatSeen{false};
    std::atomic<bool> m_firstSendEventPending{true};
    std::atomic<bool> m_firstRecvEventPending{true};
    std::atomic<uint64_t> m_firstRecvTime{0};
    std::atomic<bool> m_timeoutReported{false};
    std::atomic<uint64_t> m_totalRecvCount{0};
    std::atomic<uint64_t> m_totalSendCount{0};
    TransportEnvironment m_environment;
    std::atomic<uint64_t> m_firstSendTime{0};
    std::atomic<int32_t> m_socketConnectType{0};
};

#endif
