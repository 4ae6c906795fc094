/* Plain C records of the media library's function interface. */
#ifndef QUELTO_API_H
#define QUELTO_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- enumerations (32-bit) ---- */

/* 0 emergency, 1 error, 2 warning, 3 info, 4 debug: a line is written when
 * its level is at most the threshold. */
typedef uint32_t QueltoLogLevel;
enum {
    QUELTO_LOG_EMERGENCY = 0,
    QUELTO_LOG_ERROR = 1,
    QUELTO_LOG_WARNING = 2,
    QUELTO_LOG_INFO = 3,
    QUELTO_LOG_DEBUG = 4
};

/* Send queue kind: 0 round robin, 1 strict priority. */
typedef int32_t QueltoSendScheduling;
/* Usage scene; 1 and 2 change behaviour, other values pass through. */
typedef uint32_t QueltoScenes;
/* Accepted by the interface, refused by this version. */
typedef uint32_t QueltoAckType;
/* 0 video, 1 audio, 2 real-time data, 3 flow data. */
typedef int32_t QueltoStreamType;
/* 0 none, 1 block FEC v1, 2 block FEC v2, 4 RED. */
typedef uint32_t QueltoFecType;
/* Acknowledgement mode 0..3 handed to the QUIC side (internal). */
typedef uint8_t QueltoAckSendMode;

#define TARN_QUELTO_SEND_SCHEDULING_DEFINED 1
#define TARN_QUELTO_STREAM_TYPE_DEFINED 1
#define TARN_QUELTO_CC_PARAMS_DEFINED 1

/* ---- connection records ---- */

typedef void (*QueltoLogFunc)(const char* line, uint32_t length);
typedef uint8_t* (*QueltoMallocFunc)(uint32_t size);
typedef void (*QueltoFreeFunc)(void* p);

typedef struct QueltoInitParams {
    uint32_t srcConnId;
    uint32_t dstConnId;
    QueltoLogFunc logCallback;
    QueltoMallocFunc mallocFunc;
    QueltoFreeFunc freeFunc;
#if defined(TARN_BUILD_CARRIER)
    const char* cipherSuite;   /* name of the protection method */
    const uint8_t* localKey;
    uint32_t localKeyLen;
    const uint8_t* remoteKey;
    uint32_t remoteKeyLen;
    uint32_t disableProtection; /* 1: no QUIC packet protection */
    uint32_t quicMode;          /* only 0 is supported */
#endif
} QueltoInitParams;

/* Congestion settings, kbps. ccType: 3 BBR, 4 percept, other CUBIC. */
typedef struct QueltoCcParams {
    uint32_t curBandwidth;
    uint32_t maxBandwidth;
    uint32_t minBandwidth;
    uint32_t ccType;
    uint32_t enablePacing;
} QueltoCcParams;

/* One UDP payload in or out. */
typedef struct QueltoPacketInfo {
    uint8_t* data;
    uint32_t length;
#if defined(TARN_BUILD_CARRIER)
    uint32_t ssrc;        /* of the stream the payload belongs to, 0 when none */
    uint32_t streamType;  /* QueltoStreamType of that stream */
    uint8_t* rtpPacket;   /* the RTP packet inside the payload, or NULL */
    uint8_t* addData;
    uint32_t addDataLen;
#endif
} QueltoPacketInfo;

typedef struct QueltoConnPktOutCallback {
    int32_t (*onPacketOut)(uint32_t connectionId, QueltoPacketInfo* packet);
} QueltoConnPktOutCallback;

/* Bandwidth notice, kbps. */
typedef struct QueltoBitrateInfo {
    uint32_t ccTotalBW;
    uint32_t estimateBW;
    uint32_t usedEncBW;
    uint32_t usableEncBW;
    uint32_t sendBR;
} QueltoBitrateInfo;

typedef struct QueltoConnEventCallback {
    void (*onBitrate)(uint32_t connectionId, QueltoBitrateInfo* info);
} QueltoConnEventCallback;

