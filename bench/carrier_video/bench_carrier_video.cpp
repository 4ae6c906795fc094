// The frame-mode video stream against its anchors, rows side by side:
//  VideoSend/Carrier/N   SendVideoFrame of an N-byte H.264 frame with the
//                        analysis on, host padding and metadata
//  VideoSend/Engine/N    the engine's video input of the same frame on the
//                        same kind of engine stream
//  VideoSend/FourRefs/N  the engine's video input of an N-byte inter frame
//                        naming four references (the wider record)
//  VideoSend/SixteenRefs/N the same naming sixteen (H.264's most; past the
//                        wire's five, so the frame needs every frame since its
//                        key frame: the receiver's running state)
//  VideoSend/OneRef/N    the same naming only its first (the record before)
// Goal for the reference rows: FourRefs and SixteenRefs within 1.1x of OneRef
// (paired_ratio).
//  VideoRecv/Carrier/F   engine frame-out call to the host's OnVideoFrame, F
//                        frames per second arriving in bursts of 10
//  VideoRecv/CondQueue/F a plain queue waited on with a predicate, same frames
// Goals: Carrier at most 1.5x Engine at 200 KB and 3x at 10 KB, no
// allocation of its own per frame ("allocs": allocations on the calling
// thread per frame, the engine's own included in both rows; "cpu_us": that
// thread's CPU time per call, which load on a shared machine does not
// inflate; "paired_ratio" and "paired_cpu_ratio": carrier over engine within
// the row's own interleaved calls); Recv p99_ms at most the anchor's plus 1 ms with 0 drops.
// CARRIER_VIDEO_NO_ANALYSIS=1 runs the carrier rows with the analysis off, to
// tell its share from the stream's own. The two engines run over UDP on
// 127.0.0.1; the send rows of one size share one pair and interleave their
// calls, pace their frames so the engine's queue drains, and time only the
// calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "common/TransportLog.h"
#include "streamSync/streamSyncMgr.h"
#include "video_test_support.h"

namespace {

void Quiet(TransportLogLevel&, const std::string&) {}
// The host's sink takes info and above, as the engine beside it logs.
const bool g_quiet = [] {
    SetTransportLogCallback(&Quiet);
    SetTransportLogLevel(TRANS_LOG_INFO);
    return true;
}();

bool g_failed = false;
void Fail(benchmark::State& state, const char* why)
{
    g_failed = true;
    state.SkipWithError(why);
}

using Bytes = std::vector<uint8_t>;

std::string Run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

// One libx264 key frame, brought to exactly `size` bytes with a filler unit.
Bytes KeyFrame(size_t size)
{
    const std::string res = size > 50000 ? "1920x1080" : "320x240";
    const std::string path = "/tmp/carrier_video_bench_" + std::to_string(size) + ".h264";
    Run("ffmpeg -y -nostdin -loglevel error -f lavfi -i testsrc=size=" + res +
        ":rate=30 -frames:v 1 -pix_fmt yuv420p -c:v libx264 -x264-params keyint=1:crf=" +
        (size > 50000 ? "8" : "4") + " -f h264 " + path);
    Bytes f;
    if (FILE* in = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
            f.insert(f.end(), buf, buf + n);
        }
        fclose(in);
    }
    std::remove(path.c_str());
    if (f.empty() || f.size() + 6 > size) {
        return {};
    }
    const size_t fill = size - f.size();
    f.insert(f.end(), {0, 0, 0, 1, 0x0C});
    f.insert(f.end(), fill - 6, 0xFF);
    f.push_back(0x80);
    return f;
}

// Receives and forgets: a recording host would keep every frame.
class NullDown : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo*) override { return 0; }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }
};

