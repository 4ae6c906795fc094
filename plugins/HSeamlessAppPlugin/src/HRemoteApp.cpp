/*
 * Handles the messages that reach the remote-application plug-in and sends what follows from them
 * to other modules. MessageArrival picks a handler by message type. A connect sends a probe to the
 * desktop and marks the record in ctx->privateData as connected, and a disconnect clears that
 * mark. Remote-application data only triggers an empty message to the session window, while the
 * remaining handlers readdress the received message in place and pass it on. The channel-ready
 * callback is stored here but not called by these handlers.
 */
#include "HRemoteApp.h"

#include <cstring>
#include <memory>

#include "PluginLog.h"
#include "zorvic.h"

namespace {

constexpr size_t kMessageBuffer = 4096;
constexpr const char kProbeText[] = "HSeamlessApp";

RemoteAppRecord* Record(HContext* ctx)
{
  return static_cast<RemoteAppRecord*>(ctx->privateData);
}

// A received message passed on with only its module fields rewritten.
int Relay(HContext* ctx, HMessage* msg, uint32_t dstModule)
{
  // The caller's own message is changed and keeps the new addresses after the call; type, length
  // and body go out as received.
  msg->srcModule = HMODULE_SEAMLESS_APP_CLIENT;
  msg->dstModule = dstModule;
  return HWriteMsg(ctx, msg, HMSG_MODE_NORMAL);
}

// Bounded length of a text field that need not be NUL-terminated.
size_t FieldLength(const uint8_t* field, size_t max)
{
  // Gives 3 for "abc" followed by a NUL, and max when the field is full and holds no NUL, so
  // nothing beyond the field is read.
  const void* nul = std::memchr(field, 0, max);
  return nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : max;
}

}  // namespace

int HRemoteApp::IsServerSupportHRemoteApp(HContext* ctx)
{
  RA_LOGI("HRemoteApp IsServerSupportHRemoteApp begin");
  if (ctx == nullptr) {
    RA_LOGE("ctx == nullptr.");
    return HMODBUS_ERR_FAIL;
  }
  // Aligned so that the bytes can be used as an HMessage, and zeroed so that header fields not set
  // below go out as 0.
  alignas(8) uint8_t buffer[kMessageBuffer] = {};
  HMessage* msg = reinterpret_cast<HMessage*>(buffer);
  msg->srcModule = HMODULE_SEAMLESS_APP_CLIENT;
  msg->dstModule = HMODULE_SEAMLESS_APP;
  msg->type = HMSG_REMOTE_APP_COMMON;
  // sizeof counts the terminating NUL, so the body is 13 bytes for the 12 characters.
  msg->length = sizeof(kProbeText);
  if (memcpy_s(msg->data, kMessageBuffer - HMESSAGE_HEADER_SIZE, kProbeText, sizeof(kProbeText)) != 0) {
    return HMODBUS_ERR_FAIL;
  }
  const int rc = HWriteMsg(ctx, msg, HMSG_MODE_NORMAL);
  RA_LOGI("HWriteMsg ret=%d", rc);
  // Success means that the probe was handed over, not that the desktop has answered it.
  if (rc != 0) {
    RA_LOGE("write channel error, rc=%d", rc);
    return HMODBUS_ERR_FAIL;
  }
  RA_LOGI("HRemoteApp IsServerSupportHRemoteApp end");
  return HMODBUS_OK;
}

