/*
 * Cuts an outgoing frame into RawPacket fragments and passes them to the registered callback.
 * GetNalInfo describes the frame as one unit, and Divide then sends it whole or in chunks,
 * depending on divLen. Both ways start from PrepareFragment, which copies the frame's fields into
 * the packet, so fragments differ just in their piece and in the first and marker flags. The
 * callback has to be registered before Divide, since fragments are otherwise dropped while the
 * call still returns 0.
 */
#include "frame/frame_divide.h"

#include "base/tarn_log.h"

namespace tarn {

namespace {
#if defined(TARN_BUILD_CARRIER)
constexpr uint32_t kMaxFragmentsPerUnit = 100000;
#endif
}  // namespace

// Accepts the same combinations as FrameBuild::Create and returns null for the rest.
std::unique_ptr<FrameDivide> FrameDivide::Create(bool enableE2EE, uint32_t codecType, const TarnPacketId& packetId)
{
    if (enableE2EE || codecType == 3) {
        return std::unique_ptr<FrameDivide>(new FrameDivideE2EE(packetId));
    }
    TARN_LOG(kTraceError, "frameDivide failed, enableE2EE:%d, codecType:%d", enableE2EE ? 1 : 0,
             static_cast<int>(codecType));
    return nullptr;
}

// Amounts to two bytes for each reference after the first, rounded up to a multiple of 4: counts 2
// and 3 give 4, counts 4 and 5 give 8. A single reference needs no extra room.
uint32_t FrameDivide::RefExtraLen(uint32_t refCount)
{
    uint32_t n = refCount > kMaxWireRefs ? kMaxWireRefs : refCount;
    if (n < 2) {
        return 0;
    }
    return (n % 2 == 0) ? 2 * n : 2 * n - 2;
}

// A unit of exactly divLen bytes still goes out in one packet. The last argument is true because
// one unit covers the whole frame, and first starts anew on each call.
int32_t FrameDivide::Divide(const TarnFrameInfo& frameInfo, const NalInfo& nalInfo, uint32_t divLen)
{
    bool first = true;
    if (divLen < nalInfo.length) {
        return SendFuA(frameInfo, nalInfo, true, first, divLen);
    }
    return SendSingleNal(frameInfo, nalInfo, true, first);
}

void FrameDivide::ConvertVideoFrameInfo2RawPacket(const TarnFrameInfo& frameInfo, RawPacket& raw) const
{
    const TarnVideoFrameInfo& v = frameInfo.video;
    raw.mediaKind = kMediaKindVideo;
    raw.refFrameId = v.refFrameId;
    raw.ltrf[1] = v.ltrFlag;
    raw.keyFrame = (v.frameType == 1) ? 1 : 0;
    raw.tempId = v.tempId;
    raw.layerId = v.layerId;
    raw.frameId = v.frameId;
    // Types 2 and 3 share code 1. An unlisted type gets code 0 like a key frame, but raw.keyFrame
    // stays 0 for it.
    switch (v.frameType) {
        case 1:
            raw.frameTypeCode = 0;
            break;
        case 2:
        case 3:
            raw.frameTypeCode = 1;
            break;
        case 5:
            raw.frameTypeCode = 2;
            break;
        default:
            raw.frameTypeCode = 0;
            break;
    }
    raw.refs.AssignFrom(v.refList, v.refCount);
    // Counts what raw.refs really holds after the assignment, so count and list agree even if the
    // list took fewer entries.
    raw.refCount = static_cast<uint8_t>(raw.refs.Size());
}

void FrameDivide::ConvertAudioFrameInfo2RawPacket(const TarnFrameInfo& frameInfo, RawPacket& raw) const
{
    const TarnAudioFrameInfo& a = frameInfo.audio;
    raw.mediaKind = kMediaKindAudio;
    raw.audioFrameType = a.audioFrameType;
    raw.layerId = a.layerId;
    raw.audioLevel = a.audioLevel;
    // Other values of voiceActivity leave raw.vad as the caller prepared it.
    if (a.voiceActivity == 1) {
        raw.vad = 1;
    } else if (a.voiceActivity == 0) {
        raw.vad = 0;
    }
}

// Copies the shared fields, then those of the frame's media kind. For rtd frames rtmHasValue2 is
// only ever cleared here, so the caller must set it to 1 first, as PrepareFragment does.
void FrameDivide::ConvertFrameInfo2RawPacket(const TarnFrameInfo& frameInfo, RawPacket& raw) const
{
    raw.timestamp = frameInfo.timestamp;
    raw.metadata = frameInfo.metadata;
    raw.trailer = frameInfo.trailer;
    raw.trailerLen = frameInfo.trailerLen;
    raw.payloadType = frameInfo.payloadType;
    raw.frameInputTime = frameInfo.frameInputTime;
    if (frameInfo.mediaKind == kMediaKindRtd) {
        raw.rtmFlag = frameInfo.rtd.rtmFlag != 0 ? 1 : 0;
        raw.rtmType = frameInfo.rtd.rtmType;
        raw.rtmValue1 = frameInfo.rtd.rtmValue1;
        raw.rtmValue2 = frameInfo.rtd.rtmValue2;
        if (SystemU16Dif(frameInfo.rtd.rtmValue1, frameInfo.rtd.rtmValue2) == 1) {
            raw.rtmHasValue2 = 0;
        }
    } else if (frameInfo.mediaKind == kMediaKindAudio) {
        ConvertAudioFrameInfo2RawPacket(frameInfo, raw);
    } else if (frameInfo.mediaKind == kMediaKindVideo) {
        ConvertVideoFrameInfo2RawPacket(frameInfo, raw);
    }
}

FrameDivideE2EE::FrameDivideE2EE(const TarnPacketId& packetId) : m_packetId(packetId)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "enter");
}

