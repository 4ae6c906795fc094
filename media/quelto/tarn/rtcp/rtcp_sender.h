// RTCP builder of one media connection: requests mark state, BuildRtcp
// writes everything pending into one compound, SendNack sends at once.
#ifndef TARN_RTCP_RTCP_SENDER_H
#define TARN_RTCP_RTCP_SENDER_H

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/tarn_lock.h"
#include "rtcp/rtcp_defines.h"

namespace tarn {

// Callers ask for feedback on one stream or the whole connection, and the object holds the request
// until a packet is built. Per-stream values sit in maps keyed by stream id, with separate records
// for remote and local streams, while one atomic flag per Kind tells which sort of feedback is
// due. The private stages and writers append to one buffer through a position passed by reference.
// NACK has no Kind: its sequence list arrives as an argument and goes through SendNackInternal.
class RtcpSender {
public:
    // Both clocks are plain function pointers and cannot carry captured state, so a test clock has
    // to keep its time in a static or global variable.
    typedef uint64_t (*NowMsFunc)();
    typedef void (*NtpFunc)(uint32_t& sec, uint32_t& frac);
    static constexpr uint32_t kSrHistory = 60;

    // Each value indexes m_marks, so the numbering must stay gap-free from 0.
    enum Kind : uint32_t {
        kSr,
        kRr,
        kFir,
        kRpsi,
        kRpsiAck,
        kApp,
        kAudioNetInfo,
        kXr,
        kOrsr,
        kOrsn,
        kMaxSn,
        kTmmbr,
        kTmmbn,
        // Must stay last: it sizes m_marks. With kSr at 0 and kTmmbn at 12 it is 13, and a kind
        // added after it would index past the array.
        kKindCount,
    };

    RtcpSender(ConnectionProcessCallback* callback, BufferPool<RtpPacket>* pool);
    ~RtcpSender();

    // Stream bookkeeping.
    void SetConnectSsrc(uint32_t local, uint32_t remote);
    void SetRemoteSsrc(uint32_t streamId, uint32_t ssrc);
    void SetLocalSsrc(uint32_t streamId, uint32_t ssrc);
    void RemoveStream(uint32_t streamId);
    void SetRtcpCName(const std::string& name);
    uint32_t SSRC() const { return m_ownSsrc.load(); }

    // Requests.
    void SendSr();
    int32_t SendRrBlockInfo(uint32_t streamId, const RtcpPacketReportBlockItem& block);
    int32_t SendFirRequest(uint32_t streamId);
    int32_t SendMarkLtrfTs(uint32_t streamId, uint32_t timestamp);
    void OnReceivedRpsiAck(uint32_t streamId);
    int32_t SendRPSIAck(uint32_t localStreamId, uint32_t pictureId);
    int32_t SendXRLossRLE(uint32_t streamId, const RtcpPacketXRLossRLEItem& item);
    void SendAudioNetInfo(const std::map<uint32_t, AudioNetInfo>& table);
    void SendOrsr(uint64_t nowMs, uint32_t streamId, uint32_t ssrc, const std::pair<SeqType, SeqType>& seqs,
                  uint32_t intervalMs);
    void Use4ResendOrsr(uint32_t streamId, uint16_t key);
    void SendOrsn(uint32_t streamId, const OrsrInfo& info);
    void SendMaxSn(uint32_t streamId, uint32_t ssrc, uint32_t seqNum);
    void SendTmmbr(uint32_t bitrate);
    // The first argument is the stream here but the bitrate in the overload above. Both are
    // uint32_t, so swapped arguments still compile.
    int32_t SendTmmbr(uint32_t streamId, uint32_t bitrate);
    void SendTmmbn(uint32_t bitrate);
    int32_t SendTmmbn(uint32_t localStreamId, uint32_t bitrate);
    void SendBweParamForRl(const NetRecvStateForRl& state);

