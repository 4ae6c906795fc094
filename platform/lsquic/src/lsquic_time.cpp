#include <time.h>

#include "lsquic_time.h"

static lsquic_clock_f g_clock;
static void *g_clock_ctx;

void
lsquic_time_set_clock (lsquic_clock_f clock, void *ctx)
{
    g_clock_ctx = ctx;
    g_clock = clock;
}

lsquic_time_t
lsquic_time_now (void)
{
    if (g_clock)
        return g_clock(g_clock_ctx);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (lsquic_time_t) ts.tv_sec * 1000000 + (lsquic_time_t) ts.tv_nsec / 1000;
}
