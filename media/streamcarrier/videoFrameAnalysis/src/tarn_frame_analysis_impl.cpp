/*
 * Prepares encoded H.264 or H.265 frames for reference tracking and reports what the tracker
 * found. An analyser is bound to one codec when created and holds a tracker for it. Each frame is
 * checked, its leading bytes are copied into a buffer that is reused, and that copy goes to the
 * tracker, which fills the result. The free functions at the end read state the tracker keeps
 * between calls, so they describe the analysis that ran before them.
 */
#include "tarn_frame_analysis_impl.h"
#include "frame_analysis_refs.h"
#include "IOV264DRef_Api.h"

#include <cstring>
#include <vector>

#include "TransportLog.h"

// The `&` binds looser than `<<` but tighter than `?:`, so a whole chain of `<<` belongs to the
// second branch. With the level off, none of the streamed expressions are evaluated, so they must
// not carry side effects the code relies on.
#define FA_LOG(level)                                          \
    !TransportLogOn(level) ? static_cast<void>(0)              \
                           : TransportLogVoidify() &           \
                                 TrasnsportStream(level, TransportFileName(__FILE__), __LINE__, __FUNCTION__)

namespace {
constexpr uint32_t kMaxFrameLen = 0x2FD000;
// Serves both as the usual copy window and as the number of bytes kept from a late slice header
// onward.
constexpr uint32_t kAnalysedBytes = 1500;

const char* CodecName(uint32_t codec)
{
    return codec == FRAME_ANALYSIS_CODEC_H264 ? "h264" : "h265";
}

// H.264 keeps the type in the low five bits: 0x65 gives 5, an IDR slice. H.265 keeps it in the six
// bits above the lowest one: 0x26 gives 19, a slice, while 0x40 gives 32, a parameter set.
bool IsSliceNal(FrameAnalysisCodecType codec, uint8_t header)
{
    if (codec == FRAME_ANALYSIS_CODEC_H264) {
        uint32_t t = header & 0x1F;
        return t == 1 || t == 5;
    }
    return ((header >> 1) & 0x3F) < 32;
}

// Offset of the first slice NAL unit header at or after `from`, or -1.
int64_t FirstSliceStart(FrameAnalysisCodecType codec, const uint8_t* d, uint32_t len, uint32_t limit)
{
    uint32_t end = len < limit ? len : limit;
    const uint8_t* p = d;
    const uint8_t* stop = d + end;
    while (p + 3 < stop) {
        // Stopping three bytes short keeps p[1] to p[3] inside the range. A four-byte start code
        // fails at its first zero, and the single step forward then matches it.
        const void* z = std::memchr(p, 0, static_cast<size_t>(stop - p - 3));
        if (z == nullptr) {
            break;
        }
        p = static_cast<const uint8_t*>(z);
        if (p[1] == 0 && p[2] == 1) {
            if (IsSliceNal(codec, p[3])) {
                return (p + 3) - d;
            }
            p += 3;
        } else {
            ++p;
        }
    }
    return -1;
}
}  // namespace

std::shared_ptr<FrameAnalysis> FrameAnalysis::Create(FrameAnalysisCodecType codec)
{
    FA_LOG(TRANS_LOG_INFO) << "FrameAnalysis::Create codecType:" << static_cast<int32_t>(codec);
    return std::make_shared<TarnFrameAnalysisImpl>(codec);
}

TarnFrameAnalysisImpl::TarnFrameAnalysisImpl(FrameAnalysisCodecType codec)
{
    FA_LOG(TRANS_LOG_INFO) << "FrameAnalysis::TarnFrameAnalysisImpl codecType:" << static_cast<int32_t>(codec);
    m_frameRef = FrameRefBase::Create(false, codec);
    m_codecType = codec;
}

TarnFrameAnalysisImpl::~TarnFrameAnalysisImpl()
{
    FA_LOG(TRANS_LOG_INFO) << "FrameAnalysis::~TarnFrameAnalysisImpl codecType:" << static_cast<int32_t>(m_codecType);
    m_frameRef.reset();
}

