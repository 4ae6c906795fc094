/* BBR congestion control, kept small: what the media additions read of it.
 *
 * How far it goes: delivery-rate samples per acknowledged packet, a
 * windowed maximum-bandwidth filter over 10 round trips, a minimum-RTT
 * filter over 10 s, the initial window of 10 packets, STARTUP with the gain
 * 2.885 (2/ln 2) until the bandwidth stops growing by a quarter for three
 * rounds, DRAIN, then PROBE_BW's eight-phase gain cycle; the window is
 * gain x bandwidth x minimum RTT (in floating point, never below 4
 * packets).  No PROBE_RTT, no loss-based bounds, no ACK-aggregation
 * allowance. */
#ifndef LSQUIC_BBR_H
#define LSQUIC_BBR_H

#include "lsquic_cong_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lsquic_rtt_stats;

#define BBR_HIGH_GAIN       2.885
#define BBR_BW_WINDOW       10          /* round trips */
#define BBR_MIN_RTT_WINDOW  10000000    /* us */
#define BBR_N_SAMPLES       4096        /* send records kept, by packet number */

enum bbr_mode { BBR_STARTUP, BBR_DRAIN, BBR_PROBE_BW };

/* Delivery state of one sent packet. */
struct bbr_sent_rec
{
    lsquic_packno_t packno;
    uint64_t        delivered;          /* bytes delivered when it was sent */
    lsquic_time_t   delivered_time;
    lsquic_time_t   first_sent_time;
    uint8_t         app_limited;
    uint8_t         used;
};

struct bbr_bw_sample { uint64_t bw; uint64_t round; };

struct lsquic_bbr
{
    const struct lsquic_conn_public *bbr_pub;
    const struct lsquic_rtt_stats   *bbr_rtt;
    struct bbr_sent_rec *bbr_recs;          /* BBR_N_SAMPLES, allocated */
    enum bbr_mode   bbr_mode;
    unsigned        bbr_mss;
    uint64_t        bbr_cwnd;
    uint64_t        bbr_init_cwnd;
    double          bbr_pacing_gain;
    double          bbr_cwnd_gain;
    /* delivery-rate sampling */
    uint64_t        bbr_delivered;
    lsquic_time_t   bbr_delivered_time;
    lsquic_time_t   bbr_first_sent_time;
    /* round counting */
    uint64_t        bbr_round;
    uint64_t        bbr_next_round_delivered;
    /* maximum-bandwidth filter: the best three over the window */
    struct bbr_bw_sample bbr_bw[3];         /* bytes/s */
    /* minimum RTT */
    lsquic_time_t   bbr_min_rtt;
    lsquic_time_t   bbr_min_rtt_stamp;
    /* STARTUP exit */
    uint64_t        bbr_full_bw;
    unsigned        bbr_full_bw_count;
    int             bbr_filled_pipe;
    /* PROBE_BW cycle */
    unsigned        bbr_cycle_idx;
    lsquic_time_t   bbr_cycle_stamp;
    uint64_t        bbr_in_flight;
    uint64_t        bbr_n_samples;
};

extern const struct cong_ctl_if lsquic_cong_bbr_if;

/* kbps: the pacing rate, or the initial window's startup rate before a sample. */
uint64_t lsquic_bbr_get_bw (void *cong_ctl);
/* Starting bandwidth (kbps) into the filter and the window. */
void lsquic_bbr_set_curbw (void *cong_ctl, uint32_t current, uint32_t maximum, uint32_t minimum);
/* The filter's current maximum, bytes per second (0: no sample yet). */
uint64_t lsquic_bbr_max_bw (const struct lsquic_bbr *);
/* Feeds one delivery-rate sample taken in round `round` (tests). */
void lsquic_bbr_update_bw_filter (struct lsquic_bbr *, uint64_t bw, uint64_t round);

#ifdef __cplusplus
}
#endif

#endif
