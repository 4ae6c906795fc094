// The transport component: one media session's sockets, heartbeats,
// measurement module, watch timer and connections, behind IStreamCarrier.
#ifndef RTC_TRANSPORT_COMPONENT_H
#define RTC_TRANSPORT_COMPONENT_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IFrameConnection.h"
#include "IPacketConnection.h"
#include "IStreamCarrier.h"
#include "IStreamCarrierCallback.h"
#include "StreamCarrierDefine.h"
#include "common/RefusalCounter.h"
#include "common/TransportLog.h"
#include "common/heartBeat/RtcHeartbeat.h"
#include "mediaSocket/MediaSocketManager.h"
#include "utils/TransportRWLock.h"

class RtcPacketConnection;
class RtcConnectionBase;
class RtcTimer;
class RtcCheckCallbackTimer;
class IMediaMeasurement;

namespace streamCarrier {

class RtcFrameConnection;

// Version text of this library, also carried by heartbeats.
constexpr const char* kStreamCarrierVersion = "3.0.1.300";

// Status code (kind 1) sent to the host once per component when datagrams
// keep being refused as replays: a peer that restarted with the same keys
// and SSRCs is not heard until it has passed its old numbers.
constexpr int32_t kStatusPeerReplays = 20016;

// Why the receive path refused a datagram.
enum RtcRefusalReason : uint32_t {
    RTC_REFUSE_PARSE = 0,  // wrong length or form, or no session kind it belongs to
    RTC_REFUSE_UNPROTECT,  // failed SRTP authentication
    RTC_REFUSE_REPLAY,     // authentic form, index already seen
    RTC_REFUSE_REASONS,
};

// Asks the host to relocate the session (20014) or reports a media time-out
// (20015) while the peer stays silent.
class MediaSocektReportStatus {
public:
    void SocketReportSfuReschedule();
    void Reset();

    ExtLogInfo m_extLogInfo;
    int32_t resetCnt = 0;
    uint8_t sfuRescheduleEnable = 0;
    uint32_t reportIntervalSec = 2;
    int32_t maxReportCount = 0;
    int32_t reportCount = 0;
    uint8_t reporting = 0;
    uint32_t sfuRescheduleCnt = 0;
    uint64_t lastReportTick = 0;
    std::shared_ptr<IStreamCarrierStatusCb> callback;
};

// Packet counts of one SSRC.
struct RTCStreamPktInfo {
    std::string name;
    uint64_t count = 1;
    uint32_t ssrc = 0;
};

struct MediaStreamPktCountInfo {
    uint64_t otherVideoHeartbeats = 0;
    uint64_t mainVideoHeartbeats = 0;
    uint64_t audioHeartbeats = 0;
    std::vector<RTCStreamPktInfo> otherVideo;
    std::vector<RTCStreamPktInfo> mainVideo;
    std::vector<RTCStreamPktInfo> audio;
};

// Handed to the overlay SDK (they run on its threads).
void LogOutPut(int level, const char* format, va_list args);
void QlnAvailableNotify(int af, int isAvailable);

class STREAMCARRIER_EXPORT RtcTransportComponent : public IStreamCarrier,
                                                  public IStreamCarrierInner,
                                                  public CloudGameServerCallback,
                                                  public TransportExtLog {
public:
    RtcTransportComponent();
    ~RtcTransportComponent() override;
    RtcTransportComponent(const RtcTransportComponent&) = delete;
    RtcTransportComponent& operator=(const RtcTransportComponent&) = delete;

    // IStreamCarrier
    int InitStreamCarrier(const StreamCarrierCreateParam& param) override;
    std::shared_ptr<IFrameConnection> CreateFrameTransport() override;
    std::shared_ptr<IPacketConnection> CreatePacketTransport() override;
    int InitAndStartFrame(std::shared_ptr<IStreamCarrierSocketCb>& socketCb, const StreamCarrierInitCommonParam& common,
                          const StreamCarrierInitFrameParam& frame) override;
    int InitAndStartPacket(std::shared_ptr<IStreamCarrierSocketCb>& socketCb,
                           const StreamCarrierInitCommonParam& common) override;
    void ExitAllThread() override;
    void UnInit() override;
    int ReInit(const StreamCarrierReInitParam& param) override;
    void SetMpNetworkInterface(const std::vector<MediaNicParam>& nics) override;
    void QuickSendHeartBeat() override;
    void SetRemoteAddress(const StreamCarrierAddress& address) override;
    void setJvm(void* jvm) override;

    // IStreamCarrierInner
    bool SendProtectedData(const uint8_t* data, uint32_t length, const QueltoPacketInfo* info) override;
    bool SendRawData(const TransportSockType& kind, const uint8_t* data, uint32_t length) override;
    void AddMeasurementLocalStream(const TransportStreamType& kind, const uint32_t& ssrc,
                                   const int64_t& value) override;
    void DeleteMeasurementLocalStream(const uint32_t& ssrc) override;
    void AddMeasurementRemoteStream(const TransportStreamType& kind, const uint32_t& ssrc) override;
    void DeleteMeasurementRemoteStream(const uint32_t& ssrc) override;
    void ParseMeasurementSmpInfo(uint32_t ssrc) override;
    void ParseMeasurementSmpInfo(uint32_t ssrc, const uint8_t* data, uint32_t length) override;
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                 const std::vector<ETPMeanDelay>& remote) override;
    void GetSocketDownStatistics(TransportSocketDownStatistics& statistics) override;
    void GetSocketUpStatistics(TransportSocketUpStatistics& statistics) override;
    void TriggerStatistics() override;
    void PrintNetQosInfo(uint32_t ssrc) override;
    TransportStreamType GetMediaType(const uint32_t& ssrc) override;

