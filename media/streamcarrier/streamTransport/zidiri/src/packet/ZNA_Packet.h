// Engine packets and the pools and queues they travel through: every packet
// lives in a fixed pool and moves as a pointer between its free and used queue.
#ifndef ZNA_PACKET_H
#define ZNA_PACKET_H

#include <cstdint>

#include "osbase/ZNA_Socket_linux.h"

#define ZNA_RTP_PACKET_MAX 2000
// The report count in an RTCP header has 5 bits, so 31 is its largest value.
#define ZNA_RTCP_MAX_REPORTS 31
// The CSRC count in an RTP header has 4 bits, so 15 is its largest value.
#define ZNA_RTP_MAX_CSRC 15

// Values of the engine's RTP header-extension elements for one packet.
struct ZNA_ZIDIRI_EXT_INFO {
    uint8_t ucExt16;
    uint64_t ullExt17;
    uint16_t usExt18A;
    uint16_t usExt18B;
    uint16_t usExt19;
    uint8_t ucExt20;
    uint16_t usSeiLen1;
    // Only the pointer is kept, so the bytes it refers to must stay valid as long as this struct
    // is read.
    const uint8_t* pucSei1;
    uint16_t usSeiLen2;
    const uint8_t* pucSei2;
    uint64_t ullExt15;
};
// Holds with 8-byte pointers: alignment puts pucSei1 at offset 32, pucSei2 at 48 and ullExt15 at
// 56, which ends at 64. With 4-byte pointers the struct would be smaller and the build would stop
// here.
static_assert(sizeof(ZNA_ZIDIRI_EXT_INFO) == 64, "extension info is 64 bytes");

// Holds decoded values, not the wire layout: on the wire the loss fraction (8 bits) and the
// cumulative loss (24 bits) share one word. Fill it field by field, never by copying packet bytes
// over it.
struct ZNA_RTCP_REPORT_BLOCK_STRU {
    uint32_t ulSSRC;
    uint32_t ulFractionLost;
    uint32_t ulCumulativeLost;
    uint32_t ulExtHighestSeq;
    uint32_t ulJitter;
    uint32_t ulLSR;
    uint32_t ulDLSR;
};

struct ZNA_RTCP_SR_STRU {
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucReportCount;
    uint8_t ucPacketType;
    // RTCP gives the length in 32-bit words minus one: a sender report with one block has 28 + 24
    // = 52 bytes, hence 12.
    uint16_t usLength;
    uint32_t ulSSRC;
    uint32_t ulNtpSec;
    uint32_t ulNtpFrac;
    uint32_t ulRtpTimestamp;
    uint32_t ulPacketCount;
    uint32_t ulOctetCount;
    ZNA_RTCP_REPORT_BLOCK_STRU astReports[ZNA_RTCP_MAX_REPORTS];
};

struct ZNA_RTCP_RR_STRU {
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucReportCount;
    uint8_t ucPacketType;
    uint16_t usLength;
    uint32_t ulSSRC;
    ZNA_RTCP_REPORT_BLOCK_STRU astReports[ZNA_RTCP_MAX_REPORTS];
};

// Has room for one SSRC and no item text, even though an SDES packet can carry several chunks.
struct ZNA_RTCP_SDES_STRU {
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucChunkCount;
    uint8_t ucPacketType;
    uint16_t usLength;
    uint32_t ulSSRC;
};

struct ZNA_RTCP_BYE_STRU {
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucSourceCount;
    uint8_t ucPacketType;
    uint16_t usLength;
    uint32_t aulSSRC[ZNA_RTCP_MAX_REPORTS];
};

struct ZNA_RTCP_APP_STRU {
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucSubtype;
    uint8_t ucPacketType;
    uint16_t usLength;
    uint32_t ulSSRC;
    // Four raw bytes with no room for a terminator, so string functions must not be used on it.
    uint8_t aucName[4];
    const uint8_t* pucData;
    uint32_t ulDataWords;
};

