#include <stdlib.h>
#include <string.h>

#include "lsquic_full_conn_ietf.h"
#include "lsquic_enc_sess.h"
#include "lsquic_send_ctl.h"

#define LSQUIC_LOGGER_MODULE LSQLM_SENDCTL
#define LSQUIC_LOG_CONN_ID CN_SCID(ctl->sc_conn)
#include "lsquic_logger.h"

static void
queue_append (struct lsquic_packets_queue *q, lsquic_packet_out_t *po)
{
    po->po_next = nullptr;
    if (q->tail)
        q->tail->po_next = po;
    else
        q->head = po;
    q->tail = po;
    ++q->count;
}

static void
queue_prepend (struct lsquic_packets_queue *q, lsquic_packet_out_t *po)
{
    po->po_next = q->head;
    q->head = po;
    if (!q->tail)
        q->tail = po;
    ++q->count;
}

static lsquic_packet_out_t *
queue_pop (struct lsquic_packets_queue *q)
{
    lsquic_packet_out_t *po = q->head;
    if (po)
    {
        q->head = po->po_next;
        if (!q->head)
            q->tail = nullptr;
        po->po_next = nullptr;
        --q->count;
    }
    return po;
}

void
lsquic_send_ctl_init (lsquic_send_ctl_t *ctl, struct lsquic_conn *conn,
                      struct lsquic_engine_public *enpub)
{
    memset(ctl, 0, sizeof(*ctl));
    ctl->sc_conn = conn;
    ctl->sc_enpub = enpub;
    if (enpub->enp_settings.es_pace_packets)
        ctl->sc_flags |= SC_PACE;
    ctl->sc_pacer.pa_conn = conn;
    ctl->sc_pacer.pa_burst_tokens = PACER_BURST_TOKENS;
    ctl->sc_pacer.pa_clock_granularity = enpub->enp_settings.es_clock_granularity;
    ctl->sc_over_sending.osc_window = 1000;
    ctl->sc_over_sending.osc_drain_factor = 1.0;
    ctl->sc_reord_thresh = SC_REORD_THRESH_MIN;
}

static void
free_queue (lsquic_send_ctl_t *ctl, struct lsquic_packets_queue *q)
{
    lsquic_packet_out_t *po;
    while ((po = queue_pop(q)))
    {
        lsquic_enc_sess_release_buf(ctl->sc_enpub, po, 0);
        lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
    }
}

void
lsquic_send_ctl_cleanup (lsquic_send_ctl_t *ctl)
{
    free_queue(ctl, &ctl->sc_scheduled_packets);
    for (auto &q : ctl->sc_unacked_packets)
        free_queue(ctl, &q);
    if (ctl->sc_ci && ctl->sc_ci->cci_cleanup && ctl->sc_cong_ctl)
        ctl->sc_ci->cci_cleanup(ctl->sc_cong_ctl);
    ctl->sc_ci = nullptr;
    ctl->sc_bytes_scheduled = ctl->sc_bytes_unacked_all = 0;
    ctl->sc_n_in_flight_all = 0;
}

void
lsquic_send_ctl_drop_scheduled (lsquic_send_ctl_t *ctl)
{
    free_queue(ctl, &ctl->sc_scheduled_packets);
    ctl->sc_bytes_scheduled = 0;
}

lsquic_packet_out_t *
lsquic_send_ctl_new_packet_out (lsquic_send_ctl_t *ctl, struct network_path *path)
{
    const struct lsquic_conn *lconn = ctl->sc_conn;
    const unsigned tag_len = lconn->cn_esf_c->esf_tag_len;
    /* Room for the longest header, so that any packet-number length fits. */
    const unsigned hsz = lconn->cn_pf->pf_packout_header_size(path->np_dcid.len, PACKNO_BITS_3);
    if (path->np_pack_size <= hsz + tag_len)
        return nullptr;
    const unsigned short size = (unsigned short) (path->np_pack_size - hsz - tag_len);
    lsquic_packet_out_t *po = lsquic_mm_get_packet_out(&ctl->sc_enpub->enp_mm, size);
    if (!po)
        return nullptr;
    po->po_path = path;
    po->po_pns = PNS_APP;
    if (path->np_peer_addr.ss_family == AF_INET6)
        po->po_flags |= PO_IPv6;
    return po;
}

