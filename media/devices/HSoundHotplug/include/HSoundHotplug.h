// Tells an audio host when the system's default input device changes.
#ifndef HSOUNDHOTPLUG_H
#define HSOUNDHOTPLUG_H

#include <cstdint>
#include <mutex>
#include <vector>

#define HSOUNDHOTPLUG_API __attribute__((visibility("default")))

enum AudioPnpEvent {
  DEVICE_EV_ADD = 0,  // raised when the default input device changes
  AUDIO_PNP_EVENT_KINDS = 6,
};

typedef void (*AudioPnpCallback)(int32_t eventKind, void* user);

class AudioPnpPlat;

class HSOUNDHOTPLUG_API AudioPnp {
public:
  AudioPnp();
  ~AudioPnp();
  AudioPnp(const AudioPnp&) = delete;
  AudioPnp& operator=(const AudioPnp&) = delete;

  // 0 once the listener is registered; -1 otherwise (the record stays until destruction).
  int Start();
  // Appends to the list of an event kind (0 to 5); -1 for another kind or a null callback.
  int AddCallback(int eventKind, AudioPnpCallback callback, void* user);

private:
  friend class AudioPnpPlat;
  struct Entry {
    AudioPnpCallback callback;
    void* user;
  };
  std::vector<Entry> m_lists[AUDIO_PNP_EVENT_KINDS];
  std::mutex m_mutex;
  AudioPnpPlat* m_plat = nullptr;
};

#endif
