/*
 * Keeps the current runner in a per-thread pointer that nested scopes save and restore, and
 * implements the timer by posting a weakly bound Fire that checks whether its start is still
 * current.
 */
#include "quic/base/task_runner.h"

namespace base {

namespace {
thread_local SequencedTaskRunner* g_current_runner = nullptr;
}

SequencedTaskRunner* SequencedTaskRunner::GetCurrentDefault() { return g_current_runner; }

SequencedTaskRunner::CurrentDefaultScope::CurrentDefaultScope(SequencedTaskRunner* runner)
    : previous_(g_current_runner) {
  g_current_runner = runner;
}

SequencedTaskRunner::CurrentDefaultScope::~CurrentDefaultScope() { g_current_runner = previous_; }

void OneShotTimer::Start(SequencedTaskRunner* runner, const char* location, TimeDelta delay, OnceClosure task) {
  Stop();
  if (!runner) return;
  running_ = true;
  task_ = std::move(task);
  runner->PostDelayedTask(location, BindOnce(&OneShotTimer::Fire, weak_factory_.GetWeakPtr(), generation_), delay);
}

void OneShotTimer::Stop() {
  running_ = false;
  ++generation_;  // a posted fire of an earlier start finds another generation
  task_.Reset();
}

void OneShotTimer::Fire(uint64_t generation) {
  if (!running_ || generation != generation_) return;
  running_ = false;
  // The task is moved out before it runs, so it may restart or destroy the timer; no member is
  // touched afterwards.
  OnceClosure task = std::move(task_);
  std::move(task).Run();
}

}  // namespace base
