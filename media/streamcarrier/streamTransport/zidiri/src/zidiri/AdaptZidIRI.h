// The engine's handle layer: one handle per direction of one audio stream.
// Context results come back with 0x5500 added.
#ifndef ADAPT_ZIDIRI_H
#define ADAPT_ZIDIRI_H

#include <cstdint>

#include "ZidIRIDefine.h"
#include "packet/ZNA_Packet.h"
#include "zidiri/ZNA_ZidIRI_Base.h"

// Besides being the offset for context errors, the bare value is the answer of GetRTCPofAPP when
// there is no report to send.
#define ZNA_ADAPT_ZIDIRI_BASE 0x5500u
#define ZNA_ADAPT_ZIDIRI_NULL 0x5505u
#define ZNA_ADAPT_ZIDIRI_NOMEM 0x5510u
#define ZNA_ADAPT_ZIDIRI_NOPACKET 0x5507u

// Owns the context: Create allocates both and Delete frees both. stInit repeats the context
// pointer and stays in the handle for as long as the handle lives.
struct ZNA_ADAPT_ZIDIRI_HANDLE_STRU {
    ZNA_ZIDIRI_CTX_STRU* pCtx;
    ZNA_ZIDIRI_INIT_STRU stInit;
};

uint32_t ZNA_AdaptZidIRI_Create(void** out);
// Frees the handle but cannot clear the caller's copy of the pointer, which must not be used
// afterwards.
uint32_t ZNA_AdaptZidIRI_Delete(void* handle);
// The packet is changed in place, so aucData must have room for the packed form, which may differ
// in length from the plain one.
uint32_t ZNA_AdaptZidIRI_Pack(void* handle, _ZNA_RTPPACKET_STRU* packet);
uint32_t ZNA_AdaptZidIRI_Parse(void* handle, _ZNA_RTPPACKET_STRU* packet);
// Fetches what Parse has put in; 0x5507 says that no packet is ready and is not a failure.
uint32_t ZNA_AdaptZidIRI_GetPacket(void* handle, _ZNA_RTPPACKET_STRU* packet);
uint32_t ZNA_AdaptZidIRI_GetRTCPofAPP(void* handle, _ZNA_RTPPACKET_STRU* packet, uint32_t ssrc, uint32_t* flagOut);
uint32_t ZNA_AdaptZidIRI_PutRtcpForIdentify(void* handle, const uint8_t* packet, uint32_t length,
                                            uint32_t* isAppOut);
uint32_t ZNA_AdaptZidIRI_RegisterCallback(void* handle, ZNA_ZIDIRI_CODEC_HOOK setCodec, ZNA_ZIDIRI_CODEC_HOOK getCodec,
                                          void* user);
uint32_t ZNA_AdaptZidIRI_SetParams(void* handle, const ZidIRIParam* params);
uint32_t ZNA_AdaptZidIRI_SetDownParams(void* handle, uint32_t autoEnable);
uint32_t ZNA_AdaptZidIRI_GetParams(void* handle, ZidIRIParam* out);
uint32_t ZNA_AdaptZidIRI_SetREDPt(void* handle, uint8_t pt);
uint32_t ZNA_AdaptZidIRI_SetREDMode(void* handle, int32_t mode);
uint32_t ZNA_AdaptZidIRI_GetREDPt(void* handle, uint8_t* pt);
uint32_t ZNA_AdaptZidIRI_SetNetDelay(void* handle, int32_t delay);
uint32_t ZNA_AdaptZidIRI_GetRedParams(void* handle, int32_t* maxDepth, int32_t* depth);
uint32_t ZNA_AdaptZidIRI_GetRecvRedParams(void* handle, int32_t* depth);
uint32_t ZNA_AdaptZidIRI_Reinit(void* handle);
uint32_t ZNA_AdaptZidIRI_SetPacketDelay(void* handle, uint32_t ms);
uint32_t ZNA_AdaptZidIRI_GetRedState(void* handle, ZNA_ZIDIRI_RED_STATE_STRU* out);
uint32_t ZNA_AdaptZidIRI_GetRecvStats(void* handle, uint32_t* maxLen, uint32_t* curLen);
uint32_t ZNA_AdaptZidIRI_SetDecFrequency(void* handle, uint32_t hz);

#endif
