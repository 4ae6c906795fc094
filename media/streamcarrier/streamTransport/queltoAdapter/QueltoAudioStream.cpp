/*
 * Carries one audio stream in one direction, over either the media engine or, in Zidiri mode, the
 * m_zidiri object, and most operations branch on that mode first. Upward, SendAudioFrame joins
 * audio, sync time and host metadata into one payload. Downward, the decode callback splits that
 * payload again and stores the metadata, which the next successful GetAudioFrame hands out with
 * the PCM. Callbacks arrive at the free functions at the end, which look the stream up by id and
 * call its Notify methods. Send state and bitrate state have separate mutexes.
 */
#include "queltoAdapter/QueltoAudioStream.h"

#include <algorithm>
#include <cstring>

#include "IFrameConnection.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/QueltoContext.h"
#include "streamSync/streamSyncMgr.h"
#include "utils/RtcCheckCallbackTimer.h"
#include "zorvic.h"

namespace streamCarrier {

namespace {

// These bounds serve both as the limits of the accepted range and as the values that replace a
// minimum or maximum outside it.
constexpr uint32_t kMinBitrate = 30;
constexpr uint32_t kMaxBitrate = 256;
constexpr uint8_t kAudioPayloadType = 112;
// The two padding types are told apart in ParsePadding: the first carries the host's own bytes,
// the second a 64-bit user stream id. SendAudioFrame writes the first type only.
constexpr uint8_t kPaddingHostType = 0x80;
constexpr uint8_t kPaddingUserStreamIdType = 17;
// Marks the metadata entry that holds the 64-bit sync timestamp. SendAudioFrame writes it and
// ParseMetadata looks for it, so both ends must agree on the value.
constexpr uint8_t kMetadataSyncType = 1;
// 255 is the largest length that fits the uint8_t paddingLen of the engine's audio record, so a
// list built within this buffer is not cut short by the cast.
constexpr uint32_t kPaddingBufferSize = 255;
// Each of these keys goes with one record type at its call: bitrate limits, error correction, RTP
// extensions, jitter buffer, and a plain uint32_t for the last one.
constexpr uint32_t kParamBitrate = 0;
constexpr uint32_t kParamErrorCorrection = 2;
constexpr uint32_t kParamRtpExtensions = 3;
constexpr uint32_t kParamJitterBuffer = 4;
constexpr uint32_t kParamMinRedRate = 9;

std::shared_ptr<QueltoAudioStream> FindAudioStream(int32_t streamId)
{
    // The cast yields null both for an unknown id and for a stream of another kind, so one null
    // test in the callbacks covers both. The returned shared_ptr keeps the stream alive until the
    // callback ends.
    return std::dynamic_pointer_cast<QueltoAudioStream>(QueltoContext::Instance().GetStream(streamId));
}

bool StreamSyncOn() { return StreamSyncMgr::GetInst()->IsStreamSyncEnable(); }

}  // namespace

// Adds the freeze time of the current period to a running total. Calling it twice for the same
// m_recvStats would count that period twice.
void QueltoAudioStats::Accumulate() { m_totalFreezeTime += m_recvStats.periodFreezeTime; }

void QueltoAudioStats::CalculatePeriodFromLastCall(int64_t)
{
    ReadLockScoped lk(m_lock);
    const uint64_t total = m_recvStats.kind.audio.totalOutputSpan;
    if (total != 0) {
        // Multiplying before dividing keeps the fraction that integer division would drop. The
        // result is in hundredths of a percent: 50 frozen out of 1000 gives 500, or 5 percent.
        // While the total is zero, the previous ratio stays.
        m_stutterRatio = m_totalFreezeTime * 10000 / total;
    }
}

uint64_t QueltoAudioStats::TotalFreezeTime()
{
    ReadLockScoped lk(m_lock);
    return m_totalFreezeTime;
}

uint64_t QueltoAudioStats::StutterRatio()
{
    ReadLockScoped lk(m_lock);
    return m_stutterRatio;
}

// Corrects both values in place and logs each correction, so the caller always ends with 30 <= min
// <= max <= 256. A value out of range goes to its own end of the range, not to the nearest bound:
// 300 and 400 become 30 and 256, and 10 and 20 become 30 and 256 as well.
void ValidateMinMaxBitrate(uint32_t& minBitrate, uint32_t& maxBitrate, const ExtLogInfo& log)
{
    // The swap has to come first, because the range checks below repair each value separately and
    // rely on the order being right. A pair of 200 and 100 is kept as 100 and 200.
    if (minBitrate > maxBitrate) {
        std::swap(minBitrate, maxBitrate);
        TRANS_LOGE(log) << "#audio-trans fatal error, minBitrate > maxBitrate, exchange";
    }
    if (minBitrate < kMinBitrate || minBitrate > kMaxBitrate) {
        TRANS_LOGE(log) << "#audio-trans fatal error, minBitrate set error minBitrate:" << minBitrate;
        minBitrate = kMinBitrate;
    }
    if (maxBitrate < kMinBitrate || maxBitrate > kMaxBitrate) {
        TRANS_LOGE(log) << "#audio-trans fatal error, maxBitrate set error maxBitrate:" << maxBitrate;
        maxBitrate = kMaxBitrate;
    }
}

QueltoAudioStream::QueltoAudioStream(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection direction,
                                     std::shared_ptr<IStreamCarrierAudioUpStreamCallback> upCallback,
                                     std::shared_ptr<IStreamCarrierAudioDownStreamCallback> downCallback,
                                     AudioParameters& params, const ExtLogInfo& log, RtcCmdProtocol& cmdProtocol)
    : QueltoStreamBase(conn, ssrc, direction, 1, log, static_cast<TransportScene>(0)),
      m_upCallback(std::move(upCallback)),
      m_downCallback(std::move(downCallback)),
      m_cmdProtocol(cmdProtocol)
{
    // Defaults that hold until SetStreamUpParam is called. They already satisfy the limits that
    // method enforces, so a stream created without it still has a valid priority and bitrate
    // range.
    m_upParam.priority = 11;
    m_upParam.minBitrate = kMinBitrate;
    m_upParam.maxBitrate = kMaxBitrate;
    m_upParam.audioParam = 0;
    m_minBitrate = kMinBitrate;
    m_maxBitrate = kMaxBitrate;
    m_zidiriMode = params.transportMode;
    m_sampleRate = params.sampleRate;
    m_channels = params.channels;
    m_packetTime = params.packetTime;
    m_outputFrameMs = params.outputFrameMs;
    m_bytesPerSample = params.bytesPerSample;
    // Clamps the starting depth to 40 through 300: 0 becomes 40, 120 stays and 1000 becomes 300.
    // This also keeps it within the 16-bit initDelay field it is cast to later.
    m_initJbDepth = std::min<uint32_t>(std::max<uint32_t>(params.initJbDepth, 40), 300);
    m_spareParam = params.spareParam;
    m_audioFrameOutPolicy = params.audioFrameOutPolicy;
    m_tsmMode = params.tsmMode;
    m_redMode = params.redMode;
    // Points at this object's own member, so the pointer is valid exactly as long as the stream
    // and must not be freed.
    m_statsObject = &m_stats;
    m_zidiri.m_extLogInfo = log;
}

QueltoAudioStream::~QueltoAudioStream() = default;

// The base method runs first, then the audio limits are applied over m_upParam. The checked
// bitrates go to m_minBitrate and m_maxBitrate too, because CreateUpStream reads its limits from
// there. Nothing is sent to the engine here, so the values count from the next creation.
void QueltoAudioStream::SetStreamUpParam(const TransportStreamUpParam& param)
{
    QueltoStreamBase::SetStreamUpParam(param);
    uint32_t minBitrate = param.minBitrate;
    uint32_t maxBitrate = param.maxBitrate;
    ValidateMinMaxBitrate(minBitrate, maxBitrate, m_extLogInfo);
    m_upParam.minBitrate = minBitrate;
    m_upParam.maxBitrate = maxBitrate;
    m_minBitrate = minBitrate;
    m_maxBitrate = maxBitrate;
    // A priority outside 11 to 20 falls back to 11 instead of the nearest bound, so 25 becomes 11
    // and not 20.
    if (m_upParam.priority < 11 || m_upParam.priority > 20) {
        m_upParam.priority = 11;
    }
    if (m_upParam.audioParam > 1000) {
        m_upParam.audioParam = 1000;
    }
}

int32_t QueltoAudioStream::SetQueltoRedMode()
{
    QueltoErrorCorrectionParams ec{0, 1};
    // Translates the configured mode into the engine's fecType: mode 1 gives 2, mode 2 gives 4,
    // and any other mode gives 0.
    ec.fecType = m_redMode == 1 ? 2 : (m_redMode == 2 ? 4 : 0);
    int32_t ret = QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamErrorCorrection, &ec);
    // Only the sending side has a redundancy rate to set. If the mode itself was refused, the rate
    // is not tried and that first error is returned; otherwise the result of the rate call is
    // returned.
    if (m_direction == QUELTO_STREAM_DIRECTION_UP) {
        if (ret != 0) {
            TRANS_LOGI(m_extLogInfo) << "Set quelto red mode:" << ec.fecType << " result:" << ret;
            return ret;
        }
        const uint32_t redRate = m_upParam.audioParam;
        ret = QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamMinRedRate, &redRate);
    }
    TRANS_LOGI(m_extLogInfo) << "Set quelto red mode:" << ec.fecType << " result:" << ret;
    return ret;
}

