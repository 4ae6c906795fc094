/*
 * Hands packets around by relinking pointers between a free and a used queue, without copying
 * their data. A packet leaves the free queue through GetEmptyPack, is filled by the caller, enters
 * the used queue through PutPack, comes out through GetPack and goes home through RecyclePack,
 * which finds the pool by pOwner. The first set of functions allocates from the heap and locks a
 * queue for each put and get. The second works on storage supplied by the caller and takes no
 * lock, so its callers must serialise access.
 */
#include "packet/ZNA_Packet.h"

#include <cstdlib>
#include <cstring>

#include "zidiri/ZNA_ZidIRI_String.h"

namespace {

// calloc leaves head, tail and count at zero, which is the valid empty state. A queue whose lock
// cannot be created is released again, so a non-null result has a lock.
ZNA_PACKETQUE_STRU* CreateQueue()
{
    auto* q = static_cast<ZNA_PACKETQUE_STRU*>(calloc(1, sizeof(ZNA_PACKETQUE_STRU)));
    if (q == nullptr) {
        return nullptr;
    }
    q->pLock = ZidIRI_OS_CriticalSection_Create();
    if (q->pLock == nullptr) {
        free(q);
        return nullptr;
    }
    return q;
}

// Frees every packet of a queue and the queue (pool teardown).
void FreeQueue(ZNA_PACKETQUE_STRU* q)
{
    // Pool_Init also calls this on its failure path, where one of the queues may never have been
    // created.
    if (q == nullptr) {
        return;
    }
    // The walk takes no lock, so no other thread may still be using the queue.
    _ZNA_RTPPACKET_STRU* p = q->pHead;
    while (p != nullptr) {
        _ZNA_RTPPACKET_STRU* next = p->pNext;
        free(p);
        p = next;
    }
    ZidIRI_OS_CriticalSection_Destroy(q->pLock);
    free(q);
}

}  // namespace

// Appends at the tail, which together with Get at the head gives first-in, first-out order. The
// packet must not be in a queue already: it has a single pNext, and resetting it would cut the
// other list short. On -1 the packet stays with the caller.
int32_t ZNA_PacketQue_Put(ZNA_PACKETQUE_STRU* queue, _ZNA_RTPPACKET_STRU* packet)
{
    if (queue == nullptr || packet == nullptr) {
        return -1;
    }
    ZidIRI_OS_CriticalSection_Lock(queue->pLock);
    packet->pNext = nullptr;
    if (queue->pTail != nullptr) {
        queue->pTail->pNext = packet;
    } else {
        queue->pHead = packet;
    }
    queue->pTail = packet;
    queue->lCount++;
    ZIDIRI_UNLOCK(queue->pLock);
    return 0;
}

// An empty queue returns -1 and sets *packet to null. A null argument returns -1 too, but then
// nothing is written.
int32_t ZNA_PacketQue_Get(ZNA_PACKETQUE_STRU* queue, _ZNA_RTPPACKET_STRU** packet)
{
    if (queue == nullptr || packet == nullptr) {
        return -1;
    }
    ZidIRI_OS_CriticalSection_Lock(queue->pLock);
    _ZNA_RTPPACKET_STRU* p = queue->pHead;
    if (p != nullptr) {
        queue->pHead = p->pNext;
        // With the last packet gone the tail must be cleared as well; otherwise the next Put would
        // link behind a removed packet and leave the head null.
        if (queue->pHead == nullptr) {
            queue->pTail = nullptr;
        }
        queue->lCount--;
        p->pNext = nullptr;
    }
    ZIDIRI_UNLOCK(queue->pLock);
    *packet = p;
    return p != nullptr ? 0 : -1;
}

int32_t ZNA_PacketQue_Destroy(ZNA_PACKETQUE_STRU* queue)
{
    if (queue == nullptr) {
        return -1;
    }
    // The whole list is detached under the lock and walked after the unlock, so this lock is not
    // held while Put takes the lock of a free queue.
    ZidIRI_OS_CriticalSection_Lock(queue->pLock);
    _ZNA_RTPPACKET_STRU* p = queue->pHead;
    queue->pHead = nullptr;
    queue->pTail = nullptr;
    queue->lCount = 0;
    ZIDIRI_UNLOCK(queue->pLock);
    while (p != nullptr) {
        // Read before the packet is handed on, because Put clears pNext and free ends the packet's
        // life.
        _ZNA_RTPPACKET_STRU* next = p->pNext;
        // A packet goes back to its pool unless the queue being destroyed is that pool's own free
        // queue; putting it there would refill the list just emptied.
        if (p->pOwner != nullptr && p->pOwner->pFree != queue) {
            ZNA_PacketQue_Put(p->pOwner->pFree, p);
        } else {
            free(p);  // nowhere to return it
        }
        p = next;
    }
    ZidIRI_OS_CriticalSection_Destroy(queue->pLock);
    free(queue);
    return 0;
}

