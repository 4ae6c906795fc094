// RTP write and parse per packet, frame division and rebuilding, with the
// heap allocations per packet counted on the pooled paths.

#include <benchmark/benchmark.h>
#include "alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frame/frame_build.h"
#include "frame/frame_divide.h"
#include "packetbuffer/buffer_pool.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_receiver.h"
#include "rtcp/rtcp_sender.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"

using namespace tarn;

namespace {

// Times the RTP and RTCP code on fixed input, one operation per loop pass. Senders are all
// configured by one helper, and the receiving benchmarks parse bytes that such a sender produced
// before timing began. Pooled buffers follow one pattern: acquire, take a reference, use, drop the
// reference. Allocations are counted as the difference of a running counter read just before and
// just after the loop, so setup stays out of the figure.
constexpr uint32_t kFragment = 1200;

// Must run before the first BuildPacket. Sharing one setup keeps the packets that are parsed equal
// in form to the packets whose writing is timed.
void SetupSender(RtpSender& s)
{
    TarnRtpParams params;
    params.pt = 96;
    params.enableRef = 1;
    params.enableBwe = 1;
    params.initSeq = 1;
    params.enableBigSeq = 1;
    s.SetRtpParams(params);
    QueltoRTPExtHeadParams ext{1, 1, 0, 1};
    s.SetRtpExtHeadParams(ext);
    s.SetLocalSsrc(0x01020304u);
}

// Describes one packet that carries kFragment payload bytes. Callers keep the payload alive for as
// long as they use the result.
RawPacket Fragment(const uint8_t* payload)
{
    RawPacket raw;
    raw.payloadType = 96;
    raw.timestamp = 90000;
    raw.frameId = 9;
    raw.frameTypeCode = 1;
    // The list and its count are set separately and have to agree: here one entry, frame 8,
    // referenced by frame 9.
    raw.refs.Push(8);
    raw.refCount = 1;
    raw.AddPiece(payload, kFragment);
    return raw;
}

void SetAllocCounter(benchmark::State& state, uint64_t allocs, uint64_t packets)
{
    // Zero packets give 0 instead of a division by zero; 50 allocations over 1000 packets give
    // 0.05.
    state.counters["allocs_per_pkt"] =
        benchmark::Counter(packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0.0);
}

// Acquire a pooled buffer, write one packet into it, give it back.
void BM_RtpWrite(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    RtpSender sender(0);
    SetupSender(sender);
    std::vector<uint8_t> payload(kFragment, 0x42);
    RawPacket raw = Fragment(payload.data());
    uint64_t start = krx_bench::AllocCount();
    for (auto _ : state) {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        // The reference is dropped at the end of the same pass, so the loop holds no more than one
        // buffer at a time.
        w->IncReference();
        ExtE2EInfo e2e;
        sender.BuildPacket(raw, *w->element, e2e);
        benchmark::DoNotOptimize(w->element->length);
        w->DecReference();
    }
    SetAllocCounter(state, krx_bench::AllocCount() - start, state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpWrite);

std::vector<uint8_t> OnePacket()
{
    RtpSender sender(0);
    SetupSender(sender);
    std::vector<uint8_t> payload(kFragment, 0x42);
    RawPacket raw = Fragment(payload.data());
    RtpPacket pkt;
    ExtE2EInfo e2e;
    sender.BuildPacket(raw, pkt, e2e);
    // Copies just the written part of the packet, so the vector's size is the length on the wire
    // and the result does not depend on the local packet.
    return std::vector<uint8_t>(pkt.data, pkt.data + pkt.length);
}

// Header and elements parsed, then the packet copied into a pooled buffer.
void BM_RtpParseAndInput(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    RtpReceiver receiver;
    std::vector<uint8_t> wire = OnePacket();
    uint64_t start = krx_bench::AllocCount();
    for (auto _ : state) {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        // The bytes are the same on every pass, so the receiver sees one sequence number again and
        // again.
        receiver.InputPacket(wire.data(), static_cast<uint32_t>(wire.size()), *w->element);
        benchmark::DoNotOptimize(w->element->seqNum);
        w->DecReference();
    }
    SetAllocCounter(state, krx_bench::AllocCount() - start, state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpParseAndInput);

void BM_RtpParseHeader(benchmark::State& state)
{
    RtpReceiver receiver;
    std::vector<uint8_t> wire = OnePacket();
    for (auto _ : state) {
        RTPHeader h;
        receiver.ParseRtpHeader(wire.data(), static_cast<uint32_t>(wire.size()), h);
        benchmark::DoNotOptimize(h.seqNum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpParseHeader);

// Baseline: the fixed 12 bytes plus a walk over the one-byte elements,
// taking nothing from them.
void BM_BareHeaderDecode(benchmark::State& state)
{
    std::vector<uint8_t> wire = OnePacket();
    for (auto _ : state) {
        const uint8_t* d = wire.data();
        uint32_t len = static_cast<uint32_t>(wire.size());
        uint16_t seq = BufferToUWord16(d + 2);
        uint32_t ts = BufferToUWord32(d + 4);
        uint32_t ssrc = BufferToUWord32(d + 8);
        // The low four bits of the first byte count the CSRC entries of four bytes each: none
        // gives offset 12, two give 12 + 8 = 20.
        uint32_t off = 12 + 4 * (d[0] & 0x0F);
        uint32_t ids = 0;
        // Bit 0x10 announces a header extension. Its own four bytes must lie inside the packet
        // before the length in them is read.
        if ((d[0] & 0x10) && off + 4 <= len) {
            uint32_t words = BufferToUWord16(d + off + 2);
            // The length counts 32-bit words without the extension's four-byte header: offset 12
            // and 3 words end at 12 + 4 + 12 = 28.
            uint32_t end = off + 4 + 4 * words;
            uint32_t p = off + 4;
            // The second condition stops the walk at the end of the packet even if the extension
            // claims to be longer.
            while (p < end && p < len) {
                ids += d[p] >> 4;
                // The low four bits hold the data length minus one, and the element's own byte
                // comes on top, hence 2. A byte 0x12 is id 1 with 3 data bytes, so the walk moves
                // on by 4.
                p += (d[p] & 0x0F) + 2;
            }
            off = end;
        }
        // Each decoded value is handed over separately; otherwise the compiler could drop the work
        // behind an unused one.
        benchmark::DoNotOptimize(seq);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(ssrc);
        benchmark::DoNotOptimize(ids);
        benchmark::DoNotOptimize(off);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHeaderDecode);

// Divides a frame and writes every fragment into a pooled packet.
class PooledSink : public PacketDeliverCallback {
public:
    PooledSink(BufferPool<RtpPacket>& pool, RtpSender& sender) : m_pool(pool), m_sender(sender)
    {
        // Reserved so that growth of this list does not show up as allocations. The largest frame,
        // 204800 bytes, needs about 171 packets of 1200 bytes.
        m_out.reserve(256);
    }
    int32_t DeliverRawPacket(RawPacket& raw) override
    {
        BufferWrapper<RtpPacket>* w = m_pool.AcquireBuffer(0);
        // This reference belongs to the list and lasts until Release.
        w->IncReference();
        ExtE2EInfo e2e;
        m_sender.BuildPacket(raw, *w->element, e2e);
        m_out.push_back(w);
        return 0;
    }
    // Has to follow each divided frame, or the next count would include the earlier packets.
    // Clearing keeps the vector's capacity, so the reservation outlasts it.
    void Release()
    {
        for (auto* w : m_out) {
            w->DecReference();
        }
        m_out.clear();
    }
    std::vector<BufferWrapper<RtpPacket>*>& Packets() { return m_out; }

private:
    // Pool and sender are only borrowed, so they are declared before the sink and outlive it.
    BufferPool<RtpPacket>& m_pool;
    RtpSender& m_sender;
    std::vector<BufferWrapper<RtpPacket>*> m_out;
};

// The frame points into the caller's vector without copying, so that vector must neither be
// resized nor destroyed while the frame is in use.
TarnFrameInfo MakeFrame(std::vector<uint8_t>& data)
{
    TarnFrameInfo f;
    f.data = data.data();
    f.length = static_cast<uint32_t>(data.size());
    f.capacity = f.length;
    f.mediaKind = kMediaKindVideo;
    f.payloadType = 96;
    f.timestamp = 3000;
    f.video.frameType = 2;
    f.video.frameId = 5;
    f.video.refList.Push(4);
    f.video.refCount = 1;
    return f;
}

void BM_FrameDivide(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    RtpSender sender(0);
    SetupSender(sender);
    PooledSink sink(pool, sender);
    auto div = FrameDivide::Create(true, 3, TarnPacketId());
    div->RegisterDeliverCallback(&sink);
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    TarnFrameInfo frame = MakeFrame(data);
    NalInfo nal;
    // The NAL information is worked out once, so the loop times the division alone. The 0x5A
    // filler holds no 00 00 01 start code.
    div->GetNalInfo(frame, nal);
    uint64_t packets = 0;
    uint64_t start = krx_bench::AllocCount();
    for (auto _ : state) {
        div->Divide(frame, nal, kFragment);
        // Read straight after Divide, which relies on the fragments having reached the sink by the
        // time it returns.
        packets += sink.Packets().size();
        sink.Release();
    }
    SetAllocCounter(state, krx_bench::AllocCount() - start, packets);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["packets"] = benchmark::Counter(static_cast<double>(packets) / state.iterations());
}
BENCHMARK(BM_FrameDivide)->Arg(5 * 1024)->Arg(50 * 1024)->Arg(200 * 1024);

void BM_FrameRebuild(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    RtpSender sender(0);
    SetupSender(sender);
    PooledSink sink(pool, sender);
    auto div = FrameDivide::Create(true, 3, TarnPacketId());
    div->RegisterDeliverCallback(&sink);
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    TarnFrameInfo frame = MakeFrame(data);
    NalInfo nal;
    div->GetNalInfo(frame, nal);
    // Divided once; the sink keeps its references through the whole loop, so every pass rebuilds
    // from the same packets.
    div->Divide(frame, nal, kFragment);
    auto builder = FrameBuild::Create(true, 3);
    // Leaves four spare bytes per packet beyond the frame itself: 5120 bytes in 5 packets give a
    // buffer of 5140.
    std::vector<uint8_t> out(data.size() + 4 * sink.Packets().size());
    uint64_t start = krx_bench::AllocCount();
    for (auto _ : state) {
        TarnFrameInfo built;
        built.data = out.data();
        built.capacity = static_cast<uint32_t>(out.size());
        builder->BuildFrame(sink.Packets(), built, true);
        benchmark::DoNotOptimize(built.length);
    }
    SetAllocCounter(state, krx_bench::AllocCount() - start, state.iterations() * sink.Packets().size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    // The sink has no destructor that drops references, so they are returned here while the pool
    // still exists.
    sink.Release();
}
BENCHMARK(BM_FrameRebuild)->Arg(5 * 1024)->Arg(50 * 1024)->Arg(200 * 1024);

// RTCP: one periodic compound built (SR with 4 report blocks, SDES, RPSI,
// XR, MaxSn, ORSR) and the same compound parsed into the record.
class NullRtcpSink : public ConnectionProcessCallback {
public:
    // Copies the bytes out, since the buffer belongs to the sender. Only the latest compound is
    // kept.
    void SendRtcpPacket(BufferWrapper<RtpPacket>* w) override { last.assign(w->element->data, w->element->data + w->element->length); }
    void SendNackRtcpPacket(BufferWrapper<RtpPacket>*) override {}
    std::vector<uint8_t> last;
};

// Queues the parts of one compound; the caller's BuildRtcp then assembles them. The number i
// varies the content from call to call.
void QueueCompound(RtcpSender& s, uint32_t i)
{
    for (uint32_t id = 0; id < 4; ++id) {
        RtcpPacketReportBlockItem rb;
        rb.ssrc = 0x1000 + id;
        rb.extHighestSeqNum = i;
        s.SendRrBlockInfo(id, rb);
    }
    s.SendSr();
    s.SendMarkLtrfTs(0, i);
    RtcpPacketXRLossRLEItem xr;
    xr.beginSeq = static_cast<uint16_t>(i);
    // The cast wraps at 16 bits as sequence numbers do: i = 65500 starts at 65500 and ends at
    // 65700 - 65536 = 164.
    xr.endSeq = static_cast<uint16_t>(i + 200);
    s.SendXRLossRLE(1, xr);
    s.SendMaxSn(2, 0x1002, i + 1);
    s.SendOrsr(i, 3, 0x1003, {SeqType(static_cast<uint16_t>(i)), SeqType()}, 0);
}

void BM_RtcpBuild(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    NullRtcpSink sink;
    sink.last.reserve(1500);
    RtcpSender sender(&sink, &pool);
    sender.SetConnectSsrc(1, 2);
    for (uint32_t id = 0; id < 4; ++id) {
        // The same SSRCs, 0x1000 to 0x1003, that QueueCompound puts into its report blocks.
        sender.SetRemoteSsrc(id, 0x1000 + id);
    }
    uint32_t i = 0;
    for (auto _ : state) {
        QueueCompound(sender, ++i);
        sender.BuildRtcp(i, i);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(sink.last.size()));
}
BENCHMARK(BM_RtcpBuild);

void BM_RtcpParse(benchmark::State& state)
{
    BufferPool<RtpPacket> pool;
    NullRtcpSink sink;
    RtcpSender sender(&sink, &pool);
    sender.SetConnectSsrc(1, 2);
    for (uint32_t id = 0; id < 4; ++id) {
        sender.SetRemoteSsrc(id, 0x1000 + id);
    }
    QueueCompound(sender, 7);
    sender.BuildRtcp(1, 1);
    std::vector<uint8_t> compound = sink.last;
    RtcpReceiver receiver;
    // The pair is swapped against the sender's, because the receiver stands at the other end of
    // the connection.
    receiver.SetConnectSsrc(2, 1);
    RtcpPacketInfo info;
    for (uint32_t id = 0; id < 4; ++id) {
        info.SetLocalStreamSSRC(id, 0x1000 + id);
    }
    for (auto _ : state) {
        // The record is reused, so it is emptied first; the flags then describe this parse and not
        // an earlier one.
        info.Clear();
        receiver.InputPacket(compound.data(), static_cast<uint32_t>(compound.size()), info);
        benchmark::DoNotOptimize(info.Flags());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtcpParse);

}  // namespace

BENCHMARK_MAIN();
