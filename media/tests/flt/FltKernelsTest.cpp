// Vector kernels: what each computes, and SSSE3 against the reference byte for byte.
#include <cstring>
#include <functional>

#include "FltTestUtil.h"

using namespace FLT;

namespace {

// Bit value 4 stands for SSSE3 and is also the number of the kernel set that the fixtures pass to
// Reinit.
bool HaveSse() { return (DETECT_HOST_SIMD_EXT() & 4) != 0; }

// Blocks that start at an odd address inside a larger buffer.
struct OddBlocks {
    // Each buffer has one byte before the block and 16 after it. The whole buffer is filled and
    // later compared, so a kernel that writes outside its len bytes is caught as well.
    OddBlocks(int count, uint64_t len, std::mt19937& rng) : buf(count, std::vector<uint8_t>(len + 17)) {
        for (auto& b : buf)
            for (auto& x : b) x = static_cast<uint8_t>(rng());
        // The pointers refer to the heap storage of buf, so the buffers must not be resized while
        // p is in use.
        for (auto& b : buf) p.push_back(b.data() + 1);
    }
    std::vector<std::vector<uint8_t>> buf;
    std::vector<uint8_t*> p;
};

using Runner = std::function<void(uint8_t** b, uint64_t len, uint32_t seed)>;

// Runs the two variants on identical random blocks and compares the listed blocks.
void Compare(const char* name, int count, const std::vector<uint64_t>& lens, const Runner& ref, const Runner& sse,
             std::vector<int> compared = {}) {
    // An empty list means that all blocks are compared, including inputs and blocks skipped by a
    // stride, which the kernels must leave alike.
    if (compared.empty())
        for (int i = 0; i < count; ++i) compared.push_back(i);
    for (uint64_t len : lens) {
        for (uint32_t seed = 0; seed < 12; ++seed) {
            // Two generators with one seed give both variants the same bytes; seed 2 with length
            // 64 uses 2 * 977 + 64 = 2018 for both. The seed also goes to the runner, which
            // derives its multiplier from it.
            std::mt19937 r1(seed * 977 + static_cast<uint32_t>(len)), r2(seed * 977 + static_cast<uint32_t>(len));
            OddBlocks a(count, len, r1), b(count, len, r2);
            ref(a.p.data(), len, seed);
            sse(b.p.data(), len, seed);
            for (int i : compared) ASSERT_EQ(a.buf[i], b.buf[i]) << name << " len " << len << " seed " << seed << " block " << i;
        }
    }
}

// The first five seeds give the edge values, among them 0 and 1, and the other seven give spread
// values that wrap to a byte: seed 7 is 270, which becomes 14.
uint8_t Mult8(uint32_t seed) {
    static const uint8_t fixed[] = {0, 1, 2, 0x80, 0xFF};
    return seed < 5 ? fixed[seed] : static_cast<uint8_t>(seed * 37 + 11);
}
// As Mult8, for two-byte constants. 0x0100 has just its high byte set, which separates the
// handling of the two halves.
uint16_t Mult16(uint32_t seed) {
    static const uint16_t fixed[] = {0, 1, 0x0100, 0x8000, 0xFFFF};
    return seed < 5 ? fixed[seed] : static_cast<uint16_t>(seed * 4099 + 123);
}
GF8::DeltaMul Delta(uint32_t seed) {
    // Zero multipliers in every position in turn.
    GF8::DeltaMul d{static_cast<uint8_t>(seed * 29 + 3), static_cast<uint8_t>(seed * 53 + 7),
                    static_cast<uint8_t>(seed * 71 + 5)};
    // Seed 1 gives {0, 60, 76}, seeds 2 and 3 clear d1 and d2, and seed 4 keeps all three. Seed 0
    // clears everything, so the branches for zero multipliers are exercised alone and together.
    if (seed % 4 == 1) d.d0 = 0;
    if (seed % 4 == 2) d.d1 = 0;
    if (seed % 4 == 3) d.d2 = 0;
    if (seed == 0) d = {0, 0, 0};
    return d;
}
// The low byte carries a level and the bits above it a position w, whose lowest level + 1 bits are
// cleared. Seed 3 gives level 4 and 3 * 7919 = 0x5CCD, which is masked to 0x5CC0, so the result is
// 0x5CC004.
uint32_t Packed(uint32_t seed) {
    const uint32_t level = 1 + seed % 14;
    const uint32_t w = (seed * 7919u) & 0xFFFF & ~((2u << level) - 1);
    return (w << 8) | level;
}

// Lengths on both sides of 16 and 64 bytes reach the whole-vector loops and their tails; 0 must
// change nothing.
const std::vector<uint64_t> kLens8 = {0, 1, 15, 16, 17, 63, 64, 65, 100, 1200};
// The odd lengths 3, 63 and 65 leave half a symbol at the end, which both variants must treat
// alike.
const std::vector<uint64_t> kLens16 = {0, 2, 3, 62, 63, 64, 65, 66, 130, 1200};

// The parameter is the codec version, so the GF(2^8) checks run on the tables of both versions.
class FltKernels : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        // The skip returns before Reinit, so on a host without SSSE3 no vector kernel is run.
        if (!HaveSse()) GTEST_SKIP() << "no SSSE3";
        flttest::Reinit(4, GetParam());
    }
    void TearDown() override {
        while (tarn::g_initCount.load() > 0) FLTFree();
    }
};

