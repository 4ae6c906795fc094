// The record handed to the caller's audio decode function.
#ifndef TARN_AUDIOJB_AUDIO_JB_DEC_H
#define TARN_AUDIOJB_AUDIO_JB_DEC_H

#include <cstdint>

#include "quelto_api.h"

struct AudioJbDecStru {
    // 0 decode the payload (or, with no payload and length 0, continue after
    // an output the decoder marked as not normal); 1 conceal a lost frame.
    uint32_t mode;
    const uint8_t* payload;
    uint32_t payloadLen;   // bytes
    int16_t* output;
    uint32_t outputSamples;  // written by the decoder, all channels; 1..5760
    uint32_t outputRoom;     // bytes
    uint32_t normalFrame;    // 1 on entry; cleared for an output that is not a normal frame
    uint32_t metadata;
    uint32_t voiceActivity;
};

namespace tarn {

enum AUDIO_JB_DEC_MODE : uint32_t {
    AUDIO_JB_DEC_NORMAL = 0,
    AUDIO_JB_DEC_PLC = 1,
};

}  // namespace tarn

#endif