// Sets the stream up in one of the two transports. It returns -1 for a zero ssrc and -2 when the
// base is not ready for the engine path. On that path the stream is created first, since the
// callback, bitrate, extension and redundancy calls after it all configure that stream.
int32_t QueltoAudioStream::CreateUpStream()
{
    if (m_ssrc == 0) {
        TRANS_LOGE(m_extLogInfo) << "create audio up stream failed, ssrc: " << m_ssrc;
        return -1;
    }
    TRANS_LOGI(m_extLogInfo) << " ssrc " << m_ssrc << " transportMode " << m_zidiriMode;
    if (IsZidiriMode()) {
        ZidiriStreamParam p;
        p.encBitrateCallback = &OnAudioEncBitrate;
        p.sendDataCallback = m_zidiriSendData;
        p.voiceMode = m_tsmMode;
        p.sampleRate = m_sampleRate;
        // The callbacks get only this id back, and FindAudioStream uses it to find the object
        // again, so it has to be the id under which QueltoContext knows the stream.
        p.streamId = static_cast<uint32_t>(m_streamId);
        p.streamSync = StreamSyncOn();
        p.firstSequence = m_zidiriFirstSequence;
        return m_zidiri.CreateUpStream(m_ssrc, p);
    }
    if (!IsInitValid()) {
        return -2;
    }
    const uint32_t priority = m_upParam.priority;
    QueltoStreamAttrParams attr{1, static_cast<uint8_t>(priority & 0xFF), m_ssrc, m_ssrc, 1};
    (void)QueltoStreamCreateAdaptor(__FUNCTION__, __LINE__, m_streamId, &attr);
    TRANS_LOGI(m_extLogInfo) << "#Quick-priority audio-up ssrc-id:" << m_ssrc << "-" << m_streamId
                             << " priority:" << priority;
    TRANS_LOGI(m_extLogInfo) << "#audio-control|#audio-trans audio ssrc:" << m_ssrc << " streamid:" << m_streamId
                             << " defaultRedRate:" << m_upParam.audioParam << " minBitrate:" << m_minBitrate
                             << " maxBitrate: " << m_maxBitrate << " priority:" << priority;
    QueltoStreamEvents events;
    // Cleared first so that the callbacks this stream doesn't handle are null and not stack
    // garbage. The same is done for each callback record in CreateDownStream.
    std::memset(&events, 0, sizeof(events));
    events.onBitrate = &OnAudioEncBitrate;
    (void)QueltoStreamRegEventsCallbackAdaptor(__FUNCTION__, __LINE__, &events);
    QueltoStreamBitrateParams bitrate{m_minBitrate, m_maxBitrate};
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamBitrate, &bitrate);
    QueltoRTPExtHeadParams ext{0, 1, 1, 0};
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamRtpExtensions, &ext);
    return SetQueltoRedMode() != 0 ? -1 : 0;
}