int32_t TarnFrameAnalysisImpl::Analysis(FrameAnalysisInfo& info, FrameAnalysisResult& result)
{
    FA_LOG(TRANS_LOG_DEBUG) << "TarnFrameAnalysisImpl::Analysis " << "timeStamp:" << info.timeStamp
                            << ", length:" << info.length << ", codec:" << CodecName(info.codec)
                            << ", width:" << info.width << ", height:" << info.height
                            << ", layerId:" << static_cast<uint32_t>(info.layerId) << ", refFrameTs:" << info.refFrameTs
                            << " m_sendLen:" << m_sendLen;
    // Refused frames count too, since this runs before the checks; the log line above shows the
    // total without the current frame.
    m_sendLen += info.length;
    if (info.data == nullptr || info.length == 0) {
        FA_LOG(TRANS_LOG_ERROR) << "frameInfo.data is null or length is 0";
        return -1;
    }
    if (!m_frameRef) {
        FA_LOG(TRANS_LOG_ERROR) << "frameRef is not created";
        return -2;
    }
    // Tested before the comparison below, so an unset analyser returns -3 even when the frame's
    // codec is unset as well.
    if (m_codecType == FRAME_ANALYSIS_CODEC_UNSET) {
        FA_LOG(TRANS_LOG_ERROR) << "codec type unset";
        return -3;
    }
    if (static_cast<uint32_t>(m_codecType) != info.codec) {
        FA_LOG(TRANS_LOG_ERROR) << "codec type error, input:" << CodecName(info.codec) << " config:"
                                << CodecName(m_codecType);
        return -4;
    }
    if (info.length > kMaxFrameLen) {
        FA_LOG(TRANS_LOG_ERROR) << "frameInfo.length more than buffer size, in_length:" << info.length
                                << " max_length: " << kMaxFrameLen;
        return -5;
    }
    // Parameter sets and the first slice header lie at the start of a frame. A
    // large SEI can push the slice past the usual window; then the copy runs on
    // to cover the slice header.
    uint32_t n = info.length < kAnalysedBytes ? info.length : kAnalysedBytes;
    // The whole frame is scanned only when the first 1500 bytes hold no slice. With a slice header
    // at 4000 in a 20000-byte frame, n becomes 5500; in a 5000-byte frame it is capped at 5000.
    // With no slice at all, n stays 1500.
    if (info.length > kAnalysedBytes && FirstSliceStart(m_codecType, info.data, kAnalysedBytes, kAnalysedBytes) < 0) {
        int64_t slice = FirstSliceStart(m_codecType, info.data, info.length, info.length);
        if (slice >= 0) {
            uint64_t want = static_cast<uint64_t>(slice) + kAnalysedBytes;
            n = want < info.length ? static_cast<uint32_t>(want) : info.length;
        }
    }
    // The copy lives in a buffer the analyser keeps, so a frame costs no allocation.
    m_copy.assign(info.data, info.data + n);
    // Written before the tracker runs, so the layer is set even if the analysis then fails.
    result.layerId = m_frameRef->AnalysisLayerId(m_copy.data(), n);
    RefFrameInfo ref;
    ref.data = m_copy.data();
    ref.length = n;
    ref.timeStamp = info.timeStamp;
    ref.refFrameTs = info.refFrameTs;
    ref.complete = 1;
    ref.isKeyFrame = info.frameType == 1 ? 1 : 0;
    ref.allowFarRef = 0;
    return m_frameRef->FrameRefAnalysis(ref, result);
}

// `pocs` must not be null, as it is written in every case. Another implementation of the interface
// yields a null list and 0.
uint32_t FrameAnalysisRefPocs(const FrameAnalysis& analysis, const int32_t** pocs)
{
    uint32_t count = 0;
    const auto* impl = dynamic_cast<const TarnFrameAnalysisImpl*>(&analysis);
    const int32_t* list = impl != nullptr ? impl->RefPocs(count) : nullptr;
    *pocs = list;
    return list != nullptr ? count : 0;
}

bool FrameAnalysisUnsupported(const FrameAnalysis& analysis)
{
    const auto* impl = dynamic_cast<const TarnFrameAnalysisImpl*>(&analysis);
    const FrameRefBase* tracker = impl != nullptr ? impl->Tracker() : nullptr;
    return tracker != nullptr &&
           static_cast<uint32_t>(tracker->LastPocError()) == static_cast<uint32_t>(streamCarrier::IOV264D_ERR_B_SLICE);
}

// Returns 0 as well when there is no tracker to ask.
uint8_t FrameAnalysisRefusal(const FrameAnalysis& analysis)
{
    const auto* impl = dynamic_cast<const TarnFrameAnalysisImpl*>(&analysis);
    const FrameRefBase* tracker = impl != nullptr ? impl->Tracker() : nullptr;
    return tracker != nullptr ? static_cast<uint8_t>(tracker->LastRefusal()) : 0;
}
