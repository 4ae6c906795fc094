// The exported functions: lifecycle, work counts, result codes, check values, shortcuts.
#include <cstring>

#include "FltTestUtil.h"

namespace {

using flttest::Blocks;
using FLT::VexmarInfo;

// Three blocks of four bytes for Gf8CheckValues. The k = 2 cases encode the first two rows and the
// k = 3 cases all three.
const uint8_t kData[3][4] = {{0x01, 0x02, 0x03, 0x04}, {0x10, 0x20, 0x30, 0x40}, {0xAA, 0x55, 0x00, 0xFF}};
// Longer than the bounds-checked functions accept: copies fail before touching memory.
const uint64_t kHugeLen = 0x80000000ULL;

// Tests here may leave the codec initialised, either because they end after a Reinit or because an
// ASSERT returned early. The fixture therefore owns the final clean-up of the process-wide
// reference count.
class FltApi : public ::testing::Test {
protected:
    // Releases until the count is zero, so the next test starts without tables and may pick its
    // own version or kernel set.
    void TearDown() override {
        while (tarn::g_initCount.load() > 0) FLTFree();
    }
};

TEST_F(FltApi, ReferenceCountAndVersions) {
    EXPECT_EQ(FLTInit(1), 0);
    EXPECT_EQ(FLTInit(1), 0);
    EXPECT_EQ(tarn::g_initCount.load(), 2);
    // Version 1 is still held twice, so asking for version 2 gets -5, and the count must stay at
    // 2.
    EXPECT_EQ(FLTInit(2), -5);
    EXPECT_EQ(tarn::g_initCount.load(), 2);
    EXPECT_EQ(FLTFree(), 0);
    // One of the two references is gone, so the tables must still be there. The second release is
    // the one that frees them and nulls the pointers.
    EXPECT_NE(FLT::GF8::g_mulLut8, nullptr);
    EXPECT_EQ(FLTFree(), 0);
    EXPECT_EQ(FLT::GF8::g_mulLut8, nullptr);
    EXPECT_EQ(FLT::GF8::g_mulLut128Arr, nullptr);
    // A new first reference rebuilds the tables for its own version.
    EXPECT_EQ(FLTInit(2), 0);
    EXPECT_EQ(FLT::GF8::g_gf8ExpLut[2], 0x31);
    EXPECT_EQ(FLT::GF8::Gf8Mul(0x02, 0x80), 0xD1);
    EXPECT_EQ(FLTFree(), 0);
    // An unmatched release reports failure and releases nothing twice.
    EXPECT_EQ(FLTFree(), -4);
    // The count stops at zero instead of going negative, which would leave later references off by
    // one.
    EXPECT_EQ(tarn::g_initCount.load(), 0);
    // Unknown versions are refused without taking a reference.
    EXPECT_EQ(FLTInit(3), -4);
    EXPECT_EQ(FLTInit(0), -4);
    EXPECT_EQ(tarn::g_initCount.load(), 0);
}

// A failed FLTInit must leave nothing behind: no reference, and neither table pointer set, even
// when the first table was already allocated before the second failed.
TEST_F(FltApi, FailedSetUpTakesItsReferenceBack) {
    for (uint32_t set : flttest::KernelSets()) {
        // The SSSE3 set allocates two tables; fail each in turn.
        for (int nth = 1; nth <= (set ? 2 : 1); ++nth) {
            SCOPED_TRACE(testing::Message() << "set " << set << " allocation " << nth);
            ASSERT_TRUE(FLT::ForceKernelSetForTest(set));
            FLT::FailTableAllocForTest(nth);
            EXPECT_EQ(FLTInit(2), -4);
            EXPECT_EQ(tarn::g_initCount.load(), 0);
            EXPECT_EQ(FLT::GF8::g_mulLut8, nullptr);
            EXPECT_EQ(FLT::GF8::g_mulLut128Arr, nullptr);
            // The forced failure hits one allocation, so a plain retry must succeed. The release
            // below it brings the count back to zero, which ForceKernelSetForTest needs on the
            // next pass.
            EXPECT_EQ(FLTInit(2), 0);
            EXPECT_EQ(tarn::g_initCount.load(), 1);
            EXPECT_EQ(FLTFree(), 0);
        }
    }
}

// The rows fit this rule: encoding needs twice m rounded up to a power of two, and decoding needs
// the smaller count rounded up, plus the other count, rounded up again. For (100, 20) that is 2 *
// 32 = 64, and 32 + 100 = 132 becomes 256. With k = 1 or m = 1 the counts are simply m and k + m.
TEST_F(FltApi, WorkCounts) {
    struct Row {
        uint32_t k, m, enc, dec;
    };
    const Row rows[] = {{2, 2, 4, 4},       {4, 2, 4, 8},        {2, 4, 8, 8},       {3, 5, 16, 16},
                        {10, 3, 8, 16},     {100, 20, 64, 256},  {128, 128, 256, 256}, {129, 128, 256, 512},
                        {300, 60, 128, 512}, {1, 5, 5, 6},       {5, 1, 1, 6}};
    for (const Row& r : rows) {
        EXPECT_EQ(FLTEncodeWorkCnt(r.k, r.m), r.enc) << r.k << "," << r.m;
        EXPECT_EQ(FLTDecodeWorkCnt(r.k, r.m), r.dec) << r.k << "," << r.m;
    }
}

TEST_F(FltApi, EncodeArgumentChecks) {
    Blocks data(4, 8), work(8, 8);
    // The fields are length, k, m, work count, data and recovery. The last two stay null because
    // FLTEncode takes its block arrays as arguments.
    const VexmarInfo ok{8, 4, 2, 4, nullptr, nullptr};
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), ok), -3);  // not initialised
    ASSERT_EQ(FLTInit(2), 0);
    EXPECT_EQ(FLTEncode(data.ptrs.data(), nullptr, ok), -3);
    EXPECT_EQ(FLTEncode(nullptr, work.ptrs.data(), ok), -3);
    VexmarInfo v = ok;
    v.len = 0;
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -3);
    v = ok;
    // For k = 4, m = 2 encoding needs exactly 4 work blocks and decoding 8, so a caller that mixes
    // up the two count functions is refused.
    v.work = 8;  // the decode count
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -1);
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), ok), 0);
    v = ok;
    v.k = 0;
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -1);
    v = ok;
    v.m = 0;
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -1);
    v = ok;
    // With a single data block, m = 0 succeeds with nothing to produce, whereas the same m with k
    // = 4 was refused above.
    v.k = 1;
    v.m = 0;
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), 0);
    // N beyond 65536.
    std::vector<uint8_t*> many(40000, data.ptrs[0]);
    // 40000 + 30000 blocks exceed the field. The work array has just 8 entries, so the refusal has
    // to come before any work block is used.
    v = {8, 40000, 30000, FLTEncodeWorkCnt(40000, 30000), nullptr, nullptr};
    EXPECT_EQ(FLTEncode(many.data(), work.ptrs.data(), v), -1);
    // Failed bounds-checked copies: -6 on the shortcuts, -7 in the transforms.
    v = {kHugeLen, 1, 3, 3, nullptr, nullptr};
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -6);
    v = {kHugeLen, 4, 1, 1, nullptr, nullptr};
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -6);
    // From here neither k nor m is 1, so the transforms run. This case has k above m and the next
    // one k below m, which covers both layouts.
    v = {kHugeLen, 4, 2, 4, nullptr, nullptr};
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -7);
    v = {kHugeLen, 2, 4, 8, nullptr, nullptr};
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), v), -7);
    FLTFree();
    EXPECT_EQ(FLTEncode(data.ptrs.data(), work.ptrs.data(), ok), -3);  // after the last release
}

