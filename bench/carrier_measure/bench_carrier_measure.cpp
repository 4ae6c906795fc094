// Cost the measurement module adds to every outgoing packet: the core's send
// loop (offer the packet, place the header when one is given) with the module
// sampling by frame or by packet, against the same loop with the module "off".
// 60 frames a second of 10 packets in virtual time; the timer table runs every
// 10 ms of it, so report building and the send queue are paid for too. The
// frame rows report the frame map's size after 10 s (frame_map) and its
// largest size over 20 s (frame_map_max).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "common/measurement/RtcMeasurement/Measurement.h"
#include "utils/RtcTimerMgr.h"

namespace {

// Drops the log lines, so the send loop is not charged for output.
void QuietSink(TransportLogLevel&, const std::string&) {}

// Time that moves just when Set() is called, so 20 s of traffic can be played as fast as the CPU
// allows. The value is atomic so that a reader on another thread sees a whole number.
class VirtualClock : public streamCarrier::TransportClockSource {
public:
    int64_t MonotonicNs() override { return m_ns.load(std::memory_order_relaxed); }
    // A fixed epoch plus the monotonic time in microseconds, so both clocks advance together: at
    // 1,000,000,000 ns it returns 1700000001000000.
    int64_t SystemUs() override { return 1700000000000000LL + m_ns.load(std::memory_order_relaxed) / 1000; }
    void Set(int64_t ns) { m_ns.store(ns, std::memory_order_relaxed); }

private:
    // Starts at 1 s, the time Packet() gives to packet 0, so the first Set() does not jump.
    std::atomic<int64_t> m_ns{1000000000};
};

constexpr uint32_t kSsrc = 0x5151;
constexpr int kPacketsPerFrame = 10;
constexpr int kFramesPerSecond = 60;

class SendLoop {
public:
    SendLoop(const char* enable, int method, int type)
    {
        SetTransportLogCallback(&QuietSink);
        // A global now points at this object's member; the destructor has to reset it before the
        // member goes.
        streamCarrier::SetTransportClockSource(&m_clock);
        // Selected before Init(), as Packet() runs the timer table itself in virtual time.
        RtcTimerMgr::SetManualTickForTest(true);
        RtcTimerMgr::GetInst()->Init();
        m_module = std::make_shared<Measurement>(ExtLogInfo{});
        MeasurementInitParam p;
        p.localNodeId = "00112233445566778899aabbccddeeff";
        // Stands in for the network: reports are consumed and true is returned, so the module sees
        // each of them as sent.
        m_module->Init(TRANSPORT_RELAY_MODE_FRAME, p, [](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
            benchmark::DoNotOptimize(d);
            benchmark::DoNotOptimize(n);
            return true;
        });
        MeasurementConfigs cfg;
        cfg.enable = enable;
        cfg.samplingMethod = method;
        cfg.samplingType = type;
        cfg.samplingRate = 30;
        cfg.etpPeriod = 1;
        cfg.etpRepeatCount = 3;
        m_module->SetConfig(cfg);
        m_module->AddLocalStream(TRANSPORT_STREAM_VIDEO, kSsrc, 0x77);
        std::memset(m_rtp, 0x5A, sizeof(m_rtp));
        // RTP version 2 with no padding, extension or contributing sources, then payload type 100
        // with the marker clear. The SSRC goes at offset 8 and must be the one registered above.
        m_rtp[0] = 0x80;
        m_rtp[1] = 100;
        measurement::PutBe32(m_rtp + 8, kSsrc);
    }
    ~SendLoop()
    {
        // The module goes first, while the timer table and the virtual clock it was set up with
        // are still in place.
        m_module.reset();
        // Repeated until the count is zero, so that no initialisation left over from this row
        // carries into the next one.
        while (RtcTimerMgr::GetInst()->InitCountForTest() > 0) {
            RtcTimerMgr::GetInst()->UnInit();
        }
        RtcTimerMgr::SetManualTickForTest(false);
        streamCarrier::SetTransportClockSource(nullptr);
        SetTransportLogCallback(nullptr);
    }

