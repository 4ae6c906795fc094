/*
 * Holds what waits to be sent: one packet queue per datagram ssrc, one shared RTCP queue, and one
 * frame queue per reliable stream. Packets enter through EnqueuePacket and leave through
 * DequeueRtcp or GetPackFromStream, which also keep the byte totals and the highest sent number.
 * Frames stay at the head of their queue until DequeueFrame has counted all their bytes. Each map
 * has its own reader/writer lock: adding or removing a stream takes it for writing, while work
 * inside one queue needs only the read side, as the queue locks itself. Datagram queues hold a
 * reference per packet; frame queues own their frames.
 */
#include "pacing/priority_queue.h"

#include <cmath>
#include <new>

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

namespace {

// RTP timestamps compare in wrap-around order: a is before b when the signed
// 32-bit distance is negative.
bool TimestampBefore(uint32_t a, uint32_t b)
{
    // With a = 0xFFFFFFF0 and b = 0x10 the distance is -32, so a counts as earlier although its
    // plain value is larger.
    return SystemU32Dif(a, b) < 0;
}

// The sequence number a packet stands for: for a redundancy packet, the
// packet it protects.
const SeqType& EffectiveSeq(const RtpPacket& p)
{
    return p.redFlag != 0 ? p.redPrimarySeq : p.seqNum;
}

// Frame input time in ms: this library's build keeps it in microseconds,
// the stream carrier's in milliseconds.
uint64_t FrameInputMs(const RtpPacket& p)
{
#if defined(TARN_BUILD_CARRIER)
    return p.frameInputTime;
#else
    // Rounded down to whole milliseconds to match m_nowMs, from which CalcBufferedTime subtracts
    // it.
    return p.frameInputTime / 1000;
#endif
}

}  // namespace

// The caller owns the result. Null means either an unsupported mode, which is logged, or a failed
// allocation, which is not.
PriorityQueue* PriorityQueue::Create(uint32_t id, QueltoSendScheduling mode)
{
    if (mode == kSchedulingRoundRobin) {
        return new (std::nothrow) PriorityQueueRR(id);
    }
    if (mode == kSchedulingStrictPriority) {
        return new (std::nothrow) PriorityQueueSP(id);
    }
    TARN_LOG(kTraceError, "create PQ failed, cannot support prioMode:%d", mode);
    return nullptr;
}

PriorityQueue::PriorityQueue(uint32_t id, QueltoSendScheduling mode)
    : m_id(id), m_schedulingMode(mode), m_nowMs(&SteadyMS)
{
    // The end iterator stands for "no current stream"; UpdateIter tests for it before it looks at
    // the entry.
    m_rrIter = m_dataGramMap.end();
}

PriorityQueue::~PriorityQueue()
{
    {
        WriteLockScoped guard(m_dataGramLock);
        std::vector<uint32_t> ssrcs;
        for (auto& entry : m_dataGramMap) {
            ssrcs.push_back(entry.first);
        }
        for (uint32_t ssrc : ssrcs) {
            // The queues store plain pointers and release nothing when destroyed, so each one has
            // to be drained before its map entry goes; otherwise the packet references would never
            // be given back.
            ClearDataGram(ssrc, false, 0);
        }
        m_dataGramMap.clear();
        m_rrIter = m_dataGramMap.end();
        PacketBuf* packet = nullptr;
        // RTCP packets sit outside the map and are drained separately; the ssrc argument is
        // ignored for them.
        while ((packet = GetPackFromQ(true, 0)) != nullptr) {
            packet->DecReference();
        }
    }
    {
        WriteLockScoped guard(m_streamLock);
        for (auto& entry : m_streamMap) {
            ClearStream(entry.first);
        }
        m_streamMap.clear();
    }
    TARN_LOG(kTraceInfo, "leave");
}

// Takes no lock itself, because AddStream and EraseStream call it with m_dataGramLock already held
// for writing.
bool PriorityQueue::InDataGramMap(uint32_t ssrc)
{
    return m_dataGramMap.find(ssrc) != m_dataGramMap.end();
}

