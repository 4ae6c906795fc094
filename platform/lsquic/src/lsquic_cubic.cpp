/*
 * Loss-based congestion control that keeps one window in bytes, cu_cwnd, and moves it along the
 * CUBIC curve. The state lives in memory the caller provides and is driven through the operation
 * table at the end, with cubic_init first. Acknowledgements grow the window, by the bytes
 * acknowledged while it is below cu_ssthresh and after that by the curve or a Reno-like estimate.
 * A loss cuts it, records the earlier size in cu_w_max and clears cu_epoch_start, so that the next
 * growing acknowledgement starts a new curve. Pacing rate and bandwidth are computed from the
 * window and the smoothed RTT when asked for.
 */
#include <math.h>
#include <string.h>

#include "lsquic_cubic.h"
#include "lsquic_conn.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_packet_out.h"
#include "lsquic_send_ctl.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_CUBIC
#undef LSQUIC_LOG_CONN_ID
// Expands to code that uses a local variable named cubic, so each function that logs must have
// one.
#define LSQUIC_LOG_CONN_ID (cubic->cu_pub && cubic->cu_pub->lconn \
                                ? CN_SCID(cubic->cu_pub->lconn) : nullptr)
#include "lsquic_logger.h"

// The state is limited to an area of fixed size, so a field too many has to stop the build instead
// of overrunning its neighbours.
static_assert(sizeof(struct lsquic_cubic) <= SC_CC_AREA_SZ, "CUBIC state fits its area");

#define DEFAULT_MSS 1200u

// Called from init, which reinit also runs, so a packet size that changes in between does not
// reach cu_mss by this route.
static unsigned
cubic_path_mss (const struct lsquic_conn_public *pub)
{
    if (pub && pub->lconn)
    {
        const struct ietf_full_conn *conn = (const struct ietf_full_conn *) pub->lconn;
        if (conn->ifc_path.np_pack_size)
            return conn->ifc_path.np_pack_size;
    }
    return DEFAULT_MSS;
}

static uint64_t
min_cwnd (const struct lsquic_cubic *cubic)
{
    return 2ull * cubic->cu_mss;
}

/* RFC 9002, 7.2: min(10 * mss, max(14720, 2 * mss)). */
static uint64_t
initial_cwnd (unsigned mss)
{
    // With 1200-byte packets this is min(12000, 14720) = 12000; with 1500 it is min(15000, 14720)
    // = 14720.
    const uint64_t a = 10ull * mss, b = mss * 2ull > 14720 ? mss * 2ull : 14720;
    return a < b ? a : b;
}

static void
cubic_init (void *cong_ctl, const struct lsquic_conn_public *pub, enum quic_ft_bit)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    memset(cubic, 0, sizeof(*cubic));
    cubic->cu_pub = pub;
    cubic->cu_rtt = pub ? pub->rtt_stats : nullptr;
    cubic->cu_mss = cubic_path_mss(pub);
    cubic->cu_cwnd = initial_cwnd(cubic->cu_mss);
    // No threshold yet: slow start lasts until the first loss or timeout sets one.
    cubic->cu_ssthresh = UINT64_MAX;
    cubic->cu_flags = CU_FAST_CONV;
    LSQ_DEBUG("initialized: cwnd %llu", (unsigned long long) cubic->cu_cwnd);
}

static void
cubic_reinit (void *cong_ctl)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    // cu_pub is passed by value, so it survives the memset in cubic_init that clears the field
    // itself.
    cubic_init(cubic, cubic->cu_pub, (enum quic_ft_bit) 0);
}

// The curve in bytes, t seconds after the epoch began. It is below cu_w_max before cu_k, equal to
// it at cu_k and above it afterwards. An epoch begun at 84000 with cu_w_max 120000 starts at 84000
// and is back at 120000 when t reaches cu_k.
double
lsquic_cubic_w_cubic (const struct lsquic_cubic *cubic, double t)
{
    const double mss = cubic->cu_mss;
    const double d = t - cubic->cu_k;
    return (CUBIC_C * d * d * d) * mss + (double) cubic->cu_w_max;
}

static void
start_epoch (struct lsquic_cubic *cubic, lsquic_time_t now)
{
    // Zero means that no epoch is running, so a clock reading of 0 is stored as 1.
    cubic->cu_epoch_start = now ? now : 1;
    cubic->cu_cwnd_epoch = cubic->cu_cwnd;
    cubic->cu_w_est = cubic->cu_cwnd;
    // At or above the old maximum there is nothing to climb back to: the curve starts at its flat
    // point and only rises. The test also keeps the unsigned subtraction below from wrapping.
    if (cubic->cu_cwnd >= cubic->cu_w_max)
    {
        cubic->cu_w_max = cubic->cu_cwnd;
        cubic->cu_k = 0;
    }
    else    /* RFC 9438, eq. 2 with cwnd_epoch */
        cubic->cu_k = cbrt((double) (cubic->cu_w_max - cubic->cu_cwnd)
                                                / cubic->cu_mss / CUBIC_C);
}

