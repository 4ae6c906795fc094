// Receive side of loss recovery: the block FEC receiver tracks groups from
// their FEC headers and rebuilds lost packets from the stream's packet
// store once enough of a group is in.
#ifndef TARN_FEC_FEC_RECEIVER_H
#define TARN_FEC_FEC_RECEIVER_H

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/tarn_lock.h"
#include "fec/fec_vexmar.h"
#include "packet/packet_buffer.h"
#include "statistics/tarn_stat_records.h"

namespace tarn {

// Receives the outcome of recovery. Both methods are called without the receiver's group lock
// held.
class FecEventProcessCallback {
public:
    virtual ~FecEventProcessCallback() = default;
    virtual void NeedKeyFrame() = 0;
    // The receiver drops its references right after this returns, so an implementation that keeps
    // a packet has to take its own.
    virtual void OnRecoverdPackets(FecPacketList& packets) = 0;
};

// Tells the caller what to do with the packet: carry on with it, forget it because its contents
// were already dealt with, or treat its FEC header as unusable.
enum FecRecvResult : int32_t {
    kFecRecvPass = 0,
    kFecRecvConsumed = 1,
    kFecRecvError = -1,
};

// Sequence numbers run through the k data packets and then the m FEC packets, so last is first + k
// + m - 1: first 100 with k 8 and m 3 ends at 110.
struct BlockFecGroupInfo {
    SeqType first;
    SeqType last;
    uint32_t k = 0;
    uint32_t m = 0;
    uint32_t recvCnt = 0;
    // Means that no further attempt is needed, not that packets were rebuilt: it is also set when
    // nothing was missing or when the group is broken.
    bool decoded = false;
    uint64_t decodedTime = 0;
    uint32_t reserved1 = 0;
    uint32_t reserved2 = 0;
};

class FecReceiver {
public:
    static std::unique_ptr<FecReceiver> Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);

    FecReceiver(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);
    virtual ~FecReceiver() = default;
    FecReceiver(const FecReceiver&) = delete;
    FecReceiver& operator=(const FecReceiver&) = delete;

    // This version serves block FEC by parsing the header and updating the group; RED replaces it
    // entirely.
    virtual FecRecvResult InputPacket(BufferWrapper<RtpPacket>& packet, QueltoStreamFrameStatus& status);
    virtual void Reinit() {}
    virtual void UpdateFecGroupInfo(FecInfo& info, const RtpPacket& packet, QueltoStreamFrameStatus& status)
    {
        (void)info;
        (void)packet;
        (void)status;
    }
    virtual void FecDecProcess() {}
#if defined(TARN_BUILD_CARRIER)
    // The carrier build passes no time, so the block receiver reads Now() itself.
    virtual void FecDecPreProcess() {}
#else
    virtual void FecDecPreProcess(uint64_t now) { (void)now; }
#endif

    // The pointer is not owned and has to stay valid for as long as packets are processed.
    void RegisterEventCallback(FecEventProcessCallback* cb) { m_eventCallback = cb; }
    void RegisterPacketBuffer(const std::shared_ptr<PacketBuffer>& buffer) { m_packetBuffer = buffer; }
    void RegisterPacketPool(BufferPool<RtpPacket>* pool);
    void UpdateBuildInfo(const SeqType& seq, uint32_t ts);
    // Groups that end at or before seq go at the next cleaning, and FEC packets up to seq are
    // ignored from then on.
    void SetClear2SeqNum(const SeqType& seq) { m_clear2SeqNum = seq; }
    void ProcessEvent(uint64_t now);
    uint32_t GetMaxGroupDataCnt() const;
    uint32_t GetMaxGroupCnt() const;
    bool HasDecoder() const { return m_decoder != nullptr; }

    // The steady clock in ms; tests replace it.
    void SetNowFunction(uint64_t (*now)()) { m_now = now; }

protected:
    uint64_t Now() const;

    // Stays null in a RED receiver, and in a block receiver whose codec could not be set up.
    std::unique_ptr<FecDecBase> m_decoder;
    std::shared_ptr<PacketBuffer> m_packetBuffer;
    TarnPacketId m_packetId;
    FecEventProcessCallback* m_eventCallback = nullptr;
    BufferPool<RtpPacket>* m_pool = nullptr;
    SeqType m_buildSn;
    uint32_t m_buildTs = 0;
    SeqType m_clear2SeqNum;
    uint32_t m_fecType = 0;
    uint32_t m_poolOwnerId = 0;
    // Null selects the steady clock.
    uint64_t (*m_now)() = nullptr;
};

class BlockFecReceiver : public FecReceiver {
public:
    BlockFecReceiver(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);
    ~BlockFecReceiver() override;

    void Reinit() override;
    void UpdateFecGroupInfo(FecInfo& info, const RtpPacket& packet, QueltoStreamFrameStatus& status) override;
    void FecDecProcess() override;
#if defined(TARN_BUILD_CARRIER)
    void FecDecPreProcess() override;
#else
    void FecDecPreProcess(uint64_t now) override;
#endif

    // For tests: the tracked groups, oldest first.
    std::vector<BlockFecGroupInfo> GetGroups();

private:
    void CleanGroups(uint64_t now);
    void DecodeGroup(BlockFecGroupInfo& group);

    CriticalSection m_lock;
    // Kept ascending by last; both the search and the insertion in UpdateFecGroupInfo depend on
    // this order.
    std::list<std::shared_ptr<BlockFecGroupInfo>> m_groups;
};

// Does all its work in InputPacket; the processing hooks keep their empty defaults, so
// ProcessEvent has no effect.
class RedFecReceiver : public FecReceiver {
public:
    RedFecReceiver(uint32_t poolOwnerId, const TarnPacketId& packetId);
    ~RedFecReceiver() override;
    FecRecvResult InputPacket(BufferWrapper<RtpPacket>& packet, QueltoStreamFrameStatus& status) override;
    // Splits a RED packet into the packets it carries; 0, or nonzero with
    // an empty list when the packet breaks its bounds or the pool is empty.
    int32_t ParseRED(FecPacketList& list, const RtpPacket& red);
};

}  // namespace tarn

#endif
