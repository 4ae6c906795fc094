// A recording connection callback and fixed clocks for the RTCP tests.
#ifndef TARN_RTCP_FIXTURE_H
#define TARN_RTCP_FIXTURE_H

#include <vector>

#include "base/tarn_time.h"
#include "rtcp/rtcp_receiver.h"
#include "rtcp/rtcp_sender.h"

namespace tarntest {

// Keeps a copy of the bytes of each packet sent, so a test can look at them whatever becomes of
// the wrapper afterwards.
struct Recorder : public tarn::ConnectionProcessCallback {
    std::vector<std::vector<uint8_t>> rtcp;
    std::vector<std::vector<uint8_t>> nack;
    std::vector<tarn::RtpPacket> nackPackets;
    void SendRtcpPacket(tarn::BufferWrapper<tarn::RtpPacket>* w) override
    {
        rtcp.emplace_back(w->element->data, w->element->data + w->element->length);
    }
    void SendNackRtcpPacket(tarn::BufferWrapper<tarn::RtpPacket>* w) override
    {
        nack.emplace_back(w->element->data, w->element->data + w->element->length);
        // Pushed together with the bytes, so nackPackets[i] belongs to nack[i].
        nackPackets.push_back(*w->element);
    }
};

inline uint64_t& FakeSteady()
{
    // One value for the whole program, set through the returned reference; it carries over from
    // one test to the next.
    static uint64_t t = 1000000;
    return t;
}
inline uint64_t FakeSteadyNow()
{
    return FakeSteady();
}
// NTP time of the fake wall clock, in ms since 1970.
inline uint64_t& FakeWallMs()
{
    static uint64_t t = 1700000000123ull;
    return t;
}
inline void FakeNtp(uint32_t& sec, uint32_t& frac)
{
    tarn::MsToNTP(FakeWallMs(), sec, frac);
}
inline uint64_t FakeMs1900()
{
    // The added number is the span from 1900 to 1970 in milliseconds.
    return FakeWallMs() + 2208988800000ull;
}

}  // namespace tarntest

#endif
