/*
 * Sends login records to the desktop's single-sign-on module. A record comes either from a
 * received message, through signon::MessageArrival, or from a direct call of the exported
 * HSsoLoginVm. Both ways build a fresh message with BuildLogin and hand it to Send, which also
 * frees it. The plug-in keeps no state of its own between calls.
 */
#include "HSignOnPlugin.h"

#include <cstdlib>
#include <cstring>

#include "HJournal.h"
#include "KrxCrate.h"
#include "zorvic.h"

#define SSO_LOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HSignOnPlugin] ", "", (level), __VA_ARGS__)

namespace {

constexpr size_t kLoginMessage = HMESSAGE_HEADER_SIZE + sizeof(HSsoInfo);

// The login message for record (zeroed buffer, both texts terminated), or null.
HMessage* BuildLogin(const void* record)
{
  HMessage* msg = static_cast<HMessage*>(calloc(1, kLoginMessage));
  if (msg == nullptr) {
    return nullptr;
  }
  msg->srcModule = HMODULE_SIGNON_CLIENT;
  msg->dstModule = HMODULE_SIGNON;
  msg->type = HMSG_SSO_LOGINVM;
  msg->length = sizeof(HSsoInfo);
  // Reads 96 bytes from record whatever it points to, so callers must guarantee that many. On
  // success the new message belongs to the caller, which passes it to Send.
  if (memcpy_s(msg->data, sizeof(HSsoInfo), record, sizeof(HSsoInfo)) != 0) {
    free(msg);
    return nullptr;
  }
  HSsoInfo* info = reinterpret_cast<HSsoInfo*>(msg->data);
  // A text that fills its field loses its last character: 64 bytes of vmSid become 63 and a NUL.
  info->vmSid[sizeof(info->vmSid) - 1] = '\0';
  info->second[sizeof(info->second) - 1] = '\0';
  return msg;
}

// Both paths report a refused send as a failure.
int Send(HContext* ctx, HMessage* msg)
{
  const int rc = HWriteMsg(ctx, msg, HMSG_MODE_NORMAL);
  // Send owns msg and frees it whether or not it was taken, so callers must not touch it
  // afterwards.
  free(msg);
  if (rc != 0) {
    SSO_LOG(HLOG_ERROR, "HWrite failed");
    return HMODBUS_ERR_FAIL;
  }
  return HMODBUS_OK;
}

}  // namespace

extern "C" int HSignOnModuleLoad(HContext* ctx)
{
  if (ctx == nullptr) {
    SSO_LOG(HLOG_ERROR, "ctx is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  SSO_LOG(HLOG_INFO, "HSignOn load.");
  ctx->messageArrival = &signon::MessageArrival;
  // No record is kept, which is why unloading has nothing to free.
  ctx->privateData = nullptr;
  return HMODBUS_OK;
}

extern "C" int HSignOnModuleUnload(HContext* ctx)
{
  if (ctx == nullptr) {
    SSO_LOG(HLOG_ERROR, "ctx is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  SSO_LOG(HLOG_INFO, "HSignOn unload.");
  return HMODBUS_OK;
}

namespace signon {

int MessageArrival(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    SSO_LOG(HLOG_ERROR, "ctx is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  switch (msg->type) {
    case HMSG_SSO_LOGINVM: {
      // Inside this namespace the name finds the handler below, not the exported function. Its
      // result is only logged: the arrival returns HMODBUS_OK even when the login could not be
      // sent, and also for unknown types.
      const int rc = HSsoLoginVm(ctx, msg);
      SSO_LOG(HLOG_INFO, "HSignOn receive message HMSG_SSO_LOGINVM rc = %d", rc);
      break;
    }
    case HMSG_PLATFORM_CONNECT:
      SSO_LOG(HLOG_INFO, "HSignOn receive message HMSG_PLATFORM_CONNECT.");
      break;
    case HMSG_PLATFORM_DISCONNECT:
      SSO_LOG(HLOG_INFO, "HSignOn receive message HMSG_PLATFORM_DISCONNECT.");
      break;
    default:
      SSO_LOG(HLOG_ERROR, "Unsupport message type, type = %d.", msg->type);
      break;
  }
  return HMODBUS_OK;
}

int HSsoLoginVm(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    SSO_LOG(HLOG_ERROR, "param is null");
    return HMODBUS_ERR_FAIL;
  }
  // Protects the fixed 96-byte copy in BuildLogin. A longer body is accepted, but only its first
  // 96 bytes are sent on.
  if (msg->length < sizeof(HSsoInfo)) {
    SSO_LOG(HLOG_ERROR, "The length of msg is less than the length of HSsoInfo");
    return HMODBUS_ERR_FAIL;
  }
  HMessage* login = BuildLogin(msg->data);
  if (login == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  return Send(ctx, login);
}

}  // namespace signon

extern "C" int HSsoLoginVm(void* handle, HSsoInfo info)
{
  // The precision keeps the log from reading past a vmSid without a NUL, since BuildLogin
  // terminates only its own copy.
  SSO_LOG(HLOG_INFO, "Enter HSsoLoginVm, vmSid is %.63s.", info.vmSid);
  if (handle == nullptr) {
    SSO_LOG(HLOG_ERROR, "crateHdl is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  HContext* ctx = KrxCrateGetContext(handle, HMODULE_SIGNON_CLIENT);
  if (ctx == nullptr) {
    SSO_LOG(HLOG_ERROR, "ctx is nullptr");
    return HMODBUS_ERR_PARAM;
  }
  // Checked before building, so a missing send callback gives HMODBUS_ERR_PARAM and stays distinct
  // from a refused send, which gives HMODBUS_ERR_FAIL.
  if (ctx->sendMsg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  HMessage* login = BuildLogin(&info);
  if (login == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  return Send(ctx, login);
}
