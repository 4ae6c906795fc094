// Mel-cepstral distortion of played audio against a reference by sptk, each
// window aligned by dynamic time warping (stretching and compression move the
// played audio in time).
#ifndef TARN_TESTS_AUDIOJB_SPTK_MCD_H
#define TARN_TESTS_AUDIOJB_SPTK_MCD_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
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
// against ref over windows of win samples (mono, 48 kHz), each aligned by
// sptk's dtw; x is shifted back by offset samples first. The windows run side
// by side. Negative when sptk fails.
inline double WindowedMcd(const std::vector<int16_t>& ref, const std::vector<int16_t>& x, size_t offset,
                          const std::string& dir, size_t win = 480000)
{
    struct Part {
        double sum = 0;
        size_t pairs = 0;
        bool ok = false;
    };
    auto window = [&](size_t w) {
        Part part;
        const std::string tag = std::to_string(w / win);
        const std::string a = MelCepstraFile(ref, w, win, dir, "ref" + tag);
        const std::string b = MelCepstraFile(x, w + offset, win, dir, "x" + tag);
        const std::string path = dir + "/dtw" + tag + ".out";
        const std::string cmd = "sptk dtw -m 24 -p 5 '" + a + "' '" + b + "' > '" + path + "' 2>/dev/null";
        if (!a.empty() && !b.empty() && std::system(cmd.c_str()) == 0) {
            part.ok = true;
            FILE* fp = std::fopen(path.c_str(), "rb");
            std::vector<float> v(50);
            while (fp && std::fread(v.data(), sizeof(float), 50, fp) == 50) {
                double d = 0;
                for (int m = 1; m < 25; ++m) {
                    const double e = v[m] - v[25 + m];
                    d += e * e;
                }
                part.sum += 10.0 / std::log(10.0) * std::sqrt(2.0 * d);
                ++part.pairs;
            }
            if (fp) {
                std::fclose(fp);
            }
        }
        std::remove(a.c_str());
        std::remove(b.c_str());
        std::remove(path.c_str());
        return part;
    };
    std::vector<std::future<Part>> parts;
    for (size_t w = 0; w + win <= ref.size(); w += win) {
        parts.push_back(std::async(std::launch::async, window, w));
    }
    double sum = 0;
    size_t pairs = 0;
    bool ok = !parts.empty();
    for (auto& f : parts) {
        const Part p = f.get();
        ok = ok && p.ok;
        sum += p.sum;
        pairs += p.pairs;
    }
    return ok && pairs ? sum / static_cast<double>(pairs) : -1;
}

}  // namespace audiotest

#endif
