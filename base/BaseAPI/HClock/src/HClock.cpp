/*
 * Reads the wall clock as calendar fields or as a millisecond tick, and sleeps for a given time.
 * The two readers fetch the current time and hand it to the conversions in hclock_detail, which
 * take it as an argument so that a fixed time can be converted too. No state is kept between
 * calls.
 */
#include "HClock.h"

#include <errno.h>
#include <time.h>

#include "HClockInternal.h"

HClock::HClock() : year(1900), month(1), day(1), hour(0), minute(0), second(0) {}

HClock::~HClock() {}

namespace hclock_detail {

HClock DateTimeFrom(time_t seconds) {
  HClock value;
  struct tm parts;
  if (localtime_r(&seconds, &parts) == nullptr) {
    return value;
  }
  value.year = parts.tm_year + 1900;
  value.month = parts.tm_mon + 1;
  value.day = parts.tm_mday;
  value.hour = parts.tm_hour;
  value.minute = parts.tm_min;
  value.second = parts.tm_sec;
  return value;
}

int64_t TickFrom(const struct timeval& tv) {
  int64_t micros = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  return micros / 1000;  // C++ division truncates toward zero
}

}  // namespace hclock_detail

HClock HClock::GetCurrentDateTime() { return hclock_detail::DateTimeFrom(time(nullptr)); }

int64_t HClock::GetCurrentTick() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return hclock_detail::TickFrom(tv);
}

extern "C" void HSleep(int ms) {
  if (ms <= 0) return;
  // Widened before multiplying, as an int would overflow above 2147 ms; 1500 ms gives 1500000000
  // ns, split into 1 s and 500000000 ns.
  int64_t ns = static_cast<int64_t>(ms) * 1000000;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ns / 1000000000);
  req.tv_nsec = static_cast<long>(ns % 1000000000);
  // Resume after a signal so the caller still sleeps the whole time.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}
