/*
 * Serves waiting RTCP first, then walks the priority levels in ascending key order and takes a
 * packet from the first level that yields one. Within a level the streams take turns in SSRC
 * order. The turn is kept in one cursor shared by the levels, recorded when a stream yields a
 * packet and read back on the next dequeue.
 */
#include "base/tarn_log.h"
#include "pacing/priority_queue.h"

namespace tarn {

PriorityQueueSP::PriorityQueueSP(uint32_t id) : PriorityQueue(id, kSchedulingStrictPriority)
{
    TARN_LOG(kTraceInfo, "id %u", id);
}

void PriorityQueueSP::CheckEnableOverSend(PacketBuf* packet, std::set<uint32_t>::iterator position,
                                          uint8_t priority)
{
    // Reached only once a packet has been taken, so empty streams do not shift the turn. The
    // iterator points into the level's set and stays valid until that element is erased.
    m_curPos = position;
    m_hasCurPos = true;
    m_curPriority = priority;
#if !defined(TARN_BUILD_CARRIER)
    if (IsOverSending(*position)) {
        packet->GetElement()->overSendMark = 1;
    }
#else
    (void)packet;
#endif
}

PriorityQueue::PacketBuf* PriorityQueueSP::GetPackInSamePrioSet(uint8_t priority, std::set<uint32_t>& set,
                                                                bool hasPosition,
                                                                std::set<uint32_t>::iterator position,
                                                                uint32_t& ssrc, DataGramStream*& stream)
{
    // With streams 1, 2 and 3 and the cursor on 2, the order tried is 3, 1, 2: the last sender
    // comes last, yet still sends when the others are empty.
    std::set<uint32_t>::iterator start = set.begin();
    if (hasPosition) {
        start = std::next(position);
        if (start == set.end()) {
            start = set.begin();
        }
    }
    auto tryStream = [&](std::set<uint32_t>::iterator it) -> PacketBuf* {
        auto found = m_dataGramMap.find(*it);
        if (found == m_dataGramMap.end()) {
            return nullptr;
        }
        PacketBuf* packet = GetPackFromStream(*found->second);
        if (packet != nullptr) {
            ssrc = *it;
            stream = found->second.get();
            CheckEnableOverSend(packet, it, priority);
        }
        return packet;
    };
    for (auto it = start; it != set.end(); ++it) {
        if (PacketBuf* packet = tryStream(it)) {
            return packet;
        }
    }
    for (auto it = set.begin(); it != start; ++it) {
        if (PacketBuf* packet = tryStream(it)) {
            return packet;
        }
    }
    return nullptr;
}

PriorityQueue::PacketBuf* PriorityQueueSP::DequeuePacket(bool& isRtcp)
{
    ReadLockScoped guard(m_dataGramLock);
    PacketBuf* packet = nullptr;
    if (DequeueRtcp(isRtcp, packet) == 0) {
        return packet;
    }
    for (auto& level : m_prioSets) {
        // The iterator belongs to the set of the level it was recorded in, so it must not be used
        // with another. A packet from a different level overwrites it, and this level then
        // restarts from its lowest SSRC.
        bool hasPosition = m_hasCurPos && level.first == m_curPriority;
        uint32_t ssrc = 0;
        DataGramStream* stream = nullptr;
        packet = GetPackInSamePrioSet(level.first, level.second, hasPosition,
                                      hasPosition ? m_curPos : level.second.end(), ssrc, stream);
        if (packet != nullptr) {
            return FinishStreamPacket(packet, *stream, isRtcp);
        }
    }
    return nullptr;
}

}  // namespace tarn
