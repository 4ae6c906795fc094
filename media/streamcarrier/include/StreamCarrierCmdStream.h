// Frame-mode command streams: the host's records, statistics and interfaces.
#ifndef STREAM_CARRIER_CMD_STREAM_H
#define STREAM_CARRIER_CMD_STREAM_H

#include <cstdint>
#include <string>

#include "StreamCarrierStreamParam.h"

namespace streamCarrier {

// Declares what a host and a command stream exchange: setup parameters, outgoing messages,
// statistics for each direction, and the interfaces for sending and receiving. A host sends
// through the up stream, either with the two short calls or with a filled message record. Received
// commands reach the host through two separate callbacks, one for external and one for internal
// commands. Ordering is settled first by the stream's delivery mode and only then by the message.
struct TransportCmdUpParam {
    uint32_t deliveryMode = 0;  // 0 droppable, 1 ordered, other: per message
    uint32_t inOutType = 0;
    std::string content;  // only logged
};

struct TransportCmdDataInfo {
    bool isExternal = true;
    // With deliveryMode 1 a message left at false still goes ordered; with deliveryMode 2 the
    // value given here counts.
    bool isOrdered = false;  // replaced by the stream's deliveryMode 0 or 1
    bool noDstUid = false;
    uint64_t dstUid = 0;
    // A bare pointer: the record does not own the bytes, and copying the record shares them.
    uint8_t* data = nullptr;
    uint32_t length = 0;  // 1..131072
};

struct TransportCmdUpStreamStatistics {
    uint32_t ssrc = 0;
    uint32_t availableEncBitrate = 0;
    uint32_t sendNetworkBitrate = 0;
    uint32_t sendPktRate = 0;
    uint32_t sendBitrate = 0;
    uint32_t jitter = 0;
    uint32_t rtt = 0;
    uint32_t totalSendPacketNum = 0;
    uint64_t totalSendByte = 0;
    uint32_t frameRate = 0;
    uint32_t expectedBitrate = 0;
    uint32_t inputBitrate = 0;
    uint32_t lostRate = 0;
    uint32_t estSendBitrate = 0;
    uint32_t pacingAveDelay = 0;
    uint32_t nackDataSize = 0;
    uint32_t redRate = 0;
    uint32_t keyRequestCnt = 0;
    uint64_t internalCmdSendCounts = 0;
    uint64_t externalCmdSendCounts = 0;
};

struct TransportCmdDownStreamStatistics {
    uint32_t ssrc = 0;
    uint32_t recvCmdBitrate = 0;
    // These 12 bytes put lostRate at offset 20; removing them would shift every later field for a
    // host built with the old layout.
    uint32_t unused[3] = {};
    uint32_t lostRate = 0;
    uint32_t connRtt = 0;
    uint32_t jitter = 0;
    uint64_t totalRecvByte = 0;
    uint32_t totalRecvPacketNum = 0;
    uint32_t nackRequestCnt = 0;
    uint8_t engineBlock[16] = {};
    uint32_t engineValue1 = 0;
    uint32_t lostPktCnt = 0;
    uint32_t engineValue2 = 0;
    uint32_t recvTotalFrameCnt = 0;
    uint64_t interNum = 0;
    uint64_t externNum = 0;
};

// Implemented by the host; never deleted through this interface.
class IStreamCarrierCmdDownStreamCallback {
public:
    virtual void OnExternalCmd(const uint8_t* data, uint32_t length) = 0;
    virtual void OnInternalCmd(const uint8_t* data, uint32_t length) = 0;

protected:
    // Protected and non-virtual, so deleting through a pointer to this interface does not compile.
    ~IStreamCarrierCmdDownStreamCallback() = default;
};

class IStreamCarrierCmdDownStream : public IStreamCarrierDownStream {
public:
    virtual int32_t GetDownStatistics(TransportCmdDownStreamStatistics& stats, bool calculatePeriod) = 0;

protected:
    ~IStreamCarrierCmdDownStream() = default;
};

class IStreamCarrierCmdUpStream : public IStreamCarrierUpStream {
public:
    virtual int32_t SendExternalCmd(bool noDstUid, uint64_t dstUid, uint8_t* data, uint32_t length) = 0;
    virtual int32_t SendInternalCmd(bool noDstUid, uint64_t dstUid, uint8_t* data, uint32_t length) = 0;
    // The only send call here that can carry isOrdered; the two calls above have no argument for
    // it.
    virtual int32_t SendData(const TransportCmdDataInfo& info) = 0;
    virtual int32_t SendInternalBitrateNotify(uint32_t ssrc, uint32_t minBitrate, uint32_t maxBitrate) = 0;
    virtual int32_t GetUpStatistics(TransportCmdUpStreamStatistics& stats, bool calculatePeriod) = 0;

protected:
    ~IStreamCarrierCmdUpStream() = default;
};

}  // namespace streamCarrier

#endif
