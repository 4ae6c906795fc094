/* Kit clock.  Tests may replace the monotonic clock by a virtual one. */
#ifndef LSQUIC_TIME_H
#define LSQUIC_TIME_H

#include "lsquic.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef lsquic_time_t (*lsquic_clock_f)(void *ctx);

/* Null restores the monotonic clock. */
void lsquic_time_set_clock (lsquic_clock_f clock, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
