// A whole stream carrier session against the bare engine, rows side by side:
//  Frame/Carrier     a 10 s H.264 clip at 30 fps from one transport component to
//                    another in frame mode (sockets, SRTP heartbeats, receive
//                    dispatch, frame connection, video streams) over a UDP relay
//                    with 20 ms delay each way
//  Frame/Quelto      the same frames into the engine's video input on two engine
//                    connections of the same build over an identical relay, the
//                    frames out through the same receiving video stream
//  Counters: p95_ms (send call to the host's frame callback) and
//  cpu_us_per_frame (process CPU time, both ends, per delivered frame).
//  Goals: Carrier p95_ms at most Quelto's + 5 ms, cpu_us_per_frame at most 1.5x.
//  The anchor's engines are driven every millisecond; the components' by their
//  connections' processing threads (2 ms sleep, a 5 ms tick when idle), which
//  a frame meets once at each end: their median offset is that schedule.
//
//  Dispatch/Sink     datagrams read by the component's socket manager and
//                    handed through the packet sink to the packet connection
//  Dispatch/Recvfrom a bare recvfrom loop on a socket of the same kind
//  Both receive the same blast of 200-byte datagrams from one sender thread;
//  the rate is what the receiver took. Goal: Sink at least 0.8 of Recvfrom.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IFrameConnection.h"
#include "StreamCarrierVideoStream.h"
#include "component_support.h"
#include "packet_fixture.h"
#include "udp_relay.h"
#include "video_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clk = std::chrono::steady_clock;

// Silent by default, so that log output does not run inside the timed sections.
// CARRIER_SESSION_LOG only has to exist, even with an empty value, for warnings and above to go to
// stderr.
void Quiet(TransportLogLevel& level, const std::string& line)
{
    if (getenv("CARRIER_SESSION_LOG") != nullptr && level >= TRANS_LOG_WARN) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// SkipWithError marks the row as failed but does not leave the function, so a caller that cannot
// go on must return right after this.
void Fail(benchmark::State& state, const char* why) { state.SkipWithError(why); }

// Sums the CPU time of all threads of the process, so only the difference between two calls is
// useful. That difference also holds whatever else ran in the process, such as the pacing and
// polling on the calling thread.
double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A 10 s 640x360 clip at 30 fps, one key frame, split into access units.
const std::vector<Bytes>& Clip()
{
    // Built on the first call and shared by both frame rows, so they send the same bytes. An empty
    // result is kept as well: after a failed encode each frame row reports the error without
    // another attempt.
    static const std::vector<Bytes> frames = [] {
        const std::string path = "/tmp/carrier_session_bench.h264";
        // The splitting below depends on aud=1, which puts an access unit delimiter in front of
        // each picture. A key frame interval of 1000 is longer than the clip's 300 frames, and -bf
        // 0 rules out B-frames, so each frame can be sent in stream order.
        const std::string cmd =
            "ffmpeg -y -nostdin -loglevel error -f lavfi -i testsrc=size=640x360:rate=30 -t 10 -c:v libx264 "
            "-profile:v main -preset veryfast -bf 0 -g 1000 -x264-params aud=1:weightp=0 -pix_fmt yuv420p -f h264 " + path;
        std::vector<Bytes> out;
        if (std::system(cmd.c_str()) != 0) {
            return out;
        }
        Bytes s;
        if (FILE* in = fopen(path.c_str(), "rb")) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
                s.insert(s.end(), buf, buf + n);
            }
            fclose(in);
        }
        std::remove(path.c_str());
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 < s.size(); ++i) {
            // A four-byte start code followed by a NAL unit whose low five type bits are 9, the
            // access unit delimiter. The loop bound is written as i + 4 < size so that s[i + 4]
            // stays in range and a stream shorter than five bytes gives no starts.
            if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) {
                starts.push_back(i);
            }
        }
        for (size_t k = 0; k < starts.size(); ++k) {
            const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
            // Skips the delimiter itself: four bytes of start code, its NAL header and one byte of
            // content. With delimiters at 0 and 5000 the first frame is bytes 6 to 4999 and begins
            // at the next NAL unit's start code. The last frame runs to the end of the stream.
            out.emplace_back(s.begin() + static_cast<long>(starts[k] + 6), s.begin() + static_cast<long>(end));
        }
        return out;
    }();
    return frames;
}

