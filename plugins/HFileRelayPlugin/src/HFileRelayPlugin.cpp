/*
 * Connects the message bus to the file-sharing feature object. Loading creates a record with the
 * feature and stores it in the context together with MessageArrival, which then sends each message
 * to a handler by type. A connect builds and starts the device side, data is passed on to it, and
 * a disconnect stops and releases it. The feature object itself lives until unload, so connects
 * and disconnects can alternate.
 */
#include "HFileRelayPlugin.h"

#include <new>

#include "HFileShareMain.h"
#include "KrxPluginFrame.h"
#include "PluginLog.h"

namespace {

using Record = KrxPluginRecord<HFileShareMain>;

// Null both before a successful load and after an unload, since unloading clears the context's
// private data.
HFileShareMain* Feature(HContext* ctx)
{
  Record* record = static_cast<Record*>(ctx->privateData);
  return record != nullptr ? record->feature : nullptr;
}

// Null arguments of a handler: logged and answered with -9999.
bool Refused(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr) {
    PLUGIN_LOGE("ctx null");
    return true;
  }
  if (msg == nullptr) {
    PLUGIN_LOGE("msg null");
    return true;
  }
  return false;
}

}  // namespace

extern "C" int HFileRelayModuleLoad(HContext* ctx)
{
  if (ctx == nullptr) {
    PLUGIN_LOGE("ctx is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  // The nothrow form turns a failed allocation into an error code instead of an exception leaving
  // a C entry point.
  Record* record = new (std::nothrow) Record{1, nullptr};
  if (record == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  record->feature = new (std::nothrow) HFileShareMain();
  if (record->feature == nullptr) {
    delete record;
    return HMODBUS_ERR_FAIL;
  }
  // The context is written only after both allocations have succeeded, so a failed load leaves it
  // unchanged.
  ctx->messageArrival = &MessageArrival;
  ctx->privateData = record;
  return HMODBUS_OK;
}

extern "C" int HFileRelayModuleUnload(HContext* ctx)
{
  if (ctx == nullptr || ctx->privateData == nullptr) {
    PLUGIN_LOGE("ctx or private data is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  Record* record = static_cast<Record*>(ctx->privateData);
  record->state = 0;
  if (record->feature != nullptr) {
    // Unloaded while connected: the device side stops before its owner goes.
    record->feature->Stop();
    record->feature->Release();
    delete record->feature;
  }
  delete record;
  // Clearing both fields keeps a second unload from reaching the freed record: it ends at the
  // check above with an error.
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  return HMODBUS_OK;
}

// Returns 0 whatever the handler answered; unknown types are ignored.
int MessageArrival(HContext* ctx, HMessage* msg)
{
  if (msg == nullptr) {
    PLUGIN_LOGE("msg null");
    return 0;
  }
  PLUGIN_LOGD("msg->type=%d", msg->type);
  switch (msg->type) {
    case HMSG_PLATFORM_CONNECT:
      PLUGIN_LOGI("HFileRelay:HMSG_PLATFORM_CONNECT++++++++++");
      OnConnect(ctx, msg);
      break;
    case HMSG_PLATFORM_DISCONNECT:
      PLUGIN_LOGI("HFileRelay:HMSG_PLATFORM_DISCONNECT---------");
      OnDisconnect(ctx, msg);
      break;
    case HMSG_FILESHARE_COMMON:
      PLUGIN_LOGD("HFileRelay:HMSG_FILESHARE_COMMON---------");
      OnHandleData(ctx, msg);
      break;
    default:
      break;
  }
  return 0;
}

int OnConnect(HContext* ctx, HMessage* msg)
{
  if (Refused(ctx, msg)) {
    return HMODBUS_ERR_PARAM;
  }
  HFileShareMain* feature = Feature(ctx);
  if (feature == nullptr) {
    PLUGIN_LOGE("file share object is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  // Init first tears down a device side left from an earlier connect, so two connects in a row
  // leave one running.
  feature->Init(ctx);
  feature->Start();
  return HMODBUS_OK;
}

int OnDisconnect(HContext* ctx, HMessage* msg)
{
  if (Refused(ctx, msg)) {
    return HMODBUS_ERR_PARAM;
  }
  HFileShareMain* feature = Feature(ctx);
  if (feature == nullptr) {
    PLUGIN_LOGE("file share object is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  // Stop comes before Release, which deletes the manager. Data arriving after that is dropped
  // until the next connect.
  feature->Stop();
  feature->Release();
  return HMODBUS_OK;
}

int OnHandleData(HContext* ctx, HMessage* msg)
{
  if (Refused(ctx, msg)) {
    return HMODBUS_ERR_PARAM;
  }
  constexpr uint32_t kUnitHeader = 6;
  // A message must hold at least a complete unit header: 5 bytes are refused, while 6 bytes, a
  // header with an empty body, pass.
  if (msg->length < kUnitHeader) {
    PLUGIN_LOGE("msg(%d) is not match FdMsg(%d)", static_cast<int>(msg->length), static_cast<int>(kUnitHeader));
    return HMODBUS_ERR_PARAM;
  }
  HFileShareMain* feature = Feature(ctx);
  // Data without a device side is logged and still answered as OK, so it is not an error for the
  // bus.
  if (feature == nullptr || !feature->HandleMsg(msg->data, msg->length)) {
    PLUGIN_LOGE("HFileRelay: data dropped, no device side");
    return HMODBUS_OK;
  }
  return HMODBUS_OK;
}
