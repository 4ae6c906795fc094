/* Loss-rate and reordering bookkeeping of the send controller: packets
 * sent and reported missing per 25 ms slot of send time, the queue of
 * missing packets (one that arrives late is taken off the count), and the
 * largest reordering distance per 25 ms slot, which sets the packet
 * threshold of loss detection. */
#include <string.h>

#include "lsquic_ext.h"
#include "lsquic_full_conn_ietf.h"
#include "lsquic_send_ctl.h"

#undef LSQUIC_LOGGER_MODULE
#define LSQUIC_LOGGER_MODULE LSQLM_SENDCTL
#undef LSQUIC_LOG_CONN_ID
// The log macros expand this at each use, so a function here that logs needs a variable named ctl
// in scope.
#define LSQUIC_LOG_CONN_ID CN_SCID(ctl->sc_conn)
#include "lsquic_logger.h"

/* 599 slots back: the oldest a late packet is still taken off for. */
#define TOO_EARLY_TO_FIX_US ((lsquic_time_t) (SC_LOSS_SLOTS - 1) * SC_LOSS_SLOT_US)

extern "C" {

// The queues are zeroed, not freed: on a controller that still holds missing records,
// lsquic_send_ctl_loss_cleanup has to run first or the records leak. Both rings start their first
// slot at now.
void
lsquic_send_ctl_loss_init (lsquic_send_ctl_t *ctl, lsquic_time_t now)
{
    memset(ctl->sentNum, 0, sizeof(ctl->sentNum));
    memset(ctl->unackPacketNum, 0, sizeof(ctl->unackPacketNum));
    ctl->curSendIndex = 0;
    ctl->curSlotTime = now;
    ctl->newestLostIndex = 0;
    ctl->sc_newest_missing = 0;
    ctl->sc_have_missing = 0;
    memset(ctl->lostQ, 0, sizeof(ctl->lostQ));
    memset(ctl->sc_reord_slots, 0, sizeof(ctl->sc_reord_slots));
    ctl->sc_reord_idx = 0;
    ctl->sc_reord_slot_start = now;
    ctl->sc_reord_thresh = SC_REORD_THRESH_MIN;
}

// Frees the records of each packet number space and leaves the queues empty, so a second call
// finds nothing to free. The slot counts stay as they are.
void
lsquic_send_ctl_loss_cleanup (lsquic_send_ctl_t *ctl)
{
    for (struct lost_queue &q : ctl->lostQ)
    {
        while (q.head)
        {
            struct lost_rec *r = q.head;
            q.head = r->next;
            lsquic_mm_free(&ctl->sc_enpub->enp_mm, r);
        }
        q.tail = nullptr;
        q.count = 0;
    }
}

// Moves the send ring forward to the slot of the packet's sent time and counts the packet there.
// The other functions place their times relative to curSendIndex and curSlotTime, which after the
// init move only here, and always together.
void
UpdateSendNum (lsquic_send_ctl_t *ctl, const lsquic_packet_out_t *po)
{
    const lsquic_time_t t = po->po_sent;
    LSQ_DEBUG("packet %llu sent (frame types: %s) at %llu, last slot is %d, time is %llu, "
              "time_diff is %llu", (unsigned long long) po->po_packno,
              (po->po_frame_types & QUIC_FTBIT_DATAGRAM) ? "DATAGRAM" : "other",
              (unsigned long long) t, (int) ctl->curSendIndex,
              (unsigned long long) ctl->curSlotTime,
              (unsigned long long) (t > ctl->curSlotTime ? t - ctl->curSlotTime : 0));
    /* A clock that went back counts in the current slot. */
    if (t <= ctl->curSlotTime || t - ctl->curSlotTime <= SC_LOSS_SLOT_US)
    {
        ++ctl->sentNum[ctl->curSendIndex];
        return;
    }
    // The -1 keeps a packet sent exactly at a slot's end in that slot. 60000 us after the slot
    // start gives 59999 / 25000 = 2 steps; 50000 us gives 1 step, leaving 25000 us, which still
    // belongs to the slot.
    uint64_t steps = (t - ctl->curSlotTime - 1) / SC_LOSS_SLOT_US;
    if (steps >= SC_LOSS_SLOTS)
    {
        /* A whole turn of the ring clears every slot. */
        LSQ_DEBUG("UpdateSendNum last index %u, sentNum %u", ctl->curSendIndex,
                  ctl->sentNum[ctl->curSendIndex]);
        memset(ctl->sentNum, 0, sizeof(ctl->sentNum));
        memset(ctl->unackPacketNum, 0, sizeof(ctl->unackPacketNum));
        ctl->curSendIndex = (uint32_t) ((ctl->curSendIndex + steps) % SC_LOSS_SLOTS);
        ctl->curSlotTime += steps * SC_LOSS_SLOT_US;
    }
    else
        while (t - ctl->curSlotTime > SC_LOSS_SLOT_US)
        {
            LSQ_DEBUG("UpdateSendNum last index %u, sentNum %u", ctl->curSendIndex,
                      ctl->sentNum[ctl->curSendIndex]);
            ctl->curSendIndex = (ctl->curSendIndex + 1) % SC_LOSS_SLOTS;
            // A slot is reused after a whole turn, so both its counts are cleared on entry;
            // otherwise old packets would enter the new loss rate.
            ctl->sentNum[ctl->curSendIndex] = 0;
            ctl->unackPacketNum[ctl->curSendIndex] = 0;
            ctl->curSlotTime += SC_LOSS_SLOT_US;
        }
    // This point is reached only after the ring has moved into a cleared slot, so the packet is
    // its first.
    ctl->sentNum[ctl->curSendIndex] = 1;
}

// Index of the slot d places before the current one. Adding SC_LOSS_SLOTS before the subtraction
// keeps the unsigned value from wrapping: from index 5, 10 back is (5 + 600 - 10) % 600 = 595.
static uint32_t
slot_back (const lsquic_send_ctl_t *ctl, uint64_t d)
{
    return (uint32_t) ((ctl->curSendIndex + SC_LOSS_SLOTS - (d % SC_LOSS_SLOTS)) % SC_LOSS_SLOTS);
}

void
UpdateLostArrary (lsquic_send_ctl_t *ctl, const lsquic_packet_out_t *po)
{
    // Packet numbers at or below the newest one counted are skipped, so a second ACK over the same
    // gap adds nothing. This also makes callers report missing packets in ascending order.
    if (ctl->sc_have_missing && po->po_packno <= ctl->sc_newest_missing)
        return;
    const lsquic_time_t s = po->po_sent;
    struct lost_rec *r = (struct lost_rec *) lsquic_mm_malloc(&ctl->sc_enpub->enp_mm,
                                                              sizeof(*r));
    // Without memory the packet is still counted below, but with no record a late arrival cannot
    // take it off again.
    if (r)
    {
        r->next = nullptr;
        r->packno = po->po_packno;
        r->sent = s;
        // Appending at the tail keeps each queue in ascending packet number, which FixLostArray
        // needs to stop at the first record above the ACK's largest.
        struct lost_queue *q = &ctl->lostQ[po->po_pns];
        if (q->tail)
            q->tail->next = r;
        else
            q->head = r;
        q->tail = r;
        ++q->count;
    }
    int found = 0;
    uint32_t idx = 0;
    if (s > ctl->sc_last_sent_time)
        LSQ_ERROR("UpdateLostArrary ERROR, this lost pack's send time is later than newest "
                  "sent pack's,last_sent_time %llu, po_sent %llu",
                  (unsigned long long) ctl->sc_last_sent_time, (unsigned long long) s);
    else if (s >= ctl->curSlotTime && s < ctl->curSlotTime + SC_LOSS_SLOT_US)
    {
        idx = ctl->curSendIndex;
        found = 1;
    }
    else if (s < ctl->curSlotTime)
    {
        // The +1 is there because curSlotTime is the start of the current slot, so anything
        // earlier is at least one slot back. Sent 30000 us before it: 30000 / 25000 + 1 = 2 slots
        // back.
        const uint64_t d = (ctl->curSlotTime - s) / SC_LOSS_SLOT_US + 1;
        if (d > SC_LOSS_SLOTS - 1)
            LSQ_ERROR("UpdateLostArrary ERROR, diffIndex %u", (unsigned) d);
        else
        {
            idx = slot_back(ctl, d);
            found = 1;
        }
    }
    else
    {
        // A time at or past the slot's end is logged but still counted in the current slot, where
        // UpdateSendNum also puts a packet sent exactly 25 ms after the slot start.
        LSQ_ERROR("UpdateLostArrary ERROR, this lost packet's send time is not reasonable");
        idx = ctl->curSendIndex;
        found = 1;
    }
    if (found)
    {
        ctl->newestLostIndex = idx;
        ++ctl->unackPacketNum[idx];
    }
    // The mark moves on even when no slot was found, so such a packet is not tried again at the
    // next ACK.
    ctl->sc_newest_missing = po->po_packno;
    ctl->sc_have_missing = 1;
}

static int
acked (const struct ack_info *acki, lsquic_packno_t packno)
{
    for (unsigned i = 0; i < acki->n_ranges; ++i)
        if (packno >= acki->ranges[i].low && packno <= acki->ranges[i].high)
            return 1;
    return 0;
}

// Records how far the late packet lies behind the largest number acknowledged so far: 120
// acknowledged and 112 arriving late gives 8. A packet above that largest number, or one that
// comes before any ACK was taken, is not reordered and gives no sample.
static void
reord_sample (lsquic_send_ctl_t *ctl, lsquic_packno_t packno, lsquic_time_t now)
{
    if (!(ctl->sc_flags & SC_LARGEST_ACKED) || ctl->sc_largest_acked_packno < packno)
        return;
    const uint64_t r = ctl->sc_largest_acked_packno - packno;
    if (now > ctl->sc_reord_slot_start
        && now - ctl->sc_reord_slot_start >= (uint64_t) SC_REORD_SLOTS * SC_REORD_SLOT_US)
    {
        /* A whole turn of the ring clears every slot. */
        const uint64_t steps = (now - ctl->sc_reord_slot_start - 1) / SC_REORD_SLOT_US;
        // The steps leave at most one slot length between the new start and now, so the loop below
        // does not run after this branch.
        memset(ctl->sc_reord_slots, 0, sizeof(ctl->sc_reord_slots));
        ctl->sc_reord_idx = (unsigned) ((ctl->sc_reord_idx + steps) % SC_REORD_SLOTS);
        ctl->sc_reord_slot_start += steps * SC_REORD_SLOT_US;
    }
    while (now > ctl->sc_reord_slot_start && now - ctl->sc_reord_slot_start > SC_REORD_SLOT_US)
    {
        ctl->sc_reord_idx = (ctl->sc_reord_idx + 1) % SC_REORD_SLOTS;
        ctl->sc_reord_slots[ctl->sc_reord_idx] = 0;
        ctl->sc_reord_slot_start += SC_REORD_SLOT_US;
    }
    uint32_t *slot = &ctl->sc_reord_slots[ctl->sc_reord_idx];
    const uint32_t r32 = r > UINT32_MAX ? UINT32_MAX : (uint32_t) r;
    // A slot keeps its largest distance, not the latest one.
    if (r32 > *slot)
        *slot = r32;
    LSQ_DEBUG("packet %llu, curReordIndex %u, reord %u", (unsigned long long) packno,
              ctl->sc_reord_idx, r32);
}

void
FixLostArray (lsquic_send_ctl_t *ctl, const struct ack_info *acki, enum packnum_space pns,
              lsquic_time_t now)
{
    struct lost_queue *q = &ctl->lostQ[pns];
    const lsquic_packno_t largest = largest_acked(acki);
    const int have_largest = !!(ctl->sc_flags & SC_LARGEST_ACKED);
    const lsquic_time_t srtt = ctl->sc_rtt_stats.srtt;
    int sampled = 0;
    // link points at the pointer that leads to the current record, so the head and a middle record
    // are unlinked the same way; prev is kept only to repair the tail.
    struct lost_rec **link = &q->head, *prev = nullptr;
    while (*link && (*link)->packno <= largest)
    {
        struct lost_rec *r = *link;
        int drop = 0;
        if (acked(acki, r->packno))
        {
            LSQ_DEBUG("ack packet %llu", (unsigned long long) r->packno);
            int found = 0;
            uint64_t idx = 0;
            if (r->sent >= ctl->curSlotTime)
            {
                idx = ctl->curSendIndex;
                found = 1;
            }
            else if (ctl->curSlotTime - r->sent >= TOO_EARLY_TO_FIX_US)
                LSQ_ERROR("Too early to fix, diffIndex is %llu",
                          (unsigned long long) ((ctl->curSlotTime - r->sent) / SC_LOSS_SLOT_US + 1));
            else
            {
                // Counts slots back as UpdateLostArrary does, to reach the slot that was raised. A
                // packet sent 10 ms into a slot that is now two slots old gives 40000 / 25000 + 1
                // = 2.
                idx = slot_back(ctl, (ctl->curSlotTime - r->sent) / SC_LOSS_SLOT_US + 1);
                found = 1;
            }
            if (found)
            {
                // The count is unsigned, so lowering it at zero would wrap to a huge number of
                // missing packets.
                if (ctl->unackPacketNum[idx] > 0)
                {
                    --ctl->unackPacketNum[idx];
                    LSQ_DEBUG("FixLostArray index %llu fixed, unackNum %u",
                              (unsigned long long) idx, ctl->unackPacketNum[idx]);
                }
                else
                    LSQ_ERROR("unackPacketNum[%llu] is zero!", (unsigned long long) idx);
            }
            // One sample per ACK is enough: the queue ascends, so the first late packet found has
            // the largest distance.
            if (!sampled)
            {
                sampled = 1;
                reord_sample(ctl, r->packno, now);
            }
            drop = 1;
        }
        else if (have_largest && r->packno + 2ull * ctl->sc_reord_thresh < ctl->sc_largest_acked_packno
                 && r->sent + 2 * srtt < ctl->sc_largest_acked_sent_time)
        {
            /* Missing for good: it stays counted. */
            LSQ_DEBUG("packet %llu removed from lostQ, thresh %u, largestackno %llu",
                      (unsigned long long) r->packno, ctl->sc_reord_thresh,
                      (unsigned long long) ctl->sc_largest_acked_packno);
            // Both limits must be passed. With a threshold of 10 and 200 as largest acknowledged,
            // the number must be below 180, and the packet must have been sent more than two
            // smoothed round trips before that largest one.
            drop = 1;
        }
        if (drop)
        {
            *link = r->next;
            // When the last record goes, the tail falls back to the one before it, or to null when
            // the queue is now empty.
            if (q->tail == r)
                q->tail = prev;
            --q->count;
            lsquic_mm_free(&ctl->sc_enpub->enp_mm, r);
        }
        else
        {
            prev = r;
            link = &r->next;
        }
    }
    // Runs for each ACK, with or without a new sample.
    GetReordthresh(ctl, now);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
// Sums sent and missing packets over 40 slots of send time, ending before the slot that lies 600
// ms behind the newest acknowledged packet's sent time. The delay leaves late packets time to be
// taken off the count by FixLostArray.
float
CalcLostrate (lsquic_send_ctl_t *ctl)
{
    lsquic_time_t w = ctl->sc_largest_acked_sent_time;
    // A smaller time is used unshifted, since the unsigned subtraction would wrap.
    if (w > 600000)
        w -= 600000;
    if (w == 0)
        return 0.0f;
    LSQ_DEBUG("CalcLostrate, curSendIndex %u, curSlotTime %llu, newestLostIndex %u, "
              "newestAckSentTime %llu,largest_ack_packno % llu, rtt %llu", ctl->curSendIndex,
              (unsigned long long) ctl->curSlotTime, ctl->newestLostIndex,
              (unsigned long long) ctl->sc_largest_acked_sent_time,
              (unsigned long long) ctl->sc_largest_acked_packno,
              (unsigned long long) ctl->sc_rtt_stats.srtt);
    uint32_t last;
    if (w >= ctl->curSlotTime && w <= ctl->curSlotTime + SC_LOSS_SLOT_US)
        last = slot_back(ctl, 1);
    else if (w < ctl->curSlotTime)
    {
        // One slot further back than the slot holding w, so the window ends at a slot that is
        // over. For w 30000 us before curSlotTime: 30000 / 25000 + 2 = 3.
        const uint64_t d = (ctl->curSlotTime - w) / SC_LOSS_SLOT_US + 2;
        if (d >= SC_LOSS_SLOTS)
        {
            LSQ_ERROR("CalcLostrate ERROR, diffInd %u", (unsigned) d);
            return 0.0f;
        }
        last = slot_back(ctl, d);
    }
    else
    {
        LSQ_ERROR("CalcLostrate ERROR %d", 1);
        last = slot_back(ctl, 1);
    }
    uint64_t sent = 0, missing = 0;
    // 40 slots of 25 ms make the one second, walked from last towards older slots.
    for (unsigned k = 0; k < 40; ++k)
    {
        const uint32_t i = (last + SC_LOSS_SLOTS - k) % SC_LOSS_SLOTS;
        sent += ctl->sentNum[i];
        missing += ctl->unackPacketNum[i];
    }
    // With nothing sent in the window there is no rate, and the division below would be by zero.
    // Otherwise 3 missing of 200 sent gives 1.5.
    if (sent == 0)
        return 0.0f;
    return (float) missing / (float) sent * 100.0f;
}
#pragma GCC diagnostic pop

}  // extern "C"