// Builds the complete jitter buffer record from the stored settings. Creation and later delay
// changes both use it, so the engine gets the same format fields each time and only the delay
// policy differs.
void QueltoAudioStream::FillJitterBufferParams(QueltoJitterBufferParams& jb)
{
    std::memset(&jb, 0, sizeof(jb));
    // Has to follow the memset, which would wipe the policy fields, and precede the assignments
    // below, which have the last word on the fields they share.
    ConvertJitterBufferPolicy(m_jbDelay, jb);
    jb.reserved = 0;
    jb.sampleFreq = m_sampleRate;
    jb.rtpSampleFreq = m_rtpClockRate;
    jb.channelCount = m_channels;
    jb.packTime = m_packetTime;
    jb.outputFrameInterval = m_outputFrameMs;
    jb.enableJBPlc = 0;
    // Lets the engine call back for decoding. The request ends in NotifyAudioPlcDecode, which is
    // where the metadata is cut off the payload.
    jb.decFunc = &OnAudioPlcDecode;
    jb.minCompressThrsold = 80;
    jb.initDelay = static_cast<uint16_t>(m_initJbDepth);
    jb.tsmMode = m_tsmMode;
}

// The receiving counterpart of CreateUpStream, with the same return codes. Zidiri mode passes the
// same two handlers, OnAudioFrameOut and OnAudioFramePktCallback, so frames and packet notices
// take one path in this class whichever transport delivers them.
int32_t QueltoAudioStream::CreateDownStream()
{
    if (m_ssrc == 0) {
        TRANS_LOGE(m_extLogInfo) << "create audio down stream failed, ssrc: " << m_ssrc;
        return -1;
    }
    if (IsZidiriMode()) {
        ZidiriStreamParam p;
        p.frameOutCallback = &OnAudioFrameOut;
        p.packetInfoCallback = &OnAudioFramePktCallback;
        p.sendDataCallback = m_zidiriSendData;
        p.voiceMode = m_tsmMode;
        p.sampleRate = m_sampleRate;
        p.streamId = static_cast<uint32_t>(m_streamId);
        p.streamSync = StreamSyncOn();
        return m_zidiri.CreateDownStream(m_ssrc, p);
    }
    if (!IsInitValid()) {
        return -2;
    }
    QueltoStreamAttrParams attr{1, 10, m_ssrc, m_ssrc, 2};
    (void)QueltoStreamCreateAdaptor(__FUNCTION__, __LINE__, m_streamId, &attr);
    TRANS_LOGI(m_extLogInfo) << "#Quick-priority audio-down ssrc-id:" << m_ssrc << "-" << m_streamId
                             << " priority:" << 10;
    TRANS_LOGI(m_extLogInfo) << "#audio-trans create audio ssrc:" << m_ssrc
                             << ", m_audioFrameOutPolicy: " << m_audioFrameOutPolicy << ", frequency: " << m_sampleRate
                             << ", channels: " << m_channels << ", packetTime: " << m_packetTime
                             << ", initJbDepth: " << m_initJbDepth << ", tsmMode:" << m_tsmMode;
    QueltoJitterBufferParams jb;
    FillJitterBufferParams(jb);
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamJitterBuffer, &jb);
    QueltoStreamDataOutCallback out;
    std::memset(&out, 0, sizeof(out));
    out.onAudioData = &OnAudioFrameOut;
    (void)QueltoStreamRegDataOutCallbackAdaptor(__FUNCTION__, __LINE__, &out);
    QueltoStreamEvents events;
    std::memset(&events, 0, sizeof(events));
    events.onPacketInfo = &OnAudioFramePktCallback;
    (void)QueltoStreamRegEventsCallbackAdaptor(__FUNCTION__, __LINE__, &events);
    return SetQueltoRedMode() != 0 ? -1 : 0;
}

void QueltoAudioStream::ReportSendSync(uint64_t syncTimestamp)
{
    StreamSyncMgr::GetInst()->UpdateLastSendAudioTimeStamp(syncTimestamp);
    // Logs the first frame and then one in 200. The count is raised on each call, whether or not a
    // line is written.
    if (m_sendSyncLogCount.fetch_add(1) % 200 == 0) {
        TRANS_LOGI(m_extLogInfo) << " streamSync send audio sync timeStamp " << syncTimestamp;
    }
}

