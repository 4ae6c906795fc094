// The engine's RTP session: sources, sequence tracking, RTCP timing and the
// RTP and RTCP packets it writes and reads.
#ifndef ZNA_RTP_H
#define ZNA_RTP_H

#include <cstdint>

#include "ZidIRIDefine.h"
#include "osbase/ZNA_Socket_linux.h"
#include "packet/ZNA_Packet.h"
#include "zidiri/ZNA_NetStat.h"

#define ZNA_RTP_HASH_SIZE 11
// An SDES item states its text length in one byte, so the longest text, 255 characters, plus a
// closing zero fills this size exactly.
#define ZNA_RTP_SDES_TEXT 256
// RTCP packets are measured in 32-bit words, and 1000 bytes make exactly 250 of them, so a full
// APP body needs no padding.
#define ZNA_RTP_APP_DATA_MAX 1000
#define ZNA_RTP_SEI_MAX 501
// This lies beyond what a 16-bit sequence number can give, even with one added (65535 + 1 =
// 65536), so a comparison with a real packet's number cannot match. It is also why ulBadSeq is 32
// bits wide.
#define ZNA_RTP_BAD_SEQ_NONE 65537u

// Session results.
#define ZNA_RTP_OK 0
#define ZNA_RTP_NOTHING 1  // RTCP: nothing built, or a refused RTCP packet
#define ZNA_RTP_NULL 2
#define ZNA_RTP_NOMEM 3
// Refusals have different codes for the two packet kinds, 4 here and 1 for RTCP, so a caller that
// handles both must test for each.
#define ZNA_RTP_REFUSED 4  // a refused RTP packet
#define ZNA_RTP_APP_BUILT 8

// The values are the item type bytes of the RTCP standard, so neither their order nor their
// numbers may change. Types 1 to 8 also select a text row at type - 1: TOOL is 6 and belongs in
// row 5 of aszSdes.
enum ZNA_RTP_SDES_TYPE {
    ZNA_SDES_END = 0,
    ZNA_SDES_CNAME = 1,
    ZNA_SDES_NAME,
    ZNA_SDES_EMAIL,
    ZNA_SDES_PHONE,
    ZNA_SDES_LOC,
    ZNA_SDES_TOOL,
    ZNA_SDES_NOTE,
    ZNA_SDES_PRIV
};

