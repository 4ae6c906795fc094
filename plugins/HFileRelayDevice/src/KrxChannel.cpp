#include "KrxChannel.h"

#include <cstring>

#include "FileShareLog.h"
#include "zorvic.h"

KrxChannel::KrxChannel(HFileRelayManager::SendFunc send) : m_send(std::move(send)) {}

uint32_t KrxChannel::ReadX(void* buffer, uint32_t length)
{
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_closed && m_filled - m_offset < length) {
    // Tell a waiting arrival that the unread rest cannot serve this read, so
    // that it joins the rest instead of waiting for it to drain.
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
  // Only a drained buffer lets the next arrival in: waking it earlier would
  // cost a context switch per read for nothing.
  const bool drained = m_offset == m_filled;
  const uint32_t offset = m_offset;
  lock.unlock();
  if (drained) {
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
  // Wait while the unread rest can still serve the reader on its own.
  while (!m_closed && m_offset != m_filled && m_filled - m_offset >= m_wanted) {
    m_bufferDrained.wait(lock);
  }
  if (m_closed) {
    return;
  }
  const uint32_t rest = m_filled - m_offset;
  const size_t total = static_cast<size_t>(rest) + length;
  if (m_buffer.size() < total) {
    m_buffer.resize(total, 0);
  }
  if (rest > 0) {
    // The reader waits for more than the rest holds: join it with this arrival.
    std::memmove(m_buffer.data(), m_buffer.data() + m_offset, rest);
  }
  if (length > 0) {
    std::memset(m_buffer.data() + rest, 0, length);
    const int rc = memcpy_s(m_buffer.data() + rest, m_buffer.size() - rest, data, length);
    if (rc != 0) {
      FS_LOGE("[BufferArrived]memcpy_s failed. rc = %d", rc);
      return;
    }
  }
  m_filled = static_cast<uint32_t>(total);
  m_offset = 0;
  lock.unlock();
  m_dataArrived.notify_one();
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
