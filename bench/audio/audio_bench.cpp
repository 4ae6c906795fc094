// Audio codec wrappers, resampler and device callbacks, each beside an anchor
// run in the same program: raw libopus, raw swr_convert, libsoxr, libsamplerate,
// and the device's buffer period.
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <soxr.h>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HJournal.h"
#include "HSoundCodecImpl.h"
#include "HSoundDevice.h"
#include "HSoundResample.h"
#include "KrxCoreAudio.h"

namespace {

// Interleaved samples: a 440 Hz sine of amplitude 6000 plus a 3100 Hz sine of amplitude 2000,
// whose phase is shifted by c radians so that the channels differ. The sum stays within 8000
// either way, so the int16_t conversion cannot overflow.
std::vector<int16_t> Tone(int rate, int channels, int frames) {
  std::vector<int16_t> v(size_t(frames) * channels);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      v[size_t(i) * channels + c] =
          int16_t(6000 * std::sin(2 * M_PI * 440.0 * i / rate) + 2000 * std::sin(2 * M_PI * 3100.0 * i / rate + c));
  return v;
}

constexpr int kFrame = 960;  // 20 ms at 48 kHz
constexpr int kFrames = 50;  // one second of frames, cycled

// ---- Opus ----

void BM_OpusEncode_wrapper(benchmark::State& st) {
  const int ch = int(st.range(0));
  std::vector<int16_t> pcm = Tone(48000, ch, kFrame * kFrames);
  HOpusEncoder enc;
  // Set-up, signal and output buffer are made before the loop, so the row times Encode alone.
  enc.Init(AV_SAMPLE_FMT_S16_CODE, ch, 48000, kFrame);
  std::vector<unsigned char> out(4000);
  int i = 0;
  for (auto _ : st) {
    int outLen = 0;
    // The wrapper takes the input length in bytes: 960 samples of 2 bytes are 1920 for mono and
    // 3840 for stereo.
    benchmark::DoNotOptimize(enc.Encode(&pcm[size_t(i) * kFrame * ch], kFrame * ch * 2, out.data(), int(out.size()), outLen));
    // Stepping through the frames gives the encoder a continuous signal, with a jump only where
    // the second starts over.
    i = (i + 1) % kFrames;
  }
}

// The raw encoder with its settings spelled out: unconstrained variable bit rate, complexity 10,
// and neither in-band FEC nor DTX. Cost depends strongly on these, so a change here moves the
// anchor that the wrapper's row is compared with. The caller destroys the encoder.
OpusEncoder* RawEncoder(int ch) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(48000, ch, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(e, OPUS_SET_BANDWIDTH(OPUS_AUTO));
  opus_encoder_ctl(e, OPUS_SET_VBR(1));
  opus_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(e, OPUS_SET_FORCE_CHANNELS(OPUS_AUTO));
  opus_encoder_ctl(e, OPUS_SET_DTX(0));
  opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(e, OPUS_SET_LSB_DEPTH(16));
  return e;
}

void BM_OpusEncode_libopus(benchmark::State& st) {
  const int ch = int(st.range(0));
  std::vector<int16_t> pcm = Tone(48000, ch, kFrame * kFrames);
  OpusEncoder* e = RawEncoder(ch);
  std::vector<unsigned char> out(4000);
  int i = 0;
  for (auto _ : st) {
    // libopus counts samples per channel, so the length is kFrame for mono and stereo alike,
    // unlike the byte count given to the wrapper.
    benchmark::DoNotOptimize(opus_encode(e, &pcm[size_t(i) * kFrame * ch], kFrame, out.data(), int(out.size())));
    i = (i + 1) % kFrames;
  }
  opus_encoder_destroy(e);
}

// Frames of our encoder, header included, for both decode rows.
std::vector<std::vector<unsigned char>> Frames(int ch) {
  // Encoding is done here, before either decode loop starts, so both decode rows work on the same
  // kind of packets and time no encoding.
  std::vector<int16_t> pcm = Tone(48000, ch, kFrame * kFrames);
  HOpusEncoder enc;
  enc.Init(AV_SAMPLE_FMT_S16_CODE, ch, 48000, kFrame);
  std::vector<std::vector<unsigned char>> frames;
  std::vector<unsigned char> out(4000);
  for (int i = 0; i < kFrames; ++i) {
    int outLen = 0;
    enc.Encode(&pcm[size_t(i) * kFrame * ch], kFrame * ch * 2, out.data(), int(out.size()), outLen);
    // Only the outLen bytes just written are kept; out is reused for the next frame.
    frames.emplace_back(out.begin(), out.begin() + outLen);
  }
  return frames;
}

void BM_OpusDecode_wrapper(benchmark::State& st) {
  const int ch = int(st.range(0));
  auto frames = Frames(ch);
  HOpusDecoder dec;
  dec.Init(AV_SAMPLE_FMT_S16_CODE, ch, 48000);
  // Room for exactly one 20 ms frame. The wrapper is told its size in bytes, libopus its size in
  // samples per channel.
  std::vector<int16_t> pcm(size_t(kFrame) * ch);
  int i = 0;
  for (auto _ : st) {
    int outLen = 0;
    benchmark::DoNotOptimize(dec.Decode(frames[size_t(i)].data(), int(frames[size_t(i)].size()), pcm.data(),
                                        int(pcm.size() * 2), outLen));
    i = (i + 1) % kFrames;
  }
}

void BM_OpusDecode_libopus(benchmark::State& st) {
  const int ch = int(st.range(0));
  auto frames = Frames(ch);
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, ch, &err);
  std::vector<int16_t> pcm(size_t(kFrame) * ch);
  int i = 0;
  for (auto _ : st) {
    const auto& f = frames[size_t(i)];
    // The first 8 bytes are the wrapper's header, which is not part of the Opus packet, so the raw
    // decoder starts after them and gets a length shorter by 8.
    benchmark::DoNotOptimize(opus_decode(d, f.data() + 8, int(f.size() - 8), pcm.data(), kFrame, 0));
    i = (i + 1) % kFrames;
  }
  opus_decoder_destroy(d);
}