// The same record type serves remote sources and the session's own pstLocal, so a field such as
// the SR sender info describes something received in one case and something sent in the other.
struct ZNA_RTP_SOURCE_STRU {
    // Records are linked both ways, so taking one out must repair both neighbours, and the list's
    // head if it stood first.
    ZNA_RTP_SOURCE_STRU* pPrev;
    ZNA_RTP_SOURCE_STRU* pNext;
    char aszSdes[8][ZNA_RTP_SDES_TEXT];  // CNAME .. PRIV
    // sender info of the last SR (local record: of the last SR sent)
    uint32_t ulSrNtpSec;
    // The fraction counts units of 1/2^32 second, so 0x80000000 is half a second.
    uint32_t ulSrNtpFrac;
    uint32_t ulSrRtpTs;
    uint32_t ulSrPktCount;
    uint32_t ulSrOctetCount;
    // report figures
    uint32_t ulRptExtHighestSeq;
    // RTCP expresses the fraction lost in 256ths: 64 means a quarter of the packets expected in
    // the interval.
    uint32_t ulRptFraction;
    uint32_t ulRptMaxFraction;
    // The report block on the wire has only 24 signed bits for this count, so the 32-bit value
    // cannot be copied there as it is.
    uint32_t ulRptCumLost;
    uint32_t ulRptJitter;
    // LSR is the middle 32 bits of an SR's NTP time and DLSR the wait since that SR, both in
    // 1/65536 second. Round-trip time is arrival minus LSR minus DLSR: 0x00050000 - 0x00020000 -
    // 0x00028000 = 0x00008000, or half a second.
    uint32_t ulRptLSR;
    uint32_t ulRptDLSR;
    uint32_t ulRptNetDelay;
    uint32_t ulMaxFractionClearTime;
    uint8_t ucSender;
    uint8_t ucLeaving;
    // sequence state
    uint16_t usBaseSeq;
    uint32_t ulBaseTs;
    uint32_t ulBadSeq;
    // A 16-bit maximum starts again after 65535, so wraps have to be counted beside it. RTCP
    // reports the two joined as one 32-bit number: sequence 5 after one wrap is 65536 + 5 = 65541.
    uint16_t usMaxSeq;
    uint32_t ulTsOrigin;
    uint32_t ulSSRC;
    uint32_t ulLastTsOffset;
    // loss figures
    uint8_t ucIntervalFraction;
    uint8_t ucIntervalLossPct;
    uint8_t ucCumLossPct;
    uint8_t ucMaxIntervalLossPct;
    // arrival figures
    uint32_t ulMaxGapInterval;
    uint32_t ulMaxGapTotal;
    float fJitter;
    float fWindowMaxJitter;
    uint32_t ulWindowStart;
    // network delay figures
    uint32_t ulDelayLast;
    uint32_t ulDelayMin;
    uint32_t ulDelayMax;
    uint32_t ulDelayAvg;
    uint32_t ulDelayCount;
    // counters
    uint32_t ulPackets;
    uint32_t ulBytes;
    uint32_t ulPacketsPrior;
    uint32_t ulBytesPrior;
    uint32_t ulExpectedPrior;
    uint8_t ucFirstSend;
    uint8_t ucFirstRecv;
    uint32_t ulLastRtpSendTime;
    uint32_t ulCycles;
    uint32_t ulDetInterval;
    uint32_t ulLastSrRecvTime;
    uint32_t ulTp;
    uint32_t ulTn;
    uint32_t ulLastHeard;
    uint8_t ucHasSentRtp;
    uint8_t ucHasSentReport;
    uint32_t ulJitterTs;
    uint32_t ulJitterArrival;
    uint32_t ulFirstTime;
    uint8_t ucDelayMeasured;
};

// The subtype shares a header byte with the version and padding bits, which leaves it 5 bits, 0 to
// 31. The name is four characters with no closing zero, so it must not be handled as a C string.
struct ZNA_RTCP_APP_DATA_STRU {
    uint8_t ucSubtype;
    uint8_t aucName[4];
    uint32_t ulLength;  // bytes
    const uint8_t* pucData;
};

typedef void (*ZNA_RtcpAppCallback)(const ZNA_RTCP_APP_DATA_STRU* app, void* user);
typedef int32_t (*ZNA_RtpSeiRecvCallback)(const uint8_t* data, uint32_t length, uint32_t ssrc, uint32_t timestamp);

struct ZNA_RTP_SESSION_STRU {
    ZNA_RTP_SOURCE_STRU* apstTable[ZNA_RTP_HASH_SIZE];
    ZNA_RTP_SOURCE_STRU* pstLocal;
    uint16_t usLastRecvSeq;
    uint32_t ulLastRecvTs;
    uint32_t ulRecvPackets;
    uint32_t ulRecvBytes;
    int32_t lPrevMembers;
    int32_t lMembers;
    int32_t lSenders;
    int32_t lLeaving;
    uint32_t* pulCsrcList;
    // An RTP header counts its CSRC entries in 4 bits, so one packet can list at most 15.
    uint32_t ulCsrcCount;
    uint32_t ulLastUpdate;
    uint8_t ucRtcpOn;
    uint8_t ucExtOn;
    uint8_t ucFirstAppSent;
    ZidIRI_OS_CriticalSection* pLock;
    ZNA_RtcpAppCallback pfnAppCallback;
    void* pAppUser;
    uint8_t aucAppData[ZNA_RTP_APP_DATA_MAX];
    uint8_t ucAppSubtype;
    uint8_t aucAppName[4];
    uint8_t* pucAppData;
    uint32_t ulAppLen;
    uint8_t ucAppPending;
    uint8_t ucActive;
    // Clock rates in timestamp units per second, kept apart for the two directions. At 8000, 20 ms
    // of media spans 160 units.
    uint32_t ulRecvFreq;
    uint32_t ulSendFreq;
    uint32_t ulReportCount;
    uint32_t ulLastSentTs;
    uint32_t ulStreamSSRC;
    uint8_t ucStreamKnown;
    ZNA_RTCP_SR_STRU stLastSR;
    void* pEngine;
    uint32_t ulSrMatched;
    ZNA_NETSTAT_STRU stNetStat;   // used until the owner links its own
    // While this points at stNetStat inside the same session, a byte copy of the session would
    // leave the copy pointing into the original.
    ZNA_NETSTAT_STRU* pstNetStat;
};

