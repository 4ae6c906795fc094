// Erasure codec throughput: FLT (reference and SSSE3 kernels) against ISA-L's
// matrix code at the same k, m and block size, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "FLT.h"
#include "FltInternal.h"

#ifdef KRX_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

// Measures encoding, decoding and set-up of two erasure codecs on blocks of seeded pseudo-random
// bytes. Group owns the blocks of a run and hands out pointers to them as data, recovery and work
// blocks. FLT runs pass through Setup, which picks a kernel set and initialises the library; ISA-L
// runs build their matrix and tables themselves. Both decoders drop the blocks WorstLoss names,
// rebuild them in the loop and compare the result with the originals after it.
struct Group {
    Group(uint32_t k, uint32_t m, uint32_t work, uint64_t len)
        : store(k + m + work, std::vector<uint8_t>(len)), data(k), rec(m), work(work) {
        std::mt19937 rng(k * 7 + m);
        for (auto& b : store)
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        // store holds data first, then recovery, then work: k = 10, m = 4, work = 4 puts them at 0
        // to 9, 10 to 13 and 14 to 17. The pointers stay valid because store is not resized
        // afterwards.
        for (uint32_t i = 0; i < k; ++i) data[i] = store[i].data();
        for (uint32_t r = 0; r < m; ++r) rec[r] = store[k + r].data();
        for (uint32_t w = 0; w < work; ++w) this->work[w] = store[k + m + w].data();
    }
    std::vector<std::vector<uint8_t>> store;
    std::vector<uint8_t*> data, rec, work;
};

// The worst loss: as many data blocks as there are recovery blocks, spread over the group.
std::vector<uint32_t> WorstLoss(uint32_t k, uint32_t m) {
    std::vector<uint32_t> lost;
    // k = 10, m = 4 loses blocks 0, 2, 5 and 7. With m = 0 the loop does not run, so there is no
    // division by zero.
    const uint32_t n = m < k ? m : k;
    for (uint32_t t = 0; t < n; ++t) lost.push_back(static_cast<uint32_t>(static_cast<uint64_t>(t) * k / n));
    return lost;
}

// Brings the initialisation count to zero first, so that FLTInit starts afresh with the forced
// kernel set, even after a benchmark that returned early. On success one initialisation is left
// for the caller to undo.
bool Setup(benchmark::State& state, uint32_t set, int32_t version) {
    while (tarn::g_initCount.load() > 0) FLTFree();
    if (!FLT::ForceKernelSetForTest(set) || FLTInit(version) != 0) {
        state.SkipWithError("kernel set unavailable");
        return false;
    }
    return true;
}

void Label(benchmark::State& state, uint32_t k, uint32_t m, uint64_t len, const char* who) {
    // Counts the k data blocks alone, for encoding and decoding alike, so rows with different m
    // compare by payload.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * k * static_cast<int64_t>(len));
    state.SetLabel(std::string(who) + " k=" + std::to_string(k) + " m=" + std::to_string(m) +
                   " len=" + std::to_string(len));
}

// Args: k, m, len, kernel set (0 reference, 4 SSSE3).
void BM_FltEncode(benchmark::State& state) {
    const uint32_t k = state.range(0), m = state.range(1), set = state.range(3);
    const uint64_t len = state.range(2);
    if (!Setup(state, set, 2)) return;
    const uint32_t w = FLTEncodeWorkCnt(k, m);
    // No separate recovery blocks: FLTEncode leaves them in the first m work blocks, from where
    // BM_FltDecode copies them.
    Group g(k, 0, w, len);
    FLT::VexmarInfo info{len, k, m, w, nullptr, nullptr};
    for (auto _ : state) {
        if (FLTEncode(g.data.data(), g.work.data(), info) != 0) state.SkipWithError("encode failed");
        benchmark::ClobberMemory();
    }
    Label(state, k, m, len, set ? "flt-ssse3" : "flt-ref");
    FLTFree();
}

