// Fixed-point operators against references written here from the ITU-T
// basic-operator definitions in 64-bit arithmetic, with the overflow
// indicator checked on every row, from both of its starting states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "audiojb/fixed_point.h"

using namespace tarn;

namespace {

// Expected result of one row; saturated stays true when a clamp fired at any step, even if a later
// step brought the value back into range.
struct Ref {
    int64_t value;
    bool saturated;
};

// The flag is only raised here and never lowered, so one flag can collect saturation over a chain
// of clamps. Callers must start each independent row with it false, or the previous row's overflow
// leaks into the expectation.
int64_t Clamp(int64_t v, int64_t lo, int64_t hi, bool& sat)
{
    if (v > hi) {
        sat = true;
        return hi;
    }
    if (v < lo) {
        sat = true;
        return lo;
    }
    return v;
}
int64_t C16(int64_t v, bool& sat) { return Clamp(v, -32768, 32767, sat); }
// Example: 2147483647 + 1 is exact in int64_t, comes back as 2147483647 and raises sat.
int64_t C32(int64_t v, bool& sat) { return Clamp(v, INT32_MIN, INT32_MAX, sat); }

// L_mult: the one product that does not fit is -32768 * -32768.
int64_t RefLMult(int64_t a, int64_t b, bool& sat) { return C32(2 * a * b, sat); }

// What an operator does to the indicator: kSets raises it on saturation and otherwise leaves it
// alone, kSetsClears writes 1 or 0 every time, kNone never touches it even where the value is
// clamped.
enum class Flag { kSets, kSetsClears, kNone };

// Limits, values either side of half scale and small numbers of both signs, then 24 pseudo-random
// ones. The fixed seed gives the same list on every run, so a failing row can be reproduced.
std::vector<int16_t> Values16()
{
    std::vector<int16_t> v = {-32768, -32767, -16385, -16384, -2, -1, 0, 1, 2, 255, 16383, 16384, 32766, 32767};
    std::mt19937 rng(7);
    for (int i = 0; i < 24; ++i) {
        v.push_back(static_cast<int16_t>(rng()));
    }
    return v;
}

std::vector<int32_t> Values32()
{
    // The steps around 0x8000 sit on the edge of 16-bit narrowing and of rounding, those around
    // 0x40000000 on the edge where doubling leaves 32 bits.
    std::vector<int32_t> v = {INT32_MIN, INT32_MIN + 1, -0x40000001, -0x40000000, -65536, -32768, -2, -1, 0, 1, 2,
                              0x7FFF, 0x8000, 0x3FFFFFFF, 0x40000000, INT32_MAX - 1, INT32_MAX};
    std::mt19937 rng(11);
    for (int i = 0; i < 24; ++i) {
        v.push_back(static_cast<int32_t>(rng()));
    }
    return v;
}

// Runs one row from both indicator states and checks value and indicator.
template <typename F>
void CheckRow(const char* name, F&& op, Ref ref, Flag flag, const std::string& args)
{
    // One state is not enough: starting from 0 hides an operator that fails to clear, starting
    // from 1 hides one that fails to set.
    for (int16_t before : {0, 1}) {
        g_tplcOverflow = before;
        int64_t got = op();
        // A kSets operator that does not saturate must leave 1 as 1; a kSetsClears operator must
        // turn the same 1 into 0.
        int16_t expect = before;
        if (ref.saturated && flag != Flag::kNone) {
            expect = 1;
        } else if (!ref.saturated && flag == Flag::kSetsClears) {
            expect = 0;
        }
        // A fatal assertion leaves only CheckRow, so the caller's loops go on and later rows are
        // still reported.
        ASSERT_EQ(got, ref.value) << name << "(" << args << ")";
        ASSERT_EQ(g_tplcOverflow, expect) << name << "(" << args << ") indicator, before " << before;
    }
}

std::string Args(int64_t a, int64_t b) { return std::to_string(a) + ", " + std::to_string(b); }
std::string Args(int64_t a, int64_t b, int64_t c) { return Args(a, b) + ", " + std::to_string(c); }

}  // namespace

