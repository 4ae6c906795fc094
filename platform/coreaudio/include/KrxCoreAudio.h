// The part of the platform's audio unit and audio object interface that the
// sound device and hot-plug libraries use, over two backends chosen by
// KRX_AUDIO_BACKEND: "virtual" (default), a clocked in-memory device per
// scope, or "alsa". Plus the controls the tests and tools use (KrxAudioSim*).
#ifndef KRX_COREAUDIO_H
#define KRX_COREAUDIO_H

#include <cstddef>
#include <cstdint>

#define KRX_COREAUDIO_API __attribute__((visibility("default")))

typedef int32_t OSStatus;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef UInt32 AudioObjectID;
typedef UInt32 AudioDeviceID;
typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitRenderActionFlags;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

#define KRX_FOURCC(a, b, c, d) ((UInt32(a) << 24) | (UInt32(b) << 16) | (UInt32(c) << 8) | UInt32(d))

enum : OSStatus {
  noErr = 0,
  kAudio_ParamError = -50,
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_Uninitialized = -10867,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioHardwareUnspecifiedError = OSStatus(KRX_FOURCC('w', 'h', 'a', 't')),
  kAudioHardwareUnknownPropertyError = OSStatus(KRX_FOURCC('w', 'h', 'o', '?')),
};

enum : UInt32 {
  kAudioUnitType_Output = KRX_FOURCC('a', 'u', 'o', 'u'),
  kAudioUnitSubType_HALOutput = KRX_FOURCC('a', 'h', 'a', 'l'),
  kAudioUnitManufacturer_Apple = KRX_FOURCC('a', 'p', 'p', 'l'),

  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,

  kAudioUnitProperty_StreamFormat = 8,
  kAudioUnitProperty_SetRenderCallback = 23,
  kAudioOutputUnitProperty_CurrentDevice = 2000,
  kAudioOutputUnitProperty_EnableIO = 2003,
  kAudioOutputUnitProperty_SetInputCallback = 2005,
  kAudioDevicePropertyBufferFrameSize = KRX_FOURCC('f', 's', 'i', 'z'),

  kAudioObjectSystemObject = 1,
  kAudioObjectPropertyScopeGlobal = KRX_FOURCC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = KRX_FOURCC('i', 'n', 'p', 't'),
  kAudioObjectPropertyElementMain = 0,
  kAudioHardwarePropertyDefaultInputDevice = KRX_FOURCC('d', 'I', 'n', ' '),
  kAudioHardwarePropertyDefaultOutputDevice = KRX_FOURCC('d', 'O', 'u', 't'),
  kAudioDevicePropertyAvailableNominalSampleRates = KRX_FOURCC('n', 's', 'r', '#'),

  kAudioFormatLinearPCM = KRX_FOURCC('l', 'p', 'c', 'm'),
  kAudioFormatFlagIsSignedInteger = 4,
  kAudioFormatFlagIsPacked = 8,
};

struct AudioComponentDescription {
  UInt32 componentType;
  UInt32 componentSubType;
  UInt32 componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

typedef struct OpaqueAudioComponent* AudioComponent;
typedef struct KrxAudioUnitInstance* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];  // mNumberBuffers of them
};

struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  UInt32 mFlags;
};

typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                     AudioBufferList* ioData);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses, void* inClientData);

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

extern "C" {

KRX_COREAUDIO_API AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                                        const AudioComponentDescription* inDesc);
KRX_COREAUDIO_API OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
KRX_COREAUDIO_API OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

KRX_COREAUDIO_API OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                                AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
KRX_COREAUDIO_API OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                                AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
KRX_COREAUDIO_API OSStatus AudioUnitInitialize(AudioUnit inUnit);
KRX_COREAUDIO_API OSStatus AudioUnitUninitialize(AudioUnit inUnit);
KRX_COREAUDIO_API OSStatus AudioOutputUnitStart(AudioUnit ci);
// May be called from inside the unit's own callback.
KRX_COREAUDIO_API OSStatus AudioOutputUnitStop(AudioUnit ci);
KRX_COREAUDIO_API OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                                           const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                                           UInt32 inNumberFrames, AudioBufferList* ioData);

KRX_COREAUDIO_API OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                                      const AudioObjectPropertyAddress* inAddress,
                                                      UInt32 inQualifierDataSize, const void* inQualifierData,
                                                      UInt32* ioDataSize, void* outData);
KRX_COREAUDIO_API OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                                          const AudioObjectPropertyAddress* inAddress,
                                                          AudioObjectPropertyListenerProc inListener,
                                                          void* inClientData);
KRX_COREAUDIO_API OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                                             const AudioObjectPropertyAddress* inAddress,
                                                             AudioObjectPropertyListenerProc inListener,
                                                             void* inClientData);

// ---- Controls of the stand-in (tests and tools) ----

// Bytes played by output units since the last reset (both backends), and a copy of them.
KRX_COREAUDIO_API size_t KrxAudioSimPlayedBytes(void);
KRX_COREAUDIO_API size_t KrxAudioSimCopyPlayed(void* dst, size_t cap);
KRX_COREAUDIO_API void KrxAudioSimResetPlayed(void);
// Units whose device thread is running (until it has finished its last period), by
// direction (1 output, 0 input).
KRX_COREAUDIO_API int KrxAudioSimRunningUnits(int output);
// Callbacks made so far, by direction.
KRX_COREAUDIO_API uint64_t KrxAudioSimCallbacks(int output);
// Called on the device thread right before and after each render or input callback.
KRX_COREAUDIO_API void KrxAudioSimSetCallbackHooks(void (*enter)(void), void (*leave)(void));
// Raises a property-change notification on the system object from a notification
// thread, and returns once its listeners have run.
KRX_COREAUDIO_API void KrxAudioSimNotify(UInt32 count, const AudioObjectPropertyAddress* addresses);
// Makes the next AudioObjectAddPropertyListener calls fail (non-zero) or succeed.
KRX_COREAUDIO_API void KrxAudioSimFailAddListener(int fail);
// Listeners registered on the system object.
KRX_COREAUDIO_API int KrxAudioSimListenerCount(void);
}

#endif
