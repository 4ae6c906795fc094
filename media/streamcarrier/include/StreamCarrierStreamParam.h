// Stream parameter records and the base interfaces of every stream object.
#ifndef STREAM_CARRIER_STREAM_PARAM_H
#define STREAM_CARRIER_STREAM_PARAM_H

#include <cstddef>
#include <cstdint>

namespace streamCarrier {

struct TransportStreamUpParam {
    uint64_t streamUid = 0;
    uint32_t ssrc = 0;  // 0 is refused
    uint32_t priority = 0;
    uint32_t minBitrate = 0;
    uint32_t maxBitrate = 0;
    uint32_t audioParam = 0;
};

// Jitter-buffer delay policy of a receiving stream; policy 3 is pull mode.
struct TransportJbDelayParams {
    uint32_t policy = 0;
    uint32_t minDelay = 0;
    uint32_t maxDelay = 2000;
};

struct TransportStreamDownParam {
    uint32_t ssrc = 0;  // 0 is refused
    uint64_t streamUid = 0;
    TransportJbDelayParams jbDelay;
};

enum TransportStreamHighAttributeType : uint32_t {
    TRANSPORT_STREAM_ATTR_DISPLAY_VSYNC_INFO = 5,  // enable, frames per period, vsync period
    TRANSPORT_STREAM_ATTR_DISPLAY_LATENCY = 6,     // latency in value[0]
    TRANSPORT_STREAM_ATTR_DISPLAY_VSYNC_TICK = 7,  // no value
};

struct TransportStreamHighAttribute {
    uint32_t value[3] = {};
};

// Audio/video synchronisation delays of a received stream, ms.
struct TransportStreanSynDleay {
    uint32_t maxDelay = 0;
    uint32_t meanDelay = 0;
    uint32_t minDelay = 0;
};

// Stream objects are owned through shared pointers, never deleted through these.
class IStreamCarrierUpStream {
public:
    virtual int32_t SetBitrateParams(uint32_t minBitrate, uint32_t maxBitrate) = 0;
    virtual int32_t SetPriority(uint32_t priority) = 0;
    virtual int32_t SetUpStreamHighExtAttribute(TransportStreamHighAttributeType type,
                                                const TransportStreamHighAttribute& attribute) = 0;

protected:
    ~IStreamCarrierUpStream() = default;
};

class IStreamCarrierDownStream {
public:
    virtual int32_t SetJbDelayParams(const TransportJbDelayParams& params) = 0;
    virtual int32_t SetDowmStreamHighExtAttribute(TransportStreamHighAttributeType type,
                                                  const TransportStreamHighAttribute& attribute) = 0;

protected:
    ~IStreamCarrierDownStream() = default;
};

static_assert(offsetof(TransportStreamUpParam, ssrc) == 8 && offsetof(TransportStreamUpParam, audioParam) == 24 &&
                  sizeof(TransportStreamUpParam) == 32,
              "up parameter layout");
static_assert(sizeof(TransportJbDelayParams) == 12, "jitter-buffer parameter layout");
static_assert(offsetof(TransportStreamDownParam, streamUid) == 8 && offsetof(TransportStreamDownParam, jbDelay) == 16,
              "down parameter layout");
static_assert(sizeof(TransportStreamHighAttribute) == 12 && sizeof(TransportStreanSynDleay) == 12,
              "attribute layout");

}  // namespace streamCarrier

#endif
