// The measurement fuzz target's body, shared with the unit test that replays
// what it found. An input is a mode byte (bit 0: frame mode) and datagrams,
// each behind its 16-bit big-endian length, received in turn by one module
// whose peers' streams are known, 7 ms of virtual time apart.
#ifndef SC_MEASUREMENT_FUZZ_H
#define SC_MEASUREMENT_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "carrier_quiet_log.h"
#include "measurement_test_support.h"

namespace scfuzz {

constexpr uint32_t kMeasurementSsrcs[] = {0xA1B2C3D4, 0x55, 0x10000000};

// Datagrams into the length-prefixed form of an input.
inline void AppendRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& datagram)
{
    out.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    out.push_back(static_cast<uint8_t>(datagram.size()));
    out.insert(out.end(), datagram.begin(), datagram.end());
}


inline void FuzzMeasurement(const uint8_t* data, size_t size)
{
    QuietCarrierLog();
    if (size < 1) {
        return;
    }
    static const bool timers = [] {
        RtcTimerMgr::SetManualTickForTest(true);
        RtcTimerMgr::GetInst()->Init();
        return true;
    }();
    (void)timers;
    sctest::FakeClock clock;
    const bool frameMode = (data[0] & 1) != 0;
    auto m = std::make_shared<Measurement>(ExtLogInfo{});
    MeasurementInitParam param;
    param.localNodeId = "00112233445566778899aabbccddeeff";
    param.eventSink = std::make_shared<mtest::RecordingSink>();
    m->Init(frameMode ? TRANSPORT_RELAY_MODE_FRAME : TRANSPORT_RELAY_MODE_PACKET, param,
            [](const unsigned char*, uint32_t, const QueltoPacketInfo*) { return true; });
    m->SetConfig(mtest::OnConfig());
    for (uint32_t ssrc : kMeasurementSsrcs) {
        const TransportStreamType type = ssrc == 0x10000000 ? TRANSPORT_STREAM_AUDIO : TRANSPORT_STREAM_VIDEO;
        m->AddRemoteStream(type, ssrc);
        m->AddLocalStream(type, ssrc, 1000 + ssrc);
    }
    size_t pos = 1;
    while (pos + 2 <= size) {
        const size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos) {
            break;
        }
        // Exactly the datagram's bytes: a read past them is seen.
        std::vector<uint8_t> datagram(data + pos, data + pos + n);
        pos += n;
        unsigned length = static_cast<unsigned>(datagram.size());
        unsigned headerLength = 0;
        m->MeasurementRecvPkt(datagram.data(), length, headerLength);
        if (frameMode) {
            const unsigned ssrc = headerLength < length
                                      ? Measurement::GetSsrc(datagram.data() + headerLength, length - headerLength)
                                      : 0;
            m->ParseMeasurementSmpInfo(ssrc);
            m->ParseMeasurementSmpInfo(ssrc, datagram.data(), length);
        }
        clock.AdvanceMs(7);
        RtcTimerMgr::GetInst()->DeleteInvalidTimer();
        RtcTimerMgr::GetInst()->HandleAllTimer();
    }
    for (uint32_t ssrc : kMeasurementSsrcs) {
        m->PrintNetQosInfo(ssrc);
    }
    m.reset();
    RtcTimerMgr::GetInst()->DeleteInvalidTimer();
}

}  // namespace scfuzz

#endif
