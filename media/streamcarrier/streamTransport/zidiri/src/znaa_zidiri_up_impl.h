// The sending object: packs frames into RTP, lets the engine add redundancy
// and hands packets and sender RTCP out through the user's callback.
#ifndef ZNAA_ZIDIRI_UP_IMPL_H
#define ZNAA_ZIDIRI_UP_IMPL_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "RtpDump.h"
#include "ZnaaZidIRI.h"
#include "packet/ZNA_Packet.h"
#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_NetStat.h"

#define ZNAA_SEND_POOL_PACKETS 15

class ZnaaZidIRIUpImpl : public ZnaaZidIRIUp {
public:
    ZnaaZidIRIUpImpl();
    ~ZnaaZidIRIUpImpl() override;
    int Init(unsigned ssrc, ZidIRICodecEventCallback* codec) override;
    int UnInit() override;
    int Start() override;
    int Stop() override;
    int SetLogParams(char* path, int level, bool enable) override;
    int InputFrame(const EncodedFrame& frame) override;
    int InputFrame(const PacketData& packet) override;
    int RegisterSendDataCallback(SendDataCallback* cb) override;
    int SetZidIRIParams(const ZidIRIParam& params) override;
    int GetZidIRIParams(ZidIRIParam& params) override;
    int SetRedundancyPT(unsigned char pt) override;
    int GetRedPt(unsigned char* pt) override;
    int SetRedundancyPTMode(_ZNA_ZIDIRI_RED_MODE mode) override;
    int GetRemoteRtcpReports(RtcpReceiverReport* out) override;
    int EnableRtpExtension(bool on) override;
    int EnableRTCP(bool on) override;
    int GetNetStatistics(_ZNA_ZIDIRI_STATISTICS_STRU* out) override;
    int SendFrame() override;
    int SendRtpScheduleTest() override;
    int SetFirstSequence(uint16_t seq) override;

    int State() const { return m_state; }
    bool RttSeen() const { return m_rttSeen; }
    void* Engine() const { return m_engine; }

private:
    int PackFrame(const EncodedFrame& frame);
    void SendRtpSchedule(bool lockCallback);
    void SendRtcpSchedule();
    void Release();
    void CountInputLoss();
    void HandOut(const _ZNA_RTPPACKET_STRU* packet, uint32_t isRtcp, bool lockCallback);

    std::atomic<int> m_state{0};
    std::mutex m_apiLock;
    std::mutex m_sendLock;
    std::mutex m_callbackLock;
    std::atomic<SendDataCallback*> m_sendCb{nullptr};
    ZidIRICodecEventCallback* m_codecCb = nullptr;
    ZNA_RTP_SESSION_STRU* m_session = nullptr;
    void* m_engine = nullptr;
    ZNA_NETSTAT_STRU m_sendStats;
    ZNA_PACKETPOOL_STRU* m_pool = nullptr;
    bool m_rttSeen = false;
    uint32_t m_inputLoss = 0;
    RtpDump m_dump;
};

#endif
