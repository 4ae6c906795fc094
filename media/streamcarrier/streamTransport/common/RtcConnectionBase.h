// What both connection kinds share: the SRTP keys and sessions built from
// them, the heartbeat packet with its optional version block, and the
// protected send of one RTP or RTCP packet through the component.
#ifndef RTC_CONNECTION_BASE_H
#define RTC_CONNECTION_BASE_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <list>
#include <string>
#include <vector>

#include "IStreamCarrier.h"
#include "StreamCarrierDefine.h"
#include "common/TransportLog.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

constexpr uint32_t RTC_CLIENT_ID_LEN = 30;
constexpr uint32_t RTC_HEARTBEAT_SCRATCH_LEN = 1500;
constexpr uint32_t RTC_HEARTBEAT_LEN = 43;
constexpr uint32_t RTC_HEARTBEAT_VERSION_LEN = 59;
constexpr uint8_t RTC_HEARTBEAT_PAYLOAD_TYPE = 96;
constexpr uint8_t RTC_TRANSPORT_VERSION_ID = 1;
constexpr uint32_t RTP_PROTECT_MAX_PACKET = 1500;  // largest datagram a receiver takes
constexpr uint32_t RTC_SRTP_TAG_LEN = 10;          // the 80-bit tag protection appends

// The client-id marker every heartbeat carries. Peers expect exactly these
// bytes; they identify the packet kind, not the sender (the SRTP keys do).
extern const char g_clientID[RTC_CLIENT_ID_LEN + 1];
// Process-wide copy of the marker, refilled by every heartbeat build.
extern "C" STREAMCARRIER_EXPORT unsigned char ParlivoClientID[RTC_CLIENT_ID_LEN];

// Version text of the stream carrier carried by heartbeats.
extern const char g_transportVersion[];

// What became of a received heartbeat.
enum RtcHeartbeatVerdict : int32_t {
    RTC_HEARTBEAT_ACCEPTED = 0,
    RTC_HEARTBEAT_BAD_FORM,   // not this session's heartbeat (SRTP off) or no room to check it
    RTC_HEARTBEAT_UNPROTECT,  // failed authentication, or no session to check it with
    RTC_HEARTBEAT_REPLAY,     // authentic but already seen (or older than the replay window)
};

// An answer to a peer heartbeat carries the RTP marker bit and echoes the
// heartbeat's send time in its timestamp field; the short form also in bytes
// 16-19, where readers of answers take it from.
constexpr uint8_t RTC_HEARTBEAT_ANSWER_BIT = 0x80;
constexpr uint32_t RTC_HEARTBEAT_ECHO_OFFSET = 16;

class RtcConnectionBase : public TransportExtLog {
public:
    RtcConnectionBase(IStreamCarrierInner& inner, const ExtLogInfo& info);
    virtual ~RtcConnectionBase();
    RtcConnectionBase(const RtcConnectionBase&) = delete;
    RtcConnectionBase& operator=(const RtcConnectionBase&) = delete;

    virtual std::shared_ptr<MediaSrtp> GetMediaSrtp(MEDIA_PACK_TYPE type, bool isSend, unsigned ssrc);
    virtual void SetReqNum(unsigned ssrc, unsigned short sequence, bool flag);
    virtual unsigned short GetReqNum(unsigned ssrc);

    // Replaces both connection sessions; false when either could not be made.
    // A direction whose key (and modes) are those the live session was made
    // with keeps that session: its roll-over counters and replay window go
    // on, so no index under a key is spent twice and the peer's numbers are
    // still taken in order.
    bool CreateConnectionSrtp();
    std::shared_ptr<MediaSrtp> CreateEmptyPacketSrtp();
    std::shared_ptr<MediaSrtp> CreatePacketSrtp();
    std::shared_ptr<MediaSrtp> CreateRtpSrtp(bool isSend);

    // Returns the RTP encrypt mode now in force.
    uint32_t SetLocalCrypto(const TransportCrypto& crypto);
    void SetRemoteCrypto(const TransportCrypto& crypto);

    TransportStreamType GetMediaType(unsigned ssrc);

    // Writes bytes 0-11 (and the version block) into the scratch; its length.
    unsigned BuildHeartRtpHeader(unsigned ssrc, unsigned short& sequence, bool withVersion);
    // Needs 16 bytes of room at position; the block's length, 16, or 0.
    unsigned AddTransportVersion(unsigned char* packet, unsigned position);
    static bool ParseTramsportVersion(const unsigned char* packet, unsigned length, std::string& version);
    int GetHeartBeartRTPPacket(unsigned ssrc, unsigned short& sequence, char* out, int outCapacity, int& outLength,
                               bool withVersion);

    // One SRTP index space per SSRC for every sender of the connection
    // (heartbeats and streams alike): the sequence number for the next packet
    // under ssrc, which is then spent. The space starts again at 0 only with
    // a new local key.
    uint16_t TakeSendSequence(uint32_t ssrc);
    // The number TakeSendSequence would give now.
    uint16_t PeekSendSequence(uint32_t ssrc);
    // Whether a sender has taken numbers under ssrc since the local key was set.
    bool SendSequenceUsed(uint32_t ssrc) const;