    // CloudGameServerCallback
    bool ParseHeartBeatPacket(const uint8_t* packet, uint32_t& length) override;
    void ResponseHeartBeat(const uint8_t* packet, uint32_t length, bool versionOk) override;
    bool CheckingTheVersionNumber(const uint8_t* packet, uint32_t length) override;

    void WaitRecvThread() override;

    // The component's own operations, reached by the host through IStreamCarrier.
    void RegisterCb(IStreamCarrierEventCb& callback) override;
    void SetLogPath(const std::string& path) override;
    TransportEnvironment GetTransportEnvironment() override;
    std::shared_ptr<IStreamCarrierSocketCb> GetStreamCarrierSocketCb() override;
    // 0, or -1 without a frame connection or when its engine refused to start.
    int StartQuelto() override;
    bool CheckNeedRestart() override;
    // The quick heartbeat burst from its start, as after a (re)start.
    void RestartBurst();
    // 0, or -1 when the sockets could not be made again (the component then
    // stays stopped; the host may retry).
    int InnerRestart() override;
    void StopWatchTimerAndSocketRecv() override;
    void SetSocketUnsendDataLen();
    void RecvAudioVideoPacketAsHeartbeat();

    // Called by CreateStreamCarrier with the component's own allocation.
    void StoreWeakSelf(const std::shared_ptr<RtcTransportComponent>& self);

    // Overlay network glue.
    void StartQln();
    void InitQlnParams();
    void EndQln();
    static void QlnHaCallbackFunc(char** keys, char** values, int count);

    // Receive side: the packet sink and what it dispatches to.
    void ProcessPacket(const char* data, uint32_t length);
    void ProcessFrameData(uint8_t* data, const uint32_t& length);
    void ProcessPacketData(uint8_t* data, const uint32_t& length, uint64_t recvTimeMs);
    bool IsHeartbeatPkt(uint8_t* data, uint32_t length);
    // plain: the socket manager has already authenticated it.
    void ProcessHeartbeatPacket(uint8_t* data, const uint32_t& length, bool isHeartbeat, bool plain = false);
    // Refused datagrams of the receive path by reason.
    uint64_t Refused(RtcRefusalReason reason) const { return m_refusals.Total(reason); }
    bool ProcessMeasurementPacket(uint8_t* data, const uint32_t& length, uint32_t& mediaOffset);
    void SetRecvPktCount(uint32_t ssrc, uint8_t unused, bool isHeartbeat);
    void DeleteMediaStreamRecvPktCountInfoBySsrc(std::vector<RTCStreamPktInfo>& list, uint32_t ssrc);

    // Send side.
    uint32_t SendMeasurement(uint8_t* dst, uint32_t dstLength, const uint8_t* data, uint32_t length,
                             const uint8_t* rtp);

