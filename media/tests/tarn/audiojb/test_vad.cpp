// Voice activity and level: the band split and noise levels value for value
// against the SILK routines of libopus, the decisions against the WebRTC
// detector, and the level meter's rules.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio_fixture.h"
#include "audiojb/vad_process.h"
#include "audiojb/vqm_process.h"

using namespace tarn;
using namespace audiotest;

// The SILK speech-activity state and routines of libopus 1.3.1 (RFC 6716
// reference source), linked from the static library.
extern "C" {
// The library reads and writes this memory through the pointer, so order, types and array sizes of
// the fields must match its own definition exactly.
struct silk_VAD_state {
    int32_t AnaState[2];
    int32_t AnaState1[2];
    int32_t AnaState2[2];
    int32_t XnrgSubfr[4];
    int32_t NrgRatioSmth_Q8[4];
    int16_t HPstate;
    int32_t NL[4];
    int32_t inv_NL[4];
    int32_t NoiseLevelBias[4];
    int32_t counter;
};
int silk_VAD_Init(silk_VAD_state* psSilk_VAD);
// Splits N samples into a low and a high half-band of N / 2 samples each; S carries the filter
// state to the next call.
void silk_ana_filt_bank_1(const int16_t* in, int32_t* S, int16_t* outL, int16_t* outH, const int32_t N);
void silk_VAD_GetNoiseLevels(const int32_t pX[4], silk_VAD_state* psSilk_VAD);

}

// The WebRTC voice detection, bound at run time: the library also carries a
// tool's main() that must not replace the test runner's.
struct WebRtcVad {
    typedef void* (*CreateFn)();
    typedef void (*FreeFn)(void*);
    typedef int (*InitFn)(void*);
    typedef int (*ModeFn)(void*, int);
    typedef int (*ProcessFn)(void*, int, const int16_t*, size_t);
    // Must stay the first data member: members are initialised in declaration order, and the
    // lookups below use lib. RTLD_LOCAL keeps the library's symbols out of the global scope.
    void* lib = dlopen("libwebrtc_audio_processing.so.1", RTLD_NOW | RTLD_LOCAL);
    CreateFn create = lib ? reinterpret_cast<CreateFn>(dlsym(lib, "WebRtcVad_Create")) : nullptr;
    FreeFn free = lib ? reinterpret_cast<FreeFn>(dlsym(lib, "WebRtcVad_Free")) : nullptr;
    InitFn init = lib ? reinterpret_cast<InitFn>(dlsym(lib, "WebRtcVad_Init")) : nullptr;
    ModeFn mode = lib ? reinterpret_cast<ModeFn>(dlsym(lib, "WebRtcVad_set_mode")) : nullptr;
    ProcessFn process = lib ? reinterpret_cast<ProcessFn>(dlsym(lib, "WebRtcVad_Process")) : nullptr;
    // False if the library or a single symbol was not found; check it before calling through the
    // pointers.
    bool Ok() const { return create && free && init && mode && process; }
};

namespace {

constexpr uint32_t kPiece = 480;  // 10 ms at 48 kHz

// The reference analysis of one 20-ms frame with the SILK routines; the
// energies are computed here as the reference routine does.
struct SilkReference {
    // Filter, high-pass, energy and noise state run on from frame to frame, so a signal needs its
    // own object and its frames in order without gaps.
    silk_VAD_state st;
    // Sized for N = 960, where the top band takes N / 2 = 480 samples.
    int16_t bands[4][480];
    int32_t energy[4];

    SilkReference() { silk_VAD_Init(&st); }

