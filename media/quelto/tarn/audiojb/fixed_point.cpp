/*
 * Implements saturating arithmetic on 16-bit and 32-bit integers and the table functions built on
 * it. A result that does not fit is clamped, in most operators with a per-thread overflow flag
 * raised. The inverse root, logarithm and square root share one scheme: NormLarge scales the input
 * to full range, the top bits pick a table entry, the next bits interpolate towards its neighbour,
 * and the exponent is applied as a shift or returned separately.
 */
#include "audiojb/fixed_point.h"

namespace tarn {

// Sticky once raised, until SatLarge consumes it or Sature sees a value in range. AddShort,
// SubShort and the 16-bit multiplies end in Sature, so they can erase an earlier overflow.
__thread int16_t g_tplcOverflow = 0;
__thread int16_t g_tplcCarry = 0;

namespace {

// Inverse square root of 1 + i/16 in Q15 (ITU-T G.729, tabsqr).
const int16_t kTabSqr[49] = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214, 25705, 25225, 24770,
    24339, 23930, 23541, 23170, 22817, 22479, 22155, 21845, 21548, 21263, 20988, 20724, 20470,
    20225, 19988, 19760, 19539, 19326, 19119, 18919, 18725, 18536, 18354, 18176, 18004, 17837,
    17674, 17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514, 16384};

// log2(1 + i/32) in Q15 (ITU-T G.729, tablog).
const int16_t kTabLog[33] = {
    0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767};

// sqrt(1 + i/8) / sqrt(2) * 32768 for the square root by table.
const int32_t kTabSqrtLut[25] = {16384, 17382, 18322, 19215, 20069, 20888, 21676, 22437, 23172,
                                 23885, 24578, 25251, 25907, 26546, 27171, 27782, 28379, 28964,
                                 29538, 30100, 30652, 31195, 31728, 32253, 32768};

// Curve values at whole steps of 32 in x; kSigmSlope is the change per unit between them, as in
// (23955 - 16384) / 32, about 237.
const int32_t kSigmNeg[6] = {16384, 8812, 3906, 1554, 589, 219};
const int32_t kSigmSlope[6] = {237, 153, 73, 30, 12, 7};
const int32_t kSigmPos[6] = {16384, 23955, 28861, 31213, 32178, 32548};

int16_t ShlShort(int16_t a, int n);
int16_t ShrShort(int16_t a, int n);
int32_t ShlLarge(int32_t A, int n);
int32_t ShrLarge(int32_t A, int n);

// A negative count becomes the opposite shift; n is an int so that negating a count of -32768
// stays in range. 300 shifted by 7 would be 38400, so it returns 32767 and flags overflow.
int16_t ShlShort(int16_t a, int n)
{
    if (n < 0) {
        return ShrShort(a, -n);
    }
    if (a == 0) {
        return 0;
    }
    if (n > 15) {
        g_tplcOverflow = 1;
        return a > 0 ? MAX_16 : MIN_16;
    }
    int32_t r = static_cast<int32_t>(a) * (1 << n);
    if (r != static_cast<int16_t>(r)) {
        g_tplcOverflow = 1;
        return a > 0 ? MAX_16 : MIN_16;
    }
    return static_cast<int16_t>(r);
}

int16_t ShrShort(int16_t a, int n)
{
    if (n < 0) {
        return ShlShort(a, -n);
    }
    if (n >= 15) {
        return a < 0 ? -1 : 0;
    }
    return static_cast<int16_t>(a >> n);
}

int32_t ShlLarge(int32_t A, int n)
{
    if (n <= 0) {
        return ShrLarge(A, -n);
    }
    for (; n > 0 && A != 0; --n) {
        // Tested before each doubling so that the multiply cannot overflow. -0x40000000 may pass,
        // as its double is exactly MIN_32.
        if (A > 0x3FFFFFFF) {
            g_tplcOverflow = 1;
            return MAX_32;
        }
        if (A < -0x40000000) {
            g_tplcOverflow = 1;
            return MIN_32;
        }
        A *= 2;
    }
    return A;
}

int32_t ShrLarge(int32_t A, int n)
{
    if (n < 0) {
        return ShlLarge(A, -n);
    }
    if (n >= 31) {
        return A < 0 ? -1 : 0;
    }
    return A >> n;
}

}  // namespace


int16_t NegateShort(int16_t a)
{
    // 32768 does not fit in 16 bits, so this one input is clamped, without raising the flag.
    return a == MIN_16 ? MAX_16 : static_cast<int16_t>(-a);
}



int16_t Sature(int32_t L)
{
    if (L > MAX_16) {
        g_tplcOverflow = 1;
        return MAX_16;
    }
    if (L < MIN_16) {
        g_tplcOverflow = 1;
        return MIN_16;
    }
    g_tplcOverflow = 0;
    return static_cast<int16_t>(L);
}