// Channel and participant info record.
#define ZNA_RTCP_INFO_SSRC 0x1u
#define ZNA_RTCP_INFO_TIMESTAMP 0x2u
// The text flags follow the SDES types: type t has the bit 0x10 << (t - 1), so NOTE, type 7, gives
// 0x400. PRIV has neither a flag nor a row in aszText.
#define ZNA_RTCP_INFO_CNAME 0x10u
#define ZNA_RTCP_INFO_NAME 0x20u
#define ZNA_RTCP_INFO_EMAIL 0x40u
#define ZNA_RTCP_INFO_PHONE 0x80u
#define ZNA_RTCP_INFO_LOC 0x100u
#define ZNA_RTCP_INFO_TOOL 0x200u
#define ZNA_RTCP_INFO_NOTE 0x400u

struct ZNA_RTCP_CHANNEL_INFO_STRU {
    uint32_t ulFlags;
    uint32_t ulSSRC;
    uint32_t ulTimestamp;
    char aszText[7][ZNA_RTP_SDES_TEXT];  // CNAME .. NOTE
};

// The optional frame descriptor of element 18: type 1, 2 or 3 and three 4-bit values.
struct ZNA_RTP_FRAME_DESC_STRU {
    uint8_t ucType;
    // Each value has a byte here but 4 bits in the packet, so its range is 0 to 15.
    uint8_t ucValue1;
    uint8_t ucValue2;
    uint8_t ucValue3;
};

// These three belong to the process and not to a session, so a change to one is seen by every
// session.
extern int32_t s_rtcpRandom;
extern uint8_t g_isStreamSync;
extern ZNA_RtpSeiRecvCallback g_pSeiRecvCallback;

// The engine's hooks for its APP report (the engine provides them).
uint32_t ZNA_AdaptZidIRI_GetRTCPofAPP(void* handle, _ZNA_RTPPACKET_STRU* packet, uint32_t ssrc, uint32_t* flagOut);
uint32_t ZNA_AdaptZidIRI_PutRtcpForIdentify(void* handle, const uint8_t* packet, uint32_t length,
                                            uint32_t* isAppOut);

uint32_t ZNA_RtpRtcp_CreateSession(ZNA_RTP_SESSION_STRU** out, uint32_t localSSRC);
uint32_t ZNA_RtpRtcp_DeleteSession(ZNA_RTP_SESSION_STRU* session);
uint32_t ZNA_RtpRtcp_RtpSendBye(ZNA_RTP_SESSION_STRU* session);
void ZNA_RtpRtcp_SetEngine(ZNA_RTP_SESSION_STRU* session, void* engine);
void ZNA_RtpRtcp_SetNetStat(ZNA_RTP_SESSION_STRU* session, ZNA_NETSTAT_STRU* stats);
ZNA_RTP_SOURCE_STRU* CreateSource(ZNA_RTP_SESSION_STRU* session, uint32_t ssrc, uint32_t now);
ZNA_RTP_SOURCE_STRU* LookupSource(ZNA_RTP_SESSION_STRU* session, uint32_t ssrc);
void DeleteSource(ZNA_RTP_SESSION_STRU* session, uint32_t ssrc, uint32_t now);
void InitializeSource(ZNA_RTP_SOURCE_STRU* source, uint16_t seq, uint32_t timestamp);
// The array's capacity is not passed in, so the caller must size it. The 5-bit count of an SR or
// RR allows at most 31 blocks.
uint32_t BuildReportBlocks(ZNA_RTP_SESSION_STRU* session, ZNA_RTCP_REPORT_BLOCK_STRU* blocks, uint32_t now);

