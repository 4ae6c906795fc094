// The audio and command streams' send paths against their anchors, side by
// side on two real engine connections over UDP on 127.0.0.1:
//  Cmd/Stream/N   SendExternalCmd of an N-byte body
//  Cmd/Bare/N     the command builder into a reused buffer plus the engine's
//                 real-time input of the same bytes on a stream of the same kind
//  Audio/Stream   SendAudioFrame of 120 bytes with 5 bytes of padding and 40 of metadata
//  Audio/Engine   the engine's audio input of the same payload and padding block
// Goal: each stream row at most 1.5 times its anchor. Beside the time, each
// row reports "cpu_us" (its calls' CPU time on the calling thread) and
// "paired_ratio" / "paired_cpu_ratio" (stream over anchor in its own pairs of
// calls).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/TransportLog.h"
#include "engine_pair.h"
#include "queltoAdapter/QueltoAudioStream.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "queltoAdapter/QueltoContext.h"

namespace {

void Quiet(TransportLogLevel&, const std::string&) {}
const bool g_quiet = [] {
    SetTransportLogCallback(&Quiet);
    return true;
}();

bool g_failed = false;
sctest::EnginePair* g_pair = nullptr;
streamCarrier::RtcCmdProtocol g_proto;

class NullCmdHost : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t*, uint32_t) override {}
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
};

template <typename S>
std::shared_ptr<S> Register(std::shared_ptr<S> s, uint32_t ssrc, int side)
{
    const int32_t id = streamCarrier::QueltoContext::Instance().CreateStream(ssrc, s);
    if (id < 0 || s->Init(g_pair->ConnId(side), id) != 0) {
        g_failed = true;
    }
    return s;
}

std::shared_ptr<streamCarrier::QueltoCmdStream> CmdStream(uint32_t ssrc, streamCarrier::QueltoStreamDirection dir,
                                                          int side)
{
    auto s = std::make_shared<streamCarrier::QueltoCmdStream>(g_pair->Conn(side), ssrc, dir,
                                                              std::make_shared<NullCmdHost>(), nullptr, ExtLogInfo(),
                                                              g_proto);
    streamCarrier::TransportCmdUpParam p;
    p.deliveryMode = 0;
    s->SetParams(p);
    streamCarrier::TransportStreamUpParam up;
    up.ssrc = ssrc;
    up.priority = 12;
    up.minBitrate = 30;
    up.maxBitrate = 100000;
    s->SetStreamUpParam(up);
    return Register(s, ssrc, side);
}

struct Streams {
    std::shared_ptr<streamCarrier::QueltoCmdStream> cmdUp, cmdDown, bareUp, bareDown;
    std::shared_ptr<streamCarrier::QueltoAudioStream> audioUp, engineUp;
};
Streams* g_streams = nullptr;

// Both rows of a pair run the same interleaved work, a stream send and an
// anchor send per iteration, so that both meet the engine in the same state;
// each row times only its own call (manual time). Sends the engine puts off
// (too much waiting) are retried after a pause and counted as "backlog".
using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall and calling-thread CPU time of one call.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

// Both calls' sums within one row: the rows run one after the other and may
// meet the machine and the engine in other states, so the row reports the
// stream/anchor ratio of its own pairs of calls too.
struct Paired {
    double streamWall = 0, anchorWall = 0, streamCpu = 0, anchorCpu = 0, ownCpu = 0;
    void Add(const Cost& s, const Cost& a, bool timeStream)
    {
        streamWall += s.wall;
        anchorWall += a.wall;
        streamCpu += s.cpu;
        anchorCpu += a.cpu;
        ownCpu += timeStream ? s.cpu : a.cpu;
    }
    void Report(benchmark::State& state) const
    {
        const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
        state.counters["cpu_us"] = ownCpu / n * 1e6;
        state.counters["paired_ratio"] = anchorWall > 0 ? streamWall / anchorWall : 0;
        state.counters["paired_cpu_ratio"] = anchorCpu > 0 ? streamCpu / anchorCpu : 0;
    }
};