    // The adaptive engine numbers its packets itself: each protected one is
    // noted, so that a stream made again under the same key and SSRC goes
    // on after the highest number its session spent instead of spending one
    // twice. Per SSRC and the modes of the packet session.
    void NoteAdaptiveSequence(uint32_t ssrc, uint16_t seq);
    // The number after the highest adaptive one under ssrc, the local key
    // and the live modes; false when none was spent.
    bool NextAdaptiveSequence(uint32_t ssrc, uint16_t& next) const;
    // Whether adaptive packets took numbers under ssrc and the local key.
    bool AdaptiveSequenceUsed(uint32_t ssrc) const;
    // Whether crypto holds the local key in force.
    bool LocalKeyIs(const TransportCrypto& crypto) const;
    // Whether crypto holds the remote key in force.
    bool RemoteKeyIs(const TransportCrypto& crypto) const;
    // Whether this connection left local (remote) key crypto and dropped
    // the lines it kept for it past the bound.
    bool LocalKeyForgotten(const TransportCrypto& crypto) const;
    bool RemoteKeyForgotten(const TransportCrypto& crypto) const;
    // Whether adaptive audio numbered under ssrc with key when this
    // connection left that key (a key given back takes the line on).
    bool AdaptiveSequenceUsedUnderLeftKey(const TransportCrypto& key, uint32_t ssrc) const;
    // The local key goes from the live one to next: stoppedAt, the next
    // QUIC packet number under the live key, is kept with it, and the one
    // kept with next when it was left returned (0: none).
    uint64_t SwapQuicPacketLine(const TransportCrypto& next, uint64_t stoppedAt);

    // Builds one heartbeat under ssrc with the SSRC's next number, protects
    // it when SRTP is on and sends it: 0 sent, -1 not. With echoTime it is an
    // answer carrying that send time. A number is spent even when the send
    // fails: its protected form may have left.
    int SendHeartbeat(uint32_t ssrc, bool needVersion, const uint32_t* echoTime, const char* logPrefix);

    // Checks a received heartbeat: unprotected in place (length shrinks)
    // when SRTP is on and plain is false; with SRTP off it must have the
    // heartbeat's form.
    RtcHeartbeatVerdict CheckHeartbeat(uint8_t* data, uint32_t& length, bool plain);
    // CheckHeartbeat, and an accepted one goes on to OnAcceptedHeartbeat.
    RtcHeartbeatVerdict AcceptHeartbeat(uint32_t ssrc, uint8_t* data, uint32_t& length, bool plain);
    // The form every heartbeat and answer has (43 or 59 bytes, the marker).
    static bool HasHeartbeatForm(const uint8_t* data, uint32_t length);

    // The component's send result (1 when sent), or 0 when nothing was sent.
    int SendData(unsigned ssrc, const TransportSockType& type, unsigned char* data, unsigned length, bool flag);

    std::shared_ptr<MediaSrtp> EmptyPacketSrtp();
    std::shared_ptr<MediaSrtp> PacketSrtp();
    // Longest packet whose protected form still fits one 1500-byte datagram
    // (a peer drops longer ones).
    uint32_t MaxPlainPacket() const { return SrtpEnabled() ? RTP_PROTECT_MAX_PACKET - RTC_SRTP_TAG_LEN : RTP_PROTECT_MAX_PACKET; }
    bool SrtpEnabled() const { return m_enableSrtp.load(std::memory_order_relaxed); }
    uint32_t RtpEncryptMode() const { return m_rtpEncryptMode; }
    uint32_t RtcpEncryptMode() const { return m_rtcpEncryptMode; }
    void SetEnableQuicCrypto(bool enable) { m_enableQuicCrypto = enable; }
    bool QuicCryptoEnabled() const { return m_enableQuicCrypto; }
    TransportScene Scene() const { return m_scene; }
    void StoreScene(TransportScene scene) { m_scene = scene; }

protected:
    // An authenticated heartbeat of the peer, unprotected.
    virtual void OnAcceptedHeartbeat(uint32_t ssrc, const uint8_t* data, uint32_t length)
    {
        (void)ssrc;
        (void)data;
        (void)length;
    }
    void SetSrtpSwitch(bool enable) { m_enableSrtp.store(enable, std::memory_order_relaxed); }
    IStreamCarrierInner& Inner() { return m_inner; }

private:
    // Whether the key halves a session needs may build one; logs lengths only.
    bool KeysUsable(bool local, bool remote, const char* what);
    std::shared_ptr<MediaSrtp> MakeSrtp(uint32_t rtpMode, uint32_t rtcpMode, bool recv, bool send);
    // fresh with the live halves of old that may go on.
    // The packet session for new modes under a key that stays.
    std::shared_ptr<MediaSrtp> SwitchPacketModes(const std::shared_ptr<MediaSrtp>& old, bool localSame,
                                                 bool remoteSame);
    static std::shared_ptr<MediaSrtp> CarryOver(const std::shared_ptr<MediaSrtp>& old,
                                                std::shared_ptr<MediaSrtp> fresh, bool keepSend, bool keepRecv);
    unsigned BuildHeartRtpHeaderLocked(unsigned ssrc, unsigned short sequence, bool withVersion);

