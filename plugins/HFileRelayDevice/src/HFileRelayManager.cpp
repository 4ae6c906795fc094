/*
 * Owns the byte channel and the protocol server whose thread reads from it, and drives both as a
 * pair. Init creates them; until then Start, Stop and PutMsg return false. Start launches the
 * thread, PutMsg feeds it, and Stop followed by Release ends it. The path handler is static, so it
 * is shared by all instances and does not depend on Init.
 */
#include "HFileRelayManager.h"

#include <new>
#include <vector>

#include "FileShareLog.h"
#include "KrxChannel.h"
#include "SecureChannelServer.h"

HFileRelayManager::FileShareHandler HFileRelayManager::m_handler = nullptr;

HFileRelayManager::HFileRelayManager() = default;

HFileRelayManager::~HFileRelayManager()
{
  // Never leave the protocol thread running on freed objects.
  if (m_channel != nullptr || m_server != nullptr) {
    Stop();
    Release();
  }
}

bool HFileRelayManager::Init(SendFunc send)
{
  m_channel = new (std::nothrow) KrxChannel(std::move(send));
  if (m_channel == nullptr) {
    return false;
  }
  m_server = new (std::nothrow) SecureChannelServer(m_channel);
  return true;
}

bool HFileRelayManager::FsMetricsInit(SizeMetricFunc sizeFn, TimeMetricFunc timeFn)
{
  if (m_channel == nullptr) {
    return false;
  }
  m_channel->SetMetricsFunctions(std::move(sizeFn), std::move(timeFn));
  return true;
}

bool HFileRelayManager::Start()
{
  if (m_server == nullptr) {
    return false;
  }
  m_server->start();
  return true;
}

bool HFileRelayManager::Stop()
{
  if (m_server == nullptr) {
    return false;
  }
  // Closing the channel first wakes a reader blocked in ReadX; otherwise the server's Stop would
  // use up its ten-second wait and then block in the join.
  if (m_channel != nullptr) {
    m_channel->CloseChannel();
  }
  m_server->Stop();
  return true;
}

void HFileRelayManager::Release()
{
  if (m_channel != nullptr) {
    m_channel->CloseChannel();
  }
  // The server joins its thread before it goes; only then the channel it reads.
  delete m_server;
  m_server = nullptr;
  delete m_channel;
  m_channel = nullptr;
}

bool HFileRelayManager::PutMsg(const uint8_t* data, uint32_t length)
{
  if (m_channel == nullptr) {
    return false;
  }
  // May block the caller while a batch of unread bytes is queued. A closed channel drops the data,
  // and the result is still true.
  m_channel->BufferArrived(data, length);
  return true;
}

void HFileRelayManager::SetFileShareHandler(FileShareHandler handler)
{
  FS_LOGI("set m_handler");
  m_handler = handler;
}

bool HFileRelayManager::GetAndroidPath(std::string& out)
{
  if (m_handler == nullptr) {
    FS_LOGE("m_handler is nullptr");
    return false;
  }
  std::vector<char> buffer(1024, 0);
  if (!m_handler(buffer.data(), static_cast<uint32_t>(buffer.size()))) {
    return false;
  }
  // Bounds the string even when the handler fills all 1024 bytes, so a path has at most 1023
  // characters.
  buffer.back() = '\0';
  out = buffer.data();
  return true;
}
