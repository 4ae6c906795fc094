/* The RTCP functions' header compiled as plain C, with the record layouts a
 * C caller relies on. */
#include <stddef.h>

#include "common/rtp/CVZnaMulti.h"

_Static_assert(sizeof(RTCP_TMMBR_INFO) == 8, "entry layout");
_Static_assert(offsetof(RTCP_BLOCK, data) == 14, "unit layout");
_Static_assert(offsetof(RtcpPacket, data) == 6, "packet layout");
_Static_assert(offsetof(RtcpFbTmmbrInfo, tmmbr) == 4, "request record layout");

size_t ZnaCHeaderWorkingAreaSize(void)
{
    return sizeof(RtcpBlockData);
}

int ZnaCHeaderCompose(uint8_t* buf, uint32_t* len)
{
    RTCP_TMMBR_INFO entry = {0x1234u, 1000u};
    return ZNA_ComposeTMMBRStream(0x99u, &entry, 1u, buf, len);
}