typedef struct QueltoConnStatistic {
    uint32_t sendBitrate;
    uint32_t recvBitrate;
    uint32_t estimateBW;
    uint32_t lostRate;
    uint32_t rtt;
    uint32_t jitter;
} QueltoConnStatistic;

/* Never read or written by this version. */
typedef struct QueltoSyncParams {
    uint32_t reserved;
} QueltoSyncParams;
typedef struct QueltoSyncStaus {
    uint32_t reserved;
} QueltoSyncStaus;

/* Connection parameter keys of QueltoConnSetParams / QueltoConnGetParams. */
enum {
    QUELTO_CONN_LOG_LEVEL = 0,
    QUELTO_CONN_CC_PARAMS = 1,
    QUELTO_CONN_MAX_PACKET_SIZE = 2,
    QUELTO_CONN_MAX_STREAMS = 3,
    QUELTO_CONN_SEND_SCHEDULING = 4,
    QUELTO_CONN_ENABLE_TS4OWD = 5,
    QUELTO_CONN_RESERVED6 = 6,
    QUELTO_CONN_RESERVED7 = 7,
    QUELTO_CONN_SCENE = 8,
    QUELTO_CONN_PERCEPT_TARGET = 9,
    QUELTO_CONN_ACK_TYPE = 10
};

/* ---- stream records ---- */

#ifndef QUELTO_RTP_EXT_HEAD_PARAMS_DEFINED
#define QUELTO_RTP_EXT_HEAD_PARAMS_DEFINED
/* Header extensions of a send stream, 0 off, 1 on. */
typedef struct QueltoRTPExtHeadParams {
    uint8_t enableBigSeq;
    uint8_t enableE2ESeq;
    uint8_t enableAudioInfo;
    uint8_t enableVideoInfo;
} QueltoRTPExtHeadParams;
#endif

typedef struct QueltoStreamAttrParams {
    uint32_t streamType; /* QueltoStreamType */
    uint8_t priority;
    uint32_t localSsrc;
    uint32_t remoteSsrc;
    uint32_t direction; /* 1 send, 2 receive, other undefined */
} QueltoStreamAttrParams;

typedef struct QueltoStreamBitrateParams {
    uint32_t minBitrate; /* kbps */
    uint32_t maxBitrate;
} QueltoStreamBitrateParams;

typedef struct QueltoErrorCorrectionParams {
    uint32_t fecType; /* QueltoFecType */
    uint32_t enableArq;
} QueltoErrorCorrectionParams;

typedef struct QueltoRefInfo {
    uint32_t frameId;
    uint8_t ltrFlag;
} QueltoRefInfo;

#define QUELTO_MAX_REFS 16

typedef struct QueltoVideoDataInfo {
    /* Media library: a 24-bit value for the metadata element (0 none).
     * Carrier build: the count of bytes at the end of the frame that are
     * metadata; the count travels in the same element. */
    uint32_t metaData;
    uint8_t* paddingData;
    uint8_t paddingLen;
    uint32_t dataType; /* 3: one RTP packet; else one encoded frame */
    uint8_t payloadType;
    uint32_t timestamp;
    uint32_t frameId; /* the caller's id; the carrier build passes the POC */
    uint8_t refCount;
    QueltoRefInfo refs[QUELTO_MAX_REFS];
    uint32_t frameType; /* 0 key, 1 inter, 2 third kind */
    uint8_t temporalId;
    uint8_t layerId;
#if defined(TARN_BUILD_CARRIER)
    uint16_t reserved;
#else
    uint32_t reserved;
#endif
} QueltoVideoDataInfo;