template <typename Send>
Cost TimedSend(Send send, int64_t& backlog)
{
    for (;;) {
        const double c0 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        const int32_t r = send();
        const auto t1 = Clock::now();
        const double c1 = ThreadCpuSeconds();
        if (r != -10) {
            if (r != 0) {
                g_failed = true;
            }
            return Cost{std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
        }
        ++backlog;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The link drained before every row: what the previous row left queued would
// otherwise slow this row's engine calls.
void Drain() { std::this_thread::sleep_for(std::chrono::milliseconds(800)); }

void BM_Cmd(benchmark::State& state, bool timeStream)
{
    Drain();
    std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<uint8_t> buffer(streamCarrier::QueltoCmdStream::kMaxBody + 512);
    int64_t backlog = 0;
    uint16_t seq = 0;
    auto stream = [&] {
        return g_streams->cmdUp->SendExternalCmd(false, 7, body.data(), static_cast<uint32_t>(body.size()));
    };
    auto bare = [&] {
        streamCarrier::CmdMsgInfo m;
        m.payload = body.data();
        m.payloadLen = static_cast<uint32_t>(body.size());
        const int n = g_proto.BuildExternalUserCmd(buffer.data(), static_cast<unsigned>(buffer.size()), 7, m, seq);
        QueltoRealTimeDataInfo info{static_cast<uint32_t>(streamCarrier::QueltoStreamBase::GetWallTimestamp()), 1,
                                    115, 10};
        const int32_t r =
            g_streams->bareUp->QueltoStreamInputRealTimeDataAdaptor(buffer.data(), static_cast<uint32_t>(n), &info);
        if (r == 0) {
            ++seq;
        }
        return r;
    };
    uint64_t round = 0;
    Paired paired;
    for (auto _ : state) {
        // Alternate which goes first: the second call of a pair meets an engine
        // that has just been handed work.
        const bool streamFirst = (round++ & 1) == 0;
        Cost a;
        Cost b;
        if (streamFirst) {
            a = TimedSend(stream, backlog);
            b = TimedSend(bare, backlog);
        } else {
            b = TimedSend(bare, backlog);
            a = TimedSend(stream, backlog);
        }
        paired.Add(a, b, timeStream);
        state.SetIterationTime(timeStream ? a.wall : b.wall);
    }
    if (g_failed) {
        state.SkipWithError("send refused");
    }
    paired.Report(state);
    state.counters["backlog"] = static_cast<double>(backlog);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

std::vector<uint8_t> Meta40()
{
    std::vector<uint8_t> m(40, 0x33);
    m[0] = 0x20;
    m[1] = 38;
    return m;
}

void BM_Audio(benchmark::State& state, bool timeStream)
{
    std::vector<uint8_t> audio(120, 0x44);
    const std::vector<uint8_t> meta = Meta40();
    const uint8_t padding[5] = {1, 2, 3, 4, 5};
    streamCarrier::TransportAudioUpFrameInfo f;
    f.data = audio.data();
    f.dataSize = 120;
    f.metaData = meta.data();
    f.metaDataSize = 40;
    f.padding = padding;
    f.paddingLength = 5;
    std::vector<uint8_t> payload = audio;
    payload.insert(payload.end(), meta.begin(), meta.end());
    uint8_t block[7] = {0x80, 5, 1, 2, 3, 4, 5};
    uint32_t ts = 0;
    int64_t refused = 0;
    auto stream = [&] {
        const double c0 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        refused += g_streams->audioUp->SendAudioFrame(f) != 0 ? 1 : 0;
        const auto t1 = Clock::now();
        return Cost{std::chrono::duration<double>(t1 - t0).count(), ThreadCpuSeconds() - c0};
    };
    auto engine = [&] {
        ts += 960;
        QueltoAudioDataInfo info;
        std::memset(&info, 0, sizeof(info));
        info.metaData = 40;
        info.paddingData = block;
        info.paddingLen = 7;
        info.timestamp = ts;
        info.payloadType = 112;
        const double c0 = ThreadCpuSeconds();
        const auto t0 = Clock::now();
        refused += g_streams->engineUp->QueltoStreamInputAudioDataAdaptor(
                       payload.data(), static_cast<uint32_t>(payload.size()), &info) != 0
                       ? 1
                       : 0;
        const auto t1 = Clock::now();
        return Cost{std::chrono::duration<double>(t1 - t0).count(), ThreadCpuSeconds() - c0};
    };
    uint64_t round = 0;
    Paired paired;
    for (auto _ : state) {
        Cost a;
        Cost b;
        if ((round++ & 1) == 0) {
            a = stream();
            b = engine();
        } else {
            b = engine();
            a = stream();
        }
        paired.Add(a, b, timeStream);
        state.SetIterationTime(timeStream ? a.wall : b.wall);
    }
    paired.Report(state);
    state.counters["refused"] = static_cast<double>(refused);
}

}  // namespace

// Fixed counts: the link drains 64 KB bodies slowly.
BENCHMARK_CAPTURE(BM_Cmd, stream, true)->Name("Cmd/Stream")->Arg(1024)->Iterations(10000)->UseManualTime();
BENCHMARK_CAPTURE(BM_Cmd, bare, false)->Name("Cmd/Bare")->Arg(1024)->Iterations(10000)->UseManualTime();
BENCHMARK_CAPTURE(BM_Cmd, stream, true)->Name("Cmd/Stream")->Arg(65536)->Iterations(100)->UseManualTime();
BENCHMARK_CAPTURE(BM_Cmd, bare, false)->Name("Cmd/Bare")->Arg(65536)->Iterations(100)->UseManualTime();
BENCHMARK_CAPTURE(BM_Audio, stream, true)->Name("Audio/Stream")->Iterations(20000)->UseManualTime();
BENCHMARK_CAPTURE(BM_Audio, engine, false)->Name("Audio/Engine")->Iterations(20000)->UseManualTime();

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: carrier_streams_bench [Google Benchmark options]\n"
                "  Audio and command stream send paths against the engine's own inputs, on two\n"
                "  engine connections over UDP on 127.0.0.1.\n");
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    sctest::EnginePair pair;
    if (!pair.Start()) {
        std::fprintf(stderr, "the engine pair did not start\n");
        return 1;
    }
    g_pair = &pair;
    Streams streams;
    streams.bareDown = CmdStream(0x8100, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, 1);
    streams.bareUp = CmdStream(0x8100, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 0);
    streams.cmdDown = CmdStream(0x8200, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, 1);
    streams.cmdUp = CmdStream(0x8200, streamCarrier::QUELTO_STREAM_DIRECTION_UP, 0);
    AudioParameters ap;
    auto audio = [&](uint32_t ssrc) {
        auto s = std::make_shared<streamCarrier::QueltoAudioStream>(pair.Conn(0), ssrc,
                                                                    streamCarrier::QUELTO_STREAM_DIRECTION_UP, nullptr,
                                                                    nullptr, ap, ExtLogInfo(), g_proto);
        streamCarrier::TransportStreamUpParam up;
        up.ssrc = ssrc;
        up.priority = 11;
        up.minBitrate = 30;
        up.maxBitrate = 256;
        s->SetStreamUpParam(up);
        return Register(s, ssrc, 0);
    };
    streams.audioUp = audio(0x8300);
    streams.engineUp = audio(0x8400);
    g_streams = &streams;
    size_t ran = 0;
    if (!g_failed) {
        ran = benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    for (auto s : {std::static_pointer_cast<streamCarrier::QueltoStreamBase>(streams.cmdUp),
                   std::static_pointer_cast<streamCarrier::QueltoStreamBase>(streams.cmdDown),
                   std::static_pointer_cast<streamCarrier::QueltoStreamBase>(streams.bareUp),
                   std::static_pointer_cast<streamCarrier::QueltoStreamBase>(streams.bareDown),
                   std::static_pointer_cast<streamCarrier::QueltoStreamBase>(streams.audioUp),
                   std::static_pointer_cast<streamCarrier::QueltoStreamBase>(streams.engineUp)}) {
        s->UnInit();
        streamCarrier::QueltoContext::Instance().DeleteStream(s->GetStreamId());
    }
    g_streams = nullptr;
    pair.Stop();
    if (ran == 0 && !g_failed) {
        std::fprintf(stderr, "no benchmark matched\n");
        return 1;
    }
    return g_failed ? 1 : 0;
}