// No size is given for out, so the caller must provide room for the header, the extension and the
// payload together.
uint32_t ZNA_RtpRtcp_PackRtpPacket(ZNA_RTP_SESSION_STRU* session, uint8_t* out, _ZNA_RTPPACKET_STRU* packet,
                                   const ZNA_RTP_FRAME_DESC_STRU* desc, uint16_t valueA, uint16_t valueB);
uint32_t ZNA_RtpRtcp_ParseRtpPacket(ZNA_RTP_SESSION_STRU* session, const _ZNA_RTPPACKET_STRU* packet,
                                    ZNA_RTP_INFO_STRU* info);
uint32_t ZNA_Rtp_ExtensionHeaderParse(const uint8_t* area, uint32_t length, ZNA_RTP_INFO_STRU* info);
uint32_t ZNA_RtpRtcp_PackRtcpPacket(ZNA_RTP_SESSION_STRU* session, _ZNA_RTPPACKET_STRU* packet, uint32_t now);
// A compound RTCP packet has to begin with an SR or RR, so the APP part cannot simply be sent by
// itself.
uint32_t ZNA_RtpRtcp_PackCompoundAppPacket(ZNA_RTP_SESSION_STRU* session, _ZNA_RTPPACKET_STRU* out,
                                           const _ZNA_RTPPACKET_STRU* app);
uint32_t ZNA_RtpRtcp_ParseRtcpPacket(ZNA_RTP_SESSION_STRU* session, const _ZNA_RTPPACKET_STRU* packet,
                                     ZNA_RTCP_PARSE_STRU* parse);

// The five values share one 32-bit header word: 2 bits of version, 1 of padding, 5 of count, 8 of
// type and 16 of length. Version 2, no padding, count 1, type 200 and length 12 give 0x81C8000C.
struct ZNA_RTCP_HEADER_FIELDS_STRU {
    uint32_t ulVersion;
    uint32_t ulPadding;
    // The meaning depends on the packet type: report blocks in SR and RR, chunks in SDES, the
    // subtype in APP.
    uint32_t ulCount;
    uint32_t ulPacketType;
    // Counted in 32-bit words less one: an SR with one report block is 52 bytes, 13 words, so its
    // length is 12.
    uint32_t ulLength;
};
void ZNA_RtpRtcp_PackRtcpHeader(const ZNA_RTCP_HEADER_FIELDS_STRU* fields, uint32_t* word);
// The pieces of a compound RTCP packet, each written at out with room for size bytes; result: bytes written, 0 when it does not fit.
uint32_t PackSDESPacket(ZNA_RTP_SESSION_STRU* session, uint8_t* out, uint32_t size);
// A chunk starts with its SSRC and must end on a 32-bit boundary, filled up with zero bytes of
// which the first is the END item.
uint32_t BuildSDESChunck(ZNA_RTP_SOURCE_STRU* source, uint32_t ssrc, uint8_t* out, uint32_t size);
// On the wire an item is a type byte, a length byte and the text without a closing zero, so "abc"
// takes 5 bytes.
uint32_t BuildSDESItem(uint8_t type, const char* text, uint8_t* out, uint32_t size);
uint32_t BuildSDESCnameChunk(ZNA_RTP_SOURCE_STRU* source, uint32_t ssrc, uint8_t* out, uint32_t size);
uint32_t PackAPPPacket(ZNA_RTP_SESSION_STRU* session, uint8_t* out, uint32_t size);
uint32_t PackBYEPacket(ZNA_RTP_SESSION_STRU* session, uint8_t* out, uint32_t size);

