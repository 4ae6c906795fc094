// Callbacks run, last registered first, when the innermost AtExitManager is
// destroyed (or ProcessCallbacksNow is called).
#pragma once

#include <mutex>
#include <vector>

#include "quic/base/callback.h"

namespace base {

class AtExitManager {
 public:
  using AtExitCallbackType = void (*)(void*);

  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  ~AtExitManager();

  // False (and nothing registered) when no manager exists.
  static bool RegisterCallback(AtExitCallbackType func, void* param);
  static bool RegisterTask(OnceClosure task);
  static void ProcessCallbacksNow();

 private:
  std::mutex lock_;
  std::vector<OnceClosure> stack_;
  AtExitManager* next_manager_;
};

}  // namespace base
