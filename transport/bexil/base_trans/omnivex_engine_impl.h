// The select() loop behind bexil::OmnivexEngine: registered descriptors,
// the task queue's wake-up and the QUIC alarms, all on one thread.
#pragma once

#include <sys/select.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bexil/omnivex_engine.h"

namespace base {
class AtExitManager;
}

namespace bexil {

struct IoRegistration {
  int fd;
  uint32_t events;
  OmnivexIoEventHandler* handler;
};

class OmnivexEngineImpl {
 public:
  static constexpr int kStrategyUnreadable = -19;
  static constexpr int kRegistration = -18;

  static OmnivexEngineImpl* Get();

  int Initialize();
  void Finalize();
  int AddIoEvent(int fd, unsigned int events, OmnivexIoEventHandler* handler);
  int ModifyIoEvent(int fd, unsigned int events);
  void RemoveIoEvent(int fd);
  void StartEventLoop();
  void StopEventLoop() { running_.store(false); }

  bool initialized() const { return initialized_.load(); }
  // A loop runs and has not been told to stop.
  bool running() const { return running_.load(); }
  bool IsRegistered(int fd);
  // The calling thread is the one inside the loop.
  bool InLoopThread();
  // Some thread is still inside the loop (it may be finishing its last turn).
  bool LoopActive();
  // The wait the next turn would use: 0 with a task queued, else the time to
  // the next alarm rounded up to whole milliseconds, at most 50 ms.
  int64_t TurnTimeoutUs() const;

 private:
  OmnivexEngineImpl();
  void RunOneTurn();
  void EnterSets(int fd, uint32_t events);  // lock held
  void LeaveSets(int fd);                   // lock held

  int bound_ = -1;
  fd_set read_set_;
  fd_set write_set_;
  fd_set except_set_;
  std::atomic<bool> running_{false};
  std::atomic<bool> initialized_{false};
  // A thread is inside the loop (running_ may already be cleared).
  bool loop_active_ = false;
  std::thread::id loop_thread_;
  std::condition_variable loop_done_;
  std::unordered_map<int, IoRegistration> registry_;
  std::mutex mu_;
  std::unique_ptr<base::AtExitManager> exit_manager_;
};

// Starts a detached thread running the loop unless a loop runs already.
void StartEngineThread();

}  // namespace bexil
