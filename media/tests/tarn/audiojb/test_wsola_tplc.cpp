// WSOLA stretching and compression, and the pitch-repeating concealment.
#include <gtest/gtest.h>
#include <sonic.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio_fixture.h"
#include "audiojb/audio_tplc.h"
#include "audiojb/audio_wsola.h"
#include "audiojb/fixed_point.h"

using namespace tarn;
using namespace audiotest;

namespace {

// Fundamental from the normalised autocorrelation, searched over 2.5..20 ms.
double FundamentalHz(const std::vector<int16_t>& x, uint32_t rate)
{
    // At 48000 Hz the lags run from 120 to 960 samples, so only fundamentals between 400 Hz and 50
    // Hz can be found.
    int32_t lo = static_cast<int32_t>(rate / 400);
    int32_t hi = static_cast<int32_t>(rate / 50);
    double best = -1;
    int32_t bestLag = lo;
    for (int32_t lag = lo; lag <= hi; ++lag) {
        // Both energies are summed again for each lag over just the overlapping part, so a longer
        // lag with fewer products is not marked down for its shorter overlap.
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i + lag < x.size(); ++i) {
            xy += double(x[i]) * x[i + lag];
            xx += double(x[i]) * x[i];
            yy += double(x[i + lag]) * x[i + lag];
        }
        double r = xy / std::sqrt(xx * yy + 1e-9);
        // A periodic signal scores almost the same at its period and at multiples of it. At 220 Hz
        // and 48 kHz the period is about 218 samples, and without the margin a tiny gain at 436
        // would report 110 Hz.
        if (r > best * 1.0001) {  // the shortest lag of equal strength
            best = r;
            bestLag = lag;
        }
    }
    return static_cast<double>(rate) / bestLag;
}

// Runs a signal through WSOLA 20 ms at a time with 20 ms of history.
std::vector<int16_t> Stretch(const std::vector<int16_t>& sig, int16_t shift, uint32_t rate, uint32_t ch,
                             std::vector<uint32_t>* lens = nullptr)
{
    // Counted in samples over all channels: 960 for 48 kHz mono, 1920 for stereo.
    const uint32_t block = rate / 50 * ch;
    // The first block serves only as history for the second, so it is copied unchanged. The signal
    // must hold at least one block, as nothing here checks it.
    std::vector<int16_t> out(sig.begin(), sig.begin() + block);
    std::vector<int16_t> tmp(4 * block);
    // A tail shorter than a block is dropped.
    for (size_t pos = block; pos + block <= sig.size(); pos += block) {
        AudioWsolaParams p;
        // The window is the previous block followed by the new one, both taken from the original
        // signal and not from the stretched output, so one block's result does not feed into the
        // next search.
        p.input = sig.data() + pos - block;
        p.inputLen = static_cast<uint16_t>(2 * block);
        p.shift = shift;
        p.rate = rate;
        p.channels = ch;
        uint32_t len = 0;
        EXPECT_EQ(AudioJbWsolaProcess(&p, tmp.data(), len, static_cast<uint32_t>(tmp.size())), 0);
        out.insert(out.end(), tmp.begin(), tmp.begin() + len);
        if (lens) {
            lens->push_back(len);
        }
    }
    return out;
}

}  // namespace

