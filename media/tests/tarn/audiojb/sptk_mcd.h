// Mel-cepstral distortion of played audio against a reference by sptk, each
// 10-s window aligned by dynamic time warping (stretching and compression
// move the played audio in time).
#ifndef TARN_TESTS_AUDIOJB_SPTK_MCD_H
#define TARN_TESTS_AUDIOJB_SPTK_MCD_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace audiotest {

// Mel-cepstra (order 24, all-pass 0.55) of 20-ms frames every 20 ms by sptk.
inline std::string MelCepstraFile(const std::vector<int16_t>& x, size_t from, size_t n, const std::string& dir,
                                  const std::string& name)
{
    const std::string in = dir + "/" + name + ".f32", out = dir + "/" + name + ".mcep";
    std::vector<float> f(n, 0.0f);
    for (size_t i = 0; i < n && from + i < x.size(); ++i) {
        f[i] = x[from + i];
    }
    FILE* fp = std::fopen(in.c_str(), "wb");
    if (!fp) {
        return "";
    }
    std::fwrite(f.data(), sizeof(float), f.size(), fp);
    std::fclose(fp);
    const std::string cmd = "sptk frame -l 960 -p 960 -n '" + in + "' | sptk window -l 960 -L 1024 | sptk mcep -l 1024 -m 24 -a 0.55 -e 1 > '" + out + "' 2>/dev/null";
    const int r = std::system(cmd.c_str());
    std::remove(in.c_str());
    return r == 0 ? out : "";
}

// Mean mel-cepstral distortion (dB, the cdist formula over c1..c24) of x
// against ref over 10-s windows (mono, 48 kHz), each aligned by sptk's dtw;
// x is shifted back by offset samples first. Negative when sptk fails.
inline double WindowedMcd(const std::vector<int16_t>& ref, const std::vector<int16_t>& x, size_t offset,
                          const std::string& dir)
{
    const size_t win = 480000;
    double sum = 0;
    size_t pairs = 0;
    for (size_t w = 0; w + win <= ref.size(); w += win) {
        const std::string a = MelCepstraFile(ref, w, win, dir, "ref");
        const std::string b = MelCepstraFile(x, w + offset, win, dir, "x");
        if (a.empty() || b.empty()) {
            return -1;
        }
        const std::string path = dir + "/dtw.out";
        const std::string cmd = "sptk dtw -m 24 -p 5 '" + a + "' '" + b + "' > '" + path + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            return -1;
        }
        FILE* fp = std::fopen(path.c_str(), "rb");
        std::vector<float> v(50);
        while (fp && std::fread(v.data(), sizeof(float), 50, fp) == 50) {
            double d = 0;
            for (int m = 1; m < 25; ++m) {
                const double e = v[m] - v[25 + m];
                d += e * e;
            }
            sum += 10.0 / std::log(10.0) * std::sqrt(2.0 * d);
            ++pairs;
        }
        if (fp) {
            std::fclose(fp);
        }
        std::remove(a.c_str());
        std::remove(b.c_str());
        std::remove(path.c_str());
    }
    return pairs ? sum / static_cast<double>(pairs) : -1;
}

}  // namespace audiotest

#endif
