// Per 20 ms packet, with 80- and 300-byte payloads: the send path
// (ZNA_AdaptZidIRI_Pack) and the receive path (ZNA_AdaptZidIRI_Parse, then
// ZNA_AdaptZidIRI_GetPacket until nothing is due) at depth 0 (plain) and at
// depths 1 to 3; the delay-adapt insertion in order and with reordering of up
// to 8 positions; and, as the anchor, memcpy of the bytes the packet of that
// depth carries (the least work the redundancy adds). Heap allocations after
// creation are counted (operator new, malloc, calloc), and so are the
// sequence comparisons an insertion makes.

#include <benchmark/benchmark.h>
#include "alloc_count.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "zidiri/AdaptZidIRI.h"

// Measures what redundancy costs per packet through the library's C interface, on a clock driven
// by hand. Sender creates an object with a given depth, Plain and WriteHeader supply RTP packets,
// and the benchmarks feed these to the packing, parsing or insertion calls. The replaced malloc
// and calloc add to a counter that Allocs joins with the operator new count. A benchmark reads the
// sum after its setup and again after its loop, so the difference covers the loop and not
// creation.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);

namespace {
// Constant-initialized, so allocations made before main, during static construction, can already
// count into it.
std::atomic<uint64_t> g_mallocs{0};
}

// Replaces the C library's malloc for the whole process. It has to forward to the __libc_ entry
// point, because a call to malloc here would recurse without end.
extern "C" void* malloc(size_t n)
{
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t m)
{
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}

