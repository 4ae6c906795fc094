// The live tasks by id: routes task units to them and turns a task's end
// into its closing unit. Runs on the channel server's thread only.
#ifndef TASK_MANAGER_H
#define TASK_MANAGER_H

#include <cstdint>
#include <map>

#include "HFileShareMsg.h"

class KrxChannel;
class TaskBase;

class TaskManager {
public:
  explicit TaskManager(KrxChannel* channel);
  // Frees the map's nodes, not the tasks: the owner calls FreeResource first.
  virtual ~TaskManager();

  void Work(HFileShareMsg* unit);
  void ProcessTaskStatu(TaskBase* task);
  void DeleteTask(TaskBase* task);
  bool FreeResource();
  bool SendErrorMsg(uint32_t status);
  bool SendTaskSuccessMsg(uint32_t status, uint16_t taskId);
  bool SendTaskFailureMsg(uint32_t status, uint16_t taskId);
  TaskBase* GetTaskById(uint16_t taskId);
  bool IsControlMsg(const HFileShareMsg* unit) const;
  bool IsTaskMsg(const HFileShareMsg* unit) const;
  size_t TaskCount() const { return m_tasks.size(); }

private:
  KrxChannel* m_channel;
  std::map<uint16_t, TaskBase*> m_tasks;
};

#endif
