#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HController/HSessionBarPlugin"

#include <QCoreApplication>
#include <QThread>

#include <mutex>
#include <new>
#include <vector>

#include "HSharedLog.h"
#include "HSharedUIController.h"

#define HSESSIONBAR_API extern "C" __attribute__((visibility("default")))

namespace {

int MessageArrival(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr) {
    HSLOG(HLOG_ERROR, "Invalid context ptr");
    return HMODBUS_ERR_FAIL;
  }
  auto* controller = static_cast<HSharedUIController*>(ctx->privateData);
  if (controller == nullptr) {
    HSLOG(HLOG_ERROR, "Invalid sharedUIController ptr");
    return HMODBUS_ERR_FAIL;
  }
  controller->MessageArrival(msg);
  return HMODBUS_OK;
}

// Controllers of earlier loads. They outlive their unload (their windows and
// workers may still run), so a later load takes one back instead of leaving one
// more set of windows behind each time.
std::mutex g_keptMutex;
std::vector<HSharedUIController*> g_kept;

HSharedUIController* TakeKept()
{
  std::lock_guard<std::mutex> lock(g_keptMutex);
  if (g_kept.empty()) return nullptr;
  HSharedUIController* c = g_kept.back();
  g_kept.pop_back();
  return c;
}

// Widgets are touched on their own thread only.
template <typename F>
void OnFlowThread(HProcessOS* flow, F f)
{
  if (QThread::currentThread() == flow->thread())
    f();
  else
    QMetaObject::invokeMethod(flow, f, Qt::QueuedConnection);
}

}  // namespace

HSESSIONBAR_API int HSessionBarModuleLoad(HContext* ctx)
{
  HSLOG(HLOG_INFO, "HSessionBarModuleLoad called.");
  if (ctx == nullptr) {
    HSLOG(HLOG_ERROR, "Invalid context ptr");
    return HMODBUS_ERR_FAIL;
  }
  if (HSharedUIController* kept = TakeKept()) {
    kept->SetContext(ctx);
    HProcessOS* flow = kept->ProcessOS();
    // A new session: its messages, which come only after this returns, find
    // nothing of the earlier one. The windows go on their own thread, ahead of
    // anything those messages queue there.
    flow->ResetSessionState();
    OnFlowThread(flow, [flow] { flow->Resume(); });
    ctx->privateData = kept;
    ctx->messageArrival = &MessageArrival;
    HSLOG(HLOG_INFO, "HSessionBarModuleLoad success (the controller of an earlier load).");
    return HMODBUS_OK;
  }
  HSharedUIController* controller = nullptr;
  try {
    // A throwing constructor releases the memory before the exception leaves.
    controller = new (std::nothrow) HSharedUIController(ctx);
  } catch (...) {
    controller = nullptr;
  }
  if (controller == nullptr) {
    HSLOG(HLOG_ERROR, "Create sharedUIController failed!!!");
    return HMODBUS_ERR_FAIL;
  }
  ctx->privateData = controller;
  ctx->messageArrival = &MessageArrival;
  HSLOG(HLOG_INFO, "HSessionBarModuleLoad success.");
  return HMODBUS_OK;
}

HSESSIONBAR_API int HSessionBarModuleUnload(HContext* ctx)
{
  HSLOG(HLOG_INFO, "HSessionBarModuleUnload called.");
  if (ctx == nullptr) {
    HSLOG(HLOG_ERROR, "Invalid context ptr");
    return HMODBUS_ERR_FAIL;
  }
  if (auto* controller = static_cast<HSharedUIController*>(ctx->privateData)) {
    HProcessOS* flow = controller->ProcessOS();
    // What the session's last messages queued for its windows runs now, in that
    // session, and is put away with the rest; left queued, it would run in the
    // next session. Off the windows' thread the park queues behind it anyway.
    if (QThread::currentThread() == flow->thread()) QCoreApplication::sendPostedEvents(flow, QEvent::MetaCall);
    controller->SetContext(nullptr);
    OnFlowThread(flow, [flow] { flow->Park(); });
    std::lock_guard<std::mutex> lock(g_keptMutex);
    g_kept.push_back(controller);
  }
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  HSLOG(HLOG_INFO, "HSessionBarModuleUnload success.");
  return HMODBUS_OK;
}
