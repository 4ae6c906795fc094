// Cuts a forwarded packet into several smaller parts and joins received
// parts back into one packet by their end-to-end number.
#ifndef TARN_PACKET_PACKET_PARTITION_H
#define TARN_PACKET_PACKET_PARTITION_H

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "frame/tarn_frame_info.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"
#include "rtp/rtp_defines.h"

namespace tarn {

#ifndef TARN_PACKET_INFO_DEFINED
#define TARN_PACKET_INFO_DEFINED
// Description of one packet's frame: the fields of the frame description.
struct TarnPacketInfo : public TarnFrameInfo {
};
#endif

class PacketPartition {
public:
    using PartList = std::list<BufferWrapper<RtpPacket>*>;
    static constexpr int32_t kMaxCleanPerCall = 10;

    PacketPartition(const TarnPacketId& id, uint32_t poolIndex, BufferPool<RtpPacket>* pool);
    ~PacketPartition();
    PacketPartition(const PacketPartition&) = delete;
    PacketPartition& operator=(const PacketPartition&) = delete;

    void Divide(const RTPHeader& header, uint32_t count, TarnPacketInfo info, std::vector<RawPacket>& out);
    void NoDividePkt(const RTPHeader& header, TarnPacketInfo info, std::vector<RawPacket>& out);
    void RawPktInfoInit(RawPacket& raw, const RTPHeader& header, TarnPacketInfo info);
    // True when out holds a joined packet (with one reference for the caller).
    // False with out == in: not a part. False otherwise: out untouched,
    // or null after a failed join.
    bool JointPacket(BufferWrapper<RtpPacket>*& in, BufferWrapper<RtpPacket>*& out);
    bool AddToPartitionList(PartList& parts, BufferWrapper<RtpPacket>& part);
    bool Joint(PartList& parts, BufferWrapper<RtpPacket>*& out);
    void UpdateOutThreshold(const SeqType& seq, const uint32_t& timestamp);
    void ProcessEvent() { CleanInvaildPkt(); }
    void CleanInvaildPkt();
    void Clear();

    size_t GroupCount();

private:
    static void DropParts(PartList& parts);

    TarnPacketId m_id;
    uint32_t m_poolIndex;
    CriticalSection m_lock;
    std::map<SeqType, PartList> m_groups;
    SeqType m_thresholdSeq;
    uint32_t m_thresholdTs = 0;
    BufferPool<RtpPacket>* m_pool;
};

}  // namespace tarn

#endif
