// What one received RTCP compound yields for the media connection, plus the
// per-stream state that lasts across compounds.
#ifndef TARN_RTCP_RTCP_PACKET_INFO_H
#define TARN_RTCP_RTCP_PACKET_INFO_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>

#include "base/tarn_lock.h"
#include "rtcp/rtcp_defines.h"

namespace tarn {

// One bit per kind, so several can be recorded for the same compound: an SR with a NACK reads as
// 0x22.
enum RtcpPacketFlag : uint32_t {
    kRtcpFlagSr = 0x00000002,
    kRtcpFlagRr = 0x00000004,
    kRtcpFlagNack = 0x00000020,
    kRtcpFlagFir = 0x00000040,
    kRtcpFlagApp = 0x00000800,
    kRtcpFlagRpsi = 0x00008000,
    kRtcpFlagRpsiAck = 0x00040000,
    kRtcpFlagXrLossRle = 0x00100000,
    kRtcpFlagOrsr = 0x00400000,
    kRtcpFlagOrsn = 0x00800000,
    kRtcpFlagMaxSn = 0x01000000,
    kRtcpFlagAudioNetInfo = 0x02000000,
};

constexpr uint32_t kNoStream = 0xFFFFFFFFu;

// A report block with the round-trip values the receiver derived.
struct RTCPReportBlockInformation {
    RtcpPacketReportBlockItem block;
    uint8_t rttComputed = 0;
    uint16_t lastRtt = 0;
    uint16_t minRtt = 0;
    uint16_t maxRtt = 0;
    uint16_t rtt = 0;
    uint32_t numRtt = 0;
};

// An ORSR or ORSN item as received.
struct RtcpOrsrItem {
    uint32_t ssrc = 0;
    // Holds 14 bits, 0 to 16383: the parser shifts the low two mode bits out of the wire field.
    uint16_t key = 0;
    // 1 when first and second were sent as 32-bit values; on 0 the parser widened them from 16
    // bits, or left them at 0 if valid is 0 too.
    uint8_t bigSeq = 0;
    uint8_t valid = 0;
    uint8_t hasSecond = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    uint8_t handled = 0;  // an ORSN the connection has applied
};

class RtcpPacketInfo {
public:
    struct LocalStream {
        uint32_t ssrc = 0;
        uint8_t hasReport = 0;
        RtcpPacketReportBlockItem report;
        uint16_t lastRtt = 0;
        uint16_t rtt = 0;
        // FIR acceptance state
        uint8_t firPending = 0;
        uint8_t firSeq = 0;
        // firSeq starts at 0, which is also a sequence number a FIR can carry, so firSeq alone
        // cannot show whether one has arrived.
        bool hasFir = false;
        uint64_t firTime = 0;
        // TMMBR
        uint8_t tmmbrMark = 0;
        uint32_t tmmbrBitrate = 0;
        std::list<uint16_t> nackList;
        uint8_t rpsiMark = 0;
        uint32_t rpsiValue = 0;
        uint8_t xrMark = 0;
        RtcpPacketXRLossRLEItem xr;
    };
    struct RemoteStream {
        uint32_t ssrc = 0;
        uint8_t tmmbnMark = 0;
        uint32_t tmmbnBitrate = 0;
        uint8_t rpsiAckMark = 0;
        uint32_t rpsiAckValue = 0;
    };
    typedef uint64_t (*NowMsFunc)();

    RtcpPacketInfo();

    // Zeroes the flag word only. The stream maps, the NACK ids and the APP data keep their
    // contents, so the flags tell what has been set since the last Clear() and a stored value
    // alone does not.
    void Clear() { m_flags.store(0); }
    uint32_t Flags() const { return m_flags.load(); }
    void SetFlag(uint32_t f) { m_flags.fetch_or(f); }

    void SetLocalStreamSSRC(uint32_t streamId, uint32_t ssrc);
    void RemoveLocalStreamSSRC(uint32_t streamId);
    void SetRemoteStreamSSRC(uint32_t streamId, uint32_t ssrc);
    void RemoveRemoteStreamSSRC(uint32_t streamId);
    uint32_t FindReportBlockKeyBySsrc(uint32_t ssrc);
    uint32_t FindRemoteStreamBySsrc(uint32_t ssrc);