// GF(2^16) exists only under version 2.
class FltKernels16 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveSse()) GTEST_SKIP() << "no SSSE3";
        flttest::Reinit(4, 2);
    }
};

TEST_P(FltKernels, Gf8VariantsAgree) {
    Compare("xor", 2, kLens8, [](uint8_t** b, uint64_t l, uint32_t) { FltVecXorDefault(b[0], b[1], l); },
            [](uint8_t** b, uint64_t l, uint32_t) { FltVecXorSse(b[0], b[1], l); });
    Compare("xor2", 3, kLens8, [](uint8_t** b, uint64_t l, uint32_t) { FltVecXor2Default(b[0], b[1], b[2], l); },
            [](uint8_t** b, uint64_t l, uint32_t) { FltVecXor2Sse(b[0], b[1], b[2], l); });
    Compare("vec4xor", 8, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t) { FltVec4XorDefault({b[0], b[1], b[2], b[3]}, {b[4], b[5], b[6], b[7]}, l); },
            [](uint8_t** b, uint64_t l, uint32_t) { FltVec4XorSse({b[0], b[1], b[2], b[3]}, {b[4], b[5], b[6], b[7]}, l); });
    Compare("mul", 2, kLens8, [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecMulDefault(b[0], b[1], Mult8(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecMulSse(b[0], b[1], Mult8(s), l); });
    // Source and destination are the same block here, so a kernel must read its input before it
    // overwrites it.
    Compare("mul in place", 1, kLens8, [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecMulDefault(b[0], b[0], Mult8(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecMulSse(b[0], b[0], Mult8(s), l); });
    Compare("dit2iflt", 2, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit2IfltDefault(b[0], b[1], Mult8(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit2IfltSse(b[0], b[1], Mult8(s), l); });
    Compare("dit2flt", 2, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit2FltDefault(b[0], b[1], Mult8(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit2FltSse(b[0], b[1], Mult8(s), l); });
    // Stride 2: the four blocks are b[0], b[2], b[4], b[6].
    Compare("dit4iflt", 8, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit4IfltDefault(l, b, 2, Delta(s)); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit4IfltSse(l, b, 2, Delta(s)); });
    // With stride 2 the odd-numbered blocks are not part of the butterfly. They are compared too,
    // so a kernel that ignored the stride in one variant would show up.
    Compare("dit4flt", 8, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit4FltDefault(l, b, 2, Delta(s)); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit4FltSse(l, b, 2, Delta(s)); });
    // Blocks 0 and 1 are the inputs and 2 and 3 receive the XORed result. The list limits the
    // comparison to the outputs, so the variants may leave different bytes in the inputs.
    Compare("dit2ifltxor", 4, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit2IfltXorDefault({b[0], b[1], b[2], b[3]}, Mult8(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDit2IfltXorSse({b[0], b[1], b[2], b[3]}, Mult8(s), l); },
            {2, 3});
    // The same for four points: b holds the four inputs and b + 4 the four outputs.
    Compare("ditiflt4xor", 8, kLens8,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDitIflt4XorDefault(l, b, b + 4, 1, Delta(s)); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF8::FltVecDitIflt4XorSse(l, b, b + 4, 1, Delta(s)); },
            {4, 5, 6, 7});
}

TEST_P(FltKernels, Gf8ButterfliesInvertAndNibbleTables) {
    std::mt19937 rng(3);
    for (uint64_t len : kLens8) {
        OddBlocks a(4, len, rng);
        const auto orig = a.buf;
        // The forward butterfly undoes the inverse one when both use the same multiplier, so the
        // buffers, including the bytes around the blocks, must return to their start. The 4-point
        // pair below adds a zero multiplier in the middle.
        GF8::FltVecDit2IfltSse(a.p[0], a.p[1], 0x57, len);
        GF8::FltVecDit2FltSse(a.p[0], a.p[1], 0x57, len);
        EXPECT_EQ(a.buf, orig);
        GF8::FltVecDit4IfltSse(len, a.p.data(), 1, {3, 0, 9});
        GF8::FltVecDit4FltSse(len, a.p.data(), 1, {3, 0, 9});
        EXPECT_EQ(a.buf, orig);
        // Multiply by 0 clears, by 1 copies.
        GF8::FltVecMul(a.p[0], a.p[1], 1, len);
        EXPECT_EQ(0, memcmp(a.p[0], a.p[1], len));
        GF8::FltVecMul(a.p[0], a.p[1], 0, len);
        EXPECT_EQ(std::vector<uint8_t>(len, 0), std::vector<uint8_t>(a.p[0], a.p[0] + len));
    }
    // The table holds 32 bytes per constant: 16 products with the low nibble, then 16 with the
    // high nibble. Constant 0 gives zeros, and constant 1 at offset 32 gives k and then k << 4.
    for (int k = 0; k < 32; ++k) EXPECT_EQ(GF8::g_mulLut128Arr[k], 0);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(GF8::g_mulLut128Arr[32 + k], k);
        EXPECT_EQ(GF8::g_mulLut128Arr[48 + k], k << 4);
    }
    // The 16-byte halves then all start on a 16-byte boundary, as aligned vector loads require.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GF8::g_mulLut128Arr) % 16, 0u);

    // XOR-fused 2-point over exactly 64 bytes leaves its inputs alone.
    OddBlocks b(4, 64, rng);
    const auto before = b.buf;
    // 64 bytes leave no tail after the whole vectors, and this is the length for which the inputs
    // are expected to survive.
    GF8::FltVecDit2IfltXorSse({b.p[0], b.p[1], b.p[2], b.p[3]}, 0x33, 64);
    EXPECT_EQ(b.buf[0], before[0]);
    EXPECT_EQ(b.buf[1], before[1]);
    EXPECT_NE(b.buf[2], before[2]);
}

TEST_F(FltKernels16, Gf16VariantsAgree) {
    Compare("mul16", 2, kLens16, [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecMulDefault(b[0], b[1], Mult16(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecMulSse(b[0], b[1], Mult16(s), l); });
    Compare("dit2iflt16", 2, kLens16,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit2IfltDefault(b[0], b[1], Mult16(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit2IfltSse(b[0], b[1], Mult16(s), l); });
    Compare("dit2flt16", 2, kLens16,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit2FltDefault(b[0], b[1], Mult16(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit2FltSse(b[0], b[1], Mult16(s), l); });
    Compare("dit4iflt16", 8, kLens16,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit4IfltDefault(l, b, 2, Packed(s)); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit4IfltSse(l, b, 2, Packed(s)); });
    Compare("dit4flt16", 8, kLens16,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit4FltDefault(l, b, 2, Packed(s)); },
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit4FltSse(l, b, 2, Packed(s)); });
    // Both runners use the SSSE3 kernel here. One takes just the constant, the other a table set
    // prepared by the caller, and the results must match.
    Compare("dit2iflt16 table set", 2, kLens16,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit2IfltSse(b[0], b[1], Mult16(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) {
                GF16::TabForMulti128 tab;
                GF16::MakeTabForMulti128(Mult16(s), &tab);
                GF16::FltVecDit2IfltSse_(b[0], b[1], Mult16(s), l, tab);
            });
    Compare("dit2flt16 table set", 2, kLens16,
            [](uint8_t** b, uint64_t l, uint32_t s) { GF16::FltVecDit2FltSse(b[0], b[1], Mult16(s), l); },
            [](uint8_t** b, uint64_t l, uint32_t s) {
                GF16::TabForMulti128 tab;
                GF16::MakeTabForMulti128(Mult16(s), &tab);
                GF16::FltVecDit2FltSse_(b[0], b[1], Mult16(s), l, tab);
            });
}

TEST_F(FltKernels16, Gf16SplitLayoutAndLambdaTables) {
    // The two halves of the table for 0x80. A product is one lookup in each half, XORed: 0x80 *
    // 0xA7 is lamLo[7] ^ lamHi[10] = 0x60 ^ 0x6E = 0x0E. Entry 2 of the low half, 0xD1, is the
    // product with 0x02.
    const uint8_t lamLo[16] = {0x00, 0x80, 0xD1, 0x51, 0x31, 0xB1, 0xE0, 0x60, 0xCD, 0x4D, 0x1C, 0x9C, 0xFC, 0x7C, 0x2D, 0xAD};
    const uint8_t lamHi[16] = {0x00, 0x7E, 0xAE, 0xD0, 0x47, 0x39, 0xE9, 0x97, 0xC0, 0xBE, 0x6E, 0x10, 0x87, 0xF9, 0x29, 0x57};
    EXPECT_EQ(0, memcmp(GF8::g_mulLut128Arr + 32 * 0x80, lamLo, 16));
    EXPECT_EQ(0, memcmp(GF8::g_mulLut128Arr + 32 * 0x80 + 16, lamHi, 16));

    for (uint32_t set : flttest::KernelSets()) {
        SCOPED_TRACE(set);
        // The loop picks the function directly and does not switch the active set, so both kernels
        // work on the tables that SetUp built.
        auto mul = set ? GF16::FltVecMulSse : GF16::FltVecMulDefault;
        uint8_t two[2] = {0x00, 0x01};
        mul(two, two, ToTower16(0x0100), 2);
        // A short block keeps the two bytes of a symbol together, low byte first. Here 0x0100 is
        // squared and gives 0x0180.
        EXPECT_EQ(two[0], 0x80);
        EXPECT_EQ(two[1], 0x01);
        std::vector<uint8_t> b(64, 0);
        // In a full 64-byte block the low bytes fill the first 32 bytes and the high bytes the
        // last 32. Byte 32 is thus the high byte of symbol 0, and the product 0x0180 puts 0x80 at
        // byte 0 and 0x01 at byte 32.
        b[32] = 0x01;
        mul(b.data(), b.data(), ToTower16(0x0100), 64);
        std::vector<uint8_t> want(64, 0);
        want[0] = 0x80;
        want[32] = 0x01;
        EXPECT_EQ(b, want);
        // Constant 1 leaves any block unchanged; an odd trailing byte is never multiplied.
        std::mt19937 rng(5);
        for (uint64_t len : {3u, 65u, 130u}) {
            std::vector<uint8_t> x(len), y(len, 0xEE);
            for (auto& v : x) v = static_cast<uint8_t>(rng());
            const auto orig = x;
            mul(x.data(), x.data(), 1, len);
            EXPECT_EQ(x, orig);
            mul(y.data(), x.data(), ToTower16(0x1234), len);
            if (len % 2) {
                // The marker written before the call must still be there, because the last byte
                // has no partner to form a symbol.
                EXPECT_EQ(y[len - 1], 0xEE);
            }
        }
        // The forward 4-point kernel with packed + 1 undoes the inverse one with packed.
        std::vector<std::vector<uint8_t>> blk(4, std::vector<uint8_t>(130));
        for (auto& v : blk)
            for (auto& x : v) x = static_cast<uint8_t>(rng());
        const auto orig = blk;
        uint8_t* p[4] = {blk[0].data(), blk[1].data(), blk[2].data(), blk[3].data()};
        // Position 0x1230 with level 2 in the low byte. Adding 1 raises the level to 3 without
        // touching the position, which is the form the forward kernel expects for the same
        // butterfly.
        const uint32_t packed = (0x1230u << 8) | 2;
        (set ? GF16::FltVecDit4IfltSse : GF16::FltVecDit4IfltDefault)(130, p, 1, packed);
        (set ? GF16::FltVecDit4FltSse : GF16::FltVecDit4FltDefault)(130, p, 1, packed + 1);
        EXPECT_EQ(blk, orig);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, FltKernels, ::testing::Values(1, 2));

TEST(FltDispatch, LoadTimeChoiceFollowsCpuid) {
    // This has to be read before the test forces a set, since forcing changes the value returned.
    EXPECT_EQ(ActiveKernelSetForTest(), DETECT_HOST_SIMD_EXT() & 4);
    // No switch while the codec holds its tables.
    ASSERT_EQ(FLTInit(2), 0);
    EXPECT_FALSE(ForceKernelSetForTest(0));
    FLTFree();
    // The release dropped the last reference, so the switch is now allowed. Set 0 is the reference
    // code.
    EXPECT_TRUE(ForceKernelSetForTest(0));
    EXPECT_EQ(ActiveKernelSetForTest(), 0u);
}

}  // namespace
