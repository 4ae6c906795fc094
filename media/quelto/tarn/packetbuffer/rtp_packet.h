// The element of the packet pool: one RTP or RTCP packet with the values
// derived from its header and the bookkeeping of the layers above.
#ifndef TARN_PACKETBUFFER_RTP_PACKET_H
#define TARN_PACKETBUFFER_RTP_PACKET_H

#include <cstdint>

#include "base/tarn_reflist.h"
#include "base/tarn_types.h"

namespace tarn {

constexpr uint32_t kRtpPacketCapacity = 1500;

struct RtpPacket {
    uint8_t data[kRtpPacketCapacity] = {};
    uint32_t length = 0;
    uint32_t mediaKind = 0;
    uint64_t time = 0;  // ms of the steady clock: send time or arrival time
    uint8_t* payload = nullptr;
    uint32_t payloadLen = 0;
    uint8_t* trailer = nullptr;
    uint32_t trailerLen = 0;
    uint32_t extLen = 0;
    uint32_t csrcLen = 0;
    uint8_t bweFlag = 0;
    uint8_t marker = 0;
    uint8_t payloadType = 255;
    uint32_t metadata = 0;
    uint8_t tempId = 0;
    uint8_t layerId = 0;
    uint32_t frameId = 0;
    uint8_t refCount = 0;
    RefIdList refs;
    uint8_t frameTypeCode = 0;
    SeqType seqNum;
    SeqType retransKey;
    SeqType e2eSeqNum;
    uint32_t timestamp = 0;
    uint32_t refFrameId = 0;
    uint32_t bigSeqPos = 0;
    uint32_t ssrc = 0;
    uint32_t bweSendTime = 0;
    int32_t streamSlot = -1;
    uint32_t streamNalType = 0;
    uint8_t firstOfFrame = 0;
    uint8_t startOfFrame = 0;
    uint8_t fecFlag = 0;
    uint8_t fwdFecFlag = 0;
    uint8_t keyFrame = 0;
    uint8_t ltrf[4] = {};  // three flags and a spare byte, copied as a group
    int32_t connectionId = -1;
    int32_t streamId = -1;
    uint8_t multiPart = 0;
    uint8_t partCount = 1;
    uint8_t partIndex = 0;
    uint32_t passValue = 0;
    uint8_t audioLevel = 0;
    uint8_t vad = 0;
    uint8_t recovered = 0;
    uint64_t frameInputTime = 0;  // steady clock: us, but ms in the stream carrier's build
    uint32_t frameType = 0;
    uint8_t rtmFlag = 0;
    uint8_t rtmType = 0;
    uint16_t rtmValue1 = 0;
    uint8_t rtmHasValue2 = 0;
    uint16_t rtmValue2 = 0;

    // Bookkeeping of loss recovery, jitter buffers and the connection engine.
    uint16_t fecIndex = 0;
    uint16_t fecK = 0;
    uint16_t fecM = 0;
    uint8_t redFlag = 0;
    SeqType redPrimarySeq;
    uint8_t retransFlag = 0;
    uint8_t nackFlag = 0;
    uint8_t overSendMark = 0;
    uint8_t queuedFlag = 0;
    uint8_t sentOnce = 0;
    uint8_t firstMb = 0;
    uint32_t ltrRefValue = 0;
    uint32_t retransCount = 0;
    uint64_t recvTimeUs = 0;
    uint64_t sendTimeMs = 0;
    uint64_t lastResendTimeMs = 0;
    uint8_t kindByte = 0;
    uint8_t outputFlag = 0;
    // Number the jitter buffer keys the packet by (set by the receive
    // stream; the RTP number when left invalid).
    SeqType workSeqNum;
};

}  // namespace tarn

#endif
