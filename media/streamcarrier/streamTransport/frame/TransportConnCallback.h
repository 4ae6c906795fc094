// What the media engine and the adaptive transmission engine emit comes back
// through one object per frame connection: every outgoing payload goes to the
// component, each video frame's send time is checked, the adaptive engine's
// packets are protected and unprotected, bandwidth notices are relayed to the
// Quelto connection and measurement bookkeeping to the component.
#ifndef TRANSPORT_CONN_CALLBACK_H
#define TRANSPORT_CONN_CALLBACK_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "IStreamCarrier.h"
#include "RtpDump.h"
#include "common/TransportLog.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/QueltoContext.h"

namespace streamCarrier {

class RtcFrameConnection;

class TransportConnCallback : public IStreamCarrierConnectionCallback, public TransportExtLog {
public:
    static constexpr int32_t kSendGapMs = 600;
    static constexpr int32_t kMarkerCostMs = 150;
    static constexpr int32_t kPurgeMs = 5000;
    static constexpr int64_t kBandwidthLogMs = 3000;

    // One video frame in flight.
    struct SendInfo {
        uint32_t firstSend = 0;
        uint32_t lastSend = 0;
        uint32_t markerSend = 0;
        uint32_t ssrc = 0;
        uint32_t timestamp = 0;
        uint16_t firstSeq = 0;
        uint16_t highestSeq = 0;
        uint32_t packetsSent = 0;
        uint32_t totalBytes = 0;
        uint32_t newBytes = 0;
        bool first = false;
    };

    TransportConnCallback(IStreamCarrierInner& inner, RtcFrameConnection& connection, bool checkSendTime,
                          const ExtLogInfo& log);
    ~TransportConnCallback() override;
    TransportConnCallback(const TransportConnCallback&) = delete;
    TransportConnCallback& operator=(const TransportConnCallback&) = delete;

    int OnDownStreamProcessedData(PacketData data) override;
    // The protected length, or -1.
    int OnUpStreamProcessedData(PacketData data) override;
    int NotifySendFrame() override;
    int OnPacketOut(unsigned connectionId, QueltoPacketInfo* packet) override;
    int OnQuicUnPackOut(QueltoStreamPacketInfo* info) override;
    int OnBandwidthCallback(unsigned connectionId, QueltoBitrateInfo* info) override;
    int AddMeasurementLocalStream(const TransportStreamType& type, unsigned ssrc, long long streamUid) override;
    int DeleteMeasurementLocalStream(unsigned ssrc) override;
    int AddMeasurementRemoteStream(const TransportStreamType& type, unsigned ssrc) override;
    int DeleteMeasurementRemoteStream(unsigned ssrc) override;
    int TriggerStatistics() override;
    int OnUnProtectSrtpFrame(MEDIA_PACK_TYPE type, unsigned char* data, unsigned& length) override;

    uint32_t SentPackets() const { return m_sentPackets.load(); }
    uint64_t SentBytes() const { return m_sentBytes.load(); }
    uint32_t FailedSends() const { return m_failedSends.load(); }
    // Frames still in the table (tests).
    size_t FramesInFlight();

    // The per-frame check on one accepted payload; now is GetVideoTimestamp().
    void TimeRequiredForSendingEachFrame(const QueltoPacketInfo* info, uint32_t now);
    void CheckSendTime(uint32_t now, uint32_t ssrc, uint32_t timestamp, uint16_t sequence);
    void ClearSendInfo(uint32_t now);
    void PrintTimeout(const SendInfo& info);

private:
    std::atomic<uint32_t> m_sentPackets{0};
    std::atomic<uint64_t> m_sentBytes{0};
    std::atomic<uint32_t> m_failedSends{0};
    ExtLogInfo m_logInfo;
    IStreamCarrierInner& m_inner;
    RtcFrameConnection& m_connection;
    std::atomic<int64_t> m_lastBandwidthLog{0};
    std::mutex m_frameMutex;  // the frame table, the last-send map and the purge time
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, SendInfo>> m_frameTable;
    std::unordered_map<uint32_t, uint32_t> m_lastSendTime;
    uint32_t m_lastPurge = 0;
    bool m_checkSendTime;
    std::mutex m_captureMutex;
    RtpDump m_sendCapture;
    RtpDump m_recvCapture;
};

// Turns the media engine's log text into stream carrier log lines.
class LogCallback : public IQueltoLogCallback {
public:
    void OnTransportLog(const char* text, uint32_t length) override;
};

}  // namespace streamCarrier

#endif
