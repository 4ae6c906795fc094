// krx_audio on both backends; the ALSA one through alsa-lib's file plugin over
// its null device (no sound card is needed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AudioTestUtil.h"

namespace {

namespace fs = std::filesystem;

// Runs the tool as a child process in a scratch folder named after the test's process id, so test
// processes running side by side do not share files.
class AudioTool : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("krx_tool_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // After a failure the folder stays, with the tool's log and its WAV files, for a look at what
    // went wrong.
    if (!HasFailure()) fs::remove_all(dir);
  }
  // HOME points at the scratch folder, so alsa-lib picks up the .asoundrc a test puts there
  // instead of the user's. Both strings go through the shell, so callers quote their own paths.
  // The log is overwritten on each run, and the result is the raw status of std::system, which is
  // 0 only when the tool exits with 0.
  int Run(const std::string& env, const std::string& args) {
    const std::string cmd = "env HOME='" + dir.string() + "' " + env + " '" + KRX_AUDIO_TOOL + "' " + args + " 2>'" +
                            (dir / "tool.log").string() + "'";
    return std::system(cmd.c_str());
  }
  std::string P(const char* name) const { return (dir / name).string(); }
  fs::path dir;
};

// A file that cannot be opened gives an empty vector, which the size checks of the callers then
// catch.
std::vector<char> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

// The bytes can only match if the tool plays at the file's own rate and channel count, without
// converting. The tone has 11025 frames; in periods of 256 that takes 44 periods, or 11264 frames,
// so 239 frames (956 bytes) of silence stay under the limit of one period, 1024 bytes.
TEST_F(AudioTool, AlsaPlayLeavesTheFilesPcm) {
  const std::vector<int16_t> tone = audiotest::Sine(440, 22050, 2, 22050 / 2, 7000);
  ASSERT_TRUE(audiotest::WriteWav(P("in.wav"), tone, 22050, 2));
  ASSERT_EQ(Run("KRX_AUDIO_BACKEND=alsa KRX_AUDIO_BUFFER_FRAMES=256 KRX_AUDIO_ALSA_PLAYBACK='file:FILE=" + P("out.raw") +
                    ",FORMAT=raw'",
                "play '" + P("in.wav") + "'"),
            0);
  const std::vector<char> raw = ReadAll(P("out.raw"));
  const char* pcm = reinterpret_cast<const char*>(tone.data());
  const size_t len = tone.size() * 2;
  ASSERT_GE(raw.size(), len);
  EXPECT_TRUE(std::equal(pcm, pcm + len, raw.begin()));
  // Only the last period's silence follows.
  EXPECT_LT(raw.size() - len, size_t(256 * 4));
  EXPECT_TRUE(std::all_of(raw.begin() + long(len), raw.end(), [](char c) { return c == 0; }));
}

TEST_F(AudioTool, AlsaRecordGivesTheInfilesToneAtTheCallersRate) {
  // The capture device runs at 44.1 kHz stereo; its input is a raw 1 kHz tone.
  const std::vector<int16_t> tone = audiotest::Sine(1000, 44100, 2, 44100 * 2, 9000, 0);
  {
    // The inner scope closes the file, so the whole tone is on disk before the tool starts.
    std::ofstream raw(P("tone.raw"), std::ios::binary);
    raw.write(reinterpret_cast<const char*>(tone.data()), std::streamsize(tone.size() * 2));
  }
  // The null device stands in for the sound card, infile supplies the captured samples, and the
  // copy the plugin writes goes to /dev/null. The temporary stream is closed at the end of this
  // statement, before the tool reads the file.
  std::ofstream(P(".asoundrc")) << "pcm.krxin {\n type file\n slave.pcm null\n file \"/dev/null\"\n infile \""
                                << P("tone.raw") << "\"\n format \"raw\"\n}\n";
  ASSERT_EQ(Run("KRX_AUDIO_BACKEND=alsa KRX_AUDIO_ALSA_CAPTURE=krxin KRX_AUDIO_DEVICE_RATE=44100 "
                "KRX_AUDIO_DEVICE_CHANNELS=2",
                "record '" + P("rec.wav") + "' 1 16000 1"),
            0);
  int rate = 0, channels = 0;
  const std::vector<int16_t> rec = audiotest::ReadWav(P("rec.wav"), &rate, &channels);
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(channels, 1);
  ASSERT_EQ(rec.size(), 16000u);
  // One second at 16000 Hz mono gives the 16000 samples. The measurement leaves out the first 800,
  // or 50 ms, to keep the start of the recording out of it.
  EXPECT_NEAR(audiotest::ZeroCrossHz(rec, 1, 16000, 800), 1000.0, 2.0);
}

// A missing file and a playback device that cannot be opened are failures,
// each with its own message.
TEST_F(AudioTool, PlayFailuresExitNonZeroWithTheirCause) {
  // Reads the log afresh on each call, so it shows the latest run only.
  const auto log = [&] {
    std::ifstream f(P("tool.log"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_NE(Run("KRX_AUDIO_BACKEND=virtual", "play '" + P("missing.wav") + "'"), 0);
  EXPECT_NE(log().find("cannot open " + P("missing.wav")), std::string::npos) << log();
  // A missing file must not be reported as a file of the wrong format.
  EXPECT_EQ(log().find("not a PCM WAV"), std::string::npos) << log();

  // The WAV is valid this time, which leaves the unknown device name as the cause of the failure.
  const std::vector<int16_t> tone = audiotest::Sine(440, 22050, 2, 22050 / 4, 7000);
  ASSERT_TRUE(audiotest::WriteWav(P("in.wav"), tone, 22050, 2));
  EXPECT_NE(Run("KRX_AUDIO_BACKEND=alsa KRX_AUDIO_ALSA_PLAYBACK=krx_no_such_device", "play '" + P("in.wav") + "'"), 0);
  EXPECT_NE(log().find("the playback device could not be opened"), std::string::npos) << log();
}

TEST_F(AudioTool, VirtualPlayAndRecordRoundTripThroughWavFiles) {
  const std::vector<int16_t> tone = audiotest::Sine(600, 16000, 1, 8000, 8000, 0);
  ASSERT_TRUE(audiotest::WriteWav(P("in.wav"), tone, 16000, 1));
  ASSERT_EQ(Run("KRX_AUDIO_BACKEND=virtual KRX_AUDIO_PLAYED='" + P("played.wav") + "'", "play '" + P("in.wav") + "'"), 0);
  const std::vector<int16_t> played = audiotest::ReadWav(P("played.wav"));
  // Playback may end with padding, so the file may be longer than the tone but must begin with it.
  ASSERT_GE(played.size(), tone.size());
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), played.begin()));

  ASSERT_EQ(Run("KRX_AUDIO_BACKEND=virtual KRX_AUDIO_DEVICE_RATE=48000 KRX_AUDIO_INPUT='" + P("in48.wav") + "'",
                "record '" + P("rec.wav") + "' 0.5 8000 2"),
            0);
  int rate = 0, channels = 0;
  // The arguments are seconds, rate and channels: 0.5 s at 8000 Hz is 4000 frames, and two
  // channels make 8000 samples. Only the shape of the recording is checked here.
  EXPECT_EQ(audiotest::ReadWav(P("rec.wav"), &rate, &channels).size(), 8000u);
  EXPECT_EQ(rate, 8000);
  EXPECT_EQ(channels, 2);
  // 7999 is one below the rate that was accepted just above, and must be refused.
  EXPECT_NE(Run("", "record x.wav 1 7999 1"), 0);
}

}  // namespace
