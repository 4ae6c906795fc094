// Start-code scanning and NAL unit classification shared by both codecs.
#pragma once
#include <cstdint>
#include <vector>

enum VideoStreamNalType : uint32_t {
    NAL_STREAM_OTHER = 0,
    NAL_STREAM_VPS = 1,
    NAL_STREAM_SPS = 2,
    NAL_STREAM_PPS = 3,
    NAL_STREAM_H264_TYPE30 = 4,
    NAL_STREAM_FU_A = 5,
    NAL_STREAM_IDR = 6,
    NAL_STREAM_SLICE = 7,
    NAL_STREAM_SEI = 8,
    NAL_STREAM_SUFFIX_SEI = 9,
};

struct NalInfo {
    uint8_t* data = nullptr;  // NAL unit header, after the start code
    uint32_t length = 0;      // bytes up to the next start code
    uint32_t nalType = 0;
    VideoStreamNalType streamType = NAL_STREAM_OTHER;
};

class VideoStreamInfo {
public:
    // 0, -1 (fewer than 4 bytes) or -2 (no start code).
    static int32_t FindNal(uint8_t* data, uint32_t len, std::vector<NalInfo>& out);
    static bool IsKeyFrame(VideoStreamNalType type, int);
};

class H264Info {
public:
    // Scans when out is empty, then classifies; AUD and SEI entries are dropped.
    static int32_t FindNal(uint8_t* data, uint32_t len, std::vector<NalInfo>& out);
    static VideoStreamNalType ParseNalType(const uint8_t* nal, uint32_t len);
    static uint8_t AnalysisLayerId(const uint8_t* data, uint32_t len, uint32_t pos);
};

class H265Info {
public:
    static int32_t FindNal(uint8_t* data, uint32_t len, std::vector<NalInfo>& out);
    static VideoStreamNalType ParseNalType(const uint8_t* nal, uint32_t len);
    static uint8_t AnalysisLayerId(const uint8_t* data, uint32_t len, uint32_t pos);
};
