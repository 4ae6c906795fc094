// The USB redirection plug-in's two entries, bound by name by the viewer.
#ifndef HUSB_RELAY_PLUGIN_H
#define HUSB_RELAY_PLUGIN_H

#include "HModBus.h"

#define HUSB_RELAY_API __attribute__((visibility("default")))

extern "C" {
HUSB_RELAY_API int HUsbRelayModuleLoad(HContext* ctx);
HUSB_RELAY_API int HUsbRelayModuleUnload(HContext* ctx);
}

int MessageArrival(HContext* ctx, HMessage* msg);

#endif
