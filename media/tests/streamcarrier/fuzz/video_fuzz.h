// The video fuzz targets' bodies, shared with the unit tests that replay what
// the fuzzers found. An input is an Annex B byte stream, cut into NAL units
// and access units the way an encoder hands them over.
#ifndef SC_VIDEO_FUZZ_H
#define SC_VIDEO_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FrameAnalysis.h"
#include "carrier_quiet_log.h"
#include "frame_reference/IOV264DRef_Api.h"
#include "frame_reference/hevc_alg/IOV265DecRef_Api.h"

namespace scfuzz {

using Bytes = std::vector<uint8_t>;

struct Unit {
    size_t begin;  // first byte of the start code
    size_t end;
    int type;      // -1: no header byte after the start code
    bool firstSlice;
    bool slice;
    bool opener;   // may only begin an access unit
};

inline std::vector<Unit> SplitUnits(const uint8_t* s, size_t n, bool h264)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < n; ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Unit> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        Unit u{};
        u.begin = starts[k];
        u.end = k + 1 < starts.size() ? starts[k + 1] : n;
        size_t h = u.begin + (s[u.begin + 2] == 1 ? 3 : 4);
        u.type = h < u.end ? (h264 ? (s[h] & 0x1F) : ((s[h] >> 1) & 0x3F)) : -1;
        size_t flag = h + (h264 ? 1 : 2);
        if (h264) {
            u.slice = u.type == 1 || u.type == 5;
            u.opener = u.type == 9 || u.type == 7 || u.type == 8 || u.type == 6;
        } else {
            u.slice = u.type >= 0 && u.type < 32;
            u.opener = u.type >= 32 && u.type <= 35 || u.type == 39;
        }
        u.firstSlice = u.slice && flag < u.end && (s[flag] & 0x80) != 0;
        out.push_back(u);
    }
    return out;
}

// Access units as byte ranges; bytes in front of the first start code are left out.
inline std::vector<Bytes> SplitFrames(const uint8_t* s, size_t n, bool h264)
{
    std::vector<Bytes> out;
    std::vector<Unit> units = SplitUnits(s, n, h264);
    if (units.empty()) {
        return out;
    }
    size_t cur = units[0].begin;
    bool haveSlice = false;
    for (const Unit& u : units) {
        if ((u.opener || u.firstSlice) && haveSlice) {
            out.emplace_back(s + cur, s + u.begin);
            cur = u.begin;
            haveSlice = false;
        }
        haveSlice = haveSlice || u.slice;
    }
    out.emplace_back(s + cur, s + n);
    return out;
}

inline void QuietLog64(uint64_t, int, const char*, const char*, int, const char*, ...) {}
inline void QuietLog32(uint32_t, int, const char*, const char*, int, const char*, ...) {}

// Every NAL unit through the H.264 parser, one call each, in a buffer of its own size.
inline void FuzzAvcRef(const uint8_t* data, size_t size)
{
    streamCarrier::IOV264DRefInitParam init{};
    init.uiChannelID = 1;
    init.MallocFxn = [](uint64_t, uint32_t n) { return std::malloc(n); };
    init.FreeFxn = [](uint64_t, void* p) { std::free(p); };
    init.LogFxn = QuietLog64;
    void* handle = nullptr;
    if (streamCarrier::IOV264DRefCreate(&handle, &init) != 0) {
        return;
    }
    for (const Unit& u : SplitUnits(data, size, true)) {
        Bytes nal(data + u.begin, data + u.end);
        streamCarrier::IOV264DRefInArgs in{nal.data(), static_cast<int32_t>(nal.size()), 1};
        streamCarrier::IOV264DRefOutArgs out{};
        (void)streamCarrier::IOV264DRefDecode(handle, &in, &out);
    }
    streamCarrier::IOV264DRefDelete(handle);
}

// Every access unit through the HEVC parser, with the tracker's settings.
inline void FuzzHevcRef(const uint8_t* data, size_t size)
{
    streamCarrier::tagIOV265DREF_INIT_PARAM init{};
    init.iMaxWidth = 4096;
    init.iMaxHeight = 4096;
    init.iMaxRefNum = 4;
    init.iMaxVPSNum = 16;
    init.iMaxSPSNum = 16;
    init.iMaxPPSNum = 16;
    init.iBitDepth = 8;
    init.eOutputOrder = 1;
    init.MallocFxn = [](uint32_t, uint32_t n) { return std::malloc(n); };
    init.FreeFxn = [](uint32_t, void* p) { std::free(p); };
    init.LogFxn = QuietLog32;
    void* handle = nullptr;
    if (streamCarrier::IOV265DRef_Create(&handle, &init) != 0) {
        return;
    }
    uint64_t ts = 0;
    for (Bytes& au : SplitFrames(data, size, false)) {
        streamCarrier::tagIH265DECREF_INARGS in{};
        in.pStream = au.data();
        in.iStreamLen = static_cast<int32_t>(au.size());
        in.uiTimeStamp = ts += 3000;
        streamCarrier::tagIOV265DRef_OUTARGS out[8] = {};
        int count = 0;
        (void)streamCarrier::IOV265DRef_DecodeAU(handle, &in, out, 8, count);
    }
    streamCarrier::IOV265DRef_Delete(handle);
}

// The send path's analyser over every access unit. Byte 0: bit 0 picks
// HEVC, bit 1 marks every frame a key frame (else frames with an IDR or
// IRAP unit are); the rest is the stream.
inline void FuzzFrameAnalysis(const uint8_t* data, size_t size)
{
    QuietCarrierLog();
    if (size < 1) {
        return;
    }
    const bool hevc = (data[0] & 1) != 0;
    const bool allKey = (data[0] & 2) != 0;
    const FrameAnalysisCodecType codec = hevc ? FRAME_ANALYSIS_CODEC_H265 : FRAME_ANALYSIS_CODEC_H264;
    std::shared_ptr<FrameAnalysis> fa = FrameAnalysis::Create(codec);
    uint32_t ts = 0;
    for (Bytes& frame : SplitFrames(data + 1, size - 1, !hevc)) {
        bool key = allKey;
        for (const Unit& u : SplitUnits(frame.data(), frame.size(), !hevc)) {
            key = key || (hevc ? (u.type >= 16 && u.type <= 21) : u.type == 5);
        }
        FrameAnalysisInfo info;
        info.data = frame.data();
        info.dataSize = static_cast<uint32_t>(frame.size());
        info.length = static_cast<uint32_t>(frame.size());
        info.timeStamp = ts += 3000;
        info.frameType = key ? 1 : 0;
        info.codec = static_cast<uint8_t>(codec);
        FrameAnalysisResult result;
        (void)fa->Analysis(info, result);
    }
}

}  // namespace scfuzz

#endif
