// Send path per packet: one enqueue plus one dequeue through the priority
// queue (round robin and strict priority) for 1 to 64 backlogged streams,
// beside a std::deque with one std::mutex per stream and a plain round
// robin, as separate rows and interleaved in one row; heap allocations per
// packet counted. And the reliable-stream
// receive buffer for 50- to 1400-byte frames beside a plain memcpy of the
// same bytes.

#include <benchmark/benchmark.h>
#include "alloc_count.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "pacing/priority_queue.h"
#include "pacing/stream_buffer.h"

using namespace tarn;

namespace {

// Measures the send queue and the stream receive buffer, each beside a simple baseline. In the
// queue benchmarks a fixed set of packets circulates: all are queued before timing, then each step
// takes one out and puts it back, so the depth stays the same from step to step. A stream is
// identified by the SSRC 0x1000 plus its index, in the packets, the queue and the baseline alike.
// The receive benchmarks consume a byte sequence built in advance and sum single bytes so that the
// copies count as used.
constexpr uint32_t kBacklog = 8;  // packets waiting per stream
// Only the length field gets this value; the payload bytes are never written.
constexpr uint32_t kPacketLen = 1000;

typedef BufferWrapper<RtpPacket> PacketBuf;

// Packets that the benchmark keeps one reference on, so that they circulate
// between the queue and the loop without touching the pool.
struct PacketSet {
    // Declared before the list and released after the destructor body, so the pool still exists
    // when the packets go back to it.
    BufferPool<RtpPacket> pool;
    std::vector<PacketBuf*> packets;

