// Frame analysis on the video send path: which picture a frame is, which one
// it references, and whether that one was sent.
#ifndef FRAME_ANALYSIS_H
#define FRAME_ANALYSIS_H

#include <cstdint>
#include <memory>

enum FrameAnalysisCodecType : int32_t {
    FRAME_ANALYSIS_CODEC_UNSET = 0,
    FRAME_ANALYSIS_CODEC_H264 = 1,
    FRAME_ANALYSIS_CODEC_H265 = 2,
};

// One frame, filled by the caller (Annex B byte stream, start codes included).
struct FrameAnalysisInfo {
    uint8_t* data = nullptr;
    uint32_t dataSize = 0;
    uint32_t length = 0;
    uint32_t timeStamp = 0;
    uint32_t refFrameTs = 0;   // logged only
    uint8_t layerId = 0;       // logged only
    uint32_t frameType = 0;    // 1: key frame
    uint32_t width = 0;        // logged only
    uint32_t height = 0;       // logged only
    uint8_t frameAttr1 = 0;
    uint8_t frameAttr2 = 0;
    uint8_t frameAttr3 = 0;
    uint8_t codec = 0;         // FrameAnalysisCodecType
};

// poc, refPoc and refFrameTs are written on success only; layerId on every
// call that passes the argument checks.
struct FrameAnalysisResult {
    int32_t poc = 0;
    int32_t refPoc = 0;
    uint32_t refFrameTs = 0;
    uint8_t layerId = 0;
};

class FrameAnalysis {
public:
    // Never empty; an unsupported codec gives an analyser that refuses every frame (-2).
    // Exported: the library's users build their analysers with it.
    __attribute__((visibility("default"))) static std::shared_ptr<FrameAnalysis> Create(FrameAnalysisCodecType codec);
    virtual ~FrameAnalysis() = default;
    // 0, or -1 (no data, or the frame cannot be placed in the reference chain),
    // -2 (no tracker), -3 (codec unset), -4 (codec mismatch), -5 (frame too long).
    virtual int32_t Analysis(FrameAnalysisInfo& info, FrameAnalysisResult& result) = 0;
};

#endif