TEST(Wsola, RefusesWhatItCannotProcess)
{
    std::vector<int16_t> in(1920, 100);
    std::vector<int16_t> out(4000);
    uint32_t len = 0;
    // Some rows break two rules and so fix the order of the checks. 1919 samples with shift 100
    // must give the length code -2, not the shift code -3. At 96000 Hz, 1920 samples are only 20
    // ms, yet the rate code -5 is expected.
    struct Row {
        uint16_t inputLen;
        int16_t shift;
        uint32_t rate;
        int32_t code;
    } rows[] = {
        {1920, 120, 48000, 0},  {1920, 360, 48000, 0},  {1920, -120, 48000, 0}, {1920, 100, 48000, -3},
        {1920, 119, 48000, -3}, {1920, 361, 48000, -3}, {1920, -121, 48000, -3}, {1919, 120, 48000, -2},
        {1920, 120, 96000, -5}, {1920, 120, 7999, -5},  {1919, 100, 48000, -2},
    };
    for (const auto& r : rows) {
        AudioWsolaParams p;
        p.input = in.data();
        p.inputLen = r.inputLen;
        p.shift = r.shift;
        p.rate = r.rate;
        EXPECT_EQ(AudioJbWsolaProcess(&p, out.data(), len, 4000), r.code) << r.inputLen << " " << r.shift << " " << r.rate;
    }
    AudioWsolaParams p;
    p.input = in.data();
    p.inputLen = 1920;
    p.shift = 120;
    p.rate = 48000;
    EXPECT_EQ(AudioJbWsolaProcess(&p, nullptr, len, 4000), -1);
    EXPECT_EQ(AudioJbWsolaProcess(nullptr, out.data(), len, 4000), -1);
    // Even the smallest accepted stretch of this input needs far more than 100 samples, and the
    // refusal shares its code with the null pointers.
    EXPECT_EQ(AudioJbWsolaProcess(&p, out.data(), len, 100), -1);  // room too small
    p.input = nullptr;
    EXPECT_EQ(AudioJbWsolaProcess(&p, out.data(), len, 4000), -1);
    // 10-ms normal size: everything halved.
    std::vector<int16_t> half(960, 100);
    p.input = half.data();
    p.inputLen = 960;
    // The shift limits scale with the normal size: 60 is accepted here though 100 was refused
    // above, and 181 is one past 180, half of the former limit of 360.
    p.normalSize = 10;
    p.shift = 60;
    EXPECT_EQ(AudioJbWsolaProcess(&p, out.data(), len, 4000), 0);
    p.shift = -60;
    EXPECT_EQ(AudioJbWsolaProcess(&p, out.data(), len, 4000), 0);
    p.shift = 181;
    EXPECT_EQ(AudioJbWsolaProcess(&p, out.data(), len, 4000), -3);
}

TEST(Wsola, KeepsPitchAndChangesDurationAsReported)
{
    Pcm speech = Prompt("Front_Center");
    // Stretch copies a whole block before it looks at the length, so an empty prompt has to stop
    // the test here.
    ASSERT_FALSE(speech.samples.empty());
    for (double f0 : {140.0, 220.0}) {
        std::vector<int16_t> v = Voiced(48000, f0, 48000);
        for (int16_t shift : {120, 240, 360, -120}) {
            std::vector<uint32_t> lens;
            std::vector<int16_t> out = Stretch(v, shift, 48000, 1, &lens);
            for (uint32_t len : lens) {
                if (shift > 0) {
                    // A positive shift is the least growth of a 960-sample block, and the matched
                    // position may add up to 600 more. Shift 120 therefore gives 1080 to 1680
                    // samples.
                    ASSERT_GE(len, 960u + shift);
                    ASSERT_LE(len, 1560u + shift);
                } else {
                    // With shift -120 a block loses at least 120 samples and at most 600.
                    ASSERT_GE(len, 360u);
                    ASSERT_LE(len, 840u);
                }
            }
            // Starts at 960 for the first block, which Stretch copies without reporting a length.
            uint64_t total = 960;
            for (uint32_t len : lens) {
                total += len;
            }
            EXPECT_EQ(out.size(), total);
            // Plain resampling would fail this. With shift 240 each 960-sample block grows to at
            // least 1200, which would pull 140 Hz down to 112 Hz or lower, while the tolerance is
            // 2.8 Hz.
            EXPECT_NEAR(FundamentalHz(out, 48000), f0, f0 * 0.02) << "f0 " << f0 << " shift " << shift;
        }
    }
    // Real speech keeps being processed and changes length in the right direction.
    auto longer = Stretch(speech.samples, 240, 48000, 1);
    auto shorter = Stretch(speech.samples, -120, 48000, 1);
    EXPECT_GT(longer.size(), speech.samples.size());
    EXPECT_LT(shorter.size(), speech.samples.size());
}

