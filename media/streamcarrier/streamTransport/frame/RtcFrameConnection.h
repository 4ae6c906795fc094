// The connection object of frame mode. It owns the Quelto connection, which
// does the real work, and adds the restart guard on stream creation, the
// audio and video heartbeats, the SRTP sessions of its base, the two callback
// objects it hands the Quelto connection, the merge of the socket counters
// into the connection statistics, and the re-creation of the Quelto side.
#ifndef RTC_FRAME_CONNECTION_H
#define RTC_FRAME_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IConnectionCommonInner.h"
#include "IFrameConnection.h"
#include "IStreamCarrier.h"
#include "StreamCarrierConnection.h"
#include "common/RefusalCounter.h"
#include "common/RtcConnectionBase.h"
#include "queltoAdapter/QueltoConnection.h"

class RtcCheckCallbackTimer;

namespace streamCarrier {

class LogCallback;
class TransportConnCallback;

// Stream creation refused: an adaptive (SRTP) audio send stream asked for an
// SSRC the connection's heartbeats send under.
constexpr int RTC_STREAM_SSRC_OF_HEARTBEAT = -30;
// A re-initialisation refused: it keeps the local key and puts a heartbeat
// on an SSRC adaptive audio numbered under that key.
constexpr int RTC_HEARTBEAT_SSRC_OF_ADAPTIVE = -31;
// A re-initialisation refused: it gives back a key this connection left so
// many keys ago that the lines under it were dropped; numbered from 0 again
// they would spend indexes twice under that key.
constexpr int RTC_KEY_LINES_FORGOTTEN = -32;

class RtcFrameConnection : public RtcConnectionBase, public IFrameConnection, public IConnectionCommonInner {
public:
    // Heartbeat lengths ParseHeartBeatPacket takes.
    static constexpr unsigned kMinHeartbeat = 12;
    static constexpr unsigned kMaxHeartbeat = 2000;

    RtcFrameConnection(IStreamCarrierInner& inner, const ExtLogInfo& info);
    ~RtcFrameConnection() override;

    // IConnectionCommonInner
    void UnInit() override;
    void SetEnableSrtp(bool enable) override;
    void SetLocalCryptoEnypty(const TransportCrypto& crypto) override;
    void SetRemoteCryptoEnypty(const TransportCrypto& crypto) override;
    // 0 sent; -1 when it could not be built, protected or sent.
    int SendEmptyPacket(const TransportStreamType& type, bool needVersion) override;
    // The answer of a service to a peer heartbeat: echoes its send time.
    int AnswerHeartbeat(const TransportStreamType& type, bool needVersion, uint32_t echoTime);
    // IFrameConnection
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                 const std::vector<ETPMeanDelay>& remote) override;
    // IConnectionCommonInner
    void SetSocketUnsendDataLen(int& length) override;
    int GetSocketUnsendDataLen() override;
    // IFrameConnection
    void RegisterConnectionEventCallback(std::shared_ptr<IStreamCarrierConnectionEventCallback>& callback) override;
    int UpdateAllStream(TransportUpdateType type, TransportUpdateMsg& msg) override;
    std::shared_ptr<IStreamCarrierVideoUpStream> CreateVideoUpStream(
        const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierVideoUpStreamCallback> callback,
        const TransportVideoUpParam& videoParam) override;
    std::shared_ptr<IStreamCarrierVideoDownStream> CreateVideoDownStream(
        const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierVideoDownStreamCallback> callback,
        const TransportVideoDownParam& videoParam) override;
    void DeleteVideoStream(unsigned ssrc) override;
    std::shared_ptr<IStreamCarrierAudioUpStream> CreateAudioUpStream(
        const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierAudioUpStreamCallback> callback,
        AudioParameters& audioParam) override;
    std::shared_ptr<IStreamCarrierAudioDownStream> CreateAudioDownStream(
        const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierAudioDownStreamCallback> callback,
        AudioParameters& audioParam) override;
    void DeleteAudioStream(unsigned ssrc) override;
    std::shared_ptr<IStreamCarrierCmdUpStream> CreateCmdUpStream(
        const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierCmdUpStreamCallback> callback,
        const TransportCmdUpParam& cmdParam) override;
    std::shared_ptr<IStreamCarrierCmdDownStream> CreateCmdDownStream(
        const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierCmdDownStreamCallback> callback) override;
    void DeleteCmdStream(unsigned ssrc) override;
    int GetUpStatistics(TransportSendConnectionStatistics& stats) override;
    int GetDownStatistics(TransportRecvConnectionStatistics& stats) override;
    void EnableStreamSync(bool enable, int playDelay) override;
    bool IsStreamSyncEnable() override;
    void SetStreamSyncAudioInfo(unsigned long long streamUid, unsigned ssrc) override;
    void SetStreamSyncVideoInfo(unsigned long long streamUid, unsigned ssrc) override;

