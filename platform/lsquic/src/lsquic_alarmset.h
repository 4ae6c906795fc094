/* A connection's alarms: one expiry time and callback per alarm. */
#ifndef LSQUIC_ALARMSET_H
#define LSQUIC_ALARMSET_H

#include "lsquic_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New alarms go before MAX_LSQUIC_ALARMS. */
enum alarm_id
{
    AL_ACK_APP,
    AL_IDLE,
    AL_PING,
    AL_PACK_TOL,
    AL_RETX_APP,        /* loss detection and probe time-out */
    AL_CCPROCESS,       /* ticks the connection for the congestion module's work */
    MAX_LSQUIC_ALARMS
};

typedef void (*lsquic_alarm_cb_f)(enum alarm_id, void *cb_ctx, lsquic_time_t expiry,
                                  lsquic_time_t now);

struct lsquic_alarmset
{
    unsigned            as_armed_set;
    lsquic_time_t       as_expiry[MAX_LSQUIC_ALARMS];
    lsquic_alarm_cb_f   as_cb[MAX_LSQUIC_ALARMS];
    void               *as_cb_ctx[MAX_LSQUIC_ALARMS];
};

void lsquic_alarmset_init (struct lsquic_alarmset *);
void lsquic_alarmset_init_alarm (struct lsquic_alarmset *, enum alarm_id,
                                 lsquic_alarm_cb_f, void *cb_ctx);
void lsquic_alarmset_set (struct lsquic_alarmset *, enum alarm_id, lsquic_time_t expiry);
void lsquic_alarmset_unset (struct lsquic_alarmset *, enum alarm_id);
int lsquic_alarmset_is_set (const struct lsquic_alarmset *, enum alarm_id);
/* Calls the callback of every alarm that has expired, after disarming it. */
void lsquic_alarmset_ring_expired (struct lsquic_alarmset *, lsquic_time_t now);
/* Earliest expiry of the armed alarms: 1 and the time (and which alarm,
 * when asked), or 0 when none is armed. */
int lsquic_alarmset_mintime (const struct lsquic_alarmset *, lsquic_time_t *min,
                             enum alarm_id *which);

#ifdef __cplusplus
}
#endif

#endif
