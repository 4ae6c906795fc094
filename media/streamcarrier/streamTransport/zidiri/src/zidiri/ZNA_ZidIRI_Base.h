// The engine context and its functions, the APP report format and the
// sequence and time helpers.
#ifndef ZNA_ZIDIRI_BASE_H
#define ZNA_ZIDIRI_BASE_H

#include <cstdint>

#include "ZidIRIDefine.h"
#include "zidiri/ZNA_ZidIRI_Common.h"
#include "zidiri/ZNA_ZidIRI_DelayAdapt.h"
#include "zidiri/ZNA_ZidIRI_NetControl.h"
#include "zidiri/ZNA_ZidIRI_NetModelIdentify.h"
#include "zidiri/ZNA_ZidIRI_RED_Linear.h"

// Size of the block a caller provides for the context. The parts may grow only until the assertion
// below the struct fails; then this number has to grow with them.
#define ZIDIRI_CTX_MEMORY 322696
// Travels in an 8-bit field of the closing report word, so values above 255 would be cut.
#define ZIDIRI_REPORT_CONSTANT 20
// Bounds aucData when packing and when parsing, so both directions follow a change here.
#define ZIDIRI_APP_DATA_MAX 1000
// The RTCP packet type for application-defined packets.
#define ZIDIRI_APP_PT 204

// APP payload words, each in the sender's host order (little-endian).
// Top two bits: 00 loss class, 01 second table, 10 sequence (last), 11 ignored.
typedef uint32_t ZNA_ZIDIRI_APP_WORD;
// Needs an unsigned 32-bit word: the shift then yields 0 to 3, while a negative signed value would
// not.
#define ZIDIRI_APP_KIND(w) ((w) >> 30)

// Host-side form of a report, used for building and for parsing. On the wire it takes 12 +
// ulLength bytes.
struct ZNA_ZIDIRI_APP_REPORT_STRU {
    // Only the low 5 bits fit the header, so versions end at 31.
    uint8_t ucSubtype;
    // Four raw bytes without a terminator; compare them with memcmp, not as a string.
    uint8_t aucName[4];
    uint32_t ulLength;  // payload bytes
    uint8_t aucData[ZIDIRI_APP_DATA_MAX];
};

struct ZNA_ZIDIRI_INIT_STRU {
    // Required: initialization fails without it, and the parts are given the same function.
    ZNA_ZIDIRI_CLOCK_FUNC pfnClock;
    void* pCtx;
};

// State of one engine instance, shared by the send, receive and report paths. Init clears it with
// memset, so members must be plain data for which all zero bits are a valid start.
struct ZNA_ZIDIRI_CTX_STRU {
    ZNA_ZIDIRI_NMI_STRU stNmi;
    ZNA_ZIDIRI_RED_STRU stRed;
    ZNA_ZIDIRI_NETCTRL_STRU stNetCtrl;
    uint32_t ulReportConstant;
    uint32_t ulBlockProcTime;
    // Nonzero lets net control choose the redundancy depth and feeds RTP packets to the network
    // model.
    uint32_t ulAdaptive;
    // Gates outgoing APP reports only; incoming reports are processed regardless.
    uint32_t ulAppSwitch;
    uint32_t ulLastSentTs;
    ZNA_ZIDIRI_CLOCK_FUNC pfnClock;
    // Changes only when a packet was packed successfully, unlike ulLastSentTs, which is stored
    // before packing.
    uint16_t usLastSentSeq;
    // 0 until the peer's first valid report, then 26 to 31; it decides the report layout and the
    // delay extension handling.
    uint8_t ucPeerVersion;
    uint8_t ucInit;
};
// One cleared heap block; what the parts leave of it is reserve.
static_assert(sizeof(ZNA_ZIDIRI_CTX_STRU) <= ZIDIRI_CTX_MEMORY, "engine context fits its block");

