// The migration runner of this system: tasks go onto the engine's task
// queue and delays are engine alarms, so migration runs on the loop thread
// beside the session and never at the same time.
#pragma once

#include <map>
#include <memory>

#include "event/omnivex_alarm.h"
#include "quic/base/task_runner.h"

namespace bexil {

class EngineMigrationRunner : public base::SequencedTaskRunner {
 public:
  EngineMigrationRunner();
  ~EngineMigrationRunner() override;
  bool PostTask(const char* location, base::OnceClosure task) override;
  bool PostDelayedTask(const char* location, base::OnceClosure task, base::TimeDelta delay) override;
  bool RunsTasksInCurrentSequence() const override;
  // Delayed tasks not run yet.
  size_t pending_delayed() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bexil