// One engine pair with two send streams of the same kind, each with its
// receiving stream on the other side: the carrier's and the anchor's.
struct Setup {
    static constexpr uint32_t kCarrierSsrc = 0x8100;
    static constexpr uint32_t kEngineSsrc = 0x8200;
    sctest::EnginePair pair;
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    std::shared_ptr<sctest::UpRecorder> upCb = std::make_shared<sctest::UpRecorder>();
    std::shared_ptr<NullDown> downCb = std::make_shared<NullDown>();
    std::shared_ptr<streamCarrier::QueltoVideoStream> carrierUp, carrierDown, engineUp, engineDown;
    bool ok = false;

    explicit Setup(bool analysis = true)
    {
        if (!pair.Start()) {
            return;
        }
        sctest::VideoStreamOptions o;
        o.analysis = analysis;
        int32_t rc[4] = {-1, -1, -1, -1};
        carrierDown = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kCarrierSsrc, downCb, downProto, o, &rc[0]);
        engineDown = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kEngineSsrc, downCb, downProto, o, &rc[1]);
        carrierUp = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), kCarrierSsrc, upCb, upProto, o, &rc[2]);
        engineUp = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), kEngineSsrc, upCb, upProto, o, &rc[3]);
        ok = rc[0] == 0 && rc[1] == 0 && rc[2] == 0 && rc[3] == 0;
    }
    ~Setup()
    {
        sctest::DropVideo(carrierUp);
        sctest::DropVideo(engineUp);
        sctest::DropVideo(carrierDown);
        sctest::DropVideo(engineDown);
        pair.Stop();
    }
};

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What one timed call cost: wall time (the row's manual time), the calling
// thread's CPU time and the allocations made on that thread.
struct CallCost {
    double wall = 0;
    double cpu = 0;
    uint64_t allocs = 0;
    int32_t result = 0;
};

template <typename Call>
CallCost Timed(Call call)
{
    CallCost c;
    const uint64_t a0 = krx_bench::ThreadAllocCount();
    const double c0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    c.result = call();
    const auto t1 = std::chrono::steady_clock::now();
    c.cpu = ThreadCpuSeconds() - c0;
    c.allocs = krx_bench::ThreadAllocCount() - a0;
    c.wall = std::chrono::duration<double>(t1 - t0).count();
    return c;
}

// Both rows of a size run the same interleaved work on one engine pair, a
// carrier send and an anchor send per iteration in alternating order, so that
// both meet the engine and the machine in the same state; each row reports
// only its own call.
// The row's frame of state.range(0) bytes, made once per size; empty (and
// the row failed) when ffmpeg could not make it.
Bytes RowFrame(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    static std::map<size_t, Bytes> frames;
    if (frames.count(size) == 0) {
        frames[size] = KeyFrame(size);
    }
    if (frames[size].size() != size) {
        Fail(state, "ffmpeg did not give a key frame of that size (scripts/install-deps)");
        return {};
    }
    return frames[size];
}

void Send(benchmark::State& state, bool timeCarrier)
{
    const size_t size = static_cast<size_t>(state.range(0));
    Bytes frame = RowFrame(state);
    if (frame.empty()) {
        return;
    }
    Setup s(getenv("CARRIER_VIDEO_NO_ANALYSIS") == nullptr);
    if (!s.ok) {
        Fail(state, "engine pair or streams did not start");
        return;
    }
    // Synchronisation on: the carrier appends its metadata block.
    streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(true);
    Bytes pad(100, 0x42);
    // Two frames per round: the gap keeps each stream at one frame per 20 ms
    // (200 KB) or 2 ms (10 KB).
    const auto gap = std::chrono::microseconds(size > 50000 ? 40000 : 4000);
    uint32_t ts = 0;
    uint64_t refused = 0;
    uint64_t allocs = 0;
    double cpu = 0;
    // Both calls' sums, for the ratio within this run.
    double carrierWall = 0;
    double engineWall = 0;
    double carrierCpu = 0;
    double engineCpu = 0;
    uint64_t round = 0;
    auto carrier = [&] {
        streamCarrier::TransportVideoFrameInfo f;
        f.data = frame.data();
        f.length = static_cast<uint32_t>(frame.size());
        f.timeStamp = ts;
        f.frameType = streamCarrier::TRANSPORT_VIDEO_FRAME_IDR;
        f.layerId = 3;  // a refresh point when the analysis is off
        f.width = 1920;
        f.height = 1080;
        f.paddingData = pad.data();
        f.paddingLength = static_cast<uint32_t>(pad.size());
        f.syncTimestamp = 1700000000000ULL + ts;
        bool drop = false;
        return s.carrierUp->SendVideoFrame(f, drop);
    };
    auto engine = [&] {
        QueltoVideoDataInfo info;
        std::memset(&info, 0, sizeof(info));
        info.payloadType = 122;
        info.timestamp = ts;
        info.frameId = ts;
        info.refCount = 1;
        info.refs[0].frameId = ts;
        return s.engineUp->QueltoStreamInputVideoDataAdaptor(frame.data(), static_cast<uint32_t>(frame.size()), &info);
    };
    for (auto _ : state) {
        ts += 16;
        CallCost a;
        CallCost b;
        if ((round++ & 1) == 0) {
            a = Timed(carrier);
            b = Timed(engine);
        } else {
            b = Timed(engine);
            a = Timed(carrier);
        }
        carrierWall += a.wall;
        engineWall += b.wall;
        carrierCpu += a.cpu;
        engineCpu += b.cpu;
        const CallCost& mine = timeCarrier ? a : b;
        state.SetIterationTime(mine.wall);
        cpu += mine.cpu;
        allocs += mine.allocs;
        refused += mine.result != 0 ? 1 : 0;
        std::this_thread::sleep_for(gap);
    }
    streamCarrier::StreamSyncMgr::GetInst()->EnableStreamSync(false);
    const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["cpu_us"] = cpu / n * 1e6;
    // Carrier over engine in this run's pairs of calls: the rows themselves
    // run one after the other and may meet the machine in other states.
    state.counters["paired_ratio"] = engineWall > 0 ? carrierWall / engineWall : 0;
    state.counters["paired_cpu_ratio"] = engineCpu > 0 ? carrierCpu / engineCpu : 0;
    // Allocations on the calling thread: the engine's threads are not counted.
    state.counters["allocs"] = static_cast<double>(allocs) / n;
    state.counters["refused"] = static_cast<double>(refused);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    if (refused > state.iterations() / 10) {
        Fail(state, "the engine refused more than a tenth of the frames");
    }
}

void BM_SendCarrier(benchmark::State& state) { Send(state, true); }
void BM_SendEngine(benchmark::State& state) { Send(state, false); }

// The send path with the wider reference record against the one-reference
// record of before, side by side on one pair: inter frames of the same bytes,
// naming four references (a B picture's two lists) or only the first. A key
// frame every 30 frames restarts both chains.
void SendRefs(benchmark::State& state, bool timeWide, uint32_t wideRefs = 4)
{
    Bytes frame = RowFrame(state);
    if (frame.empty()) {
        return;
    }
    Setup s(false);
    if (!s.ok) {
        Fail(state, "engine pair or streams did not start");
        return;
    }
    const auto gap = std::chrono::microseconds(4000);
    uint32_t id = 0;
    double wideWall = 0;
    double narrowWall = 0;
    double wideCpu = 0;
    double narrowCpu = 0;
    double cpu = 0;
    uint64_t refused = 0;
    uint64_t round = 0;
    auto send = [&](streamCarrier::QueltoVideoStream& stream, uint32_t refs) {
        QueltoVideoDataInfo info;
        std::memset(&info, 0, sizeof(info));
        info.payloadType = 122;
        info.timestamp = id * 16;
        info.frameId = id;
        const bool key = id % 30 == 0;
        info.frameType = key ? 0 : 1;
        info.refCount = static_cast<uint8_t>(key ? 1 : refs);
        // The frames before this one in its group, nearest first.
        for (uint32_t k = 0; k < info.refCount; ++k) {
            info.refs[k].frameId = key ? id : id - std::min(k + 1, id % 30);
        }
        return stream.QueltoStreamInputVideoDataAdaptor(frame.data(), static_cast<uint32_t>(frame.size()), &info);
    };
    auto wide = [&] { return send(*s.carrierUp, wideRefs); };
    auto narrow = [&] { return send(*s.engineUp, 1); };
    for (auto _ : state) {
        CallCost a;
        CallCost b;
        if ((round++ & 1) == 0) {
            a = Timed(wide);
            b = Timed(narrow);
        } else {
            b = Timed(narrow);
            a = Timed(wide);
        }
        ++id;
        wideWall += a.wall;
        narrowWall += b.wall;
        wideCpu += a.cpu;
        narrowCpu += b.cpu;
        const CallCost& mine = timeWide ? a : b;
        state.SetIterationTime(mine.wall);
        cpu += mine.cpu;
        refused += mine.result != 0 ? 1 : 0;
        std::this_thread::sleep_for(gap);
    }
    const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["cpu_us"] = cpu / n * 1e6;
    // Wide over narrow within this run's pairs of calls.
    state.counters["paired_ratio"] = narrowWall > 0 ? wideWall / narrowWall : 0;
    state.counters["paired_cpu_ratio"] = narrowCpu > 0 ? wideCpu / narrowCpu : 0;
    state.counters["refused"] = static_cast<double>(refused);
    if (static_cast<int64_t>(refused) > state.iterations() / 10) {
        Fail(state, "the engine refused more than a tenth of the frames");
    }
}

void BM_SendWideRefs(benchmark::State& state) { SendRefs(state, true); }
void BM_SendOneRef(benchmark::State& state) { SendRefs(state, false); }
void BM_SendSixteenRefs(benchmark::State& state) { SendRefs(state, true, 16); }

constexpr int kBursts = 10;
constexpr int kBurst = 10;
constexpr size_t kRecvFrame = 20000;

using Clk = std::chrono::steady_clock;

// Push times by frame timestamp; the consumer turns them into latencies.
struct Latency {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint32_t, Clk::time_point> pushed;
    std::vector<double> ms;
    void Pushed(uint32_t ts)
    {
        std::lock_guard<std::mutex> lk(mu);
        pushed[ts] = Clk::now();
    }
    void Delivered(uint32_t ts)
    {
        const auto now = Clk::now();
        std::lock_guard<std::mutex> lk(mu);
        auto it = pushed.find(ts);
        if (it != pushed.end()) {
            ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            pushed.erase(it);
        }
        cv.notify_all();
    }
    bool WaitAll(size_t count)
    {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return ms.size() >= count; });
    }
};

