// The sending object: packs frames into RTP, lets the engine add redundancy
// and hands packets and sender RTCP out through the user's callback.
#ifndef ZNAA_ZIDIRI_UP_IMPL_H
#define ZNAA_ZIDIRI_UP_IMPL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "RtpDump.h"
#include "ZnaaZidIRI.h"
#include "packet/ZNA_Packet.h"
#include "rtp/ZNA_RTP.h"
#include "zidiri/ZNA_NetStat.h"

// Declares the sending object and the state its threads share. One path packs frames into the pool
// and another drains it, both under m_sendLock, while configuration calls take m_apiLock. The pool
// size bounds how many packets can wait between two SendFrame calls; when none is free, packing
// fails. The object owns session, engine and pool from Init to UnInit, and borrows both callback
// objects.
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
    int SetNumbersProtected(bool on) override;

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
    bool SameAsLastFrame(const EncodedFrame& frame) const;
    void KeepLastFrame(const EncodedFrame& frame);

    // The last frame packed and the last RTP packet handed out, for
    // protected numbers; under m_sendLock.
    struct LastFrame {
        bool have = false;
        uint8_t marker = 0;
        uint8_t payloadType = 0;
        uint32_t timestampOffset = 0;
        uint64_t syncTime = 0;
        uint8_t extByteA = 0;
        uint8_t extByteB = 0;
        uint64_t captureTime = 0;
        bool hasMetadata = false;
        // The caller's full length, which can exceed metadata.size() when the bytes were cut.
        uint32_t metadataLength = 0;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> metadata;  // the bytes packed of it
    };
    std::atomic<bool> m_numbersProtected{false};
    LastFrame m_lastFrame;
    bool m_haveLastSent = false;
    uint16_t m_lastSentSeq = 0;
    // The packet bytes after the engine's packing; they count as valid while m_haveLastSent is
    // true.
    std::vector<uint8_t> m_lastSent;
    uint32_t m_renumbered = 0;

    // 0 before Init, 1 initialised, 2 started. Atomic because InputFrame tests it before taking a
    // lock.
    std::atomic<int> m_state{0};
    std::mutex m_apiLock;
    std::mutex m_sendLock;
    // Taken last, and held while the user's callback runs.
    std::mutex m_callbackLock;
    std::atomic<SendDataCallback*> m_sendCb{nullptr};
    // Not owned; must outlive the engine's use of it.
    ZidIRICodecEventCallback* m_codecCb = nullptr;
    ZNA_RTP_SESSION_STRU* m_session = nullptr;
    void* m_engine = nullptr;
    // The session holds a pointer to this, so the object must not move.
    ZNA_NETSTAT_STRU m_sendStats;
    ZNA_PACKETPOOL_STRU* m_pool = nullptr;
    // Set by the first round-trip time above 1 and cleared by Init, not by Start.
    bool m_rttSeen = false;
    uint32_t m_inputLoss = 0;
    RtpDump m_dump;
};

#endif
