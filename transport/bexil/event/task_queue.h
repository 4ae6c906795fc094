// Hands work from any thread to the loop thread, in posting order; the loop
// is woken through a pipe, one byte per empty-to-non-empty change.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "bexil/omnivex_engine.h"
#include "quic/base/callback.h"

namespace bexil {

class TaskQueue : public OmnivexIoEventHandler {
 public:
  using Task = base::OnceClosure;

  // Made on first use, registered with the engine for its pipe.
  static TaskQueue* Get();
  // After the engine forgot every registration: registers the pipe again
  // when the queue exists.
  static void RegisterAgainIfMade();

  void PostTask(Task task);
  // Runs the tasks queued now; tasks they post run in a later turn.
  void RunTask();
  bool empty() const { return queued_.load(std::memory_order_acquire) == 0; }
  void OnIoEvent(int fd, unsigned int events) override;
  void ForgetRegistration();

  int read_fd() const { return read_fd_; }

 private:
  TaskQueue();
  void Register();

  std::mutex mu_;
  std::deque<Task> tasks_;
  std::atomic<size_t> queued_{0};
  int read_fd_ = -1;
  int wakeup_pipe_in_ = -1;
  std::atomic<bool> registered_{false};
};

}  // namespace bexil