TEST(FixedPoint, ShortBinaryOperatorsMatchWideReference)
{
    struct Op {
        const char* name;
        std::function<int16_t(int16_t, int16_t)> op;
        std::function<Ref(int64_t, int64_t)> ref;
        Flag flag;
    };
    // The lambdas take int64_t, so sums and products are exact before C16 clamps them. For both
    // multiplications just one pair saturates: -32768 * -32768 is 2^30, and shifted right by 15
    // that is 32768, one above the limit.
    const std::vector<Op> ops = {
        {"AddShort", AddShort, [](int64_t a, int64_t b) { bool s = false; int64_t v = C16(a + b, s); return Ref{v, s}; }, Flag::kSetsClears},
        {"SubShort", SubShort, [](int64_t a, int64_t b) { bool s = false; int64_t v = C16(a - b, s); return Ref{v, s}; }, Flag::kSetsClears},
        {"MultiplyShort", MultiplyShort,
         [](int64_t a, int64_t b) { bool s = false; int64_t v = C16((a * b) >> 15, s); return Ref{v, s}; }, Flag::kSetsClears},
        {"MutiplyRoundShort", MutiplyRoundShort,
         [](int64_t a, int64_t b) { bool s = false; int64_t v = C16((a * b + 0x4000) >> 15, s); return Ref{v, s}; },
         Flag::kSetsClears},
    };
    const auto vals = Values16();
    for (const auto& o : ops) {
        for (int16_t a : vals) {
            for (int16_t b : vals) {
                CheckRow(o.name, [&] { return o.op(a, b); }, o.ref(a, b), o.flag, Args(a, b));
            }
        }
    }
}

TEST(FixedPoint, ShiftsMatchWideReference)
{
    const auto v16 = Values16();
    const auto v32 = Values32();
    // Counts on and next to the operand widths 16 and 32, where a plain C++ shift stops being
    // defined, plus far larger ones. -32768 is included because its negation has no 16-bit form.
    const std::vector<int16_t> shifts = {-32768, -40, -31, -17, -16, -15, -14, -3, -1, 0, 1, 2, 14, 15, 16, 17, 30, 31, 32, 40, 32767};
    auto shifted = [](int64_t a, int n) {
        // a * 2^n exactly (n > 0), or an arithmetic right shift (n < 0).
        if (n >= 0) {
            if (a == 0) {
                return int64_t{0};
            }
            // Any nonzero value shifted by 32 leaves 32 bits; 2^31 * 2^32 still fits 64.
            return a * (int64_t{1} << (n > 32 ? 32 : n));
        }
        // The cap keeps the count below the 64-bit width. By then a 32-bit operand has long
        // settled at 0 or -1, so a larger count would change nothing.
        int m = -n > 62 ? 62 : -n;
        return a >> m;
    };
    for (int16_t a : v16) {
        for (int16_t n : shifts) {
            bool sat = false;
            int64_t w = shifted(a, n);
            int64_t v = C16(w, sat);
            CheckRow("ShiftLeftShort", [&] { return ShiftLeftShort(a, n); }, {v, sat}, Flag::kSets, Args(a, n));
            // The flag is shared by both directions and has to be lowered before the right-shift
            // reference is computed.
            sat = false;
            w = shifted(a, n == -32768 ? 32767 : -n);
            v = C16(w, sat);
            if (n == -32768) {  // -(-32768) does not fit 16 bits; the operator widens first
                // A right shift by -32768 is a left shift by 32768, so the sign alone decides: 1
                // gives 32767, -1 gives -32768, both with the indicator raised, and 0 stays 0
                // without it.
                v = a == 0 ? 0 : (a > 0 ? 32767 : -32768);
                sat = a != 0;
            }
            CheckRow("ShiftRightShort", [&] { return ShiftRightShort(a, n); }, {v, sat}, Flag::kSets, Args(a, n));
        }
    }
    for (int32_t a : v32) {
        for (int16_t n : shifts) {
            bool sat = false;
            int64_t v = C32(shifted(a, n), sat);
            CheckRow("ShiftLeftLarge", [&] { return ShiftLeftLarge(a, n); }, {v, sat}, Flag::kSets, Args(a, n));
            sat = false;
            // Widening before the negation turns -32768 into 32768, which shifted() then caps at
            // 32, so no special case is needed here.
            v = C32(shifted(a, -static_cast<int>(n)), sat);
            CheckRow("ShiftRightLarge", [&] { return ShiftRightLarge(a, n); }, {v, sat}, Flag::kSets, Args(a, n));
        }
    }
}