    // Watch timer.
    void StartWatch();
    void StopWatch();
    void TimerProc();

private:
    void Stop();
    void CheckCreateParam();
    void CheckInitFrameParam();
    void LogSsrcRanges(const TransportSsrcRanges& r);
    int InitCommon();
    void InitHeartbeat();
    int InitFrameTransport();
    int InitPacketTransport();
    int StartSocket();
    void StartHeartbeat();
    int CreateMediaSocket();
    int ApplySocketSetup();
    bool CheckAndStartThread();
    void CountInvalidMeasurement();
    std::shared_ptr<IStreamCarrierSocketCb> SocketCb() const;
    std::shared_ptr<RtcFrameConnection> FrameConn() const;
    std::shared_ptr<RtcPacketConnection> PacketConn() const;
    // The connection that sends and checks the heartbeats.
    std::shared_ptr<RtcConnectionBase> HeartbeatConn() const;
    // Only authenticated traffic of the peer proves it alive.
    void MarkPeerAlive();
    void RefuseDatagram(RtcRefusalReason reason, const char* text, uint64_t value);

    MediaSocketManager m_socketManager;
    RtcHeartbeat m_audioHeartbeat;
    RtcHeartbeat m_videoHeartbeat;
    IStreamCarrierEventCb* m_eventCb = nullptr;
    std::shared_ptr<IStreamCarrierSocketCb> m_socketCb;  // atomic access
    std::unique_ptr<MediaSocektReportStatus> m_reportStatus;
    std::shared_ptr<RtcCheckCallbackTimer> m_checkCallbackTimer;
    std::shared_ptr<IMediaMeasurement> m_measurement;  // atomic access
    std::shared_ptr<RtcFrameConnection> m_frameConnection;  // atomic access
    std::shared_ptr<RtcPacketConnection> m_packetConnection;  // atomic access
    std::shared_ptr<RtcTimer> m_watchTimer;
    std::mutex m_startLock;
    TransportRWLock m_statisticsLock;

    StreamCarrierCreateParam m_createParam;
    StreamCarrierInitCommonParam m_commonParam;
    StreamCarrierInitFrameParam m_frameParam;
    std::atomic<uint32_t> m_relayMode{TRANSPORT_RELAY_MODE_FRAME};

    bool m_qlnStarted = false;
    // This component's holds on the SRTP library and the timer manager, so that
    // a repeated UnInit or start releases nothing it does not hold.
    bool m_srtpHeld = false;
    bool m_timerMgrHeld = false;
    std::atomic<bool> m_restarting{false};
    std::atomic<bool> m_threadsExited{false};
    // The watch timer's state, also reset by InnerRestart and ReInit on the
    // host's thread.
    std::atomic<bool> m_bothHeartbeatsAnswered{false};
    std::atomic<bool> m_versionReported{false};

    std::atomic<int64_t> m_lastRecvTime{0};
    uint32_t m_noPacketCount = 0;
    std::atomic<uint32_t> m_burstCount{1};
    // Held while the watch timer checks and steps the two above, and while a
    // restart resets them.
    std::mutex m_watchStateMutex;
    std::atomic<int64_t> m_lastStartTime{0};
    uint64_t m_recvCount = 0;
    uint32_t m_invalidMediaCount = 0;
    uint32_t m_invalidMeasurementCount = 1;
    std::atomic<uint32_t> m_restartCount{0};
    std::atomic<int64_t> m_lastRestartTime{0};
    int64_t m_lastRecvLogTime = 0;
    std::atomic<int64_t> m_lastStatisticsLogTime{0};

    // Video and command ranges as the sockets were made with.
    std::atomic<uint32_t> m_videoRecvSsrcBegin{0};
    std::atomic<uint32_t> m_videoRecvSsrcEnd{0};
    std::atomic<uint32_t> m_videoSendSsrcBegin{0};
    std::atomic<uint32_t> m_videoSendSsrcEnd{0};
    std::atomic<uint32_t> m_cmdRecvSsrcBegin{0};
    std::atomic<uint32_t> m_cmdSendSsrcBegin{0};

    RefusalCounter<RTC_REFUSE_REASONS> m_refusals;
    uint32_t m_replayRun = 0;  // replays since the last accepted datagram; receive thread
    std::atomic<bool> m_replayReported{false};

    MediaStreamPktCountInfo m_pktCountInfo;
    uint64_t m_otherVideoPackets = 0;
    uint64_t m_mainVideoPackets = 0;
    uint64_t m_audioPackets = 0;
    uint64_t m_cmdPackets = 0;
    uint64_t m_heartbeatPackets = 0;

    TransportSocketUpStatistics m_upStatistics;
    TransportSocketDownStatistics m_downStatistics;

    std::weak_ptr<RtcTransportComponent> m_weakSelf;

    friend class RtcTransportComponentAccess;
};

}  // namespace streamCarrier

#endif
