// Frame descriptions exchanged with the frame divider and builder.
#ifndef TARN_FRAME_TARN_FRAME_INFO_H
#define TARN_FRAME_TARN_FRAME_INFO_H

#include <cstdint>

#include "base/tarn_reflist.h"

namespace tarn {

enum TarnMediaKind : uint32_t {
    kMediaKindNone = 0,
    kMediaKindVideo = 1,
    kMediaKindAudio = 2,
    kMediaKindRtd = 3,
};

struct TarnVideoFrameInfo {
    uint32_t refFrameId = 0;
    uint8_t layerId = 0;
    int32_t frameType = 0;  // 1 key frame; 2, 3 or 5 other frames
    uint8_t ltrFlag = 0;
    uint32_t frameId = 0;
    uint8_t refCount = 0;
    RefIdList refList;
    uint8_t tempId = 0;
};

struct TarnAudioFrameInfo {
    uint32_t audioFrameType = 0;
    uint8_t audioLevel = 0;
    uint8_t layerId = 0;
    int32_t voiceActivity = 0;  // 1 voice, 0 none, other values leave the flag
    uint8_t muted = 0;          // pulled PCM holds concealment the engine muted
};

struct TarnRtdFrameInfo {
    int32_t rtmFlag = 0;
    uint8_t rtmType = 0;
    uint16_t rtmValue1 = 0;
    uint16_t rtmValue2 = 0;
};

struct TarnFrameInfo {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint32_t mediaKind = kMediaKindNone;
    uint64_t frameInputTime = 0;
    uint32_t metadata = 0;
    const uint8_t* trailer = nullptr;
    uint8_t trailerLen = 0;
    uint32_t timestamp = 0;
    uint8_t payloadType = 0;
    TarnVideoFrameInfo video;
    TarnAudioFrameInfo audio;
    TarnRtdFrameInfo rtd;
    // Audio output: what the timed push asks for and the PCM it gets.
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t sampleWidth = 0;  // bytes per sample
    uint32_t durationMs = 0;
};

enum NalTypeCode : uint32_t {
    kNalCodeKey = 16,
    kNalCodeInter = 17,
    kNalCodeAudioData = 19,
};

enum StreamNalType : uint32_t {
    kStreamNalKey = 6,
    kStreamNalInter = 7,
    kStreamNalAudioData = 10,
};

struct NalInfo {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t typeCode = 0;
    uint32_t streamNalType = 0;
};

}  // namespace tarn

#endif