void BM_FltDecode(benchmark::State& state) {
    const uint32_t k = state.range(0), m = state.range(1), set = state.range(3);
    const uint64_t len = state.range(2);
    if (!Setup(state, set, 2)) return;
    const uint32_t ew = FLTEncodeWorkCnt(k, m), dw = FLTDecodeWorkCnt(k, m);
    // The same work blocks serve the encode and the decode, so there must be enough for the larger
    // count.
    Group g(k, m, ew > dw ? ew : dw, len);
    FLT::VexmarInfo enc{len, k, m, ew, nullptr, nullptr};
    if (FLTEncode(g.data.data(), g.work.data(), enc) != 0) {
        state.SkipWithError("encode failed");
        return;
    }
    // Copied out because decoding writes to the work blocks.
    for (uint32_t r = 0; r < m; ++r) memcpy(g.rec[r], g.work[r], len);
    std::vector<uint8_t*> dp(g.data);
    // A null pointer marks a block as lost. dp is a copy, so g.data keeps the originals for the
    // final comparison.
    for (uint32_t i : WorstLoss(k, m)) dp[i] = nullptr;
    FLT::VexmarInfo info{len, k, m, dw, dp.data(), g.rec.data()};
    for (auto _ : state) {
        if (FLTDecode(g.work.data(), info) != 0) state.SkipWithError("decode failed");
        benchmark::ClobberMemory();
    }
    // A rebuilt block is expected at its own index among the work blocks. The check sits outside
    // the timed loop and so sees the last result.
    for (uint32_t i : WorstLoss(k, m))
        if (memcmp(g.work[i], g.data[i], len) != 0) state.SkipWithError("decode wrong");
    Label(state, k, m, len, set ? "flt-ssse3" : "flt-ref");
    FLTFree();
}

void BM_FltInit(benchmark::State& state) {
    const int32_t version = state.range(0);
    const uint32_t set = state.range(1);
    if (!Setup(state, set, version)) return;
    // Drops the initialisation made by Setup, so each timed pair goes from count zero to one and
    // back.
    FLTFree();
    for (auto _ : state) {
        FLTInit(version);
        FLTFree();
    }
    state.SetLabel(std::string(set ? "flt-ssse3" : "flt-ref") + " version " + std::to_string(version));
}

#ifdef KRX_HAVE_ISAL
// ISA-L's AVX-512 routines can return with the upper vector state dirty, which makes every
// later legacy-SSE instruction in the process slow. Clear it after each ISA-L run so the
// runs that follow measure their own code.
__attribute__((target("avx"))) void ClearUpperState() { __builtin_ia32_vzeroupper(); }

// Declared first in each ISA-L benchmark, so its destructor runs last, after the other locals are
// gone. It asks the processor first because vzeroupper faults without AVX.
struct AfterIsal {
    ~AfterIsal() {
        if (__builtin_cpu_supports("avx")) ClearUpperState();
    }
};

void BM_IsalEncode(benchmark::State& state) {
    AfterIsal clear;
    const int k = state.range(0), m = state.range(1), len = state.range(2);
    // The matrix has k + m rows of k bytes, the tables 32 bytes per coefficient of the last m
    // rows: 140 and 1,280 bytes for k = 10, m = 4.
    std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    // The first k rows are the identity, so the coding rows start at k * k.
    ec_init_tables(k, m, &a[k * k], tbls.data());
    Group g(k, m, 0, len);
    for (auto _ : state) {
        ec_encode_data(len, k, m, tbls.data(), g.data.data(), g.rec.data());
        benchmark::ClobberMemory();
    }
    Label(state, k, m, len, "isal");
}