// Clamps like Sature, but a value in range leaves the flag alone, so an earlier overflow stays
// visible.
int16_t Saturate(int32_t L)
{
    if (L > MAX_16) {
        g_tplcOverflow = 1;
        return MAX_16;
    }
    if (L < MIN_16) {
        g_tplcOverflow = 1;
        return MIN_16;
    }
    return static_cast<int16_t>(L);
}

int16_t AddShort(int16_t a, int16_t b)
{
    return Sature(static_cast<int32_t>(a) + b);
}

int16_t SubShort(int16_t a, int16_t b)
{
    return Sature(static_cast<int32_t>(a) - b);
}

int16_t AbsShort(int16_t a)
{
    if (a == MIN_16) {
        return MAX_16;
    }
    return static_cast<int16_t>(a < 0 ? -a : a);
}



int16_t ShiftLeftShort(int16_t a, int16_t n)
{
    return ShlShort(a, n);
}

int16_t ShiftRightShort(int16_t a, int16_t n)
{
    return ShrShort(a, n);
}

int16_t MultiplyShort(int16_t a, int16_t b)
{
    // Q15 product, rounded down. Only -32768 * -32768 needs the clamp: it gives 32768.
    return Sature((static_cast<int32_t>(a) * b) >> 15);
}

int16_t RoundShort(int32_t L)
{
    // 0x8000 is half a unit of the high word, so 0x18000 gives 2. Near MAX_32 the saturating add
    // yields 32767 where a plain one would wrap.
    return ExtractHighShort(AddLarge(L, 0x8000));
}



int32_t NegateLarge(int32_t A)
{
    return A == MIN_32 ? MAX_32 : -A;
}

int16_t MutiplyRoundShort(int16_t a, int16_t b)
{
    return Sature((static_cast<int32_t>(a) * b + 0x4000) >> 15);
}

int32_t ShiftLeftLarge(int32_t A, int16_t n)
{
    return ShlLarge(A, n);
}

int32_t ShiftRightLarge(int32_t A, int16_t n)
{
    return ShrLarge(A, n);
}

int16_t MacRightShort(int32_t A, int16_t a, int16_t b)
{
    return ExtractHighShort(AddLarge(MacLarge(A, a, b), 0x8000));
}

int16_t MsuRightShort(int32_t A, int16_t a, int16_t b)
{
    return ExtractHighShort(AddLarge(MsuLarge(A, a, b), 0x8000));
}

int32_t DepositHighLarge(int16_t a)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(a)) << 16);
}

int32_t DepositLowLarge(int16_t a)
{
    return a;
}

int32_t AbsLarge(int32_t A)
{
    if (A == MIN_32) {
        return MAX_32;
    }
    return A < 0 ? -A : A;
}

int32_t SatLarge(int32_t A)
{
    // Replaces A if an earlier operation on this thread overflowed, then clears both flags, so a
    // second call returns its argument.
    if (g_tplcOverflow) {
        int32_t r = g_tplcCarry ? MIN_32 : MAX_32;
        g_tplcCarry = 0;
        g_tplcOverflow = 0;
        return r;
    }
    return A;
}

int16_t NormShort(int16_t a)
{
    // 0 and -1 are answered early because both would enter the loop as v = 0, which no shift can
    // raise to 0x4000.
    if (a == 0) {
        return 0;
    }
    if (a == -1) {
        return 15;
    }
    int32_t v = a < 0 ? ~static_cast<int32_t>(a) : a;
    int16_t n = 0;
    while (v < 0x4000) {
        v <<= 1;
        ++n;
    }
    return n;
}

// Left shifts that bring A to full scale with its sign intact: 1 gives 30, 4 gives 28.
int16_t NormLarge(int32_t A)
{
    if (A == 0) {
        return 0;
    }
    if (A == -1) {
        return 31;
    }
    uint32_t v = static_cast<uint32_t>(A < 0 ? ~A : A);
    int16_t n = 0;
    while (v < 0x40000000u) {
        v <<= 1;
        ++n;
    }
    return n;
}

int32_t VitMulSuLarge(int16_t a, uint16_t u)
{
    return static_cast<int32_t>(a) * static_cast<int32_t>(u);
}

uint32_t VitMuluuLarge(uint16_t u, uint16_t v)
{
    // Without the casts both operands would promote to int, and 65535 * 65535 would overflow it.
    return static_cast<uint32_t>(u) * static_cast<uint32_t>(v);
}

// Splits L into hi * 65536 + lo * 2, with lo in 0..32767 even for negative L. Bit 0 is lost:
// 0x18005 gives hi = 1 and lo = 0x4002, which CompLarge joins to 0x18004.
void ExtractLarge(int32_t L, int16_t* hi, int16_t* lo)
{
    int16_t h = ExtractHighShort(L);
    *hi = h;
    *lo = static_cast<int16_t>((L >> 1) - static_cast<int32_t>(h) * 32768);
}

int32_t CompLarge(int16_t hi, int16_t lo)
{
    return MacLarge(DepositHighLarge(hi), lo, 1);
}

