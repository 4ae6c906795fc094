#include "queltoAdapter/QueltoVideoStream.h"

#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/QueltoContext.h"
#include "streamSync/streamSyncMgr.h"
#include "utils/RtcCheckCallbackTimer.h"
#include "utils/TransportCommTools.h"
#include "zorvic.h"
#include "../../videoFrameAnalysis/src/frame_analysis_refs.h"

namespace streamCarrier {

std::atomic<int64_t> QUELTO_START_TIMESTAMP{0};

namespace {

constexpr uint8_t kVideoPayloadType = 122;
constexpr uint32_t kPaddingCapacity = 255;
constexpr uint32_t kMetadataRoomCap = 128;
constexpr int64_t kKeyInfoSpacingMs = 5000;
constexpr uint32_t kPocRestart = 8192;
std::atomic<uint32_t> g_metadataLogCount{0};
std::once_flag g_startOnce;

int64_t MonoMs() { return StreamCarrierCommon::MillisecondTimestamp(); }
constexpr int64_t kAnalysisIdrSpacingMs = 1000;

std::shared_ptr<QueltoVideoStream> FindVideoStream(uint32_t streamId)
{
    return std::dynamic_pointer_cast<QueltoVideoStream>(
        QueltoContext::Instance().GetStream(static_cast<int32_t>(streamId)));
}

uint64_t ReadBe64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

int64_t GetQueltoStartTimestamp()
{
    std::call_once(g_startOnce, [] { QUELTO_START_TIMESTAMP.store(StreamCarrierCommon::MillisecondTimestamp()); });
    return QUELTO_START_TIMESTAMP.load();
}

uint32_t GetVideoTimestamp()
{
    const int64_t start = GetQueltoStartTimestamp();
    return static_cast<uint32_t>(StreamCarrierCommon::MillisecondTimestamp() - start);
}

// ---- RefTSToPoc ----

void RefTSToPoc::Insert(uint32_t timeStamp, uint32_t poc)
{
    auto it = m_map.find(timeStamp);
    if (it != m_map.end()) {
        it->second = poc;
        return;
    }
    if (m_order.size() < kMaxEntries) {
        m_order.push_back(timeStamp);
    } else {
        m_map.erase(m_order[m_orderHead]);
        m_order[m_orderHead] = timeStamp;
        m_orderHead = (m_orderHead + 1) % kMaxEntries;
    }
    m_map.emplace(timeStamp, poc);
}

int32_t RefTSToPoc::Convert(int32_t layerId, uint32_t timeStamp, uint32_t refTimeStamp, uint32_t& poc,
                            uint32_t& refPoc)
{
    m_poc += 1;
    poc = m_poc;
    if (layerId == 3) {
        if (m_poc >= kPocRestart) {
            m_poc = 0;
            poc = 0;
        }
        m_map.clear();
        m_order.clear();
        m_orderHead = 0;
        refPoc = poc;
        Insert(timeStamp, poc);
        return 0;
    }
    Insert(timeStamp, m_poc);
    auto it = m_map.find(refTimeStamp);
    if (it == m_map.end()) {
        return -1;
    }
    refPoc = it->second;
    return 0;
}

// ---- construction ----

QueltoVideoStream::QueltoVideoStream(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection dir,
                                     TransportVideoStreamType type, int64_t streamUid, bool enableFrameAnalysis,
                                     std::shared_ptr<IStreamCarrierVideoUpStreamCallback> up,
                                     std::shared_ptr<IStreamCarrierVideoDownStreamCallback> down,
                                     const ExtLogInfo& log, RtcCmdProtocol& protocol, TransportScene scene)
    : QueltoStreamBase(conn, ssrc, dir, 0, log, scene),
      m_upCallback(std::move(up)),
      m_enableFrameAnalysis(enableFrameAnalysis),
      m_videoStreamType(type),
      m_videoStreamUid(streamUid),
      m_protocol(protocol),
      m_stats(log),
      m_downCallback(std::move(down))
{
    m_statsObject = &m_stats;
    m_pacingStatus.m_extLogInfo = log;
    m_padSpare.resize(2);
    m_metaList.resize(1);
    (void)GetQueltoStartTimestamp();
    TRANS_LOGI(m_extLogInfo) << "create video stream, ssrc:" << ssrc << ", dir " << dir << ", streamuid " << streamUid
                             << " , videoStreamType " << type;
}

QueltoVideoStream::~QueltoVideoStream()
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin video stream, ssrc:" << m_ssrc << ", dir " << m_direction;
    ExitStreamThread();
    m_upCallback.reset();
    m_downCallback.reset();
    {
        WriteLockScoped lk(m_statsLock);
        m_statsObject = nullptr;
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end, ssrc:" << m_ssrc;
    std::lock_guard<std::recursive_mutex> lk(m_listMutex);
    m_frameList.clear();
}

void QueltoVideoStream::SetStreamUpParam(const TransportStreamUpParam& param)
{
    TransportStreamUpParam p = param;
    if (p.minBitrate > p.maxBitrate) {
        std::swap(p.minBitrate, p.maxBitrate);
        TRANS_LOGE(m_extLogInfo) << "#video-trans fatal error, minBitrate > maxBitrate, exchange  ssrc:" << m_ssrc;
    }
    QueltoStreamBase::SetStreamUpParam(p);
    m_minBitrate = p.minBitrate;
    m_maxBitrate = p.maxBitrate;
    if (m_upParam.priority < 21 || m_upParam.priority > 60) {
        m_upParam.priority = 21;
    }
}

void QueltoVideoStream::SetVideoDownParam(const TransportVideoDownParam& param)
{
    m_downVideoStreamType = param.videoStreamType;
    m_zeroStreamSwitch = param.zeroStreamSwitch != 0;
}

// ---- send side ----

int32_t QueltoVideoStream::CreateUpStream()
{
    if (!IsInitValid()) {
        return -2;
    }
    if (m_ssrc == 0) {
        TRANS_LOGE(m_extLogInfo) << "create video up stream failed, ssrc: " << m_ssrc;
        return -1;
    }
    QueltoStreamAttrParams attr{0, static_cast<uint8_t>(m_upParam.priority & 0xFF), m_ssrc, m_ssrc, 1};
    // Without an engine stream there is nothing to send on.
    if (QueltoStreamCreateAdaptor(__PRETTY_FUNCTION__, __LINE__, m_streamId, &attr) != 0) {
        return -1;
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-priority video-up ssrc-id:" << m_ssrc << "-" << m_streamId
                             << " priority:" << static_cast<uint32_t>(attr.priority);
    QueltoStreamEvents events;
    std::memset(&events, 0, sizeof(events));
    events.onKeyFrameRequest = &OnVideoFir;
    events.onBitrate = &OnEncBitrate;
    events.onSendCachedSize = &OnPQBufferSize;
    (void)QueltoStreamRegEventsCallbackAdaptor(__PRETTY_FUNCTION__, __LINE__, &events);
    QueltoStreamBitrateParams bitrate{m_upParam.minBitrate, m_upParam.maxBitrate};
    (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 0, &bitrate);
    TRANS_LOGI(m_extLogInfo) << " ssrc:" << m_ssrc << " set bitrate: min " << bitrate.minBitrate << ", max "
                             << bitrate.maxBitrate << ", priority: " << m_upParam.priority;
    if (m_videoStreamType == TRANSPORT_VIDEO_STREAM_AUX) {
        QueltoSteamSendTimeoutParams timeout{5000};
        (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 11, &timeout);
        TRANS_LOGI(m_extLogInfo) << " ssrc-aux:" << m_ssrc << " set send timeout: interval " << 5000;
    }
    m_stats.UpdateSendStreamId(m_streamId);
    QueltoRTPExtHeadParams ext{static_cast<uint8_t>(m_scene == 3 ? 1 : 0), 1, 0, 1};
    (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 3, &ext);
    return 0;
}

uint32_t QueltoVideoStream::GetMetadataBuffSize(const TransportVideoFrameInfo& frame)
{
    const uint32_t picture = frame.width * frame.height * 3 / 2;
    if (picture <= frame.length) {
        return 0;
    }
    const uint32_t room = picture - frame.length;
    return room > kMetadataRoomCap ? kMetadataRoomCap : room;
}

uint32_t QueltoVideoStream::NextMediaTimestamp(uint32_t hostTs)
{
    uint32_t ts;
    const uint32_t last = static_cast<uint32_t>(m_lastTimeStamp);
    if (m_scene == 2) {
        // The host's timestamps: the peer reads them as they are.
        ts = hostTs;
        if (m_haveTimeStamp && ts == last) {
            ts += 1;
        }
    } else {
        ts = GetVideoTimestamp();
        // Never repeat or go back, also when several frames share a millisecond.
        if (m_haveTimeStamp && static_cast<int32_t>(ts - last) <= 0) {
            ts = last + 1;
        }
    }
    m_lastTimeStamp = ts;
    m_haveTimeStamp = true;
    return ts;
}

uint32_t QueltoVideoStream::BuildMetadata(const TransportVideoFrameInfo& frame, uint8_t* out, uint32_t room)
{
    StreamSyncMgr* sync = StreamSyncMgr::GetInst();
    if (frame.syncTimestamp == 0 || !sync->IsStreamSyncEnable()) {
        return 0;
    }
    sync->UpdateLastSendVideoTimeStamp(frame.syncTimestamp);
    sync->UpdateStreamSendSync();
    QueltoCmdTlv& entry = m_metaList.front();
    entry.type = 1;
    entry.length = 8;
    entry.value.u64.value = frame.syncTimestamp;
    if (g_metadataLogCount.fetch_add(1) % 100 == 0) {
        const uint64_t audio = sync->GetLastSendAudioTimeStamp();
        TRANS_LOGI(m_extLogInfo) << " streamSync send video sync delay "
                                 << static_cast<int64_t>(frame.syncTimestamp - audio) << " video "
                                 << frame.syncTimestamp << " latAudio " << audio;
    }
    const int n = m_protocol.BuildTlv(out, room, CMD_KIND_VIDEO_METADATA, m_metaList);
    return n > 0 && static_cast<uint32_t>(n) <= room ? static_cast<uint32_t>(n) : 0;
}

bool QueltoVideoStream::CheckBuildPadding(const TransportVideoFrameInfo& frame)
{
    const int64_t now = MonoMs();
    if (frame.frameType == TRANSPORT_VIDEO_FRAME_IDR) {
        m_lastKeyInfoMs = now;
        return true;
    }
    if (frame.frameType == TRANSPORT_VIDEO_FRAME_REF && now - m_lastKeyInfoMs >= kKeyInfoSpacingMs) {
        m_lastKeyInfoMs = now;
        TRANS_LOGD(m_extLogInfo) << "build padding for ref frame ssrc:" << m_ssrc << " uid:" << m_videoStreamUid;
        return true;
    }
    return false;
}

uint32_t QueltoVideoStream::BuildPadding(const TransportVideoFrameInfo& frame, uint8_t* out, uint32_t capacity)
{
    const bool keyInfo = CheckBuildPadding(frame) && m_videoStreamUid != 0;
    if (keyInfo) {
        m_padUsed.splice(m_padUsed.end(), m_padSpare, m_padSpare.begin());
        QueltoCmdTlv& e = m_padUsed.back();
        e.type = 1;
        e.length = 9;
        e.value.u64.value = static_cast<uint64_t>(m_videoStreamUid);
        e.value.data[8] = static_cast<uint8_t>((frame.codecType & 1u) | ((frame.isImage & 1u) << 1) |
                                               (frame.frameType == TRANSPORT_VIDEO_FRAME_IDR ? 4u : 0u));
        TRANS_LOGD(m_extLogInfo) << "build padding ssrc:" << m_ssrc << " uid:" << m_videoStreamUid
                                 << " codecType:" << frame.codecType
                                 << " isImage:" << static_cast<uint32_t>(frame.isImage);
    }
    if (frame.paddingLength != 0 && frame.paddingData != nullptr) {
        m_padUsed.splice(m_padUsed.end(), m_padSpare, m_padSpare.begin());
        QueltoCmdTlv& e = m_padUsed.back();
        e.type = 128;
        e.length = static_cast<uint8_t>(frame.paddingLength);
        std::memcpy(e.value.data, frame.paddingData, frame.paddingLength);
    }
    if (m_padUsed.empty()) {
        return 0;
    }
    const int n = m_protocol.BuildTlv(out, capacity, CMD_KIND_VIDEO_PADDING, m_padUsed);
    m_padSpare.splice(m_padSpare.end(), m_padUsed);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint8_t QueltoVideoStream::ConvertLayerIdToTempId(uint8_t layer)
{
    return layer == 0 ? 2 : (layer == 1 ? 1 : 0);
}

uint32_t QueltoVideoStream::ConvertToQueltoFrameType(TransportVideoFrameType type)
{
    return type >= 1 && type <= 3 ? static_cast<uint32_t>(type) : 0;
}

int32_t QueltoVideoStream::ParsePocInfo(TransportVideoFrameInfo& frame, QueltoVideoDataInfo& info)
{
    int32_t ret;
    uint32_t poc = 0;
    uint32_t refPoc = 0;
    const int32_t* refPocs = nullptr;
    uint32_t refNum = 0;
    const bool keyFrame = frame.frameType == TRANSPORT_VIDEO_FRAME_IDR;
    if (m_unsupportedUntilKey && !keyFrame) {
        RequestKeyAfterRefusal();
        return TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM;
    }
    m_unsupportedUntilKey = false;
    if (m_enableFrameAnalysis) {
        if (m_frameAnalysis == nullptr) {
            m_frameAnalysis =
                FrameAnalysis::Create(frame.codecType == 1 ? FRAME_ANALYSIS_CODEC_H265 : FRAME_ANALYSIS_CODEC_H264);
            if (m_frameAnalysis == nullptr) {
                TRANS_LOGE(m_extLogInfo) << "create frame analysis failed. ssrc:" << m_ssrc;
                return -1;
            }
        }
        FrameAnalysisInfo in;
        in.data = frame.data;
        in.dataSize = frame.length;
        in.length = frame.length;
        in.timeStamp = frame.timeStamp;
        in.frameType = ConvertToQueltoFrameType(frame.frameType);
        in.width = frame.width;
        in.height = frame.height;
        in.frameAttr1 = frame.frameAttr1;
        in.frameAttr2 = frame.frameAttr2;
        in.frameAttr3 = frame.frameAttr3;
        in.codec = frame.codecType == 1 ? FRAME_ANALYSIS_CODEC_H265 : FRAME_ANALYSIS_CODEC_H264;
        FrameAnalysisResult result;
        ret = m_frameAnalysis->Analysis(in, result);
        frame.layerId = result.layerId;
        poc = static_cast<uint32_t>(result.poc);
        refPoc = static_cast<uint32_t>(result.refPoc);
        if (ret == 0) {
            refNum = FrameAnalysisRefPocs(*m_frameAnalysis, &refPocs);
        }
    } else {
        ret = m_refTsToPoc.Convert(static_cast<int32_t>(frame.layerId), frame.timeStamp, frame.refFrameTs, poc, refPoc);
    }
    if (ret < 0) {
        const uint8_t cause = m_enableFrameAnalysis ? FrameAnalysisRefusal(*m_frameAnalysis) : 0;
        int32_t code = -1;
        if (cause == 1) {
            code = TRANSPORT_VIDEO_ERR_BROKEN_CHAIN;
        } else if (cause == 2) {
            code = TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM;
        } else if (cause == 3) {
            code = TRANSPORT_VIDEO_ERR_TOO_MANY_REFS;
        }
        LogRefusal(cause, code, frame);
        if (m_enableFrameAnalysis && FrameAnalysisUnsupported(*m_frameAnalysis)) {
            // Its frames cannot be placed in the reference chain at all; refuse
            // them with a reason until the encoder starts over with a key frame.
            m_unsupportedUntilKey = true;
            if (!m_unsupportedLogged) {
                m_unsupportedLogged = true;
                TRANS_LOGE(m_extLogInfo) << "video stream refused: H.264 B slices are not supported by the frame "
                                            "analysis, encode without B-frames; ssrc:"
                                         << m_ssrc;
            }
            RequestKeyAfterRefusal();
            return TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM;
        }
        RequestKeyAfterRefusal();
        return code;
    }
    const bool key = keyFrame;
    info.frameId = poc;
    info.temporalId = ConvertLayerIdToTempId(static_cast<uint8_t>(frame.layerId));
    info.refCount = 1;
    // A frame the analysis found no reference for (an intra picture that is
    // not a key frame, a CRA) names itself: it stands alone.
    const bool alone = m_enableFrameAnalysis && refNum == 0;
    info.refs[0].frameId = key || alone ? poc : refPoc;
    info.refs[0].ltrFlag = 0;
    if (!key && refNum > 1) {
        // Every picture the frame depends on travels with it, so the receiver
        // holds a B picture back until both of its lists arrived. The wire
        // holds fewer than the record: the engine ties a frame with more to
        // everything since the key frame, so a full record says enough.
        const uint32_t n = refNum < QUELTO_MAX_REFS ? refNum : QUELTO_MAX_REFS;
        for (uint32_t i = 0; i < n; ++i) {
            info.refs[i].frameId = static_cast<uint32_t>(refPocs[i]);
            info.refs[i].ltrFlag = 0;
        }
        info.refCount = static_cast<uint8_t>(n);
    }
    info.frameType = key ? 0 : 1;
    return 0;
}

int32_t QueltoVideoStream::SendVideoFrame(const TransportVideoFrameInfo& frame, bool& needDropFrame)
{
    if (frame.paddingLength > kMaxHostPadding) {
        TRANS_LOGW(m_extLogInfo) << "video frame padding data is lager, len: " << frame.paddingLength
                                 << " ssrc:" << m_ssrc;
        return -1;
    }
    if (!IsValid()) {
        return -2;
    }
    if (frame.data == nullptr || frame.length == 0) {
        TRANS_LOGE(m_extLogInfo) << "video frame without data, ssrc:" << m_ssrc << " len:" << frame.length;
        return -1;
    }
    TransportVideoFrameInfo copy = frame;
    const uint32_t ts = NextMediaTimestamp(frame.timeStamp);

    uint8_t meta[kMetadataRoomCap];
    const uint32_t room = GetMetadataBuffSize(frame);
    const uint32_t metaLen = room != 0 ? BuildMetadata(frame, meta, room) : 0;
    if (metaLen != 0) {
        // The host's buffer is only `length` bytes for all we know.
        const size_t total = static_cast<size_t>(frame.length) + metaLen;
        if (m_sendBuffer.size() < total) {
            m_sendBuffer.resize(total);
        }
        std::memcpy(m_sendBuffer.data(), frame.data, frame.length);
        std::memcpy(m_sendBuffer.data() + frame.length, meta, metaLen);
        copy.data = m_sendBuffer.data();
        copy.length = static_cast<uint32_t>(total);
        copy.metadataLength += metaLen;
    }

    QueltoVideoDataInfo info;
    std::memset(&info, 0, sizeof(info));
    info.metaData = copy.metadataLength;
    info.payloadType = kVideoPayloadType;
    info.timestamp = ts;

    uint8_t padding[kPaddingCapacity];
    const uint32_t padLen = BuildPadding(frame, padding, kPaddingCapacity);
    info.paddingData = padLen != 0 ? padding : nullptr;
    info.paddingLen = static_cast<uint8_t>(padLen);

    const int32_t pocResult = ParsePocInfo(copy, info);
    if (pocResult != 0) {
        return pocResult < 0 ? pocResult : -1;
    }

    m_pacingStatus.UpdateFrame(copy.length);
    m_pacingStatus.UpdateBandWidth(m_notifiedBitrate.load(), m_streamBitrate.load());
    m_pacingStatus.UpdateDataCached(m_dataCached.load());
    if (m_videoStreamType != TRANSPORT_VIDEO_STREAM_AUX) {
        needDropFrame = m_pacingStatus.IsNeedDropFrame();
    }

    m_stats.UpdateSendStats(m_ssrc, m_streamId, GetVideoTimestamp(), copy, info);
    return QueltoStreamInputVideoDataAdaptor(copy.data, copy.length, &info) == 0 ? 0 : -1;
}

int32_t QueltoVideoStream::SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    if (!IsValid()) {
        return -2;
    }
    m_minBitrate = minBitrate;
    m_maxBitrate = maxBitrate;
    m_stats.UpdateBitrateParams(minBitrate, maxBitrate);
    TRANS_LOGI(m_extLogInfo) << " ssrc:" << m_ssrc << "set bitrate: min " << minBitrate << ", max " << maxBitrate;
    QueltoStreamBitrateParams p{minBitrate, maxBitrate};
    (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 0, &p);
    // The internal bitrate notice goes through the frame connection.
    return NotifyInternalBitrate(minBitrate, maxBitrate);
}

int32_t QueltoVideoStream::SetPriority(uint32_t)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    return 0;
}

int32_t QueltoVideoStream::SetUpStreamHighExtAttribute(TransportStreamHighAttributeType,
                                                       const TransportStreamHighAttribute&)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    return 0;
}

void QueltoVideoStream::GetStreamBitrate(uint32_t& notified, uint32_t& stream)
{
    notified = m_notifiedBitrate.load();
    stream = m_streamBitrate.load();
}

void QueltoVideoStream::LogRefusal(uint32_t cause, int32_t code, const TransportVideoFrameInfo& frame)
{
    static const char* const kWhy[4] = {
        "the frame analysis could not read it",
        "broken reference chain: it depends on a frame that was never sent",
        "unsupported stream: the frame analysis does not follow it",
        "too many references: more current references than the frame analysis follows",
    };
    const uint32_t k = cause & 3u;
    ++m_refusedSinceLog[k];
    const int64_t now = MonoMs();
    if (m_refusalLogged[k] && now - m_refusalLogMs[k] < kAnalysisIdrSpacingMs) {
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "video frame refused: " << kWhy[k] << "; code " << code << ", "
                             << m_refusedSinceLog[k] << " refused since the last line; ssrc:" << m_ssrc
                             << " timeStamp:" << frame.timeStamp;
    m_refusalLogged[k] = true;
    m_refusalLogMs[k] = now;
    m_refusedSinceLog[k] = 0;
}

void QueltoVideoStream::RequestKeyAfterRefusal()
{
    // Every refused frame would otherwise ask again; one request a second is
    // what an encoder can answer.
    const int64_t now = MonoMs();
    if (m_haveAnalysisIdr && now - m_lastAnalysisIdrMs < kAnalysisIdrSpacingMs) {
        return;
    }
    m_haveAnalysisIdr = true;
    m_lastAnalysisIdrMs = now;
    NotifyIdrRequest();
}

void QueltoVideoStream::NotifyIdrRequest()
{
    TRANS_LOGI(m_extLogInfo) << "NotifyIdrRequest ssrc:" << m_ssrc;
    if (m_upCallback != nullptr) {
        FunctionCheckTrace trace(m_checkTimer, "NotifyIdrRequest");
        (void)m_upCallback->OnIdrRequest(m_ssrc);
    }
}

void QueltoVideoStream::NotifyEncBitrate(uint32_t encBitrate, uint32_t streamBitrate)
{
    TRANS_LOGI(m_extLogInfo) << "NotifyEncBitrate(local) ssrc:" << m_ssrc << " streamid:" << m_streamId
                             << " encbitrate:" << encBitrate << " streamBitrate:" << streamBitrate
                             << " minbitrate:" << m_minBitrate << " maxbitrate:" << m_maxBitrate;
    m_encBitrate.store(encBitrate);
    m_streamBitrate.store(streamBitrate);
    const uint32_t peer = m_peerBitrate.load();
    const uint32_t notified = peer != 0 ? std::min(peer, encBitrate) : encBitrate;
    m_notifiedBitrate.store(notified);
    if (m_maxBitrate == 0) {
        TRANS_LOGD(m_extLogInfo) << "NotifyEncBitrate failed, ssrc:" << m_ssrc << " maxBitrate:" << m_maxBitrate;
        return;
    }
    if (m_upCallback != nullptr) {
        FunctionCheckTrace trace(m_checkTimer, "NotifyEncBitrate");
        TRANS_LOGD(m_extLogInfo) << "NotifyEncBitrate ssrc:" << m_ssrc << " bitrate:" << notified;
        UpdateNotifyBitrateEvent(notified);
        (void)m_upCallback->OnEncoderBitrate(m_ssrc, notified);
    }
}

void QueltoVideoStream::PeerBitrateReport(uint32_t ssrc, uint32_t bitrate)
{
    TRANS_LOGI(m_extLogInfo) << "NotifyEncBitrate(peer) ssrc:" << ssrc << " streamid:" << m_streamId
                             << " bitrate(peer):" << bitrate << " bitrate(local):" << m_encBitrate.load()
                             << " minbitrate:" << m_minBitrate << " maxbitrate:" << m_maxBitrate;
    if (ssrc != m_ssrc) {
        return;
    }
    m_peerBitrate.store(bitrate);
    const uint32_t enc = m_encBitrate.load();
    const uint32_t notified = enc != 0 ? std::min(bitrate, enc) : bitrate;
    m_notifiedBitrate.store(notified);
    if (m_upCallback != nullptr) {
        TRANS_LOGD(m_extLogInfo) << "NotifyEncBitrate ssrc:" << m_ssrc << " bitrate:" << notified;
        UpdateNotifyBitrateEvent(notified);
        (void)m_upCallback->OnEncoderBitrate(m_ssrc, notified);
    }
}

void QueltoVideoStream::NotifyRemoteUserBitrate(uint64_t userId, uint32_t ssrc, uint32_t bitrate)
{
    if (m_upCallback != nullptr) {
        (void)m_upCallback->OnRemoteUserBitrate(userId, ssrc, bitrate);
    }
}

void QueltoVideoStream::NotifyDataCached(uint32_t bytes)
{
    m_dataCached.store(bytes);
    m_stats.UpdateSendDataCache(bytes);
}

int32_t QueltoVideoStream::GetUpStatistics(TransportVideoUpStreamStatistics& statistics, bool)
{
    statistics.ssrc = m_ssrc;
    statistics.streamBitrate = m_streamBitrate.load();
    statistics.dataCached = m_dataCached.load();
    statistics.videoStreamType = m_videoStreamType;
    QueltoStreamSendStats send;
    GetStreamSendStats(&send);
    QueltoConnStatistic conn;
    GetConnStats(&conn);
    m_stats.GetSendStatistics(statistics, send, conn);
    StreamSyncMgr* sync = StreamSyncMgr::GetInst();
    statistics.sendSyncMaxDelay = sync->GetStreamSendSyncMaxDelay();
    statistics.sendSyncMeanDelay = sync->GetStreamSendSyncMeanDelay();
    statistics.sendSyncMinDelay = sync->GetStreamSendSyncMinDelay();
    return 0;
}

int32_t QueltoVideoStream::GetDownStatistics(TransportVideoDownStreamStatistics& statistics, bool)
{
    statistics.ssrc = m_ssrc;
    statistics.videoStreamType = m_downVideoStreamType;
    QueltoStreamRecvStats recv;
    GetStreamRecvStats(&recv);
    QueltoConnStatistic conn;
    GetConnStats(&conn);
    m_stats.GetRecvStatistics(statistics, recv, conn);
    TransportStreanSynDleay delay;
    GetStreamSyncDelay(delay);
    statistics.syncMaxDelay = delay.maxDelay;
    statistics.syncMeanDelay = delay.meanDelay;
    statistics.syncMinDelay = delay.minDelay;
    return 0;
}

// ---- receive side ----

int32_t QueltoVideoStream::CreateDownStream()
{
    if (!IsInitValid()) {
        return -2;
    }
    if (m_ssrc == 0) {
        TRANS_LOGE(m_extLogInfo) << "create video down stream failed, ssrc: " << m_ssrc;
        return -1;
    }
    const uint8_t priority = m_downVideoStreamType == TRANSPORT_VIDEO_STREAM_AUX ? 30 : 40;
    QueltoStreamAttrParams attr{0, priority, m_ssrc, m_ssrc, 2};
    // Without an engine stream no frame can come: no event thread either.
    if (QueltoStreamCreateAdaptor(__PRETTY_FUNCTION__, __LINE__, m_streamId, &attr) != 0) {
        return -1;
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-priority video-down ssrc-id:" << m_ssrc << "-" << m_streamId
                             << " priority:" << static_cast<uint32_t>(priority);
    QueltoStreamDataOutCallback out;
    std::memset(&out, 0, sizeof(out));
    out.onVideoData = &OnVideoFrameOut;
    (void)QueltoStreamRegDataOutCallbackAdaptor(__PRETTY_FUNCTION__, __LINE__, &out);
    QueltoJitterBufferParams jb;
    std::memset(&jb, 0, sizeof(jb));
    ConvertJitterBufferPolicy(m_jbDelay, jb);
    (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 4, &jb);
    QueltoStreamEvents events;
    std::memset(&events, 0, sizeof(events));
    events.onPacketInfo = &OnVideoFramePktCallback;
    (void)QueltoStreamRegEventsCallbackAdaptor(__PRETTY_FUNCTION__, __LINE__, &events);
    m_stats.UpdateRecvStreamId(m_streamId);
    StartEventThread();
    return 0;
}

int32_t QueltoVideoStream::SetJbDelayParams(const TransportJbDelayParams& params)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    if (!IsValid()) {
        return -2;
    }
    m_jbDelay = params;
    QueltoJitterBufferParams jb;
    std::memset(&jb, 0, sizeof(jb));
    ConvertJitterBufferPolicy(m_jbDelay, jb);
    (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 4, &jb);
    return 0;
}

int32_t QueltoVideoStream::SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType type,
                                                         const TransportStreamHighAttribute& attribute)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    int32_t ret;
    if (type == TRANSPORT_STREAM_ATTR_DISPLAY_VSYNC_INFO) {
        QueltoDisplayVsyncInfo vsync{attribute.value[0], attribute.value[1], attribute.value[2]};
        ret = QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 5, &vsync);
    } else if (type == TRANSPORT_STREAM_ATTR_DISPLAY_LATENCY) {
        const uint32_t latency = attribute.value[0];
        ret = QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 6, &latency);
    } else if (type == TRANSPORT_STREAM_ATTR_DISPLAY_VSYNC_TICK) {
        ret = QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 7, nullptr);
    } else {
        TRANS_LOGE(m_extLogInfo) << "SetDowmStreamHighExtAttribute type" << static_cast<uint32_t>(type)
                                 << " error. no this attributeType";
        return -1;
    }
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "SetDowmStreamHighExtAttribute type " << static_cast<uint32_t>(type)
                                 << " failed, error code is " << ret;
        return -1;
    }
    TRANS_LOGD(m_extLogInfo) << "SetDowmStreamHighExtAttribute type " << static_cast<uint32_t>(type) << " success";
    return 0;
}