TEST(FixedPoint, LargeOperatorsMatchWideReference)
{
    const auto v16 = Values16();
    const auto v32 = Values32();
    for (int32_t A : v32) {
        for (int32_t B : v32) {
            bool s = false;
            int64_t v = C32(int64_t{A} + B, s);
            CheckRow("AddLarge", [&] { return AddLarge(A, B); }, {v, s}, Flag::kSets, Args(A, B));
            s = false;
            v = C32(int64_t{A} - B, s);
            CheckRow("SubLarge", [&] { return SubLarge(A, B); }, {v, s}, Flag::kSets, Args(A, B));
        }
        bool s = false;
        // Rounding adds half of the low word before taking the high word: 0x7FFF gives 0, 0x8000
        // gives 1. Near INT32_MAX the addition clamps first, so the result is 32767 with the
        // indicator raised.
        int64_t r = C32(int64_t{A} + 0x8000, s) >> 16;
        CheckRow("RoundShort", [&] { return RoundShort(A); }, {r, s}, Flag::kSets, std::to_string(A));
        s = false;
        r = C16(A, s);
        CheckRow("Sature", [&] { return Sature(A); }, {r, s}, Flag::kSetsClears, std::to_string(A));
        // Same expected value as for Sature; only the indicator differs. With a value that fits
        // and the indicator at 1, Sature lowers it and Saturate leaves it.
        CheckRow("Saturate", [&] { return Saturate(A); }, {r, s}, Flag::kSets, std::to_string(A));
        // INT32_MIN has no positive counterpart and becomes INT32_MAX, yet the indicator must stay
        // as it was. The same holds for AbsLarge.
        CheckRow("NegateLarge", [&] { return NegateLarge(A); }, {A == INT32_MIN ? INT32_MAX : -int64_t{A}, false},
                 Flag::kNone, std::to_string(A));
        CheckRow("AbsLarge", [&] { return AbsLarge(A); }, {A == INT32_MIN ? INT32_MAX : std::llabs(A), false},
                 Flag::kNone, std::to_string(A));
        CheckRow("ExtractHighShort", [&] { return ExtractHighShort(A); }, {A >> 16, false}, Flag::kNone, std::to_string(A));
        // The low half is read as signed, so 0x8000 comes out as -32768.
        CheckRow("ExtractLowShort", [&] { return ExtractLowShort(A); }, {static_cast<int16_t>(A & 0xFFFF), false},
                 Flag::kNone, std::to_string(A));
        for (int16_t a : v16) {
            for (int16_t b : {int16_t{-32768}, int16_t{-1}, int16_t{1}, int16_t{12345}, int16_t{32767}}) {
                bool sm = false;
                int64_t p = RefLMult(a, b, sm);
                // Saturation of the product counts even if the sum fits. With A = -1 and a = b =
                // -32768 the product clamps to 2147483647, the sum is 2147483646 without clamping,
                // and the indicator must still be 1.
                bool sa = sm;
                int64_t mac = C32(int64_t{A} + p, sa);
                CheckRow("MacLarge", [&] { return MacLarge(A, a, b); }, {mac, sa}, Flag::kSets, Args(A, a, b));
                // Rounding is a third place to saturate after product and sum, and its flag builds
                // on theirs.
                bool sr = sa;
                int64_t macr = C32(mac + 0x8000, sr) >> 16;
                CheckRow("MacRightShort", [&] { return MacRightShort(A, a, b); }, {macr, sr}, Flag::kSets, Args(A, a, b));
                // Restarts from the product's flag, not from sa: the subtraction is a separate
                // operator and must not inherit an overflow of the addition.
                bool sb = sm;
                int64_t msu = C32(int64_t{A} - p, sb);
                CheckRow("MsuLarge", [&] { return MsuLarge(A, a, b); }, {msu, sb}, Flag::kSets, Args(A, a, b));
                bool st = sb;
                int64_t msur = C32(msu + 0x8000, st) >> 16;
                CheckRow("MsuRightShort", [&] { return MsuRightShort(A, a, b); }, {msur, st}, Flag::kSets, Args(A, a, b));
            }
        }
    }
    for (int16_t a : v16) {
        for (int16_t b : v16) {
            bool s = false;
            int64_t v = RefLMult(a, b, s);
            CheckRow("MultiplyLarge", [&] { return MultiplyLarge(a, b); }, {v, s}, Flag::kSets, Args(a, b));
            // The same bits read as unsigned: b = -1 becomes 65535. The extreme product -32768 *
            // 65535 = -2147450880 still fits 32 bits, so nothing saturates.
            uint16_t u = static_cast<uint16_t>(b);
            CheckRow("VitMulSuLarge", [&] { return VitMulSuLarge(a, u); }, {int64_t{a} * u, false}, Flag::kNone, Args(a, u));
            uint16_t ua = static_cast<uint16_t>(a);
            // The reference goes up to 65535 * 65535 = 4294836225, beyond INT32_MAX, so the result
            // must reach CheckRow's int64_t without turning negative.
            CheckRow("VitMuluuLarge", [&] { return VitMuluuLarge(ua, u); }, {int64_t{ua} * u, false}, Flag::kNone, Args(ua, u));
        }
        CheckRow("NegateShort", [&] { return NegateShort(a); }, {a == -32768 ? 32767 : -a, false}, Flag::kNone, std::to_string(a));
        CheckRow("AbsShort", [&] { return AbsShort(a); }, {a == -32768 ? 32767 : std::abs(a), false}, Flag::kNone, std::to_string(a));
        // The extreme -32768 * 65536 is exactly INT32_MIN, so this cannot overflow.
        CheckRow("DepositHighLarge", [&] { return DepositHighLarge(a); }, {int64_t{a} * 65536, false}, Flag::kNone, std::to_string(a));
        CheckRow("DepositLowLarge", [&] { return DepositLowLarge(a); }, {a, false}, Flag::kNone, std::to_string(a));
    }
}

