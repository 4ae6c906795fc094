/*
 * Puts an opaque handle in front of an engine context, so callers deal only with a void pointer
 * and packet records. Create allocates the handle and the context, and Delete releases both; every
 * other call needs a handle from Create. On the sending side Pack rewrites a packet in place, and
 * on the receiving side Parse puts packets in and GetPacket takes them out. The remaining calls
 * check the handle and forward to the context, and most results pass through Code, which moves
 * context errors into this layer's number range.
 */
#include "zidiri/AdaptZidIRI.h"

#include <cstdlib>
#include <new>

#include "osbase/ZNA_Socket_linux.h"
#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

// Success stays 0, while a context error is added to the base: error 5 becomes 0x5505. That is
// also the value of ZNA_ADAPT_ZIDIRI_NULL, so the layer's own codes and the shifted ones share a
// range.
inline uint32_t Code(uint32_t rc)
{
    return rc == ZIDIRI_OK ? 0 : ZNA_ADAPT_ZIDIRI_BASE + rc;
}

inline ZNA_ZIDIRI_CTX_STRU* Ctx(void* handle)
{
    return handle != nullptr ? static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(handle)->pCtx : nullptr;
}

}  // namespace

uint32_t ZNA_AdaptZidIRI_Create(void** out)
{
    if (out == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    *out = nullptr;
    auto* h = static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(calloc(1, sizeof(ZNA_ADAPT_ZIDIRI_HANDLE_STRU)));
    void* block = calloc(1, ZNA_ZidIRI_GetMemorySize());
    // Both allocations are tested together because free accepts null, so one clean-up serves
    // whichever of them failed.
    if (h == nullptr || block == nullptr) {
        free(h);
        free(block);
        return ZNA_ADAPT_ZIDIRI_NOMEM;
    }
    // Constructs the context inside the block already allocated, which is why the block is later
    // released with free and not with delete.
    auto* ctx = new (block) ZNA_ZIDIRI_CTX_STRU;
    h->pCtx = ctx;
    // The context gets its clock here; GetPacket later reads the time through the context's
    // pfnClock.
    h->stInit.pfnClock = &ZidIRI_OS_TimeGetTime;
    h->stInit.pCtx = ctx;
    const uint32_t rc = ZNA_ZidIRI_Init(ctx, &h->stInit);
    // The caller's pointer was set to null at the start and receives the handle only after Init
    // succeeds, so a failure never leaves it pointing at freed memory.
    if (rc != ZIDIRI_OK) {
        free(block);
        free(h);
        return Code(rc);
    }
    *out = h;
    return 0;
}

uint32_t ZNA_AdaptZidIRI_Delete(void* handle)
{
    if (handle == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    auto* h = static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(handle);
    // The order matters: the context is shut down while its memory still exists, and the handle
    // goes last because it holds the only pointer used to reach the context.
    ZNA_ZidIRI_Delete(h->pCtx);
    free(h->pCtx);
    free(h);
    return 0;
}

uint32_t ZNA_AdaptZidIRI_Pack(void* handle, _ZNA_RTPPACKET_STRU* packet)
{
    if (handle == nullptr || packet == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    // The length goes in as the size of the plain packet and comes back as the size of the packed
    // one.
    uint32_t len = packet->ulPacketLen;
    const uint32_t rc = ZNA_ZidIRI_Send_PackRTP(Ctx(handle), packet->aucData, &len, &packet->unParse.stRtp.stExtInfo);
    // Stored before the result is looked at, so the packet takes whatever length the call left,
    // also on an error.
    packet->ulPacketLen = len;
    return Code(rc);
}

uint32_t ZNA_AdaptZidIRI_Parse(void* handle, _ZNA_RTPPACKET_STRU* packet)
{
    if (handle == nullptr || packet == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    return Code(ZNA_ZidIRI_Recv_PutRTP(Ctx(handle), packet->aucData, packet->ulPacketLen, packet->ulTime));
}

uint32_t ZNA_AdaptZidIRI_GetPacket(void* handle, _ZNA_RTPPACKET_STRU* packet)
{
    if (handle == nullptr || packet == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    uint32_t len = 0;
    uint32_t got = 0;
    const uint32_t rc = ZNA_ZidIRI_Recv_GetRTP(Ctx(handle), packet->aucData, &len, &got);
    if (rc != ZIDIRI_OK) {
        return Code(rc);
    }
    // A successful call with nothing to deliver gets its own code, so a caller can tell an empty
    // engine from a packet and stop asking.
    if (got == 0) {
        return ZNA_ADAPT_ZIDIRI_NOPACKET;
    }
    packet->ulPacketLen = len;
    // Stamped with the moment the packet is handed out, not with the arrival time given to Parse.
    packet->ulTime = Ctx(handle)->pfnClock();
    packet->ulIsRtcp = 0;
    return 0;
}

uint32_t ZNA_AdaptZidIRI_GetRTCPofAPP(void* handle, _ZNA_RTPPACKET_STRU* packet, uint32_t ssrc, uint32_t* flagOut)
{
    if (handle == nullptr || packet == nullptr || flagOut == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    uint32_t len = 0;
    uint32_t flag = 0;
    const uint32_t rc = ZNA_ZidIRI_Send_GetRTCP(Ctx(handle), packet->aucData, &len, ssrc, &flag);
    if (rc != ZIDIRI_OK) {
        return Code(rc);
    }
    // Success with length 0 means there is no report to send. The bare base is free for this,
    // because Code turns a context result of 0 into 0. The packet's length and RTCP mark and
    // flagOut then keep their old values.
    if (len == 0) {
        return ZNA_ADAPT_ZIDIRI_BASE;
    }
    packet->ulIsRtcp = 1;
    packet->ulPacketLen = len;
    *flagOut = flag;
    return 0;
}

uint32_t ZNA_AdaptZidIRI_PutRtcpForIdentify(void* handle, const uint8_t* packet, uint32_t length,
                                            uint32_t* isAppOut)
{
    if (handle == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    return Code(ZNA_ZidIRI_Recv_PutRTCP(Ctx(handle), packet, length, isAppOut));
}

uint32_t ZNA_AdaptZidIRI_RegisterCallback(void* handle, ZNA_ZIDIRI_CODEC_HOOK setCodec, ZNA_ZIDIRI_CODEC_HOOK getCodec,
                                          void* user)
{
    if (handle == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    return Code(ZNA_ZidIRI_RegisterCallback(Ctx(handle), setCodec, getCodec, user));
}

uint32_t ZNA_AdaptZidIRI_SetParams(void* handle, const ZidIRIParam* params)
{
    if (handle == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    ZIDIRI_LOG(2, "ZNA_AdaptZidIRI_SetParams-->");
    return Code(ZNA_ZidIRI_SetParams(Ctx(handle), params));
}

// Expands to a check and a return, so it has to be the whole body of a function whose parameter is
// named handle. The call is pasted in as text and is not evaluated when the handle is null.
#define ZIDIRI_FORWARD(call)                 \
    if (handle == nullptr) {                 \
        return ZNA_ADAPT_ZIDIRI_NULL;        \
    }                                        \
    return Code(call)

uint32_t ZNA_AdaptZidIRI_SetDownParams(void* handle, uint32_t autoEnable)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_SetDownParams(Ctx(handle), autoEnable));
}

uint32_t ZNA_AdaptZidIRI_GetParams(void* handle, ZidIRIParam* out)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_GetParams(Ctx(handle), out));
}

uint32_t ZNA_AdaptZidIRI_SetREDPt(void* handle, uint8_t pt)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_SetREDPt(Ctx(handle), pt));
}

uint32_t ZNA_AdaptZidIRI_SetREDMode(void* handle, int32_t mode)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_SetREDMode(Ctx(handle), mode));
}

uint32_t ZNA_AdaptZidIRI_GetREDPt(void* handle, uint8_t* pt)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_GetRedPt(Ctx(handle), pt));
}

