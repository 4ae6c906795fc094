/*
 * Stretches or shrinks a block of PCM by resuming from an earlier or later point of the input that
 * resembles the point where the new samples begin. AudioJbWsolaProcess derives all lengths from
 * rate, channels and frame size, places a search window, and runs WsolaFindBestMatch twice: at lag
 * 0 alone, then over the whole window. The input from the chosen lag onwards is copied out, and
 * WsolaCrossFade then smooths the join. The search is fixed-point, with vectorised dot products
 * where the saturating sums cannot clip.
 */
#include "audiojb/audio_wsola.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "audiojb/fixed_point.h"
#include "zorvic.h"

namespace tarn {

namespace {

// Gives about X / (2·sqrt(E)), as InvSqrt is in Q30 and MpyInt32 drops 31 bits. The energy of x is
// left out because it is the same for every lag.
int32_t Score(int32_t X, int32_t E)
{
    int16_t xh = 0, xl = 0, ih = 0, il = 0;
    ExtractLarge(X, &xh, &xl);
    ExtractLarge(InvSqrt(E), &ih, &il);
    return MpyInt32(xh, xl, ih, il);
}

}  // namespace

void WsolaCrossFade(const int16_t* a, const int16_t* b, int16_t* out, int32_t n)
{
    if (b == nullptr || a == nullptr || out == nullptr || n <= 0) {
        return;
    }
    // The weights add up to 32767 while b fades out and a fades in. With n = 100 the step is 327,
    // so the last sample mixes wa = 32373 with wb = 394. Below 11 samples the step is fixed, so a
    // fade of 5 samples ends at wa = 13108.
    const int16_t step = static_cast<int16_t>(n >= 11 ? 32767 / n : 3277);
    int16_t wb = 32767;
    int16_t wa = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t mix = AddLarge(static_cast<int32_t>(b[i]) * wb, static_cast<int32_t>(a[i]) * wa);
        // Both inputs at i are read before out[i] is written, which lets out share a buffer with
        // either.
        out[i] = ExtractHighShort(ShiftLeftLarge(mix, 1));
        wb = SubShort(wb, step);
        wa = AddShort(wa, step);
    }
}

namespace {

// Plain dot products; callers guarantee they cannot leave the 32-bit range.
int32_t DotScalar(const int16_t* a, const int16_t* b, int32_t n, int32_t k, int32_t acc)
{
    for (; k < n; ++k) {
        acc += static_cast<int32_t>(a[k]) * b[k];
    }
    return acc;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Needs AVX2 at run time, so call it only through Dot. Each madd adds neighbouring products into
// eight 32-bit lanes, which are folded 8 to 4 to 2 to 1; DotScalar adds the last n % 16 samples.
__attribute__((target("avx2"))) int32_t DotAvx2(const int16_t* a, const int16_t* b, int32_t n)
{
    int32_t k = 0;
    __m256i v = _mm256_setzero_si256();
    for (; k + 16 <= n; k += 16) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k));
        v = _mm256_add_epi32(v, _mm256_madd_epi16(x, y));
    }
    __m128i w = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 0, 3, 2)));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, _MM_SHUFFLE(2, 3, 0, 1)));
    return DotScalar(a, b, n, k, _mm_cvtsi128_si32(w));
}

int32_t DotSse2(const int16_t* a, const int16_t* b, int32_t n)
{
    int32_t k = 0;
    __m128i v = _mm_setzero_si128();
    for (; k + 8 <= n; k += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        v = _mm_add_epi32(v, _mm_madd_epi16(x, y));
    }
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return DotScalar(a, b, n, k, _mm_cvtsi128_si32(v));
}

// The fallback needs no test of its own: SSE2 is part of x86-64.
const bool g_avx2 = __builtin_cpu_supports("avx2");

int32_t Dot(const int16_t* a, const int16_t* b, int32_t n)
{
    return g_avx2 ? DotAvx2(a, b, n) : DotSse2(a, b, n);
}
#else
int32_t Dot(const int16_t* a, const int16_t* b, int32_t n)
{
    return DotScalar(a, b, n, 0, 0);
}
#endif

// ShiftRightShort for the fixed shifts 3 and 4, inline for the search loops.
inline int16_t Down(int16_t a, int n)
{
    return static_cast<int16_t>(a >> n);
}

