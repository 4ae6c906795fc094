/*
 * Stores arriving packets in the slot table and, beside it, works out which sequence numbers are
 * missing. InputPacket widens the known range, inserts the packet and then updates the lost set
 * against a mark, the newest number already accounted for. Trimming has two steps: SetClear2SeqNum
 * notes a point and ProcessEvent later removes losses and packets up to it. EnableBigSeqNum must
 * come before the first packet, as the table has no index space until then. m_lock guards the loss
 * and clear state; the table locks itself.
 */
#include "packet/packet_buffer.h"

#include "base/tarn_log.h"

namespace tarn {

PacketBuffer::PacketBuffer() = default;
PacketBuffer::~PacketBuffer() = default;

void PacketBuffer::EnableBigSeqNum(bool big)
{
    uint64_t capacity = big ? (1ull << 32) : (1ull << 16);
    // The table's own capacity is compared too, because m_capacity starts at 65536 while the table
    // still has none.
    if (m_firstSeqNumOfBuffer.IsValid() && m_capacity == capacity && m_table.Capacity() == capacity) {
        return;
    }
    m_table.Reset();
    m_capacity = capacity;
    m_table.Init(capacity);
    TARN_LOG(kTraceInfo, "Init buffer success, capacity %llu", U(capacity));
}

InsertResult PacketBuffer::InputPacket(const SeqType& seq, BufferWrapper<RtpPacket>* packet)
{
    if (!m_firstSeqNumOfBuffer.IsValid()) {
        m_firstSeqNumOfBuffer = seq;
        m_lastSeqNumOfBuffer = seq;
    }
    if (seq < m_firstSeqNumOfBuffer) {
        // Until something has been cleared, an older packet just moves the start of the range
        // back. After a clear, it would bring back numbers already given up, so it is refused.
        if (m_cleared) {
            TARN_LOG(kTraceDebug, "Too old pkt sn %llu, already cleared to %llu", U(seq.SeqNum()),
                     U(m_firstSeqNumOfBuffer.SeqNum()));
            return kInsertTooOld;
        }
        m_firstSeqNumOfBuffer = seq;
    }
    if (m_lastSeqNumOfBuffer < seq) {
        m_lastSeqNumOfBuffer = seq;
    }
    int32_t code = m_table.Insert(seq.SeqNum(), packet);
    if (code == DynamicVector<RtpPacket>::kAlreadyHeld) {
        TARN_LOG(kTraceDebug, "lastSeqNumOfBuffer:%llu  firstSeqNumOfBuffer:%llu", U(m_lastSeqNumOfBuffer.SeqNum()),
                 U(m_firstSeqNumOfBuffer.SeqNum()));
        return kInsertAlreadyHeld;
    }
    // Must run before the not-stored case: for a late packet it takes the number off the lost set,
    // and the insert below puts it back. Duplicates return earlier and leave loss tracking alone.
    UpdateLostPacketSeqNum(seq);
    if (code == DynamicVector<RtpPacket>::kNotStored) {
        // Not kept: it has to be asked for again like any other gap.
        CriticalSectionScoped guard(m_lock);
        if (m_lossMark.IsValid()) {
            m_lostSet.insert(seq);
        }
        return kInsertNotStored;
    }
    m_lastStoredSeq = seq;
    return kInsertStored;
}

void PacketBuffer::UpdateLostPacketSeqNum(const SeqType& seq)
{
    CriticalSectionScoped guard(m_lock);
    if (!m_lossMark.IsValid()) {
        m_lossMark = seq;
        if (!m_firstPktDet) {
            return;
        }
        // Puts the mark at number 0 of the same cycle, so numbers before the first packet count as
        // lost: a first packet 3 lists 1 and 2.
        m_lossMark = seq - static_cast<int64_t>(seq.SeqNum());
    }
    int32_t d = seq - m_lossMark;
    if (d < 0) {
        m_lostSet.erase(seq);
    } else if (d <= 1) {
        m_lossMark = seq;
    } else if (d <= kMaxSeqInterval) {
        // With the mark at 100, packet 104 lists 101 to 103 and moves the mark to 104. If 102 then
        // arrives, its distance is -2 and it is taken off the list.
        SeqType s = m_lossMark + 1;
        for (int32_t i = 1; i < d; ++i, ++s) {
            m_lostSet.insert(s);
        }
        m_lossMark = seq;
    } else {
        // Measuring later packets against the old mark would stop loss
        // tracking for good; start again from this packet.
        TARN_LOG(kTraceError, "seqInterval over 100000!!!!");
        m_lossMark = seq;
    }
}

void PacketBuffer::GetPacket(BufferWrapper<RtpPacket>*& out, const SeqType& seq)
{
    out = m_table.GetElement(seq.SeqNum());
}

BufferWrapper<RtpPacket>* PacketBuffer::GetlastElement() const
{
    if (!m_lastStoredSeq.IsValid()) {
        return nullptr;
    }
    return m_table.GetElement(m_lastStoredSeq.SeqNum());
}

int32_t PacketBuffer::GetPackets(std::vector<BufferWrapper<RtpPacket>*>& out, uint64_t first, uint64_t last,
                                 bool needComplete)
{
    // This return leaves out as the caller passed it. Without needComplete, gaps are accepted and
    // the result is 0 even when nothing is held.
    if (!m_table.IsCompleteFromTo(first, last) && needComplete) {
        return -1;
    }
    uint64_t collected = 0;
    std::vector<BufferWrapper<RtpPacket>*> got = m_table.GetElementFromTo(first, last, &collected);
    out.clear();
    for (BufferWrapper<RtpPacket>* w : got) {
        if (w != nullptr) {
            out.push_back(w);
        }
    }
    // Packets can be erased between the check and the read. If 10..14 covers 5 slots but 4 packets
    // came back, their references are released and the call fails.
    if (needComplete && out.size() != collected) {
        TARN_LOG(kTraceWarn, "Ops! Some buffers have been erased after check.");
        for (BufferWrapper<RtpPacket>* w : out) {
            w->DecReference();
        }
        out.clear();
        return -1;
    }
    return 0;
}

SeqType PacketBuffer::GetContinousSn()
{
    CriticalSectionScoped guard(m_lock);
    // With 101 and 103 missing, the answer is 100, however far later packets reach.
    if (!m_lostSet.empty()) {
        return *m_lostSet.begin() - 1;
    }
    return m_lastSeqNumOfBuffer;
}

std::vector<SeqType> PacketBuffer::GetLostPacketSeqNum()
{
    CriticalSectionScoped guard(m_lock);
    return std::vector<SeqType>(m_lostSet.begin(), m_lostSet.end());
}

uint32_t PacketBuffer::GetLostSize()
{
    CriticalSectionScoped guard(m_lock);
    return static_cast<uint32_t>(m_lostSet.size());
}

void PacketBuffer::MoveMarkToLastClear()
{
    // The caller holds m_lock. With the mark at 100 and a clear at 200, packet 203 would otherwise
    // list 101 to 202 as lost instead of 201 and 202.
    if (m_lastClear.IsValid() && m_lossMark.IsValid() && m_lossMark < m_lastClear) {
        m_lossMark = m_lastClear;
    }
}

void PacketBuffer::ClearLostSet()
{
    CriticalSectionScoped guard(m_lock);
    m_lostSet.clear();
    MoveMarkToLastClear();
}

void PacketBuffer::SetClear2SeqNum(const SeqType& seq)
{
    CriticalSectionScoped guard(m_lock);
    m_pendingClear = seq;
    m_lastClear = seq;
}

void PacketBuffer::ProcessEvent()
{
    SeqType point;
    {
        CriticalSectionScoped guard(m_lock);
        point = m_pendingClear;
    }
    if (!point.IsValid() || point < m_firstSeqNumOfBuffer) {
        return;
    }
    // Called without m_lock, as ClearLossListTo takes it itself.
    ClearLossListTo(point);
    ClearBufferTo(point);
    CriticalSectionScoped guard(m_lock);
    // A point set meanwhile stays pending.
    if (m_pendingClear.IsValid() && m_pendingClear.SeqNum() == point.SeqNum()) {
        m_pendingClear = SeqType();
    }
}

uint32_t PacketBuffer::ClearLossListTo(const SeqType& point)
{
    CriticalSectionScoped guard(m_lock);
    for (auto it = m_lostSet.begin(); it != m_lostSet.end();) {
        if (*it <= point) {
            it = m_lostSet.erase(it);
        } else {
            ++it;
        }
    }
    return static_cast<uint32_t>(m_lostSet.size());
}

void PacketBuffer::ClearBufferTo(const SeqType& point)
{
    if (!m_firstSeqNumOfBuffer.IsValid()) {
        return;
    }
    SeqType oldFirst = m_firstSeqNumOfBuffer;
    m_firstSeqNumOfBuffer = point + 1;
    m_cleared = true;
    m_table.EraseFromTo(oldFirst.SeqNum(), point.SeqNum());
    TARN_LOG(kTraceDebug, "After firstSeqNumOfBuffer %llu to %llu, seqNum %llu", U(oldFirst.SeqNum()),
             U(m_firstSeqNumOfBuffer.SeqNum()), U(point.SeqNum()));
}

void PacketBuffer::Reinit()
{
    m_table.Reset();
    {
        CriticalSectionScoped guard(m_lock);
        m_lostSet.clear();
        MoveMarkToLastClear();
        m_pendingClear = SeqType();
    }
    // An invalid first number makes InputPacket set both ends of the range from the next packet.
    // The loss mark is kept, so a gap across the restart is still listed.
    m_firstSeqNumOfBuffer = SeqType();
    m_cleared = false;
}

}  // namespace tarn
