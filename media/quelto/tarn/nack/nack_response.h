// Retransmission store of a send stream: keeps every packet sent for a time
// that follows the round trip, answers NACK lists by handing stored packets
// back for resending, and computes the expired point from the receiver's
// output position.
//
// Locks, all recursive:
//   groupLock  FEC groups sent; also serialises moves out of the input list
//   storeLock  store list and map, key-frame record, counters, expired point
//   ltrLock    long-term reference marks (innermost)
//   tmpLock    input list
// Order: groupLock before storeLock before ltrLock; tmpLock is never held
// together with storeLock (either way round). A lock already held by the
// thread may be entered again. Every acquisition out of this order is
// counted and logged; debug builds also stop there (assert). Build with
// TARN_NACK_LOCK_CHECK=0 to drop the per-thread record.
#ifndef TARN_NACK_NACK_RESPONSE_H
#define TARN_NACK_NACK_RESPONSE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/tarn_lock.h"
#include "base/tarn_types.h"
#include "frame/frame_divide.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

#if !defined(TARN_NACK_LOCK_CHECK)
#define TARN_NACK_LOCK_CHECK 1
#endif

namespace tarn {

// Answers of the store, in the order the statistics hand them out.
struct TarnSendStatistic {
    uint32_t resent = 0;
    uint32_t notInStore = 0;
    uint32_t beforeKey = 0;
    uint32_t tooEarly = 0;
    uint32_t dropped = 0;
    uint32_t expired = 0;
};

// All counters of the store.
struct NackCounters {
    uint32_t requests = 0;
    uint32_t resent = 0;
    uint32_t beforeKey = 0;
    uint32_t notInStore = 0;
    uint32_t dropped = 0;
    uint32_t expired = 0;
    uint32_t tooEarly = 0;
    uint32_t notSent = 0;
};

class NackResponse {
public:
    using Packet = BufferWrapper<RtpPacket>;

    explicit NackResponse(const TarnPacketId& packetId);
    ~NackResponse();
    NackResponse(const NackResponse&) = delete;
    NackResponse& operator=(const NackResponse&) = delete;

    void SetParams(bool mainStream);
    void SetStreamType(uint32_t streamType);
    void RegisterDeliverCallback(PacketDeliverCallback* cb);
    void UpdateRtt(uint32_t rtt, uint32_t availBw);

    // Stores one sent packet (one reference taken); isKey is set when it
    // starts a newer key frame. Always 0.
    int32_t InputPacket(Packet& packet, bool& isKey);
    // Answers one NACK list; -1 when a requested number is no longer held.
    // ltrfOnTime is the steady-clock ms at which long-term references came
    // into use.
    int32_t ResendArqPacket(const std::vector<SeqType>& nackList, float avgLoss, bool useLtrf, uint64_t ltrfOnTime);
    SeqType GetExpiredRtpSn(const SeqType& workSn, bool clear, uint32_t reserveCnt, const SeqType& remoteRtpSn);
    SeqType GetLastClearFrameId();
    uint32_t GetPacketMapSize() const { return m_heldBytes.load(std::memory_order_relaxed); }
    void GetStreamNackStatistic(TarnSendStatistic& stats);
    // Releases every held packet and forgets groups, marks, the key-frame
    // record and the expired point; the counters stay.
    void Clear();

