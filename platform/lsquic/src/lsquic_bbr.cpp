/*
 * Estimates the path's bandwidth and minimum RTT from acknowledged packets and derives the
 * congestion window and pacing rate from them. bbr_sent stores a snapshot of the delivery counters
 * per packet; bbr_ack turns it into a bandwidth sample and feeds the maximum filter. bbr_end_ack
 * then moves the mode from STARTUP through DRAIN to PROBE_BW and recomputes the window, so it must
 * follow the bbr_ack calls of the same ACK. Bandwidth is kept in bytes per second and time in
 * microseconds.
 */
#include <stdlib.h>
#include <string.h>

#include "lsquic_bbr.h"
#include "lsquic_conn.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_packet_out.h"
#include "lsquic_send_ctl.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_BBR
#undef LSQUIC_LOG_CONN_ID
#define LSQUIC_LOG_CONN_ID (bbr->bbr_pub && bbr->bbr_pub->lconn \
                                ? CN_SCID(bbr->bbr_pub->lconn) : nullptr)
#include "lsquic_logger.h"

// The state lives in a storage area of fixed size, so a struct that outgrows it has to stop the
// build.
static_assert(sizeof(struct lsquic_bbr) <= SC_CC_AREA_SZ, "BBR state fits its area");

// Pacing gains of the PROBE_BW phases: one sends above the estimate to look for more bandwidth,
// the next sends below it to drain the resulting queue, and six hold the rate. They average 1.
static const double cycle_gains[8] = { 1.25, 0.75, 1, 1, 1, 1, 1, 1 };

// The cast requires lconn to be the first part of an ietf_full_conn. 1200 bytes serve until the
// path has a packet size.
static unsigned
path_mss (const struct lsquic_conn_public *pub)
{
    if (pub && pub->lconn)
    {
        const struct ietf_full_conn *conn = (const struct ietf_full_conn *) pub->lconn;
        if (conn->ifc_path.np_pack_size)
            return conn->ifc_path.np_pack_size;
    }
    return 1200;
}

uint64_t
lsquic_bbr_max_bw (const struct lsquic_bbr *bbr)
{
    return bbr->bbr_bw[0].bw;
}

/* Windowed maximum over BBR_BW_WINDOW rounds, kept as the best, second
 * and third best of successive sub-windows. */
void
lsquic_bbr_update_bw_filter (struct lsquic_bbr *bbr, uint64_t bw, uint64_t round)
{
    struct bbr_bw_sample *const s = bbr->bbr_bw;
    const struct bbr_bw_sample val = { bw, round };
    // Start over when the filter is empty, when the sample is a new maximum, or when even the
    // newest entry has left the window.
    if (s[0].bw == 0 || bw >= s[0].bw || round - s[2].round >= BBR_BW_WINDOW)
    {
        s[0] = s[1] = s[2] = val;
        return;
    }
    if (bw >= s[1].bw)
        s[1] = s[2] = val;
    else if (bw >= s[2].bw)
        s[2] = val;
    /* expire the best ones as they leave the window */
    if (round - s[0].round >= BBR_BW_WINDOW)
    {
        s[0] = s[1];
        s[1] = s[2];
        s[2] = val;
        // The former second best may be too old as well, so shift once more; s[2] already holds
        // the new sample.
        if (round - s[0].round >= BBR_BW_WINDOW)
        {
            s[0] = s[1];
            s[1] = s[2];
        }
    }
    else if (s[1].round == s[0].round && round - s[1].round > BBR_BW_WINDOW / 4)
        s[1] = s[2] = val;
    else if (s[2].round == s[1].round && round - s[2].round > BBR_BW_WINDOW / 2)
        s[2] = val;
}

static void
bbr_init (void *cong_ctl, const struct lsquic_conn_public *pub, enum quic_ft_bit)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    // Read before the memset so that a restart reuses the buffer. The area must therefore be
    // zeroed before the first init, or this would be a stray pointer. If calloc fails, rec_of()
    // returns null and no samples are taken.
    struct bbr_sent_rec *recs = bbr->bbr_recs;
    memset(bbr, 0, sizeof(*bbr));
    if (!recs)
        recs = (struct bbr_sent_rec *) calloc(BBR_N_SAMPLES, sizeof(*recs));
    else
        memset(recs, 0, BBR_N_SAMPLES * sizeof(*recs));
    bbr->bbr_recs = recs;
    bbr->bbr_pub = pub;
    bbr->bbr_rtt = pub ? pub->rtt_stats : nullptr;
    bbr->bbr_mss = path_mss(pub);
    // Ten packets, for example 12000 bytes at a packet size of 1200.
    bbr->bbr_init_cwnd = 10ull * bbr->bbr_mss;
    bbr->bbr_cwnd = bbr->bbr_init_cwnd;
    bbr->bbr_mode = BBR_STARTUP;
    bbr->bbr_pacing_gain = BBR_HIGH_GAIN;
    bbr->bbr_cwnd_gain = BBR_HIGH_GAIN;
    LSQ_DEBUG("initialized: cwnd %llu", (unsigned long long) bbr->bbr_cwnd);
}

