// Recording double of the adaptive engine's two RTCP hooks.
#include "zidiri_engine_double.h"

#include <cstring>

namespace zidiritest {
// Stands in for the engine under test: each hook counts its call, notes what it was handed in this
// one shared object and answers from fields the test filled in beforehand.
EngineDouble g_engine;
}

using zidiritest::g_engine;

uint32_t ZNA_AdaptZidIRI_GetRTCPofAPP(void* handle, _ZNA_RTPPACKET_STRU* packet, uint32_t ssrc, uint32_t* flagOut)
{
    g_engine.getCalls++;
    g_engine.lastHandle = handle;
    g_engine.lastSsrc = ssrc;
    // With nothing to send, packet and flagOut stay untouched, so the return value alone tells the
    // caller.
    if (g_engine.reportToSend.empty()) {
        return 0x5500;
    }
    memcpy(packet->aucData, g_engine.reportToSend.data(), g_engine.reportToSend.size());
    packet->ulPacketLen = static_cast<uint32_t>(g_engine.reportToSend.size());
    packet->ulIsRtcp = 1;
    *flagOut = g_engine.compoundFlag;
    return 0;
}

uint32_t ZNA_AdaptZidIRI_PutRtcpForIdentify(void* handle, const uint8_t* packet, uint32_t length, uint32_t* isAppOut)
{
    g_engine.putCalls++;
    g_engine.lastHandle = handle;
    g_engine.offered.assign(packet, packet + length);
    *isAppOut = g_engine.takeApp ? 1 : 0;
    return g_engine.putResult;
}
