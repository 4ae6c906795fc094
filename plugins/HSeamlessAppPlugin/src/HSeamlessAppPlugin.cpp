/*
 * Sets up and tears down the remote-application plug-in and offers two calls to the user
 * interface. Loading allocates a record with its feature object and hangs both on the context,
 * where MessageArrival and the exports find them; unloading frees them. The exports receive a
 * handle instead of a context and look the context up through KrxCrateGetContext.
 */
#include "HSeamlessAppPlugin.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "HRemoteApp.h"
#include "KrxCrate.h"
#include "PluginLog.h"
#include "zorvic.h"

namespace {
constexpr uint32_t kShowCenterBody = 321;
constexpr size_t kShowCenterText = 256;
}  // namespace

extern "C" int HSeamlessAppModuleLoad(HContext* ctx)
{
  if (ctx == nullptr) {
    RA_LOGE("ctx is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  // The nothrow form reports lack of memory as null, so no exception leaves this C entry. ctx is
  // written only after both allocations succeeded, so a failed load leaves it untouched.
  RemoteAppRecord* record = new (std::nothrow) RemoteAppRecord{1, nullptr};
  if (record == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  record->feature = new (std::nothrow) HRemoteApp();
  if (record->feature == nullptr) {
    delete record;
    return HMODBUS_ERR_FAIL;
  }
  ctx->messageArrival = &MessageArrival;
  ctx->privateData = record;
  return HMODBUS_OK;
}

extern "C" int HSeamlessAppModuleUnload(HContext* ctx)
{
  if (ctx == nullptr || ctx->privateData == nullptr) {
    RA_LOGE("ctx or private data is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  RemoteAppRecord* record = static_cast<RemoteAppRecord*>(ctx->privateData);
  record->state = 0;
  delete record->feature;
  delete record;
  // Cleared so that a second unload is refused above instead of freeing twice, and
  // OnChannelConnected finds no record.
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  return HMODBUS_OK;
}

extern "C" int OnChannelConnected(void* handle, void (*callback)())
{
  RA_LOGI("register channel connected callback: 0x%lx",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(callback)));
  if (handle == nullptr || callback == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  HContext* ctx = KrxCrateGetContext(handle, HMODULE_SEAMLESS_APP_CLIENT);
  if (ctx == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // The record is missing before loading and after unloading; the callback is then not stored.
  RemoteAppRecord* record = static_cast<RemoteAppRecord*>(ctx->privateData);
  if (record == nullptr || record->feature == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // Kept for the user interface; nothing here calls it yet.
  return record->feature->SetChannelReadyCallback(callback);
}

extern "C" int ShowRemoteAppCenter(void* handle, const std::string& text)
{
  if (handle == nullptr || text.empty()) {
    return HMODBUS_ERR_FAIL;
  }
  const size_t size = HMESSAGE_HEADER_SIZE + kShowCenterBody;
  HMessage* msg = static_cast<HMessage*>(malloc(size));
  if (msg == nullptr) {
    RA_LOGE("memory allocation failed.");
    return -1;
  }
  int rc = -1;
  // Every failure after the allocation leaves by break, so the single free below is reached on all
  // paths.
  do {
    // The whole body is sent, so the bytes behind the text must be cleared after malloc.
    if (memset_s(msg, size, 0, size) != 0) {
      break;
    }
    msg->srcModule = HMODULE_SEAMLESS_APP_CLIENT;
    msg->dstModule = HMODULE_SEAMLESS_APP;
    msg->type = HMSG_REMOTEAPP_SHOW_CENTER;
    msg->length = kShowCenterBody;
    // The field holds 256 bytes with its NUL: 255 characters fit, while 256 make the copy fail and
    // the call return -1. The remaining 65 bytes of the body stay zero.
    if (strncpy_s(reinterpret_cast<char*>(msg->data), kShowCenterText, text.c_str(), text.size()) != 0) {
      RA_LOGE("strncpy_s failed.");
      break;
    }
    HContext* ctx = KrxCrateGetContext(handle, HMODULE_SEAMLESS_APP_CLIENT);
    if (ctx == nullptr) {
      rc = HMODBUS_ERR_FAIL;
      break;
    }
    const int sent = HWriteMsg(ctx, msg, HMSG_MODE_NORMAL);
    RA_LOGI("HWriteMsg ret=%d", sent);
    if (sent != 0) {
      RA_LOGE("write channel error, rc=%d", sent);
      break;
    }
    rc = HMODBUS_OK;
  } while (false);
  free(msg);
  return rc;
}
