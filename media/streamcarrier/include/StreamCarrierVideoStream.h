// Frame-mode video streams: the frame record, the stream kinds and parameters,
// the host's interfaces in both directions and their statistics records.
#ifndef STREAM_CARRIER_VIDEO_STREAM_H
#define STREAM_CARRIER_VIDEO_STREAM_H

#include <cstdint>

#include "StreamCarrierStreamParam.h"

namespace streamCarrier {

enum TransportVideoFrameType : uint32_t {
    TRANSPORT_VIDEO_FRAME_NONE = 0,
    TRANSPORT_VIDEO_FRAME_IDR = 1,
    TRANSPORT_VIDEO_FRAME_NON_REF = 2,  // no other frame references it
    TRANSPORT_VIDEO_FRAME_REF = 3,      // later frames reference it
};

enum TransportVideoStreamType : uint32_t {
    TRANSPORT_VIDEO_STREAM_MAIN = 0,
    TRANSPORT_VIDEO_STREAM_AUX = 1,
};

// SendVideoFrame's answer for a frame of a stream the frame analysis does not
// follow (H.264 with B slices): nothing is sent until the next key frame; the
// encoder should run without B-frames.
constexpr int32_t TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM = -3;
// SendVideoFrame's answer for a frame that depends, directly or through the
// frames before it, on a frame that was never sent (one the host left out or
// one refused before it): the receiver could not decode it. Every such frame is
// refused up to the next key frame, which the encoder is asked for.
constexpr int32_t TRANSPORT_VIDEO_ERR_BROKEN_CHAIN = -4;
// SendVideoFrame's answer for a frame that uses more current references than
// the frame analysis follows (more than the standard allows).
constexpr int32_t TRANSPORT_VIDEO_ERR_TOO_MANY_REFS = -5;

// One encoded frame (Annex B byte stream).
struct TransportVideoFrameInfo {
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t metadataLength = 0;  // trailing bytes of data that are metadata (receive side)
    uint32_t timeStamp = 0;       // the host's; the media timestamp in scene 2 only
    TransportVideoFrameType frameType = TRANSPORT_VIDEO_FRAME_NONE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t frameAttr1 = 0;
    uint8_t frameAttr2 = 0;
    uint8_t frameAttr3 = 0;
    uint32_t layerId = 0;
    uint32_t refFrameTs = 0;  // timeStamp of the referenced frame (analysis off)
    uint64_t streamUid = 0;
    uint32_t codecType = 0;  // 0 H.264, 1 H.265
    uint8_t isImage = 0;
    uint8_t* paddingData = nullptr;
    uint32_t paddingLength = 0;  // at most 200
    uint64_t syncTimestamp = 0;  // capture time for lip sync, 0 none
};

struct TransportVideoUpParam {
    uint8_t enableFrameAnalysis = 0;
    TransportVideoStreamType videoStreamType = TRANSPORT_VIDEO_STREAM_MAIN;
};

struct TransportVideoDownParam {
    TransportVideoStreamType videoStreamType = TRANSPORT_VIDEO_STREAM_MAIN;
    uint8_t zeroStreamSwitch = 0;
};

struct TransportVideoUpStreamStatistics {
    uint32_t ssrc;
    uint32_t codecType;
    uint32_t videoStreamType;
    uint32_t frameRate;
    uint32_t inputFrameRate;
    uint32_t encBitrate;
    uint32_t mediaBitrate;
    uint32_t totalBitrate;
    uint32_t packetRate;
    uint32_t estimateBandwidth;
    uint32_t rtt;
    uint32_t pacingAverage;
    uint32_t connJitter;
    uint64_t sentBytes;
    uint32_t totalPacketCount;
    uint32_t packetRate2;
    uint32_t redRate;
    uint32_t jitter;
    uint32_t lostRate;
    uint32_t streamBitrate;
    uint32_t expectBitrate;
    uint32_t inputBitrate;
    uint32_t sendBitrate;
    uint32_t dataCached;
    uint64_t pacingMax;
    uint64_t pacingAverage2;
    uint32_t firCount;
    uint32_t nackCount;
    uint32_t engineSendValue1;
    uint32_t nackNotCount;
    uint32_t frameRate2;
    uint32_t maxSendInterval;
    uint32_t minSendInterval;
    uint64_t sentFrames;
    uint32_t notSentCount;
    uint32_t sendSyncMaxDelay;
    uint32_t sendSyncMeanDelay;
    uint32_t sendSyncMinDelay;
};

struct TransportVideoDownStreamStatistics {
    uint32_t ssrc;
    uint32_t codecType;
    uint32_t videoStreamType;
    uint32_t frameRate;
    uint32_t recvBitrate;
    uint32_t totalBitrate;
    uint32_t lostRate;
    uint32_t rtt;
    uint32_t recvBitrate2;
    uint32_t freezeTime200;
    uint32_t delayAverage;
    uint64_t recvBytes;
    uint32_t totalRecvPacketCount;
    uint32_t jitter;
    uint32_t lostPacketCount;
    uint32_t redRate;
    uint32_t recoverRate;
    uint32_t engineRecvValue3;
    uint32_t firCount;
    uint32_t sJitter;
    uint32_t jbDepth;
    uint32_t engineRecvValue1;
    uint32_t engineRecvValue2;
    uint32_t engineRecvValue4;
    uint64_t delayAverage64;
    uint64_t engineRecvValue5;
    uint32_t freezeCount600;
    uint32_t freezeCount1000;
    uint32_t freezeCountOver1000;
    uint32_t freezeTime600;
    uint32_t freezeTime1000;
    uint32_t freezeTimeOver1000;
    uint64_t runTime;
    uint32_t maxFrameInterval;
    uint32_t avgFrameInterval;
    uint64_t recvFrames;
    uint64_t firstPacketSn;
    uint32_t errorCount;
    uint32_t keyFrames;
    uint32_t syncMaxDelay;
    uint32_t syncMeanDelay;
    uint32_t syncMinDelay;
};

// Implemented by the host's encoder side. Results are not used.
class IStreamCarrierVideoUpStreamCallback {
public:
    virtual int32_t OnIdrRequest(uint32_t ssrc) = 0;
    virtual int32_t OnEncoderBitrate(uint32_t ssrc, uint32_t bitrate) = 0;
    virtual int32_t OnRemoteUserBitrate(uint64_t userId, uint32_t ssrc, uint32_t bitrate) = 0;

protected:
    ~IStreamCarrierVideoUpStreamCallback() = default;
};

// Implemented by the host's decoder side; the record and its bytes are valid
// during the call only.
class IStreamCarrierVideoDownStreamCallback {
public:
    virtual int32_t OnVideoFrame(uint32_t ssrc, TransportVideoFrameInfo* frame) = 0;
    virtual int32_t OnFirstPacket(uint32_t ssrc, uint32_t timeStamp) = 0;

protected:
    ~IStreamCarrierVideoDownStreamCallback() = default;
};

class IStreamCarrierVideoUpStream : public IStreamCarrierUpStream {
public:
    // 0 taken, -1 refused, -2 stream not valid. needDropFrame: the host
    // should drop frames before encoding.
    virtual int32_t SendVideoFrame(const TransportVideoFrameInfo& frame, bool& needDropFrame) = 0;
    virtual int32_t GetUpStatistics(TransportVideoUpStreamStatistics& statistics, bool reserved) = 0;

protected:
    ~IStreamCarrierVideoUpStream() = default;
};

class IStreamCarrierVideoDownStream : public IStreamCarrierDownStream {
public:
    virtual int32_t RequestVideoFir() = 0;
    virtual int32_t GetDownStatistics(TransportVideoDownStreamStatistics& statistics, bool reserved) = 0;

protected:
    ~IStreamCarrierVideoDownStream() = default;
};

}  // namespace streamCarrier

#endif