    void Frame(const int16_t* x, int32_t N)
    {
        int16_t l1[480];
        int16_t l2[240];
        // Each step splits the low half again: 960 samples give 480 for band 3, then 240 for band
        // 2, then 120 each for bands 1 and 0, band 0 being the lowest.
        silk_ana_filt_bank_1(x, st.AnaState, l1, bands[3], N);
        silk_ana_filt_bank_1(l1, st.AnaState1, l2, bands[2], N / 2);
        silk_ana_filt_bank_1(l2, st.AnaState2, bands[0], bands[1], N / 4);
        const int32_t n3 = N / 8;
        int16_t* b0 = bands[0];
        // A first difference removes the slow part of the lowest band. Halving first keeps the
        // difference of two samples within 16 bits.
        b0[n3 - 1] = static_cast<int16_t>(b0[n3 - 1] >> 1);
        int16_t hp = b0[n3 - 1];
        // Runs from the end so that b0[i - 1] is halved but not yet differenced when it is
        // subtracted. Forwards, each step would subtract an already changed neighbour.
        for (int32_t i = n3 - 1; i > 0; --i) {
            b0[i - 1] = static_cast<int16_t>(b0[i - 1] >> 1);
            b0[i] = static_cast<int16_t>(b0[i] - b0[i - 1]);
        }
        // The first sample's predecessor is the last halved sample of the previous frame, which hp
        // saves for the next one before it is overwritten.
        b0[0] = static_cast<int16_t>(b0[0] - st.HPstate);
        st.HPstate = hp;
        const int32_t lens[4] = {n3, n3, N / 4, N / 2};
        for (int b = 0; b < 4; ++b) {
            int32_t sub = lens[b] >> 2;
            // Starts from the last quarter of the previous frame, so consecutive frames overlap in
            // the energy.
            int64_t e = st.XnrgSubfr[b];
            int32_t sumSq = 0;
            for (int s = 0; s < 4; ++s) {
                sumSq = 0;
                for (int32_t i = 0; i < sub; ++i) {
                    // Dropping three bits bounds each square by 4096 * 4096 = 2^24; 120 of them
                    // make 2013265920, which still fits int32_t.
                    int32_t t = bands[b][s * sub + i] >> 3;
                    sumSq += t * t;
                }
                // The last quarter counts half here, but its full sum is stored below for the next
                // frame.
                e += s < 3 ? sumSq : (sumSq >> 1);
                if (e > INT32_MAX) {
                    e = INT32_MAX;
                }
            }
            st.XnrgSubfr[b] = sumSq;
            energy[b] = static_cast<int32_t>(e);
        }
        // Needs all four energies, and updates the levels in st that CompareWithSilk reads.
        silk_VAD_GetNoiseLevels(energy, &st);
    }
};

void CompareWithSilk(const std::vector<int16_t>& sig, const char* what)
{
    // Guarantees at least one compared frame; a signal that is too short would otherwise pass
    // unseen.
    ASSERT_GT(sig.size(), 2 * kPiece) << what;
    VadProcess vad;
    vad.Init();
    SilkReference ref;
    size_t frames = 0;
    for (size_t off = 0; off + 2 * kPiece <= sig.size(); off += 2 * kPiece) {
        vad.VadApply(sig.data() + off, kPiece);
        // The detector takes 10 ms at a time while the reference takes 20 ms, so the two are
        // comparable only after the second piece. A remainder shorter than 20 ms is left out.
        vad.VadApply(sig.data() + off + kPiece, kPiece);
        ref.Frame(sig.data() + off, 2 * kPiece);
        for (int b = 0; b < 4; ++b) {
            ASSERT_EQ(vad.BandLength(b), b < 2 ? 120 : (b == 2 ? 240 : 480));
            for (int32_t i = 0; i < vad.BandLength(b); ++i) {
                // Stops at the first difference, because the running state would carry it into
                // every later frame.
                ASSERT_EQ(vad.Band(b)[i], ref.bands[b][i]) << what << " frame " << frames << " band " << b << " at " << i;
            }
            ASSERT_EQ(vad.BandEnergies()[b], ref.energy[b]) << what << " frame " << frames << " band " << b;
            ASSERT_EQ(vad.NoiseLevels()[b], ref.st.NL[b]) << what << " frame " << frames << " band " << b;
            ASSERT_EQ(vad.InvNoiseLevels()[b], ref.st.inv_NL[b]) << what << " frame " << frames << " band " << b;
        }
        ++frames;
    }
}

std::vector<int16_t> PromptsWithPauses(double pauseNoiseRms)
{
    std::vector<int16_t> sig;
    uint32_t seed = 1;
    for (const auto& name : PromptFiles()) {
        Pcm p = Prompt(name);
        // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(p.rate, 48000u) << name;
        // 0.4 s of noise, 19200 samples, comes before each prompt, with a new seed every time.
        Append(sig, Noise(48000 * 4 / 10, pauseNoiseRms, seed++));
        Append(sig, p.samples);
    }
    return sig;
}

}  // namespace

TEST(VoiceActivity, BandSplitAndNoiseLevelsEqualSilk)
{
    CompareWithSilk(PromptsWithPauses(30.0), "prompts");
    Pcm spoken = Espeak("The quick brown fox jumps over the lazy dog, and then it rests for a while.");
    ASSERT_FALSE(spoken.samples.empty()) << "espeak-ng and sox must be installed";
    CompareWithSilk(spoken.samples, "espeak");
    CompareWithSilk(Noise(48000 * 3, 3000.0, 42), "noise");
    // Loud clipping noise drives the energies towards saturation.
    CompareWithSilk(Noise(48000, 30000.0, 43), "loud noise");
}