uint32_t ZNA_RtpRtcp_RTCPCtrl(ZNA_RTP_SESSION_STRU* session, _ZNA_RTPPACKET_STRU* packet);
uint32_t ZNA_RtpRtcp_RTCPUpdate(ZNA_RTP_SESSION_STRU* session, uint32_t now);
uint32_t ZNA_RtpRtcp_EstimateRTCPInterval(ZNA_RTP_SESSION_STRU* session);
uint32_t ZNA_RtpRtcp_EnableRTCP(ZNA_RTP_SESSION_STRU* session, uint8_t on);
uint32_t ZNA_RtpRtcp_GetRTCPStatus(ZNA_RTP_SESSION_STRU* session, uint8_t* on);
uint32_t ZNA_RtpRtcp_EnableExtension(ZNA_RTP_SESSION_STRU* session, uint8_t on);
uint32_t ZNA_RtpRtcp_SendAPPData(ZNA_RTP_SESSION_STRU* session, const ZNA_RTCP_APP_DATA_STRU* app);
uint32_t ZNA_RtpRtcp_RegAPPDataCallBack(ZNA_RTP_SESSION_STRU* session, ZNA_RtcpAppCallback callback, void* user);
uint32_t ZNA_RtpRtcp_SetFrequency(ZNA_RTP_SESSION_STRU* session, uint32_t hz);
uint32_t ZNA_RtpRtcp_SetSendFrequency(ZNA_RTP_SESSION_STRU* session, uint32_t hz);
uint32_t ZNA_RtpRtcp_GetRemoteRTCPSRInfo(ZNA_RTP_SESSION_STRU* session, ZNA_RTCP_SR_STRU* out);
uint32_t ZNA_RtcpGetChannelInfo(ZNA_RTP_SESSION_STRU* session, ZNA_RTCP_CHANNEL_INFO_STRU* info);
uint32_t ZNA_RtcpSetChannelInfo(ZNA_RTP_SESSION_STRU* session, const ZNA_RTCP_CHANNEL_INFO_STRU* info);
uint32_t ZNA_RtcpGetChannelSourceInfo(const ZNA_RTP_SOURCE_STRU* source, ZNA_RTCP_CHANNEL_INFO_STRU* info);
uint32_t ZNA_RtcpSetChannelSourceInfo(ZNA_RTP_SOURCE_STRU* source, const ZNA_RTCP_CHANNEL_INFO_STRU* info);
uint32_t ZNA_RtcpGetParticipantInfo(ZNA_RTP_SESSION_STRU* session, ZNA_RTCP_CHANNEL_INFO_STRU* info);
uint32_t ZNA_RtcpGetParticipantReports(ZNA_RTP_SESSION_STRU* session, ZNA_RTCP_LOCAL_REPORT_STRU* local,
                                       ZNA_RTCP_REMOTE_SR_STRU* remoteSR, ZNA_RTCP_REMOTE_REPORT_STRU* remote);
// Last round-trip time (ms) measured against the stream's peer; 0 before any.
uint32_t ZNA_RtpRtcp_GetRtt(ZNA_RTP_SESSION_STRU* session, uint32_t* ms);
uint32_t ZNA_RtcpGetChannelReports(ZNA_RTP_SESSION_STRU* session, ZNA_RTCP_REMOTE_SR_STRU* out);
uint32_t ZNA_RtpRtcpGetStats(ZNA_RTP_SESSION_STRU* session, _ZNA_ZIDIRI_STATISTICS_STRU* out);
uint32_t ZNA_RtpRtcp_ResetRecvStatistics(ZNA_RTP_SESSION_STRU* session);
uint32_t ZNA_RtpRtcp_ResetSendStatistics(ZNA_RTP_SESSION_STRU* session, uint32_t timestampStep);
// The sequence number of the first RTP packet instead of the random one;
// before the first send (a start keeps it).
uint32_t ZNA_RtpRtcp_SetFirstSequence(ZNA_RTP_SESSION_STRU* session, uint16_t seq);
uint32_t ZNA_RtpRegSeiCallBack(void* ignored, ZNA_RtpSeiRecvCallback callback);
uint32_t ZNA_RtpUnRegSeiRecvProc();
uint32_t ZNA_RtpUnRegSeiSendProc();
int32_t ZNA_Rtp_ExtensionSeiRecv(const uint8_t* data, uint32_t length, uint32_t ssrc, uint32_t timestamp);
void ZNA_RtpSetStreamSync(uint8_t on);
uint8_t ZNA_RtpIsStreamSync();

#endif
