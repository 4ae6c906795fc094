/*
 * Reads the monotonic clock as whole microseconds and provides one shared clock object that is
 * created on first use and never deleted.
 */
#include "quic/base/time.h"

#include <time.h>

namespace base {

TimeTicks TimeTicks::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TimeTicks(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

const DefaultTickClock* DefaultTickClock::GetInstance() {
  static const DefaultTickClock* clock = new DefaultTickClock();
  return clock;
}

}  // namespace base
