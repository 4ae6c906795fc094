/*
 * Relays Core Audio's notice of a new default input device to registered callbacks. AudioPnp holds
 * the callback lists and owns one AudioPnpPlat, which adds and removes the system listener. A
 * notification reaches DeviceListenerProc with that object as clientData and goes from there to
 * the owner's DEVICE_EV_ADD list. The owner's mutex guards the lists, since notifications may
 * arrive on another thread than AddCallback.
 */
#include "HSoundHotplug.h"

#include "HJournal.h"
#include "KrxCoreAudio.h"

#define PNP_LOG(func, level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, func, " [HSoundHotplug] ", "", level, __VA_ARGS__)

class AudioPnpPlat {
public:
  explicit AudioPnpPlat(AudioPnp* owner) : m_owner(owner) {}
  int Start();
  int Stop();
  static OSStatus DeviceListenerProc(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                     void* clientData);

private:
  // Start and Stop pass this same address, procedure and client pointer, because removal has to
  // match what was added.
  AudioObjectPropertyAddress m_address{kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
  AudioPnp* m_owner;
  bool m_listening = false;
};

int AudioPnpPlat::Start() {
  if (AudioObjectAddPropertyListener(kAudioObjectSystemObject, &m_address, &DeviceListenerProc, this) != noErr) {
    PNP_LOG("Start", HLOG_ERROR, "Add listener failed");
    return -1;
  }
  m_listening = true;
  return 0;
}

int AudioPnpPlat::Stop() {
  if (!m_listening) return 0;  // never added: nothing to remove
  // Cleared before the removal is tried, so after a failure a second Stop returns 0 and does not
  // try again.
  m_listening = false;
  if (AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &m_address, &DeviceListenerProc, this) != noErr) {
    PNP_LOG("Stop", HLOG_ERROR, "Remove listener failed");
    return -1;
  }
  return 0;
}

OSStatus AudioPnpPlat::DeviceListenerProc(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                          void* clientData) {
  PNP_LOG("DeviceListenerProc", HLOG_INFO, "DeviceListenerProc");
  auto* self = static_cast<AudioPnpPlat*>(clientData);
  if (!self || !addresses) return noErr;
  for (UInt32 i = 0; i < count; ++i) {
    if (addresses[i].mSelector == kAudioHardwarePropertyDefaultInputDevice) {
      PNP_LOG("DeviceListenerProc", HLOG_INFO, "DeviceListenerProc: default input device changed");
      {
        // Callbacks run with the owner's mutex held. It is not recursive, so a callback must not
        // call AddCallback on the same AudioPnp.
        std::lock_guard<std::mutex> lock(self->m_owner->m_mutex);
        for (const auto& e : self->m_owner->m_lists[DEVICE_EV_ADD]) e.callback(DEVICE_EV_ADD, e.user);
      }
      PNP_LOG("DeviceListenerProc", HLOG_INFO, "DeviceListenerProc: DEVICE_EV_ADD");
    } else {
      PNP_LOG("DeviceListenerProc", HLOG_INFO, "DeviceListenerProc: unknown message");
    }
  }
  return noErr;
}

AudioPnp::AudioPnp() = default;

AudioPnp::~AudioPnp() {
  {
    // Emptied first, so a notification that arrives before Stop has removed the listener finds no
    // callback to run.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& list : m_lists) list.clear();
  }
  if (m_plat) {
    m_plat->Stop();
    delete m_plat;
    m_plat = nullptr;
  }
}

int AudioPnp::Start() {
  // A failed Start keeps the object, so another attempt reuses it.
  if (!m_plat) m_plat = new AudioPnpPlat(this);
  return m_plat->Start();
}

int AudioPnp::AddCallback(int eventKind, AudioPnpCallback callback, void* user) {
  if (eventKind < 0 || eventKind >= AUDIO_PNP_EVENT_KINDS || !callback) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lists[eventKind].push_back(Entry{callback, user});
  return 0;
}
