// The two adapters between a stream and the caller's plain functions: frames
// and packets out (data out), and the stream's notices (events).
#ifndef TARN_STREAM_STREAM_ADAPTERS_H
#define TARN_STREAM_STREAM_ADAPTERS_H

#include <cstdint>

#include "base/tarn_types.h"
#include "frame/tarn_frame_info.h"
#include "jitterbuffer/jb_defines.h"
#include "packet/packet_partition.h"
#include "quelto_api.h"

namespace tarn {

// Long-term reference feedback as the stream keeps it.
struct TarnLtrfFeedback {
    uint32_t frameTimestamp = 0;
    uint8_t useLtr = 0;
    uint32_t rtt = 0;  // ms
    float aveLostRate = 0.0f;
};

struct TarnNackRequest {
    uint32_t count = 0;
};

// Which notices the caller registered: key-frame request, LTR, NACK request
// (always 0), bitrate, packet information.
struct StreamEventEnabled {
    uint32_t keyFrameRequest = 0;
    uint32_t ltr = 0;
    uint32_t nackRequest = 0;
    uint32_t bitrate = 0;
    uint32_t packetInfo = 0;
};

class StreamNotifyCallback {
public:
    virtual void NotifyIdrRequest(uint32_t id) = 0;
    virtual void NotifyLtrEvent(uint32_t id, TarnLtrfFeedback& feedback) = 0;
    virtual void NotifyNackRequest(uint32_t id, TarnNackRequest& request) = 0;
    virtual void NotifyBitrate(uint32_t id, uint32_t encoder, uint32_t redundancy, uint32_t retransmission) = 0;
    virtual void EncodeAudioFrame(uint32_t id, AudioStreamEncStru& exchange, TarnFrameInfo& frame) = 0;
    virtual void NotifySendDataCachedSize(uint32_t id, uint64_t bytes) = 0;
    virtual void NotifyPacketInfo(uint32_t id, QueltoStreamPacketInfo& info, QueltoStreamAction& action) = 0;
    virtual ~StreamNotifyCallback() = default;
};

// Internal frame types of video: 1 key frame, 5 the third kind.
uint32_t MapVideoFrameType(int32_t internalType);

class StreamOutputImpl : public StreamOutputCallback {
public:
    explicit StreamOutputImpl(const QueltoStreamDataOutCallback& cb);
    int32_t SendFrame(TarnPacketId& id, TarnFrameInfo& frame) override;
    int32_t SendPacket(TarnPacketId& id, TarnPacketInfo& packet) override;
    ~StreamOutputImpl() override = default;

private:
    decltype(QueltoStreamDataOutCallback::onVideoData) m_video;
    decltype(QueltoStreamDataOutCallback::onAudioData) m_audio;
    decltype(QueltoStreamDataOutCallback::onRealTimeData) m_realTime;
    void* m_reserved;
};

class StreamEventImpl : public StreamNotifyCallback {
public:
    explicit StreamEventImpl(const QueltoStreamEvents& events);
    void NotifyIdrRequest(uint32_t id) override;
    void NotifyLtrEvent(uint32_t id, TarnLtrfFeedback& feedback) override;
    void NotifyNackRequest(uint32_t id, TarnNackRequest& request) override;
    void NotifyBitrate(uint32_t id, uint32_t encoder, uint32_t redundancy, uint32_t retransmission) override;
    void EncodeAudioFrame(uint32_t id, AudioStreamEncStru& exchange, TarnFrameInfo& frame) override;
    void NotifySendDataCachedSize(uint32_t id, uint64_t bytes) override;
    void NotifyPacketInfo(uint32_t id, QueltoStreamPacketInfo& info, QueltoStreamAction& action) override;
    ~StreamEventImpl() override = default;

private:
    QueltoStreamEvents m_events;
};

}  // namespace tarn

#endif