int HRemoteApp::SetChannelReadyCallback(ChannelReadyCallback callback)
{
  // Null is refused, so a stored callback can be replaced but not removed through this method.
  if (callback == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  m_callback.store(callback);
  return HMODBUS_OK;
}

int MessageArrival(HContext* ctx, HMessage* msg)
{
  // Only msg is checked here, since its type is read next; each handler checks ctx itself. Types
  // without a handler count as success.
  if (msg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  switch (msg->type) {
    case HMSG_PLATFORM_CONNECT:
      return OnConnect(ctx, msg);
    case HMSG_PLATFORM_DISCONNECT:
      return OnDisconnect(ctx, msg);
    case HMSG_REMOTE_APP_COMMON:
      return OnHandleData(ctx, msg);
    case HMSG_SESSION_WINDOW_0x3084:
      return TransmitUiMsg(ctx, msg);
    case HMSG_REMOTE_APP_0x2A06:
      return TransmitServerMsg(ctx, msg);
    case HMSG_PLATFORM_SHARED_SLAVE_EXIT:
      return OnProcessAbnormalExit(ctx, msg);
    default:
      return HMODBUS_OK;
  }
}

int OnConnect(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    RA_LOGE("HRemoteApp OnConnect error:[ctx == nullptr || msg == nullptr]");
    return HMODBUS_ERR_PARAM;
  }
  RA_LOGI("** HRemoteApp : CHANNEL_CONNECT");
  RemoteAppRecord* record = Record(ctx);
  if (record == nullptr || record->feature == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // The probe goes first and the state is set only once it was taken, so a failed connect leaves
  // the state unchanged.
  if (record->feature->IsServerSupportHRemoteApp(ctx) != 0) {
    return HMODBUS_ERR_FAIL;
  }
  record->state = 1;
  return HMODBUS_OK;
}

int OnDisconnect(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  RA_LOGI("** HRemoteApp : CHANNEL_DISCONNECT");
  RemoteAppRecord* record = Record(ctx);
  // A missing record is no error here: there is simply no state to clear.
  if (record != nullptr) {
    record->state = 0;
  }
  return HMODBUS_OK;
}

int OnHandleData(HContext* ctx, HMessage* msg)
{
  RA_LOGI("HSeamlessApp OnHandleData begin");
  if (ctx == nullptr || msg == nullptr) {
    RA_LOGE("HSeamlessApp OnHandleData ctx||msg == nullptr");
    return HMODBUS_ERR_PARAM;
  }
  // The body is never read or forwarded; only its length is checked, from 1 up to and including
  // HMESSAGE_MAX_BODY. What goes out is a new message without a body.
  if (msg->length == 0) {
    RA_LOGE("HSeamlessApp OnHandleData no msg body");
    return HMODBUS_ERR_FAIL;
  }
  if (msg->length > HMESSAGE_MAX_BODY) {
    RA_LOGE("HSeamlessApp OnHandleData msg body length(%d) error", static_cast<int>(msg->length));
    return HMODBUS_ERR_FAIL;
  }
  // The record is not used below; the test refuses data for a context with no plug-in loaded
  // behind it.
  if (ctx->privateData == nullptr) {
    RA_LOGE("HSeamlessApp OnHandleData inst == nullptr ");
    return HMODBUS_ERR_FAIL;
  }
  alignas(8) uint8_t buffer[kMessageBuffer] = {};
  HMessage* tray = reinterpret_cast<HMessage*>(buffer);
  tray->srcModule = HMODULE_SEAMLESS_APP_CLIENT;
  tray->dstModule = HMODULE_SESSION_WINDOW;
  tray->type = HMSG_SESSION_WINDOW_0x3001;
  tray->length = 0;
  if (HWriteMsg(ctx, tray, HMSG_MODE_NORMAL) != 0) {
    RA_LOGE("write msg failed");
    return HMODBUS_ERR_FAIL;
  }
  RA_LOGI("HSeamlessApp OnHandleData end");
  return HMODBUS_OK;
}

int TransmitUiMsg(HContext* ctx, HMessage* msg)
{
  RA_LOGI("TransmitUiMsg begin");
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // Must come before the field lengths are taken: it guarantees the 256-byte address field and
  // keeps the unsigned subtraction below from wrapping. The smallest body, 321 bytes, leaves 65
  // for the id.
  if (msg->length < kShowRemoteAppMinBody) {
    RA_LOGE("the length of msg is too small");
    return HMODBUS_ERR_FAIL;
  }
  // The portal address and the Nimbrel id identify the user: only their lengths go to the log.
  const size_t urlLength = FieldLength(msg->data, kPortalAddressField);
  // The id is measured to the end of the body, so a body of 400 bytes allows up to 144.
  const size_t idLength = FieldLength(msg->data + kPortalAddressField, msg->length - kPortalAddressField);
  RA_LOGI("receive show remoteapp request,msg type:%d, pxUrl length:%zu, nimbrelId length:%zu", msg->type,
          urlLength, idLength);
  if (Relay(ctx, msg, HMODULE_SEAMLESS_APP) != 0) {
    RA_LOGE("write msg failed");
    return HMODBUS_ERR_FAIL;
  }
  RA_LOGI("HSeamlessApp TransmitUiMsg end");
  return HMODBUS_OK;
}

int TransmitServerMsg(HContext* ctx, HMessage* msg)
{
  RA_LOGI("TransmitServerMsg begin");
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // At least one byte is needed because data[0] is logged below.
  if (msg->length == 0) {
    RA_LOGE("the length of msg is too small");
    return HMODBUS_ERR_FAIL;
  }
  RA_LOGI("receive HMSG_REMOTEAPP_SHAREAPP_INSTALLINFO, isInstall:%d", msg->data[0]);
  const int topMenu = Relay(ctx, msg, HMODULE_TOP_MENU);
  RA_LOGI("HSeamlessApp TopMenu end, rc: %d", topMenu);
  // The second relay is made even when the first failed, and it can reuse the message because
  // Relay only overwrites the addresses. The two codes are added: 0 and -10000 give -10000. The
  // last log line shows this sum, not the second code alone.
  const int sum = topMenu + Relay(ctx, msg, HMODULE_SHARED_UI);
  RA_LOGI("HSeamlessApp SmartBall end, rc: %d", sum);
  return sum;
}

int OnProcessAbnormalExit(HContext* ctx, HMessage* msg)
{
  RA_LOGI("OnProcessAbnormalExit begin");
  if (ctx == nullptr || msg == nullptr) {
    RA_LOGE("ctx || msg is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  // The body is passed on unread, but an empty message is not worth relaying and counts as a
  // failure.
  if (msg->length == 0) {
    RA_LOGE("OnProcessAbnormalExit no msg body");
    return HMODBUS_ERR_FAIL;
  }
  if (Relay(ctx, msg, HMODULE_SHARED_UI) != 0) {
    RA_LOGE("write msg failed");
    return HMODBUS_ERR_FAIL;
  }
  RA_LOGI("OnProcessAbnormalExit end");
  return HMODBUS_OK;
}
