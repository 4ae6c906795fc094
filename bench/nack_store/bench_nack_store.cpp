// ResendArqPacket on a 100-number list with about 10,000 packets stored
// (12 s of 8 Mbit/s in 1200-byte packets), beside a bare hash lookup of the
// same numbers in a map of the same size; InputPacket per packet; the heap
// the stored stream holds against the bytes of its packets.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "alloc_count.h"
#include "nack/nack_response.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

using namespace tarn;

namespace {

constexpr uint32_t kStored = 10000;
constexpr uint32_t kPacketLen = 1200;
constexpr uint32_t kListLen = 100;

// Resent copies come from the pool and go nowhere: the list's own cost is
// measured.
class NullDeliver : public PacketDeliverCallback {
public:
    explicit NullDeliver(BufferPool<RtpPacket>& pool) : m_pool(pool) {}
    int32_t DeliverRawPacket(RawPacket&) override { return 0; }
    BufferWrapper<RtpPacket>* AllocateArqPacket() override
    {
        BufferWrapper<RtpPacket>* w = m_pool.AcquireBuffer(0);
        if (w != nullptr) {
            w->IncReference();
        }
        return w;
    }
    int32_t DeliverArqPacket(BufferWrapper<RtpPacket>&) override
    {
        ++count;
        return 0;
    }
    uint64_t count = 0;

private:
    BufferPool<RtpPacket>& m_pool;
};

BufferWrapper<RtpPacket>* MakePacket(BufferPool<RtpPacket>& pool, uint32_t n, uint64_t now)
{
    BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
    w->IncReference();
    RtpPacket& p = *w->GetElement();
    p.seqNum = SeqType(static_cast<uint16_t>(n));
    p.seqNum.SetHighSeqNum(static_cast<uint16_t>(n >> 16));
    p.workSeqNum = p.seqNum;
    p.timestamp = 3000 * (n / 10);
    p.time = now;
    p.length = kPacketLen;
    p.streamNalType = 7;
    p.firstOfFrame = n % 10 == 0 ? 1 : 0;
    p.marker = n % 10 == 9 ? 1 : 0;
    p.sentOnce = 1;
    return w;
}

// The numbers a receiver asks for: spread over the stored second half.
std::vector<SeqType> NackList()
{
    std::vector<SeqType> list;
    for (uint32_t i = 0; i < kListLen; ++i) {
        SeqType s(static_cast<uint16_t>(kStored / 2 + 47 * i));
        s.SetHighSeqNum(0);
        list.push_back(s);
    }
    return list;
}

void BM_BareHashLookup(benchmark::State& state)
{
    std::unordered_map<SeqType, RtpPacket*, SeqTypeHash> map;
    std::vector<RtpPacket> packets(kStored);
    for (uint32_t n = 1; n <= kStored; ++n) {
        SeqType s(static_cast<uint16_t>(n));
        s.SetHighSeqNum(0);
        map[s] = &packets[n - 1];
    }
    const std::vector<SeqType> list = NackList();
    uint64_t found = 0;
    for (auto _ : state) {
        for (const SeqType& s : list) {
            auto it = map.find(s);
            if (it != map.end()) {
                found += it->second->length + 1;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_BareHashLookup)->Unit(benchmark::kMicrosecond);

void BM_ResendArqPacket(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    pool.SetMaxNum(2 * kStored);
    NullDeliver deliver(pool);
    NackResponse store(TarnPacketId{1, 1});
    store.RegisterDeliverCallback(&deliver);
    store.UpdateRtt(60, 8000);
    const uint64_t now = 1000000;
    store.SetNowFunction([now] { return now; });
    for (uint32_t n = 1; n <= kStored; ++n) {
        BufferWrapper<RtpPacket>* w = MakePacket(pool, n, now);
        bool isKey = false;
        store.InputPacket(*w, isKey);
        w->DecReference();
    }
    const std::vector<SeqType> list = NackList();
    store.ResendArqPacket(list, 0.0f, false, 0);  // moves the input list into the store
    // Nothing stamps the copies as sent, so every number is resent each time
    // (in a fresh copy).
    for (auto _ : state) {
        store.ResendArqPacket(list, 0.0f, false, 0);
    }
    if (deliver.count < static_cast<uint64_t>(state.iterations()) * kListLen) {
        state.SkipWithError("not every number was resent");
    }
    state.counters["stored"] = static_cast<double>(store.GetStoredCount());
}
BENCHMARK(BM_ResendArqPacket)->Unit(benchmark::kMicrosecond);

// Input only appends; the store is emptied outside the timing.
void BM_InputPacket(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    pool.SetMaxNum(4 * kStored);
    NackResponse store(TarnPacketId{1, 1});
    uint64_t now = 1000000;
    store.SetNowFunction([&now] { return now; });
    std::vector<BufferWrapper<RtpPacket>*> batch;
    uint32_t n = 0;
    auto refill = [&] {
        for (BufferWrapper<RtpPacket>* w : batch) {
            w->DecReference();
        }
        batch.clear();
        for (uint32_t i = 0; i < 2000; ++i) {
            batch.push_back(MakePacket(pool, ++n, now));
        }
    };
    refill();
    // Allocations of input alone, once over a whole batch.
    const uint64_t allocStart = krx_bench::AllocCount();
    for (BufferWrapper<RtpPacket>* w : batch) {
        bool isKey = false;
        store.InputPacket(*w, isKey);
    }
    const double allocsPerPacket =
        static_cast<double>(krx_bench::AllocCount() - allocStart) / static_cast<double>(batch.size());
    store.GetExpiredRtpSn(batch.back()->GetElement()->workSeqNum, true, 0, SeqType());
    refill();
    size_t next = 0;
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            store.GetExpiredRtpSn(batch.back()->GetElement()->workSeqNum, true, 0, SeqType());
            refill();
            next = 0;
            state.ResumeTiming();
        }
        bool isKey = false;
        store.InputPacket(*batch[next++], isKey);
    }
    state.counters["allocs_per_pkt"] = allocsPerPacket;
    for (size_t i = next; i < batch.size(); ++i) {
        batch[i]->DecReference();
    }
    batch.resize(next);
    for (BufferWrapper<RtpPacket>* w : batch) {
        w->DecReference();
    }
}
BENCHMARK(BM_InputPacket)->Unit(benchmark::kNanosecond);

// Heap in use for the stored stream against the bytes of its packets: the
// store's blocks sized to the packets, its list and map, and what the pool
// grew by (fixed 1500-byte records it keeps for reuse once the store has
// given them back). The argument is the packets sent between two of the
// receiver's reports, at each of which the store takes in what was input:
// 100 is about 120 ms at this rate (the receiver asks at most every 20 ms);
// 10000 takes all in at the end, so the pool grows by every packet's record
// first and keeps 500 of them once they are back.
void BM_HeldMemory(benchmark::State& state)
{
    const uint32_t passEvery = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        auto pool = std::make_unique<BufferPool<RtpPacket>>();
        pool->SetMaxNum(2 * kStored);
        const size_t poolEmpty = mallinfo2().uordblks;
        auto store = std::make_unique<NackResponse>(TarnPacketId{1, 1});
        uint64_t now = 1000000;
        store->SetNowFunction([&now] { return now; });
        for (uint32_t n = 1; n <= kStored; ++n) {
            BufferWrapper<RtpPacket>* w = MakePacket(*pool, n, now);
            bool isKey = false;
            store->InputPacket(*w, isKey);
            w->DecReference();
            if (n % passEvery == 0) {
                store->ResendArqPacket({}, 0.0f, false, 0);
            }
        }
        store->ResendArqPacket({}, 0.0f, false, 0);
        const size_t full = mallinfo2().uordblks;
        const double packetBytes = static_cast<double>(store->GetPacketMapSize());
        // The pool starts with 500 records; the ones it grew by are the stream's.
        const double pooled = static_cast<double>(pool->GetTotalNum() - BufferPoolCore<RtpPacket>::kInitNum) *
                              (sizeof(RtpPacket) + sizeof(BufferWrapper<RtpPacket>));
        const double held = static_cast<double>(full - poolEmpty);
        state.counters["packet_bytes_MB"] = packetBytes / 1e6;
        state.counters["held_MB"] = held / 1e6;
        state.counters["held_over_packets"] = held / packetBytes;
        state.counters["store_own_over_packets"] = (held - pooled) / packetBytes;
        state.counters["pool_grown_MB"] = pooled / 1e6;
        state.counters["pool_record_bytes"] = static_cast<double>(sizeof(RtpPacket));
        (void)before;
        store.reset();
        pool.reset();
    }
}
BENCHMARK(BM_HeldMemory)->ArgName("pass_every")->Arg(100)->Arg(kStored)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
