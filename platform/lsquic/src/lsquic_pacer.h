/* Pacer: spaces packets by the congestion module's rate.  The first
 * PACER_BURST_TOKENS packets after a quiet period go at once; the one
 * after them waits for the last of them, and each later one for the one
 * before, by its size over the rate.  A packet is let out when the next
 * send time is no further away than the clock granularity. */
#ifndef LSQUIC_PACER_H
#define LSQUIC_PACER_H

#include "lsquic_send_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

enum pacer_flags { PA_LAST_SCHED_DELAYED = 1 << 0 };

/* Transfer time of one packet, microseconds. */
typedef lsquic_time_t (*tx_time_f)(void *ctx, unsigned packet_sz, int in_recovery);

void lsquic_pacer_init (struct pacer *, const struct lsquic_conn *,
                        unsigned clock_granularity);
/* bytes_scheduled: for the additions; the kit's pacer does not read it. */
int lsquic_pacer_can_schedule (struct pacer *, unsigned n_in_flight, int bytes_scheduled);
void lsquic_pacer_packet_scheduled (struct pacer *, unsigned n_in_flight, int in_recovery,
                                    tx_time_f, void *tx_ctx, unsigned packet_sz);
void lsquic_pacer_loss_event (struct pacer *);
/* Next time a packet may go; 0 when one may go now. */
lsquic_time_t lsquic_pacer_next_sched (const struct pacer *);
#define lsquic_pacer_delayed(pacer) ((pacer)->pa_flags & PA_LAST_SCHED_DELAYED)

#ifdef __cplusplus
}
#endif

#endif
