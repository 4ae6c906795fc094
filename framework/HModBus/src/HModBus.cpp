// The six send functions: argument checks, then the context's callback with the
// viewer's host handle. No state, no lock, no log.
#include "HModBus.h"

extern "C" {

int HWriteMsg(HContext* context, HMessage* message, int mode)
{
  if (context == nullptr || message == nullptr || mode == HMSG_MODE_SYNC || context->sendMsg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  // Any caller mode other than the refused one travels as the plain mode.
  return context->sendMsg(context->hostHandle, message, HMSG_MODE_NORMAL);
}

int HSyncMsg(HContext* context, HMessage* message)
{
  if (context == nullptr || message == nullptr || context->sendMsg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  return context->sendMsg(context->hostHandle, message, HMSG_MODE_SYNC);
}

int HASyncMsg(HContext* context, HMessage* message)
{
  if (context == nullptr || message == nullptr || context->sendMsg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  return context->sendMsg(context->hostHandle, message, HMSG_MODE_ASYNC);
}

int HWriteMsgExt(HContext* context, HMessage* message, const void* extension)
{
  if (context == nullptr || message == nullptr || extension == nullptr || context->sendMsgExt == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  return context->sendMsgExt(context->hostHandle, message, extension);
}

int HWriteQorMsg(HContext* context, HMessage* message)
{
  if (context == nullptr || message == nullptr || context->sendQorMsg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  return context->sendQorMsg(context->hostHandle, message);
}

int HWriteMsgSpeChannel(HContext* context, HMessage* message, uint64_t channel)
{
  if (context == nullptr || message == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  if (channel != 0) {
    // A given channel never falls back to the plain path.
    if (context->sendMsgSpeChannel == nullptr) {
      return HMODBUS_ERR_PARAM;
    }
    return context->sendMsgSpeChannel(context->hostHandle, message, channel);
  }
  if (context->sendMsg == nullptr) {
    return HMODBUS_ERR_PARAM;
  }
  return context->sendMsg(context->hostHandle, message, HMSG_MODE_NORMAL);
}

}  // extern "C"
