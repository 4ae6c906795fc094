// The file-sharing plug-in's two entries, bound by name by the viewer.
#ifndef HFILE_RELAY_PLUGIN_H
#define HFILE_RELAY_PLUGIN_H

#include "HModBus.h"

#define HFILE_RELAY_PLUGIN_API __attribute__((visibility("default")))

extern "C" {
HFILE_RELAY_PLUGIN_API int HFileRelayModuleLoad(HContext* ctx);
HFILE_RELAY_PLUGIN_API int HFileRelayModuleUnload(HContext* ctx);
}

// The arrival function installed in the context, and its handlers.
int MessageArrival(HContext* ctx, HMessage* msg);
int OnConnect(HContext* ctx, HMessage* msg);
int OnDisconnect(HContext* ctx, HMessage* msg);
int OnHandleData(HContext* ctx, HMessage* msg);

#endif
