/*
 * Builds a bus message in one heap buffer and sends it by one of four routes. The public send
 * methods only choose the route; Send checks the context, has WriteMsgContext build the message
 * and calls the matching framework function. The context and the own address are atomics shared by
 * all sends. SetContext has to come before the first send, which otherwise returns
 * HMODBUS_ERR_FAIL.
 */
#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/HSharedMsgProcess"

#include "HSharedMsgProcess.h"

#include <new>

#include "HSharedLog.h"
#include "HSharedMsgTypes.h"
#include "zorvic.h"

namespace {

// Size of the extended path's option record; the host gives it its meaning.
constexpr size_t kExtOptionSize = 13;

}  // namespace

HSharedMsgProcess* HSharedMsgProcess::GetInstance()
{
  // Lives until process exit; never destroyed while another static still sends.
  static HSharedMsgProcess* instance = new HSharedMsgProcess();
  return instance;
}

// Until SetEndPoint is called, messages carry source endpoint 1.
HSharedMsgProcess::HSharedMsgProcess() : QObject(nullptr), m_ownAddress(HADDRESS(1, HSHAREDUI_MODULE_ID)) {}

HSharedMsgProcess::~HSharedMsgProcess() = default;

void HSharedMsgProcess::SetContext(HContext* context)
{
  m_context.store(context);
  HSLOG(HLOG_INFO, "Init Context.");
}

void HSharedMsgProcess::SetEndPoint(int endPoint)
{
  m_ownAddress.store(HADDRESS(static_cast<uint32_t>(endPoint), HSHAREDUI_MODULE_ID));
  HSLOG(HLOG_INFO, "Source Addr EndPoint: %d.", endPoint);
}

// A length of 0 means the size of the body. "hello" with length 0 gives a length field of 6,
// closing NUL included; with length 8 it gives three zero bytes of padding, the NUL and a field of
// 9. An empty body sets the field to 0 even when a length was asked for.
std::shared_ptr<HMessage> HSharedMsgProcess::WriteMsgContext(HAddress dst, int type, const std::string& body,
                                                             unsigned long length)
{
  const size_t bodySize = body.size();
  if (length > 0 && length < bodySize) {
    HSLOG(HLOG_ERROR, "The data size is larger thar of buffer.");
    return nullptr;
  }
  const size_t n = length > 0 ? length : bodySize;
  // The length field is 32 bits and the checked functions stop at their maximum;
  // a buffer beyond that is refused before anything is allocated.
  if (n > ZORVIC_MAX_DEST - HMESSAGE_HEADER_SIZE - 1) {
    HSLOG(HLOG_ERROR, "SendBuff init fail.");
    return nullptr;
  }
  const size_t total = n + HMESSAGE_HEADER_SIZE + 1;
  uint8_t* raw = new (std::nothrow) uint8_t[total];
  if (raw == nullptr || memset_s(raw, total, 0, total) != 0) {
    delete[] raw;
    HSLOG(HLOG_ERROR, "SendBuff init fail.");
    return nullptr;
  }
  // The memory was allocated as a uint8_t array, so the deleter must cast back and use delete[] on
  // that type.
  std::shared_ptr<HMessage> msg(reinterpret_cast<HMessage*>(raw),
                                [](HMessage* m) { delete[] reinterpret_cast<uint8_t*>(m); });
  // Loaded once, so that endpoint and module come from the same address even if SetEndPoint runs
  // meanwhile.
  const HAddress own = m_ownAddress.load();
  msg->srcEndpoint = HADDRESS_ENDPOINT(own);
  msg->srcModule = HADDRESS_MODULE(own);
  msg->dstEndpoint = HADDRESS_ENDPOINT(dst);
  msg->dstModule = HADDRESS_MODULE(dst);
  msg->type = type;
  msg->length = bodySize > 0 ? static_cast<uint32_t>(n + 1) : 0;
  if (bodySize > 0 && memcpy_s(raw + HMESSAGE_HEADER_SIZE, n + 1, body.data(), bodySize) != 0) {
    HSLOG(HLOG_ERROR, "Msg Body copy fail.");
    return nullptr;
  }
  return msg;
}

int HSharedMsgProcess::Send(Path path, HAddress dst, int type, const std::string& body, unsigned long length)
{
  HContext* ctx = m_context.load();
  if (ctx == nullptr) {
    HSLOG(HLOG_ERROR, "Invalid context ptr.");
    return HMODBUS_ERR_FAIL;
  }
  std::shared_ptr<HMessage> msg = WriteMsgContext(dst, type, body, length);
  if (!msg) {
    return HMODBUS_ERR_FAIL;
  }
  // The framework gets a raw pointer that is valid only until this method returns, when msg frees
  // the buffer. Its return code goes back to the caller unchanged.
  switch (path) {
    case Path::Plain:
      return HWriteMsg(ctx, msg.get(), HMSG_MODE_NORMAL);
    case Path::Async:
      return HASyncMsg(ctx, msg.get());
    case Path::Peers: {
      const uint8_t option[kExtOptionSize] = {};
      return HWriteMsgExt(ctx, msg.get(), option);
    }
    case Path::Gateway:
      return HWriteQorMsg(ctx, msg.get());
  }
  return HMODBUS_ERR_FAIL;
}

int HSharedMsgProcess::SendMsg(HAddress dst, int type, bool plain, const std::string& body, unsigned long length)
{
  return Send(plain ? Path::Plain : Path::Async, dst, type, body, length);
}

int HSharedMsgProcess::SendMsgEx(HAddress dst, int type, const std::string& body, unsigned long length)
{
  return Send(Path::Peers, dst, type, body, length);
}

int HSharedMsgProcess::SendQorMsg(HAddress dst, int type, const std::string& body, unsigned long length)
{
  return Send(Path::Gateway, dst, type, body, length);
}
