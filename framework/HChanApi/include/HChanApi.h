// Named virtual channels of a session over the channel transport HConduit.
//
// Host side: the server end of a channel (reads messages on the down line,
// writes bytes on the up line). User side: the client end (writes messages on
// the down line, reads bytes on the up line). Tunnel: a reader thread that hands
// every message of one server channel to a callback.
//
// Handles: opening a channel that this side already has open returns the same
// handle again; each open needs its own close, and the channel is closed on the
// last one. Every call checks under the side's lock that the handle is open, so a
// stale handle is refused rather than used; a close while another thread reads
// wakes that read with a failure.
#ifndef HCHANAPI_H
#define HCHANAPI_H

#include <stdint.h>

#include "HConduit.h"
#include "HModBus.h"

#define HCHANAPI_API __attribute__((visibility("default")))

// A message buffer given to HVcHostDownLineRead must hold this many bytes; a
// longer message is dropped from the line and the read fails.
#define HCHANAPI_MESSAGE_BUFFER (HMESSAGE_HEADER_SIZE + HMESSAGE_MAX_BODY)

// Gets the address of each message the tunnel reads; runs on the reader thread,
// and the buffer is reused for the next message.
typedef void (*HVcTunnelMsgCallback)(HMessage* message);

extern "C" {

HCHANAPI_API int HVcHostOpen(int sessionId, const char* channelName, HConduit** channel);
HCHANAPI_API int HVcHostDownLineRead(HConduit* channel, HMessage* message);
HCHANAPI_API int HVcHostUpLineWriteTo10Stream(HConduit* channel, const char* data, int length);
HCHANAPI_API int HVcHostClose(HConduit* channel);

HCHANAPI_API int HChanApiUserOpen(int sessionId, const char* channelName, int mode, HConduit** channel);
HCHANAPI_API int HChanApiUserDownLineWrite(HConduit* channel, const char* data, uint16_t length, uint16_t* written);
HCHANAPI_API int HChanApiUserUpLineRead(HConduit* channel, char* buffer, uint16_t length, uint16_t* read);
HCHANAPI_API int HChanApiUserClose(HConduit* channel);
HCHANAPI_API int HChanApiUserDataOfBuffer(HConduit* channel, uint32_t* dataLength);
HCHANAPI_API int HChanApiUserSpaceOfBuffer(HConduit* channel, uint32_t* spaceLength);
HCHANAPI_API int HChanApiUserGetCurrentHSessionStatus(HConduit* channel);
HCHANAPI_API bool HChanApiQueryObjectIsReady(HConduit* channel, void** info);
HCHANAPI_API int HChanApiUserGetCurrentSessionId();

// Starts the tunnel reader on "vctunnel_<sessionId>_<channelName>"; -10000 for a
// bad argument or while a reader is still running.
HCHANAPI_API int HVcUserRegister(int sessionId, const char* channelName, HVcTunnelMsgCallback callback);
// Stops the reader and waits for it to end (unless called from the callback).
HCHANAPI_API int HVcUserUnRegister();

}

#endif
