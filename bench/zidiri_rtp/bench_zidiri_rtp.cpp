// Per packet: the engine's RTP pack (full extension) and parse through a
// session, and one RTCP compound (SR with one block, SDES, APP) built and
// parsed; beside them the tarn RTP writer and reader and the tarn RTCP
// builder and parser on packets of the same size, and a bare 12-byte header.
// Heap allocations are counted per operation (operator new and malloc).

#include <benchmark/benchmark.h>
#include "alloc_count.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "packetbuffer/buffer_pool.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_receiver.h"
#include "rtcp/rtcp_sender.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_ZidIRI_String.h"

// glibc's own entry points to the allocator. The replacements below forward to them, because
// calling malloc from inside the replaced malloc would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);

namespace {
// Constant-initialised, so it can already count when malloc is called before the dynamic
// initialisers of the program run.
std::atomic<uint64_t> g_mallocs{0};
}

// The engine allocates with malloc and calloc: count those too.
extern "C" void* malloc(size_t n)
{
    // Relaxed order is enough: only the total matters, and no other data is published through this
    // counter. free is not replaced, since the blocks still come from glibc.
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t m)
{
    // Forwarded as calloc rather than as malloc plus memset, so the zeroing and the overflow check
    // on n * m stay with glibc.
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}

namespace {

constexpr uint32_t kPayload = 160;  // 20 ms of 8 kHz audio

// Running total since process start. A single value says nothing; callers take one before the
// timed loop and Report subtracts it.
uint64_t Allocs()
{
    return krx_bench::AllocCount() + g_mallocs.load(std::memory_order_relaxed);
}

// Call this straight after the loop, since allocations made before Allocs() is read here are
// charged to the loop. With 3000 new allocations over 1000 iterations the counter shows 3; with no
// iterations it shows 0 instead of dividing by zero.
void Report(benchmark::State& state, uint64_t start, uint32_t bytes)
{
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs_per_op"] = benchmark::Counter(n > 0 ? static_cast<double>(Allocs() - start) / n : 0);
    state.counters["bytes"] = benchmark::Counter(bytes);
    state.SetItemsProcessed(state.iterations());
}

// Hand-driven clock in milliseconds, shared by the engine benchmarks. They only move it forward
// and never reset it, so results do not depend on real time.
uint32_t g_now = 1000000;
uint32_t Clock()
{
    return g_now;
}

// Owns one engine session from constructor to destructor. Do not copy it: both copies would delete
// the same session.
struct ZidiriSender {
    ZNA_RTP_SESSION_STRU* s = nullptr;
    std::vector<uint8_t> payload = std::vector<uint8_t>(kPayload, 0x42);
    ZidiriSender()
    {
        // The clock goes in before the session is created, so the session sees the hand-driven
        // time from the start.
        ZidIRI_OS_SetClock(&Clock);
        ZNA_RtpRtcp_CreateSession(&s, 0x01020304);
        ZNA_RtpRtcp_EnableExtension(s, 1);
        ZNA_RtpSetStreamSync(1);
    }
    ~ZidiriSender() { ZNA_RtpRtcp_DeleteSession(s); }
    // The packet is input and output at once: its unParse part is filled with the fields to send,
    // and the wire bytes go to its own aucData. Setting the fields on every call makes a packet
    // reusable.
    void Pack(_ZNA_RTPPACKET_STRU* p, uint32_t i)
    {
        ZNA_RTP_INFO_STRU& info = p->unParse.stRtp;
        info.pucPayload = payload.data();
        info.ulPayloadLen = kPayload;
        info.ulNewSeq = 1;
        // 20 ms at 8 kHz is 160 samples, so packet 3 has offset 480.
        info.ulTsOffset = 160u * i;
        info.ucExtension = 0;
        info.stExtInfo.ucExt16 = 3;
        info.stExtInfo.ullExt17 = 0x1122334455667788ull + i;
        info.stExtInfo.ucExt20 = 1;
        info.stExtInfo.ullExt15 = i;
        info.pucSei = nullptr;
        info.ulSeiLen = 0;
        ZNA_RtpRtcp_PackRtpPacket(s, p->aucData, p, nullptr, 0, 0);
    }
};

void BM_ZidiriRtpPack(benchmark::State& state)
{
    ZidiriSender tx;
    auto* p = new _ZNA_RTPPACKET_STRU();
    uint32_t i = 0;
    // One packet is packed ahead of the snapshot, so that first-use allocations in the session are
    // not charged to the loop.
    tx.Pack(p, i++);
    const uint64_t start = Allocs();
    for (auto _ : state) {
        tx.Pack(p, i++);
        benchmark::DoNotOptimize(p->ulPacketLen);
    }
    Report(state, start, p->ulPacketLen);
    delete p;
}
BENCHMARK(BM_ZidiriRtpPack);

void BM_ZidiriRtpParse(benchmark::State& state)
{
    ZidiriSender tx;
    auto* wire = new _ZNA_RTPPACKET_STRU();
    tx.Pack(wire, 0);
    ZNA_RTP_SESSION_STRU* rx = nullptr;
    ZNA_RtpRtcp_CreateSession(&rx, 0x0A0B0C0D);
    auto* p = new _ZNA_RTPPACKET_STRU();
    uint8_t sei[ZNA_RTP_SEI_MAX];
    // Only the bytes and the length move to the second packet, so the parser cannot profit from
    // the fields Pack left in the first one.
    memcpy(p->aucData, wire->aucData, wire->ulPacketLen);
    p->ulPacketLen = wire->ulPacketLen;
    // The sequence number is big-endian in bytes 2 and 3. Starting from the packed value lets the
    // loop continue the stream without a jump.
    uint16_t seq = static_cast<uint16_t>((p->aucData[2] << 8) | p->aucData[3]);
    uint32_t ts = 0;
    ZNA_RtpRtcp_ParseRtpPacket(rx, p, &p->unParse.stRtp);  // the source exists from here on
    const uint64_t start = Allocs();
    for (auto _ : state) {
        // A fresh number each pass keeps the packet from being a repeat of the last one; the
        // 16-bit value wraps from 65535 to 0.
        ++seq;
        ts += 160;
        // 20 ms per packet matches the 160 samples added to the timestamp, so arrival time and
        // media time advance together.
        g_now += 20;
        p->aucData[2] = static_cast<uint8_t>(seq >> 8);
        p->aucData[3] = static_cast<uint8_t>(seq);
        p->aucData[6] = static_cast<uint8_t>(ts >> 8);
        p->aucData[7] = static_cast<uint8_t>(ts);
        // Buffer and capacity are handed over anew on each pass, so no pass depends on what the
        // previous one left in these two fields.
        p->unParse.stRtp.pucSei = sei;
        p->unParse.stRtp.ulSeiLen = sizeof(sei);
        ZNA_RtpRtcp_ParseRtpPacket(rx, p, &p->unParse.stRtp);
        benchmark::DoNotOptimize(p->unParse.stRtp.stExtInfo.ullExt17);
    }
    Report(state, start, p->ulPacketLen);
    ZNA_RtpRtcp_DeleteSession(rx);
    delete p;
    delete wire;
}
BENCHMARK(BM_ZidiriRtpParse);

// The tarn writer and reader on a packet of the same size.
void SetupTarnSender(tarn::RtpSender& s)
{
    tarn::TarnRtpParams params;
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

// Packs a real packet to learn its length, so the tarn benchmarks follow along if the engine's
// extension or kPayload changes.
uint32_t ZidiriPacketSize()
{
    ZidiriSender tx;
    auto* p = new _ZNA_RTPPACKET_STRU();
    tx.Pack(p, 0);
    const uint32_t n = p->ulPacketLen;
    delete p;
    return n;
}

tarn::RawPacket TarnRaw(const uint8_t* payload, uint32_t length)
{
    tarn::RawPacket raw;
    // Same payload type as in SetupTarnSender; change both together.
    raw.payloadType = 96;
    raw.timestamp = 90000;
    raw.frameId = 9;
    raw.frameTypeCode = 1;
    // Frame 9 refers to the frame before it, and refCount has to agree with the number of entries
    // pushed.
    raw.refs.Push(8);
    raw.refCount = 1;
    // Callers keep the payload buffer alive for as long as they use the returned packet.
    raw.AddPiece(payload, length);
    return raw;
}

// Tarn payload chosen so that its whole packet is as long as the engine's.
uint32_t TarnPayloadForSize(uint32_t total)
{
    tarn::RtpSender sender(0);
    SetupTarnSender(sender);
    std::vector<uint8_t> payload(total, 0x42);
    // A probe with a one-byte payload: its length minus 1 is the header overhead.
    tarn::RawPacket raw = TarnRaw(payload.data(), 1);
    tarn::RtpPacket pkt;
    tarn::ExtE2EInfo e2e;
    sender.BuildPacket(raw, pkt, e2e);
    // With a total of 220 and a probe of 41 bytes the overhead is 40 and the payload 180. A total
    // no larger than the overhead gives 1, so the unsigned subtraction cannot wrap. This relies on
    // the overhead not varying with the payload length.
    return total > pkt.length - 1 ? total - (pkt.length - 1) : 1;
}

void BM_TarnRtpWrite(benchmark::State& state)
{
    tarn::BufferPool<tarn::RtpPacket> pool;
    tarn::RtpSender sender(0);
    SetupTarnSender(sender);
    const uint32_t payloadLen = TarnPayloadForSize(ZidiriPacketSize());
    std::vector<uint8_t> payload(payloadLen, 0x42);
    tarn::RawPacket raw = TarnRaw(payload.data(), payloadLen);
    uint32_t bytes = 0;
    // No packet goes through this pool before the snapshot, so what it allocates on first use is
    // counted and averaged over the iterations.
    const uint64_t start = Allocs();
    for (auto _ : state) {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        // Paired with DecReference at the end of the pass; taking and returning the buffer is part
        // of the measured cost.
        w->IncReference();
        tarn::ExtE2EInfo e2e;
        sender.BuildPacket(raw, *w->element, e2e);
        // Read while the reference is still held, because the element must not be touched after
        // DecReference.
        bytes = w->element->length;
        benchmark::DoNotOptimize(bytes);
        w->DecReference();
    }
    Report(state, start, bytes);
}
BENCHMARK(BM_TarnRtpWrite);

void BM_TarnRtpParse(benchmark::State& state)
{
    tarn::BufferPool<tarn::RtpPacket> pool;
    tarn::RtpReceiver receiver;
    tarn::RtpSender sender(0);
    SetupTarnSender(sender);
    const uint32_t payloadLen = TarnPayloadForSize(ZidiriPacketSize());
    std::vector<uint8_t> payload(payloadLen, 0x42);
    tarn::RawPacket raw = TarnRaw(payload.data(), payloadLen);
    tarn::RtpPacket one;
    tarn::ExtE2EInfo e2e;
    sender.BuildPacket(raw, one, e2e);
    // A plain copy of the wire bytes, so the input shares nothing with the packet that built it.
    // The same bytes, sequence number included, are parsed on every pass.
    std::vector<uint8_t> wire(one.data, one.data + one.length);
    const uint64_t start = Allocs();
    for (auto _ : state) {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        w->IncReference();
        receiver.InputPacket(wire.data(), static_cast<uint32_t>(wire.size()), *w->element);
        benchmark::DoNotOptimize(w->element->seqNum);
        w->DecReference();
    }
    Report(state, start, static_cast<uint32_t>(wire.size()));
}
BENCHMARK(BM_TarnRtpParse);

// Anchors: the fixed 12 bytes written and read, nothing else.
void BM_BareHeaderWrite(benchmark::State& state)
{
    uint8_t h[12];
    uint32_t i = 0;
    for (auto _ : state) {
        ++i;
        h[0] = 0x80;
        h[1] = 0;
        h[2] = static_cast<uint8_t>(i >> 8);
        h[3] = static_cast<uint8_t>(i);
        // For i = 2 this is 320, written big-endian as 0, 0, 1, 0x40.
        const uint32_t ts = i * 160;
        h[4] = static_cast<uint8_t>(ts >> 24);
        h[5] = static_cast<uint8_t>(ts >> 16);
        h[6] = static_cast<uint8_t>(ts >> 8);
        h[7] = static_cast<uint8_t>(ts);
        h[8] = 1;
        h[9] = 2;
        h[10] = 3;
        h[11] = 4;
        // Exposing the array and then clobbering memory forces the twelve stores to happen on each
        // pass; otherwise the compiler could drop all but the last.
        benchmark::DoNotOptimize(h);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHeaderWrite);

void BM_BareHeaderRead(benchmark::State& state)
{
    uint8_t h[12] = {0x80, 0, 0, 7, 0, 0, 1, 0x40, 1, 2, 3, 4};
    for (auto _ : state) {
        // Makes the compiler assume the array may have changed, so the fields are really loaded
        // instead of folded to constants. They decode to version 2, sequence 7, timestamp 320 and
        // SSRC 0x01020304.
        benchmark::DoNotOptimize(h);
        const uint32_t v = h[0] >> 6;
        const uint16_t seq = static_cast<uint16_t>((h[2] << 8) | h[3]);
        // The top byte is widened to unsigned first, because a value of 0x80 or more shifted by 24
        // would not fit in an int.
        const uint32_t ts = (uint32_t(h[4]) << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
        const uint32_t ssrc = (uint32_t(h[8]) << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(seq);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(ssrc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHeaderRead);

// One compound: SR with one report block, SDES and APP.
struct ZidiriReporter {
    ZNA_RTP_SESSION_STRU* s = nullptr;
    ZNA_RTP_SOURCE_STRU* peer = nullptr;
    // 16 is the text length without its terminator, and a multiple of four, as RTCP requires for
    // APP data.
    ZNA_RTCP_APP_DATA_STRU app = {1, {'Z', 'D', 'R', 'I'}, 16, reinterpret_cast<const uint8_t*>("0123456789abcdef")};
    ZidiriReporter()
    {
        ZidIRI_OS_SetClock(&Clock);
        ZNA_RtpRtcp_CreateSession(&s, 0x01020304);
        auto* p = new _ZNA_RTPPACKET_STRU();
        // A minimal RTP packet: version 2, sequence 1, SSRC 0x0A0B0C0D. With 160 zero bytes of
        // payload it is 172 bytes long.
        const uint8_t rtp[12] = {0x80, 0, 0, 1, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D};
        memcpy(p->aucData, rtp, 12);
        memset(p->aucData + 12, 0, 160);
        p->ulPacketLen = 172;
        ZNA_RtpRtcp_ParseRtpPacket(s, p, &p->unParse.stRtp);
        delete p;
        // Works only after the parse above, which is what makes this source known to the session.
        // The destructor deletes just the session, not this pointer.
        peer = LookupSource(s, 0x0A0B0C0D);
    }
    ~ZidiriReporter() { ZNA_RtpRtcp_DeleteSession(s); }
    void Build(_ZNA_RTPPACKET_STRU* out)
    {
        // as after a report interval with RTP both ways
        s->pstLocal->ucSender = 1;
        // The sender count goes up only when the flag turns from 0 to 1, so repeated builds do not
        // count the same peer twice.
        if (peer->ucSender == 0) {
            peer->ucSender = 1;
            s->lSenders++;
        }
        // Handed over before packing, so that the compound packed next can carry it.
        ZNA_RtpRtcp_SendAPPData(s, &app);
        ZNA_RtpRtcp_PackRtcpPacket(s, out, g_now);
    }
};

// The stream carrier's sink keeps levels 1 and 2 and drops the rest.
void DroppingSink(uint32_t level, const char* line, const char*)
{
    if (level == 1 || level == 2) {
        // Keeps the test on the level from being optimised away, since the sink has no other
        // effect.
        benchmark::DoNotOptimize(line);
    }
}

// Arg 0: no log sink installed; 1: a sink like the stream carrier's, so the
// lines the compound writes at level 4 are formatted and then dropped.
void BM_ZidiriRtcpBuild(benchmark::State& state)
{
    // Process-wide setting, made before the session exists and cleared at the end so that later
    // benchmarks run without a sink.
    ZidIRI_Log_SetLogCallback(state.range(0) != 0 ? &DroppingSink : nullptr);
    ZidiriReporter r;
    auto* out = new _ZNA_RTPPACKET_STRU();
    r.Build(out);
    const uint64_t start = Allocs();
    for (auto _ : state) {
        g_now += 1500;
        r.Build(out);
        benchmark::DoNotOptimize(out->ulPacketLen);
    }
    Report(state, start, out->ulPacketLen);
    delete out;
    ZidIRI_Log_SetLogCallback(nullptr);
}
BENCHMARK(BM_ZidiriRtcpBuild)->Arg(0)->Arg(1);

void BM_ZidiriRtcpParse(benchmark::State& state)
{
    ZidiriReporter r;
    auto* compound = new _ZNA_RTPPACKET_STRU();
    r.Build(compound);
    // The receiver knows the sender's stream, as it would from its RTP.
    ZNA_RTP_SESSION_STRU* rx = nullptr;
    ZNA_RtpRtcp_CreateSession(&rx, 0x0A0B0C0D);
    // Set by hand in place of parsing RTP. The value is the reporter's own SSRC, and rx was
    // created with the SSRC of the reporter's peer, so the report block is about rx.
    rx->ulStreamSSRC = 0x01020304;
    rx->ucStreamKnown = 1;
    auto* p = new _ZNA_RTPPACKET_STRU();
    memcpy(p->aucData, compound->aucData, compound->ulPacketLen);
    p->ulPacketLen = compound->ulPacketLen;
    ZNA_RtpRtcp_ParseRtcpPacket(rx, p, &p->unParse.stRtcp);
    const uint64_t start = Allocs();
    for (auto _ : state) {
        g_now += 20;
        ZNA_RtpRtcp_ParseRtcpPacket(rx, p, &p->unParse.stRtcp);
        benchmark::DoNotOptimize(p->unParse.stRtcp.stSR.ulNtpSec);
    }
    Report(state, start, p->ulPacketLen);
    ZNA_RtpRtcp_DeleteSession(rx);
    delete p;
    delete compound;
}
BENCHMARK(BM_ZidiriRtcpParse);

class NullRtcpSink : public tarn::ConnectionProcessCallback {
public:
    void SendRtcpPacket(tarn::BufferWrapper<tarn::RtpPacket>* w) override
    {
        // Copies the bytes so that they outlive the callback; assign reuses the vector's capacity
        // when it is large enough.
        last.assign(w->element->data, w->element->data + w->element->length);
    }
    void SendNackRtcpPacket(tarn::BufferWrapper<tarn::RtpPacket>*) override {}
    std::vector<uint8_t> last;
};

// Queues the parts of one compound; callers follow it with BuildRtcp, which delivers the result to
// the sink. For i = 7 the block reports 7 as highest sequence number and the last call passes 8.
void QueueTarnCompound(tarn::RtcpSender& s, uint32_t i)
{
    tarn::RtcpPacketReportBlockItem rb;
    rb.ssrc = 0x1000;
    rb.extHighestSeqNum = i;
    s.SendRrBlockInfo(0, rb);
    s.SendSr();
    s.SendMaxSn(0, 0x1000, i + 1);
}

void BM_TarnRtcpBuild(benchmark::State& state)
{
    tarn::BufferPool<tarn::RtpPacket> pool;
    NullRtcpSink sink;
    // Reserved up front, so the sink's copy adds no allocations to the count for compounds of up
    // to 1500 bytes.
    sink.last.reserve(1500);
    // The sender is given the addresses of sink and pool, which are declared first and so
    // destroyed after it.
    tarn::RtcpSender sender(&sink, &pool);
    sender.SetConnectSsrc(1, 2);
    sender.SetRemoteSsrc(0, 0x1000);
    uint32_t i = 0;
    QueueTarnCompound(sender, ++i);
    sender.BuildRtcp(i, i);
    const uint64_t start = Allocs();
    for (auto _ : state) {
        QueueTarnCompound(sender, ++i);
        sender.BuildRtcp(i, i);
    }
    Report(state, start, static_cast<uint32_t>(sink.last.size()));
}
BENCHMARK(BM_TarnRtcpBuild);

void BM_TarnRtcpParse(benchmark::State& state)
{
    tarn::BufferPool<tarn::RtpPacket> pool;
    NullRtcpSink sink;
    tarn::RtcpSender sender(&sink, &pool);
    sender.SetConnectSsrc(1, 2);
    sender.SetRemoteSsrc(0, 0x1000);
    QueueTarnCompound(sender, 7);
    sender.BuildRtcp(1, 1);
    // Taken right after BuildRtcp, so this relies on the sink having been called before that
    // returns.
    std::vector<uint8_t> compound = sink.last;
    tarn::RtcpReceiver receiver;
    // The connection pair is the sender's (1, 2) seen from the other end.
    receiver.SetConnectSsrc(2, 1);
    tarn::RtcpPacketInfo info;
    info.SetLocalStreamSSRC(0, 0x1000);
    const uint64_t start = Allocs();
    for (auto _ : state) {
        // The info object is reused, so it is emptied first and the flags read below come from
        // this pass alone.
        info.Clear();
        receiver.InputPacket(compound.data(), static_cast<uint32_t>(compound.size()), info);
        benchmark::DoNotOptimize(info.Flags());
    }
    Report(state, start, static_cast<uint32_t>(compound.size()));
}
BENCHMARK(BM_TarnRtcpParse);

}  // namespace

BENCHMARK_MAIN();
