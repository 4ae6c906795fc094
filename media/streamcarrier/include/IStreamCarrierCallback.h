// Callbacks the host implements. The host owns the objects; the carrier never
// deletes through these interfaces, so their slots start with the operations.
#ifndef I_STREAM_CARRIER_CALLBACK_H
#define I_STREAM_CARRIER_CALLBACK_H

#include <cstdint>
#include <map>
#include <string>

#include "StreamCarrierDefine.h"

class IStreamCarrierStatusCb {
public:
    // Codes: 0, 1 and 20013 from the heartbeats; 20014 (relocation request) and
    // 20015 (media time-out) from the status reporter.
    virtual void OnStatus(int32_t code, int32_t kind, TransportStatusInfo detail) = 0;

protected:
    ~IStreamCarrierStatusCb() = default;
};

class IStreamCarrierEventCb {
public:
    virtual void OnHeartbeatEvent(TransportHeartbeatEvent& event) = 0;

protected:
    ~IStreamCarrierEventCb() = default;
};

class IStreamCarrierSocketCb {
public:
    virtual void OnSocketReady(int32_t fd, int32_t reserved) = 0;
    virtual void OnRemoteAddrChange(std::string& address, std::string& second, uint16_t port) = 0;
    virtual void OnVersionInconsistency(std::string& peerVersion, std::string& ownVersion) = 0;
    virtual void OnQlnHaReport(std::map<std::string, std::string>& report) = 0;

protected:
    ~IStreamCarrierSocketCb() = default;
};

// What the socket manager calls for peer heartbeats in the cloud-game scene.
class CloudGameServerCallback {
public:
    // False when the packet cannot be unprotected or is no peer heartbeat; may shorten length.
    virtual bool ParseHeartBeatPacket(const uint8_t* packet, uint32_t& length) = 0;
    virtual void ResponseHeartBeat(const uint8_t* packet, uint32_t length, bool versionOk) = 0;
    virtual bool CheckingTheVersionNumber(const uint8_t* packet, uint32_t length) = 0;

protected:
    ~CloudGameServerCallback() = default;
};

#endif