    // Building.
    int32_t BuildRtcp(uint32_t packetCount, uint32_t octetCount);
#if defined(TARN_BUILD_CARRIER)
    // The macro changes this signature, so callers must be built with the same setting as the
    // class.
    int32_t SendNack(uint32_t streamId, uint32_t recvSsrc, const TarnPacketId& packetId,
                     const std::list<SeqType>& seqs);
#else
    int32_t SendNack(uint32_t streamId, const QueltoStreamInfo& info, const std::list<SeqType>& seqs);
#endif

    // Queries.
    uint32_t GetNackSendCnt(uint32_t streamId);
    uint32_t GetLastSrSendTime(uint32_t compactNtp);
    uint32_t GetFirRequestNum();
    uint32_t GetSndFirRequestCount() const { return m_firSent.load(); }
    uint32_t GetTmmbrReqNum();
    // Only reads the mark, whereas TakeMark also clears it. The index is used as given, so k must
    // be below kKindCount.
    bool IsPending(Kind k) const { return m_marks[k].load(); }

    // Clocks (steady ms and wall-clock NTP); tests replace them.
    void SetClocks(NowMsFunc now, NtpFunc ntp)
    {
        // These are plain pointers set without m_lock, so install clocks before other threads use
        // the sender.
        m_now = now;
        m_ntp = ntp;
    }

    // Pure encoders, also used by tests and tools.
    // Generic NACK items from sorted 16-bit numbers; returns items written
    // and the count of numbers consumed.
    static uint32_t EncodeNackItems(const std::vector<uint16_t>& seqs, uint8_t* out, uint32_t maxItems,
                                    uint32_t& consumed);
    // APP NACK groups from sorted 32-bit numbers; returns data bytes.
    static uint32_t EncodeAppNackData(const std::vector<uint32_t>& seqs, uint8_t* out, uint32_t maxBytes,
                                      uint32_t& consumed);
    static uint32_t XrChunkBytes(uint16_t begin, uint16_t end);
    // Takes no capacity, unlike the two NACK encoders, so the caller must know the largest output
    // and provide room for it.
    static uint32_t EncodeAudioNetInfoWords(const AudioNetInfo& info, uint32_t* words);

private:
    // Each kind of feedback keeps its own pending byte beside its value, so one can be due without
    // the others. A default-built record has nothing pending.
    struct RemoteStream {
        RtcpPacketReportBlockItem report;
        // FIR
        uint8_t firPending = 0;
        // Eight bits wide, so it wraps from 255 to 0.
        uint8_t firSeq = 0;
        uint64_t lastFirRequest = 0;
        // A separate flag lets a clock reading of 0 count as a real time instead of meaning that
        // no request was seen.
        bool hasFirRequest = false;
        uint64_t lastFirTime = 0;
        bool hasFirTime = false;
        // TMMBR
        uint8_t tmmbrPending = 0;
        uint32_t tmmbrBitrate = 0;
        // XR
        uint8_t xrPending = 0;
        RtcpPacketXRLossRLEItem xr;
        // RPSI
        uint8_t rpsiPending = 0;
        uint8_t rpsiAwaiting = 0;
        uint32_t rpsiValue = 0;
        uint32_t ssrc = 0;
    };
    struct LocalStream {
        uint32_t ssrc = 0;
        uint8_t ackPending = 0;
        uint32_t pictureId = 0;
        uint8_t tmmbnPending = 0;
    };

