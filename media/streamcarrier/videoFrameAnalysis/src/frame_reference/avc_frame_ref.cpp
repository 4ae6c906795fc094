/*
 * Drives the reference-only parser over one frame's NAL units and turns its output into a picture
 * order count, a first reference POC and a list of reference POCs. AnalysisPoc does the main work:
 * it creates the parser if needed, splits the frame at its start codes, feeds one unit per call
 * and keeps the last frame number and POC. From consecutive frames it derives the POC step, which
 * then takes precedence over the base class estimate. One parser handle serves successive frames
 * until the destructor frees it.
 */
#include "avc_frame_ref.h"

#include <cstring>

#include "IOV264DRef_Api.h"
#include "video_stream_info.h"

using namespace streamCarrier;

AvcFrameRef::~AvcFrameRef()
{
    if (m_decoder != nullptr) {
        IOV264DRefDelete(m_decoder);
        m_decoder = nullptr;
    }
}

uint8_t AvcFrameRef::AnalysisLayerId(const uint8_t* data, uint32_t len)
{
    int32_t off = FindNalStartOffset(data, len);
    if (off < 0) {
        return 0;
    }
    return H264Info::AnalysisLayerId(data, len, static_cast<uint32_t>(off));
}

// The base class estimates the step only while none has been measured from consecutive frame
// numbers.
void AvcFrameRef::UpdatePocDiff(int poc, int refPoc)
{
    if (m_pocDiff == 0) {
        FrameRefBase::UpdatePocDiff(poc, refPoc);
    }
}

FrameRefusal AvcFrameRef::RefusalOf(int32_t parserCode) const
{
    // Parser codes have the top bit set and are negative as int32_t, so the cast is needed to
    // match the unsigned enumerators; a plain -1 becomes 0xFFFFFFFF and takes the default.
    switch (static_cast<uint32_t>(parserCode)) {
        case IOV264D_ERR_FRAME_GAP:
            return FRAME_REFUSAL_BROKEN_CHAIN;
        case IOV264D_ERR_REF_FRAMES:
            return FRAME_REFUSAL_TOO_MANY_REFS;
        default:
            return FRAME_REFUSAL_UNSUPPORTED;
    }
}

bool AvcFrameRef::CreateDecoder()
{
    IOV264DRefInitParam init{};
    init.uiChannelID = 0xC0FFEE;
    init.MallocFxn = CodecMalloc;
    init.FreeFxn = CodecFree;
    init.LogFxn = CodecLog;
    m_decoder = nullptr;
    if (IOV264DRefCreate(&m_decoder, &init) != 0) {
        m_decoder = nullptr;
        return false;
    }
    return true;
}

int32_t AvcFrameRef::Init()
{
    if (m_created) {
        return 0;
    }
    m_created = CreateDecoder();
    return m_created ? 0 : -1;
}

int32_t AvcFrameRef::AnalysisPoc(const RefFrameInfo& info, int& poc, int& refPoc)
{
    // A creation that failed in Init is retried here on each call.
    if (!m_created) {
        m_created = CreateDecoder();
        if (!m_created) {
            return -1;
        }
    }
    const std::vector<uint32_t>* offs = &info.nalOffsets;
    if (offs->empty()) {
        FindAllNalStartCodes(info.data, info.length, m_nalStarts);
        offs = &m_nalStarts;
    }
    if (offs->empty() || info.data == nullptr) {
        return -1;
    }
    IOV264DRefOutArgs out;
    std::memset(&out, 0, sizeof out);
    bool haveValues = false;
    for (size_t i = 0; i < offs->size(); ++i) {
        uint32_t begin = (*offs)[i];
        // A unit runs to the next start code, the last one to the frame end: offsets 0, 30, 40
        // with length 900 give 0-30, 30-40 and 40-900.
        uint32_t end = i + 1 < offs->size() ? (*offs)[i + 1] : info.length;
        if (begin >= end || end > info.length) {
            return -1;
        }
        int32_t sc = FindNalStartOffset(info.data + begin, end - begin);
        uint32_t type = (sc > 0 && begin + static_cast<uint32_t>(sc) < end) ? (info.data[begin + sc] & 0x1F) : 0;
        bool slice = type == 1 || type == 5;
        bool paramSet = type == 7 || type == 8;
        // Other frames start at their first slice; units in front of it that are
        // neither slices nor parameter sets carry no picture order.
        if (!info.isKeyFrame && !slice && !paramSet) {
            continue;
        }
        IOV264DRefInArgs in{info.data + begin, static_cast<int32_t>(end - begin), 1};
        int r = IOV264DRefDecode(m_decoder, &in, &out);
        if (r != 0 && r != static_cast<int>(IOV264D_NOT_FIRST_SLICE)) {
            return r;
        }
        if (slice || paramSet) {
            haveValues = true;
        }
        if (type == 5) {
            m_keyPicture = true;
        }
        // A frame that is not a key frame is parsed over its first slice or
        // parameter set; a key frame up to the slice that starts its picture
        // (later slices of that picture would only repeat its values).
        if (!info.isKeyFrame || (slice && r == 0)) {
            break;
        }
    }
    if (!haveValues) {
        return -1;
    }
    poc = out.iPoc;
    refPoc = out.aiRefPoc[0];
    m_lastRefCount = out.iRefPocNum;
    for (int32_t k = 0; k < out.iRefPocNum && k < 16; ++k) {
        AddRefPoc(out.aiRefPoc[k]);
    }
    int32_t frameNum = out.iFrameNum;
    // Frame 4 at POC 8 followed by frame 5 at POC 10 gives a step of 2; a repeat, gap or wrap to 0
    // keeps the old step.
    if (m_prevFrameNum != -1 && frameNum == m_prevFrameNum + 1) {
        m_pocDiff = poc - m_prevPoc;
    }
    m_prevFrameNum = frameNum;
    m_prevPoc = poc;
    return 0;
}