FrameDivideE2EE::~FrameDivideE2EE()
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "enter");
}

// Copies no data: nalInfo points into the frame's buffer, which must stay alive until the
// fragments are delivered. Video other than type 1 is marked inter, and frames that are not video
// share the audio/data code.
int32_t FrameDivideE2EE::GetNalInfo(const TarnFrameInfo& frameInfo, NalInfo& nalInfo)
{
    nalInfo.data = frameInfo.data;
    nalInfo.length = frameInfo.length;
    if (frameInfo.mediaKind == kMediaKindVideo) {
        if (frameInfo.video.frameType == 1) {
            nalInfo.typeCode = kNalCodeKey;
            nalInfo.streamNalType = kStreamNalKey;
        } else {
            nalInfo.typeCode = kNalCodeInter;
            nalInfo.streamNalType = kStreamNalInter;
        }
    } else {
        nalInfo.typeCode = kNalCodeAudioData;
        nalInfo.streamNalType = kStreamNalAudioData;
    }
    return 0;
}

void FrameDivideE2EE::PrepareFragment(const TarnFrameInfo& frameInfo, const NalInfo& nal, RawPacket& raw) const
{
    // Clearing comes first, since the conversion skips some fields for some media kinds and old
    // values would otherwise remain.
    raw = RawPacket();
    raw.payloadType = 255;
    raw.rtmHasValue2 = 1;
    ConvertFrameInfo2RawPacket(frameInfo, raw);
    raw.streamNalType = nal.streamNalType;
}

int32_t FrameDivideE2EE::SendSingleNal(const TarnFrameInfo& frameInfo, const NalInfo& nal, bool last, bool& first)
{
    RawPacket raw;
    PrepareFragment(frameInfo, nal, raw);
    // Clears the caller's flag too, so a later unit sent with the same variable is not marked as
    // first.
    if (first) {
        raw.first = 1;
        first = false;
    }
    raw.AddPiece(nal.data, nal.length);
    raw.marker = last ? 1 : 0;
    if (m_callback != nullptr) {
        m_callback->DeliverRawPacket(raw);
    }
    return 0;
}

// Sends the unit in chunks of at most divLen: 2500 bytes with divLen 1200 go out as 1200, 1200 and
// 100, with first set on the first and marker on the third. One RawPacket serves all chunks, so a
// field changed by the callback carries over unless it is set again in the loop.
int32_t FrameDivideE2EE::SendFuA(const TarnFrameInfo& frameInfo, const NalInfo& nal, bool last, bool& first,
                                 uint32_t divLen)
{
    // With a zero size, offset would not advance and the loop would not end.
    if (divLen == 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "divLen is 0, notify idr");
        return -1;
    }
    RawPacket raw;
    PrepareFragment(frameInfo, nal, raw);
    bool firstChunk = first;
    first = false;
    uint32_t offset = 0;
#if defined(TARN_BUILD_CARRIER)
    uint32_t count = 0;
#endif
    while (offset < nal.length) {
#if defined(TARN_BUILD_CARRIER)
        // Fragments up to the limit have already been delivered when this returns -1.
        if (count++ >= kMaxFragmentsPerUnit) {
            TARN_LOG_ID(kTraceError, m_packetId, "too many fragments, length:%u, divLen:%u", nal.length, divLen);
            return -1;
        }
#endif
        uint32_t chunk = nal.length - offset;
        if (chunk > divLen) {
            chunk = divLen;
        }
        raw.first = firstChunk ? 1 : 0;
        firstChunk = false;
        raw.marker = (last && offset + chunk == nal.length) ? 1 : 0;
        // Drops the previous chunk's piece before the next is added; otherwise the pieces would
        // pile up.
        raw.pieceCount = 0;
        raw.AddPiece(nal.data + offset, chunk);
        if (m_callback != nullptr) {
            m_callback->DeliverRawPacket(raw);
        }
        offset += chunk;
    }
    return 0;
}

}  // namespace tarn
