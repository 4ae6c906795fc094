#include "zidiri/ZNA_ZidIRI_Base.h"

#include <endian.h>

#include <cstring>

#include "osbase/ZNA_String.h"
#include "zidiri/ZNA_ZidIRI_String.h"

int32_t ZNA_ZidIRI_Base_SystemTimeDif(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

int32_t ZNA_ZidIRI_Base_SeqNumberDif(int32_t a, int32_t b)
{
    int32_t d = a - b;
    if (d > 32768) {
        d -= 65536;
    } else if (d < -32767) {
        d += 65536;
    }
    return d;
}

int32_t ZNA_ZidIRI_Base_SeqNumberCMP(int32_t a, int32_t b)
{
    const int32_t d = a - b;
    return ((d >= 1 && d <= 32768) || d < -32768) ? 1 : 0;
}

uint32_t ZNA_ZidIRI_ParseRtpForRED(ZNA_ZIDIRI_RTP_INFO_STRU* info)
{
    if (info == nullptr || info->pucPacket == nullptr) {
        return 1;
    }
    const uint32_t len = info->ulPacketLen;
    if (len < 12 || len > ZIDIRI_PACKET_MAX) {
        ZIDIRI_LOG(1, " packet len %u ", len);
        return 1;
    }
    uint8_t* p = info->pucPacket;
    const uint32_t first = ZidGet32(p);
    if ((p[0] >> 6) != 2) {
        ZIDIRI_LOG(1, " uiTempData %x ", first);
        return 1;
    }
    info->ucVersion = 2;
    info->ucPadding = (p[0] >> 5) & 1;
    info->ucExtension = (p[0] >> 4) & 1;
    info->ucCsrcCount = p[0] & 0x0F;
    info->ucMarker = p[1] >> 7;
    info->ucPayloadType = p[1] & 0x7F;
    info->usSeq = ZidGet16(p + 2);
    info->ulTimestamp = ZidGet32(p + 4);
    info->ulSSRC = ZidGet32(p + 8);
    uint32_t hl = 12u + 4u * info->ucCsrcCount;
    if (hl > len) {
        return 1;
    }
    for (uint32_t i = 0; i < info->ucCsrcCount; ++i) {
        info->aulCSRC[i] = ZidGet32(p + 12 + 4 * i);
    }
    info->usExtProfile = 0;
    info->usExtLen = 0;
    info->pucExtData = nullptr;
    if (info->ucExtension != 0) {
        if (hl + 4 > len) {
            return 1;
        }
        info->usExtProfile = ZidGet16(p + hl);
        info->usExtLen = ZidGet16(p + hl + 2);
        info->pucExtData = p + hl + 4;
        hl += 4u + 4u * info->usExtLen;
        if (hl > len) {
            return 1;
        }
    }
    info->pucPayload = p + hl;
    info->ulPayloadLen = len - hl;
    return 0;
}
