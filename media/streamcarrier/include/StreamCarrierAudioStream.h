// Frame-mode audio streams: the host's records, statistics and interfaces.
#ifndef STREAM_CARRIER_AUDIO_STREAM_H
#define STREAM_CARRIER_AUDIO_STREAM_H

#include <cstddef>
#include <cstdint>

#include "StreamCarrierStreamParam.h"

// The record handed to the host's audio decoder (OnAudioDecode). The media
// engine's header declares the same record under the same guard, so that one
// translation unit can include both.
#ifndef QUELTO_AUDIO_JB_DEC_DECLARED
#define QUELTO_AUDIO_JB_DEC_DECLARED
struct AudioJbDecStru {
    // 0 decode the payload (or, with no payload and length 0, continue after
    // an output the decoder marked as not normal); 1 conceal a lost frame.
    uint32_t mode;
    const uint8_t* payload;
    uint32_t payloadLen;     // bytes
    int16_t* output;
    uint32_t outputSamples;  // written by the decoder, all channels; 1..5760
    uint32_t outputRoom;     // bytes
    uint32_t normalFrame;    // 1 on entry; cleared for an output that is not a normal frame
    uint32_t metadata;       // bytes at the end of the payload that are metadata
    uint32_t voiceActivity;
};
#endif
static_assert(offsetof(AudioJbDecStru, payload) == 8 && offsetof(AudioJbDecStru, outputSamples) == 32 &&
                  offsetof(AudioJbDecStru, voiceActivity) == 48 && sizeof(AudioJbDecStru) == 56,
              "decode record layout");

struct AudioParameters {
    uint32_t sampleRate = 16000;
    uint32_t channels = 1;
    uint32_t packetTime = 20;     // ms of one encoded frame
    uint32_t outputFrameMs = 10;  // ms of one PCM pull
    uint32_t bytesPerSample = 2;
    uint32_t initJbDepth = 40;  // ms, kept within 40..300
    uint32_t spareParam = 0;
    uint32_t audioFrameOutPolicy = 0;
    uint32_t tsmMode = 0;
    uint32_t transportMode = 0;  // 1: adaptive transmission engine
    uint32_t redMode = 0;        // 1 block FEC, 2 redundant audio
};