lsquic_packno_t
lsquic_send_ctl_next_packno (const lsquic_send_ctl_t *ctl)
{
    return (ctl->sc_flags & SC_SENT_ANY) ? ctl->sc_cur_packno + 1 : 0;
}

enum packno_bits
lsquic_send_ctl_packno_bits (const lsquic_send_ctl_t *ctl, lsquic_packno_t packno)
{
    const lsquic_packno_t least_unacked = (ctl->sc_flags & SC_LARGEST_ACKED)
                                        ? ctl->sc_largest_acked_packno + 1 : 0;
    return ctl->sc_conn->cn_pf->pf_calc_packno_bits(packno, least_unacked);
}

void
lsquic_send_ctl_scheduled_one (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po)
{
    po->po_packno = lsquic_send_ctl_next_packno(ctl);
    ctl->sc_cur_packno = po->po_packno;
    ctl->sc_flags |= SC_SENT_ANY;
    po->po_bits = lsquic_send_ctl_packno_bits(ctl, po->po_packno);
    po->po_flags |= PO_SCHED;
    queue_append(&ctl->sc_scheduled_packets, po);
    LSQ_DEBUG("scheduled packet %llu", (unsigned long long) po->po_packno);
}

lsquic_packet_out_t *
lsquic_send_ctl_last_scheduled (const lsquic_send_ctl_t *ctl)
{
    return ctl->sc_scheduled_packets.tail;
}

unsigned
lsquic_send_ctl_n_scheduled (const lsquic_send_ctl_t *ctl)
{
    return ctl->sc_scheduled_packets.count;
}

lsquic_packet_out_t *
lsquic_send_ctl_get_writeable_packet (lsquic_send_ctl_t *ctl, unsigned need,
                                      struct network_path *path)
{
    lsquic_packet_out_t *po = ctl->sc_scheduled_packets.tail;
    if (po && !(po->po_flags & (PO_LIMITED | PO_ENCRYPTED)) && po->po_path == path
                                                && lsquic_packet_out_avail(po) >= need)
        return po;
    po = lsquic_send_ctl_new_packet_out(ctl, path);
    if (!po)
        return nullptr;
    if (lsquic_packet_out_avail(po) < need)
    {
        lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
        return nullptr;
    }
    lsquic_send_ctl_scheduled_one(ctl, po);
    return po;
}

lsquic_packet_out_t *
lsquic_send_ctl_next_packet_to_send (lsquic_send_ctl_t *ctl)
{
    if (lsquic_send_ctl_pacer_blocked(ctl))
        return nullptr;
    lsquic_packet_out_t *po = queue_pop(&ctl->sc_scheduled_packets);
    if (po)
        po->po_flags &= ~PO_SCHED;
    return po;
}

void
lsquic_send_ctl_delayed_one (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po)
{
    po->po_flags |= PO_SCHED;
    queue_prepend(&ctl->sc_scheduled_packets, po);
}

void
lsquic_send_ctl_sent_packet (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po)
{
    ctl->sc_last_sent_time = po->po_sent;
    if (lsquic_packet_out_ack_eliciting(po))
    {
        po->po_flags |= PO_UNACKED;
        queue_append(&ctl->sc_unacked_packets[po->po_pns], po);
        ctl->sc_bytes_unacked_all += po->po_sent_sz;
        ++ctl->sc_n_in_flight_all;
        if (ctl->sc_ci && ctl->sc_ci->cci_sent)
            ctl->sc_ci->cci_sent(ctl->sc_cong_ctl, po, ctl->sc_bytes_unacked_all,
                                 !!(ctl->sc_flags & SC_APP_LIMITED));
    }
    else
        lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
}

