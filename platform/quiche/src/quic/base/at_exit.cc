/*
 * Keeps a global chain of managers, linked through next_manager_, and queues closures on the
 * innermost one. Destruction drains the queue first and then makes the previous manager current,
 * so managers must be destroyed in reverse order of construction.
 */
#include "quic/base/at_exit.h"

#include <atomic>

namespace base {
namespace {
std::mutex g_top_lock;
AtExitManager* g_top_manager = nullptr;
}  // namespace

AtExitManager::AtExitManager() {
  std::lock_guard<std::mutex> l(g_top_lock);
  next_manager_ = g_top_manager;
  g_top_manager = this;
}

AtExitManager::~AtExitManager() {
  ProcessCallbacksNow();
  std::lock_guard<std::mutex> l(g_top_lock);
  g_top_manager = next_manager_;
}

bool AtExitManager::RegisterCallback(AtExitCallbackType func, void* param) {
  return RegisterTask(OnceClosure([func, param] { func(param); }));
}

bool AtExitManager::RegisterTask(OnceClosure task) {
  std::lock_guard<std::mutex> l(g_top_lock);
  if (!g_top_manager) return false;
  std::lock_guard<std::mutex> m(g_top_manager->lock_);
  g_top_manager->stack_.push_back(std::move(task));
  return true;
}

void AtExitManager::ProcessCallbacksNow() {
  AtExitManager* top;
  {
    std::lock_guard<std::mutex> l(g_top_lock);
    top = g_top_manager;
  }
  if (!top) return;
  // Callbacks may register more; run until none is left.
  for (;;) {
    std::vector<OnceClosure> tasks;
    {
      std::lock_guard<std::mutex> m(top->lock_);
      // Swapping the batch out releases the lock before any closure runs. A closure can then call
      // RegisterTask, which takes this same non-recursive mutex.
      tasks.swap(top->stack_);
    }
    if (tasks.empty()) break;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) std::move(*it).Run();
  }
}

}  // namespace base