TEST(Wsola, StretchedDurationMatchesSonicAtTheSameRatio)
{
    Pcm speech = Prompt("Front_Left");
    ASSERT_FALSE(speech.samples.empty());
    for (int16_t shift : {120, 360, -120}) {
        auto ours = Stretch(speech.samples, shift, 48000, 1);
        // Speed is input length over output length, so stretching gives a value below 1: 48000
        // samples grown to 60000 mean 0.8. Sonic is thus asked for the ratio actually reached, not
        // the nominal shift.
        const double speed = static_cast<double>(speech.samples.size()) / ours.size();
        sonicStream s = sonicCreateStream(48000, 1);
        sonicSetSpeed(s, static_cast<float>(speed));
        std::vector<int16_t> in = speech.samples;
        sonicWriteShortToStream(s, in.data(), static_cast<int>(in.size()));
        // Without the flush Sonic would keep its last samples back while waiting for more input,
        // and the total would come out short.
        sonicFlushStream(s);
        std::vector<int16_t> buf(4096);
        size_t theirs = 0;
        int got;
        while ((got = sonicReadShortFromStream(s, buf.data(), static_cast<int>(buf.size()))) > 0) {
            theirs += static_cast<size_t>(got);
        }
        sonicDestroyStream(s);
        // The two may differ by one 20 ms block. Only durations are compared, not waveforms.
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(theirs), 960.0) << "shift " << shift;
    }
}

TEST(Wsola, StereoLagsKeepChannelsApart)
{
    // Left and right differ; a stereo stretch must not swap them.
    std::vector<int16_t> l = Voiced(48000, 180, 48000, 8000);
    std::vector<int16_t> st(2 * l.size());
    for (size_t i = 0; i < l.size(); ++i) {
        // The right channel is the left at one eighth, so the channels can be told apart by level
        // alone. An odd lag would mix them and pull the level ratio from about 8 towards 1, below
        // the 6 asked for at the end.
        st[2 * i] = l[i];
        st[2 * i + 1] = static_cast<int16_t>(l[i] / 8);
    }
    std::vector<uint32_t> lens;
    auto out = Stretch(st, 240, 48000, 2, &lens);
    double el = 0, er = 0;
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        el += std::abs(out[i]);
        er += std::abs(out[i + 1]);
    }
    EXPECT_GT(el, 6 * er);
    for (uint32_t len : lens) {
        // Stretch joins the blocks end to end, so one odd length would swap left and right in
        // everything after it.
        EXPECT_EQ(len % 2, 0u);
    }
}

