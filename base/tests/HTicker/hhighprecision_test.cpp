#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "HHighPrecisionTime.h"

using namespace std::chrono;

TEST(HHighPrecisionTime, AlwaysZero) {
  HHighPrecisionTime h;
  EXPECT_EQ(0, h.GetElapsedMilliseconds());
  h.Start();
  std::this_thread::sleep_for(milliseconds(5));
  h.Stop();
  EXPECT_EQ(0, h.GetElapsedMilliseconds());
}
