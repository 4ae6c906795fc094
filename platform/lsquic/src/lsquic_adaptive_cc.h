/* Adaptive congestion control: runs CUBIC and BBR side by side (in the
 * first two storage areas) until the first RTT samples, then keeps one:
 * CUBIC when the minimum RTT is below ADAPTIVE_CC_RTT_THRESH (a short,
 * shallow path), BBR otherwise.  Until the choice every call goes to both
 * and the smaller window and rate are used. */
#ifndef LSQUIC_ADAPTIVE_CC_H
#define LSQUIC_ADAPTIVE_CC_H

#include "lsquic_cong_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADAPTIVE_CC_RTT_THRESH  1500    /* us */
#define ADAPTIVE_CC_N_SAMPLES   3       /* RTT samples before the choice */

enum adaptive_cc_choice { ACC_BOTH, ACC_CUBIC, ACC_BBR };

struct adaptive_cc
{
    void                            *acc_cubic;     /* area 0 */
    void                            *acc_bbr;       /* area 1 */
    const struct lsquic_rtt_stats   *acc_rtt;
    enum adaptive_cc_choice          acc_choice;
};

extern const struct cong_ctl_if lsquic_cong_adaptive_if;

/* Points the module at its two areas; called before cci_init. */
void lsquic_adaptive_cc_set_areas (struct adaptive_cc *, void *cubic_area, void *bbr_area);

#ifdef __cplusplus
}
#endif

#endif
