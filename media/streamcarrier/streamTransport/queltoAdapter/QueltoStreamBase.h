// Base of every frame-mode stream: identity, the engine's two handles under a
// reader/writer lock, and the adaptors through which a stream calls the engine
// and which turn the engine's answers into the carrier's codes (0, -1, -10).
#ifndef QUELTO_STREAM_BASE_H
#define QUELTO_STREAM_BASE_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "StreamCarrierDefine.h"
#include "StreamCarrierStreamParam.h"
#include "common/TransportLog.h"
#include "quelto_api.h"
#include "utils/TransportRWLock.h"

class IFrameConnection;
class RtcCheckCallbackTimer;

namespace streamCarrier {

class QueltoStatsBase;

enum QueltoStreamDirection : uint32_t {
    QUELTO_STREAM_DIRECTION_UP = 1,
    QUELTO_STREAM_DIRECTION_DOWN = 2,
};

// Three 32-bit values: maximum, mean, minimum send-side offset.
struct TransportStreamSendSynDelay {
    uint32_t maxDelay = 0;
    uint32_t meanDelay = 0;
    uint32_t minDelay = 0;
};

// policy 3 stays 3, every other policy becomes 0; the other fields of out are
// left as the caller set them. Sent with stream parameter key 4.
void ConvertJitterBufferPolicy(TransportJbDelayParams& in, QueltoJitterBufferParams& out);

class QueltoStreamBase : public TransportExtLog {
public:
    QueltoStreamBase(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection dir, QueltoStreamType type,
                     const ExtLogInfo& log, TransportScene scene);
    virtual ~QueltoStreamBase();

    virtual void UnInit() = 0;
    virtual void PeerBitrateReport(uint32_t ssrc, uint32_t bitrate) = 0;
    virtual void ExitStreamThread() {}
    virtual void GetStreamBitrate(uint32_t& notified, uint32_t& stream) = 0;
    virtual int32_t CreateUpStream() = 0;
    virtual int32_t CreateDownStream() = 0;

    // Stores both ids, then creates the engine stream of the direction.
    int32_t Init(int32_t connId, int32_t streamId);

    int32_t GetStreamId() const { return m_streamId; }
    int32_t GetConnId() const { return m_connId; }
    uint32_t GetSSRC() const { return m_ssrc; }
    QueltoStreamType GetStreamType() const { return m_streamType; }
    QueltoStreamDirection GetStreamDirection() const { return m_direction; }
    bool IsZidiriMode() const { return m_zidiriMode == 1; }
    static int64_t GetWallTimestamp();

    void SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer);
    void SetFrameConnection(IFrameConnection* connection);
    // How the frame connection takes a send stream's bitrate range to the
    // peer (ssrc, min, max): its result, or -1 when not sent.
    using BitrateNotifier = std::function<int32_t(uint32_t, uint32_t, uint32_t)>;
    void SetBitrateNotifier(BitrateNotifier notifier);
    // The frame connection's result, or 0 without a frame connection.
    int32_t NotifyInternalBitrate(uint32_t minBitrate, uint32_t maxBitrate);
    void GetStreamMinMaxBitrate(uint32_t& min, uint32_t& max);
    virtual void SetStreamUpParam(const TransportStreamUpParam& param);
    void SetDownParam(const TransportStreamDownParam& param);

    // Both handles set (or a ZidIRI-mode audio stream).
    bool IsValid();
    // Connection handle set, stream handle not yet (or a ZidIRI-mode audio stream).
    bool IsInitValid();

    // func and line name the caller in log lines only.
    int32_t QueltoStreamCreateAdaptor(const char* func, int32_t line, int32_t userId, QueltoStreamAttrParams* attr);
    int32_t QueltoStreamDeleteAdaptor(const char* func, int32_t line);
    int32_t QueltoStreamSetParamsAdaptor(const char* func, int32_t line, uint32_t key, const void* value);
    int32_t QueltoStreamRequestVideoFirAdaptor();
    int32_t QueltoStreamRegEventsCallbackAdaptor(const char* func, int32_t line, const QueltoStreamEvents* events);
    int32_t QueltoStreamRegDataOutCallbackAdaptor(const char* func, int32_t line,
                                                  const QueltoStreamDataOutCallback* callbacks);
    int32_t QueltoStreamInputVideoDataAdaptor(uint8_t* data, uint32_t len, const QueltoVideoDataInfo* info);
    int32_t QueltoStreamInputAudioDataAdaptor(uint8_t* data, uint32_t len, const QueltoAudioDataInfo* info);
    int32_t QueltoStreamGetAudioDataAdaptor(uint8_t* data, uint32_t* len, const QueltoAudioOutParams* params,
                                            QueltoAudioDataInfo* info);
    // -10 when the engine has too much real-time data waiting.
    int32_t QueltoStreamInputRealTimeDataAdaptor(uint8_t* data, uint32_t len, const QueltoRealTimeDataInfo* info);
    int32_t QueltoStreamGetSendStatsAdaptor(const char* func, int32_t line, QueltoStreamSendStats* stats);
    int32_t QueltoStreamGetRecvStatsAdaptor(const char* func, int32_t line, QueltoStreamRecvStats* stats);
    int32_t QueltoConnGetStatisticsAdaptor(const char* func, int32_t line, QueltoConnStatistic* stats);
    void QueltoConnProcessAdaptor(const char* func, int32_t line, uint32_t mask, uint32_t* out);

    void UpdateStreamSendStats();
    void UpdateStreamRecvStats();
    void GetStreamSendStats(QueltoStreamSendStats* stats);
    void GetStreamRecvStats(QueltoStreamRecvStats* stats);
    void SetConnStats(QueltoConnStatistic* stats);
    void GetConnStats(QueltoConnStatistic* stats);
    void UpdateStreamSyncDelay();
    void UpdateSendStreamSyncDelay();
    void GetStreamSyncDelay(TransportStreanSynDleay& delay);

    // At most three notices wait; a fourth discards the earlier three.
    void UpdateNotifyBitrateEvent(uint32_t bitrate);
    std::list<uint32_t> GetNotifyBitrateEvents();

protected:
    uint32_t m_ssrc;
    int32_t m_streamId = -1;
    std::atomic<uint64_t> m_streamUid{0};
    QueltoStreamDirection m_direction;
    QueltoStreamType m_streamType;
    TransportScene m_scene;
    std::shared_ptr<RtcCheckCallbackTimer> m_checkTimer;
    TransportJbDelayParams m_jbDelay;
    uint32_t m_minBitrate = 0;
    uint32_t m_maxBitrate = 0;
    std::mutex m_notifyMutex;
    std::list<uint32_t> m_notifyBitrates;
    IFrameConnection* m_frameConnection = nullptr;
    std::mutex m_notifierMutex;
    BitrateNotifier m_bitrateNotifier;
    TransportStreamUpParam m_upParam;
    TransportRWLock m_statsLock;
    TransportStreanSynDleay m_recvSyncDelay;
    TransportStreamSendSynDelay m_sendSyncDelay;
    QueltoConnStatistic m_connStats;
    uint32_t m_zidiriMode = 0;
    QueltoStatsBase* m_statsObject = nullptr;  // embedded in the derived class
    TransportRWLock m_handleLock;
    QueltoConnHandle* m_queltoConn;               // the connection owns it
    QueltoStreamHandle* m_queltoStream = nullptr;  // created and deleted here
    uint32_t m_priority = 0;
    int32_t m_connId = -1;
};

}  // namespace streamCarrier

#endif