// Send times by frame number and the frames' arrival latencies.
class Latency : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    virtual ~Latency() = default;
    explicit Latency(size_t n) : m_sent(n) {}
    // Must be called before frame i is handed to the sender, because the callback reads this slot
    // to work out the latency. i has to be below the count given to the constructor.
    void Sent(size_t i) { m_sent[i] = Clk::now(); }
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo*) override
    {
        // Taken before the lock, so that waiting for Wait or Report to release it does not count
        // as latency.
        const auto now = Clk::now();
        std::lock_guard<std::mutex> lk(m_mu);
        // The k-th arrival is paired with the k-th send time; nothing in the frame info is looked
        // at. The latencies therefore hold only while frames arrive complete and in order: with
        // one frame missing, later ones would be measured from a send about 33 ms too early.
        // Arrivals beyond the expected count are counted but not timed.
        if (m_got < m_sent.size()) {
            m_ms.push_back(std::chrono::duration<double, std::milli>(now - m_sent[m_got]).count());
        }
        ++m_got;
        return 0;
    }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }
    bool Wait(size_t n, int seconds)
    {
        // Polls about every 10 ms, so 10 seconds means 1000 rounds. The lock is released before
        // the sleep, which lets the callback get in between.
        for (int i = 0; i < seconds * 100; ++i) {
            {
                std::lock_guard<std::mutex> lk(m_mu);
                if (m_got >= n) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void Report(benchmark::State& state, double cpu)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        // Sorts a copy, which leaves m_ms in arrival order.
        std::vector<double> ms = m_ms;
        std::sort(ms.begin(), ms.end());
        // With 300 samples this picks index 285, the 286th smallest, and the median below picks
        // index 150. Without samples both report 0.
        state.counters["p95_ms"] = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
        state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
        // Converts seconds to microseconds per arrived frame: 0.6 s of CPU over 300 frames gives
        // 2000. Dividing by arrivals rather than sends needs the guard for zero.
        state.counters["cpu_us_per_frame"] = m_got == 0 ? 0 : cpu * 1e6 / static_cast<double>(m_got);
        state.counters["frames"] = static_cast<double>(m_got);
    }

private:
    std::vector<Clk::time_point> m_sent;
    std::mutex m_mu;
    std::vector<double> m_ms;
    size_t m_got = 0;
};

linksim::DirectionParams Link()
{
    linksim::DirectionParams d;
    // In microseconds. The same parameters serve both directions, and they put a floor of about 20
    // ms under the latencies of both frame rows.
    d.delay_us = 20000;
    return d;
}

// Paces the clip at 30 fps and hands each frame to send(i).
template <typename Send>
void Play(const std::vector<Bytes>& frames, Latency& l, Send send)
{
    const auto start = Clk::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each deadline is counted from the start, not from the previous frame, so a slow send
        // does not shift the rest of the clip. Frame 30 is due at 999,990 us; if the loop is late
        // it sends at once and catches up.
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(i) * 33333));
        // Stamped after the pacing sleep and before the send, so the latency includes the send
        // call but not the wait for the frame's turn.
        l.Sent(i);
        send(i);
    }
}

