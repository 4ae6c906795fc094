/* The system's additions to the QUIC kit, compiled into both builds of the
 * kit: the connection's added operations, the per-packet side record, the
 * ACK sending modes, protection without crypto and the log callback. */
#ifndef LSQUIC_EXT_H
#define LSQUIC_EXT_H

#include "lsquic.h"
#include "lsquic_alarmset.h"
#include "lsquic_packet_in.h"
#include "lsquic_packet_out.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lsquic_conn;

/* Connection operations (conn_iface slots). */
/* From the congestion module's FEEDBACK glue: frees the pending records
 * (reader half) and then the writer/reader pair. */
struct pending_feedback_list;
void feedback_clean_up (struct pending_feedback_list *, void **pair);
/* Makes the pair at the kit's level (0..7) mapped to the controller's. */
void lsquic_ccpercept_pair_init (void **pair, int kit_level, lsquic_log_cb_f, uint32_t owner_id);
void lsquic_ccpercept_pair_set_level (void *pair, int kit_level);

/* The rest of the glue and the send-control hooks the connection calls. */
struct pending_feedback;
struct lsquic_send_ctl;
void     on_received_packet (void **pair, const struct lsquic_packet_in *);
int      should_generete_cc_feedback (void **pair);
uint64_t create_feedback_frame_wrap (void *pair, uint8_t *buf, uint64_t room,
                                     uint8_t *all_reported, uint8_t *seq_used);
size_t   process_feedback_frame (struct pending_feedback_list *, void **pair,
                                 const struct lsquic_packet_in *, const uint8_t *frame,
                                 size_t len);
struct pending_feedback_list *get_and_clear (struct pending_feedback_list *);
void     free_cc_acks (struct pending_feedback_list *);
void     lsquic_send_ctl_cc_ack (struct lsquic_send_ctl *, const struct pending_feedback *);
void     lsquic_send_ctl_interval (struct lsquic_send_ctl *, lsquic_time_t now);
void     lsquic_send_ctl_percept (struct lsquic_send_ctl *);
void     lsquic_send_ctl_packets_sent_done (struct lsquic_send_ctl *, lsquic_time_t now);
uint64_t lsquic_send_ctl_next_ccprocess_time (struct lsquic_send_ctl *, lsquic_time_t now);
int64_t  lsquic_send_ctl_padding_bytes (struct lsquic_send_ctl *);

#if defined(LSQUIC_TEST_HOOKS)
/* Faults the test-hook build can inject into FEEDBACK generation. */
struct lsquic_feedback_faults
{
    int no_packet;      /* the packet allocation fails */
    int writer_fails;   /* the writer returns -1 */
    int frec_fails;     /* the frame record cannot be added */
};
extern struct lsquic_feedback_faults lsquic_feedback_faults;
#endif

void ietf_full_conn_ci_packets_sent_done (struct lsquic_conn *, lsquic_time_t now);
int  ietf_full_conn_ci_client_call_on_send (struct lsquic_conn *, const unsigned char *payload,
                                            unsigned short len, ExtInfo *side);
void *ietf_full_conn_ci_get_handler (struct lsquic_conn *);
void ietf_full_conn_ci_fix_pacing_scheduled_time (struct lsquic_conn *,
                                                  struct lsquic_packet_out *);
void ietf_full_conn_ci_set_mtu (struct lsquic_conn *, unsigned size);
void ietf_full_conn_ci_set_pacer (struct lsquic_conn *, int on);
void ietf_full_conn_ci_set_timestamp_4dg_frame (struct lsquic_conn *, int value);
void ietf_full_conn_ci_set_ack_send_mode (struct lsquic_conn *, int mode);
void ietf_full_conn_ci_report_bw (struct lsquic_conn *, float payload_ratio);
void ietf_full_conn_ci_report_qos (struct lsquic_conn *, lsquic_time_t now);
void ietf_full_conn_ci_set_cc_type (struct lsquic_conn *, int type);
void ietf_full_conn_ci_set_cc_initBW (struct lsquic_conn *, uint32_t current, uint32_t maximum,
                                      uint32_t minimum);
void ietf_full_conn_ci_update_cc_ext_params (struct lsquic_conn *, int parameter,
                                             const void *value);

void ccprocess_alarm_expired (enum alarm_id, void *conn, lsquic_time_t expiry,
                              lsquic_time_t now);

/* ACK sending modes: the packet tolerance a received ACK_FREQUENCY cannot
 * go below (0: none), and the ACK alarm's floor in us. */
uint64_t ack_mode_min_pack_tol (int mode);
lsquic_time_t ack_mode_delay_floor (int mode);

/* A DATAGRAM frame of n payload bytes was written at frame_off of the
 * packet, w bytes in all: time, byte count, payload offset and the tag or
 * side record the datagram-write callback left. */
#if defined(LSQUIC_QUELTO_BUILD)
void lsquic_ext_dg_written (lsquic_packet_out_t *, unsigned frame_off, unsigned w, unsigned n,
                            const ExtInfo *side);
#else
void lsquic_ext_dg_written (lsquic_packet_out_t *, unsigned frame_off, unsigned w, unsigned n,
                            uint32_t tag);
#endif
/* Side record of a packet handed out now. */
void lsquic_ext_fill_send (ExtInfo *, const lsquic_packet_out_t *, lsquic_time_t now);
/* Receive record of a DATAGRAM frame of packet_in delivered now. */
void lsquic_ext_fill_recv (ExtInfo *, const lsquic_packet_in_t *, lsquic_time_t now);

/* Loss-rate and reordering bookkeeping of the send controller. */
struct lsquic_send_ctl;
struct ack_info;
void lsquic_send_ctl_loss_init (struct lsquic_send_ctl *, lsquic_time_t now);
void lsquic_send_ctl_loss_cleanup (struct lsquic_send_ctl *);
/* A packet went out (its sent time set). */
void UpdateSendNum (struct lsquic_send_ctl *, const lsquic_packet_out_t *);
/* An ACK frame passed over the packet: counted missing once. */
void UpdateLostArrary (struct lsquic_send_ctl *, const lsquic_packet_out_t *);
/* Start of an ACK frame's processing: late packets come off the missing
 * count and give a reordering sample; then the threshold is updated. */
void FixLostArray (struct lsquic_send_ctl *, const struct ack_info *, enum packnum_space,
                   lsquic_time_t now);
/* Loss rate in percent over one second of send time. */
float CalcLostrate (struct lsquic_send_ctl *);
/* The congestion module's reordering threshold (also stored in the send
 * controller). */
uint32_t GetReordthresh (struct lsquic_send_ctl *, lsquic_time_t now);

/* Set when set_log_callback() was called with a function. */
extern lsquic_log_cb_f extern_log_cb;

#ifdef __cplusplus
}
#endif

#endif
