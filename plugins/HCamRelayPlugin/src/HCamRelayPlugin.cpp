/*
 * Ties the module bus to one camera feature object per context. Loading wraps the feature in a
 * record kept in the context's privateData, where message arrival, the listener export and
 * unloading find it again. Connect and disconnect messages start and end the session; other
 * messages go to the feature's ReceivePlatformMsg.
 */
#include "HCamRelayPlugin.h"

#include <new>

#include "CamLog.h"
#include "KrxCrate.h"
#include "KrxPluginFrame.h"

namespace {
using Record = KrxPluginRecord<HCamRelay>;
}  // namespace

extern "C" int HCamRelayModuleLoad(HContext* ctx)
{
  if (ctx == nullptr) {
    CAM_LOGE("ctx is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  Record* record = new (std::nothrow) Record{1, nullptr};
  if (record == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // The feature arrives with its dispatch thread object made but not started; the connect message
  // starts it.
  record->feature = CreateHCamPluginBase(ctx);
  if (record->feature == nullptr) {
    delete record;
    return HMODBUS_ERR_FAIL;
  }
  // The context is filled in only once the feature exists, so a failed load leaves it unchanged.
  ctx->messageArrival = &MessageArrival;
  ctx->privateData = record;
  return HMODBUS_OK;
}

extern "C" int HCamRelayModuleUnload(HContext* ctx)
{
  if (ctx == nullptr || ctx->privateData == nullptr) {
    CAM_LOGE("ctx or private data is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  Record* record = static_cast<Record*>(ctx->privateData);
  record->state = 0;
  if (record->feature != nullptr) {
    record->feature->ResetModuleCtx();
    // If the session is still connected, the destructor disconnects it first, so the dispatch
    // thread ends before its owner is gone.
    delete record->feature;
  }
  delete record;
  ctx->privateData = nullptr;
  return HMODBUS_OK;
}

int MessageArrival(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  CAM_LOGI("msg->type=%d", msg->type);
  Record* record = static_cast<Record*>(ctx->privateData);
  if (record == nullptr || record->feature == nullptr) {
    CAM_LOGE("Camera plugin have not init");
    return HMODBUS_ERR_FAIL;
  }
  switch (msg->type) {
    case HMSG_PLATFORM_DISCONNECT:
      // Blocks until a started dispatch thread has finished, because StopDispatch keeps waking it
      // until then.
      record->feature->SessionDisconnect();
      return HMODBUS_OK;
    case HMSG_PLATFORM_CONNECT:
      record->feature->SessionConnect();
      return HMODBUS_OK;
    default:
      if (!record->feature->ReceivePlatformMsg(msg)) {
        CAM_LOGE("camera client plugin receive data failed");
        return HMODBUS_ERR_FAIL;
      }
      return HMODBUS_OK;
  }
}

extern "C" int KrxCameraSetListener(void* handle, HListener listener)
{
  HContext* ctx = KrxCrateGetContext(handle, HMODULE_CAMERA_CLIENT);
  if (ctx == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  Record* record = static_cast<Record*>(ctx->privateData);
  if (record == nullptr || record->feature == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  record->feature->SetListener(listener);
  return HMODBUS_OK;
}
