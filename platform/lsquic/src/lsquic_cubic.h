/* CUBIC congestion control (RFC 9438), counted in bytes.
 *
 * How far it goes: slow start with the RFC 9002 initial window, the cubic
 * window function W_cubic(t) = C (t - K)^3 + W_max with C = 0.4 and
 * beta = 0.7, the Reno-friendly estimate, fast convergence, one reduction
 * per loss event (recovery ends with the ACK of a packet sent after the
 * reduction), the minimum window on persistent congestion, and a restart
 * of the epoch after a quiet period.  No HyStart. */
#ifndef LSQUIC_CUBIC_H
#define LSQUIC_CUBIC_H

#include "lsquic_cong_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lsquic_rtt_stats;

#define CUBIC_C     0.4
#define CUBIC_BETA  0.7

struct lsquic_cubic
{
    const struct lsquic_conn_public *cu_pub;
    const struct lsquic_rtt_stats   *cu_rtt;
    uint64_t        cu_cwnd;            /* bytes */
    uint64_t        cu_ssthresh;
    uint64_t        cu_w_max;           /* bytes */
    uint64_t        cu_w_est;           /* Reno-friendly estimate, bytes */
    uint64_t        cu_cwnd_epoch;      /* window at the start of the epoch */
    double          cu_k;               /* seconds */
    lsquic_time_t   cu_epoch_start;     /* 0: no epoch */
    lsquic_time_t   cu_recovery_start;  /* sent before this: same loss event */
    unsigned        cu_mss;
    unsigned        cu_flags;
    uint64_t        cu_n_loss_events;
};

enum cubic_flags { CU_IN_RECOVERY = 1 << 0, CU_FAST_CONV = 1 << 1 };

extern const struct cong_ctl_if lsquic_cong_cubic_if;

/* W_cubic(t) in bytes for a window reduced from w_max (bytes). */
/* Bandwidth estimate in kbps: window x 8000 / smoothed RTT, 1..1000000. */
uint64_t lsquic_cubic_get_bw (void *cong_ctl);
double lsquic_cubic_w_cubic (const struct lsquic_cubic *, double t_sec);

#ifdef __cplusplus
}
#endif

#endif