    // One packet through the loop, as the core sends it.
    void Packet()
    {
        int64_t n = m_packets++;
        // The ten packets of a frame share one timestamp, and a new frame adds 90,000 / 60 = 1,500
        // ticks.
        if (n % kPacketsPerFrame == 0) {
            m_timestamp += 1500;
        }
        // Computed from the packet number, so rounding does not build up: packet 1 is at
        // 1,001,666,666 ns and packet 600 at exactly 2 s. The product fits 64 bits up to about 9.2
        // billion packets.
        int64_t ns = 1000000000 + n * 1000000000 / (kFramesPerSecond * kPacketsPerFrame);
        m_clock.Set(ns);
        // Six packets span exactly 10 ms, so after packet 0 the table runs on every sixth packet.
        if (ns - m_lastTickNs >= 10000000) {
            m_lastTickNs = ns;
            RtcTimerMgr::GetInst()->DeleteInvalidTimer();
            RtcTimerMgr::GetInst()->HandleAllTimer();
        }
        measurement::PutBe16(m_rtp + 2, static_cast<uint16_t>(n));
        measurement::PutBe32(m_rtp + 4, m_timestamp);
        SmpHeader header{};
        unsigned len = sizeof(m_rtp);
        // 0 means a header was supplied and goes in front of the packet; other results send the
        // packet as it is.
        if (m_module->MeasurementSendPkt(m_rtp, len, header) == 0) {
            std::memcpy(m_out, &header, sizeof(header));
            std::memcpy(m_out + sizeof(header), m_rtp, len);
            benchmark::DoNotOptimize(m_out);
        } else {
            benchmark::DoNotOptimize(m_rtp);
        }
    }
    size_t FrameMap() { return m_module->GetSendBlock(kSsrc)->FrameMapSize(); }

private:
    VirtualClock m_clock;
    std::shared_ptr<Measurement> m_module;
    uint8_t m_rtp[1200];
    // Must hold the header plus a full packet, which leaves 200 bytes for SmpHeader.
    uint8_t m_out[1400];
    int64_t m_packets = 0;
    int64_t m_lastTickNs = 0;
    uint32_t m_timestamp = 0;
};

constexpr int64_t kPacketsPerSecond = kFramesPerSecond * kPacketsPerFrame;

void Run(benchmark::State& state, const char* enable, int method, int type)
{
    SendLoop loop(enable, method, type);
    // Frame rows first play 20 s, or 12,000 packets, outside the timed loop to record the map
    // size, so their timing starts from a filled module. At i = 5,999 exactly 10 s of packets have
    // been sent.
    if (enable == std::string("on") && method == 0) {
        size_t maxMap = 0;
        for (int64_t i = 0; i < 20 * kPacketsPerSecond; ++i) {
            loop.Packet();
            if (i + 1 == 10 * kPacketsPerSecond) {
                state.counters["frame_map"] = static_cast<double>(loop.FrameMap());
            }
            maxMap = std::max(maxMap, loop.FrameMap());
        }
        state.counters["frame_map_max"] = static_cast<double>(maxMap);
    }
    for (auto _ : state) {
        loop.Packet();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SendLoop_off(benchmark::State& state) { Run(state, "off", 0, 1); }
// Method 0 samples by frame and 1 by packet; type 1 is the fixed variant and 0 the random one.
void BM_SendLoop_frame_fixed(benchmark::State& state) { Run(state, "on", 0, 1); }
void BM_SendLoop_frame_random(benchmark::State& state) { Run(state, "on", 0, 0); }
void BM_SendLoop_packet_fixed(benchmark::State& state) { Run(state, "on", 1, 1); }
void BM_SendLoop_packet_random(benchmark::State& state) { Run(state, "on", 1, 0); }

BENCHMARK(BM_SendLoop_off);
BENCHMARK(BM_SendLoop_frame_fixed);
BENCHMARK(BM_SendLoop_frame_random);
BENCHMARK(BM_SendLoop_packet_fixed);
BENCHMARK(BM_SendLoop_packet_random);

}  // namespace

BENCHMARK_MAIN();
