/*
 * Routes units to file-receive tasks by task id and owns those tasks through raw pointers in the
 * map. A create unit builds and starts a task, data units drive it, and a failure or delete unit
 * removes it. After a start or a data unit, ProcessTaskStatu checks the task's state and, once it
 * has ended, sends the closing unit and removes the task.
 */
#include "TaskManager.h"

#include "FileReceiveTask.h"
#include "FileShareLog.h"
#include "KrxChannel.h"
#include "TaskBase.h"

TaskManager::TaskManager(KrxChannel* channel) : m_channel(channel) {}

TaskManager::~TaskManager()
{
  m_channel = nullptr;
}

void TaskManager::Work(HFileShareMsg* unit)
{
  if (unit == nullptr) {
    FS_LOGE("TaskManager msg == NULL");
    return;
  }
  // The body limit is checked before the type is looked at, so no task gets an oversized unit.
  if (unit->length > FS_MSG_MAX_BODY) {
    FS_LOGE("taskManager Error Msg. Type:0x%x", unit->type);
    return;
  }
  const uint16_t id = unit->taskId;
  switch (unit->type) {
    case FS_MSG_TASK_FAILURE:
    case FS_MSG_DELETE_TASK: {
      // The peer ended this task, so it is removed without a closing unit in reply. An unknown id
      // is only logged, which makes a repeated delete harmless.
      auto it = m_tasks.find(id);
      if (it == m_tasks.end()) {
        FS_LOGI("Delete a Not Exist Task! TaskId (0x%x)", id);
        return;
      }
      if (it->second != nullptr) {
        it->second->FreeResource();
        delete it->second;
      } else {
        FS_LOGE("Delete a Null Task! TaskId:(0x%x)", id);
      }
      m_tasks.erase(it);
      return;
    }
    case FS_MSG_CREATE_TASK: {
      auto it = m_tasks.find(id);
      // An id is taken only while its entry holds a task; an entry with a null pointer can be
      // filled again.
      if (it != m_tasks.end() && it->second != nullptr) {
        FS_LOGE("Create A Exist Task. taskId:0x%x", id);
        SendErrorMsg(FS_TASK_ID_NOT_FOUND);
        return;
      }
      TaskBase* task = new FileReceiveTask(m_channel, id);
      if (!task->Start(unit)) {
        FS_LOGE("File Start Failure. TaskId:0x%x", id);
        // The task is not in the map yet, so DeleteTask cannot free it and it is still valid for
        // the two lines below. If its state is failed, FreeResource runs here and again below, so
        // a task's FreeResource has to accept a second call.
        ProcessTaskStatu(task);
        task->FreeResource();
        delete task;
        return;
      }
      FS_LOGI("File Start Success. TaskId:0x%x", id);
      // Only an entry without a task can hold the id here.
      m_tasks[id] = task;
      // Start may already have finished the task. It has to be in the map by now, because
      // DeleteTask finds what it deletes through the map.
      ProcessTaskStatu(task);
      return;
    }
    case FS_MSG_FILE_DATA: {
      auto it = m_tasks.find(id);
      if (it == m_tasks.end() || it->second == nullptr) {
        FS_LOGE("TaskId Error, TaskId:0x%x", id);
        return;
      }
      TaskBase* task = it->second;
      task->Work(unit);
      // May delete the task, so the pointer must not be used after this call.
      ProcessTaskStatu(task);
      return;
    }
    default:
      FS_LOGE("taskManager Error Msg. Type:0x%x", unit->type);
      return;
  }
}