bool PriorityQueue::InStreamMap(uint32_t ssrc)
{
    return m_streamMap.find(ssrc) != m_streamMap.end();
}

// The type decides which map the stream goes into. A second call for an ssrc already in that map
// changes nothing, so the queued data and the first priority stay. The priority has an effect only
// for datagram streams under strict priority.
void PriorityQueue::AddStream(uint32_t ssrc, QueltoStreamType type, uint8_t priority)
{
    if (!IsDataGram(type)) {
        WriteLockScoped guard(m_streamLock);
        if (InStreamMap(ssrc)) {
            return;
        }
        m_streamMap[ssrc].reset(new PacketQueue<StreamFrame*>());
    } else {
        WriteLockScoped guard(m_dataGramLock);
        if (InDataGramMap(ssrc)) {
            return;
        }
        std::unique_ptr<DataGramStream>& stream = m_dataGramMap[ssrc];
        stream.reset(new DataGramStream());
        PQTimeStatic& stat = stream->timeStatic;
        stat.streamType = static_cast<uint32_t>(type);
        if (m_schedulingMode == kSchedulingStrictPriority) {
            m_prioSets[priority].insert(ssrc);
        } else if (!stream->hasQuota) {
            stream->rrQuota = m_rrSize;
            stream->hasQuota = true;
        }
    }
    // The counts are for the log only. They are read after the write locks are released, so they
    // may include changes made by another thread in between.
    int32_t dgNum = 0;
    int32_t streamNum = 0;
    {
        ReadLockScoped guard(m_dataGramLock);
        dgNum = static_cast<int32_t>(m_dataGramMap.size());
    }
    {
        ReadLockScoped guard(m_streamLock);
        streamNum = static_cast<int32_t>(m_streamMap.size());
    }
    TARN_LOG(kTraceInfo, "id %u, ssrc 0x%x, streamType %d, priority %u, dataGramNum %d, streamNum %d", m_id, ssrc,
             type, priority, dgNum, streamNum);
}

void PriorityQueue::EraseStream(uint32_t ssrc)
{
    int32_t dgNum = 0;
    int32_t streamNum = 0;
    {
        WriteLockScoped guard(m_dataGramLock);
        if (InDataGramMap(ssrc)) {
            ClearDataGram(ssrc, false, 0);
            // Must come before the erase: the scheduling position may point at this very entry,
            // and an iterator to an erased element can no longer be used or stepped.
            UpdateIter(ssrc);
            m_dataGramMap.erase(ssrc);
        }
        dgNum = static_cast<int32_t>(m_dataGramMap.size());
    }
    {
        WriteLockScoped guard(m_streamLock);
        if (InStreamMap(ssrc)) {
            ClearStream(ssrc);
            m_streamMap.erase(ssrc);
        }
        streamNum = static_cast<int32_t>(m_streamMap.size());
    }
#if !defined(TARN_BUILD_CARRIER)
    {
        WriteLockScoped guard(m_overSendingLock);
        // Without this, a stream added later under the same ssrc would inherit the over-sending
        // mark.
        m_overSendingSet.erase(ssrc);
        m_overSendingNum.store(static_cast<uint32_t>(m_overSendingSet.size()), std::memory_order_release);
    }
#endif
    TARN_LOG(kTraceInfo, "id %u, ssrc 0x%x, dataGramNum %d, streamNum %d", m_id, ssrc, dgNum, streamNum);
}

