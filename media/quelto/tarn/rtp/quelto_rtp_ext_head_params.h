// Extension switches of a send stream, as the function interface passes them.
#ifndef QUELTO_RTP_EXT_HEAD_PARAMS_DEFINED
#define QUELTO_RTP_EXT_HEAD_PARAMS_DEFINED

#include <stdint.h>

struct QueltoRTPExtHeadParams {
    uint8_t enableBigSeq;
    uint8_t enableE2ESeq;
    uint8_t enableAudioInfo;
    uint8_t enableVideoInfo;
};

#endif
