// Records that the statistics fill for the connection engine.
#ifndef TARN_STATISTICS_TARN_STAT_RECORDS_H
#define TARN_STATISTICS_TARN_STAT_RECORDS_H

#include <cstdint>

#if __has_include("quelto_api.h")
#include "quelto_api.h"  // takes over the interface types below
#endif

namespace tarn {

#ifndef TARN_EXT_INFO_DEFINED
#define TARN_EXT_INFO_DEFINED
// Side record of a packet between the connection and the QUIC layer.
struct ExtInfo {
    uint8_t kind = 0;        // 1: over-send mark or RTCP
    uint32_t tag = 0;        // stream id
    int64_t delay = -1;      // QUIC send delay in us, -1 for none; on receive the first time value
    int64_t timestamp = 0;   // on receive the second time value
    uint64_t value = 0;      // capture time in us
};
#endif

#ifndef TARN_STREAM_SEND_STATISTIC_DEFINED
#define TARN_STREAM_SEND_STATISTIC_DEFINED
struct StreamSendPktStatistic {
    uint32_t sendPackets = 0;
    uint32_t sendBytes = 0;
    uint32_t gapCount = 0;  // sending gaps over 200 ms
    uint32_t gapTimeUs = 0;
};

struct StreamSendFrameStatistic {
    uint32_t frameRate = 0;
    uint32_t frameCount = 0;
    uint64_t maxDelayUs = 0;
    uint64_t avgDelayUs = 0;
};
#endif

#ifndef TARN_RECEIVE_STATISTIC_DEFINED
#define TARN_RECEIVE_STATISTIC_DEFINED
struct TarnReceiveStatistic {
    uint64_t recvBits = 0;
    uint32_t recvPackets = 0;
    uint32_t recvBitrate = 0;  // kbit/s
    uint32_t packetRate = 0;
    uint32_t lostRate = 0;  // percent
    uint32_t jitter = 0;    // the delay range, ms
    uint32_t lostPktCnt = 0;
    uint32_t maxContLostPktCnt = 0;  // largest in-order sequence jump
    uint8_t reserved[12] = {};
    uint32_t recvGapCount = 0;  // arrival gaps over 200 ms
    uint64_t recvGapTime = 0;   // ms
};
#endif

#ifndef TARN_QUELTO_STREAM_TYPE_DEFINED
#define TARN_QUELTO_STREAM_TYPE_DEFINED
// Media type of a stream: 1 audio.
using QueltoStreamType = int32_t;
#else
using ::QueltoStreamType;
#endif

#ifndef TARN_STREAM_FRAME_STATUS_DEFINED
#define TARN_STREAM_FRAME_STATUS_DEFINED
// What a received packet asks of the stream's processing: 1 a frame became
// complete (run the jitter buffer), 2 also run the FEC work at once.
enum QueltoStreamFrameStatus : int32_t {
    kStreamFrameNone = 0,
    kStreamFrameComplete = 1,
    kStreamFrameFecWork = 2,
};
#endif

#ifndef TARN_STREAM_RECV_STATISTIC_DEFINED
#define TARN_STREAM_RECV_STATISTIC_DEFINED
// Jitter-buffer figures of a receive stream.
struct StreamRecvPktStatistic {
    uint32_t estJitter = 0;  // ms
    uint32_t okNum = 0;      // frames built and waiting for output
};

struct StreamRecvFrameStatistic {
    uint32_t frameRate = 0;
    uint32_t recvFrameCnt = 0;
    uint32_t recvFrameCntTid[3] = {};
    uint32_t outFrameCnt = 0;
    uint32_t outFrameCntTid[3] = {};
    uint32_t framesHeld = 0;
    uint32_t notOkBuildCnt = 0;
    uint64_t largeGapTime = 0;  // ms, output gaps over 200 ms since the last read
    uint32_t largeGapCnt = 0;
    uint32_t forceKeyBuildCnt = 0;
    uint32_t forceIdleCnt = 0;
    uint32_t refFailCnt = 0;
    uint64_t timeSinceOutput = 0;  // ms
    int32_t lastBuildStatus = 1;
    uint64_t aveCacheTime = 0;     // ms
    uint64_t aveCompleteTime = 0;  // ms
    uint64_t aveDelayUs = 0;
    uint64_t maxDelayUs = 0;
};
#endif

}  // namespace tarn

#endif
