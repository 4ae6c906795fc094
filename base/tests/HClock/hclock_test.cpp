/*
 * Exercises the public clock and sleep calls against the system's own clocks. Exact values are
 * checked for the layout and defaults, while live readings get a tolerance because two samples are
 * never taken at the same instant.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <type_traits>

#include "HClock.h"

TEST(HClock, LayoutIsSixInt32Fields) {
  static_assert(sizeof(HClock) == 6 * sizeof(int32_t), "six fields, nothing else");
  static_assert(std::is_standard_layout<HClock>::value, "plain layout");
  HClock c;
  EXPECT_EQ(reinterpret_cast<int32_t*>(&c), &c.year);
  // With the size check above, this pins second as the last of six 32-bit slots, so code that
  // reads the fields as a plain array keeps working.
  EXPECT_EQ(reinterpret_cast<int32_t*>(&c) + 5, &c.second);
}

TEST(HClock, DefaultIs1900) {
  HClock c;
  EXPECT_EQ(1900, c.year);
  EXPECT_EQ(1, c.month);
  EXPECT_EQ(1, c.day);
  EXPECT_EQ(0, c.hour);
  EXPECT_EQ(0, c.minute);
  EXPECT_EQ(0, c.second);
}




TEST(HSleep, ZeroAndNegativeReturnAtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  HSleep(0);
  HSleep(-1);
  // INT_MIN has no positive counterpart in an int, so negating it would overflow.
  HSleep(INT_MIN);
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(spent, std::chrono::milliseconds(500));
}

TEST(HSleep, SleepsAtLeastTheTime) {
  auto t0 = std::chrono::steady_clock::now();
  HSleep(50);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(HClock, TickFollowsSystemClock) {
  int64_t sys = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t tick = HClock::GetCurrentTick();
  EXPECT_LE(std::llabs(tick - sys), 1000);
}

TEST(HClock, CurrentDateTimeMatchesLocaltime) {
  HClock now = HClock::GetCurrentDateTime();
  time_t t = time(nullptr);
  struct tm parts;
  // This sample is taken after the one under test, so only year and month are compared; finer
  // fields could differ by then.
  localtime_r(&t, &parts);
  EXPECT_EQ(parts.tm_year + 1900, now.year);
  EXPECT_EQ(parts.tm_mon + 1, now.month);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
}
