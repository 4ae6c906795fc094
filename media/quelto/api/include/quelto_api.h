/* Plain C records of the media library's function interface. */
#ifndef QUELTO_API_H
#define QUELTO_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AudioJbDecStru;
/* The caller's audio decoder: stream id and decode record in, 0 or an error. */
typedef int32_t (*QueltoAudioDecFunc)(int32_t streamId, struct AudioJbDecStru* dec);

/* Jitter-buffer settings of a receiving stream. */
typedef struct QueltoJitterBufferParams {
    uint32_t policy;              /* 0 push, 3 pull, 4 packets */
    uint32_t minDepth;            /* ms */
    uint32_t maxDepth;            /* ms */
    uint32_t reserved;
    uint32_t sampleFreq;          /* audio output rate, Hz */
    uint32_t rtpSampleFreq;       /* RTP clock rate, Hz */
    uint32_t channelCount;
    uint32_t packTime;            /* ms */
    uint32_t outputFrameInterval; /* ms */
    uint32_t enableJBPlc;
    QueltoAudioDecFunc decFunc;
    uint32_t minCompressThrsold;  /* ms */
    uint16_t initDelay;           /* ms */
    uint32_t tsmMode;
} QueltoJitterBufferParams;

/* Display-vsync pacing of a receiving video stream. */
typedef struct QueltoDisplayVsyncInfo {
    uint32_t enableVsync;
    uint32_t framesPerPeriod;
    uint32_t vsyncPeriod; /* us */
} QueltoDisplayVsyncInfo;

/* Audio part of the receive statistics. */
typedef struct QueltoAudioRecvStats {
    uint64_t totalOutputSpan;   /* ms between the first and the last frame played */
    uint32_t plcCount;
    uint32_t compressCount;
    uint32_t stretchCount;
    uint32_t curTotalDelay;     /* ms */
    uint32_t estTotalDelay;     /* ms */
    uint64_t lowLevelFrameCnt;
    uint32_t outputRequestCnt;
} QueltoAudioRecvStats;

/* Audio/video synchronisation correction handed to a receiving video stream. */
typedef struct QueltoStreamSyncParam {
    float offset;       /* ms */
    uint32_t maxDelay;  /* ms */
} QueltoStreamSyncParam;

#ifdef __cplusplus
}
#endif

#endif
