// A small plug-in for the host's tests: answers a few message types so that
// load, delivery, routing and every send path can be seen from outside.
#include <cstring>
#include <new>

#include "HModBus.h"

namespace {

// Allocated on load, kept in the context's privateData and freed on unload.
struct EchoState {
  int arrivals = 0;
};

constexpr int32_t kConnected = 0x2701;
constexpr int32_t kEcho = 0x2702;
constexpr int32_t kEchoReply = 0x2703;
constexpr int32_t kPingModule = 0x2704;
constexpr int32_t kAllPaths = 0x2705;

// Header and body lie in one block, because the send calls get only a pointer to the header.
struct Out {
  HMessage header;
  char body[256];
};

// Answers in the name of the module that the incoming message was addressed to, and returns the
// send call's result.
int Reply(HContext* ctx, const HMessage* in, uint32_t to, int32_t type, const void* body, uint32_t length, bool async)
{
  Out out;
  memset(&out, 0, sizeof(out));
  out.header.srcEndpoint = 0;
  out.header.srcModule = in->dstModule;
  out.header.dstEndpoint = 0;
  out.header.dstModule = to;
  out.header.type = type;
  // Must come before the copy: 256 bytes fit, 257 are refused.
  if (length > sizeof(out.body)) {
    return HMODBUS_ERR_PARAM;
  }
  out.header.length = length;
  memcpy(out.body, body, length);
  return async ? HASyncMsg(ctx, &out.header) : HWriteMsg(ctx, &out.header, 0);
}

int Arrival(HContext* ctx, HMessage* msg)
{
  if (ctx == nullptr || ctx->privateData == nullptr || msg == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  EchoState* state = static_cast<EchoState*>(ctx->privateData);
  ++state->arrivals;
  switch (msg->type) {
    case HMSG_PLATFORM_CONNECT:
      // The lengths 10 here and 5 for "ping" include the terminating zero.
      return Reply(ctx, msg, msg->srcModule, kConnected, "connected", 10, false);
    case kEcho:
      return Reply(ctx, msg, msg->srcModule, kEchoReply, msg->data, msg->length, true);
    // The body must be exactly the four bytes of a module number. That module gets kEcho; if it
    // runs this code too, its kEchoReply comes back here and ends in the default case.
    case kPingModule: {
      uint32_t target = 0;
      if (msg->length != sizeof(target)) {
        return HMODBUS_ERR_PARAM;
      }
      memcpy(&target, msg->data, sizeof(target));
      return Reply(ctx, msg, target, kEcho, "ping", 5, false);
    }
    case kAllPaths: {
      Out out;
      memset(&out, 0, sizeof(out));
      out.header.srcModule = msg->dstModule;
      out.header.dstModule = msg->srcModule;
      out.header.type = kAllPaths;
      // Each send path runs only if the one before returned 0, so the result is the first error.
      // The message has no body.
      char extension[32] = {};
      int rc = HWriteMsgExt(ctx, &out.header, extension);
      if (rc == 0) {
        rc = HWriteQorMsg(ctx, &out.header);
      }
      if (rc == 0) {
        rc = HWriteMsgSpeChannel(ctx, &out.header, 7);
      }
      if (rc == 0) {
        rc = HSyncMsg(ctx, &out.header);
      }
      return rc;
    }
    default:
      return 0;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int HEchoModuleLoad(HContext* ctx)
{
  if (ctx == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  EchoState* state = new (std::nothrow) EchoState;
  if (state == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  // Arrival rejects a context without state, so the state is set before the callback.
  ctx->privateData = state;
  ctx->messageArrival = Arrival;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int HEchoModuleUnload(HContext* ctx)
{
  if (ctx == nullptr || ctx->privateData == nullptr) {
    return HMODBUS_ERR_FAIL;
  }
  delete static_cast<EchoState*>(ctx->privateData);
  // Clearing the pointer makes a second unload return an error instead of deleting twice.
  ctx->privateData = nullptr;
  ctx->messageArrival = nullptr;
  return 0;
}
