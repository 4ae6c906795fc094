// The remote-application plug-in's entries and the two functions the viewer's
// user interface calls with its business-context handle.
#ifndef HSEAMLESS_APP_PLUGIN_H
#define HSEAMLESS_APP_PLUGIN_H

#include <string>

#include "HModBus.h"

#define HSEAMLESS_APP_API __attribute__((visibility("default")))

extern "C" {
HSEAMLESS_APP_API int HSeamlessAppModuleLoad(HContext* ctx);
HSEAMLESS_APP_API int HSeamlessAppModuleUnload(HContext* ctx);
// Stores the channel-ready callback: 0, or -10000 for a null handle or callback
// or a handle without a loaded plug-in behind it.
HSEAMLESS_APP_API int OnChannelConnected(void* handle, void (*callback)());
// Asks the desktop to show its application centre with text (at most 255 bytes):
// 0; -10000 for a null handle, an empty text or no plug-in; -1 when the text is
// too long or the send is refused.
HSEAMLESS_APP_API int ShowRemoteAppCenter(void* handle, const std::string& text);
}

#endif
