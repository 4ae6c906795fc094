// What both connection kinds offer to the heartbeats and the component.
#ifndef I_CONNECTION_COMMON_INNER_H
#define I_CONNECTION_COMMON_INNER_H

#include "StreamCarrierDefine.h"

class IConnectionCommonInner {
public:
    virtual ~IConnectionCommonInner() = default;
    virtual void UnInit() {}
    virtual void SetEnableSrtp(bool enable) = 0;
    virtual void SetLocalCryptoEnypty(const TransportCrypto& crypto) = 0;
    virtual void SetRemoteCryptoEnypty(const TransportCrypto& crypto) = 0;
    // Builds and sends one heartbeat of the kind: 0 when sent, -1 on failure.
    virtual int SendEmptyPacket(const TransportStreamType& type, bool needVersion) = 0;
    virtual void OnRecvHeartBeatPacket(const unsigned& ssrc, const unsigned char* data, const unsigned& length)
    {
        (void)ssrc;
        (void)data;
        (void)length;
    }
    virtual void SetSocketUnsendDataLen(int& length) = 0;
    virtual int GetSocketUnsendDataLen() = 0;
};

#endif