int32_t QueltoVideoStream::RequestVideoFir()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    if (!IsValid()) {
        return -2;
    }
    return QueltoStreamRequestVideoFirAdaptor() == 0 ? 0 : -1;
}

void QueltoVideoStream::SetStreamSyncParams()
{
    QueltoStreamSyncParam p;
    {
        std::lock_guard<std::mutex> lk(m_syncMutex);
        if (!m_syncPending) {
            return;
        }
        m_syncPending = false;
        p = m_syncParam;
    }
    (void)QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 8, &p);
}

void QueltoVideoStream::WakeEventThread()
{
    {
        std::lock_guard<std::mutex> lk(m_eventMutex);
        m_wake = true;
    }
    m_eventCond.notify_all();
}

void QueltoVideoStream::NotifyVideoList()
{
    if (m_scene == 2 && m_frameCount.load() == 0) {
        return;
    }
    WakeEventThread();
}

int32_t QueltoVideoStream::PushVideoList(const uint8_t* data, uint32_t len, const QueltoVideoDataInfo* info)
{
    if (data == nullptr || info == nullptr) {
        return -1;
    }
    StreamSyncMgr* sync = StreamSyncMgr::GetInst();
    if (sync->IsStreamSyncEnable()) {
        const uint64_t audio = sync->GetAudioLastRenderTimeByVideoSsrc(m_ssrc);
        const uint64_t video = sync->GetVideoLastRenderTime(m_ssrc);
        QueltoStreamSyncParam p{0.0f, 1500};
        sync->GetStreamSyncDelay(m_ssrc, video, audio, p);
        {
            std::lock_guard<std::mutex> lk(m_syncMutex);
            m_syncParam = p;
            m_syncPending = true;
        }
        if (static_cast<int64_t>(video) - m_lastSyncLogMs > 2000 && audio != 0) {
            m_lastSyncLogMs = static_cast<int64_t>(video);
            TRANS_LOGI(m_extLogInfo) << "streamSync recv video delay "
                                     << static_cast<int64_t>(video) - static_cast<int64_t>(audio) << " gain "
                                     << p.offset << " videoTimestamp " << video << " audioTimestamp " << audio;
        }
    }
    m_lastFrameOutMs.store(MonoMs());
    const bool key = info->frameType == 0;
    {
        std::lock_guard<std::recursive_mutex> lk(m_listMutex);
        const uint32_t queued = static_cast<uint32_t>(m_frameList.size());
        m_stats.UpdateRecvFrameCache(queued);
        if (queued > kDropModeQueue) {
            m_dropMode.store(true);
            TRANS_LOGI(m_extLogInfo) << "PushVideoList list size: " << queued << " ssrc:" << m_ssrc;
        }
        if (m_dropMode.load() && !key) {
            TRANS_LOGI(m_extLogInfo) << "drop frame ssrc:" << m_ssrc << ", size:" << queued
                                     << ", ts:" << info->timestamp;
            WakeEventThread();
            return -1;
        }
    }
    std::list<FrameEntry> node(1);
    FrameEntry& e = node.front();
    e.data.assign(data, data + len);
    if (info->paddingData != nullptr && info->paddingLen != 0) {
        e.padding.assign(info->paddingData, info->paddingData + info->paddingLen);
    }
    std::memset(&e.info, 0, sizeof(e.info));
    e.info.metaData = info->metaData;
    e.info.paddingLen = static_cast<uint8_t>(e.padding.size());
    e.info.dataType = info->dataType;
    e.info.payloadType = info->payloadType;
    e.info.timestamp = info->timestamp;
    e.info.frameId = info->frameId;
    e.info.refCount = info->refCount;
    e.info.refs[0] = info->refs[0];
    e.info.frameType = info->frameType;
    e.info.temporalId = info->temporalId;
    e.info.layerId = info->layerId;
    e.info.reserved = info->reserved;
    if (key && m_dropMode.load()) {
        // The key frame starts a clean sequence.
        DeleteVideoList();
        m_dropMode.store(false);
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_listMutex);
        m_frameList.splice(m_frameList.end(), node);
        m_frameCount.fetch_add(1);
    }
    WakeEventThread();
    return 0;
}