TEST(FixedPoint, NormalisationCountsLeftShiftsThatStillFit)
{
    // Counts doublings until the next one would leave lo..hi. In 16 bits, 1 stops at 16384 after
    // 14, while -1 reaches -32768 after 15.
    auto refNorm = [](int64_t v, int64_t lo, int64_t hi, int64_t minusOne) {
        // Zero needs its own exit, as doubling it never leaves the range and the loop below would
        // not end.
        if (v == 0) {
            return int64_t{0};
        }
        if (v == -1) {
            return minusOne;
        }
        int64_t n = 0;
        while (v * 2 >= lo && v * 2 <= hi) {
            v *= 2;
            ++n;
        }
        return n;
    };
    for (int16_t a : Values16()) {
        EXPECT_EQ(NormShort(a), refNorm(a, -32768, 32767, 15)) << a;
    }
    for (int32_t A : Values32()) {
        EXPECT_EQ(NormLarge(A), refNorm(A, INT32_MIN, INT32_MAX, 31)) << A;
    }
}

TEST(FixedPoint, SatLargeUsesAndClearsBothIndicators)
{
    // With overflow set the input is ignored and carry picks the limit: 0 gives INT32_MAX, 1 gives
    // INT32_MIN. Without overflow the input passes through.
    struct Row {
        int16_t overflow, carry;
        int32_t in, out;
    } rows[] = {{0, 0, 1234, 1234}, {0, 1, -5, -5}, {1, 0, 7, INT32_MAX}, {1, 1, 7, INT32_MIN}};
    for (const auto& r : rows) {
        g_tplcOverflow = r.overflow;
        g_tplcCarry = r.carry;
        EXPECT_EQ(SatLarge(r.in), r.out);
        EXPECT_EQ(g_tplcOverflow, 0);
        // Carry is consumed only together with overflow; in the row {0, 1, -5, -5} it must still
        // be 1 afterwards.
        EXPECT_EQ(g_tplcCarry, r.overflow ? 0 : r.carry);
    }
}