    // ---- views for the stream and for tests ----
    NackCounters GetCounters();
    uint32_t GetArqTimeoutThreshold() const { return m_arqTimeoutThreshold.load(std::memory_order_relaxed); }
    // Least time between two sends of one packet at the current round trip.
    uint32_t GetResendSpacing() const;
    size_t GetStoredCount();
    size_t GetTmpCount();
    size_t GetGroupCount();
    size_t GetLtrMarkCount();
    SeqType GetKeyFirstRtpSn();
    bool GetIsValidSn();
    // Clock of the store (steady ms); tests put their own in.
    void SetNowFunction(std::function<uint64_t()> now) { m_now = std::move(now); }
#if defined(TARN_BUILD_CARRIER)
    uint32_t GetAvailBw() const { return m_availBw.load(std::memory_order_relaxed); }
    // Lists answered while the window's resent rate was above 70 % of availBw.
    uint32_t GetOverBudgetCount();
#endif
    // Acquisitions against the lock order since the process started.
    static uint64_t LockOrderViolations();

private:
    struct Group {
        SeqType first;
        SeqType last;
    };
    // One stored packet in a block sized to it (the bytes follow the block):
    // the fields the store and the send path read (redundancy packets are
    // never stored; two fields nothing reads are left out). The pooled record stays referenced only while it, or a
    // copy resent from it, has not left the send queue, as the queue marks
    // its progress there.
    struct Stored {
        Packet* live = nullptr;
        SeqType seqNum;
        SeqType workSeqNum;
        uint64_t time = 0;
        uint64_t frameInputTime = 0;
        uint64_t sendTimeMs = 0;
        uint64_t lastResendTimeMs = 0;
        uint32_t length = 0;
        uint32_t mediaKind = 0;
        uint32_t metadata = 0;
        uint32_t frameId = 0;
        uint32_t timestamp = 0;
        uint32_t refFrameId = 0;
        uint32_t bigSeqPos = 0;
        uint32_t ssrc = 0;
        uint32_t bweSendTime = 0;
        uint32_t streamNalType = 0;
        uint32_t passValue = 0;
        uint32_t frameType = 0;
        uint32_t pendingPos = 0;  // in m_pending while live
        int32_t connectionId = -1;
        uint16_t payloadOffset = 0;  // kNoOffset: none
        uint16_t payloadLen = 0;
        uint16_t trailerOffset = 0;
        uint16_t trailerLen = 0;
        uint16_t extLen = 0;
        uint16_t csrcLen = 0;
        uint16_t fecIndex = 0;
        uint16_t fecK = 0;
        uint16_t fecM = 0;
        uint16_t rtmValue1 = 0;
        uint16_t rtmValue2 = 0;
        uint8_t bweFlag = 0;
        uint8_t marker = 0;
        uint8_t payloadType = 0;
        uint8_t tempId = 0;
        uint8_t layerId = 0;
        uint8_t frameTypeCode = 0;
        uint8_t firstOfFrame = 0;
        uint8_t startOfFrame = 0;
        uint8_t fecFlag = 0;
        uint8_t fwdFecFlag = 0;
        uint8_t keyFrame = 0;
        uint8_t ltrf[4] = {};
        uint8_t multiPart = 0;
        uint8_t partCount = 1;
        uint8_t partIndex = 0;
        uint8_t audioLevel = 0;
        uint8_t vad = 0;
        uint8_t rtmFlag = 0;
        uint8_t rtmType = 0;
        uint8_t rtmHasValue2 = 0;
        uint8_t nackFlag = 0;
        uint8_t overSendMark = 0;
        uint8_t firstMb = 0;
        uint8_t kindByte = 0;
        uint8_t sentOnce = 0;
        bool liveIsCopy = false;

        uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
        const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    };
    enum LockRank : uint32_t { kRankGroup = 1, kRankStore = 2, kRankTmp = 2, kRankLtr = 3 };
    enum LockId : uint32_t { kLockGroup = 0, kLockStore = 1, kLockTmp = 2, kLockLtr = 3, kLockCount = 4 };

    class Section {
    public:
        Section(LockId id, LockRank rank) : m_id(id), m_rank(rank) {}
        void Enter();
        void Leave();

    private:
        CriticalSection m_cs;
        LockId m_id;
        LockRank m_rank;
    };
    class Scoped {
    public:
        explicit Scoped(Section& s) : m_s(s) { m_s.Enter(); }
        ~Scoped() { m_s.Leave(); }
        Scoped(const Scoped&) = delete;
        Scoped& operator=(const Scoped&) = delete;

    private:
        Section& m_s;
    };

