/*
 * Turns PCM into frames and back for the codec numbers 0 and 1. Static registrar objects enter
 * each codec's create function in one of two maps while the library loads; the factory looks a
 * number up there and returns a new object, and the Opus ones need a successful Init before use.
 * An Opus frame is an 8-byte header and one packet: the encoder stores the payload length and its
 * final range, and the decoder uses the first to bound the packet and the second to check that its
 * own state agrees. The PCM codecs keep no state and copy bytes.
 */
#include <opus/opus.h>

#include <cstdlib>

#include "HJournal.h"
#include "HSoundCodecImpl.h"
#include "zorvic.h"

#define CODEC_LOG(func, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, func, " ", "", HLOG_ERROR, __VA_ARGS__)

namespace {

// Working byte by byte makes alignment and the host's byte order irrelevant: 00 00 01 2C gives
// 300. Each byte is widened to uint32_t before the shift, since 0x80 shifted left by 24 would not
// fit an int.
uint32_t ReadBe32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void WriteBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Both Opus Init methods run this before they touch an existing codec state, so a call refused
// here leaves the earlier state in use.
int OpusInitParamCheck(int format, int channels) {
  if (channels != 1 && channels != 2) {
    CODEC_LOG("OpusInitParamCheck", "invalid channel numners");
    return -1;
  }
  if (format != AV_SAMPLE_FMT_S16_CODE) {
    CODEC_LOG("OpusInitParamCheck", "do not support this sampleFormat %d", format);
    return -1;
  }
  return 0;
}

}  // namespace

// The table is indexed by the format code, so its order must follow AvSampleFormat. Negative codes
// and codes from 3 up give -1.
int GetSampleFMTBytes(int format) {
  static const int kBytes[] = {1, 2, 2};
  if (format < 0 || format >= int(sizeof(kBytes) / sizeof(kBytes[0]))) return -1;
  return kBytes[format];
}

AudioEncoder::~AudioEncoder() = default;
AudioDecoder::~AudioDecoder() = default;

// A local static is built on the first call. The registrars run during static initialisation, when
// a global map in another source file might not be constructed yet.
std::map<int, HSoundCodecFactory::EncoderCreator>& HSoundCodecFactory::EncoderMap() {
  static std::map<int, EncoderCreator> map;
  return map;
}

std::map<int, HSoundCodecFactory::DecoderCreator>& HSoundCodecFactory::DecoderMap() {
  static std::map<int, DecoderCreator> map;
  return map;
}

// The lookup uses find because operator[] would insert a null creator for an unknown id.
AudioEncoder* HSoundCodecFactory::CreateEncoder(int id) {
  auto& map = EncoderMap();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second();
}

AudioDecoder* HSoundCodecFactory::CreateDecoder(int id) {
  auto& map = DecoderMap();
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second();
}

// ---- Opus encoder ----

EncoderRegistrar HOpusEncoder::regobj(kCodecOpus, &HOpusEncoder::CreateEncoder);

AudioEncoder* HOpusEncoder::CreateEncoder() { return new HOpusEncoder(); }

HOpusEncoder::~HOpusEncoder() {
  if (m_enc) opus_encoder_destroy(m_enc);
}

int HOpusEncoder::SetEncodeLen(void* buf, int len, uint32_t value) const {
  if (!buf || len < 4) return -1;
  WriteBe32(static_cast<unsigned char*>(buf), value);
  return 0;
}

// The range follows the length word, in bytes 4 to 7, so the buffer must hold the full 8 bytes.
int HOpusEncoder::SetEncodeFinalEdge(void* buf, int len, uint32_t value) const {
  if (!buf || len < 8) return -1;
  WriteBe32(static_cast<unsigned char*>(buf) + 4, value);
  return 0;
}