// Returns -1 for an unknown ssrc, with the packet untouched, or when the list could not grow, with
// flag and reference taken back. On success the queue holds its own reference until the packet is
// dequeued or cleared.
int32_t PriorityQueue::EnqueuePacket(PacketBuf& packet, bool isRtcp)
{
    ReadLockScoped guard(m_dataGramLock);
    RtpPacket* p = packet.GetElement();
    PacketQueue<PacketBuf*>* queue = nullptr;
    if (isRtcp) {
        queue = &m_rtcpQueue;
    } else {
        auto it = m_dataGramMap.find(p->ssrc);
        if (it == m_dataGramMap.end()) {
            return -1;
        }
        queue = &it->second->queue;
    }
    // The reference is taken before the packet is queued, since a dequeuing thread may take it out
    // and release it before this method returns.
    packet.IncReference();
    // Set before the packet becomes visible to the dequeuing thread, which
    // clears it again.
    p->queuedFlag = 1;
    // RTCP packets ignore both flags and share one list, which keeps them in arrival order. For
    // media packets the NACK flag wins when both are set.
    bool arq = !isRtcp && p->retransFlag != 0;
    bool nack = !isRtcp && p->nackFlag != 0;
    if (queue->Enqueue(&packet, p->length, arq, nack) != 0) {
        p->queuedFlag = 0;
        TARN_LOG(kTraceError, "ssrc 0x%x, enqueue failed", p->ssrc);
        packet.DecReference();
        return -1;
    }
    return 0;
}

// A return of 0 does not promise a packet: with no datagram streams at all it also returns 0, with
// packet set to null. -1 means there was no RTCP but datagram streams exist to be tried. It reads
// m_dataGramMap without locking, so the caller has to hold m_dataGramLock.
int32_t PriorityQueue::DequeueRtcp(bool& isRtcp, PacketBuf*& packet)
{
    if (!m_rtcpQueue.IsEmpty()) {
        packet = GetPackFromQ(true, 0);
        // Null is possible despite the check above if another thread took the last packet in
        // between.
        if (packet != nullptr) {
#if !defined(TARN_BUILD_CARRIER)
            packet->GetElement()->overSendMark = 1;
            // GetBufferedTime turns this sum into the RTCP bit rate and resets it.
            m_rtcpBytes += packet->GetElement()->length;
#endif
            isRtcp = true;
            return 0;
        }
    }
    packet = nullptr;
    return m_dataGramMap.empty() ? 0 : -1;
}

// The queue's reference passes to the caller, who must release it. Dequeue leaves the byte total
// alone, so each path subtracts the length itself.
PriorityQueue::PacketBuf* PriorityQueue::GetPackFromQ(bool rtcp, uint32_t ssrc)
{
    PacketBuf* packet = nullptr;
    if (rtcp) {
        if (m_rtcpQueue.Dequeue(packet) != 0) {
            return nullptr;
        }
        m_rtcpQueue.SubByteSize(packet->GetElement()->length);
    } else {
        auto it = m_dataGramMap.find(ssrc);
        if (it == m_dataGramMap.end()) {
            return nullptr;
        }
        return GetPackFromStream(*it->second);
    }
    packet->GetElement()->queuedFlag = 0;
    return packet;
}

PriorityQueue::PacketBuf* PriorityQueue::GetPackFromStream(DataGramStream& stream)
{
    PacketBuf* packet = nullptr;
    if (stream.queue.Dequeue(packet) != 0) {
        return nullptr;
    }
    RtpPacket& p = *packet->GetElement();
    const SeqType& seq = EffectiveSeq(p);
    {
        CriticalSectionScoped guard(stream.queue.ByteSection());
        stream.queue.SubByteSizeLocked(p.length);
        // Only a higher number moves the mark: after 120, a retransmitted 115 leaves it at 120. It
        // is written under the byte lock because GetStreamMaxSendSn reads it under the same lock.
        if (!stream.maxSendSn.IsValid() || stream.maxSendSn < seq) {
            stream.maxSendSn = seq;
        }
    }
    p.queuedFlag = 0;
    return packet;
}