int64_t Energy(const int16_t* a, int32_t n)
{
    int64_t e = 0;
    for (int32_t k = 0; k < n; ++k) {
        e += static_cast<int32_t>(a[k]) * a[k];
    }
    return e;
}

// True when every partial sum of MacLarge over a·b stays inside 32 bits, so
// the saturating chain equals the plain sum (and sets no indicator): the
// partial sums are bounded by 2·Σ|a·b| <= 2·sqrt(Σa²·Σb²) (Cauchy-Schwarz).
// Operands shifted right by 3 or more never reach the one saturating product.
bool NoSaturation(int64_t ea, int64_t eb)
{
    // 360 samples of size 4096 have an energy near 6·10^9, whose square no longer fits in 64 bits.
    const unsigned __int128 lim = static_cast<unsigned __int128>(MAX_32) * MAX_32;
    return 4 * static_cast<unsigned __int128>(ea) * static_cast<unsigned __int128>(eb) <= lim;
}

// Σ MacLarge(a[k], b[k]) from 0: the plain sum when it cannot saturate, the
// saturating chain otherwise.
int32_t MacSum(const int16_t* a, const int16_t* b, int32_t n, int64_t ea, int64_t eb)
{
    if (NoSaturation(ea, eb)) {
        // Doubled because MacLarge adds 2·a·b per step.
        return 2 * Dot(a, b, n);
    }
    int32_t s = 0;
    for (int32_t k = 0; k < n; ++k) {
        s = MacLarge(s, a[k], b[k]);
    }
    return s;
}

}  // namespace

int32_t WsolaFindBestMatch(const int16_t* x, const int16_t* y, int32_t N, int32_t R, int32_t& score)
{
    if (x == nullptr || y == nullptr || N < 2 || R < 0) {
        return 0;
    }
    // Coarse search at half rate. The energy slides; the cross term is
    // recomputed per lag, through the plain sum wherever it cannot saturate.
    const int32_t M = N / 2;
    std::vector<int16_t> yd((R + N + 1) / 2);
    std::vector<int16_t> xd((N + 1) / 2);
    for (int32_t k = 0; 2 * k < R + N; ++k) {
        yd[k] = Down(y[2 * k], 3);
    }
    for (int32_t k = 0; 2 * k < N; ++k) {
        xd[k] = Down(x[2 * k], 3);
    }
    const int64_t ex = Energy(xd.data(), M);
    int64_t ey = Energy(yd.data(), M);  // exact, for the saturation bound only
    int32_t E = MacSum(yd.data(), yd.data(), M, ey, ey);
    int32_t X = MacSum(yd.data(), xd.data(), M, ey, ex);
    // Returns before score is written, so the caller's initial value stands.
    if (E < 4) {
        return 0;
    }
    int32_t best = Score(X, E);
    int32_t coarseLag = 0;
    for (int32_t j = 1; j <= R / 2; ++j) {
        if (j - 1 + M >= static_cast<int32_t>(yd.size())) {
            break;
        }
        const int16_t out = yd[j - 1];
        const int16_t in = yd[j - 1 + M];
        // Removing the oldest sample before adding the new one leaves headroom. ey makes the same
        // move exactly, so the bound in MacSum holds even where E has clipped.
        E = MsuLarge(E, out, out);
        E = MacLarge(E, in, in);
        ey += static_cast<int32_t>(in) * in - static_cast<int32_t>(out) * out;
        X = MacSum(yd.data() + j, xd.data(), M, ey, ex);
        int32_t s = Score(X, std::max(E, 4));
        // On a tie the later lag wins here, while the fine search keeps the earlier one.
        if (s >= best) {
            best = s;
            coarseLag = 2 * j;
        }
    }
    // Fine search at full rate around the coarse lag.
    std::vector<int16_t> xf(N);
    for (int32_t k = 0; k < N; ++k) {
        xf[k] = Down(x[k], 4);
    }
    const int64_t exf = Energy(xf.data(), N);
    std::vector<int16_t> yf(N);
    int32_t bestFine = INT32_MIN;
    int32_t lag = coarseLag;
    // The coarse pass tries even lags only, so the odd neighbours are scored too, clipped to 0..R.
    // With R = 0 this rates lag 0 alone.
    const int32_t lo = std::max(coarseLag - 1, 0);
    const int32_t hi = std::min(coarseLag + 1, R);
    for (int32_t l = lo; l <= hi; ++l) {
        for (int32_t k = 0; k < N; ++k) {
            yf[k] = Down(y[l + k], 4);
        }
        const int64_t eyf = Energy(yf.data(), N);
        const int32_t Ef = MacSum(yf.data(), yf.data(), N, eyf, eyf);
        const int32_t Xf = MacSum(yf.data(), xf.data(), N, eyf, exf);
        int32_t s = ExtractLowShort(Score(Xf, std::max(Ef, 1)));
        if (s > bestFine) {
            bestFine = s;
            lag = l;
        }
    }
    score = bestFine;
    return lag;
}

}  // namespace tarn

