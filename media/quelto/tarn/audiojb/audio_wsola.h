// Waveform-similarity overlap-add: lengthens or shortens a block of 16-bit
// PCM by a requested shift while keeping the waveform continuous.
#ifndef TARN_AUDIOJB_AUDIO_WSOLA_H
#define TARN_AUDIOJB_AUDIO_WSOLA_H

#include <cstdint>

namespace tarn {

struct AudioWsolaParams {
    const int16_t* input = nullptr;
    uint16_t inputLen = 0;   // samples: history plus the new samples
    int16_t shift = 0;       // samples; positive lengthens, negative shortens
    uint32_t rate = 0;       // Hz
    uint32_t channels = 1;
    uint32_t normalSize = 20;  // ms: 10 or 20
};

// The lag 0..R at which y (R + N samples) best matches x (N samples).
int32_t WsolaFindBestMatch(const int16_t* x, const int16_t* y, int32_t N, int32_t R, int32_t& score);
// n samples fading from oldSeg into newSeg; out may be oldSeg.
void WsolaCrossFade(const int16_t* newSeg, const int16_t* oldSeg, int16_t* out, int32_t n);

}  // namespace tarn

// 0, -1 null pointer or copy failure, -2 wrong input length, -3 shift out of
// range, -5 rate outside 8000..48000.
int32_t AudioJbWsolaProcess(const tarn::AudioWsolaParams* params, int16_t* out, uint32_t& outLen, uint32_t outRoom);

#endif
