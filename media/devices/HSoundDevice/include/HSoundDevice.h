// PCM playback on the default output device and capture from the default input
// device, each through a two-second ring between the caller and the device thread.
#ifndef HSOUNDDEVICE_H
#define HSOUNDDEVICE_H

#include <cstdint>

#define HSOUNDDEVICE_API __attribute__((visibility("default")))

struct AudioPlayFormat {
  int8_t channels;
  int8_t bitsPerSample;
  int32_t sampleRate;
};

struct AudioRcdFormat {
  int8_t channels;
  int8_t bitsPerSample;
  int32_t sampleRate;
};

class PlatAudioDev;
class PlatRecordDev;

class HSOUNDDEVICE_API AudioPlayDev {
public:
  AudioPlayDev();
  ~AudioPlayDev();
  AudioPlayDev(const AudioPlayDev&) = delete;
  AudioPlayDev& operator=(const AudioPlayDev&) = delete;

  int Start(const AudioPlayFormat* format);
  // Bytes taken into the ring (what fits), or -1.
  int AudioWrite(const char* data, int len);
  void ReleaseAudioHardRef();

private:
  PlatAudioDev* m_plat;
};

class HSOUNDDEVICE_API AudioRecordDev {
public:
  AudioRecordDev();
  ~AudioRecordDev();
  AudioRecordDev(const AudioRecordDev&) = delete;
  AudioRecordDev& operator=(const AudioRecordDev&) = delete;

  int Start(const AudioRcdFormat* format);
  // Bytes read (up to len), or -1 before the first converted block.
  int ReadData(char* data, int len);
  int InputDevCount();
  void ReleaseAudioHardRef();

private:
  PlatRecordDev* m_plat;
};

#endif
