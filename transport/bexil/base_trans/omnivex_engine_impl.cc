/*
 * Serves registered descriptors, queued tasks and QUIC alarms from one select() loop, turn after
 * turn. registry_ says which handler belongs to a descriptor, and three master sets tell select()
 * what to watch; both are guarded by mu_, which is released before a handler runs, so a handler
 * may add or remove descriptors itself. Initialize has to come before StartEventLoop, which then
 * keeps its thread until StopEventLoop or Finalize clears a flag. Clearing a flag does not
 * interrupt select(), so the loop notices it at the end of the turn.
 */
#include "base_trans/omnivex_engine_impl.h"

#include <sys/select.h>

#include <cerrno>
#include <new>
#include <thread>
#include <vector>

#include "algorithm/omnivex_algorithm_config.h"
#include "bexil/omnivex_log.h"
#include "event/omnivex_alarm.h"
#include "event/task_queue.h"
#include "quic/core/congestion_control/cc_percept_sender.h"
#include "quic/base/at_exit.h"
#include "quic/base/logging.h"

namespace bexil {

// The kit's lazily made singletons register their clean-up here.
base::AtExitManager* g_exit_manager = nullptr;

OmnivexEngineImpl* OmnivexEngineImpl::Get() {
  static OmnivexEngineImpl* engine = new OmnivexEngineImpl;  // lives as long as the process
  return engine;
}

OmnivexEngineImpl::OmnivexEngineImpl() {
  FD_ZERO(&read_set_);
  FD_ZERO(&write_set_);
  FD_ZERO(&except_set_);
}

// A repeated call while initialized changes nothing and returns 0. After a failure initialized_ is
// still false, so the call can be made again. The lock ends with the inner block because mu_ is
// not recursive and AddIoEvent takes it, while the queue's pipe is put back afterwards.
int OmnivexEngineImpl::Initialize() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (initialized_) {
      VLOG(1) << "OmniVex engine has already been initialized";
      return 0;
    }
    if (!quic::OmnivexAlgorithmConfig::GetInstance()->LoadFromFile("algorithm.json", 14)) {
      LOG(ERROR) << "Failed to initialize OmniVex engine because config file cannot be parsed";
      return kStrategyUnreadable;
    }
    // Controller type 7 and its FEEDBACK path come with this library.
    quic::InstallPerceptControllers();
    exit_manager_.reset(new (std::nothrow) base::AtExitManager);
    g_exit_manager = exit_manager_.get();
    if (!exit_manager_) {
      LOG(ERROR) << "Failed to initialize OmniVex engine because g_exit_manager cannot be created";
      return -6;
    }
    FD_ZERO(&read_set_);
    FD_ZERO(&write_set_);
    FD_ZERO(&except_set_);
    // Set last, because the loop reads this flag without the lock and starts a turn as soon as it
    // is true.
    initialized_ = true;
  }
  // A Finalize forgot the queue's pipe with every other registration.
  TaskQueue::RegisterAgainIfMade();
  return 0;
}

// The order matters: tasks run while their descriptors are still registered, then registry_ is
// emptied, then the queue forgets its pipe, and the exit manager goes last. Clearing initialized_
// makes a running loop leave; running_ stays set until the loop clears it on its way out.
void OmnivexEngineImpl::Finalize() {
  if (!initialized_) {
    LOG(WARNING) << "Failed to finalize OmniVex engine because OmniVex engine is not initialized";
    return;
  }
  // Tasks first, and without the engine lock: they may remove descriptors.
  TaskQueue::Get()->RunTask();
  {
    std::lock_guard<std::mutex> lock(mu_);
    registry_.clear();
  }
  TaskQueue::Get()->ForgetRegistration();
  OmnivexSetLogLevel(OMNIVEX_LOG_INFO);
  {
    std::lock_guard<std::mutex> lock(mu_);
    exit_manager_.reset();
    g_exit_manager = nullptr;
    initialized_ = false;
  }
}

void OmnivexEngineImpl::EnterSets(int fd, uint32_t events) {
  if (events & OmnivexEngine::kRead) FD_SET(fd, &read_set_);
  if (events & OmnivexEngine::kWrite) FD_SET(fd, &write_set_);
  // Watched whatever events holds, so an exceptional condition is noticed even on a descriptor
  // registered for nothing else.
  FD_SET(fd, &except_set_);
  // select() wants the highest descriptor plus one, so descriptor 7 makes this 8. Removal does not
  // lower it, which only makes select() scan further.
  if (fd >= bound_) bound_ = fd + 1;
}

