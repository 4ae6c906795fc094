/*
 * Keeps received packets in a list sorted by sequence number and releases them one by one from its
 * old end. PutPkt copies a packet into a pool slot and links it in; GetPkt takes the tail once it
 * follows the last released number or the wait for a gap has run out. SetRedPktNum supplies the
 * count from which that wait is derived, and aiHistory, written by GetPkt, lets PutPkt refuse
 * repeats and late arrivals. Init must run first, and nothing here takes a lock, so calls on one
 * struct must not overlap.
 */
#include "zidiri/ZNA_ZidIRI_DelayAdapt.h"

#include <cstring>

#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

inline uint32_t Index(const ZNA_ZIDIRI_DA_STRU* da, const ZNA_ZIDIRI_PKT_STRU* e)
{
    // The subtraction is defined just for slots of astPkt; the result is the slot's key into
    // apNewer and apOlder.
    return static_cast<uint32_t>(e - da->astPkt);
}

inline ZNA_ZIDIRI_PKT_STRU*& Newer(ZNA_ZIDIRI_DA_STRU* da, const ZNA_ZIDIRI_PKT_STRU* e)
{
    return da->apNewer[Index(da, e)];
}

inline ZNA_ZIDIRI_PKT_STRU*& Older(ZNA_ZIDIRI_DA_STRU* da, const ZNA_ZIDIRI_PKT_STRU* e)
{
    return da->apOlder[Index(da, e)];
}

// Whatever was queued is dropped: list ends, count and links are cleared together with the pool,
// so no stale link can reach a slot that is free again.
uint32_t CreatePool(ZNA_ZIDIRI_DA_STRU* da)
{
    da->pHead = nullptr;
    da->pTail = nullptr;
    da->iPktQueNum = 0;
    memset(da->apNewer, 0, sizeof(da->apNewer));
    memset(da->apOlder, 0, sizeof(da->apOlder));
    return ZNA_ZidIRI_PacketPool_Init(&da->pPool, ZIDIRI_DA_POOL, &da->stPool, da->astPkt) == 0 ? ZIDIRI_OK
                                                                                               : ZIDIRI_ERR_APP;
}

}  // namespace

