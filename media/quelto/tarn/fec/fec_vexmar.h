// Block FEC over the FLT erasure codec: k data packets and m FEC packets
// form one group; any k of them rebuild the lost data packets, headers
// included. Each data packet's block is its bytes after the fixed RTP
// header, zero padding and an 8-byte trailer that restores the header.
#ifndef TARN_FEC_FEC_VEXMAR_H
#define TARN_FEC_FEC_VEXMAR_H

#include <cstdint>
#include <memory>
#include <vector>

#include "fec/fec_enc_base.h"

namespace tarn {

enum EncDecRet : int32_t {
    kEncDecOk = 0,
    kEncDecFailed = -1,
    kEncDecBadSize = -2,
    kEncDecNoMemory = -3,
    kEncDecNoBuffer = -4,
    kEncDecCopyFailed = -5,
};

constexpr uint32_t kFecTrailerLen = 8;

struct FecInfo {
    bool isFec = false;
    uint32_t hdrLen = 0;
    uint32_t k = 0;
    uint32_t m = 0;
    SeqType first;
    SeqType last;
    // Set by Process when the group can never decode (its packets
    // contradict each other), so the caller stops retrying it.
    bool broken = false;
};

struct VexmarParamCom {
    FecInfo info;
    BufferWrapper<RtpPacket>* ref = nullptr;
    uint16_t blockBytes = 0;
    std::vector<int32_t> lostIdx;
    std::vector<uint16_t> lengths;
};

// Block size for a group whose largest data packet is maxLen bytes.
inline uint32_t VexmarBlockBytes(uint32_t maxLen)
{
    uint32_t b = maxLen > 12 ? maxLen - 12 : 0;
    return b + (b % 2) + kFecTrailerLen;
}

class FecEncVexmar : public FecEncBase {
public:
    static std::unique_ptr<FecEncBase> CreateEncVexmar(uint32_t fecType, uint32_t poolOwnerId,
                                                       const TarnPacketId& packetId);
    FecEncVexmar(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);
    ~FecEncVexmar() override;

    uint32_t GetMaxGroupDataCnt() const override { return m_maxGroupDataCnt; }
    uint32_t GetMaxGroupCnt() const override;
    uint16_t GetMaxFixedFecHeadLen(uint16_t extLen) const override { return static_cast<uint16_t>(extLen + 17); }
    int32_t InputFrame(const FecPacketList& group, const GroupInfo& info) override;
    void SetMaxRtpLength(uint32_t len) override { m_maxRtpLength = len; }

private:
    std::vector<uint8_t> m_scratch;
    uint32_t m_maxRtpLength = 0;  // 0: only the buffer bounds the FEC packets
};

class FecDecBase {
public:
    static std::unique_ptr<FecDecBase> Create(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);
    FecDecBase(uint32_t poolOwnerId, const TarnPacketId& packetId) : m_poolOwnerId(poolOwnerId), m_packetId(packetId)
    {
    }
    virtual ~FecDecBase() = default;
    virtual int32_t Process(const FecPacketList& received, FecPacketList& recovered, FecInfo& info) = 0;
    virtual int32_t UpdateFecInfo(RtpPacket& packet, FecInfo& info) = 0;
    virtual uint32_t GetMaxGroupDataCnt() const = 0;
    virtual uint32_t GetMaxGroupCnt() const = 0;
    void RegisterPacketPool(BufferPool<RtpPacket>* pool) { m_pool = pool; }

protected:
    BufferPool<RtpPacket>* m_pool = nullptr;
    uint32_t m_poolOwnerId = 0;
    TarnPacketId m_packetId;
};

class FecDecVexmar : public FecDecBase {
public:
    static std::unique_ptr<FecDecBase> CreateDecVexmar(uint32_t fecType, uint32_t poolOwnerId,
                                                       const TarnPacketId& packetId);
    FecDecVexmar(uint32_t fecType, uint32_t poolOwnerId, const TarnPacketId& packetId);
    ~FecDecVexmar() override;
    int32_t Process(const FecPacketList& received, FecPacketList& recovered, FecInfo& info) override;
    int32_t UpdateFecInfo(RtpPacket& packet, FecInfo& info) override;
    uint32_t GetMaxGroupDataCnt() const override { return m_maxGroupDataCnt; }
    uint32_t GetMaxGroupCnt() const override;

private:
    int32_t GetDecInput(const FecPacketList& received, VexmarParamCom& p, std::vector<uint8_t*>& data,
                        std::vector<uint8_t*>& recovery);
    int32_t RecoverRtpHeader(VexmarParamCom& p, FecPacketList& recovered);

    uint16_t m_maxGroupDataCnt = 128;
    // Work blocks kept between groups; Process has one caller at a time.
    std::vector<uint8_t> m_scratch;
};

}  // namespace tarn

#endif