namespace {

// The search written literally with the saturating operators at every step.
int32_t ReferenceBestMatch(const int16_t* x, const int16_t* y, int32_t N, int32_t R, int32_t& score)
{
    // The score is the correlation X divided by the square root of the window energy E. The energy
    // of x is the same for every lag and is left out, since it cannot change which lag wins.
    auto scoreOf = [](int32_t X, int32_t E) {
        int16_t xh, xl, ih, il;
        ExtractLarge(X, &xh, &xl);
        ExtractLarge(InvSqrt(E), &ih, &il);
        return MpyInt32(xh, xl, ih, il);
    };
    const int32_t M = N / 2;
    std::vector<int16_t> yd((R + N + 1) / 2), xd((N + 1) / 2);
    // The coarse pass takes every second sample. For N 360 and R 600 that is 480 values of y and
    // 180 of x. The shift by 3 makes each product 64 times smaller to leave headroom in the sums;
    // the fine pass adds up twice as many products and shifts by 4.
    for (int32_t k = 0; 2 * k < R + N; ++k) yd[k] = ShiftRightShort(y[2 * k], 3);
    for (int32_t k = 0; 2 * k < N; ++k) xd[k] = ShiftRightShort(x[2 * k], 3);
    int32_t E = 0, X = 0;
    for (int32_t k = 0; k < M; ++k) {
        E = MacLarge(E, yd[k], yd[k]);
        X = MacLarge(X, yd[k], xd[k]);
    }
    // A nearly silent first window ends the search at lag 0 and leaves score unwritten, even if
    // later windows are louder.
    if (E < 4) return 0;
    int32_t best = scoreOf(X, E), coarse = 0;
    for (int32_t j = 1; j <= R / 2 && j - 1 + M < static_cast<int32_t>(yd.size()); ++j) {
        // The energy slides along: the sample that leaves is subtracted before the one that enters
        // is added. Once a sum has saturated, this order affects the result and the error carries
        // on to later lags, so the search under test has to show the same values.
        E = MacLarge(MsuLarge(E, yd[j - 1], yd[j - 1]), yd[j - 1 + M], yd[j - 1 + M]);
        X = 0;
        for (int32_t k = 0; k < M; ++k) X = MacLarge(X, yd[j + k], xd[k]);
        // After saturation the running energy can fall too low, even below zero, so it is floored
        // before the inverse root is taken.
        int32_t s = scoreOf(X, std::max(E, 4));
        // On a tie the coarse pass takes the later lag, while the fine pass below, with its strict
        // comparison, keeps the earlier one. Changing either comparison would change the lag on
        // periodic signals.
        if (s >= best) {
            best = s;
            coarse = 2 * j;
        }
    }
    int32_t bestFine = INT32_MIN, lag = coarse;
    // Looks again at full resolution at the coarse lag and its two neighbours, kept within 0..R.
    // Coarse lag 200 tries 199, 200 and 201; with R 0 only lag 0 is tried.
    for (int32_t l = std::max(coarse - 1, 0); l <= std::min(coarse + 1, R); ++l) {
        int32_t Ef = 0, Xf = 0;
        for (int32_t k = 0; k < N; ++k) {
            int16_t yv = ShiftRightShort(y[l + k], 4);
            Ef = MacLarge(Ef, yv, yv);
            Xf = MacLarge(Xf, yv, ShiftRightShort(x[k], 4));
        }
        int32_t s = ExtractLowShort(scoreOf(Xf, std::max(Ef, 1)));
        if (s > bestFine) {
            bestFine = s;
            lag = l;
        }
    }
    score = bestFine;
    return lag;
}

}  // namespace

TEST(Wsola, SearchEqualsTheSaturatingDefinition)
{
    // Quiet, speech-level and clipping signals: the last saturate the sums,
    // so both the plain and the saturating paths are compared.
    struct Case {
        const char* name;
        std::vector<int16_t> sig;
    };
    std::vector<int16_t> clip = Voiced(48000, 150, 48000, 60000);
    std::vector<int16_t> square(48000);
    // Full-scale square wave that repeats every 180 samples, so windows 180 apart are identical
    // and the tie rules are put to work along with saturation.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 90) % 2 ? 32767 : -32768;
    std::vector<Case> cases = {{"quiet", Voiced(48000, 210, 48000, 300)},
                               {"voiced", Voiced(48000, 180, 48000, 8000)},
                               {"noise", Noise(48000, 6000, 7)},
                               {"clipping", clip},
                               {"square", square},
                               {"loud noise", Noise(48000, 30000, 8)}};
    const std::pair<int32_t, int32_t> sizes[] = {{360, 600}, {360, 0}, {720, 1200}, {180, 300}, {120, 200}};
    for (const auto& c : cases) {
        for (auto [N, R] : sizes) {
            // The margin of 960 covers x, which starts 700 samples after y and is read for N
            // samples. The odd step makes the start positions alternate between even and odd.
            for (size_t pos = 0; pos + N + R + 960 < c.sig.size(); pos += 4801) {
                const int16_t* y = c.sig.data() + pos;
                const int16_t* x = y + 700;
                // Both scores start at the same value, so they still compare equal when the early
                // return for silence leaves them unwritten.
                int32_t s1 = 7, s2 = 7;
                // The overflow flag is global. It is cleared before each search and saved in
                // between, or saturation in the reference would hide a missing flag in the other
                // search.
                g_tplcOverflow = 0;
                int32_t l1 = ReferenceBestMatch(x, y, N, R, s1);
                const int16_t ov1 = g_tplcOverflow;
                g_tplcOverflow = 0;
                int32_t l2 = WsolaFindBestMatch(x, y, N, R, s2);
                ASSERT_EQ(l1, l2) << c.name << " N " << N << " R " << R << " at " << pos;
                ASSERT_EQ(s1, s2) << c.name << " N " << N << " R " << R << " at " << pos;
                ASSERT_EQ(ov1, g_tplcOverflow) << c.name << " N " << N << " R " << R << " at " << pos;
            }
        }
    }
}

