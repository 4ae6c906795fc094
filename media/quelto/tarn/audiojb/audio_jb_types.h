// Shared small types of the audio jitter buffer.
#ifndef TARN_AUDIOJB_AUDIO_JB_TYPES_H
#define TARN_AUDIOJB_AUDIO_JB_TYPES_H

#include <cstdint>

namespace tarn {

enum AudioTsmMode : int32_t {
    AUDIO_TSM_VOICE = 0,
    AUDIO_TSM_MUSIC = 1,
};

struct AudioLevelStru {
    double speechLevel = 0.0;  // dB
    double noiseLevel = 0.0;   // dB
    uint64_t lowLevelCnt = 0;
};

// Statistics of the audio jitter module.
struct JitterModuleStatic {
    uint32_t compressCnt = 0;
    uint32_t stretchCnt = 0;
    uint32_t plcCnt = 0;
    AudioLevelStru level;
    uint32_t curBufDelay = 0;    // ms
    uint32_t curTotalDelay = 0;  // ms
    uint32_t estTotalDelay = 0;  // ms
};

}  // namespace tarn

#endif