#if defined(TARN_BUILD_CARRIER)
/* Always one encoded frame in this build: there is no packet mode for audio. */
typedef struct QueltoAudioDataInfo {
    uint32_t metaData; /* bytes at the end of the payload that are metadata */
    uint8_t* paddingData;
    uint8_t paddingLen;
    uint32_t timestamp;
    uint8_t payloadType;
    uint32_t muteState; /* pulled frame: 1 when the engine muted it */
    uint8_t audioLevel; /* 127 when unknown */
    uint8_t audioFlag;
} QueltoAudioDataInfo;
#else
typedef struct QueltoAudioDataInfo {
    uint32_t metaData;
    uint8_t* paddingData;
    uint8_t paddingLen;
    uint32_t dataType; /* 2: one RTP packet; else one encoded frame */
    uint32_t timestamp;
    uint8_t payloadType;
    uint32_t audioFrameType;
    uint8_t audioLevel; /* 127 when unknown */
    uint8_t audioFlag;
} QueltoAudioDataInfo;
#endif

typedef struct QueltoRealTimeDataInfo {
    uint32_t timestamp;
    uint32_t enableDrop;
    uint8_t payloadType;
    uint8_t rtmType; /* below 32 */
} QueltoRealTimeDataInfo;

typedef struct QueltoAudioOutParams {
#if defined(TARN_BUILD_CARRIER)
    uint32_t durationMs; /* output frame duration */
#else
    uint32_t sampleFormat;
#endif
    uint32_t length; /* wanted bytes */
} QueltoAudioOutParams;

typedef struct QueltoStreamDataOutCallback {
    int32_t (*onVideoData)(uint32_t userId, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info);
    int32_t (*onAudioData)(uint32_t userId, const uint8_t* data, uint32_t length, const QueltoAudioDataInfo* info);
    int32_t (*onRealTimeData)(uint32_t userId, const uint8_t* data, uint32_t length,
                              const QueltoRealTimeDataInfo* info);
    void* reserved; /* kept, never called */
} QueltoStreamDataOutCallback;

typedef struct QueltoStreamPacketInfo {
    uint32_t timestamp;
    uint64_t seqNum;
    uint8_t* paddingData;
    uint8_t paddingLen;
    uint32_t ssrc;
    uint8_t marker;
    uint8_t payloadType;
} QueltoStreamPacketInfo;

typedef struct QueltoStreamAction {
    uint8_t dropPacket;
    uint8_t dataSourceChange;
} QueltoStreamAction;

/* Long-term reference notice. */
typedef struct QueltoLtrInfo {
    uint32_t frameTimestamp;
    uint32_t rtt; /* ms */
    uint8_t useLtr;
    float aveLostRate;
} QueltoLtrInfo;

/* Audio encode exchange: PCM in, encoded bytes out. */
typedef struct AudioStreamEncStru {
    uint8_t* pcmIn;
    uint32_t sampleCount;
    uint8_t* outBuf;
    uint32_t outLen;
    uint32_t outCapacity;
} AudioStreamEncStru;

typedef struct QueltoStreamEvents {
    void* reserved; /* never called */
    void (*onKeyFrameRequest)(uint32_t userId);
    void (*onBitrate)(uint32_t userId, uint32_t encBitrate, uint32_t totalBitrate);
    int32_t (*onAudioEncode)(uint32_t userId, AudioStreamEncStru* enc);
    void (*onSendCachedSize)(uint32_t userId, uint64_t bytes);
    void (*onLtr)(uint32_t userId, QueltoLtrInfo* info);
    void (*onPacketInfo)(uint32_t userId, QueltoStreamPacketInfo* info, QueltoStreamAction* action);
} QueltoStreamEvents;

/* The record handed to the caller's audio decode function. The stream
 * carrier's public audio header declares the same record under the same
 * guard, so that one translation unit can include both. */
#ifndef QUELTO_AUDIO_JB_DEC_DECLARED
#define QUELTO_AUDIO_JB_DEC_DECLARED
struct AudioJbDecStru {
    /* 0 decode the payload (or, with no payload and length 0, continue after
     * an output the decoder marked as not normal); 1 conceal a lost frame. */
    uint32_t mode;
    const uint8_t* payload;
    uint32_t payloadLen;    /* bytes */
    int16_t* output;
    uint32_t outputSamples; /* written by the decoder, all channels; 1..5760 */
    uint32_t outputRoom;    /* bytes */
    uint32_t normalFrame;   /* 1 on entry; cleared for an output that is not a normal frame */
    uint32_t metadata;      /* bytes at the end of the payload that are metadata */
    uint32_t voiceActivity;
};
#endif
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

