/*
 * Runs the sending side of a QUIC connection: it numbers, queues and paces outgoing packets and
 * follows them until they are acknowledged or declared lost. A packet gets its number on entering
 * the scheduled queue, leaves through lsquic_send_ctl_next_packet_to_send, and is then passed to
 * lsquic_send_ctl_sent_packet or lsquic_send_ctl_delayed_one. ACKs and the loss alarm walk the
 * unacked queue, release or resend packets, and report to the congestion controller behind sc_ci.
 * Queues, byte counts and flags are shared by these steps and have to change together.
 * lsquic_send_ctl_init must run first.
 */
#include <stdlib.h>
#include <algorithm>
#include <string.h>

#include "lsquic_full_conn_ietf.h"
#include "lsquic_enc_sess.h"
#include "lsquic_ext.h"
#include "lsquic_send_ctl.h"
#include "lsquic_pacer.h"
#include "lsquic_cubic.h"
#include "lsquic_bbr.h"
#include "lsquic_adaptive_cc.h"

extern "C" const struct cong_ctl_if lsquic_cong_ccpercept_if;

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_SENDCTL
#undef LSQUIC_LOG_CONN_ID
#define LSQUIC_LOG_CONN_ID CN_SCID(ctl->sc_conn)
#include "lsquic_logger.h"

// Queues are linked through the packet's single po_next, so a packet can be in one queue at a
// time. In an empty queue head and tail are both null, and the three helpers here keep it that
// way.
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
    // In an empty queue the packet put in front is also the last one. Without this, the next
    // queue_append would find no tail and overwrite head, losing the packet.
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
        // Taking the last packet must clear tail too, or the next append would write its link into
        // a packet that has already left the queue.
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
    // The zeroing does more than set defaults: lsquic_send_ctl_set_cc below begins with a clean-up
    // that reads sc_cc_inited, and stray bits there would call clean-up on controllers that never
    // ran.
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
    lsquic_send_ctl_loss_init(ctl, lsquic_time_now());
    // The setting is in milliseconds and times here are in microseconds, so 25 becomes 25000.
    ctl->sc_max_ack_delay = (lsquic_time_t) enpub->enp_settings.es_max_ack_delay * 1000;
    // QUIC packet numbers stay below 2^62, so this value marks a slot as unused. If the slots
    // stayed zero, slot 0 would look like a record of an ACK-only packet with number 0.
    for (auto &pn : ctl->sc_non_ae_packnos)
        pn = UINT64_MAX;
    lsquic_send_ctl_set_cc(ctl, enpub->enp_settings.es_cc_algo);
#if defined(LSQUIC_TEST_HOOKS)
    if (const char *start = getenv("LSQUIC_STARTING_PACKNO"))
    {
        char *end;
        const unsigned long long n = strtoull(start, &end, 10);
        // The value counts only if strtoull consumed the whole string. The number before it is
        // stored, as lsquic_send_ctl_next_packno adds one: a value of 10 stores 9 and the first
        // packet gets 10.
        if (*start && !*end && n > 0 && n < (1ull << 62))
        {
            ctl->sc_cur_packno = n - 1;
            ctl->sc_flags |= SC_SENT_ANY;
        }
    }
#endif
}

/* Areas: CUBIC, BBR, percept, adaptive (which drives the first two). */
enum { SC_AREA_CUBIC, SC_AREA_BBR, SC_AREA_PERCEPT, SC_AREA_ADAPTIVE };

// Sets the function table and the state it works on as a pair, because calls through sc_ci pass
// sc_cong_ctl along; changing one without the other would run a controller on foreign state.
static void
select_cc (lsquic_send_ctl_t *ctl, unsigned cc_algo)
{
    const struct lsquic_conn_public *pub = ctl->sc_conn
            ? &((struct ietf_full_conn *) ctl->sc_conn)->ifc_pub : nullptr;
    unsigned area;
    switch (cc_algo)
    {
    case LSQUIC_CC_CUBIC:
        ctl->sc_ci = &lsquic_cong_cubic_if;
        area = SC_AREA_CUBIC;
        break;
    case LSQUIC_CC_BBR:
        ctl->sc_ci = &lsquic_cong_bbr_if;
        area = SC_AREA_BBR;
        break;
    case LSQUIC_CC_PERCEPT:
        ctl->sc_ci = &lsquic_cong_ccpercept_if;
        area = SC_AREA_PERCEPT;
        break;
    default:    /* 0, 3 and anything else: adaptive */
        ctl->sc_ci = &lsquic_cong_adaptive_if;
        area = SC_AREA_ADAPTIVE;
        // The pointers are handed over on each selection, after lsquic_send_ctl_set_cc has wiped
        // the areas and before cci_init runs; set any earlier they would be erased.
        lsquic_adaptive_cc_set_areas((struct adaptive_cc *) ctl->sc_cc_areas.bytes[area],
                                     ctl->sc_cc_areas.bytes[SC_AREA_CUBIC],
                                     ctl->sc_cc_areas.bytes[SC_AREA_BBR]);
        break;
    }
    ctl->sc_cong_ctl = ctl->sc_cc_areas.bytes[area];
    // cleanup_all_cc goes by these bits and not by sc_ci. A connection that began with CUBIC and
    // switched to percept has bits 0 and 2 set, value 5, and both get cleaned up.
    ctl->sc_cc_inited |= 1u << area;
    ctl->sc_ci->cci_init(ctl->sc_cong_ctl, pub, (enum quic_ft_bit) IQUIC_FRAME_RETX_MASK);
}

