#include <new>

#include "DriveLog.h"
#include "HDriveRelayPlugin.h"

HFdClientApp::HFdClientApp() : m_mgr(new HDriveClientMgr()) {}

HFdClientApp::~HFdClientApp()
{
  // Unloaded while connected: the library's threads end before the app goes.
  if (m_started) {
    Stop();
    Release();
  }
  delete m_mgr;
}

void HFdClientApp::Init(FdSendFunc send, FdDiskSendFunc metric)
{
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_send = std::move(send);
    m_metric = metric;
  }
  // The library gets the channel write and a copy of the metric function.
  m_mgr->Init([this](char* data, int length) { return ChannelWrite(data, length); }, std::move(metric));
}

bool HFdClientApp::Start()
{
  if (!m_mgr->Start()) {
    return false;
  }
  m_started = true;
  m_mgr->SendHandShake();
  return true;
}

void HFdClientApp::Stop()
{
  m_mgr->Stop();
  m_started = false;
}

void HFdClientApp::Release()
{
  m_mgr->Release();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_send = nullptr;
}

int HFdClientApp::HandleMsg(const FdMsg* unit)
{
  return m_mgr->PutMsg(unit);
}

void HFdClientApp::SetListener(const HListener& listener)
{
  m_mgr->SetListener(listener);
}

int HFdClientApp::ChannelWrite(char* data, int length)
{
  FdSendFunc send;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    send = m_send;
  }
  if (!send) {
    return 0;
  }
  // The header must be there before its length can be compared.
  if (data != nullptr && length >= static_cast<int>(kFdMsgHeader)) {
    const FdMsg* unit = reinterpret_cast<const FdMsg*>(data);
    if (static_cast<uint64_t>(length) == kFdMsgHeader + static_cast<uint64_t>(unit->length) && send(unit) == 0) {
      return length;
    }
  }
  DRIVE_LOGE("FdChannelWrite Fail.");
  return 0;
}
