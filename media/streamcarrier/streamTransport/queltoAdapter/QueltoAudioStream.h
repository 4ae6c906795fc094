// One frame-mode audio stream: a sending stream takes the host's encoded
// frames, a receiving stream hands out decoded PCM and asks the host to
// decode. Padding and metadata travel as command TLV blocks.
#ifndef QUELTO_AUDIO_STREAM_H
#define QUELTO_AUDIO_STREAM_H

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "StreamCarrierAudioStream.h"
#include "queltoAdapter/QueltoStatsBase.h"
#include "queltoAdapter/QueltoStreamBase.h"
#include "queltoAdapter/RtcCmdProtocol.h"
#include "zidiri/src/ZidiriStreamAdapter.h"

enum MEDIA_PACK_TYPE : int32_t;

namespace streamCarrier {

class QueltoAudioStats : public QueltoStatsBase {
public:
    void Accumulate() override;
    void CalculatePeriodFromLastCall(int64_t nowMs) override;
    uint64_t TotalFreezeTime();
    uint64_t StutterRatio();

    std::atomic<uint32_t> sentBytes{0};
    std::atomic<uint32_t> receivedBytes{0};

private:
    uint64_t m_totalFreezeTime = 0;
    uint64_t m_stutterRatio = 0;  // freeze time per 10000 of total time
};

// min and max in kbit/s; afterwards 30 <= min <= max <= 256.
void ValidateMinMaxBitrate(uint32_t& minBitrate, uint32_t& maxBitrate, const ExtLogInfo& log);

class QueltoAudioStream : public QueltoStreamBase,
                          public IStreamCarrierAudioDownStream,
                          public IStreamCarrierAudioUpStream {
public:
    static constexpr uint32_t kMaxDataSize = 1000;
    static constexpr uint32_t kMaxMetaDataSize = 505;
    // The engine carries at most 254 bytes of padding per frame: the block
    // (two header bytes) leaves 252 for the host.
    static constexpr uint32_t kMaxPaddingLength = 252;

    QueltoAudioStream(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection direction,
                      std::shared_ptr<IStreamCarrierAudioUpStreamCallback> upCallback,
                      std::shared_ptr<IStreamCarrierAudioDownStreamCallback> downCallback, AudioParameters& params,
                      const ExtLogInfo& log, RtcCmdProtocol& cmdProtocol);
    ~QueltoAudioStream() override;

    void UnInit() override;
    void PeerBitrateReport(uint32_t ssrc, uint32_t bitrate) override;
    void GetStreamBitrate(uint32_t& bitrate, uint32_t& streamBitrate) override;
    int32_t CreateUpStream() override;
    int32_t CreateDownStream() override;
    int32_t SendAudioFrame(const TransportAudioUpFrameInfo& frame) override;
    int32_t GetAudioFrame(TransportAudioDownFrameInfo& frame) override;
    int32_t GetUpStatistics(AudioUpStreamStatistics& stats, bool calculatePeriod) override;
    int32_t GetDownStatistics(AudioDownStreamStatistics& stats, bool calculatePeriod) override;
    int32_t SetJbDelayParams(const TransportJbDelayParams& params) override;
    int32_t SetUpStreamHighExtAttribute(TransportStreamHighAttributeType, const TransportStreamHighAttribute&) override;
    int32_t SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType,
                                          const TransportStreamHighAttribute&) override;
    int32_t SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate) override;
    int32_t SetPriority(uint32_t priority) override;
    int32_t SetStreamSyncRenderTimestamp(uint64_t timestamp) override;

    void SetStreamUpParam(const TransportStreamUpParam& param) override;

    // Adaptive transmission path, driven by the connection's threads.
    // sendData: the connection callback's packet sink, used at creation.
    void SetZidiriSendDataCallback(SendDataCallback* sendData) { m_zidiriSendData = sendData; }
    // The adaptive send stream's first sequence number (-1: the engine's own); before Init.
    void SetZidiriFirstSequence(int32_t seq) { m_zidiriFirstSequence = seq; }
    int32_t RecvZidiriFrame(MEDIA_PACK_TYPE type, uint8_t* data, uint32_t length);
    int32_t ProcessUpFrame();
    int32_t ProcessDownFrame();
    int32_t ProcessDownRtcpFrame();

    // Engine callbacks' handlers.
    void NotifyEncBitrate(uint32_t encBitrate, uint32_t streamBitrate);
    int32_t NotifyAudioFrameOut(const uint8_t* data, uint32_t length, const QueltoAudioDataInfo* info);
    int32_t NotifyFramePktEvent(QueltoStreamPacketInfo* info);
    int32_t NotifyAudioPlcDecode(AudioJbDecStru* request);