uint32_t ZNA_ZidIRI_GetMemorySize();
uint32_t ZNA_ZidIRI_Init(ZNA_ZIDIRI_CTX_STRU* ctx, const ZNA_ZIDIRI_INIT_STRU* init);
uint32_t ZNA_ZidIRI_Delete(ZNA_ZIDIRI_CTX_STRU* ctx);
uint32_t ZNA_ZidIRI_RegisterCallback(ZNA_ZIDIRI_CTX_STRU* ctx, ZNA_ZIDIRI_CODEC_HOOK setCodec,
                                     ZNA_ZIDIRI_CODEC_HOOK getCodec, void* user);
// Overwrites the switches made by ZNA_ZidIRI_SetDownParams, and the reverse, since both write the
// same two flags.
uint32_t ZNA_ZidIRI_SetParams(ZNA_ZIDIRI_CTX_STRU* ctx, const ZidIRIParam* params);
uint32_t ZNA_ZidIRI_SetDownParams(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t autoEnable);
uint32_t ZNA_ZidIRI_GetParams(ZNA_ZIDIRI_CTX_STRU* ctx, ZidIRIParam* out);
uint32_t ZNA_ZidIRI_SetREDPt(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t pt);
uint32_t ZNA_ZidIRI_SetREDMode(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t mode);
uint32_t ZNA_ZidIRI_GetRedPt(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* pt);
uint32_t ZNA_ZidIRI_GetRedParams(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t* maxDepth, int32_t* depth);
uint32_t ZNA_ZidIRI_GetRecvRedParams(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t* depth);
uint32_t ZNA_ZidIRI_SetNetDelay(ZNA_ZIDIRI_CTX_STRU* ctx, int32_t delay);
uint32_t ZNA_ZidIRI_InitDAPool(ZNA_ZIDIRI_CTX_STRU* ctx);
uint32_t ZNA_ZidIRI_SetPackekDelay(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t ms);
uint32_t ZNA_ZidIRI_GetRecvBufStats(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t* maxLen, uint32_t* curLen);
uint32_t ZNA_ZidIRI_SetDecFrequency(ZNA_ZIDIRI_CTX_STRU* ctx, uint32_t hz);
uint32_t ZNA_ZidIRI_GetRedState(ZNA_ZIDIRI_CTX_STRU* ctx, ZNA_ZIDIRI_RED_STATE_STRU* out);
uint32_t ZNA_ZidIRI_GetCtrlInfo(ZNA_ZIDIRI_CTX_STRU* ctx);

// packet has room for ZIDIRI_PACKET_MAX bytes; length in/out.
uint32_t ZNA_ZidIRI_Send_PackRTP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length,
                                 const ZNA_ZIDIRI_EXT_INFO* extInfo);
uint32_t ZNA_ZidIRI_Send_GetRTCP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length, uint32_t ssrc,
                                 uint32_t* flag);
// Call it through ZNA_ZidIRI_Send_GetRTCP, which checks the arguments and the report switch.
uint32_t ZNA_ZidIRI_GetRTCPofAPPForSend(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length, uint32_t ssrc,
                                        uint32_t* flag);
uint32_t ZNA_ZidIRI_Recv_PutRTP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t length, uint32_t arrival);
uint32_t ZNA_ZidIRI_Recv_GetRTP(ZNA_ZIDIRI_CTX_STRU* ctx, uint8_t* packet, uint32_t* length, uint32_t* got);
uint32_t ZNA_ZidIRI_Recv_PutRTCP(ZNA_ZIDIRI_CTX_STRU* ctx, const uint8_t* packet, uint32_t length, uint32_t* isApp);

// out holds ZIDIRI_PACKET_MAX bytes.
uint32_t ZNA_ZidIRI_Base_PackAPP(uint8_t* out, uint32_t* outLen, const ZNA_ZIDIRI_APP_REPORT_STRU* report,
                                 uint32_t ssrc);
// The sender's SSRC is skipped and not returned in report.
uint32_t ZNA_ZidIRI_BASE_ParseAPP(const uint8_t* packet, int32_t length, ZNA_ZIDIRI_APP_REPORT_STRU* report);

#endif
