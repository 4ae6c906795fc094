// QueltoStreamInputVideoData to queued packets, beside FrameDivide plus
// RtpSender alone into pooled packets, on the same frames and fragment
// size; heap allocations per packet counted on both paths.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include "alloc_count.h"
#include "connection/tarn_connection.h"
#include "frame/frame_divide.h"
#include "nack/nack_response.h"
#include "pacing/priority_queue.h"
#include "packetbuffer/buffer_pool.h"
#include "quelto_api.h"
#include "rtp/rtp_sender.h"
#include "test_adapter.h"

using namespace tarn;

namespace {

// The handle's first member.
struct HandleView {
    TarnConnection* connection;
};

TarnConnectionImpl* Impl(QueltoConnHandle* h)
{
    return static_cast<TarnConnectionImpl*>(reinterpret_cast<HandleView*>(h)->connection);
}

void Quiet(const char*, uint32_t) {}

// The stream's own writer settings.
void SetupSender(RtpSender& s)
{
    TarnRtpParams p;
    p.pt = 108;
    p.enableRef = 1;
    p.refId = 4;
    p.enableBwe = 1;
    p.enableBigSeq = 1;
    p.enableE2ESN = 1;
    s.SetRtpParams(p);
    s.SetLocalSsrc(0x1000);
}

// Writes every fragment into a pooled packet; with a queue, queues it there
// as the stream does.
class PooledSink : public PacketDeliverCallback {
public:
    PooledSink(BufferPool<RtpPacket>& pool, RtpSender& sender, PriorityQueue* pq = nullptr,
               NackResponse* store = nullptr)
        : m_pool(pool), m_sender(sender), m_pq(pq), m_store(store)
    {
        m_out.reserve(512);
    }
    int32_t DeliverRawPacket(RawPacket& raw) override
    {
        BufferWrapper<RtpPacket>* w = m_pool.AcquireBuffer(0);
        w->IncReference();
        ExtE2EInfo e2e;
        m_sender.BuildPacket(raw, *w->element, e2e);
        if (m_store != nullptr) {
            // Stored as the connection stores every queued media packet.
            RtpPacket& p = *w->element;
            p.workSeqNum = p.seqNum;
            p.sentOnce = 1;
            bool isKey = false;
            m_store->InputPacket(*w, isKey);
            m_last = p.seqNum;
        }
        if (m_pq != nullptr) {
            (void)m_pq->EnqueuePacket(*w, false);
            w->DecReference();
            ++m_queued;
            return 0;
        }
        m_out.push_back(w);
        return 0;
    }
    size_t Release()
    {
        if (m_pq != nullptr) {
            bool rtcp = false;
            while (PriorityQueue::PacketBuf* w = m_pq->DequeuePacket(rtcp)) {
                w->DecReference();
            }
            if (m_store != nullptr) {
                // The receiver's output report releases what it has.
                (void)m_store->GetExpiredRtpSn(m_last, true, 0, SeqType());
            }
            const size_t n = m_queued;
            m_queued = 0;
            return n;
        }
        const size_t n = m_out.size();
        for (auto* w : m_out) {
            w->DecReference();
        }
        m_out.clear();
        return n;
    }

private:
    BufferPool<RtpPacket>& m_pool;
    RtpSender& m_sender;
    PriorityQueue* m_pq;
    NackResponse* m_store;
    SeqType m_last;
    size_t m_queued = 0;
    std::vector<BufferWrapper<RtpPacket>*> m_out;
};

void Counters(benchmark::State& state, uint64_t allocs, uint64_t packets)
{
    state.counters["allocs_per_pkt"] = packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0;
    state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Fragment size of a default video stream: payload room less its header.
uint32_t StreamDivideLength()
{
    return 1350 - 21 - 48;
}

// Anchor: divide and write only (range 1 = 0), or also through the send
// queue as the stream's packets go (range 1 = 1); range 2 = 1 adds the
// retransmission store, emptied by an output report after each frame.
void BM_BareDivideAndWrite(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    RtpSender sender(0);
    SetupSender(sender);
    std::unique_ptr<PriorityQueue> pq;
    if (state.range(1) != 0) {
        pq.reset(PriorityQueue::Create(1, kSchedulingStrictPriority));
        pq->AddStream(0x1000, 0, 10);
    }
    std::unique_ptr<NackResponse> store;
    if (state.range(2) != 0) {
        store.reset(new NackResponse(TarnPacketId()));
    }
    PooledSink sink(pool, sender, pq.get(), store.get());
    auto div = FrameDivide::Create(true, 1, TarnPacketId());
    div->RegisterDeliverCallback(&sink);
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    TarnFrameInfo frame;
    frame.data = data.data();
    frame.length = static_cast<uint32_t>(data.size());
    frame.capacity = frame.length;
    frame.mediaKind = kMediaKindVideo;
    frame.payloadType = 96;
    frame.video.frameType = 3;
    frame.video.refList.Push(1);
    frame.video.refCount = 1;
    NalInfo nal;
    div->GetNalInfo(frame, nal);
    uint64_t packets = 0;
    // Warm the pool, as the stream's run does.
    div->Divide(frame, nal, StreamDivideLength());
    sink.Release();
    const uint64_t start = krx_bench::AllocCount();
    for (auto _ : state) {
        div->Divide(frame, nal, StreamDivideLength());
        packets += sink.Release();
    }
    Counters(state, krx_bench::AllocCount() - start, packets);
}
BENCHMARK(BM_BareDivideAndWrite)
    ->Args({10 * 1024, 0, 0})
    ->Args({200 * 1024, 0, 0})
    ->Args({10 * 1024, 1, 0})
    ->Args({200 * 1024, 1, 0})
    ->Args({10 * 1024, 1, 1})
    ->Args({200 * 1024, 1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_StreamInputVideo(benchmark::State& state)
{
    conntest::TestAdapterScope scope;
    QueltoInitParams init{};
    init.logCallback = &Quiet;
    QueltoConnHandle* conn = QueltoConnCreate(1, &init);
    QueltoLogLevel level = 0;  // errors only
    (void)QueltoConnSetParams(conn, 0, &level);
    QueltoStreamAttrParams attr{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamHandle* h = QueltoStreamCreate(conn, 1, &attr);
    PriorityQueue* pq = Impl(conn)->GetPriorityQueue();
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    QueltoVideoDataInfo info{};
    info.payloadType = 96;
    info.frameType = 0;
    uint32_t id = 0;
    auto drain = [&] {
        uint64_t n = 0;
        bool rtcp = false;
        while (PriorityQueue::PacketBuf* w = pq->DequeuePacket(rtcp)) {
            w->DecReference();
            ++n;
        }
        return n;
    };
    // Frames at 60 per second, as a screen encoder may give them. The
    // retransmission store keeps each packet for its timeout (4 s before any
    // round trip is known): the pool only stops growing once that much has
    // been sent, so the warm-up runs past it and the timed part keeps the pace.
    const auto frameGap = std::chrono::microseconds(1000000 / 60);
    auto next = std::chrono::steady_clock::now();
    auto input = [&] {
        next += frameGap;
        std::this_thread::sleep_until(next);
        info.frameId = ++id;
        info.timestamp += 1500;
        info.refCount = info.frameType == 0 ? 0 : 1;
        info.refs[0].frameId = id - 1;
        return QueltoStreamInputVideoData(h, data.data(), static_cast<uint32_t>(data.size()), &info) == 0;
    };
    (void)input();
    drain();
    info.frameType = 1;
    for (auto warm = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
         std::chrono::steady_clock::now() < warm;) {
        (void)input();
        drain();
    }
    uint64_t packets = 0;
    const uint64_t start = krx_bench::AllocCount();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        next = std::max(next, t0);
        state.PauseTiming();
        std::this_thread::sleep_until(next + frameGap);
        state.ResumeTiming();
        next += frameGap;
        info.frameId = ++id;
        info.timestamp += 1500;
        info.refCount = 1;
        info.refs[0].frameId = id - 1;
        if (QueltoStreamInputVideoData(h, data.data(), static_cast<uint32_t>(data.size()), &info) != 0) {
            state.SkipWithError("input refused");
            break;
        }
        packets += drain();
    }
    Counters(state, krx_bench::AllocCount() - start, packets);
    (void)QueltoStreamDelete(conn, h);
    (void)QueltoConnDelete(conn);
}
BENCHMARK(BM_StreamInputVideo)->Arg(10 * 1024)->Arg(200 * 1024)->Iterations(180)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