private:
    int32_t SetQueltoRedMode();
    int32_t ParseMetadata(const uint8_t* data, uint32_t length);
    int32_t ParsePadding(TransportAudioDownFrameInfo& frame, const uint8_t* data, uint32_t length);
    void ReportSendSync(uint64_t syncTimestamp);
    void FillJitterBufferParams(QueltoJitterBufferParams& jb);

    std::shared_ptr<IStreamCarrierAudioUpStreamCallback> m_upCallback;
    std::shared_ptr<IStreamCarrierAudioDownStreamCallback> m_downCallback;
    uint32_t m_rtpTimestamp = 0;
    uint32_t m_sampleRate = 16000;
    uint32_t m_rtpClockRate = 48000;
    uint32_t m_channels = 1;
    uint32_t m_packetTime = 20;
    uint32_t m_outputFrameMs = 10;
    uint32_t m_bytesPerSample = 2;
    uint32_t m_initJbDepth = 40;
    uint8_t m_pcmBuffer[3000] = {};
    uint8_t m_metaBuffer[1500] = {};
    uint32_t m_metaLength = 0;
    // Audio, timestamp element and host metadata of one sent frame: the host's
    // buffer is never written.
    uint8_t m_sendBuffer[kMaxDataSize + 10 + kMaxMetaDataSize] = {};
    std::mutex m_sendMutex;
    uint32_t m_notifiedBitrate = 0;
    uint32_t m_localEncBitrate = 0;
    uint32_t m_peerBitrate = 0;
    uint32_t m_streamBitrate = 0;
    std::mutex m_bitrateMutex;
    std::list<QueltoCmdTlv> m_paddingList;
    std::list<QueltoCmdTlv> m_metadataList;
    uint32_t m_spareParam = 0;
    uint32_t m_audioFrameOutPolicy = 0;
    uint32_t m_tsmMode = 0;
    uint32_t m_redMode = 0;
    bool m_firstPacketSeen = false;
    bool m_firstDecodeSeen = false;
    std::atomic<int32_t> m_getFrameCount{0};
    std::atomic<uint64_t> m_lastUserStreamId{0};
    uint32_t m_lastAudioLevel = 127;
    int32_t m_discardMuteCount = 0;
    int32_t m_syncLogCount = 0;
    std::atomic<int32_t> m_sendSyncLogCount{0};
    int64_t m_lastSendMs = 0;
    int64_t m_lastUpLogMs = 0;
    int64_t m_lastDownLogMs = 0;
    QueltoAudioStats m_stats;
    RtcCmdProtocol& m_cmdProtocol;
    SendDataCallback* m_zidiriSendData = nullptr;
    int32_t m_zidiriFirstSequence = -1;
    ZidiriStreamAdapter m_zidiri;
};

// Registered with the engine; -1 when the id names no audio stream.
void OnAudioEncBitrate(uint32_t streamId, uint32_t encBitrate, uint32_t streamBitrate);
int32_t OnAudioFrameOut(uint32_t streamId, const uint8_t* data, uint32_t length, const QueltoAudioDataInfo* info);
void OnAudioFramePktCallback(uint32_t streamId, QueltoStreamPacketInfo* info, QueltoStreamAction* action);
int32_t OnAudioPlcDecode(int32_t streamId, AudioJbDecStru* request);

}  // namespace streamCarrier

#endif
