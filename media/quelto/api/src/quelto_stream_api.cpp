// The stream half of the exported function interface: checks the caller's
// arguments, turns a stream handle back into its connection through the
// process-wide stream map and forwards.
#include <new>

#include "base/tarn_log.h"
#include "base/tarn_time.h"
#include "connection/tarn_connection.h"
#include "quelto_api.h"
#include "stream/stream_map.h"
#include "zorvic.h"

#define QUELTO_EXPORT extern "C" __attribute__((visibility("default")))

// The stream (owned by its connection), the connection, and two reserved
// members that stay empty.
struct QueltoStreamHandle {
    // Set once at creation and not owned by the handle: freeing the handle leaves both the stream
    // and the connection alone.
    tarn::TarnStream* stream;
    tarn::TarnConnection* connection;
    void* reserved1;
    void* reserved2;
};

// Defined in the connection half, where the layout of the connection handle is known. It has C++
// linkage and is not part of the exported interface. A null handle gives null.
tarn::TarnConnection* QueltoConnectionOf(const QueltoConnHandle* handle);

namespace {

// The connection of a valid handle, or null (silently, as lookups are).
tarn::TarnConnection* Lookup(const QueltoStreamHandle* stream)
{
    // The connection is taken from the map entry, not from the handle's own member, so a handle
    // that is not registered as valid is turned away before anything is forwarded.
    const tarn::StreamMapEntry e = tarn::FindInStreamMap(stream);
    return (e.valid && e.connection != nullptr) ? e.connection : nullptr;
}

bool ReservedPayloadType(uint8_t pt)
{
    // Both ends are included: 71 and 96 pass, 72 and 95 are refused. All three input calls for
    // media and real-time data apply this.
    return pt >= 72 && pt <= 95;
}

}  // namespace

// Works in three steps: the connection makes the stream, a handle is wrapped around it, and the
// handle is entered in the stream map. The last step is what makes the handle usable, since the
// other stream calls find their connection through that map.
QUELTO_EXPORT QueltoStreamHandle* QueltoStreamCreate(QueltoConnHandle* conn, int userId, QueltoStreamAttrParams* attr)
{
    tarn::TarnConnection* c = QueltoConnectionOf(conn);
    if (c == nullptr || attr == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid params: is null");
        return nullptr;
    }
    // The signed id is reinterpreted, not checked: -1 arrives as 4294967295.
    tarn::TarnStream* s = c->CreateStream(static_cast<uint32_t>(userId), *attr);
    if (s == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid params: tarnStream is null");
        return nullptr;
    }
    QueltoStreamHandle* h = new (std::nothrow) QueltoStreamHandle{s, c, nullptr, nullptr};
    // By now the stream already exists inside the connection, so returning null alone would leave
    // it there with no handle to delete it by.
    if (h == nullptr) {
        TARN_LOG(tarn::kTraceError, "stream handle not allocated, streamId %u", s->GetStreamID());
        // Undone through a handle of the moment, so nothing stays registered.
        QueltoStreamHandle undo{s, c, nullptr, nullptr};
        (void)tarn::InsertToStreamMap(&undo, s->GetStreamID(), c, true);
        (void)c->DeleteStream(&undo);
        return nullptr;
    }
    (void)tarn::InsertToStreamMap(h, s->GetStreamID(), c, true);
    return h;
}

// Takes its connection from the conn argument instead of the map, so the caller must pass the
// connection the stream was created on. After a 0 the stream handle is gone and must not be used
// again.
QUELTO_EXPORT int32_t QueltoStreamDelete(QueltoConnHandle* conn, QueltoStreamHandle* stream)
{
    tarn::TarnConnection* c = QueltoConnectionOf(conn);
    if (c == nullptr || stream == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid params: is null");
        return -1;
    }
    if (c->DeleteStream(stream) != 0) {
        return -1;  // the handle stays the caller's
    }
    // Freed only once the connection has let go of the stream. After a failure the handle remains
    // allocated, so the call can be repeated.
    delete stream;
    return 0;
}