static void
take_rtt_sample (lsquic_send_ctl_t *ctl, lsquic_time_t sent, lsquic_time_t now,
                 lsquic_time_t ack_delay)
{
    struct lsquic_rtt_stats *rs = &ctl->sc_rtt_stats;
    if (now <= sent)
        return;
    lsquic_time_t rtt = now - sent;
    rs->latest_rtt = rtt;
    if (rs->n_samples == 0 || rtt < rs->min_rtt)
        rs->min_rtt = rtt;
    if (rtt >= rs->min_rtt + ack_delay)
        rtt -= ack_delay;       /* RFC 9002, 5.3 */
    if (rs->n_samples == 0)
    {
        rs->srtt = rtt;
        rs->rttvar = rtt / 2;
    }
    else
    {
        const lsquic_time_t diff = rs->srtt > rtt ? rs->srtt - rtt : rtt - rs->srtt;
        rs->rttvar = (3 * rs->rttvar + diff) / 4;
        rs->srtt = (7 * rs->srtt + rtt) / 8;
    }
    ++rs->n_samples;
}

static int
in_acked_ranges (const struct ack_info *acki, lsquic_packno_t packno)
{
    for (unsigned i = 0; i < acki->n_ranges; ++i)
        if (packno >= acki->ranges[i].low && packno <= acki->ranges[i].high)
            return 1;
    return 0;
}

int
lsquic_send_ctl_got_ack (lsquic_send_ctl_t *ctl, const struct ack_info *acki,
                         lsquic_time_t ack_recv_time, lsquic_time_t now)
{
    (void) now;
    if (acki->n_ranges == 0)
        return 0;
    if (!(ctl->sc_flags & SC_SENT_ANY) || largest_acked(acki) > ctl->sc_cur_packno)
    {
        LSQ_INFO("ACK of packet %llu, which was never sent",
                 (unsigned long long) largest_acked(acki));
        return -1;
    }
    struct lsquic_packets_queue *q = &ctl->sc_unacked_packets[PNS_APP];
    lsquic_packet_out_t **link = &q->head, *prev = nullptr;
    if (ctl->sc_ci && ctl->sc_ci->cci_begin_ack)
        ctl->sc_ci->cci_begin_ack(ctl->sc_cong_ctl, ack_recv_time, ctl->sc_bytes_unacked_all);
    unsigned n_acked = 0;
    while (*link)
    {
        lsquic_packet_out_t *po = *link;
        if (in_acked_ranges(acki, po->po_packno))
        {
            *link = po->po_next;
            if (q->tail == po)
                q->tail = prev;
            --q->count;
            if (po->po_packno == largest_acked(acki))
                take_rtt_sample(ctl, po->po_sent, ack_recv_time, acki->lack_delta);
            ctl->sc_bytes_unacked_all -= po->po_sent_sz;
            --ctl->sc_n_in_flight_all;
            if (ctl->sc_ci && ctl->sc_ci->cci_ack)
                ctl->sc_ci->cci_ack(ctl->sc_cong_ctl, po, po->po_sent_sz, ack_recv_time,
                                    !!(ctl->sc_flags & SC_APP_LIMITED));
            lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
            ++n_acked;
        }
        else
        {
            prev = po;
            link = &po->po_next;
        }
    }
    if (ctl->sc_ci && ctl->sc_ci->cci_end_ack)
        ctl->sc_ci->cci_end_ack(ctl->sc_cong_ctl, ctl->sc_bytes_unacked_all);
    if (!(ctl->sc_flags & SC_LARGEST_ACKED) || largest_acked(acki) > ctl->sc_largest_acked_packno)
    {
        ctl->sc_largest_acked_packno = largest_acked(acki);
        ctl->sc_flags |= SC_LARGEST_ACKED;
    }
    LSQ_DEBUG("ACK up to %llu freed %u packets", (unsigned long long) largest_acked(acki),
              n_acked);
    return 0;
}

int
lsquic_send_ctl_pacer_blocked (const lsquic_send_ctl_t *ctl)
{
    (void) ctl;     /* pacing arrives with the congestion controllers */
    return 0;
}

int
lsquic_send_ctl_can_send (lsquic_send_ctl_t *ctl)
{
    if (!ctl->sc_ci || !ctl->sc_ci->cci_get_cwnd)
        return 1;
    return ctl->sc_bytes_unacked_all + ctl->sc_bytes_scheduled
                                        < ctl->sc_ci->cci_get_cwnd(ctl->sc_cong_ctl);
}