/* Cleans up every controller that ran in this connection: a run-time
 * switch leaves the previous one's state (and what it holds) in place. */
static void
cleanup_all_cc (lsquic_send_ctl_t *ctl)
{
    // Indexed by area number, so the order must match the SC_AREA_ constants.
    static const struct cong_ctl_if *const tables[] = {
        &lsquic_cong_cubic_if, &lsquic_cong_bbr_if, &lsquic_cong_ccpercept_if,
        &lsquic_cong_adaptive_if,
    };
    /* The adaptive controller first: it cleans up the two it drives, which
     * tolerate a second clean-up. */
    for (int area = SC_AREA_ADAPTIVE; area >= SC_AREA_CUBIC; --area)
        if ((ctl->sc_cc_inited & (1u << area)) && tables[area]->cci_cleanup)
            tables[area]->cci_cleanup(ctl->sc_cc_areas.bytes[area]);
    ctl->sc_cc_inited = 0;
}

void
lsquic_send_ctl_set_cc (lsquic_send_ctl_t *ctl, unsigned cc_algo)
{
    // Clean-up has to come before the memset, since it works on the very state the memset erases.
    cleanup_all_cc(ctl);
    memset(&ctl->sc_cc_areas, 0, sizeof(ctl->sc_cc_areas));
    select_cc(ctl, cc_algo);
}

// Unlike lsquic_send_ctl_set_cc, this neither cleans up nor wipes the other areas. Their bits in
// sc_cc_inited stay set, so they are dealt with at the next full clean-up.
void
lsquic_send_ctl_switch_cc (lsquic_send_ctl_t *ctl, unsigned cc_algo)
{
    select_cc(ctl, cc_algo);
}

