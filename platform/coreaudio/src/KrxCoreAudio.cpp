// Stand-in for the platform's audio units: one device thread per started unit
// calls its render or input callback once per buffer period on a monotonic
// clock. The virtual backend plays into memory (and a WAV named by
// KRX_AUDIO_PLAYED) and captures from the WAV named by KRX_AUDIO_INPUT; the
// ALSA backend moves the same buffers through alsa-lib, still paced by the
// period clock (alsa-lib's null device does not block).
#include "KrxCoreAudio.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixed ids handed out by the default-device query and accepted by the CurrentDevice property.
// Both must differ from kAudioObjectSystemObject, because AudioObjectGetPropertyData tells objects
// apart by id.
constexpr AudioDeviceID kInputDevice = 100;
constexpr AudioDeviceID kOutputDevice = 101;
constexpr OSStatus kFormatNotSupported = -10868;

// Accepts only a whole decimal number from 1 to 9999999. Unset, empty, "0", negative, or trailing
// text such as "48000Hz" all give def, and an overflowing value is clamped by strtol and then
// fails the upper bound.
int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  return (end && *end == 0 && n > 0 && n < 10000000) ? int(n) : def;
}

// A variable set to the empty string counts as unset.
std::string EnvStr(const char* name, const char* def) {
  const char* v = getenv(name);
  return (v && *v) ? v : def;
}

// Guards g_played, which every output unit appends to, so periods of units playing at the same
// time are interleaved in it.
std::mutex g_playedMu;
std::vector<char> g_played;
// Indexed by direction, 1 for output and 0 for input. The counts run for the life of the process;
// KrxAudioSimResetPlayed leaves them alone.
std::atomic<uint64_t> g_callbacks[2];
std::atomic<void (*)(void)> g_enter{nullptr};
std::atomic<void (*)(void)> g_leave{nullptr};

// Guards the set of live units. A unit enters it on creation and leaves before it is deleted, so
// KrxAudioSimRunningUnits can dereference whatever it finds while holding the lock.
std::mutex g_unitsMu;
std::set<AudioUnit> g_units;

struct Listener {
  AudioObjectPropertyAddress address;
  AudioObjectPropertyListenerProc proc;
  void* clientData;
};
std::mutex g_listenMu;
std::vector<Listener> g_listeners;
std::atomic<bool> g_failAddListener{false};

// Writes a 44-byte header followed by the samples, replacing an existing file. Integers go out in
// host byte order, which matches the WAV layout only on a little-endian machine.
bool WriteWavFile(const std::string& path, const std::vector<char>& pcm, int rate, int channels, int bits) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
  auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
  const uint32_t data = uint32_t(pcm.size());
  fwrite("RIFF", 1, 4, f);
  // The RIFF size excludes the first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for the
  // data chunk header make 36, plus the samples.
  u32(36 + data);
  fwrite("WAVEfmt ", 1, 8, f);
  u32(16);
  u16(1);
  u16(uint16_t(channels));
  u32(uint32_t(rate));
  // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 16 bits give 192000 and 4.
  u32(uint32_t(rate * channels * bits / 8));
  u16(uint16_t(channels * bits / 8));
  u16(uint16_t(bits));
  fwrite("data", 1, 4, f);
  u32(data);
  fwrite(pcm.data(), 1, pcm.size(), f);
  return fclose(f) == 0;
}

// The data chunk of a PCM WAV file; empty when the file is missing or not a WAV.
std::vector<char> ReadWavData(const std::string& path) {
  std::vector<char> b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  char tmp[65536];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) b.insert(b.end(), tmp, tmp + n);
  fclose(f);
  if (b.size() < 12 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 8, "WAVE", 4)) return {};
  // Chunks start after the 12-byte RIFF/WAVE header. The fmt chunk is skipped like any other, so
  // the samples are later delivered as they are and the file must already have the device's rate,
  // channels and 16-bit width.
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t len;
    memcpy(&len, &b[pos + 4], 4);
    if (!memcmp(&b[pos], "data", 4)) {
      // A length beyond the end of the file is clipped: with data at offset 36 of a 100-byte file
      // and a stated length of 1000, the end is 100 and 56 bytes are returned.
      const size_t end = std::min(b.size(), pos + 8 + size_t(len));
      return std::vector<char>(b.begin() + long(pos + 8), b.begin() + long(end));
    }
    // Chunks are padded to an even size, so a 5-byte chunk advances by 8 + 5 + 1 = 14. Without the
    // padding byte the next chunk id would be read one byte off.
    pos += 8 + size_t(len) + (len & 1);
  }
  return {};
}

}  // namespace