// The value's type depends on the key and is left to the connection to interpret; here only the
// key's range and a missing value are checked.
QUELTO_EXPORT int32_t QueltoStreamSetParams(const QueltoStreamHandle* stream, uint32_t key, const void* value)
{
    if (stream == nullptr || key > tarn::kMaxStreamKey) {
        TARN_LOG(tarn::kTraceError, "Invalid params, name %u", key);
        return -1;
    }
    // Keys 7 and 10 may come without a value. With null, key 7 goes on to the lookup, while key 4
    // stops here with -1.
    if (value == nullptr && key != 7 && key != 10) {
        TARN_LOG(tarn::kTraceError, "Invalid value, is null");
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    return c != nullptr ? c->SetStreamParams(stream, key, value) : -1;
}

// Unlike the set call there is no exception for a null value, because the result needs somewhere
// to go.
QUELTO_EXPORT int32_t QueltoStreamGetParams(const QueltoStreamHandle* stream, uint32_t key, void* value)
{
    if (stream == nullptr || value == nullptr || key > tarn::kMaxStreamKey) {
        TARN_LOG(tarn::kTraceError, "Invalid params, name %u", key);
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    return c != nullptr ? c->GetStreamParams(stream, key, value) : -1;
}

// Checks the arguments, describes the caller's buffer in a frame on the stack and forwards both.
// The bytes are not copied at this level; the frame only points at them.
QUELTO_EXPORT int32_t QueltoStreamInputVideoData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                                 const QueltoVideoDataInfo* info)
{
    if (stream == nullptr || data == nullptr || info == nullptr || length == 0) {
        TARN_LOG(tarn::kTraceError, "Invalid streamHandle, data, dataInfo, length");
        return -1;
    }
    if (ReservedPayloadType(info->payloadType)) {
        TARN_LOG(tarn::kTraceError, "Invalid payloadType");
        return -1;
    }
    // Accepts 0, 1 and 2.
    if (info->temporalId >= 3) {
        TARN_LOG(tarn::kTraceError, "Invalid tempId");
        return -1;
    }
    tarn::TarnFrameInfo frame;
    frame.data = data;
    frame.capacity = length;
    frame.length = length;
    frame.mediaKind = tarn::kMediaKindVideo;
    // Taken on entry from the steady clock, before the lookup and the connection's own work, so
    // the time spent there is not hidden from the input time.
    frame.frameInputTime = tarn::SteadyUS();
    tarn::TarnConnection* c = Lookup(stream);
    return c != nullptr ? c->InputVideoFrame(stream, *info, frame) : -1;
}

// Same path as video, without the temporal layer check and with the audio kind set on the frame.
QUELTO_EXPORT int32_t QueltoStreamInputAudioData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                                 const QueltoAudioDataInfo* info)
{
    if (stream == nullptr || data == nullptr || info == nullptr || length == 0) {
        TARN_LOG(tarn::kTraceError, "Invalid streamHandle, data, dataInfo, length");
        return -1;
    }
    if (ReservedPayloadType(info->payloadType)) {
        TARN_LOG(tarn::kTraceError, "Invalid payloadType");
        return -1;
    }
    tarn::TarnFrameInfo frame;
    frame.data = data;
    frame.capacity = length;
    frame.length = length;
    frame.mediaKind = tarn::kMediaKindAudio;
    frame.frameInputTime = tarn::SteadyUS();
    tarn::TarnConnection* c = Lookup(stream);
    return c != nullptr ? c->InputAudioFrame(stream, *info, frame) : -1;
}

// Same path again, but here the timestamp is also copied into the frame, which the video and audio
// calls leave to the info passed alongside.
QUELTO_EXPORT int32_t QueltoStreamInputRealTimeData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                                    const QueltoRealTimeDataInfo* info)
{
    if (stream == nullptr || data == nullptr || info == nullptr || length == 0) {
        TARN_LOG(tarn::kTraceError, "Invalid streamHandle, data, dataInfo, length");
        return -1;
    }
    if (ReservedPayloadType(info->payloadType)) {
        TARN_LOG(tarn::kTraceError, "Invalid payloadType");
        return -1;
    }
    // Accepts 0 to 31.
    if (info->rtmType >= 32) {
        TARN_LOG(tarn::kTraceError, "Invalid rtmType");
        return -1;
    }
    tarn::TarnFrameInfo frame;
    frame.data = data;
    frame.capacity = length;
    frame.length = length;
    frame.mediaKind = tarn::kMediaKindRtd;
    frame.timestamp = info->timestamp;
    frame.frameInputTime = tarn::SteadyUS();
    tarn::TarnConnection* c = Lookup(stream);
    return c != nullptr ? c->InputRealTimeData(stream, *info, frame) : -1;
}

