// The serial executor that stands in for a dispatch queue with one timer source:
// a worker thread running a steady-clock schedule.
#ifndef HTICKER_EXECUTOR_H
#define HTICKER_EXECUTOR_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "HTicker.h"

struct TickerQueue {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;
  std::thread worker;
};

struct HTickerPrivate {
  // Shared with a tick in flight, so that a tick may destroy its own timer.
  std::shared_ptr<HTicker::Callback> callback;
  void* argument = nullptr;
  std::shared_ptr<TickerQueue> queue;  // the running timer's executor, or none
  bool source = false;                 // a schedule runs on the queue
};

#endif