static void
free_queue (lsquic_send_ctl_t *ctl, struct lsquic_packets_queue *q)
{
    lsquic_packet_out_t *po;
    while ((po = queue_pop(q)))
    {
        // The buffer is released first because po may no longer be used once it is back with the
        // memory manager.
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
    lsquic_send_ctl_loss_cleanup(ctl);
    cleanup_all_cc(ctl);
    // Sending and ACK processing test sc_ci before they call a controller, so clearing it keeps
    // them away from state that was just cleaned up.
    ctl->sc_ci = nullptr;
    ctl->sc_cong_ctl = nullptr;
    ctl->sc_bytes_scheduled = ctl->sc_bytes_unacked_all = 0;
    ctl->sc_n_in_flight_all = 0;
}

// The numbers of the dropped packets are not used again: sc_cur_packno stays as it is, and the
// next packet scheduled leaves a gap in the sequence.
void
lsquic_send_ctl_drop_scheduled (lsquic_send_ctl_t *ctl)
{
    free_queue(ctl, &ctl->sc_scheduled_packets);
    ctl->sc_bytes_scheduled = 0;
}

// The packet returned has no number and is in no queue, so the caller must either schedule it or
// give it back to the memory manager. Null means that the path's packet size leaves no room for
// data or that no packet could be had.
lsquic_packet_out_t *
lsquic_send_ctl_new_packet_out (lsquic_send_ctl_t *ctl, struct network_path *path)
{
    const struct lsquic_conn *lconn = ctl->sc_conn;
    const unsigned tag_len = lconn->cn_esf_c->esf_tag_len;
    /* Room for the longest header, so that any packet-number length fits. */
    const unsigned hsz = lconn->cn_pf->pf_packout_header_size(path->np_dcid.len, PACKNO_BITS_3);
    // Checked before the subtraction, which is unsigned and would wrap to a huge size. For
    // instance, a 1200-byte path with a 20-byte header and a 16-byte tag leaves 1164 bytes for
    // frames.
    if (path->np_pack_size <= hsz + tag_len)
        return nullptr;
    const unsigned short size = (unsigned short) (path->np_pack_size - hsz - tag_len);
    lsquic_packet_out_t *po = lsquic_mm_get_packet_out(&ctl->sc_enpub->enp_mm, size);
    if (!po)
        return nullptr;
    po->po_path = path;
    po->po_pns = PNS_APP;
    po->po_pack_size = path->np_pack_size;
    if (path->np_peer_addr.ss_family == AF_INET6)
        po->po_flags |= PO_IPv6;
    return po;
}

lsquic_packno_t
lsquic_send_ctl_next_packno (const lsquic_send_ctl_t *ctl)
{
    // sc_cur_packno is 0 both before the first packet and after packet 0, and the flag tells the
    // two apart. It is set when a number is assigned, which may be before the packet goes out.
    return (ctl->sc_flags & SC_SENT_ANY) ? ctl->sc_cur_packno + 1 : 0;
}

int
lsquic_send_ctl_set_starting_packno (lsquic_send_ctl_t *ctl, lsquic_packno_t packno)
{
    /* Nothing acknowledged yet, the numbers are written long enough for a
     * receiver that has seen none of them (least unacknowledged 0). */
    if (packno >= (1ull << 62) || lsquic_send_ctl_next_packno(ctl) > packno
        || ctl->sc_scheduled_packets.count || ctl->sc_unacked_packets[PNS_APP].count)
        return -1;
    // Zero needs no storing: the check above lets it through only while the next number is still
    // 0. For 100, the stored number is 99.
    if (packno > 0)
    {
        ctl->sc_cur_packno = packno - 1;
        ctl->sc_flags |= SC_SENT_ANY;
    }
    return 0;
}

enum packno_bits
lsquic_send_ctl_packno_bits (const lsquic_send_ctl_t *ctl, lsquic_packno_t packno)
{
    /* Without protection the peer reads the packet number as it is. */
    if (ctl->sc_conn->cn_no_crypto)
        return PACKNO_BITS_3;
    // The length depends on how far packno lies beyond the first number not known to be
    // acknowledged. With 499 as the largest acknowledged, that is 500; with no ACK yet, it is 0.
    const lsquic_packno_t least_unacked = (ctl->sc_flags & SC_LARGEST_ACKED)
                                        ? ctl->sc_largest_acked_packno + 1 : 0;
    return ctl->sc_conn->cn_pf->pf_calc_packno_bits(packno, least_unacked);
}

void
lsquic_send_ctl_scheduled_one (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po)
{
    // Numbers are given out on entry to the queue, which keeps the queue in ascending order. The
    // length chosen here stays sufficient while the packet waits, since later ACKs can only bring
    // the acknowledged edge closer.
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
    // Only the tail can take more frames, and only if it goes to the same path, is not yet
    // encrypted and is not marked PO_LIMITED, as resent copies are.
    if (po && !(po->po_flags & (PO_LIMITED | PO_ENCRYPTED)) && po->po_path == path
                                                && lsquic_packet_out_avail(po) >= need)
        return po;
    po = lsquic_send_ctl_new_packet_out(ctl, path);
    if (!po)
        return nullptr;
    if (lsquic_packet_out_avail(po) < need)
    {
        // Given back before it is scheduled, so a request that does not fit uses up no packet
        // number.
        lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
        return nullptr;
    }
    lsquic_send_ctl_scheduled_one(ctl, po);
    return po;
}

/* What the scheduled queue holds ahead of the pacer: 20 ms, at least two
 * full packets (the caller's turns come every few milliseconds). */
#define PACED_AHEAD_US          20000u
#define PACED_AHEAD_MIN_BYTES   2600u

// Callback for the pacer: how long a packet occupies the line, in microseconds, at the
// controller's rate in bytes per second. 1200 bytes at 150000 bytes per second take 8000. A rate
// of 0 yields no spacing and avoids the division.
static lsquic_time_t
tx_time (void *ctx, unsigned packet_sz, int in_recovery)
{
    lsquic_send_ctl_t *const ctl = (lsquic_send_ctl_t *) ctx;
    const uint64_t rate = ctl->sc_ci->cci_pacing_rate(ctl->sc_cong_ctl, in_recovery);
    if (rate == 0)
        return 0;
    return (lsquic_time_t) ((uint64_t) packet_sz * 1000000ull / rate);
}

int
lsquic_send_ctl_in_recovery (const lsquic_send_ctl_t *ctl)
{
    return !!(ctl->sc_flags & SC_IN_RECOVERY);
}

/* Size on the wire: the header is only written when the packet is
 * protected, after the pacer has seen it. */
static unsigned
wire_size (const lsquic_send_ctl_t *ctl, const lsquic_packet_out_t *po)
{
    const struct lsquic_conn *lconn = ctl->sc_conn;
    // Once encrypted, the packet's own total applies. A packet without a path takes this branch
    // too, as there is no connection ID length from which to work out a header.
    if ((po->po_flags & PO_ENCRYPTED) || !po->po_path)
        return lsquic_packet_out_total_sz(po, lconn->cn_esf_c->esf_tag_len);
    return lconn->cn_pf->pf_packout_header_size(po->po_path->np_dcid.len, po->po_bits)
         + po->po_data_sz + lconn->cn_esf_c->esf_tag_len;
}

lsquic_packet_out_t *
lsquic_send_ctl_next_packet_to_send (lsquic_send_ctl_t *ctl)
{
    if (!ctl->sc_scheduled_packets.head)
        return nullptr;
    /* Probe packets, and a congestion probe the controller asked for, go
     * out as one burst; the burst's size was settled when it was made. */
    const int probe = (ctl->sc_flags & SC_PROBE) || ctl->sc_pacer.pa_probing;
    /* Packets of the batch being handed out are not in flight yet, but
     * they are not a quiet period either. */
    const unsigned n_in_flight = ctl->sc_n_in_flight_all + ctl->sc_n_handed_out;
    /* ACK-only packets are neither in flight nor congestion controlled:
     * they never wait behind the pacer (say, behind paced FEEDBACK). */
    const int paced = !probe && (ctl->sc_flags & SC_PACE) && ctl->sc_ci
                   && lsquic_packet_out_ack_eliciting(ctl->sc_scheduled_packets.head);
    // On refusal the packet is still at the head of the queue with its flags untouched, so the
    // caller can simply ask again later.
    if (paced
        && !lsquic_pacer_can_schedule(&ctl->sc_pacer, n_in_flight,
                                      -1))
        return nullptr;
    lsquic_packet_out_t *po = queue_pop(&ctl->sc_scheduled_packets);
    po->po_flags &= ~PO_SCHED;
    if (paced)
    {
        /* Without a burst token the pacer reserves a full-size packet's time;
         * once the packet is protected, the connection gives back what it
         * lacks (po_pace_fix). */
        const int full = ctl->sc_pacer.pa_burst_tokens == 0 && n_in_flight != 0
                      && po->po_pack_size;
        // Cleared before the call so that, afterwards, a set flag is known to come from this
        // packet. A correction is asked for only if the schedule moved and a full-size packet was
        // charged.
        ctl->sc_pacer.pa_sched_advanced = 0;
        lsquic_pacer_packet_scheduled(&ctl->sc_pacer, n_in_flight,
                                      lsquic_send_ctl_in_recovery(ctl), tx_time, ctl,
                                      full ? po->po_pack_size : wire_size(ctl, po));
        if (ctl->sc_pacer.pa_sched_advanced && full)
            po->po_pace_fix = 1;
        ctl->sc_pacer.pa_sched_advanced = 0;
    }
    // Later calls for the same batch add this count to the packets in flight.
    // lsquic_send_ctl_sent_packet and lsquic_send_ctl_delayed_one set it back to 0.
    if (lsquic_packet_out_ack_eliciting(po))
        ++ctl->sc_n_handed_out;
    // The exemption from pacing lasts until the queue is empty, so packets that were queued along
    // with the probes go out in the same burst.
    if (!ctl->sc_scheduled_packets.head)
        ctl->sc_flags &= ~SC_PROBE;
    return po;
}

// Takes back a packet that was handed out but not sent. It keeps its number and goes to the front
// to preserve the order, so several packets must come back last one first: 7, 6, 5 restores 5, 6,
// 7.
void
lsquic_send_ctl_delayed_one (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po)
{
    po->po_flags |= PO_SCHED;
    queue_prepend(&ctl->sc_scheduled_packets, po);
    ctl->sc_n_handed_out = 0;   /* the batch is settled */
}

// Takes over the packet, whose po_sent and po_sent_sz must already be filled in. An ack-eliciting
// packet waits in the unacked queue; any other is released here, so the caller must not touch po
// afterwards.
void
lsquic_send_ctl_sent_packet (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po)
{
    ctl->sc_last_sent_time = po->po_sent;
    ctl->sc_n_handed_out = 0;   /* the batch is settled */
    UpdateSendNum(ctl, po);
    if (lsquic_packet_out_ack_eliciting(po))
    {
        po->po_flags |= PO_UNACKED;
        // Tells the controller about an idle gap: nothing in flight and more than one probe
        // time-out since the last ack-eliciting packet. It has to run before that time and the
        // in-flight count are updated below. A stored time of 0 means there is no earlier packet
        // to measure from.
        if (ctl->sc_n_in_flight_all == 0 && ctl->sc_ci && ctl->sc_ci->cci_was_quiet
            && ctl->sc_last_ack_eliciting_time
            && po->po_sent > ctl->sc_last_ack_eliciting_time + lsquic_send_ctl_pto(ctl))
            ctl->sc_ci->cci_was_quiet(ctl->sc_cong_ctl, po->po_sent, 0);
        ctl->sc_last_ack_eliciting_time = po->po_sent;
        ++ctl->sc_stats.n_sent;
        queue_append(&ctl->sc_unacked_packets[po->po_pns], po);
        // The same po_sent_sz is subtracted on acknowledgement or loss, so it must not change
        // while the packet is in the queue.
        ctl->sc_bytes_unacked_all += po->po_sent_sz;
        ++ctl->sc_n_in_flight_all;
        if (ctl->sc_ci && ctl->sc_ci->cci_sent)
            ctl->sc_ci->cci_sent(ctl->sc_cong_ctl, po, ctl->sc_bytes_unacked_all,
                                 !!(ctl->sc_flags & SC_APP_LIMITED));
    }
    else
    {
        // Of an ACK-only packet just the number and send time are kept. A later one with the same
        // remainder overwrites the slot, which is why lsquic_send_ctl_got_ack compares the stored
        // number before using the time.
        const unsigned i = (unsigned) (po->po_packno % SC_N_NON_AE);
        ctl->sc_non_ae_packnos[i] = po->po_packno;
        ctl->sc_non_ae_sent[i] = po->po_sent;
        lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
    }
}

/* RFC 9002, 5.2 and 5.3. */
void
lsquic_send_ctl_rtt_sample (lsquic_send_ctl_t *ctl, lsquic_time_t latest,
                            lsquic_time_t ack_delay)
{
    struct lsquic_rtt_stats *rs = &ctl->sc_rtt_stats;
    rs->latest_rtt = latest;
    if (rs->n_samples == 0)
    {
        rs->min_rtt = latest;
        rs->srtt = latest;
        rs->rttvar = latest / 2;
        ++rs->n_samples;
        return;
    }
    if (latest < rs->min_rtt)
        rs->min_rtt = latest;
    // The peer's reported delay counts no further than the agreed maximum; a maximum of 0 means no
    // cap.
    if (ctl->sc_max_ack_delay && ack_delay > ctl->sc_max_ack_delay)
        ack_delay = ctl->sc_max_ack_delay;
    lsquic_time_t adjusted = latest;
    // The delay is taken off only if the result does not drop below the smallest RTT seen;
    // otherwise the raw sample is used.
    if (latest >= rs->min_rtt + ack_delay)
        adjusted = latest - ack_delay;
    const lsquic_time_t diff = rs->srtt > adjusted ? rs->srtt - adjusted : adjusted - rs->srtt;
    // Example in milliseconds: a first sample of 100 gives srtt 100 and rttvar 50. A second of 120
    // with a delay of 10 is adjusted to 110, so diff is 10, rttvar becomes (150 + 10) / 4 = 40 and
    // srtt (700 + 110) / 8 = 101.25. diff must use srtt from before its update.
    rs->rttvar = (3 * rs->rttvar + diff) / 4;
    rs->srtt = (7 * rs->srtt + adjusted) / 8;
    ++rs->n_samples;
}

/* ---------------------------------------------------------------------- */
/* Loss detection and recovery, RFC 9002 section 6                         */

static lsquic_time_t
loss_delay (const lsquic_send_ctl_t *ctl)
{
    const struct lsquic_rtt_stats *rs = &ctl->sc_rtt_stats;
    // Using the larger of the two makes the wait grow at once when the RTT jumps, before the
    // smoothed value has caught up.
    const lsquic_time_t base = rs->n_samples
            ? (rs->srtt > rs->latest_rtt ? rs->srtt : rs->latest_rtt) : SC_INITIAL_RTT;
    const lsquic_time_t d = base * SC_TIME_THRESH_NUM / SC_TIME_THRESH_DEN;
    return d > SC_GRANULARITY ? d : SC_GRANULARITY;
}

// Before the first sample the variation is taken as half the initial RTT, so the result is about
// three initial RTTs plus the maximum ACK delay, as long as the granularity floor does not apply.
lsquic_time_t
lsquic_send_ctl_pto (const lsquic_send_ctl_t *ctl)
{
    const struct lsquic_rtt_stats *rs = &ctl->sc_rtt_stats;
    const lsquic_time_t srtt = rs->n_samples ? rs->srtt : SC_INITIAL_RTT;
    const lsquic_time_t rttvar = rs->n_samples ? rs->rttvar : SC_INITIAL_RTT / 2;
    const lsquic_time_t var4 = 4 * rttvar > SC_GRANULARITY ? 4 * rttvar : SC_GRANULARITY;
    return srtt + var4 + ctl->sc_max_ack_delay;
}

/* Copies the frames of po that are worth resending into new packets at
 * the end of the scheduled queue.  Frames keep their order, so a STREAM
 * frame that ran to the end of its packet still does. */
static unsigned
resend_frames (lsquic_send_ctl_t *ctl, const lsquic_packet_out_t *po)
{
    lsquic_packet_out_t *np = nullptr;
    unsigned n_new = 0;
    for (unsigned i = 0; i < po->po_n_frecs; ++i)
    {
        const struct frame_rec *fr = &po->po_frecs[i];
        if (!((1u << fr->fe_frame_type) & IQUIC_FRAME_RETX_MASK))
            continue;
        // A new packet is tested for room before it is scheduled, so one that cannot hold the
        // frame is returned without using a number. The source packet is left unchanged, which
        // lets a probe resend data whose original is still awaiting its ACK.
        if (!np || lsquic_packet_out_avail(np) < fr->fe_len)
        {
            np = lsquic_send_ctl_new_packet_out(ctl, po->po_path);
            if (!np || lsquic_packet_out_avail(np) < fr->fe_len)
            {
                if (np)
                    lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, np);
                LSQ_WARN("cannot resend a frame of packet %llu",
                         (unsigned long long) po->po_packno);
                return n_new;
            }
            lsquic_send_ctl_scheduled_one(ctl, np);
            np->po_flags |= PO_LIMITED;     /* a copy takes no new frames */
            ++n_new;
        }
        memcpy(np->po_data + np->po_data_sz, po->po_data + fr->fe_off, fr->fe_len);
        // The frame's offset is the data size before the copy, so po_data_sz may grow only after
        // the frame is recorded.
        if (FREC_OK != lsquic_packet_out_add_frame(np, fr->fe_frame_type, np->po_data_sz,
                                                   fr->fe_len, fr->fe_stream))
            return n_new;
        np->po_data_sz = (unsigned short) (np->po_data_sz + fr->fe_len);
        ctl->sc_bytes_scheduled += fr->fe_len;
        ctl->sc_stats.bytes_retx += fr->fe_len;
    }
    ctl->sc_stats.n_retx_packets += n_new;
    return n_new;
}

