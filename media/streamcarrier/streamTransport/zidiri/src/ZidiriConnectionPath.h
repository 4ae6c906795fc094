// What a frame connection does for its audio streams carried by the adaptive
// transmission engine: driving them from its processing threads and offering
// them received packets before the media engine sees them.
#ifndef ZIDIRI_CONNECTION_PATH_H
#define ZIDIRI_CONNECTION_PATH_H

#include <cstdint>

#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/ThreadSafeStreamMap.h"

namespace streamCarrier {

// Send thread, each engine tick: the first sending stream (SSRC order) sends
// what is due, every receiving stream its receiver reports.
void ProcessZidiriStream(ThreadSafeStreamMap& sendStreams, ThreadSafeStreamMap& recvStreams);
// Receive thread: every receiving stream hands out what its jitter handling released.
void ProcessZidiriDownStreams(ThreadSafeStreamMap& recvStreams);
// A packet whose first byte is not 0x40..0x7F. 0 when a stream took it (a
// packet that fails to unprotect is taken and dropped); -1 leaves it, untouched,
// to the media engine.
int32_t RecvZidiriPacket(IStreamCarrierConnectionCallback* connCallback, ThreadSafeStreamMap& sendStreams,
                         ThreadSafeStreamMap& recvStreams, uint8_t* data, uint32_t length);
// Packets dropped because they did not unprotect.
uint64_t ZidiriUnprotectDropCount();

}  // namespace streamCarrier

#endif