TEST_F(FltApi, DecodeArgumentChecks) {
    Blocks data(4, 8), rec(2, 8), work(8, 8);
    VexmarInfo ok{8, 4, 2, 8, data.ptrs.data(), rec.ptrs.data()};
    EXPECT_EQ(FLTDecode(work.ptrs.data(), ok), -3);
    ASSERT_EQ(FLTInit(2), 0);
    VexmarInfo v = ok;
    v.data = nullptr;
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -3);
    v = ok;
    v.recovery = nullptr;
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -3);
    EXPECT_EQ(FLTDecode(nullptr, ok), -3);
    v = ok;
    // 4 is the encode count for this k and m, and decoding needs 8.
    v.work = 4;
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -1);
    v = ok;
    v.m = 0;
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -1);
    v = ok;
    v.k = 0;
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -1);

    // Three lost data blocks, two recovery blocks: -2 and nothing written.
    std::vector<uint8_t*> d5{nullptr, nullptr, nullptr, data.ptrs[3], data.ptrs[0]};
    Blocks w5(16, 8);
    // A known fill makes any stray write visible. Two data and two recovery blocks are present,
    // four in all, which cannot determine five data blocks.
    for (auto& b : w5.store) std::fill(b.begin(), b.end(), 0x5A);
    const auto before = w5.store;
    v = {8, 5, 2, FLTDecodeWorkCnt(5, 2), d5.data(), rec.ptrs.data()};
    EXPECT_EQ(FLTDecode(w5.ptrs.data(), v), -2);
    EXPECT_EQ(w5.store, before);

    std::vector<uint8_t*> many(40000, data.ptrs[0]), manyRec(30000, data.ptrs[0]);
    v = {8, 40000, 30000, FLTDecodeWorkCnt(40000, 30000), many.data(), manyRec.data()};
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -1);

    // The k = 2 case below is described by the first two entries and the k = 4 case by all four.
    // Block 0 is missing in both, so there is something to rebuild and the failing copy is
    // reached.
    std::vector<uint8_t*> lost0{nullptr, data.ptrs[1], data.ptrs[2], data.ptrs[3]};
    // L layout: the first position is the lost block 0, filled (and failing) before any multiply.
    Blocks rec4(4, 8);
    v = {kHugeLen, 2, 4, 8, lost0.data(), rec4.ptrs.data()};
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -7);
    std::vector<uint8_t*> one{nullptr};
    v = {kHugeLen, 1, 2, 3, one.data(), rec.ptrs.data()};
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -6);
    std::vector<uint8_t*> rec1{rec.ptrs[0]};
    // The work count is k + m = 5, as for any case with a single recovery block, so the call gets
    // past the count check and fails in the copy.
    v = {kHugeLen, 4, 1, 5, lost0.data(), rec1.data()};
    EXPECT_EQ(FLTDecode(work.ptrs.data(), v), -6);
    FLTFree();
    EXPECT_EQ(FLTDecode(work.ptrs.data(), ok), -3);
}