void BM_FrameCarrier(benchmark::State& state)
{
    SetTransportLogCallback(&Quiet);
    const std::vector<Bytes>& frames = Clip();
    if (frames.empty()) {
        Fail(state, "ffmpeg could not make the clip");
        return;
    }
    for (auto _ : state) {
        // Both ends in scene 1, as the anchor's streams: the receiving end
        // starts first, then the relay is put in front of its port.
        sctest::Carrier service;
        service.common.relayMode = TRANSPORT_RELAY_MODE_FRAME;
        service.iface->InitStreamCarrier(service.create);
        auto down = service.iface->CreateFrameTransport();
        StreamCarrierInitFrameParam f1;
        // The identifiers mirror each other: this end's dcid is the client's sendID, and the
        // client below sets the same two values the other way round.
        f1.sendID = 0x2222;
        f1.dcid = 0x1111;
        if (service.iface->InitAndStartFrame(service.socketCb, service.common, f1) != 0) {
            Fail(state, "components did not start");
            return;
        }
        linksim::UdpRelay relay(Link(), Link(), 5);
        // The relay forwards to the service's local port, which is read here from the started
        // component. This is why the service has to start before the relay and the relay before
        // the client.
        const int flow = relay.AddFlow(sctest::Access::LocalPort(service.c));
        if (flow < 0 || !relay.Start()) {
            Fail(state, "relay did not start");
            return;
        }
        // Points the service at the relay's side of the flow instead of at the client, so that
        // traffic going back is delayed too. The client is in turn given the relay's port, not the
        // service's.
        service.iface->SetRemoteAddress(sctest::Loopback(relay.peer_side_port(flow)));
        sctest::Carrier client(relay.port(flow), 2, 1);
        client.common.relayMode = TRANSPORT_RELAY_MODE_FRAME;
        client.iface->InitStreamCarrier(client.create);
        auto up = client.iface->CreateFrameTransport();
        StreamCarrierInitFrameParam f0;
        f0.sendID = 0x1111;
        f0.dcid = 0x2222;
        if (client.iface->InitAndStartFrame(client.socketCb, client.common, f0) != 0) {
            Fail(state, "components did not start");
            return;
        }
        auto l = std::make_shared<Latency>(frames.size());
        streamCarrier::TransportStreamDownParam vd;
        vd.ssrc = 0x20000010;
        streamCarrier::TransportStreamUpParam vu;
        vu.ssrc = 0x20000010;
        vu.minBitrate = 500;
        vu.maxBitrate = 30000;
        streamCarrier::TransportVideoUpParam vp;
        vp.enableFrameAnalysis = 1;
        // The receiving stream is created before the sending one, so it is in place before the
        // first frame is sent. Both use the same ssrc.
        auto rx = down->CreateVideoDownStream(vd, l, streamCarrier::TransportVideoDownParam());
        auto tx = up->CreateVideoUpStream(vu, std::make_shared<sctest::UpRecorder>(), vp);
        if (!rx || !tx) {
            Fail(state, "streams were refused");
            return;
        }
        // Read after both ends and their streams are up, which keeps set-up out of the CPU figure.
        const double cpu0 = CpuSeconds();
        Play(frames, *l, [&](size_t i) {
            // The clip is const and shared between the rows, so each send works on its own mutable
            // copy. The engine row copies as well, which keeps this cost equal on both sides.
            Bytes f = frames[i];
            streamCarrier::TransportVideoFrameInfo info;
            info.data = f.data();
            info.length = static_cast<uint32_t>(f.size());
            info.timeStamp = static_cast<uint32_t>(i * 33);
            info.frameType = i == 0 ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
            info.width = 640;
            info.height = 360;
            bool drop = false;
            (void)tx->SendVideoFrame(info, drop);
        });
        const bool all = l->Wait(frames.size(), 10);
        // The CPU time is read after the wait, so the receiving work for the last frames is
        // included. Report has to run before the failure branch, which prints the "frames" counter
        // that Report sets.
        l->Report(state, CpuSeconds() - cpu0);
        if (!all) {
            std::fprintf(stderr, "%.0f of %zu frames arrived\n",
                         state.counters["frames"].value, frames.size());
            Fail(state, "frames did not all arrive");
        }
        client.iface->UnInit();
        service.iface->UnInit();
        relay.Stop();
    }
}

void BM_FrameQuelto(benchmark::State& state)
{
    SetTransportLogCallback(&Quiet);
    const std::vector<Bytes>& frames = Clip();
    if (frames.empty()) {
        Fail(state, "ffmpeg could not make the clip");
        return;
    }
    for (auto _ : state) {
        sctest::EnginePair::Options o;
        o.relay = true;
        o.toSide1 = Link();
        o.toSide0 = Link();
        sctest::EnginePair pair(o);
        if (!pair.Start()) {
            Fail(state, "engine pair did not start");
            return;
        }
        auto l = std::make_shared<Latency>(frames.size());
        streamCarrier::RtcCmdProtocol upProto, downProto;
        sctest::VideoStreamOptions vo;
        // Frame analysis is off here, while the carrier row enables it; this row fills in each
        // frame's type and reference by hand below.
        vo.analysis = false;
        // Carries the outcome of both calls. The sending stream is only made when the receiving
        // one set it to 0; otherwise the first error stays and the single check below catches
        // either failure.
        int32_t rc = -1;
        auto down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), 0x20000010, l, downProto, vo, &rc);
        auto up = rc == 0 ? sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), 0x20000010,
                                                std::make_shared<sctest::UpRecorder>(), upProto, vo, &rc)
                          : nullptr;
        if (rc != 0) {
            Fail(state, "engine streams did not start");
            return;
        }
        const double cpu0 = CpuSeconds();
        Play(frames, *l, [&](size_t i) {
            QueltoVideoDataInfo info;
            std::memset(&info, 0, sizeof(info));
            info.payloadType = 122;
            info.timestamp = static_cast<uint32_t>(i * 33);
            info.frameId = static_cast<uint32_t>(i);
            info.frameType = i == 0 ? 0 : 1;
            info.refCount = 1;
            // Each frame names its predecessor as its one reference, so frame 5 refers to frame 4.
            // Frame 0 has none and names itself.
            info.refs[0].frameId = static_cast<uint32_t>(i == 0 ? 0 : i - 1);
            Bytes f = frames[i];
            (void)up->QueltoStreamInputVideoDataAdaptor(f.data(), static_cast<uint32_t>(f.size()), &info);
        });
        const bool all = l->Wait(frames.size(), 10);
        l->Report(state, CpuSeconds() - cpu0);
        if (!all) {
            std::fprintf(stderr, "%.0f of %zu frames arrived\n",
                         state.counters["frames"].value, frames.size());
            Fail(state, "frames did not all arrive");
        }
        // The streams were made on the pair's connections, so they are dropped before the pair is
        // stopped.
        sctest::DropVideo(up);
        sctest::DropVideo(down);
        pair.Stop();
    }
}

