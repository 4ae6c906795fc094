// The frame-mode connection on the media connection engine: the engine
// connection and its parameters, the two processing threads that drive the
// engine (it has none of its own), the send and receive stream tables, the
// receive entry for datagrams, the connection statistics, the bitrate notices
// and the active bandwidth detection.
#ifndef QUELTO_CONNECTION_H
#define QUELTO_CONNECTION_H

#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "IFrameConnection.h"
#include "IStreamCarrier.h"
#include "StreamCarrierAudioStream.h"
#include "StreamCarrierCmdStream.h"
#include "StreamCarrierConnection.h"
#include "StreamCarrierVideoStream.h"
#include "common/TransportLog.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "queltoAdapter/QueltoContext.h"
#include "queltoAdapter/RtcCmdProtocol.h"
#include "queltoAdapter/ThreadSafeStreamMap.h"
#include "utils/TransportRWLock.h"

class RtcCheckCallbackTimer;

namespace streamCarrier {

struct StreamBitrateRange {
    uint32_t ssrc = 0;
    uint32_t minBitrate = 0;
    uint32_t maxBitrate = 0;
};

class QueltoConnection : public IFrameConnection, public IInternalCmdStreamCallback, public TransportExtLog {
public:
    // Spacing of the send thread's engine ticks after an idle and a busy tick.
    static constexpr int32_t kIdleTickMs = 5;
    static constexpr int32_t kBusyTickMs = 1;
    static constexpr int64_t kOverrunMs = 20;
    static constexpr uint32_t kMaxRemainEntries = 8;
    static constexpr uint32_t kMaxStatusEntries = 30;

    explicit QueltoConnection(const ExtLogInfo& log = ExtLogInfo());
    virtual ~QueltoConnection();
    QueltoConnection(const QueltoConnection&) = delete;
    QueltoConnection& operator=(const QueltoConnection&) = delete;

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
    // -2 when not initialised or without engine connection.
    int GetDownStatistics(TransportRecvConnectionStatistics& stats) override;
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                 const std::vector<ETPMeanDelay>& remote) override;
    void EnableStreamSync(bool enable, int playDelay) override;
    bool IsStreamSyncEnable() override;
    void SetStreamSyncAudioInfo(unsigned long long streamUid, unsigned ssrc) override;
    void SetStreamSyncVideoInfo(unsigned long long streamUid, unsigned ssrc) override;

    // IInternalCmdStreamCallback
    void OnPeerBandwidthReport(uint32_t ssrc, uint16_t bandwidth) override;
    void OnRemoteReportUserBitrate(uint64_t streamUid, uint32_t ssrc, uint32_t bitrate) override;
    void NotifyStreamStatus(const StreamStatusData& data) override;

