/*
 * Checks the HSoundResample functions: which parameters and handles they refuse, how they use the
 * output size, and how good the converted audio is. A handle comes from HSoundResampleInit, keeps
 * filter state between HSoundResampleConvert calls and ends with HSoundResampleClose. Quality is
 * judged by feeding the same signals to the sox program and to libsamplerate and measuring the SNR
 * against both after alignment. Sizes passed to HSoundResampleConvert are in bytes, while the
 * vectors here count 16-bit samples, hence the factors of 2.
 */
#include <gtest/gtest.h>
#include <samplerate.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AudioTestUtil.h"
#include "HSoundResample.h"

namespace {

using audiotest::LogCapture;
namespace fs = std::filesystem;

// Owns one resampler handle for a scope. It closes only what Init accepted, so a test must check
// rc before using h.
struct Handle {
  explicit Handle(AudioResampleContext c) { rc = HSoundResampleInit(&c, &h); }
  ~Handle() {
    if (rc == 0) HSoundResampleClose(h);
  }
  void* h = nullptr;
  int rc = -1;
};

TEST(Resampler, ParametersOutsideTheTablesAreRefused) {
  // The context fields are input channels, input rate, output channels, output rate. The rows sit
  // on the edges: 8000 and 192000 are accepted, 7999 and 192001 refused, and so are 3 channels on
  // either side.
  struct Case {
    AudioResampleContext ctx;
    int rc;
    const char* line;
  } cases[] = {
      {{2, 7999, 1, 16000}, -1, "invalid inputRate = 7999"},
      {{2, 8000, 1, 192000}, 0, nullptr},
      {{1, 192000, 2, 8000}, 0, nullptr},
      {{1, 48000, 1, 192001}, -1, "invalid outputRate = 192001"},
      {{3, 48000, 1, 16000}, -1, "invalid inputChannels = 3"},
      {{1, 48000, 3, 16000}, -1, "invalid outputChannels = 3"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps a line logged for an earlier row from satisfying this one.
    LogCapture log;
    // A recognisable value shows whether Init wrote the handle: a refusal must leave it alone, a
    // success must replace it.
    void* h = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(HSoundResampleInit(&c.ctx, &h), c.rc);
    if (c.rc == 0) {
      EXPECT_NE(h, reinterpret_cast<void*>(0x1234));
      EXPECT_EQ(HSoundResampleClose(h), 0);
    } else {
      EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
      EXPECT_TRUE(log.Has(c.line, "CheckFmt")) << c.line;
    }
  }
  LogCapture log;
  void* h = nullptr;
  EXPECT_EQ(HSoundResampleInit(nullptr, &h), -1);
  EXPECT_TRUE(log.Has("invalid param, pRsCtx or pHandle is null"));
}

TEST(Resampler, OutputBoundIsCheckedAgainstTheCapacity) {
  LogCapture log;
  Handle r({2, 44100, 1, 16000});
  ASSERT_EQ(r.rc, 0);
  // 441 stereo frames are 1764 bytes, or 10 ms. At 16000 Hz mono that makes 160 samples, 320
  // bytes, so a capacity of 319 is refused and 320 is just enough.
  std::vector<int16_t> in = audiotest::Sine(1000, 44100, 2, 441, 8000);
  std::vector<char> out(400);
  int size = 319;
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 1764, out.data(), &size), -1);
  EXPECT_TRUE(log.Has("dstSize is not enough, resample failed"));
  // size is the capacity on the way in and the bytes produced on the way out, so it has to be set
  // again before each call.
  size = 320;
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 1764, out.data(), &size), 0);
  EXPECT_GT(size, 0);
  EXPECT_LE(size, 320);
  // Less than one sample frame converts nothing.
  size = 320;
  // A stereo frame takes 4 bytes, so 3 bytes succeed with no output, whereas a length of 0 further
  // down is an error.
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 3, out.data(), &size), 0);
  EXPECT_EQ(size, 0);
  // Bad arguments.
  size = 320;
  EXPECT_EQ(HSoundResampleConvert(nullptr, in.data(), 1764, out.data(), &size), -1);
  EXPECT_EQ(HSoundResampleConvert(r.h, nullptr, 1764, out.data(), &size), -1);
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 0, out.data(), &size), -1);
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 1764, nullptr, &size), -1);
  size = 0;
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 1764, out.data(), &size), -1);
  EXPECT_EQ(HSoundResampleConvert(r.h, in.data(), 1764, out.data(), nullptr), -1);
}