TEST(VoiceActivity, DecisionsAgreeWithWebRtcOnSpeechWithPauses)
{
    std::vector<int16_t> sig = PromptsWithPauses(20.0);
    Pcm spoken = Espeak("Hello. This is a test of voice activity. One, two, three.");
    ASSERT_FALSE(spoken.samples.empty());
    Append(sig, Noise(48000 / 2, 20.0, 99));
    Append(sig, spoken.samples);

    VadProcess vad;
    vad.Init();
    WebRtcVad api;
    ASSERT_TRUE(api.Ok()) << "libwebrtc-audio-processing must be installed";
    void* w = api.create();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(api.init(w), 0);
    ASSERT_EQ(api.mode(w, 3), 0);  // its least permissive mode: the pauses carry a little noise
    size_t agree = 0;
    size_t total = 0;
    size_t speech = 0;
    size_t piece = 0;
    size_t conf[2][2] = {};
    for (size_t off = 0; off + kPiece <= sig.size(); off += kPiece, ++piece) {
        int32_t ours = vad.VadApply(sig.data() + off, kPiece);
        int theirs = api.process(w, 48000, sig.data() + off, kPiece);
        ASSERT_GE(theirs, 0);
        // Each analysis takes two pieces, so the 20th completes with the 40th piece, index 39;
        // indices 0 to 38 must report not ready.
        if (piece < 39) {
            EXPECT_EQ(ours, VadProcess::kNotReady) << piece;  // 20 analyses of warm-up
            continue;
        }
        // Also guards the table below, where the decision is used as an index.
        ASSERT_GE(ours, 0) << piece;
        agree += (ours == theirs) ? 1 : 0;
        conf[ours][theirs]++;
        speech += ours;
        ++total;
    }
    api.free(w);
    double rate = static_cast<double>(agree) / total;
    printf("agreement %.3f ours/theirs 00 %zu 01 %zu 10 %zu 11 %zu\n", rate, conf[0][0], conf[0][1], conf[1][0], conf[1][1]);
    EXPECT_GE(rate, 0.80) << agree << " of " << total << "; ours/theirs 0/0 " << conf[0][0] << " 0/1 " << conf[0][1]
                          << " 1/0 " << conf[1][0] << " 1/1 " << conf[1][1];
    // Agreement alone could be high for a detector that always gives the same answer; these bounds
    // demand both decisions.
    EXPECT_GT(speech, total / 5);
    EXPECT_LT(speech, total);
}

TEST(VoiceActivity, DecisionIsSnrAgainstTheModeThreshold)
{
    // A real signal crosses both thresholds; every analysed piece's decision is
    // SNR_Q7 >= threshold (1280 voice, 2560 music).
    std::vector<int16_t> sig = PromptsWithPauses(50.0);
    for (AudioTsmMode mode : {AUDIO_TSM_VOICE, AUDIO_TSM_MUSIC}) {
        VqmProcess vqm;
        vqm.SetTsmMode(mode);
        // In Q7 these are ratios of 10 for voice and 20 for music.
        const int32_t thd = mode == AUDIO_TSM_MUSIC ? 2560 : 1280;
        EXPECT_EQ(vqm.Detector()->GetVadTreshold(), thd);
        VadProcess& vad = *vqm.Detector();
        size_t below = 0;
        size_t above = 0;
        for (size_t off = 0; off + 2 * kPiece <= sig.size(); off += 2 * kPiece) {
            vad.VadApply(sig.data() + off, kPiece);
            // The first piece's result is ignored: the second one completes the analysis, so this
            // decision and the SNR read below belong together.
            int32_t d = vad.VadApply(sig.data() + off + kPiece, kPiece);
            if (d == VadProcess::kNotReady) {
                continue;
            }
            int32_t snr = vad.GetSnrQ7();
            ASSERT_EQ(d, snr >= thd ? 1 : 0) << "snr " << snr;
            (snr >= thd ? above : below)++;
        }
        // Both sides of the threshold must really occur, or the comparison above would have tested
        // only one outcome.
        EXPECT_GT(above, 10u);
        EXPECT_GT(below, 10u);
    }
}