    // 0, -1 already initialised, -2 engine connection refused (its id is given back).
    int32_t Init(TransportScene scene, bool enableQuicCrypto, StreamCarrierInitFrameParam& frameParam,
                 std::shared_ptr<IQueltoLogCallback> logCallback,
                 std::shared_ptr<IStreamCarrierConnectionCallback> connCallback);
    void UnInit();
    void DeleteStream(uint32_t ssrc);
    // 0 when taken, else the engine's result.
    // accepted (optional): whether the engine's protection took the packet
    // (it decrypted and was no duplicate).
    int32_t OnRecvPacket(const uint8_t* data, uint32_t length, const uint8_t* extra, uint32_t extraLength,
                         bool* accepted = nullptr);
    // First byte 0x40..0x7F: a QUIC short header.
    static bool CheckQuicPkt(const uint8_t* data);
    void SetQueltoLocalCrypto(const TransportCrypto& crypto);
    void SetQueltoRemoteCrypto(const TransportCrypto& crypto);
    void SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer);
    void DeleteStreamSyncInfo(uint32_t ssrc);
    uint32_t GetQueltoScene() const;
    static QueltoLogLevel convertLogLevel(TransportLogLevel level);
    void WaitDownThread();
    void InitQueltoUpProcThread();
    void InitQueltoDownProcThread();
    void UninitQueltoProcThread();
    // Asks the up and down threads to end after their turn, without waiting.
    void StopQueltoProcThread();
    // Whether the caller runs on the up or down thread of an engine
    // connection (a host callback made from there).
    static bool OnEngineThread();

    // Statistics, notices, detection.
    void GetHistoryStatistics(TransportSendConnectionStatistics* send, TransportRecvConnectionStatistics* recv);
    void SetHistoryStatistics(const TransportSendConnectionStatistics* send,
                              const TransportRecvConnectionStatistics* recv);
    void UpdateConnStats();
    void GetConnStats(QueltoConnStatistic* stats);
    void UpdateHistorySendStats(const std::shared_ptr<QueltoStreamBase>& stream);
    void UpdateHistoryRecvStats(const std::shared_ptr<QueltoStreamBase>& stream);
    int32_t SendAllUpStreamBitrateNotify(TransportUpdateType type, TransportUpdateMsg& msg);
    void GetStreamBitrateRange(const TransportUpdateMsg& msg, InternalCmdNotifyBitrate& out,
                               const std::shared_ptr<QueltoStreamBase>& stream);
    std::shared_ptr<QueltoStreamBase> GetInternalCmdStream();
    int32_t SendInternalBitrateNotify(uint32_t ssrc, uint32_t minBitrate, uint32_t maxBitrate);
    uint32_t GetAllStreamBitrate();
    void NotifyConnectionRemainBitrate(uint32_t remainBitrate);
    void SetQueltoBitrateInfo(QueltoBitrateInfo* info);
    static uint32_t TypeTransform(QueltoStreamType kind);
    void HandleQueltoActiveDetect();
    uint32_t CheckActiveDetectBW(uint32_t bandwidth);
    void ActiveDetect(uint32_t target, int64_t nowMs);
    uint32_t GetExpectBandwidth(uint32_t cap);
    void NotifyDownIfNeed();

    // Test and benchmark views.
    int32_t ConnId() const { return m_connId; }
    // Goes in front of the engine's capture names ("<label>_audio_send");
    // set before Init.
    void SetCaptureLabel(const std::string& label) { m_captureLabel = label; }
    // The engine connection Init makes numbers its QUIC packets from first
    // on: one made again under the secrets of an earlier one goes on after
    // its numbers (packet nonces are never used twice under a key).
    void SetStartPacketNumber(uint64_t first)
    {
        m_startPacketNumber.store(first);
        m_endedPacketNumber.store(first);  // also when no engine connection is made
    }
    // The number the engine connection's next packet would have got: at
    // UnInit, the number its successor under the same secrets starts from.
    uint64_t NextPacketNumber();
    // Where an adaptive audio send stream under an SSRC starts numbering
    // (-1: its engine's own start); set before streams are made.
    void SetAdaptiveFirstSequence(std::function<int32_t(uint32_t)> source)
    {
        std::lock_guard<std::recursive_mutex> table(m_tableMutex);
        m_adaptiveFirstSequence = std::move(source);
    }
    bool Inited() const { return m_inited.load(); }
    QueltoConnHandle* Handle() const { return m_handle; }
    bool DownThreadStarted() const { return m_downRunning.load(); }
    bool UpThreadStarted() const { return m_upRunning.load(); }
    uint32_t BusyTicks() const { return m_busyTicks.load(); }
    uint32_t IdleTicks() const { return m_idleTicks.load(); }

