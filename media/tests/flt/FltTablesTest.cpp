// Field tables, products and subspace polynomials of both code versions.
#include <set>

#include "FltTestUtil.h"

using namespace FLT;

namespace {

// Compares the field tables and products of both code versions with fixed check values, then tests
// the rules that tie them together over whole ranges: logarithms undo powers, subspace polynomials
// vanish exactly where they should, and product tables agree with product functions. The tables
// are global, so each test rebuilds them through Reinit for the version it reads. Initialising the
// flag below installs the listener that drops leftover references after each test.
[[maybe_unused]] const bool kResetInstalled = flttest::InstallReset();

TEST(FltTables, ExpLogAndProductsMatchBothVersions) {
    struct Case {
        int32_t version;
        uint8_t exp[12];
        uint8_t sq21;     // 0x21 * 0x21
        uint8_t p02x80;   // 0x02 * 0x80
        uint8_t sub80[8]; // s_i(0x80)
    };
    const Case cases[] = {
        {1, {0x01, 0x21, 0x35, 0x8D, 0x2B, 0xCF, 0xD4, 0x33, 0x3B, 0xF3, 0xB0, 0x6E}, 0x35, 0xC0,
         {0x80, 0x5E, 0x29, 0x11, 0x08, 0x05, 0x02, 0x01}},
        {2, {0x01, 0x21, 0x31, 0xA3, 0x29, 0xEF, 0xF2, 0x37, 0x3D, 0xD5, 0x98, 0x62}, 0x31, 0xD1,
         {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        flttest::Reinit(0, c.version);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(GF8::g_gf8ExpLut[i], c.exp[i]) << i;
        // Exponent 255 wraps round to the value of exponent 0. As 1 therefore appears twice and
        // its logarithm is 0, the inverse check below covers only exponents 1 to 254.
        EXPECT_EQ(GF8::g_gf8ExpLut[255], 1);
        EXPECT_EQ(GF8::g_gf8LogLut[0], 0);
        EXPECT_EQ(GF8::g_gf8LogLut[1], 0);
        EXPECT_EQ(GF8::g_gf8LogLut[2], 170);
        EXPECT_EQ(GF8::g_gf8LogLut[3], 85);
        EXPECT_EQ(GF8::g_gf8LogLut[4], 34);
        for (int i = 1; i <= 254; ++i) EXPECT_EQ(GF8::g_gf8LogLut[GF8::g_gf8ExpLut[i]], i);
        EXPECT_EQ(GF8::Gf8Mul(0x21, 0x21), c.sq21);
        EXPECT_EQ(GF8::Gf8Mul(0x02, 0x80), c.p02x80);
        // The table product agrees with the tower product in the tower version.
        if (c.version == 1) {
            for (int a = 0; a < 256; ++a)
                for (int b = 0; b < 256; ++b)
                    ASSERT_EQ(GF8::Gf8Mul(a, b), GF8::GfTowerFieldMulRec(a, b, 8)) << a << " " << b;
        }
        // Polynomial i must be zero exactly on 0 to 2^i - 1 and must be 1 at 2^i: for i = 3,
        // inputs 0 to 7 give 0 and 8 gives 1.
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(GF8::g_evalSubspacePoly(i, 0x80), c.sub80[i]) << i;
            for (uint32_t x = 0; x < 256; ++x) {
                if (x < (1u << i))
                    EXPECT_EQ(GF8::g_evalSubspacePoly(i, x), 0) << i << " " << x;
                else
                    EXPECT_NE(GF8::g_evalSubspacePoly(i, x), 0) << i << " " << x;
            }
            EXPECT_EQ(GF8::g_evalSubspacePoly(i, 1u << i), 1);
        }
        // The kernel product table captures the version's product.
        for (int r = 0; r < 256; ++r)
            for (int x = 0; x < 256; ++x) ASSERT_EQ(GF8::g_mulLut8[r * 256 + x], GF8::Gf8Mul(r, x));
        FLTFree();
    }
}

TEST(FltTables, Gf16TablesAndProducts) {
    flttest::Reinit(0, 2);
    const uint16_t exp8[8] = {0x0001, 0x4A6F, 0x6F58, 0x405A, 0x58F4, 0xF044, 0x6077, 0xD599};
    for (int e = 0; e < 8; ++e) EXPECT_EQ(GF16::g_gf16ExpLut[e], exp8[e]) << e;
    EXPECT_EQ(GF16::g_gf16ExpLut[65535], 1);
    std::vector<bool> seen(65536, false);
    // These 65534 exponents must give different values, none of them zero, so at most one nonzero
    // element is left out.
    for (uint32_t e = 1; e <= 65534; ++e) {
        const uint16_t v = GF16::g_gf16ExpLut[e];
        ASSERT_EQ(GF16::g_gf16LogLut[v], e);
        ASSERT_FALSE(seen[v]);
        seen[v] = true;
    }
    EXPECT_FALSE(seen[0]);
    EXPECT_EQ(Gf16Mul(0x0100, 0x0100), 0x0180);
    EXPECT_EQ(Gf16Mul(0x0200, 0x0200), 0x0300);
    EXPECT_EQ(Gf16Mul(0x1234, 0x5678), 0x1D59);
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const uint16_t a = rng(), b = rng();
        ASSERT_EQ(Gf16Mul(a, b), GF16::Gf16Mul(a, b)) << a << " " << b;
    }
    // Random pairs seldom contain a zero, so it is tested apart. The step of 257 gives 256 values
    // with equal high and low bytes, from 0x0000 to 0xFFFF.
    for (uint32_t a = 0; a < 65536; a += 257) ASSERT_EQ(Gf16Mul(a, 0), GF16::Gf16Mul(a, 0));

    // The conversion T between codec and tower forms.
    EXPECT_EQ(ToTower16(0x0001), 0x0001);
    EXPECT_EQ(ToTower16(0x0100), 0x0100);
    EXPECT_EQ(ToTower16(0x0200), 0x02A3);
    EXPECT_EQ(ToTower16(0x1000), 0x108D);
    EXPECT_EQ(ToTower16(0x1234), 0x121A);
    for (uint32_t w = 0; w < 65536; ++w) {
        // The conversion is its own inverse because it changes the low byte by an amount that
        // depends only on the high byte: 0x0200 becomes 0x02A3, and applying it again cancels the
        // 0xA3.
        ASSERT_EQ(ToTower16(ToTower16(w)), w);
        ASSERT_EQ(ToTower16(w), w ^ (ALPHA_MAPPER[w >> 8] & 0xFF));
    }
}

}  // namespace
