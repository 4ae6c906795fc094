// The platform objects behind AudioPlayDev and AudioRecordDev.
#ifndef PLAT_SOUND_DEV_H
#define PLAT_SOUND_DEV_H

#include <atomic>

#include "HPortLink.h"
#include "HSoundDevice.h"
#include "KrxCoreAudio.h"

class PlatAudioDev {
public:
  ~PlatAudioDev();
  int Start(const AudioPlayFormat* format);
  int AudioWrite(const char* data, int len);
  // Static because Core Audio takes a plain function pointer, so refCon is the argument that can
  // carry the object. Rendering runs on a real-time thread, so work done here must stay short and
  // must not block.
  static OSStatus PlayCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                               UInt32 bus, UInt32 frames, AudioBufferList* io);

  // Bytes for two seconds of PCM: channels * bits * rate / 8 is one second, and dividing by 4
  // instead doubles it. Stereo 16-bit at 48,000 Hz gives 2 * 16 * 48,000 / 4 = 384,000 bytes.
  static int RingSize(int channels, int bits, int rate) { return channels * bits * rate / 4; }

private:
  int InitBuff(int size);
  int InitAudioUnit(const AudioPlayFormat* format);

  AudioUnit m_unit = nullptr;
  // Atomic, so threads can share the flag without taking a lock.
  std::atomic<bool> m_running{false};
  char* m_ring = nullptr;
  HCycleBuffer m_writer;
  HCycleBuffer m_reader;
};

class PlatRecordDev {
public:
  ~PlatRecordDev();
  int Start(const AudioRcdFormat* format);
  void Stop();
  int ReadData(char* data, int len);
  static OSStatus inputCallBackFun(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                   UInt32 bus, UInt32 frames, AudioBufferList* io);

  // AudioBufferList declares room for a single AudioBuffer, so a non-interleaved list, with one
  // buffer per channel, needs extra space behind the struct.
  static AudioBufferList* AllocateAudioBufferList(UInt32 channels, UInt32 bytes, bool interleaved);
  static void DestroyAudioBufferList(AudioBufferList* list);

  // For the tests: what start set up.
  const AudioStreamBasicDescription& InputFormat() const { return m_inputFormat; }
  // Hands out the member pointer itself, not a copy; null while no list is set.
  const AudioBufferList* ConvertedList() const { return m_convertList; }
  UInt32 ConvertCapacity() const { return m_convertCapacity; }
  void* ResampleHandle() const { return m_resample; }

private:
  int InitBuff(int size);
  int SetInputFormat();
  void SetConverter(const AudioRcdFormat* format);
  int InitResample();

  AudioStreamBasicDescription m_convertFormat{};
  AudioStreamBasicDescription m_inputFormat{};
  AudioBufferList* m_convertList = nullptr;
  UInt32 m_convertCapacity = 0;
  AudioBufferList* m_renderList = nullptr;
  UInt32 m_renderCapacity = 0;
  AudioUnit m_unit = nullptr;
  std::atomic<bool> m_dataReady{false};
  char* m_ring = nullptr;
  HCycleBuffer m_writer;
  HCycleBuffer m_reader;
  void* m_resample = nullptr;
};

#endif
