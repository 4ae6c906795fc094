/*
 * Carries disk units between the module bus and the disk client object held in the context's
 * record. A connect message gives that object two send functions bound to the context and starts
 * it; a disconnect stops and releases it. Inbound disk messages have their lengths checked before
 * the unit reaches HandleMsg. Outbound units come back through SendFdMsgData, which wraps each in
 * a bus message, while metric data goes through SendFdDiskMsgData.
 */
#include "HDriveRelayPlugin.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "DriveLog.h"
#include "KrxPluginFrame.h"
#include "zorvic.h"

namespace {

using Record = KrxPluginRecord<HFdClientApp>;

// Null stands both for a context without a record, as after unload, and for a record without a
// feature, so callers need a single check.
HFdClientApp* App(HContext* ctx)
{
  Record* record = static_cast<Record*>(ctx->privateData);
  return record != nullptr ? record->feature : nullptr;
}

}  // namespace

extern "C" int HDriveRelayModuleLoad(HContext* ctx)
{
  if (ctx == nullptr) {
    DRIVE_LOGE("ctx is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  Record* record = new (std::nothrow) Record{1, nullptr};
  if (record == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  record->feature = new (std::nothrow) HFdClientApp();
  if (record->feature == nullptr) {
    delete record;
    return HMODBUS_ERR_FAIL;
  }
  ctx->messageArrival = &MessageArrival;
  ctx->privateData = record;
  return HMODBUS_OK;
}

extern "C" int HDriveRelayModuleUnload(HContext* ctx)
{
  if (ctx == nullptr || ctx->privateData == nullptr) {
    DRIVE_LOGE("ctx or private data is nullptr");
    return HMODBUS_ERR_FAIL;
  }
  Record* record = static_cast<Record*>(ctx->privateData);
  record->state = 0;
  // The destructor stops and releases the library if it is still started, which covers an unload
  // with no disconnect before it.
  delete record->feature;
  delete record;
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  return HMODBUS_OK;
}

int MessageArrival(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  switch (msg->type) {
    case HMSG_PLATFORM_CONNECT:
      return OnConnect(ctx, msg);
    case HMSG_PLATFORM_DISCONNECT:
      return OnDisconnect(ctx, msg);
    case HMSG_DISK_COMMON:
      return OnHandleData(ctx, msg);
    // Message types this plug-in does not handle are ignored and count as success.
    default:
      return HMODBUS_OK;
  }
}

int OnConnect(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  HFdClientApp* app = App(ctx);
  if (app == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  const HContext* bound = ctx;
  // Both functions hold the context pointer, not a copy, so the context must outlive their use.
  app->Init([bound](const FdMsg* unit) { return SendFdMsgData(bound, unit); },
            [bound](int unused, const char* data, unsigned length) {
              return SendFdDiskMsgData(bound, unused, data, length);
            });
  app->Start();
  static_cast<Record*>(ctx->privateData)->state = 1;
  return HMODBUS_OK;
}

int OnDisconnect(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || msg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  HFdClientApp* app = App(ctx);
  if (app == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  // Stop comes first; Release then clears the unit send function, after which ChannelWrite returns
  // 0.
  app->Stop();
  app->Release();
  static_cast<Record*>(ctx->privateData)->state = 0;
  return HMODBUS_OK;
}

int OnHandleData(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr) {
    DRIVE_LOGE("ctx is null");
    return HMODBUS_ERR_PARAM;
  }
  if (msg == nullptr) {
    DRIVE_LOGE("msg is null");
    return HMODBUS_ERR_PARAM;
  }
  // A header alone is refused: at least one body byte must follow. This check also has to precede
  // the read of the unit's own length field.
  if (msg->length <= kFdMsgHeader) {
    DRIVE_LOGE("msg(%d) is not match FdMsg(%d)", static_cast<int>(msg->length), static_cast<int>(kFdMsgHeader + 1));
    return HMODBUS_ERR_PARAM;
  }
  const FdMsg* unit = reinterpret_cast<const FdMsg*>(msg->data);
  // The sum is made in 64 bits so that a huge unit length cannot wrap round and pass the check
  // below. Bytes beyond the needed length are tolerated.
  const uint64_t need = kFdMsgHeader + static_cast<uint64_t>(unit->length);
  if (msg->length < need) {
    DRIVE_LOGE("msg(%d) is not match FdMsg(%lld)", static_cast<int>(msg->length), static_cast<long long>(need));
    return HMODBUS_ERR_PARAM;
  }
  HFdClientApp* app = App(ctx);
  if (app == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  app->HandleMsg(unit);
  return HMODBUS_OK;
}

int SendFdMsgData(const HContext* ctx, const FdMsg* unit)
{
  if (ctx == nullptr || unit == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  // A unit that cannot be copied is a failed send, never a sent one.
  const uint64_t length = kFdMsgHeader + static_cast<uint64_t>(unit->length);
  // The limit keeps the total within the 32-bit length field of the bus message.
  if (length > static_cast<uint64_t>(INT32_MAX)) {
    DRIVE_LOGE("memcpy_s error.");
    return HMODBUS_ERR_FAIL;
  }
  const size_t size = HMESSAGE_HEADER_SIZE + static_cast<size_t>(length);
  // Zeroed memory leaves the header fields that are not set below at 0.
  HMessage* msg = static_cast<HMessage*>(calloc(1, size));
  if (msg == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  msg->srcModule = HMODULE_DISK_CLIENT;
  msg->dstModule = HMODULE_DISK;
  msg->type = HMSG_DISK_COMMON;
  msg->length = static_cast<uint32_t>(length);
  if (memcpy_s(msg->data, static_cast<size_t>(length), unit, static_cast<size_t>(length)) != 0) {
    DRIVE_LOGE("memcpy_s error.");
    free(msg);
    return HMODBUS_ERR_FAIL;
  }
  // The message is freed here whatever the write returns. The result goes back to ChannelWrite,
  // which takes only 0 as sent.
  const int rc = HWriteMsg(const_cast<HContext*>(ctx), msg, HMSG_MODE_NORMAL);
  free(msg);
  return rc;
}

int SendFdDiskMsgData(const HContext* ctx, int, const char* data, unsigned length)
{
  if (ctx == nullptr) {
    DRIVE_LOGE("ctx is null");
    return 0;
  }
  // Aligned because the bytes are later read through an HMessage pointer.
  alignas(8) uint8_t buffer[krxframe::kMetricsBufferSize];
  // A length that does not fit a signed 32-bit value is passed on as -1; 2147483647 still goes
  // through unchanged.
  const int32_t dataLen = length > static_cast<unsigned>(INT32_MAX) ? -1 : static_cast<int32_t>(length);
  const int err = krxframe::BuildMetricsRecord(buffer, sizeof buffer, HMODULE_DISK_CLIENT, ctx->terminalId,
                                               static_cast<int32_t>(kDiskMetricsEvent), data, dataLen);
  if (err != 0) {
    DRIVE_LOGE("err = %d, memcpy_s fail", err);
    return 0;
  }
  if (!krxframe::WriteMetricsRecord(reinterpret_cast<const HMessage*>(buffer), DRIVE_TAG)) {
    return HMODBUS_ERR_FAIL;
  }
  return 0;
}
