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
    uint64_t lowLevelCount = 0;
};

}  // namespace tarn

#endif