TEST(FixedPoint, DoublePrecisionOperators)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        // The shift keeps L within -2^30..2^30-1, so hi stays within -16384..16383 and the
        // products below cannot saturate.
        int32_t L = static_cast<int32_t>(rng()) >> 1;  // non-negative and negative halves
        int16_t hi = 0;
        int16_t lo = 0;
        ExtractLarge(L, &hi, &lo);
        // The sign lives in hi alone; lo holds 15 unsigned bits and the lowest bit of L is
        // dropped. L = -1 splits into hi = -1 and lo = 32767, which is -65536 + 65534 = -2.
        EXPECT_GE(lo, 0);
        EXPECT_EQ(int64_t{hi} * 65536 + int64_t{lo} * 2, int64_t{L} & ~int64_t{1}) << L;
        bool s = false;
        EXPECT_EQ(CompLarge(hi, lo), C32(int64_t{hi} * 65536 + lo * 2, s));

        int32_t M = static_cast<int32_t>(rng());
        int16_t hi2 = 0;
        int16_t lo2 = 0;
        ExtractLarge(M, &hi2, &lo2);
        // Stepwise reference of Mpy_32: L_mult(hi1, hi2) + 2*mult(hi1, lo2) + 2*mult(lo1, hi2).
        bool sat = false;
        int64_t ref = RefLMult(hi, hi2, sat);
        // Each cross term is truncated before it is doubled, and that order matters for exact
        // equality: a product of 20000 gives 2 * (20000 >> 15) = 0, whereas doubling first would
        // give 1.
        ref = C32(ref + 2 * C16((int64_t{hi} * lo2) >> 15, sat), sat);
        ref = C32(ref + 2 * C16((int64_t{lo} * hi2) >> 15, sat), sat);
        EXPECT_EQ(MpyInt32(hi, lo, hi2, lo2), ref);
        // And it is the Q31 product up to a few units.
        double exact = static_cast<double>(L & ~1) * static_cast<double>(M & ~1) / 2147483648.0;
        EXPECT_NEAR(MpyInt32(hi, lo, hi2, lo2), exact, 6.0);  // two truncated cross terms, lo*lo dropped

        int16_t n = static_cast<int16_t>(rng());
        sat = false;
        // A 16-bit factor has no low half, so only one cross term remains.
        int64_t ref2 = RefLMult(hi, n, sat);
        ref2 = C32(ref2 + 2 * C16((int64_t{lo} * n) >> 15, sat), sat);
        EXPECT_EQ(MpyShortLarge(hi, lo, n), ref2);
    }
}

