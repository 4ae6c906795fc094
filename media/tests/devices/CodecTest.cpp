/*
 * Checks the sound codecs from the factory down to single header bytes, and the symbols that the
 * built sound libraries export. An Opus packet here is a 4-byte big-endian payload length, the
 * encoder's 4-byte final range, then the payload; the tests encode real frames, damage one of
 * these parts and expect the decoder to refuse it. Encode and Decode return the input bytes they
 * used, or -1, and hand back the output size through their last argument. Where several checks
 * could give the same -1, a LogCapture tells by the log line which one it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <vector>

#include "AudioTestUtil.h"
#include "HSoundCodecImpl.h"
#include "HSoundResample.h"

namespace {

using audiotest::LogCapture;

// Opens a library of the build by its full path (the folder of the linked
// resampler), as a sanitizer's dlopen does not search our run path.
void* OpenBuilt(const char* name) {
  Dl_info info{};
  std::string path = name;
  // If dladdr cannot tell the path, the bare name goes to dlopen and its usual search applies.
  if (dladdr(reinterpret_cast<void*>(&HSoundResampleInit), &info) && info.dli_fname) {
    const std::string self = info.dli_fname;
    // Keeps the folder with its slash. Without a slash rfind gives npos, npos + 1 wraps to 0, and
    // the bare name is left.
    path = self.substr(0, self.rfind('/') + 1) + name;
  }
  // RTLD_NOW resolves every function at once, so an unresolved one fails here rather than at its
  // first call.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Both factories return plain pointers that the caller owns. Id 0 is PCM and 1 is Opus; the
// dynamic_cast proves the concrete class behind the interface. Sample formats 0 and 2 take 1 and 2
// bytes, and 3 is outside the table.
TEST(SoundCodecFactory, IdsGiveTheirCodecsAndUnknownIdsNull) {
  EXPECT_EQ(HSoundCodecFactory::CreateEncoder(5), nullptr);
  EXPECT_EQ(HSoundCodecFactory::CreateDecoder(-1), nullptr);
  std::unique_ptr<AudioEncoder> opus(HSoundCodecFactory::CreateEncoder(1));
  EXPECT_NE(dynamic_cast<HOpusEncoder*>(opus.get()), nullptr);
  std::unique_ptr<AudioDecoder> pcm(HSoundCodecFactory::CreateDecoder(0));
  EXPECT_NE(dynamic_cast<HPcmDecoder*>(pcm.get()), nullptr);
  EXPECT_EQ(GetSampleFMTBytes(0), 1);
  EXPECT_EQ(GetSampleFMTBytes(2), 2);
  EXPECT_EQ(GetSampleFMTBytes(3), -1);
}

// The names are mangled, so a changed parameter type or class name breaks the lookup just as a
// removed function does. The two _ZTI entries are the type information of the interfaces, which a
// dynamic_cast in another library relies on.
TEST(SoundCodecFactory, SharedLibraryExportsFactoryTypesAndBoundsChecked) {
  void* lib = OpenBuilt("libHSoundCodec.so");
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"_ZN18HSoundCodecFactory13CreateEncoderEi", "_ZN18HSoundCodecFactory13CreateDecoderEi",
                           "_ZN18HSoundCodecFactory10EncoderMapEv", "_ZN18HSoundCodecFactory10DecoderMapEv",
                           "_ZTI12AudioEncoder", "_ZTI12AudioDecoder", "memcpy_s", "memset_s"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // The concrete codec stays internal; users reach it through the factory.
  EXPECT_EQ(dlsym(lib, "_ZN12HOpusEncoder13CreateEncoderEv"), nullptr);
  dlclose(lib);
}

TEST(SoundLibraries, ExportTheirInterfacesAndHideThePlatformObjects) {
  // One row per library: names that must be found, and names that must not leak out.
  struct Lib {
    const char* name;
    std::vector<const char*> exported, hidden;
  } libs[] = {
      {"libHSoundResample.so", {"HSoundResampleInit", "HSoundResampleConvert", "HSoundResampleClose", "memcpy_s"}, {}},
      {"libHSoundDevice.so",
       {"_ZN12AudioPlayDev5StartEPK15AudioPlayFormat", "_ZN12AudioPlayDev10AudioWriteEPKci",
        "_ZN14AudioRecordDev8ReadDataEPci", "_ZN14AudioRecordDev13InputDevCountEv", "memcpy_s"},
       {"_ZN12PlatAudioDev12PlayCallbackEPvPjPK14AudioTimeStampjjP15AudioBufferList"}},
      {"libHSoundHotplug.so", {"_ZN8AudioPnp5StartEv", "_ZN8AudioPnp11AddCallbackEiPFviPvES0_", "memcpy_s"}, {}},
  };
  for (const auto& l : libs) {
    void* lib = OpenBuilt(l.name);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* s : l.exported) EXPECT_NE(dlsym(lib, s), nullptr) << l.name << " " << s;
    // dlsym on a handle also searches the libraries it depends on, so a hidden name must be absent
    // from those too.
    for (const char* s : l.hidden) EXPECT_EQ(dlsym(lib, s), nullptr) << l.name << " " << s;
    dlclose(lib);
  }
}

// Covers the header byte by byte. The length needs 4 bytes and the final range needs 8, as it sits
// behind the length; one byte less gives -1 and, for the setters, must leave the buffer alone.
TEST(OpusHeader, AccessorsRespectLengths) {
  HOpusEncoder enc;
  HOpusDecoder dec;
  unsigned char buf[8] = {};
  EXPECT_EQ(enc.SetEncodeLen(buf, 3, 1), -1);
  EXPECT_EQ(enc.SetEncodeLen(buf, 4, 0x01020304), 0);
  EXPECT_EQ(enc.SetEncodeFinalEdge(buf, 7, 5), -1);
  EXPECT_EQ(enc.SetEncodeFinalEdge(buf, 8, 0xA0B0C0D0), 0);
  const unsigned char want[8] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(memcmp(buf, want, 8), 0);
  EXPECT_EQ(dec.GetEncodeLen(buf, 3), -1);
  EXPECT_EQ(dec.GetEncodeLen(buf, 4), 0x01020304);
  EXPECT_EQ(dec.GetEncodeFinalEdge(buf, 7), -1);
  EXPECT_EQ(dec.GetEncodeFinalEdge(buf, 8), 0xA0B0C0D0);

  int length = 0;
  unsigned range = 7;
  EXPECT_EQ(dec.GetCodecHeader(buf, 3, length, range), -1);
  EXPECT_EQ(length, -1);
  // Four bytes are enough for a valid header: the length is read, and the range that is not there
  // comes back as all ones.
  EXPECT_EQ(dec.GetCodecHeader(buf, 4, length, range), 0);
  EXPECT_EQ(range, 0xFFFFFFFFu);
  // The top bit makes the length negative as an int. The call then fails before it reaches the
  // range, so the 7 set here survives.
  buf[0] = 0x80;
  range = 7;
  EXPECT_EQ(dec.GetCodecHeader(buf, 8, length, range), -1);
  EXPECT_EQ(range, 7u);
}

struct OpusCase {
  int rate;
  int channels;
};

class OpusRoundTrip : public ::testing::TestWithParam<OpusCase> {};

// Sends one second through encoder and decoder in 50 frames of 20 ms (960 samples per channel at
// 48000 Hz, 160 at 8000 Hz). The output buffer holds exactly one frame, so a capacity equal to the
// need must be enough.
TEST_P(OpusRoundTrip, SineSurvivesEncodeAndDecode) {
  const OpusCase c = GetParam();
  const int frame = c.rate / 50;
  std::unique_ptr<AudioEncoder> enc(HSoundCodecFactory::CreateEncoder(1));
  std::unique_ptr<AudioDecoder> dec(HSoundCodecFactory::CreateDecoder(1));
  ASSERT_EQ(enc->Init(AV_SAMPLE_FMT_S16_CODE, c.channels, c.rate, frame), 0);
  ASSERT_EQ(dec->Init(AV_SAMPLE_FMT_S16_CODE, c.channels, c.rate), 0);
  const int frames = 50;
  std::vector<int16_t> in = audiotest::Sine(440.0, c.rate, c.channels, frame * frames, 8000);
  std::vector<int16_t> out;
  std::vector<unsigned char> packet(4000);
  std::vector<int16_t> pcm(frame * c.channels);
  for (int f = 0; f < frames; ++f) {
    int outLen = 0;
    const int covered = enc->Encode(&in[f * frame * c.channels], frame * c.channels * 2, packet.data(),
                                    int(packet.size()), outLen);
    ASSERT_EQ(covered, frame * c.channels * 2);
    // Eight bytes are the header alone; a real packet has payload behind it.
    ASSERT_GT(outLen, 8);
    // Big-endian length in front of the packet.
    EXPECT_EQ(uint32_t(packet[0] << 24 | packet[1] << 16 | packet[2] << 8 | packet[3]), uint32_t(outLen - 8));
    int pcmLen = 0;
    ASSERT_EQ(dec->Decode(packet.data(), outLen, pcm.data(), int(pcm.size() * 2), pcmLen), outLen);
    ASSERT_EQ(pcmLen, frame * c.channels * 2);
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  // Skip the codec's start-up and compare after aligning by cross-correlation.
  EXPECT_GT(audiotest::AlignedSnrDb(in, out, c.channels, frame * 5, c.rate / 100), 10.0)
      << c.rate << " Hz, " << c.channels << " ch";
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, OpusRoundTrip,
                         ::testing::Values(OpusCase{8000, 1}, OpusCase{16000, 2}, OpusCase{24000, 1},
                                           OpusCase{48000, 1}, OpusCase{48000, 2}));

// 960 frames of two 16-bit channels are 960*2*2 = 3840 bytes, so 3839 is the largest input that
// must fail.
TEST(OpusEncoder, TwentyMsStereoNeeds3840BytesAndRoomForAPacket) {
  LogCapture log;
  HOpusEncoder enc;
  ASSERT_EQ(enc.Init(AV_SAMPLE_FMT_S16_CODE, 2, 48000, 960), 0);
  std::vector<int16_t> pcm = audiotest::Sine(1000.0, 48000, 2, 960, 5000);
  std::vector<unsigned char> out(1500);
  int outLen = 99;
  EXPECT_EQ(enc.Encode(pcm.data(), 3839, out.data(), int(out.size()), outLen), -1);
  EXPECT_TRUE(log.Has("data can't encode, data too little. originSize 3839 frameSize 960"));
  // Starts from a value the encoder would not give, so the 0 below proves that the call cleared
  // it. Eight bytes of room would fit the header but no payload.
  outLen = 99;
  EXPECT_EQ(enc.Encode(pcm.data(), 3840, out.data(), 8, outLen), -1);
  EXPECT_EQ(outLen, 0);
  EXPECT_TRUE(log.Has("len invaild"));
  // The same encoder works after both refusals, so a failed call does not spoil its state.
  EXPECT_EQ(enc.Encode(pcm.data(), 3840, out.data(), int(out.size()), outLen), 3840);
}

TEST(OpusCodec, InitChecksLogTheirLines) {
  LogCapture log;
  HOpusEncoder enc;
  HOpusDecoder dec;
  EXPECT_EQ(enc.Init(AV_SAMPLE_FMT_S16_CODE, 3, 48000, 960), -1);
  EXPECT_TRUE(log.Has("invalid channel numners", "OpusInitParamCheck"));
  EXPECT_EQ(dec.Init(AV_SAMPLE_FMT_U8_CODE, 1, 48000), -1);
  EXPECT_TRUE(log.Has("do not support this sampleFormat 0", "OpusInitParamCheck"));
  // 44100 Hz passes the parameter check, which has its own log lines, and is turned down by
  // libopus, which supports only 8, 12, 16, 24 and 48 kHz. The same holds for 11025 Hz below.
  EXPECT_EQ(enc.Init(AV_SAMPLE_FMT_S16_CODE, 1, 44100, 882), -1);
  EXPECT_TRUE(log.Has("failed opus_encoder_create: invalid argument", "Init"));
  EXPECT_EQ(dec.Init(AV_SAMPLE_FMT_S16_CODE, 2, 11025), -1);
  EXPECT_TRUE(log.Has("failed opus_decoder_create: invalid argument", "Init"));
  // Not initialised: refused, nothing touched.
  int outLen = 0;
  unsigned char frame[16] = {0, 0, 0, 1};
  EXPECT_EQ(dec.Decode(frame, sizeof frame, frame, sizeof frame, outLen), -1);
}

// Gives each test a fresh codec pair and one valid packet of 20 ms mono to damage. A failed ASSERT
// in SetUp keeps the test body from running on a half-made packet.
class OpusDecodeInput : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(enc.Init(AV_SAMPLE_FMT_S16_CODE, 1, 48000, 960), 0);
    ASSERT_EQ(dec.Init(AV_SAMPLE_FMT_S16_CODE, 1, 48000), 0);
    pcm = audiotest::Sine(500.0, 48000, 1, 960, 6000);
    frame.resize(1500);
    int outLen = 0;
    ASSERT_EQ(enc.Encode(pcm.data(), 1920, frame.data(), int(frame.size()), outLen), 1920);
    // Cut to the real size, as the decoder compares the length in the header with the number of
    // bytes it is given.
    frame.resize(outLen);
  }
  HOpusEncoder enc;
  HOpusDecoder dec;
  std::vector<int16_t> pcm;
  std::vector<unsigned char> frame;
  // Room for four frames, so the capacity is not what makes a call fail unless a test passes less.
  std::vector<int16_t> out = std::vector<int16_t>(960 * 4);
};

TEST_F(OpusDecodeInput, MalformedHeadersAreRefusedBeforeDecoding) {
  LogCapture log;
  int outLen = 0;
  const int cap = int(out.size() * 2);
  struct Bad {
    std::vector<unsigned char> bytes;
  };
  // The four cases are a negative length, a payload one byte short, a header without its payload,
  // and fewer bytes than the length field needs.
  std::vector<unsigned char> topBit = frame;
  topBit[0] = 0x80;
  std::vector<unsigned char> truncated(frame.begin(), frame.end() - 1);
  std::vector<unsigned char> headerOnly(frame.begin(), frame.begin() + 8);
  std::vector<unsigned char> threeBytes(frame.begin(), frame.begin() + 3);
  for (const auto& bad : {topBit, truncated, headerOnly, threeBytes}) {
    // Cleared each time, so every case has to write its own log line.
    log.Clear();
    EXPECT_EQ(dec.Decode(bad.data(), int(bad.size()), out.data(), cap, outLen), -1);
    EXPECT_TRUE(log.Has("GetCodexHeaderAndData failed", "Decode"));
  }
  EXPECT_EQ(dec.Decode(nullptr, 100, out.data(), cap, outLen), -1);
  // The decoder goes on normally after refusals.
  EXPECT_EQ(dec.Decode(frame.data(), int(frame.size()), out.data(), cap, outLen), int(frame.size()));
}

TEST_F(OpusDecodeInput, WrongRangeAndShortOutputFail) {
  LogCapture log;
  int outLen = 0;
  // One 20 ms mono frame is 960*2 = 1920 bytes, so 1919 is one too few.
  EXPECT_EQ(dec.Decode(frame.data(), int(frame.size()), out.data(), 1919, outLen), -1);
  EXPECT_TRUE(log.Has("originData len too short input 1919 output 1920"));
  std::vector<unsigned char> badRange = frame;
  // Byte 7 is the lowest byte of the stored final range. The payload stays intact, so only the
  // comparison of the decoder's range with the stored one can notice the change.
  badRange[7] ^= 0x5A;
  EXPECT_EQ(dec.Decode(badRange.data(), int(badRange.size()), out.data(), int(out.size() * 2), outLen), -1);
  EXPECT_TRUE(log.Has("error: decFinalEdge = "));
}

TEST_F(OpusDecodeInput, ConcealmentOfALostFrameProducesAudio) {
  int outLen = 0;
  // A good frame comes first, so the decoder has a signal to carry on from.
  ASSERT_EQ(dec.Decode(frame.data(), int(frame.size()), out.data(), int(out.size() * 2), outLen),
            int(frame.size()));
  // A length of 0 marks a lost frame. Four bytes are enough, as there is no payload and no range
  // to compare; the call uses all 4 and still gives a full frame of 1920 bytes.
  const unsigned char lost[4] = {0, 0, 0, 0};
  // Cleared so that the energy measured below can only come from the concealment, not from the
  // frame before.
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(dec.Decode(lost, 4, out.data(), int(out.size() * 2), outLen), 4);
  EXPECT_EQ(outLen, 1920);
  double energy = 0;
  for (int i = 0; i < 960; ++i) energy += double(out[i]) * out[i];
  EXPECT_GT(energy, 0.0);
}

TEST(PcmCodec, CopiesWhatFitsAndRefusesNullAndBadFormats) {
  LogCapture log;
  HPcmEncoder enc;
  HPcmDecoder dec;
  // PCM is copied unchanged, so odd channel counts and rates like these pass; the sample format is
  // what gets refused.
  EXPECT_EQ(enc.Init(AV_SAMPLE_FMT_U8_CODE, 7, 1, 1), 0);
  EXPECT_EQ(dec.Init(AV_SAMPLE_FMT_S16_CODE, 1, 1), 0);
  EXPECT_EQ(dec.Init(AV_SAMPLE_FMT_S16P_CODE, 1, 1), -1);
  EXPECT_TRUE(log.Has("do not support this sampleFormat 2"));
  const char in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  char out[10] = {};
  int outLen = 0;
  // The copy is cut to the smaller of input and room: 10 bytes into 6 gives 6, and the zero at
  // out[6] shows that nothing was written past the end.
  EXPECT_EQ(enc.Encode(in, 10, out, 6, outLen), 6);
  EXPECT_EQ(outLen, 6);
  EXPECT_EQ(memcmp(in, out, 6), 0);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(dec.Decode(in, 4, out, 10, outLen), 4);
  EXPECT_EQ(enc.Encode(in, 10, nullptr, 10, outLen), -1);
  // The decoder's line contains this text as well, so the function name is what tells the two
  // apart.
  EXPECT_TRUE(log.Has("memcpy_s failed", "Encode"));
  EXPECT_EQ(dec.Decode(in, 10, nullptr, 10, outLen), -1);
  EXPECT_TRUE(log.Has("do memcpy_s failed", "Decode"));
}

}  // namespace
