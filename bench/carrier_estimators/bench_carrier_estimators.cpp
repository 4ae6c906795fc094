// Per-packet cost of the receive estimators against a bare RFC 3550 receiver
// (sequence, loss and interarrival jitter, appendix A.1/A.8) run beside them,
// and the rtpdump writer against plain buffered writes of the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "RtpDump.h"
#include "alloc_count.h"
#include "packet/JitterEstimate.h"
#include "packet/RtcNetAnalyze.h"
#include "packet/netStatistics/NetStatistics.h"

namespace {

// One received packet: the sequence number wraps at 65536, ts counts 90 kHz ticks and recv is the
// arrival time in milliseconds.
struct Packet {
    uint16_t seq;
    uint32_t ts;
    uint32_t recv;
};

// 10k packets/s: 0.1 ms spacing in the timestamp, arrival jitter up to 3 ms, 1 % loss.
const std::vector<Packet>& Stream()
{
    // Built once, with a fixed seed, so all the rows here are fed identical packets and generation
    // stays out of later timings.
    static std::vector<Packet> s = [] {
        std::vector<Packet> v;
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> d(0, 99);
        std::uniform_int_distribution<int> j(0, 3);
        for (uint32_t i = 0; i < 100000; ++i) {
            // A lost packet is skipped but i still advances, leaving a gap in both sequence number
            // and timestamp.
            if (d(rng) == 0) {
                continue;
            }
            // 9 ticks of 90 kHz are 0.1 ms. For i = 25 the timestamp is 225 and the arrival 1002
            // plus 0 to 3 ms. The jitter exceeds the spacing, so arrival times can step backwards
            // although sequence numbers do not.
            v.push_back({static_cast<uint16_t>(i), i * 9, 1000 + i / 10 + static_cast<uint32_t>(j(rng))});
        }
        return v;
    }();
    return s;
}

// The anchor: what RFC 3550 asks of a receiver per packet.
struct Rfc3550Receiver {
    uint16_t maxSeq = 0;
    uint32_t cycles = 0;
    uint32_t received = 0;
    int32_t lastTransit = 0;
    // Held as 16 times the jitter in timestamp ticks, so the smoothing needs no fractions.
    uint32_t jitter = 0;
    bool first = true;
    void Put(const Packet& p)
    {
        // Arrival in 90 kHz ticks less the timestamp. The subtraction is unsigned, so it wraps
        // cleanly before the conversion to signed.
        int32_t transit = static_cast<int32_t>(p.recv * 90 - p.ts);
        // The first packet has no predecessor to compare with, so it just seeds the state.
        if (first) {
            first = false;
            maxSeq = p.seq;
            lastTransit = transit;
            return;
        }
        // Distance ahead, modulo 65536. From 65535 to 2 it is 3, a small step forward with a
        // smaller number, so a cycle is added. A late packet gives a large delta and leaves maxSeq
        // alone.
        uint16_t delta = static_cast<uint16_t>(p.seq - maxSeq);
        if (delta < 3000) {
            if (p.seq < maxSeq) {
                cycles += 65536;
            }
            maxSeq = p.seq;
        }
        ++received;
        int32_t d = transit - lastTransit;
        lastTransit = transit;
        uint32_t ad = static_cast<uint32_t>(d < 0 ? -d : d);
        // Moves the estimate a sixteenth of the way to the new difference. With jitter 160 (10
        // ticks) and ad 90, it becomes 160 + 90 - 10 = 240, or 15 ticks.
        jitter += ad - ((jitter + 8) >> 4);
    }
};

// Feeds one packet per iteration and counts the heap allocations made inside the feed, apart from
// any made by the loop itself.
template <typename Feed>
void RunStream(benchmark::State& state, Feed feed)
{
    const auto& s = Stream();
    size_t i = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = krx_bench::AllocCount();
        feed(s[i]);
        allocs += krx_bench::AllocCount() - before;
        // On restart the sequence falls from about 34463 to about 0 and time jumps back about 10
        // s, while the estimator keeps its state. Long runs therefore include this discontinuity.
        if (++i == s.size()) {
            i = 0;
        }
    }
    state.counters["allocs_per_packet"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void BM_Anchor_Rfc3550Receiver(benchmark::State& state)
{
    Rfc3550Receiver r;
    RunStream(state, [&](const Packet& p) { r.Put(p); });
    benchmark::DoNotOptimize(r.jitter);
}

void BM_RtcNetAnalyze(benchmark::State& state)
{
    RtcNetAnalyze a;
    RunStream(state, [&](const Packet& p) { a.RecvPutRtpInfo(p.seq, 1200, p.ts, p.recv); });
}

// What a measure-delay group does per packet: both estimators.
void BM_MeasureDelayGroup(benchmark::State& state)
{
    streamcarrier::JitterEstimate e;
    streamcarrier::NetAnalysis n;
    Packet prev{};
    int sum = 0;
    bool first = true;
    RunStream(state, [&](const Packet& p) {
        if (!first) {
            // Change in transit time in milliseconds. The unsigned differences are cast to int so
            // that a step back counts as negative: arrivals 1003 then 1001 contribute -2.
            int d = static_cast<int>(p.recv - prev.recv) - static_cast<int>(p.ts - prev.ts) / 90;
            sum += d;
            e.UpdateBaseJitter(d);
            e.UpdatePeakJitter(sum, 0);
        }
        first = false;
        prev = p;
        streamcarrier::RTPHeader h;
        h.length = 1200;
        h.timingValid = 1;
        h.seqNum = p.seq;
        h.timestamp = p.ts;
        h.seqNum2 = p.seq;
        h.length2 = 1200;
        h.timestamp2 = p.ts;
        n.IncomingPacket(p.recv, h);
        // Reading the estimate is part of the per-packet price.
        benchmark::DoNotOptimize(e.GetCurJitter());
    });
}

std::string TempFolder()
{
    static std::string dir = [] {
        // mkdtemp replaces the X characters in place, hence a writable array. If it fails, /tmp
        // itself is used.
        char tmpl[] = "/tmp/carrier_bench_XXXXXX";
        char* d = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

void BM_Anchor_Fwrite(benchmark::State& state)
{
    std::string path = TempFolder() + "/plain.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<unsigned char> packet(1200, 0x5A);
    unsigned char head[8] = {};
    for (auto _ : state) {
        // An 8-byte head and the 1,200-byte payload, written separately, make the 1,208 bytes per
        // packet that both writer rows report.
        std::fwrite(head, 1, sizeof(head), f);
        std::fwrite(packet.data(), 1, packet.size(), f);
    }
    std::fclose(f);
    std::remove(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1208);
}

void BM_RtpDumpPacket(benchmark::State& state)
{
    // The switch and the path are set before RtpDumpStart, so they are in place when the dump
    // begins.
    setenv(RTPDUMP_SWITCH_ENV, "1", 1);
    RtpDump::RtpDumpSetPath(TempFolder());
    RtpDump dump;
    dump.RtpDumpStart("bench");
    std::vector<unsigned char> packet(1200, 0x5A);
    for (auto _ : state) {
        dump.RtpDumpDumpPacket(packet.data(), 1200, false, 0);
    }
    dump.RtpDumpStop();
    std::remove((TempFolder() + "/rtpdump_bench.rtp").c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1208);
}

}  // namespace

BENCHMARK(BM_Anchor_Rfc3550Receiver);
BENCHMARK(BM_RtcNetAnalyze);
BENCHMARK(BM_MeasureDelayGroup);
// A fixed count makes both writers produce the same amount, 200,000 * 1,208 bytes or about 242 MB,
// and bounds the disk space used.
BENCHMARK(BM_Anchor_Fwrite)->Iterations(200000);
BENCHMARK(BM_RtpDumpPacket)->Iterations(200000);

BENCHMARK_MAIN();
