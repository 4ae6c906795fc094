// libopus as the sending side's encoder: 20-ms packets at 48 kHz.
#ifndef TARN_TESTS_AUDIOJB_OPUS_FIXTURE_H
#define TARN_TESTS_AUDIOJB_OPUS_FIXTURE_H

#include <opus.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace audiotest {

// Cuts interleaved PCM into 20-ms frames and codes them with a single encoder, whose state carries
// over from packet to packet.
inline std::vector<std::vector<uint8_t>> OpusPackets(const std::vector<int16_t>& pcm, int ch, int bitrate = 32000)
{
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, ch, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf(1500);
    const size_t frame = 960 * static_cast<size_t>(ch);
    // An incomplete last frame is left out: 2000 mono samples give two packets and drop 80.
    for (size_t pos = 0; pos + frame <= pcm.size(); pos += frame) {
        int n = opus_encode(enc, pcm.data() + pos, 960, buf.data(), 1500);
        // An encoder error yields an empty packet, so packet i still stands for time i * 20 ms.
        out.emplace_back(buf.begin(), buf.begin() + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    return out;
}

}  // namespace audiotest

#endif