    // Component side. 0, or -1 when SRTP is on and its sessions cannot be made.
    int Init(StreamCarrierInitCommonParam& common);
    // 0, or -1 when the Quelto connection is missing or refused its start.
    int Start(StreamCarrierInitFrameParam& frame);
    // Start's result; after a failure stream creation stays refused.
    // RTC_HEARTBEAT_SSRC_OF_ADAPTIVE (nothing changed, one line logged) for
    // what CheckReInit refuses.
    int ReCreate(StreamCarrierInitCommonParam& common, StreamCarrierInitFrameParam& frame);
    void ExitProcThread();
    void SetScene(TransportScene scene);
    void SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer);
    // accepted (optional): whether the engine's protection took the packet.
    int OnRecvPacket(unsigned char* data, unsigned length, const unsigned char* extra, unsigned extraLength,
                     bool* accepted = nullptr);
    // Unprotects in place (length shrinks); false for a bad length or packet.
    bool ParseHeartBeatPacket(const unsigned char* data, unsigned& length);
    // 0 audio heartbeat, 1 video heartbeat, 4 neither.
    TransportStreamType GetStreamTypeFromHeartbeatPacket(const unsigned char* data, unsigned length);
    bool GetVersionNumberFromHeartbeatPacket(const unsigned char* data, unsigned length, std::string& version);
    void NotifyConnectionRemainBitrate(unsigned remainBitrate);
    void SetQueltoBitrateInfo(QueltoBitrateInfo* info);
    unsigned GetAllStreamBitrate();
    void PrintNetQosInfo(unsigned ssrc);

    // 0, or RTC_STREAM_SSRC_OF_HEARTBEAT for an adaptive audio send stream
    // on a heartbeat SSRC.
    int CheckAdaptiveAudioSsrc(uint32_t ssrc, uint32_t transportMode) const;
    // 0, or RTC_HEARTBEAT_SSRC_OF_ADAPTIVE when common keeps the local key
    // and names a heartbeat SSRC adaptive packets numbered under it; ssrc
    // then gets that SSRC. Logs nothing.
    int CheckReInit(const StreamCarrierInitCommonParam& common, uint32_t& ssrc) const;
    // The Quelto connection now (may be empty).
    std::shared_ptr<QueltoConnection> GetQueltoConnection();
    std::shared_ptr<TransportConnCallback> GetConnCallback();
    bool IsRestarting() const { return m_restarting.load(); }
    bool IsInitialised() const { return m_initialised.load(); }
    IStreamCarrierInner& Component() { return Inner(); }
    // In the names of this connection's capture files ("conn<n>"), the same
    // across re-creations.
    const std::string& CaptureLabel() const { return m_captureLabel; }

private:
    // Where a new adaptive send stream under ssrc starts numbering: after
    // the highest number spent there under the key and modes, or -1.
    int32_t AdaptiveFirstSequence(uint32_t ssrc) const;

    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_restarting{false};
    // A ReCreate and an UnInit on two threads take turns; after UnInit a
    // ReCreate makes nothing again (until Init).
    std::mutex m_lifeMutex;
    bool m_unInited = false;  // under m_lifeMutex
    // An UnInit asked from a host callback on the engine's own thread: that
    // thread cannot be joined there, so the engine only stops and the
    // teardown is left to the next UnInit, Init, or a ReInit in progress.
    std::atomic<bool> m_unInitAsked{false};
    // Tears the engine connection down (not on its own thread).
    void UnInitLocked();
    RefusalCounter<4> m_heartbeatRefusals;  // by RtcHeartbeatVerdict
    TransportSsrcRanges m_ssrcRanges;
    const std::string m_captureLabel;
    std::shared_ptr<LogCallback> m_logCallback;
    std::shared_ptr<TransportConnCallback> m_connCallback;
    std::shared_ptr<IStreamCarrierConnectionEventCallback> m_eventCallback;
    mutable std::mutex m_connMutex;  // guards the pointer, not the object
    std::shared_ptr<QueltoConnection> m_queltoConnection;
    // SRTP sessions could not be made while SRTP is on: nothing goes in clear.
    std::atomic<bool> m_srtpFailed{false};
};

}  // namespace streamCarrier

#endif