int32_t QueltoAudioStream::SendAudioFrame(const TransportAudioUpFrameInfo& frame)
{
    // Held for the whole call, because m_sendBuffer, m_rtpTimestamp and m_lastSendMs are shared by
    // all senders. Without it two frames could mix in the buffer or get the same timestamp.
    std::lock_guard<std::mutex> lk(m_sendMutex);
    const int64_t now = GetWallTimestamp();
    // Zero means nothing has been sent since creation or UnInit, so the first frame isn't reported
    // as a gap.
    if (m_lastSendMs != 0 && now - m_lastSendMs > 40) {
        TRANS_LOGI(m_extLogInfo) << "#QUICK-audio-up SendAudioFrame interval:" << (now - m_lastSendMs);
    }
    m_lastSendMs = now;
    // The size limits are checked before any copy, since the memcpy into m_sendBuffer below
    // depends on them. Metadata may be absent, but a nonzero size with a null pointer is refused.
    if (frame.data == nullptr || frame.dataSize > kMaxDataSize || frame.metaDataSize > kMaxMetaDataSize ||
        (frame.metaDataSize != 0 && frame.metaData == nullptr)) {
        TRANS_LOGE(m_extLogInfo) << "#audio-trans SendAudioFrame failed, invalid parameter."
                                 << " origin dataSize: " << frame.dataSize
                                 << " origin metaDataSize: " << frame.metaDataSize;
        return -1;
    }
    if (m_direction == QUELTO_STREAM_DIRECTION_DOWN) {
        TRANS_LOGE(m_extLogInfo) << "#audio-trans SendAudioFrame failed, it's down stream";
        return -1;
    }
    const bool sync = frame.syncTimestamp != 0 && StreamSyncOn();
    if (IsZidiriMode()) {
        if (sync) {
            ReportSendSync(frame.syncTimestamp);
        }
        return m_zidiri.SendUpFrame(frame);
    }
    uint8_t padding[kPaddingBufferSize] = {};
    uint32_t paddingLen = 0;
    // Padding is optional: if it is missing, too long or can't be built into a list, paddingLen
    // stays 0 and the audio is sent without it.
    if (frame.paddingLength > 0 && frame.paddingLength <= kMaxPaddingLength && frame.padding != nullptr) {
        std::list<QueltoCmdTlv> entries(1);
        entries.front().type = kPaddingHostType;
        entries.front().length = static_cast<uint8_t>(frame.paddingLength);
        std::memcpy(entries.front().value.data, frame.padding, frame.paddingLength);
        const int n = m_cmdProtocol.BuildTlv(padding, kPaddingBufferSize, CMD_KIND_AUDIO_PADDING, entries);
        paddingLen = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    // The audio goes out of the host's buffer unless metadata follows it; then
    // audio and metadata are put together in the stream's own buffer.
    uint8_t* payload = frame.data;
    uint32_t metaLen = 0;
    // Both kinds of metadata need the copy, since they are written straight after the audio and
    // the host's buffer may have no room there.
    if (sync || frame.metaDataSize > 0) {
        std::memcpy(m_sendBuffer, frame.data, frame.dataSize);
        payload = m_sendBuffer;
    }
    if (sync) {
        ReportSendSync(frame.syncTimestamp);
        std::list<QueltoCmdTlv> entries(1);
        entries.front().type = kMetadataSyncType;
        entries.front().length = 8;
        entries.front().value.u64.value = frame.syncTimestamp;
        const int n = m_cmdProtocol.BuildTlv(m_sendBuffer + frame.dataSize, kMaxDataSize - frame.dataSize,
                                             CMD_KIND_AUDIO_METADATA, entries);
        // A failed build leaves metaLen at 0, so the host's metadata then follows the audio
        // directly and the frame goes out without a sync entry.
        metaLen = n > 0 ? static_cast<uint32_t>(n) : 0;
    }
    if (frame.metaDataSize > 0) {
        // The order is audio, sync entry, host metadata. With 160 audio bytes, a sync list of 12
        // and 20 host bytes, the host part starts at 172 and the payload is 192 long.
        const uint32_t at = frame.dataSize + metaLen;
        if (memcpy_s(m_sendBuffer + at, sizeof(m_sendBuffer) - at, frame.metaData, frame.metaDataSize) != 0) {
            TRANS_LOGE(m_extLogInfo) << "#audio-trans memcpy_s failed";
            return -1;
        }
    }
    const uint32_t payloadLength = frame.dataSize + metaLen + frame.metaDataSize;
    // Advances by one packet in RTP clock units: 20 ms at a clock rate of 48000 adds 960. The step
    // depends on the configured packet time and not on the real interval between calls.
    m_rtpTimestamp += m_packetTime * m_rtpClockRate / 1000;
    QueltoAudioDataInfo info;
    std::memset(&info, 0, sizeof(info));
    // Tells the engine how many bytes at the end of the payload are not audio. In the example
    // above this is 32, and the receiver needs such a count to separate the two again.
    info.metaData = metaLen + frame.metaDataSize;
    info.paddingData = paddingLen != 0 ? padding : nullptr;
    info.paddingLen = static_cast<uint8_t>(paddingLen);
    info.timestamp = m_rtpTimestamp;
    info.payloadType = kAudioPayloadType;
    info.audioLevel = frame.audioLevel;
    if (QueltoStreamInputAudioDataAdaptor(payload, payloadLength, &info) != 0) {
        TRANS_LOGE(m_extLogInfo) << "#audio-trans SendAudioFrame failed streamID:" << m_streamId
                                 << "ssrc:" << m_ssrc << "dataLen: " << payloadLength;
        return -1;
    }
    m_stats.sentBytes.fetch_add(payloadLength);
    return 0;
}

// Combines the local encoder rate with the last rate reported by the peer and tells the host the
// lower one, if it changed. With a peer rate of 48, local rates of 64 and then 80 both give 48, so
// the second causes no notice. A zero rate is logged and ignored.
void QueltoAudioStream::NotifyEncBitrate(uint32_t encBitrate, uint32_t streamBitrate)
{
    uint32_t effective = 0;
    {
        std::lock_guard<std::mutex> lk(m_bitrateMutex);
        TRANS_LOGI(m_extLogInfo) << "#audio-trans NotifyAudioEncBitrate ssrc:" << m_ssrc
                                 << " encbitrate local:" << encBitrate << " peer:" << m_peerBitrate
                                 << " streamBitrate:" << streamBitrate;
        if (encBitrate == 0) {
            return;
        }
        m_localEncBitrate = encBitrate;
        m_streamBitrate = streamBitrate;
        effective = m_peerBitrate != 0 ? std::min(encBitrate, m_peerBitrate) : encBitrate;
        if (effective == m_notifiedBitrate) {
            return;
        }
        m_notifiedBitrate = effective;
    }
    // The host is called after the lock is released. If it were still held, a host calling
    // GetStreamBitrate from NotifyBitrate would block on its own thread.
    if (m_upCallback) {
        TRANS_LOGI(m_extLogInfo) << "#audio-trans audio bitrate(up):" << effective;
        FunctionCheckTrace trace(m_checkTimer, "NotifyEncBitrate");
        m_upCallback->NotifyBitrate(m_ssrc, effective);
    }
}

// The peer's half of the same rule, but without the check for change: each accepted report reaches
// the host, even when the effective rate is the same. Reports with rate 0 or for another ssrc are
// dropped. Before any local rate is known, the peer's rate is used alone.
void QueltoAudioStream::PeerBitrateReport(uint32_t ssrc, uint32_t bitrate)
{
    uint32_t effective = 0;
    {
        std::lock_guard<std::mutex> lk(m_bitrateMutex);
        TRANS_LOGI(m_extLogInfo) << "#audio-trans PeerAudioBitrateReport ssrc:" << ssrc
                                 << " encbitrate local:" << m_localEncBitrate << " peer:" << bitrate;
        if (bitrate == 0 || ssrc != m_ssrc) {
            return;
        }
        m_peerBitrate = bitrate;
        effective = m_localEncBitrate != 0 ? std::min(bitrate, m_localEncBitrate) : bitrate;
        m_notifiedBitrate = effective;
    }
    if (m_upCallback) {
        TRANS_LOGI(m_extLogInfo) << "#audio-trans audio bitrate(peer):" << effective;
        FunctionCheckTrace trace(m_checkTimer, "PeerBitrateReport");
        m_upCallback->NotifyBitrate(ssrc, effective);
    }
}

void QueltoAudioStream::GetStreamBitrate(uint32_t& bitrate, uint32_t& streamBitrate)
{
    std::lock_guard<std::mutex> lk(m_bitrateMutex);
    bitrate = m_notifiedBitrate;
    streamBitrate = m_streamBitrate;
}

int32_t QueltoAudioStream::NotifyAudioFrameOut(const uint8_t* data, uint32_t length, const QueltoAudioDataInfo*)
{
    if (!m_downCallback || length == 0) {
        return -1;
    }
    FunctionCheckTrace trace(m_checkTimer, "NotifyAudioFrameOut");
    return m_downCallback->OnAudioFrame(m_ssrc, const_cast<uint8_t*>(data), length);
}

// Passes a copy of the request with a shortened length to the host's decoder, then writes only the
// decoder's three results back, so the engine's request keeps its original payloadLen. For
// payloadLen 200 and metadata 20 the decoder sees 180 bytes, and the 20 bytes from offset 180 are
// stored for GetAudioFrame.
int32_t QueltoAudioStream::NotifyAudioPlcDecode(AudioJbDecStru* request)
{
    // The request's own metadata count splits the input: the host's decoder
    // gets the audio bytes only.
    if (!m_downCallback || request == nullptr || request->payloadLen < request->metadata) {
        TRANS_LOGW(m_extLogInfo) << "#audio-trans Quick-frame decode fail inputLength:"
                                 << (request != nullptr ? request->payloadLen : 0)
                                 << " medaOffset:" << (request != nullptr ? request->metadata : 0);
        return -1;
    }
    AudioJbDecStru copy = *request;
    copy.payloadLen = request->payloadLen - request->metadata;
    m_stats.receivedBytes.fetch_add(copy.payloadLen);
    int32_t result = 0;
    {
        FunctionCheckTrace trace(m_checkTimer, "NotifyAudioPlcDecode");
        result = m_downCallback->OnAudioDecode(m_ssrc, &copy);
    }
    request->outputSamples = copy.outputSamples;
    request->normalFrame = copy.normalFrame;
    request->voiceActivity = copy.voiceActivity;
    // A request with mode 1 or without payload brings no new metadata, so what an earlier request
    // stored is left as it is.
    if (request->mode != 1 && request->payloadLen != 0) {
        m_metaLength = request->metadata;
        // Metadata that doesn't fit is dropped as a whole by setting the length to 0. The decoded
        // audio is still returned as usual.
        if (m_metaLength > sizeof(m_metaBuffer) || request->payload == nullptr) {
            TRANS_LOGE(m_extLogInfo) << "memcpy_s failed: " << m_metaLength;
            m_metaLength = 0;
        } else if (m_metaLength != 0) {
            std::memcpy(m_metaBuffer, request->payload + copy.payloadLen, m_metaLength);
        }
        std::memset(m_metaBuffer + m_metaLength, 0, sizeof(m_metaBuffer) - m_metaLength);
        if (!m_firstDecodeSeen) {
            m_firstDecodeSeen = true;
            TRANS_LOGI(m_extLogInfo) << "#audio-trans Quick-frame: first audio frame decode, ssrc:" << m_ssrc
                                     << " length:" << copy.payloadLen << " outputLen: " << copy.outputSamples;
        }
    }
    return result;
}

int32_t QueltoAudioStream::NotifyFramePktEvent(QueltoStreamPacketInfo* info)
{
    // The first packet is reported once, before the general packet notice, and a null info gives
    // timestamp 0 instead of suppressing it.
    if (!m_firstPacketSeen) {
        m_firstPacketSeen = true;
        const uint32_t ts = info != nullptr ? info->timestamp : 0;
        TRANS_LOGI(m_extLogInfo) << "#audio-trans Quick-frame: first audio packet, ssrc:" << m_ssrc
                                 << " timestamp:" << ts << " rtpSn:" << (info != nullptr ? info->seqNum : 0);
        if (m_downCallback) {
            FunctionCheckTrace trace(m_checkTimer, "NotifyFramePktEvent");
            m_downCallback->OnFirstAudioPacket(m_ssrc, ts);
        }
    }
    if (m_downCallback) {
        FunctionCheckTrace trace(m_checkTimer, "NotifyFramePktEvent");
        m_downCallback->OnAudioPacket();
    }
    return 0;
}

int32_t QueltoAudioStream::ParseMetadata(const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < 2) {
        return -1;
    }
    // The list is a member that is used again for each frame, so it is cleared to keep entries of
    // the previous frame from being applied a second time.
    m_metadataList.clear();
    unsigned unparsed = 0;
    const int ret = m_cmdProtocol.ParseTlv(const_cast<uint8_t*>(data), length, CMD_KIND_AUDIO_METADATA,
                                           m_metadataList, unparsed);
    if (ret < 0) {
        TRANS_LOGE(m_extLogInfo) << "#audio-trans ParseTlv len: " << length << " ret: " << ret;
        return -1;
    }
    for (const QueltoCmdTlv& e : m_metadataList) {
        // Entries of other types are passed over here. The host still gets them, because
        // GetAudioFrame hands out the raw metadata bytes.
        if (e.type == kMetadataSyncType && StreamSyncOn()) {
            // A copy: the packed field is not aligned for the log's reference.
            const uint64_t ts = e.value.u64.value;
            (void)StreamSyncMgr::GetInst()->UpdateAudioRenderTime(m_ssrc, ts);
            if (m_syncLogCount++ % 100 == 0) {
                TRANS_LOGI(m_extLogInfo) << "streamSync recv audio ts " << ts;
            }
        }
    }
    return 0;
}