    uint64_t Now() const;
    void MovePacketFromTmpList();
    void ReleaseTimeoutedPacket(uint64_t now);
    void UpdateMarkLtrfMap(uint32_t id, uint64_t now);
    // Copies a record into a new block; the record's reference goes with it.
    static Stored* NewStored(Packet* w);
    static void DeleteStored(Stored* s);
    // Fills a reset pool packet with what a stored packet sends.
    static void Rebuild(const Stored& s, RtpPacket& p);
    // Drops the pooled records that have left the send queue.
    void HarvestPending();
    // True when the stored packet's record has left the send queue; its
    // marks are then taken and the record given up.
    bool Harvest(Stored& s);
    bool SentOnce(const Stored& s) const;
    bool Queued(const Stored& s) const;
    uint64_t LastResendTime(const Stored& s) const;
    void DropLive(Stored& s);
    void AddPending(Stored& s);
    void RemovePending(Stored& s);
    bool Resend(Stored& s);
    bool BeDropped(const Stored& p, float avgLoss, bool useLtrf, uint64_t ltrfOnTime, uint64_t now);
    void UpdateExpiredRtpSn(const SeqType& workSn, bool clear, uint32_t reserveCnt, const SeqType& remoteRtpSn);
    void UpdateExpiredRtpSnWithGroup(const SeqType& workSn, bool clear, const SeqType& remoteRtpSn);
    // Drops groups ending at or before the number; the distance of the number
    // from the first remaining group (or from the end of the last dropped one).
    bool InGroup(const SeqType& number, int32_t& distance);
    void MatchCheck(const Stored& p, const SeqType& workSn, const SeqType& remoteRtpSn);
    void ClearPacketWithExpiredRtpSn(bool clear, size_t upTo, bool trackFrames);
    // Takes a released packet out of the map (only its own entry), the key
    // record and the byte count, and gives up the store's reference.
    void ReleaseStored(Stored* s);
    void SubtractHeld(uint32_t length);
    void RaiseClearFrameId(uint32_t frameId);
    void FlushDropLine(size_t listSize);
    void FlushResendLine(uint32_t rtt);

    TarnPacketId m_packetId;
    std::function<uint64_t()> m_now;

    Section m_groupLock{kLockGroup, kRankGroup};
    Section m_storeLock{kLockStore, kRankStore};
    Section m_ltrLock{kLockLtr, kRankLtr};
    Section m_tmpLock{kLockTmp, kRankTmp};

    // The lists' blocks come back to this pool as packets leave them, so a
    // steady stream allocates nothing; shared (and so locked) because the
    // lists swap their contents and live under different locks.
    std::pmr::synchronized_pool_resource m_listBlocks;
    // tmpLock
    std::pmr::deque<Packet*> m_tmpList{&m_listBlocks};
    std::pmr::deque<Packet*> m_moveBatch{&m_listBlocks};  // groupLock
    // storeLock
    std::pmr::deque<Stored*> m_store{&m_listBlocks};
    // Map nodes come back to this pool, so a steady stream allocates nothing.
    std::pmr::unsynchronized_pool_resource m_mapNodes;
    std::pmr::unordered_map<SeqType, Stored*, SeqTypeHash> m_storeMap{&m_mapNodes};
    // Stored packets still holding a pooled record.
    std::vector<Stored*> m_pending;
    std::atomic<uint32_t> m_heldBytes{0};
    // ltrLock
    std::unordered_map<uint32_t, uint64_t> m_ltrMarks;
    uint64_t m_lastLtrClean = 0;

    PacketDeliverCallback* m_deliver = nullptr;
    std::atomic<uint32_t> m_arqTimeoutThreshold{4000};
    std::atomic<uint32_t> m_rtt{0};
#if defined(TARN_BUILD_CARRIER)
    std::atomic<uint32_t> m_availBw{0};
    // storeLock
    uint64_t m_budgetWindowStart = 0;
    uint64_t m_budgetWindowBytes = 0;
    uint32_t m_overBudget = 0;
#endif
    // Key-frame record: written under storeLock; keyTs is also read by the
    // input path, its only writer, without it.
    SeqType m_keyFirstRtpSn;
    SeqType m_keyFirstE2eSn;
    std::atomic<uint32_t> m_keyTs{0};
    std::atomic<bool> m_haveKey{false};
    uint64_t m_keyTime = 0;
    bool m_mainStream = true;
    uint32_t m_streamType = 0;
    uint64_t m_lastStatLog = 0;
    NackCounters m_counters;
    // groupLock
    std::deque<Group> m_groups;
    uint32_t m_lastFecTs = 0;
    bool m_haveFecTs = false;
    // storeLock
    SeqType m_lastWorkSn;
    SeqType m_expiredSn;
    bool m_isValidSn = false;
    std::string m_resendLine;
    std::string m_dropLine;
    uint32_t m_dropLineCount = 0;
    uint32_t m_resendLineCount = 0;
    uint32_t m_lastLoggedTs = 0;
    bool m_haveLoggedTs = false;
    SeqType m_lastClearFrameId;
};

}  // namespace tarn

#endif
