// Calendar date-time of the current second, millisecond wall-clock tick, sleep.
#ifndef HCLOCK_H
#define HCLOCK_H

#include <stdint.h>

#define HCLOCK_API __attribute__((visibility("default")))

// Other files read the fields directly: order and width are fixed.
class HCLOCK_API HClock {
public:
  HClock();
  ~HClock();

  // Local date and time of the current second; 1900-01-01 00:00:00 when the
  // local-time conversion fails.
  static HClock GetCurrentDateTime();
  // Milliseconds since 1970-01-01 00:00:00 UTC by the wall clock (not monotonic).
  static int64_t GetCurrentTick();

  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
};

extern "C" HCLOCK_API void HSleep(int ms);

#endif
