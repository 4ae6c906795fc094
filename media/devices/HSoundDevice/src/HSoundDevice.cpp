/*
 * Plays and records PCM through Core Audio HAL units, with a ring between the caller's thread and
 * the device callback. For playback the caller fills the ring and PlayCallback empties it; the
 * first write starts the unit, and a callback that runs short stops it until the next write. For
 * recording, inputCallBackFun pulls samples at the device's own rate, has them resampled to the
 * wanted format and fills the ring that ReadData empties. Each ring has a writer and a reader
 * object on the same block, and both destructors take the unit down before that block is freed.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "HJournal.h"
#include "HSoundResample.h"
#include "PlatSoundDev.h"

#define DEV_LOG(func, level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, func, " [HSoundDevice] ", "", level, __VA_ARGS__)
#define DEV_ERR(func, ...) DEV_LOG(func, HLOG_ERROR, __VA_ARGS__)
#define DEV_INFO(func, ...) DEV_LOG(func, HLOG_INFO, __VA_ARGS__)

namespace {

// Despite its name the HAL output unit also captures, so playback and recording both start from
// this component. The result is null when none is found.
AudioComponent FindHalOutput() {
  AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0,
                                 0};
  return AudioComponentFindNext(nullptr, &desc);
}

// Shared ring set-up of both directions: one block, writer on side 0, reader on side 1.
int AttachRing(const char* func, char** ring, int size, HCycleBuffer& writer, HCycleBuffer& reader) {
  // The block is stored in the owner's pointer at once, so the owner's destructor frees it even
  // when a later step here fails.
  if (size <= 0 || !(*ring = static_cast<char*>(malloc(size_t(size))))) {
    DEV_ERR(func, "malloc mem %d for user read failed", size);
    return -1;
  }
  int rc = writer.AttachLocal(*ring, size_t(size), 0, 0, nullptr);
  if (rc != 0) {
    DEV_ERR(func, "server attach local failed %d", rc);
    return -1;
  }
  rc = reader.AttachLocal(*ring, size_t(size), 1, 0, nullptr);
  if (rc != 0) {
    DEV_ERR(func, "client attach local failed %d", rc);
    return -1;
  }
  if (writer.Start() != 0 || reader.Start() != 0) {
    DEV_ERR(func, "cycle buffer start failed");
    return -1;
  }
  return 0;
}

// Takes the handle by reference to clear it, so a repeated call returns at once. The steps undo
// the set-up in reverse: stop, uninitialise, dispose.
void DisposeUnit(AudioUnit& unit) {
  if (!unit) return;
  AudioOutputUnitStop(unit);
  AudioUnitUninitialize(unit);
  AudioComponentInstanceDispose(unit);
  unit = nullptr;
}

}  // namespace

// ---------------- playback ----------------

PlatAudioDev::~PlatAudioDev() {
  // The unit goes first because its callback reads from the ring, which is freed last.
  DisposeUnit(m_unit);
  m_writer.Stop();
  m_reader.Stop();
  free(m_ring);
}

int PlatAudioDev::InitBuff(int size) { return AttachRing("InitBuff", &m_ring, size, m_writer, m_reader); }

int PlatAudioDev::InitAudioUnit(const AudioPlayFormat* format) {
  AudioComponent comp = FindHalOutput();
  if (!comp) {
    DEV_ERR("InitAudioUnit", "Failed to find output component");
    return -1;
  }
  if (AudioComponentInstanceNew(comp, &m_unit) != noErr) {
    m_unit = nullptr;
    DEV_ERR("InitAudioUnit", "AudioInput: unable to open output component");
  }
  // On a HAL unit element 0 is the output side and element 1 the input side; playback enables
  // element 0.
  UInt32 one = 1;
  OSStatus st = AudioUnitSetProperty(m_unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &one,
                                     sizeof one);
  if (st != noErr) DEV_ERR("InitAudioUnit", "AudioUnitSetProperty error with status:%d", int(st));
  AudioStreamBasicDescription f{};
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsSignedInteger;
  f.mSampleRate = format->sampleRate;
  f.mFramesPerPacket = 1;
  // One frame holds a sample of every channel: 16-bit stereo gives 16 / 8 * 2 = 4 bytes. For PCM a
  // packet is one frame, so both sizes are equal.
  f.mBytesPerFrame = f.mBytesPerPacket = UInt32(format->bitsPerSample / 8 * format->channels);
  f.mChannelsPerFrame = UInt32(format->channels);
  f.mBitsPerChannel = UInt32(format->bitsPerSample);
  // The input scope of element 0 is the side the callback feeds, so this describes the caller's
  // PCM; the unit converts it to the device's format.
  st = AudioUnitSetProperty(m_unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof f);
  if (st != noErr) DEV_ERR("InitAudioUnit", "AudioUnitSetProperty error with status:%d", int(st));
  // The unit keeps this pointer and hands it back to PlayCallback, so the object must outlive the
  // unit.
  AURenderCallbackStruct cb{&PlatAudioDev::PlayCallback, this};
  st = AudioUnitSetProperty(m_unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Global, 0, &cb, sizeof cb);
  if (st != noErr) DEV_ERR("InitAudioUnit", "AudioUnitSetProperty error with status:%d", int(st));
  st = AudioUnitInitialize(m_unit);
  if (st != noErr) DEV_ERR("InitAudioUnit", "PlatAudioDev start failed with result %d", int(st));
  // Not started here: the first write starts the unit.
  return 0;
}

int PlatAudioDev::Start(const AudioPlayFormat* format) {
  if (!format) {
    DEV_ERR("Start", "input parameter invalid");
    return -1;
  }
  DEV_INFO("Start", "audio play start");
  // The ring must exist before the unit, whose callback reads from it.
  if (InitBuff(RingSize(format->channels, format->bitsPerSample, format->sampleRate)) != 0) return -1;
  return InitAudioUnit(format);
}

int PlatAudioDev::AudioWrite(const char* data, int len) {
  if (!data || len < 0) {
    DEV_ERR("AudioWrite", "input parameter invalid");
    return -1;
  }
  // The data goes into the ring before the unit is started, so the first callback finds something
  // to play. m_running is cleared by PlayCallback when the ring runs dry, and the next write then
  // starts the unit again.
  const int written = m_writer.Write(data, len);
  if (!m_running.load()) {
    AudioOutputUnitStart(m_unit);
    m_running.store(true);
  }
  // May be less than len when the ring is nearly full; the caller keeps the rest.
  return written;
}

OSStatus PlatAudioDev::PlayCallback(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                                    AudioBufferList* io) {
  auto* self = static_cast<PlatAudioDev*>(refCon);
  if (!self || !io || io->mNumberBuffers < 1) return noErr;
  AudioBuffer& buf = io->mBuffers[0];
  int got = 0;
  if (buf.mData && buf.mDataByteSize > 0) {
    // Zero is silence in the signed format set by InitAudioUnit, so whatever Read leaves unfilled
    // plays as silence.
    memset(buf.mData, 0, buf.mDataByteSize);
    got = self->m_reader.Read(buf.mData, int(buf.mDataByteSize));
  }
  usleep(50);
  // A short read means the ring is empty: with 4096 bytes wanted and 1000 read, the last 3096 stay
  // zero and the unit stops until AudioWrite starts it again.
  if (buf.mDataByteSize == 0 || got < int(buf.mDataByteSize)) {
    // What was read stays in the buffer; the rest is silence.
    DEV_INFO("PlayCallback", "no data, stop the player");
    AudioOutputUnitStop(self->m_unit);
    self->m_running.store(false);
  }
  return noErr;
}

AudioPlayDev::AudioPlayDev() : m_plat(new PlatAudioDev()) {}

AudioPlayDev::~AudioPlayDev() {
  DEV_INFO("Stop", "audio play stop");
  delete m_plat;
}

int AudioPlayDev::Start(const AudioPlayFormat* format) {
  if (!m_plat) {
    DEV_ERR("Start", "input parameter invalid");
    return -1;
  }
  return m_plat->Start(format);
}

int AudioPlayDev::AudioWrite(const char* data, int len) { return m_plat->AudioWrite(data, len); }

// Does nothing; the audio unit is held until the object is destroyed.
void AudioPlayDev::ReleaseAudioHardRef() {}

// ---------------- recording ----------------

AudioBufferList* PlatRecordDev::AllocateAudioBufferList(UInt32 channels, UInt32 bytes, bool interleaved) {
  // Interleaved audio shares one buffer among the channels, otherwise each channel has its own. A
  // count of 0 is refused because count - 1 below would wrap around.
  const UInt32 count = interleaved ? 1 : channels;
  if (count == 0) return nullptr;
  // AudioBufferList already contains one AudioBuffer, so only count - 1 more are added.
  const size_t listBytes = sizeof(AudioBufferList) + sizeof(AudioBuffer) * (count - 1);
  auto* list = static_cast<AudioBufferList*>(calloc(1, listBytes));
  if (!list) return nullptr;
  list->mNumberBuffers = count;
  for (UInt32 i = 0; i < count; ++i) {
    list->mBuffers[i].mNumberChannels = interleaved ? channels : 1;
    list->mBuffers[i].mDataByteSize = bytes;
    list->mBuffers[i].mData = calloc(1, bytes ? bytes : 1);
    if (!list->mBuffers[i].mData) {
      // Only the first i buffers were allocated, and the count is cut to that so the clean-up
      // frees just those.
      list->mNumberBuffers = i;
      DestroyAudioBufferList(list);
      return nullptr;
    }
  }
  return list;
}

// Frees the samples of each buffer and then the list, relying on mNumberBuffers being right. Null
// is accepted, which lets callers pass a list that was never made.
void PlatRecordDev::DestroyAudioBufferList(AudioBufferList* list) {
  if (!list) return;
  for (UInt32 i = 0; i < list->mNumberBuffers; ++i) free(list->mBuffers[i].mData);
  free(list);
}

PlatRecordDev::~PlatRecordDev() {
  // Ends the callbacks and frees their buffers before the ring they write to goes away.
  Stop();
  m_writer.Stop();
  m_reader.Stop();
  free(m_ring);
}

int PlatRecordDev::InitBuff(int size) { return AttachRing("InitBuff", &m_ring, size, m_writer, m_reader); }

// Fixes the format in which the unit delivers captured samples and allocates the buffer for them.
// Start calls it once the device is chosen, since the rate and channel count are read from that
// device.
int PlatRecordDev::SetInputFormat() {
  AudioStreamBasicDescription dev{};
  UInt32 size = sizeof dev;
  OSStatus st = AudioUnitGetProperty(m_unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &dev, &size);
  if (st != noErr) DEV_ERR("SetInputFormat", "failed to get input device %d", int(st));
  m_inputFormat = AudioStreamBasicDescription{};
  m_inputFormat.mFormatID = kAudioFormatLinearPCM;
  m_inputFormat.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // The device's rate and channel count are kept and only the sample type becomes 16-bit; the
  // resampler does the rest of the conversion.
  m_inputFormat.mSampleRate = dev.mSampleRate;
  m_inputFormat.mChannelsPerFrame = dev.mChannelsPerFrame;
  m_inputFormat.mBitsPerChannel = 16;
  m_inputFormat.mBytesPerFrame = m_inputFormat.mBytesPerPacket = 16 * dev.mChannelsPerFrame / 8;
  m_inputFormat.mFramesPerPacket = 1;
  DEV_INFO("SetInputFormat", "input SampleRate[%f], ChannelsPerFrame[%d]", m_inputFormat.mSampleRate,
           int(m_inputFormat.mChannelsPerFrame));
  // The output scope of element 1 is where captured samples leave the unit, while the input scope
  // read above is the device's side.
  st = AudioUnitSetProperty(m_unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &m_inputFormat,
                            sizeof m_inputFormat);
  if (st != noErr) DEV_ERR("SetInputFormat", "failed to set input device %d", int(st));
  UInt32 frames = 0;
  size = sizeof frames;
  st = AudioUnitGetProperty(m_unit, kAudioDevicePropertyBufferFrameSize, kAudioUnitScope_Global, 0, &frames, &size);
  if (st != noErr) DEV_ERR("SetInputFormat", "failed to get audio sample size %d", int(st));
  st = AudioUnitInitialize(m_unit);
  if (st != noErr) DEV_ERR("SetInputFormat", "failed to initialize AU %d", int(st));
  DestroyAudioBufferList(m_renderList);
  // Leaves room for four times the reported buffer size: 512 frames of 16-bit stereo give 512 * 4
  // * 4 = 8192 bytes.
  m_renderCapacity = frames * m_inputFormat.mBytesPerFrame * 4;
  m_renderList = AllocateAudioBufferList(m_inputFormat.mChannelsPerFrame, m_renderCapacity, true);
  if (!m_renderList) DEV_ERR("SetInputFormat", "failed to allocate buffers");
  return 0;
}

// Describes the format the caller wants and allocates the resampler's output buffer. It must run
// before InitResample, which takes the target rate and channels from here.
void PlatRecordDev::SetConverter(const AudioRcdFormat* format) {
  m_convertFormat = AudioStreamBasicDescription{};
  m_convertFormat.mFormatID = kAudioFormatLinearPCM;
  m_convertFormat.mSampleRate = format->sampleRate;
  m_convertFormat.mChannelsPerFrame = UInt32(format->channels);
  m_convertFormat.mBitsPerChannel = UInt32(format->bitsPerSample);
  m_convertFormat.mBytesPerFrame = m_convertFormat.mBytesPerPacket =
      UInt32(format->bitsPerSample * format->channels / 8);
  m_convertFormat.mFramesPerPacket = 1;
  DestroyAudioBufferList(m_convertList);
  // At 48000 Hz in 16-bit stereo this is 4 * 48000 = 192000 bytes.
  m_convertCapacity = m_convertFormat.mBytesPerFrame * UInt32(format->sampleRate);  // one second
  m_convertList = AllocateAudioBufferList(m_convertFormat.mChannelsPerFrame, m_convertCapacity, true);
  if (!m_convertList) DEV_ERR("SetConverter", "failed to allocate buffer");
}

// Needs both m_inputFormat and m_convertFormat filled in. An existing resampler is kept until Stop
// closes it.
int PlatRecordDev::InitResample() {
  if (m_resample) {
    DEV_INFO("InitResample", "resample has been initialized");
    return 0;
  }
  DEV_INFO("InitResample", "init resample");
  AudioResampleContext ctx{int(m_inputFormat.mChannelsPerFrame), int(m_inputFormat.mSampleRate),
                           int(m_convertFormat.mChannelsPerFrame), int(m_convertFormat.mSampleRate)};
  if (HSoundResampleInit(&ctx, &m_resample) != 0) {
    m_resample = nullptr;
    DEV_ERR("InitResample", "Audio Resample Init failed");
    return -1;
  }
  return 0;
}

int PlatRecordDev::Start(const AudioRcdFormat* format) {
  DEV_INFO("Start", "Record device start");
  // The converter and the resampler speak 16-bit samples only.
  if (format->bitsPerSample != 16) {
    DEV_ERR("Start", "input parameter invalid");
    return -1;
  }
  // A repeated Start keeps the ring it has, since the writer and reader are already attached to
  // that block.
  if (m_ring) {
    DEV_INFO("Start", "cycle buffer has been initialized.");
  } else if (InitBuff(PlatAudioDev::RingSize(format->channels, format->bitsPerSample, format->sampleRate)) != 0) {
    return -1;
  }
  if (!m_unit) {
    AudioComponent comp = FindHalOutput();
    if (comp) {
      OSStatus st = AudioComponentInstanceNew(comp, &m_unit);
      if (st != noErr) {
        m_unit = nullptr;
        DEV_ERR("Start", "OpenAComponent failed : %d", int(st));
        return -1;
      }
    }
  }
  // A HAL unit starts out with output enabled and input disabled, so capture has to switch both.
  // This comes before the device is chosen and the unit initialised.
  UInt32 one = 1, zero = 0;
  OSStatus st =
      AudioUnitSetProperty(m_unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, sizeof one);
  if (st != noErr) DEV_ERR("Start", "Set Input Property failed : %d", int(st));
  st = AudioUnitSetProperty(m_unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &zero, sizeof zero);
  if (st != noErr) {
    DEV_ERR("Start", "Set output Property failed : %d", int(st));
    return -1;
  }
  AudioDeviceID device = 0;
  UInt32 size = sizeof device;
  AudioObjectPropertyAddress addr{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &addr, 0, nullptr, &size, &device);
  if (st != noErr) DEV_ERR("Start", "failed to get default input device %d", int(st));
  AudioValueRange ranges[16];
  // On entry size is the capacity of ranges, on return the bytes filled in, so the loop below
  // visits just the entries received. The rates are only logged.
  size = sizeof ranges;
  AudioObjectPropertyAddress ratesAddr{kAudioDevicePropertyAvailableNominalSampleRates, kAudioObjectPropertyScopeInput,
                                       0};
  st = AudioObjectGetPropertyData(device, &ratesAddr, 0, nullptr, &size, ranges);
  if (st != noErr) {
    DEV_ERR("Start", "get availableSample rate failed %d", int(st));
  } else {
    for (UInt32 i = 0; i < size / sizeof(AudioValueRange); ++i)
      DEV_INFO("Start", "available sample rate value:%ld", long(ranges[i].mMinimum));
  }
  st = AudioUnitSetProperty(m_unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                            sizeof device);
  if (st != noErr) DEV_ERR("Start", "failed to set AU input device %d", int(st));
  // An input callback only announces that samples are ready; inputCallBackFun then fetches them
  // itself with AudioUnitRender.
  AURenderCallbackStruct cb{&PlatRecordDev::inputCallBackFun, this};
  st = AudioUnitSetProperty(m_unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb,
                            sizeof cb);
  if (st != noErr) DEV_ERR("Start", "failed to set AudioUnitSetProperty %d", int(st));
  // The order matters: the resampler needs both formats, and the unit starts last because its
  // callback uses the two buffers and the resampler.
  SetInputFormat();
  SetConverter(format);
  if (InitResample() != 0) return -1;
  AudioOutputUnitStart(m_unit);
  return 0;
}

void PlatRecordDev::Stop() {
  DEV_INFO("Stop", "Record device stop");
  // Cleared first, so that ReadData answers -1 from here on.
  m_dataReady.store(false);
  // The unit is disposed of before the buffers and the resampler, which its callback uses. Each
  // pointer is nulled so that the destructor can call Stop again after an earlier one.
  DisposeUnit(m_unit);
  DestroyAudioBufferList(m_renderList);
  m_renderList = nullptr;
  DestroyAudioBufferList(m_convertList);
  m_convertList = nullptr;
  if (m_resample) {
    HSoundResampleClose(m_resample);
    m_resample = nullptr;
  }
}

int PlatRecordDev::ReadData(char* data, int len) {
  if (!data || len < 0) return -1;
  // Before the first converted block the answer is -1, which a caller can tell apart from a read
  // that merely found few bytes.
  if (!m_convertList || !m_dataReady.load()) return -1;
  return m_reader.Read(data, len);
}

OSStatus PlatRecordDev::inputCallBackFun(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                                         UInt32 bus, UInt32 frames, AudioBufferList*) {
  auto* self = static_cast<PlatRecordDev*>(refCon);
  if (!self || !self->m_renderList || !self->m_convertList) return -1;
  AudioBuffer& render = self->m_renderList->mBuffers[0];
  // The size tells AudioUnitRender how much room there is, and afterwards it holds the bytes
  // rendered, which are the resampler's input length below.
  render.mDataByteSize = self->m_renderCapacity;  // the last render may have shrunk it
  OSStatus st = AudioUnitRender(self->m_unit, flags, ts, bus, frames, self->m_renderList);
  if (st != noErr) DEV_ERR("inputCallBackFun", "AudioUnitRender error:%d", int(st));
  AudioBuffer& conv = self->m_convertList->mBuffers[0];
  conv.mDataByteSize = self->m_convertCapacity;
  if (!self->m_resample) return 0;
  // Goes in as the capacity of the output buffer and comes back as the bytes produced; that count,
  // not the capacity, goes into the ring.
  int outSize = int(conv.mDataByteSize);
  int rc = HSoundResampleConvert(self->m_resample, render.mData, int(render.mDataByteSize), conv.mData, &outSize);
  if (rc != 0) {
    DEV_ERR("inputCallBackFun", "audio play resample failed, outputSize[%d], rsBufSize[%d]", int(render.mDataByteSize),
            int(conv.mDataByteSize));
    return rc;
  }
  conv.mDataByteSize = UInt32(outSize);
  self->m_writer.Write(conv.mData, outSize);
  // Set after the write, so a reader that sees the flag finds the block already in the ring.
  self->m_dataReady.store(true);
  return 0;
}

AudioRecordDev::AudioRecordDev() : m_plat(new PlatRecordDev()) {}

AudioRecordDev::~AudioRecordDev() { delete m_plat; }

// The null check belongs here because PlatRecordDev::Start reads the format without one.
int AudioRecordDev::Start(const AudioRcdFormat* format) {
  if (!format || !m_plat) return -1;
  return m_plat->Start(format);
}

int AudioRecordDev::ReadData(char* data, int len) { return m_plat->ReadData(data, len); }

// A fixed answer; Start looks up the default input device itself.
int AudioRecordDev::InputDevCount() { return 1; }

// Does nothing; the destructor stops the unit and frees the buffers.
void AudioRecordDev::ReleaseAudioHardRef() {}