struct OpaqueAudioComponent {
  AudioComponentDescription desc;
};

// State of one unit. The client sets direction, format and callbacks, AudioUnitInitialize sizes
// the period buffers from them, and AudioOutputUnitStart runs Loop on the unit's thread, which
// then uses the buffers and pcm until it is joined.
struct KrxAudioUnitInstance {
  bool alsa = false;
  int devRate = 48000, devChannels = 2, bufferFrames = 512;
  UInt32 enableOutput = 1, enableInput = 0;
  // Format the client supplies for playback. It sets the size of outBuf, the period length and the
  // ALSA parameters.
  AudioStreamBasicDescription playFormat{};
  bool hasPlayFormat = false;
  AudioStreamBasicDescription captureFormat{};
  bool hasCaptureFormat = false;
  AURenderCallbackStruct render{};
  AURenderCallbackStruct input{};
  AudioDeviceID device = 0;
  bool initialized = false;

  // Serialises initialize, uninitialize, start and the joining part of stop. It is not recursive,
  // so a function holding it must not call AudioOutputUnitStop.
  std::mutex control;
  // Request to keep going, cleared by AudioOutputUnitStop. It can be false while the thread is
  // still inside a callback, which is why active is kept separately.
  std::atomic<bool> running{false};
  std::atomic<bool> active{false};  // the device thread has not finished its last period
  std::thread thread;

  std::vector<char> outBuf;    // one output period
  std::vector<char> inBuf;     // one captured period
  std::vector<char> source;    // virtual capture source
  // Bytes of source already delivered; once it reaches the end, further periods are silence.
  size_t sourcePos = 0;
  snd_pcm_t* pcm = nullptr;

  // Enabling input alone makes a unit a capture unit. Direction has to be settled before
  // AudioUnitInitialize, which allocates only the buffer for that direction.
  bool IsOutput() const { return enableInput == 0; }
  int OutBytesPerFrame() const { return int(playFormat.mBytesPerFrame); }
  // Captured samples are always 16-bit, hence 2 bytes per channel.
  int InBytesPerFrame() const { return devChannels * 2; }
  void Loop();
  bool OpenAlsa();
};

// Opens the PCM on the first start and keeps it across stop and start; AudioUnitUninitialize
// closes it. On failure pcm is null again, so a later start can retry.
bool KrxAudioUnitInstance::OpenAlsa() {
  if (pcm) return true;
  const bool out = IsOutput();
  const std::string name = out ? EnvStr("KRX_AUDIO_ALSA_PLAYBACK", "default") : EnvStr("KRX_AUDIO_ALSA_CAPTURE", "default");
  if (snd_pcm_open(&pcm, name.c_str(), out ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, 0) < 0) {
    pcm = nullptr;
    return false;
  }
  const int channels = out ? int(playFormat.mChannelsPerFrame) : devChannels;
  const int rate = out ? int(playFormat.mSampleRate) : devRate;
  const snd_pcm_format_t fmt = (out && playFormat.mBitsPerChannel == 8) ? SND_PCM_FORMAT_S8 : SND_PCM_FORMAT_S16_LE;
  // Allows alsa-lib to resample in software if the device lacks the rate, and asks for a latency
  // of 200000 microseconds, or 0.2 s.
  if (snd_pcm_set_params(pcm, fmt, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(channels), unsigned(rate), 1, 200000) < 0) {
    snd_pcm_close(pcm);
    pcm = nullptr;
    return false;
  }
  return true;
}

