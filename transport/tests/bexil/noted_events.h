// What a test's event handler notes under one lock, and a wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

struct NotedEvents {
  template <typename F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    cv.notify_all();
  }
  bool Wait(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, done);
  }
  std::mutex mu;
  std::condition_variable cv;
};
