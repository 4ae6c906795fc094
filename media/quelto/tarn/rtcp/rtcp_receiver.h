// Parses received RTCP compounds into the connection's record and keeps
// what round-trip times and report blocks need: the last SR and its arrival.
#ifndef TARN_RTCP_RTCP_RECEIVER_H
#define TARN_RTCP_RTCP_RECEIVER_H

#include <cstdint>
#include <vector>

#include "base/tarn_lock.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_parser.h"
#include "rtcp/rtcp_sender.h"

namespace tarn {

typedef int32_t ChannelMode;

// RtcpReceiver keeps a plain pointer to this and never deletes it, so the implementation must
// outlive its registration.
class IdrRequestCallback {
public:
    virtual ~IdrRequestCallback() = default;
    virtual void OnIdrRequest() = 0;
};

class RtcpReceiver {
public:
    typedef uint64_t (*NowMsFunc)();
    typedef void (*NtpFunc)(uint32_t& sec, uint32_t& frac);
    // An APP NACK expands to at most this many numbers: a hostile packet
    // must not make the sender queue millions of retransmissions.
    static constexpr uint32_t kMaxAppNackNumbers = 8192;

    RtcpReceiver();

    int32_t InputPacket(const uint8_t* data, uint32_t length, RtcpPacketInfo& info);
    static uint32_t FindSsrc(const uint8_t* data);
    // The sender is not owned. Until one is set, CalcRTT returns early and no round-trip time is
    // measured.
    void RegisterRtcpSender(RtcpSender* sender) { m_sender = sender; }
    void SetConnectSsrc(uint32_t local, uint32_t remote)
    {
        m_localSsrc = local;
        m_remoteSsrc = remote;
    }
    void LastReceivedSR(uint32_t& compactNtp, uint32_t& compactArrival);
    void GetRemoteRTCPCName(char name[256]);
    static std::vector<SeqType> ParseAppNackData(const RtcpPacketInfo& info);
    static std::vector<SeqType> ParseAppNackData(const uint8_t* data, uint32_t length);

    void SetRecvParams(ChannelMode mode);
    void InitFirSeq(uint8_t seq);
    uint32_t GetFirType() const { return m_firType; }
    uint8_t GetFirSeq() const { return m_firSeq; }
    void SetSendNackPkt(bool v) { m_hasNack = v; }
    bool GetIsSendNackPkt() const { return m_hasNack; }
    void RegisterIDRRequestRec(IdrRequestCallback* cb);
    void IDRRequestReceive();
    int32_t SetRtpParams() { return 0; }

    const RTCPReportBlockInformation& LastBlockInfo() const { return m_blockInfo; }
    // The millisecond clock must use the same base as the NTP times from which the sender derives
    // its SR send times, because CalcRTT subtracts one from the other. Neither pointer is checked
    // for null before use.
    void SetClocks(NowMsFunc nowMs1900, NtpFunc ntp)
    {
        m_nowMs = nowMs1900;
        m_ntp = ntp;
    }

private:
    void HandleReport(RTCPParserV2& parser, RtcpPacketInfo& info, int32_t& type);
    void CalcRTT(const RtcpPacketReportBlockItem& block);

    RtcpSender* m_sender = nullptr;
    uint32_t m_localSsrc = 0;
    uint32_t m_remoteSsrc = 0;
    ChannelMode m_channelMode = 0;
    // Guards m_srInfo and the two arrival fields, which belong together as one record.
    CriticalSection m_srLock;
    // Holds, in order, NTP seconds, NTP fraction, RTP timestamp, packet count and octet count of
    // the last accepted SR.
    uint32_t m_srInfo[5] = {};
    uint32_t m_srArrivalSec = 0;
    uint32_t m_srArrivalFrac = 0;
    // Keeps RTT statistics over the life of the receiver next to the last matched block. A minRtt
    // of 0 means nothing has been measured.
    RTCPReportBlockInformation m_blockInfo;
    uint8_t m_ext8a = 0;
    uint16_t m_ext16a = 0;
    uint16_t m_ext16b = 0;
    uint8_t m_ext8b = 0;
    char m_remoteCName[256] = {};
    // Its type caps the length at 255, which leaves room for the terminator in GetRemoteRTCPCName.
    uint8_t m_remoteCNameLen = 0;
    // Set by InputPacket when a NACK was recorded; only SetSendNackPkt resets it.
    bool m_hasNack = false;
    uint32_t m_firType = 0;
    uint8_t m_firSeq = 0;
    IdrRequestCallback* m_idrCallback = nullptr;
    NowMsFunc m_nowMs;
    NtpFunc m_ntp;
};

}  // namespace tarn

#endif
