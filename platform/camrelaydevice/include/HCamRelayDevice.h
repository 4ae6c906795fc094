// The camera device library: capture and the camera protocol. This stand-in
// records every call (a test reads the record) and answers as scripted.
#ifndef HCAM_RELAY_DEVICE_H
#define HCAM_RELAY_DEVICE_H

#include <chrono>
#include <string>
#include <vector>

#include "HModBus.h"

#define HCAM_DEVICE_API __attribute__((visibility("default")))

#ifndef HLISTENER_DEFINED
#define HLISTENER_DEFINED
// The device libraries' listener record: two machine words, passed by value.
struct HListener {
  void* owner = nullptr;
  void* callback = nullptr;
};
#endif

class HCAM_DEVICE_API HCamRelayDevice {
public:
  HCamRelayDevice();
  ~HCamRelayDevice();
  HCamRelayDevice(const HCamRelayDevice&) = delete;
  HCamRelayDevice& operator=(const HCamRelayDevice&) = delete;

  bool Init(HContext* ctx);
  bool Start();
  void Stop();
  bool OnHandleMsg(HContext* ctx, HMessage* msg);
  void SetListener(HListener listener);
  int sendCameraBuffer2Server(int stream, int length, const char* data);
  void OnUpdateDeviceInfoEvent(int event, const void* data, int length) const;
};

namespace camdevstandin {
// "Init", "Start", "Stop", "OnHandleMsg type=N", "SetListener owner=P callback=P", ...
HCAM_DEVICE_API std::vector<std::string> Calls();
HCAM_DEVICE_API void Clear();
HCAM_DEVICE_API void SetHandleResult(bool result);
// Waits until OnHandleMsg has been called count times since the last Clear.
HCAM_DEVICE_API bool WaitForHandled(size_t count, std::chrono::milliseconds timeout);
}  // namespace camdevstandin

#endif
