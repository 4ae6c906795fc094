// One file transfer between the desktop and this side, driven by the task
// manager on the channel server's thread.
#ifndef TASK_BASE_H
#define TASK_BASE_H

#include <cstdint>

#include "HFileShareMsg.h"

class KrxChannel;

enum TaskWorkState : int32_t {
  TASK_WORKING = 0,
  TASK_SUCCEEDED = 1,
  TASK_FAILED = 2,
};

class TaskBase {
public:
  TaskBase(KrxChannel* channel, uint16_t taskId);
  virtual ~TaskBase() = default;
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;

  virtual bool Work(HFileShareMsg* unit) = 0;
  virtual bool Start(HFileShareMsg* unit);
  virtual bool FreeResource();
  virtual int GetTaskWorkState();
  virtual uint16_t GetErrorState();

  uint16_t GetTaskId() const { return m_task_id; }
  bool SendErrorMsg(uint32_t status);

protected:
  KrxChannel* m_channel;
  uint16_t m_task_id;
  char m_text[256];
  int32_t m_task_work_state = TASK_WORKING;
  uint16_t m_task_error_state = FS_UNDEFINED_ERROR;
};

// Writes a 10-byte unit {type, task id, 4, value}; returns WriteX's result.
uint32_t WriteStatusUnit(KrxChannel* channel, uint16_t type, uint16_t taskId, uint32_t value);

#endif
