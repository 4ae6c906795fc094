/*
 * Decides whether audio holds speech by comparing the energy in four frequency bands with a
 * running noise estimate. VadApply joins two pieces into a frame and hands it to Analyse, which
 * splits it with three AnaFiltBank stages, measures energies, lets UpdateNoiseLevels adapt, and
 * only then forms the SNR and decision. Filter memories and noise levels carry over between
 * frames, so pieces must arrive in order, after Init.
 */
#include "audiojb/vad_process.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "audiojb/fixed_point.h"

namespace tarn {

namespace {

constexpr int16_t kAllPass0 = 10788;
constexpr int16_t kAllPass1 = -24290;

// (a * b16) >> 16 with a 64-bit product.
inline int32_t MulWB(int32_t a, int16_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 16);
}

inline int32_t AddPosSat(int32_t a, int32_t b)
{
    int64_t s = static_cast<int64_t>(a) + b;
    return s > MAX_32 ? MAX_32 : static_cast<int32_t>(s);
}

}  // namespace

// Required before the first piece: the non-zero biases keep UpdateNoiseLevels from dividing by
// zero on silence. The threshold is left as set.
void VadProcess::Init()
{
    static const int32_t kNl[kBands] = {5000, 2500, 1600, 1200};
    static const int32_t kBias[kBands] = {50, 25, 16, 12};
    m_runCount = 0;
    std::fill(std::begin(m_anaState), std::end(m_anaState), 0);
    std::fill(std::begin(m_anaState1), std::end(m_anaState1), 0);
    std::fill(std::begin(m_anaState2), std::end(m_anaState2), 0);
    m_hpState = 0;
    for (int32_t b = 0; b < kBands; ++b) {
        m_xnrgSubfr[b] = 0;
        m_nl[b] = kNl[b];
        m_invNl[b] = MAX_32 / kNl[b];
        m_bias[b] = kBias[b];
        m_lastEnergy[b] = 0;
        m_bandLen[b] = 0;
    }
    m_snrQ7 = 0;
    m_history = 0;
}

void VadProcess::AnaFiltBank(const int16_t* in, int32_t* S, int16_t* outL, int16_t* outH, int32_t N)
{
    for (int32_t k = 0; k < N / 2; ++k) {
        int32_t in32 = static_cast<int32_t>(in[2 * k]) * 1024;
        int32_t Y = SubLarge(in32, S[0]);
        // The coefficient 41246 / 65536 does not fit in an int16_t, so it is stored less 65536 and
        // Y is added back.
        int32_t X = AddLarge(Y, MulWB(Y, kAllPass1));
        int32_t out1 = AddLarge(S[0], X);
        S[0] = AddLarge(in32, X);

        in32 = static_cast<int32_t>(in[2 * k + 1]) * 1024;
        Y = SubLarge(in32, S[1]);
        X = MulWB(Y, kAllPass0);
        int32_t out2 = AddLarge(S[1], X);
        S[1] = AddLarge(in32, X);

        int32_t sum = AddLarge(out2, out1);
        int32_t diff = SubLarge(out2, out1);
        outL[k] = Saturate(((sum >> 10) + 1) >> 1);
        outH[k] = Saturate(((diff >> 10) + 1) >> 1);
    }
}

int32_t VadProcess::VadApply(const int16_t* samples, uint32_t n)
{
    if (samples == nullptr || n > kMaxPiece) {
        return kNotReady;
    }
    if (m_callCount == MAX_32) {
        // 47 is odd like MAX_32, so the pairing of pieces is kept.
        m_callCount = 47;
    }
    if ((m_callCount & 1) == 0) {
        std::memcpy(m_frame, samples, n * sizeof(int16_t));
    } else {
        // Both pieces of a pair must have the same n, since it sets the offset here and the frame
        // length below.
        std::memcpy(m_frame + n, samples, n * sizeof(int16_t));
        // Restarts at 1003, past both the 20-frame warm-up and the fast adaptation that ends at
        // 985.
        m_runCount = m_runCount >= MAX_32 - 1 ? 1003 : m_runCount + 1;
        Analyse(m_frame, static_cast<int32_t>(2 * n));
    }
    ++m_callCount;
    if (m_runCount < 20) {
        return kNotReady;
    }
    return static_cast<int32_t>(m_history & 1u);
}

