// Millisecond clocks and counter wrap rules of the stream carrier.
#ifndef STREAM_CARRIER_COMMON_H
#define STREAM_CARRIER_COMMON_H

#include <cstdint>

namespace streamCarrier {

// Where the carrier reads time. Tests install a virtual clock and drive the
// timer tick themselves; without one the real clocks are read.
class TransportClockSource {
public:
    virtual ~TransportClockSource() = default;
    virtual int64_t MonotonicNs() = 0;  // steady, never steps
    virtual int64_t SystemUs() = 0;     // wall clock since 1970
};

// nullptr restores the real clocks. The source must outlive its use.
void SetTransportClockSource(TransportClockSource* source);

int64_t TransportMonotonicNs();
int64_t TransportSystemUs();

}  // namespace streamCarrier

// Monotonic clock in milliseconds.
int64_t GetTickCount();

class StreamCarrierCommon {
public:
    static int64_t GetCurTime();             // wall clock ms since 1970
    static int64_t RtcGetSystemTimestamp();  // wall clock ms since 1970
    static int64_t GetSysMSTime();           // monotonic ms
    static int64_t MillisecondTimestamp();   // steady clock ms
    // a - b modulo 2^32; callers that want a signed distance reinterpret it.
    static uint32_t SystemU32Dif(uint32_t a, uint32_t b);
    static uint32_t RtcTimeDiffU32(uint32_t a, uint32_t b);
    // a - b of two 16-bit sequence numbers folded into -32768..32768.
    static int32_t SystemU16Dif(uint16_t a, uint16_t b);
};

#endif