static void detect_lost (lsquic_send_ctl_t *, lsquic_time_t);

// link is the pointer that leads to the packet, either head or the previous packet's po_next, so
// removal needs no search. prev becomes the tail if the last packet goes. Byte and packet counts
// are lowered here, before packet_lost informs the controller.
static void
unlink_unacked (lsquic_send_ctl_t *ctl, struct lsquic_packets_queue *q,
                lsquic_packet_out_t **link, lsquic_packet_out_t *prev)
{
    lsquic_packet_out_t *po = *link;
    *link = po->po_next;
    if (q->tail == po)
        q->tail = prev;
    --q->count;
    po->po_next = nullptr;
    po->po_flags &= ~PO_UNACKED;
    ctl->sc_bytes_unacked_all -= po->po_sent_sz;
    --ctl->sc_n_in_flight_all;
}

static void
packet_lost (lsquic_send_ctl_t *ctl, lsquic_packet_out_t *po, int by_count)
{
    ++ctl->sc_stats.n_lost;
    if (by_count)
        ++ctl->sc_stats.n_lost_by_count;
    else
        ++ctl->sc_stats.n_lost_by_time;
    LSQ_DEBUG("packet %llu lost (by %s)", (unsigned long long) po->po_packno,
              by_count ? "count" : "time");
    // Losses among packets numbered before the cutback belong to one event. If 40 is lost when 50
    // was the last number assigned, a loss of 45 does not restart recovery, but a loss of 51 does.
    if (!(ctl->sc_flags & SC_IN_RECOVERY) || po->po_packno > ctl->sc_largest_sent_at_cutback)
    {
        /* a new loss event */
        ctl->sc_flags |= SC_IN_RECOVERY;
        // Recorded before resend_frames assigns new numbers, so the resent copies lie beyond the
        // cutback and an ACK for one of them can end recovery.
        ctl->sc_largest_sent_at_cutback = ctl->sc_cur_packno;
        lsquic_pacer_loss_event(&ctl->sc_pacer);
    }
    if (ctl->sc_ci && ctl->sc_ci->cci_lost)
        ctl->sc_ci->cci_lost(ctl->sc_cong_ctl, po, po->po_sent_sz);
    // The frames are copied out of po, so this must come before po is released.
    resend_frames(ctl, po);
    lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, po);
}

