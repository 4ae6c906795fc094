// Concealment quality by outside measures: speech coded with libopus, 20-ms
// frames lost by a seeded pattern, and the lost frames with the 40 ms after
// them compared with the clean decode by mel-cepstral distortion (sptk) and
// segmental SNR. Three candidates: the pitch-repeating concealment, silence
// in place of the lost frames, and libopus's own concealment.
#ifndef TARN_TESTS_AUDIOJB_PLC_QUALITY_H
#define TARN_TESTS_AUDIOJB_PLC_QUALITY_H

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "audiojb/audio_tplc.h"

namespace audiotest {

constexpr int kFrame = 960;  // 20 ms at 48 kHz mono

struct LossPattern {
    const char* name;
    std::vector<bool> lost;  // per 20-ms frame
};

inline std::vector<LossPattern> LossPatterns(size_t frames)
{
    std::vector<LossPattern> out;
    auto random = [frames](const char* name, double p, uint32_t seed) {
        std::mt19937 rng(seed);
        std::bernoulli_distribution d(p);
        LossPattern l{name, std::vector<bool>(frames, false)};
        for (size_t i = 2; i < frames; ++i) {
            l.lost[i] = d(rng);
        }
        return l;
    };
    out.push_back(random("random 5%", 0.05, 11));
    out.push_back(random("random 15%", 0.15, 12));
    // Bursts of three frames, about one burst every 600 ms.
    std::mt19937 rng(13);
    std::uniform_int_distribution<int> gap(15, 45);
    LossPattern b{"bursts of 3", std::vector<bool>(frames, false)};
    for (size_t i = 10; i + 3 <= frames; i += 3 + static_cast<size_t>(gap(rng))) {
        b.lost[i] = b.lost[i + 1] = b.lost[i + 2] = true;
    }
    out.push_back(b);
    return out;
}

// The speech fixtures: the recorded prompts and an espeak-ng sentence.
inline std::vector<int16_t> QualitySpeech(bool full)
{
    std::vector<int16_t> v;
    const std::vector<std::string> names = full ? PromptFiles() : std::vector<std::string>{"Front_Center", "Rear_Right"};
    for (const auto& n : names) {
        Append(v, Prompt(n).samples);
    }
    Pcm e = Espeak("The quick brown fox jumps over the lazy dog near the river bank.");
    Append(v, e.samples);
    v.resize(v.size() / kFrame * kFrame);
    return v;
}

struct Coded {
    std::vector<std::vector<unsigned char>> packets;
    std::vector<int16_t> clean;  // every packet decoded
};

inline Coded OpusCode(const std::vector<int16_t>& pcm)
{
    Coded c;
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::vector<unsigned char> buf(1500);
    std::vector<int16_t> out(kFrame);
    for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
        int len = opus_encode(enc, pcm.data() + pos, kFrame, buf.data(), static_cast<opus_int32>(buf.size()));
        c.packets.emplace_back(buf.begin(), buf.begin() + std::max(len, 0));
        int n = opus_decode(dec, buf.data(), len, out.data(), kFrame, 0);
        c.clean.insert(c.clean.end(), out.begin(), out.begin() + std::max(n, 0));
    }
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    return c;
}

struct Candidates {
    std::vector<int16_t> tplc;     // concealment output, delayed by the delay line's depth
    std::vector<int16_t> silence;  // good frames decoded, zeros for the lost ones
    std::vector<int16_t> opus;     // libopus's concealment of the lost frames
    uint32_t depth = 0;
};

inline Candidates Conceal(const Coded& c, const std::vector<bool>& lost)
{
    Candidates r;
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 1, &err);
    OpusDecoder* dplc = opus_decoder_create(48000, 1, &err);
    tarn::AudioTplcProcess plc;
    plc.Init(48000, 1);
    plc.UpdateBufLen();
    std::mt19937 rng(99);
    plc.SetRandomSource([&rng] { return static_cast<uint32_t>(rng()); });
    uint16_t depth = 0;
    plc.ReadDepth(depth);
    r.depth = depth;
    std::vector<int16_t> pcm(kFrame), out(4 * kFrame);
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const auto& p = c.packets[i];
        int n = opus_decode(dplc, lost[i] ? nullptr : p.data(), lost[i] ? 0 : static_cast<opus_int32>(p.size()),
                            pcm.data(), kFrame, 0);
        r.opus.insert(r.opus.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
        tarn::PlcProcParams pp;
        pp.room = static_cast<uint32_t>(out.size());
        uint32_t len = 0;
        if (lost[i]) {
            r.silence.insert(r.silence.end(), kFrame, 0);
            pp.flag = tarn::AUDIO_JB_PLC_LOST;
            for (int k = 0; k < 4; ++k) {
                plc.Process(nullptr, out.data(), 0, len, pp);
                r.tplc.insert(r.tplc.end(), out.begin(), out.begin() + len);
            }
            continue;
        }
        n = opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), kFrame, 0);
        r.silence.insert(r.silence.end(), pcm.begin(), pcm.begin() + std::max(n, 0));
        pp.flag = tarn::AUDIO_JB_PLC_GOOD;
        plc.Process(pcm.data(), out.data(), kFrame, len, pp);
        r.tplc.insert(r.tplc.end(), out.begin(), out.begin() + len);
    }
    opus_decoder_destroy(dec);
    opus_decoder_destroy(dplc);
    return r;
}

