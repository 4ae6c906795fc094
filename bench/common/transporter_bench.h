// What the benchmarks of the exported transport share: the process's engine
// started once, and a polled wait for a condition set by another thread.
#pragma once

#include <chrono>
#include <thread>

#include "session_fixture.h"

namespace bexil::test {

struct Engine {
  Engine() { StartEngine(); }
  static void Ensure() { static Engine e; }
};

template <typename F>
bool WaitFor(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace bexil::test
