// The frame-mode video stream of both directions: the send path (timestamps,
// padding and metadata blocks, picture order from the frame analysis or the
// host's timestamps, pacing advice, engine hand-over), and the receive path
// (a copy queue filled on the engine's thread, drained by the stream's own
// event thread into the host's callback), with the key-frame requests of both.
#ifndef QUELTO_VIDEO_STREAM_H
#define QUELTO_VIDEO_STREAM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FrameAnalysis.h"
#include "StreamCarrierVideoStream.h"
#include "queltoAdapter/QueltoPacingStatus.h"
#include "queltoAdapter/QueltoStreamBase.h"
#include "queltoAdapter/QueltoVideoStats.h"
#include "queltoAdapter/RtcCmdProtocol.h"

namespace streamCarrier {

// Milliseconds since the process-wide video origin (monotonic, fixed by the
// first call of either function below).
uint32_t GetVideoTimestamp();
// The origin itself, in MillisecondTimestamp() milliseconds.
int64_t GetQueltoStartTimestamp();
extern std::atomic<int64_t> QUELTO_START_TIMESTAMP;

// Picture order from the host's own timestamps when the frame analysis is off.
class RefTSToPoc {
public:
    // Newest entries kept; an older reference fails like an unknown one.
    static constexpr size_t kMaxEntries = 2000;
    int32_t Convert(int32_t layerId, uint32_t timeStamp, uint32_t refTimeStamp, uint32_t& poc, uint32_t& refPoc);

private:
    void Insert(uint32_t timeStamp, uint32_t poc);
    std::unordered_map<uint32_t, uint32_t> m_map;
    std::vector<uint32_t> m_order;  // ring of inserted timestamps, oldest at m_orderHead
    size_t m_orderHead = 0;
    uint32_t m_poc = 0;
};

class QueltoVideoStream : public QueltoStreamBase,
                          public IStreamCarrierVideoUpStream,
                          public IStreamCarrierVideoDownStream {
public:
    static constexpr uint32_t kMaxHostPadding = 200;
    static constexpr uint32_t kDropModeQueue = 30;
    static constexpr int64_t kFirSpacingMs = 2000;

    QueltoVideoStream(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection dir, TransportVideoStreamType type,
                      int64_t streamUid, bool enableFrameAnalysis,
                      std::shared_ptr<IStreamCarrierVideoUpStreamCallback> up,
                      std::shared_ptr<IStreamCarrierVideoDownStreamCallback> down, const ExtLogInfo& log,
                      RtcCmdProtocol& protocol, TransportScene scene);
    ~QueltoVideoStream() override;
    QueltoVideoStream(const QueltoVideoStream&) = delete;
    QueltoVideoStream& operator=(const QueltoVideoStream&) = delete;

    // IStreamCarrierVideoUpStream
    int32_t SendVideoFrame(const TransportVideoFrameInfo& frame, bool& needDropFrame) override;
    int32_t GetUpStatistics(TransportVideoUpStreamStatistics& statistics, bool reserved) override;
    // IStreamCarrierVideoDownStream
    int32_t GetDownStatistics(TransportVideoDownStreamStatistics& statistics, bool reserved) override;
    int32_t RequestVideoFir() override;
    int32_t SetJbDelayParams(const TransportJbDelayParams& params) override;
    int32_t SetUpStreamHighExtAttribute(TransportStreamHighAttributeType type,
                                        const TransportStreamHighAttribute& attribute) override;
    int32_t SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType type,
                                          const TransportStreamHighAttribute& attribute) override;
    int32_t SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate) override;
    int32_t SetPriority(uint32_t priority) override;

    // QueltoStreamBase
    void UnInit() override;
    void PeerBitrateReport(uint32_t ssrc, uint32_t bitrate) override;
    void ExitStreamThread() override;
    void GetStreamBitrate(uint32_t& notified, uint32_t& stream) override;
    int32_t CreateUpStream() override;
    int32_t CreateDownStream() override;
    void SetStreamUpParam(const TransportStreamUpParam& param) override;

    void SetVideoDownParam(const TransportVideoDownParam& param);
    TransportVideoStreamType GetVideoStreamType() const { return m_videoStreamType; }

    // Notices from the engine and the peer.
    void NotifyIdrRequest();
    // A key-frame request after a refused frame, at most one a second.
    void RequestKeyAfterRefusal();
    void NotifyEncBitrate(uint32_t encBitrate, uint32_t streamBitrate);
    void NotifyDataCached(uint32_t bytes);
    void NotifyRemoteUserBitrate(uint64_t userId, uint32_t ssrc, uint32_t bitrate);

    // From the connection's down thread.
    void SetStreamSyncParams();
    void NotifyVideoList();

    // Engine-thread halves of the receive callbacks.
    int32_t PushVideoList(const uint8_t* data, uint32_t len, const QueltoVideoDataInfo* info);
    void OnFramePacket(QueltoStreamPacketInfo* packet, QueltoStreamAction* action);
    uint32_t QueuedFrames() const { return m_frameCount.load(); }
    bool InDropMode() const { return m_dropMode.load(); }

    static bool IsBigSn(uint16_t last, uint16_t sn);
    static TransportVideoFrameType ConvertTempIdToFrameType(uint32_t frameType, uint8_t temporalId);
    static uint8_t ConvertLayerIdToTempId(uint8_t layer);
    static uint32_t ConvertToQueltoFrameType(TransportVideoFrameType type);
    static uint32_t GetMetadataBuffSize(const TransportVideoFrameInfo& frame);
    int32_t ParsePaddingStreamUid(const uint8_t* block, uint32_t len, uint64_t& uid);