class LatencyHost : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    explicit LatencyHost(Latency& l) : m_l(l) {}
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo* f) override
    {
        m_l.Delivered(f->timeStamp);
        return 0;
    }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }

private:
    Latency& m_l;
};

void Report(benchmark::State& state, Latency& l, uint64_t drops)
{
    std::vector<double> ms = l.ms;
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
        Fail(state, "no frame reached the host");
        return;
    }
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["drops"] = static_cast<double>(drops);
}

// Bursts of 10 frames, one burst per 10 frame intervals; push() returns
// false for a dropped frame.
template <typename Push>
uint64_t Bursts(int fps, Latency& l, Push push)
{
    uint64_t drops = 0;
    uint32_t ts = 0;
    const auto period = std::chrono::microseconds(1000000 / fps);
    for (int b = 0; b < kBursts; ++b) {
        const auto start = Clk::now();
        for (int i = 0; i < kBurst; ++i) {
            ++ts;
            l.Pushed(ts);
            if (!push(ts, b == 0 && i == 0)) {
                ++drops;
            }
        }
        std::this_thread::sleep_until(start + period * kBurst);
    }
    return drops;
}

void BM_RecvCarrier(benchmark::State& state)
{
    const int fps = static_cast<int>(state.range(0));
    sctest::EnginePair pair;
    if (!pair.Start()) {
        Fail(state, "engine pair did not start");
        return;
    }
    Bytes frame(kRecvFrame, 0x11);
    for (auto _ : state) {
        Latency l;
        streamCarrier::RtcCmdProtocol proto;
        sctest::VideoStreamOptions o;
        int32_t rc = -1;
        auto down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), 0x8300 + static_cast<uint32_t>(fps),
                                          std::make_shared<LatencyHost>(l), proto, o, &rc);
        if (rc != 0) {
            Fail(state, "receiving stream did not start");
            return;
        }
        const uint32_t id = static_cast<uint32_t>(down->GetStreamId());
        const uint64_t drops = Bursts(fps, l, [&](uint32_t ts, bool key) {
            QueltoVideoDataInfo info;
            std::memset(&info, 0, sizeof(info));
            info.timestamp = ts;
            info.frameType = key ? 0 : 1;
            info.temporalId = 1;
            return streamCarrier::OnVideoFrameOut(id, frame.data(), static_cast<uint32_t>(frame.size()), &info) == 0;
        });
        if (!l.WaitAll(kBursts * kBurst - drops)) {
            Fail(state, "frames did not all reach the host");
        }
        sctest::DropVideo(down);
        Report(state, l, drops);
    }
    pair.Stop();
}