TEST(VoiceActivity, MeterRefusesWhatItCannotMeasureAndKeepsItsState)
{
    VqmProcess vqm;
    std::vector<int16_t> piece(960, 100);
    // The codes tell the causes apart: 1 for no data, 2 for the rate (441 samples at 44100 are a
    // regular 10 ms), 3 for a length that is not 10 ms, as 960 samples at 48000 are 20 ms.
    EXPECT_EQ(vqm.DetectAudioLevel(nullptr, 480, 48000), 1);
    EXPECT_EQ(vqm.DetectAudioLevel(piece.data(), 441, 44100), 2);
    EXPECT_EQ(vqm.DetectAudioLevel(piece.data(), 960, 48000), 3);
    // The refusals counted no time: ready after exactly 100 good pieces.
    for (int i = 0; i < 99; ++i) {
        ASSERT_EQ(vqm.DetectAudioLevel(piece.data(), 480, 48000), 0);
        ASSERT_EQ(vqm.GetSpeechFlag(), -1) << i;
    }
    ASSERT_EQ(vqm.DetectAudioLevel(piece.data(), 480, 48000), 0);
    EXPECT_NE(vqm.GetSpeechFlag(), -1);
    EXPECT_TRUE(vqm.IsReady());
    vqm.DropDetectorForTest();
    EXPECT_EQ(vqm.DetectAudioLevel(piece.data(), 480, 48000), 5);
    // Other rates the detector supports.
    VqmProcess v8;
    // 80 samples at 8000 and 160 at 16000 are both 10 ms, and the same meter accepts the change of
    // rate.
    EXPECT_EQ(v8.DetectAudioLevel(piece.data(), 80, 8000), 0);
    EXPECT_EQ(v8.DetectAudioLevel(piece.data(), 160, 16000), 0);
}

TEST(VoiceActivity, SilenceIsMinus90AndLowLevel)
{
    VqmProcess vqm;
    std::vector<int16_t> zero(480, 0);
    AudioLevelStru info;
    // 499 pieces are 4.99 s, one short of the first publication; the piece after the loop triggers
    // it. Measuring starts with piece 100, so 500 - 99 = 401 are counted.
    for (int i = 0; i < 499; ++i) {
        ASSERT_EQ(vqm.DetectAudioLevel(zero.data(), 480, 48000), 0);
    }
    vqm.GetAudioLevelInfo(info);
    EXPECT_EQ(info.lowLevelCnt, 0u);  // published every 5 s only
    ASSERT_EQ(vqm.DetectAudioLevel(zero.data(), 480, 48000), 0);
    // The floor stands in for the logarithm of zero.
    EXPECT_DOUBLE_EQ(vqm.CurrentLevel(), -90.0);
    vqm.GetAudioLevelInfo(info);
    EXPECT_EQ(info.lowLevelCnt, 401u);  // every measured piece from the 100th on
    EXPECT_DOUBLE_EQ(info.noiseLevel, -90.0);
    EXPECT_DOUBLE_EQ(info.speechLevel, -90.0);
    EXPECT_EQ(vqm.GetSpeechFlag(), 0);
}

TEST(VoiceActivity, LevelReusedInTheMiddleSnrBandAndAveragesEveryFiveSeconds)
{
    std::vector<int16_t> sig = PromptsWithPauses(40.0);
    VqmProcess vqm;
    AudioLevelStru info;
    double prev = -90.0;
    size_t reused = 0;
    size_t measured = 0;
    int published = 0;
    double lastSpeech = -90.0;
    // i counts from 1, so that i % 500 is zero on the very piece that completes 5 s.
    for (size_t off = 0, i = 1; off + kPiece <= sig.size(); off += kPiece, ++i) {
        ASSERT_EQ(vqm.DetectAudioLevel(sig.data() + off, kPiece, 48000), 0);
        int32_t snr = vqm.Detector()->GetSnrQ7();
        if (vqm.IsReady()) {
            // Only strictly between 400 and 800 is the previous level kept; at 400 and at 800 the
            // piece is measured.
            if (snr >= 401 && snr <= 799) {
                ASSERT_DOUBLE_EQ(vqm.CurrentLevel(), prev) << "piece " << i << " snr " << snr;
                ++reused;
            } else {
                double e = 0;
                for (uint32_t k = 0; k < kPiece; ++k) {
                    e += double(sig[off + k]) * sig[off + k];
                }
                // The mean square in dB, less 90: an RMS of 1000 gives 60 - 90 = -30. All-zero
                // input is handled apart from the logarithm, and a mean square below 1 is raised
                // to the floor.
                double want = e == 0 ? -90.0 : std::max(-90.0, 10 * std::log10(e / kPiece) - 90.0);
                ASSERT_NEAR(vqm.CurrentLevel(), want, 1e-3);
                ++measured;
            }
        }
        // Updated on every piece, also before the meter is ready, so the first reused level has
        // something to be compared with.
        prev = vqm.CurrentLevel();
        vqm.GetAudioLevelInfo(info);
        // Detects a publication by its changed speech average; one that repeats the old value is
        // not counted.
        if (info.speechLevel != lastSpeech) {
            EXPECT_EQ(i % 500, 0u) << "averages change only every 5 s";
            lastSpeech = info.speechLevel;
            ++published;
        }
    }
    EXPECT_GT(reused, 0u);
    EXPECT_GT(measured, 0u);
    EXPECT_GE(published, 1);
    EXPECT_GT(info.speechLevel, -60.0);
    EXPECT_LT(info.speechLevel, 0.0);
    EXPECT_LT(info.noiseLevel, info.speechLevel);
}
