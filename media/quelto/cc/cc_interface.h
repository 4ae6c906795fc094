/* The congestion controller's function interface. */
#ifndef CC_INTERFACE_H
#define CC_INTERFACE_H

#include <stdint.h>

#include "cc_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a C-linkage interface around an opaque handle. The create functions return it, the
   other functions take it first and return a 32-bit status, so rates, window and probe details
   come back through pointers. */
#define CC_OK 0x00000000u
#define CC_ERR_NULL_HANDLE 0x0F010000u
#define CC_ERR_NULL_RECORD 0xF0100001u
#define CC_ERR_NULL_OUTPUT 0x0F010002u

/* The callback type has no context argument, so a callback shared by several controllers cannot
   tell them apart by its parameters. */
CC_EXPORT void* CC_Create(CCLogLevel level, CCLogCallback callback);
#if !defined(CC_VARIANT_BEXIL)
CC_EXPORT void* CC_CreateWithId(CCLogLevel level, CCLogCallback callback, uint32_t cid);
CC_EXPORT uint32_t CC_UpdateLogLevel(void* handle, CCLogLevel level);
CC_EXPORT uint32_t CC_UpdateScene(void* handle, CC_SCENES scene);
CC_EXPORT uint32_t CC_PerceptToTargetrate(void* handle, uint64_t time, uint64_t kbps);
#endif
CC_EXPORT uint32_t CC_Delete(void* handle);
/* Caller and library must agree on the variant: params takes 16 bytes with the bexil 64-bit start,
   otherwise 12. */
CC_EXPORT uint32_t CC_OnNetworkAvailability(void* handle, uint64_t time, const CongestionControlParams* params);
CC_EXPORT uint32_t CC_OnNetworkRouteChange(void* handle, uint64_t time, const CongestionControlParams* params);
CC_EXPORT uint32_t CC_OnProcessInterval(void* handle, uint64_t time, int64_t queue);
/* Counts are 16-bit, so one report lists at most 65535 packets per array. */
CC_EXPORT uint32_t CC_OnTransportPacketsFeedback(void* handle, uint64_t time, const FeedbackInfo* info);
CC_EXPORT uint32_t CC_OnSendPacket(void* handle, uint64_t time, const SendPacketInfo* info);
CC_EXPORT uint32_t CC_OnPacedSend(void* handle, uint64_t time, uint64_t bytes);
CC_EXPORT uint32_t CC_GetPacingRate(void* handle, uint64_t* kbps);
CC_EXPORT uint32_t CC_GetTargetRate(void* handle, uint64_t* kbps);
CC_EXPORT uint32_t CC_GetCwnd(void* handle, uint64_t* cwnd);
CC_EXPORT uint32_t CC_GetPerceptInfo(void* handle, uint64_t time, PerceptInfo* info);

#ifdef __cplusplus
}
#endif

#endif