// A struct and not a union, because a compound RTCP packet can carry several of these types
// together. There is one slot per type.
struct ZNA_RTCP_PARSE_STRU {
    ZNA_RTCP_SR_STRU stSR;
    ZNA_RTCP_RR_STRU stRR;
    ZNA_RTCP_SDES_STRU stSDES;
    ZNA_RTCP_BYE_STRU stBYE;
    ZNA_RTCP_APP_STRU stAPP;
};

// RTP fields of a packet: filled by the parser, read by the packer.
struct ZNA_RTP_INFO_STRU {
    // A plain pointer: if it points into a packet's aucData, a byte copy of that packet still
    // refers to the original's buffer.
    uint8_t* pucPayload;
    uint32_t ulPayloadLen;
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucExtension;
    uint8_t ucCsrcCount;
    uint8_t ucMarker;
    uint8_t ucPayloadType;
    // Wraps from 65535 to 0, so order must be judged by a 16-bit difference, not by plain
    // comparison.
    uint16_t usSeq;
    uint32_t ulTimestamp;
    uint32_t ulRecvTime;
    uint32_t ulFrameValue;
    uint32_t ulSSRC;
    uint32_t aulCSRC[ZNA_RTP_MAX_CSRC];
    uint16_t usExtProfile;
    uint16_t usExtLen;
    uint8_t* pucExtData;
    uint32_t ulTsOffset;
    uint32_t ulSendTime;
    uint32_t ulNewSeq;
    ZNA_ZIDIRI_EXT_INFO stExtInfo;
    uint8_t* pucSei;
    uint32_t ulSeiLen;
};

struct ZNA_PACKETPOOL_STRU;

// Do not overwrite a pooled packet by struct assignment: that would also replace pOwner and pNext
// and break its queue or its way back to the pool.
struct _ZNA_RTPPACKET_STRU {
    uint8_t aucData[ZNA_RTP_PACKET_MAX];
    uint32_t ulPacketLen;
    // Both views share the same bytes, so writing one destroys the other. ulIsRtcp lies outside
    // the union and survives such a write.
    union {
        ZNA_RTP_INFO_STRU stRtp;
        ZNA_RTCP_PARSE_STRU stRtcp;
    } unParse;
    uint32_t ulIsRtcp;
    uint32_t ulTime;
    // Set once by Pool_Init; RecyclePack relies on it to find the free queue.
    ZNA_PACKETPOOL_STRU* pOwner;
    _ZNA_RTPPACKET_STRU* pNext;
};
typedef _ZNA_RTPPACKET_STRU _ZNA_PACKET;

// pHead and pTail are either both null or both set, and lCount matches the length of the chain.
// pLock guards all three.
struct ZNA_PACKETQUE_STRU {
    _ZNA_RTPPACKET_STRU* pHead;
    _ZNA_RTPPACKET_STRU* pTail;
    int32_t lCount;
    ZidIRI_OS_CriticalSection* pLock;
};

// Each queue has its own lock, so going from one to the other takes two separate steps, and in
// between the packet is in neither.
struct ZNA_PACKETPOOL_STRU {
    ZNA_PACKETQUE_STRU* pFree;
    ZNA_PACKETQUE_STRU* pUsed;
};