// Set by Loop to the unit whose device thread this is, and null on other threads. It lets start
// and stop recognise a call from the unit's own callback, where joining the thread would mean
// waiting for itself.
static thread_local KrxAudioUnitInstance* tl_deviceUnit = nullptr;

// Body of the device thread. Each pass waits for a period to end, moves one buffer between client
// and backend, and counts the callback; it leaves when running is cleared.
void KrxAudioUnitInstance::Loop() {
  tl_deviceUnit = this;
  const bool out = IsOutput();
  const double rate = out ? playFormat.mSampleRate : double(devRate);
  // Length of one buffer in seconds: 512 frames at 48000 Hz last about 10.67 ms.
  const auto period = std::chrono::duration<double>(bufferFrames / rate);
  const auto start = std::chrono::steady_clock::now();
  AudioTimeStamp ts{};
  AudioUnitRenderActionFlags flags = 0;
  // Same layout as an AudioBufferList holding one buffer, so it can be passed to the render
  // callback by cast without a heap allocation.
  struct {
    UInt32 n;
    AudioBuffer b;
  } list;
  for (uint64_t k = 0; running.load(); ++k) {
    // Deadlines are computed from the start time, not from the previous wake-up, so lateness does
    // not add up. After a slow callback the missed deadlines are already past and the loop catches
    // up without sleeping.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * double(k + 1)));
    // A stop may arrive during the sleep; checking again avoids starting another callback after
    // it.
    if (!running.load()) break;
    // Frames before this period: pass k = 3 with 512 frames gives 1536.
    ts.mSampleTime = double(k) * bufferFrames;  // the period just ended
    ts.mHostTime = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    flags = 0;
    if (out) {
      // Clears the previous period, so a missing callback or one that fills only part of the
      // buffer yields silence, not old samples.
      memset(outBuf.data(), 0, outBuf.size());
      list.n = 1;
      list.b = AudioBuffer{playFormat.mChannelsPerFrame, UInt32(outBuf.size()), outBuf.data()};
      // The pointer is loaded once, so the test and the call use the same hook even if
      // KrxAudioSimSetCallbackHooks changes it in between.
      if (auto f = g_enter.load()) f();
      if (render.inputProc)
        render.inputProc(render.inputProcRefCon, &flags, &ts, 0, UInt32(bufferFrames),
                         reinterpret_cast<AudioBufferList*>(&list));
      if (auto f = g_leave.load()) f();
      {
        std::lock_guard<std::mutex> lock(g_playedMu);
        // The full period is recorded whatever the callback returned or wrote into mDataByteSize.
        g_played.insert(g_played.end(), outBuf.begin(), outBuf.end());
      }
      if (pcm) {
        snd_pcm_sframes_t r = snd_pcm_writei(pcm, outBuf.data(), snd_pcm_uframes_t(bufferFrames));
        // Brings the stream back after an error such as an underrun. The failed period is not
        // written again.
        if (r < 0) snd_pcm_recover(pcm, int(r), 1);
      }
    } else {
      // Gives silence when the source is exhausted or absent, and pads the last, partly filled
      // period.
      memset(inBuf.data(), 0, inBuf.size());
      if (pcm) {
        snd_pcm_sframes_t r = snd_pcm_readi(pcm, inBuf.data(), snd_pcm_uframes_t(bufferFrames));
        if (r < 0) snd_pcm_recover(pcm, int(r), 1);
      } else if (sourcePos < source.size()) {
        const size_t n = std::min(inBuf.size(), source.size() - sourcePos);
        memcpy(inBuf.data(), source.data() + sourcePos, n);
        sourcePos += n;
      }
      if (auto f = g_enter.load()) f();
      // The callback gets no data, only the notice that a period is ready on bus 1. It fetches the
      // samples by calling AudioUnitRender, which reads inBuf.
      if (input.inputProc) input.inputProc(input.inputProcRefCon, &flags, &ts, 1, UInt32(bufferFrames), nullptr);
      if (auto f = g_leave.load()) f();
    }
    g_callbacks[out ? 1 : 0].fetch_add(1);
  }
  // Last step of the thread, so KrxAudioSimRunningUnits counts the unit until its final callback
  // is over.
  active.store(false);
}