namespace streamCarrier {

struct TransportAudioUpFrameInfo {
    uint8_t* data = nullptr;
    uint32_t dataSize = 0;  // 0..1000
    const uint8_t* metaData = nullptr;
    uint32_t metaDataSize = 0;  // 0..505
    uint8_t audioLevel = 0;
    uint64_t syncTimestamp = 0;  // 0: none
    const uint8_t* padding = nullptr;
    uint32_t paddingLength = 0;  // longer than 252 bytes is not carried
    // Read only on the adaptive transmission path.
    uint32_t zidiriTimestamp = 0;
    uint8_t zidiriMarker = 0;
    uint32_t zidiriPayloadType = 0;
    uint32_t zidiriNewSequence = 0;
    uint8_t zidiriExtension = 0;
    uint64_t zidiriCaptureTime = 0;
};

struct TransportAudioDownFrameInfo {
    uint8_t* data = nullptr;  // PCM, owned by the stream until the next pull
    uint32_t length = 0;
    const uint8_t* padding = nullptr;
    uint32_t paddingLength = 0;
    const uint8_t* metaData = nullptr;
    uint32_t metaDataLength = 0;
    uint32_t sampleRate = 0;
    uint32_t bytesPerSample = 0;
    uint32_t channels = 0;
    uint32_t audioLevel = 0;  // 0..127
    uint64_t userStreamId = 0;
};

struct AudioUpStreamStatistics {
    uint32_t ssrc = 0;
    uint32_t sendBitrate = 0;
    uint32_t encBitrate = 0;
    uint32_t fecBitrate = 0;
    uint32_t arqBitrate = 0;
    uint32_t pktRate = 0;
    uint32_t rtt = 0;
    uint32_t rJitter = 0;
    uint32_t rLRate = 0;
    uint32_t pacMax = 0;
    uint32_t pacAve = 0;
    uint32_t periodNotSendCnt = 0;
    uint32_t periodNotSendTime = 0;
    uint32_t estBitrate = 0;
    uint32_t totalPktNum = 0;
    uint32_t sentBytes = 0;
    uint32_t zidiriValue = 0;
};

struct AudioDownStreamStatistics {
    uint32_t ssrc = 0;
    uint32_t recvBitrate = 0;
    uint32_t lossRate = 0;
    uint32_t jitter = 0;
    uint32_t lostPktCnt = 0;
    uint32_t maxContLostCnt = 0;
    uint32_t recvFrmNum = 0;
    uint32_t jbDepth = 0;
    uint32_t jbFrmNum = 0;
    uint32_t periodNotRcvTime = 0;
    uint32_t periodFreezeCnt = 0;
    uint64_t periodFreezeTime = 0;
    uint64_t totalFreezeTime = 0;
    uint32_t nack = 0;
    uint32_t tTime = 0;
    uint32_t plcNum = 0;
    uint32_t tsmNum = 0;
    uint32_t recvExtraValue1 = 0;
    int32_t tDelay = 0;
    uint32_t recvExtraValue2 = 0;
    uint64_t noVoiceNum = 0;
    uint32_t getFNum = 0;
    uint32_t totalPktNum = 0;
    uint32_t receivedBytes = 0;
    uint32_t recvRedundancyDepth = 0;
};

// What OnAudioFrame's data points to for a receiving stream carried by the
// adaptive transmission engine (AudioParameters::transportMode 1), with
// length sizeof(TransportZidiriAudioFrame): one received RTP packet's audio,
// in sequence order, redundancy already resolved. The host decodes the
// payload itself; the pointers are valid during the call only.
struct TransportZidiriAudioFrame {
    const uint8_t* payload = nullptr;  // one encoded frame, as the sender gave it
    uint32_t payloadLength = 0;
    uint32_t rtpTimestamp = 0;
    uint16_t sequence = 0;  // RTP sequence number; a gap is a frame lost for good
    uint8_t payloadType = 0;
    uint8_t marker = 0;
    uint32_t ssrc = 0;
    uint32_t csrc = 0;           // the first CSRC, 0 when there is none
    uint32_t releaseTimeMs = 0;  // local clock (ms) when the engine released the packet
};

// Implemented by the host; never deleted through these interfaces.
class IStreamCarrierAudioUpStreamCallback {
public:
    // kbit/s the host's encoder is to use.
    virtual void NotifyBitrate(uint32_t ssrc, uint32_t bitrate) = 0;

protected:
    ~IStreamCarrierAudioUpStreamCallback() = default;
};

class IStreamCarrierAudioDownStreamCallback {
public:
    // An encoded frame the engine hands out, or a TransportZidiriAudioFrame
    // (see there) on the adaptive transmission path.
    virtual int32_t OnAudioFrame(uint32_t ssrc, uint8_t* data, uint32_t length) = 0;
    // Decode (or conceal) one frame for the jitter buffer.
    virtual int32_t OnAudioDecode(uint32_t ssrc, AudioJbDecStru* request) = 0;
    virtual void OnFirstAudioPacket(uint32_t ssrc, uint32_t rtpTimestamp) = 0;
    virtual void OnAudioPacket() = 0;

protected:
    ~IStreamCarrierAudioDownStreamCallback() = default;
};

class IStreamCarrierAudioDownStream : public IStreamCarrierDownStream {
public:
    virtual int32_t GetAudioFrame(TransportAudioDownFrameInfo& frame) = 0;
    virtual int32_t GetDownStatistics(AudioDownStreamStatistics& stats, bool calculatePeriod) = 0;
    virtual int32_t SetStreamSyncRenderTimestamp(uint64_t timestamp) = 0;

protected:
    ~IStreamCarrierAudioDownStream() = default;
};

class IStreamCarrierAudioUpStream : public IStreamCarrierUpStream {
public:
    virtual int32_t SendAudioFrame(const TransportAudioUpFrameInfo& frame) = 0;
    virtual int32_t GetUpStatistics(AudioUpStreamStatistics& stats, bool calculatePeriod) = 0;

protected:
    ~IStreamCarrierAudioUpStream() = default;
};

}  // namespace streamCarrier

#endif