// Takes out the head for a partial clear, whether or not it will be dropped; ClearDataGram decides
// that with the same timestamp test.
PriorityQueue::PacketBuf* PriorityQueue::GetPack2Clear(uint32_t ssrc, uint32_t timestamp)
{
    auto it = m_dataGramMap.find(ssrc);
    if (it == m_dataGramMap.end()) {
        return nullptr;
    }
    DataGramStream& stream = *it->second;
    PacketBuf* packet = nullptr;
    if (stream.queue.Dequeue(packet) != 0) {
        return nullptr;
    }
    const RtpPacket& p = *packet->GetElement();
    CriticalSectionScoped guard(stream.queue.ByteSection());
    // Subtracted for kept packets too, because putting them back through Enqueue adds their length
    // again.
    stream.queue.SubByteSizeLocked(p.length);
    // Only packets about to be dropped raise the mark. Those at or after the timestamp go back to
    // the queue and have yet to be sent.
    if (TimestampBefore(p.timestamp, timestamp)) {
        const SeqType& seq = EffectiveSeq(p);
        if (!stream.maxSendSn.IsValid() || stream.maxSendSn < seq) {
            stream.maxSendSn = seq;
        }
    }
    packet->GetElement()->queuedFlag = 0;
    return packet;
}

// A full clear drops everything. A partial one drops what is older than timestamp: with packets at
// 100, 200 and 300 and a limit of 200, only the first goes. The caller holds m_dataGramLock, and
// the stream itself stays registered.
void PriorityQueue::ClearDataGram(uint32_t ssrc, bool partial, uint32_t timestamp)
{
    auto it = m_dataGramMap.find(ssrc);
    if (it == m_dataGramMap.end()) {
        return;
    }
    DataGramStream& stream = *it->second;
    std::vector<PacketBuf*> kept;
    PacketBuf* packet = nullptr;
    // The loop runs until the queue is empty, so kept packets are set aside and put back
    // afterwards; returned at once, they would be taken out again without end.
    while ((packet = partial ? GetPack2Clear(ssrc, timestamp) : GetPackFromQ(false, ssrc)) != nullptr) {
        RtpPacket* p = packet->GetElement();
        if (partial && !TimestampBefore(p->timestamp, timestamp)) {
            try {
                kept.push_back(packet);
            } catch (const std::bad_alloc& e) {
                TARN_LOG(kTraceError, "ClearDataGram error = %s", e.what());
                // Nothing is lost: the packet in hand goes back with the others.
                p->queuedFlag = 1;
                if (stream.queue.Enqueue(packet, p->length, p->retransFlag != 0, p->nackFlag != 0) != 0) {
                    packet->DecReference();
                }
                // The loop has to stop here, as it would otherwise pull out the packet just put
                // back. Packets not yet looked at stay queued.
                break;
            }
            continue;
        }
        p->queuedFlag = 0;
        packet->DecReference();
    }
    // Dequeuing went list by list and the flags choose the same list again, so the kept packets
    // hold their order among themselves.
    for (PacketBuf* k : kept) {
        RtpPacket* p = k->GetElement();
        p->queuedFlag = 1;
        if (stream.queue.Enqueue(k, p->length, p->retransFlag != 0, p->nackFlag != 0) != 0) {
            p->queuedFlag = 0;
            k->DecReference();
        }
    }
    TARN_LOG(kTraceInfo, "ssrc 0x%x has been cleared, size %d", ssrc, static_cast<int32_t>(stream.queue.TotalNum()));
}

void PriorityQueue::ClearStream(uint32_t ssrc)
{
    auto it = m_streamMap.find(ssrc);
    if (it == m_streamMap.end()) {
        return;
    }
    PacketQueue<StreamFrame*>& queue = *it->second;
    StreamFrame* frame = nullptr;
    while (queue.Dequeue(frame) == 0) {
        // The length is read before the delete, which also frees the frame's bytes. Callers hold
        // m_streamLock.
        queue.SubByteSize(frame->totalLength);
        delete frame;
    }
}

