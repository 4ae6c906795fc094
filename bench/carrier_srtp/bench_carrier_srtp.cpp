// SRTP through the wrapper (one process-wide lock) against libsrtp called
// directly (one session pair per thread, no lock), and the RTP codec against
// a bare 12-byte header. Rows of a pair differ only in "wrapper"/"direct" or
// "parser"/"bare".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/TransportLog.h"
#include "common/rtp/RtpParser.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

namespace {

void Quiet(TransportLogLevel&, const std::string&) {}

// Runs during static initialisation, before main starts any row. The direct rows rely on it too,
// since they use the same library without initialising it themselves; if it fails, every SRTP row
// is skipped with an error.
const bool g_init = [] {
    SetTransportLogCallback(&Quiet);
    return RTCSrtpLibWarp::SrtpInit() == 0;
}();

RtcSrtpParams LoopParams()
{
    RtcSrtpParams p;
    // Fills two equal halves of 30 bytes, from 3 at index 0 up to 206 at index 29. The direct rows
    // depend on the halves being equal, as they use only the first one for both directions.
    for (uint32_t i = 0; i < 30; ++i) {
        p.key[i] = static_cast<uint8_t>(i * 7 + 3);
        p.key[30 + i] = p.key[i];  // loop back: we receive what we send
    }
    return p;
}

struct Buffer {
    // libsrtp works on the packet in place and expects it aligned to 32 bits. The extra room takes
    // the trailer that protecting appends, so a packet of 1500 bytes still fits.
    alignas(4) uint8_t bytes[1500 + RTC_SRTP_BUFFER_ROOM];
};

void FillRtp(Buffer& b, uint32_t size, uint16_t seq, uint32_t ssrc)
{
    // The whole packet is rewritten on each iteration because protecting encrypts it in place.
    // This cost is the same in the wrapper and direct rows.
    std::memset(b.bytes, 0x5A, size);
    b.bytes[0] = 0x80;
    b.bytes[1] = 100;
    // The sequence number goes out in network byte order: 0x0102 becomes 01 02. The SSRC below is
    // copied in host order, which does no harm here because both sessions see the same bytes.
    b.bytes[2] = static_cast<uint8_t>(seq >> 8);
    b.bytes[3] = static_cast<uint8_t>(seq);
    std::memcpy(b.bytes + 8, &ssrc, 4);
}

void FillRtcp(Buffer& b, uint32_t size, uint32_t ssrc)
{
    std::memset(b.bytes, 0, size);
    b.bytes[0] = 0x80;
    b.bytes[1] = 201;
    // RTCP gives its length in 32-bit words minus one, so size must be a multiple of 4. 200 bytes
    // give 49; 1200 give 299, stored as 0x01 0x2B.
    b.bytes[2] = static_cast<uint8_t>((size / 4 - 1) >> 8);
    b.bytes[3] = static_cast<uint8_t>(size / 4 - 1);
    std::memcpy(b.bytes + 4, &ssrc, 4);
}

// One protect and one unprotect of a packet per iteration.
template <bool Rtcp>
void BM_Wrapper(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    MediaSrtp srtp;
    const RtcSrtpParams params = LoopParams();
    if (!g_init || srtp.CreateSendSrtp(params) != 0 || srtp.CreateRecvSrtp(params) != 0) {
        state.SkipWithError("session");
        return;
    }
    // Each benchmark thread runs this function with its own session objects and its own SSRC, so
    // what the threads share is inside the wrapper and the library.
    const uint32_t ssrc = 0x1000u + static_cast<uint32_t>(state.thread_index());
    Buffer b;
    uint16_t seq = 0;
    for (auto _ : state) {
        // The sequence number has to advance for RTP, since the receiving session rejects a
        // repeated packet as a replay. RTCP needs no counter here because SRTCP adds its own index
        // when protecting.
        Rtcp ? FillRtcp(b, size, ssrc) : FillRtp(b, size, seq++, ssrc);
        // Goes in as the plain size, grows by the trailer in Protect and comes back to the plain
        // size in Unprotect. It must be reset for each packet.
        int32_t len = static_cast<int32_t>(size);
        const MEDIA_PACK_TYPE kind = Rtcp ? MEDIA_PACK_RTCP : MEDIA_PACK_RTP;
        if (srtp.Protect(kind, b.bytes, &len) != 0 || srtp.Unprotect(kind, b.bytes, &len) != 0) {
            state.SkipWithError("protect");
            break;
        }
        benchmark::DoNotOptimize(b.bytes[len - 1]);
    }
    state.SetItemsProcessed(state.iterations());
}

template <bool Rtcp>
void BM_Direct(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    RtcSrtpParams params = LoopParams();
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtp_default(&policy.rtcp);
    // Points at the start of params.key, so both sessions are created from its first half.
    policy.key = params.key;
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    srtp_t send = nullptr;
    srtp_t recv = nullptr;
    // One policy serves both sessions and only the direction changes, so the type has to be set
    // before each srtp_create.
    policy.ssrc.type = ssrc_any_outbound;
    const bool ok = srtp_create(&send, &policy) == srtp_err_status_ok;
    policy.ssrc.type = ssrc_any_inbound;
    if (!g_init || !ok || srtp_create(&recv, &policy) != srtp_err_status_ok) {
        state.SkipWithError("session");
        return;
    }
    const uint32_t ssrc = 0x2000u + static_cast<uint32_t>(state.thread_index());
    Buffer b;
    uint16_t seq = 0;
    for (auto _ : state) {
        int len = static_cast<int>(size);
        srtp_err_status_t a, u;
        if (Rtcp) {
            FillRtcp(b, size, ssrc);
            a = srtp_protect_rtcp(send, b.bytes, &len);
            u = srtp_unprotect_rtcp(recv, b.bytes, &len);
        } else {
            FillRtp(b, size, seq++, ssrc);
            a = srtp_protect(send, b.bytes, &len);
            u = srtp_unprotect(recv, b.bytes, &len);
        }
        if (a != srtp_err_status_ok || u != srtp_err_status_ok) {
            state.SkipWithError("protect");
            break;
        }
        benchmark::DoNotOptimize(b.bytes[len - 1]);
    }
    state.SetItemsProcessed(state.iterations());
    srtp_dealloc(send);
    srtp_dealloc(recv);
}

// On a shared machine the least disturbed repetition is the best estimate.
double Min(const std::vector<double>& v)
{
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

// Each wrapper row is followed by its direct row, so that a pair runs under
// the same machine load.
const bool g_registered = [] {
    // Registers 2 kinds, 2 sizes and 4 thread counts as pairs, 32 rows in all, before main runs.
    // They use real time because waiting for the wrapper's lock takes wall time but hardly any CPU
    // time.
    for (bool rtcp : {false, true}) {
        for (int size : {200, 1200}) {
            for (int threads : {1, 2, 4, 8}) {
                const std::string kind = rtcp ? "rtcp" : "rtp";
                auto wrapper = rtcp ? &BM_Wrapper<true> : &BM_Wrapper<false>;
                auto direct = rtcp ? &BM_Direct<true> : &BM_Direct<false>;
                benchmark::RegisterBenchmark(("srtp_" + kind + "_wrapper").c_str(), wrapper)
                    ->Arg(size)->Threads(threads)->UseRealTime()->ComputeStatistics("min", Min);
                benchmark::RegisterBenchmark(("srtp_" + kind + "_direct").c_str(), direct)
                    ->Arg(size)->Threads(threads)->UseRealTime()->ComputeStatistics("min", Min);
            }
        }
    }
    return true;
}();

void BM_EncodeParser(benchmark::State& state)
{
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x33);
    RTPHeader h;
    h.ssrc = 0x01020304;
    uint8_t group = 0;
    uint64_t last = 0;
    for (auto _ : state) {
        // Building the parser and adding the header extension are part of each timed iteration,
        // while the bare row writes only the fixed header and the payload.
        RtpParser p(payload.data(), static_cast<uint32_t>(payload.size()));
        p.EncodeMesureDelayGroupIdExtend(group, last);
        uint8_t* out = nullptr;
        uint32_t len = 0;
        ++h.sequenceNumber;
        p.Encode(&h, 100, &out, &len);
        benchmark::DoNotOptimize(out[len - 1]);
    }
}

void BM_EncodeBare(benchmark::State& state)
{
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x33);
    uint8_t out[1500];
    uint16_t seq = 0;
    for (auto _ : state) {
        out[0] = 0x80;
        out[1] = 100;
        ++seq;
        out[2] = static_cast<uint8_t>(seq >> 8);
        out[3] = static_cast<uint8_t>(seq);
        // Clears bytes 4 to 11, the timestamp and SSRC, and the payload follows at 12. With 200
        // bytes of payload the last byte read below is at index 211.
        std::memset(out + 4, 0, 8);
        std::memcpy(out + 12, payload.data(), payload.size());
        benchmark::DoNotOptimize(out[11 + payload.size()]);
    }
}

