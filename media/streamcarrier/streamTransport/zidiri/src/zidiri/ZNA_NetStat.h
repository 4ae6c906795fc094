// Counters of one engine RTP session: loss, jitter, gap histograms and loss
// bursts counted in 20 ms frames.
#ifndef ZNA_NETSTAT_H
#define ZNA_NETSTAT_H

#include <cstdint>

#include "ZidIRIDefine.h"
#include "packet/ZNA_Packet.h"

// Bursts are kept in a fixed array of this many slots inside the session struct, so they need no
// allocation of their own.
#define ZNA_NETSTAT_BURST_SLOTS 16
// At 20 ms a frame, 250 frames come to 5 s.
#define ZNA_NETSTAT_BURST_WINDOW 250
#define ZNA_NETSTAT_BURST_GOOD_RUN 16

struct ZNA_NETSTAT_BURST_SLOT_STRU {
    uint32_t ulStart;
    uint32_t ulEnd;
    uint32_t ulLost;
};

// Lost and spanned frames are separate results because a burst may contain good frames: 6 lost
// over a span of 10 is a density of 60 %.
struct ZNA_NETSTAT_BURST_STRU {
    ZNA_NETSTAT_BURST_SLOT_STRU astSlot[ZNA_NETSTAT_BURST_SLOTS];
    uint32_t ulGoodRun;
    uint32_t ulBurstLost;    // result: lost frames in bursts of the window
    uint32_t ulBurstSpan;    // result: frames spanned by those bursts
    uint32_t ulSavedStart;
    uint32_t ulSavedLost;
    uint16_t usBurstCount;   // result
    uint16_t usSlot;
    uint8_t ucInBurst;
    uint32_t ulFrames;
};

struct ZNA_NETSTAT_STRU {
    uint32_t ulRecvPkts;
    uint32_t ulRecvBytes;
    uint32_t ulLostPkts;
    // A value of 64 means a quarter of the packets were lost. Total loss is 256, which does not
    // fit in 8 bits, so the field must stay wider than a byte.
    uint32_t ulFractionLost;     // interval, 1/256, up to 256
    uint32_t ulCumFractionLost;
    uint32_t ulMaxFractionLost;
    // Sequence numbers have 16 bits and wrap: 0 directly follows 65535, and a plain comparison
    // would order the two wrongly.
    uint16_t usOrginSn;
    uint16_t usLastSn;
    uint32_t ulSnapRecv;
    uint32_t ulSnapLost;
    uint32_t ulSnapExpected;
    uint32_t ulRollingCount;
    uint16_t usBiggestSN;
    uint32_t ulRecvSSRC;
    uint32_t ulSentPkts;
    uint32_t ulSentOctets;
    uint32_t ulSendSSRC;
    uint32_t ulLastArrival;
    uint32_t ulLastTs;
    float fJitter;
    float fLastMaxJitter;
    float fCurMaxJitter;
    uint32_t ulFrequency;
    // This histogram, aulOutGap and their two copies in the result struct share one class count,
    // so changing the constant resizes all four.
    uint32_t aulRecvGap[ZNA_ZIDIRI_LOSS_CLASSES];
    uint32_t ulPeriodMaxLostRun;
    uint32_t ulMaxLostRun;
    uint32_t ulBigGapMarker;
    uint8_t ucFirstOutput;
    uint16_t usLastOutputSn;
    uint32_t aulOutGap[ZNA_ZIDIRI_LOSS_CLASSES];
    ZNA_NETSTAT_BURST_STRU stNetBurst;
    ZNA_NETSTAT_BURST_STRU stJbBurst;
    uint8_t ucReadOnce;
    // Set by the first packet of a stream: no sequence number or timestamp
    // value is reserved to mean "nothing received yet".
    uint8_t ucRecvStarted;
};

// Burst results are not part of this struct; they leave through ZNA_Netstat_GetBurstResult.
struct ZNA_NETSTAT_RESULT_STRU {
    uint32_t ulRecvPkts;
    uint32_t ulRecvBytes;
    uint32_t ulLostPkts;
    uint32_t ulFractionLost;
    uint32_t ulCumFractionLost;
    uint32_t ulMaxFractionLost;
    uint32_t ulSentPkts;
    uint32_t ulSentOctets;
    float fJitter;
    float fLastMaxJitter;
    uint32_t aulRecvGap[ZNA_ZIDIRI_LOSS_CLASSES];
    uint32_t aulOutGap[ZNA_ZIDIRI_LOSS_CLASSES];
    uint32_t ulBigGapMarker;
};

void ZNA_NetStat_Update_Statistics(ZNA_NETSTAT_STRU* stats, const _ZNA_RTPPACKET_STRU* packet);
void ZNA_NetStat_UpdateSendStatistics(ZNA_NETSTAT_STRU* stats, const _ZNA_RTPPACKET_STRU* packet);
void ZNA_Netstat_ZidIRIUpdateLossPacketInfo(ZNA_NETSTAT_STRU* stats, uint16_t seq);
void ZNA_NetStat_GetStatistics(ZNA_NETSTAT_STRU* stats, ZNA_NETSTAT_RESULT_STRU* out, uint32_t closeInterval);
// Takes one burst record instead of the whole session, so the same routine can serve stNetBurst
// and stJbBurst.
void ZNA_Netstat_GetRxPacketStatus(ZNA_NETSTAT_BURST_STRU* burst, int32_t status);
void ZNA_Netstat_SetJbRxPacketStatus(ZNA_NETSTAT_STRU* stats, int32_t status);
void ZNA_Netstat_GetBurstResult(ZNA_NETSTAT_STRU* stats, _ZNA_ZIDIRI_STATISTICS_STRU* out);
void ZNA_NetStat_SetFrequency(ZNA_NETSTAT_STRU* stats, uint32_t hz);
void ZNA_Netstat_ResetRecvStatistics(ZNA_NETSTAT_STRU* stats);
void ZNA_Netstat_ResetSendStatistics(ZNA_NETSTAT_STRU* stats);
int32_t ZNA_Netstat_SeqNumberDif(uint16_t a, uint16_t b);
int32_t ZNA_Netstat_TimestampDif(uint32_t a, uint32_t b);

#endif