int HOpusEncoder::Init(AvSampleFormat format, int channels, int sampleRate, int frameSize) {
  if (OpusInitParamCheck(format, channels) != 0) return -1;
  if (m_enc) {  // a second Init replaces the state instead of leaking it
    opus_encoder_destroy(m_enc);
    m_enc = nullptr;
  }
  m_channels = channels;
  m_sampleRate = sampleRate;
  m_frameSize = frameSize;
  m_format = AV_SAMPLE_FMT_S16_CODE;
  int err = OPUS_OK;
  m_enc = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) {
    CODEC_LOG("Init", "failed opus_encoder_create: %s", opus_strerror(err));
    if (m_enc) opus_encoder_destroy(m_enc);
    m_enc = nullptr;
    return -1;
  }
  if (!m_enc) {
    CODEC_LOG("Init", "m_enc is null,failed opus_encoder_create: %s", opus_strerror(err));
    return -1;
  }
  // Unconstrained variable bit rate at the highest complexity Opus offers, without in-band error
  // correction or discontinuous transmission. The LSB depth of 16 matches the 16-bit input.
  opus_encoder_ctl(m_enc, OPUS_SET_BANDWIDTH(OPUS_AUTO));
  opus_encoder_ctl(m_enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(m_enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(m_enc, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(m_enc, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(m_enc, OPUS_SET_FORCE_CHANNELS(OPUS_AUTO));
  opus_encoder_ctl(m_enc, OPUS_SET_DTX(0));
  opus_encoder_ctl(m_enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(m_enc, OPUS_SET_LSB_DEPTH(16));
  return 0;
}

int HOpusEncoder::Encode(const void* pcm, int pcmLen, void* out, int outCap, int& outLen) {
  if (!m_enc || !pcm || !out) {
    CODEC_LOG("Encode", "invalid param, encoder not initialised or null buffer");
    return -1;
  }
  // Bytes in one frame of 16-bit samples, with m_frameSize counted per channel: stereo at 960
  // needs 2 * 960 * 2 = 3840. Input beyond that is not encoded by this call.
  const int need = m_channels * m_frameSize * 2;
  if (pcmLen < need) {
    CODEC_LOG("Encode", "data can't encode, data too little. originSize %d frameSize %d", pcmLen,
              m_frameSize);
    return -1;
  }
  outLen = 0;
  unsigned char* packet = static_cast<unsigned char*>(out) + kOpusHeaderLen;
  // Space left for the packet behind the header. With an outCap of 8 or less opus_encode is not
  // called and the error branch below is taken.
  const int room = outCap > kOpusHeaderLen ? outCap - kOpusHeaderLen : 0;
  int len = room > 0 ? opus_encode(m_enc, static_cast<const opus_int16*>(pcm), m_frameSize, packet, room)
                     : OPUS_BUFFER_TOO_SMALL;
  if (len < 0) {
    CODEC_LOG("Encode", "len invaild");
    return -1;
  }
  // The return value is the PCM consumed, in bytes, worked out from the packet itself: one frame
  // of 960 samples in stereo gives 1 * 960 * 2 * 2 = 3840. The size of the written frame goes into
  // outLen instead, so a 100-byte packet gives 108.
  const int samplesPerFrame = opus_packet_get_samples_per_frame(packet, m_sampleRate);
  const int frames = opus_packet_get_nb_frames(packet, len);
  opus_uint32 range = 0;
  // The final range belongs to the packet encoded last, so it has to be fetched before the next
  // opus_encode.
  opus_encoder_ctl(m_enc, OPUS_GET_FINAL_RANGE(&range));
  SetEncodeLen(out, outCap, uint32_t(len));
  SetEncodeFinalEdge(out, outCap, range);
  outLen = len + kOpusHeaderLen;
  return frames * samplesPerFrame * m_channels * 2;
}

// ---- Opus decoder ----

DecoderRegistrar HOpusDecoder::regobj(kCodecOpus, &HOpusDecoder::CreateDecoder);

AudioDecoder* HOpusDecoder::CreateDecoder() { return new HOpusDecoder(); }

HOpusDecoder::~HOpusDecoder() {
  if (m_dec) opus_decoder_destroy(m_dec);
  free(m_out);
}

int64_t HOpusDecoder::GetEncodeLen(const void* buf, int len) const {
  if (!buf || len < 4) return -1;
  return ReadBe32(static_cast<const unsigned char*>(buf));
}

int64_t HOpusDecoder::GetEncodeFinalEdge(const void* buf, int len) const {
  if (!buf || len < 8) return -1;
  return ReadBe32(static_cast<const unsigned char*>(buf) + 4);
}

// Reads the header for Decode. Four bytes are enough for the length; with fewer than 8 the range
// is reported as 0xFFFFFFFF.
int HOpusDecoder::GetCodecHeader(const void* buf, int len, int& length, unsigned& finalRange) const {
  if (!buf || len < 4) {
    length = -1;
    return -1;
  }
  const uint32_t word = ReadBe32(static_cast<const unsigned char*>(buf));
  length = static_cast<int>(word);
  // With the top bit set the length would be negative as an int and would slip under the size
  // comparison in Decode.
  if (word & 0x80000000u) return -1;
  finalRange = len < 8 ? 0xFFFFFFFFu : ReadBe32(static_cast<const unsigned char*>(buf) + 4);
  return 0;
}

int HOpusDecoder::Init(AvSampleFormat format, int channels, int sampleRate) {
  if (OpusInitParamCheck(format, channels) != 0) return -1;
  if (m_dec) {
    opus_decoder_destroy(m_dec);
    m_dec = nullptr;
  }
  // The scratch buffer depends on the channel count, so each Init allocates it anew. Clearing the
  // pointer keeps the destructor from freeing it twice when a later step fails.
  free(m_out);
  m_out = nullptr;
  m_channels = channels;
  m_sampleRate = sampleRate;
  int err = OPUS_OK;
  m_dec = opus_decoder_create(sampleRate, channels, &err);
  if (err != OPUS_OK || !m_dec) {
    CODEC_LOG("Init", "failed opus_decoder_create: %s", opus_strerror(err));
    if (m_dec) opus_decoder_destroy(m_dec);
    m_dec = nullptr;
    return -1;
  }
  m_out = static_cast<int16_t*>(calloc(size_t(channels), kOpusScratchBytesPerChannel));
  if (!m_out) {
    CODEC_LOG("Init", "failed calloc m_out");
    return -1;
  }
  return 0;
}

int HOpusDecoder::Decode(const void* in, int inLen, void* out, int outCap, int& outLen) {
  if (!m_dec || !m_out) {
    CODEC_LOG("Decode", "decoder not initialised");
    return -1;
  }
  int length = -1;
  unsigned expectedRange = 0xFFFFFFFFu;
  // A frame must carry the whole payload its header announces.
  if (GetCodecHeader(in, inLen, length, expectedRange) != 0 ||
      (length != 0 && int64_t(kOpusHeaderLen) + length > int64_t(inLen))) {
    CODEC_LOG("Decode", "GetCodexHeaderAndData failed");
    return -1;
  }
  int samples;
  if (length != 0) {
    samples = opus_decode(m_dec, static_cast<const unsigned char*>(in) + kOpusHeaderLen, length, m_out,
                          kOpusMaxFrameSamples, 0);
  } else {
    // A header length of 0 asks for concealment: null data makes Opus synthesise as many samples
    // as the last packet held. Before any packet has been decoded the duration is 0, and the call
    // ends in the error branch below.
    opus_int32 duration = 0;
    opus_decoder_ctl(m_dec, OPUS_GET_LAST_PACKET_DURATION(&duration));
    samples = opus_decode(m_dec, nullptr, 0, m_out, duration, 0);
  }
  if (samples <= 0) {
    CODEC_LOG("Decode", "error decoding frame: %s", opus_strerror(samples < 0 ? samples : OPUS_INTERNAL_ERROR));
    return -1;
  }
  // Opus counts samples per channel, so 960 in stereo gives 3840 bytes. outLen is set before the
  // capacity check and therefore holds the needed size when that check fails.
  outLen = samples * m_channels * 2;
  if (outCap < outLen) {
    CODEC_LOG("Decode", "originData len too short input %d output %d", outCap, outLen);
    return -1;
  }
  if (memcpy_s(out, size_t(outCap), m_out, size_t(outLen)) != 0) {
    CODEC_LOG("Decode", "memcpy_s failed");
    return -1;
  }
  // Concealment has no encoder range to compare with.
  if (length != 0) {
    // Equal ranges show that encoder and decoder went through the same coding state. On a mismatch
    // the result is -1 although out is already filled, so a caller has to go by the return value
    // and not by outLen.
    opus_uint32 decRange = 0;
    opus_decoder_ctl(m_dec, OPUS_GET_FINAL_RANGE(&decRange));
    if (decRange != expectedRange) {
      CODEC_LOG("Decode", "error: decFinalEdge = %d encFinalEdge %d", int(decRange), int(expectedRange));
      return -1;
    }
  }
  // Reports the whole input as consumed, including bytes that follow the announced payload.
  return inLen;
}

// ---- PCM ----

EncoderRegistrar HPcmEncoder::regobj(kCodecPcm, &HPcmEncoder::CreateEncoder);
DecoderRegistrar HPcmDecoder::regobj(kCodecPcm, &HPcmDecoder::CreateDecoder);

AudioEncoder* HPcmEncoder::CreateEncoder() { return new HPcmEncoder(); }
AudioDecoder* HPcmDecoder::CreateDecoder() { return new HPcmDecoder(); }

// S16P is refused here although GetSampleFMTBytes knows its size. Channels, rate and frame size
// are ignored by both PCM Init methods, as a plain copy does not depend on them.
static int PcmInit(int format) {
  if (format != AV_SAMPLE_FMT_U8_CODE && format != AV_SAMPLE_FMT_S16_CODE) {
    CODEC_LOG("Init", "do not support this sampleFormat %d", format);
    return -1;
  }
  return 0;
}

int HPcmEncoder::Init(AvSampleFormat format, int, int, int) { return PcmInit(format); }
int HPcmDecoder::Init(AvSampleFormat format, int, int) { return PcmInit(format); }

int HPcmEncoder::Encode(const void* pcm, int pcmLen, void* out, int outCap, int& outLen) {
  // Copies what fits: 1000 bytes with an outCap of 640 give 640 in both outLen and the return
  // value, and the caller must notice the shortfall. A negative length on either side makes n
  // negative and fails.
  const int n = pcmLen < outCap ? pcmLen : outCap;
  if (n < 0 || !pcm || memcpy_s(out, size_t(outCap), pcm, size_t(n)) != 0) {
    CODEC_LOG("Encode", "memcpy_s failed");
    return -1;
  }
  outLen = n;
  return n;
}

int HPcmDecoder::Decode(const void* in, int inLen, void* out, int outCap, int& outLen) {
  const int n = inLen < outCap ? inLen : outCap;
  if (n < 0 || !in || memcpy_s(out, size_t(outCap), in, size_t(n)) != 0) {
    CODEC_LOG("Decode", "do memcpy_s failed");
    return -1;
  }
  outLen = n;
  return n;
}