uint32_t ZNA_ZidIRI_DA_Init(ZNA_ZIDIRI_DA_STRU* da, ZNA_ZIDIRI_CLOCK_FUNC clock)
{
    if (da == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    da->ulWindowMax = 0;
    da->ulValidRedNum = 0;
    da->ulPacketDelay = 60;
    da->ulWindowStart = 0;
    // The value -1 makes the first GetPkt call start the one-second window instead of closing one.
    da->lFirstCall = -1;
    da->iPktQueMaxNum = 0;
    for (int32_t& h : da->aiHistory) {
        // No 16-bit sequence number equals -1, so an unused history entry matches nothing in
        // PutPkt.
        h = -1;
    }
    da->ucFirstCount = 1;
    da->pfnClock = clock;
    da->ulLastRedNum = 0;
    da->ullCompares = 0;
    return CreatePool(da);
}

// Empties the queue but keeps history, window and clock, so numbers released before are still
// refused.
uint32_t ZNA_ZidIRI_DA_InitPool(ZNA_ZIDIRI_DA_STRU* da)
{
    if (da == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    return CreatePool(da);
}

uint32_t ZNA_ZidIRI_DA_SetPacketDelay(ZNA_ZIDIRI_DA_STRU* da, uint32_t ms)
{
    if (da == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    da->ulPacketDelay = ms;
    return ZIDIRI_OK;
}

// The first count takes effect at once; later ones just raise ulWindowMax, which GetPkt adopts
// when the window closes.
uint32_t ZNA_ZidIRI_DA_SetRedPktNum(ZNA_ZIDIRI_DA_STRU* da, uint32_t count, uint32_t extra)
{
    (void)extra;
    if (da == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    if (count > da->ulWindowMax) {
        da->ulWindowMax = count;
    }
    if (da->ucFirstCount != 0) {
        da->ucFirstCount = 0;
        da->ulValidRedNum = count;
    }
    da->ulLastRedNum = count;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_DA_PutPkt(ZNA_ZIDIRI_DA_STRU* da, const uint8_t* bytes, uint32_t length, uint32_t age,
                              uint32_t arrival)
{
    if (da == nullptr || bytes == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    // Four bytes are needed because the sequence number is read from bytes 2 and 3.
    if (length < 4 || length > ZIDIRI_PACKET_MAX) {
        return ZIDIRI_ERR_RANGE;
    }
    const uint16_t sn = ZidGet16(bytes + 2);
    for (int32_t h : da->aiHistory) {
        if (h == sn) {
            return ZIDIRI_OK;  // already played
        }
    }
    // A packet shortly behind the last one played comes too late: playing it
    // now would put it out of order. Further back it is a new stream's number.
    if (da->aiHistory[0] >= 0) {
        const int32_t behind = ZNA_ZidIRI_Base_SeqNumberDif(da->aiHistory[0], sn);
        if (behind > 0 && behind <= ZIDIRI_DA_POOL) {
            return ZIDIRI_OK;
        }
    }
    ZNA_ZIDIRI_PKT_STRU* e = nullptr;
    if (ZNA_ZidIRI_PacketPool_GetEmptyPack(da->pPool, &e) != 0 || e == nullptr) {
        ZIDIRI_LOG(1, "lost by buff full usSN %u iPktQueNum %u iPktQueMaxNum %u", sn, da->iPktQueNum,
                   da->iPktQueMaxNum);
        return ZIDIRI_OK;
    }
    const uint32_t now = da->pfnClock != nullptr ? da->pfnClock() : 0;
    memcpy(e->aucData, bytes, length);
    e->ulPacketLen = length;
    // A copy that is age packets old is dated back, so its wait started earlier: age 2 at 60 ms
    // gives a due time 120 ms before now.
    e->ulDueTime = now - age * da->ulPacketDelay;
    e->usSeq = sn;
    e->ulArrivalTime = arrival;
    da->iPktQueNum++;
    Newer(da, e) = nullptr;
    Older(da, e) = nullptr;
    if (da->pHead == nullptr) {
        da->pHead = e;
        da->pTail = e;
        return ZIDIRI_OK;
    }
    // The walk starts at the newest entry, so a packet arriving in order stops after one
    // comparison.
    ZNA_ZIDIRI_PKT_STRU* at = da->pHead;
    while (at != nullptr) {
        da->ullCompares++;
        if (ZNA_ZidIRI_Base_SeqNumberCMP(at->usSeq, sn) != 1) {
            break;
        }
        at = Older(da, at);
    }
    if (at == nullptr) {
        Newer(da, e) = da->pTail;
        Older(da, da->pTail) = e;
        da->pTail = e;
        return ZIDIRI_OK;
    }
    // The number is already queued: the count is taken back and the unused slot returned.
    if (at->usSeq == sn) {
        da->iPktQueNum--;
        ZNA_ZidIRI_PacketPool_RecyclePack(e);
        return ZIDIRI_OK;
    }
    // The entry goes between at and its newer neighbour; that neighbour must be read before line
    // order lets Newer(at) be overwritten.
    Older(da, e) = at;
    Newer(da, e) = Newer(da, at);
    if (Newer(da, at) != nullptr) {
        Older(da, Newer(da, at)) = e;
    } else {
        da->pHead = e;
    }
    Newer(da, at) = e;
    return ZIDIRI_OK;
}

uint32_t ZNA_ZidIRI_DA_GetPkt(ZNA_ZIDIRI_DA_STRU* da, uint8_t* out, uint32_t* length, uint32_t* got, uint16_t* seq,
                              uint32_t* arrival)
{
    if (da == nullptr || out == nullptr || length == nullptr || got == nullptr) {
        return ZIDIRI_ERR_NULL;
    }
    *got = 0;
    const uint32_t now = da->pfnClock != nullptr ? da->pfnClock() : 0;
    if (da->lFirstCall == -1) {
        da->lFirstCall = 0;
        da->ulWindowStart = now;
    } else if (static_cast<int32_t>(now - da->ulWindowStart) > 1000) {
        da->ulValidRedNum = da->ulWindowMax;
        da->ulWindowMax = 0;
        da->ulWindowStart = now;
    }
    ZNA_ZIDIRI_PKT_STRU* c = da->pTail;
    if (c == nullptr) {
        return ZIDIRI_OK;
    }
    // Before the first release -1 masks to 65535, so packet 0 counts as the direct successor.
    const int32_t last = da->aiHistory[0] & 0xFFFF;
    if (ZNA_ZidIRI_Base_SeqNumberDif(c->usSeq, last) != 1) {
        uint32_t wait = da->ulValidRedNum * da->ulPacketDelay;
        if (wait > ZIDIRI_DA_MAX_WAIT) {
            wait = ZIDIRI_DA_MAX_WAIT;
        }
        const int32_t waited = static_cast<int32_t>(now - c->ulDueTime);
        const int32_t span = ZNA_ZidIRI_Base_SeqNumberDif(da->pHead->usSeq, c->usSeq);
        // With a count of 2 and 60 ms the wait is 120 ms. If 10 was released last and 12 is the
        // tail, a head of 14 holds it, while a head of 15 spans 3 and releases it at once.
        if (waited < static_cast<int32_t>(wait) && static_cast<int32_t>(da->ulValidRedNum) >= span) {
            ZIDIRI_LOG(2, "tempSn %u HisSn %u uiTimeNow %u u32Time %u HeadSn %u iValidRedNum %u", c->usSeq, last, now,
                       c->ulDueTime, da->pHead->usSeq, da->ulValidRedNum);
            return ZIDIRI_OK;
        }
    }
    da->iPktQueNum--;
    if (da->iPktQueNum > da->iPktQueMaxNum) {
        da->iPktQueMaxNum = da->iPktQueNum;
    }
    memmove(&da->aiHistory[1], &da->aiHistory[0], sizeof(da->aiHistory) - sizeof(da->aiHistory[0]));
    da->aiHistory[0] = c->usSeq;
    memcpy(out, c->aucData, c->ulPacketLen);
    *length = c->ulPacketLen;
    if (seq != nullptr) {
        *seq = c->usSeq;
    }
    if (arrival != nullptr) {
        *arrival = c->ulArrivalTime;
    }
    *got = 1;
    da->pTail = Newer(da, c);
    if (da->pTail != nullptr) {
        Older(da, da->pTail) = nullptr;
    } else {
        da->pHead = nullptr;
    }
    // The slot goes back last, since its bytes, number and links are read above.
    ZNA_ZidIRI_PacketPool_RecyclePack(c);
    return ZIDIRI_OK;
}
