// Stand-in answers of the adaptive engine's two RTCP hooks for a library built
// without the engine: no APP report to send, and no received APP is taken.
// They are weak, so the engine's own definitions replace them.
#include <cstdint>

#include "packet/ZNA_Packet.h"

__attribute__((weak)) uint32_t ZNA_AdaptZidIRI_GetRTCPofAPP(void* handle, _ZNA_RTPPACKET_STRU* packet, uint32_t ssrc,
                                                            uint32_t* flagOut)
{
    (void)handle;
    (void)packet;
    (void)ssrc;
    if (flagOut != nullptr) {
        *flagOut = 0;
    }
    return 0x5500;
}

__attribute__((weak)) uint32_t ZNA_AdaptZidIRI_PutRtcpForIdentify(void* handle, const uint8_t* packet,
                                                                  uint32_t length, uint32_t* isAppOut)
{
    (void)handle;
    (void)packet;
    (void)length;
    if (isAppOut != nullptr) {
        *isAppOut = 0;
    }
    return 0;
}
