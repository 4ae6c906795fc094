// Result codes, the per-packet parse record and the sequence and time helpers
// shared by the engine's modules.
#ifndef ZNA_ZIDIRI_COMMON_H
#define ZNA_ZIDIRI_COMMON_H

#include <cstdint>

#include "packet/ZNA_Packet.h"

#define ZIDIRI_OK 0
#define ZIDIRI_ERR_APP 1       // APP format error (RED/identification: generic failure)
#define ZIDIRI_ERR_RTP 2       // RTP parse failure, malformed RED payload
#define ZIDIRI_ERR_WINDOW 3    // identification window full
#define ZIDIRI_ERR_RANGE 4     // value out of range
#define ZIDIRI_ERR_NULL 5      // null argument
#define ZIDIRI_ERR_NOINFO 6    // no send information / codec not adapted
#define ZIDIRI_ERR_NOAPP 7     // no APP report available
#define ZIDIRI_ERR_NOTINIT 8   // not initialised
#define ZIDIRI_ERR_SETCODEC 9  // codec change refused
#define ZIDIRI_ERR_GETCODEC 10 // codec unreadable
#define ZIDIRI_LIMIT 31        // the codec reached its most robust setting

#define ZIDIRI_PACKET_MAX 2000

typedef uint32_t (*ZNA_ZIDIRI_CLOCK_FUNC)();

// Parse record of one RTP packet (cleared before use).
struct ZNA_ZIDIRI_RTP_INFO_STRU {
    uint8_t* pucPacket;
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
    uint32_t ulSSRC;
    uint32_t aulCSRC[ZNA_RTP_MAX_CSRC];
    uint16_t usExtProfile;
    uint16_t usExtLen;  // 32-bit words
    uint8_t* pucExtData;
    uint32_t ulRecvTime;
    ZNA_ZIDIRI_EXT_INFO stExtInfo;
};

int32_t ZNA_ZidIRI_Base_SystemTimeDif(uint32_t a, uint32_t b);
// Signed distance from b to a of two 16-bit sequence numbers, -32767..32768.
int32_t ZNA_ZidIRI_Base_SeqNumberDif(int32_t a, int32_t b);
// 1 when a comes after b.
int32_t ZNA_ZidIRI_Base_SeqNumberCMP(int32_t a, int32_t b);

// Parses the header of info->pucPacket / ulPacketLen into info; 0 or 1.
uint32_t ZNA_ZidIRI_ParseRtpForRED(ZNA_ZIDIRI_RTP_INFO_STRU* info);

inline uint16_t ZidGet16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t ZidGet32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void ZidPut16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void ZidPut32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

#endif