TEST(Resampler, ClosedAndUnknownHandlesAreRefused) {
  LogCapture log;
  AudioResampleContext c{1, 48000, 1, 16000};
  void* h = nullptr;
  ASSERT_EQ(HSoundResampleInit(&c, &h), 0);
  ASSERT_EQ(HSoundResampleClose(h), 0);
  std::vector<int16_t> in(480);
  std::vector<char> out(1000);
  int size = int(out.size());
  EXPECT_EQ(HSoundResampleConvert(h, in.data(), 960, out.data(), &size), -1);
  EXPECT_TRUE(log.Has("invalid ArContextHandle, make sure it's gen by HSoundResampleInit"));
  int dummy = 0;
  // An unknown pointer that is not null is accepted with 0 and the memory behind it stays
  // unchanged; only null gives -1.
  EXPECT_EQ(HSoundResampleClose(&dummy), 0);
  EXPECT_EQ(dummy, 0);
  EXPECT_EQ(HSoundResampleClose(nullptr), -1);
  EXPECT_TRUE(log.Has("invalid handle is null"));
}

// Feeds the input through one handle block by block and joins the outputs; the last block may be
// shorter. Checks use EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<int16_t> ConvertInBlocks(void* h, const std::vector<int16_t>& in, int inCh, int blockFrames,
                                     int outCh, int outRate, int inRate) {
  std::vector<int16_t> out;
  // Room for one converted block plus 64 spare samples: 480 frames from 48000 to 44100 Hz mono
  // give 441 + 64 = 505.
  std::vector<int16_t> buf(size_t(blockFrames) * outRate / inRate * outCh + 64);
  for (size_t pos = 0; pos < in.size(); pos += size_t(blockFrames) * inCh) {
    const size_t take = std::min(in.size() - pos, size_t(blockFrames) * inCh);
    int size = int(buf.size() * 2);
    EXPECT_EQ(HSoundResampleConvert(h, &in[pos], int(take * 2), buf.data(), &size), 0);
    out.insert(out.end(), buf.begin(), buf.begin() + size / 2);
  }
  return out;
}

// Filter state must carry over from call to call; if it restarted at each block, the samples after
// the first boundary would differ from the single conversion.
TEST(Resampler, ConsecutiveBlocksMatchOneConversionOfTheWhole) {
  std::vector<int16_t> in = audiotest::Sine(700, 48000, 2, 48000, 9000);
  Handle blocks({2, 48000, 1, 44100}), whole({2, 48000, 1, 44100});
  std::vector<int16_t> a = ConvertInBlocks(blocks.h, in, 2, 480, 1, 44100, 48000);
  std::vector<int16_t> b(44100 + 64);
  int size = int(b.size() * 2);
  ASSERT_EQ(HSoundResampleConvert(whole.h, in.data(), int(in.size() * 2), b.data(), &size), 0);
  b.resize(size / 2);
  const size_t common = std::min(a.size(), b.size());
  // One second gives nominally 44100 samples, so this allows fewer than 100 to be held back and
  // keeps the comparison from passing on a short overlap.
  ASSERT_GT(common, 44000u);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + common, b.begin()));
}

// A linear sweep from f0 to f1 Hz, the same on both channels.
std::vector<int16_t> Sweep(double f0, double f1, int rate, int channels, int frames) {
  std::vector<int16_t> v(size_t(frames) * channels);
  const double T = double(frames) / rate;
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    // The phase is the integral of the frequency, which is therefore f0 + (f1 - f0) * t / T. From
    // 50 to 6400 Hz in one second it is 3225 Hz at half time.
    const double s = 8000 * std::sin(2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * T)));
    for (int c = 0; c < channels; ++c) v[size_t(i) * channels + c] = int16_t(std::lround(s));
  }
  return v;
}