// The argument is the channel count, so each row appears once for mono and once for stereo.
BENCHMARK(BM_OpusEncode_wrapper)->Arg(1)->Arg(2);
BENCHMARK(BM_OpusEncode_libopus)->Arg(1)->Arg(2);
BENCHMARK(BM_OpusDecode_wrapper)->Arg(1)->Arg(2);
BENCHMARK(BM_OpusDecode_libopus)->Arg(1)->Arg(2);

// ---- Resampling: args (input rate, input channels, output rate, output channels), 10 ms blocks ----

struct Conv {
  int inRate, inCh, outRate, outCh;
};
Conv ConvOf(const benchmark::State& st) {
  return {int(st.range(0)), int(st.range(1)), int(st.range(2)), int(st.range(3))};
}

void SetRate(benchmark::State& st, const Conv& c) {
  // Items are input sample frames, 441 per iteration at 44100 Hz and 480 at 48000 Hz. The
  // resampling rows that call this can therefore be compared by items per second.
  st.SetItemsProcessed(int64_t(st.iterations()) * (c.inRate / 100));
}

void BM_Resample_HSoundResampleConvert(benchmark::State& st) {
  const Conv c = ConvOf(st);
  std::vector<int16_t> in = Tone(c.inRate, c.inCh, c.inRate / 100);
  // One 10 ms block of output plus 8 spare frames, as a resampler may give slightly more than the
  // exact ratio in one call. For 16000 Hz mono that is 168 samples.
  std::vector<int16_t> out(size_t(c.outRate / 100 + 8) * c.outCh);
  AudioResampleContext ctx{c.inCh, c.inRate, c.outCh, c.outRate};
  void* h = nullptr;
  HSoundResampleInit(&ctx, &h);
  for (auto _ : st) {
    // The size goes in by address, so it is set to the full capacity in bytes again before each
    // call.
    int size = int(out.size() * 2);
    benchmark::DoNotOptimize(HSoundResampleConvert(h, in.data(), int(in.size() * 2), out.data(), &size));
  }
  HSoundResampleClose(h);
  SetRate(st, c);
}

// Raw swr_convert; outBound 1 limits each call's output to ceil(n x out / in)
// samples, as the wrapper does, 0 offers the whole buffer.
void SwrRow(benchmark::State& st, bool outBound) {
  // The context lives across iterations, so its filter history carries over from block to block
  // and the row times steady conversion without set-up.
  const Conv c = ConvOf(st);
  std::vector<int16_t> in = Tone(c.inRate, c.inCh, c.inRate / 100);
  std::vector<int16_t> out(size_t(c.outRate / 100 + 8) * c.outCh);
  AVChannelLayout il, ol;
  av_channel_layout_default(&il, c.inCh);
  av_channel_layout_default(&ol, c.outCh);
  SwrContext* s = nullptr;
  swr_alloc_set_opts2(&s, &ol, AV_SAMPLE_FMT_S16, c.outRate, &il, AV_SAMPLE_FMT_S16, c.inRate, 0, nullptr);
  swr_init(s);
  const int n = c.inRate / 100;
  for (auto _ : st) {
    // swr_convert takes one pointer per plane; interleaved 16-bit audio has a single plane
    // whatever the channel count.
    uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
    const uint8_t* i[1] = {reinterpret_cast<const uint8_t*>(in.data())};
    // Adding inRate - 1 before the division rounds up. 441 samples from 44100 to 16000 Hz give a
    // cap of 160, while the whole buffer would offer 168. The product is taken in 64 bits so that
    // high rates cannot overflow an int.
    const int cap = outBound ? int((int64_t(n) * c.outRate + c.inRate - 1) / c.inRate) : int(out.size() / c.outCh);
    benchmark::DoNotOptimize(swr_convert(s, o, cap, i, n));
  }
  swr_free(&s);
  SetRate(st, c);
}
void BM_Resample_swr(benchmark::State& st) { SwrRow(st, false); }
void BM_Resample_swr_sameOutBound(benchmark::State& st) { SwrRow(st, true); }

