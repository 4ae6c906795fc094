// Receive path of one stream at 10,000 packets per second: packet store
// input with missing-list upkeep (late copies of lost packets, NACK reads,
// clear points every 10 ms), the statistics per packet, and the memory the
// store holds per second of stored packets.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <vector>

#include "packet/packet_buffer.h"
#include "statistics/net_analysis.h"

namespace {

using tarn::BufferPool;
using tarn::BufferWrapper;
using tarn::PacketBuffer;
using tarn::RtpPacket;
using tarn::SeqType;

constexpr uint32_t kPps = 10000;
constexpr uint32_t kKeepPackets = kPps;  // one second stays stored
constexpr uint32_t kRetransDelay = 50;   // a lost packet's copy arrives 50 packets (5 ms) later

SeqType Seq(uint32_t v)
{
    SeqType s(static_cast<uint16_t>(v & 0xFFFFu));
    s.SetHighSeqNum(static_cast<uint16_t>(v >> 16));
    return s;
}

// Deterministic loss pattern: lossPerMille of the numbers are lost.
bool Lost(uint32_t n, uint32_t lossPerMille)
{
    uint32_t h = n * 2654435761u;
    return (h >> 22) % 1000 < lossPerMille;
}

void StoreInput(benchmark::State& state)
{
    uint32_t lossPerMille = static_cast<uint32_t>(state.range(0));
    BufferPool<RtpPacket> pool;
    pool.SetMaxNum(100000);
    PacketBuffer store;
    store.EnableBigSeqNum(true);
    uint32_t seq = 1;
    std::vector<uint32_t> pendingRetrans;
    auto put = [&](uint32_t n) {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        w->GetElement()->length = 1200;
        store.InputPacket(Seq(n), w);
        w->DecReference();
    };
    size_t nacked = 0;
    for (auto _ : state) {
        if (Lost(seq, lossPerMille)) {
            pendingRetrans.push_back(seq);
        } else {
            put(seq);
        }
        // Half of the lost packets are recovered by a copy.
        while (!pendingRetrans.empty() && seq - pendingRetrans.front() >= kRetransDelay) {
            if (pendingRetrans.front() % 2 == 0) {
                put(pendingRetrans.front());
            }
            pendingRetrans.erase(pendingRetrans.begin());
        }
        if (seq % 100 == 0) {  // the stream's 10 ms step
            nacked += store.GetLostPacketSeqNum().size();
            if (seq > kKeepPackets) {
                store.SetClear2SeqNum(Seq(seq - kKeepPackets));
            }
            store.ProcessEvent();
        }
        ++seq;
    }
    benchmark::DoNotOptimize(nacked);
    state.counters["missing"] = store.GetLostSize();
    state.SetItemsProcessed(state.iterations());
    store.Reinit();
}
BENCHMARK(StoreInput)->Arg(10)->Arg(100)->ArgNames({"lossPerMille"});

void StatisticsInput(benchmark::State& state)
{
    uint32_t lossPerMille = static_cast<uint32_t>(state.range(0));
    tarn::NetAnalysis analysis(tarn::TarnPacketId{}, 0);
    uint32_t seq = 1;
    tarn::RTPHeader h;
    h.packetLength = 1200;
    for (auto _ : state) {
        // 10 packets per ms of both clocks.
        uint32_t t = seq / 10;
        if (!Lost(seq, lossPerMille)) {
            h.seqNum = SeqType(static_cast<uint16_t>(seq));
            h.bweSendTime = t;
            bool re = false;
            analysis.IncomingPacket(t, h, re);
        }
        if (seq % 100 == 0) {
            analysis.ProcessEvent(t);
        }
        ++seq;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(StatisticsInput)->Arg(10)->Arg(100)->ArgNames({"lossPerMille"});

size_t HeapInUse()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Memory per second of stored packets: the pool buffers and, apart, the
// slot table and missing list on top of them.
void StoreMemoryPerSecond(benchmark::State& state)
{
    uint32_t lossPerMille = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        size_t base = HeapInUse();
        {
            BufferPool<RtpPacket> pool;
            pool.SetMaxNum(100000);
            std::vector<BufferWrapper<RtpPacket>*> packets;
            packets.reserve(kPps);
            for (uint32_t i = 0; i < kPps; ++i) {
                BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
                w->IncReference();
                packets.push_back(w);
            }
            size_t withPool = HeapInUse();
            PacketBuffer store;
            store.EnableBigSeqNum(true);
            for (uint32_t i = 0; i < kPps; ++i) {
                if (!Lost(i + 1, lossPerMille)) {
                    store.InputPacket(Seq(i + 1), packets[i]);
                }
            }
            size_t withStore = HeapInUse();
            state.counters["pool_MB"] = static_cast<double>(withPool - base) / 1e6;
            state.counters["table_KB"] = static_cast<double>(withStore - withPool) / 1e3;
            state.counters["missing"] = store.GetLostSize();
            for (auto* w : packets) {
                w->DecReference();
            }
            store.Reinit();
        }
    }
}
BENCHMARK(StoreMemoryPerSecond)->Arg(10)->Arg(100)->ArgNames({"lossPerMille"})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