extern "C" {

// There is a single component, so passing any previous result ends the search with null. A zero
// field in the description matches anything; the flags are not compared. The result is a static
// object and needs no release.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* d) {
  static OpaqueAudioComponent halOutput{
      {kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};
  if (inComponent || !d) return nullptr;
  auto match = [](UInt32 want, UInt32 have) { return want == 0 || want == have; };
  if (match(d->componentType, halOutput.desc.componentType) &&
      match(d->componentSubType, halOutput.desc.componentSubType) &&
      match(d->componentManufacturer, halOutput.desc.componentManufacturer))
    return &halOutput;
  return nullptr;
}

// Reads the settings from the environment once; later changes to the variables affect only units
// created afterwards. The caller owns the unit and releases it with AudioComponentInstanceDispose.
OSStatus AudioComponentInstanceNew(AudioComponent c, AudioComponentInstance* out) {
  if (!c || !out) return kAudio_ParamError;
  auto* u = new KrxAudioUnitInstance();
  u->alsa = EnvStr("KRX_AUDIO_BACKEND", "virtual") == "alsa";
  u->devRate = EnvInt("KRX_AUDIO_DEVICE_RATE", 48000);
  // Eight channels is also the most AudioUnitSetProperty accepts in a stream format.
  u->devChannels = std::min(EnvInt("KRX_AUDIO_DEVICE_CHANNELS", 2), 8);
  u->bufferFrames = EnvInt("KRX_AUDIO_BUFFER_FRAMES", 512);
  {
    std::lock_guard<std::mutex> lock(g_unitsMu);
    g_units.insert(u);
  }
  *out = u;
  return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance u) {
  if (!u) return kAudio_ParamError;
  // The thread has to be joined before the unit is deleted: Loop uses its members, and destroying
  // a joinable std::thread ends the process.
  AudioOutputUnitStop(u);
  AudioUnitUninitialize(u);
  {
    std::lock_guard<std::mutex> lock(g_unitsMu);
    g_units.erase(u);
  }
  const std::string played = EnvStr("KRX_AUDIO_PLAYED", "");
  if (!u->alsa && u->IsOutput() && u->hasPlayFormat && !played.empty()) {
    std::lock_guard<std::mutex> lock(g_playedMu);
    // Writes everything played since the last reset, by all units, under a header taken from this
    // unit's format. Each disposal of such a unit replaces the file.
    WriteWavFile(played, g_played, int(u->playFormat.mSampleRate), int(u->playFormat.mChannelsPerFrame),
                 int(u->playFormat.mBitsPerChannel));
  }
  delete u;
  return noErr;
}

// Stores the client's settings after checking the size of the data. Element 0 is the playback side
// and element 1 the capture side.
OSStatus AudioUnitSetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement el,
                              const void* data, UInt32 size) {
  if (!u || !data) return kAudio_ParamError;
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
      if (size != sizeof(UInt32)) return kAudio_ParamError;
      const UInt32 v = *static_cast<const UInt32*>(data);
      if (scope == kAudioUnitScope_Output && el == 0) u->enableOutput = v;
      else if (scope == kAudioUnitScope_Input && el == 1) u->enableInput = v;
      else return kAudioUnitErr_InvalidProperty;
      return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (size != sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
      const auto& f = *static_cast<const AudioStreamBasicDescription*>(data);
      // The frame size must agree with channels and bits, e.g. 2 channels of 16 bits need 4 bytes.
      // outBuf is sized by mBytesPerFrame while ALSA is told channels and bits, so a mismatch
      // would make it read past the buffer.
      if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame < 1 || f.mChannelsPerFrame > 8 ||
          (f.mBitsPerChannel != 8 && f.mBitsPerChannel != 16) || f.mSampleRate < 1000 || f.mSampleRate > 384000 ||
          f.mBytesPerFrame != f.mChannelsPerFrame * f.mBitsPerChannel / 8)
        return kFormatNotSupported;
      // The input scope of element 0 is what the client feeds to playback; the output scope of
      // element 1 is what it receives from capture.
      if (scope == kAudioUnitScope_Input && el == 0) {
        u->playFormat = f;
        u->hasPlayFormat = true;
      } else if (scope == kAudioUnitScope_Output && el == 1) {
        // The capture side delivers the device's rate and channels as 16-bit integers.
        if (int(f.mSampleRate) != u->devRate || int(f.mChannelsPerFrame) != u->devChannels || f.mBitsPerChannel != 16)
          return kFormatNotSupported;
        u->captureFormat = f;
        u->hasCaptureFormat = true;
      } else {
        return kAudioUnitErr_InvalidProperty;
      }
      return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback:
    case kAudioOutputUnitProperty_SetInputCallback:
      if (size != sizeof(AURenderCallbackStruct)) return kAudio_ParamError;
      (id == kAudioUnitProperty_SetRenderCallback ? u->render : u->input) =
          *static_cast<const AURenderCallbackStruct*>(data);
      return noErr;
    case kAudioOutputUnitProperty_CurrentDevice:
      if (size != sizeof(AudioDeviceID)) return kAudio_ParamError;
      u->device = *static_cast<const AudioDeviceID*>(data);
      return (u->device == kInputDevice || u->device == kOutputDevice) ? noErr : kAudio_ParamError;
    default:
      return kAudioUnitErr_InvalidProperty;
  }
}