// In microseconds, 0 without a sample. The callers differ in what they make of 0: cubic_ack uses
// it as is, pacing assumes 100 ms and the bandwidth report 50 ms.
static lsquic_time_t
srtt_of (const struct lsquic_cubic *cubic)
{
    return cubic->cu_rtt && cubic->cu_rtt->srtt ? cubic->cu_rtt->srtt : 0;
}

static void
cubic_ack (void *cong_ctl, struct lsquic_packet_out *po, unsigned packet_sz,
           lsquic_time_t now, int app_limited)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    if (cubic->cu_flags & CU_IN_RECOVERY)
    {
        // Packets sent before the cut say nothing about the reduced window, so their
        // acknowledgements do not grow it. The first one for a later packet ends recovery and goes
        // on to count as growth.
        if (po->po_sent <= cubic->cu_recovery_start)
            return;
        cubic->cu_flags &= ~CU_IN_RECOVERY;
    }
    if (app_limited)
        return;     /* RFC 9438, 5.8: no growth while the window is not used */
    // Slow start: adding the bytes acknowledged doubles the window in about one round trip.
    if (cubic->cu_cwnd < cubic->cu_ssthresh)
    {
        cubic->cu_cwnd += packet_sz;
        return;
    }
    // The epoch starts with the first acknowledgement that needs it and not at the loss, so the
    // time spent in recovery does not push the curve ahead.
    if (!cubic->cu_epoch_start)
        start_epoch(cubic, now);
    const double t = (double) (now - cubic->cu_epoch_start) / 1e6;
    const double rtt = (double) srtt_of(cubic) / 1e6;
    // Aims at the curve one round trip ahead, then limits the target to between 1 and 1.5 times
    // the window. On this path the window thus never shrinks and grows by at most about half per
    // round trip.
    double target = lsquic_cubic_w_cubic(cubic, t + rtt);
    const double cwnd = (double) cubic->cu_cwnd;
    if (target < cwnd)
        target = cwnd;
    else if (target > 1.5 * cwnd)
        target = 1.5 * cwnd;
    /* Reno-friendly region, eq. 4 */
    const double alpha = cubic->cu_w_est >= cubic->cu_w_max ? 1.0
                       : 3.0 * (1 - CUBIC_BETA) / (1 + CUBIC_BETA);
    // Adds alpha packets per window acknowledged. With alpha 1, 1200-byte packets and a window of
    // 120000, each packet adds 12 bytes; the cast drops any fraction.
    cubic->cu_w_est += (uint64_t) (alpha * cubic->cu_mss * packet_sz / cwnd);
    // Compares the curve as it is now, without the round trip ahead, with the Reno estimate and
    // follows the estimate where the curve lags. Otherwise each packet adds its share of the gap:
    // for a window of 120000, a target of 180000 and 1200 bytes acknowledged, that is 600 bytes.
    if (lsquic_cubic_w_cubic(cubic, t) < (double) cubic->cu_w_est)
        cubic->cu_cwnd = cubic->cu_w_est;
    else
        cubic->cu_cwnd += (uint64_t) ((target - cwnd) * packet_sz / cwnd);
}

/* One reduction per loss event. */
static void
cubic_loss (void *cong_ctl)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    ++cubic->cu_n_loss_events;
    const uint64_t cwnd = cubic->cu_cwnd;
    // A loss before the old maximum was regained suggests that less bandwidth is available, so the
    // new maximum is set below even the current window.
    if ((cubic->cu_flags & CU_FAST_CONV) && cwnd < cubic->cu_w_max)
        cubic->cu_w_max = (uint64_t) (cwnd * (1.0 + CUBIC_BETA) / 2.0);
    else
        cubic->cu_w_max = cwnd;
    uint64_t reduced = (uint64_t) (cwnd * CUBIC_BETA);
    if (reduced < min_cwnd(cubic))
        reduced = min_cwnd(cubic);
    cubic->cu_ssthresh = reduced;
    cubic->cu_cwnd = reduced;
    cubic->cu_epoch_start = 0;
    // The inner choice keeps the unsigned difference from wrapping when the two-packet floor lifts
    // the reduced window above cu_w_max. start_epoch computes cu_k anew before cubic_ack uses it.
    cubic->cu_k = cbrt((double) (cubic->cu_w_max - (cubic->cu_w_max < reduced ? cubic->cu_w_max
                                            : reduced)) / cubic->cu_mss / CUBIC_C);
    LSQ_DEBUG("loss: cwnd %llu -> %llu, w_max %llu", (unsigned long long) cwnd,
              (unsigned long long) reduced, (unsigned long long) cubic->cu_w_max);
}