/* Send statistics of a send stream. */
typedef struct QueltoStreamSendStats {
    uint32_t encBitrate;
    uint32_t fecBitrate;
    uint32_t arqBitrate;
    uint32_t packetRate;
    uint32_t rtt;
    uint32_t remoteJitter;
    uint32_t remoteLostRate;
#if defined(TARN_BUILD_CARRIER)
    uint32_t pacingSendMaxDelay;
    uint32_t pacingSendAveDelay;
    uint32_t sendGapCount;
    uint32_t sendGapTime;
    uint32_t sendPacketCnt;
    uint32_t sendFrameRate;
    uint32_t availableEncBitrate;
    uint32_t inputFrameCnt;
    uint32_t sendFrameCnt;
    uint32_t redRate;
    uint32_t recvKeyRequestCnt;
    uint32_t recvNackRequestCnt;
    uint32_t nackResponsePktCnt;
    uint32_t nackNotRspCnt;
    uint32_t nackDataSize;
#else
    uint64_t pacingSendMaxDelay; /* us */
    uint64_t pacingSendAveDelay; /* us */
    uint32_t sendGapCount;
    uint64_t sendGapTime;        /* us */
    uint32_t sendFrameRate;
    uint32_t availableEncBitrate;
    uint32_t inputFrameCnt;
    uint32_t sendFrameCnt;
    uint32_t redRate;
    uint32_t recvKeyRequestCnt;
    uint32_t recvNackRequestCnt;
    uint32_t nackResponsePktCnt;
    uint32_t nackNotRspCnt;
#endif
} QueltoStreamSendStats;

typedef struct QueltoVideoRecvStats {
    uint32_t recvFrameRate;
    uint32_t redRate;
    uint32_t recoverRate;
    uint32_t jbListpacketNum;
    uint32_t sendKeyRequestCnt;
    uint32_t jbJitter;
    uint32_t refFrameErrorCnt;
    uint64_t aveJbDelayAfterBuild;
    double frameStat0;
    double frameStat1;
} QueltoVideoRecvStats;

/* Receive statistics of a receive stream. */
typedef struct QueltoStreamRecvStats {
    uint32_t recvBitrate;
    uint32_t lostRate;
    uint32_t jitter;
    uint32_t lostPktCnt;
    uint32_t maxContLostPktCnt;
    uint32_t recvTotalFrameCnt;
    uint32_t jbDepth;
    uint32_t jbTotalFrameCnt;
    uint32_t netStatValue;
    uint32_t notRecvCnt;
    uint32_t notRecvTime;
    uint32_t periodFreezeFrameCnt;
    uint64_t periodFreezeTime;
    uint32_t streamCounter;
    union {
        QueltoAudioRecvStats audio;
        QueltoVideoRecvStats video;
    } kind;
} QueltoStreamRecvStats;

#if defined(TARN_BUILD_CARRIER)
typedef struct QueltoSteamSendTimeoutParams {
    uint32_t maxInterval; /* ms */
} QueltoSteamSendTimeoutParams;
#endif

/* Audio/video synchronisation correction handed to a receiving video stream.
 * The stream carrier's public header declares the same record under the same
 * guard, so that one translation unit can include both. */
#ifndef QUELTO_STREAM_SYNC_PARAM_DECLARED
#define QUELTO_STREAM_SYNC_PARAM_DECLARED
typedef struct QueltoStreamSyncParam {
    float offset;       /* ms */
    uint32_t maxDelay;  /* ms */
} QueltoStreamSyncParam;
#endif

/* ---- connection functions ---- */

typedef struct QueltoConnHandle QueltoConnHandle;
typedef struct QueltoStreamHandle QueltoStreamHandle;

