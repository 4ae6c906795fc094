/*
 * Runs the playback and recording devices against the simulated backend, which calls them back in
 * real time from its own side while the test writes, reads and waits. The fixture sets the backend
 * through environment variables, so a test changes them before it opens a device. The KrxAudioSim
 * functions count callbacks and running units, with 1 for output and 0 for input, and keep the
 * bytes that were played. A replaced malloc family counts allocations made inside the callbacks,
 * which the last test requires to be none.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioTestUtil.h"
#include "HSoundDevice.h"
#include "KrxCoreAudio.h"
#include "PlatSoundDev.h"

// Counting allocation hook: allocations made inside a device callback once armed.
// Sanitizer runtimes own malloc, so the hook is left out there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KRX_ALLOC_HOOK 1
// glibc's own entry points. The replacements below forward to them, as calling malloc from malloc
// would recurse without end.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_memalign(size_t, size_t);
#endif

namespace {
// Per thread, so that allocations of the test thread never count while a callback runs elsewhere.
// This flag and the two atomics need no constructor at run time, so malloc may use them before
// main starts.
thread_local bool tl_inCallback = false;
std::atomic<bool> g_armed{false};
std::atomic<int> g_callbackAllocs{0};
inline void CountAlloc() {
  if (tl_inCallback && g_armed.load(std::memory_order_relaxed)) g_callbackAllocs.fetch_add(1);
}
// Plain functions, because the backend takes them as function pointers around each callback.
// Without the allocation hook nothing uses them, hence the attribute.
[[maybe_unused]] void EnterCallback() { tl_inCallback = true; }
[[maybe_unused]] void LeaveCallback() { tl_inCallback = false; }
}  // namespace

#ifdef KRX_ALLOC_HOOK
// Defined in the executable, this takes the place of malloc for the shared libraries too, and for
// operator new, which calls it. free needs no counterpart, as the blocks still come from glibc.
extern "C" void* malloc(size_t n) {
  CountAlloc();
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  CountAlloc();
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  CountAlloc();
  return __libc_realloc(p, n);
}
extern "C" int posix_memalign(void** p, size_t align, size_t n) {
  CountAlloc();
  *p = __libc_memalign(align, n);
  // The function reports errors by its return value; 12 is ENOMEM on Linux.
  return *p ? 0 : 12;
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  CountAlloc();
  return __libc_memalign(align, n);
}
extern "C" void* memalign(size_t align, size_t n) {
  CountAlloc();
  return __libc_memalign(align, n);
}
#endif

namespace {

using audiotest::LogCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 2 ms, because the devices move on in other threads. The condition is tested before
// the clock, so one that already holds succeeds even with no time left.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Sets every variable anew for each test, so that changes of an earlier test do not carry over.
// 480 frames at 48000 Hz make a period of 10 ms.
class DeviceEnv : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("KRX_AUDIO_BACKEND", "virtual", 1);
    setenv("KRX_AUDIO_DEVICE_RATE", "48000", 1);
    setenv("KRX_AUDIO_DEVICE_CHANNELS", "2", 1);
    setenv("KRX_AUDIO_BUFFER_FRAMES", "480", 1);
    unsetenv("KRX_AUDIO_INPUT");
    unsetenv("KRX_AUDIO_PLAYED");
    KrxAudioSimResetPlayed();
    dir = fs::temp_directory_path() / ("krx_dev_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The hooks are process-wide, so they are removed before the next test.
    KrxAudioSimSetCallbackHooks(nullptr, nullptr);
    fs::remove_all(dir);
  }
  static std::vector<char> Played() {
    std::vector<char> v(KrxAudioSimPlayedBytes());
    v.resize(KrxAudioSimCopyPlayed(v.data(), v.size()));
    return v;
  }
  fs::path dir;
};

// Two seconds of 48000 Hz stereo are 2*48000*4 = 384000 bytes; 8000 Hz mono gives 2*8000*2 =
// 32000. Each write offers 1000 bytes more than that, so the return value is the size of the ring.
TEST_F(DeviceEnv, RingHoldsTwoSecondsOfTheCallersFormat) {
  struct Case {
    AudioPlayFormat fmt;
    int ring;
  } cases[] = {{{2, 16, 48000}, 384000}, {{1, 16, 8000}, 32000}};
  for (const auto& c : cases) {
    AudioPlayDev dev;
    ASSERT_EQ(dev.Start(&c.fmt), 0);
    std::vector<char> data(size_t(c.ring) + 1000, 1);
    // The write lands before the unit starts, so it takes exactly what the ring holds.
    EXPECT_EQ(dev.AudioWrite(data.data(), int(data.size())), c.ring);
  }
}

TEST_F(DeviceEnv, PlaybackIdlesUntilWrittenStopsOnUnderrunAndRestarts) {
  LogCapture log;
  const AudioPlayFormat fmt{2, 16, 48000};
  const int period = 480 * 4;
  AudioPlayDev dev;
  // The counter runs on through the whole process, so only the difference from here on counts.
  const uint64_t callbacksBefore = KrxAudioSimCallbacks(1);
  ASSERT_EQ(dev.Start(&fmt), 0);
  // Long enough for about four periods, had the unit been running.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(KrxAudioSimRunningUnits(1), 0);
  EXPECT_EQ(KrxAudioSimCallbacks(1), callbacksBefore);  // idle: no unit asks for data
  EXPECT_EQ(KrxAudioSimPlayedBytes(), 0u);

  // 1640 frames are 6560 bytes, and four periods hold 7680, so 1120 bytes of silence follow the
  // tone.
  std::vector<int16_t> tone = audiotest::Sine(440, 48000, 2, 480 * 3 + 200, 9000);
  const char* bytes = reinterpret_cast<const char*>(tone.data());
  const int len = int(tone.size() * 2);
  ASSERT_EQ(dev.AudioWrite(bytes, len), len);
  // The unit runs as soon as the write returns. Without that, the wait for zero units below could
  // succeed before playback had begun.
  EXPECT_EQ(KrxAudioSimRunningUnits(1), 1);
  ASSERT_TRUE(WaitFor([] { return KrxAudioSimRunningUnits(1) == 0; }));
  EXPECT_EQ(log.Count("no data, stop the player", "PlayCallback"), 1);
  std::vector<char> played = Played();
  // Four periods: three full, then the partial one padded with silence.
  ASSERT_EQ(played.size(), size_t(period * 4));
  EXPECT_TRUE(std::equal(bytes, bytes + len, played.begin()));
  EXPECT_TRUE(std::all_of(played.begin() + len, played.end(), [](char c) { return c == 0; }));

  // The next write starts it again and plays on from there.
  ASSERT_EQ(dev.AudioWrite(bytes, period), period);
  ASSERT_TRUE(WaitFor([] { return KrxAudioSimRunningUnits(1) == 0; }));
  played = Played();
  // The record of played bytes grows across the restart, so the new period starts behind the first
  // four, at byte 7680.
  ASSERT_GE(played.size(), size_t(period * 5));
  EXPECT_TRUE(std::equal(bytes, bytes + period, played.begin() + period * 4));

  EXPECT_EQ(dev.AudioWrite(nullptr, 10), -1);
  EXPECT_TRUE(log.Has("input parameter invalid", "AudioWrite"));
}

TEST_F(DeviceEnv, PlayedWavHoldsWhatWasWritten) {
  const std::string wav = (dir / "played.wav").string();
  // Must be set before the device is opened in the block below. That block ends the device's life
  // before the WAV is read.
  setenv("KRX_AUDIO_PLAYED", wav.c_str(), 1);
  std::vector<int16_t> tone = audiotest::Sine(300, 16000, 1, 1600, 5000);
  {
    const AudioPlayFormat fmt{1, 16, 16000};
    AudioPlayDev dev;
    ASSERT_EQ(dev.Start(&fmt), 0);
    ASSERT_EQ(dev.AudioWrite(reinterpret_cast<const char*>(tone.data()), int(tone.size() * 2)), int(tone.size() * 2));
    ASSERT_TRUE(WaitFor([] { return KrxAudioSimRunningUnits(1) == 0; }));
  }
  int rate = 0, channels = 0;
  std::vector<int16_t> got = audiotest::ReadWav(wav, &rate, &channels);
  // The file has the caller's 16000 Hz mono, although the fixture sets the device to 48000 Hz
  // stereo.
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  ASSERT_GE(got.size(), tone.size());
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), got.begin()));
}

TEST_F(DeviceEnv, RecorderConvertsTheDeviceRateToTheCallers) {
  LogCapture log;
  setenv("KRX_AUDIO_DEVICE_RATE", "44100", 1);
  setenv("KRX_AUDIO_BUFFER_FRAMES", "4410", 1);  // 100 ms periods
  // Half a second of 1 kHz, then the input is silent.
  const std::string input = (dir / "in.wav").string();
  ASSERT_TRUE(audiotest::WriteWav(input, audiotest::Sine(1000, 44100, 2, 22050, 10000, 0), 44100, 2));
  setenv("KRX_AUDIO_INPUT", input.c_str(), 1);

  AudioRecordDev unstarted;
  char buf[3200];
  EXPECT_EQ(unstarted.ReadData(buf, sizeof buf), -1);
  EXPECT_EQ(unstarted.InputDevCount(), 1);

  PlatRecordDev rec;
  const AudioRcdFormat fmt{1, 16, 16000};
  const uint64_t before = KrxAudioSimCallbacks(0);
  ASSERT_EQ(rec.Start(&fmt), 0);
  const int early = rec.ReadData(buf, sizeof buf);
  // On a slow machine the first period may already be over. If the counter has not moved even
  // after the read, no data can have been there, and only then is -1 required.
  if (KrxAudioSimCallbacks(0) == before) {
    EXPECT_EQ(early, -1);  // the first period has not ended yet
  }
  EXPECT_EQ(rec.InputFormat().mSampleRate, 44100.0);
  EXPECT_EQ(rec.InputFormat().mChannelsPerFrame, 2u);
  EXPECT_EQ(rec.ConvertCapacity(), 32000u);
  EXPECT_NE(rec.ResampleHandle(), nullptr);
  EXPECT_TRUE(log.Has("input SampleRate[44100.000000], ChannelsPerFrame[2]"));

  // Until the tone and a quarter of a second of silence after it are in,
  // within a generous bound (the device delivers in real time).
  std::vector<int16_t> got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // 12000 samples at 16000 Hz are 0.75 s: half a second of tone and a quarter of silence.
  while (got.size() <= 12000u && std::chrono::steady_clock::now() < end) {
    int n = rec.ReadData(buf, sizeof buf);
    if (n > 0) got.insert(got.end(), reinterpret_cast<int16_t*>(buf), reinterpret_cast<int16_t*>(buf) + n / 2);
    std::this_thread::sleep_for(10ms);
  }
  rec.Stop();
  ASSERT_GT(got.size(), 12000u);
  long first = -1, last = -1;
  // Finds the first and last loud sample. The limit of 2000 is far below the tone's 10000, yet
  // above small ripples from the conversion.
  for (long i = 0; i < long(got.size()); ++i)
    if (std::abs(got[size_t(i)]) > 2000) {
      if (first < 0) first = i;
      last = i;
    }
  // Half a second at 16000 Hz is 8000 samples; the 40 allowed either way are 2.5 ms. A wrong
  // conversion ratio would stretch or shrink this span.
  EXPECT_NEAR(double(last - first), 8000.0, 40.0);
  // If nothing was loud, both are -1, and the iterators below would point before the beginning.
  ASSERT_GT(last, first);
  const std::vector<int16_t> toneOut(got.begin() + first, got.begin() + last);
  EXPECT_NEAR(audiotest::ZeroCrossHz(toneOut, 1, 16000), 1000.0, 2.0);
}

// The null format, three channels and 8-bit samples must each make Start fail. The log line places
// the three-channel refusal in the set-up of the resampler.
TEST_F(DeviceEnv, RecorderRefusesFormatsOutsideTheTables) {
  LogCapture log;
  AudioRecordDev dev;
  EXPECT_EQ(dev.Start(nullptr), -1);
  const AudioRcdFormat threeChannels{3, 16, 16000};
  EXPECT_EQ(dev.Start(&threeChannels), -1);
  EXPECT_TRUE(log.Has("Audio Resample Init failed", "InitResample"));
  AudioRecordDev other;
  const AudioRcdFormat eightBit{1, 8, 16000};
  EXPECT_EQ(other.Start(&eightBit), -1);
}

#ifdef KRX_ALLOC_HOOK
TEST_F(DeviceEnv, CallbacksAllocateNothingAfterTheFirstPeriods) {
  // The hook sees allocations of the libraries too.
  g_armed = true;
  // Tests the hook itself first: strdup allocates inside libc, and exactly one allocation must be
  // counted. If the hook saw nothing, the zero at the end would prove nothing.
  EnterCallback();
  free(strdup("x"));
  LeaveCallback();
  g_armed = false;
  ASSERT_EQ(g_callbackAllocs.exchange(0), 1);
  KrxAudioSimSetCallbackHooks(&EnterCallback, &LeaveCallback);
  const std::string input = (dir / "in.wav").string();
  ASSERT_TRUE(audiotest::WriteWav(input, audiotest::Sine(500, 48000, 2, 48000, 8000), 48000, 2));
  setenv("KRX_AUDIO_INPUT", input.c_str(), 1);
  AudioPlayDev play;
  AudioRecordDev rec;
  const AudioPlayFormat pf{2, 16, 48000};
  const AudioRcdFormat rf{1, 16, 16000};
  ASSERT_EQ(play.Start(&pf), 0);
  ASSERT_EQ(rec.Start(&rf), 0);
  std::vector<int16_t> tone = audiotest::Sine(440, 48000, 2, 48000, 8000);
  // Two seconds in the ring: no underrun (and its log line) while measuring.
  ASSERT_GT(play.AudioWrite(reinterpret_cast<const char*>(tone.data()), int(tone.size() * 2)), 0);
  // The second write brings the total to two seconds, the size of the ring. The wait and the
  // measurement take far less than that.
  play.AudioWrite(reinterpret_cast<const char*>(tone.data()), int(tone.size() * 2));
  const uint64_t out0 = KrxAudioSimCallbacks(1), in0 = KrxAudioSimCallbacks(0);
  // Two periods each way are left uncounted, so buffers that are set up on first use do not count.
  ASSERT_TRUE(WaitFor([&] { return KrxAudioSimCallbacks(1) >= out0 + 2 && KrxAudioSimCallbacks(0) >= in0 + 2; }));
  g_callbackAllocs = 0;
  g_armed = true;
  const uint64_t out1 = KrxAudioSimCallbacks(1), in1 = KrxAudioSimCallbacks(0);
  // Twenty periods of 10 ms are about 200 ms of measured time in both directions.
  ASSERT_TRUE(WaitFor([&] { return KrxAudioSimCallbacks(1) >= out1 + 20 && KrxAudioSimCallbacks(0) >= in1 + 20; }));
  g_armed = false;
  EXPECT_EQ(g_callbackAllocs.load(), 0);
  char buf[640];
  // Data has arrived, so the recording callbacks that were measured did real work.
  EXPECT_GT(rec.ReadData(buf, sizeof buf), 0);
}
#endif

}  // namespace
