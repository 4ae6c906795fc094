// The packet-mode connection: one packet stream per SSRC, one SRTP session
// per SSRC and direction, the receive path (SRTP, decoding, statistics,
// delivery), the heartbeats and their round-trip times. Everything leaves
// through the component's raw send.
#ifndef RTC_PACKET_CONNECTION_H
#define RTC_PACKET_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "IConnectionCommonInner.h"
#include "IPacketConnection.h"
#include "IStreamCarrier.h"
#include "common/RefusalCounter.h"
#include "common/RtcConnectionBase.h"
#include "common/rtp/RtpParser.h"

class RtcPacketStream;
class RtcCheckCallbackTimer;

// Why a received datagram was dropped before it reached a stream.
enum RtcPacketDropReason : int32_t {
    RTC_DROP_UNKNOWN_SSRC = 0,
    RTC_DROP_DELETED_SSRC,
    RTC_DROP_BAD_LENGTH,
    RTC_DROP_NO_SESSION,
    RTC_DROP_UNPROTECT,
    RTC_DROP_REPLAY,
    RTC_DROP_REASONS,
};

class RtcPacketConnection : public IPacketConnection,
                            public IConnectionCommonInner,
                            public RtcConnectionBase,
                            public std::enable_shared_from_this<RtcPacketConnection> {
public:
    static constexpr size_t kRttSamples = 10;

    RtcPacketConnection(IStreamCarrierInner& inner, const ExtLogInfo& info);
    ~RtcPacketConnection() override;

    // IPacketConnection
    std::shared_ptr<IPacketVideoStream> CreateVideoStream(const streamCarrier::TransportStreamUpParam& up,
                                                          const streamCarrier::TransportStreamDownParam& down,
                                                          bool isSend) override;
    std::shared_ptr<IPacketAudioStream> CreateAudioStream(const streamCarrier::TransportStreamUpParam& up,
                                                          const streamCarrier::TransportStreamDownParam& down,
                                                          bool isSend) override;
    std::shared_ptr<IPacketCmdStream> CreateCmdStream(const streamCarrier::TransportStreamUpParam& up,
                                                      const streamCarrier::TransportStreamDownParam& down, bool isSend) override;
    void DeleteStream(uint32_t ssrc) override;
    int32_t GetSocketUnsendDataLen() override;
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                 const std::vector<ETPMeanDelay>& remote) override;

    // RtcConnectionBase
    std::shared_ptr<MediaSrtp> GetMediaSrtp(MEDIA_PACK_TYPE type, bool isSend, unsigned ssrc) override;
    void SetReqNum(unsigned ssrc, unsigned short sequence, bool flag) override;
    unsigned short GetReqNum(unsigned ssrc) override;

    // IConnectionCommonInner
    void SetEnableSrtp(bool enable) override;
    void SetLocalCryptoEnypty(const TransportCrypto& crypto) override;
    void SetRemoteCryptoEnypty(const TransportCrypto& crypto) override;
    void OnRecvHeartBeatPacket(const unsigned& ssrc, const unsigned char* data, const unsigned& length) override;
    int SendEmptyPacket(const TransportStreamType& type, bool needVersion) override;
    // The answer of a service to a peer heartbeat: echoes its send time.
    int AnswerHeartbeat(const TransportStreamType& type, bool needVersion, uint32_t echoTime);
    void SetSocketUnsendDataLen(int& length) override;
    void UnInit() override;

    void SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer);
    // 0, or -1 when SRTP is on and the connection sessions could not be made.
    int32_t InitAndStart(const StreamCarrierInitCommonParam& param);

    std::shared_ptr<RtcPacketStream> CreateStream(uint32_t ssrc, bool isSend, const TransportStreamType& type,
                                                  uint64_t streamUid);
    void DeleteMeasurementStream(uint32_t ssrc);

    // The receive path for one datagram of the SSRC in bytes 8-11; the
    // stream's delivery result, or -1 when it was dropped.
    int32_t OnReceiveDataOut(uint32_t& ssrc, uint8_t* data, uint32_t& len, uint64_t recvTimeMs);
    // The same; authenticated tells whether the packet passed SRTP (or, with
    // SRTP off, belonged to a live stream): only that proves the peer alive.
    int32_t ReceiveFromPeer(uint32_t& ssrc, uint8_t* data, uint32_t& len, uint64_t recvTimeMs, bool& authenticated);
    int32_t SendRtpData(uint32_t ssrc, const TransportSockType& sock, uint8_t* data, uint32_t len);

    int32_t GetRtt(uint32_t ssrc);
    std::string GetCycleRtts(bool isVideo, bool isUp);
    void SetCycleRtts(uint32_t rtt, bool isVideo, bool isUp);
    static streamcarrier::RTPHeader ConverHeader(const RTPHeader& header);

    // Datagrams dropped before delivery, by reason, and packets delivered
    // whole because their RTP decoding failed.
    uint64_t DroppedPackets(RtcPacketDropReason reason) const;
    uint64_t UndecodedPackets() const { return m_undecoded.load(std::memory_order_relaxed); }

protected:
    void OnAcceptedHeartbeat(uint32_t ssrc, const uint8_t* data, uint32_t length) override;

private:
    void CalcJitterValue(const std::shared_ptr<RtcPacketStream>& stream, const uint32_t& ssrc, uint8_t* data,
                         const uint32_t& len, uint64_t recvTimeMs, RTPHeader& header, uint8_t*& payload,
                         uint32_t& payloadLen);
    bool InRange(uint32_t ssrc, uint32_t begin, uint32_t end) const { return ssrc >= begin && ssrc <= end; }
    void CountDrop(RtcPacketDropReason reason, uint32_t ssrc, uint32_t len);
    std::list<int32_t>& RttList(bool isVideo, bool isUp);

    std::mutex m_streamMutex;  // guards m_streamMap
    std::unordered_map<uint32_t, std::shared_ptr<RtcPacketStream>> m_streamMap;
    // Guards the alive flags, the session maps, the sequence numbers and the
    // measurement registrations; the receive path takes the shared side.
    mutable std::shared_mutex m_mapMutex;
    std::unordered_map<uint32_t, uint32_t> m_streamAlive;
    std::map<uint32_t, std::shared_ptr<MediaSrtp>> m_recvSrtpMap;
    std::map<uint32_t, std::shared_ptr<MediaSrtp>> m_sendSrtpMap;
    std::map<uint32_t, uint16_t> m_reqNumMap;
    std::map<uint32_t, bool> m_localMeasured;
    std::map<uint32_t, bool> m_remoteMeasured;

    std::atomic<uint32_t> m_recvPktNum{0};
    TransportSsrcRanges ssrcRanges;
    std::atomic<int32_t> m_videoRtt{0};
    std::atomic<int32_t> m_audioRtt{0};
    std::mutex m_rttMutex;
    std::list<int32_t> m_videoUpRtts;
    std::list<int32_t> m_videoDownRtts;
    std::list<int32_t> m_audioUpRtts;
    std::list<int32_t> m_audioDownRtts;
    std::atomic<int32_t> m_socketUnsendDataLen{0};
    std::shared_ptr<RtcCheckCallbackTimer> m_checkCallbackTimer;

    RefusalCounter<RTC_DROP_REASONS> m_dropped;
    std::atomic<uint64_t> m_undecoded{0};
};

#endif