    bool AddReportInfo(const RTCPReportBlockInformation& info);
    // The parameter widths follow ext8a, ext16a, ext16b and ext8b of RTCPPacket, which the parser
    // cuts from one 32-bit word as 8, 4, 12 and 8 bits.
    void AddExtendedReportInfo(uint8_t a, uint16_t b, uint16_t c, uint8_t d);
    void AddApplicationData(const uint8_t* data, uint16_t length);
    void AddNACKPacket(uint16_t id);
    void ResetNACKPacketIdArray();
    bool CheckSetFIRItem(const RtcpPacketPSFBFIRItem& item);
    bool CheckSetTmmbrItem(const RtcpPacketRTPFBTMMBRItem& item);
    bool CheckSetTmmbnItem(const RtcpPacketRTPFBTMMBNItem& item);

    // Filled by the receiver.
    bool AppendNack(uint32_t mediaSsrc, uint16_t seq);
    bool SetRpsi(uint32_t mediaSsrc, uint32_t value);
    bool SetRpsiAck(uint32_t ssrc, uint32_t value);
    bool SetXr(uint32_t sourceSsrc, const RtcpPacketXRLossRLEItem& item);
    void SetApp(uint8_t subtype, const char name[4], uint32_t ssrc);
    void SetOrsr(const RtcpOrsrItem& item);
    void SetOrsn(const RtcpOrsrItem& item);
    void SetMaxSn(const MaxsnInfo& item);
    void SetAudioNetInfo(uint32_t ssrc, const AudioNetInfo& info);
    void SetPeerSsrc(uint32_t ssrc) { m_peerSsrc.store(ssrc); }

    // Read by the connection (under the record's lock where it iterates).
    RWLock& Lock() { return m_lock; }
    uint32_t PeerSsrc() const { return m_peerSsrc.load(); }
    // This and the container getters below return the live object and take no lock themselves, so
    // Lock() must be held for as long as the reference is in use, not just during the call.
    std::map<uint32_t, LocalStream>& LocalStreams() { return m_local; }
    std::map<uint32_t, RemoteStream>& RemoteStreams() { return m_remote; }
    std::unordered_map<uint32_t, RtcpOrsrItem>& OrsrItems() { return m_orsr; }
    std::unordered_map<uint32_t, RtcpOrsrItem>& OrsnItems() { return m_orsn; }
    std::unordered_map<uint32_t, MaxsnInfo>& MaxSnItems() { return m_maxSn; }
    std::unordered_map<uint32_t, AudioNetInfo>& AudioNetInfos() { return m_audioNetInfo; }
    uint8_t AppSubtype() const { return m_appSubtype; }
    // Four bytes with no room for a terminator after a full name, so it must be read by length,
    // not as a C string.
    const char* AppName() const { return m_appName; }
    uint32_t AppSsrc() const { return m_appSsrc; }
    const uint8_t* AppData() const { return m_appData; }
    uint16_t AppDataLength() const { return m_appLen; }
    uint16_t NackIdCount() const { return m_nackIdCount; }
    const uint16_t* NackIds() const { return m_nackIds; }
    bool HasExtendedReport() const { return m_extMark != 0; }

    void SetNowFunction(NowMsFunc now) { m_now = now; }

private:
    uint32_t FindLocalLocked(uint32_t ssrc) const;
    uint32_t FindRemoteLocked(uint32_t ssrc) const;

    // Atomic, as is m_peerSsrc, so both can be read and set without m_lock.
    std::atomic<uint32_t> m_flags{0};
    std::atomic<uint32_t> m_peerSsrc{0};
    RWLock m_lock;
    std::map<uint32_t, LocalStream> m_local;
    std::map<uint32_t, RemoteStream> m_remote;
    std::unordered_map<uint32_t, RtcpOrsrItem> m_orsr;
    std::unordered_map<uint32_t, RtcpOrsrItem> m_orsn;
    std::unordered_map<uint32_t, MaxsnInfo> m_maxSn;
    std::unordered_map<uint32_t, AudioNetInfo> m_audioNetInfo;
    uint8_t m_appSubtype = 0;
    char m_appName[4] = {};
    uint32_t m_appSsrc = 0;
    // Takes the largest APP item the parser hands out, since NextItem() cuts the data at 1500
    // bytes; the two limits have to change together.
    uint8_t m_appData[1500] = {};
    uint16_t m_appLen = 0;
    uint8_t m_extMark = 0;
    uint8_t m_extValues8a = 0;
    uint16_t m_extValues16a = 0;
    uint16_t m_extValues16b = 0;
    uint8_t m_extValues8b = 0;
    // One NACK item can name up to 17 ids, pid plus 16 mask bits, so 15 full items give 255 ids
    // and nearly fill this array.
    uint16_t m_nackIds[256] = {};
    uint16_t m_nackIdCount = 0;
    // Has no default here, unlike the scalar members above, so the constructor has to set it
    // before anything calls through it.
    NowMsFunc m_now;
};

}  // namespace tarn

#endif
