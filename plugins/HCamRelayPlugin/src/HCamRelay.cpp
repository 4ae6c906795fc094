#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "CamLog.h"
#include "HCamRelayPlugin.h"

namespace {
constexpr int kClientRole = 0;
}  // namespace

CameraClientThread::CameraClientThread(HCamRelay* owner) : HCameraThread("camera client msg handle"), m_owner(owner)
{
}

CameraClientThread::~CameraClientThread()
{
  // The thread runs this object's ThreadHandleFunc: it ends before the object does.
  StopThread();
}

void CameraClientThread::ThreadHandleFunc()
{
  if (m_owner == nullptr) {
    CAM_LOGE("camera plugin instance is null");
    return;
  }
  int expected = CAMERA_THREAD_READY;
  // A disconnect that came first wins: the thread does not set itself running over it.
  if (!status.compare_exchange_strong(expected, CAMERA_THREAD_RUNNING)) {
    CAM_LOGE("CameraClientThread thread status is not init..");
    return;
  }
  CAM_LOGI("CameraClientThread begin..");
  for (;;) {
    HMessage* msg = m_owner->ReadCameraMsg();
    if (msg == nullptr) {
      CAM_LOGE("Client Read camera data error");
      break;
    }
    if (msg->type >= HMSG_CAMERA_DATA_FIRST && msg->type <= HMSG_CAMERA_DATA_LAST) {
      if (!m_owner->OnHandleData(msg)) {
        CAM_LOGE("handle %d msg failed", msg->type);
      }
    } else {
      CAM_LOGE("Camera client receive error msg type:%d", msg->type);
    }
    free(msg);
    if (status.load() != CAMERA_THREAD_RUNNING) {
      break;
    }
  }
  CAM_LOGI("CameraClientThread exit..");
  status.store(CAMERA_THREAD_ENDED);
}

HCamRelay::HCamRelay(HContext* ctx) : HCamPluginBase(ctx, kClientRole), m_device(new HCamRelayDevice())
{
  CAM_LOGI("HCamRelay constructor");
}

HCamRelay::~HCamRelay()
{
  // Unloaded while connected: the dispatch thread is blocked in its read and
  // would never be joined otherwise.
  if (!m_disconnected.load()) {
    SessionDisconnect();
  }
  delete m_thread;
  delete m_device;
}

bool HCamRelay::CameraClientInit()
{
  m_thread = new (std::nothrow) CameraClientThread(this);
  if (m_thread == nullptr) {
    CAM_LOGE("camera client message dispatch thread init failed");
    return false;
  }
  CAM_LOGI("Camera Client module init success");
  return true;
}

void HCamRelay::StopDispatch()
{
  m_thread->status.store(CAMERA_THREAD_EXIT);
  // A wake reaches only a reader that already waits: repeat it until the thread
  // has ended, so one that was about to block is not left blocked for ever.
  while (m_thread->Started() && !m_thread->Finished()) {
    WakeOneWaiter();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_thread->StopThread();
}

bool HCamRelay::SessionConnect()
{
  if (m_thread == nullptr) {
    CAM_LOGE("please call CameraEnvInit first");
    return false;
  }
  if (m_thread->Started()) {
    // A second connect: the running thread ends before a new one starts.
    StopDispatch();
  }
  m_disconnected.store(false);
  m_thread->status.store(CAMERA_THREAD_READY);
  m_thread->StartThread();
  m_device->Init(ModuleCtx());
  m_device->Start();
  return true;
}

bool HCamRelay::SessionDisconnect()
{
  m_disconnected.store(true);
  if (m_thread != nullptr) {
    StopDispatch();
  }
  m_device->Stop();
  return true;
}

bool HCamRelay::OnHandleData(HMessage* msg)
{
  return m_device->OnHandleMsg(ModuleCtx(), msg);
}

void HCamRelay::SetListener(HListener listener)
{
  m_device->SetListener(listener);
}

int HCamRelay::sendCameraBuffer2Server(int stream, int length, const char* data)
{
  return m_device->sendCameraBuffer2Server(stream, length, data);
}

void HCamRelay::OnUpdateDeviceInfoEvent(int event, const void* data, int length) const
{
  m_device->OnUpdateDeviceInfoEvent(event, data, length);
}

HCamRelay* CreateHCamPluginBase(HContext* ctx)
{
  HCamRelay* relay = new (std::nothrow) HCamRelay(ctx);
  if (relay == nullptr) {
    return nullptr;
  }
  if (!relay->CameraClientInit()) {
    delete relay;
    return nullptr;
  }
  return relay;
}