// For k = 2 the data bytes are the values of a line at x = 0 and 1, and the recovery bytes are its
// values at x = 2, 3 and 4. In version 1 the first bytes 0x01 and 0x10 give 0x01 + 0x11x, which at
// x = 2 is 0x01 ^ 0x22 = 0x23, the first expected value.
TEST_F(FltApi, Gf8CheckValues) {
    struct Case {
        int32_t version;
        uint8_t l[3][4];  // k = 2, m = 3
        uint8_t h[2][4];  // k = 3, m = 2
    };
    const Case cases[] = {
        {1, {{0x23, 0x31, 0x12, 0x8C}, {0x32, 0x13, 0x21, 0xC8}, {0x45, 0x8A, 0xCF, 0x62}},
         {{0xBA, 0x46, 0x12, 0x62}, {0x01, 0x31, 0x21, 0xD9}}},
        {2, {{0x29, 0x35, 0x1C, 0xA6}, {0x38, 0x17, 0x2F, 0xE2}, {0x4D, 0xA4, 0xE9, 0x63}},
         {{0x17, 0x4B, 0x1C, 0xE6}, {0xAC, 0x3C, 0x2F, 0x5D}}},
    };
    for (const Case& c : cases) {
        for (uint32_t set : flttest::KernelSets()) {
            SCOPED_TRACE(testing::Message() << "version " << c.version << " set " << set);
            flttest::Reinit(set, c.version);
            Blocks data(3, 4);
            for (int i = 0; i < 3; ++i) memcpy(data.ptrs[i], kData[i], 4);
            int32_t rc;
            auto l = flttest::Encode(data, 2, 3, 4, &rc);
            ASSERT_EQ(rc, 0);
            for (int r = 0; r < 3; ++r) EXPECT_EQ(0, memcmp(l[r].data(), c.l[r], 4)) << r;
            auto h = flttest::Encode(data, 3, 2, 4, &rc);
            ASSERT_EQ(rc, 0);
            for (int r = 0; r < 2; ++r) EXPECT_EQ(0, memcmp(h[r].data(), c.h[r], 4)) << r;
            // The polynomial x + 1.
            Blocks one(2, 1);
            one.store[0][0] = 0x01;
            one.store[1][0] = 0x00;
            auto p = flttest::Encode(one, 2, 3, 1, &rc);
            ASSERT_EQ(rc, 0);
            // The data 1 and 0 are x + 1 at positions 0 and 1, so positions 2, 3 and 4 hold 2 ^ 1,
            // 3 ^ 1 and 4 ^ 1. Multiplying by 1 is the same in both versions, so these values do
            // not depend on the version.
            EXPECT_EQ(p[0][0], 0x03);
            EXPECT_EQ(p[1][0], 0x02);
            EXPECT_EQ(p[2][0], 0x05);
        }
    }
}

