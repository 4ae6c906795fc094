#include "HTicker.h"

#include <system_error>

#include "HTickerExecutor.h"

namespace {

constexpr int kFailure = -10000;

using Clock = std::chrono::steady_clock;

void RunSchedule(std::shared_ptr<TickerQueue> q, void (*handler)(void*), void* context,
                 Clock::time_point first, Clock::duration period, bool repeat) {
  Clock::time_point next = first;
  std::unique_lock<std::mutex> lock(q->mutex);
  while (!q->cancelled) {
    if (q->wake.wait_until(lock, next, [&] { return q->cancelled; })) break;
    lock.unlock();
    handler(context);
    lock.lock();
    if (!repeat) break;
    // Fixed-rate schedule; fires missed while a tick overran collapse into one.
    next += period;
    Clock::time_point now = Clock::now();
    while (next <= now) next += period;
  }
}

// Cancels the schedule and releases the queue. Waits for the worker unless
// this is the worker itself (a tick stopping its own timer).
void StopQueue(HTickerPrivate* p) {
  std::shared_ptr<TickerQueue> q = std::move(p->queue);
  p->queue.reset();
  p->source = false;
  if (!q) return;
  {
    std::lock_guard<std::mutex> g(q->mutex);
    q->cancelled = true;
  }
  q->wake.notify_all();
  if (!q->worker.joinable()) return;
  if (q->worker.get_id() == std::this_thread::get_id()) {
    q->worker.detach();
  } else {
    q->worker.join();
  }
}

}  // namespace

HTicker::HTicker(Callback callback, void* argument) : d(new HTickerPrivate) {
  d->callback = std::make_shared<Callback>(std::move(callback));
  d->argument = argument;
}

HTicker::~HTicker() {
  if (d == nullptr) return;
  StopQueue(d);
  delete d;
  d = nullptr;
}

int HTicker::Start(unsigned int ms, bool repeat) {
  if (d == nullptr) return kFailure;
  if (d->source || d->queue) StopQueue(d);

  std::shared_ptr<TickerQueue> q;
  try {
    q = std::make_shared<TickerQueue>();
  } catch (...) {
    return kFailure;
  }
  d->queue = q;

  Clock::duration period = std::chrono::milliseconds(static_cast<uint64_t>(ms));
  // A zero period would spin; the smallest period served is one millisecond.
  if (repeat && period == Clock::duration::zero()) period = std::chrono::milliseconds(1);
  Clock::time_point first = Clock::now() + std::chrono::milliseconds(static_cast<uint64_t>(ms));
  try {
    std::lock_guard<std::mutex> g(q->mutex);
    q->worker = std::thread(RunSchedule, q, &HTicker::TimerCallBack, static_cast<void*>(this),
                            first, period, repeat);
  } catch (const std::system_error&) {
    return kFailure;  // the queue stays held until Stop or destruction
  }
  d->source = true;
  return 0;
}

void HTicker::Stop() {
  if (d == nullptr) return;
  StopQueue(d);
}

void HTicker::TimerCallBack(void* context) {
  HTicker* self = static_cast<HTicker*>(context);
  if (self == nullptr || self->d == nullptr) return;
  std::shared_ptr<Callback> callback = self->d->callback;
  void* argument = self->d->argument;
  if (callback && *callback) (*callback)(argument);
}
