#include "KrxChannel.h"

#include <algorithm>
#include <cstring>

#include "FileShareLog.h"
#include "zorvic.h"

KrxChannel::KrxChannel(HFileRelayManager::SendFunc send) : m_send(std::move(send)) {}

uint32_t KrxChannel::ReadX(void* buffer, uint32_t length)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_closed && m_filled - m_offset < length) {
    // An arrival waiting for room may come in now, whatever the rest holds.
    m_wanted = length;
    m_bufferDrained.notify_one();
    m_dataArrived.wait(lock);
  }
  m_wanted = 0;
  if (m_closed) {
    return 0;
  }
  if (length > 0) {
    const int rc = memcpy_s(buffer, length, m_buffer.data() + m_offset, length);
    if (rc != 0) {
      FS_LOGE("KrxChannel::ReadX memcpy_s failed. rc = %d", rc);
      return 0;
    }
  }
  m_offset += length;
  // Wake a waiting arrival only once there is room for a batch of them: the
  // delivery and protocol threads then switch once per batch, not per unit.
  const bool room = m_arrivalWaits && m_filled - m_offset <= kBatchBytes / 2;
  const uint32_t offset = m_offset;
  lock.unlock();
  if (room) {
    m_bufferDrained.notify_one();
  }
  FS_LOGD("KrxChannel::ReadOffset: %d", static_cast<int>(offset));
  return length;
}

uint32_t KrxChannel::WriteX(const void* buffer, uint32_t length)
{
  // Not under the mutex: the delivery thread may wait in BufferArrived meanwhile.
  if (!m_send) {
    return 0;
  }
  return m_send(static_cast<const uint8_t*>(buffer), length) ? length : 0;
}

void KrxChannel::BufferArrived(const uint8_t* data, uint32_t length)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  // Arrivals queue up behind the unread rest up to a batch; past that the
  // delivery thread waits, unless the reader needs this arrival to go on.
  if (!m_closed && m_filled - m_offset >= kBatchBytes && m_filled - m_offset >= m_wanted) {
    // Once it waits, it waits for the room ReadX wakes it for (half a batch),
    // so that a spurious wake-up does not let it in early.
    m_arrivalWaits = true;
    m_bufferDrained.wait(lock, [this] {
      return m_closed || m_filled - m_offset <= kBatchBytes / 2 || m_filled - m_offset < m_wanted;
    });
  }
  m_arrivalWaits = false;
  if (m_closed) {
    return;
  }
  const uint32_t rest = m_filled - m_offset;
  if (m_offset > 0 && static_cast<size_t>(m_filled) + length > m_buffer.size()) {
    // Out of room at the end: the unread rest moves to the front (once per batch).
    std::memmove(m_buffer.data(), m_buffer.data() + m_offset, rest);
    m_filled = rest;
    m_offset = 0;
  }
  if (m_buffer.size() < static_cast<size_t>(m_filled) + length) {
    m_buffer.resize(std::max(static_cast<size_t>(m_filled) + length, static_cast<size_t>(2 * kBatchBytes)), 0);
  }
  if (length > 0) {
    std::memset(m_buffer.data() + m_filled, 0, length);
    const int rc = memcpy_s(m_buffer.data() + m_filled, m_buffer.size() - m_filled, data, length);
    if (rc != 0) {
      FS_LOGE("[BufferArrived]memcpy_s failed. rc = %d", rc);
      return;
    }
  }
  m_filled += length;
  const bool readerWaits = m_wanted > 0 && m_filled - m_offset >= m_wanted;
  lock.unlock();
  if (readerWaits) {
    m_dataArrived.notify_one();
  }
  FS_LOGD("KrxChannel::BufferArrived: %d", static_cast<int>(length));
}

void KrxChannel::CloseChannel()
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = true;
  m_dataArrived.notify_all();
  m_bufferDrained.notify_all();
}

int KrxChannel::OpenChannel(const char*, int)
{
  std::lock_guard<std::mutex> lock(m_mutex);
  m_closed = false;
  m_filled = 0;
  m_offset = 0;
  return 0;
}

void KrxChannel::SetMetricsFunctions(HFileRelayManager::SizeMetricFunc sizeFn,
                                     HFileRelayManager::TimeMetricFunc timeFn)
{
  m_pMetricsFunSendSize = std::move(sizeFn);
  m_pMetricsFunSendTime = std::move(timeFn);
}

uint32_t KrxChannel::FsMetricsWriteX(const char* data, uint32_t length)
{
  if (data == nullptr) {
    FS_LOGE("data is nullptr!");
    return 0;
  }
  FS_LOGI("KrxChannel::FsMetricsWriteX  data:%.*s", static_cast<int>(length), data);
  if (!m_pMetricsFunSendSize) {
    return 0;
  }
  return m_pMetricsFunSendSize(data, length) ? length : 0;
}

bool KrxChannel::SendToMetricsFsTime(const std::string& flag)
{
  if (!m_pMetricsFunSendTime) {
    FS_LOGE("m_pMetricsFunSendTime is null");
    return false;
  }
  return m_pMetricsFunSendTime(std::string(flag));
}
