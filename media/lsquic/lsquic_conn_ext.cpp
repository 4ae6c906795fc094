/* The system's operations of the IETF full connection and their
 * exported functions. */
#include <inttypes.h>
#include <string.h>

#include "lsquic_enc_sess.h"
#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_engine_public.h"
#include "lsquic_pacer.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_CONN
#undef LSQUIC_LOG_CONN_ID
// The logging macros expand this text where they are used, so each function here that logs needs a
// local variable named conn that points to the full connection.
#define LSQUIC_LOG_CONN_ID CN_SCID(&conn->ifc_conn)
#include "lsquic_logger.h"

extern "C" {

/* Packet tolerance that a received ACK_FREQUENCY frame cannot go below, by
 * ACK sending mode; other modes have none. */
uint64_t
ack_mode_min_pack_tol (int mode)
{
    // Indexed by mode: mode 2 gives 5, while mode 4 or -1 gives 0, a floor that no tolerance can
    // be below.
    static const uint64_t floors[] = { 2, 3, 5, 30 };
    return mode >= 0 && mode < 4 ? floors[mode] : 0;
}

/* ACK alarm floor by ACK sending mode (us); other modes take mode 0's. */
lsquic_time_t
ack_mode_delay_floor (int mode)
{
    // Mode 2 gives 100000, that is 100 ms; mode 7 gives the 1000 of mode 0.
    static const lsquic_time_t floors[] = { 1000, 50000, 100000, 200000 };
    return mode >= 0 && mode < 4 ? floors[mode] : floors[0];
}

// Only logs. What the alarm is for is the tick in which it expires; the end of a later send pass
// can then set it again. The times are unsigned, so an expiry already reached is printed as 0
// instead of a wrapped difference.
void
ccprocess_alarm_expired (enum alarm_id, void *ctx, lsquic_time_t expiry, lsquic_time_t now)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) ctx;
    LSQ_DEBUG("set ccprocess alarm to %llu, which is %llu usec from now",
              (unsigned long long) expiry,
              (unsigned long long) (expiry > now ? expiry - now : 0));
}

/* End of a send pass: the controller hears of it, and the ccprocess alarm
 * makes sure the connection is ticked again for the controller's work. */
void
ietf_full_conn_ci_packets_sent_done (struct lsquic_conn *lconn, lsquic_time_t now)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // The controller is told of the finished pass before it is asked for its next time, so the
    // answer takes these packets into account.
    lsquic_send_ctl_packets_sent_done(&conn->ifc_send_ctl, now);
    lsquic_send_ctl_percept(&conn->ifc_send_ctl);
    const uint64_t d = lsquic_send_ctl_next_ccprocess_time(&conn->ifc_send_ctl, now);
    // The time is relative to now, and 0 means that no wake-up is wanted. An alarm that is already
    // set is left alone; setting it again on each pass would keep pushing the wake-up back on a
    // busy connection.
    if (d && !lsquic_alarmset_is_set(&conn->ifc_alset, AL_CCPROCESS))
    {
        lsquic_alarmset_set(&conn->ifc_alset, AL_CCPROCESS, now + d);
        LSQ_DEBUG("ietf_full_conn_ci_packets_sent_done set next ccprocess timer to %llu "
                  "usec later", (unsigned long long) d);
    }
}

int
ietf_full_conn_ci_client_call_on_send (struct lsquic_conn *lconn, const unsigned char *payload,
                                       unsigned short len, ExtInfo *side)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    // The connection must have been created successfully and the application must have given the
    // callback. Otherwise the answer is -1, which a caller cannot tell from a -1 returned by the
    // callback itself.
    if (!(lconn->cn_flags & LSCONN_CREATED_OK) || !sif->on_send)
        return -1;
    return sif->on_send(lconn, payload, len, side);
}

void *
ietf_full_conn_ci_get_handler (struct lsquic_conn *lconn)
{
    return ((struct ietf_full_conn *) lconn)->ifc_enpub->enp_handler;
}

/* The pacer reserved the time of a full-size packet; the bytes this one
 * lacks give their time back. */
