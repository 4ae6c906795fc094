/* The "ccpercept" congestion module of the QUIC kit: the congestion
 * controller behind the kit's 22-slot interface, the send-control hooks
 * that reach its added slots, the FEEDBACK glue of a connection, the
 * over-sending budget and the packet reordering threshold. */
#ifndef LSQUIC_CCPERCEPT_H
#define LSQUIC_CCPERCEPT_H

#include <stddef.h>
#include <stdint.h>

#include "cc_records.h"
#include "lsquic.h"
#include "lsquic_cong_ctl.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_packet_in.h"
#include "lsquic_send_ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per-connection state of the module (lives in the send control's area). */
struct lsquic_ccpercept
{
    const struct lsquic_conn *ccp_conn;
    void                     *ccp_cc;           /* CC_* handle */
    uint32_t                  ccp_min;          /* kbps */
    uint32_t                  ccp_max;
    uint32_t                  ccp_start;
    uint8_t                   ccp_pacing_at_max;
    uint64_t                  ccp_burst_bytes;
    uint64_t                  ccp_last_target;  /* kbps */
    uint64_t                  ccp_last_pacing;  /* kbps */
    uint64_t                  ccp_last_cwnd;
    uint32_t                  ccp_min_percept_size;
    uint32_t                  ccp_probe_id;
    uint64_t                  ccp_send_report_us;
};

/* One FEEDBACK frame received and not yet processed; owns both arrays. */
struct pending_feedback
{
    FeedbackInfo    pf_info;
    uint64_t        pf_arrival_us;
};

extern const struct cong_ctl_if lsquic_cong_ccpercept_if;

/* Kit level (0..7) of the "ccpercept" log module, mapped to the controller's. */
CCLogLevel lsquic_ccpercept_map_level (int kit_level);
CCLogLevel lsquic_ccpercept_log_level (void);
/* The controller-side log callback that forwards to the kit's callback;
 * null while the kit has none. */
CCLogCallback lsquic_ccpercept_cc_log_cb (lsquic_log_cb_f kit_cb);

/* Send-control hooks; each does nothing when the module lacks the slot. */
void     lsquic_send_ctl_cc_ack (lsquic_send_ctl_t *, const struct pending_feedback *);
void     lsquic_send_ctl_interval (lsquic_send_ctl_t *, lsquic_time_t now);
void     lsquic_send_ctl_percept (lsquic_send_ctl_t *);
void     lsquic_send_ctl_packets_sent_done (lsquic_send_ctl_t *, lsquic_time_t now);
uint64_t lsquic_send_ctl_next_ccprocess_time (lsquic_send_ctl_t *, lsquic_time_t now);
int64_t  lsquic_send_ctl_padding_bytes (lsquic_send_ctl_t *);

/* FEEDBACK glue.  The connection's feedback state is its pending list and
 * its feedback proxy handle (null until first needed). */
void     init_feedback (void **proxy, CCLogLevel, lsquic_log_cb_f);
void     init_feedback_withId (void **proxy, CCLogLevel, lsquic_log_cb_f, uint32_t cid);
void     update_feedback_log_level (void *proxy, CCLogLevel);
void     on_received_packet (void **proxy, const struct lsquic_packet_in *);
int      should_generete_cc_feedback (void **proxy);
uint64_t create_feedback_frame_wrap (void *proxy, uint8_t *buf, uint64_t room,
                                     uint8_t *all_covered, uint8_t *seq_used);
/* frame points at the type byte; returns the bytes used including it, 0 on failure. */
size_t   process_feedback_frame (struct pending_feedback_list *, void **proxy,
                                 const struct lsquic_packet_in *,
                                 const uint8_t *frame, size_t len);
struct pending_feedback_list *get_and_clear (struct pending_feedback_list *);
void     free_cc_acks (struct pending_feedback_list *);
void     feedback_clean_up (struct pending_feedback_list *, void **proxy);

/* Over-sending budget. */
void lsquic_over_sending_ctl_update_pacing_rate (struct over_sending_ctl *, uint64_t kbps);
void lsquic_over_sending_ctl_on_bytes_sched (struct over_sending_ctl *, uint64_t bytes);
void lsquic_over_sending_ctl_fix_sche_bytes (struct over_sending_ctl *, uint64_t bytes);
void lsquic_over_sending_ctl_update_sent_time (struct over_sending_ctl *, uint64_t now_us);

/* Reorder threshold in packets; also stored in the send control. */
LSQUIC_EXTERN uint32_t GetReordthresh (lsquic_send_ctl_t *, lsquic_time_t now);

#ifdef __cplusplus
}
#endif

#endif