// *pool is cleared before allocation starts, so after a failure past the null check the caller
// holds null. A count of 0 yields a valid pool with no packets.
int32_t ZNA_PacketPool_Init(ZNA_PACKETPOOL_STRU** pool, uint32_t count)
{
    if (pool == nullptr) {
        return -1;
    }
    *pool = nullptr;
    auto* p = static_cast<ZNA_PACKETPOOL_STRU*>(calloc(1, sizeof(ZNA_PACKETPOOL_STRU)));
    if (p == nullptr) {
        return -1;
    }
    p->pFree = CreateQueue();
    p->pUsed = CreateQueue();
    bool ok = p->pFree != nullptr && p->pUsed != nullptr;
    for (uint32_t i = 0; ok && i < count; ++i) {
        auto* pkt = static_cast<_ZNA_RTPPACKET_STRU*>(calloc(1, sizeof(_ZNA_RTPPACKET_STRU)));
        if (pkt == nullptr) {
            ok = false;
            break;
        }
        pkt->pOwner = p;
        ZNA_PacketQue_Put(p->pFree, pkt);
    }
    if (!ok) {
        ZIDIRI_LOG(1, "ZNA_PacketPool_Init failed, count %u", count);
        // Packets made so far are already in the free queue and go with it: if the third of five
        // allocations fails, the first two are released here.
        FreeQueue(p->pFree);
        FreeQueue(p->pUsed);
        free(p);
        return -1;
    }
    *pool = p;
    return 0;
}

// The packet is in neither queue until it is put or recycled. Its fields are not reset, so data
// from an earlier use may still be there.
int32_t ZNA_PacketPool_GetEmptyPack(ZNA_PACKETPOOL_STRU* pool, _ZNA_RTPPACKET_STRU** packet)
{
    if (pool == nullptr) {
        return -1;
    }
    return ZNA_PacketQue_Get(pool->pFree, packet);
}

int32_t ZNA_PacketPool_PutPack(ZNA_PACKETPOOL_STRU* pool, _ZNA_RTPPACKET_STRU* packet)
{
    if (pool == nullptr) {
        return -1;
    }
    return ZNA_PacketQue_Put(pool->pUsed, packet);
}

int32_t ZNA_PacketPool_GetPack(ZNA_PACKETPOOL_STRU* pool, _ZNA_RTPPACKET_STRU** packet)
{
    if (pool == nullptr) {
        return -1;
    }
    return ZNA_PacketQue_Get(pool->pUsed, packet);
}

// Counts only the used queue, not packets that are free or held by a caller. Other threads may
// change the number as soon as the lock is released.
int32_t ZNA_PacketPool_GetNum(ZNA_PACKETPOOL_STRU* pool, int32_t* count)
{
    if (pool == nullptr || pool->pUsed == nullptr || count == nullptr) {
        return -1;
    }
    ZidIRI_OS_CriticalSection_Lock(pool->pUsed->pLock);
    *count = pool->pUsed->lCount;
    ZIDIRI_UNLOCK(pool->pUsed->pLock);
    return 0;
}

// Does not unlink the packet from the used queue; take it out with GetPack first.
int32_t ZNA_PacketPool_RecyclePack(_ZNA_RTPPACKET_STRU* packet)
{
    if (packet == nullptr || packet->pOwner == nullptr) {
        return -1;
    }
    return ZNA_PacketQue_Put(packet->pOwner->pFree, packet);
}

int32_t ZNA_PacketPool_Destroy(ZNA_PACKETPOOL_STRU* pool)
{
    if (pool == nullptr) {
        return -1;
    }
    // The used queue goes first because its packets move to the free queue, which FreeQueue then
    // releases as a whole. Packets still held by a caller are not reached and would keep a pOwner
    // to freed memory, so return them before this call.
    ZNA_PacketQue_Destroy(pool->pUsed);
    pool->pUsed = nullptr;
    FreeQueue(pool->pFree);
    free(pool);
    return 0;
}