uint32_t ZNA_AdaptZidIRI_SetNetDelay(void* handle, int32_t delay)
{
    if (handle == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    // Returned as the context gives it, without the offset that Code adds.
    return ZNA_ZidIRI_SetNetDelay(Ctx(handle), delay);
}

uint32_t ZNA_AdaptZidIRI_GetRedParams(void* handle, int32_t* maxDepth, int32_t* depth)
{
    if (handle == nullptr) {
        return ZNA_ADAPT_ZIDIRI_NULL;
    }
    return ZNA_ZidIRI_GetRedParams(Ctx(handle), maxDepth, depth);
}

uint32_t ZNA_AdaptZidIRI_GetRecvRedParams(void* handle, int32_t* depth)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_GetRecvRedParams(Ctx(handle), depth));
}

uint32_t ZNA_AdaptZidIRI_Reinit(void* handle)
{
    // Runs only the pool initialisation on the existing context; the handle stays valid and
    // ZNA_ZidIRI_Init is not repeated.
    ZIDIRI_FORWARD(ZNA_ZidIRI_InitDAPool(Ctx(handle)));
}

uint32_t ZNA_AdaptZidIRI_SetPacketDelay(void* handle, uint32_t ms)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_SetPackekDelay(Ctx(handle), ms));
}

uint32_t ZNA_AdaptZidIRI_GetRedState(void* handle, ZNA_ZIDIRI_RED_STATE_STRU* out)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_GetRedState(Ctx(handle), out));
}

uint32_t ZNA_AdaptZidIRI_GetRecvStats(void* handle, uint32_t* maxLen, uint32_t* curLen)
{
    // Cleared before the handle is checked, so even a call with a null handle leaves zeros in the
    // outputs.
    if (maxLen != nullptr) {
        *maxLen = 0;
    }
    if (curLen != nullptr) {
        *curLen = 0;
    }
    ZIDIRI_FORWARD(ZNA_ZidIRI_GetRecvBufStats(Ctx(handle), maxLen, curLen));
}

uint32_t ZNA_AdaptZidIRI_SetDecFrequency(void* handle, uint32_t hz)
{
    ZIDIRI_FORWARD(ZNA_ZidIRI_SetDecFrequency(Ctx(handle), hz));
}