// On entry size holds the room at out, on success the bytes written. Too little room fails without
// writing anything.
OSStatus AudioUnitGetProperty(AudioUnit u, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement el,
                              void* out, UInt32* size) {
  if (!u || !out || !size) return kAudio_ParamError;
  if (id == kAudioUnitProperty_StreamFormat) {
    if (*size < sizeof(AudioStreamBasicDescription)) return kAudio_ParamError;
    AudioStreamBasicDescription f{};
    if (scope == kAudioUnitScope_Input && el == 0 && u->hasPlayFormat) {
      f = u->playFormat;
    } else if ((scope == kAudioUnitScope_Input && el == 1) || (scope == kAudioUnitScope_Output && el == 0)) {
      f.mSampleRate = u->devRate;
      f.mFormatID = kAudioFormatLinearPCM;
      f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
      f.mChannelsPerFrame = UInt32(u->devChannels);
      f.mBitsPerChannel = 16;
      f.mBytesPerFrame = f.mBytesPerPacket = UInt32(u->devChannels * 2);
      f.mFramesPerPacket = 1;
    } else {
      return kAudioUnitErr_InvalidProperty;
    }
    memcpy(out, &f, sizeof f);
    *size = sizeof f;
    return noErr;
  }
  if (id == kAudioDevicePropertyBufferFrameSize) {
    if (*size < sizeof(UInt32)) return kAudio_ParamError;
    const UInt32 v = UInt32(u->bufferFrames);
    memcpy(out, &v, sizeof v);
    *size = sizeof v;
    return noErr;
  }
  return kAudioUnitErr_InvalidProperty;
}

// Allocates the period buffer for the unit's direction. Playback needs its stream format first,
// since the buffer size comes from it: 512 frames of 4 bytes make 2048.
OSStatus AudioUnitInitialize(AudioUnit u) {
  if (!u) return kAudio_ParamError;
  std::lock_guard<std::mutex> lock(u->control);
  if (u->IsOutput()) {
    if (!u->hasPlayFormat) return kAudioUnitErr_Uninitialized;
    u->outBuf.assign(size_t(u->bufferFrames) * u->OutBytesPerFrame(), 0);
  } else {
    u->inBuf.assign(size_t(u->bufferFrames) * u->InBytesPerFrame(), 0);
    const std::string in = EnvStr("KRX_AUDIO_INPUT", "");
    if (!u->alsa && !in.empty()) u->source = ReadWavData(in);
    // Initializing again rewinds the capture source to its start; a plain stop and start carries
    // on where it left off.
    u->sourcePos = 0;
  }
  u->initialized = true;
  return noErr;
}

