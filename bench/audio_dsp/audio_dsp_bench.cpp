// Cost of the audio playout stages beside outside implementations on the same
// samples: WSOLA against libsonic, the concealment against libopus's own, the
// voice-activity analysis against the WebRTC detector.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <opus.h>
#include <sonic.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "audio_fixture.h"
#include "plc_quality.h"
#include "audiojb/audio_tplc.h"
#include "audiojb/audio_wsola.h"
#include "audiojb/vad_process.h"

using namespace tarn;
using namespace audiotest;

namespace {

// All prompts joined into one mono signal, built on the first call and shared by reference
// afterwards. The benchmarks call it before their loops, so loading is not timed.
const std::vector<int16_t>& Speech()
{
    static std::vector<int16_t> s = [] {
        std::vector<int16_t> v;
        for (const auto& n : PromptFiles()) {
            Append(v, Prompt(n).samples);
        }
        // Without prompt files a synthetic voiced signal of 192000 samples, 4 s at 48 kHz, stands
        // in, so the rows can run either way.
        if (v.empty()) {
            v = Voiced(48000 * 4, 160, 48000);
        }
        return v;
    }();
    return s;
}

// The right channel is the left at half level, so stereo code gets two different channels, and
// halving cannot overflow.
std::vector<int16_t> Interleave(const std::vector<int16_t>& m)
{
    std::vector<int16_t> st(2 * m.size());
    for (size_t i = 0; i < m.size(); ++i) {
        st[2 * i] = m[i];
        st[2 * i + 1] = static_cast<int16_t>(m[i] / 2);
    }
    return st;
}

// WSOLA on 20 ms of new audio (40 ms with history); reports µs per 10 ms.
void BM_wsola(benchmark::State& state)
{
    const uint32_t ch = static_cast<uint32_t>(state.range(0));
    // The argument is per channel while the call gets the total over the channels: 240 becomes 480
    // for stereo.
    const int16_t shift = static_cast<int16_t>(state.range(1) * static_cast<int64_t>(ch));
    const std::vector<int16_t> sig = ch == 2 ? Interleave(Speech()) : Speech();
    const uint32_t block = 960 * ch;
    std::vector<int16_t> out(4 * block);
    // Starts one block in, because each input begins a block before pos: 20 ms of history followed
    // by 20 ms of new audio.
    size_t pos = block;
    for (auto _ : state) {
        if (pos + block > sig.size()) {
            // Goes back to block and not to 0, since at 0 the input pointer would lie before the
            // start of the signal.
            pos = block;
        }
        AudioWsolaParams p;
        p.input = sig.data() + pos - block;
        // Counts samples over all channels, 1920 for mono and 3840 for stereo, which fits the
        // 16-bit field.
        p.inputLen = static_cast<uint16_t>(2 * block);
        p.shift = shift;
        p.rate = 48000;
        p.channels = ch;
        uint32_t len = 0;
        benchmark::DoNotOptimize(AudioJbWsolaProcess(&p, out.data(), len, static_cast<uint32_t>(out.size())));
        pos += block;
    }
    // One iteration handles 20 ms, hence the factor 2. The rate is divided by the elapsed seconds
    // and then inverted: 1000 iterations in 0.02 s give 0.002 / 0.02 = 0.1, shown as 10
    // microseconds per 10 ms.
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// libsonic at the ratio of the same shift: 20 ms in, what it gives out.
void BM_sonic(benchmark::State& state)
{
    const int ch = static_cast<int>(state.range(0));
    // Samples per channel, set against the 960 of a block. A stretch of 240 gives speed 960 / 1200
    // = 0.8 and a compression of -120 gives 960 / 840, about 1.14.
    const double shift = static_cast<double>(state.range(1));
    // Our output per 20 ms is on average about 20 ms + shift (stretch) or 20 ms - |shift| (compress).
    const float speed = static_cast<float>(960.0 / (960.0 + shift));
    std::vector<int16_t> sig = ch == 2 ? Interleave(Speech()) : Speech();
    const size_t block = 960 * static_cast<size_t>(ch);
    sonicStream s = sonicCreateStream(48000, ch);
    sonicSetSpeed(s, speed);
    std::vector<int16_t> out(8 * block);
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + block > sig.size()) {
            pos = 0;
        }
        // libsonic counts samples per channel, so 960 is right for mono and stereo, while pos
        // moves by the full interleaved block.
        sonicWriteShortToStream(s, sig.data() + pos, 960);
        // The stream buffers internally, so a read may return more or less than one block, or
        // nothing. The 8-block buffer leaves room for uneven output.
        benchmark::DoNotOptimize(sonicReadShortFromStream(s, out.data(), static_cast<int>(out.size() / ch)));
        pos += block;
    }
    sonicDestroyStream(s);
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2 / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One concealed 5-ms piece, steady loss (the delay line keeps being refilled
// by pitch copies); reports µs per ms of audio.
void BM_tplc(benchmark::State& state)
{
    const uint32_t ch = static_cast<uint32_t>(state.range(0));
    const std::vector<int16_t> sig = ch == 2 ? Interleave(Speech()) : Speech();
    AudioTplcProcess plc;
    plc.Init(48000, ch);
    plc.UpdateBufLen();
    // A constant random source makes the concealment take the same course in each run, so timings
    // can be compared.
    plc.SetRandomSource([] { return 12345u; });
    std::vector<int16_t> out(4000);
    const uint32_t n = 960 * ch;
    size_t pos = 0;
    uint32_t len = 0;
    int k = 0;
    for (auto _ : state) {
        PlcProcParams p;
        // Has to match the size of out, which holds 4000 samples.
        p.room = 4000;
        // Each 40th iteration feeds 20 ms of real signal with the clock stopped. The 39 between
        // them are losses of 5 ms each, about 195 ms in a row.
        if (++k % 40 == 0) {  // a good packet now and then keeps the signal alive
            state.PauseTiming();
            if (pos + n > sig.size()) {
                pos = 0;
            }
            p.flag = AUDIO_JB_PLC_GOOD;
            plc.Process(sig.data() + pos, out.data(), n, len, p);
            pos += n;
            state.ResumeTiming();
            continue;
        }
        p.flag = AUDIO_JB_PLC_LOST;
        // A lost piece has no input, hence the null pointer and zero length; the output is built
        // from what the object kept of earlier audio.
        benchmark::DoNotOptimize(plc.Process(nullptr, out.data(), 0, len, p));
    }
    // An iteration stands for 5 ms of audio, so this gives microseconds per millisecond and can be
    // set beside the libopus row despite its 20 ms frames.
    state.counters["us_per_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 5 / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// libopus concealment of one lost 20-ms frame after real decoded frames.
void BM_opus_plc(benchmark::State& state)
{
    const int ch = static_cast<int>(state.range(0));
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, ch, OPUS_APPLICATION_VOIP, &err);
    OpusDecoder* dec = opus_decoder_create(48000, ch, &err);
    std::vector<int16_t> sig = ch == 2 ? Interleave(Speech()) : Speech();
    std::vector<unsigned char> pkt(1500);
    std::vector<int16_t> pcm(960 * 2);
    const size_t frame = 960 * static_cast<size_t>(ch);
    // Encodes and decodes 20 frames, 400 ms, before timing starts, so that the decoder has real
    // speech to extrapolate from. The signal must be at least that long.
    for (size_t pos = 0; pos + frame <= frame * 20; pos += frame) {
        int len = opus_encode(enc, sig.data() + pos, 960, pkt.data(), 1500);
        benchmark::DoNotOptimize(opus_decode(dec, pkt.data(), len, pcm.data(), 960, 0));
    }
    for (auto _ : state) {
        // A null packet of length 0 asks libopus to conceal 960 samples. The decoder state carries
        // on, so later iterations extend one long loss.
        benchmark::DoNotOptimize(opus_decode(dec, nullptr, 0, pcm.data(), 960, 0));
    }
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    state.counters["us_per_ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 20 / 1e6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_vad(benchmark::State& state)
{
    const std::vector<int16_t>& sig = Speech();
    VadProcess vad;
    vad.Init();
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + 480 > sig.size()) {
            pos = 0;
        }
        // 480 samples are 10 ms at 48 kHz mono, so one iteration is one analysis frame and the
        // counter needs no further factor.
        benchmark::DoNotOptimize(vad.VadApply(sig.data() + pos, 480));
        pos += 480;
    }
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_webrtc_vad(benchmark::State& state)
{
    // Loaded at run time, so the program builds and its other rows run on a machine without this
    // library; only this row is then skipped.
    void* lib = dlopen("libwebrtc_audio_processing.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        state.SkipWithError("libwebrtc_audio_processing not found");
        return;
    }
    // The function types are written out by hand because no header supplies them. They must match
    // the library's C signatures, as dlsym checks only the names.
    auto create = reinterpret_cast<void* (*)()>(dlsym(lib, "WebRtcVad_Create"));
    auto init = reinterpret_cast<int (*)(void*)>(dlsym(lib, "WebRtcVad_Init"));
    auto process = reinterpret_cast<int (*)(void*, int, const int16_t*, size_t)>(dlsym(lib, "WebRtcVad_Process"));
    auto fr = reinterpret_cast<void (*)(void*)>(dlsym(lib, "WebRtcVad_Free"));
    void* w = create();
    init(w);
    const std::vector<int16_t>& sig = Speech();
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + 480 > sig.size()) {
            pos = 0;
        }
        // Same 10 ms hop and the same wrap as the vad row, so both detectors see identical frames
        // in identical order.
        benchmark::DoNotOptimize(process(w, 48000, sig.data() + pos, 480));
        pos += 480;
    }
    fr(w);
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) / 1e6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// Arguments: channels, shift per channel in samples (stretch 240, compress -120).
BENCHMARK(BM_wsola)->Name("wsola")->Args({1, 240})->Args({1, -120})->Args({2, 240})->Args({2, -120});
BENCHMARK(BM_sonic)->Name("sonic")->Args({1, 240})->Args({1, -120})->Args({2, 240})->Args({2, -120});
BENCHMARK(BM_tplc)->Name("tplc")->Arg(1)->Arg(2);
BENCHMARK(BM_opus_plc)->Name("opus_plc")->Arg(1)->Arg(2);
BENCHMARK(BM_vad)->Name("vad");
BENCHMARK(BM_webrtc_vad)->Name("webrtc_vad");

// After the cost rows, the concealment quality table (skipped with
// --no_quality): mel-cepstral distortion and segmental SNR against the clean
// decode on the lost frames and the 40 ms after them.
int main(int argc, char** argv)
{
    bool quality = true;
    // The program's own flag is filtered out here, because the benchmark library would not know
    // it. The other arguments keep their order, with the program name first.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_quality") == 0) {
            quality = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    // Initialize removes the flags it handles and lowers n to match.
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!quality) {
        return 0;
    }
    std::printf("\nConcealment quality (lost frames + 40 ms after; libopus 32 kbit/s, 48 kHz mono)\n");
    std::printf("%-12s %6s | %-22s | %-22s\n", "pattern", "loss", "MCD dB tplc/sil/opus", "segSNR dB tplc/sil/opus");
    // The table is computed only after the timed rows are done, so it cannot disturb them.
    // lossShare is a fraction and is scaled to percent for printing.
    for (const auto& q : QualityTable(true)) {
        std::printf("%-12s %5.1f%% | %6.2f %6.2f %6.2f   | %6.2f %6.2f %6.2f\n", q.pattern.c_str(), 100 * q.lossShare,
                    q.mcdTplc, q.mcdSilence, q.mcdOpus, q.snrTplc, q.snrSilence, q.snrOpus);
    }
    return 0;
}