int32_t QueltoAudioStream::ParsePadding(TransportAudioDownFrameInfo& frame, const uint8_t* data, uint32_t length)
{
    if (data == nullptr || length < 2) {
        return -1;
    }
    // Clearing the list also ends the life of the bytes that an earlier frame.padding points to,
    // so the host has to use the padding before it asks for the next frame.
    m_paddingList.clear();
    unsigned unparsed = 0;
    if (m_cmdProtocol.ParseTlv(const_cast<uint8_t*>(data), length, CMD_KIND_AUDIO_PADDING, m_paddingList,
                               unparsed) < 0) {
        TRANS_LOGE(m_extLogInfo) << "#audio-trans ParseTlv len: " << length;
    }
    for (const QueltoCmdTlv& e : m_paddingList) {
        if (e.type == kPaddingHostType) {
            // Points into the list node and not into the engine's data, so the padding stays
            // readable after this method returns.
            frame.padding = e.value.data;
            frame.paddingLength = e.length;
        } else if (e.type == kPaddingUserStreamIdType) {
            // Stored as well as put in the frame, so later frames that carry no id still report
            // the last one received.
            m_streamUid.store(e.value.u64.value);
            frame.userStreamId = e.value.u64.value;
        }
    }
    return 0;
}

int32_t QueltoAudioStream::GetAudioFrame(TransportAudioDownFrameInfo& frame)
{
    FunctionCheckTrace trace(m_checkTimer, "GetAudioFrame");
    m_getFrameCount.fetch_add(1);
    if (m_direction == QUELTO_STREAM_DIRECTION_UP) {
        return -1;
    }
    // Reports success with the frame left unchanged, because in this mode audio is delivered
    // through the OnAudioFrameOut callback.
    if (IsZidiriMode()) {
        return 0;
    }
    // Bytes for one output frame: 20 ms at 48000 Hz with 2 bytes per sample and 2 channels is
    // 3840. The next line limits the request to the buffer.
    uint32_t wanted = m_outputFrameMs * m_sampleRate * m_bytesPerSample * m_channels / 1000;
    wanted = std::min<uint32_t>(wanted, sizeof(m_pcmBuffer));
    uint32_t length = wanted;
    QueltoAudioOutParams out{m_outputFrameMs, wanted};
    QueltoAudioDataInfo info;
    std::memset(&info, 0, sizeof(info));
    const int32_t ret = QueltoStreamGetAudioDataAdaptor(m_pcmBuffer, &length, &out, &info);
    if (ret != 0) {
        TRANS_LOGW(m_extLogInfo) << "streamID " << m_streamId << " ssrc " << m_ssrc << " get audio pcm data fail";
        return ret;
    }
    // The length now comes from the engine, so it is limited again before it is given to the host
    // and used to clear the samples.
    length = std::min<uint32_t>(length, sizeof(m_pcmBuffer));
    frame.data = m_pcmBuffer;
    frame.length = length;
    frame.metaData = nullptr;
    frame.metaDataLength = 0;
    const bool muted = info.muteState == 1;
    if (m_metaLength != 0 && !muted) {
        if (ParseMetadata(m_metaBuffer, m_metaLength) == 0) {
            frame.metaData = m_metaBuffer;
            frame.metaDataLength = m_metaLength;
        }
    }
    // Reset even when the frame was muted or the parse failed, so metadata goes out once at most
    // and never with a later frame it doesn't belong to.
    m_metaLength = 0;
    frame.sampleRate = m_sampleRate;
    frame.bytesPerSample = m_bytesPerSample;
    frame.channels = m_channels;
    // Set from the stored id before ParsePadding runs, which may replace it with the id carried by
    // this very frame. In the other order the older value could win.
    frame.userStreamId = m_streamUid.load();
    frame.audioLevel = info.audioLevel;
    if (muted) {
        // A muted frame keeps its length, so the host's playout timing is unchanged, but its
        // samples are zeroed and its level is set to 127.
        std::memset(m_pcmBuffer, 0, length);
        frame.audioLevel = 127;
        ++m_discardMuteCount;
    }
    (void)ParsePadding(frame, info.paddingData, info.paddingLen);
    const uint64_t last = m_lastUserStreamId.load();
    if (last != frame.userStreamId) {
        TRANS_LOGI(m_extLogInfo) << "ssrc " << m_ssrc << " userStreamId " << last << " lastaudioLevel "
                                 << m_lastAudioLevel << " change to " << frame.userStreamId << " audioLevel "
                                 << frame.audioLevel;
    }
    m_lastUserStreamId.store(frame.userStreamId);
    m_lastAudioLevel = frame.audioLevel;
    return 0;
}