/* RFC 9002, 6.1: lost by packet threshold (sc_reord_thresh) or by time. */
static void
detect_lost (lsquic_send_ctl_t *ctl, lsquic_time_t now)
{
    // The alarm is worked out afresh on each pass from the packets that remain. If none is left
    // below the largest acknowledged, it stays off.
    ctl->sc_flags &= ~SC_LOSS_TIME;
    if (!(ctl->sc_flags & SC_LARGEST_ACKED))
        return;
    const lsquic_packno_t largest = ctl->sc_largest_acked_packno;
    const lsquic_time_t delay = loss_delay(ctl);
    struct lsquic_packets_queue *q = &ctl->sc_unacked_packets[PNS_APP];
    lsquic_packet_out_t **link = &q->head, *prev = nullptr;
    // Relies on the queue being in ascending order: nothing from the largest acknowledged number
    // onwards can be judged yet.
    while (*link && (*link)->po_packno < largest)
    {
        lsquic_packet_out_t *po = *link;
        /* Lost by count when more than the threshold were acknowledged after it. */
        const int by_count = po->po_packno + ctl->sc_reord_thresh < largest;
        const int by_time = po->po_sent + delay <= now;
        if (by_count || by_time)
        {
            unlink_unacked(ctl, q, link, prev);
            packet_lost(ctl, po, by_count);
            // unlink_unacked has already made *link point to the next packet, so neither link nor
            // prev may advance here.
            continue;
        }
        const lsquic_time_t t = po->po_sent + delay;
        // Keeps the earliest moment at which a remaining packet would be lost by time, which
        // becomes the alarm time.
        if (!(ctl->sc_flags & SC_LOSS_TIME) || t < ctl->sc_loss_time)
        {
            ctl->sc_loss_time = t;
            ctl->sc_flags |= SC_LOSS_TIME;
        }
        prev = po;
        link = &po->po_next;
    }
}