// About (L1 * L2) >> 31 on split operands. The lo1 * lo2 term is dropped, as it is too small to
// matter at this precision.
int32_t MpyInt32(int16_t hi1, int16_t lo1, int16_t hi2, int16_t lo2)
{
    int32_t L = MultiplyLarge(hi1, hi2);
    L = MacLarge(L, MultiplyShort(hi1, lo2), 1);
    L = MacLarge(L, MultiplyShort(lo1, hi2), 1);
    return L;
}

int32_t MpyShortLarge(int16_t hi, int16_t lo, int16_t n)
{
    int32_t L = MultiplyLarge(hi, n);
    return MacLarge(L, MultiplyShort(lo, n), 1);
}

int32_t InvSqrt(int32_t L)
{
    if (L <= 0) {
        return 0x3FFFFFFF;
    }
    int16_t e = NormLarge(L);
    L = ShiftLeftLarge(L, e);
    e = SubShort(30, e);
    // An even exponent takes one more shift so that what remains can be halved exactly. The index
    // is then 16..63, or 0..47 after the subtraction, so i + 1 stays inside the table. L = 4 reads
    // entry 0 and shifts by 2, giving 0x1FFFC000, about 0.5 in Q30.
    if ((e & 1) == 0) {
        L = ShiftRightLarge(L, 1);
    }
    e = ShiftRightShort(e, 1);
    e = AddShort(e, 1);
    L = ShiftRightLarge(L, 9);
    int16_t i = ExtractHighShort(L);
    L = ShiftRightLarge(L, 1);
    int16_t a = static_cast<int16_t>(ExtractLowShort(L) & 0x7FFF);
    i = SubShort(i, 16);
    int32_t y = DepositHighLarge(kTabSqr[i]);
    int16_t t = SubShort(kTabSqr[i], kTabSqr[i + 1]);
    y = MsuLarge(y, t, a);
    return ShiftRightLarge(y, e);
}

void VitVadLog2(int32_t L, int16_t* exponent, int16_t* fraction)
{
    if (L <= 0) {
        *exponent = 0;
        *fraction = 0;
        return;
    }
    int16_t e = NormLarge(L);
    L = ShiftLeftLarge(L, e);
    *exponent = SubShort(30, e);
    L = ShiftRightLarge(L, 9);
    int16_t i = ExtractHighShort(L);
    L = ShiftRightLarge(L, 1);
    int16_t a = static_cast<int16_t>(ExtractLowShort(L) & 0x7FFF);
    i = SubShort(i, 32);
    int32_t y = DepositHighLarge(kTabLog[i]);
    int16_t t = SubShort(kTabLog[i], kTabLog[i + 1]);
    // The table rises, so t is negative and the subtraction adds. L = 1000 gives exponent 9, i =
    // 30, a = 16384 and fraction 31644, about 9.966.
    y = MsuLarge(y, t, a);
    *fraction = ExtractHighShort(y);
}

int32_t VitVad10Log10(int32_t L)
{
    int16_t e = 0;
    int16_t f = 0;
    VitVadLog2(L, &e, &f);
    // Three stands in for 10*log10(2) = 3.0103, so L = 1000 gives 7653, or 29.9 rather than 30.
    return 3 * (256 * static_cast<int32_t>(e) + f / 128);
}

int32_t VitVadGetSigmoidQ15(int32_t x)
{
    if (x >= 192) {
        return 32767;
    }
    if (x <= -192) {
        return 0;
    }
    // The limits above keep i in 0..5. x = -48 gives i = 1 and f = 16, so 8812 - 153 * 16 = 6364.
    int32_t m = x < 0 ? -x : x;
    int32_t i = m >> 5;
    int32_t f = m & 31;
    if (x >= 0) {
        return kSigmPos[i] + kSigmSlope[i] * f;
    }
    return kSigmNeg[i] - kSigmSlope[i] * f;
}

int32_t VitSqrtLutLarge(int32_t L, int32_t A)
{
    if (L < 1) {
        return 0;
    }
    int16_t n = NormLarge(L);
    int32_t m = ShiftRightLarge(ShiftLeftLarge(L, n), 10);
    // Halving for an even n leaves i in 8..31. L = 16 has n = 26, reads entry 0 and shifts right
    // by 12, giving 262144 = 4 * 65536.
    if ((n & 1) == 0) {
        m >>= 1;
    }
    int32_t i = m >> 16;
    int32_t v = AddLarge(kTabSqrtLut[i - 8] * 65536,
                         (kTabSqrtLut[i - 7] - kTabSqrtLut[i - 8]) * (m & 0xFFFF));
    // floor(-n / 2) + 1
    int32_t s = -((n + 1) / 2) + 1;
    // Only n = 0 gets here, that is L >= 2^30, where the result saturates to MAX_32.
    if (s > 0) {
        v = ShiftLeftLarge(v, static_cast<int16_t>(s));
    } else {
        v = ShiftRightLarge(v, static_cast<int16_t>(-s));
    }
    return AddLarge(A, v);
}

}  // namespace tarn