private:
    void QueltoUpProcThread();
    void QueltoUpProcFunc();
    void QueltoDownProcThread();
    void LogSocketCounters();
    template <typename Stream>
    std::shared_ptr<Stream> ExistingStream(ThreadSafeStreamMap& table, uint32_t ssrc);
    void AddSendGroup(TransportSendConnectionStatistics& out, const std::shared_ptr<QueltoStreamBase>& stream,
                      bool history = false);
    void AddRecvGroup(TransportRecvConnectionStatistics& out, const std::shared_ptr<QueltoStreamBase>& stream,
                      bool history = false);

    QueltoContext* m_context;
    int32_t m_connId = 0;
    std::string m_captureLabel;
    std::function<int32_t(uint32_t)> m_adaptiveFirstSequence;  // under m_tableMutex
    std::atomic<bool> m_inited{false};
    // Replaced under the table lock with atomic stores; the receive path and
    // the statistics read it with atomic loads.
    std::shared_ptr<IStreamCarrierConnectionCallback> m_connCallback;
    std::atomic<QueltoConnHandle*> m_handle{nullptr};  // read by the component's receive thread
    // Shared by a packet on its way into the engine, taken alone to delete
    // the engine connection: none is deleted under a packet it still reads.
    std::shared_mutex m_recvGate;
    std::atomic<uint64_t> m_startPacketNumber{0};
    std::atomic<uint64_t> m_endedPacketNumber{0};  // next number of the engine connection UnInit deleted
    ThreadSafeStreamMap m_recvStreams;
    ThreadSafeStreamMap m_sendStreams;
    std::atomic<uint32_t> m_zidiriMode{0};
    std::thread m_upThread;
    std::thread m_downThread;
    std::atomic<bool> m_upRunning{false};
    std::atomic<bool> m_downRunning{false};
    TransportCrypto m_localCrypto;
    TransportCrypto m_remoteCrypto;

    // Statistics (monotonic ms for the schedule).
    int64_t m_lastStatsTick = 0;
    std::atomic<int64_t> m_recvLineTime{0};
    std::atomic<uint32_t> m_recvSinceLine{0};
    std::atomic<uint32_t> m_totalRecvPackets{0};
    std::atomic<uint64_t> m_totalRecvBytes{0};
    std::mutex m_historyMutex;
    TransportSendConnectionStatistics m_sendHistory;
    TransportRecvConnectionStatistics m_recvHistory;
    TransportRWLock m_statsLock;
    QueltoConnStatistic m_connStats{};
    std::atomic<uint32_t> m_overrunSnapshot[4] = {};

    std::mutex m_eventMutex;
    std::shared_ptr<IStreamCarrierConnectionEventCallback> m_eventCallback;
    StreamCarrierInitFrameParam m_frameParam;
    TransportScene m_scene = 0;
    std::mutex m_statusMutex;
    std::map<uint32_t, TransportStreamStatus> m_streamStatus;

    // Bitrate notices and detection, shared between the send thread, the
    // connection callback and host threads.
    std::atomic<uint32_t> m_ccTotalBitrate{0};
    std::atomic<uint32_t> m_usedEncBitrate{0};
    std::atomic<uint32_t> m_usableEncBitrate{0};
    std::atomic<uint32_t> m_noticeSendBitrate{0};
    std::atomic<int64_t> m_lastDetectTime{0};
    std::atomic<uint32_t> m_expectBandwidth{0};
    std::atomic<uint32_t> m_fastExpectBandwidth{0};
    std::atomic<bool> m_fastPending{false};
    std::atomic<uint32_t> m_lastExpectBandwidth{0};

    std::mutex m_waitMutex;
    std::mutex m_startMutex;
    std::condition_variable m_downCond;
    std::atomic<int32_t> m_downWaiters{0};
    std::atomic<bool> m_downActive{false};
    std::atomic<int64_t> m_lastUpEnd{0};
    int64_t m_lastSocketLog = 0;
    uint32_t m_socketTotal = 0;
    uint32_t m_socketSucc = 0;
    uint32_t m_socketFail = 0;
    int32_t m_upInterval = kIdleTickMs;
    int64_t m_lastUpTick = 0;
    std::atomic<uint32_t> m_busyTicks{0};
    std::atomic<uint32_t> m_idleTicks{0};
    std::atomic<uint32_t> m_upOverrunCount{0};
    std::atomic<uint32_t> m_upOverrunMax{0};
    std::atomic<uint32_t> m_downOverrunCount{0};
    std::atomic<uint32_t> m_downOverrunMax{0};
    std::mutex m_rangeMutex;
    std::map<uint32_t, StreamBitrateRange> m_bitrateRanges;
    RtcCmdProtocol m_cmdProtocol;

    std::shared_ptr<RtcCheckCallbackTimer> m_checkTimer;
    // Serialises stream creation and deletion against UnInit.
    std::recursive_mutex m_tableMutex;
};

}  // namespace streamCarrier

#endif