// The reference conversion in a single call. Channels are matched before resampling: equal counts
// are copied, stereo to mono is averaged, and mono to stereo is duplicated.
std::vector<int16_t> WithLibsamplerate(const std::vector<int16_t>& in, int inCh, int inRate, int outCh, int outRate) {
  const long frames = long(in.size() / inCh);
  std::vector<float> mono(frames * outCh);
  std::vector<float> src(size_t(frames) * outCh);
  for (long i = 0; i < frames; ++i)
    for (int c = 0; c < outCh; ++c) {
      float s = 0;
      if (inCh == outCh) s = in[size_t(i) * inCh + c];
      else if (inCh == 2) s = 0.5f * (in[size_t(i) * 2] + in[size_t(i) * 2 + 1]);
      else s = in[size_t(i)];
      src[size_t(i) * outCh + c] = s / 32768.0f;
    }
  // 16 spare frames cover rounding; output_frames_gen later tells how many were really made.
  const long outFrames = long(double(frames) * outRate / inRate) + 16;
  std::vector<float> dst(size_t(outFrames) * outCh);
  SRC_DATA d{};
  d.data_in = src.data();
  d.input_frames = frames;
  d.data_out = dst.data();
  d.output_frames = outFrames;
  d.src_ratio = double(outRate) / inRate;
  EXPECT_EQ(src_simple(&d, SRC_SINC_BEST_QUALITY, outCh), 0);
  std::vector<int16_t> out(size_t(d.output_frames_gen) * outCh);
  // Clamping comes first because the filter can overshoot, and a value beyond 1.0 would not fit 16
  // bits.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = int16_t(std::lround(std::max(-1.0f, std::min(1.0f, dst[i])) * 32767));
  return out;
}

// Rate comes before channels here, the reverse of AudioResampleContext, so the test reorders the
// fields when it builds the handle.
struct Conversion {
  int inRate, inCh, outRate, outCh;
};

class ResamplerAgainstOthers : public ::testing::TestWithParam<Conversion> {};

TEST_P(ResamplerAgainstOthers, SinesAndSweepAgreeWithSoxAndLibsamplerate) {
  const Conversion c = GetParam();
  const fs::path dir = fs::temp_directory_path() / ("krx_rs_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int frames = c.inRate;  // one second
  // 40 percent of the lower rate stays under its Nyquist limit of 50 percent, so nothing here
  // should be filtered away. For 44100 to 16000 Hz, top is 6400 and the high sine is 5120 Hz.
  const double top = 0.4 * std::min(c.inRate, c.outRate);
  std::vector<std::pair<std::string, std::vector<int16_t>>> signals = {
      {"sine440", audiotest::Sine(440, c.inRate, c.inCh, frames, 8000, 0)},
      {"sine_high", audiotest::Sine(0.8 * top, c.inRate, c.inCh, frames, 8000, 0)},
      {"sweep", Sweep(50, top, c.inRate, c.inCh, frames)},
  };
  for (auto& sig : signals) {
    // Identical channels, so a down-mix is the same signal whatever its gain.
    if (c.inCh == 2)
      for (size_t i = 0; i < sig.second.size(); i += 2) sig.second[i + 1] = sig.second[i];
    Handle h({c.inCh, c.inRate, c.outCh, c.outRate});
    ASSERT_EQ(h.rc, 0);
    std::vector<int16_t> ours = ConvertInBlocks(h.h, sig.second, c.inCh, c.inRate / 100, c.outCh, c.outRate, c.inRate);

    const std::string in = (dir / (sig.first + "_in.wav")).string(), out = (dir / (sig.first + "_sox.wav")).string();
    ASSERT_TRUE(audiotest::WriteWav(in, sig.second, c.inRate, c.inCh));
    const std::string cmd = "sox -q '" + in + "' -c " + std::to_string(c.outCh) + " -r " + std::to_string(c.outRate) +
                            " '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<int16_t> sox = audiotest::ReadWav(out);
    std::vector<int16_t> src = WithLibsamplerate(sig.second, c.inCh, c.inRate, c.outCh, c.outRate);
    ASSERT_FALSE(sox.empty());

    // 5 ms and 20 ms of output: at 16000 Hz, a lag of 80 and a skip of 320 frames.
    const int lag = c.outRate / 200, skip = c.outRate / 50;
    const double snrSox = audiotest::AlignedSnrDb(sox, ours, c.outCh, skip, lag);
    const double snrSrc = audiotest::AlignedSnrDb(src, ours, c.outCh, skip, lag);
    EXPECT_GT(snrSox, 50.0) << sig.first;
    EXPECT_GT(snrSrc, 50.0) << sig.first;
    // Ours lags by the filter's delay and is never flushed.
    const long diff = long(sox.size() / c.outCh) - long(ours.size() / c.outCh);
    EXPECT_GE(diff, 0) << sig.first;
    // At 16000 Hz the limit is 32 + 40 = 72 frames.
    EXPECT_LE(diff, c.outRate / 500 + 40) << sig.first;
    RecordProperty(sig.first + "_snr_sox", std::to_string(snrSox));
    RecordProperty(sig.first + "_snr_src", std::to_string(snrSrc));
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerAgainstOthers,
                         ::testing::Values(Conversion{44100, 2, 16000, 1}, Conversion{48000, 2, 44100, 2},
                                           Conversion{8000, 1, 48000, 1}));

}  // namespace