// The anchor: copy in, a plain queue, a consumer waiting with a predicate.
void BM_RecvCondQueue(benchmark::State& state)
{
    const int fps = static_cast<int>(state.range(0));
    Bytes frame(kRecvFrame, 0x11);
    for (auto _ : state) {
        Latency l;
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::pair<uint32_t, Bytes>> queue;
        bool stop = false;
        std::thread consumer([&] {
            std::unique_lock<std::mutex> lk(mu);
            while (true) {
                cv.wait(lk, [&] { return stop || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                std::pair<uint32_t, Bytes> e = std::move(queue.front());
                queue.pop_front();
                lk.unlock();
                l.Delivered(e.first);
                lk.lock();
            }
        });
        const uint64_t drops = Bursts(fps, l, [&](uint32_t ts, bool) {
            Bytes copy(frame);
            {
                std::lock_guard<std::mutex> lk(mu);
                queue.emplace_back(ts, std::move(copy));
            }
            cv.notify_all();
            return true;
        });
        (void)l.WaitAll(kBursts * kBurst - drops);
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
        }
        cv.notify_all();
        consumer.join();
        Report(state, l, drops);
    }
}

}  // namespace

BENCHMARK(BM_SendCarrier)->Name("VideoSend/Carrier")->Arg(10240)->Arg(204800)->UseManualTime()->Iterations(300);
BENCHMARK(BM_SendEngine)->Name("VideoSend/Engine")->Arg(10240)->Arg(204800)->UseManualTime()->Iterations(300);
BENCHMARK(BM_SendWideRefs)->Name("VideoSend/FourRefs")->Arg(10240)->UseManualTime()->Iterations(1500);
BENCHMARK(BM_SendSixteenRefs)->Name("VideoSend/SixteenRefs")->Arg(10240)->UseManualTime()->Iterations(1500);
BENCHMARK(BM_SendOneRef)->Name("VideoSend/OneRef")->Arg(10240)->UseManualTime()->Iterations(1500);
BENCHMARK(BM_RecvCarrier)->Name("VideoRecv/Carrier")->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecvCondQueue)->Name("VideoRecv/CondQueue")->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: carrier_video_bench [benchmark options]\n"
                        "Video stream send and receive against the engine's input and a plain queue.\n");
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