static void
bbr_reinit (void *cong_ctl)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    bbr_init(bbr, bbr->bbr_pub, (enum quic_ft_bit) 0);
}

// The records form a ring indexed by packet number. A packet BBR_N_SAMPLES later overwrites the
// slot, so readers must compare packno before using it.
static struct bbr_sent_rec *
rec_of (struct lsquic_bbr *bbr, lsquic_packno_t packno)
{
    return bbr->bbr_recs ? &bbr->bbr_recs[packno % BBR_N_SAMPLES] : nullptr;
}

static void
bbr_sent (void *cong_ctl, struct lsquic_packet_out *po, uint64_t in_flight, int app_limited)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    // Otherwise the idle time before this packet would count as sending time and lower the
    // measured bandwidth.
    if (in_flight <= po->po_sent_sz)    /* first in flight: restart the interval */
        bbr->bbr_first_sent_time = bbr->bbr_delivered_time = po->po_sent;
    struct bbr_sent_rec *r = rec_of(bbr, po->po_packno);
    if (!r)
        return;
    r->packno = po->po_packno;
    r->delivered = bbr->bbr_delivered;
    r->delivered_time = bbr->bbr_delivered_time;
    r->first_sent_time = bbr->bbr_first_sent_time;
    r->app_limited = (uint8_t) !!app_limited;
    r->used = 1;
    bbr->bbr_in_flight = in_flight;
}

// Prefers BBR's own windowed minimum, then the connection's; 0 means that no RTT is known yet.
static lsquic_time_t
bdp_rtt (const struct lsquic_bbr *bbr)
{
    if (bbr->bbr_min_rtt)
        return bbr->bbr_min_rtt;
    return bbr->bbr_rtt && bbr->bbr_rtt->min_rtt ? bbr->bbr_rtt->min_rtt : 0;
}

static void
update_cwnd (struct lsquic_bbr *bbr)
{
    const uint64_t bw = lsquic_bbr_max_bw(bbr);
    const lsquic_time_t rtt = bdp_rtt(bbr);
    if (!bw || !rtt)
        return;     /* keep the initial window */
    // Bytes per second times microseconds, hence the division by 1e6: 1250000 B/s at 40000 us is
    // 50000 bytes, and a gain of 2 makes the window 100000.
    const double bdp = (double) bw * (double) rtt / 1e6;
    uint64_t cwnd = (uint64_t) (bbr->bbr_cwnd_gain * bdp);
    if (cwnd < 4ull * bbr->bbr_mss)
        cwnd = 4ull * bbr->bbr_mss;
    // During startup a low early estimate must not shrink the window below its initial size.
    if (!bbr->bbr_filled_pipe && cwnd < bbr->bbr_init_cwnd)
        cwnd = bbr->bbr_init_cwnd;
    bbr->bbr_cwnd = cwnd;
}

static void
bbr_ack (void *cong_ctl, struct lsquic_packet_out *po, unsigned packet_sz,
         lsquic_time_t now, int)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    // Delivered bytes count even when the packet's record is gone; only the bandwidth sample needs
    // the record.
    bbr->bbr_delivered += packet_sz;
    bbr->bbr_delivered_time = now;
    struct bbr_sent_rec *r = rec_of(bbr, po->po_packno);
    if (!r || !r->used || r->packno != po->po_packno)
        return;
    r->used = 0;
    // A round ends when a packet sent at or after the last mark is acknowledged. If the first ACK
    // brings delivered to 1200, the mark becomes 1200, and packets sent while delivered was 0 do
    // not start another round.
    if (r->delivered >= bbr->bbr_next_round_delivered)
    {
        bbr->bbr_next_round_delivered = bbr->bbr_delivered;
        ++bbr->bbr_round;
    }
    /* Delivery rate: the slower of the send and the ACK rates. */
    const lsquic_time_t send_elapsed = po->po_sent > r->first_sent_time
                                     ? po->po_sent - r->first_sent_time : 0;
    const lsquic_time_t ack_elapsed = now > r->delivered_time ? now - r->delivered_time : 0;
    const lsquic_time_t interval = send_elapsed > ack_elapsed ? send_elapsed : ack_elapsed;
    if (interval == 0)
        return;
    // The next packets sent measure their send interval from this packet's send time.
    bbr->bbr_first_sent_time = po->po_sent;
    // 12000 bytes delivered over 10000 us give 1200000 bytes per second.
    const uint64_t bw = (bbr->bbr_delivered - r->delivered) * 1000000ull / interval;
    ++bbr->bbr_n_samples;
    // A sample taken while the application had too little to send may understate the path, so it
    // counts only if it reaches the current maximum.
    if (!r->app_limited || bw >= lsquic_bbr_max_bw(bbr))
        lsquic_bbr_update_bw_filter(bbr, bw, bbr->bbr_round);
    const lsquic_time_t rtt = now > po->po_sent ? now - po->po_sent : 0;
    // An equal RTT renews the time stamp. Once the minimum is older than the window, the next RTT
    // replaces it even if larger, so a longer path gets noticed.
    if (rtt && (!bbr->bbr_min_rtt || rtt <= bbr->bbr_min_rtt
                    || now - bbr->bbr_min_rtt_stamp > BBR_MIN_RTT_WINDOW))
    {
        bbr->bbr_min_rtt = rtt;
        bbr->bbr_min_rtt_stamp = now;
    }
}