// Moves the scheduling position off a stream that is about to be erased; the entry must still be
// in the map.
void PriorityQueue::UpdateIter(uint32_t ssrc)
{
    if (m_schedulingMode == kSchedulingStrictPriority) {
        EraseStreamForSP(ssrc);
        return;
    }
    if (m_rrIter != m_dataGramMap.end() && m_rrIter->first == ssrc) {
        if (m_rrIter == m_dataGramMap.begin()) {
            m_rrIter = m_dataGramMap.end();
        } else {
            // With streams 1, 2 and 3 and the position on 2, it steps back to 1, whose successor
            // after the erase is 3, so no stream is skipped. The first entry has no predecessor,
            // hence the reset to end.
            --m_rrIter;
        }
    }
    auto it = m_dataGramMap.find(ssrc);
    if (it != m_dataGramMap.end()) {
        it->second->hasQuota = false;
        it->second->rrQuota = 0;
    }
}

void PriorityQueue::EraseStreamForSP(uint32_t ssrc)
{
    for (auto level = m_prioSets.begin(); level != m_prioSets.end(); ++level) {
        std::set<uint32_t>& set = level->second;
        auto pos = set.find(ssrc);
        if (pos == set.end()) {
            continue;
        }
        // The level is compared before the position, because iterators of two different sets must
        // not be compared.
        if (m_hasCurPos && m_curPriority == level->first && m_curPos == pos) {
            if (pos == set.begin()) {
                m_hasCurPos = false;
            } else {
                --m_curPos;
            }
        }
        set.erase(pos);
        // An emptied level is removed along with any position that refers to it, so m_curPos
        // cannot outlive its set.
        if (set.empty()) {
            if (m_curPriority == level->first) {
                m_curPriority = kNoPriority;
                m_hasCurPos = false;
            }
            m_prioSets.erase(level);
        }
        // AddStream puts an ssrc into one level only, so the search can end. Going on would also
        // step an iterator that may just have been erased.
        return;
    }
}

// On success the queue owns the frame and later deletes it, so it must come from new and the
// caller must not free it. On -1 it still belongs to the caller.
int32_t PriorityQueue::EnqueueFrame(uint32_t ssrc, StreamFrame& frame)
{
    ReadLockScoped guard(m_streamLock);
    auto it = m_streamMap.find(ssrc);
    if (it == m_streamMap.end()) {
        return -1;
    }
    frame.sendPos = 0;
    return it->second->Enqueue(&frame, frame.totalLength, false, false);
}

// The frame stays in the queue and remains its property. The lock is gone on return, so the
// pointer holds only until DequeueFrame finishes the frame or the stream is cleared or erased.
StreamFrame* PriorityQueue::GetFrameAddrToSend(uint32_t ssrc)
{
    ReadLockScoped guard(m_streamLock);
    auto it = m_streamMap.find(ssrc);
    if (it == m_streamMap.end()) {
        return nullptr;
    }
    StreamFrame* frame = nullptr;
    return it->second->GetFirstELe(frame) == 0 ? frame : nullptr;
}

int32_t PriorityQueue::DequeueFrame(uint32_t ssrc, uint32_t usedLen)
{
    ReadLockScoped guard(m_streamLock);
    auto it = m_streamMap.find(ssrc);
    StreamFrame* frame = nullptr;
    if (it == m_streamMap.end() || it->second->GetFirstELe(frame) != 0) {
        TARN_LOG(kTraceError, "stream frame has been removed.");
        return -1;
    }
    // A 1000-byte frame at position 600 moves to 900 after 300 bytes and stays; 100 more reach the
    // end and remove it. The sum is taken in 64 bits so that it cannot wrap.
    if (static_cast<uint64_t>(frame->sendPos) + usedLen < frame->totalLength) {
        frame->sendPos += usedLen;
        TARN_LOG(kTraceDebug, "usedLen %u has been send, readPos %u, totalLength %u", usedLen, frame->sendPos,
                 frame->totalLength);
        return 0;
    }
    PacketQueue<StreamFrame*>& queue = *it->second;
    queue.Dequeue(frame);
    TARN_LOG(kTraceDebug, "usedLen %u has been send over, readPos %u, totalLength %u", usedLen, frame->sendPos,
             frame->totalLength);
    // The whole length comes off at once here; until then a partly sent frame counts in full in
    // GetStreamByteSize.
    queue.SubByteSize(frame->totalLength);
    delete frame;
    return 0;
}

