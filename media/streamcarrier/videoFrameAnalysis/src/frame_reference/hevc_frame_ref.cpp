#include "hevc_frame_ref.h"

#include <cstring>

#include "IOV265DecRef_Api.h"
#include "video_stream_info.h"

using namespace streamCarrier;

namespace {
constexpr int kOutRecords = 8;
constexpr int32_t kSliceRecord = 9;
}  // namespace

HevcFrameRef::~HevcFrameRef()
{
    if (m_decoder != nullptr) {
        IOV265DRef_Delete(m_decoder);
        m_decoder = nullptr;
    }
}

uint8_t HevcFrameRef::AnalysisLayerId(const uint8_t* data, uint32_t len)
{
    int32_t off = FindNalStartOffset(data, len);
    if (off < 0) {
        return 0;
    }
    return H265Info::AnalysisLayerId(data, len, static_cast<uint32_t>(off));
}

FrameRefusal HevcFrameRef::RefusalOf(int32_t parserCode) const
{
    switch (static_cast<uint32_t>(parserCode)) {
        case 0xE0404007u:  // a used reference is not in the picture buffer
        case 0xE040400Au:  // an inter picture none of whose references is there
            return FRAME_REFUSAL_BROKEN_CHAIN;
        case 0xF0402003u:
            return FRAME_REFUSAL_TOO_MANY_REFS;
        default:
            return FRAME_REFUSAL_UNSUPPORTED;
    }
}

namespace {
// NAL unit type of the first slice of an access unit, or -1.
int FirstSliceType(const uint8_t* d, uint32_t len)
{
    for (uint32_t i = 0; i + 3 < len;) {
        const void* z = std::memchr(d + i, 0, len - 3 - i);
        if (z == nullptr) {
            return -1;
        }
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - d);
        if (d[i + 1] == 0 && d[i + 2] == 1) {
            const int t = (d[i + 3] >> 1) & 0x3F;
            if (t < 32) {
                return t;
            }
            i += 3;
        } else {
            ++i;
        }
    }
    return -1;
}
}  // namespace

bool HevcFrameRef::CreateDecoder()
{
    tagIOV265DREF_INIT_PARAM init{};
    init.uiChannelID = 0;
    init.iMaxWidth = 4096;
    init.iMaxHeight = 4096;
    // The parser's whole range: up to 16 pictures in its buffer; the standard
    // allows at most 8 of them as current references of one picture.
    init.iMaxRefNum = 15;
    init.iMaxVPSNum = 16;
    init.iMaxSPSNum = 16;
    init.iMaxPPSNum = 16;
    init.iBitDepth = 8;
    init.eThreadType = 0;
    init.eOutputOrder = 1;
    init.MallocFxn = CodecMalloc;
    init.FreeFxn = CodecFree;
    init.LogFxn = CodecLog;
    m_decoder = nullptr;
    if (IOV265DRef_Create(&m_decoder, &init) != 0) {
        m_decoder = nullptr;
        return false;
    }
    return true;
}

int32_t HevcFrameRef::Init()
{
    if (m_created) {
        return 0;
    }
    m_created = CreateDecoder();
    return m_created ? 0 : -1;
}

int32_t HevcFrameRef::AnalysisPoc(const RefFrameInfo& info, int& poc, int& refPoc)
{
    if (!m_created) {
        m_created = CreateDecoder();
        if (!m_created) {
            return -1;
        }
    }
    if (info.data == nullptr || info.length == 0) {
        return -1;
    }
    tagIH265DECREF_INARGS in{};
    in.pStream = info.data;
    in.iStreamLen = static_cast<int32_t>(info.length);
    in.uiTimeStamp = info.timeStamp;
    tagIOV265DRef_OUTARGS out[kOutRecords];
    std::memset(out, 0, sizeof out);
    int count = 0;
    const int first = FirstSliceType(info.data, info.length);
    m_keyPicture = first >= 16 && first <= 21;  // IDR, CRA or BLA
    int r = IOV265DRef_DecodeAU(m_decoder, &in, out, kOutRecords, count);
    if (r != 0) {
        return r;
    }
    // Picture order comes from the slice, not from a SEI or parameter set in front of it.
    for (int i = 0; i < count && i < kOutRecords; ++i) {
        if (out[i].iNalType == kSliceRecord) {
            poc = out[i].iPoc;
            refPoc = out[i].aiRefPoc[0];
            m_lastRefCount = out[i].iRefPocNum;
            for (int k = 0; k < out[i].iRefPocNum && k < 15; ++k) {
                AddRefPoc(out[i].aiRefPoc[k]);
            }
            for (int k = 0; k < out[i].iRefPocNumL1 && k < 15; ++k) {
                AddRefPoc(out[i].aiRefPocL1[k]);
            }
            return 0;
        }
    }
    return -1;
}