static void
bbr_end_ack (void *cong_ctl, uint64_t in_flight)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    bbr->bbr_in_flight = in_flight;
    const uint64_t bw = lsquic_bbr_max_bw(bbr);
    if (!bbr->bbr_filled_pipe && bw)
    {
        /* once a round: did the bandwidth grow by a quarter? */
        if (bw >= bbr->bbr_full_bw * 5 / 4)
        {
            bbr->bbr_full_bw = bw;
            bbr->bbr_full_bw_count = 0;
            // During startup bbr_cycle_stamp holds a round number; from PROBE_BW on it holds a
            // time.
            bbr->bbr_cycle_stamp = bbr->bbr_round;
        }
        else if (bbr->bbr_round != bbr->bbr_cycle_stamp)
        {
            bbr->bbr_cycle_stamp = bbr->bbr_round;
            // Three rounds without a quarter more bandwidth mean the pipe is full. With
            // bbr_full_bw at 1000000, anything below 1250000 counts as no growth.
            if (++bbr->bbr_full_bw_count >= 3)
            {
                bbr->bbr_filled_pipe = 1;
                bbr->bbr_mode = BBR_DRAIN;
                // Pacing below the bandwidth empties the queue that startup built, while the
                // window gain stays high so that pacing alone does the draining.
                bbr->bbr_pacing_gain = 1.0 / BBR_HIGH_GAIN;
                bbr->bbr_cwnd_gain = BBR_HIGH_GAIN;
                LSQ_DEBUG("STARTUP -> DRAIN at %llu bytes/s", (unsigned long long) bw);
            }
        }
    }
    const lsquic_time_t rtt = bdp_rtt(bbr);
    const uint64_t bdp = (uint64_t) ((double) bw * (double) rtt / 1e6);
    // Can follow in the same call that entered DRAIN, if no more than one bandwidth-delay product
    // is in flight.
    if (bbr->bbr_mode == BBR_DRAIN && in_flight <= bdp)
    {
        bbr->bbr_mode = BBR_PROBE_BW;
        bbr->bbr_cycle_idx = 0;
        bbr->bbr_cycle_stamp = bbr->bbr_delivered_time;
        bbr->bbr_pacing_gain = cycle_gains[0];
        bbr->bbr_cwnd_gain = 2.0;
        LSQ_DEBUG("DRAIN -> PROBE_BW");
    }
    else if (bbr->bbr_mode == BBR_PROBE_BW && rtt
             && bbr->bbr_delivered_time - bbr->bbr_cycle_stamp > rtt)
    {
        /* each phase lasts a minimum RTT; the low one ends early once drained */
        bbr->bbr_cycle_idx = (bbr->bbr_cycle_idx + 1) % 8;
        bbr->bbr_cycle_stamp = bbr->bbr_delivered_time;
        bbr->bbr_pacing_gain = cycle_gains[bbr->bbr_cycle_idx];
    }
    // Last, because it uses the window gain that the mode changes above may have set.
    update_cwnd(bbr);
}

static void
bbr_lost (void *cong_ctl, struct lsquic_packet_out *po, unsigned)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    struct bbr_sent_rec *r = rec_of(bbr, po->po_packno);
    // A late ACK of this packet then yields no bandwidth sample. The number check protects a newer
    // packet's record in the same slot.
    if (r && r->packno == po->po_packno)
        r->used = 0;
}

// A loss event changes nothing: the window follows from bandwidth and RTT, not from losses.
static void
bbr_loss (void *)
{
}

