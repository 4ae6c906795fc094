// Net model identification: loss and receive runs per window of 50 sequence
// numbers, the 20-window picture, the block/delay analysis on the receive
// side, and the send rate per 50 packets on the send side.
#ifndef ZNA_ZIDIRI_NETMODELIDENTIFY_H
#define ZNA_ZIDIRI_NETMODELIDENTIFY_H

#include <cstdint>

#include "zidiri/ZNA_ZidIRI_Common.h"

#define ZIDIRI_NMI_WINDOW 50
#define ZIDIRI_NMI_NODES 70
#define ZIDIRI_NMI_PAIRS 20
#define ZIDIRI_NMI_DELAY_SAMPLES 10
#define ZIDIRI_NMI_DELAY29_SAMPLES 7

struct ZNA_ZIDIRI_CTX_STRU;

struct ZNA_ZIDIRI_NMI_PAIR_STRU {
    uint32_t ulCount;
    uint32_t ulRate;
};

// Pairs 0..8 loss runs of 1..9, 9 loss runs of 10+, 10..18 receive runs of
// 1..9, 19 receive runs of 10+.
struct ZNA_ZIDIRI_NMI_STATS_STRU {
    ZNA_ZIDIRI_NMI_PAIR_STRU astPair[ZIDIRI_NMI_PAIRS];
};
static_assert(sizeof(ZNA_ZIDIRI_NMI_STATS_STRU) == 160, "statistics are handed out whole");

struct ZNA_ZIDIRI_NMI_NODE_STRU {
    uint16_t usSeq;
    ZNA_ZIDIRI_NMI_NODE_STRU* pOlder;
    ZNA_ZIDIRI_NMI_NODE_STRU* pNewer;
};

struct ZNA_ZIDIRI_NMI_STRU {
    ZNA_ZIDIRI_NMI_NODE_STRU* pNewest;
    ZNA_ZIDIRI_NMI_NODE_STRU* pOldest;
    uint32_t ulNodeCount;
    ZNA_ZIDIRI_NMI_NODE_STRU astNode[ZIDIRI_NMI_NODES];
    ZNA_ZIDIRI_NMI_NODE_STRU* pNextFree;
    ZNA_ZIDIRI_NMI_STATS_STRU stWindow;
    ZNA_ZIDIRI_NMI_STATS_STRU stWindow20;
    uint32_t ulLongLoss;   // packets in loss runs of 10+ (current window)
    uint32_t ulLongRecv;   // packets in receive runs of 10+
    uint32_t ulSSRC;
    uint32_t ulLastTs;
    uint32_t ulLastArrival;
    uint32_t ulLastTs29;
    uint32_t ulLastArrival29;
    uint32_t ulSendWinTime;
    uint8_t ucWindowReady;
    uint8_t ucWindow20Ready;
    uint8_t ucWindow20Handouts;
    uint32_t ulWindowsAccumulated;
    int32_t lMinExcess29;
    uint32_t ulSendBytes;
    uint32_t ulFrequency;
    uint8_t ucInit;
    ZNA_ZIDIRI_CLOCK_FUNC pfnClock;
    uint8_t ucDelayReady;
    uint16_t usRecvWinStart;
    uint16_t usSendWinStart;
    int16_t sDelayResult;
    int16_t asDelay[ZIDIRI_NMI_DELAY_SAMPLES];
    int16_t asDelay29[ZIDIRI_NMI_DELAY29_SAMPLES];
    uint8_t ucDelayCount;
    uint8_t ucDelay29Count;
    uint8_t ucPeerVersion;
    uint8_t ucHaveLast;     // the delay analyses have a previous packet
    uint8_t ucHaveLast29;
    uint8_t ucSendStarted;
};

uint32_t ZNA_ZidIRI_NMI_Init(ZNA_ZIDIRI_NMI_STRU* nmi, ZNA_ZIDIRI_CLOCK_FUNC clock);
uint32_t ZNA_ZidIRI_NMI_SetFrequency(ZNA_ZIDIRI_NMI_STRU* nmi, uint32_t hz);
uint32_t ZNA_ZidIRI_NMI_SetRemoteZidIRI(ZNA_ZIDIRI_NMI_STRU* nmi, uint8_t version);
uint32_t ZNA_ZidIRI_NMI_Recv_PutPacket(ZNA_ZIDIRI_CTX_STRU* ctx, const uint8_t* packet, uint32_t length,
                                       uint32_t arrival);
// kind: 0 one window, 1 the 20-window picture, -1 nothing ready.
uint32_t ZNA_ZidIRI_NMI_GetNetInfo(ZNA_ZIDIRI_NMI_STRU* nmi, ZNA_ZIDIRI_NMI_STATS_STRU* out, uint16_t* seq,
                                   int32_t* kind);
// info->pucPacket must have room for ZIDIRI_PACKET_MAX bytes (the delay extension may be inserted).
uint32_t ZNA_ZidIRI_NMI_Send_PutPacket(ZNA_ZIDIRI_CTX_STRU* ctx, uint16_t seq, ZNA_ZIDIRI_RTP_INFO_STRU* info,
                                       uint32_t* length, uint32_t* rate, uint16_t* rateSeq);

// The same on the identification record itself (the context forms forward here).
uint32_t ZNA_ZidIRI_NMI_RecvPut(ZNA_ZIDIRI_NMI_STRU* nmi, const uint8_t* packet, uint32_t length, uint32_t arrival);
uint32_t ZNA_ZidIRI_NMI_SendPut(ZNA_ZIDIRI_NMI_STRU* nmi, uint16_t seq, uint8_t* packet, uint32_t* length,
                                uint32_t* rate, uint16_t* rateSeq);

#endif