int
lsquic_send_ctl_loss_alarm_time (const lsquic_send_ctl_t *ctl, lsquic_time_t *t)
{
    // A pending loss time takes precedence over the probe time-out. When the function returns 0,
    // no alarm is needed and *t is left untouched.
    if (ctl->sc_flags & SC_LOSS_TIME)
    {
        *t = ctl->sc_loss_time;
        return 1;
    }
    if (ctl->sc_n_in_flight_all == 0)
        return 0;
    // Each time-out in a row doubles the wait: after three it is 8 times the base. The cap of 16
    // limits the factor to 65536 and keeps the shift from overflowing.
    const unsigned shift = ctl->sc_pto_count < 16 ? ctl->sc_pto_count : 16;
    *t = ctl->sc_last_ack_eliciting_time + (lsquic_send_ctl_pto(ctl) << shift);
    return 1;
}

void
lsquic_send_ctl_loss_alarm (lsquic_send_ctl_t *ctl, lsquic_time_t now)
{
    if (ctl->sc_flags & SC_LOSS_TIME)
    {
        detect_lost(ctl, now);
        return;
    }
    if (ctl->sc_n_in_flight_all == 0)
        return;
    /* Probe time-out: two probes carrying the oldest data still unacked. */
    ++ctl->sc_pto_count;
    ++ctl->sc_stats.n_ptos;
    LSQ_DEBUG("probe time-out #%u", ctl->sc_pto_count);
    // The equality makes this fire once in a run of time-outs; an ACK that frees a packet resets
    // the count.
    if (ctl->sc_pto_count == SC_PERSISTENT_PTOS && ctl->sc_ci && ctl->sc_ci->cci_timeout)
        ctl->sc_ci->cci_timeout(ctl->sc_cong_ctl);
    unsigned n_probes = 0;
    // The originals stay in the unacked queue, and copies go to the scheduled queue, so the walk
    // is not disturbed. The limit is checked between packets, so a packet whose frames need
    // several new ones can take the total past two.
    for (lsquic_packet_out_t *po = ctl->sc_unacked_packets[PNS_APP].head; po && n_probes < 2;
                                                                        po = po->po_next)
        if (po->po_frame_types & IQUIC_FRAME_RETX_MASK)
            n_probes += resend_frames(ctl, po);
    // With nothing to resend, a PING is sent instead, as it obliges the peer to answer with an
    // ACK.
    if (n_probes == 0)
    {
        lsquic_packet_out_t *np = lsquic_send_ctl_new_packet_out(ctl,
                                    ctl->sc_unacked_packets[PNS_APP].head->po_path);
        if (np)
        {
            const int w = ctl->sc_conn->cn_pf->pf_gen_ping_frame(np->po_data,
                                                    lsquic_packet_out_avail(np));
            if (w > 0 && FREC_OK == lsquic_packet_out_add_frame(np, QUIC_FRAME_PING, 0,
                                                                (unsigned) w, nullptr))
            {
                np->po_data_sz = (unsigned short) w;
                ctl->sc_bytes_scheduled += (unsigned) w;
                lsquic_send_ctl_scheduled_one(ctl, np);
                n_probes = 1;
            }
            else
                lsquic_mm_put_packet_out(&ctl->sc_enpub->enp_mm, np);
        }
    }
    ctl->sc_stats.n_probes += n_probes;
    // Lets the probes past the pacer; set only if something was queued, because the flag is
    // cleared when the queue drains.
    if (n_probes)
        ctl->sc_flags |= SC_PROBE;
}