namespace {

// Joins the output of good and lost packets into one signal, so the tests can address samples by
// their position since the start.
struct TplcRun {
    AudioTplcProcess plc;
    std::vector<int16_t> out;
    uint32_t Good(const int16_t* in, uint32_t n)
    {
        std::vector<int16_t> o(n);
        uint32_t len = 0;
        PlcProcParams p;
        p.flag = AUDIO_JB_PLC_GOOD;
        p.room = n;
        EXPECT_EQ(plc.Process(in, o.data(), n, len, p), 0);
        out.insert(out.end(), o.begin(), o.begin() + len);
        return len;
    }
    // A loss has no input, so the pointer is null and the length 0. The room is only an upper
    // limit; the concealment itself decides how many samples it returns.
    uint32_t Lost(uint32_t room = 4000)
    {
        std::vector<int16_t> o(room);
        uint32_t len = 0;
        PlcProcParams p;
        p.flag = AUDIO_JB_PLC_LOST;
        p.room = room;
        EXPECT_EQ(plc.Process(nullptr, o.data(), 0, len, p), 0);
        out.insert(out.end(), o.begin(), o.begin() + len);
        return len;
    }
};

// Shared by the inputs of the decay test and not reseeded between them, so the draws for a later
// input depend on how many the earlier ones used.
std::mt19937 g_seeded(1234);

}  // namespace

TEST(Tplc, SizesCodesAndVersion)
{
    AudioTplcProcess plc;
    uint16_t v = 0;
    plc.ReadDepth(v);
    // 1680 samples are 35 ms at 48 kHz, and an object that has not yet seen Init already reports
    // them. A pack time of 10 halves this to 840.
    EXPECT_EQ(v, 1680);
    plc.ReadBufLen(v);
    EXPECT_EQ(v, 1680);
    plc.SetPackTime(10);
    plc.UpdateBufLen();
    plc.ReadDepth(v);
    EXPECT_EQ(v, 840);
    const char* ver = nullptr;
    plc.GetVersion(ver);
    EXPECT_STREQ(ver, "ZNA TPLC version 1.1.0");
    EXPECT_EQ(plc.Init(96000, 1), -6);
    EXPECT_EQ(plc.Init(48000, 3), -6);
    ASSERT_EQ(plc.Init(48000, 1), 0);
    plc.SetPackTime(20);
    plc.UpdateBufLen();

    std::vector<int16_t> in(960, 5), out(960);
    uint32_t len = 0;
    PlcProcParams p;
    p.room = 960;
    EXPECT_EQ(plc.Process(in.data(), out.data(), 720, len, p), -2);  // 15 ms
    // Each wrong field is put right before the next is tried, so every code comes from a single
    // cause.
    p.flag = 2;
    EXPECT_EQ(plc.Process(in.data(), out.data(), 960, len, p), -3);
    p.flag = AUDIO_JB_PLC_GOOD;
    p.smooth = 2;
    EXPECT_EQ(plc.Process(in.data(), out.data(), 960, len, p), -4);
    p.smooth = 0;
    EXPECT_EQ(plc.Process(in.data(), nullptr, 960, len, p), -1);
    EXPECT_EQ(plc.Process(nullptr, out.data(), 960, len, p), -1);
    p.room = 100;
    EXPECT_EQ(plc.Process(in.data(), out.data(), 960, len, p), -1);
    plc.ReadBufLen(v);
    EXPECT_EQ(v, 1680);  // refusals leave the line as it was
}

