// A sequenced task runner (tasks run one at a time, in posting order, on
// one thread), the runner of the calling thread, and a one-shot timer on a
// runner.
#pragma once

#include <memory>

#include "quic/base/callback.h"
#include "quic/base/time.h"
#include "quic/base/weak_ptr.h"

namespace base {

class SequencedTaskRunner {
 public:
  virtual ~SequencedTaskRunner() = default;
  // location names the poster, for logs.
  virtual bool PostTask(const char* location, OnceClosure task) = 0;
  virtual bool PostDelayedTask(const char* location, OnceClosure task, TimeDelta delay) = 0;
  virtual bool RunsTasksInCurrentSequence() const = 0;

  // The runner whose task is running on this thread (null outside one);
  // runners set it around each task.
  static SequencedTaskRunner* GetCurrentDefault();
  class CurrentDefaultScope {
   public:
    explicit CurrentDefaultScope(SequencedTaskRunner* runner);
    ~CurrentDefaultScope();
    CurrentDefaultScope(const CurrentDefaultScope&) = delete;
    CurrentDefaultScope& operator=(const CurrentDefaultScope&) = delete;

   private:
    SequencedTaskRunner* previous_;
  };
};

// Runs a task once after a delay on a runner; Stop or a new Start drops the
// pending one.  Lives on the runner's thread.
class OneShotTimer {
 public:
  OneShotTimer() = default;
  ~OneShotTimer() { Stop(); }
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void Start(SequencedTaskRunner* runner, const char* location, TimeDelta delay, OnceClosure task);
  void Stop();
  bool IsRunning() const { return running_; }

 private:
  void Fire(uint64_t generation);
  bool running_ = false;
  uint64_t generation_ = 0;
  OnceClosure task_;
  WeakPtrFactory<OneShotTimer> weak_factory_{this};
};

}  // namespace base