int32_t ZNA_PacketPool_Init(ZNA_PACKETPOOL_STRU** pool, uint32_t count);
int32_t ZNA_PacketPool_GetEmptyPack(ZNA_PACKETPOOL_STRU* pool, _ZNA_RTPPACKET_STRU** packet);
int32_t ZNA_PacketPool_PutPack(ZNA_PACKETPOOL_STRU* pool, _ZNA_RTPPACKET_STRU* packet);
int32_t ZNA_PacketPool_GetPack(ZNA_PACKETPOOL_STRU* pool, _ZNA_RTPPACKET_STRU** packet);
int32_t ZNA_PacketPool_GetNum(ZNA_PACKETPOOL_STRU* pool, int32_t* count);
int32_t ZNA_PacketPool_RecyclePack(_ZNA_RTPPACKET_STRU* packet);
int32_t ZNA_PacketPool_Destroy(ZNA_PACKETPOOL_STRU* pool);
int32_t ZNA_PacketQue_Put(ZNA_PACKETQUE_STRU* queue, _ZNA_RTPPACKET_STRU* packet);
int32_t ZNA_PacketQue_Get(ZNA_PACKETQUE_STRU* queue, _ZNA_RTPPACKET_STRU** packet);
int32_t ZNA_PacketQue_Destroy(ZNA_PACKETQUE_STRU* queue);

struct ZNA_ZIDIRI_PKTPOOL_STRU;

struct ZNA_ZIDIRI_PKT_STRU {
    uint8_t aucData[ZNA_RTP_PACKET_MAX];
    uint32_t ulPacketLen;
    uint8_t* pucPayload;
    uint32_t ulPayloadLen;
    uint8_t ucVersion;
    uint8_t ucPadding;
    uint8_t ucExtension;
    uint8_t ucCsrcCount;
    uint8_t ucMarker;
    uint8_t ucPayloadType;
    uint16_t usSeq;
    uint32_t ulTimestamp;
    uint32_t ulArrivalTime;
    uint32_t ulSSRC;
    uint8_t aucCSRC[15];
    uint16_t usExtProfile;
    uint16_t usExtLen;
    uint8_t* pucExtData;
    uint8_t aucInfo[20];
    ZNA_ZIDIRI_EXT_INFO stExtInfo;
    uint32_t ulDueTime;
    ZNA_ZIDIRI_PKTPOOL_STRU* pOwner;
    ZNA_ZIDIRI_PKT_STRU* pNext;
    uint32_t ulReserved;
};

// The same list as ZNA_PACKETQUE_STRU but without a lock.
struct ZNA_ZIDIRI_PKTQUE_STRU {
    ZNA_ZIDIRI_PKT_STRU* pHead;
    ZNA_ZIDIRI_PKT_STRU* pTail;
    int32_t lCount;
};

// The queues are embedded, not pointed to, so setting up a pool needs no allocation.
struct ZNA_ZIDIRI_PKTPOOL_STRU {
    ZNA_ZIDIRI_PKTQUE_STRU stFree;
    ZNA_ZIDIRI_PKTQUE_STRU stUsed;
};

// Entries point to the pool and to each other, so neither the pool nor the array may be moved or
// copied after this call.
int32_t ZNA_ZidIRI_PacketPool_Init(ZNA_ZIDIRI_PKTPOOL_STRU** out, uint32_t count, ZNA_ZIDIRI_PKTPOOL_STRU* pool,
                                   ZNA_ZIDIRI_PKT_STRU* entries);
int32_t ZNA_ZidIRI_PacketPool_GetEmptyPack(ZNA_ZIDIRI_PKTPOOL_STRU* pool, ZNA_ZIDIRI_PKT_STRU** entry);
int32_t ZNA_ZidIRI_PacketPool_PutPack(ZNA_ZIDIRI_PKTPOOL_STRU* pool, ZNA_ZIDIRI_PKT_STRU* entry);
int32_t ZNA_ZidIRI_PacketPool_GetPack(ZNA_ZIDIRI_PKTPOOL_STRU* pool, ZNA_ZIDIRI_PKT_STRU** entry);
int32_t ZNA_ZidIRI_PacketPool_GetNum(ZNA_ZIDIRI_PKTPOOL_STRU* pool, int32_t* count);
int32_t ZNA_ZidIRI_PacketPool_RecyclePack(ZNA_ZIDIRI_PKT_STRU* entry);
int32_t ZNA_ZidIRI_PacketPool_Destroy(ZNA_ZIDIRI_PKTPOOL_STRU* pool);

#endif