void OmnivexEngineImpl::LeaveSets(int fd) {
  FD_CLR(fd, &read_set_);
  FD_CLR(fd, &write_set_);
  FD_CLR(fd, &except_set_);
}

int OmnivexEngineImpl::AddIoEvent(int fd, unsigned int events, OmnivexIoEventHandler* handler) {
  if (fd < 0 || !handler) {
    LOG(ERROR) << "fd or handler is invalid.";
    return -1;
  }
  // select() sets hold descriptors below FD_SETSIZE only.
  if (fd >= FD_SETSIZE) {
    LOG(ERROR) << "fd " << fd << " is too large for the engine (limit " << FD_SETSIZE << ").";
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (registry_.count(fd)) {
    LOG(ERROR) << "io object already in list";
    return kRegistration;
  }
  // The handler is a plain pointer and must stay alive while registered. A loop already waiting in
  // select() works on copies of the sets and watches the new descriptor from its next turn.
  registry_[fd] = IoRegistration{fd, events, handler};
  if (running_)
    EnterSets(fd, events);
  else
    VLOG(1) << "add io event before engine loop start.";
  return 0;
}

int OmnivexEngineImpl::ModifyIoEvent(int fd, unsigned int events) {
  if (fd < 0) {
    LOG(ERROR) << "fd is invalid.";
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = registry_.find(fd);
  if (it == registry_.end()) {
    LOG(ERROR) << "io object not in list";
    return kRegistration;
  }
  if (running_) {
    it->second.events = events;
    // EnterSets only adds bits, so a change from read and write to read alone needs the old write
    // bit cleared first.
    LeaveSets(fd);
    EnterSets(fd, events);
  } else {
    VLOG(1) << "modify io event before engine loop start.";
  }
  return 0;
}

void OmnivexEngineImpl::RemoveIoEvent(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = registry_.find(fd);
  if (it == registry_.end()) return;
  registry_.erase(it);
  if (running_)
    LeaveSets(fd);
  else
    VLOG(1) << "remove io event before engine loop start.";
}

bool OmnivexEngineImpl::IsRegistered(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  return registry_.count(fd) != 0;
}

int64_t OmnivexEngineImpl::TurnTimeoutUs() const {
  if (!TaskQueue::Get()->empty()) return 0;
  const int64_t delay = AlarmManager::Get()->DelayToNextAlarmUs();
  // Rounding up keeps the loop from waking just before the alarm is due and turning again for
  // nothing: 1 becomes 1000, 1000 stays, 1001 becomes 2000.
  return (delay + 999) / 1000 * 1000;
}

void OmnivexEngineImpl::StartEventLoop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!initialized_) {
      LOG(WARNING) << "Failed to start event loop since OmniVex engine is not initialized";
      return;
    }
    // A stopped loop may still be finishing its last turn (on another
    // thread: the loop thread itself never waits for its own loop).
    if (loop_active_ && loop_thread_ == std::this_thread::get_id()) {
      VLOG(1) << "event loop already started";
      return;
    }
    // After StopEventLoop the old loop can still be in a turn, with running_ false and
    // loop_active_ true. Waiting for it keeps two threads from being inside at once. If another
    // starter gets in first, running_ ends the wait too.
    loop_done_.wait(lock, [this] { return !loop_active_ || running_; });
    if (running_) {
      VLOG(1) << "event loop already started";
      return;
    }
    // Tested again because the wait released mu_, and a Finalize may have run meanwhile.
    if (!initialized_) {
      LOG(WARNING) << "Failed to start event loop since OmniVex engine is not initialized";
      return;
    }
    running_ = true;
    loop_active_ = true;
    loop_thread_ = std::this_thread::get_id();
    // Descriptors added while no loop ran are in registry_ alone and enter the sets here.
    for (const auto& [fd, reg] : registry_) EnterSets(fd, reg.events);
  }
  TaskQueue::Get();  // made (and its pipe registered) before the first wait
  for (;;) {
    if (initialized_) {
      RunOneTurn();
      AlarmManager::Get()->FireDueAlarms();
      if (running_ && initialized_) continue;
    }
    // Leaving is decided under the lock that Initialize takes, so a loop
    // that sees a new Initialize goes on and one that ends clears running.
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ && initialized_) continue;
    running_ = false;
    loop_active_ = false;
    loop_done_.notify_all();
    return;
  }
}