    // Stage results: 0 go on, -2 no room (send what is written), -1 failure.
    int32_t Stage1(uint8_t* buf, uint32_t& pos);
    int32_t Stage2(uint8_t* buf, uint32_t& pos);
    int32_t Stage3(uint8_t* buf, uint32_t& pos);
    int32_t WriteSr(uint8_t* buf, uint32_t& pos);
    int32_t WriteRr(uint8_t* buf, uint32_t& pos, bool withBlocks);
    // The count field of an RTCP report has five bits, so one SR or RR holds at most 31 blocks.
    // Hence the range: 40 blocks would need 31 in one report and 9 in another.
    int32_t WriteReportBlocks(uint8_t* buf, uint32_t& pos, uint32_t first, uint32_t count);
    int32_t WriteExtraRrs(uint8_t* buf, uint32_t& pos);
    int32_t WriteSdes(uint8_t* buf, uint32_t& pos);
    int32_t WriteFir(uint8_t* buf, uint32_t& pos);
    int32_t WriteRpsis(uint8_t* buf, uint32_t& pos, uint64_t now);
    int32_t WriteRpsiAcks(uint8_t* buf, uint32_t& pos);
    int32_t WriteApp(uint8_t* buf, uint32_t& pos);
    int32_t WriteAudioNetInfo(uint8_t* buf, uint32_t& pos);
    int32_t WriteXrs(uint8_t* buf, uint32_t& pos);
    int32_t WriteMaxSn(uint8_t* buf, uint32_t& pos);
    int32_t WriteOrsr(uint8_t* buf, uint32_t& pos);
    int32_t WriteOrsn(uint8_t* buf, uint32_t& pos);
    int32_t SendNackInternal(uint32_t streamId, uint32_t recvSsrc, const TarnPacketId& packetId, uint32_t value,
                             const std::list<SeqType>& seqs);
    // The store is sequentially consistent, so values written before Mark are visible to a thread
    // whose TakeMark returns true. Write the values first, then mark.
    void Mark(Kind k) { m_marks[k].store(true); }
    // Reads and clears in one atomic step. A Mark from another thread is either taken here or left
    // for the next call, whereas a separate load and store could erase it.
    bool TakeMark(Kind k) { return m_marks[k].exchange(false); }

    ConnectionProcessCallback* m_callback;
    BufferPool<RtpPacket>* m_pool;
    std::atomic<uint32_t> m_ownSsrc{0};
    std::atomic<uint32_t> m_remoteSsrc{0};
    std::string m_cname = "qUELTO";
    uint32_t m_packetCount = 0;
    uint32_t m_octetCount = 0;
    // The initializer zeroes the array, so a slot not yet written reads as {0, 0}.
    std::pair<uint32_t, uint32_t> m_srHistory[kSrHistory] = {};
    // Has no initializer, unlike the two flags below. Before C++20 a default-built atomic has no
    // defined value, so the first values must come from the constructor.
    std::atomic<bool> m_marks[kKindCount];
    std::atomic<bool> m_rrHasBlocks{false};
    std::atomic<bool> m_rpsiRepeating{false};
    uint64_t m_lastRpsiTime = 0;
    std::atomic<uint32_t> m_firSent{0};
    uint32_t m_tmmbrBitrate = 0;
    bool m_tmmbrPerStream = false;
    uint32_t m_tmmbnSsrc = 0;
    uint32_t m_tmmbnBitrate = 0;
    bool m_tmmbnPerStream = false;
    uint8_t m_appSubtype = 0;
    // Four characters with no room for a terminator, so handle it as bytes and never as a C
    // string.
    char m_appName[4] = {};
    uint16_t m_appLen = 0;
    // There is room for one APP payload at a time, with its length kept apart in m_appLen.
    uint8_t m_appData[1500] = {};

    RWLock m_lock;
    // std::map walks the stream ids in ascending order; the unordered maps below promise no order.
    std::map<uint32_t, RemoteStream> m_remote;
    std::map<uint32_t, LocalStream> m_local;
    std::unordered_map<uint32_t, OrsrInfo> m_orsr;
    std::unordered_map<uint32_t, OrsrInfo> m_orsn;
    std::unordered_map<uint32_t, MaxsnInfo> m_maxSn;
    std::unordered_map<uint32_t, uint32_t> m_nackCount;
    std::map<uint32_t, AudioNetInfo> m_audioNetInfo;
    // Neither clock pointer has a default here, so both must be set before anything calls them.
    NowMsFunc m_now;
    NtpFunc m_ntp;
};

}  // namespace tarn

#endif
