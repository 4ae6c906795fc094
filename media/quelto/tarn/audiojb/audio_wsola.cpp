#include "audiojb/audio_wsola.h"

#include <algorithm>
#include <vector>

#include "audiojb/fixed_point.h"
#include "zorvic.h"

namespace tarn {

namespace {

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
    const int16_t step = static_cast<int16_t>(n >= 11 ? 32767 / n : 3277);
    int16_t wb = 32767;
    int16_t wa = 0;
    for (int32_t i = 0; i < n; ++i) {
        int32_t mix = AddLarge(static_cast<int32_t>(b[i]) * wb, static_cast<int32_t>(a[i]) * wa);
        out[i] = ExtractHighShort(ShiftLeftLarge(mix, 1));
        wb = SubShort(wb, step);
        wa = AddShort(wa, step);
    }
}

int32_t WsolaFindBestMatch(const int16_t* x, const int16_t* y, int32_t N, int32_t R, int32_t& score)
{
    if (x == nullptr || y == nullptr || N < 2 || R < 0) {
        return 0;
    }
    // Coarse search at half rate.
    const int32_t M = N / 2;
    std::vector<int16_t> yd((R + N + 1) / 2);
    std::vector<int16_t> xd((N + 1) / 2);
    for (int32_t k = 0; 2 * k < R + N; ++k) {
        yd[k] = ShiftRightShort(y[2 * k], 3);
    }
    for (int32_t k = 0; 2 * k < N; ++k) {
        xd[k] = ShiftRightShort(x[2 * k], 3);
    }
    int32_t E = 0;
    int32_t X = 0;
    for (int32_t k = 0; k < M; ++k) {
        E = MacLarge(E, yd[k], yd[k]);
        X = MacLarge(X, yd[k], xd[k]);
    }
    if (E < 4) {
        return 0;
    }
    int32_t best = Score(X, E);
    int32_t coarseLag = 0;
    for (int32_t j = 1; j <= R / 2; ++j) {
        if (j - 1 + M >= static_cast<int32_t>(yd.size())) {
            break;
        }
        E = MsuLarge(E, yd[j - 1], yd[j - 1]);
        E = MacLarge(E, yd[j - 1 + M], yd[j - 1 + M]);
        X = 0;
        for (int32_t k = 0; k < M; ++k) {
            X = MacLarge(X, yd[j + k], xd[k]);
        }
        int32_t s = Score(X, std::max(E, 4));
        if (s >= best) {
            best = s;
            coarseLag = 2 * j;
        }
    }
    // Fine search at full rate around the coarse lag.
    int32_t bestFine = INT32_MIN;
    int32_t lag = coarseLag;
    const int32_t lo = std::max(coarseLag - 1, 0);
    const int32_t hi = std::min(coarseLag + 1, R);
    for (int32_t l = lo; l <= hi; ++l) {
        int32_t Ef = 0;
        int32_t Xf = 0;
        for (int32_t k = 0; k < N; ++k) {
            int16_t yv = ShiftRightShort(y[l + k], 4);
            Ef = MacLarge(Ef, yv, yv);
            Xf = MacLarge(Xf, yv, ShiftRightShort(x[k], 4));
        }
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
    if (p->shift > 0) {
        step = sized(12.5 * kHz * ch);
        cand = target - step - p->shift;
    } else {
        step = sized(static_cast<double>(static_cast<int32_t>(kHz) * p->channels * 10));
        cand = target - p->shift;
    }
    if (cand < p->input || cand + step + sMax > p->input + L) {
        return -3;  // the search would leave the input
    }
    int32_t c1 = 0;
    int32_t c2 = 0;
    int32_t best1 = WsolaFindBestMatch(target, cand, sMax, 0, c1);
    int32_t best2 = WsolaFindBestMatch(target, cand, sMax, step, c2);
    int32_t lag;
    if (p->shift > 0) {
        lag = c2 >= 0.85 * c1 ? best2 : best1;
    } else {
        lag = c1 < 0.85 * c2 ? best2 : best1;
    }
    if (p->channels == 2) {
        lag = std::max(0, lag / 4 * 4);
    }
    const int16_t* src = cand + lag;
    const uint32_t count = static_cast<uint32_t>(p->input + L - src);
    if (count > outRoom || memcpy_s(out, outRoom * sizeof(int16_t), src, count * sizeof(int16_t)) != 0) {
        return -1;
    }
    WsolaCrossFade(src, target, out, sMax);
    outLen = count;
    return 0;
}
