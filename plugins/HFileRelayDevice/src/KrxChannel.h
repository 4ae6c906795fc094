// Turns the plug-in's message transport into a blocking byte stream for the
// protocol thread. Arrivals queue up to a batch of bytes ahead of the reader;
// a unit that continues in the next arrival is joined with it.
#ifndef KRX_CHANNEL_H
#define KRX_CHANNEL_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "HFileRelayManager.h"

class KrxChannel {
public:
  explicit KrxChannel(HFileRelayManager::SendFunc send);
  ~KrxChannel() = default;

  // length bytes, or 0 once the channel is closed.
  uint32_t ReadX(void* buffer, uint32_t length);
  // length when the send function took the block, else 0.
  uint32_t WriteX(const void* buffer, uint32_t length);
  void BufferArrived(const uint8_t* data, uint32_t length);
  void CloseChannel();
  int OpenChannel(const char* name, int flags);

  void SetMetricsFunctions(HFileRelayManager::SizeMetricFunc sizeFn, HFileRelayManager::TimeMetricFunc timeFn);
  uint32_t FsMetricsWriteX(const char* data, uint32_t length);
  bool SendToMetricsFsTime(const std::string& flag);

private:
  HFileRelayManager::SendFunc m_send;
  std::mutex m_mutex;
  std::condition_variable m_dataArrived;
  std::condition_variable m_bufferDrained;
  std::vector<uint8_t> m_buffer;
  uint32_t m_filled = 0;
  uint32_t m_offset = 0;
  // Unread bytes past which an arrival waits for the reader: the buffer
  // stays near twice this, however large the file.
  static constexpr uint32_t kBatchBytes = 256 * 1024;
  // Bytes a blocked reader waits for; 0 when no reader waits.
  uint32_t m_wanted = 0;
  // An arrival waits for room.
  bool m_arrivalWaits = false;
  bool m_closed = false;
  HFileRelayManager::SizeMetricFunc m_pMetricsFunSendSize;
  HFileRelayManager::TimeMetricFunc m_pMetricsFunSendTime;
};

#endif
