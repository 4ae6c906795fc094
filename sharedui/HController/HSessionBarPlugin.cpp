#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HController/HSessionBarPlugin"

#include <new>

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

}  // namespace

HSESSIONBAR_API int HSessionBarModuleLoad(HContext* ctx)
{
  HSLOG(HLOG_INFO, "HSessionBarModuleLoad called.");
  if (ctx == nullptr) {
    HSLOG(HLOG_ERROR, "Invalid context ptr");
    return HMODBUS_ERR_FAIL;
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
    controller->SetContext(nullptr);
  }
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  HSLOG(HLOG_INFO, "HSessionBarModuleUnload success.");
  return HMODBUS_OK;
}
