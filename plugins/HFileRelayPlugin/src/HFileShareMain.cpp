/*
 * Owns the device-side manager for the length of one connection and links it to the message bus.
 * Init builds the manager and gives it callbacks into this object; arrivals go in through
 * HandleMsg, and what the manager writes comes back through SendMsg. Its size and time reports
 * become metrics records. The order is Init, Start, Stop, Release, and after Release the object
 * can be initialised again.
 */
#include "HFileShareMain.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "HClock.h"
#include "KrxPluginFrame.h"
#include "PluginLog.h"

// SendFsTimeData accepts only these flags; the size event has its own constant and is not looked
// up here.
const std::map<std::string, int32_t> HFileShareMain::m_metricsType = {
    {"begin", 0x270b0000},
    {"end", 0x270b0001},
};

HFileShareMain::~HFileShareMain()
{
  // The manager's callbacks hold this object's address, so the manager has to be gone before the
  // object is.
  if (m_manager != nullptr) {
    Stop();
    Release();
  }
}

bool HFileShareMain::Init(HContext* ctx)
{
  // A second connect: the running device side goes before a new one is built.
  if (m_manager != nullptr) {
    Stop();
    Release();
  }
  // Set before the manager exists, because SendMsg writes to this context as soon as a callback
  // runs.
  m_ctx = ctx;
  m_manager = new (std::nothrow) HFileRelayManager();
  if (m_manager == nullptr) {
    return true;
  }
  // The callbacks capture this, so the object must stay at its address and outlive the manager.
  m_manager->Init([this](const uint8_t* data, uint32_t length) { return SendMsg(data, length); });
  m_manager->FsMetricsInit([this](const char* text, uint32_t length) { return SendMetricsMsg(text, length); },
                           [this](const std::string& flag) { return SendFsTimeData(flag); });
  return true;
}

bool HFileShareMain::Start()
{
  // Also false when there is no manager, for instance because Init could not allocate one.
  return m_manager != nullptr && m_manager->Start();
}

bool HFileShareMain::Stop()
{
  return m_manager != nullptr && m_manager->Stop();
}

void HFileShareMain::Release()
{
  if (m_manager != nullptr) {
    m_manager->Release();
    delete m_manager;
    m_manager = nullptr;
  }
  // Cleared after the manager is deleted, since the manager's callbacks send through this context.
  // Calling Release again has no further effect.
  m_ctx = nullptr;
}

bool HFileShareMain::HandleMsg(const uint8_t* data, uint32_t length)
{
  if (m_manager == nullptr) {
    // False tells the caller that nobody took the data.
    return false;
  }
  return m_manager->PutMsg(data, length);
}

// Copies the data behind a new bus header and writes both as one message. The buffer is freed on
// success and failure alike, so the caller keeps ownership of data.
bool HFileShareMain::SendMsg(const uint8_t* data, uint32_t length)
{
  // Summed as size_t so that a length near the 32-bit limit does not wrap on a 64-bit build.
  const size_t size = HMESSAGE_HEADER_SIZE + static_cast<size_t>(length);
  uint8_t* buffer = static_cast<uint8_t*>(calloc(1, size));
  if (buffer == nullptr) {
    return false;
  }
  HMessage* msg = reinterpret_cast<HMessage*>(buffer);
  msg->srcEndpoint = 0;
  msg->srcModule = HMODULE_FILE_RELAY_CLIENT;
  msg->dstEndpoint = 0;
  msg->dstModule = HMODULE_FILE_RELAY;
  msg->type = HMSG_FILESHARE_COMMON;
  msg->length = length;
  bool ok = false;
  // An empty message is valid and goes out as a bare header; the copy is skipped for it, so data
  // may then be null.
  const int rc = length > 0 ? memcpy_s(buffer + HMESSAGE_HEADER_SIZE, length, data, length) : 0;
  if (rc != 0) {
    PLUGIN_LOGE("[SendMessage]copy HFileShare message failed. ret = %d", rc);
  } else {
    const int sent = HWriteMsg(m_ctx, msg, HMSG_MODE_NORMAL);
    if (sent != 0) {
      PLUGIN_LOGE("write msg failed, rc=%d", sent);
    }
    ok = sent == 0;
  }
  free(buffer);
  return ok;
}

bool HFileShareMain::SendMetricsMsg(const char* text, uint32_t)
{
  // The size arrives as decimal text: "1048576" is reported as the number 1048576, and null or
  // text without leading digits as 0.
  const uint64_t size = text != nullptr ? strtoul(text, nullptr, 10) : 0;
  uint8_t buffer[krxframe::kMetricsBufferSize];
  const int rc = krxframe::BuildMetricsRecord(buffer, sizeof buffer, HMODULE_FILE_RELAY_CLIENT, 0,
                                              kFileShareSizeEvent, &size, sizeof size);
  if (rc != 0) {
    PLUGIN_LOGE("HFileRelay:[SendMetricsMsg]copy HFileShare message failed. ret = %d", rc);
    return false;
  }
  const HMessage* msg = reinterpret_cast<const HMessage*>(buffer);
  if (!krxframe::WriteMetricsRecord(msg, PLUGIN_TAG)) {
    return false;
  }
  PLUGIN_LOGI("HFileRelay:[SendMetricsMsg]hereMsg->length = %d  fileSize:%d", static_cast<int>(msg->length),
              static_cast<int>(size));
  return true;
}

bool HFileShareMain::SendFsTimeData(const std::string& flag)
{
  // The flag selects the event id, so "begin" is sent as 0x270b0000; an unknown flag sends
  // nothing.
  auto it = m_metricsType.find(flag);
  if (it == m_metricsType.end()) {
    PLUGIN_LOGE("unknowned msg type");
    return false;
  }
  // The record carries the tick at which the flag was handled here, so a late report gives a late
  // time.
  const uint64_t now = static_cast<uint64_t>(HClock::GetCurrentTick());
  uint8_t buffer[krxframe::kMetricsBufferSize];
  const int rc =
      krxframe::BuildMetricsRecord(buffer, sizeof buffer, HMODULE_FILE_RELAY_CLIENT, 0, it->second, &now, sizeof now);
  if (rc != 0) {
    PLUGIN_LOGE("HFileRelay:[SendFsTimeData]copy HFileShare message failed. ret = %d", rc);
    return false;
  }
  const HMessage* msg = reinterpret_cast<const HMessage*>(buffer);
  if (!krxframe::WriteMetricsRecord(msg, PLUGIN_TAG)) {
    return false;
  }
  PLUGIN_LOGD("HFileRelay:DEBUG send SendFsTimeData success, cur_time:%lld length:%d", static_cast<long long>(now),
              static_cast<int>(msg->length));
  return true;
}

void HFileShareMain::SetFileShareHandler(HFileRelayManager::FileShareHandler handler)
{
  // The handler is set on the manager class, not on one manager, so this works before Init as
  // well.
  HFileRelayManager::SetFileShareHandler(handler);
}
