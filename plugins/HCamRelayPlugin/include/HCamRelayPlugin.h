// The camera plug-in: entries, the listener export, the feature object built
// on the camera plug-in base and its dispatch thread.
#ifndef HCAM_RELAY_PLUGIN_H
#define HCAM_RELAY_PLUGIN_H

#include <atomic>

#include "HCamPluginBase.h"
#include "HCamRelayDevice.h"
#include "HModBus.h"

#define HCAM_RELAY_API __attribute__((visibility("default")))

extern "C" {
HCAM_RELAY_API int HCamRelayModuleLoad(HContext* ctx);
HCAM_RELAY_API int HCamRelayModuleUnload(HContext* ctx);
// Hands listener to the camera device of the plug-in the handle maps: 0, or -10000.
HCAM_RELAY_API int KrxCameraSetListener(void* handle, HListener listener);
}

// Dispatch thread states.
enum CameraThreadStatus : int {
  CAMERA_THREAD_READY = 0,
  CAMERA_THREAD_RUNNING = 1,
  CAMERA_THREAD_EXIT = 2,
  CAMERA_THREAD_ENDED = 3,
};

class HCamRelay;

class CameraClientThread : public HCameraThread {
public:
  explicit CameraClientThread(HCamRelay* owner);
  ~CameraClientThread() override;

  std::atomic<int> status{CAMERA_THREAD_READY};

protected:
  void ThreadHandleFunc() override;

private:
  HCamRelay* m_owner;
};

class HCamRelay : public HCamPluginBase {
public:
  explicit HCamRelay(HContext* ctx);
  ~HCamRelay() override;

  bool SessionDisconnect() override;
  bool SessionConnect() override;
  bool IsSessionDisCon() const override { return m_disconnected.load(); }
  bool OnHandleData(HMessage* msg) override;
  bool CameraClientInit() override;

  void SetListener(HListener listener);
  int sendCameraBuffer2Server(int stream, int length, const char* data);
  void OnUpdateDeviceInfoEvent(int event, const void* data, int length) const;

  CameraClientThread* DispatchThread() const { return m_thread; }

private:
  void StopDispatch();

  CameraClientThread* m_thread = nullptr;
  HCamRelayDevice* m_device;
  std::atomic<bool> m_disconnected{true};
};

// The feature object for ctx, or null when its dispatch thread cannot be made.
HCamRelay* CreateHCamPluginBase(HContext* ctx);
int MessageArrival(HContext* ctx, HMessage* msg);

#define HMSG_CAMERA_DATA_FIRST 0x1B01
#define HMSG_CAMERA_DATA_LAST 0x1BFE

#endif