void QueltoVideoStream::StartEventThread()
{
    if (m_direction != QUELTO_STREAM_DIRECTION_DOWN) {
        return;
    }
    if (m_running.load()) {
        TRANS_LOGI(m_extLogInfo) << "event Thread is running.";
        return;
    }
    m_running.store(true);
    m_eventThread = std::thread([this] { EventProThread(); });
    char name[64] = {0};
    (void)sprintf_s(name, sizeof(name), "NMT_EVENT_%02d", m_streamId);
    TransportCommTools::SetThreadName(m_eventThread, name);
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end name:" << name;
}

void QueltoVideoStream::StopEventThread()
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin ssrc:" << m_ssrc;
    if (m_eventThread.joinable()) {
        m_running.store(false);
        WakeEventThread();
        TRANS_LOGI(m_extLogInfo) << "eventThread join begin";
        m_eventThread.join();
        TRANS_LOGI(m_extLogInfo) << "eventThread join end";
        TRANS_LOGI(m_extLogInfo) << "#Quick-thread end ssrc:" << m_ssrc;
    } else {
        TRANS_LOGI(m_extLogInfo) << "StartEventThread is already stop";
    }
}

void QueltoVideoStream::ExitStreamThread()
{
    if (m_direction == QUELTO_STREAM_DIRECTION_DOWN) {
        StopEventThread();
    }
}

