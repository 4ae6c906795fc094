/*
 * Reads time from an installed source, or from the POSIX clocks when there is none, and subtracts
 * wrapping counters. The millisecond readers divide down the two base readings, which load the
 * source pointer on each call, so a swap reaches them all.
 */
#include "common/StreamCarrierCommon.h"

#include <time.h>

#include <atomic>

namespace streamCarrier {
namespace {
std::atomic<TransportClockSource*> g_clockSource{nullptr};
}

void SetTransportClockSource(TransportClockSource* source)
{
    // Pairs with the acquire loads: a thread that sees the pointer also sees the object built
    // before this call.
    g_clockSource.store(source);
}

int64_t TransportMonotonicNs()
{
    if (TransportClockSource* src = g_clockSource.load(std::memory_order_acquire)) {
        return src->MonotonicNs();
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t TransportSystemUs()
{
    if (TransportClockSource* src = g_clockSource.load(std::memory_order_acquire)) {
        return src->SystemUs();
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace streamCarrier

int64_t GetTickCount()
{
    return streamCarrier::TransportMonotonicNs() / 1000000;
}

int64_t StreamCarrierCommon::GetCurTime()
{
    return streamCarrier::TransportSystemUs() / 1000;
}

int64_t StreamCarrierCommon::RtcGetSystemTimestamp()
{
    return streamCarrier::TransportSystemUs() / 1000;
}

int64_t StreamCarrierCommon::GetSysMSTime()
{
    return GetTickCount();
}

int64_t StreamCarrierCommon::MillisecondTimestamp()
{
    return streamCarrier::TransportMonotonicNs() / 1000000;
}

uint32_t StreamCarrierCommon::SystemU32Dif(uint32_t a, uint32_t b)
{
    // Unsigned wrap keeps this right past zero: 5 - 0xFFFFFFFE gives 7.
    return a - b;
}

uint32_t StreamCarrierCommon::RtcTimeDiffU32(uint32_t a, uint32_t b)
{
    return a - b;
}

int32_t StreamCarrierCommon::SystemU16Dif(uint16_t a, uint16_t b)
{
    int32_t d = static_cast<int32_t>(a) - static_cast<int32_t>(b);
    if (d > 32768) {
        return d - 65536;
    }
    // With a = 2 and b = 65535, d is -65533 and becomes 3. Exactly 32768 either way stays
    // unfolded, keeping its sign.
    if (d < -32768) {
        return d + 65536;
    }
    return d;
}
