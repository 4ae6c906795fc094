// The file-sharing feature object: builds the device side on connect, hands it
// every arrival, sends what it writes and turns its reports into metrics.
#ifndef HFILE_SHARE_MAIN_H
#define HFILE_SHARE_MAIN_H

#include <cstdint>
#include <map>
#include <string>

#include "HFileRelayManager.h"
#include "HModBus.h"

class HFileShareMain {
public:
  HFileShareMain() = default;
  // Stops and releases a device side that is still running.
  virtual ~HFileShareMain();
  HFileShareMain(const HFileShareMain&) = delete;
  HFileShareMain& operator=(const HFileShareMain&) = delete;

  bool Init(HContext* ctx);
  bool Start();
  bool Stop();
  void Release();
  bool HandleMsg(const uint8_t* data, uint32_t length);
  bool SendMsg(const uint8_t* data, uint32_t length);
  bool SendMetricsMsg(const char* text, uint32_t length);
  bool SendFsTimeData(const std::string& flag);
  void SetFileShareHandler(HFileRelayManager::FileShareHandler handler);

  bool HasManager() const { return m_manager != nullptr; }

  // Timing flag -> metrics event id.
  static const std::map<std::string, int32_t> m_metricsType;

private:
  HContext* m_ctx = nullptr;
  HFileRelayManager* m_manager = nullptr;
};

constexpr int32_t kFileShareSizeEvent = 0x270b0002;

#endif
