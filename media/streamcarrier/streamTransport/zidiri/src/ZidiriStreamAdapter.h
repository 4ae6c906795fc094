// One frame-mode audio stream carried by the adaptive transmission engine: the
// adapter owns the engine object of its direction, feeds it frames and
// packets, and hands the engine's output back to the audio stream.
#ifndef ZIDIRI_STREAM_ADAPTER_H
#define ZIDIRI_STREAM_ADAPTER_H

#include <atomic>
#include <cstdint>

#include "StreamCarrierAudioStream.h"
#include "common/TransportLog.h"
#include "quelto_api.h"
#include "utils/TransportRWLock.h"
#include "zidiri/ZnaaZidIRI.h"

namespace streamCarrier {

using ZidiriFrameOutCallback = int32_t (*)(uint32_t streamId, const uint8_t* data, uint32_t length,
                                           const QueltoAudioDataInfo* info);
using ZidiriPacketInfoCallback = void (*)(uint32_t streamId, QueltoStreamPacketInfo* info,
                                          QueltoStreamAction* action);
using ZidiriEncBitrateCallback = void (*)(uint32_t streamId, uint32_t encoderKbps, uint32_t streamKbps);

struct ZidiriStreamParam {
    ZidiriFrameOutCallback frameOutCallback = nullptr;
    ZidiriPacketInfoCallback packetInfoCallback = nullptr;
    SendDataCallback* sendDataCallback = nullptr;
    ZidiriEncBitrateCallback encBitrateCallback = nullptr;
    uint32_t voiceMode = 0;
    uint32_t sampleRate = 16000;
    uint32_t streamId = 0;
    bool streamSync = false;
    int32_t firstSequence = -1;  // of the first RTP packet; -1 the engine's random one
};

// The engine's log sink: level 1 error, level 2 info, others dropped.
void ZidiriPrint(uint32_t level, const char* text);

class ZidiriStreamAdapter : public ZidIRICodecEventCallback, public DownStreamRecvDataCallback, public TransportExtLog {
public:
    ZidiriStreamAdapter();
    ~ZidiriStreamAdapter() override;
    ZidiriStreamAdapter(const ZidiriStreamAdapter&) = delete;
    ZidiriStreamAdapter& operator=(const ZidiriStreamAdapter&) = delete;

    int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec) override;
    int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec) override;
    int NetworkPacketRecvSignal() override;
    int OnDownStreamRecvData(const _ZNA_PACKET* packet) override;

    int32_t CreateUpStream(uint32_t ssrc, const ZidiriStreamParam& param);
    int32_t CreateDownStream(uint32_t ssrc, const ZidiriStreamParam& param);
    int32_t SendUpFrame(const TransportAudioUpFrameInfo& info);
    int32_t RecvDownFrame(uint8_t* data, uint32_t length);
    int32_t RecvDownRtcpFrame(uint8_t* data, uint32_t length);
    void ProcessUpFrame();
    void ProcessDownFrame();
    void ProcessDownRtcpFrame();
    // Releases the engine of the adapter's own direction.
    int32_t DeleteStream();
    int32_t DeleteUpStream();
    int32_t DeleteDownStream();
    int32_t GetUpZidIriStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out);
    int32_t GetDownZidIriStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out);
    void SetAutoRedundantInfo();
    void InitEncodeParam();

    // Live engine objects of all adapters in the process.
    static int32_t LiveEngineCount();

private:
    ZnaaZidIRIDown* m_down = nullptr;
    ZnaaZidIRIUp* m_up = nullptr;
    TransportRWLock m_lock;      // guards m_up (and m_down, which has no lock of its own otherwise)
    bool m_isUp = true;          // set by the direction created
    uint32_t m_ssrc = 0;
    ZidiriFrameOutCallback m_frameOutCallback = nullptr;
    ZidiriPacketInfoCallback m_packetInfoCallback = nullptr;
    ZidiriEncBitrateCallback m_encBitrateCallback = nullptr;
    uint32_t m_sampleRate = 16000;
    uint32_t m_streamId = 0;
    int32_t m_voiceMode = 0;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU m_codec{};
    // The engine names a bitrate only when it changes one: the sender hears
    // the starting one at the first send turn.
    std::atomic<bool> m_startBitrateDue{false};
};

}  // namespace streamCarrier

#endif
