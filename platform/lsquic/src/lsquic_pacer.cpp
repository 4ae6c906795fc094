/*
 * Decides whether a packet may leave now and works out when the next one may. The caller asks
 * lsquic_pacer_can_schedule first, which stores the clock in pa_now, then reports the packet to
 * lsquic_pacer_packet_scheduled, which reuses that reading and moves pa_next_sched on by the
 * packet's transfer time. Burst tokens bypass the schedule until they run out or a loss takes
 * them.
 */
#include <string.h>

#include "lsquic_pacer.h"
#include "lsquic_conn.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_PACER
#undef LSQUIC_LOG_CONN_ID
#define LSQUIC_LOG_CONN_ID CN_SCID(pacer->pa_conn)
#include "lsquic_logger.h"

void
lsquic_pacer_init (struct pacer *pacer, const struct lsquic_conn *conn,
                   unsigned clock_granularity)
{
    memset(pacer, 0, sizeof(*pacer));
    pacer->pa_conn = conn;
    pacer->pa_burst_tokens = PACER_BURST_TOKENS;
    pacer->pa_clock_granularity = clock_granularity;
}

int
lsquic_pacer_can_schedule (struct pacer *pacer, unsigned n_in_flight, int bytes_scheduled)
{
    const lsquic_time_t now = lsquic_time_now();
    pacer->pa_now = now;
    int can;
    // A negative bytes_scheduled keeps the normal path even while pa_probing is set.
    if (bytes_scheduled >= 0 && pacer->pa_probing)
    {
        /* A probe goes out as one burst of at least the probe size. */
        can = pacer->pa_ready && (uint32_t) bytes_scheduled < pacer->pa_min_percept_size;
        pacer->pa_next_sched = now;
        LSQ_DEBUG("%s: scheduled %u, ready %d, min_percept_size %u, can %d", __func__,
                  (unsigned) bytes_scheduled, (int) pacer->pa_ready,
                  (unsigned) pacer->pa_min_percept_size, can);
        return can;
    }
    // With granularity 1000, now 5000 and pa_next_sched 5800, the packet may go 800 early.
    if (pacer->pa_burst_tokens > 0 || n_in_flight == 0)
        can = 1;
    else
        can = pacer->pa_next_sched <= now + pacer->pa_clock_granularity;
    if (can)
        pacer->pa_flags &= ~PA_LAST_SCHED_DELAYED;
    else
    {
        pacer->pa_flags |= PA_LAST_SCHED_DELAYED;
        pacer->pa_last_delayed = now;
    }
    LSQ_DEBUG("%s: %d", __func__, can);
    return can;
}

void
lsquic_pacer_packet_scheduled (struct pacer *pacer, unsigned n_in_flight, int in_recovery,
                               tx_time_f tx_time, void *tx_ctx, unsigned packet_sz)
{
    ++pacer->pa_n_scheduled;
    const lsquic_time_t now = pacer->pa_now ? pacer->pa_now : lsquic_time_now();
    // The refilled tokens are used at once: this same packet takes the first one below.
    if (n_in_flight == 0 && pacer->pa_burst_tokens == 0)
    {
        /* quiet again: a new burst */
        pacer->pa_burst_tokens = PACER_BURST_TOKENS;
        pacer->pa_next_sched = 0;
    }
    const lsquic_time_t tx = tx_time(tx_ctx, packet_sz, in_recovery);
    if (pacer->pa_burst_tokens > 0)
    {
        /* the packet after the last token waits for this one */
        --pacer->pa_burst_tokens;
        pacer->pa_next_sched = now + tx;
        return;
    }
    /* A schedule that fell behind restarts from now, not from the past. */
    const lsquic_time_t base = pacer->pa_next_sched > now ? pacer->pa_next_sched : now;
    // With pa_next_sched 1000 and tx 50, now 900 gives 1050 and now 1200 gives 1250.
    pacer->pa_next_sched = base + tx;
    pacer->pa_sched_advanced = 1;
}

void
lsquic_pacer_loss_event (struct pacer *pacer)
{
    // pa_next_sched stays, so spacing goes on from the last packet.
    pacer->pa_burst_tokens = 0;
    LSQ_DEBUG("loss event: no burst tokens");
}

lsquic_time_t
lsquic_pacer_next_sched (const struct pacer *pacer)
{
    if (pacer->pa_burst_tokens > 0)
        return 0;
    return pacer->pa_next_sched;
}
