/*
 * Feeds fixed values to the two conversions behind the clock, so results do not depend on when the
 * tests run. One turns a time_t into local date fields, the other a timeval into whole
 * milliseconds.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <climits>

#include "HClockInternal.h"

TEST(HClock, FailedConversionGivesDefault) {
  // A year that does not fit the broken-down time makes localtime_r fail.
  HClock c = hclock_detail::DateTimeFrom(static_cast<time_t>(LLONG_MAX));
  EXPECT_EQ(1900, c.year);
  EXPECT_EQ(1, c.month);
  EXPECT_EQ(1, c.day);
  EXPECT_EQ(0, c.hour);
  EXPECT_EQ(0, c.minute);
  EXPECT_EQ(0, c.second);
}

TEST(HClock, TickTruncates) {
  // Leftover microseconds are dropped, not rounded: 5999 gives 5, and the last row is 1738367998 *
  // 1000 + 123.
  struct {
    long sec;
    long usec;
    int64_t ms;
  } cases[] = {{0, 5999, 5}, {0, 999, 0}, {1, 0, 1000}, {1738367998, 123456, 1738367998123LL}};
  for (const auto& c : cases) {
    struct timeval tv;
    tv.tv_sec = c.sec;
    tv.tv_usec = c.usec;
    EXPECT_EQ(c.ms, hclock_detail::TickFrom(tv)) << c.sec << "." << c.usec;
  }
}

TEST(HClock, DateTimeMatchesLocaltime) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2025-01-31 23:59:58 UTC: January must come out as month 1.
  HClock c = hclock_detail::DateTimeFrom(1738367998);
  EXPECT_EQ(2025, c.year);
  EXPECT_EQ(1, c.month);
  EXPECT_EQ(31, c.day);
  EXPECT_EQ(23, c.hour);
  EXPECT_EQ(59, c.minute);
  EXPECT_EQ(58, c.second);
}
