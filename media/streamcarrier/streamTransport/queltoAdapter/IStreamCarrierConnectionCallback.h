// What a frame connection gives the engine's connection-level callbacks: the
// packet-out path, bandwidth notices and the measurement and SRTP hooks. The
// transport's connection callback object implements it.
#ifndef I_STREAM_CARRIER_CONNECTION_CALLBACK_H
#define I_STREAM_CARRIER_CONNECTION_CALLBACK_H

#include <cstdint>

#include "StreamCarrierDefine.h"
#include "quelto_api.h"
#include "zidiri/ZnaaZidIRI.h"

enum MEDIA_PACK_TYPE : int32_t;  // utils/srtp/RtcSrtpLibWarp.h

namespace streamCarrier {

class IStreamCarrierConnectionCallback : public SendDataCallback {
public:
    ~IStreamCarrierConnectionCallback() override = default;
    // One UDP payload of the engine to send: 0 or -1.
    virtual int OnPacketOut(unsigned connectionId, QueltoPacketInfo* packet) = 0;
    virtual int OnQuicUnPackOut(QueltoStreamPacketInfo* info) = 0;
    // Always 0.
    virtual int OnBandwidthCallback(unsigned connectionId, QueltoBitrateInfo* info) = 0;
    virtual int AddMeasurementLocalStream(const TransportStreamType& type, unsigned ssrc, long long streamUid) = 0;
    virtual int DeleteMeasurementLocalStream(unsigned ssrc) = 0;
    virtual int AddMeasurementRemoteStream(const TransportStreamType& type, unsigned ssrc) = 0;
    virtual int DeleteMeasurementRemoteStream(unsigned ssrc) = 0;
    virtual int TriggerStatistics() = 0;
    virtual int OnUnProtectSrtpFrame(MEDIA_PACK_TYPE type, unsigned char* data, unsigned& length) = 0;
};

}  // namespace streamCarrier

#endif
