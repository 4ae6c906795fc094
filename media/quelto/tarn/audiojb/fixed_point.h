// Saturating 16/32-bit fixed-point operators in the style of the ITU-T basic
// operators, with the G.729 double-precision helpers, logarithm and inverse
// square root, a table square root and the SILK sigmoid. The overflow and
// carry indicators are per thread, so streams on different threads never
// share them.
#ifndef TARN_AUDIOJB_FIXED_POINT_H
#define TARN_AUDIOJB_FIXED_POINT_H

#include <cstdint>

namespace tarn {

constexpr int16_t MIN_16 = -32768;
constexpr int16_t MAX_16 = 32767;
constexpr int32_t MIN_32 = INT32_MIN;
constexpr int32_t MAX_32 = INT32_MAX;

// __thread: a plain TLS slot, read without the wrapper call of a C++ thread_local.
extern __thread int16_t g_tplcOverflow;
extern __thread int16_t g_tplcCarry;

int16_t NegateShort(int16_t a);
int16_t Sature(int32_t L);
int16_t Saturate(int32_t L);
int16_t AddShort(int16_t a, int16_t b);
int16_t SubShort(int16_t a, int16_t b);
int16_t AbsShort(int16_t a);
int16_t ShiftLeftShort(int16_t a, int16_t n);
int16_t ShiftRightShort(int16_t a, int16_t n);
int16_t MultiplyShort(int16_t a, int16_t b);
int16_t RoundShort(int32_t L);
int32_t NegateLarge(int32_t A);
int16_t MutiplyRoundShort(int16_t a, int16_t b);
int32_t ShiftLeftLarge(int32_t A, int16_t n);
int32_t ShiftRightLarge(int32_t A, int16_t n);
int16_t MacRightShort(int32_t A, int16_t a, int16_t b);
int16_t MsuRightShort(int32_t A, int16_t a, int16_t b);
int32_t DepositHighLarge(int16_t a);
int32_t DepositLowLarge(int16_t a);
int32_t AbsLarge(int32_t A);
int32_t SatLarge(int32_t A);
int16_t NormShort(int16_t a);
int16_t NormLarge(int32_t A);
int32_t VitMulSuLarge(int16_t a, uint16_t u);
uint32_t VitMuluuLarge(uint16_t u, uint16_t v);

// The operators of the inner loops, inline.
inline int32_t MultiplyLarge(int16_t a, int16_t b)
{
    int32_t p = static_cast<int32_t>(a) * b;
    if (p == 0x40000000) {
        g_tplcOverflow = 1;
        return MAX_32;
    }
    return p * 2;
}

inline int16_t ExtractHighShort(int32_t L)
{
    return static_cast<int16_t>(L >> 16);
}

inline int16_t ExtractLowShort(int32_t L)
{
    return static_cast<int16_t>(L);
}

inline int32_t AddLarge(int32_t A, int32_t B)
{
    int32_t s = static_cast<int32_t>(static_cast<uint32_t>(A) + static_cast<uint32_t>(B));
    if (((A ^ B) & MIN_32) == 0 && ((s ^ A) & MIN_32) != 0) {
        g_tplcOverflow = 1;
        return A < 0 ? MIN_32 : MAX_32;
    }
    return s;
}

inline int32_t SubLarge(int32_t A, int32_t B)
{
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(A) - static_cast<uint32_t>(B));
    if (((A ^ B) & MIN_32) != 0 && ((d ^ A) & MIN_32) != 0) {
        g_tplcOverflow = 1;
        return A < 0 ? MIN_32 : MAX_32;
    }
    return d;
}

inline int32_t MacLarge(int32_t A, int16_t a, int16_t b)
{
    return AddLarge(A, MultiplyLarge(a, b));
}

inline int32_t MsuLarge(int32_t A, int16_t a, int16_t b)
{
    return SubLarge(A, MultiplyLarge(a, b));
}

// Double precision: a 32-bit value as hi (16 bits) and lo (15 bits).
void ExtractLarge(int32_t L, int16_t* hi, int16_t* lo);
int32_t CompLarge(int16_t hi, int16_t lo);
int32_t MpyInt32(int16_t hi1, int16_t lo1, int16_t hi2, int16_t lo2);
int32_t MpyShortLarge(int16_t hi, int16_t lo, int16_t n);

// 1/sqrt(L) in Q30; 0x3FFFFFFF for L <= 0.
int32_t InvSqrt(int32_t L);
// log2(L) as an integer exponent and a Q15 fraction; 0 and 0 for L <= 0.
void VitVadLog2(int32_t L, int16_t* exponent, int16_t* fraction);
// About 10*log10(L) in Q8 (3 * log2).
int32_t VitVad10Log10(int32_t L);
// Sigmoid of a Q5 value, in Q15.
int32_t VitVadGetSigmoidQ15(int32_t x);
// A + sqrt(L) * 65536, from a 25-entry table; 0 for L < 1.
int32_t VitSqrtLutLarge(int32_t L, int32_t A);

}  // namespace tarn

#endif