// Changes the limits of a running stream: the corrected values are stored, sent to the engine and
// then passed on for the peer. The return value is that of this last step, or -2 if the stream
// isn't valid.
int32_t QueltoAudioStream::SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate)
{
    if (!IsValid()) {
        return -2;
    }
    ValidateMinMaxBitrate(minBitrate, maxBitrate, m_extLogInfo);
    m_minBitrate = minBitrate;
    m_maxBitrate = maxBitrate;
    QueltoStreamBitrateParams bitrate{minBitrate, maxBitrate};
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamBitrate, &bitrate);
    TRANS_LOGI(m_extLogInfo) << "#audio-trans SetBitrateParams minBitrate:" << minBitrate
                             << " maxBitrate:" << maxBitrate;
    // The frame connection sends the notice to the peer.
    return NotifyInternalBitrate(minBitrate, maxBitrate);
}

// The new policy is stored before the record is built, because FillJitterBufferParams reads it
// from m_jbDelay. The full record is sent again, not just the delay fields.
int32_t QueltoAudioStream::SetJbDelayParams(const TransportJbDelayParams& params)
{
    if (!IsValid()) {
        return -2;
    }
    m_jbDelay = params;
    QueltoJitterBufferParams jb;
    FillJitterBufferParams(jb);
    (void)QueltoStreamSetParamsAdaptor(__FUNCTION__, __LINE__, kParamJitterBuffer, &jb);
    return 0;
}