// Read locks are enough because the map entries stay and only the queue contents change. For
// reliable streams partial and timestamp are ignored and all frames go.
void PriorityQueue::ClearQueue(uint32_t ssrc, bool isDatagram, bool partial, uint32_t timestamp)
{
    if (isDatagram) {
        ReadLockScoped guard(m_dataGramLock);
        ClearDataGram(ssrc, partial, timestamp);
    } else {
        ReadLockScoped guard(m_streamLock);
        ClearStream(ssrc);
    }
}

// Reads only the atomic counts and takes no list lock, so another thread may have changed the
// answer by the time it is used.
bool PriorityQueue::HaveDataGram()
{
    ReadLockScoped guard(m_dataGramLock);
    if (!m_rtcpQueue.IsEmpty()) {
        return true;
    }
    for (auto& entry : m_dataGramMap) {
        if (!entry.second->queue.IsEmpty()) {
            return true;
        }
    }
    return false;
}

std::vector<uint32_t> PriorityQueue::HaveStreamDataList()
{
    ReadLockScoped guard(m_streamLock);
    std::vector<uint32_t> list;
    for (auto& entry : m_streamMap) {
        if (!entry.second->IsEmpty()) {
            list.push_back(entry.first);
        }
    }
    return list;
}

// Looks among the datagram streams first and releases that lock before taking the other. An
// unknown ssrc gives 0, just like an empty queue.
uint64_t PriorityQueue::GetStreamByteSize(uint32_t ssrc)
{
    {
        ReadLockScoped guard(m_dataGramLock);
        auto it = m_dataGramMap.find(ssrc);
        if (it != m_dataGramMap.end()) {
            return it->second->queue.GetByteSize();
        }
    }
    ReadLockScoped guard(m_streamLock);
    auto it = m_streamMap.find(ssrc);
    return it != m_streamMap.end() ? it->second->GetByteSize() : 0;
}

SeqType PriorityQueue::GetStreamMaxSendSn(uint32_t ssrc)
{
    ReadLockScoped guard(m_dataGramLock);
    auto it = m_dataGramMap.find(ssrc);
    if (it == m_dataGramMap.end()) {
        // An unknown ssrc yields a default-constructed number, so callers should test IsValid
        // before using it.
        return SeqType();
    }
    CriticalSectionScoped byteGuard(it->second->queue.ByteSection());
    return it->second->maxSendSn;
}

uint32_t PriorityQueue::GetRtcpBr(uint32_t ssrc, bool connection)
{
#if defined(TARN_BUILD_CARRIER)
    (void)ssrc;
    (void)connection;
    return 0;
#else
    ReadLockScoped guard(m_dataGramLock);
    // The rates are written by the processing thread and read by any.
    if (connection) {
        return __atomic_load_n(&m_rtcpBitrate, __ATOMIC_RELAXED);
    }
    auto it = m_dataGramMap.find(ssrc);
    return it != m_dataGramMap.end() ? __atomic_load_n(&it->second->timeStatic.nackBitrate, __ATOMIC_RELAXED) : 0;
#endif
}

// The size only grows: after 1200, a call with 1000 leaves it at 1200. Even then, each stream that
// has a quota gets it refilled.
void PriorityQueue::SetRRSize(uint32_t size)
{
    // The quotas are the dequeuing thread's; a size change from another
    // thread waits for it.
    WriteLockScoped guard(m_dataGramLock);
    if (size > m_rrSize) {
        m_rrSize = size;
    }
    TARN_LOG(kTraceInfo, "size %u, m_rrSize %u", size, m_rrSize);
    for (auto& entry : m_dataGramMap) {
        if (entry.second->hasQuota) {
            entry.second->rrQuota = m_rrSize;
        }
    }
}

#if !defined(TARN_BUILD_CARRIER)
void PriorityQueue::EnableOverSendingStream(uint32_t ssrc)
{
    WriteLockScoped guard(m_overSendingLock);
    m_overSendingSet.insert(ssrc);
    // Kept equal to the set's size inside the lock, so that IsOverSending can answer from the
    // count alone while the set is empty.
    m_overSendingNum.store(static_cast<uint32_t>(m_overSendingSet.size()), std::memory_order_release);
    TARN_LOG(kTraceInfo, "id %u, add stream over sending", m_id);
}

