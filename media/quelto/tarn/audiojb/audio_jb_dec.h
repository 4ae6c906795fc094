// Decode modes of the record handed to the caller's audio decode function.
#ifndef TARN_AUDIOJB_AUDIO_JB_DEC_H
#define TARN_AUDIOJB_AUDIO_JB_DEC_H

#include <cstdint>

#include "quelto_api.h"

// AudioJbDecStru is the plain C record of quelto_api.h.

namespace tarn {

enum AUDIO_JB_DEC_MODE : uint32_t {
    AUDIO_JB_DEC_NORMAL = 0,
    AUDIO_JB_DEC_PLC = 1,
};

}  // namespace tarn

#endif
