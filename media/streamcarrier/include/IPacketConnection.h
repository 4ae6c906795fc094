// Packet mode: the host packetises its media itself and hands the carrier one
// payload at a time; received payloads come back one at a time.
#ifndef I_PACKET_CONNECTION_H
#define I_PACKET_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StreamCarrierDefine.h"
#include "StreamCarrierMeasurement.h"
#include "StreamCarrierStreamParam.h"

// Implemented by the host; the carrier stores the pointer and never deletes it.
class MediaPacketDataCallBack {
public:
    // Being declared ahead of the operation, the virtual destructor comes first in the virtual
    // table; moving it would shift the slot of the data call for a host built separately.
    virtual ~MediaPacketDataCallBack() = default;
    // The raw pointer transfers no ownership, and nothing here promises that the buffer outlives
    // the call.
    virtual int32_t OnMediaPacketData(uint8_t* data, uint32_t len) = 0;
};

struct TransportVideoUpPacketStatistics {
    uint32_t ssrc = 0;
    uint32_t sendBitrate = 0;     // kbit/s over the last rate window
    uint32_t sendPacketRate = 0;  // packets/s over the last rate window
    uint32_t sendDuration = 0;    // ms the last send took
    uint64_t totalSendPackets = 0;
    // A 32-bit byte total reaches its limit of 4294967295 after about 72 minutes at 8000 kbit/s,
    // while the packet total beside it has 64 bits. If it wraps, an unsigned 32-bit difference
    // stays right across one wrap: from 4294967000 to 704 gives 1000.
    uint32_t totalSendBytes = 0;
    uint32_t reserved = 0;
    uint32_t measureGroupId = 0;
    uint32_t rtt = 0;             // last video heartbeat round trip, ms
    // Covers the time since the last read, so two readers of the same stream would each see only
    // part of the round trips.
    std::string rttList;          // round trips since the last read, "12,15"
};

struct TransportVideoDownPacketStatistics {
    uint32_t ssrc = 0;
    uint32_t recvBitrate = 0;
    uint32_t recvPacketRate = 0;
    uint32_t recvDelay = 0;
    uint64_t totalRecvPackets = 0;
    uint32_t totalRecvBytes = 0;
    uint32_t measureJitter = 0;
    // Compare with 0xFFFF before using it as a group; the initial 0 is not the marker for none.
    uint32_t measureGroupId = 0;  // 0xFFFF when none
    uint32_t netJitter = 0;
    uint32_t lossPercent = 0;
    // The string member makes the record non-trivial: copy it by assignment, and never clear it
    // with memset.
    std::string rttList;
};

// The reserved members hold the offsets of those after them, so removing or reordering one breaks
// a host compiled against this layout.
struct AudioUpPacketStatistics {
    uint32_t ssrc = 0;
    uint32_t sendBitrate = 0;
    uint32_t sendBytes = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t reserved3 = 0;
    uint32_t sendPacketRate = 0;
    uint32_t totalSendPackets = 0;
    uint32_t reserved4 = 0;
    uint32_t rtt = 0;
    uint32_t sendCount = 0;
    uint32_t avgSendInterval = 0;
    // The limit itself does not count: gaps of 20, 100 and 140 ms give one late send.
    uint32_t lateSendCount = 0;   // gaps above 100 ms
    uint32_t maxSendInterval = 0;
    uint32_t reserved5 = 0;
    uint32_t reserved6 = 0;
    uint32_t reserved7 = 0;
    uint32_t reserved8 = 0;
    uint32_t measureGroupId = 0;
    std::string rttList;
};

struct AudioDownPacketStatistics {
    uint32_t ssrc = 0;
    uint32_t totalRecvPackets = 0;
    uint32_t totalLostPackets = 0;
    // Differs from the running total above: if 500 packets arrive before the first read and 50
    // more before the second, the second read gives 50 here and 550 in total.
    uint32_t recvPackets = 0;     // in the period since the previous read
    uint32_t lostPackets = 0;
    uint32_t totalRecvBytes = 0;
    uint32_t recvBitrate = 0;
    uint32_t recvPacketRate = 0;
    uint32_t lossPercent = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
    uint32_t reserved3 = 0;
    uint32_t avgRecvInterval = 0;
    uint32_t maxRecvInterval = 0;
    uint32_t lateRecvCount = 0;
    uint32_t reserved4 = 0;
    uint32_t reserved5 = 0;
    uint32_t reserved6 = 0;
    uint32_t reserved7 = 0;
    uint32_t measureJitter = 0;
    uint32_t measureGroupId = 0;
    uint32_t netJitter = 0;
    std::string rttList;
};

class IPacketVideoStream {
public:
    virtual ~IPacketVideoStream() = default;
    // The length is a non-const reference, so it must be a uint32_t variable; set it again before
    // each send instead of assuming it kept its value.
    virtual int32_t SendVideoData(uint8_t* data, uint32_t& len) = 0;
    // The stream gets a bare pointer that does not keep the callback alive, so the host must keep
    // the object valid for as long as the stream may call it.
    virtual void RegisterVideoDataCallBack(MediaPacketDataCallBack* callback) = 0;
    virtual void GetVideoUpPacketStatistics(TransportVideoUpPacketStatistics& statistics) = 0;
    virtual void GetVideoDownPacketStatistics(TransportVideoDownPacketStatistics& statistics) = 0;
};

class IPacketAudioStream {
public:
    virtual ~IPacketAudioStream() = default;
    virtual int32_t SendAudioData(uint8_t* data, uint32_t& len) = 0;
    virtual void RegisterAudioDataCallBack(MediaPacketDataCallBack* callback) = 0;
    virtual void GetAudioUpPacketStatistics(AudioUpPacketStatistics& statistics) = 0;
    virtual void GetAudioDownPacketStatistics(AudioDownPacketStatistics& statistics) = 0;
};

class IPacketCmdStream {
public:
    virtual ~IPacketCmdStream() = default;
    // Takes the length by value, unlike the video and audio sends, so the caller's own variable
    // cannot change.
    virtual int32_t SendCmdData(bool broadcast, uint64_t userUid, uint8_t* data, uint32_t len) = 0;
    virtual void RegisterCmdDataCallBack(MediaPacketDataCallBack* callback) = 0;
};

// The host's interface of a packet-mode connection.
class IPacketConnection {
public:
    virtual ~IPacketConnection() = default;
    // One call serves both directions, with isSend making the choice. Both parameter records are
    // references, so the caller must supply both whichever direction it asks for.
    virtual std::shared_ptr<IPacketVideoStream> CreateVideoStream(const streamCarrier::TransportStreamUpParam& up,
                                                                  const streamCarrier::TransportStreamDownParam& down,
                                                                  bool isSend) = 0;
    virtual std::shared_ptr<IPacketAudioStream> CreateAudioStream(const streamCarrier::TransportStreamUpParam& up,
                                                                  const streamCarrier::TransportStreamDownParam& down,
                                                                  bool isSend) = 0;
    virtual std::shared_ptr<IPacketCmdStream> CreateCmdStream(const streamCarrier::TransportStreamUpParam& up,
                                                              const streamCarrier::TransportStreamDownParam& down,
                                                              bool isSend) = 0;
    // A single call covers video, audio and command streams, with no kind argument; an SSRC shared
    // by two kinds would leave it unclear which stream is meant.
    virtual void DeleteStream(uint32_t ssrc) = 0;
    virtual int32_t GetSocketUnsendDataLen() = 0;
    virtual void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                         const std::vector<ETPMeanDelay>& remote) = 0;
};

#endif