OSStatus AudioUnitUninitialize(AudioUnit u) {
  if (!u) return kAudio_ParamError;
  // Ends the device thread before pcm is closed under it, and has to come before the lock because
  // stop takes the same mutex.
  AudioOutputUnitStop(u);
  std::lock_guard<std::mutex> lock(u->control);
  u->initialized = false;
  if (u->pcm) {
    // Lets the frames still queued in ALSA play out; closing straight away would cut off the end.
    if (u->IsOutput()) snd_pcm_drain(u->pcm);
    snd_pcm_close(u->pcm);
    u->pcm = nullptr;
  }
  return noErr;
}

// Starting a running unit succeeds without effect. The unit must have been initialized, as Loop
// writes into buffers allocated there.
OSStatus AudioOutputUnitStart(AudioUnit u) {
  if (!u) return kAudio_ParamError;
  std::lock_guard<std::mutex> lock(u->control);
  if (!u->initialized) return kAudioUnitErr_Uninitialized;
  if (u->running.load()) return noErr;
  // A unit that stopped itself in its callback cannot be restarted from that same callback,
  // because the join below would wait for the calling thread.
  if (tl_deviceUnit == u) return kAudioUnitErr_CannotDoInCurrentContext;
  // Collects the thread of an earlier run that stopped from its own callback and was not joined
  // then. Assigning to a joinable std::thread would end the process.
  if (u->thread.joinable()) u->thread.join();
  if (u->alsa && !u->OpenAlsa()) return kAudioHardwareUnspecifiedError;
  u->running.store(true);
  // Set before the thread exists, so the unit counts as running as soon as this call returns.
  u->active.store(true);
  u->thread = std::thread([u] { u->Loop(); });
  return noErr;
}

// From another thread this returns only after the last callback has finished; from the unit's own
// callback it only requests the end. Stopping an idle unit is harmless.
OSStatus AudioOutputUnitStop(AudioUnit u) {
  if (!u) return kAudio_ParamError;
  u->running.store(false);
  // From inside a callback the device thread ends after it returns.
  if (tl_deviceUnit == u) return noErr;
  std::lock_guard<std::mutex> lock(u->control);
  // A start on another thread may have taken the lock first and set running again; joining that
  // new thread would block for as long as it plays.
  if (u->thread.joinable() && !u->running.load()) u->thread.join();
  return noErr;
}

// Copies the period captured last, and is meant to be called from the input callback while inBuf
// holds it. It consumes nothing: a second call returns the same bytes, and fewer frames give the
// beginning of the period.
OSStatus AudioUnitRender(AudioUnit u, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus, UInt32 frames,
                         AudioBufferList* io) {
  if (!u || !io || io->mNumberBuffers < 1 || !io->mBuffers[0].mData) return kAudio_ParamError;
  if (bus != 1 || u->IsOutput() || !u->hasCaptureFormat) return kAudioUnitErr_InvalidProperty;
  const size_t want = size_t(frames) * u->InBytesPerFrame();
  // On entry mDataByteSize is the caller's capacity, below it becomes the bytes delivered. For 512
  // stereo frames want is 2048; asking for more than one period fails.
  if (want > io->mBuffers[0].mDataByteSize || want > u->inBuf.size()) return kAudio_ParamError;
  memcpy(io->mBuffers[0].mData, u->inBuf.data(), want);
  io->mBuffers[0].mDataByteSize = UInt32(want);
  return noErr;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* size, void* out) {
  if (!a || !size || !out) return kAudio_ParamError;
  if (obj == kAudioObjectSystemObject && (a->mSelector == kAudioHardwarePropertyDefaultInputDevice ||
                                          a->mSelector == kAudioHardwarePropertyDefaultOutputDevice)) {
    if (*size < sizeof(AudioDeviceID)) return kAudio_ParamError;
    const AudioDeviceID d = a->mSelector == kAudioHardwarePropertyDefaultInputDevice ? kInputDevice : kOutputDevice;
    memcpy(out, &d, sizeof d);
    *size = sizeof d;
    return noErr;
  }
  if ((obj == kInputDevice || obj == kOutputDevice) && a->mSelector == kAudioDevicePropertyAvailableNominalSampleRates) {
    if (*size < sizeof(AudioValueRange)) return kAudio_ParamError;
    // The device offers a single rate, so minimum and maximum are equal. It is read from the same
    // variable as a new unit's devRate.
    const double rate = EnvInt("KRX_AUDIO_DEVICE_RATE", 48000);
    const AudioValueRange r{rate, rate};
    memcpy(out, &r, sizeof r);
    *size = sizeof r;
    return noErr;
  }
  return kAudioHardwareUnknownPropertyError;
}

