/*
 * Picks the next datagram by giving each stream a byte quota and staying with one stream until the
 * quota no longer covers its head packet. Waiting RTCP goes ahead of the streams. The scan charges
 * the quota and moves the cursor, and the dequeue then takes the packet from the stream under it,
 * within the same hold of the datagram lock.
 */
#include "base/tarn_log.h"
#include "pacing/priority_queue.h"

namespace tarn {

PriorityQueueRR::PriorityQueueRR(uint32_t id) : PriorityQueue(id, kSchedulingRoundRobin)
{
    TARN_LOG(kTraceInfo, "id %u", id);
}

uint32_t PriorityQueueRR::GetFrontLen(DataGramStream& stream)
{
    uint32_t len = 0;
    stream.queue.VisitFirst([&len](PacketBuf* head) { len = head->GetElement()->length; });
    return len;
}

int32_t PriorityQueueRR::CanBeSent(DataGramStream& stream)
{
    // An empty stream has no head: length 0, refused and refilled below.
    uint32_t len = GetFrontLen(stream);
    if (len != 0 && stream.rrQuota >= len) {
        stream.rrQuota -= len;
        return 0;
    }
    // Sets the quota rather than adding to it, so unused bytes do not build up. With m_rrSize 1450
    // and packets of 1000, the first leaves 450, the second is refused and the quota is 1450 again
    // for the next visit.
    stream.rrQuota = m_rrSize;
    return -1;
}

int32_t PriorityQueueRR::GetNextSsrc(uint32_t& ssrc)
{
    if (m_dataGramMap.empty()) {
        return -1;
    }
    if (m_rrIter == m_dataGramMap.end()) {
        m_rrIter = m_dataGramMap.begin();
    }
    auto choose = [&](DataGramMap::iterator it) {
        m_rrIter = it;
        ssrc = it->first;
        TARN_LOG(kTraceDebug, "ssrc 0x%x, remainLen %u", ssrc, it->second->rrQuota);
        return 0;
    };
    for (auto it = m_rrIter; it != m_dataGramMap.end(); ++it) {
        if (CanBeSent(*it->second) == 0) {
            return choose(it);
        }
    }
    // Ends on the cursor's own stream, which the first pass refused and refilled, so a lone stream
    // can still send in this call.
    for (auto it = m_dataGramMap.begin();; ++it) {
        if (CanBeSent(*it->second) == 0) {
            return choose(it);
        }
        if (it == m_rrIter) {
            break;
        }
    }
    return -1;
}

PriorityQueue::PacketBuf* PriorityQueueRR::DequeuePacket(bool& isRtcp)
{
    ReadLockScoped guard(m_dataGramLock);
    PacketBuf* packet = nullptr;
    if (DequeueRtcp(isRtcp, packet) == 0) {
        return packet;
    }
    uint32_t ssrc = 0;
    if (GetNextSsrc(ssrc) != 0) {
        return nullptr;
    }
    // The cursor stands on the chosen stream.
    DataGramStream& stream = *m_rrIter->second;
    return FinishStreamPacket(GetPackFromStream(stream), stream, isRtcp);
}

}  // namespace tarn