void QueltoVideoStream::EventProThread()
{
    const uint32_t interval = (m_scene == 2 || m_scene == 3) ? 1 : 5;
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin video down thread begin interval:" << interval
                             << " streamId:" << m_streamId << " ssrc:" << m_ssrc << " type:" << m_streamType
                             << ", scene:" << m_scene;
    uint64_t normal = 0;
    uint64_t idle = 0;
    int64_t lastStatsLog = MonoMs();
    const bool canDeliver = m_downCallback != nullptr;
    while (m_running.load()) {
        {
            std::unique_lock<std::mutex> lk(m_eventMutex);
            // Queued frames count only when they can be handed on; without a
            // callback they wait, as the drop rule expects.
            m_eventCond.wait(lk, [&] {
                return !m_running.load() || m_wake || (canDeliver && m_frameCount.load() != 0);
            });
            m_wake = false;
        }
        if (!m_running.load()) {
            break;
        }
        const int64_t woke = MonoMs();
        CheckRequestFir();
        bool delivered = false;
        // Every frame queued so far goes out on this pass, oldest first.
        while (m_running.load() && PullVideoList()) {
            delivered = true;
        }
        if (!delivered) {
            ++idle;
            continue;
        }
        const int64_t now = MonoMs();
        if (now - woke > 30) {
            TRANS_LOGI(m_extLogInfo) << "process overtime:" << (now - woke) << " ssrc:" << m_ssrc;
        }
        ++normal;
        if (now - lastStatsLog > 60000) {
            lastStatsLog = now;
            TRANS_LOGI(m_extLogInfo) << "process statistics info normal:" << normal << ", not normal:" << idle;
        }
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end video down thread end interval:" << interval
                             << " streamId:" << m_streamId << " ssrc:" << m_ssrc << " type:" << m_streamType;
}

bool QueltoVideoStream::PullVideoList()
{
    if (m_downCallback == nullptr) {
        return false;
    }
    std::list<FrameEntry> node;
    {
        std::lock_guard<std::recursive_mutex> lk(m_listMutex);
        if (m_frameList.empty()) {
            return false;
        }
        node.splice(node.end(), m_frameList, m_frameList.begin());
        m_frameCount.fetch_sub(1);
    }
    (void)NotifyVideoFrameOut(node.front());
    return true;
}

TransportVideoFrameType QueltoVideoStream::ConvertTempIdToFrameType(uint32_t frameType, uint8_t temporalId)
{
    if (frameType == 0) {
        return TRANSPORT_VIDEO_FRAME_IDR;
    }
    if (frameType == 1) {
        if (temporalId == 2) {
            return TRANSPORT_VIDEO_FRAME_NON_REF;
        }
        if (temporalId == 0 || temporalId == 1) {
            return TRANSPORT_VIDEO_FRAME_REF;
        }
    }
    return TRANSPORT_VIDEO_FRAME_NONE;
}

int32_t QueltoVideoStream::NotifyVideoFrameOut(FrameEntry& entry)
{
    TransportVideoFrameInfo record;
    record.data = entry.data.data();
    record.length = static_cast<uint32_t>(entry.data.size());
    record.metadataLength = entry.info.metaData;
    record.timeStamp = entry.info.timestamp;
    record.frameType = ConvertTempIdToFrameType(entry.info.frameType, entry.info.temporalId);
    // The receiver does not know the picture size; the decoder reads it from the stream.
    record.width = 1920;
    record.height = 1080;
    record.frameAttr2 = 1;
    record.codecType = m_lastCodec;
    (void)ParsePadding(record, entry.padding.data(), static_cast<uint32_t>(entry.padding.size()));
    const uint32_t fullLength = record.length;
    if (record.length > record.metadataLength) {
        (void)ParseMetadata(record.data + record.length - record.metadataLength, record.metadataLength);
        record.length -= record.metadataLength;
    }
    if (!m_firstFrameSeen) {
        m_firstFrameSeen = true;
        TRANS_LOGI(m_extLogInfo) << "Quick-frame: first video frame, ssrc:" << m_ssrc << " length:" << fullLength
                                 << " timeStamp:" << record.timeStamp << " videoFrameType:" << entry.info.frameType;
    }
    m_stats.UpdateRecvStats(m_ssrc, m_streamId, GetVideoTimestamp(), record, entry.info);
    if (m_downCallback == nullptr) {
        return -1;
    }
    FunctionCheckTrace trace(m_checkTimer, "NotifyVideoFrameOut");
    return m_downCallback->OnVideoFrame(m_ssrc, &record);
}

int32_t QueltoVideoStream::ParsePadding(TransportVideoFrameInfo& record, uint8_t* block, uint32_t len)
{
    if (block == nullptr || len < 2) {
        return -1;
    }
    m_paddingTlvs.clear();
    unsigned unparsed = 0;
    if (m_protocol.ParseTlv(block, len, CMD_KIND_VIDEO_PADDING, m_paddingTlvs, unparsed) <= 0) {
        TRANS_LOGE(m_extLogInfo) << "ParseTlv len: " << len << " ssrc:" << m_ssrc;
        m_paddingTlvs.clear();
        return -1;
    }
    for (QueltoCmdTlv& e : m_paddingTlvs) {
        if (e.type == 128) {
            record.paddingLength = e.length;
            record.paddingData = e.value.data;
        } else if (e.type == 1 && e.length >= 9) {
            const uint64_t uid = e.value.u64.value;
            const uint8_t flags = e.value.data[8];
            record.streamUid = uid;
            record.codecType = flags & 1u;
            record.isImage = (flags >> 1) & 1u;
            if (record.codecType != m_lastCodec || uid != m_lastStreamUid || record.isImage != m_lastIsImage) {
                TRANS_LOGI(m_extLogInfo) << "#Quick-Frame:recv padding ssrc:" << m_ssrc << " sUid: " << uid
                                         << " old sUid:" << m_lastStreamUid << " codec: " << record.codecType
                                         << " isImage:" << static_cast<uint32_t>(record.isImage)
                                         << " isKeyframe:" << ((flags >> 2) & 1u);
            }
            m_lastCodec = record.codecType;
            m_lastStreamUid = uid;
            m_lastIsImage = record.isImage;
        }
    }
    return 0;
}

int32_t QueltoVideoStream::ParseMetadata(uint8_t* block, uint32_t len)
{
    if (block == nullptr || len < 2) {
        return -1;
    }
    m_metadataTlvs.clear();
    unsigned unparsed = 0;
    if (m_protocol.ParseTlv(block, len, CMD_KIND_VIDEO_METADATA, m_metadataTlvs, unparsed) <= 0) {
        TRANS_LOGE(m_extLogInfo) << "#video-trans ParseTlv len: " << len << " ssrc:" << m_ssrc;
        return -1;
    }
    StreamSyncMgr* sync = StreamSyncMgr::GetInst();
    for (QueltoCmdTlv& e : m_metadataTlvs) {
        if (e.type == 1 && e.length >= 8 && sync->IsStreamSyncEnable()) {
            (void)sync->UpdateVideoRenderTime(m_ssrc, e.value.u64.value);
        }
    }
    return 0;
}

void QueltoVideoStream::CheckRequestFir()
{
    const int64_t now = MonoMs();
    const bool dropFir = m_dropMode.load() && now - m_lastDropFirMs > kFirSpacingMs;
    bool stallFir = false;
    const int64_t lastPacket = m_lastPacketMs.load();
    const int64_t lastOut = m_lastFrameOutMs.load();
    if ((now - lastPacket < 200 && lastPacket - now < 200) && lastOut != 0) {
        stallFir = now - lastOut > kFirSpacingMs;
    }
    if (!dropFir && !stallFir) {
        return;
    }
    if (dropFir) {
        m_lastDropFirMs = now;
        TRANS_LOGI(m_extLogInfo) << "drop list value need RequestVideoFir, ssrc:" << m_ssrc;
    }
    if (stallFir) {
        m_lastFrameOutMs.store(now);
        TRANS_LOGI(m_extLogInfo) << "quelto 2 second not frame out and need RequestVideoFir, ssrc:" << m_ssrc;
    }
    (void)RequestVideoFir();
}

void QueltoVideoStream::OnFramePacket(QueltoStreamPacketInfo* packet, QueltoStreamAction* action)
{
    (void)NotifyFramePktEvent(packet);
    ZeroStreamChangeProcess(packet, action);
}

int32_t QueltoVideoStream::NotifyFramePktEvent(QueltoStreamPacketInfo* packet)
{
    if (m_firstPacketSeen) {
        return 0;
    }
    m_firstPacketSeen = true;
    const uint32_t ts = packet != nullptr ? packet->timestamp : 0;
    const uint64_t sn = packet != nullptr ? packet->seqNum : 0;
    TRANS_LOGI(m_extLogInfo) << "Quick-frame: first video packet, ssrc:" << m_ssrc << " timestamp:" << ts
                             << " rtpSn:" << sn;
    if (m_downCallback == nullptr) {
        return 0;
    }
    FunctionCheckTrace trace(m_checkTimer, "NotifyFramePktEvent");
    m_stats.UpdateFirstPktInfo(ts, sn);
    return m_downCallback->OnFirstPacket(m_ssrc, ts);
}

bool QueltoVideoStream::IsBigSn(uint16_t last, uint16_t sn)
{
    return last <= sn || static_cast<int32_t>(last) - static_cast<int32_t>(sn) >= 32768;
}

int32_t QueltoVideoStream::ParsePaddingStreamUid(const uint8_t* block, uint32_t len, uint64_t& uid)
{
    if (block == nullptr || len < 2) {
        return -1;
    }
    std::list<QueltoCmdTlv> entries;
    unsigned unparsed = 0;
    if (m_protocol.ParseTlv(const_cast<uint8_t*>(block), len, CMD_KIND_VIDEO_PADDING, entries, unparsed) <= 0) {
        TRANS_LOGE(m_extLogInfo) << "ParseTlv len: " << len << " ssrc:" << m_ssrc;
        return -1;
    }
    for (QueltoCmdTlv& e : entries) {
        if (e.type == 1 && e.length >= 9) {
            uid = e.value.u64.value;
            TRANS_LOGD(m_extLogInfo) << "parse padding ssrc:" << m_ssrc << " streamUid: " << uid
                                     << " codec: " << (e.value.data[8] & 1u)
                                     << " isKeyframe: " << ((e.value.data[8] >> 2) & 1u);
            return 0;
        }
    }
    return 0;
}

void QueltoVideoStream::ZeroStreamChangeProcess(QueltoStreamPacketInfo* packet, QueltoStreamAction* action)
{
    const int64_t now = MonoMs();
    m_lastPacketMs.store(now);
    int64_t zero = 0;
    (void)m_lastFrameOutMs.compare_exchange_strong(zero, now);
    if (!m_zeroStreamSwitch || packet == nullptr || action == nullptr) {
        return;
    }
    uint64_t uid = 0;
    (void)ParsePaddingStreamUid(packet->paddingData, packet->paddingLen, uid);
    const uint16_t sn = static_cast<uint16_t>(packet->seqNum & 0xFFFF);
    const bool newer = IsBigSn(m_lastSn, sn);
    if (uid == 0) {
        if (m_curStreamUid == 0 || newer) {
            return;
        }
    } else if (m_curStreamUid == 0) {
        m_curStreamUid = uid;
        m_lastSn = m_beginSn = sn;
        m_lastTs = packet->timestamp;
        return;
    } else if (uid != m_curStreamUid && newer) {
        TRANS_LOGI(m_extLogInfo) << "zero stream " << m_ssrc << " change streamUid:" << m_curStreamUid << " to " << uid
                                 << " rtpsn:" << sn << " lastsn:" << m_lastSn << " lastTime:" << m_lastTs
                                 << " newTime:" << packet->timestamp;
        action->dataSourceChange = 1;
        m_curStreamUid = uid;
        m_lastSn = m_beginSn = sn;
        m_lastTs = packet->timestamp;
        return;
    } else if (uid == m_curStreamUid && newer) {
        TRANS_LOGD(m_extLogInfo) << "zero stream " << m_ssrc << " ts:" << packet->timestamp
                                 << " change lastsn:" << m_lastSn << " newsn:" << sn;
        m_lastSn = sn;
        return;
    }
    // An older packet, or one without uid once a sender is known.
    if (uid == m_curStreamUid) {
        if (packet->timestamp == m_lastTs) {
            m_beginSn = sn;
        }
        return;
    }
    if (m_beginSn > sn && m_beginSn - sn <= 32767) {
        action->dropPacket = 1;
        TRANS_LOGI(m_extLogInfo) << "zero stream " << m_ssrc << " need drop lastuid:" << uid << " rtpsn:" << sn
                                 << " lastsn:" << m_lastSn << " beginSn:" << m_beginSn << " lastTime:" << m_lastTs
                                 << " newTime:" << packet->timestamp;
    } else {
        TRANS_LOGD(m_extLogInfo) << "zero stream " << m_ssrc << " check drop lastuid:" << uid << " rtpsn:" << sn
                                 << " lastsn:" << m_lastSn << " lastTime:" << m_lastTs
                                 << " newTime:" << packet->timestamp;
    }
}

void QueltoVideoStream::DeleteVideoList()
{
    std::lock_guard<std::recursive_mutex> lk(m_listMutex);
    TRANS_LOGI(m_extLogInfo) << "DeleteVideoList size: " << m_frameList.size() << " ssrc:" << m_ssrc;
    m_frameList.clear();
    m_frameCount.store(0);
    TRANS_LOGI(m_extLogInfo) << "DeleteVideoList end";
}

void QueltoVideoStream::UnInit()
{
    ExitStreamThread();
    (void)QueltoStreamDeleteAdaptor("virtual void streamCarrier::QueltoVideoStream::UnInit()", __LINE__);
    m_encBitrate.store(0);
    m_peerBitrate.store(0);
    m_streamBitrate.store(0);
    m_dataCached.store(0);
    m_stats.ClearStats();
    DeleteVideoList();
}

// ---- engine callbacks ----

void OnVideoFir(uint32_t streamId)
{
    std::shared_ptr<QueltoVideoStream> s = FindVideoStream(streamId);
    if (s != nullptr) {
        s->NotifyIdrRequest();
    }
}

void OnEncBitrate(uint32_t streamId, uint32_t encBitrate, uint32_t streamBitrate)
{
    std::shared_ptr<QueltoVideoStream> s = FindVideoStream(streamId);
    if (s != nullptr) {
        s->NotifyEncBitrate(encBitrate, streamBitrate);
    }
}

void OnPQBufferSize(uint32_t streamId, uint64_t bytes)
{
    std::shared_ptr<QueltoVideoStream> s = FindVideoStream(streamId);
    if (s != nullptr) {
        s->NotifyDataCached(static_cast<uint32_t>(bytes));
    }
}

int32_t OnVideoFrameOut(uint32_t streamId, const uint8_t* data, uint32_t len, const QueltoVideoDataInfo* info)
{
    std::shared_ptr<QueltoStreamBase> base = QueltoContext::Instance().GetStream(static_cast<int32_t>(streamId));
    if (base == nullptr) {
        TRANS_LOGE(ExtLogInfo()) << "current stream is not exist, userStreamId:" << streamId;
        return -1;
    }
    std::shared_ptr<QueltoVideoStream> s = std::dynamic_pointer_cast<QueltoVideoStream>(base);
    return s != nullptr ? s->PushVideoList(data, len, info) : -1;
}

void OnVideoFramePktCallback(uint32_t streamId, QueltoStreamPacketInfo* packet, QueltoStreamAction* action)
{
    std::shared_ptr<QueltoStreamBase> base = QueltoContext::Instance().GetStream(static_cast<int32_t>(streamId));
    if (base == nullptr) {
        return;
    }
    std::shared_ptr<IStreamCarrierConnectionCallback> cb = QueltoContext::Instance().GetConnCallback(base->GetConnId());
    if (cb != nullptr) {
        (void)cb->OnQuicUnPackOut(packet);
    }
    std::shared_ptr<QueltoVideoStream> s = std::dynamic_pointer_cast<QueltoVideoStream>(base);
    if (s != nullptr) {
        s->OnFramePacket(packet, action);
    }
}

}  // namespace streamCarrier
