// Records shared by the RTCP builder, parser, receiver and received record.
#ifndef TARN_RTCP_RTCP_DEFINES_H
#define TARN_RTCP_RTCP_DEFINES_H

#include <cstdint>

#include "base/tarn_types.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

namespace tarn {

constexpr uint32_t kRtcpMaxCompound = 1500;
// Five bits hold 0 to 31. At 24 bytes a block, 31 blocks take 744 bytes, which fits a compound of
// kRtcpMaxCompound.
constexpr uint32_t kMaxReportBlocks = 31;  // the 5-bit count field
constexpr uint32_t kMaxNackItems = 253;
constexpr uint32_t kMaxAppNackData = 1000;
constexpr uint32_t kAudioNetInfoDefaultWord = 0x640043E8u;
// These are the standard RTCP packet type numbers as sent on the wire, so they cannot be
// renumbered.
constexpr uint8_t kRtcpSR = 200;
constexpr uint8_t kRtcpRR = 201;
constexpr uint8_t kRtcpSDES = 202;
constexpr uint8_t kRtcpBYE = 203;
constexpr uint8_t kRtcpAPP = 204;
constexpr uint8_t kRtcpRTPFB = 205;
constexpr uint8_t kRtcpPSFB = 206;
constexpr uint8_t kRtcpXR = 207;

struct RtcpPacketReportBlockItem {
    uint32_t ssrc = 0;
    // In a standard report block this is a fraction of 256, so 64 means 25 percent lost.
    uint8_t fractionLost = 0;
    // The wire field has 24 bits, fewer than this member can hold.
    uint32_t cumulativeLost = 0;
    uint32_t extHighestSeqNum = 0;
    // One ms is 90 ticks of that clock, so a jitter of 5 is written as 450.
    uint32_t jitter = 0;  // ms; written on a 90 kHz clock
    uint32_t lastSR = 0;
    // RTCP counts this delay in units of 1/65536 second, so 65536 is one second.
    uint32_t delayLastSR = 0;
};

// The chunk array sits inside the struct, so each copy moves about 1.5 KB whatever numChunkBytes
// says.
struct RtcpPacketXRLossRLEItem {
    uint32_t sourceSsrc = 0;
    uint16_t beginSeq = 0;
    uint16_t endSeq = 0;
    uint16_t numChunkBytes = 0;
    uint8_t chunks[1500] = {};
};

struct RtcpPacketPSFBFIRItem {
    uint32_t ssrc = 0;
    // CheckSetFIRItem compares this with the last accepted number to recognise a repeated request.
    uint8_t seqNum = 0;
};

struct RtcpPacketRTPFBTMMBRItem {
    uint32_t ssrc = 0;
    uint32_t bitrate = 0;
};
// An alias, not a new type: the compiler will not notice a request passed where a notification is
// expected, nor can overloads tell them apart.
typedef RtcpPacketRTPFBTMMBRItem RtcpPacketRTPFBTMMBNItem;

// ORSR / ORSN request or answer of one stream.
struct OrsrInfo {
    uint32_t ssrc = 0;
    // The usable range is therefore 0 to 16383.
    uint16_t key = 0;  // 14 bits used
    SeqType first;
    SeqType second;
    uint8_t pending = 0;
    uint8_t acked = 0;
    uint64_t lastSendTime = 0;
    uint8_t hasSecond = 0;
};

struct MaxsnInfo {
    uint32_t ssrc = 0;
    uint32_t seqNum = 0;
};

// Twenty {count, value} items: 0..9 loss runs, 10..19 received runs.
struct AudioNetInfo {
    struct Item {
        uint32_t count = 0;
        uint32_t value = 0;
    };
    // Item 3 is thus a loss entry and item 13 a received one.
    Item items[20];
};

struct NetRecvStateForRl {
    uint8_t data[10] = {};
};

// Filled by a stream for its NACK compound.
struct QueltoStreamInfo {
    TarnPacketId packetId;
    uint32_t recvSsrc = 0;
    uint32_t value = 0;  // copied into the packet for the priority queue
};

// Declared only, which is enough for the references in the interface below; an implementer that
// reads them needs the full definitions.
struct StreamFrame;
struct StreamSendPktStatistic;
struct StreamSendFrameStatistic;

// The connection as its streams and its RTCP builder see it. Operations that
// only some callers use have empty defaults.
class ConnectionProcessCallback {
public:
    virtual int32_t SendRtpPacket(BufferWrapper<RtpPacket>& packet, bool send)
    {
        (void)packet;
        (void)send;
        // A connection that does not override this reports failure instead of dropping the packet
        // silently.
        return -1;
    }
    virtual int32_t SendNoRetranPacket(BufferWrapper<RtpPacket>& packet)
    {
        (void)packet;
        return -1;
    }
    // This and SendNackRtcpPacket are the two operations without a default, so a concrete
    // connection must implement both.
    virtual void SendRtcpPacket(BufferWrapper<RtpPacket>* packet) = 0;
    virtual void SendNackRtcpPacket(BufferWrapper<RtpPacket>* packet) = 0;
    virtual int32_t SendStreamFrame(StreamFrame& frame)
    {
        (void)frame;
        return -1;
    }
    virtual void OnSetRemoteSsrc(uint32_t slot, uint32_t ssrc)
    {
        (void)slot;
        (void)ssrc;
    }
    virtual void OnSetLocalSsrc(uint32_t slot, uint32_t ssrc)
    {
        (void)slot;
        (void)ssrc;
    }
    // Identified by SSRC, whereas OnSetRemoteSsrc and others take a slot. Both are uint32_t, so a
    // mix-up compiles.
    virtual void OnStreamBandwidthChanged(uint32_t ssrc, uint32_t bitrate)
    {
        (void)ssrc;
        (void)bitrate;
    }
    virtual void OnStreamBandwidthBorderChanged(uint32_t ssrc, uint32_t border, uint32_t maxNeed)
    {
        (void)ssrc;
        (void)border;
        (void)maxNeed;
    }
    virtual void OnStreamPriorityChanged(uint32_t ssrc, uint8_t priority, bool on, int32_t streamType)
    {
        (void)ssrc;
        (void)priority;
        (void)on;
        (void)streamType;
    }
    // The default leaves pkt and frame untouched, so a caller should initialise them before the
    // call.
    virtual void GetStreamSendStatistics(uint32_t slot, StreamSendPktStatistic& pkt, StreamSendFrameStatistic& frame)
    {
        (void)slot;
        (void)pkt;
        (void)frame;
    }
    virtual void OnRtcpFirRequest(uint32_t slot) { (void)slot; }
    virtual int32_t OnRtcpTmmbrRequest(uint32_t slot, uint32_t bitrate)
    {
        (void)slot;
        (void)bitrate;
        return -1;
    }
    virtual uint64_t GetByteSize(uint32_t ssrc)
    {
        (void)ssrc;
        return 0;
    }
    virtual uint32_t GetNackSendBr(uint32_t ssrc)
    {
        (void)ssrc;
        return 0;
    }
    virtual SeqType GetMaxSendSn(uint32_t ssrc)
    {
        (void)ssrc;
        // A default-constructed SeqType stands for the answer when the connection does not
        // override this.
        return SeqType();
    }
    virtual int32_t RecvRtcp(uint8_t* data, uint32_t length)
    {
        (void)data;
        (void)length;
        return -1;
    }
    virtual void OnPacketLost(uint32_t slot, uint64_t nowMs)
    {
        (void)slot;
        (void)nowMs;
    }
    virtual void OnEnableOverSending(bool on, uint32_t ssrc)
    {
        (void)on;
        (void)ssrc;
    }
    virtual void ClearPQ(uint32_t ssrc) { (void)ssrc; }
#if defined(TARN_BUILD_CARRIER)
    // A stream's pacing clear request.
    virtual void OnPacingClear(uint32_t slot, uint32_t a, uint32_t b)
    {
        (void)slot;
        (void)a;
        (void)b;
    }
#endif
    // Lets a connection be deleted through this interface. OnPacingClear above exists in the
    // carrier build only and changes the virtual table, so code sharing these objects must be
    // compiled with the same setting.
    virtual ~ConnectionProcessCallback() = default;
};

}  // namespace tarn

#endif
