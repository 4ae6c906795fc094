// Conversions behind HClock, reachable by the tests of this library.
#ifndef HCLOCK_INTERNAL_H
#define HCLOCK_INTERNAL_H

#include <sys/time.h>
#include <time.h>

#include "HClock.h"

namespace hclock_detail {
HClock DateTimeFrom(time_t seconds);
int64_t TickFrom(const struct timeval& tv);
}  // namespace hclock_detail

#endif