TEST(FixedPoint, PartExamples)
{
    g_tplcOverflow = 0;
    EXPECT_EQ(MultiplyLarge(-32768, -32768), 2147483647);
    EXPECT_EQ(g_tplcOverflow, 1);
    g_tplcOverflow = 0;
    EXPECT_EQ(AddShort(32767, 1), 32767);
    EXPECT_EQ(g_tplcOverflow, 1);
    // No reset before this call: AddShort itself has to bring the indicator down from 1.
    EXPECT_EQ(AddShort(1, 1), 2);
    EXPECT_EQ(g_tplcOverflow, 0);
    EXPECT_EQ(ShiftRightShort(-1, 20), -1);
    EXPECT_EQ(ShiftRightLarge(-8, 2), -2);
    EXPECT_EQ(ShiftLeftLarge(0x40000000, 1), 2147483647);
    EXPECT_EQ(MutiplyRoundShort(16384, 16384), 8192);
    // Half of full scale at zero; 191 and 192 lie either side of the step to the upper limit
    // 32767, and -192 already gives 0.
    EXPECT_EQ(VitVadGetSigmoidQ15(0), 16384);
    EXPECT_EQ(VitVadGetSigmoidQ15(191), 32765);
    EXPECT_EQ(VitVadGetSigmoidQ15(-1), 16147);
    EXPECT_EQ(VitVadGetSigmoidQ15(192), 32767);
    EXPECT_EQ(VitVadGetSigmoidQ15(-192), 0);
    // Zero and negative input have no inverse root and yield this fixed value.
    EXPECT_EQ(InvSqrt(0), 0x3FFFFFFF);
    EXPECT_EQ(InvSqrt(-5), 0x3FFFFFFF);
    // Starting from 7 proves that VitVadLog2 writes both outputs for input 0.
    int16_t e = 7;
    int16_t f = 7;
    VitVadLog2(0, &e, &f);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(f, 0);
    // The root is in Q16 and the second argument is added to it: 128 * 65536 = 8388608, and
    // 8389608 with 1000 added. For a zero first argument the addend is ignored, so (0, 5) gives 0.
    EXPECT_EQ(VitSqrtLutLarge(2, 0), 92688);
    EXPECT_EQ(VitSqrtLutLarge(100, 0), 655312);
    EXPECT_EQ(VitSqrtLutLarge(16384, 0), 8388608);
    EXPECT_EQ(VitSqrtLutLarge(0, 5), 0);
    EXPECT_EQ(VitSqrtLutLarge(16384, 1000), 8389608);
}

// The G.729 tables, to check the functions at their table points.
static const int16_t kG729TabLog[33] = {0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
                                        13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
                                        24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};
// Entry i is about 32768 * 4 / sqrt(16 + i), from 32767 at i = 0 to 16384 at i = 48.
static const int16_t kG729TabSqr[49] = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214, 25705, 25225, 24770,
    24339, 23930, 23541, 23170, 22817, 22479, 22155, 21845, 21548, 21263, 20988, 20724, 20470,
    20225, 19988, 19760, 19539, 19326, 19119, 18919, 18725, 18536, 18354, 18176, 18004, 17837,
    17674, 17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514, 16384};

TEST(FixedPoint, Log2AtTablePointsAndBetween)
{
    for (int i = 0; i < 32; ++i) {
        for (int shift : {0, 7, 20}) {
            // At most 20 of the 25 zero low bits are shifted out, so L is exact and the fraction
            // depends on i alone. With i = 16 and shift 7, L is 1.5 * 2^23, hence exponent 23 and
            // fraction 19167.
            int32_t L = static_cast<int32_t>((int64_t{32 + i} << 25) >> shift);
            int16_t e = 0;
            int16_t f = 0;
            VitVadLog2(L, &e, &f);
            EXPECT_EQ(e, 30 - shift);
            EXPECT_EQ(f, kG729TabLog[i]) << "index " << i;
        }
    }
    std::mt19937 rng(5);
    for (int k = 0; k < 5000; ++k) {
        // The random shift spreads the values over all magnitudes instead of crowding them near
        // 2^31, and the final OR keeps L above zero, where the logarithm exists.
        int32_t L = static_cast<int32_t>((rng() >> 1) >> (rng() % 31)) | 1;
        int16_t e = 0;
        int16_t f = 0;
        VitVadLog2(L, &e, &f);
        double got = e + f / 32768.0;
        EXPECT_NEAR(got, std::log2(static_cast<double>(L)), 2.5e-4) << L;  // chord error of 1/32 steps
        // The Q8 result is held to 3 * log2(L), not to the exact 3.0103 * log2(L): for 2^10 that
        // means 30 and not 30.103.
        EXPECT_NEAR(VitVad10Log10(L) / 256.0, 3.0 * std::log2(static_cast<double>(L)), 0.02) << L;
    }
}