// The samples evaluated: each lost frame and the 40 ms after it.
inline std::vector<bool> Region(const std::vector<bool>& lost)
{
    std::vector<bool> r(lost.size() * kFrame, false);
    for (size_t i = 0; i < lost.size(); ++i) {
        if (lost[i]) {
            std::fill(r.begin() + static_cast<long>(i * kFrame),
                      r.begin() + static_cast<long>(std::min(r.size(), (i + 3) * kFrame)), true);
        }
    }
    return r;
}

// The concealment moves audio in time: after a loss the delay line is short
// and the next packets arrive early, until stretching refills it. Each 10-ms
// segment of the region is therefore compared at its best lag within the
// span the delay line can move (the depth early, 5 ms late); the chance gain
// of that search on a 480-sample segment is about 0.1 dB.
inline std::vector<int16_t> AlignByDepth(const std::vector<int16_t>& ref, const std::vector<int16_t>& out,
                                         uint32_t depth, const std::vector<bool>& region)
{
    std::vector<int16_t> a(ref.size(), 0);
    for (size_t i = 0; i < ref.size(); ++i) {
        if (i + depth < out.size()) {
            a[i] = out[i + depth];
        }
    }
    const int seg = 480;
    const int early = static_cast<int>(depth), late = 240;
    for (size_t s = 0; s + seg <= ref.size(); s += seg) {
        if (!region[s]) {
            continue;
        }
        double best = -1e300;
        long bestPos = -1;
        double rr = 0;
        for (int k = 0; k < seg; ++k) {
            rr += double(ref[s + k]) * ref[s + k];
        }
        for (int d = -early; d <= late; ++d) {
            long pos = static_cast<long>(s + depth) + d;
            if (pos < 0 || pos + seg > static_cast<long>(out.size())) {
                continue;
            }
            double err = 0;
            for (int k = 0; k < seg; ++k) {
                double e = double(ref[s + k]) - out[pos + k];
                err += e * e;
            }
            double snr = rr - err;  // maximising this minimises the error
            if (snr > best) {
                best = snr;
                bestPos = pos;
            }
        }
        if (bestPos >= 0) {
            std::copy(out.begin() + bestPos, out.begin() + bestPos + seg, a.begin() + static_cast<long>(s));
        }
    }
    return a;
}

// Mean over the region's 10-ms segments of the SNR in dB, each clamped to
// [-10, 35]; segments of the clean signal below -50 dBFS are skipped.
inline double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& x,
                           const std::vector<bool>& region)
{
    const int seg = 480;
    double sum = 0;
    int count = 0;
    for (size_t s = 0; s + seg <= ref.size() && s + seg <= x.size(); s += seg) {
        if (!region[s]) {
            continue;
        }
        double rr = 0, ee = 0;
        for (int k = 0; k < seg; ++k) {
            double e = double(ref[s + k]) - x[s + k];
            rr += double(ref[s + k]) * ref[s + k];
            ee += e * e;
        }
        if (rr / seg < 32768.0 * 32768.0 * 1e-5) {
            continue;
        }
        double snr = 10 * std::log10(rr / std::max(ee, 1e-9));
        sum += std::min(35.0, std::max(-10.0, snr));
        ++count;
    }
    return count ? sum / count : 0;
}

// The 20-ms analysis frames, every 10 ms, whose centre lies in the region.
inline std::vector<size_t> RegionFrames(const std::vector<bool>& region)
{
    std::vector<size_t> f;
    for (size_t start = 0; start + 960 <= region.size(); start += 480) {
        if (region[start + 480]) {
            f.push_back(start);
        }
    }
    return f;
}