TEST(Tplc, GoodAudioPassesWithTheDepthAsDelay)
{
    TplcRun r;
    std::vector<int16_t> v = Voiced(48000, 200, 48000);
    for (size_t i = 0; i + 960 <= v.size(); i += 960) {
        r.Good(v.data() + i, 960);
    }
    ASSERT_EQ(r.out.size(), v.size());
    for (size_t i = 0; i < 1680; ++i) {
        ASSERT_EQ(r.out[i], 0);
    }
    for (size_t i = 1680; i < v.size(); ++i) {
        ASSERT_EQ(r.out[i], v[i - 1680]) << i;
    }
}

TEST(Tplc, FirstLossPeriodAndDecayToSilence)
{
    struct Input {
        const char* name;
        std::vector<int16_t> sig;
    } inputs[] = {{"voiced", Voiced(48000, 150, 48000)}, {"noise", Noise(48000, 3000, 5)},
                  {"speech", Prompt("Rear_Left").samples}};
    for (auto& in : inputs) {
        TplcRun r;
        r.plc.SetRandomSource([] { return static_cast<uint32_t>(g_seeded()); });
        for (size_t i = 0; i + 960 <= 24000; i += 960) {
            r.Good(in.sig.data() + i, 960);
        }
        size_t lossStart = r.out.size();
        for (int k = 0; k < 60; ++k) {
            ASSERT_EQ(r.Lost(), 240u);
            if (r.plc.LostCount() == 1) {
                EXPECT_GE(r.plc.PitchPeriod(), 120) << in.name;
                EXPECT_LE(r.plc.PitchPeriod(), 960) << in.name;
            }
        }
        ASSERT_GT(r.plc.LostCount(), 0u);
        // The delay line still held 35 ms of good audio; concealment follows
        // and is silent after 32767 / 30 samples of decay (plus one period of slack).
        size_t concealStart = lossStart + 1680 - 600;
        bool voicedSomewhere = false;
        for (size_t i = concealStart; i < concealStart + 600; ++i) {
            voicedSomewhere |= r.out[i] != 0;
        }
        EXPECT_TRUE(voicedSomewhere) << in.name;
        // Silence is required from 3732 samples after the first loss. The 60 losses give 14400
        // samples, so more than 10000 are checked.
        for (size_t i = lossStart + 1680 + 1092 + 960; i < r.out.size(); ++i) {
            ASSERT_EQ(r.out[i], 0) << in.name << " at " << i - lossStart;
        }
    }
}

TEST(Tplc, PeriodJitterIsOneSamplePerPieceAndReproducible)
{
    auto run = [](uint32_t seed, std::vector<int16_t>& periods) {
        TplcRun r;
        std::mt19937 rng(seed);
        r.plc.SetRandomSource([&rng] { return static_cast<uint32_t>(rng()); });
        // 400 Hz is a period of 120 samples at 48 kHz, which leaves plenty of room for the period
        // to grow.
        std::vector<int16_t> v = Voiced(30000, 400, 48000);
        for (size_t i = 0; i + 960 <= v.size(); i += 960) {
            r.Good(v.data() + i, 960);
        }
        for (int k = 0; k < 40; ++k) {
            r.Lost();
            periods.push_back(r.plc.PitchPeriod());
        }
        return r.out;
    };
    std::vector<int16_t> p1, p2, p3;
    auto a = run(77, p1);
    auto b = run(77, p2);
    auto c = run(78, p3);
    EXPECT_EQ(a, b);
    EXPECT_EQ(p1, p2);
    int16_t first = 0;
    uint32_t copies = 0;
    for (size_t k = 1; k < p1.size(); ++k) {
        if (p1[k] != 0 && first == 0) {
            first = p1[k];
        }
        // The period reads 0 until concealment begins, so the jump from 0 to the first period is
        // not taken for growth. A 240-sample piece holds about two periods of 120, so one call may
        // add more than one sample.
        if (p1[k - 1] != 0) {
            // At most one inserted sample per generated period.
            EXPECT_LE(p1[k] - p1[k - 1], 4) << k;
            ++copies;
        }
    }
    ASSERT_GT(first, 0);
    EXPECT_GT(p1.back(), first);  // the jitter did lengthen it
    EXPECT_LT(p1.back(), 840);    // but not to S in one go
}