// What a receiver does per group: invert the surviving rows, build the tables, decode.
void BM_IsalDecode(benchmark::State& state) {
    AfterIsal clear;
    const int k = state.range(0), m = state.range(1), len = state.range(2);
    std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    ec_init_tables(k, m, &a[k * k], tbls.data());
    Group g(k, m, m, len);
    ec_encode_data(len, k, m, tbls.data(), g.data.data(), g.rec.data());
    const std::vector<uint32_t> lost = WorstLoss(k, m);
    std::vector<bool> isLost(k, false);
    for (uint32_t i : lost) isLost[i] = true;
    std::vector<uint8_t> b(k * k), inv(k * k), dec(k * m), dtbls(32 * k * m);
    std::vector<uint8_t*> src(k), out(lost.size());
    for (size_t e = 0; e < lost.size(); ++e) out[e] = g.work[e];
    for (auto _ : state) {
        // Rows of the surviving blocks: data first, then the recovery rows in order.
        int row = 0, r = 0;
        for (int i = 0; i < k; ++i) {
            if (isLost[i]) continue;
            memcpy(&b[row * k], &a[i * k], k);
            src[row++] = g.data[i];
        }
        // There are at most m losses, so r stays within the recovery blocks. With k = 10, m = 4
        // six data rows are followed by recovery rows 0 to 3.
        for (; row < k; ++row, ++r) {
            memcpy(&b[row * k], &a[(k + r) * k], k);
            src[row] = g.rec[r];
        }
        // Inverting destroys b, which is why the rows are copied again in each pass.
        if (gf_invert_matrix(b.data(), inv.data(), k) != 0) state.SkipWithError("singular");
        // Row i of the inverse expresses data block i through the blocks in src, so the rows of
        // the lost blocks are enough.
        for (size_t e = 0; e < lost.size(); ++e) memcpy(&dec[e * k], &inv[lost[e] * k], k);
        ec_init_tables(k, static_cast<int>(lost.size()), dec.data(), dtbls.data());
        ec_encode_data(len, k, static_cast<int>(lost.size()), dtbls.data(), src.data(), out.data());
        benchmark::ClobberMemory();
    }
    for (size_t e = 0; e < lost.size(); ++e)
        if (memcmp(out[e], g.data[lost[e]], len) != 0) state.SkipWithError("decode wrong");
    Label(state, k, m, len, "isal");
}

void BM_IsalInitTables(benchmark::State& state) {
    AfterIsal clear;
    const int k = state.range(0), m = state.range(1);
    std::vector<uint8_t> a((k + m) * k), tbls(32 * k * m);
    gf_gen_cauchy1_matrix(a.data(), k + m, k);
    for (auto _ : state) {
        ec_init_tables(k, m, &a[k * k], tbls.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel("isal ec_init_tables k=" + std::to_string(k) + " m=" + std::to_string(m));
}
#endif

void FltJobs(benchmark::internal::Benchmark* b) {
    const std::pair<int, int> jobs[] = {{10, 4}, {32, 8}, {100, 20}, {128, 28}, {300, 60}, {1000, 200}};
    for (auto [k, m] : jobs)
        for (int len : {1200, 65536})
            for (int set : {0, 4}) b->Args({k, m, len, set});
}

void IsalJobs(benchmark::internal::Benchmark* b) {
    // ISA-L works on bytes, in a field of 256 elements, so k + m has to stay within 256: 128 + 28
    // = 156 fits, 300 + 60 would not.
    const std::pair<int, int> jobs[] = {{10, 4}, {32, 8}, {100, 20}, {128, 28}};
    for (auto [k, m] : jobs)
        for (int len : {1200, 65536}) b->Args({k, m, len});
}

BENCHMARK(BM_FltEncode)->Apply(FltJobs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FltDecode)->Apply(FltJobs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FltInit)->Args({1, 0})->Args({1, 4})->Args({2, 0})->Args({2, 4})->Unit(benchmark::kMicrosecond);
#ifdef KRX_HAVE_ISAL
BENCHMARK(BM_IsalEncode)->Apply(IsalJobs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsalDecode)->Apply(IsalJobs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsalInitTables)->Args({10, 4})->Args({32, 8})->Args({100, 20})->Args({128, 28})->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
