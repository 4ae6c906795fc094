// The single-sign-on plug-in's entries, its login record and the export that
// sends a record given outside an arrival.
#ifndef HSIGNON_PLUGIN_H
#define HSIGNON_PLUGIN_H

#include <stddef.h>

#include "HModBus.h"

#define HSIGNON_API __attribute__((visibility("default")))

// The login record, carried unchanged except that bytes 63 and 95 are zeroed.
typedef struct HSsoInfo {
  char vmSid[64];
  char second[32];
} HSsoInfo;

#ifdef __cplusplus
static_assert(sizeof(HSsoInfo) == 96 && offsetof(HSsoInfo, second) == 64, "HSsoInfo layout");
#endif

#define HMSG_SSO_LOGINVM 0x1F00

extern "C" {
HSIGNON_API int HSignOnModuleLoad(HContext* ctx);
HSIGNON_API int HSignOnModuleUnload(HContext* ctx);
// Sends info to the desktop through the context the handle maps for the
// single-sign-on module: 0; -9999 without a context or send callback; -10000
// when the message cannot be built or the send is refused.
HSIGNON_API int HSsoLoginVm(void* handle, HSsoInfo info);
}

#ifdef __cplusplus
// The plug-in's own handlers (a namespace of their own keeps them apart from
// other plug-ins' handlers of the same names when built into one program).
namespace signon {
int MessageArrival(HContext* ctx, HMessage* msg);
// The login record of a received message sent on: 0 or -10000.
int HSsoLoginVm(HContext* ctx, HMessage* msg);
}  // namespace signon
#endif

#endif
