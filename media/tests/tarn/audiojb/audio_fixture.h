// Test signals: the recorded voice prompts of the system, speech spoken by
// espeak-ng at test time, and generated tones and noise.
#ifndef TARN_TESTS_AUDIOJB_AUDIO_FIXTURE_H
#define TARN_TESTS_AUDIOJB_AUDIO_FIXTURE_H

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace audiotest {

// Supplies 16-bit test audio from WAV files, from speech synthesised by external programs, and
// from formulas. File and speech sources yield a Pcm with its rate and channel count, and leave
// samples empty on failure, so a caller can detect a missing prompt or tool. The generators return
// bare sample vectors, which Append joins into longer signals.
struct Pcm {
    std::vector<int16_t> samples;
    uint32_t rate = 0;
    uint32_t channels = 0;
};

// 16-bit PCM WAV; empty on anything else.
inline Pcm ReadWav(const std::string& path)
{
    Pcm out;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The size test comes first so that both comparisons stay inside the buffer.
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0) {
        return out;
    }
    size_t pos = 12;
    uint16_t bits = 0;
    while (pos + 8 <= d.size()) {
        uint32_t len = 0;
        std::memcpy(&len, d.data() + pos + 4, 4);
        const char* body = d.data() + pos + 8;
        // A chunk length beyond the end of the file is cut to what is there: in a 1044-byte file,
        // a data chunk at 36 gets at most 1044 - 36 - 8 = 1000 bytes, or 500 samples.
        if (pos + 8 + len > d.size()) {
            len = static_cast<uint32_t>(d.size() - pos - 8);
        }
        if (std::memcmp(d.data() + pos, "fmt ", 4) == 0 && len >= 16) {
            uint16_t ch = 0;
            std::memcpy(&ch, body + 2, 2);
            std::memcpy(&out.rate, body + 4, 4);
            std::memcpy(&bits, body + 14, 2);
            out.channels = ch;
        } else if (std::memcmp(d.data() + pos, "data", 4) == 0 && bits == 16) {
            // Reached only if a fmt chunk with 16 bits came earlier; otherwise samples stay empty
            // even when rate and channels are set. An odd last byte is dropped.
            out.samples.resize(len / 2);
            std::memcpy(out.samples.data(), body, out.samples.size() * 2);
        }
        // RIFF chunks are padded to even length, so a 5-byte body advances 8 + 5 + 1 = 14 bytes.
        pos += 8 + len + (len & 1);
    }
    return out;
}

inline std::string TempDir()
{
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/audiojb_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// The voice prompts Debian's alsa-utils installs (48 kHz mono).
inline std::vector<std::string> PromptFiles()
{
    return {"Front_Center", "Front_Left", "Front_Right", "Rear_Center", "Rear_Left", "Rear_Right",
            "Side_Left", "Side_Right"};
}

inline Pcm Prompt(const std::string& name)
{
    return ReadWav("/usr/share/sounds/alsa/" + name + ".wav");
}

// Speech from espeak-ng, resampled by sox to the given rate (mono).
inline Pcm Espeak(const std::string& text, uint32_t rate = 48000)
{
    std::string dir = TempDir();
    std::string raw = dir + "/say.wav";
    std::string out = dir + "/say48.wav";
    std::string cmd = "espeak-ng -w '" + raw + "' '" + text + "' >/dev/null 2>&1 && sox '" + raw + "' -r " +
                      std::to_string(rate) + " -b 16 -c 1 '" + out + "' >/dev/null 2>&1";
    Pcm p;
    // The && makes the status cover both programs; if either fails, p stays empty with rate 0.
    if (std::system(cmd.c_str()) == 0) {
        p = ReadWav(out);
    }
    // The files go first because rmdir removes only an empty directory.
    std::remove(raw.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
    return p;
}

inline std::vector<int16_t> Silence(size_t n) { return std::vector<int16_t>(n, 0); }

inline std::vector<int16_t> Noise(size_t n, double rms, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms);
    std::vector<int16_t> v(n);
    for (auto& s : v) {
        double x = g(rng);
        // Clamping precedes the cast because converting an out-of-range double to int16_t is
        // undefined; 40000 becomes 32767.
        s = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, x)));
    }
    return v;
}

// A voiced vowel-like tone: a fundamental with decaying harmonics.
inline std::vector<int16_t> Voiced(size_t n, double f0, uint32_t rate, double amp = 8000.0)
{
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / rate;
        double x = 0;
        for (int h = 1; h <= 6; ++h) {
            // The phase offset h keeps the harmonics from all starting at zero together. The sum
            // stays within 1 + 1/2 + ... + 1/6 = 2.45, so after halving the peak is below 1.225 *
            // amp, or 9800 for the default.
            x += std::sin(2 * M_PI * f0 * h * t + h) / h;
        }
        v[i] = static_cast<int16_t>(amp * x / 2.0);
    }
    return v;
}

inline void Append(std::vector<int16_t>& a, const std::vector<int16_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

}  // namespace audiotest

#endif