void BM_DecodeParser(benchmark::State& state)
{
    std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0x33);
    // The packet is encoded once outside the loop, so only decoding is timed. It carries a header
    // extension to give the parser one to read.
    RtpParser enc(payload.data(), static_cast<uint32_t>(payload.size()));
    const uint8_t g[2] = {0, 5};
    enc.EncodExtend(30, g, 2);
    RTPHeader h;
    uint8_t* out = nullptr;
    uint32_t len = 0;
    enc.Encode(&h, 100, &out, &len);
    std::vector<uint8_t> packet(out, out + len);
    for (auto _ : state) {
        RtpParser p(packet.data(), static_cast<uint32_t>(packet.size()));
        RTPHeader d;
        uint8_t* pl = nullptr;
        uint32_t pll = 0;
        p.AudioPacketDecode(d, &pl, &pll);
        benchmark::DoNotOptimize(p.m_measureDelayGroupId);
        benchmark::DoNotOptimize(pl);
    }
}

void BM_DecodeBare(benchmark::State& state)
{
    std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)) + 20, 0x33);
    packet[0] = 0x90;
    for (auto _ : state) {
        const uint8_t* p = packet.data();
        uint32_t seq = (p[2] << 8) | p[3];
        // The top byte is widened to unsigned before the shift, because a value of 0x80 or more
        // shifted by 24 would not fit in an int.
        uint32_t ts = (static_cast<uint32_t>(p[4]) << 24) | (p[5] << 16) | (p[6] << 8) | p[7];
        uint32_t ssrc = (static_cast<uint32_t>(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
        benchmark::DoNotOptimize(seq);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(ssrc);
    }
}

BENCHMARK(BM_EncodeParser)->Name("rtp_encode_parser")->Arg(200);
BENCHMARK(BM_EncodeBare)->Name("rtp_encode_bare")->Arg(200);
BENCHMARK(BM_EncodeParser)->Name("rtp_encode_parser")->Arg(1200);
BENCHMARK(BM_EncodeBare)->Name("rtp_encode_bare")->Arg(1200);
BENCHMARK(BM_DecodeParser)->Name("rtp_decode_parser")->Arg(200);
BENCHMARK(BM_DecodeBare)->Name("rtp_decode_bare")->Arg(200);
BENCHMARK(BM_DecodeParser)->Name("rtp_decode_parser")->Arg(1200);
BENCHMARK(BM_DecodeBare)->Name("rtp_decode_bare")->Arg(1200);

}  // namespace

BENCHMARK_MAIN();
