// The camera plug-in base: a queue of platform messages with its condition
// variable, read by the plug-in's dispatch thread, and the thread class.
// The virtual operations are declared in the order a camera plug-in's object
// lays them out; the plug-in supplies the session and data operations.
#ifndef HCAM_PLUGIN_BASE_H
#define HCAM_PLUGIN_BASE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HModBus.h"

#define HCAM_BASE_API __attribute__((visibility("default")))

class HCAM_BASE_API HCamPluginBase {
public:
  HCamPluginBase(HContext* ctx, int role);
  virtual ~HCamPluginBase();
  HCamPluginBase(const HCamPluginBase&) = delete;
  HCamPluginBase& operator=(const HCamPluginBase&) = delete;

  // Blocks until a message is queued (handed over: the caller frees it) or
  // until a waiter is woken; null when woken or when reading has ended.
  virtual HMessage* ReadCameraMsg();
  virtual int SendCameraData(HMessage* msg);
  virtual bool SessionDisconnect() = 0;
  virtual bool SessionConnect() = 0;
  virtual bool IsSessionDisCon() const = 0;
  virtual int GetReservedPlatformMsgSize();
  // Queues a copy of msg: false when it cannot be copied.
  virtual bool ReceivePlatformMsg(HMessage* msg);
  virtual bool OnHandleData(HMessage* msg) = 0;
  virtual bool CameraClientInit() = 0;

  void ResetModuleCtx();
  // Wakes a reader that waits now; a wake that finds no waiter is not kept.
  void WakeOneWaiter();

  HContext* ModuleCtx() const { return m_ctx.load(); }
  int Role() const { return m_role; }
  // Test accessors.
  size_t QueuedCount() const;
  bool HasWaiter() const;

protected:
  std::atomic<HContext*> m_ctx;
  int m_role;

private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<HMessage*> m_queue;
  int m_waiters = 0;
  bool m_wake = false;
};

class HCAM_BASE_API HCameraThread {
public:
  explicit HCameraThread(const std::string& name);
  virtual ~HCameraThread();
  HCameraThread(const HCameraThread&) = delete;
  HCameraThread& operator=(const HCameraThread&) = delete;

  // Runs ThreadHandleFunc on a new thread; false while one is started and not stopped.
  bool StartThread();
  // Waits for the thread to end.
  void StopThread();
  bool Started() const;
  // ThreadHandleFunc has returned.
  bool Finished() const { return m_finished.load(); }
  const std::string& Name() const { return m_name; }

protected:
  virtual void ThreadHandleFunc() = 0;

private:
  std::string m_name;
  mutable std::mutex m_mutex;
  std::thread m_thread;
  std::atomic<bool> m_finished{false};
};

// Test accessors: what the base did, oldest first.
namespace camstandin {
HCAM_BASE_API std::vector<std::string> BaseCalls();
HCAM_BASE_API void ClearBaseCalls();
}  // namespace camstandin

#endif