namespace {

// Milliseconds seen by the library through Clock. Time stands still unless a benchmark moves it,
// so results don't depend on how fast the machine runs.
uint32_t g_now = 1000000;
uint32_t Clock()
{
    return g_now;
}

uint64_t Allocs()
{
    return krx_bench::AllocCount() + g_mallocs.load(std::memory_order_relaxed);
}

// Turns the allocations since allocStart into a per-iteration figure. The test on n keeps a run
// without iterations from dividing by zero.
void Report(benchmark::State& state, uint64_t allocStart, uint32_t bytes)
{
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_op"] = benchmark::Counter(n > 0 ? static_cast<double>(Allocs() - allocStart) / n : 0);
    state.counters["bytes"] = benchmark::Counter(bytes);
    state.SetItemsProcessed(state.iterations());
}

// Serves as both codec callbacks that Sender registers. 320 samples at 16000 Hz make the 20 ms
// packet, the same step the benchmarks use for their timestamps.
int32_t Codec(void*, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
{
    memset(c, 0, sizeof(*c));
    strcpy(c->name, "opus");
    c->sampleRate = 16000;
    c->bitRate = 30000;
    c->packetSize = 320;
    return 0;
}

// The caller owns the returned handle and must pass it to ZNA_AdaptZidIRI_Delete.
void* Sender(int32_t depth)
{
    void* h = nullptr;
    ZNA_AdaptZidIRI_Create(&h);
    ZNA_AdaptZidIRI_RegisterCallback(h, &Codec, &Codec, nullptr);
    ZidIRIParam p = {0, 30000, 7000, 150000, 640, 320, depth, 6, 950, 50};
    ZNA_AdaptZidIRI_SetParams(h, &p);
    return h;
}

// Writes the RTP sequence number (bytes 2 and 3) and timestamp (bytes 4 to 7) in network byte
// order. The other header bytes stay as they were, so p must already hold a header.
void WriteHeader(uint8_t* p, uint16_t seq, uint32_t ts)
{
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = static_cast<uint8_t>(ts >> 24);
    p[5] = static_cast<uint8_t>(ts >> 16);
    p[6] = static_cast<uint8_t>(ts >> 8);
    p[7] = static_cast<uint8_t>(ts);
}

std::vector<uint8_t> Plain(uint32_t payload)
{
    std::vector<uint8_t> b = {0x80, 111, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    b.resize(12 + payload, 0x3C);
    return b;
}

// Expected packet length: the 12-byte RTP header and the payload, plus, with redundancy, one byte
// for the primary block's header and four header bytes for each older payload. For 80 bytes at
// depth 2 that is 12 + 80 + 1 + 2 * 84 = 261.
uint32_t WireBytes(uint32_t payload, uint32_t depth)
{
    return 12 + payload + (depth > 0 ? 1 + depth * (4 + payload) : 0);
}

void BM_SendPath(benchmark::State& state)
{
    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    const int32_t depth = static_cast<int32_t>(state.range(1));
    ZidIRI_OS_SetClock(&Clock);
    void* h = Sender(depth);
    const std::vector<uint8_t> plain = Plain(payload);
    std::unique_ptr<_ZNA_RTPPACKET_STRU> pk(new _ZNA_RTPPACKET_STRU());
    uint16_t seq = 0;
    for (; seq < 20; ++seq) {  // fill the history
        memcpy(pk->aucData, plain.data(), plain.size());
        WriteHeader(pk->aucData, seq, seq * 320u);
        pk->ulPacketLen = static_cast<uint32_t>(plain.size());
        ZNA_AdaptZidIRI_Pack(h, pk.get());
    }
    uint32_t outLen = 0;
    const uint64_t a0 = Allocs();
    for (auto _ : state) {
        // Pack works in place and leaves the longer packet in the buffer, so the plain packet and
        // its length are restored each round. This copy is part of the measured time.
        memcpy(pk->aucData, plain.data(), plain.size());
        WriteHeader(pk->aucData, seq, seq * 320u);
        pk->ulPacketLen = static_cast<uint32_t>(plain.size());
        ++seq;
        ZNA_AdaptZidIRI_Pack(h, pk.get());
        outLen = pk->ulPacketLen;
        benchmark::DoNotOptimize(pk->aucData[0]);
    }
    Report(state, a0, outLen);
    // Checks the length of the last packet, so a sender that did not reach the requested depth
    // fails the row instead of reporting a cheaper one.
    if (outLen != WireBytes(payload, static_cast<uint32_t>(depth))) {
        state.SkipWithError("packed length differs from the depth's");
    }
    ZNA_AdaptZidIRI_Delete(h);
    ZidIRI_OS_SetClock(nullptr);
}

void BM_ReceivePath(benchmark::State& state)
{
    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    const int32_t depth = static_cast<int32_t>(state.range(1));
    ZidIRI_OS_SetClock(&Clock);
    // One packet of this depth from a real sender; each round rewrites its sequence number and timestamp.
    void* s = Sender(depth);
    const std::vector<uint8_t> plain = Plain(payload);
    std::unique_ptr<_ZNA_RTPPACKET_STRU> pk(new _ZNA_RTPPACKET_STRU());
    // Eleven packets give the sender enough history for the deepest setting of 3; the last one is
    // kept as the template.
    for (uint16_t seq = 0; seq < 11; ++seq) {
        memcpy(pk->aucData, plain.data(), plain.size());
        WriteHeader(pk->aucData, seq, seq * 320u);
        pk->ulPacketLen = static_cast<uint32_t>(plain.size());
        ZNA_AdaptZidIRI_Pack(s, pk.get());
    }
    const std::vector<uint8_t> wire(pk->aucData, pk->aucData + pk->ulPacketLen);
    ZNA_AdaptZidIRI_Delete(s);
    void* r = nullptr;
    ZNA_AdaptZidIRI_Create(&r);
    ZNA_AdaptZidIRI_SetDownParams(r, 1);
    ZNA_AdaptZidIRI_SetPacketDelay(r, 20);
    uint16_t seq = 100;
    uint64_t released = 0;
    const uint64_t a0 = Allocs();
    for (auto _ : state) {
        // Moves the clock by one packet time, matching the 320-sample timestamp step, so that
        // packets held for a delay can fall due as the rounds go on.
        g_now += 20;
        memcpy(pk->aucData, wire.data(), wire.size());
        WriteHeader(pk->aucData, seq, seq * 320u);
        pk->ulPacketLen = static_cast<uint32_t>(wire.size());
        pk->ulTime = g_now;
        ++seq;
        ZNA_AdaptZidIRI_Parse(r, pk.get());
        // GetPacket writes into the same buffer that Parse has just read, which is why each round
        // copies the template back first.
        while (ZNA_AdaptZidIRI_GetPacket(r, pk.get()) == 0) {
            released++;
        }
    }
    Report(state, a0, static_cast<uint32_t>(wire.size()));
    state.counters["released_per_op"] =
        benchmark::Counter(static_cast<double>(released) / static_cast<double>(state.iterations()));
    ZNA_AdaptZidIRI_Delete(r);
    ZidIRI_OS_SetClock(nullptr);
}

void BM_MemcpyAnchor(benchmark::State& state)
{
    const uint32_t bytes = WireBytes(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    std::vector<uint8_t> src(bytes, 0x5A);
    // Large enough for the longest case, 300 bytes at depth 3: 12 + 300 + 1 + 3 * 304 = 1225.
    std::vector<uint8_t> dst(2000);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = benchmark::Counter(bytes);
    state.SetItemsProcessed(state.iterations());
}

// 64 packets put (in order, or shuffled within groups of up to 8), then all taken.
void BM_DelayAdaptInsert(benchmark::State& state)
{
    const int reorder = static_cast<int>(state.range(0));
    std::unique_ptr<ZNA_ZIDIRI_DA_STRU> da(new ZNA_ZIDIRI_DA_STRU());
    ZNA_ZidIRI_DA_Init(da.get(), &Clock);
    std::vector<uint16_t> order(64);
    // The fixed seed repeats the same shuffles in each run, so the comparison counts can be set
    // side by side.
    std::mt19937 rng(5);
    std::vector<uint8_t> pkt = Plain(80);
    uint8_t out[ZIDIRI_PACKET_MAX];
    uint16_t base = 0;
    uint64_t compares = 0;
    uint64_t puts = 0;
    const uint64_t a0 = Allocs();
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) {
            order[i] = static_cast<uint16_t>(base + i);
        }
        if (reorder > 1) {
            for (int g = 0; g < 64; g += reorder) {
                // Shuffling stays inside a group of reorder packets, so with 8 a packet moves at
                // most 7 places. The min keeps the last group inside the 64 entries.
                std::shuffle(order.begin() + g, order.begin() + std::min(64, g + reorder), rng);
            }
        }
        const uint64_t c0 = da->ullCompares;
        for (uint16_t s : order) {
            WriteHeader(pkt.data(), s, 0);
            ZNA_ZidIRI_DA_PutPkt(da.get(), pkt.data(), static_cast<uint32_t>(pkt.size()), 0, g_now);
        }
        compares += da->ullCompares - c0;
        puts += 64;
        uint32_t len = 0;
        // Starts non-zero so that the loop makes its first call; the call then reports through got
        // whether it delivered a packet.
        uint32_t got = 1;
        while (got != 0) {
            ZNA_ZidIRI_DA_GetPkt(da.get(), out, &len, &got);
        }
        // Wraps to 0 after 1024 rounds. Since 64 divides 65536, the wrap falls between two rounds
        // and never inside one.
        base = static_cast<uint16_t>(base + 64);
    }
    // Read before the counters map allocates its entries.
    const uint64_t allocs = Allocs() - a0;
    // An iteration here is a round of 64 packets, so this figure is per round, while
    // compares_per_insert is per packet.
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.counters["compares_per_insert"] =
        benchmark::Counter(static_cast<double>(compares) / static_cast<double>(puts));
    state.SetItemsProcessed(state.iterations() * 64);
}

// Registers each payload with each depth, eight rows in all; range(0) is the payload and range(1)
// the depth.
void Depths(benchmark::internal::Benchmark* b)
{
    for (int payload : {80, 300}) {
        for (int depth = 0; depth <= 3; ++depth) {
            b->Args({payload, depth});
        }
    }
}

}  // namespace

BENCHMARK(BM_SendPath)->Apply(Depths);
BENCHMARK(BM_ReceivePath)->Apply(Depths);
BENCHMARK(BM_MemcpyAnchor)->Apply(Depths);
BENCHMARK(BM_DelayAdaptInsert)->Arg(1)->Arg(8);

BENCHMARK_MAIN();
