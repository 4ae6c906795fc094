// Redundant audio encoding: every packet goes out inside a RED packet that
// also carries copies of up to ten earlier packets; the depth follows the
// loss bursts the receiver reports.
#ifndef TARN_FEC_FEC_ENC_RED_H
#define TARN_FEC_FEC_ENC_RED_H

#include <cstdint>
#include <vector>

#include "base/tarn_lock.h"
#include "fec/fec_enc_base.h"

namespace tarn {

// Redundancy here works per packet rather than per group: a group holds one data packet, input
// arrives through InputPacket, and the whole-group entry point InputFrame does nothing.
class FecEncRed : public FecEncBase {
public:
    FecEncRed(uint32_t poolOwnerId, const TarnPacketId& packetId);
    ~FecEncRed() override = default;

    uint32_t GetMaxGroupDataCnt() const override { return 1; }
    // One packet plus ten copies makes 11, so this has to move together with m_maxRedDepth;
    // FecReceiver::GetMaxGroupCnt returns the same 11 for RED on the receive side.
    uint32_t GetMaxGroupCnt() const override { return 11; }
    void InputPacket(BufferWrapper<RtpPacket>& packet, bool last) override;
    void SetInitSeq(uint32_t seq) override;
    void UpdataNetInfo(const AudioNetInfo& info) override;
    void SetFrameRate(uint32_t fps) override
    {
        // A zero rate is ignored and the last value, 50 at the start, stays in force.
        if (fps != 0) {
            m_frameRate = fps;
        }
    }
    void SetBandWidth(uint32_t kbps, uint32_t& encoderKbps) override;
#if defined(TARN_BUILD_CARRIER)
    // The two builds use different names for these hooks; override makes the compiler reject a
    // name that the base class does not declare in the same build.
    uint32_t GetNeedRedrate() const override;
    void SetMaxDivideLength(uint32_t len) override;
#else
    uint32_t GetRedrate() const override;
    void SetMaxRtpLength(uint32_t len) override;
#endif
    void SetHeaderLen(uint32_t len) override;
    // Takes kbps but stores bits per second, so 32 is kept as 32000. The product is 32 bits wide,
    // so kbps has to stay at or below 4294967.
    void SetMinBitrate(uint32_t kbps) override { m_minBitrate = kbps * 1000; }
    uint16_t GetMaxFixedFecHeadLen(uint16_t extLen) const override
    {
        (void)extLen;
        return 0;
    }
    // Returns 0 without touching the packets, so a caller that treats all encoders alike sees
    // success.
    int32_t InputFrame(const FecPacketList& group, const GroupInfo& info) override
    {
        (void)group;
        (void)info;
        return 0;
    }

    uint32_t CalculateMatchingRate() const;
    void CalcRedRate();
    uint32_t CalculateLongRedundancy() const;
    void CalcEncBitRateAndRedDepth(uint32_t bandwidth);

    // Views for the stream and tests.
    uint8_t GetRedNum() const { return m_redNum; }
    uint32_t GetNeedRedDepth() const { return m_needRedDepth; }
    uint32_t GetEncBitrate() const { return m_encBitrate; }
    bool GetSeqPresent() const { return m_seqPresent; }
    void SetNeedRedDepthForTest(uint32_t d) { m_needRedDepth = d; }
    // Sets this one field: m_encBitrate and the depth keep their values until a calculation runs.
    void SetBandwidthForTest(uint32_t bps) { m_bandwidth = bps; }

protected:
    uint32_t MinRedRateLimit() const override { return 1000; }

private:
    int32_t AllocateRedPacket(const std::vector<BufferWrapper<RtpPacket>*>& pkts,
                              std::vector<BufferWrapper<RtpPacket>*>& red,
                              std::vector<std::vector<BufferWrapper<RtpPacket>*>>& blocks);
    int32_t BuildRedPack(BufferWrapper<RtpPacket>& red, std::vector<BufferWrapper<RtpPacket>*>& blocks);

    bool m_seqPresent = false;
    uint8_t m_redNum = 0;
    uint16_t m_maxPayloadLen = 1350;
    SeqType m_redSeq;
    AudioNetInfo m_netInfo;
    uint32_t m_needRedDepth = 0;
    int32_t m_matchRate = 0;
    uint32_t m_maxRedDepth = 10;
    uint32_t m_bandwidth = 64000;
    uint32_t m_encBitrate = 64000;
    uint32_t m_reportCnt = 0;
    uint32_t m_lossSum = 0;
    uint32_t m_lossRing[20] = {};
    uint32_t m_lossRingIndex = 0;
    uint32_t m_lossThreshold = 50;
    uint32_t m_burstCnt[10] = {};
    uint32_t m_burstTotal = 0;
    uint32_t m_coverThreshold = 950;
    uint32_t m_extHeaderLen = 16;
    uint32_t m_frameRate = 50;
    // Mutable so that const methods can take the lock.
    mutable RWLock m_lock;
};

}  // namespace tarn

#endif