namespace {

void ZidQuePut(ZNA_ZIDIRI_PKTQUE_STRU* q, ZNA_ZIDIRI_PKT_STRU* e)
{
    e->pNext = nullptr;
    if (q->pTail != nullptr) {
        q->pTail->pNext = e;
    } else {
        q->pHead = e;
    }
    q->pTail = e;
    q->lCount++;
}

ZNA_ZIDIRI_PKT_STRU* ZidQueGet(ZNA_ZIDIRI_PKTQUE_STRU* q)
{
    ZNA_ZIDIRI_PKT_STRU* e = q->pHead;
    if (e != nullptr) {
        q->pHead = e->pNext;
        if (q->pHead == nullptr) {
            q->pTail = nullptr;
        }
        q->lCount--;
        e->pNext = nullptr;
    }
    return e;
}

}  // namespace

// Allocates nothing: the pool and an array of at least count entries come from the caller and must
// outlive their use. Each entry is wiped before it is queued, and out may be null.
int32_t ZNA_ZidIRI_PacketPool_Init(ZNA_ZIDIRI_PKTPOOL_STRU** out, uint32_t count, ZNA_ZIDIRI_PKTPOOL_STRU* pool,
                                   ZNA_ZIDIRI_PKT_STRU* entries)
{
    if (pool == nullptr || (entries == nullptr && count != 0)) {
        return -1;
    }
    memset(&pool->stFree, 0, sizeof(pool->stFree));
    memset(&pool->stUsed, 0, sizeof(pool->stUsed));
    for (uint32_t i = 0; i < count; ++i) {
        memset(&entries[i], 0, sizeof(entries[i]));
        entries[i].pOwner = pool;
        ZidQuePut(&pool->stFree, &entries[i]);
    }
    if (out != nullptr) {
        *out = pool;
    }
    return 0;
}

int32_t ZNA_ZidIRI_PacketPool_GetEmptyPack(ZNA_ZIDIRI_PKTPOOL_STRU* pool, ZNA_ZIDIRI_PKT_STRU** entry)
{
    if (pool == nullptr || entry == nullptr) {
        return -1;
    }
    *entry = ZidQueGet(&pool->stFree);
    return *entry != nullptr ? 0 : -1;
}

int32_t ZNA_ZidIRI_PacketPool_PutPack(ZNA_ZIDIRI_PKTPOOL_STRU* pool, ZNA_ZIDIRI_PKT_STRU* entry)
{
    if (pool == nullptr || entry == nullptr) {
        return -1;
    }
    ZidQuePut(&pool->stUsed, entry);
    return 0;
}

int32_t ZNA_ZidIRI_PacketPool_GetPack(ZNA_ZIDIRI_PKTPOOL_STRU* pool, ZNA_ZIDIRI_PKT_STRU** entry)
{
    if (pool == nullptr || entry == nullptr) {
        return -1;
    }
    *entry = ZidQueGet(&pool->stUsed);
    return *entry != nullptr ? 0 : -1;
}

int32_t ZNA_ZidIRI_PacketPool_GetNum(ZNA_ZIDIRI_PKTPOOL_STRU* pool, int32_t* count)
{
    if (pool == nullptr || count == nullptr) {
        return -1;
    }
    *count = pool->stUsed.lCount;
    return 0;
}

int32_t ZNA_ZidIRI_PacketPool_RecyclePack(ZNA_ZIDIRI_PKT_STRU* entry)
{
    if (entry == nullptr || entry->pOwner == nullptr) {
        return -1;
    }
    ZidQuePut(&entry->pOwner->stFree, entry);
    return 0;
}

int32_t ZNA_ZidIRI_PacketPool_Destroy(ZNA_ZIDIRI_PKTPOOL_STRU* pool)
{
    if (pool == nullptr) {
        return -1;
    }
    // Moving the used entries over first lets the single walk below reach both queues.
    while (ZNA_ZIDIRI_PKT_STRU* e = ZidQueGet(&pool->stUsed)) {
        ZidQuePut(&pool->stFree, e);
    }
    for (ZNA_ZIDIRI_PKT_STRU* e = pool->stFree.pHead; e != nullptr; e = e->pNext) {
        // Without an owner, a late RecyclePack on this entry returns -1 and does not touch the
        // pool. Entries held by a caller are in no queue and keep their owner.
        e->pOwner = nullptr;
        e->ulReserved = 0;
    }
    // Leaves both queues empty, as after Init with count 0; the storage itself stays with the
    // caller.
    memset(&pool->stFree, 0, sizeof(pool->stFree));
    memset(&pool->stUsed, 0, sizeof(pool->stUsed));
    return 0;
}
