// RTP writer of one send stream: header, own extension elements, payload
// and trailer into a pooled packet.
#ifndef TARN_RTP_RTP_SENDER_H
#define TARN_RTP_RTP_SENDER_H

#include <cstdint>

#include "packetbuffer/rtp_packet.h"
#include "rtp/rtp_defines.h"

namespace tarn {

class RtpSender {
public:
    explicit RtpSender(uint32_t streamId);

    int32_t SetRtpParams(const TarnRtpParams& params);
    int32_t SetRtpExtHeadParams(const QueltoRTPExtHeadParams& params);
    void SetCodecType(uint32_t type);
    void EnableE2EE(bool flag) { m_enableE2EE = flag; }
    void SetLocalSsrc(uint32_t ssrc) { m_localSsrc = ssrc; }
    SeqType GetLastSeqNum() const { return m_seqNum; }

    // ORs the element flags into flags, stores and returns the extension
    // size (0 when there is none).
    uint32_t CalcExtHeaderLen(const RawPacket& raw, uint8_t& flags, uint32_t& size, bool shortExt) const;
    // The same with the size first, as the send stream calls it.
    uint32_t CalcExtHeaderLen(const RawPacket& raw, uint32_t& size, uint8_t& flags, bool shortExt) const
    {
        return CalcExtHeaderLen(raw, flags, size, shortExt);
    }
    int32_t BuildPacket(RawPacket& raw, RtpPacket& packet, ExtE2EInfo& e2e);
    int32_t BuildFecPacket(RtpPacket& packet, bool shortExt);
    int32_t RebuildPacket(RtpPacket& packet);

    // Size of the video-info element for a reference count (capped at five).
    static uint32_t VideoInfoLen(uint32_t refCount);

    uint32_t GetCodecType() const { return m_codecType; }
    bool IsE2EE() const { return m_enableE2EE; }
    uint8_t GetLastLtrFlag() const { return m_lastLtrFlag; }

private:
    void FillRtpHeader(const RawPacket& raw, uint8_t flags, uint32_t extLen, RtpPacket& packet, ExtE2EInfo& e2e);
    void FillRtpExtHeader(const RawPacket& raw, uint8_t flags, RtpPacket& packet, ExtE2EInfo& e2e);
    void RewriteForwardedHeader(const RawPacket& raw, uint32_t extLen, RtpPacket& packet, ExtE2EInfo& e2e);
    uint32_t E2ELen() const;

    bool m_enableBwe = true;
    uint8_t m_bweId = kDefaultBweExtId;
    bool m_enableRtm = false;
    uint8_t m_rtmId = kDefaultRtmExtId;
    bool m_enableRef = false;
    uint32_t m_codecType = 0;
    bool m_enableE2EE = false;
    bool m_bigSeqMode = false;
    SeqType m_seqNum{0};
    SeqType m_e2eSeqNum{0};
    uint8_t m_payloadType = 0;
    uint32_t m_localSsrc = 0;
    uint32_t m_streamId;
    uint8_t m_lastLtrFlag = 0;
    QueltoRTPExtHeadParams m_extParams{1, 1, 0, 1};
};

// Writes a given sequence number into a built packet.
void ModifySeqNum(RtpPacket& packet, const SeqType& seq);
// Copies the header-derived fields and the wire bytes of a packet.
void CopyRtpPacket(const RtpPacket& src, RtpPacket& dst);
void CopyLtrfInfo(const RtpPacket& src, RtpPacket& dst);
void CopyAudioInfo(const RtpPacket& src, RtpPacket& dst);

}  // namespace tarn

#endif