int32_t AudioJbWsolaProcess(const tarn::AudioWsolaParams* p, int16_t* out, uint32_t& outLen, uint32_t outRoom)
{
    using namespace tarn;
    if (p == nullptr) {
        return -1;
    }
    if (p->rate < 8000 || p->rate > 48000) {
        return -5;
    }
    if (out == nullptr || p->input == nullptr) {
        return -1;
    }
    const double kHz = p->rate / 1000.0;
    const double ch = static_cast<double>(p->channels);
    const bool half = p->normalSize == 10;
    auto sized = [half](double v) {
        int32_t t = static_cast<int32_t>(v);
        return half ? t / 2 : t;
    };
    // Lengths count the samples of all channels together. For 48 kHz mono and 20 ms: L = 1920, ofs
    // = 960, sMin = 120, sMax = 360, sNeg = -120.
    const int32_t L = sized(ch * 40 * kHz);
    const int32_t ofs = sized(ch * 20 * kHz);
    const int32_t sMin = sized(2.5 * ch * kHz);
    const int32_t sMax = sized(7.5 * ch * kHz);
    const int32_t sNeg = sized(-2.5 * ch * kHz);
    const bool shiftOk = (p->shift >= sMin && p->shift <= sMax) || p->shift == sNeg;
    if (p->inputLen != L) {
        return -2;
    }
    if (!shiftOk) {
        return -3;
    }
    const int16_t* target = p->input + ofs;
    const int16_t* cand;
    int32_t step;
    // Lengthening starts at least shift samples before target and so repeats input; shortening
    // starts at least -shift samples after it and so skips input. At 48 kHz mono, shift 120 yields
    // 1080 to 1680 samples and shift -120 yields 360 to 840.
    if (p->shift > 0) {
        step = sized(12.5 * kHz * ch);
        cand = target - step - p->shift;
    } else {
        step = sized(static_cast<double>(static_cast<int32_t>(kHz) * p->channels * 10));
        cand = target - p->shift;
    }
    // The search reads step + sMax samples from cand. As lag never exceeds step, this also leaves
    // at least sMax samples for the cross-fade.
    if (cand < p->input || cand + step + sMax > p->input + L) {
        return -3;  // the search would leave the input
    }
    int32_t c1 = 0;
    int32_t c2 = 0;
    int32_t best1 = WsolaFindBestMatch(target, cand, sMax, 0, c1);
    int32_t best2 = WsolaFindBestMatch(target, cand, sMax, step, c2);
    int32_t lag;
    // Lengthening leans towards the searched lag, shortening towards lag 0. With c1 = 1000, best2
    // is taken from c2 = 850 when lengthening, but only from 1177 when shortening.
    if (p->shift > 0) {
        lag = c2 >= 0.85 * c1 ? best2 : best1;
    } else {
        lag = c1 < 0.85 * c2 ? best2 : best1;
    }
    if (p->channels == 2) {
        // Rounds down to whole stereo frames so the channels do not swap: 603 becomes 600.
        lag = std::max(0, lag / 4 * 4);
    }
    const int16_t* src = cand + lag;
    const uint32_t count = static_cast<uint32_t>(p->input + L - src);
    if (count > outRoom || memcpy_s(out, outRoom * sizeof(int16_t), src, count * sizeof(int16_t)) != 0) {
        return -1;
    }
    // Must follow the copy, which would otherwise overwrite the fade. The output opens as target
    // and has moved over to src after sMax samples.
    WsolaCrossFade(src, target, out, sMax);
    outLen = count;
    return 0;
}
