// Net control: the sending side's decisions on codec rate, packet size, loss
// hint and redundancy depth, from the peer's reports, the round-trip time and
// the block times seen by the receiver.
#ifndef ZNA_ZIDIRI_NETCONTROL_H
#define ZNA_ZIDIRI_NETCONTROL_H

#include <cstdint>

#include "ZidIRIDefine.h"
#include "zidiri/ZNA_ZidIRI_Common.h"

#define ZIDIRI_RATE_TABLE 10
#define ZIDIRI_NC_CLASSES 10
#define ZIDIRI_NC_SEND_INFO 10
#define ZIDIRI_NC_LOSS_HISTORY 20
#define ZIDIRI_NC_WINDOW 5

// Both hooks share this one type, so the compiler can't tell a getter from a setter.
// ZNA_ZidIRI_NetCtrl_RegisterCallback takes the setter first, while the state struct holds the
// getter first.
typedef int32_t (*ZNA_ZIDIRI_CODEC_HOOK)(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec);

// GetMatchBitRate and GetBitRateIndex take a bare pointer and no length, so the size of
// ZIDIRI_RATE_TABLE is an agreement that the compiler doesn't check.
extern const int32_t OPUS16KBitRate[ZIDIRI_RATE_TABLE];
extern const int32_t OPUS24KBitRate[ZIDIRI_RATE_TABLE];
extern const int32_t OPUS48KBitRate[ZIDIRI_RATE_TABLE];
extern const uint8_t lossrate[3];

struct ZNA_ZIDIRI_NETCTRL_TABLE_STRU {
    int8_t acRule[4][5];
    int32_t aiRedByQuality[5];
};
extern const ZNA_ZIDIRI_NETCTRL_TABLE_STRU NetCtrl_Table;

struct ZNA_ZIDIRI_CV_PAIR_STRU {
    uint32_t ulCount;
    uint32_t ulValue;
};

// A peer report: the loss classes and the second table, ten pairs each.
struct ZNA_ZIDIRI_NET_REPORT_STRU {
    ZNA_ZIDIRI_CV_PAIR_STRU astLoss[ZIDIRI_NC_CLASSES];
    ZNA_ZIDIRI_CV_PAIR_STRU astSecond[ZIDIRI_NC_CLASSES];
};
// Two tables of ten pairs with two 4-byte fields each: 2 * 10 * 8 = 160. Changing
// ZIDIRI_NC_CLASSES or the pair stops the build here.
static_assert(sizeof(ZNA_ZIDIRI_NET_REPORT_STRU) == 160, "report record");

struct ZNA_ZIDIRI_SEND_INFO_STRU {
    uint32_t ulValue;
    uint16_t usAppSeq;
};

// Loss rate, depth and loss classes of the last five short reports.
struct ZNA_ZIDIRI_RED_STATE_STRU {
    uint8_t aucLossRate[5];
    uint8_t aucDepth[5];
    // One byte per class, where the fields of a report's pair have 32 bits, so a value above 255
    // doesn't fit. The sizes are literals and don't follow ZIDIRI_NC_CLASSES.
    uint8_t aucClass[5][10];
    uint32_t ulIndex;
};
// 5 + 5 + 50 bytes come to 60, a multiple of four, so ulIndex follows without padding and ends the
// record at 64.
static_assert(sizeof(ZNA_ZIDIRI_RED_STATE_STRU) == 64, "red-state history");

struct ZNA_ZIDIRI_CODEC_DECISION_STRU {
    uint8_t ucDegrade;   // 1 more robust, 0 recover
    // 255 is the top value of the unsigned field, so test for it before using the field as a
    // number of steps.
    uint8_t ucStep;      // 255 emergency
    uint8_t ucLossHint;  // percent
    int32_t iQuality;
    uint8_t ucFloor;
    // The same time is a different count at each sample rate: 20 ms is 320 samples at 16 kHz and
    // 960 at 48 kHz.
    int32_t iMinPacketSize;  // samples; 0 means 20 ms
};