constexpr int kBlast = 200000;
constexpr size_t kDatagram = 200;

// Sends the blast to the port; returns when done.
void Blast(uint16_t port)
{
    uint16_t own = 0;
    const int fd = sctest::BindLoopbackUdp(own);
    sockaddr_in to = sctest::LoopbackAddr(port);
    Bytes p = sctest::Rtp(0x80, 100, 0x10000040, kDatagram);
    for (int i = 0; i < kBlast; ++i) {
        // Byte 3 is the low half of the RTP sequence number. The high half stays fixed, so the
        // numbers repeat every 256 datagrams.
        p[3] = static_cast<uint8_t>(i);
        (void)sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // Yields after every 64 datagrams to give the receiver a chance to run. Datagrams lost on
        // the way are not sent again; they show up as a "taken" value below 1.
        if (i % 64 == 63) {
            std::this_thread::yield();
        }
    }
    close(fd);
}

void BM_DispatchSink(benchmark::State& state)
{
    SetTransportLogCallback(&Quiet);
    for (auto _ : state) {
        sctest::Carrier car;
        car.create.heartbeat = 0;
        car.create.enableCrypto = 0;
        if (car.StartPacket() != 0) {
            Fail(state, "component did not start");
            return;
        }
        auto conn = sctest::Access::Packet(car.c);
        // No stream is set up for the blast, so arrivals are read from the connection's own
        // counters: undecoded packets plus the drops for each reason. The sum stands for the
        // datagrams taken, whatever became of them.
        auto count = [&] {
            uint64_t n = conn->UndecodedPackets();
            for (int r = 0; r < RTC_DROP_REASONS; ++r) {
                n += conn->DroppedPackets(static_cast<RtcPacketDropReason>(r));
            }
            return n;
        };
        const uint64_t before = count();
        const auto t0 = Clk::now();
        std::thread sender(Blast, sctest::Access::LocalPort(car.c));
        sender.join();
        // What is still queued drains within a moment.
        uint64_t last = count();
        // Stops at the first 5 ms pause in which the count did not move, or after 100 pauses,
        // about half a second. That last quiet pause is part of the measured time, and the
        // recvfrom row drains in the same way.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t now = count();
            if (now == last) {
                break;
            }
            last = now;
        }
        const double s = std::chrono::duration<double>(Clk::now() - t0).count();
        const double got = static_cast<double>(last - before);
        state.SetIterationTime(s);
        // If 150,000 datagrams are taken in 0.5 s, the rate is 300,000 per second and "taken" is
        // 0.75.
        state.counters["rate_per_s"] = got / s;
        state.counters["taken"] = got / kBlast;
        car.iface->UnInit();
    }
}

void BM_DispatchRecvfrom(benchmark::State& state)
{
    for (auto _ : state) {
        uint16_t port = 0;
        const int fd = sctest::BindLoopbackUdp(port);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> got{0};
        std::thread reader([&] {
            uint8_t buf[2048];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                // The 5 ms timeout lets the thread notice the stop flag when nothing arrives any
                // more.
                if (poll(&p, 1, 5) <= 0) {
                    continue;
                }
                sockaddr_storage from{};
                socklen_t len = sizeof(from);
                if (recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
                    got.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
        const auto t0 = Clk::now();
        std::thread sender(Blast, port);
        sender.join();
        uint64_t last = got.load();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t now = got.load();
            if (now == last) {
                break;
            }
            last = now;
        }
        const double s = std::chrono::duration<double>(Clk::now() - t0).count();
        // The elapsed time is already taken, so the reader's last poll does not count. The socket
        // is closed only after the join, because the reader uses the descriptor until then.
        stop = true;
        reader.join();
        close(fd);
        state.SetIterationTime(s);
        state.counters["rate_per_s"] = static_cast<double>(last) / s;
        state.counters["taken"] = static_cast<double>(last) / kBlast;
    }
}

}  // namespace

BENCHMARK(BM_FrameCarrier)->Name("Frame/Carrier")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameQuelto)->Name("Frame/Quelto")->Iterations(1)->Unit(benchmark::kMillisecond);
// These rows report the time given to SetIterationTime, which leaves out starting and closing the
// receiver. The counters are overwritten in each of the three iterations, so the row shows those
// of the last one.
BENCHMARK(BM_DispatchSink)->Name("Dispatch/Sink")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchRecvfrom)->Name("Dispatch/Recvfrom")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
