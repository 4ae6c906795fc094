// Runs work on the engine's loop thread and waits for its answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "event/task_queue.h"

namespace bexil::test {

template <typename F>
auto OnLoop(F f) {
  std::promise<decltype(f())> done;
  TaskQueue::Get()->PostTask([&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  auto fut = done.get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return fut.get();
}

// Asks `done` on the loop every 5 ms until it answers true or the limit passes.
inline bool WaitOnLoop(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!OnLoop(done)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace bexil::test
