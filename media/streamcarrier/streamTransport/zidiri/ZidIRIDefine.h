// Public records of the adaptive transmission engine: its statistics record
// and the RTCP report figures it hands to the stream carrier.
#ifndef ZIDIRI_DEFINE_H
#define ZIDIRI_DEFINE_H

#include <cstddef>
#include <cstdint>

#define ZNA_ZIDIRI_LOSS_CLASSES 11
#define ZNA_ZIDIRI_REPORT_HISTORY 5

struct _ZNA_ZIDIRI_STATISTICS_STRU {
    uint32_t ulActTime;                // "ActTime": ms since the stream's first packet
    int16_t sRedDph;                   // "RedDph": current send redundancy depth
    uint16_t usReserved1;
    uint32_t ulPktSnt;                 // "PktSnt"
    uint32_t ulByteSnt;                // "ByteSnt"
    uint32_t ulPktRecv;                // "PktRecv"
    uint32_t ulByteRecv;               // "ByteRecv"
    uint32_t ul5sMaxCtnuLos;           // "5sMaxCtnuLos", reset by each read
    uint32_t ulMaxCtnuLos;             // "MaxCtnuLos"
    uint8_t ucNetLos;                  // "NetLos" (%)
    uint8_t ucNetLosMea;               // "NetLosMea"
    uint8_t ucRtpLos;                  // "RtpLos"
    uint8_t ucRtpLosMea;               // "RtpLosMea"
    uint16_t usRxMaxPktInrMs;          // "RxMaxPktInrMs"
    uint16_t usRxTtlMaxPktInrMs;       // "RxTtlMaxPktInrMs"
    uint32_t ulPktParErrCnt;           // "PktParErrCnt"
    uint32_t ulRtt;                    // "Rtt"
    uint32_t ulRttMea;                 // "rttMea"
    uint32_t ulRttMax;                 // "RttMax"
    uint32_t ulRttMin;                 // "RttMin"
    uint32_t ulJitr;                   // "Jitr"
    uint32_t ulJitrMax;                // "JitrMax"
    uint32_t aulPktLos[ZNA_ZIDIRI_LOSS_CLASSES];  // "PktLos": network gap histogram
    uint32_t ulNetPktLos;              // "NetPktLos"
    uint32_t aulRtpLos[ZNA_ZIDIRI_LOSS_CLASSES];  // "RtpLos": gaps after recovery
    uint32_t ulRtpPktLos;              // "RtpPktLos"
    uint32_t ulNetBstPktLos;           // "NetBstPktLos"
    uint32_t ulNetBstLosCnt;           // "NetBstLosCnt"
    uint32_t ulBstPktLos;              // "BstPktLos"
    uint32_t ulBstLosCnt;              // "BstLosCnt"
    uint8_t ucBstLosRate;              // "BstLosRate"
    uint8_t ucNetBstLosRate;           // "NetBstLosRate"
    uint8_t ucSntLosFormRtcp;          // "SntLosFormRtcp"
    uint8_t aucRedSntLos[ZNA_ZIDIRI_REPORT_HISTORY];  // "RedSntLos"
    uint8_t aucRedDph[ZNA_ZIDIRI_REPORT_HISTORY];     // "RedDph" of the same reports
    uint8_t aucLossClass[ZNA_ZIDIRI_REPORT_HISTORY][10];
    int16_t sRecvRedDph;
    uint16_t usReserved2;
    uint32_t uiZidIriMaxDelay;         // "uiZidIriMaxDelay"
    uint32_t uiZidIriCurDelay;         // "uiZidIriCurDelay"
    uint32_t uiRecPktCnt;              // "uiRecPktCnt"
    uint32_t uiRecPktMaxInterval;      // "uiRecPktMaxInterval", reset by each read
    uint32_t ulSrtpUnprotectErr;
};

static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, sRedDph) == 4, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulPktSnt) == 8, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ul5sMaxCtnuLos) == 24, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ucNetLos) == 32, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, usRxMaxPktInrMs) == 36, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulPktParErrCnt) == 40, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulRtt) == 44, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, aulPktLos) == 68, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulNetPktLos) == 112, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, aulRtpLos) == 116, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulRtpPktLos) == 160, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulNetBstPktLos) == 164, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ucBstLosRate) == 180, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, aucRedSntLos) == 183, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, aucRedDph) == 188, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, aucLossClass) == 193, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, sRecvRedDph) == 244, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, uiZidIriMaxDelay) == 248, "layout");
static_assert(offsetof(_ZNA_ZIDIRI_STATISTICS_STRU, ulSrtpUnprotectErr) == 264, "layout");
static_assert(sizeof(_ZNA_ZIDIRI_STATISTICS_STRU) == 268, "layout");

// What the local side last reported about the peer's stream.
struct ZNA_RTCP_LOCAL_REPORT_STRU {
    uint32_t ulSinceMs;          // ms since that report was sent
    uint8_t ucFractionLost;      // 1/256
    uint32_t ulCumulativeLost;
    uint32_t ulExtHighestSeq;
    uint32_t ulJitter;
    uint32_t ulLSR;
    uint32_t ulDLSR;
    uint32_t ulNetDelay;         // ms
};

// The sender information of the peer's last SR.
struct ZNA_RTCP_REMOTE_SR_STRU {
    uint32_t ulSinceMs;          // ms since it was received
    uint32_t ulNtpSec;
    uint32_t ulNtpFrac;
    uint32_t ulRtpTimestamp;
    uint32_t ulPacketCount;
    uint32_t ulOctetCount;
};

// What the peer reported about the local stream.
struct ZNA_RTCP_REMOTE_REPORT_STRU {
    uint32_t ulSinceMs;          // ms since the peer's last SR
    uint32_t ulFractionLost;     // larger of the last and the largest, 1/256
    uint32_t ulCumulativeLost;
    uint32_t ulExtHighestSeq;
    uint32_t ulJitter;           // ms
    uint32_t ulLSR;
    uint32_t ulDLSR;
    uint32_t ulNetDelay;         // ms
};

// Engine parameters of the sending side (defaults are net control's).
struct ZidIRIParam {
    int32_t autoEnable;        // 1 adaptive control, 0 fixed redundancy
    int32_t maxBitRate;        // bit/s
    int32_t minBitRate;
    int32_t bandwidth;         // total send bandwidth, bit/s
    int32_t maxPacketSamples;
    int32_t minPacketSamples;
    int32_t redDepth;
    int32_t maxRedDepth;
    int32_t lossCoverage;      // per mille of losses the depth must cover
    int32_t lossThreshold;     // per mille loss above which redundancy is needed
};

struct ZidIRIDownParam {
    uint32_t autoEnable;
};

#define ZIDIRI_CODEC_NAME_SIZE 32

// The audio encoder's settings as the engine reads and sets them.
struct _ZNA_ZIDIRI_CODEC_PARAMS_STRU {
    char name[ZIDIRI_CODEC_NAME_SIZE];
    uint32_t payloadType;
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t bitRate;
    uint32_t packetSize;       // samples
    uint8_t fec;
    uint8_t lossHint;          // percent
    uint8_t res;
    uint8_t pad;
};
static_assert(sizeof(_ZNA_ZIDIRI_CODEC_PARAMS_STRU) == 56, "codec record");

// A fixed type: a caller may hand in any int, which the setter refuses.
enum _ZNA_ZIDIRI_RED_MODE : int {
    ZNA_ZIDIRI_RED_MODE_PLAIN = 0,     // no RED framing without redundancy
    ZNA_ZIDIRI_RED_MODE_ALWAYS = 1     // RED framing even at depth 0
};

#endif