private:
    struct FrameEntry {
        std::vector<uint8_t> data;
        std::vector<uint8_t> padding;
        QueltoVideoDataInfo info;
    };

    uint32_t NextMediaTimestamp(uint32_t hostTs);
    uint32_t BuildMetadata(const TransportVideoFrameInfo& frame, uint8_t* out, uint32_t room);
    bool CheckBuildPadding(const TransportVideoFrameInfo& frame);
    uint32_t BuildPadding(const TransportVideoFrameInfo& frame, uint8_t* out, uint32_t capacity);
    int32_t ParsePocInfo(TransportVideoFrameInfo& frame, QueltoVideoDataInfo& info);

    void StartEventThread();
    void StopEventThread();
    void EventProThread();
    void WakeEventThread();
    // true when a frame went to the host.
    bool PullVideoList();
    int32_t NotifyVideoFrameOut(FrameEntry& entry);
    int32_t ParsePadding(TransportVideoFrameInfo& record, uint8_t* block, uint32_t len);
    int32_t ParseMetadata(uint8_t* block, uint32_t len);
    void CheckRequestFir();
    int32_t NotifyFramePktEvent(QueltoStreamPacketInfo* packet);
    void ZeroStreamChangeProcess(QueltoStreamPacketInfo* packet, QueltoStreamAction* action);
    void DeleteVideoList();

    // send side
    std::shared_ptr<IStreamCarrierVideoUpStreamCallback> m_upCallback;
    bool m_enableFrameAnalysis;
    TransportVideoStreamType m_videoStreamType;
    int64_t m_videoStreamUid;
    RtcCmdProtocol& m_protocol;
    std::shared_ptr<FrameAnalysis> m_frameAnalysis;
    RefTSToPoc m_refTsToPoc;
    QueltoPacingStatus m_pacingStatus;
    QueltoVideoStats m_stats;
    uint64_t m_lastTimeStamp = 0;
    bool m_haveTimeStamp = false;
    int64_t m_lastKeyInfoMs = 0;
    // After an analysis refusal: when the encoder was last asked for a key
    // frame (spaced a second apart), and whether the stream's frames are
    // refused until its next key frame (a stream the analysis cannot follow).
    int64_t m_lastAnalysisIdrMs = 0;
    bool m_haveAnalysisIdr = false;
    bool m_unsupportedUntilKey = false;
    bool m_unsupportedLogged = false;
    // One line per cause of refusal and second: the first of each second, with
    // the number refused since the last line.
    int64_t m_refusalLogMs[4] = {0, 0, 0, 0};
    uint32_t m_refusedSinceLog[4] = {0, 0, 0, 0};
    bool m_refusalLogged[4] = {false, false, false, false};
    void LogRefusal(uint32_t cause, int32_t code, const TransportVideoFrameInfo& frame);
    std::atomic<uint32_t> m_notifiedBitrate{0};
    std::atomic<uint32_t> m_encBitrate{0};
    std::atomic<uint32_t> m_peerBitrate{0};
    std::atomic<uint32_t> m_streamBitrate{0};
    std::atomic<uint32_t> m_dataCached{0};
    // Frame and metadata block together, kept between frames: the block is
    // never written behind the host's bytes.
    std::vector<uint8_t> m_sendBuffer;
    // Entry nodes reused frame after frame (spliced between the two lists).
    std::list<QueltoCmdTlv> m_padUsed;
    std::list<QueltoCmdTlv> m_padSpare;
    std::list<QueltoCmdTlv> m_metaList;

    // receive side
    std::shared_ptr<IStreamCarrierVideoDownStreamCallback> m_downCallback;
    std::recursive_mutex m_listMutex;
    std::list<FrameEntry> m_frameList;
    std::atomic<uint32_t> m_frameCount{0};
    std::atomic<bool> m_dropMode{false};
    std::thread m_eventThread;
    std::atomic<bool> m_running{false};
    std::mutex m_eventMutex;
    std::condition_variable m_eventCond;
    bool m_wake = false;  // under m_eventMutex
    // Monotonic ms: these only measure stalls and space the requests.
    std::atomic<int64_t> m_lastFrameOutMs{0};
    std::atomic<int64_t> m_lastPacketMs{0};
    int64_t m_lastDropFirMs = 0;
    int64_t m_lastSyncLogMs = 0;
    bool m_firstPacketSeen = false;
    bool m_firstFrameSeen = false;
    uint32_t m_lastCodec = 0;
    uint64_t m_lastStreamUid = 0;
    uint8_t m_lastIsImage = 0;
    std::list<QueltoCmdTlv> m_paddingTlvs;
    std::list<QueltoCmdTlv> m_metadataTlvs;
    bool m_zeroStreamSwitch = false;
    uint64_t m_curStreamUid = 0;
    uint16_t m_lastSn = 0;
    uint16_t m_beginSn = 0;
    uint64_t m_lastTs = 0;
    TransportVideoStreamType m_downVideoStreamType = TRANSPORT_VIDEO_STREAM_MAIN;
    std::mutex m_syncMutex;
    QueltoStreamSyncParam m_syncParam{0.0f, 1500};
    bool m_syncPending = false;
};

// Registered with the engine; each finds its stream by id and keeps it alive for the call.
void OnVideoFir(uint32_t streamId);
void OnEncBitrate(uint32_t streamId, uint32_t encBitrate, uint32_t streamBitrate);
void OnPQBufferSize(uint32_t streamId, uint64_t bytes);
int32_t OnVideoFrameOut(uint32_t streamId, const uint8_t* data, uint32_t len, const QueltoVideoDataInfo* info);
void OnVideoFramePktCallback(uint32_t streamId, QueltoStreamPacketInfo* packet, QueltoStreamAction* action);

}  // namespace streamCarrier

#endif
