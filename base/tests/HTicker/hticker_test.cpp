#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "HTicker.h"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

// Records every tick's time and thread, and lets the test wait for a count.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> when;
  std::vector<std::thread::id> threads;
  std::vector<void*> args;

  HTicker::Callback Callback() {
    return [this](void* arg) {
      std::lock_guard<std::mutex> g(m);
      when.push_back(Clock::now());
      threads.push_back(std::this_thread::get_id());
      args.push_back(arg);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, milliseconds limit = milliseconds(10000)) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, limit, [&] { return when.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return when.size();
  }
};

}  // namespace

TEST(HTicker, OneShotFiresOnceAfterPeriodWithArgument) {
  Recorder r;
  int token = 0;
  HTicker t(r.Callback(), &token);
  Clock::time_point started = Clock::now();
  ASSERT_EQ(0, t.Start(300, false));
  ASSERT_TRUE(r.WaitFor(1));
  std::this_thread::sleep_for(milliseconds(700));
  std::lock_guard<std::mutex> g(r.m);
  ASSERT_EQ(1u, r.when.size());
  EXPECT_GE(r.when[0] - started, milliseconds(300));
  EXPECT_EQ(&token, r.args[0]);
  EXPECT_NE(std::this_thread::get_id(), r.threads[0]);
}

TEST(HTicker, RepeatingFollowsFixedScheduleUntilStop) {
  Recorder r;
  HTicker t(r.Callback(), nullptr);
  Clock::time_point started = Clock::now();
  ASSERT_EQ(0, t.Start(100, true));
  ASSERT_TRUE(r.WaitFor(5));
  t.Stop();
  size_t atStop = r.Count();
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(atStop, r.Count());
  std::lock_guard<std::mutex> g(r.m);
  // Tick k comes no earlier than k periods after Start; the first is not immediate.
  for (size_t k = 0; k < r.when.size(); ++k) {
    EXPECT_GE(r.when[k] - started, milliseconds(100 * (k + 1))) << "tick " << k;
  }
  for (size_t k = 1; k < r.threads.size(); ++k) EXPECT_EQ(r.threads[0], r.threads[k]);
}

TEST(HTicker, RestartDropsOldSchedule) {
  Recorder r;
  HTicker t(r.Callback(), nullptr);
  ASSERT_EQ(0, t.Start(50, true));
  ASSERT_TRUE(r.WaitFor(2));
  ASSERT_EQ(0, t.Start(60000, false));
  size_t atRestart = r.Count();
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(atRestart, r.Count());
  // And a restart after a stop arms again.
  t.Stop();
  ASSERT_EQ(0, t.Start(50, false));
  EXPECT_TRUE(r.WaitFor(atRestart + 1));
}

TEST(HTicker, StopWithoutStartAndTwiceIsHarmless) {
  Recorder r;
  HTicker t(r.Callback(), nullptr);
  t.Stop();
  t.Stop();
  ASSERT_EQ(0, t.Start(20, false));
  ASSERT_TRUE(r.WaitFor(1));
  t.Stop();
  t.Stop();
  EXPECT_EQ(1u, r.Count());
}

TEST(HTicker, DestroyingRunningTimerEndsTicks) {
  std::atomic<int> ticks{0};
  auto* t = new HTicker([&](void*) { ticks++; }, nullptr);
  ASSERT_EQ(0, t->Start(20, true));
  while (ticks.load() < 2) std::this_thread::sleep_for(milliseconds(5));
  delete t;
  int atDelete = ticks.load();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(atDelete, ticks.load());
}

TEST(HTicker, StopWaitsForTickInFlight) {
  std::atomic<bool> inTick{false};
  std::atomic<bool> finished{false};
  HTicker t(
      [&](void*) {
        inTick = true;
        std::this_thread::sleep_for(milliseconds(300));
        finished = true;
      },
      nullptr);
  ASSERT_EQ(0, t.Start(10, false));
  while (!inTick.load()) std::this_thread::sleep_for(milliseconds(1));
  t.Stop();
  EXPECT_TRUE(finished.load());
}

TEST(HTicker, DestroyWaitsForTickInFlight) {
  std::atomic<bool> inTick{false};
  std::atomic<bool> finished{false};
  auto* t = new HTicker(
      [&](void*) {
        inTick = true;
        std::this_thread::sleep_for(milliseconds(300));
        finished = true;
      },
      nullptr);
  ASSERT_EQ(0, t->Start(10, true));
  while (!inTick.load()) std::this_thread::sleep_for(milliseconds(1));
  delete t;
  EXPECT_TRUE(finished.load());
}

TEST(HTicker, TickMayStopRestartOrDestroyItsOwnTimer) {
  // Stop from the tick: no deadlock, no further tick.
  {
    std::atomic<int> ticks{0};
    HTicker* self = nullptr;
    HTicker t(
        [&](void*) {
          ticks++;
          self->Stop();
        },
        nullptr);
    self = &t;
    ASSERT_EQ(0, t.Start(10, true));
    while (ticks.load() < 1) std::this_thread::sleep_for(milliseconds(2));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(1, ticks.load());
  }
  // Restart from the tick: the new one-shot schedule follows.
  {
    std::atomic<int> ticks{0};
    HTicker* self = nullptr;
    HTicker t(
        [&](void*) {
          if (++ticks == 1) self->Start(10, false);
        },
        nullptr);
    self = &t;
    ASSERT_EQ(0, t.Start(10, false));
    while (ticks.load() < 2) std::this_thread::sleep_for(milliseconds(2));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(2, ticks.load());
  }
  // Destroy from the tick; the captured state outlives the timer.
  {
    std::atomic<int> ticks{0};
    std::atomic<bool> gone{false};
    HTicker* self = nullptr;
    self = new HTicker(
        [&](void*) {
          ticks++;
          delete self;
          gone = true;
        },
        nullptr);
    ASSERT_EQ(0, self->Start(10, true));
    while (!gone.load()) std::this_thread::sleep_for(milliseconds(2));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(1, ticks.load());
  }
}

TEST(HTicker, TicksOfOneTimerNeverOverlap) {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> ticks{0};
  HTicker t(
      [&](void*) {
        if (running.fetch_add(1) != 0) overlaps++;
        std::this_thread::sleep_for(milliseconds(30));  // longer than the period
        running.fetch_sub(1);
        ticks++;
      },
      nullptr);
  ASSERT_EQ(0, t.Start(5, true));
  while (ticks.load() < 5) std::this_thread::sleep_for(milliseconds(5));
  t.Stop();
  EXPECT_EQ(0, overlaps.load());
}

TEST(HTicker, EmptyCallableTicksHarmlessly) {
  HTicker t(HTicker::Callback(), nullptr);
  ASSERT_EQ(0, t.Start(5, true));
  std::this_thread::sleep_for(milliseconds(50));
  t.Stop();
}