QUELTO_EXPORT int32_t QueltoStreamInputFlowData(const QueltoStreamHandle* stream, const uint8_t* data, uint32_t length)
{
    (void)length;
    if (stream == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid param: streamHandle is null");
        return -1;
    }
    // Separates a bad buffer or unknown stream, which fail silently, from a well-formed request,
    // which gets the log line below. Every path returns -1.
    if (data == nullptr || Lookup(stream) == nullptr) {
        return -1;
    }
    // Nothing carries flow data: accepting it would report a loss as success.
    TARN_LOG(tarn::kTraceError, "flow data is not carried");
    return -1;
}

QUELTO_EXPORT int32_t QueltoStreamRegDataOutCallback(const QueltoStreamHandle* stream,
                                                     const QueltoStreamDataOutCallback* cb)
{
    if (stream == nullptr || cb == nullptr) {
        TARN_LOG(tarn::kTraceError, "streamHandle or cb is null");
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    return c != nullptr ? c->RegDataOutCallback(stream, *cb) : -1;
}

// Fetches one piece of audio into the caller's buffer. The wanted size comes from out->length, and
// data must have room for that many bytes, because the whole span is zeroed before anything else.
// The incoming value of *length is not read; it is only written on success.
QUELTO_EXPORT int32_t QueltoStreamGetAudioData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t* length,
                                               const QueltoAudioOutParams* out, QueltoAudioDataInfo* info)
{
    if (stream == nullptr || data == nullptr || length == nullptr || out == nullptr || info == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid streamHandle, data, length, datainfo, outputParams");
        return -1;
    }
    (void)memset_s(data, out->length, 0, out->length);
    tarn::TarnFrameInfo frame;
    frame.data = data;
    // The connection is told the full buffer size; how much it really filled comes back in
    // frame.length.
    frame.capacity = out->length;
    frame.mediaKind = tarn::kMediaKindAudio;
    // Preset so that the two fields have defined values if the connection does not fill them in.
    frame.audio.audioLevel = 127;
    frame.audio.audioFrameType = 1;
    tarn::TarnConnection* c = Lookup(stream);
    if (c == nullptr) {
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    frame.durationMs = out->durationMs;
#else
    // The duration the wanted bytes last at the stream's play rate.
    QueltoJitterBufferParams jb{};
    // The play rate is read through stream parameter key 4. If that fails, the duration is left as
    // the frame was constructed and the audio is still requested.
    if (c->GetStreamParams(stream, 4, &jb) == 0) {
        // Two bytes per sample: 16000 Hz with one channel gives 32000 bytes per second. The cast
        // makes the whole product 64 bits wide.
        const uint64_t bytesPerSecond = static_cast<uint64_t>(jb.sampleFreq) * jb.channelCount * 2;
        // Also rules out a division by zero when the rate or channel count is still 0.
        if (bytesPerSecond >= 1000) {
            // For 640 wanted bytes at 32000 bytes per second this is 640 * 1000 / 32000 = 20 ms.
            // Fractions are cut off, so 100 bytes give 3 ms. The multiplication is done in 64 bits
            // because 32 would overflow beyond 4294967 bytes.
            frame.durationMs = static_cast<uint32_t>(static_cast<uint64_t>(out->length) * 1000 / bytesPerSecond);
        }
    }
#endif
    // On failure neither *length nor info is written, though the buffer has already been cleared.
    if (c->GetAudioData(stream, frame) != 0) {
        return -1;
    }
    *length = frame.length;
    info->metaData = frame.metadata;
    // Only the pointer is handed over, not a copy of the trailer. The cast removes const to fit
    // the public struct and does not make the bytes the caller's to change or free.
    info->paddingData = const_cast<uint8_t*>(frame.trailer);
    info->paddingLen = frame.trailerLen;
    info->timestamp = frame.timestamp;
    info->payloadType = frame.payloadType;
#if defined(TARN_BUILD_CARRIER)
    // Folds any non-zero mute value into 1.
    info->muteState = frame.audio.muted != 0 ? 1 : 0;
#else
    info->dataType = 0;
    info->audioFrameType = frame.audio.audioFrameType;
#endif
    info->audioLevel = frame.audio.audioLevel;
    info->audioFlag = static_cast<uint8_t>(frame.audio.voiceActivity);
    return 0;
}

QUELTO_EXPORT int32_t QueltoStreamRequestVideoFir(const QueltoStreamHandle* stream)
{
    if (stream == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid param: streamHandle is null");
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    if (c == nullptr) {
        return -1;
    }
    TARN_LOG(tarn::kTraceInfo, "API send Fir");
    // The connection's result is returned as it is; a 0 only speaks for the request, not for a key
    // frame having arrived.
    return c->RequestVideoFir(stream);
}

QUELTO_EXPORT int32_t QueltoStreamRegEventsCallback(const QueltoStreamHandle* stream, const QueltoStreamEvents* events)
{
    if (stream == nullptr || events == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid param: streamHandle or streamEvents is null");
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    if (c == nullptr) {
        return -1;
    }
    // Any non-zero result becomes -1, whereas the data callback registration above returns the
    // connection's code unchanged.
    return c->RegisterEventCallback(stream, *events) == 0 ? 0 : -1;
}

QUELTO_EXPORT int32_t QueltoStreamGetSendStats(const QueltoStreamHandle* stream, QueltoStreamSendStats* stats)
{
    if (stream == nullptr || stats == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid param: streamHandle or stats is null");
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    // The null test has to come first, as it keeps the call from running without a connection.
    // Failure of either kind gives -1 and skips the log, so figures are logged only when they were
    // really filled in.
    if (c == nullptr || c->GetSendStatistics(stream, *stats) != 0) {
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(tarn::kTraceDebug,
             "send stats: enc %u, fec %u, arq %u, pktRate %u, rtt %u, jitter %u, lost %u, frameRate %u, avail %u, "
             "input %u, sent %u, redRate %u, keyReq %u, nackReq %u, nackRsp %u, nackNotRsp %u, nackData %u",
             stats->encBitrate, stats->fecBitrate, stats->arqBitrate, stats->packetRate, stats->rtt,
             stats->remoteJitter, stats->remoteLostRate, stats->sendFrameRate, stats->availableEncBitrate,
             stats->inputFrameCnt, stats->sendFrameCnt, stats->redRate, stats->recvKeyRequestCnt,
             stats->recvNackRequestCnt, stats->nackResponsePktCnt, stats->nackNotRspCnt, stats->nackDataSize);
#endif
    return 0;
}

// The receiving counterpart, with the same order of lookup, fetch and log and the same single
// failure code.
QUELTO_EXPORT int32_t QueltoStreamGetRecvStats(const QueltoStreamHandle* stream, QueltoStreamRecvStats* stats)
{
    if (stream == nullptr || stats == nullptr) {
        TARN_LOG(tarn::kTraceError, "Invalid param: streamHandle or stats is null");
        return -1;
    }
    tarn::TarnConnection* c = Lookup(stream);
    if (c == nullptr || c->GetReceiveStatistics(stream, *stats) != 0) {
        return -1;
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG(tarn::kTraceDebug, "recv stats: bitrate %u, lost %u, jitter %u, lostPkt %u, maxContLost %u, frames %u, "
             "jbDepth %u",
             stats->recvBitrate, stats->lostRate, stats->jitter, stats->lostPktCnt, stats->maxContLostPktCnt,
             stats->recvTotalFrameCnt, stats->jbDepth);
#endif
    return 0;
}