static int
in_acked_ranges (const struct ack_info *acki, lsquic_packno_t packno)
{
    // Both ends of a range are inclusive, so a range with low equal to high covers a single
    // packet.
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
    // An ACK for a number not yet assigned is refused before any state changes; the caller sees
    // -1.
    if (!(ctl->sc_flags & SC_SENT_ANY) || largest_acked(acki) > ctl->sc_cur_packno)
    {
        LSQ_INFO("ACK of packet %llu, which was never sent",
                 (unsigned long long) largest_acked(acki));
        return -1;
    }
    FixLostArray(ctl, acki, PNS_APP, ack_recv_time);
    // Ranges run from the highest numbers to the lowest, so the last one holds the smallest number
    // acknowledged.
    const lsquic_packno_t lowest_acked = acki->ranges[acki->n_ranges - 1].low;
    int have_largest_sent = 0;
    lsquic_time_t largest_sent = 0;
    struct lsquic_packets_queue *q = &ctl->sc_unacked_packets[PNS_APP];
    lsquic_packet_out_t **link = &q->head, *prev = nullptr;
    // The controller gets the bytes in flight from before this ACK, and cci_end_ack gets what is
    // left once the whole frame has been applied.
    if (ctl->sc_ci && ctl->sc_ci->cci_begin_ack)
        ctl->sc_ci->cci_begin_ack(ctl->sc_cong_ctl, ack_recv_time, ctl->sc_bytes_unacked_all);
    unsigned n_acked = 0;
    int largest_unacked = 0;    /* the largest acknowledged waited in the queue */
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
            {
                largest_unacked = 1;
                have_largest_sent = 1;
                largest_sent = po->po_sent;
                if (ack_recv_time > po->po_sent)
                    lsquic_send_ctl_rtt_sample(ctl, ack_recv_time - po->po_sent,
                                               acki->lack_delta);
            }
            // An acknowledged packet numbered after the cutback shows that data sent since the
            // loss event is arriving, which ends recovery. With a cutback at 50, an ACK for 50
            // does not end it and one for 51 does.
            if ((ctl->sc_flags & SC_IN_RECOVERY)
                                && po->po_packno > ctl->sc_largest_sent_at_cutback)
                ctl->sc_flags &= ~SC_IN_RECOVERY;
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
            /* Passed over by the ACK frame: in a gap between its ranges. */
            if (po->po_packno < largest_acked(acki) && po->po_packno > lowest_acked)
                UpdateLostArrary(ctl, po);
            prev = po;
            link = &po->po_next;
        }
    }
    /* RFC 9002 5.1: a newly acknowledged ACK-only packet as the largest
     * still gives a sample when an ack-eliciting one was acknowledged. */
    const unsigned nae = (unsigned) (largest_acked(acki) % SC_N_NON_AE);
    if (n_acked && !largest_unacked && ctl->sc_non_ae_packnos[nae] == largest_acked(acki)
        && (!(ctl->sc_flags & SC_LARGEST_ACKED)
            || largest_acked(acki) > ctl->sc_largest_acked_packno)
        && ack_recv_time > ctl->sc_non_ae_sent[nae])
        lsquic_send_ctl_rtt_sample(ctl, ack_recv_time - ctl->sc_non_ae_sent[nae],
                                   acki->lack_delta);
    if (ctl->sc_ci && ctl->sc_ci->cci_end_ack)
        ctl->sc_ci->cci_end_ack(ctl->sc_cong_ctl, ctl->sc_bytes_unacked_all);
    // Done after the ACK-only sample above, which needs the previous largest number to tell
    // whether this one is new. An ACK that arrives late with a smaller number leaves the mark
    // where it is.
    if (!(ctl->sc_flags & SC_LARGEST_ACKED) || largest_acked(acki) > ctl->sc_largest_acked_packno)
    {
        ctl->sc_largest_acked_packno = largest_acked(acki);
        ctl->sc_flags |= SC_LARGEST_ACKED;
        if (!have_largest_sent && ctl->sc_non_ae_packnos[nae] == largest_acked(acki))
        {
            have_largest_sent = 1;
            largest_sent = ctl->sc_non_ae_sent[nae];
        }
        if (have_largest_sent)
            ctl->sc_largest_acked_sent_time = largest_sent;
    }
    LSQ_DEBUG("ACK up to %llu freed %u packets", (unsigned long long) largest_acked(acki),
              n_acked);
    // Repeating an ACK that frees nothing does not shorten the probe time-out again.
    if (n_acked)
        ctl->sc_pto_count = 0;
    // Runs after the largest acknowledged number and the RTT are up to date, since both decide
    // which packets count as lost.
    detect_lost(ctl, ack_recv_time);
    if (ctl->sc_ci && ctl->sc_ci->cci_get_bw)
        ctl->sc_bw = ctl->sc_ci->cci_get_bw(ctl->sc_cong_ctl);
    return 0;
}

