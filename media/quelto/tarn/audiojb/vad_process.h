// Sub-band SNR voice-activity detector after the SILK speech-activity
// analysis (RFC 6716): a three-stage two-band filter bank, sub-frame energies,
// slowly adapting noise levels and an SNR in Q7, analysed over two pieces.
#ifndef TARN_AUDIOJB_VAD_PROCESS_H
#define TARN_AUDIOJB_VAD_PROCESS_H

#include <cstdint>

namespace tarn {

class VadProcess {
public:
    static constexpr int32_t kBands = 4;
    static constexpr uint32_t kMaxPiece = 480;
    static constexpr int32_t kVoiceThresholdQ7 = 1280;
    static constexpr int32_t kMusicThresholdQ7 = 2560;
    static constexpr int32_t kNotReady = -8;

    void Init();
    // One piece of at most 480 samples; the decision (0/1), or -8 while
    // warming up or for a piece that is too long.
    int32_t VadApply(const int16_t* samples, uint32_t n);
    int32_t GetSnrQ7() const { return m_snrQ7; }
    void SetVadTreshold(int32_t q7) { m_threshold = q7; }
    int32_t GetVadTreshold() const { return m_threshold; }

    // Two-band analysis filter bank (first-order all-pass sections); N even.
    static void AnaFiltBank(const int16_t* in, int32_t* state, int16_t* outL, int16_t* outH, int32_t N);

    // State of the last analysis, for inspection.
    const int32_t* NoiseLevels() const { return m_nl; }
    const int32_t* InvNoiseLevels() const { return m_invNl; }
    const int32_t* BandEnergies() const { return m_lastEnergy; }
    // Bands of the last analysed frame: lowest (after the differentiator) first.
    const int16_t* Band(int32_t b) const { return m_bands[b]; }
    int32_t BandLength(int32_t b) const { return m_bandLen[b]; }
    int32_t RunCount() const { return m_runCount; }

private:
    void Analyse(const int16_t* x, int32_t N);
    void UpdateNoiseLevels(const int32_t* energy);

    int32_t m_runCount = 0;
    int32_t m_callCount = 0;
    int32_t m_anaState[2] = {0, 0};
    int32_t m_anaState1[2] = {0, 0};
    int32_t m_anaState2[2] = {0, 0};
    int16_t m_hpState = 0;
    int32_t m_xnrgSubfr[kBands] = {};
    int32_t m_nl[kBands] = {};
    int32_t m_invNl[kBands] = {};
    int32_t m_bias[kBands] = {};
    int32_t m_snrQ7 = 0;
    int32_t m_threshold = kVoiceThresholdQ7;
    uint32_t m_history = 0;
    int16_t m_frame[2 * kMaxPiece] = {};

    int32_t m_lastEnergy[kBands] = {};
    int16_t m_bands[kBands][kMaxPiece] = {};
    int32_t m_bandLen[kBands] = {};
};

}  // namespace tarn

#endif
