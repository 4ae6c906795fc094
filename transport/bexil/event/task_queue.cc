/*
 * Queues closures from other threads and runs them when the engine reports the wakeup pipe
 * readable. PostTask appends under the mutex and writes a byte if the queue was empty; OnIoEvent
 * then calls RunTask, which takes the whole queue and runs it in order.
 */
#include "event/task_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base_trans/omnivex_engine_impl.h"
#include "quic/base/logging.h"

namespace bexil {
namespace {

std::atomic<TaskQueue*> g_queue{nullptr};

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if (flags & O_NONBLOCK) return true;
  int rv;
  do {
    rv = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  } while (rv < 0 && errno == EINTR);
  return rv == 0;
}

}  // namespace

TaskQueue* TaskQueue::Get() {
  static TaskQueue* queue = [] {
    auto* q = new TaskQueue;  // lives as long as the process
    // Published before Register so that RegisterAgainIfMade can find the queue without going
    // through Get, which would create it.
    g_queue.store(q);
    q->Register();
    return q;
  }();
  return queue;
}

void TaskQueue::RegisterAgainIfMade() {
  if (TaskQueue* q = g_queue.load()) q->Register();
}

TaskQueue::TaskQueue() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  if (!SetNonBlocking(fds[0]) || !SetNonBlocking(fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  read_fd_ = fds[0];
  wakeup_pipe_in_ = fds[1];
}

void TaskQueue::Register() {
  if (read_fd_ < 0 || registered_) return;
  // If the engine refuses, the flag stays false and the next post to an empty queue tries again.
  if (OmnivexEngineImpl::Get()->AddIoEvent(read_fd_, OmnivexEngine::kRead, this) == 0) registered_ = true;
}

void TaskQueue::ForgetRegistration() { registered_ = false; }

void TaskQueue::PostTask(Task task) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was_empty = tasks_.empty();
    tasks_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
  }
  if (!was_empty) return;
  if (wakeup_pipe_in_ >= 0) {
    const char byte = 1;
    ssize_t rv;
    do {
      rv = write(wakeup_pipe_in_, &byte, 1);
    } while (rv < 0 && errno == EINTR);
    if (rv != 1) LOG(WARNING) << "wakeup_pipe_in_ write faild";
  }
  Register();
}

void TaskQueue::RunTask() {
  if (read_fd_ >= 0) {
    char byte;
    // The byte is taken before the queue. In the other order, a task posted in between could lose
    // its wakeup and wait unnoticed. The pipe is non-blocking, so an empty one ends the loop.
    while (read(read_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping the queue out lets tasks run without the lock, so they can call PostTask
    // themselves.
    batch.swap(tasks_);
    queued_.fetch_sub(batch.size(), std::memory_order_release);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    VLOG(1) << "before current task_queue RunTask size = " << (batch.size() - i - 1);
    Task task = std::move(batch[i]);
    std::move(task).Run();
  }
}

void TaskQueue::OnIoEvent(int, unsigned int events) {
  if (events & OmnivexEngine::kRead) RunTask();
}

}  // namespace bexil
