// What a media connection calls on its owner: the packet-out side and the
// notices, and which notices are wanted.
#ifndef TARN_CONNECTION_CONNECTION_CALLBACKS_H
#define TARN_CONNECTION_CONNECTION_CALLBACKS_H

#include <cstdint>

#include "quelto_api.h"

namespace tarn {

class ConnectionOutputCallback {
public:
    virtual int32_t SendPacket(uint32_t connectionId, QueltoPacketInfo& packet) = 0;
    virtual int32_t PreSendProcess(uint32_t connectionId, QueltoPacketInfo& packet) = 0;
    virtual ~ConnectionOutputCallback() = default;
};

class ConnectionNotifyCallback {
public:
    virtual void NotifyBandwidth(uint32_t connectionId, QueltoBitrateInfo& info) = 0;
    virtual int32_t NotifyPacingStatus(uint32_t connectionId, uint32_t status) = 0;
    virtual void NotifyPacingClearStatus(uint32_t connectionId) = 0;
    virtual void NotifyConnectSuccess(uint32_t connectionId) = 0;
    virtual ~ConnectionNotifyCallback() = default;
};

// Which notices the owner wants: bandwidth, pacing, and a third switch.
struct ConnectionEventEnabled {
    uint32_t bandwidthNotify = 0;
    uint32_t pacingNotify = 0;
    uint32_t thirdNotify = 0;
};

}  // namespace tarn

#endif
