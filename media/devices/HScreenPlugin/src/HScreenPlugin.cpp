// Display plug-in: the display client does all display work; the plug-in
// creates it at load, hands it every message and forwards the display functions.
#include "HJournal.h"
#include "HModBus.h"
#include "HScreenClient.h"

#define KRX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kTag = " [HScreenPlugin] ";

#define SCREEN_LOG(func, text) HJournal::GetInstance()->Log(__FILE__, __LINE__, (func), kTag, "", HLOG_ERROR, text)

// Installed in the context by HScreenClientModuleLoad. A missing context or client gives
// HMODBUS_ERR_FAIL; otherwise the result is 0, whatever the client made of the message.
int MessageArrival(HContext* ctx, HMessage* msg) {
  if (ctx == nullptr) {
    SCREEN_LOG("MessageArrival", "invalid context ptr");
    return HMODBUS_ERR_FAIL;
  }
  auto* client = static_cast<HScreenClient*>(ctx->privateData);
  if (client == nullptr) {
    SCREEN_LOG("MessageArrival", "invalid client ptr");
    return HMODBUS_ERR_FAIL;
  }
  client->MessageArrival(msg);  // its answer is the client's own business
  return 0;
}

}  // namespace

KRX_EXPORT int HScreenClientModuleLoad(HContext* ctx) {
  if (ctx == nullptr) {
    SCREEN_LOG("HScreenClientModuleLoad", "invalid context ptr");
    return HMODBUS_ERR_FAIL;
  }
  // The client is stored before the callback is set, so that MessageArrival finds it in
  // privateData. The context holds the only pointer to it until unload deletes it.
  ctx->privateData = new HScreenClient(ctx);
  ctx->messageArrival = MessageArrival;
  return 0;
}

KRX_EXPORT int HScreenClientModuleUnload(HContext* ctx) {
  if (ctx == nullptr) {
    SCREEN_LOG("HScreenClientModuleUnload", "invalid context ptr");
    return HMODBUS_ERR_FAIL;
  }
  // Deleting a null client does nothing, so an unload without a load passes. Both fields are
  // cleared so that no later message reaches the deleted client.
  delete static_cast<HScreenClient*>(ctx->privateData);
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  return 0;
}

// KRX_FORWARD(DisplayInit) defines the exported KrxDisplayInit, which passes data and size on and
// returns the result of DisplayInit. C linkage keeps the exported names unmangled.
#define KRX_FORWARD(stem) \
  KRX_EXPORT int Krx##stem(void* data, int size) { return stem(data, size); }

KRX_FORWARD(DisplayInit)
KRX_FORWARD(DisplayUpdateScreensInfo)
KRX_FORWARD(DisplayUpdateScreensPhysicalCoordinates)
KRX_FORWARD(DisplaySetEnable)
KRX_FORWARD(DisplaySubWinInit)
KRX_FORWARD(DisplaySetSubWindowsHandle)
KRX_FORWARD(DisplayGetScreenRatio)
KRX_FORWARD(DisplayScaleRect)
KRX_FORWARD(DisplaySurfaceAcquire)
KRX_FORWARD(DisplaySurfaceRelease)
KRX_FORWARD(DisplayCursorAcquire)
KRX_FORWARD(DisplayCursorRelease)
KRX_FORWARD(DisplayHWCapture)
KRX_FORWARD(NotifyUiUpdate)
KRX_FORWARD(NotifyDisplayRestart)