void PriorityQueue::DisableOverSendingStream(uint32_t ssrc)
{
    WriteLockScoped guard(m_overSendingLock);
    m_overSendingSet.erase(ssrc);
    m_overSendingNum.store(static_cast<uint32_t>(m_overSendingSet.size()), std::memory_order_release);
    TARN_LOG(kTraceInfo, "id %u, delete stream over sending", m_id);
}

bool PriorityQueue::IsOverSending(uint32_t ssrc)
{
    if (m_overSendingNum.load(std::memory_order_acquire) == 0) {
        return false;
    }
    ReadLockScoped guard(m_overSendingLock);
    return m_overSendingSet.count(ssrc) != 0;
}
#endif

// Finds the stream for callers that have only the packet. It takes no lock, so m_dataGramLock must
// be held; a packet of an unknown stream is ignored.
void PriorityQueue::CalcBufferedTime(PacketBuf* packet)
{
    if (packet == nullptr) {
        return;
    }
    auto it = m_dataGramMap.find(packet->GetElement()->ssrc);
    if (it != m_dataGramMap.end()) {
        CalcBufferedTime(packet, it->second->timeStatic);
    }
}

void PriorityQueue::CalcBufferedTime(PacketBuf* packet, PQTimeStatic& stat)
{
    const RtpPacket& p = *packet->GetElement();
    // Measures once per marked packet and leaves out retransmissions, whose age would include the
    // time since the first sending.
    if (p.marker == 0 || p.retransFlag != 0) {
        return;
    }
    // Stream type 0 is sampled at each marked packet. For other types the countdown restarts at 10
    // after a sample, so nine marked packets pass and the tenth is measured.
    if (stat.streamType != 0) {
        if (stat.sampleCountdown != 1) {
            --stat.sampleCountdown;
            return;
        }
    }
    uint64_t now = m_nowMs();
    uint64_t input = FrameInputMs(p);
    uint64_t buffered = now > input ? now - input : 0;
    stat.bufferedTimeSum += buffered;
    ++stat.sampleCount;
    uint8_t markCount = stat.sampleCountdown;
    stat.sampleCountdown = 10;
    TARN_LOG(kTraceDebug, "ssrc 0x%x, sn %llu, streamType %d, sampleCount %u, markCount %u, bufferedTime %llu",
             p.ssrc, static_cast<unsigned long long>(p.seqNum.SeqNum()), static_cast<int32_t>(stat.streamType),
             stat.sampleCount, markCount, static_cast<unsigned long long>(buffered));
}

// Accounts for a packet just taken from a stream; null passes straight through. A NACK packet is
// reported as RTCP and its bytes feed nackBitrate, but for other packets isRtcp is left as the
// caller set it.
PriorityQueue::PacketBuf* PriorityQueue::FinishStreamPacket(PacketBuf* packet, DataGramStream& stream,
                                                             bool& isRtcp)
{
    if (packet == nullptr) {
        return nullptr;
    }
#if !defined(TARN_BUILD_CARRIER)
    const RtpPacket& p = *packet->GetElement();
    if (p.nackFlag != 0) {
        stream.timeStatic.nackBytes += p.length;
        isRtcp = true;
    }
#else
    (void)isRtcp;
#endif
    CalcBufferedTime(packet, stream.timeStatic);
    return packet;
}