// Does nothing while the task is working. On success or failure it sends the closing unit first,
// since the id and error state are read from the task, then frees and deletes it.
void TaskManager::ProcessTaskStatu(TaskBase* task)
{
  if (task == nullptr) {
    return;
  }
  switch (task->GetTaskWorkState()) {
    case TASK_WORKING:
      return;
    case TASK_SUCCEEDED:
      FS_LOGI("Task Success. TaskId:0x%x", task->GetTaskId());
      SendTaskSuccessMsg(FS_CLIENT_SEND_SUCCESS, task->GetTaskId());
      break;
    case TASK_FAILED:
      FS_LOGI("Task Failure. TaskID(0x%x)", task->GetTaskId());
      SendTaskFailureMsg(task->GetErrorState(), task->GetTaskId());
      break;
    default:
      FS_LOGE("Never Here");
      return;
  }
  task->FreeResource();
  DeleteTask(task);
}

void TaskManager::DeleteTask(TaskBase* task)
{
  if (task == nullptr) {
    return;
  }
  // The lookup goes by id and deletes the object the map holds; a task that was never entered is
  // left to its creator.
  auto it = m_tasks.find(task->GetTaskId());
  if (it == m_tasks.end()) {
    return;
  }
  delete it->second;
  m_tasks.erase(it);
}

bool TaskManager::FreeResource()
{
  FS_LOGI("Free Resource. TaskMapSize:%d", static_cast<int>(m_tasks.size()));
  for (auto& [id, task] : m_tasks) {
    if (task != nullptr) {
      task->FreeResource();
      delete task;
    }
  }
  // The pointers are dangling after the loop, so the entries go too and a second call finds
  // nothing to free.
  m_tasks.clear();
  return true;
}

bool TaskManager::SendErrorMsg(uint32_t status)
{
  // Id 0 is sent because the error concerns the connection rather than one task.
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_ERROR, 0, status);
  if (ret == FS_MSG_HEAD_SIZE + 4) {
    FS_LOGI("Send Error Msg Success! ret(%d), size(%d)", static_cast<int>(ret), 10);
    return true;
  }
  FS_LOGE("Send Failure! ret(%d), size(%d)", static_cast<int>(ret), 10);
  return false;
}

bool TaskManager::SendTaskSuccessMsg(uint32_t status, uint16_t taskId)
{
  FS_LOGI("SendTaskSuccessMsg()");
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_TASK_SUCCESS, taskId, status);
  // Anything but the full head plus four bytes counts as a failed send.
  if (ret == FS_MSG_HEAD_SIZE + 4) {
    FS_LOGI("Send Task Success Msg Success! ret(%d), size(%d)", static_cast<int>(ret), 10);
    return true;
  }
  FS_LOGE("Send Failure! ret(%d), size(%d)", static_cast<int>(ret), 10);
  return false;
}

bool TaskManager::SendTaskFailureMsg(uint32_t status, uint16_t taskId)
{
  FS_LOGI("SendTaskFailureMsg()");
  const uint32_t ret = WriteStatusUnit(m_channel, FS_MSG_TASK_FAILURE, taskId, status);
  if (ret == FS_MSG_HEAD_SIZE + 4) {
    FS_LOGI("Send Task Failure Msg Success! ret(%d), size(%d)", static_cast<int>(ret), 10);
    return true;
  }
  FS_LOGE("Send Failure! ret(%d), size(%d)", static_cast<int>(ret), 10);
  return false;
}

// Null means either an unknown id or an entry without a task. The map keeps ownership of the
// result.
TaskBase* TaskManager::GetTaskById(uint16_t taskId)
{
  auto it = m_tasks.find(taskId);
  return it == m_tasks.end() ? nullptr : it->second;
}

// True for the units that create or remove a task; file data is left to IsTaskMsg, and an
// oversized unit satisfies neither.
bool TaskManager::IsControlMsg(const HFileShareMsg* unit) const
{
  if (unit == nullptr || unit->length > FS_MSG_MAX_BODY) {
    return false;
  }
  return unit->type == FS_MSG_TASK_FAILURE || unit->type == FS_MSG_CREATE_TASK || unit->type == FS_MSG_DELETE_TASK;
}

bool TaskManager::IsTaskMsg(const HFileShareMsg* unit) const
{
  return unit != nullptr && unit->length <= FS_MSG_MAX_BODY && unit->type == FS_MSG_FILE_DATA;
}