int
lsquic_send_ctl_pacer_blocked (const lsquic_send_ctl_t *ctl)
{
    if (!(ctl->sc_flags & SC_PACE) || !ctl->sc_ci || (ctl->sc_flags & SC_PROBE)
                                   || !ctl->sc_scheduled_packets.head)
        return 0;
    /* -1: the probe branch is for scheduling, never for this question. */
    struct pacer *pacer = const_cast<struct pacer *>(&ctl->sc_pacer);
    const int blocked = !lsquic_pacer_can_schedule(pacer, ctl->sc_n_in_flight_all, -1);
    LSQ_DEBUG("pacer blocked: %d, in_flight_all: %u", blocked, ctl->sc_n_in_flight_all);
    return blocked;
}

// Returns 0 when the pacer holds nothing back. Otherwise the time is one clock granularity ahead
// of the scheduled moment.
lsquic_time_t
lsquic_send_ctl_next_pacer_time (const lsquic_send_ctl_t *ctl)
{
    if (!lsquic_send_ctl_pacer_blocked(ctl))
        return 0;
    return ctl->sc_pacer.pa_next_sched - ctl->sc_pacer.pa_clock_granularity;
}

int
lsquic_send_ctl_bytes_scheduled (const lsquic_send_ctl_t *ctl)
{
    // Clamped so that a large count cannot turn into a negative int, since the pacer gives -1 a
    // meaning of its own.
    return (int) std::min<uint64_t>(ctl->sc_bytes_scheduled, INT32_MAX);
}

int
lsquic_send_ctl_paced_queue_full (const lsquic_send_ctl_t *ctl)
{
#if defined(LSQUIC_QUELTO_BUILD)
    (void) ctl;
    return 0;
#else
    /* Packets are built when there is room in the window, sent when the
     * pacer lets them: with a window that is no limit, 64 packets waited
     * here, 400 ms at 1.5 Mbit/s, out of reach of the application that could
     * still drop or reorder them. */
    if (!(ctl->sc_flags & SC_PACE) || ctl->sc_pacer.pa_probing || !ctl->sc_ci
        || !ctl->sc_ci->cci_pacing_rate)
        return 0;
    const uint64_t rate = ctl->sc_ci->cci_pacing_rate(ctl->sc_cong_ctl,
                                                      lsquic_send_ctl_in_recovery(ctl));
    if (rate == 0)
        return 0;
    // At 1.5 Mbit/s, or 187500 bytes per second, 20 ms are 3750 bytes. Below 130000 bytes per
    // second the floor of 2600 bytes applies.
    const uint64_t ahead = std::max<uint64_t>(rate * PACED_AHEAD_US / 1000000u, PACED_AHEAD_MIN_BYTES);
    return ctl->sc_bytes_scheduled >= ahead;
#endif
}

int
lsquic_send_ctl_can_send (lsquic_send_ctl_t *ctl)
{
    /* While the controller probes, packets are made until the probe size
     * is queued. */
    if ((ctl->sc_flags & SC_PACE) && ctl->sc_pacer.pa_probing
        && !lsquic_pacer_can_schedule(&ctl->sc_pacer, ctl->sc_n_in_flight_all,
                                      lsquic_send_ctl_bytes_scheduled(ctl)))
        return 0;
    // A controller without a window function sets no limit here.
    if (!ctl->sc_ci || !ctl->sc_ci->cci_get_cwnd)
        return 1;
    // Queued bytes count along with those in flight, or packets waiting for the pacer could
    // overfill the window. The test is made before a packet is built, so the total can end up past
    // the window by what is then added.
    return ctl->sc_bytes_unacked_all + ctl->sc_bytes_scheduled
                                        < ctl->sc_ci->cci_get_cwnd(ctl->sc_cong_ctl);
}