TEST(Tplc, RecoveryCrossFadeHasNoStep)
{
    TplcRun r;
    r.plc.SetRandomSource([] { return 0u; });
    std::vector<int16_t> v = Voiced(96000, 170, 48000, 6000);
    size_t i = 0;
    for (; i + 960 <= 24000; i += 960) {
        r.Good(v.data() + i, 960);
    }
    for (int k = 0; k < 8; ++k) {
        r.Lost();
        // The source moves on by 240 samples with each loss, as it would in a real gap. After 8
        // losses the good audio resumes 1920 samples later, and the cross-fade has to join a
        // signal whose phase has moved on.
        i += 240;
    }
    for (; i + 960 <= v.size(); i += 960) {
        r.Good(v.data() + i, 960);
    }
    int maxClean = 0;
    for (size_t k = 1; k < v.size(); ++k) {
        maxClean = std::max(maxClean, std::abs(v[k] - v[k - 1]));
    }
    int maxOut = 0;
    // Sample 1680 is the first real one out of the delay line, so starting at 1681 leaves out the
    // jump from silence into the signal.
    for (size_t k = 1681; k < r.out.size(); ++k) {  // past the silent start of the delay line
        maxOut = std::max(maxOut, std::abs(r.out[k] - r.out[k - 1]));
    }
    EXPECT_LE(maxOut, 2 * maxClean);
}

TEST(Tplc, StereoLagsAreMultiplesOfFour)
{
    TplcRun r;
    ASSERT_EQ(r.plc.Init(48000, 2), 0);
    r.plc.UpdateBufLen();
    std::vector<int32_t> lags;
    r.plc.SetLagObserver([&](int32_t lag) { lags.push_back(lag); });
    std::vector<int16_t> mono = Voiced(48000, 190, 48000);
    std::vector<int16_t> st(2 * mono.size());
    for (size_t k = 0; k < mono.size(); ++k) {
        st[2 * k] = mono[k];
        // The right channel is inverted, so a lag that paired left with right would correlate with
        // the wrong sign.
        st[2 * k + 1] = static_cast<int16_t>(-mono[k] / 2);
    }
    size_t pos = 0;
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < 5; ++k, pos += 1920) {
            r.Good(st.data() + pos, 1920);
        }
        for (int k = 0; k < 10; ++k) {
            EXPECT_EQ(r.Lost(), 480u);
        }
    }
    r.Good(st.data() + pos, 1920);
    // Without this the loop below would also pass if no lag had been reported.
    ASSERT_GE(lags.size(), 4u);
    for (int32_t lag : lags) {
        EXPECT_EQ(lag % 4, 0) << lag;
    }
}

TEST(Tplc, RefillAt8kHzKeepsPacketsTheStretchCannotTake)
{
    for (uint32_t rate : {8000u, 48000u}) {
        TplcRun r;
        ASSERT_EQ(r.plc.Init(rate, 1), 0);
        r.plc.UpdateBufLen();
        const uint32_t n = rate / 50;
        std::vector<int16_t> v = Voiced(rate, 200, rate);
        size_t pos = 0;
        for (int k = 0; k < 5; ++k, pos += n) {
            r.Good(v.data() + pos, n);
        }
        for (int k = 0; k < 6; ++k) {
            r.Lost();
        }
        r.Good(v.data() + pos, n);  // cross-faded in
        pos += n;
        uint16_t before = 0;
        uint16_t after = 0;
        r.plc.ReadBufLen(before);
        uint16_t depth = 0;
        r.plc.ReadDepth(depth);
        // The refill is only reached while the line holds less than its depth, so the test first
        // makes sure that the losses have drained it.
        ASSERT_LT(before, depth);
        r.Good(v.data() + pos, n);  // refill: stretched at 48 kHz, kept as is at 8 kHz
        r.plc.ReadBufLen(after);
        // An unchanged level means that as many samples went in as came out. A rise means that the
        // stretch put in more than was taken.
        if (rate == 8000) {
            EXPECT_EQ(after, before) << "the packet must not be lost";
        } else {
            EXPECT_GT(after, before);
        }
    }
}
