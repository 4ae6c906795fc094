/*
 * Connects the viewer's message bus to the USB client library. Loading allocates a record with the
 * client, puts it in the context's private slot and installs MessageArrival, which finds the
 * client again through that slot. Arriving messages are sorted by type into panel requests,
 * connect, disconnect and USB data. Writes take the other direction through a plain function
 * without a context, so they depend on the context that the last connect stored, and unloading
 * withdraws it.
 */
#include "HUsbRelayPlugin.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "HJournal.h"
#include "KrxPluginFrame.h"
#include "UsbClient.h"

#define USB_LOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HUsbRelayPlugin] ", "", (level), __VA_ARGS__)

namespace {

struct UsbRecord {
  UsbClient* client;
};

constexpr uint32_t kUsbDataMinBody = 12;
constexpr int32_t kUiRequestFirst = 1;
constexpr int32_t kUiRequestLast = 4;
constexpr int32_t kUiModeWithoutPanel = 2;

// The library's send function carries no context: it is the one of the last connect.
std::atomic<HContext*> g_sendContext{nullptr};

int WriteToViewer(HMessage* msg, int mode)
{
  return HWriteMsg(g_sendContext.load(), msg, mode);
}

}  // namespace

extern "C" int HUsbRelayModuleLoad(HContext* ctx)
{
  USB_LOG(HLOG_INFO, "HUsbRelayModuleLoad");
  if (ctx == nullptr) {
    USB_LOG(HLOG_ERROR, "ctx is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  // The record comes from calloc and is released with free, while the client inside comes from
  // new; unloading deletes the client first because free runs no destructor.
  UsbRecord* record = static_cast<UsbRecord*>(calloc(1, sizeof(UsbRecord)));
  if (record == nullptr) {
    USB_LOG(HLOG_ERROR, "malloc inst failed");
    return HMODBUS_ERR_PARAM;
  }
  record->client = new (std::nothrow) UsbClient();
  if (record->client == nullptr) {
    free(record);
    return HMODBUS_ERR_PARAM;
  }
  ctx->messageArrival = &MessageArrival;
  ctx->privateData = record;
  return HMODBUS_OK;
}

extern "C" int HUsbRelayModuleUnload(HContext* ctx)
{
  USB_LOG(HLOG_INFO, "HUsbRelayModuleUnload");
  if (ctx == nullptr) {
    USB_LOG(HLOG_ERROR, "ctx is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  UsbRecord* record = static_cast<UsbRecord*>(ctx->privateData);
  if (record == nullptr) {
    USB_LOG(HLOG_ERROR, "inst is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  delete record->client;
  free(record);
  ctx->privateData = nullptr;
  // The library is gone: its send function must not reach a context that may be freed next.
  HContext* expected = ctx;
  // The exchange clears the pointer only if it still equals ctx. If another context has connected
  // since, its pointer stays and its writes go on.
  g_sendContext.compare_exchange_strong(expected, nullptr);
  return HMODBUS_OK;
}

int MessageArrival(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    USB_LOG(HLOG_ERROR, "ctx or msg failed");
    return HMODBUS_ERR_FAIL;
  }
  UsbRecord* record = static_cast<UsbRecord*>(ctx->privateData);
  if (record == nullptr || record->client == nullptr) {
    USB_LOG(HLOG_ERROR, "inst failed");
    return HMODBUS_ERR_FAIL;
  }
  // Types 1 to 4 are taken out before the switch and passed on as the whole message, header
  // included, whereas USB data below is passed as the body alone.
  if (msg->type >= kUiRequestFirst && msg->type <= kUiRequestLast) {
    USB_LOG(HLOG_INFO, "====USB====  prepare to handle ui message");
    UsbClientHandleUIData(record->client, reinterpret_cast<const char*>(msg));
    return HMODBUS_OK;
  }
  switch (msg->type) {
    case HMSG_PLATFORM_CONNECT:
      USB_LOG(HLOG_INFO, "UsbClient:HMSG_PLATFORM_CONNECT++++++++++");
      // Stored before the write function is registered and the connect call is made, so a write
      // from inside either one already finds this context.
      g_sendContext.store(ctx);
      UsbClientRegistWrite(record->client, &WriteToViewer);
      UsbClientOnConnect(record->client);
      if (ctx->uiMode == kUiModeWithoutPanel) {
        UsbClientWithoutUI(record->client);
      }
      return HMODBUS_OK;
    case HMSG_PLATFORM_DISCONNECT:
      USB_LOG(HLOG_INFO, "UsbClient:HMSG_PLATFORM_DISCONNECT---------");
      UsbClientDisConnect(record->client);
      return HMODBUS_OK;
    case HMSG_USB_COMMON:
      // A body of 11 bytes is refused and one of 12 passes. The check sits here because
      // UsbClientHandleData is given no length.
      if (msg->length < kUsbDataMinBody) {
        USB_LOG(HLOG_ERROR, "Error msg length:%d.", static_cast<int>(msg->length));
        return HMODBUS_ERR_FAIL;
      }
      UsbClientHandleData(record->client, reinterpret_cast<char*>(msg->data));
      return HMODBUS_OK;
    default:
      USB_LOG(HLOG_INFO, "UsbClient:Recv:type=0x%0X,length=%d+++", static_cast<unsigned>(msg->type),
              static_cast<int>(msg->length));
      return HMODBUS_OK;
  }
}