void
ietf_full_conn_ci_fix_pacing_scheduled_time (struct lsquic_conn *lconn,
                                             struct lsquic_packet_out *po)
{
    if (!po->po_pace_fix)
        return;
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    lsquic_send_ctl_t *ctl = &conn->ifc_send_ctl;
    uint64_t rate = ctl->sc_ci ? ctl->sc_ci->cci_pacing_rate(ctl->sc_cong_ctl,
                                                             lsquic_send_ctl_in_recovery(ctl))
                               : 0;
    // Stands in for a missing controller or a zero rate, so the division below is defined. One
    // missing byte then counts as a full second.
    if (rate == 0)
        rate = 1;
    const unsigned size = lsquic_packet_out_total_sz(po, lconn->cn_esf_c->esf_tag_len);
    if (po->po_pack_size > size)
    {
        // The rate is in bytes per second and the result in microseconds: a packet of 400 bytes
        // with 1400 reserved, at 1000000 bytes per second, gives back 1000. The cast widens the
        // product to 64 bits, since in 32 bits it would overflow above 4294 bytes.
        const lsquic_time_t back = (lsquic_time_t) (po->po_pack_size - size) * 1000000 / rate;
        struct pacer *pacer = &ctl->sc_pacer;
        // The schedule is unsigned, so it stops at 0 where a plain subtraction would wrap to a
        // time far in the future.
        pacer->pa_next_sched = pacer->pa_next_sched > back ? pacer->pa_next_sched - back : 0;
    }
    // Clearing the flag makes a second call for the same packet do nothing, so its time is given
    // back only once.
    po->po_pace_fix = 0;
}

/* Header, packet number, AEAD tag and one byte of frames. */
static unsigned
min_pack_size (const struct ietf_full_conn *conn)
{
    // PACKNO_BITS_3 selects the longest packet number coding, so the minimum holds whichever
    // length a packet ends up using.
    const struct lsquic_conn *lconn = &conn->ifc_conn;
    return lconn->cn_pf->pf_packout_header_size(conn->ifc_path.np_dcid.len, PACKNO_BITS_3)
         + lconn->cn_esf_c->esf_tag_len + 1;
}

// The two limits are handled differently: a size that is too large is lowered to the peer's limit,
// while one that is too small is ignored and the current size stays.
void
ietf_full_conn_ci_set_mtu (struct lsquic_conn *lconn, unsigned size)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    /* The size is stored in 16 bits, and the peer takes no more than its
     * maximum UDP payload. */
    if (size > conn->ifc_peer_max_udp_payload)
    {
        LSQ_WARN("packet size %u is above the maximum UDP payload: %u bytes are used",
                 size, (unsigned) conn->ifc_peer_max_udp_payload);
        size = (unsigned) conn->ifc_peer_max_udp_payload;
    }
    // Checked after the lowering above, so a peer limit that leaves no room for frames also keeps
    // the current size.
    if (size < min_pack_size(conn))
    {
        LSQ_WARN("packet size %u leaves no room for frames: %hu bytes are kept", size,
                 conn->ifc_path.np_pack_size);
        return;
    }
    conn->ifc_path.np_pack_size = (unsigned short) size;
    LSQ_DEBUG("set np_pack_size to %u bytes", size);
}

void
ietf_full_conn_ci_set_pacer (struct lsquic_conn *lconn, int on)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    lsquic_send_ctl_t *ctl = &conn->ifc_send_ctl;
    if (on)
    {
        ctl->sc_flags |= SC_PACE;
        // Pacing starts from fresh state, not from a schedule left over from before it was
        // switched off. Calling this while pacing is already on resets the state too.
        lsquic_pacer_init(&ctl->sc_pacer, lconn, conn->ifc_settings->es_clock_granularity);
    }
    else
        ctl->sc_flags &= ~SC_PACE;
}

void
ietf_full_conn_ci_set_timestamp_4dg_frame (struct lsquic_conn *lconn, int value)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Only the value 1 switches this on; another nonzero value such as 2 switches it off.
    if (value == 1)
        conn->ifc_send_ctl.sc_flags |= SC_TIMESTAMP_4DG;
    else
        conn->ifc_send_ctl.sc_flags &= ~SC_TIMESTAMP_4DG;
}

void
ietf_full_conn_ci_set_ack_send_mode (struct lsquic_conn *lconn, int mode)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // The mode is stored without a range check, and the lookup functions deal with unknown ones:
    // mode 9 is kept as 9 and gets a delay floor of 1000 us.
    conn->ifc_send_ctl.sc_ack_send_mode = mode;
    conn->ifc_ack_delay_floor = ack_mode_delay_floor(mode);
    LSQ_DEBUG("ACK send mode %d: ACK delay floor %" PRIu64 " usec", mode,
              (uint64_t) conn->ifc_ack_delay_floor);
}

/* The controller's bandwidth, less what packet overhead takes, to the
 * application when it changed. */