void OmnivexEngineImpl::RunOneTurn() {
  const int64_t wait_us = TurnTimeoutUs();
  timeval timeout{0, static_cast<suseconds_t>(wait_us)};
  fd_set r, w, e;
  int nfds;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // select() overwrites the sets it is given, so it gets copies and the master sets survive the
    // turn.
    r = read_set_;
    w = write_set_;
    e = except_set_;
    nfds = bound_ < 0 ? 0 : bound_;
  }
  const int ready = select(nfds, &r, &w, &e, &timeout);
  // A timeout and a failed or interrupted select() end the turn alike; the caller still fires due
  // alarms before the next wait.
  if (ready < 1) return;
  // Handlers may change registry_, which would upset an iteration over it, so the walk uses a
  // copy. An entry added after the sets were copied has no bit in them and is passed over.
  std::vector<IoRegistration> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot.reserve(registry_.size());
    for (const auto& [fd, reg] : registry_) snapshot.push_back(reg);
  }
  for (const IoRegistration& entry : snapshot) {
    unsigned int bits;
    if (FD_ISSET(entry.fd, &e)) {
      // Reported as both readable and writable, whatever was asked for, so that the handler meets
      // the condition in its next read or write.
      bits = OmnivexEngine::kRead | OmnivexEngine::kWrite;
    } else {
      bits = (FD_ISSET(entry.fd, &r) ? OmnivexEngine::kRead : 0u) | (FD_ISSET(entry.fd, &w) ? OmnivexEngine::kWrite : 0u);
      if (!bits) continue;  // not ready: no look-up, no lock
    }
    OmnivexIoEventHandler* handler;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = registry_.find(entry.fd);
      if (it == registry_.end()) continue;  // removed by an earlier handler
      handler = it->second.handler;
    }
    handler->OnIoEvent(entry.fd, bits);
  }
}

bool OmnivexEngineImpl::InLoopThread() {
  std::lock_guard<std::mutex> lock(mu_);
  // loop_thread_ keeps its value after the loop ends, so the id alone would not tell.
  return loop_active_ && loop_thread_ == std::this_thread::get_id();
}

bool OmnivexEngineImpl::LoopActive() {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_active_;
}

void StartEngineThread() {
  static std::mutex starter;
  std::lock_guard<std::mutex> lock(starter);
  OmnivexEngineImpl* engine = OmnivexEngineImpl::Get();
  // running() turns true only when the new thread gets into StartEventLoop, so two quick calls can
  // start two threads; the later one finds running_ set and returns.
  if (engine->running()) return;
  std::thread([engine] { engine->StartEventLoop(); }).detach();
}

// The exported handle.

OmnivexIoEventHandler::~OmnivexIoEventHandler() = default;

// A handle has no state of its own: each one points to the same engine, and destroying a handle
// leaves the engine as it is.
OmnivexEngine::OmnivexEngine() : impl_(OmnivexEngineImpl::Get()) {}
OmnivexEngine::~OmnivexEngine() = default;

OmnivexEngine* OmnivexEngine::GetInstance() {
  static OmnivexEngine engine;
  return &engine;
}

int OmnivexEngine::Initialize() { return impl_->Initialize(); }
void OmnivexEngine::Finalize() { impl_->Finalize(); }
int OmnivexEngine::AddIoEvent(int fd, unsigned int events, OmnivexIoEventHandler* handler) {
  return impl_->AddIoEvent(fd, events, handler);
}
int OmnivexEngine::ModifyIoEvent(int fd, unsigned int events) { return impl_->ModifyIoEvent(fd, events); }
void OmnivexEngine::RemoveIoEvent(int fd) { impl_->RemoveIoEvent(fd); }
void OmnivexEngine::StartEventLoop() { impl_->StartEventLoop(); }
void OmnivexEngine::StopEventLoop() { impl_->StopEventLoop(); }

}  // namespace bexil