struct ZNA_ZIDIRI_NETCTRL_STRU {
    ZNA_ZIDIRI_CODEC_HOOK pfnGetCodec;
    ZNA_ZIDIRI_CODEC_HOOK pfnSetCodec;
    ZidIRIParam stParam;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU stCodec;
    int32_t aiWinLoss[ZIDIRI_NC_WINDOW];
    int32_t iWinAvg;
    int32_t iWinPos;
    ZNA_ZIDIRI_SEND_INFO_STRU astSendInfo[ZIDIRI_NC_SEND_INFO];
    int32_t iSendInfoIdx;
    ZNA_ZIDIRI_NET_REPORT_STRU stLastReport;
    uint32_t aulClassCum[ZIDIRI_NC_CLASSES];
    uint32_t ulCumLogged;
    uint32_t ulCumTotal;
    uint32_t ulLossSum;
    uint32_t ulReportCount;
    int32_t aiLossHistory[ZIDIRI_NC_LOSS_HISTORY];
    int32_t iLossHistoryIdx;
    int32_t iNetStatus;
    int32_t iLastQuality;
    int32_t iTestFlag;
    int32_t iUpperIdx;
    int32_t iLowerIdx;
    int32_t iCurLoss;
    int32_t iBwAcc;
    int32_t iLossAcc;
    int32_t iCtrlCnt;
    int32_t iLogCnt;
    int32_t iAccSteps;
    int32_t iRedScore;
    int32_t iTargetRed;
    int32_t iCurRed;
    uint8_t ucFloorFlag;
    int32_t iCurDelay;
    int32_t iDelayMean;
    uint8_t ucDelaySampled;
    int32_t iHopeBW;
    uint8_t ucDelayDriven;
    int32_t iDelayCnt;
    uint8_t ucBlockFlag;
    int32_t iBlockCnt;
    uint32_t ulBlockTime;
    // A clock reading of 0 is a possible time, so a flag has to say whether one is held. Likewise
    // all 65536 values of usCheckpoint are valid sequence numbers.
    uint8_t ucBlockTimeSet;
    int32_t iBlockPenalty;
    uint16_t usLastAppSeq;
    uint16_t usCheckpoint;
    uint8_t ucCheckpointSet;
    // int8_t rather than char, because plain char is unsigned on some platforms and would lose the
    // sign.
    int8_t cLastOut;
    int8_t cStepAcc;
    uint8_t ucPeerVersion;
    int32_t iMinWinAvg;
    ZNA_ZIDIRI_RED_STATE_STRU stRedState;
    // One pointer serves both hooks. A void* can't be deleted through its real type here, so the
    // object behind it stays the caller's and must outlive the registration.
    void* pUser;
    int32_t iPrevWinAvg;
    int32_t iSetCodecLogCnt;
    int32_t iAssignedBW;
};

uint32_t ZNA_ZidIRI_NetCtrl_Init(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZidIRI_NetCtrl_Delete(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZidIRI_NetCtrl_RegisterCallback(ZNA_ZIDIRI_NETCTRL_STRU* nc, ZNA_ZIDIRI_CODEC_HOOK setCodec,
                                             ZNA_ZIDIRI_CODEC_HOOK getCodec, void* user);
uint32_t ZNA_ZidIRI_NetCtrl_GetCodecInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* out);
// hookResult has the type of the hook's return value, which keeps the codec's answer apart from
// the status returned here.
uint32_t ZNA_ZidIRI_NetCtrl_SetCodecInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, const _ZNA_ZIDIRI_CODEC_PARAMS_STRU* codec,
                                         int32_t* hookResult);