static void
cubic_lost (void *cong_ctl, struct lsquic_packet_out *po, unsigned)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    // Packets of one flight are often lost together. Those sent no later than the last cut belong
    // to the same event and must not cut the window again.
    if ((cubic->cu_flags & CU_IN_RECOVERY) && po->po_sent <= cubic->cu_recovery_start)
        return;
    cubic_loss(cubic);
    cubic->cu_flags |= CU_IN_RECOVERY;
    cubic->cu_recovery_start = lsquic_time_now();
}

static void
cubic_timeout (void *cong_ctl)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    /* Persistent congestion: back to the minimum window, slow start again. */
    cubic->cu_ssthresh = cubic->cu_cwnd / 2 > min_cwnd(cubic) ? cubic->cu_cwnd / 2
                                                              : min_cwnd(cubic);
    // The threshold and the maximum are both taken from the old window, so they must be set before
    // it is overwritten. From 120000 with 1200-byte packets, the threshold becomes 60000 and the
    // window 2400.
    cubic->cu_w_max = cubic->cu_cwnd;
    cubic->cu_cwnd = min_cwnd(cubic);
    cubic->cu_epoch_start = 0;
    LSQ_DEBUG("persistent congestion: cwnd %llu", (unsigned long long) cubic->cu_cwnd);
}

static void
cubic_was_quiet (void *cong_ctl, lsquic_time_t, uint64_t)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    // The curve runs on wall-clock time, so an epoch kept across an idle period would allow a jump
    // in growth. The window itself is kept.
    cubic->cu_epoch_start = 0;
}

static uint64_t
cubic_get_cwnd (void *cong_ctl)
{
    return ((struct lsquic_cubic *) cong_ctl)->cu_cwnd;
}

static uint64_t
cubic_pacing_rate (void *cong_ctl, int in_recovery)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    const lsquic_time_t srtt = srtt_of(cubic) ? srtt_of(cubic) : 100000;
    /* Twice the window's rate in slow start, a quarter more after it. */
    const double gain = cubic->cu_cwnd < cubic->cu_ssthresh && !in_recovery ? 2.0 : 1.25;
    // Bytes per second from a window in bytes and an RTT in microseconds. In slow start without an
    // RTT sample, 12000 bytes give 2 x 12000 x 1e6 / 100000 = 240000.
    return (uint64_t) (gain * (double) cubic->cu_cwnd * 1e6 / (double) srtt);
}

// Nothing to release: the state owns no memory, it only borrows the connection and RTT pointers.
static void
cubic_cleanup (void *)
{
}

/* The window's rate over the smoothed RTT, in kbps.  Before any sample
 * the RTT is taken as 50 ms. */
uint64_t
lsquic_cubic_get_bw (void *cong_ctl)
{
    struct lsquic_cubic *const cubic = (struct lsquic_cubic *) cong_ctl;
    const lsquic_time_t srtt = srtt_of(cubic) ? srtt_of(cubic) : 50000;
    LSQ_DEBUG("lsquic_cubic_get_bw cwnd %lu srtt %lu", (unsigned long) cubic->cu_cwnd,
              (unsigned long) srtt);
    // Bytes times 8000 over microseconds gives kbps: 12000 bytes over 50000 us are 1920. The
    // result is then kept between 1 and 1000000, so callers never see 0.
    uint64_t kbps = cubic->cu_cwnd * 8000 / srtt;
    if (kbps < 1)
        kbps = 1;
    if (kbps > 1000000)
        kbps = 1000000;
    return kbps;
}

// Entries are matched to slots by position, and the nulls hold the places of operations CUBIC does
// not have.
extern "C" const struct cong_ctl_if lsquic_cong_cubic_if = {
    cubic_init,
    cubic_reinit,
    cubic_ack,
    cubic_loss,
    nullptr,            /* begin_ack */
    nullptr,            /* end_ack */
    nullptr,            /* sent */
    cubic_lost,
    cubic_timeout,
    cubic_was_quiet,
    cubic_get_cwnd,
    cubic_pacing_rate,
    cubic_cleanup,
    lsquic_cubic_get_bw,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