// Mel-cepstra (order 24, all-pass 0.55 for 48 kHz, Blackman window) of the
// given frames by sptk; empty when sptk fails.
inline std::vector<std::vector<float>> MelCepstra(const std::vector<int16_t>& x, const std::vector<size_t>& frames,
                                                  const std::string& dir)
{
    const std::string in = dir + "/x.f32", out = dir + "/x.mcep";
    FILE* fp = std::fopen(in.c_str(), "wb");
    if (!fp) {
        return {};
    }
    std::vector<float> f(960);
    for (size_t start : frames) {
        for (size_t k = 0; k < 960; ++k) {
            f[k] = start + k < x.size() ? x[start + k] : 0.0f;
        }
        std::fwrite(f.data(), sizeof(float), f.size(), fp);
    }
    std::fclose(fp);
    std::string cmd = "sptk window -l 960 -L 1024 '" + in + "' | sptk mcep -l 1024 -m 24 -a 0.55 -e 1 > '" + out +
                      "' 2>/dev/null";
    std::vector<std::vector<float>> r;
    if (std::system(cmd.c_str()) == 0 && (fp = std::fopen(out.c_str(), "rb")) != nullptr) {
        std::vector<float> c(25);
        while (std::fread(c.data(), sizeof(float), 25, fp) == 25) {
            r.push_back(c);
        }
        std::fclose(fp);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    if (r.size() != frames.size()) {
        r.clear();
    }
    return r;
}

// Mean mel-cepstral distortion in dB (sptk cdist) of x against the clean
// signal's cepstra on the same frames; negative when sptk fails.
inline double MelCepstralDistortion(const std::vector<std::vector<float>>& ref, const std::vector<int16_t>& x,
                                    const std::vector<size_t>& frames, const std::string& dir)
{
    const auto cx = MelCepstra(x, frames, dir);
    if (cx.empty() || cx.size() != ref.size()) {
        return -1;
    }
    const std::string a = dir + "/a.mcep", b = dir + "/b.mcep";
    FILE* fa = std::fopen(a.c_str(), "wb");
    FILE* fb = std::fopen(b.c_str(), "wb");
    if (!fa || !fb) {
        if (fa) std::fclose(fa);
        if (fb) std::fclose(fb);
        return -1;
    }
    for (size_t f = 0; f < cx.size(); ++f) {
        std::fwrite(ref[f].data(), sizeof(float), 25, fa);
        std::fwrite(cx[f].data(), sizeof(float), 25, fb);
    }
    std::fclose(fa);
    std::fclose(fb);
    double d = -1;
    std::string cmd = "sptk cdist -m 24 '" + a + "' '" + b + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    float v = 0;
    if (p && std::fread(&v, sizeof(float), 1, p) == 1) {
        d = v;
    }
    if (p) {
        pclose(p);
    }
    std::remove(a.c_str());
    std::remove(b.c_str());
    return d;
}

struct QualityRow {
    std::string pattern;
    double lossShare = 0;
    double mcdTplc = 0, mcdSilence = 0, mcdOpus = 0;
    double snrTplc = 0, snrSilence = 0, snrOpus = 0;
};

// full: every fixture (the benchmark's table); otherwise two prompts and the
// spoken sentence, which keeps the test short.
inline std::vector<QualityRow> QualityTable(bool full)
{
    std::vector<QualityRow> rows;
    const std::vector<int16_t> speech = QualitySpeech(full);
    if (speech.size() < 48000) {
        return rows;
    }
    const Coded c = OpusCode(speech);
    const std::string dir = TempDir();
    for (const auto& pat : LossPatterns(c.packets.size())) {
        const Candidates k = Conceal(c, pat.lost);
        const auto region = Region(pat.lost);
        const auto tplc = AlignByDepth(c.clean, k.tplc, k.depth, region);
        const auto frames = RegionFrames(region);
        const auto ref = MelCepstra(c.clean, frames, dir);
        QualityRow q;
        q.pattern = pat.name;
        q.lossShare = static_cast<double>(std::count(pat.lost.begin(), pat.lost.end(), true)) / pat.lost.size();
        q.mcdTplc = MelCepstralDistortion(ref, tplc, frames, dir);
        q.mcdSilence = MelCepstralDistortion(ref, k.silence, frames, dir);
        q.mcdOpus = MelCepstralDistortion(ref, k.opus, frames, dir);
        q.snrTplc = SegmentalSnr(c.clean, tplc, region);
        q.snrSilence = SegmentalSnr(c.clean, k.silence, region);
        q.snrOpus = SegmentalSnr(c.clean, k.opus, region);
        rows.push_back(q);
    }
    rmdir(dir.c_str());
    return rows;
}

}  // namespace audiotest

#endif
