/*
 * Keeps alarms as a bit mask of armed ids, with expiry times and callbacks in arrays indexed by
 * the same id. The owner registers callbacks, arms and disarms alarms, asks for the earliest
 * expiry and rings those that are due.
 */
#include <string.h>

#include "lsquic_alarmset.h"

void
lsquic_alarmset_init (struct lsquic_alarmset *alset)
{
    memset(alset, 0, sizeof(*alset));
}

void
lsquic_alarmset_init_alarm (struct lsquic_alarmset *alset, enum alarm_id id,
                            lsquic_alarm_cb_f cb, void *cb_ctx)
{
    alset->as_cb[id] = cb;
    alset->as_cb_ctx[id] = cb_ctx;
}

void
lsquic_alarmset_set (struct lsquic_alarmset *alset, enum alarm_id id, lsquic_time_t expiry)
{
    // Arming an alarm that is already armed just replaces its expiry.
    alset->as_armed_set |= 1u << id;
    alset->as_expiry[id] = expiry;
}

void
lsquic_alarmset_unset (struct lsquic_alarmset *alset, enum alarm_id id)
{
    alset->as_armed_set &= ~(1u << id);
}

int
lsquic_alarmset_is_set (const struct lsquic_alarmset *alset, enum alarm_id id)
{
    return !!(alset->as_armed_set & (1u << id));
}

void
lsquic_alarmset_ring_expired (struct lsquic_alarmset *alset, lsquic_time_t now)
{
    for (unsigned id = 0; id < MAX_LSQUIC_ALARMS; ++id)
        if ((alset->as_armed_set & (1u << id)) && alset->as_expiry[id] <= now)
        {
            // Disarmed before the callback, so that the callback can arm the same alarm again
            // without losing it.
            alset->as_armed_set &= ~(1u << id);
            if (alset->as_cb[id])
                alset->as_cb[id]((enum alarm_id) id, alset->as_cb_ctx[id],
                                 alset->as_expiry[id], now);
        }
}

int
lsquic_alarmset_mintime (const struct lsquic_alarmset *alset, lsquic_time_t *min,
                         enum alarm_id *which)
{
    int found = 0;
    // On equal expiry times the lowest id wins; *min is read only once an armed alarm has filled
    // it.
    for (unsigned id = 0; id < MAX_LSQUIC_ALARMS; ++id)
        if ((alset->as_armed_set & (1u << id)) && (!found || alset->as_expiry[id] < *min))
        {
            found = 1;
            *min = alset->as_expiry[id];
            if (which)
                *which = (enum alarm_id) id;
        }
    return found;
}
