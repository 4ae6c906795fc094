// Delay-adapt pool: orders received packets and redundant copies by sequence
// number, drops duplicates and numbers already played, and holds a packet
// behind a gap for a bounded time so that a later copy can fill it.
#ifndef ZNA_ZIDIRI_DELAYADAPT_H
#define ZNA_ZIDIRI_DELAYADAPT_H

#include <cstdint>

#include "zidiri/ZNA_ZidIRI_Common.h"

#define ZIDIRI_DA_POOL 100
#define ZIDIRI_DA_HISTORY 33
#define ZIDIRI_DA_MAX_WAIT 200

struct ZNA_ZIDIRI_DA_STRU {
    uint32_t ulWindowMax;
    uint32_t ulValidRedNum;
    uint32_t ulPacketDelay;  // ms per packet
    uint32_t ulWindowStart;
    int32_t lFirstCall;
    ZNA_ZIDIRI_PKT_STRU* pHead;  // newest
    ZNA_ZIDIRI_PKT_STRU* pTail;  // oldest
    ZNA_ZIDIRI_PKT_STRU* apNewer[ZIDIRI_DA_POOL];
    ZNA_ZIDIRI_PKT_STRU* apOlder[ZIDIRI_DA_POOL];
    int32_t iPktQueNum;
    int32_t iPktQueMaxNum;
    int32_t aiHistory[ZIDIRI_DA_HISTORY];  // released numbers, newest first
    ZNA_ZIDIRI_PKTPOOL_STRU* pPool;
    ZNA_ZIDIRI_PKTPOOL_STRU stPool;
    ZNA_ZIDIRI_PKT_STRU astPkt[ZIDIRI_DA_POOL];
    uint8_t ucFirstCount;
    ZNA_ZIDIRI_CLOCK_FUNC pfnClock;
    uint32_t ulLastRedNum;
    uint64_t ullCompares;  // sequence comparisons made by insertions
};

uint32_t ZNA_ZidIRI_DA_Init(ZNA_ZIDIRI_DA_STRU* da, ZNA_ZIDIRI_CLOCK_FUNC clock);
uint32_t ZNA_ZidIRI_DA_InitPool(ZNA_ZIDIRI_DA_STRU* da);
uint32_t ZNA_ZidIRI_DA_SetPacketDelay(ZNA_ZIDIRI_DA_STRU* da, uint32_t ms);
uint32_t ZNA_ZidIRI_DA_SetRedPktNum(ZNA_ZIDIRI_DA_STRU* da, uint32_t count, uint32_t extra);
uint32_t ZNA_ZidIRI_DA_PutPkt(ZNA_ZIDIRI_DA_STRU* da, const uint8_t* bytes, uint32_t length, uint32_t age,
                              uint32_t arrival);
// out must hold ZIDIRI_PACKET_MAX bytes; seq and arrival may be null.
uint32_t ZNA_ZidIRI_DA_GetPkt(ZNA_ZIDIRI_DA_STRU* da, uint8_t* out, uint32_t* length, uint32_t* got,
                              uint16_t* seq = nullptr, uint32_t* arrival = nullptr);

#endif