void VadProcess::Analyse(const int16_t* x, int32_t N)
{
    int16_t low1[kMaxPiece];
    int16_t low2[kMaxPiece / 2];
    const int32_t n1 = N / 2;
    const int32_t n2 = N / 4;
    const int32_t n3 = N / 8;
    m_bandLen[0] = n3;
    m_bandLen[1] = n3;
    m_bandLen[2] = n2;
    m_bandLen[3] = n1;

    AnaFiltBank(x, m_anaState, low1, m_bands[3], N);
    AnaFiltBank(low1, m_anaState1, low2, m_bands[2], n1);
    AnaFiltBank(low2, m_anaState2, m_bands[0], m_bands[1], n2);

    // Differentiator on the lowest band.
    int16_t* b0 = m_bands[0];
    if (n3 > 0) {
        b0[n3 - 1] = static_cast<int16_t>(b0[n3 - 1] >> 1);
        int16_t hpTmp = b0[n3 - 1];
        // Runs backwards so that each b0[i - 1] is halved but not yet differenced when used.
        // Halving keeps the differences within 16 bits.
        for (int32_t i = n3 - 1; i > 0; --i) {
            b0[i - 1] = static_cast<int16_t>(b0[i - 1] >> 1);
            b0[i] = static_cast<int16_t>(b0[i] - b0[i - 1]);
        }
        b0[0] = static_cast<int16_t>(b0[0] - m_hpState);
        m_hpState = hpTmp;
    }

    int32_t energy[kBands];
    for (int32_t b = 0; b < kBands; ++b) {
        const int32_t sub = m_bandLen[b] / 4;
        energy[b] = m_xnrgSubfr[b];
        int32_t sumSquared = 0;
        for (int32_t s = 0; s < 4; ++s) {
            sumSquared = 0;
            for (int32_t i = 0; i < sub; ++i) {
                int32_t t = m_bands[b][s * sub + i] >> 3;
                // Cannot overflow: t * t is at most 2^24 and sub at most 120.
                sumSquared += t * t;
            }
            // The last quarter counts half here, and in full as the starting energy of the next
            // frame.
            energy[b] = AddPosSat(energy[b], s < 3 ? sumSquared : sumSquared >> 1);
        }
        m_xnrgSubfr[b] = sumSquared;
        m_lastEnergy[b] = energy[b];
    }

    UpdateNoiseLevels(energy);

    int32_t sumSq = 0;
    for (int32_t b = 0; b < kBands; ++b) {
        if (energy[b] - m_nl[b] <= 0) {
            continue;
        }
        int32_t ratio;
        // Below 2^23 the energy can be shifted by 8; above it the noise is scaled down instead.
        // Either way ratio is in Q8.
        if ((energy[b] & 0xFF800000) == 0) {
            ratio = (energy[b] << 8) / (m_nl[b] + 1);
        } else {
            ratio = energy[b] / ((m_nl[b] >> 8) + 1);
        }
        int16_t e = 0;
        int16_t f = 0;
        VitVadLog2(ratio, &e, &f);
        // Log2 in Q7, less 8 * 128 for the Q8 scale: a ratio of 1024 gives 1280 - 1024 = 256, or
        // 2.0.
        int16_t s = static_cast<int16_t>(128 * e + f / 256 - 1024);
        sumSq += static_cast<int32_t>(s) * s;
    }
    // Three times the root mean square over all four bands, so roughly dB in Q7; bands at or below
    // the noise count as zero.
    m_snrQ7 = 3 * (VitSqrtLutLarge(sumSq / 4, 0) >> 16);
    m_history = (m_history << 1) | (m_snrQ7 >= m_threshold ? 1u : 0u);
}

void VadProcess::UpdateNoiseLevels(const int32_t* energy)
{
    int32_t minCoef = 0;
    if (m_runCount <= 985) {
        // Fast start: 32767 in frame 1, 16383 in frame 2, down to 520 in frame 985.
        minCoef = 32767 / (((m_runCount + 14) >> 4) + 1);
    }
    for (int32_t b = 0; b < kBands; ++b) {
        int32_t nl = m_nl[b];
        int32_t e = AddPosSat(energy[b], m_bias[b]);
        int32_t inv = MAX_32 / e;
        int32_t coef;
        if (e > (nl << 3)) {
            coef = 128;
        } else if (e < nl) {
            coef = 1024;
        } else {
            int32_t t = static_cast<int32_t>((static_cast<int64_t>(inv) * nl) >> 16);
            // About 1024 * nl / e, joining the two fixed rates: e = 2 * nl gives 512.
            coef = MulWB(t, 2048);
        }
        coef = std::max(coef, minCoef);
        // coef is in Q16, so 1024 closes 1/64 of the gap and 128 only 1/512; loud frames barely
        // raise the noise level.
        m_invNl[b] += MulWB(inv - m_invNl[b], static_cast<int16_t>(coef));
        if (m_invNl[b] <= 0) {
            m_invNl[b] = MAX_32;
        }
        // The cap keeps nl << 3 inside 32 bits.
        m_nl[b] = std::min(MAX_32 / m_invNl[b], 0x00FFFFFF);
    }
}

}  // namespace tarn