void PriorityQueue::GetBufferedTime(uint64_t nowMs, std::map<uint32_t, uint64_t>& out)
{
    ReadLockScoped guard(m_dataGramLock);
    // The first call only starts the interval and leaves out empty, as do calls that come before
    // two statistics periods have passed.
    if (m_lastBufferedTime == 0) {
        m_lastBufferedTime = nowMs;
        return;
    }
    if (nowMs < m_lastBufferedTime || nowMs - m_lastBufferedTime < 2 * kStatisticsPeriodMs) {
        return;
    }
    uint64_t delta = nowMs - m_lastBufferedTime;
    m_lastBufferedTime = nowMs;
    for (auto& entry : m_dataGramMap) {
        PQTimeStatic& stat = entry.second->timeStatic;
        // The mean is rounded up: a sum of 10 ms over 3 samples gives 4. Without new samples the
        // previous average stays and is reported again.
        if (stat.sampleCount != 0) {
            stat.avgBufferedTime = static_cast<uint64_t>(
                std::ceil(static_cast<double>(stat.bufferedTimeSum) / static_cast<double>(stat.sampleCount)));
            stat.bufferedTimeSum = 0;
            stat.sampleCount = 0;
        }
        out.insert(std::make_pair(entry.first, stat.avgBufferedTime));
        int32_t queued = static_cast<int32_t>(entry.second->queue.TotalNum());
#if defined(TARN_BUILD_CARRIER)
        if (queued != 0 && stat.avgBufferedTime != 0) {
            TARN_LOG(kTraceDebug, "ssrc 0x%x, bufferedtime: %llu, size %d", entry.first,
                     static_cast<unsigned long long>(stat.avgBufferedTime), queued);
        }
#else
        // Bytes times 8 over milliseconds is kbit/s: 25000 bytes in 2000 ms give 100. The byte
        // count then restarts for the next interval.
        __atomic_store_n(&stat.nackBitrate, static_cast<uint32_t>(static_cast<uint64_t>(stat.nackBytes) * 8 / delta),
                         __ATOMIC_RELAXED);
        stat.nackBytes = 0;
        if (queued != 0) {
            TARN_LOG(kTraceInfo, "ssrc 0x%x, bufferedtime: %llu, size %d, nackBr %u", entry.first,
                     static_cast<unsigned long long>(stat.avgBufferedTime), queued, stat.nackBitrate);
        }
        TARN_LOG(kTraceDebug, "id %u, ssrc %u, nackBr %u", m_id, entry.first, stat.nackBitrate);
#endif
    }
#if !defined(TARN_BUILD_CARRIER)
    __atomic_store_n(&m_rtcpBitrate, static_cast<uint32_t>(static_cast<uint64_t>(m_rtcpBytes) * 8 / delta),
                     __ATOMIC_RELAXED);
    m_rtcpBytes = 0;
    TARN_LOG(kTraceDebug, "id %u, rtcpBr %u", m_id, m_rtcpBitrate);
#else
    (void)delta;
#endif
}

// Reports the bytes waiting per datagram stream at most once per period, on a timer separate from
// GetBufferedTime. Since insert does not overwrite, a key already in out keeps its old value, so
// the caller should pass an empty map.
void PriorityQueue::UpdateStatistics(uint64_t nowMs, std::map<uint32_t, uint64_t>& out)
{
    ReadLockScoped guard(m_dataGramLock);
    if (m_lastStatisticsTime == 0) {
        m_lastStatisticsTime = nowMs;
        return;
    }
    if (nowMs < m_lastStatisticsTime || nowMs - m_lastStatisticsTime < kStatisticsPeriodMs) {
        return;
    }
    m_lastStatisticsTime = nowMs;
    for (auto& entry : m_dataGramMap) {
        PacketQueue<PacketBuf*>& queue = entry.second->queue;
        uint64_t bytes = queue.GetByteSize();
        out.insert(std::make_pair(entry.first, bytes));
        if (bytes != 0) {
            TARN_LOG(kTraceInfo, "ssrc 0x%x, bytes: %llu, oriPacktnum %u, arqPacktnum %u, nackPacktnum %u",
                     entry.first, static_cast<unsigned long long>(bytes),
                     queue.Num(PacketQueue<PacketBuf*>::kOriList), queue.Num(PacketQueue<PacketBuf*>::kArqList),
                     queue.Num(PacketQueue<PacketBuf*>::kNackList));
        }
    }
}

}  // namespace tarn