uint32_t ZNA_ZidIRI_NetCtrl_SetParams(ZNA_ZIDIRI_NETCTRL_STRU* nc, const ZidIRIParam* params);
uint32_t ZNA_ZidIRI_NetCtrl_GetParams(ZNA_ZIDIRI_NETCTRL_STRU* nc, ZidIRIParam* out);
// value and appSeq have the types of the rate and rateSeq written by ZNA_ZidIRI_NMI_SendPut, where
// a rate of 0 stands for no measurement.
uint32_t ZNA_ZidIRI_NetCtrl_SetSendInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint32_t value, uint16_t appSeq);
uint32_t ZNA_ZidIRI_NetCtrl_GetRedInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t* depth, int32_t* flag);
uint32_t ZNA_ZidIRI_NetCtrl_SetRemoteZidIRI(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint8_t version);
// The report holds only pairs per class, so the overall loss rate has to come beside it.
uint32_t ZNA_ZidIRI_NetCtrl_PutNetModelInfo(ZNA_ZIDIRI_NETCTRL_STRU* nc, const ZNA_ZIDIRI_NET_REPORT_STRU* report,
                                            int32_t lossRate);
uint32_t ZNA_ZidIRI_NetCtrl_Apply(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint8_t peerVersion, uint16_t appSeq,
                                  uint16_t lastSentSeq);
// The four modes take nothing but nc, so their input must be in it before the call, and what they
// decide beyond the status stays there.
uint32_t ZNA_ZidIRI_NetCtrl_HIGHMode(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZidIRI_NetCtrl_MIDMode(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZidIRI_NetCtrl_MIDMode2(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZidIRI_NetCtrl_LOWMode(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZIDIRI_CODEC_Control(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t kind,
                                  const ZNA_ZIDIRI_CODEC_DECISION_STRU* decision);
uint32_t ZNA_ZidIRICrl_SetNetDelay(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t delay, uint8_t peerVersion);
uint32_t ZNA_ZidIRICrl_TimeDelay_Process(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t meanBefore);
uint32_t ZNA_ZidIRI_NetCtrl_BlockProc(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t blockTime, uint32_t arrival);

// The decision leaves through out as an int8_t, the type that
// ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed takes as ctrl.
uint32_t ZNA_NetAT_NetCtrl_BandWidthCtrl(ZNA_ZIDIRI_NETCTRL_STRU* nc, uint16_t lastSentSeq, int8_t* out);
uint32_t ZNA_ZidIRI_ZidIRI_NetCtrl_SetCodecAndRed(ZNA_ZIDIRI_NETCTRL_STRU* nc, int8_t ctrl);
uint32_t ZNA_ZIDIRI_Redundancy_Control(ZNA_ZIDIRI_NETCTRL_STRU* nc);
uint32_t ZNA_ZidIRI_NetCtrl_UpdateRedState(ZNA_ZIDIRI_NETCTRL_STRU* nc, const ZNA_ZIDIRI_NET_REPORT_STRU* report,
                                           int32_t lossRate, int32_t depth);
uint32_t ZNA_ZidIRI_NetCtrl_GetRedState(ZNA_ZIDIRI_NETCTRL_STRU* nc, ZNA_ZIDIRI_RED_STATE_STRU* out);

// These two return their result directly, so they have no separate status for a null table or a
// rate that isn't in it.
int32_t GetMatchBitRate(int32_t target, const int32_t* table);
int32_t GetBitRateIndex(int32_t rate, const int32_t* table);
uint32_t ZNA_ZidIRI_NetCtrl_Assign_BandWidth(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t unused, const int32_t* table,
                                             int32_t* r1, int32_t* r2, int32_t* r3);
uint32_t ZNA_ZIDIRI_3GRedundancy_Control(ZNA_ZIDIRI_NETCTRL_STRU* nc, int32_t quality);
uint32_t ZNA_ZidIRI_NetCtrl_GetNetQulity(int32_t value, int32_t* out);

// The rate table of a sample rate, or null.
const int32_t* ZNA_ZidIRI_NetCtrl_RateTable(uint32_t sampleRate);

#endif