    // Fills the list stream by stream, kBacklog packets each with sequence numbers 0 to 7; 4
    // streams make 32 packets.
    PacketSet(uint32_t streams)
    {
        for (uint32_t s = 0; s < streams; ++s) {
            for (uint32_t i = 0; i < kBacklog; ++i) {
                PacketBuf* w = pool.AcquireBuffer(s % 64);
                w->IncReference();
                RtpPacket& p = *w->GetElement();
                p.ssrc = 0x1000 + s;
                p.length = kPacketLen;
                p.seqNum = SeqType(static_cast<uint16_t>(i));
                // Marks every fourth packet, here numbers 3 and 7 of each stream.
                p.marker = i % 4 == 3;
                packets.push_back(w);
            }
        }
    }
    ~PacketSet()
    {
        for (PacketBuf* w : packets) {
            w->DecReference();
        }
    }
};

// Shared body of the two scheduling rows. The packet set is declared before the queue, so the
// queue is destroyed first, while its packets are still valid.
void SendQueue(benchmark::State& state, QueltoSendScheduling mode)
{
    uint32_t streams = static_cast<uint32_t>(state.range(0));
    PacketSet set(streams);
    std::unique_ptr<PriorityQueue> pq(PriorityQueue::Create(1, mode));
    for (uint32_t s = 0; s < streams; ++s) {
        // Streams are added before any packet with their SSRC is queued. The two remainders spread
        // the settings: stream 5 gets type 2 and value 1, and the mix repeats after 12 streams.
        pq->AddStream(0x1000 + s, static_cast<QueltoStreamType>(s % 3), static_cast<uint8_t>(s % 4));
    }
    for (PacketBuf* w : set.packets) {
        pq->EnqueuePacket(*w, false);
    }
    // Warm up: every list has reached its working size.
    for (uint32_t i = 0; i < 4 * streams * kBacklog; ++i) {
        bool isRtcp = false;
        // The warm-up moves four times as many packets as the queue holds: with 4 streams, 128
        // steps over 32 packets.
        PacketBuf* w = pq->DequeuePacket(isRtcp);
        pq->EnqueuePacket(*w, false);
        w->DecReference();
    }
    // Read after the warm-up, so allocations made while the lists grow to their working size are
    // left out.
    uint64_t allocsBefore = krx_bench::AllocCount();
    for (auto _ : state) {
        bool isRtcp = false;
        PacketBuf* w = pq->DequeuePacket(isRtcp);
        benchmark::DoNotOptimize(w);
        pq->EnqueuePacket(*w, false);
        // One release for each packet taken out, made only after it is queued again. The reference
        // held by the packet set keeps the buffer from returning to the pool.
        w->DecReference();
    }
    uint64_t allocs = krx_bench::AllocCount() - allocsBefore;
    state.counters["allocs_per_pkt"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

void BM_SendQueueRR(benchmark::State& state)
{
    SendQueue(state, kSchedulingRoundRobin);
}
void BM_SendQueueSP(benchmark::State& state)
{
    SendQueue(state, kSchedulingStrictPriority);
}

// The anchor: one deque and one mutex per stream, a cursor that takes one
// packet from the next non-empty stream.
void BM_BaselineDequeMutexRR(benchmark::State& state)
{
    uint32_t streams = static_cast<uint32_t>(state.range(0));
    PacketSet set(streams);
    struct Stream {
        std::mutex mutex;
        std::deque<PacketBuf*> packets;
    };
    // Held by pointer because a std::mutex can be neither moved nor copied, which a vector of
    // plain Stream objects would need when it grows.
    std::vector<std::unique_ptr<Stream>> queues;
    for (uint32_t s = 0; s < streams; ++s) {
        queues.emplace_back(new Stream());
    }
    for (PacketBuf* w : set.packets) {
        // The SSRC leads back to the index: 0x1003 - 0x1000 is queue 3.
        queues[w->GetElement()->ssrc - 0x1000]->packets.push_back(w);
    }
    uint32_t cursor = 0;
    uint64_t allocsBefore = krx_bench::AllocCount();
    for (auto _ : state) {
        PacketBuf* w = nullptr;
        // Looks at each stream at most once. A packet is always found, because all of them are in
        // the queues at the start of a pass.
        for (uint32_t tried = 0; tried < streams && w == nullptr; ++tried) {
            Stream& q = *queues[cursor];
            // Advances before the queue is examined, so the next search begins behind the stream
            // just served. With 4 streams, 3 wraps to 0.
            cursor = cursor + 1 == streams ? 0 : cursor + 1;
            // This lock ends with the pass of the inner loop. The packet goes back to the same
            // stream below, and locking its mutex while still holding it would deadlock.
            std::lock_guard<std::mutex> guard(q.mutex);
            if (!q.packets.empty()) {
                w = q.packets.front();
                q.packets.pop_front();
            }
        }
        benchmark::DoNotOptimize(w);
        Stream& back = *queues[w->GetElement()->ssrc - 0x1000];
        std::lock_guard<std::mutex> guard(back.mutex);
        back.packets.push_back(w);
    }
    uint64_t allocs = krx_bench::AllocCount() - allocsBefore;
    state.counters["allocs_per_pkt"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

// Both in one loop, in alternating blocks of 64 packets, so that the ratio
// holds on a machine whose speed changes under other load. The row's time
// is both together; the counters split it.
void SendQueueAgainstBaseline(benchmark::State& state, QueltoSendScheduling mode)
{
    uint32_t streams = static_cast<uint32_t>(state.range(0));
    PacketSet set(streams);
    // The baseline gets packets of its own, so neither side touches buffers that the other has
    // queued.
    PacketSet baseSet(streams);
    std::unique_ptr<PriorityQueue> pq(PriorityQueue::Create(1, mode));
    for (uint32_t s = 0; s < streams; ++s) {
        pq->AddStream(0x1000 + s, static_cast<QueltoStreamType>(s % 3), static_cast<uint8_t>(s % 4));
    }
    for (PacketBuf* w : set.packets) {
        pq->EnqueuePacket(*w, false);
    }
    struct Stream {
        std::mutex mutex;
        std::deque<PacketBuf*> packets;
    };
    std::vector<std::unique_ptr<Stream>> queues;
    for (uint32_t s = 0; s < streams; ++s) {
        queues.emplace_back(new Stream());
    }
    for (PacketBuf* w : baseSet.packets) {
        queues[w->GetElement()->ssrc - 0x1000]->packets.push_back(w);
    }
    uint32_t cursor = 0;
    constexpr uint32_t kBlock = 64;
    // Does the same steps as the loop in SendQueue, as a block that can be timed as a whole.
    auto pqBlock = [&] {
        for (uint32_t i = 0; i < kBlock; ++i) {
            bool isRtcp = false;
            PacketBuf* w = pq->DequeuePacket(isRtcp);
            benchmark::DoNotOptimize(w);
            pq->EnqueuePacket(*w, false);
            w->DecReference();
        }
    };
    auto baseBlock = [&] {
        for (uint32_t i = 0; i < kBlock; ++i) {
            PacketBuf* w = nullptr;
            for (uint32_t tried = 0; tried < streams && w == nullptr; ++tried) {
                Stream& q = *queues[cursor];
                cursor = cursor + 1 == streams ? 0 : cursor + 1;
                std::lock_guard<std::mutex> guard(q.mutex);
                if (!q.packets.empty()) {
                    w = q.packets.front();
                    q.packets.pop_front();
                }
            }
            benchmark::DoNotOptimize(w);
            Stream& back = *queues[w->GetElement()->ssrc - 0x1000];
            std::lock_guard<std::mutex> guard(back.mutex);
            back.packets.push_back(w);
        }
    };
    // Warms up both sides with 64 blocks of 64, thus 4096 packets each; the largest row queues
    // 512.
    for (uint32_t i = 0; i < 64; ++i) {
        pqBlock();
        baseBlock();
    }
    std::chrono::nanoseconds pqTime{0};
    std::chrono::nanoseconds baseTime{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pqBlock();
        // One reading closes the first interval and opens the second. Timing whole blocks spreads
        // the cost of the clock over 64 packets.
        auto t1 = std::chrono::steady_clock::now();
        baseBlock();
        auto t2 = std::chrono::steady_clock::now();
        pqTime += t1 - t0;
        baseTime += t2 - t1;
    }
    // Packets per side, not both together: 1000 iterations are 64000 packets, and 3200000 ns for
    // them would be 50 ns each.
    double packets = static_cast<double>(state.iterations()) * kBlock;
    state.counters["queue_ns"] = static_cast<double>(pqTime.count()) / packets;
    state.counters["baseline_ns"] = static_cast<double>(baseTime.count()) / packets;
    // Below 1 the priority queue is faster than the baseline.
    state.counters["ratio"] = static_cast<double>(pqTime.count()) / static_cast<double>(baseTime.count());
}

void BM_SendQueueRRVsBaseline(benchmark::State& state)
{
    SendQueueAgainstBaseline(state, kSchedulingRoundRobin);
}
void BM_SendQueueSPVsBaseline(benchmark::State& state)
{
    SendQueueAgainstBaseline(state, kSchedulingStrictPriority);
}

BENCHMARK(BM_SendQueueRR)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_SendQueueSP)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_BaselineDequeMutexRR)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_SendQueueRRVsBaseline)->Arg(1)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_SendQueueSPVsBaseline)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

// Frames of one size, as the QUIC stream delivers them: whatever fits into
// the buffer's free space, then every complete frame taken out.
std::vector<uint8_t> FrameStream(uint32_t payload, uint32_t frames)
{
    std::vector<uint8_t> wire;
    // Six header bytes go before each payload: 256 frames of 50 bytes take 56 * 256 = 14336 bytes.
    wire.reserve((payload + 6) * frames);
    for (uint32_t i = 0; i < frames; ++i) {
        uint8_t head[6] = {0xCD, 0xAB, 0, 0, 0, 0};
        // The length is a 24-bit field at offset 3 and counts the payload without the six header
        // bytes.
        AssignUWord24ToBuffer(head + 3, payload);
        wire.insert(wire.end(), head, head + 6);
        // Fills the payload with the frame's index, so the 256 frames carry the different byte
        // values 0 to 255.
        wire.resize(wire.size() + payload, static_cast<uint8_t>(i));
    }
    return wire;
}

// Smaller than the input of the largest row: 1406 * 256 = 359936 bytes pass through 65536, so
// space has to be reused within a single iteration.
constexpr uint32_t kBufferCapacity = 64 * 1024;
constexpr uint32_t kStreamFrames = 256;

void BM_StreamBuffer(benchmark::State& state)
{
    uint32_t payload = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> wire = FrameStream(payload, kStreamFrames);
    StreamBuffer buffer(kBufferCapacity, TarnPacketId());
    uint64_t checksum = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < wire.size()) {
            uint8_t* space = nullptr;
            uint32_t room = 0;
            // The order is fixed: ask for free space, copy no more than the room reported, then
            // announce the copied count with UpdateWriteSpace.
            buffer.GetWriteSpace(space, room);
            // Limited by the free room and by what is left of the input. If the room is shorter
            // than a frame, only part of it is copied and a later pass brings the rest.
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, wire.size() - pos));
            n = std::min<uint32_t>(n, payload + 6);  // one frame per read, as a datagram-sized read would
            std::memcpy(space, wire.data() + pos, n);
            buffer.UpdateWriteSpace(n);
            pos += n;
            for (;;) {
                uint8_t* frame = nullptr;
                uint32_t len = 0;
                buffer.GetFrame(false, frame, len);
                // A null pointer means that no complete frame is left. Draining until then lets
                // the buffer reuse the space of the frames taken out.
                if (frame == nullptr) {
                    break;
                }
                checksum += frame[len - 1];
            }
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStreamFrames));
}

// The anchor: the same bytes copied into a buffer of the same size.
void BM_BaselineMemcpy(benchmark::State& state)
{
    uint32_t payload = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> wire = FrameStream(payload, kStreamFrames);
    std::vector<uint8_t> buffer(kBufferCapacity);
    uint64_t checksum = 0;
    // Kept across iterations, so copies move through the whole buffer instead of hitting the same
    // start each time.
    size_t offset = 0;
    for (auto _ : state) {
        size_t pos = 0;
        while (pos < wire.size()) {
            // The input is a whole number of frames, so a fixed step ends exactly at its end.
            uint32_t n = payload + 6;
            // Starts over when a frame would not fit: at 1406 bytes, 46 copies end at 64676, and
            // the 47th would reach 66082, past 65536.
            if (offset + n > buffer.size()) {
                offset = 0;
            }
            std::memcpy(buffer.data() + offset, wire.data() + pos, n);
            checksum += buffer[offset + n - 1];
            offset += n;
            pos += n;
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStreamFrames));
}

BENCHMARK(BM_StreamBuffer)->Arg(50)->Arg(200)->Arg(600)->Arg(1400);
BENCHMARK(BM_BaselineMemcpy)->Arg(50)->Arg(200)->Arg(600)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
