/*
 * Forwards each congestion event to CUBIC, BBR or both, depending on acc_choice, the state shared
 * by these functions. acc_init starts both controllers in the areas set beforehand, and the event
 * functions pass their arguments on unchanged. Once enough RTT samples exist, the end of an ACK
 * settles on one controller, and from then on the other gets no events. Window and pacing rate are
 * the smaller of what the running controllers report.
 */
#include <string.h>

#include "lsquic_adaptive_cc.h"
#include "lsquic_bbr.h"
#include "lsquic_conn.h"
#include "lsquic_cubic.h"
#include "lsquic_send_ctl.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_ADAPTIVE_CC
#undef LSQUIC_LOG_CONN_ID
#include "lsquic_logger.h"

#define CUBIC (&lsquic_cong_cubic_if)
#define BBR (&lsquic_cong_bbr_if)

void
lsquic_adaptive_cc_set_areas (struct adaptive_cc *acc, void *cubic_area, void *bbr_area)
{
    acc->acc_cubic = cubic_area;
    acc->acc_bbr = bbr_area;
}

// Settles the choice once: after acc_choice leaves ACC_BOTH, later calls return at the first test,
// even if the minimum RTT moves across the threshold. A minimum RTT of 1499 us picks CUBIC, 1500
// us picks BBR.
static void
choose (struct adaptive_cc *acc)
{
    if (acc->acc_choice != ACC_BOTH || !acc->acc_rtt
                                    || acc->acc_rtt->n_samples < ADAPTIVE_CC_N_SAMPLES)
        return;
    if (acc->acc_rtt->min_rtt < ADAPTIVE_CC_RTT_THRESH)
    {
        acc->acc_choice = ACC_CUBIC;
        // Releases BBR's packet records at once; the tests of acc_choice keep later events away
        // from it.
        BBR->cci_cleanup(acc->acc_bbr);
    }
    else
        acc->acc_choice = ACC_BBR;
    LSQ_DEBUG("chose %s (min RTT %llu us)", acc->acc_choice == ACC_CUBIC ? "CUBIC" : "BBR",
              (unsigned long long) acc->acc_rtt->min_rtt);
}

// Each test excludes only the other controller, so ACC_BOTH passes both. The macro expects a local
// variable named acc.
#define BOTH(call_cubic, call_bbr) do {                                 \
    if (acc->acc_choice != ACC_BBR) CUBIC->call_cubic;                 \
    if (acc->acc_choice != ACC_CUBIC) BBR->call_bbr;                   \
} while (0)

static void
acc_init (void *cong_ctl, const struct lsquic_conn_public *pub, enum quic_ft_bit retx)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    // Without pub there are no RTT statistics, so choose() never decides and both controllers keep
    // running.
    acc->acc_rtt = pub ? pub->rtt_stats : nullptr;
    acc->acc_choice = ACC_BOTH;
    CUBIC->cci_init(acc->acc_cubic, pub, retx);
    BBR->cci_init(acc->acc_bbr, pub, retx);
}

static void
acc_reinit (void *cong_ctl)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    // A choice already made survives the restart; only acc_init goes back to ACC_BOTH.
    BOTH(cci_reinit(acc->acc_cubic), cci_reinit(acc->acc_bbr));
}

static void
acc_ack (void *cong_ctl, struct lsquic_packet_out *po, unsigned sz, lsquic_time_t now, int al)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    BOTH(cci_ack(acc->acc_cubic, po, sz, now, al), cci_ack(acc->acc_bbr, po, sz, now, al));
}

static void
acc_loss (void *cong_ctl)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    BOTH(cci_loss(acc->acc_cubic), cci_loss(acc->acc_bbr));
}

static void
acc_end_ack (void *cong_ctl, uint64_t in_flight)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    if (acc->acc_choice != ACC_CUBIC)
        BBR->cci_end_ack(acc->acc_bbr, in_flight);
    // Comes after BBR has handled the end of the ACK, because choosing CUBIC frees BBR's records.
    choose(acc);
}

static void
acc_sent (void *cong_ctl, struct lsquic_packet_out *po, uint64_t in_flight, int al)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    if (acc->acc_choice != ACC_CUBIC)
        BBR->cci_sent(acc->acc_bbr, po, in_flight, al);
}

static void
acc_lost (void *cong_ctl, struct lsquic_packet_out *po, unsigned sz)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    BOTH(cci_lost(acc->acc_cubic, po, sz), cci_lost(acc->acc_bbr, po, sz));
}

static void
acc_timeout (void *cong_ctl)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    BOTH(cci_timeout(acc->acc_cubic), cci_timeout(acc->acc_bbr));
}

static void
acc_was_quiet (void *cong_ctl, lsquic_time_t now, uint64_t in_flight)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    BOTH(cci_was_quiet(acc->acc_cubic, now, in_flight),
         cci_was_quiet(acc->acc_bbr, now, in_flight));
}

static uint64_t
acc_get_cwnd (void *cong_ctl)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    // UINT64_MAX stands in for a controller that is out, so the minimum below is the other's
    // value. With both running, windows of 30000 and 20000 bytes give 20000.
    const uint64_t c = acc->acc_choice != ACC_BBR ? CUBIC->cci_get_cwnd(acc->acc_cubic) : UINT64_MAX;
    const uint64_t b = acc->acc_choice != ACC_CUBIC ? BBR->cci_get_cwnd(acc->acc_bbr) : UINT64_MAX;
    return c < b ? c : b;
}

static uint64_t
acc_pacing_rate (void *cong_ctl, int in_recovery)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    const uint64_t c = acc->acc_choice != ACC_BBR
                     ? CUBIC->cci_pacing_rate(acc->acc_cubic, in_recovery) : UINT64_MAX;
    const uint64_t b = acc->acc_choice != ACC_CUBIC
                     ? BBR->cci_pacing_rate(acc->acc_bbr, in_recovery) : UINT64_MAX;
    return c < b ? c : b;
}

static void
acc_cleanup (void *cong_ctl)
{
    struct adaptive_cc *const acc = (struct adaptive_cc *) cong_ctl;
    CUBIC->cci_cleanup(acc->acc_cubic);
    BBR->cci_cleanup(acc->acc_bbr);     /* frees nothing twice: it nulls its buffer */
}

// The initializers are positional and must follow the member order of cong_ctl_if.
extern "C" const struct cong_ctl_if lsquic_cong_adaptive_if = {
    acc_init,
    acc_reinit,
    acc_ack,
    acc_loss,
    nullptr,            /* begin_ack */
    acc_end_ack,
    acc_sent,
    acc_lost,
    acc_timeout,
    acc_was_quiet,
    acc_get_cwnd,
    acc_pacing_rate,
    acc_cleanup,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