void
ietf_full_conn_ci_report_bw (struct lsquic_conn *lconn, float payload_ratio)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    const uint64_t bw = conn->ifc_send_ctl.sc_bw;
    // Zero means there is no estimate yet. The comparison uses the raw bandwidth, so a change in
    // the payload ratio alone causes no report.
    if (bw == 0 || bw == conn->ifc_reported_bw)
        return;
    float f = payload_ratio;
    // From 4000 up the ratio counts as at least 0.95; below that only the general minimum of 0.75
    // applies.
    if (bw >= 4000 && f < 0.95f)
        f = 0.95f;
    const float factor = f > 0.75f ? f : 0.75f;
    const uint64_t g = (uint64_t) ((float) bw * factor);
    // The reported value stays at least 100 below the estimate where the estimate allows it. With
    // 300 and a factor of 0.75, g is 225, which is too close, so 200 is reported. With 4000 and a
    // factor of 0.95, g is about 3800 and stands. At 100 or less g is used as it is, because the
    // subtraction would reach zero or wrap.
    const uint64_t report = bw > 100 && bw < g + 100 ? bw - 100 : g;
    LSQ_INFO("report_bw: estimate_bw %llu, %llu, payloadRate %.2f", (unsigned long long) bw,
             (unsigned long long) report, (double) factor);
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    if (sif->on_report_bw)
        sif->on_report_bw(lconn, report, bw);
    // Remembered even when the application has no callback, so the same bandwidth is not worked
    // out and logged again.
    conn->ifc_reported_bw = bw;
}

// Makes two kinds of report, told apart by the third callback argument: 0 when the round-trip time
// changed, with the loss given as 0, and 1 for the periodic report that carries a loss rate.
void
ietf_full_conn_ci_report_qos (struct lsquic_conn *lconn, lsquic_time_t now)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    const struct lsquic_stream_if *sif = conn->ifc_enpub->enp_stream_if;
    // Microseconds become whole milliseconds, so a move from 25100 to 25900 stays at 25 and causes
    // no report.
    const uint32_t rtt = (uint32_t) (conn->ifc_send_ctl.sc_rtt_stats.srtt / 1000);
    if (rtt != conn->ifc_reported_rtt)
    {
        if (sif->on_report_qos)
            sif->on_report_qos(lconn, rtt, 0, 0.0f);
        conn->ifc_reported_rtt = rtt;
    }
    // Limits the loss report to one per second. A stored time of 0 means none has been made yet,
    // so the first call goes straight through.
    if (now < conn->ifc_qos_time + 1000000 && conn->ifc_qos_time)
        return;
    const float loss = CalcLostrate(&conn->ifc_send_ctl);
    if (sif->on_report_qos)
        sif->on_report_qos(lconn, rtt, 1, loss);
    conn->ifc_qos_time = now;
    LSQ_DEBUG("simple lostrate %.4f, newest rtt %u", (double) loss, rtt);
}

void
ietf_full_conn_ci_set_cc_type (struct lsquic_conn *lconn, int type)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    // Types 1 to 4 are used as given; anything else, such as 0 or 9, becomes 3.
    lsquic_send_ctl_switch_cc(&conn->ifc_send_ctl, type >= 1 && type <= 4 ? (unsigned) type : 3u);
    // Must be set before the pair below is made, because the id is passed to it.
    lconn->cn_owner_id = conn->ifc_enpub->enp_conn_id;
    // The pair is made once and kept when the controller is switched again.
    if (!conn->ifc_feedback_pair)
        lsquic_ccpercept_pair_init(&conn->ifc_feedback_pair, lsq_log_levels[LSQLM_CCPERCEPT],
                                   lsquic_get_log_callback(), lconn->cn_owner_id);
}

void
ietf_full_conn_ci_set_cc_initBW (struct lsquic_conn *lconn, uint32_t current, uint32_t maximum,
                                 uint32_t minimum)
{
    struct lsquic_send_ctl *ctl = &((struct ietf_full_conn *) lconn)->ifc_send_ctl;
    // Without a controller, or with one that lacks this hook, the values are dropped silently. The
    // order is current, maximum, minimum; all three have the same type, so the compiler does not
    // catch a swap.
    if (ctl->sc_ci && ctl->sc_ci->cci_set_bw_params)
        ctl->sc_ci->cci_set_bw_params(ctl->sc_cong_ctl, current, maximum, minimum);
}

void
ietf_full_conn_ci_update_cc_ext_params (struct lsquic_conn *lconn, int parameter,
                                        const void *value)
{
    struct ietf_full_conn *conn = (struct ietf_full_conn *) lconn;
    struct lsquic_send_ctl *ctl = &conn->ifc_send_ctl;
    if (ctl->sc_ci && ctl->sc_ci->cci_update_ext_params)
        ctl->sc_ci->cci_update_ext_params(ctl->sc_cong_ctl, parameter,
                                          (const uint32_t *) value);
    // Parameter 1 also brings the pair's log level in line with the module's current one, whatever
    // value was passed and whether or not the controller has the hook above.
    if (parameter == 1 && conn->ifc_feedback_pair)
        lsquic_ccpercept_pair_set_level(conn->ifc_feedback_pair, lsq_log_levels[LSQLM_CCPERCEPT]);
}

