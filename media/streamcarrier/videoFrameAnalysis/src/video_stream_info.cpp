/*
 * Splits a byte stream into NAL units at its start codes and sorts them into categories common to
 * both codecs. The codec-specific FindNal functions run the shared scan when given an empty list,
 * then fill in types from the header bytes. ParseNalType and AnalysisLayerId take single units and
 * look inside aggregation and fragmentation packets. List entries point into the caller's buffer,
 * which must outlive them.
 */
#include "video_stream_info.h"

#include <algorithm>

int32_t VideoStreamInfo::FindNal(uint8_t* data, uint32_t len, std::vector<NalInfo>& out)
{
    if (data == nullptr || len < 4) {
        return -1;
    }
    size_t first = out.size();
    // A start code holds two adjacent zeros, so testing every second byte hits one of them. In 00
    // 00 00 01 67, i = 1 is the first zero of the code and the unit starts at offset 4.
    for (uint32_t i = 1; i + 2 < len; i += 2) {
        if (data[i] != 0) {
            continue;
        }
        if (data[i - 1] == 0 && data[i + 1] == 1) {
            NalInfo n;
            n.data = data + i + 2;
            out.push_back(n);
            i += 1;
        } else if (data[i + 1] == 0 && data[i + 2] == 1) {
            NalInfo n;
            n.data = data + i + 3;
            out.push_back(n);
            i += 2;
        }
    }
    if (out.size() == first) {
        return -2;
    }
    for (size_t k = first; k < out.size(); ++k) {
        if (k + 1 < out.size()) {
            uint8_t* next = out[k + 1].data;
            // With units at offsets 4 and 14 the first gets 14 - 3 - 4 = 7 bytes, or 6 when byte
            // 10 is the extra zero.
            uint32_t l = static_cast<uint32_t>(next - 3 - out[k].data);
            if (next - 4 >= data && next[-4] == 0 && l > 0) {
                --l;  // four-byte start code
            }
            out[k].length = l;
        } else {
            out[k].length = static_cast<uint32_t>(data + len - out[k].data);
        }
    }
    // Only entries added by this call are filtered, and the result stays 0 even if none of them is
    // left.
    out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                             [](const NalInfo& n) { return n.length < 2; }),
              out.end());
    return 0;
}

bool VideoStreamInfo::IsKeyFrame(VideoStreamNalType type, int)
{
    return type == NAL_STREAM_VPS || type == NAL_STREAM_SPS || type == NAL_STREAM_PPS || type == NAL_STREAM_IDR;
}

namespace {
// With parse set, the caller has already tried to replace type 28 by the type inside it, so a 28
// left over is OTHER.
VideoStreamNalType H264Category(uint32_t t, bool parse)
{
    switch (t) {
        case 1: return NAL_STREAM_SLICE;
        case 5: return NAL_STREAM_IDR;
        case 7: return NAL_STREAM_SPS;
        case 8: return NAL_STREAM_PPS;
        case 6: return parse ? NAL_STREAM_SEI : NAL_STREAM_OTHER;
        case 30: return parse ? NAL_STREAM_H264_TYPE30 : NAL_STREAM_OTHER;
        case 28: return parse ? NAL_STREAM_OTHER : NAL_STREAM_FU_A;
        default: return NAL_STREAM_OTHER;
    }
}

VideoStreamNalType H265Category(uint32_t t, bool parse)
{
    switch (t) {
        case 1: return NAL_STREAM_SLICE;
        case 19: return NAL_STREAM_IDR;
        case 32: return NAL_STREAM_VPS;
        case 33: return NAL_STREAM_SPS;
        case 34: return NAL_STREAM_PPS;
        case 39: return parse ? NAL_STREAM_SEI : NAL_STREAM_OTHER;
        case 40: return parse ? NAL_STREAM_SUFFIX_SEI : NAL_STREAM_OTHER;
        default: return NAL_STREAM_OTHER;
    }
}
}  // namespace

