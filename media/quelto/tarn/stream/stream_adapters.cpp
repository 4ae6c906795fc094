/*
 * Passes a stream's output and notices to the caller's plain functions. For data, the media kind
 * picks the function, and the internal frame or packet is described in a zeroed public struct on
 * the stack. Payload and trailer go along as pointers, not copies, and the struct itself is gone
 * once the callback has returned. For notices, the registered function is called if there is one.
 * Nothing is queued: a callback runs on the thread that called the adapter.
 */
#include "stream/stream_adapters.h"

#include "base/tarn_log.h"
#include "zorvic.h"

namespace tarn {

// 1, 3 and 5 map to 0, 1 and 2; a type that is neither 1 nor 5 is passed on as 1.
uint32_t MapVideoFrameType(int32_t internalType)
{
    if (internalType == 1) {
        return 0;
    }
    return internalType == 5 ? 2 : 1;
}

namespace {

void FillVideoInfo(const TarnFrameInfo& f, QueltoVideoDataInfo& v)
{
    v.metaData = f.metadata;
    v.paddingData = const_cast<uint8_t*>(f.trailer);
    v.paddingLen = f.trailerLen;
    v.payloadType = f.payloadType;
    v.timestamp = f.timestamp;
    v.frameId = f.video.frameId;
    // The count is cut to the public array and to the references really held: a refCount of 3 with
    // a list of 2 gives at most 2, so neither array is overrun.
    uint32_t refs = f.video.refCount;
    if (refs > QUELTO_MAX_REFS) {
        refs = QUELTO_MAX_REFS;
    }
    if (refs > f.video.refList.Size()) {
        refs = f.video.refList.Size();
    }
    v.refCount = static_cast<uint8_t>(refs);
    for (uint32_t i = 0; i < refs; ++i) {
        v.refs[i].frameId = f.video.refList[i];
        // The internal form has one flag for the whole frame; it goes to the first reference only.
        v.refs[i].ltrFlag = (i == 0) ? f.video.ltrFlag : 0;
    }
    v.frameType = MapVideoFrameType(f.video.frameType);
    v.temporalId = f.video.tempId;
    v.layerId = f.video.layerId;
}

}  // namespace

StreamOutputImpl::StreamOutputImpl(const QueltoStreamDataOutCallback& cb)
    : m_video(cb.onVideoData), m_audio(cb.onAudioData), m_realTime(cb.onRealTimeData), m_reserved(cb.reserved)
{
}

// Returns what the callback returns, or -1 when none is registered or the kind is unknown.
int32_t StreamOutputImpl::SendFrame(TarnPacketId& id, TarnFrameInfo& frame)
{
    switch (frame.mediaKind) {
        case kMediaKindVideo: {
            if (m_video == nullptr) {
                return -1;
            }
            // dataType is not set for a frame and stays 0 from the clearing, while SendPacket
            // marks video with 3 and, outside the carrier build, audio with 2.
            QueltoVideoDataInfo v;
            (void)memset_s(&v, sizeof(v), 0, sizeof(v));
            FillVideoInfo(frame, v);
            return m_video(id.streamId, frame.data, frame.length, &v);
        }
        case kMediaKindAudio: {
            if (m_audio == nullptr) {
                return -1;
            }
            QueltoAudioDataInfo a;
            (void)memset_s(&a, sizeof(a), 0, sizeof(a));
            a.timestamp = frame.timestamp;
            a.payloadType = frame.payloadType;
            a.audioLevel = frame.audio.audioLevel;
            a.audioFlag = static_cast<uint8_t>(frame.audio.voiceActivity);
#if defined(TARN_BUILD_CARRIER)
            // The frame still ends in its metadata: the receiver needs the count to cut it off.
            a.metaData = frame.metadata;
            a.paddingData = const_cast<uint8_t*>(frame.trailer);
            a.paddingLen = frame.trailerLen;
#else
            a.audioFrameType = frame.audio.audioFrameType;
#endif
            return m_audio(id.streamId, frame.data, frame.length, &a);
        }
        case kMediaKindRtd: {
            if (m_realTime == nullptr) {
                return -1;
            }
            QueltoRealTimeDataInfo r;
            (void)memset_s(&r, sizeof(r), 0, sizeof(r));
            r.timestamp = frame.timestamp;
            r.enableDrop = static_cast<uint32_t>(frame.rtd.rtmFlag);
            r.payloadType = frame.payloadType;
            r.rtmType = frame.rtd.rtmType;
            return m_realTime(id.streamId, frame.data, frame.length, &r);
        }
        default:
            return -1;
    }
}

int32_t StreamOutputImpl::SendPacket(TarnPacketId& id, TarnPacketInfo& packet)
{
    if (packet.mediaKind == kMediaKindAudio) {
        if (m_audio == nullptr) {
            return -1;
        }
        QueltoAudioDataInfo a;
        (void)memset_s(&a, sizeof(a), 0, sizeof(a));
        a.metaData = packet.metadata;
        a.paddingData = const_cast<uint8_t*>(packet.trailer);
        a.paddingLen = packet.trailerLen;
        a.timestamp = packet.timestamp;
        a.payloadType = packet.payloadType;
#if !defined(TARN_BUILD_CARRIER)
        a.dataType = 2;
        a.audioFrameType = packet.audio.audioFrameType;
#endif
        a.audioLevel = packet.audio.audioLevel;
        a.audioFlag = static_cast<uint8_t>(packet.audio.voiceActivity);
        return m_audio(id.streamId, packet.data, packet.length, &a);
    }
    if (packet.mediaKind == kMediaKindVideo) {
        if (m_video == nullptr) {
            return -1;
        }
        QueltoVideoDataInfo v;
        (void)memset_s(&v, sizeof(v), 0, sizeof(v));
        FillVideoInfo(packet, v);
        v.dataType = 3;
        return m_video(id.streamId, packet.data, packet.length, &v);
    }
    TARN_LOG_ID(kTraceError, id, "unknown packet");
    return 0;
}

// The table is copied, so later changes to the caller's own have no effect here.
StreamEventImpl::StreamEventImpl(const QueltoStreamEvents& events) : m_events(events) {}

void StreamEventImpl::NotifyIdrRequest(uint32_t id)
{
    if (m_events.onKeyFrameRequest != nullptr) {
        m_events.onKeyFrameRequest(id);
    }
}

void StreamEventImpl::NotifyLtrEvent(uint32_t id, TarnLtrfFeedback& feedback)
{
    if (m_events.onLtr == nullptr) {
        return;
    }
    QueltoLtrInfo info;
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    info.frameTimestamp = feedback.frameTimestamp;
    info.rtt = feedback.rtt;
    info.useLtr = feedback.useLtr;
    info.aveLostRate = feedback.aveLostRate;
    m_events.onLtr(id, &info);
}

void StreamEventImpl::NotifyNackRequest(uint32_t id, TarnNackRequest& request)
{
    (void)id;
    (void)request;
}

// The callback gets the encoder's share and the total, not the three parts: 800, 100 and 50 arrive
// as 800 and 950.
void StreamEventImpl::NotifyBitrate(uint32_t id, uint32_t encoder, uint32_t redundancy, uint32_t retransmission)
{
    if (m_events.onBitrate != nullptr) {
        m_events.onBitrate(id, encoder, encoder + redundancy + retransmission);
    }
}

// Replaces the raw audio in frame with the encoded bytes without copying them: afterwards
// frame.data is exchange.outBuf, which must live as long as the frame is used. With no callback
// the frame stays raw.
void StreamEventImpl::EncodeAudioFrame(uint32_t id, AudioStreamEncStru& exchange, TarnFrameInfo& frame)
{
    if (m_events.onAudioEncode == nullptr) {
        TARN_LOG(kTraceDebug, "audio stream encode callback is null!");
        return;
    }
    exchange.pcmIn = frame.data;
    // Two bytes a sample: 1920 bytes are 960 samples.
    exchange.sampleCount = frame.length / 2;
    const int32_t ret = m_events.onAudioEncode(id, &exchange);
    if (ret == 0 && exchange.outBuf != nullptr && exchange.outLen != 0) {
        frame.data = exchange.outBuf;
        frame.length = exchange.outLen;
        frame.capacity = exchange.outCapacity;
        return;
    }
    // The method returns nothing, so length 0 is how the caller sees the failure; frame.data still
    // points at the raw input.
    frame.length = 0;
    TARN_LOG(kTraceWarn, "audio encode error! ret:%d, outputlength: %u", ret, exchange.outLen);
}

void StreamEventImpl::NotifySendDataCachedSize(uint32_t id, uint64_t bytes)
{
    if (m_events.onSendCachedSize != nullptr) {
        m_events.onSendCachedSize(id, bytes);
    }
}

// Without a callback action keeps what the caller put in, so it has to be initialised before the
// call.
void StreamEventImpl::NotifyPacketInfo(uint32_t id, QueltoStreamPacketInfo& info, QueltoStreamAction& action)
{
    if (m_events.onPacketInfo != nullptr) {
        m_events.onPacketInfo(id, &info, &action);
    }
}

}  // namespace tarn
