// The codec classes behind the factory (not exported).
#ifndef HSOUNDCODEC_IMPL_H
#define HSOUNDCODEC_IMPL_H

#include <cstdint>

#include "HSoundCodec.h"

// Declared but not defined, since the classes below hold only pointers to them; users of this
// header need no opus.h.
struct OpusEncoder;
struct OpusDecoder;

enum { kCodecPcm = 0, kCodecOpus = 1 };
constexpr int kOpusHeaderLen = 8;
constexpr int kOpusMaxFrameSamples = 96000;  // per channel, 2 s at 48 kHz
// Two bytes for each 16-bit sample, so 192000 bytes per channel.
constexpr int kOpusScratchBytesPerChannel = kOpusMaxFrameSamples * 2;

// Registers a create function under an id at library load; the first entry of an id stays.
struct EncoderRegistrar {
  EncoderRegistrar(int id, HSoundCodecFactory::EncoderCreator create) {
    HSoundCodecFactory::EncoderMap().emplace(id, create);
  }
};
struct DecoderRegistrar {
  DecoderRegistrar(int id, HSoundCodecFactory::DecoderCreator create) {
    HSoundCodecFactory::DecoderMap().emplace(id, create);
  }
};

// Writes one Opus packet behind the 8-byte header per Encode call. The state carries over between
// calls, so one object serves one stream.
class HOpusEncoder : public AudioEncoder {
public:
  int Encode(const void* pcm, int pcmLen, void* out, int outCap, int& outLen) override;
  int Init(AvSampleFormat format, int channels, int sampleRate, int frameSize) override;
  ~HOpusEncoder() override;

  int SetEncodeLen(void* buf, int len, uint32_t value) const;
  int SetEncodeFinalEdge(void* buf, int len, uint32_t value) const;

  static AudioEncoder* CreateEncoder();
  static EncoderRegistrar regobj;

private:
  int m_channels = 0;
  int m_sampleRate = 0;
  // Samples per channel that one Encode call takes.
  int m_frameSize = 0;
  int m_format = -1;
  // Owned. Null means not initialised, and Encode then fails.
  OpusEncoder* m_enc = nullptr;
};

// Reads the frames HOpusEncoder writes. They belong in encoding order, because decoding builds on
// the packets before.
class HOpusDecoder : public AudioDecoder {
public:
  int Decode(const void* in, int inLen, void* out, int outCap, int& outLen) override;
  int Init(AvSampleFormat format, int channels, int sampleRate) override;
  ~HOpusDecoder() override;

  int64_t GetEncodeLen(const void* buf, int len) const;
  int64_t GetEncodeFinalEdge(const void* buf, int len) const;
  int GetCodecHeader(const void* buf, int len, int& length, unsigned& finalRange) const;

  static AudioDecoder* CreateDecoder();
  static DecoderRegistrar regobj;

private:
  int m_channels = 0;
  int m_sampleRate = 0;
  OpusDecoder* m_dec = nullptr;
  // Owned scratch buffer, big enough for kOpusMaxFrameSamples in each channel. Decode writes here
  // first and copies out once the caller's capacity is checked.
  int16_t* m_out = nullptr;
};

// Holds no state, so Encode does not depend on Init, which only judges the format.
class HPcmEncoder : public AudioEncoder {
public:
  int Encode(const void* pcm, int pcmLen, void* out, int outCap, int& outLen) override;
  int Init(AvSampleFormat format, int channels, int sampleRate, int frameSize) override;
  static AudioEncoder* CreateEncoder();
  static EncoderRegistrar regobj;
};

// The same copy in the other direction, cut to the smaller of the two lengths.
class HPcmDecoder : public AudioDecoder {
public:
  int Decode(const void* in, int inLen, void* out, int outCap, int& outLen) override;
  int Init(AvSampleFormat format, int channels, int sampleRate) override;
  static AudioDecoder* CreateDecoder();
  static DecoderRegistrar regobj;
};

#endif