int32_t H264Info::FindNal(uint8_t* data, uint32_t len, std::vector<NalInfo>& out)
{
    if (out.empty()) {
        int32_t r = VideoStreamInfo::FindNal(data, len, out);
        if (r != 0) {
            return r;
        }
    }
    for (NalInfo& n : out) {
        n.nalType = n.data[0] & 0x1F;
        n.streamType = H264Category(n.nalType, false);
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const NalInfo& n) { return n.nalType == 9 || n.nalType == 6; }),
              out.end());
    return 0;
}

int32_t H265Info::FindNal(uint8_t* data, uint32_t len, std::vector<NalInfo>& out)
{
    if (out.empty()) {
        int32_t r = VideoStreamInfo::FindNal(data, len, out);
        if (r != 0) {
            return r;
        }
    }
    for (NalInfo& n : out) {
        n.nalType = (n.data[0] >> 1) & 0x3F;
        n.streamType = H265Category(n.nalType, false);
    }
    return 0;
}

VideoStreamNalType H264Info::ParseNalType(const uint8_t* nal, uint32_t len)
{
    if (nal == nullptr || len == 0) {
        return NAL_STREAM_OTHER;
    }
    uint32_t t = nal[0] & 0x1F;
    // A fragment keeps the original type in its second byte: 7C 85 has outer type 28 and inner
    // type 5, an IDR. In an aggregate, one header byte and a two-byte size precede the first unit.
    if (t == 28 && len >= 2) {
        t = nal[1] & 0x1F;
    } else if (t == 24 && len >= 4) {
        t = nal[3] & 0x1F;
    }
    return H264Category(t, true);
}

VideoStreamNalType H265Info::ParseNalType(const uint8_t* nal, uint32_t len)
{
    if (nal == nullptr || len == 0) {
        return NAL_STREAM_OTHER;
    }
    uint32_t t = (nal[0] >> 1) & 0x3F;
    // The outer header takes two bytes here. The fragment byte at index 2 holds the type
    // unshifted, and the first aggregated unit starts after a two-byte size, at index 4.
    if (t == 49 && len >= 3) {
        t = nal[2] & 0x3F;
    } else if (t == 48 && len >= 5) {
        t = (nal[4] >> 1) & 0x3F;
    }
    return H265Category(t, true);
}

uint8_t H264Info::AnalysisLayerId(const uint8_t* data, uint32_t len, uint32_t pos)
{
    if (data == nullptr || pos >= len) {
        return 0;
    }
    uint8_t h = data[pos];
    uint32_t nri = (h >> 5) & 3;
    // nri 3 shares layer 2 with nri 2, which keeps layer 3 for IDR, SPS and PPS.
    uint8_t layer = static_cast<uint8_t>(nri == 3 ? 2 : nri);
    uint32_t t = h & 0x1F;
    if (t == 24 && pos + 3 < len) {
        t = data[pos + 3] & 0x1F;
    } else if (t == 28 && pos + 1 < len) {
        t = data[pos + 1] & 0x1F;
    }
    if (t == 5 || t == 7 || t == 8) {
        layer = 3;
    }
    return layer;
}

uint8_t H265Info::AnalysisLayerId(const uint8_t* data, uint32_t len, uint32_t pos)
{
    if (data == nullptr || pos + 1 >= len) {
        return 0;
    }
    uint32_t tid = data[pos + 1] & 7;
    // The field is the temporal id plus one: 1, 2 and 3 give layers 2, 1 and 0.
    uint8_t layer = static_cast<uint8_t>(tid >= 1 && tid <= 3 ? 3 - tid : 0);
    uint32_t t = (data[pos] >> 1) & 0x3F;
    if (t == 48 && pos + 4 < len) {
        t = (data[pos + 4] >> 1) & 0x3F;
    } else if (t == 49 && pos + 2 < len) {
        t = data[pos + 2] & 0x3F;
    }
    if (t == 19 || t == 32 || t == 33 || t == 34) {
        layer = 3;
    }
    return layer;
}