static void
bbr_timeout (void *cong_ctl)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    // Holds only until the next bbr_end_ack() with a known bandwidth and RTT recomputes the
    // window.
    bbr->bbr_cwnd = 4ull * bbr->bbr_mss;
}

static void
bbr_was_quiet (void *cong_ctl, lsquic_time_t now, uint64_t)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    // Moves the start of both intervals to now, so the silence does not dilute the next samples.
    bbr->bbr_delivered_time = bbr->bbr_first_sent_time = now;
}

static uint64_t
bbr_get_cwnd (void *cong_ctl)
{
    return ((struct lsquic_bbr *) cong_ctl)->bbr_cwnd;
}

static uint64_t
bbr_pacing_rate (void *cong_ctl, int)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    const uint64_t bw = lsquic_bbr_max_bw(bbr);
    if (bw)
        return (uint64_t) (bbr->bbr_pacing_gain * (double) bw);
    /* no sample yet: the initial window over the smoothed (or a 100 ms) RTT */
    const lsquic_time_t rtt = bbr->bbr_rtt && bbr->bbr_rtt->srtt ? bbr->bbr_rtt->srtt : 100000;
    return (uint64_t) (BBR_HIGH_GAIN * (double) bbr->bbr_init_cwnd * 1e6 / (double) rtt);
}

static void
bbr_cleanup (void *cong_ctl)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    free(bbr->bbr_recs);
    // Lets cleanup run again without a double free, and makes a later init allocate a new buffer.
    bbr->bbr_recs = nullptr;
}

// Returns kbps with the current pacing gain included: 1250000 B/s at a gain of 1 is 10000.
uint64_t
lsquic_bbr_get_bw (void *cong_ctl)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    if (lsquic_bbr_max_bw(bbr))
        return bbr_pacing_rate(cong_ctl, 0) * 8 / 1000;
    lsquic_time_t rtt = bdp_rtt(bbr);
    if (!rtt)
        rtt = 25000;
    // Bits per microsecond, so times 1000 gives kbps. 12000 bytes over the default 25000 us are
    // 3.84, or 3840 kbps before the gain.
    const float per_us = (float) bbr->bbr_init_cwnd * 8.0f / (float) rtt;
    return (uint64_t) ((double) per_us * 1000.0 * BBR_HIGH_GAIN);
}

/* Only the starting rate is used.  The window is the rate's BDP over the
 * minimum RTT (20 ms before a sample) times the startup gain, never below
 * BBR's own floor of four packets. */
void
lsquic_bbr_set_curbw (void *cong_ctl, uint32_t current, uint32_t, uint32_t)
{
    struct lsquic_bbr *const bbr = (struct lsquic_bbr *) cong_ctl;
    const uint64_t bps = (uint64_t) current * 1000u;
    const struct bbr_bw_sample val = { bps / 8, 0 };
    // Fills all three places as if measured in round 0, so pacing uses the rate at once. A higher
    // sample replaces it immediately, a lower one only as it leaves the window.
    bbr->bbr_bw[0] = bbr->bbr_bw[1] = bbr->bbr_bw[2] = val;
    const lsquic_time_t min_rtt = bbr->bbr_min_rtt ? bbr->bbr_min_rtt : 20000;
    /* exact: the gain 2.885 as 2885/1000, so 5000 B x 2.885 is 14425, not 14424 */
    const unsigned __int128 bdp_gain = (unsigned __int128) bps * min_rtt * 2885u;
    // The divisor combines 8 bits per byte, 1000000 us per second and the gain's 1000. At 2000
    // kbps and 20000 us the result is 14425 bytes. The product can exceed 64 bits, hence the wide
    // type.
    uint64_t cwnd = (uint64_t) (bdp_gain / 8000000000u);
    if (cwnd < 4ull * bbr->bbr_mss)
        cwnd = 4ull * bbr->bbr_mss;
    bbr->bbr_cwnd = cwnd;
    LSQ_DEBUG("set initial cc param: min_rtt: %llu, pacing rate: %llu, cwnd: %llu",
              (unsigned long long) min_rtt, (unsigned long long) bps,
              (unsigned long long) cwnd);
}

// Positional like the adaptive table; unlike that one, it also offers the bandwidth query and the
// starting rate.
extern "C" const struct cong_ctl_if lsquic_cong_bbr_if = {
    bbr_init,
    bbr_reinit,
    bbr_ack,
    bbr_loss,
    nullptr,            /* begin_ack */
    bbr_end_ack,
    bbr_sent,
    bbr_lost,
    bbr_timeout,
    bbr_was_quiet,
    bbr_get_cwnd,
    bbr_pacing_rate,
    bbr_cleanup,
    lsquic_bbr_get_bw,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    lsquic_bbr_set_curbw,
    nullptr,
};