// Down-mix (when asked) by averaging, as neither anchor mixes channels itself.
void Downmix(const std::vector<int16_t>& in, int inCh, int outCh, std::vector<int16_t>& out) {
  const size_t frames = in.size() / size_t(inCh);
  out.resize(frames * size_t(outCh));
  if (inCh == outCh) {
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  // Expects stereo in and mono out whenever the counts differ, since it reads samples 2i and 2i +
  // 1 and writes one. The sum is formed as int, so two samples of 32767 average to 32767 without
  // overflow.
  for (size_t i = 0; i < frames; ++i) out[i] = int16_t((in[2 * i] + in[2 * i + 1]) / 2);
}

void BM_Resample_soxr(benchmark::State& st) {
  const Conv c = ConvOf(st);
  std::vector<int16_t> in = Tone(c.inRate, c.inCh, c.inRate / 100), mixed;
  std::vector<int16_t> out(size_t(c.outRate / 100 + 8) * c.outCh);
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(c.inRate, c.outRate, unsigned(c.outCh), &err, &io, &q, nullptr);
  for (auto _ : st) {
    // Mixing is inside the timed loop because swr and the wrapper also mix within their calls.
    // After it the data has outCh channels, which is what the resampler was created for.
    Downmix(in, c.inCh, c.outCh, mixed);
    size_t idone = 0, odone = 0;
    // Lengths are in sample frames, hence the divisions by outCh. The resampler keeps history
    // between calls, so odone can differ from block to block.
    soxr_process(s, mixed.data(), mixed.size() / size_t(c.outCh), &idone, out.data(), out.size() / size_t(c.outCh),
                 &odone);
    benchmark::DoNotOptimize(odone);
  }
  soxr_delete(s);
  SetRate(st, c);
}

// libsamplerate works on floats, so the conversions from and to 16 bits are timed as well; the
// other rows also start and end with 16-bit samples.
void BM_Resample_samplerate(benchmark::State& st) {
  const Conv c = ConvOf(st);
  std::vector<int16_t> in = Tone(c.inRate, c.inCh, c.inRate / 100), mixed;
  std::vector<float> fin, fout(size_t(c.outRate / 100 + 8) * c.outCh);
  std::vector<int16_t> out(fout.size());
  int err = 0;
  SRC_STATE* s = src_new(SRC_SINC_MEDIUM_QUALITY, c.outCh, &err);
  for (auto _ : st) {
    Downmix(in, c.inCh, c.outCh, mixed);
    fin.resize(mixed.size());
    src_short_to_float_array(mixed.data(), fin.data(), int(mixed.size()));
    SRC_DATA d{};
    d.data_in = fin.data();
    d.input_frames = long(mixed.size()) / c.outCh;
    d.data_out = fout.data();
    d.output_frames = long(fout.size()) / c.outCh;
    // The ratio is output over input, about 0.363 for 44100 to 16000 Hz.
    d.src_ratio = double(c.outRate) / c.inRate;
    src_process(s, &d);
    // Only the frames produced by this call are converted, as the rest of fout holds no new
    // output.
    src_float_to_short_array(fout.data(), out.data(), int(d.output_frames_gen * c.outCh));
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(s);
  SetRate(st, c);
}

// Two cases: a down-mix from stereo at 44100 Hz to mono at 16000 Hz, and stereo kept from 48000 to
// 44100 Hz.
#define RESAMPLE_ARGS ->Args({44100, 2, 16000, 1})->Args({48000, 2, 44100, 2})
BENCHMARK(BM_Resample_HSoundResampleConvert) RESAMPLE_ARGS;
BENCHMARK(BM_Resample_swr) RESAMPLE_ARGS;
BENCHMARK(BM_Resample_swr_sameOutBound) RESAMPLE_ARGS;
BENCHMARK(BM_Resample_soxr) RESAMPLE_ARGS;
BENCHMARK(BM_Resample_samplerate) RESAMPLE_ARGS;

// The registry's share of a call: a block of less than one sample frame passes
// every check and the lookup and converts nothing. Four handles are live.
void BM_ResampleRegistry_lookup_4handles(benchmark::State& st) {
  AudioResampleContext ctx{2, 48000, 1, 16000};
  void* h[4];
  for (auto& x : h) HSoundResampleInit(&ctx, &x);
  int16_t in[2] = {};
  int16_t out[8];
  int k = 0;
  for (auto _ : st) {
    int size = sizeof out;
    // A stereo 16-bit frame takes 4 bytes, so 3 bytes hold no complete frame.
    benchmark::DoNotOptimize(HSoundResampleConvert(h[k], in, 3, out, &size));
    // The mask cycles k through 0 to 3 and works because the number of handles is a power of two.
    k = (k + 1) & 3;
  }
  for (auto x : h) HSoundResampleClose(x);
}
BENCHMARK(BM_ResampleRegistry_lookup_4handles);

// ---- Device callbacks on the virtual device, 48 kHz, 512-frame buffers ----

constexpr int kMaxSamples = 4096;
// Kept per thread, so callbacks running on different threads cannot overwrite each other's start
// time. Enter and Leave of one callback must run on the same thread.
thread_local std::chrono::steady_clock::time_point tl_enter;
std::atomic<int> g_count{0};
double g_durations[kMaxSamples];
void Enter() { tl_enter = std::chrono::steady_clock::now(); }
void Leave() {
  // fetch_add gives each callback its own slot without a lock. Callbacks past the array's end are
  // still counted but not stored, so readers must clamp the count.
  const int i = g_count.fetch_add(1);
  if (i < kMaxSamples) g_durations[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - tl_enter).count();
}

void BM_DeviceCallbacks_vs_period(benchmark::State& st) {
  // The settings are put in the environment before a device object is created in the loop; the
  // last argument replaces values already set.
  setenv("KRX_AUDIO_BACKEND", "virtual", 1);
  setenv("KRX_AUDIO_DEVICE_RATE", "48000", 1);
  setenv("KRX_AUDIO_DEVICE_CHANNELS", "2", 1);
  setenv("KRX_AUDIO_BUFFER_FRAMES", "512", 1);
  const bool record = st.range(0) == 0;
  const double period = 512.0 / 48000.0;
  for (auto _ : st) {
    g_count = 0;
    // The hooks are in place before Start. The device object is destroyed at the end of its
    // branch, before the hooks are removed again.
    KrxAudioSimSetCallbackHooks(&Enter, &Leave);
    std::vector<int16_t> tone = Tone(48000, 2, 48000);
    if (record) {
      AudioRecordDev rec;
      const AudioRcdFormat f{1, 16, 16000};
      rec.Start(&f);
      std::vector<char> buf(32000);
      // Fifty reads 10 ms apart cover about the same half second as the playback branch. The
      // buffer could hold a full second of 16 kHz mono 16-bit audio.
      for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rec.ReadData(buf.data(), int(buf.size()));
      }
    } else {
      AudioPlayDev play;
      const AudioPlayFormat f{2, 16, 48000};
      play.Start(&f);
      // A full second is queued but only half a second is waited for, so the signal outlasts the
      // measurement.
      play.AudioWrite(reinterpret_cast<const char*>(tone.data()), int(tone.size() * 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    KrxAudioSimSetCallbackHooks(nullptr, nullptr);
    // The reported time is a fixed half second and says nothing about cost; the results of this
    // row are its counters.
    st.SetIterationTime(0.5);
  }
  const int n = std::min(g_count.load(), kMaxSamples);
  double sum = 0, mx = 0;
  // The first two callbacks are left out of the mean and the maximum. With n of 2 or less the sums
  // stay 0, and used is held at 1 to avoid dividing by zero.
  for (int i = 2; i < n; ++i) {
    sum += g_durations[i];
    mx = std::max(mx, g_durations[i]);
  }
  const int used = std::max(1, n - 2);
  st.counters["callbacks"] = n;
  st.counters["mean_us"] = sum / used * 1e6;
  st.counters["max_us"] = mx * 1e6;
  st.counters["period_us"] = period * 1e6;
  // Share of the 512-frame period, about 10667 microseconds. A mean of 100 microseconds would show
  // as 0.94 percent.
  st.counters["mean_share_pct"] = sum / used / period * 100;
  st.counters["max_share_pct"] = mx / period * 100;
}
// What the render callback's 50 microsecond sleep costs on this machine.
void BM_DeviceCallbacks_usleep50_anchor(benchmark::State& st) {
  for (auto _ : st) usleep(50);
}
// Wall time is needed here, as a sleeping thread uses hardly any CPU time.
BENCHMARK(BM_DeviceCallbacks_usleep50_anchor)->UseRealTime();

// Argument 1 plays and 0 records. One iteration is enough because it already gathers half a second
// of callbacks.
BENCHMARK(BM_DeviceCallbacks_vs_period)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Device lines stay out of the table.
  HJournal::GetInstance()->SetCaptureSink([](const HJournalRecord&) {});
  // Takes the benchmark library's own flags out of argv. The journal sink is set before this, so
  // it is in place when the device rows run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
