// Our Opus packets, header removed, muxed into Ogg and decoded by an independent
// decoder (ffmpeg's own), then checked by opusinfo.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}
#include <opus/opus.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AudioTestUtil.h"
#include "HSoundCodecImpl.h"

namespace {

namespace fs = std::filesystem;

// Stores each packet as one Ogg packet and returns false at the first failing step. Packets must
// be bare Opus data holding frameSamples samples per channel, because the timestamps are computed
// from the index alone.
bool WriteOggOpus(const std::string& path, const std::vector<std::vector<unsigned char>>& packets, int channels,
                  int frameSamples) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "ogg", path.c_str()) < 0) return false;
  AVStream* st = avformat_new_stream(oc, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = AV_CODEC_ID_OPUS;
  st->codecpar->sample_rate = 48000;
  av_channel_layout_default(&st->codecpar->ch_layout, channels);
  // OpusHead: version 1, channel count, the encoder's look-ahead as pre-skip, input rate,
  // no gain, mapping family 0.
  int err = 0;
  // This encoder is created only to ask for the look-ahead and encodes nothing.
  OpusEncoder* probe = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &err);
  opus_int32 lookahead = 0;
  opus_encoder_ctl(probe, OPUS_GET_LOOKAHEAD(&lookahead));
  opus_encoder_destroy(probe);
  const uint16_t preSkip = uint16_t(lookahead);
  // The 19 bytes are 8 of magic, 1 version, 1 channel count, 2 pre-skip, 4 rate, 2 gain and 1
  // mapping family; the last three stay zero from av_mallocz. The stream owns the block afterwards
  // and frees it with the context, so it must come from FFmpeg's allocator.
  uint8_t* head = static_cast<uint8_t*>(av_mallocz(19 + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(head, "OpusHead", 8);
  head[8] = 1;
  head[9] = uint8_t(channels);
  memcpy(head + 10, &preSkip, 2);
  const uint32_t rate = 48000;
  memcpy(head + 12, &rate, 4);
  st->codecpar->extradata = head;
  st->codecpar->extradata_size = 19;
  st->time_base = AVRational{1, 48000};
  bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
  AVPacket* pkt = av_packet_alloc();
  for (size_t i = 0; ok && i < packets.size(); ++i) {
    ok = av_new_packet(pkt, int(packets[i].size())) == 0;
    if (!ok) break;
    memcpy(pkt->data, packets[i].data(), packets[i].size());
    // With 960 samples per frame, packet 3 starts at 2880.
    pkt->pts = pkt->dts = int64_t(i) * frameSamples;
    pkt->duration = frameSamples;
    pkt->stream_index = 0;
    // Writing the header may change the stream's time base, so the 1/48000 units are converted to
    // whatever it is now.
    av_packet_rescale_ts(pkt, AVRational{1, 48000}, st->time_base);
    // This call takes over the packet's data and leaves pkt blank, ready for av_new_packet in the
    // next round.
    ok = av_interleaved_write_frame(oc, pkt) == 0;
  }
  av_packet_free(&pkt);
  if (ok) ok = av_write_trailer(oc) == 0;
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

// Both decoders get the same packets, so the SNR measures how well they agree and not what the
// encoding lost.
TEST(OpusExternalDecoder, OurStreamDecodesWithAnIndependentDecoder) {
  const fs::path dir = fs::temp_directory_path() / ("krx_ogg_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int channels = 2, frame = 960, frames = 100;
  HOpusEncoder enc;
  HOpusDecoder dec;
  ASSERT_EQ(enc.Init(AV_SAMPLE_FMT_S16_CODE, channels, 48000, frame), 0);
  ASSERT_EQ(dec.Init(AV_SAMPLE_FMT_S16_CODE, channels, 48000), 0);
  std::vector<int16_t> in = audiotest::Sine(660, 48000, channels, frame * frames, 7000);
  std::vector<std::vector<unsigned char>> packets;
  std::vector<int16_t> ours, pcm(frame * channels);
  std::vector<unsigned char> buf(4000);
  for (int f = 0; f < frames; ++f) {
    int outLen = 0, pcmLen = 0;
    ASSERT_GT(enc.Encode(&in[size_t(f) * frame * channels], frame * channels * 2, buf.data(), int(buf.size()), outLen), 0);
    // The first 8 bytes are our own header, which Ogg must not contain; our decoder below gets the
    // buffer with it.
    packets.emplace_back(buf.begin() + 8, buf.begin() + outLen);
    ASSERT_EQ(dec.Decode(buf.data(), outLen, pcm.data(), int(pcm.size() * 2), pcmLen), outLen);
    ours.insert(ours.end(), pcm.begin(), pcm.end());
  }
  const std::string ogg = (dir / "ours.ogg").string(), wav = (dir / "theirs.wav").string();
  ASSERT_TRUE(WriteOggOpus(ogg, packets, channels, frame));
  // The name opus selects FFmpeg's native decoder; the libopus wrapper is called libopus.
  const std::string decode = "ffmpeg -v error -y -c:a opus -i '" + ogg + "' -f wav -c:a pcm_s16le '" + wav + "'";
  ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
  std::vector<int16_t> theirs = audiotest::ReadWav(wav);
  ASSERT_GT(theirs.size(), ours.size() / 2);
  // ffmpeg drops the pre-skip samples while ours keeps them, so the two must be aligned before
  // comparing.
  const double snr = audiotest::AlignedSnrDb(ours, theirs, channels, frame * 5, 1000);
  EXPECT_GT(snr, 40.0);
  RecordProperty("snr_vs_external_decoder", std::to_string(snr));
  const std::string info = "opusinfo '" + ogg + "' > '" + (dir / "info.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(info.c_str()), 0) << info;
  // After a failure the files stay for inspection.
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