// Accepts the call and changes nothing. In this class the priority goes to the engine only through
// the attributes given when the stream is created.
int32_t QueltoAudioStream::SetPriority(uint32_t) { return 0; }

int32_t QueltoAudioStream::SetUpStreamHighExtAttribute(TransportStreamHighAttributeType,
                                                       const TransportStreamHighAttribute&)
{
    return 0;
}

int32_t QueltoAudioStream::SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType,
                                                         const TransportStreamHighAttribute&)
{
    return 0;
}

// Lets the render time be given directly instead of through metadata. A timestamp of 0 means none,
// and the log counter is shared with ParseMetadata.
int32_t QueltoAudioStream::SetStreamSyncRenderTimestamp(uint64_t timestamp)
{
    if (StreamSyncOn() && timestamp != 0) {
        (void)StreamSyncMgr::GetInst()->UpdateAudioRenderTime(m_ssrc, timestamp);
        if (m_syncLogCount++ % 100 == 0) {
            TRANS_LOGI(m_extLogInfo) << "ssrc " << m_ssrc << " streamSync recv audio ts " << timestamp;
        }
    }
    return 0;
}

int32_t QueltoAudioStream::GetUpStatistics(AudioUpStreamStatistics& stats, bool)
{
    FunctionCheckTrace trace(m_checkTimer, "GetUpStatistics");
    stats.ssrc = m_ssrc;
    if (IsZidiriMode()) {
        _ZNA_ZIDIRI_STATISTICS_STRU z;
        std::memset(&z, 0, sizeof(z));
        // If the query fails, these two fields keep the caller's values. The engine-only fields
        // below are not written in this mode at all.
        if (m_zidiri.GetUpZidIriStatistics(&z) == 0) {
            stats.totalPktNum = z.ulPktSnt;
            stats.zidiriValue = z.sRedDph;
        }
        stats.sentBytes = m_stats.sentBytes.load();
        return 0;
    }
    QueltoStreamSendStats s;
    // Zeroed first, so a query that fills nothing in gives zeros in the result and not random
    // values.
    std::memset(&s, 0, sizeof(s));
    GetStreamSendStats(&s);
    QueltoConnStatistic c;
    std::memset(&c, 0, sizeof(c));
    GetConnStats(&c);
    // The total is the sum of the three parts: 64 for encoding, 16 for FEC and 4 for
    // retransmission give 84.
    stats.sendBitrate = s.encBitrate + s.fecBitrate + s.arqBitrate;
    stats.encBitrate = s.encBitrate;
    stats.fecBitrate = s.fecBitrate;
    stats.arqBitrate = s.arqBitrate;
    stats.pktRate = s.packetRate;
    stats.rtt = s.rtt;
    stats.rJitter = s.remoteJitter;
    stats.rLRate = s.remoteLostRate;
    stats.pacMax = s.pacingSendMaxDelay;
    stats.pacAve = s.pacingSendAveDelay;
    stats.periodNotSendCnt = s.sendGapCount;
    stats.periodNotSendTime = s.sendGapTime;
    stats.totalPktNum = s.sendPacketCnt;
    stats.sentBytes = m_stats.sentBytes.load();
    stats.zidiriValue = 0;
    return 0;
}