// The same listener may be added more than once; it is then called that many times and needs as
// many removals.
OSStatus AudioObjectAddPropertyListener(AudioObjectID obj, const AudioObjectPropertyAddress* a,
                                        AudioObjectPropertyListenerProc proc, void* client) {
  if (obj != kAudioObjectSystemObject || !a || !proc) return kAudio_ParamError;
  if (g_failAddListener.load()) return kAudioHardwareUnspecifiedError;
  std::lock_guard<std::mutex> lock(g_listenMu);
  g_listeners.push_back(Listener{*a, proc, client});
  return noErr;
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID obj, const AudioObjectPropertyAddress* a,
                                           AudioObjectPropertyListenerProc proc, void* client) {
  if (obj != kAudioObjectSystemObject || !a || !proc) return kAudio_ParamError;
  std::lock_guard<std::mutex> lock(g_listenMu);
  // A listener is identified by procedure, client data and all three address fields. Only the
  // first match goes.
  for (auto it = g_listeners.begin(); it != g_listeners.end(); ++it) {
    if (it->proc == proc && it->clientData == client && it->address.mSelector == a->mSelector &&
        it->address.mScope == a->mScope && it->address.mElement == a->mElement) {
      g_listeners.erase(it);
      return noErr;
    }
  }
  return kAudioHardwareUnknownPropertyError;
}

size_t KrxAudioSimPlayedBytes(void) {
  std::lock_guard<std::mutex> lock(g_playedMu);
  return g_played.size();
}

// Returns the smaller of cap and the recorded size. With a null dst nothing is copied, but that
// count is still returned.
size_t KrxAudioSimCopyPlayed(void* dst, size_t cap) {
  std::lock_guard<std::mutex> lock(g_playedMu);
  const size_t n = std::min(cap, g_played.size());
  if (dst && n) memcpy(dst, g_played.data(), n);
  return n;
}

void KrxAudioSimResetPlayed(void) {
  std::lock_guard<std::mutex> lock(g_playedMu);
  g_played.clear();
}

int KrxAudioSimRunningUnits(int output) {
  std::lock_guard<std::mutex> lock(g_unitsMu);
  int n = 0;
  // Tests active, not running, so a unit that was told to stop still counts while its last
  // callback is in progress.
  for (AudioUnit u : g_units)
    if (u->active.load() && u->IsOutput() == (output != 0)) ++n;
  return n;
}

uint64_t KrxAudioSimCallbacks(int output) { return g_callbacks[output ? 1 : 0].load(); }

void KrxAudioSimSetCallbackHooks(void (*enter)(void), void (*leave)(void)) {
  g_enter.store(enter);
  g_leave.store(leave);
}

void KrxAudioSimNotify(UInt32 count, const AudioObjectPropertyAddress* addresses) {
  std::vector<Listener> snapshot;
  {
    std::lock_guard<std::mutex> lock(g_listenMu);
    // Listeners are called from this copy with the lock released, so they may add or remove
    // listeners themselves. Such changes take effect from the next notification.
    snapshot = g_listeners;
  }
  std::vector<AudioObjectPropertyAddress> copy(addresses, addresses + count);
  // Capturing locals by reference is sound because of the join below. The caller must not hold a
  // lock that a listener takes, or both threads wait for each other.
  std::thread notifier([&] {
    for (const Listener& l : snapshot) l.proc(kAudioObjectSystemObject, count, copy.data(), l.clientData);
  });
  notifier.join();
}

void KrxAudioSimFailAddListener(int fail) { g_failAddListener.store(fail != 0); }

int KrxAudioSimListenerCount(void) {
  std::lock_guard<std::mutex> lock(g_listenMu);
  return int(g_listeners.size());
}

}  // extern "C"
