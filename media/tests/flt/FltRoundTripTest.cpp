// Encode then decode: every erasure pattern of small jobs, random patterns of large
// ones up to the size limit, in both kernel sets, which must give identical bytes.
#include <algorithm>
#include <cstring>

#include "FltTestUtil.h"

namespace {

using flttest::Blocks;
using FLT::VexmarInfo;

// Fills k data blocks with random bytes, encodes them into m recovery blocks, hides some of both
// behind null pointers and checks that decoding rebuilds the hidden data. A job fixes the code
// version, the counts and the block length, a pattern says which of the k + m positions are lost,
// and RoundTrip runs the two together in each kernel set. Patterns are exhaustive for small jobs
// and drawn from a seeded generator for large ones. The later tests check the transforms alone,
// the byte layout of 16-bit symbols and that decoding leaves its inputs unchanged. Kernel set and
// version are global state, so Reinit has to come before any coding.
struct Job {
    int32_t version;
    uint32_t k, m;
    uint64_t len;
};

// Lost flags over k + m positions (data first).
using Pattern = std::vector<bool>;

// Walks all masks over k + m bits, data in the low k bits, so the work doubles with each added
// position and k + m must stay small. For k = 2, m = 2 there are 16 masks: 5 have more than two
// losses, 4 touch no data block, and 7 are returned.
std::vector<Pattern> AllPatterns(uint32_t k, uint32_t m) {
    std::vector<Pattern> out;
    const uint32_t n = k + m;
    for (uint64_t mask = 0; mask < (1ULL << n); ++mask) {
        // More than m losses would leave fewer than k blocks, too few to determine the data.
        if (static_cast<uint32_t>(__builtin_popcountll(mask)) > m) continue;
        if ((mask & ((1ULL << k) - 1)) == 0) continue;  // no data lost: the codec is not asked
        Pattern p(n);
        for (uint32_t i = 0; i < n; ++i) p[i] = (mask >> i) & 1;
        out.push_back(p);
    }
    return out;
}

// Needs k and m above zero, since both are used as divisors. The caller's generator is advanced,
// so successive jobs get different patterns while a rerun repeats them.
std::vector<Pattern> RandomPatterns(uint32_t k, uint32_t m, int count, std::mt19937& rng) {
    std::vector<Pattern> out;
    const uint32_t n = k + m;
    for (int c = 0; c < count; ++c) {
        Pattern p(n, false);
        // The worst case (m data blocks lost), then lighter mixes of data and recovery losses.
        const uint32_t losses = c == 0 ? m : 1 + rng() % m;
        // At least one data block is lost, and no more than losses, so the unsigned subtraction
        // below cannot wrap. With k = 2, m = 255 the first pattern loses 2 data blocks and 253
        // recovery blocks.
        uint32_t dataLost = c == 0 ? std::min(m, k) : 1 + rng() % std::min(losses, k);
        uint32_t recLost = losses - dataLost;
        // A position drawn twice is not counted again. The loop ends because dataLost is at most
        // k.
        while (dataLost) {
            const uint32_t i = rng() % k;
            if (!p[i]) p[i] = true, --dataLost;
        }
        while (recLost) {
            const uint32_t r = k + rng() % m;
            if (!p[r]) p[r] = true, --recLost;
        }
        out.push_back(p);
    }
    return out;
}

// Runs every pattern in every kernel set; returns the recovery blocks of each set.
void RoundTrip(const Job& job, const std::vector<Pattern>& patterns) {
    // The data is filled once, before the loop over kernel sets, because the comparison at the end
    // needs every set to encode the same bytes.
    std::mt19937 rng(job.k * 131 + job.m);
    Blocks data(job.k, job.len);
    data.Fill(rng);
    std::vector<std::vector<std::vector<uint8_t>>> recBySet;
    for (uint32_t set : flttest::KernelSets()) {
        SCOPED_TRACE(testing::Message() << "set " << set << " v" << job.version << " k " << job.k << " m " << job.m
                                        << " len " << job.len);
        flttest::Reinit(set, job.version);
        int32_t rc;
        auto rec = flttest::Encode(data, job.k, job.m, job.len, &rc);
        ASSERT_EQ(rc, 0);
        const uint32_t w = FLTDecodeWorkCnt(job.k, job.m);
        // Not cleared between patterns: each decode after the first starts on what the previous
        // one left, so a result that relied on zeroed work blocks would show up here.
        Blocks work(w, job.len);
        for (size_t pi = 0; pi < patterns.size(); ++pi) {
            const Pattern& p = patterns[pi];
            std::vector<uint8_t*> dp(job.k), rp(job.m);
            // A null pointer is what marks a block as lost; the others point straight at the
            // originals.
            for (uint32_t i = 0; i < job.k; ++i) dp[i] = p[i] ? nullptr : data.ptrs[i];
            for (uint32_t r = 0; r < job.m; ++r) rp[r] = p[job.k + r] ? nullptr : rec[r].data();
            VexmarInfo info{job.len, job.k, job.m, w, dp.data(), rp.data()};
            ASSERT_EQ(FLTDecode(work.ptrs.data(), info), 0) << "pattern " << pi;
            // Rebuilt block i is expected at work position i. Positions of data blocks that were
            // not lost are not compared.
            for (uint32_t i = 0; i < job.k; ++i)
                if (p[i]) {
                    ASSERT_EQ(work.store[i], data.store[i]) << "pattern " << pi << " block " << i;
                }
        }
        // Moved only after the last pattern, as rp points into these buffers during decoding.
        recBySet.push_back(std::move(rec));
    }
    for (size_t s = 1; s < recBySet.size(); ++s) EXPECT_EQ(recBySet[s], recBySet[0]) << "kernel sets differ";
}

TEST(FltRoundTrip, EveryPatternOfSmallJobs) {
    // The largest shape, k = 13 with m = 2, walks 32768 masks and keeps 117 of them.
    const Job jobs[] = {
        {1, 2, 2, 16},  {2, 2, 2, 16},  {1, 3, 2, 21},  {2, 3, 2, 21},  {1, 2, 3, 4},   {2, 2, 3, 4},
        {1, 4, 4, 64},  {2, 4, 4, 65},  {1, 5, 3, 100}, {2, 5, 3, 100}, {1, 3, 5, 17},  {2, 3, 5, 17},
        {1, 8, 4, 33},  {2, 8, 4, 33},  {1, 4, 8, 80},  {2, 4, 8, 80},  {1, 10, 3, 50}, {2, 10, 3, 50},
        {1, 13, 2, 40}, {2, 13, 2, 40},  // HH: D = 2, N = 16
        {2, 6, 6, 130}, {1, 9, 5, 31},
    };
    for (const Job& j : jobs) RoundTrip(j, AllPatterns(j.k, j.m));
}

TEST(FltRoundTrip, RandomPatternsOfLargeGf8Jobs) {
    std::mt19937 rng(11);
    const Job jobs[] = {
        {1, 100, 20, 1200}, {2, 100, 20, 1200},  // HH
        {1, 32, 8, 1200},   {2, 32, 8, 1200},    // HH
        {1, 128, 28, 200},  {2, 128, 28, 200},   {1, 128, 128, 64}, {2, 128, 128, 64},
        {1, 20, 200, 96},   {2, 20, 200, 96},    {2, 3, 253, 10},   {1, 240, 6, 33},
    };
    for (const Job& j : jobs) RoundTrip(j, RandomPatterns(j.k, j.m, 12, rng));
}

// Each k + m here is above 256, more positions than one byte can number, and each length is even
// because a symbol takes two bytes.
TEST(FltRoundTrip, RandomPatternsOfGf16Jobs) {
    std::mt19937 rng(12);
    const Job jobs[] = {
        {2, 129, 128, 66}, {2, 257, 2, 130},  {2, 300, 60, 200}, {2, 2, 255, 64},
        {2, 200, 300, 62}, {2, 1000, 200, 128}, {2, 4000, 96, 4},
    };
    for (const Job& j : jobs) RoundTrip(j, RandomPatterns(j.k, j.m, 8, rng));
}

TEST(FltRoundTrip, JobsAtTheSizeLimit) {
    std::mt19937 rng(13);
    // Each has N = 65536, the largest work size.
    const Job jobs[] = {{2, 60000, 4, 2}, {2, 32768, 32768, 2}, {2, 2, 65534, 2}, {2, 40000, 16000, 2}};
    for (const Job& j : jobs) RoundTrip(j, RandomPatterns(j.k, j.m, 2, rng));
}

TEST(FltRoundTrip, ForwardTransformUndoesInverse) {
    for (int32_t version : {1, 2}) {
        for (uint32_t set : flttest::KernelSets()) {
            flttest::Reinit(set, version);
            std::mt19937 rng(version * 10 + set);
            for (uint32_t n = 2; n <= 256; n *= 2) {
                // Stepping by n tries each aligned window of the 256 positions: n = 64 gives
                // offsets 0, 64, 128 and 192, n = 256 only 0.
                for (uint32_t offset = 0; offset < 256; offset += n) {
                    SCOPED_TRACE(testing::Message() << "v" << version << " set " << set << " n " << n << " offset " << offset);
                    Blocks b(n, 24);
                    b.Fill(rng);
                    const auto orig = b.store;
                    FLT::GF8::Iflt(24, b.ptrs.data(), n, n, offset);
                    FLT::GF8::DitFlt(24, b.ptrs.data(), n, n, offset);
                    ASSERT_EQ(b.store, orig);
                }
            }
            if (version == 2) {
                for (uint32_t n : {2u, 8u, 64u, 512u}) {
                    // The last offset is the highest window that still ends within 65536
                    // positions, for example 65024 for n = 512.
                    for (uint32_t offset : {0u, n, 4096u, 65536u - n}) {
                        SCOPED_TRACE(testing::Message() << "gf16 set " << set << " n " << n << " offset " << offset);
                        Blocks b(n, 66);
                        b.Fill(rng);
                        const auto orig = b.store;
                        FLT::GF16::Iflt(66, b.ptrs.data(), n, n, offset);
                        FLT::GF16::DitFlt(66, b.ptrs.data(), n, n, offset);
                        ASSERT_EQ(b.store, orig);
                    }
                }
            }
        }
    }
}

TEST(FltRoundTrip, SplitLayoutCodesSymbolsIndependently) {
    // 66-byte blocks: 32 symbols in split form plus one (lo, hi) pair. Coding them gives the
    // same symbols as coding each symbol alone in 2-byte blocks.
    for (uint32_t set : flttest::KernelSets()) {
        SCOPED_TRACE(set);
        flttest::Reinit(set, 2);
        const uint32_t k = 257, m = 3;
        std::mt19937 rng(21);
        Blocks wide(k, 66);
        wide.Fill(rng);
        int32_t rc;
        auto recWide = flttest::Encode(wide, k, m, 66, &rc);
        ASSERT_EQ(rc, 0);
        for (uint32_t t = 0; t < 33; ++t) {
            // Symbol t has its low byte at t and its high byte 32 further on, so symbol 5 is bytes
            // 5 and 37. Symbol 32 is the trailing pair, bytes 64 and 65.
            const uint32_t lo = t < 32 ? t : 64, hi = t < 32 ? 32 + t : 65;
            Blocks one(k, 2);
            for (uint32_t i = 0; i < k; ++i) {
                one.store[i][0] = wide.store[i][lo];
                one.store[i][1] = wide.store[i][hi];
            }
            auto rec = flttest::Encode(one, k, m, 2, &rc);
            ASSERT_EQ(rc, 0);
            for (uint32_t r = 0; r < m; ++r) {
                EXPECT_EQ(rec[r][0], recWide[r][lo]) << t;
                EXPECT_EQ(rec[r][1], recWide[r][hi]) << t;
            }
        }
    }
}

TEST(FltRoundTrip, DecodeLeavesItsInputsAlone) {
    flttest::Reinit(flttest::KernelSets().back(), 2);
    for (auto [k, m] : {std::pair<uint32_t, uint32_t>{100, 20}, {10, 4}, {4, 10}, {300, 60}}) {
        std::mt19937 rng(k);
        Blocks data(k, 70);
        data.Fill(rng);
        int32_t rc;
        auto rec = flttest::Encode(data, k, m, 70, &rc);
        ASSERT_EQ(rc, 0);
        const auto dataBefore = data.store;
        const auto recBefore = rec;
        std::vector<uint8_t*> dp(data.ptrs), rp(m);
        for (uint32_t r = 0; r < m; ++r) rp[r] = rec[r].data();
        // 7 shares no factor with any k used here, so the indexes are distinct. For k = 10, m = 4
        // blocks 0, 7, 4 and 1 are lost; for k = 4, m = 10 all the data is.
        for (uint32_t i = 0; i < std::min(k, m); ++i) dp[(i * 7) % k] = nullptr;
        const uint32_t w = FLTDecodeWorkCnt(k, m);
        Blocks work(w, 70);
        VexmarInfo info{70, k, m, w, dp.data(), rp.data()};
        ASSERT_EQ(FLTDecode(work.ptrs.data(), info), 0);
        // The decoder gets non-const pointers to these blocks, so the compiler would not catch a
        // write to them.
        EXPECT_EQ(data.store, dataBefore);
        EXPECT_EQ(rec, recBefore);
    }
}

}  // namespace
