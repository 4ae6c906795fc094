// The media connection: one tarn connection with one peer over one QUIC
// connection. It owns its streams, the RTCP builder and parser, the packet
// pools, the send queue, the bandwidth distribution, the QUIC adapter and
// the statistics; the caller's threads drive it.
//
// Locks, outermost first (see connection/lock_order.h):
//   1 m_processMutex: the connection part of a processing turn;
//   2 the QUIC adapter's recursive lock, around every call into the glue
//     (the glue's callbacks into the connection take the connection lock);
//   3 m_connLock (reader-writer): exclusive while the set of streams changes
//     and while the payload room is dispatched, shared to read the table;
//   4 the stream-map lock.
// Nothing takes the process mutex while it holds the adapter's or the
// connection lock, and nothing enters the adapter while it holds the
// connection lock: settings that reach both call the adapter first.
#ifndef TARN_CONNECTION_TARN_CONNECTION_H
#define TARN_CONNECTION_TARN_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <unordered_map>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "connection/connection_callbacks.h"
#include "connection/lock_order.h"
#include "pacing/bw_distribution.h"
#include "pacing/pacing_types.h"
#include "pacing/priority_queue.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "quelto_api.h"
#include "quicglue/foundation_adapter.h"
#include "rtcp/rtcp_defines.h"
#include "stream/tarn_stream.h"

namespace tarn {

constexpr uint32_t kPoolBuffersPerStream = 100000;
// Real-time data waits in the retransmission store; beyond this it is refused.
constexpr uint32_t kRtdStoreLimit = 20971519;
#if defined(TARN_BUILD_CARRIER)
constexpr uint32_t kMaxStreamKey = 11;
constexpr int32_t kRtdRefused = -2;  // the stream carrier reports it as a send limit
#else
constexpr uint32_t kMaxStreamKey = 10;
constexpr int32_t kRtdRefused = -1;
#endif

class RtcpSender;
class RtcpReceiver;
class RtcpPacketInfo;
class SimpleIOStatistics;
class InnerStats;
class StreamBuffer;

// Version texts of the two builds.
const char* QueltoVersionText();

// Makes the QUIC adapter of a new connection. The library uses the real one;
// tests put a factory of their own in (null restores the real one).
using FoundationAdapterFactory = FoundationAdapter* (*)(uint32_t connectionId, const QueltoInitParams& params,
                                                        uint32_t logLevel);
void SetFoundationAdapterFactory(FoundationAdapterFactory factory);

#if defined(TARN_BUILD_CARRIER)
// The stream carrier's RTP dumps, which the connection starts at creation
// ("audio_send", "video_send", "audio_recv", "video_recv"), writes every RTP
// and RTCP datagram it sends or receives to (by the kind of its stream:
// audio, or video for every other kind, for RTCP that names no audio stream
// and for packets of no stream),
// and stops at destruction. The carrier's assembly installs its capture
// writer here; without hooks nothing is dumped. start also gets the id the
// connection was created with, so that captures of several connections can
// be told apart.
struct CarrierRtpDumpHooks {
    void* (*start)(const char* name, uint32_t connectionId) = nullptr;
    void (*stop)(void* dump) = nullptr;
    void (*write)(void* dump, const uint8_t* packet, uint32_t length, bool isRtcp) = nullptr;
};
void SetCarrierRtpDumpHooks(const CarrierRtpDumpHooks& hooks);
#endif

class BweChangedCallback {
public:
    virtual void OnReceivedTMMBRChanged(uint32_t bitrate) = 0;
    virtual ~BweChangedCallback() = default;
};

class TarnConnection {
public:
    // Installs the caller's log sink, threshold 3 and allocator for the whole
    // process, then builds the connection; null when that fails.
    static TarnConnection* Create(uint32_t connectionId, QueltoInitParams& params);

