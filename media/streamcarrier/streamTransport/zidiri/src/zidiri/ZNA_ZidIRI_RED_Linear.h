// Redundant audio (RFC 2198): the send side repeats earlier packets from a
// 10-packet history inside each packet; the receive side splits them back
// into plain RTP packets for the delay-adapt pool.
#ifndef ZNA_ZIDIRI_RED_LINEAR_H
#define ZNA_ZIDIRI_RED_LINEAR_H

#include <cstdint>

#include "ZidIRIDefine.h"
#include "zidiri/ZNA_ZidIRI_Common.h"
#include "zidiri/ZNA_ZidIRI_DelayAdapt.h"

#define ZIDIRI_RED_HISTORY 10
#define ZIDIRI_RED_BUDGET 1319        // bytes a redundant packet may reach
#define ZIDIRI_RED_MAX_OFFSET 16384   // 14-bit timestamp offset
#define ZIDIRI_RED_MAX_BLOCK 1024     // 10-bit block length
#define ZIDIRI_RED_EXT_MAX 600

struct ZNA_ZIDIRI_CTX_STRU;

struct ZNA_ZIDIRI_RED_STRU {
    ZNA_ZIDIRI_DA_STRU stDA;
    ZNA_ZIDIRI_PKTPOOL_STRU* pHistory;
    ZNA_ZIDIRI_PKTPOOL_STRU stHistoryPool;
    ZNA_ZIDIRI_PKT_STRU astHistory[ZIDIRI_RED_HISTORY];
    int32_t iRedDepth;
    int32_t iMaxRedDepth;
    int32_t eRedMode;
    uint8_t ucRedPt;
    uint8_t aucWork[ZIDIRI_PACKET_MAX];
    uint8_t aucRebuilt[ZIDIRI_PACKET_MAX];
};

uint32_t ZNA_RED_Init(ZNA_ZIDIRI_RED_STRU* red, ZNA_ZIDIRI_CLOCK_FUNC clock);
uint32_t ZNA_RED_SetREDPt(ZNA_ZIDIRI_RED_STRU* red, uint8_t pt);
uint32_t ZNA_RED_GetREDPt(ZNA_ZIDIRI_RED_STRU* red, uint8_t* pt);
uint32_t ZNA_RED_SetREDMode(ZNA_ZIDIRI_RED_STRU* red, int32_t mode);
uint32_t ZNA_RED_SetREDParams(ZNA_ZIDIRI_RED_STRU* red, int32_t depth);
uint32_t ZNA_RED_GetREDParams(ZNA_ZIDIRI_RED_STRU* red, int32_t* maxDepth, int32_t* depth);
uint32_t ZNA_RED_GetRecvREDParams(ZNA_ZIDIRI_DA_STRU* da, int32_t* depth);
uint32_t ZNA_ZidIRI_RED_SetPacketDelay(ZNA_ZIDIRI_RED_STRU* red, uint32_t ms);
uint32_t ZNA_ZidIRI_RED_GetPkt(ZNA_ZIDIRI_RED_STRU* red, uint8_t* out, uint32_t* length, uint32_t* got);
uint32_t ZNA_RED_InitDAPool(ZNA_ZIDIRI_RED_STRU* red);

// Send side: info describes the plain packet at info->pucPacket (room for
// ZIDIRI_PACKET_MAX bytes); the packet is rewritten in place.
uint32_t ZNA_ZidIRI_RED_RedundancyPack(ZNA_ZIDIRI_CTX_STRU* ctx, ZNA_ZIDIRI_RED_STRU* red,
                                       ZNA_ZIDIRI_RTP_INFO_STRU* info, uint32_t* length);
uint32_t GetMaxRedNum(ZNA_ZIDIRI_PKTPOOL_STRU* history, uint32_t count, uint32_t length, uint32_t wanted);
// Rebuilds the extension of the redundant packet in entry (length in/out).
uint32_t ZNA_ZidIRI_RTPExtHeaderPack(uint8_t* packet, uint32_t* length, const ZNA_ZIDIRI_RTP_INFO_STRU* info,
                                     const ZNA_ZIDIRI_EXT_INFO* blocks, uint32_t blockCount);

// Receive side: 0, or 2 for a malformed RED payload (nothing reaches the pool then).
uint32_t ZNA_ZidIRI_RED_RFC2198Parse(ZNA_ZIDIRI_RED_STRU* red, ZNA_ZIDIRI_RTP_INFO_STRU* info, uint32_t length,
                                     uint32_t arrival);
void ZNA_Zidiri_ExtensionHeaderParse(uint8_t* rebuilt, uint32_t length, const ZNA_ZIDIRI_RTP_INFO_STRU* info,
                                     uint32_t index);
void ZNA_ZIDIRI_RTP_INFO_CONVERT_TO_RTPPACKET_INFO(ZNA_ZIDIRI_PKT_STRU* entry, const ZNA_ZIDIRI_RTP_INFO_STRU* info);

#endif
