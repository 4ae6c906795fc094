// Audio codecs by number: 0 is PCM (a plain copy), 1 is Opus with an 8-byte
// big-endian frame header (payload length, encoder final range).
#ifndef HSOUNDCODEC_H
#define HSOUNDCODEC_H

#include <map>

#define HSOUNDCODEC_API __attribute__((visibility("default")))

// Sample format code of the caller's PCM: 0 -> 1 byte, 1 and 2 -> 2 bytes per sample.
enum AvSampleFormat {
  AV_SAMPLE_FMT_U8_CODE = 0,
  AV_SAMPLE_FMT_S16_CODE = 1,
  AV_SAMPLE_FMT_S16P_CODE = 2,
};

// Bytes per sample of a format code, -1 for an unknown code.
int GetSampleFMTBytes(int format);

class HSOUNDCODEC_API AudioEncoder {
public:
  virtual int Encode(const void* pcm, int pcmLen, void* out, int outCap, int& outLen) = 0;
  virtual int Init(AvSampleFormat format, int channels, int sampleRate, int frameSize) = 0;
  virtual ~AudioEncoder();
};

class HSOUNDCODEC_API AudioDecoder {
public:
  virtual int Decode(const void* in, int inLen, void* out, int outCap, int& outLen) = 0;
  virtual int Init(AvSampleFormat format, int channels, int sampleRate) = 0;
  virtual ~AudioDecoder();
};

class HSOUNDCODEC_API HSoundCodecFactory {
public:
  using EncoderCreator = AudioEncoder* (*)();
  using DecoderCreator = AudioDecoder* (*)();

  // A new codec object the caller owns, or null for an id that is not registered.
  static AudioEncoder* CreateEncoder(int id);
  static AudioDecoder* CreateDecoder(int id);

  static std::map<int, EncoderCreator>& EncoderMap();
  static std::map<int, DecoderCreator>& DecoderMap();
};

#endif