TEST_F(FltApi, Gf16CheckValues) {
    for (uint32_t set : flttest::KernelSets()) {
        SCOPED_TRACE(set);
        flttest::Reinit(set, 2);
        int32_t rc;
        Blocks h(257, 2);
        // Each block holds its own index as one symbol, low byte first, so block 256 is {0x00,
        // 0x01}.
        for (uint32_t i = 0; i < 257; ++i) {
            h.store[i][0] = i & 0xFF;
            h.store[i][1] = i >> 8;
        }
        auto hr = flttest::Encode(h, 257, 2, 2, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(hr[0], (std::vector<uint8_t>{0x80, 0x03}));
        EXPECT_EQ(hr[1], (std::vector<uint8_t>{0x80, 0x02}));

        Blocks l(2, 2);
        l.store[0] = {0x01, 0x00};
        l.store[1] = {0x00, 0x01};
        // 255 recovery blocks push the last position to 256, beyond the byte field. The first
        // three results are the line through 0x0001 and 0x0100 at x = 2, 3 and 4: at 2 the low
        // byte is 1 ^ 2 = 3 and the high byte 2.
        auto lr = flttest::Encode(l, 2, 255, 2, &rc);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(lr.size(), 255u);
        EXPECT_EQ(lr[0], (std::vector<uint8_t>{0x03, 0x02}));
        EXPECT_EQ(lr[1], (std::vector<uint8_t>{0x02, 0x03}));
        EXPECT_EQ(lr[2], (std::vector<uint8_t>{0x05, 0x04}));
        // Position 256 is the symbol 0x0100, whose square is 0x0180. So 0x0101 * 0x0100 = 0x0080,
        // and adding the constant 0x0001 gives 0x0081.
        EXPECT_EQ(lr[254], (std::vector<uint8_t>{0x81, 0x00}));
    }
}

TEST_F(FltApi, FieldChoiceAndVersionOneLimit) {
    ASSERT_EQ(FLTInit(1), 0);
    std::mt19937 rng(1);
    Blocks d128(128, 16), d129(129, 16);
    d128.Fill(rng);
    d129.Fill(rng);
    int32_t rc;
    flttest::Encode(d128, 128, 128, 16, &rc);
    EXPECT_EQ(rc, 0);  // N = 256: the byte field, available in version 1
    flttest::Encode(d129, 129, 128, 16, &rc);
    EXPECT_EQ(rc, -1);  // N = 512 needs GF(2^16), which version 1 does not build
    // Version 1 must be released first, or FLTInit(2) would return -5.
    FLTFree();
    ASSERT_EQ(FLTInit(2), 0);
    flttest::Encode(d129, 129, 128, 16, &rc);
    EXPECT_EQ(rc, 0);
    // GF(2^16) symbols are two bytes: an odd length would leave its last byte unprotected.
    flttest::Encode(d129, 129, 128, 15, &rc);
    EXPECT_EQ(rc, -1);
    std::vector<uint8_t*> dp(d129.ptrs), rp(128, d129.ptrs[0]);
    dp[3] = nullptr;
    Blocks work(512, 16);
    // 512 is the correct decode count and one data block is missing, so the odd length 15 is what
    // gets the call refused.
    VexmarInfo info{15, 129, 128, 512, dp.data(), rp.data()};
    EXPECT_EQ(FLTDecode(work.ptrs.data(), info), -1);
    flttest::Encode(d128, 128, 128, 15, &rc);
    EXPECT_EQ(rc, 0);  // bytes are symbols in GF(2^8)
}

TEST_F(FltApi, ShortcutsForOneDataOrOneRecoveryBlock) {
    for (uint32_t set : flttest::KernelSets()) {
        SCOPED_TRACE(set);
        flttest::Reinit(set, 2);
        std::mt19937 rng(set + 1);
        // 37 bytes are two 16-byte vectors and a tail of 5, so the vector and the leftover paths
        // both matter.
        Blocks d(7, 37);
        d.Fill(rng);
        int32_t rc;
        auto copies = flttest::Encode(d, 1, 3, 37, &rc);
        ASSERT_EQ(rc, 0);
        for (auto& c : copies) EXPECT_EQ(c, d.store[0]);
        for (uint32_t k : {2u, 5u, 6u, 7u}) {
            auto x = flttest::Encode(d, k, 1, 37, &rc);
            ASSERT_EQ(rc, 0);
            std::vector<uint8_t> want(37, 0);
            for (uint32_t i = 0; i < k; ++i)
                for (int t = 0; t < 37; ++t) want[t] ^= d.store[i][t];
            EXPECT_EQ(x[0], want) << k;
            // Lose each data block in turn and rebuild it from the XOR.
            for (uint32_t lost = 0; lost < k; ++lost) {
                // A null entry marks the lost block. The copy of the pointer list keeps the
                // original blocks available for the comparison.
                std::vector<uint8_t*> dp(d.ptrs.begin(), d.ptrs.begin() + k);
                dp[lost] = nullptr;
                std::vector<uint8_t*> rp{x[0].data()};
                Blocks work(k + 1, 37);
                VexmarInfo info{37, k, 1, k + 1, dp.data(), rp.data()};
                ASSERT_EQ(FLTDecode(work.ptrs.data(), info), 0);
                // The rebuilt block appears in the work slot with the same index as the lost data
                // block.
                EXPECT_EQ(work.store[lost], d.store[lost]);
            }
        }
        // k = 1: only the last recovery block present.
        std::vector<uint8_t*> dp{nullptr};
        // The first two copies are missing, so the decoder has to search on to the third instead
        // of assuming that block 0 is there.
        std::vector<uint8_t*> rp{nullptr, nullptr, copies[2].data()};
        Blocks work(4, 37);
        VexmarInfo info{37, 1, 3, 4, dp.data(), rp.data()};
        ASSERT_EQ(FLTDecode(work.ptrs.data(), info), 0);
        EXPECT_EQ(work.store[0], d.store[0]);
        // Nothing lost and nothing to copy from: success without touching the work blocks.
        std::vector<uint8_t*> present{d.ptrs[0]};
        std::vector<uint8_t*> none{nullptr, nullptr, nullptr};
        Blocks w2(4, 37);
        const auto w2Before = w2.store;
        info = {37, 1, 3, 4, present.data(), none.data()};
        EXPECT_EQ(FLTDecode(w2.ptrs.data(), info), 0);
        EXPECT_EQ(w2.store, w2Before);
        // The same for m = 1: all five data blocks are present and the XOR block is missing, which
        // must still count as success.
        std::vector<uint8_t*> all(d.ptrs.begin(), d.ptrs.begin() + 5), noRec{nullptr};
        Blocks w3(6, 37);
        info = {37, 5, 1, 6, all.data(), noRec.data()};
        EXPECT_EQ(FLTDecode(w3.ptrs.data(), info), 0);
    }
}

}  // namespace