TEST(FixedPoint, InvSqrtAtTablePointsAndBetween)
{
    // 1/sqrt(x) in Q30 with x = (16 + i) / 16 * 4^k.
    for (int i = 0; i < 48; ++i) {
        for (int k = 0; k < 10; ++k) {
            // Each k multiplies L by 4 and so halves the result. For i = 0 and k = 0, L is 16 and
            // the expected value is 32767 * 8192 = 268427264, just under 2^30 / 4.
            int32_t L = (16 + i) << (2 * k);
            // 2^30 / sqrt(L) = 2^30 * 4 / sqrt(16 + i) / 2^k = tabsqr[i] * 2^15 * 2^-k, floor-shifted.
            int32_t want = static_cast<int32_t>((int64_t{kG729TabSqr[i]} << 16) >> (k + 3));
            if (L < 16) {
                continue;
            }
            EXPECT_EQ(InvSqrt(L), want) << "L " << L;
        }
    }
    std::mt19937 rng(9);
    for (int k = 0; k < 5000; ++k) {
        int32_t L = static_cast<int32_t>((rng() >> 1) >> (rng() % 31)) | 1;
        double want = 1073741824.0 / std::sqrt(static_cast<double>(L));
        // A ratio is compared because the result runs from 2^30 at L = 1 down to about 23170 near
        // 2^31, which no single absolute tolerance would suit.
        EXPECT_NEAR(InvSqrt(L) / want, 1.0, 6e-4) << L;
    }
}

TEST(FixedPoint, SqrtLutFollowsTheSquareRoot)
{
    std::mt19937 rng(13);
    for (int k = 0; k < 5000; ++k) {
        int32_t L = static_cast<int32_t>((rng() >> 1) >> (rng() % 31)) | 1;
        double want = std::sqrt(static_cast<double>(L)) * 65536.0;
        // From L = 2^30 on, the Q16 root no longer fits int32_t, so the expectation is the
        // saturated maximum.
        if (want > 2147483647.0) {
            want = 2147483647.0;
        }
        EXPECT_NEAR(VitSqrtLutLarge(L, 0) / want, 1.0, 2e-3) << L;
    }
    g_tplcOverflow = 0;
    EXPECT_EQ(VitSqrtLutLarge(INT32_MAX, INT32_MAX), INT32_MAX);
    EXPECT_EQ(g_tplcOverflow, 1);
}

TEST(FixedPoint, IndicatorsArePerThread)
{
    g_tplcOverflow = 0;
    int16_t seenA = -1;
    int16_t seenB = -1;
    // Saturates on every pass and leaves its own indicator at 1. Were the variable shared, that 1
    // would show up in the other thread or in the main one.
    std::thread a([&] {
        for (int i = 0; i < 10000; ++i) {
            AddShort(32767, 1);
        }
        seenA = g_tplcOverflow;
    });
    std::thread b([&] {
        g_tplcOverflow = 0;
        for (int i = 0; i < 10000; ++i) {
            // The sums stay below 20000, so nothing raises the indicator, and AddLarge never
            // lowers it: a 1 coming from elsewhere would remain visible.
            AddLarge(i, i);
        }
        seenB = g_tplcOverflow;
    });
    // Both threads must be finished before seenA and seenB are read, as they are plain variables.
    a.join();
    b.join();
    EXPECT_EQ(seenA, 1);
    EXPECT_EQ(seenB, 0);
    EXPECT_EQ(g_tplcOverflow, 0);
}
