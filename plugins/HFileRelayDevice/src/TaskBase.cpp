/*
 * Shared base of the transfer tasks, plus the writer for ten-byte status units that both tasks and
 * the task manager use. A new task starts as working, and the base Start and FreeResource do
 * nothing but report success.
 */
#include "TaskBase.h"

#include <cstring>

#include "FileShareLog.h"
#include "KrxChannel.h"

uint32_t WriteStatusUnit(KrxChannel* channel, uint16_t type, uint16_t taskId, uint32_t value)
{
  // Zero differs from the full unit size, so callers take a null channel as a failed send.
  if (channel == nullptr) {
    return 0;
  }
  uint8_t unit[FS_MSG_HEAD_SIZE + 4];
  PutFsUnit(unit, type, taskId, &value, 4);
  return channel->WriteX(unit, sizeof unit);
}

TaskBase::TaskBase(KrxChannel* channel, uint16_t taskId) : m_channel(channel), m_task_id(taskId)
{
  std::memset(m_text, 0, sizeof m_text);
}

bool TaskBase::Start(HFileShareMsg*)
{
  return true;
}

bool TaskBase::FreeResource()
{
  return true;
}

int TaskBase::GetTaskWorkState()
{
  return m_task_work_state;
}

uint16_t TaskBase::GetErrorState()
{
  return m_task_error_state;
}

// Sent under task id 0, not this task's own id.
bool TaskBase::SendErrorMsg(uint32_t status)
{
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_ERROR, 0, status);
  if (ret == FS_MSG_HEAD_SIZE + 4) {
    FS_LOGI("Send Error Msg Success! ret(%d), size(%d)", static_cast<int>(ret), 10);
    return true;
  }
  FS_LOGE("Send Error Msg Failure! ret(%d), size(%d)", static_cast<int>(ret), 10);
  return false;
}
