// Frame mode's plumbing against its anchors, run side by side:
//  Dispatch/Context  one engine data-out callback through the id registry
//                    (lookup, weak to shared reference, downcast, call)
//  Dispatch/Direct   the same stream's handler called directly (virtual)
//  Cmd/BuildParse    Build then Parse of a command: four entries, 1 KB body
//  Cmd/RtpParser     the RTP codec's Encode plus CmdPacketDecode of a packet
//                    of the same size
// Goals: Context at most 150 ns above Direct with no allocation per callback;
// BuildParse at most twice RtpParser. "allocs" is heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "common/TransportLog.h"
#include "common/rtp/RtpParser.h"
#include "queltoAdapter/QueltoContext.h"
#include "queltoAdapter/QueltoStreamBase.h"
#include "queltoAdapter/RtcCmdProtocol.h"

namespace {

// Swallows log lines so that printing neither disturbs the timings nor mixes with the results.
void Quiet(TransportLogLevel&, const std::string&) {}

// Set when a row could not show what it measures; the program then fails.
bool g_failed = false;
// SkipWithError marks the row but does not change the exit code, so the flag is set as well for
// main to return 1.
void Fail(benchmark::State& state, const char* why)
{
    g_failed = true;
    state.SkipWithError(why);
}
// A namespace-scope initializer, so the quiet callback is installed before main starts.
const bool g_quiet = [] {
    SetTransportLogCallback(&Quiet);
    return true;
}();

// The least a stream needs to be registered and called: the overrides do nothing, and OnCmdData
// does so little that the timing is dominated by the way it was reached.
class BenchStream : public streamCarrier::QueltoStreamBase {
public:
    BenchStream()
        : QueltoStreamBase(nullptr, 0x3000, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, 2, ExtLogInfo(), 1)
    {
    }
    void UnInit() override {}
    void PeerBitrateReport(uint32_t, uint32_t) override {}
    void GetStreamBitrate(uint32_t& a, uint32_t& b) override { a = b = 0; }
    int32_t CreateUpStream() override { return 0; }
    int32_t CreateDownStream() override { return 0; }
    // Virtual so that both dispatch rows finish with the same kind of call. It reads data[0], so
    // length must be at least 1.
    virtual int32_t OnCmdData(const uint8_t* data, uint32_t length)
    {
        bytes += length;
        last = data[0];
        return 0;
    }
    // Evidence that callbacks arrived; the context row checks it after the loop.
    uint64_t bytes = 0;
    uint8_t last = 0;
};

// As the streams' plain callbacks do: by id through the registry.
int32_t OnBenchData(uint32_t userId, const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo*)
{
    // An unknown id or a stream of another type gives a null pointer and so -1. The local shared
    // reference keeps the stream alive through the call even if it is removed from the registry
    // meanwhile.
    std::shared_ptr<BenchStream> s = std::dynamic_pointer_cast<BenchStream>(
        streamCarrier::QueltoContext::Instance().GetStream(static_cast<int32_t>(userId)));
    return s != nullptr ? s->OnCmdData(data, length) : -1;
}

// `before` must be read right ahead of the timed loop. kAvgIterations divides the difference by
// the iteration count, so 3,000 allocations in 1,000 iterations show as 3.
void AllocCounter(benchmark::State& state, uint64_t before)
{
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(krx_bench::AllocCount() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_DispatchContext(benchmark::State& state)
{
    auto s = std::make_shared<BenchStream>();
    // The returned id, not the pointer, is what the callback gets, as its userId argument.
    const int32_t id = streamCarrier::QueltoContext::Instance().CreateStream(s->GetSSRC(), s);
    uint8_t data[64] = {1};
    QueltoRealTimeDataInfo info{1, 0, 0, 0};
    // The engine holds only a plain function pointer.
    int32_t (*volatile callback)(uint32_t, const uint8_t*, uint32_t, const QueltoRealTimeDataInfo*) = &OnBenchData;
    // Taken after set-up, so creating and registering the stream are not counted.
    const uint64_t before = krx_bench::AllocCount();
    for (auto _ : state) {
        // The pointer is volatile and so is reloaded for each call, which stops the optimiser from
        // inlining the callback.
        benchmark::DoNotOptimize(callback(static_cast<uint32_t>(id), data, sizeof(data), &info));
    }
    AllocCounter(state, before);
    // A lookup that fails returns early and would look fast, so a row in which no data reached the
    // stream is failed.
    if (s->bytes == 0) {
        Fail(state, "no callback reached the stream");
    }
    // The library may run this function several times while choosing an iteration count; without
    // the removal, registrations would pile up.
    streamCarrier::QueltoContext::Instance().DeleteStream(id);
}

void BM_DispatchDirect(benchmark::State& state)
{
    auto s = std::make_shared<BenchStream>();
    // Reloading the volatile pointer hides the object's type from the optimiser, so the virtual
    // call stays a real one.
    BenchStream* volatile target = s.get();
    uint8_t data[64] = {1};
    const uint64_t before = krx_bench::AllocCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(target->OnCmdData(data, sizeof(data)));
    }
    AllocCounter(state, before);
}

constexpr uint32_t kBody = 1024;

void BM_CmdBuildParse(benchmark::State& state)
{
    streamCarrier::RtcCmdProtocol proto;
    proto.Init(0x3000);
    std::vector<uint8_t> body(kBody, 0x5A);
    streamCarrier::CmdMsgInfo m;
    m.kind = 104;
    m.ssrc = 0x3000;
    // The message holds a pointer into body, which must outlive the loop.
    m.payload = body.data();
    m.payloadLen = kBody;
    // One entry object is changed and pushed four times. The last two keep the value set for type
    // 7, since just their type and length matter here. The values total 2 + 8 + 12 + 16 = 38
    // bytes.
    streamCarrier::QueltoCmdTlv e;
    e.type = 1;
    e.length = 2;
    e.value.data[0] = 1;
    m.entries.push_back(e);
    e.type = 7;
    e.length = 8;
    e.value.u64.value = 5;
    m.entries.push_back(e);
    e.type = 3;
    e.length = 12;
    m.entries.push_back(e);
    e.type = 9;
    e.length = 16;
    m.entries.push_back(e);
    std::vector<uint8_t> out(2048);
    int64_t bytes = 0;
    const uint64_t before = krx_bench::AllocCount();
    for (auto _ : state) {
        const int n = proto.Build(out.data(), static_cast<unsigned>(out.size()), m);
        // Constructed in the loop, so allocations made for the parsed entries are counted in each
        // round.
        streamCarrier::CmdMsgInfo back;
        // The sign of n is tested first because Parse takes it as unsigned. Comparing the entry
        // count as well keeps a partial parse from passing as a fast one.
        if (n < 0 || proto.Parse(out.data(), static_cast<unsigned>(n), back) != 0 || back.entries.size() != 4) {
            Fail(state, "command did not round-trip");
            break;
        }
        benchmark::DoNotOptimize(back.payload);
        bytes += n;
    }
    AllocCounter(state, before);
    // Average packet size in bytes, for checking that the two Cmd rows handle similar sizes. The
    // max keeps the division away from zero.
    state.counters["packet"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void BM_CmdRtpParser(benchmark::State& state)
{
    std::vector<uint8_t> body(kBody, 0x5A);
    // 16 bytes, enough for the longest extension below. The types and lengths match the four
    // entries of the build row.
    const uint8_t v[16] = {1, 0, 0, 0, 0, 0, 0, 0, 5};
    int64_t bytes = 0;
    const uint64_t before = krx_bench::AllocCount();
    for (auto _ : state) {
        RtpParser enc(body.data(), kBody);
        enc.EncodExtend(1, v, 2);
        enc.EncodExtend(7, v, 8);
        enc.EncodExtend(3, v, 12);
        enc.EncodExtend(9, v, 16);
        RTPHeader h;
        h.ssrc = 0x3000;
        // Encode fills in this pointer and the loop does not free it; enc stays in scope until dec
        // and the payload are finished with.
        uint8_t* packet = nullptr;
        uint32_t len = 0;
        if (enc.Encode(&h, 99, &packet, &len) != 0) {
            Fail(state, "encode failed");
            break;
        }
        RtpParser dec(packet, len);
        RTPHeader back;
        uint8_t* payload = nullptr;
        uint32_t payloadLen = 0;
        benchmark::DoNotOptimize(dec.CmdPacketDecode(back, &payload, &payloadLen));
        benchmark::DoNotOptimize(payload);
        bytes += len;
    }
    AllocCounter(state, before);
    state.counters["packet"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

}  // namespace

BENCHMARK(BM_DispatchContext)->Name("Dispatch/Context");
BENCHMARK(BM_DispatchDirect)->Name("Dispatch/Direct");
BENCHMARK(BM_CmdBuildParse)->Name("Cmd/BuildParse");
BENCHMARK(BM_CmdRtpParser)->Name("Cmd/RtpParser");

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A filter that matches nothing is an error, so an empty run is not taken for a pass.
    if (ran == 0) {
        std::fprintf(stderr, "no benchmark matched\n");
        return 1;
    }
    return g_failed ? 1 : 0;
}