int32_t QueltoAudioStream::GetDownStatistics(AudioDownStreamStatistics& stats, bool calculatePeriod)
{
    FunctionCheckTrace trace(m_checkTimer, "GetDownStatistics");
    stats.ssrc = m_ssrc;
    if (IsZidiriMode()) {
        stats.receivedBytes = m_stats.receivedBytes.load();
        return 0;
    }
    if (calculatePeriod) {
        // Updates the ratio that StutterRatio returns. It is not part of the record filled in
        // here.
        m_stats.CalculatePeriodFromLastCall(GetWallTimestamp());
    }
    QueltoStreamRecvStats r;
    std::memset(&r, 0, sizeof(r));
    GetStreamRecvStats(&r);
    stats.recvBitrate = r.recvBitrate;
    stats.lossRate = r.lostRate;
    stats.jitter = r.jitter;
    stats.lostPktCnt = r.lostPktCnt;
    stats.maxContLostCnt = r.maxContLostPktCnt;
    stats.recvFrmNum = r.recvTotalFrameCnt;
    stats.jbDepth = r.jbDepth;
    stats.jbFrmNum = r.jbTotalFrameCnt;
    stats.periodNotRcvTime = r.notRecvTime;
    stats.periodFreezeCnt = r.periodFreezeFrameCnt;
    stats.periodFreezeTime = r.periodFreezeTime;
    stats.totalFreezeTime = m_stats.TotalFreezeTime();
    stats.plcNum = r.kind.audio.plcCount;
    // Counts time-scale changes in both directions, so 3 compressed and 2 stretched give 5.
    stats.tsmNum = r.kind.audio.compressCount + r.kind.audio.stretchCount;
    stats.tDelay = static_cast<int32_t>(r.kind.audio.curTotalDelay);
    stats.noVoiceNum = r.kind.audio.lowLevelFrameCnt;
    stats.getFNum = r.kind.audio.outputRequestCnt;
    stats.receivedBytes = m_stats.receivedBytes.load();
    return 0;
}

// Type 0 goes to the media path and every other type to the RTCP path. The results are dropped, so
// the caller gets 0 even for a frame that was not accepted.
int32_t QueltoAudioStream::RecvZidiriFrame(MEDIA_PACK_TYPE type, uint8_t* data, uint32_t length)
{
    if (static_cast<int32_t>(type) == 0) {
        (void)m_zidiri.RecvDownFrame(data, length);
    } else {
        (void)m_zidiri.RecvDownRtcpFrame(data, length);
    }
    return 0;
}

// This and the two methods after it drive the matching step of m_zidiri. On the engine path they
// do nothing and return 0, so a caller can run them for any audio stream.
int32_t QueltoAudioStream::ProcessUpFrame()
{
    if (IsZidiriMode()) {
        m_zidiri.ProcessUpFrame();
    }
    return 0;
}

int32_t QueltoAudioStream::ProcessDownFrame()
{
    if (IsZidiriMode()) {
        m_zidiri.ProcessDownFrame();
    }
    return 0;
}

int32_t QueltoAudioStream::ProcessDownRtcpFrame()
{
    if (IsZidiriMode()) {
        m_zidiri.ProcessDownRtcpFrame();
    }
    return 0;
}

// Deletes the stream in its transport and then clears the rates and counters. The two mutexes are
// taken one after the other, never together, so no lock order arises between sending and bitrate
// handling.
void QueltoAudioStream::UnInit()
{
    if (IsZidiriMode()) {
        (void)m_zidiri.DeleteStream();
    } else {
        (void)QueltoStreamDeleteAdaptor(__FUNCTION__, __LINE__);
    }
    {
        std::lock_guard<std::mutex> lk(m_bitrateMutex);
        m_localEncBitrate = 0;
        m_peerBitrate = 0;
        m_streamBitrate = 0;
    }
    m_stats.sentBytes.store(0);
    m_stats.receivedBytes.store(0);
    std::lock_guard<std::mutex> lk(m_sendMutex);
    m_lastSendMs = 0;
}

void OnAudioEncBitrate(uint32_t streamId, uint32_t encBitrate, uint32_t streamBitrate)
{
    auto s = FindAudioStream(static_cast<int32_t>(streamId));
    if (s) {
        s->NotifyEncBitrate(encBitrate, streamBitrate);
    }
}

int32_t OnAudioFrameOut(uint32_t streamId, const uint8_t* data, uint32_t length, const QueltoAudioDataInfo* info)
{
    auto s = FindAudioStream(static_cast<int32_t>(streamId));
    return s ? s->NotifyAudioFrameOut(data, length, info) : -1;
}

void OnAudioFramePktCallback(uint32_t streamId, QueltoStreamPacketInfo* info, QueltoStreamAction*)
{
    auto s = FindAudioStream(static_cast<int32_t>(streamId));
    if (!s) {
        return;
    }
    // The connection's callback sees the packet info before the stream does. Without a connection
    // callback the stream is still notified.
    auto cb = QueltoContext::Instance().GetConnCallback(s->GetConnId());
    if (cb) {
        (void)cb->OnQuicUnPackOut(info);
    }
    (void)s->NotifyFramePktEvent(info);
}

int32_t OnAudioPlcDecode(int32_t streamId, AudioJbDecStru* request)
{
    auto s = FindAudioStream(streamId);
    // Returning -1 for a stream that is gone tells the engine that nothing was decoded, and the
    // request is left unchanged.
    return s ? s->NotifyAudioPlcDecode(request) : -1;
}

}  // namespace streamCarrier