// This and the exported functions after it go through the connection's cn_if table without
// checking the pointer or the entry, so they need a live connection whose table has these
// operations filled in.
void *
lsquic_conn_handler (lsquic_conn_t *lconn)
{
    return lconn->cn_if->ci_get_handler(lconn);
}

void
lsquic_conn_set_mtu (lsquic_conn_t *lconn, unsigned size)
{
    lconn->cn_if->ci_set_mtu(lconn, size);
}

void
lsquic_conn_set_pacer (lsquic_conn_t *lconn, int on)
{
    lconn->cn_if->ci_set_pacer(lconn, on);
}

void
lsquic_conn_set_enable_timestamp_4dg_frame (lsquic_conn_t *lconn, int value)
{
    lconn->cn_if->ci_set_timestamp_4dg_frame(lconn, value);
}

void
lsquic_conn_set_ack_send_mode (lsquic_conn_t *lconn, int mode)
{
    lconn->cn_if->ci_set_ack_send_mode(lconn, mode);
}

void
lsquic_conn_set_cc_type (lsquic_conn_t *lconn, int type)
{
    lconn->cn_if->ci_set_cc_type(lconn, type);
}

void
lsquic_conn_set_bw_params (lsquic_conn_t *lconn, uint32_t current, uint32_t maximum,
                           uint32_t minimum)
{
    lconn->cn_if->ci_set_cc_initBW(lconn, current, maximum, minimum);
}

void
lsquic_conn_update_ext_parasms (lsquic_conn_t *lconn, int parameter, const void *value)
{
    lconn->cn_if->ci_update_cc_ext_params(lconn, parameter, value);
}

}  // extern "C"

extern "C" {

#if defined(LSQUIC_QUELTO_BUILD)
// The build decides the last parameter: a whole side record, which must not be null because it is
// copied, or just a tag. The payload is the last n of the w bytes written, so with frame_off 50, w
// 103 and n 100 its offset is 53.
void
lsquic_ext_dg_written (lsquic_packet_out_t *po, unsigned frame_off, unsigned w, unsigned n,
                       const ExtInfo *side)
#else
void
lsquic_ext_dg_written (lsquic_packet_out_t *po, unsigned frame_off, unsigned w, unsigned n,
                       uint32_t tag)
#endif
{
    /* The header copy is of the packet's first DATAGRAM payload. */
    if (po->po_dg_bytes == 0 && po->po_dg_time == 0)
        po->po_dg_offset = (int32_t) (frame_off + w - n);
    // Has to follow the test for the first payload, which reads this field. Each further payload
    // moves the time forward, so the delay reported later counts from the last one written.
    po->po_dg_time = lsquic_time_now();
    po->po_dg_bytes += n;
#if defined(LSQUIC_QUELTO_BUILD)
    // Each write replaces the record, so a packet with several payloads carries the side data of
    // the last.
    po->po_ext = *side;
    po->po_app_tag = side->tag;
#else
    // A zero tag leaves the one from an earlier payload in the packet in place.
    if (tag)
        po->po_app_tag = tag;
#endif
}

void
lsquic_ext_fill_send (ExtInfo *ext, const lsquic_packet_out_t *po, lsquic_time_t now)
{
#if defined(LSQUIC_QUELTO_BUILD)
    *ext = po->po_ext;
    ext->tag = po->po_app_tag;
#else
    // In this build only the tag, header, delay and timestamp are written; other members keep what
    // the caller had in them.
    ext->tag = po->po_app_tag;
    ext->header = po->po_side_copy;
#endif
    // A packet that carried no datagram payload gets -1, which sets it apart from a true delay of
    // 0.
    ext->delay = po->po_dg_time ? (int64_t) (now - po->po_dg_time) : -1;
    ext->timestamp = 0;
}

void
lsquic_ext_fill_recv (ExtInfo *info, const lsquic_packet_in_t *pi, lsquic_time_t now)
{
    // Members not set below read as zero.
    memset(info, 0, sizeof(*info));
    // Both times are unsigned, so a receive time later than now gives 0 instead of a wrapped
    // difference.
    info->delay = now > pi->pi_received ? (int64_t) (now - pi->pi_received) : 0;
    info->timestamp = (int64_t) pi->pi_ts_4dg;
}

}  // extern "C"