    virtual ~TarnConnection() = default;
    virtual int32_t SetLogLevel(QueltoLogLevel& level) = 0;
    virtual int32_t SetCcParams(QueltoCcParams& params) = 0;
    virtual int32_t SetEnableTS4OWD(uint8_t& enable) = 0;
    virtual int32_t SetScene(QueltoScenes scene) = 0;
    virtual int32_t PerceptToTargetrate(uint32_t& rate) = 0;
    virtual int32_t SetAckType(QueltoAckType type) = 0;
    virtual int32_t GetAckType(QueltoAckType& type) = 0;
    virtual int32_t SetMaxPacketSize(uint32_t& size) = 0;
    virtual int32_t SetMaxStreamsNum(uint32_t& num) = 0;
    virtual int32_t SetSendScheduling(QueltoSendScheduling& mode) = 0;
    virtual int32_t GetLogLevel(QueltoLogLevel& level) = 0;
    virtual int32_t GetCcParams(QueltoCcParams& params) = 0;
    virtual int32_t GetScene(QueltoScenes& scene) = 0;
    virtual int32_t GetMaxPacketSize(uint32_t& size) = 0;
    virtual int32_t GetFoundHeadLen(uint32_t& len) = 0;
    virtual int32_t GetMaxStreamsNum(uint32_t& num) = 0;
    virtual int32_t GetEnableTS4OWD(uint8_t& enable) = 0;
    virtual int32_t GetSendScheduling(QueltoSendScheduling& mode) = 0;
    virtual int32_t RecevPacket(QueltoPacketInfo& packet) = 0;
    // Received packets the protection took (see QueltoConnGetAcceptedPackets).
    virtual uint64_t AcceptedPackets() { return 0; }
    // See QueltoConnGetNextPacketNumber and QueltoConnSetStartPacketNumber.
    virtual uint64_t NextPacketNumber() { return 0; }
    virtual int32_t SetStartPacketNumber(uint64_t first)
    {
        (void)first;
        return -1;
    }
    virtual TarnStream* CreateStream(uint32_t userId, QueltoStreamAttrParams& attr) = 0;
    virtual int32_t DeleteStream(const QueltoStreamHandle* handle) = 0;
    virtual int32_t IsStreamExist(TarnStream* stream) = 0;
    virtual int32_t RegisterPacketOutputCallback(ConnectionOutputCallback* cb) = 0;
    virtual int32_t RegisterEventCallback(ConnectionEventEnabled& enabled, ConnectionNotifyCallback* cb) = 0;
    virtual int32_t ProcessInternalEvent(const QueltoStreamHandle* stream, uint32_t mask, uint32_t& idle) = 0;
    virtual int32_t SetAckSendMode(QueltoAckSendMode mode) = 0;
    virtual int32_t GetStatistics(QueltoConnStatistic& stats) = 0;
    virtual int32_t SetTmmbrMode(uint32_t mode) = 0;
    virtual int32_t InputVideoFrame(const QueltoStreamHandle* handle, const QueltoVideoDataInfo& info,
                                    TarnFrameInfo& frame) = 0;
    virtual int32_t InputAudioFrame(const QueltoStreamHandle* handle, const QueltoAudioDataInfo& info,
                                    TarnFrameInfo& frame) = 0;
    virtual int32_t InputRealTimeData(const QueltoStreamHandle* handle, const QueltoRealTimeDataInfo& info,
                                      TarnFrameInfo& frame) = 0;
    virtual int32_t RegisterEventCallback(const QueltoStreamHandle* handle, const QueltoStreamEvents& events) = 0;
    virtual int32_t GetSendStatistics(const QueltoStreamHandle* handle, QueltoStreamSendStats& stats) = 0;
    virtual int32_t GetReceiveStatistics(const QueltoStreamHandle* handle, QueltoStreamRecvStats& stats) = 0;
    virtual int32_t SetStreamParams(const QueltoStreamHandle* handle, uint32_t key, const void* value) = 0;
    virtual int32_t GetStreamParams(const QueltoStreamHandle* handle, uint32_t key, void* value) = 0;
    virtual int32_t RegDataOutCallback(const QueltoStreamHandle* handle, const QueltoStreamDataOutCallback& cb) = 0;
    virtual int32_t GetAudioData(const QueltoStreamHandle* handle, TarnFrameInfo& frame) = 0;
    virtual int32_t RequestVideoFir(const QueltoStreamHandle* handle) = 0;
    // The acknowledgement mode from the measured bitrates (kbps), at most every 501 ms.
    virtual void SetAckSendMode(uint64_t nowMs, uint32_t recvBitrate, uint32_t sendBitrate) = 0;
};

class TarnConnectionImpl : public TarnConnection,
                           public ConnectionProcessCallback,
                           public BweChangedCallback,
                           public DataReciver,
                           public DataSource,
                           public BWListener,
                           public QosListener,
                           public DistributionObserver {
public:
    TarnConnectionImpl(uint32_t connectionId, const QueltoInitParams& params);
    ~TarnConnectionImpl() override;
    TarnConnectionImpl(const TarnConnectionImpl&) = delete;
    TarnConnectionImpl& operator=(const TarnConnectionImpl&) = delete;

    // Whether construction finished (the QUIC connection included).
    bool IsBuilt() const { return m_built; }

    // ---- TarnConnection ----
    int32_t SetLogLevel(QueltoLogLevel& level) override;
    int32_t SetCcParams(QueltoCcParams& params) override;
    int32_t SetEnableTS4OWD(uint8_t& enable) override;
    int32_t SetScene(QueltoScenes scene) override;
    int32_t PerceptToTargetrate(uint32_t& rate) override;
    int32_t SetAckType(QueltoAckType type) override;
    int32_t GetAckType(QueltoAckType& type) override;
    int32_t SetMaxPacketSize(uint32_t& size) override;
    int32_t SetMaxStreamsNum(uint32_t& num) override;
    int32_t SetSendScheduling(QueltoSendScheduling& mode) override;
    int32_t GetLogLevel(QueltoLogLevel& level) override;
    int32_t GetCcParams(QueltoCcParams& params) override;
    int32_t GetScene(QueltoScenes& scene) override;
    int32_t GetMaxPacketSize(uint32_t& size) override;
    int32_t GetFoundHeadLen(uint32_t& len) override;
    int32_t GetMaxStreamsNum(uint32_t& num) override;
    int32_t GetEnableTS4OWD(uint8_t& enable) override;
    int32_t GetSendScheduling(QueltoSendScheduling& mode) override;
    int32_t RecevPacket(QueltoPacketInfo& packet) override;
    uint64_t AcceptedPackets() override;
    uint64_t NextPacketNumber() override;
    int32_t SetStartPacketNumber(uint64_t first) override;
    TarnStream* CreateStream(uint32_t userId, QueltoStreamAttrParams& attr) override;
    int32_t DeleteStream(const QueltoStreamHandle* handle) override;
    int32_t IsStreamExist(TarnStream* stream) override;
    int32_t RegisterPacketOutputCallback(ConnectionOutputCallback* cb) override;
    int32_t RegisterEventCallback(ConnectionEventEnabled& enabled, ConnectionNotifyCallback* cb) override;
    int32_t ProcessInternalEvent(const QueltoStreamHandle* stream, uint32_t mask, uint32_t& idle) override;
    int32_t SetAckSendMode(QueltoAckSendMode mode) override;
    int32_t GetStatistics(QueltoConnStatistic& stats) override;
    int32_t SetTmmbrMode(uint32_t mode) override;
    int32_t InputVideoFrame(const QueltoStreamHandle* handle, const QueltoVideoDataInfo& info,
                            TarnFrameInfo& frame) override;
    int32_t InputAudioFrame(const QueltoStreamHandle* handle, const QueltoAudioDataInfo& info,
                            TarnFrameInfo& frame) override;
    int32_t InputRealTimeData(const QueltoStreamHandle* handle, const QueltoRealTimeDataInfo& info,
                              TarnFrameInfo& frame) override;
    int32_t RegisterEventCallback(const QueltoStreamHandle* handle, const QueltoStreamEvents& events) override;
    int32_t GetSendStatistics(const QueltoStreamHandle* handle, QueltoStreamSendStats& stats) override;
    int32_t GetReceiveStatistics(const QueltoStreamHandle* handle, QueltoStreamRecvStats& stats) override;
    int32_t SetStreamParams(const QueltoStreamHandle* handle, uint32_t key, const void* value) override;
    int32_t GetStreamParams(const QueltoStreamHandle* handle, uint32_t key, void* value) override;
    int32_t RegDataOutCallback(const QueltoStreamHandle* handle, const QueltoStreamDataOutCallback& cb) override;
    int32_t GetAudioData(const QueltoStreamHandle* handle, TarnFrameInfo& frame) override;
    int32_t RequestVideoFir(const QueltoStreamHandle* handle) override;

    void SetAckSendMode(uint64_t nowMs, uint32_t recvBitrate, uint32_t sendBitrate) override;

    // The monotonic clock (ms) of every timer and stamp of the connection and
    // its RTCP builder; tests put a clock of their own in before the first
    // turn, which also restarts the report timers on it.
    using NowMsFunc = uint64_t (*)();
    void SetNowFunction(NowMsFunc now);
    // One run of the QUIC side (the datagram and stream flags first).
    void SetAndProcess(uint32_t& idle, bool immediate);
    void TrySendRtcpPacket(uint64_t nowMs);
    QueltoAckSendMode GetAckSendMode() const { return m_ackSendMode.load(); }
    RtcpSender* GetRtcpSender() const { return m_rtcpSender.get(); }
    // The NACK interval (ms) for a round-trip time.
    static uint32_t NackInterval(uint32_t rttMs);
    // A bandwidth less its RTCP reserve, or less a quarter when the reserve is larger.
    static uint32_t DeductReserve(uint32_t b, uint32_t reserve);
    // Encoder bandwidth the estimate allows for the streams' summed rates.
    static uint32_t UsableEncBw(uint64_t used, uint64_t head, uint64_t buffer, uint64_t total, uint64_t estimate);
    void SetRttForTest(uint32_t rtt) { m_rtt.store(rtt); }
    uint64_t GetRtcpReceived() const { return m_rtcpReceived.load(); }
    uint64_t GetDroppedDatagrams() const { return m_droppedDatagrams.load(); }
#if defined(TARN_BUILD_CARRIER)
    // Complete frames taken off the reliable streams' buffers.
    uint64_t GetFlowFrames() const { return m_flowFrames.load(); }
#endif
    uint32_t GetEstimateBw() const { return m_estimateBw.load(); }
    uint32_t GetTotalBw() const { return m_totalBw.load(); }
    uint32_t GetUsedEncBw() const { return m_usedEncBw.load(); }
    uint32_t GetUsableEncBw() const { return m_usableEncBw.load(); }
    BwDistribution* GetDistribution() const { return m_distribution.get(); }

    // ---- ConnectionProcessCallback ----
    void OnPacketLost(uint32_t slot, uint64_t nowMs) override;
    int32_t SendStreamFrame(StreamFrame& frame) override;
    void OnEnableOverSending(bool on, uint32_t ssrc) override;
    void OnStreamBandwidthBorderChanged(uint32_t ssrc, uint32_t border, uint32_t maximum) override;
    void GetStreamSendStatistics(uint32_t slot, StreamSendPktStatistic& pkt, StreamSendFrameStatistic& frame) override;
    int32_t SendRtpPacket(BufferWrapper<RtpPacket>& packet, bool send) override;
    int32_t SendNoRetranPacket(BufferWrapper<RtpPacket>& packet) override;
    void SendRtcpPacket(BufferWrapper<RtpPacket>* packet) override;
    void SendNackRtcpPacket(BufferWrapper<RtpPacket>* packet) override;
    void OnSetRemoteSsrc(uint32_t slot, uint32_t ssrc) override;
    void OnSetLocalSsrc(uint32_t slot, uint32_t ssrc) override;
    uint64_t GetByteSize(uint32_t ssrc) override;
    uint32_t GetNackSendBr(uint32_t ssrc) override;
    SeqType GetMaxSendSn(uint32_t ssrc) override;
    void ClearPQ(uint32_t ssrc) override;
    // A received compound: parsed once into the record, then each kind to its streams.
    int32_t RecvRtcp(uint8_t* data, uint32_t length) override;
    void OnRtcpFirRequest(uint32_t slot) override;
    int32_t OnRtcpTmmbrRequest(uint32_t slot, uint32_t bitrate) override;

    // ---- BweChangedCallback ----
    void OnReceivedTMMBRChanged(uint32_t bitrate) override;

    // ---- DataReciver / DataSource ----
    int32_t SendPkt(uint8_t* data, uint32_t length, const ExtInfo& ext) override;
    int32_t RecvDataGram(uint8_t* data, uint32_t length, uint64_t delay, uint64_t timestamp) override;
    int32_t RecvFlow(uint32_t ssrc) override;
    int32_t GetDataGram(uint8_t* buffer, uint32_t capacity, uint32_t& written, uint32_t& more,
                        ExtInfo& ext) override;
    int32_t GetData(uint32_t ssrc, uint32_t& more) override;

    // ---- BWListener / QosListener ----
    int32_t OnBWChange(uint32_t bwe, uint32_t ccBwe) override;
    int32_t OnQosChange(float loss, uint32_t rtt, int changed, float ratio) override;

    // ---- DistributionObserver ----
    int32_t OnBWDistribute(int32_t estimate, std::unordered_map<uint32_t, uint32_t>& shares) override;
    void GetRecvStreamSendBr(std::vector<StreamPrioAttr>& out) override;
    void RecomputerBW() override;

    // ---- views for tests ----
    FoundationAdapter* GetAdapter() const { return m_adapter.get(); }
    PriorityQueue* GetPriorityQueue() const { return m_pq.get(); }
    uint32_t GetConnectionId() const { return m_connectionId; }
    uint32_t GetPendingPerceptRate() const { return m_pendingPercept.load(); }
    uint32_t GetStreamCount();
    // The stream in a slot, or null.
    TarnStreamImpl* GetStreamInSlot(uint32_t slot);
    // Deletes the stream in a slot (what DeleteStream does once the handle is
    // checked); the handle's map entry, when given, is marked not valid.
    int32_t DeleteStreamInSlot(uint32_t slot, const QueltoStreamHandle* handle = nullptr);
    // Streams by SSRC: send streams by local, receive streams by remote and by local SSRC.
    size_t SendMapSize() { return Locked([this] { return m_sendByLocal.size(); }); }
    size_t RecvMapSize() { return Locked([this] { return m_recvByRemote.size() + m_recvByLocal.size(); }); }
    bool InDistribution(uint32_t ssrc) { return m_distribution->InStreams(ssrc); }
    RtcpPacketInfo* GetRtcpInfo() const { return m_rtcpInfo.get(); }
    uint64_t GetLastRrTime() const { return m_lastRrTime.load(); }
    bool GetTmmbrMode() const { return m_tmmbrMode.load(); }
    bool GetImmediateProcess() const { return m_immediateProcess.load(); }

private:
    template <typename F>
    auto Locked(F f) -> decltype(f())
    {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        return f();
    }
    bool Build(const QueltoInitParams& params);
    // The connection's defaults for a new stream.
    void InitStreamParams(TarnStreamImpl* s, uint32_t headLen);
    // Stream list and SSRC maps of a new stream.
    void ManageStream(TarnStreamImpl* s);
    // One immediate turn of the QUIC side after a packet that ends a frame.
    void ProcessNow();
    // Dispatch of the payload room to every stream and the send queue.
    void DispatchPayloadRoom(uint32_t room);
    // Calls into the adapter mark its lock rank for the order check.
    uint32_t AdapterHeadLen() const;
    // 0 and the slot of a valid handle of this connection, else -1.
    int32_t StreamValidityCheck(const QueltoStreamHandle* handle, uint32_t& slot);
    uint64_t Now() const { return m_now.load()(); }
    // Steps of a turn with bit 0.
    void FeedQueueDelay(uint64_t nowMs);
    void ClearLateQueues(uint64_t nowMs);
    // Whether `bytes` queued for the stream need longer to leave at its
    // available bitrate than the stream's limit; `sendingMs` and `limit` tell.
    static bool QueueIsLate(TarnStreamImpl& s, uint64_t bytes, uint64_t& sendingMs, uint32_t& limit);
    // RTCP schedule steps; `only` limits the NACK check to one stream.
    void CheckSendRtcpNack(uint64_t nowMs, TarnStreamImpl* only);
    void SendRtcpNack(TarnStreamImpl* s, uint64_t nowMs, bool logCounts);
    void CheckOrsr(uint64_t nowMs);
    void CheckSendRtcpLtrfPSFBRpsi();
    void CheckSendRtcpLtrfXrLossRLE(uint64_t nowMs);
    void CheckSendAppNetInfo(uint64_t nowMs);
    void CheckSendRtcpMaxSnAck();
    void UpdateSrRrReportBlock();
    // Dispatch of one parsed compound, in its fixed order of kinds.
    void ProcessRtcpInfo();
    enum class PendingKind { kRpsi, kRpsiAck, kXr };
    void DispatchPending(PendingKind kind);
    void DispatchNack();
    void DispatchReports(uint32_t flags);
    void DispatchFir();
    void DispatchAudioNetInfo();
    void DispatchAppNack();
    void DispatchOrsr();
    void DispatchOrsn();
    void DispatchMaxSn();
    TarnStreamImpl* SendStreamByLocal(uint32_t ssrc);
    void CountRtpSent(uint32_t length);
    bool FitsPayloadRoom(const RtpPacket& p) const;
    uint64_t NowUs() const;
    void FillBweExtHeader(uint8_t* wire, uint32_t length);
    // The RTCP bitrate (kbps) with 5 % on top, and a bandwidth less it.
    uint32_t RtcpReserve();
    uint32_t DeductRtcp(uint32_t b);

    uint32_t m_connectionId;
    TarnPacketId m_packetId;
    bool m_built = false;

    std::atomic<int32_t> m_logLevel{3};
    std::atomic<uint32_t> m_maxPacketSize{1350};
    std::atomic<uint32_t> m_maxStreams{64};
    std::atomic<int32_t> m_sendScheduling{kSchedulingStrictPriority};
    std::atomic<uint32_t> m_scene{0};
    std::atomic<uint8_t> m_enableTS4OWD{0};
    QueltoCcParams m_ccParams{10000, 100000, 16, 0, 1};
    std::mutex m_ccLock;
    QueltoAckType m_ackType = 1;
    std::atomic<uint8_t> m_ackSendMode{0};
    std::atomic<uint32_t> m_estimateBw{100000};
    std::atomic<uint32_t> m_totalBw{0};
    std::atomic<uint32_t> m_usedEncBw{0};
    std::atomic<uint32_t> m_usableEncBw{0};
    std::atomic<uint32_t> m_rtt{0};
    std::atomic<float> m_lossRate{0.0f};
    std::atomic<uint32_t> m_pendingPercept{0};
    uint32_t m_localSsrc = 0;
    uint32_t m_remoteSsrc = 0;
    std::atomic<bool> m_tmmbrMode{false};
    // Spacing of the invalid-ORSR line (received RTCP runs on one thread at a time).
    uint64_t m_lastInvalidOrsrLog = 0;
    bool m_invalidOrsrLogged = false;
    ConnectionEventEnabled m_eventEnabled;
    std::atomic<ConnectionOutputCallback*> m_output{nullptr};
    std::atomic<ConnectionNotifyCallback*> m_notify{nullptr};
    uint64_t m_lastSrTime = 0;
    // Moved back by a peer's SR on the receive thread.
    std::atomic<uint64_t> m_lastRrTime{0};
    uint64_t m_lastNackCheck = 0;
    uint64_t m_lastXrCheck = 0;
    uint64_t m_lastAppNetInfo = 0;
    uint64_t m_nackCountLogTime = 0;
    uint64_t m_lastRpsiCheck = 0;
    uint64_t m_lastOrsrCheck = 0;
    uint64_t m_lastProcessTime = 0;
    uint64_t m_lastAckModeTime = 0;
    bool m_ackModeChecked = false;
    std::atomic<NowMsFunc> m_now{&SteadyMS};
    // RTP handed to the send queue, for the sender reports.
    std::atomic<uint64_t> m_rtpSentPackets{0};
    std::atomic<uint64_t> m_rtpSentBytes{0};
    // BWE stamp counters, touched only from GetDataGram (inside the adapter's lock).
    uint64_t m_bweBytes = 0;
    uint32_t m_bwePackets = 0;
    std::atomic<uint64_t> m_lastRecvUs{0};
    std::atomic<uint64_t> m_rtcpReceived{0};
    std::atomic<uint64_t> m_droppedDatagrams{0};
#if defined(TARN_BUILD_CARRIER)
    // The reliable receive streams' buffers by remote SSRC, made on their first bytes.
    std::mutex m_flowMu;
    std::map<uint32_t, std::shared_ptr<StreamBuffer>> m_flowBuffers;
    std::atomic<uint64_t> m_flowFrames{0};
#endif
    std::atomic<bool> m_immediateProcess{false};
    uint32_t m_sendMediaStreams = 0;
    bool m_recvFlow = false;

    RWLock m_connLock;
    std::mutex m_processMutex;
    std::unique_ptr<RtcpPacketInfo> m_rtcpInfo;
    TarnStreamImpl* m_slots[kMaxStreamSlots] = {};
    std::vector<TarnStreamImpl*> m_streamList;
    std::multimap<uint32_t, TarnStreamImpl*> m_sendByLocal;
    std::multimap<uint32_t, TarnStreamImpl*> m_recvByRemote;
    std::multimap<uint32_t, TarnStreamImpl*> m_recvByLocal;
    uint64_t m_createTimeMs = SteadyMS();

    std::unique_ptr<BufferPool<RtpPacket>> m_packetPool;
    std::unique_ptr<BufferPool<StreamFrame>> m_framePool;
    std::unique_ptr<FoundationAdapter> m_adapter;
    std::unique_ptr<RtcpSender> m_rtcpSender;
    std::unique_ptr<RtcpReceiver> m_rtcpReceiver;
    std::unique_ptr<PriorityQueue> m_pq;
    std::unique_ptr<BwDistribution> m_distribution;
    std::unique_ptr<SimpleIOStatistics> m_ioStats;
    std::unique_ptr<SimpleIOStatistics> m_fdaStats;
    std::unique_ptr<InnerStats> m_innerStats;
#if defined(TARN_BUILD_CARRIER)
    void* m_audioSendDump = nullptr;
    void* m_videoSendDump = nullptr;
    void* m_audioRecvDump = nullptr;
    void* m_videoRecvDump = nullptr;
    // Writes one datagram to the audio or the video capture.
    void DumpDatagram(void* audio, void* video, bool isAudio, const uint8_t* data, uint32_t length, bool isRtcp);
#endif
};

}  // namespace tarn

#endif
