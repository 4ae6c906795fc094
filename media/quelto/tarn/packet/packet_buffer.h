// Received packets of one stream by sequence number, with the list of
// numbers still missing and the clear points that trim the store.
#ifndef TARN_PACKET_PACKET_BUFFER_H
#define TARN_PACKET_PACKET_BUFFER_H

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "packet/dynamic_vector.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

namespace tarn {

enum InsertResult : int32_t {
    kInsertStored = 0,
    kInsertTooOld = 2,
    kInsertAlreadyHeld = 3,
    // The slot table could not take the packet (outside its window or its
    // index space); the number stays missing.
    kInsertNotStored = 4,
};

class PacketBuffer {
public:
    static constexpr int32_t kMaxSeqInterval = 100000;

    PacketBuffer();
    ~PacketBuffer();
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    void EnableBigSeqNum(bool big);
    InsertResult InputPacket(const SeqType& seq, BufferWrapper<RtpPacket>* packet);
    void GetPacket(BufferWrapper<RtpPacket>*& out, const SeqType& seq);
    BufferWrapper<RtpPacket>* GetlastElement() const;
    int32_t GetPackets(std::vector<BufferWrapper<RtpPacket>*>& out, uint64_t first, uint64_t last, bool needComplete);
    std::pair<SeqType, SeqType> GetSnRange() const { return {m_firstSeqNumOfBuffer, m_lastSeqNumOfBuffer}; }
    SeqType GetContinousSn();
    std::vector<SeqType> GetLostPacketSeqNum();
    uint32_t GetLostSize();
    void ClearLostSet();
    void SetClear2SeqNum(const SeqType& seq);
    void ProcessEvent();
    void Reinit();
    void EnableFirstPktDet(bool on) { m_firstPktDet = on; }

    uint64_t GetCapacity() const { return m_capacity; }
    // Test and measurement hooks.
    uint64_t GetRingSize() const { return m_table.RingSize(); }
    void SetNowFunction(std::function<uint64_t()> now) { m_table.SetNowFunction(std::move(now)); }

private:
    void UpdateLostPacketSeqNum(const SeqType& seq);
    uint32_t ClearLossListTo(const SeqType& point);
    void ClearBufferTo(const SeqType& point);
    void MoveMarkToLastClear();

    mutable CriticalSection m_lock;
    std::set<SeqType> m_lostSet;
    DynamicVector<RtpPacket> m_table;
    uint64_t m_capacity = 65536;
    SeqType m_firstSeqNumOfBuffer;
    SeqType m_lastSeqNumOfBuffer;
    SeqType m_lastStoredSeq;
    bool m_cleared = false;
    SeqType m_lossMark;
    // The clear points are set from the receive path as well (ORSN), so
    // they are read and written under the store lock.
    SeqType m_pendingClear;
    SeqType m_lastClear;
    bool m_firstPktDet = false;
    bool m_firstSeen = false;
};

}  // namespace tarn

#endif