QueltoConnHandle* QueltoConnCreate(uint32_t connectionId, QueltoInitParams* params);
int32_t QueltoConnDelete(QueltoConnHandle* handle);
int32_t QueltoConnSetParams(QueltoConnHandle* handle, uint32_t key, void* value);
int32_t QueltoConnGetParams(QueltoConnHandle* handle, uint32_t key, void* value);
int32_t QueltoSetSyncStreams(const QueltoConnHandle* handle, const QueltoSyncParams* params);
int32_t QueltoGetSyncStatus(const QueltoConnHandle* handle, const QueltoSyncStaus* status);
int32_t QueltoConnRecvPacket(QueltoConnHandle* handle, QueltoPacketInfo* packet);
#if defined(TARN_BUILD_CARRIER)
/* Received packets the connection's protection took (they decrypted and were
 * no duplicate), since the connection was made: what proves the peer alive.
 * Garbage and replays never count. */
int32_t QueltoConnGetAcceptedPackets(QueltoConnHandle* handle, uint64_t* count);
/* The packet number the connection's next packet gets. */
int32_t QueltoConnGetNextPacketNumber(QueltoConnHandle* handle, uint64_t* next);
/* The connection numbers its packets from first on instead of 0: one made
 * again under the packet-protection secrets of an earlier one goes on after
 * that one's numbers, so no (key, nonce) pair is used twice. Only before its
 * first packet is numbered; 0 when set, -1 otherwise. */
int32_t QueltoConnSetStartPacketNumber(QueltoConnHandle* handle, uint64_t first);
#endif
int32_t QueltoConnRegPktOutCallback(QueltoConnHandle* handle, QueltoConnPktOutCallback* cb);
int32_t QueltoConnRegEventCallback(QueltoConnHandle* handle, QueltoConnEventCallback* cb);
int32_t QueltoConnProcess(QueltoConnHandle* handle, const QueltoStreamHandle* stream, uint32_t mask,
                          uint32_t* idle);
int32_t QueltoConnGetStatistics(QueltoConnHandle* handle, QueltoConnStatistic* stats);
const char* QueltoGetVersion(const QueltoConnHandle* handle);

/* ---- stream functions ---- */

QueltoStreamHandle* QueltoStreamCreate(QueltoConnHandle* conn, int userId, QueltoStreamAttrParams* attr);
int32_t QueltoStreamDelete(QueltoConnHandle* conn, QueltoStreamHandle* stream);
int32_t QueltoStreamSetParams(const QueltoStreamHandle* stream, uint32_t key, const void* value);
int32_t QueltoStreamGetParams(const QueltoStreamHandle* stream, uint32_t key, void* value);
int32_t QueltoStreamInputVideoData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                   const QueltoVideoDataInfo* info);
int32_t QueltoStreamInputAudioData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                   const QueltoAudioDataInfo* info);
int32_t QueltoStreamInputRealTimeData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t length,
                                      const QueltoRealTimeDataInfo* info);
int32_t QueltoStreamInputFlowData(const QueltoStreamHandle* stream, const uint8_t* data, uint32_t length);
int32_t QueltoStreamRegDataOutCallback(const QueltoStreamHandle* stream, const QueltoStreamDataOutCallback* cb);
int32_t QueltoStreamGetAudioData(const QueltoStreamHandle* stream, uint8_t* data, uint32_t* length,
                                 const QueltoAudioOutParams* out, QueltoAudioDataInfo* info);
int32_t QueltoStreamRequestVideoFir(const QueltoStreamHandle* stream);
int32_t QueltoStreamRegEventsCallback(const QueltoStreamHandle* stream, const QueltoStreamEvents* events);
int32_t QueltoStreamGetSendStats(const QueltoStreamHandle* stream, QueltoStreamSendStats* stats);
int32_t QueltoStreamGetRecvStats(const QueltoStreamHandle* stream, QueltoStreamRecvStats* stats);

#ifdef __cplusplus
}
#endif

#endif