    std::mutex m_srtpMutex;  // guards the two connection sessions and those put aside
    // Packet sessions of other modes under the live keys, by modes, per direction.
    std::map<uint64_t, std::shared_ptr<MediaSrtp>> m_sendAside;
    std::map<uint64_t, std::shared_ptr<MediaSrtp>> m_recvAside;
    std::shared_ptr<MediaSrtp> m_emptyPacketSrtp;
    std::shared_ptr<MediaSrtp> m_packetSrtp;
    IStreamCarrierInner& m_inner;
    TransportScene m_scene = 0;
    std::atomic<bool> m_enableSrtp{true};
    bool m_enableQuicCrypto = true;
    mutable std::mutex m_keyMutex;
    uint8_t m_localKey[RTC_SRTP_KEY_LEN] = {};
    uint8_t m_remoteKey[RTC_SRTP_KEY_LEN] = {};
    uint32_t m_localKeyLen = 0;
    uint32_t m_remoteKeyLen = 0;
    uint32_t m_rtpEncryptMode = 1;
    uint32_t m_rtcpEncryptMode = 1;
    // What the live connection sessions were made from (under m_keyMutex).
    bool m_sessionsMade = false;
    uint8_t m_sessionLocalKey[RTC_SRTP_KEY_LEN] = {};
    uint8_t m_sessionRemoteKey[RTC_SRTP_KEY_LEN] = {};
    uint32_t m_sessionRtpMode = 1;
    uint32_t m_sessionRtcpMode = 1;
    // Heartbeats are built from the timer, host and receive threads: the
    // scratch is used by one build at a time.
    std::mutex m_heartMutex;
    unsigned char m_heartScratch[RTC_HEARTBEAT_SCRATCH_LEN] = {};
    std::atomic<uint32_t> m_sendCounter{0};
    std::mutex m_heartSendMutex;  // heartbeats leave in the order of their numbers
    mutable std::mutex m_sequenceMutex;
    std::map<uint32_t, uint16_t> m_nextSequence;  // per SSRC under the local key
    // The highest adaptive index (roll-over count and number), by (session
    // modes, SSRC), under the local key.
    static constexpr uint32_t kSeqMedian = 1u << 15;
    std::map<std::pair<uint64_t, uint32_t>, uint64_t> m_adaptiveNext;

    // Where the lines under a local key this connection left stopped: a key
    // given back goes on from there, so no index under it comes twice.
    struct LeftKeyLines {
        std::vector<uint8_t> key;
        std::map<uint32_t, uint16_t> nextSequence;
        std::map<std::pair<uint64_t, uint32_t>, uint64_t> adaptiveNext;
        std::shared_ptr<MediaSrtp> emptySend;
        std::shared_ptr<MediaSrtp> packetSend;
        uint64_t packetModes = 0;
        std::map<uint64_t, std::shared_ptr<MediaSrtp>> sendAside;
        uint64_t quicNext = 0;  // the next QUIC packet number under it
        ~LeftKeyLines() { std::fill(key.begin(), key.end(), 0); }
    };
    static constexpr size_t kLeftKeysKept = 8;
    // The entry of key in list (made, the oldest dropped past the bound,
    // when make; spare, the key about to be given back, is never dropped).
    LeftKeyLines* LeftLines(std::list<LeftKeyLines>& list, const uint8_t* key, uint32_t length, bool make,
                            const uint8_t* spare = nullptr, uint32_t spareLength = 0);
    // The receive sessions under a remote key left, for that key given back.
    struct LeftRemoteKey {
        std::vector<uint8_t> key;
        std::shared_ptr<MediaSrtp> emptyRecv;
        std::shared_ptr<MediaSrtp> packetRecv;
        uint64_t packetModes = 0;
        std::map<uint64_t, std::shared_ptr<MediaSrtp>> recvAside;
        ~LeftRemoteKey() { std::fill(key.begin(), key.end(), 0); }
    };
    LeftRemoteKey* LeftRemote(std::list<LeftRemoteKey>& list, const uint8_t* key, uint32_t length, bool make,
                              const uint8_t* spare = nullptr, uint32_t spareLength = 0);
    // A key whose entry was dropped past the bound: its lines are gone, so
    // it may not be given back (from 0 again it would spend indexes twice).
    struct ForgottenKey {
        std::vector<uint8_t> key;
        ~ForgottenKey() { std::fill(key.begin(), key.end(), 0); }
    };
    mutable std::mutex m_leftMutex;  // taken last, nothing under it
    std::list<LeftKeyLines> m_leftKeys;
    std::list<LeftRemoteKey> m_leftRemoteKeys;
    std::list<ForgottenKey> m_forgottenLocal;
    std::list<ForgottenKey> m_forgottenRemote;

    friend class RtcConnectionBaseAccess;
};

#endif
