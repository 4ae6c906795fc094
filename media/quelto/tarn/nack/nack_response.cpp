/*
 * Keeps copies of outgoing RTP packets and resends those a receiver reports lost. InputPacket puts
 * a packet reference on a short list; MovePacketFromTmpList later copies it into the ordered
 * store, where ResendArqPacket looks it up by sequence number and passes a rebuilt packet to the
 * deliver callback. Packets leave by age, against a threshold derived from the round-trip time, or
 * through the expired point that GetExpiredRtpSn works out. Locks are taken in the order group,
 * then store or tmp, then ltr. Entries still tied to a packet in the send path sit in m_pending
 * until that packet can be let go.
 */
#include "nack/nack_response.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <new>

#include "base/tarn_log.h"
#include "base/tarn_mem.h"
#include "base/tarn_time.h"

namespace tarn {

namespace {

// Limits in ms for how long packets are kept; a stream that is not the main one gets twice the
// main stream's values.
constexpr uint32_t kMainMinTimeout = 4000;
constexpr uint32_t kMainMaxTimeout = 12000;
constexpr uint32_t kOtherMinTimeout = 8000;
constexpr uint32_t kOtherMaxTimeout = 24000;
constexpr uint32_t kLineFlushCount = 101;
constexpr uint64_t kStatLogPeriodMs = 1000;
constexpr uint64_t kLtrCleanPeriodMs = 1000;
constexpr uint64_t kNackLtrHoldMs = 2000;
constexpr uint32_t kStreamTypeRealTimeData = 2;
#if defined(TARN_BUILD_CARRIER)
constexpr uint64_t kBudgetMinWindowMs = 200;
constexpr uint64_t kBudgetWindowMs = 1000;
#endif

std::atomic<uint64_t> g_lockViolations{0};

#if TARN_NACK_LOCK_CHECK
// Number of times this thread holds each lock, indexed by lock id, so the order check needs no
// lock of its own.
thread_local uint32_t t_held[4] = {};
// Store and tmp share rank 2, and the check rejects an equal rank, so neither may be taken while
// the other is held.
const uint32_t kRanks[4] = {1, 2, 2, 3};  // group, store, tmp, ltr
#endif


bool IsLtrMarked(const RtpPacket& p)
{
    return p.ltrf[1] != 0 || p.ltrf[2] != 0;
}

// Flags the send path sets on another thread while the packet is stored.
uint8_t LoadFlag(const uint8_t& f)
{
    // The field is a plain member, so the atomic built-in is what makes a read alongside the other
    // thread's write well defined. Relaxed order is enough because the value is used by itself.
    return __atomic_load_n(&f, __ATOMIC_RELAXED);
}
uint64_t LoadTime(const uint64_t& t)
{
    return __atomic_load_n(&t, __ATOMIC_RELAXED);
}

// Cannot clash with a real offset, since offsets stop at the packet capacity.
constexpr uint16_t kNoOffset = 0xFFFF;

uint16_t OffsetIn(const RtpPacket& r, const uint8_t* at)
{
    // Pointers into the packet's buffer become offsets, so they can be applied to another buffer
    // later. The position just past the buffer is accepted, as an empty part may start there; null
    // or a pointer outside gives kNoOffset.
    if (at == nullptr || at < r.data || at > r.data + kRtpPacketCapacity) {
        return kNoOffset;
    }
    return static_cast<uint16_t>(at - r.data);
}

// a > b in wrap-around order, for 16-bit frame ids.
SeqType FrameIdSeq(uint32_t frameId)
{
    return SeqType(static_cast<uint16_t>(frameId));
}

}  // namespace

void NackResponse::Section::Enter()
{
#if TARN_NACK_LOCK_CHECK
    // The order is checked on a thread's first entry alone. Taking a held lock again is legal and
    // needed: GetExpiredRtpSn holds the group lock while methods it calls take it again. The check
    // runs before the wait, so a wrong order is reported even if the wait then deadlocks.
    if (t_held[m_id] == 0) {
        for (uint32_t j = 0; j < kLockCount; ++j) {
            if (j != m_id && t_held[j] != 0 && kRanks[j] >= m_rank) {
                g_lockViolations.fetch_add(1, std::memory_order_relaxed);
                TARN_LOG(kTraceError, "nack store lock order: lock %u taken while lock %u is held",
                         static_cast<uint32_t>(m_id), j);
                assert(false && "nack store lock order");
                break;
            }
        }
    }
#endif
    m_cs.Enter();
#if TARN_NACK_LOCK_CHECK
    ++t_held[m_id];
#endif
}

void NackResponse::Section::Leave()
{
#if TARN_NACK_LOCK_CHECK
    // Lowered while the lock is still held, the mirror of Enter, which counts after it has
    // acquired.
    --t_held[m_id];
#endif
    m_cs.Leave();
}

uint64_t NackResponse::LockOrderViolations()
{
    return g_lockViolations.load(std::memory_order_relaxed);
}

NackResponse::NackResponse(const TarnPacketId& packetId) : m_packetId(packetId)
{
}

NackResponse::~NackResponse()
{
    size_t tmpSize = 0;
    size_t storeSize = 0;
    {
        Scoped g(m_tmpLock);
        tmpSize = m_tmpList.size();
        for (Packet* w : m_tmpList) {
            // Gives back the reference InputPacket took.
            w->DecReference();
        }
        m_tmpList.clear();
    }
    {
        Scoped g(m_storeLock);
        storeSize = m_store.size();
        for (Stored* st : m_store) {
            // DropLive leaves m_pending alone, so that list holds stale pointers until it is
            // cleared below; nothing reads it in between.
            DropLive(*st);
            DeleteStored(st);
        }
        m_store.clear();
        m_storeMap.clear();
        m_pending.clear();
    }
    TARN_LOG_ID(kTraceInfo, m_packetId, "time %u, tmpPktSize %u, pktSize %u", static_cast<uint32_t>(Now()),
                static_cast<uint32_t>(tmpSize), static_cast<uint32_t>(storeSize));
}

uint64_t NackResponse::Now() const
{
    return m_now ? m_now() : SteadyMS();
}

void NackResponse::SetParams(bool mainStream)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "mainStream: %d", mainStream ? 1 : 0);
    // Changes the resend spacing at once, but the age threshold follows at the next UpdateRtt.
    m_mainStream = mainStream;
}

void NackResponse::SetStreamType(uint32_t streamType)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "StreamType: %d", static_cast<int32_t>(streamType));
    // Type 0 turns on the long-term reference marks. Type 2 turns off release by age, so its
    // packets leave through the expired point, Clear or the destructor.
    m_streamType = streamType;
}

void NackResponse::RegisterDeliverCallback(PacketDeliverCallback* cb)
{
    m_deliver = cb;
}

void NackResponse::UpdateRtt(uint32_t rtt, uint32_t availBw)
{
    m_rtt.store(rtt, std::memory_order_relaxed);
#if defined(TARN_BUILD_CARRIER)
    m_availBw.store(availBw, std::memory_order_relaxed);
#endif
    const uint64_t lo = m_mainStream ? kMainMinTimeout : kOtherMinTimeout;
    const uint64_t hi = m_mainStream ? kMainMaxTimeout : kOtherMaxTimeout;
    // Four round trips, clamped: on the main stream an rtt of 100 gives 4000, 1500 gives 6000 and
    // 4000 gives 12000. The 64-bit factor keeps a large rtt from overflowing.
    const uint64_t t = std::min<uint64_t>(hi, std::max<uint64_t>(lo, 4ull * rtt));
    m_arqTimeoutThreshold.store(static_cast<uint32_t>(t), std::memory_order_relaxed);
    TARN_LOG_ID(kTraceDebug, m_packetId, "rtt %u, availBw %u, arqTimeoutThreshold %d, main %d", rtt, availBw,
                static_cast<int32_t>(t), m_mainStream ? 1 : 0);
}

uint32_t NackResponse::GetResendSpacing() const
{
    // Spacing is 1.1 round trips, with rtt taken as at least 10: 5 gives 11 and 100 gives 110. On
    // the main stream it stops growing at 440, so an rtt of 1000 still allows a resend after 440
    // ms.
    const uint32_t r = std::max<uint32_t>(m_rtt.load(std::memory_order_relaxed), 10);
    if (m_mainStream && r >= 400) {
        return 440;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(r) * 11 / 10);
}

// ---- storing ----

int32_t NackResponse::InputPacket(Packet& packet, bool& isKey)
{
    isKey = false;
    // This reference travels with the packet through the tmp list into the stored entry, and is
    // given back when the packet expires or its entry drops it.
    packet.IncReference();
    RtpPacket& p = *packet.GetElement();
    const uint64_t t = p.time;

    if (p.fecFlag != 0) {
        Scoped g(m_groupLock);
        // Packets of one group share a timestamp, so the first FEC packet seen records the group
        // and the rest are skipped.
        if (!m_haveFecTs || p.timestamp != m_lastFecTs) {
            m_haveFecTs = true;
            m_lastFecTs = p.timestamp;
            Group grp;
            // Media packets come first, then fecM FEC packets indexed from 0. With fecK 10 and
            // fecM 2, sequence number 110 at index 0 gives 100 to 111, and 111 at index 1 gives
            // the same range, so it does not matter which FEC packet arrives first.
            grp.first = p.seqNum - (static_cast<int64_t>(p.fecIndex) + p.fecK);
            grp.last = p.seqNum + (static_cast<int64_t>(p.fecM) - 1 - p.fecIndex);
            m_groups.push_back(grp);
            TARN_LOG_ID(kTraceDebug, m_packetId, "inputPkt fecGroup %llu-%llu", U(grp.first.SeqNum()),
                        U(grp.last.SeqNum()));
        }
    }

    if (VideoStreamInfo::IsKeyFrame(p.streamNalType)) {
        // Only the input path writes keyTs, so it may look without the lock.
        const uint32_t keyTs = m_keyTs.load(std::memory_order_relaxed);
        // Later packets of the same key frame have a difference of 0 and stop here without taking
        // the store lock. As a result isKey is set for the first packet of a newer key frame,
        // whose numbers are recorded as its start.
        if (!m_haveKey.load(std::memory_order_relaxed) || SystemU32Dif(p.timestamp, keyTs) > 0) {
            Scoped g(m_storeLock);
            // Tested again because the state may have changed before the lock was obtained.
            if (!m_haveKey.load(std::memory_order_relaxed) ||
                SystemU32Dif(p.timestamp, m_keyTs.load(std::memory_order_relaxed)) > 0) {
                TARN_LOG_ID(kTraceInfo, m_packetId, "Update key ts %u, sn %llu, e2eSn %llu", p.timestamp,
                            U(p.seqNum.SeqNum()), U(p.e2eSeqNum.SeqNum()));
                isKey = true;
                m_haveKey.store(true, std::memory_order_relaxed);
                m_keyFirstRtpSn = p.seqNum;
                m_keyFirstE2eSn = p.e2eSeqNum;
                m_keyTs.store(p.timestamp, std::memory_order_relaxed);
                m_keyTime = t;
            }
        }
    }

    // Marks the frame id in refs[0], so that BeDropped spares that frame's packets.
    if (m_streamType == 0 && IsLtrMarked(p)) {
        UpdateMarkLtrfMap(p.refs[0], Now());
    }

    // Counted from here until release, so each path that lets a packet go must call SubtractHeld
    // with the same length.
    m_heldBytes.fetch_add(p.length, std::memory_order_relaxed);

    // Released outside the list's lock. The batch keeps its room from one
    // call to the next (a whole frame's packets expire together); one per
    // thread, as packets may come from the sender's and the timer's threads.
    static thread_local std::vector<Packet*> expired;
    expired.clear();
    {
        Scoped g(m_tmpLock);
        m_tmpList.push_back(&packet);
        if (m_streamType != kStreamTypeRealTimeData) {
            const uint32_t thr = m_arqTimeoutThreshold.load(std::memory_order_relaxed);
            // Age is measured against the new packet's time, not the clock. The list is in input
            // order, so the loop ends at the first packet young enough. The signed difference
            // makes a front packet with a later time look young instead of very old.
            while (!m_tmpList.empty() &&
                   static_cast<int64_t>(t - m_tmpList.front()->GetElement()->time) >= static_cast<int64_t>(thr)) {
                expired.push_back(m_tmpList.front());
                m_tmpList.pop_front();
            }
        }
    }
    for (Packet* w : expired) {
        SubtractHeld(w->GetElement()->length);
        w->DecReference();
    }
    expired.clear();
    return 0;
}

// Builds the entry and its packet bytes in one allocation, sized to the real length instead of the
// full record. On success the entry takes over the caller's reference to w; on null the caller
// still has to release it.
NackResponse::Stored* NackResponse::NewStored(Packet* w)
{
    const RtpPacket& r = *w->GetElement();
    const uint32_t bytes = std::min(r.length, kRtpPacketCapacity);
    void* mem = ::operator new(sizeof(Stored) + bytes, std::nothrow);
    if (mem == nullptr) {
        return nullptr;
    }
    Stored* s = new (mem) Stored();
    s->live = w;
    s->seqNum = r.seqNum;
    s->workSeqNum = r.workSeqNum;
    s->time = r.time;
    s->frameInputTime = r.frameInputTime;
    s->sendTimeMs = r.sendTimeMs;
    // Read atomically because the packet may still be in the send path on another thread.
    s->lastResendTimeMs = LoadTime(r.lastResendTimeMs);
    // Not clamped like bytes above: this is the amount InputPacket added to m_heldBytes, and
    // ReleaseStored must subtract the same.
    s->length = r.length;
    s->mediaKind = r.mediaKind;
    s->metadata = r.metadata;
    s->frameId = r.frameId;
    s->timestamp = r.timestamp;
    s->refFrameId = r.refFrameId;
    s->bigSeqPos = r.bigSeqPos;
    s->ssrc = r.ssrc;
    s->bweSendTime = r.bweSendTime;
    s->streamNalType = r.streamNalType;
    s->passValue = r.passValue;
    s->frameType = r.frameType;
    s->connectionId = r.connectionId;
    // Lengths within a packet fit 16 bits (the record holds 1500 bytes).
    s->payloadOffset = OffsetIn(r, r.payload);
    s->payloadLen = static_cast<uint16_t>(r.payloadLen);
    s->trailerOffset = OffsetIn(r, r.trailer);
    s->trailerLen = static_cast<uint16_t>(r.trailerLen);
    s->extLen = static_cast<uint16_t>(r.extLen);
    s->csrcLen = static_cast<uint16_t>(r.csrcLen);
    s->fecIndex = r.fecIndex;
    s->fecK = r.fecK;
    s->fecM = r.fecM;
    s->rtmValue1 = r.rtmValue1;
    s->rtmValue2 = r.rtmValue2;
    s->bweFlag = r.bweFlag;
    s->marker = r.marker;
    s->payloadType = r.payloadType;
    s->tempId = r.tempId;
    s->layerId = r.layerId;
    s->frameTypeCode = r.frameTypeCode;
    s->firstOfFrame = r.firstOfFrame;
    s->startOfFrame = r.startOfFrame;
    s->fecFlag = r.fecFlag;
    s->fwdFecFlag = r.fwdFecFlag;
    s->keyFrame = r.keyFrame;
    std::copy(r.ltrf, r.ltrf + 4, s->ltrf);
    s->multiPart = r.multiPart;
    s->partCount = r.partCount;
    s->partIndex = r.partIndex;
    s->audioLevel = r.audioLevel;
    s->vad = r.vad;
    s->rtmFlag = r.rtmFlag;
    s->rtmType = r.rtmType;
    s->rtmHasValue2 = r.rtmHasValue2;
    s->nackFlag = r.nackFlag;
    s->overSendMark = r.overSendMark;
    s->firstMb = r.firstMb;
    s->kindByte = r.kindByte;
    s->sentOnce = LoadFlag(r.sentOnce);
    std::copy(r.data, r.data + bytes, s->Data());
    return s;
}

void NackResponse::DeleteStored(Stored* s)
{
    // The object was made by placement new in raw memory, so it needs an explicit destructor call
    // followed by the raw delete.
    s->~Stored();
    ::operator delete(s);
}

// Fills a fresh packet from an entry. Saved offsets become pointers into the new packet's own
// buffer, and the queue state is reset so that the send path treats it as not yet queued.
void NackResponse::Rebuild(const Stored& s, RtpPacket& p)
{
    const uint32_t bytes = std::min(s.length, kRtpPacketCapacity);
    std::copy(s.Data(), s.Data() + bytes, p.data);
    p.length = s.length;
    p.mediaKind = s.mediaKind;
    p.time = s.time;
    p.payload = s.payloadOffset != kNoOffset ? p.data + s.payloadOffset : nullptr;
    p.payloadLen = s.payloadLen;
    p.trailer = s.trailerOffset != kNoOffset ? p.data + s.trailerOffset : nullptr;
    p.trailerLen = s.trailerLen;
    p.extLen = s.extLen;
    p.csrcLen = s.csrcLen;
    p.bweFlag = s.bweFlag;
    p.marker = s.marker;
    p.payloadType = s.payloadType;
    p.metadata = s.metadata;
    p.tempId = s.tempId;
    p.layerId = s.layerId;
    p.frameId = s.frameId;
    p.frameTypeCode = s.frameTypeCode;
    p.seqNum = s.seqNum;
    p.timestamp = s.timestamp;
    p.refFrameId = s.refFrameId;
    p.bigSeqPos = s.bigSeqPos;
    p.ssrc = s.ssrc;
    p.bweSendTime = s.bweSendTime;
    p.streamNalType = s.streamNalType;
    p.firstOfFrame = s.firstOfFrame;
    p.startOfFrame = s.startOfFrame;
    p.fecFlag = s.fecFlag;
    p.fwdFecFlag = s.fwdFecFlag;
    p.keyFrame = s.keyFrame;
    std::copy(s.ltrf, s.ltrf + 4, p.ltrf);
    p.connectionId = s.connectionId;
    p.multiPart = s.multiPart;
    p.partCount = s.partCount;
    p.partIndex = s.partIndex;
    p.passValue = s.passValue;
    p.audioLevel = s.audioLevel;
    p.vad = s.vad;
    p.frameInputTime = s.frameInputTime;
    p.frameType = s.frameType;
    p.rtmFlag = s.rtmFlag;
    p.rtmType = s.rtmType;
    p.rtmValue1 = s.rtmValue1;
    p.rtmHasValue2 = s.rtmHasValue2;
    p.rtmValue2 = s.rtmValue2;
    p.fecIndex = s.fecIndex;
    p.fecK = s.fecK;
    p.fecM = s.fecM;
    p.redFlag = 0;
    p.nackFlag = s.nackFlag;
    p.overSendMark = s.overSendMark;
    p.queuedFlag = 0;
    // Preset, since just packets that were sent before are resent. For a copy this flag therefore
    // proves nothing, which is why SentOnce ignores it and Harvest looks at lastResendTimeMs
    // instead.
    p.sentOnce = 1;
    p.firstMb = s.firstMb;
    p.sendTimeMs = s.sendTimeMs;
    // Stamped when this copy leaves the connection.
    p.lastResendTimeMs = 0;
    p.kindByte = s.kindByte;
    p.workSeqNum = s.workSeqNum;
}

bool NackResponse::SentOnce(const Stored& s) const
{
    return s.sentOnce != 0 || (s.live != nullptr && !s.liveIsCopy && LoadFlag(s.live->GetElement()->sentOnce) != 0);
}

bool NackResponse::Queued(const Stored& s) const
{
    // Without a live packet nothing of this entry can be in a queue.
    return s.live != nullptr && LoadFlag(s.live->GetElement()->queuedFlag) != 0;
}

uint64_t NackResponse::LastResendTime(const Stored& s) const
{
    const uint64_t own = s.live != nullptr ? LoadTime(s.live->GetElement()->lastResendTimeMs) : 0;
    // A fresh copy starts with stamp 0, so the maximum keeps the time of the previous resend in
    // force until the new one is stamped.
    return std::max(own, s.lastResendTimeMs);
}

void NackResponse::DropLive(Stored& s)
{
    if (s.live == nullptr) {
        return;
    }
    // What the live packet knows must be saved before DecReference, after which the packet may be
    // reused. The caller takes the entry out of m_pending; this method does not.
    s.sentOnce = SentOnce(s) ? 1 : 0;
    s.lastResendTimeMs = LastResendTime(s);
    s.live->DecReference();
    s.live = nullptr;
    s.liveIsCopy = false;
}

// Lets go of the live packet once the send path has finished with it. Returns true when the entry
// holds none any more, which tells the caller it does not belong in m_pending.
bool NackResponse::Harvest(Stored& s)
{
    if (s.live == nullptr) {
        return true;
    }
    const RtpPacket& r = *s.live->GetElement();
    if (LoadFlag(r.queuedFlag) != 0) {
        return false;
    }
    // The original has left once it was sent; a resent copy once the
    // connection stamped it (one the queue dropped waits for its release).
    const bool left = s.liveIsCopy ? LoadTime(r.lastResendTimeMs) != 0 : LoadFlag(r.sentOnce) != 0;
    if (!left) {
        return false;
    }
    DropLive(s);
    return true;
}

void NackResponse::AddPending(Stored& s)
{
    // The entry remembers its own index, so removal needs no search. While the store is in use, an
    // entry is in m_pending exactly when its live pointer is set.
    s.pendingPos = static_cast<uint32_t>(m_pending.size());
    m_pending.push_back(&s);
}

void NackResponse::RemovePending(Stored& s)
{
    // Moves the last entry into the freed slot, so removal takes constant time but changes the
    // order. It also works when s is the last entry itself. The entry must be in the list.
    Stored* moved = m_pending.back();
    m_pending[s.pendingPos] = moved;
    moved->pendingPos = s.pendingPos;
    m_pending.pop_back();
}

void NackResponse::HarvestPending()
{
    // Runs backwards because RemovePending fills slot i with the last entry, which has been
    // visited already; a forward walk would skip it.
    for (size_t i = m_pending.size(); i-- > 0;) {
        Stored& s = *m_pending[i];
        if (Harvest(s)) {
            RemovePending(s);
        }
    }
}

void NackResponse::MovePacketFromTmpList()
{
    // Moves take turns, so the store keeps the order of input.
    Scoped order(m_groupLock);
    {
        Scoped g(m_tmpLock);
        // Swapping under the tmp lock holds up the input path just briefly; the slow copying
        // follows under the store lock. The group lock guards m_moveBatch, which is empty here
        // because each move clears it at the end.
        m_moveBatch.swap(m_tmpList);
    }
    Scoped g(m_storeLock);
    HarvestPending();
    for (Packet* w : m_moveBatch) {
        Stored* s = NewStored(w);
        if (s == nullptr) {
            TARN_LOG_ID(kTraceError, m_packetId, "no memory to store sn %llu", U(w->GetElement()->seqNum.SeqNum()));
            SubtractHeld(w->GetElement()->length);
            w->DecReference();
            // A packet that cannot be copied is given up and later counts as not in store; the
            // rest of the batch goes on.
            continue;
        }
        // A packet that was already sent gives its reference back at once, so just those still in
        // the send path become pending.
        if (!Harvest(*s)) {
            AddPending(*s);
        }
        // With a repeated sequence number the map points to the newest entry, while both stay in
        // m_store until released.
        m_storeMap[s->seqNum] = s;
        m_store.push_back(s);
    }
    m_moveBatch.clear();
}

void NackResponse::SubtractHeld(uint32_t length)
{
    uint32_t cur = m_heldBytes.load(std::memory_order_relaxed);
    for (;;) {
        // A plain atomic subtraction could wrap below zero, so the total stops at 0: held 100
        // minus 300 gives 0. A failed exchange reloads cur, and the test runs again on the new
        // value.
        if (cur < length) {
#if defined(TARN_BUILD_CARRIER)
            TARN_LOG_ID(kTraceError, m_packetId, "buffer size error, all %u, decrease %u", cur, length);
#else
            TARN_LOG_ID(kTraceError, m_packetId, "Error memory size");
#endif
            if (m_heldBytes.compare_exchange_weak(cur, 0, std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if (m_heldBytes.compare_exchange_weak(cur, cur - length, std::memory_order_relaxed)) {
            return;
        }
    }
}

void NackResponse::ReleaseStored(Stored* s)
{
    // Once the key frame's first packet is gone its number must not be reported any more.
    if (m_keyFirstRtpSn.IsValid() && m_keyFirstRtpSn == s->seqNum) {
        m_keyFirstRtpSn = SeqType();
    }
    // A later packet with the same number may own the entry by now.
    auto it = m_storeMap.find(s->seqNum);
    if (it != m_storeMap.end() && it->second == s) {
        m_storeMap.erase(it);
    }
    // Frees the entry but leaves its slot in m_store, so the caller must erase that slot before
    // anything reads it.
    SubtractHeld(s->length);
    if (s->live != nullptr) {
        RemovePending(*s);
        DropLive(*s);
    }
    DeleteStored(s);
}

// Call with the store lock held and m_deliver set. If no packet can be allocated the entry is
// unchanged, so a later request can try again.
bool NackResponse::Resend(Stored& s)
{
    Packet* copy = m_deliver->AllocateArqPacket();
    if (copy == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "no packet to resend sn %llu", U(s.seqNum.SeqNum()));
        return false;
    }
    Rebuild(s, *copy->GetElement());
    // A copy still held never left: the queue dropped it.
    if (s.live != nullptr) {
        RemovePending(s);
        DropLive(s);
    }
    // The entry keeps the allocated reference, so the time stamped on the copy can be read later
    // and the packet is released by DropLive.
    s.live = copy;
    s.liveIsCopy = true;
    AddPending(s);
    (void)m_deliver->DeliverArqPacket(*copy);
    // The callback ran under the store lock, so it must not call InputPacket on this object: that
    // takes the tmp lock, which has the same rank.
    return true;
}

void NackResponse::ReleaseTimeoutedPacket(uint64_t now)
{
    if (m_streamType == kStreamTypeRealTimeData) {
        return;
    }
    Scoped g(m_storeLock);
    const int64_t thr = m_arqTimeoutThreshold.load(std::memory_order_relaxed);
    size_t n = 0;
    // Entries stand in input order, so the first one young enough ends the scan. The released
    // front is then erased in one step, which costs less than erasing one by one.
    while (n < m_store.size() && static_cast<int64_t>(now - m_store[n]->time) >= thr) {
        ReleaseStored(m_store[n]);
        ++n;
    }
    m_store.erase(m_store.begin(), m_store.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- long-term reference marks ----

void NackResponse::UpdateMarkLtrfMap(uint32_t id, uint64_t now)
{
    Scoped g(m_ltrLock);
    // emplace leaves an existing mark alone, so a frame marked again keeps its first time and its
    // age is not extended.
    if (m_ltrMarks.emplace(id, now).second) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "Markltrf frameId %u, sz %u", id, static_cast<uint32_t>(m_ltrMarks.size()));
    }
    // Old marks are swept at most about once a second, and just when a frame is marked. The start
    // value 0 makes the first call sweep.
    if (m_lastLtrClean == 0 || now - m_lastLtrClean > kLtrCleanPeriodMs) {
        m_lastLtrClean = now;
        const uint64_t thr = m_arqTimeoutThreshold.load(std::memory_order_relaxed);
        for (auto it = m_ltrMarks.begin(); it != m_ltrMarks.end();) {
            if (static_cast<int64_t>(now - it->second) > static_cast<int64_t>(thr)) {
                TARN_LOG_ID(kTraceInfo, m_packetId, "clear markLtrf frameId %u", it->first);
                it = m_ltrMarks.erase(it);
            } else {
                ++it;
            }
        }
    }
}

bool NackResponse::BeDropped(const Stored& p, float avgLoss, bool useLtrf, uint64_t ltrfOnTime, uint64_t now)
{
    if (!useLtrf) {
        return false;
    }
    int32_t pct = 0;
    // The chance starts above a loss of 0.25 and grows with it: 0.4 gives 50 %, 0.5 gives 60 % and
    // 1.0 gives 80 %. At 0.25 or below pct stays 0 and no packet is dropped.
    if (avgLoss > 0.25f) {
        pct = static_cast<int32_t>(100.0f - 20.0f / avgLoss);
    }
    const int32_t d = static_cast<int32_t>(ZNA_Random() % 100);
    bool marked = false;
    if (m_streamType == 0) {
        Scoped g(m_ltrLock);
        marked = m_ltrMarks.find(p.frameId) != m_ltrMarks.end();
    }
    // 64-bit times: the comparison keeps working past 2^32 ms of uptime.
    const bool ltrSettled = static_cast<int64_t>(now - (ltrfOnTime + kNackLtrHoldMs)) > 0;
    // The first packet of a frame and packets of marked frames are spared, and nothing is dropped
    // until more than two seconds after ltrfOnTime.
    return d < pct && ltrSettled && !marked && p.firstOfFrame == 0;
}

// ---- answering ----

int32_t NackResponse::ResendArqPacket(const std::vector<SeqType>& nackList, float avgLoss, bool useLtrf,
                                      uint64_t ltrfOnTime)
{
    const uint64_t now = Now();
    // The move comes first, so that packets just put in can be found; the release follows, so that
    // ones too old are not resent.
    MovePacketFromTmpList();
    ReleaseTimeoutedPacket(now);

    Scoped g(m_storeLock);
    ++m_counters.requests;
    const bool logLines = LogTrace::CanLog(kTraceInfo);
    const uint32_t rtt = m_rtt.load(std::memory_order_relaxed);
    const uint32_t spacing = GetResendSpacing();
    bool missing = false;
    SeqType maxMissing;
#if defined(TARN_BUILD_CARRIER)
    uint64_t resentBytes = 0;
#endif
    char num[48];
    for (const SeqType& s : nackList) {
        // Numbers at or below the expired point are settled, so they are skipped without being
        // reported as missing.
        if (m_expiredSn.IsValid() && s <= m_expiredSn) {
            ++m_counters.expired;
            continue;
        }
        auto it = m_storeMap.find(s);
        if (it == m_storeMap.end()) {
            ++m_counters.notInStore;
            // Tracks the highest missing number for the log line. One missing packet is enough to
            // make the call return -1.
            if (!missing || maxMissing < s) {
                maxMissing = s;
            }
            missing = true;
            continue;
        }
        Stored& p = *it->second;
        // Still waiting for its first transmission; a resend now would put it on the wire twice.
        if (!SentOnce(p)) {
            ++m_counters.notSent;
            continue;
        }
        if (BeDropped(p, avgLoss, useLtrf, ltrfOnTime, now)) {
            ++m_counters.dropped;
            if (logLines) {
                std::snprintf(num, sizeof(num), "%llu ", U(s.SeqNum()));
                m_dropLine += num;
            }
            if (++m_dropLineCount >= kLineFlushCount) {
                FlushDropLine(nackList.size());
            }
            continue;
        }
        // A packet older than the newest key frame is resent too: the receiver
        // asks for it only while the frames before that key frame can still
        // be output, and skips them once it stops waiting.
        if (Queued(p) || LastResendTime(p) + spacing >= now) {
            ++m_counters.tooEarly;
            continue;
        }
        if (m_deliver != nullptr && !Resend(p)) {
            // Counted as too early; the packet stays in the store for the next request.
            ++m_counters.tooEarly;
            continue;
        }
        ++m_counters.resent;
#if defined(TARN_BUILD_CARRIER)
        resentBytes += p.length;
#endif
        if (logLines) {
            // The timestamp is written once for a run of packets that share it.
            if (!m_haveLoggedTs || p.timestamp != m_lastLoggedTs) {
                std::snprintf(num, sizeof(num), "| ts:%u, sn:", p.timestamp);
                m_resendLine += num;
                m_lastLoggedTs = p.timestamp;
                m_haveLoggedTs = true;
            }
            std::snprintf(num, sizeof(num), " %llu", U(s.SeqNum()));
            m_resendLine += num;
        }
        if (++m_resendLineCount >= kLineFlushCount) {
            FlushResendLine(rtt);
        }
    }
    if (missing) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "we requeset I frame, because of no nackSn (<= %llu) in map",
                    U(maxMissing.SeqNum()));
    }
    // Flushes the remainder, so that log text does not carry over into the next request.
    if (m_dropLineCount != 0) {
        FlushDropLine(nackList.size());
    }
    if (m_resendLineCount != 0) {
        FlushResendLine(rtt);
    }
    // At most one summary a second. The number after Response is the sum of the outcomes listed
    // behind it.
    if (now - m_lastStatLog >= kStatLogPeriodMs) {
        m_lastStatLog = now;
        const NackCounters& c = m_counters;
        TARN_LOG_ID(kTraceInfo, m_packetId, "RequestCnt %u, Response %u|%u|%u|%u|%u|%u|%u|%u", c.requests,
                    c.resent + c.beforeKey + c.notInStore + c.dropped + c.expired + c.tooEarly + c.notSent, c.resent,
                    c.beforeKey, c.notInStore, c.dropped, c.expired, c.tooEarly, c.notSent);
    }
#if defined(TARN_BUILD_CARRIER)
    if (m_budgetWindowStart == 0) {
        m_budgetWindowStart = now;
    }
    m_budgetWindowBytes += resentBytes;
    const uint64_t elapsed = now - m_budgetWindowStart;
    // A very short span would give a meaningless rate, and the minimum also keeps the divisor
    // above zero. For example 25000 bytes in 250 ms are 800 kbit/s, over budget when 1000 is
    // available, as the limit is then 700.
    if (elapsed >= kBudgetMinWindowMs) {
        // bytes * 8 / ms is kbit/s
        const uint64_t kbps = m_budgetWindowBytes * 8 / elapsed;
        if (static_cast<double>(kbps) > 0.7 * m_availBw.load(std::memory_order_relaxed)) {
            ++m_overBudget;
        }
        // Starts a new window after a second. Until then each request past the minimum span judges
        // the same growing window again.
        if (elapsed >= kBudgetWindowMs) {
            m_budgetWindowStart = now;
            m_budgetWindowBytes = 0;
        }
    }
#endif
    return missing ? -1 : 0;
}

void NackResponse::FlushDropLine(size_t listSize)
{
    if (!m_dropLine.empty()) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "arqSeqNum.size:%u, drop sn: %s", static_cast<uint32_t>(listSize),
                    m_dropLine.c_str());
    }
    m_dropLine.clear();
    m_dropLineCount = 0;
}

void NackResponse::FlushResendLine(uint32_t rtt)
{
    if (!m_resendLine.empty()) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "Resend (rtt:%d) %s", static_cast<int32_t>(rtt), m_resendLine.c_str());
    }
    m_resendLine.clear();
    m_resendLineCount = 0;
    // Makes the next line begin with its own timestamp, even if the same frame continues.
    m_haveLoggedTs = false;
}

// ---- expired point ----

SeqType NackResponse::GetExpiredRtpSn(const SeqType& workSn, bool clear, uint32_t reserveCnt,
                                      const SeqType& remoteRtpSn)
{
    // Held for the whole call. InGroup takes the group lock while the store lock is held, which
    // the lock order permits because this thread already owns it.
    Scoped group(m_groupLock);
    bool changed;
    {
        Scoped g(m_storeLock);
        // A repeated work number gets the stored answer. m_lastWorkSn is set just when a point was
        // found, so an attempt that found none is made again on the next call.
        changed = !m_lastWorkSn.IsValid() || m_lastWorkSn != workSn;
    }
    if (changed) {
        MovePacketFromTmpList();
        ReleaseTimeoutedPacket(Now());
        const bool groupEmpty = m_groups.empty();
        // Without FEC groups reserveCnt says how many packets to hold back; with groups their
        // bounds decide and reserveCnt is not used.
        if (groupEmpty) {
            UpdateExpiredRtpSn(workSn, clear, reserveCnt, remoteRtpSn);
        } else {
            UpdateExpiredRtpSnWithGroup(workSn, clear, remoteRtpSn);
        }
        Scoped g(m_storeLock);
        TARN_LOG_ID(kTraceInfo, m_packetId,
                    "workSn %llu, remoteRtpSn %llu, rtpsn %llu, keyts %u,keyfirst rtpsn %llu, keyfirst e2esn %llu, "
                    "reserveCnt %u, groupEmpty %d, isValidSn %d",
                    U(workSn.SeqNum()), U(remoteRtpSn.SeqNum()), U(m_expiredSn.SeqNum()),
                    m_keyTs.load(std::memory_order_relaxed), U(m_keyFirstRtpSn.SeqNum()), U(m_keyFirstE2eSn.SeqNum()),
                    reserveCnt, groupEmpty ? 1 : 0, m_isValidSn ? 1 : 0);
    }
    Scoped g(m_storeLock);
    return m_expiredSn;
}

void NackResponse::MatchCheck(const Stored& p, const SeqType& workSn, const SeqType& remoteRtpSn)
{
    // Checks that the work number and the remote RTP number name the same packet. If no stored
    // packet carries workSn, m_isValidSn keeps its earlier value.
    if (remoteRtpSn.IsValid() && p.workSeqNum.IsValid() && p.workSeqNum == workSn) {
        m_isValidSn = (p.seqNum == remoteRtpSn);
    }
}

void NackResponse::RaiseClearFrameId(uint32_t frameId)
{
    const SeqType id = FrameIdSeq(frameId);
    // Moves forward only, in wrap-around order, so clearing an older frame cannot set it back.
    if (!m_lastClearFrameId.IsValid() || m_lastClearFrameId < id) {
        m_lastClearFrameId = id;
    }
}

void NackResponse::UpdateExpiredRtpSn(const SeqType& workSn, bool clear, uint32_t reserveCnt,
                                      const SeqType& remoteRtpSn)
{
    Scoped g(m_storeLock);
    const size_t n = m_store.size();
    if (n == 0) {
        return;
    }
    size_t cursor = 0;
    SeqType candidate;
    size_t stop = n;
    for (size_t i = 0; i < n; ++i) {
        const Stored& p = *m_store[i];
        MatchCheck(p, workSn, remoteRtpSn);
        // The first packet with a higher work number ends the part that may expire.
        if (p.workSeqNum.IsValid() && workSn < p.workSeqNum) {
            stop = i;
            break;
        }
        if (p.fecFlag == 0 && p.marker != 0) {
            RaiseClearFrameId(p.frameId);
        }
        // The cursor trails the scan by reserveCnt packets. With reserveCnt 2 and packets 100 to
        // 104 before the stop, the candidate ends at 102 and the cursor at 3, so 100 to 102 go and
        // 103 and 104 stay.
        if (i + 1 > reserveCnt) {
            candidate = m_store[cursor]->seqNum;
            ++cursor;
        }
    }
    // The packet at stop was checked above; the rest are looked at too, since the match may lie
    // behind it.
    for (size_t i = stop + 1; i < n; ++i) {
        MatchCheck(*m_store[i], workSn, remoteRtpSn);
    }
    // Fallback when nothing more can expire: whatever precedes the oldest stored packet counts as
    // expired.
    m_expiredSn = m_store.front()->seqNum - 1;
    if ((m_isValidSn || !remoteRtpSn.IsValid()) && stop != 0) {
        if (candidate.IsValid()) {
            m_lastWorkSn = workSn;
            m_expiredSn = candidate;
        }
        ClearPacketWithExpiredRtpSn(clear, cursor, false);
    }
}

// Discards groups that end at or before number, so numbers must be asked in rising order. With
// groups 100 to 111 and 112 to 123, number 115 removes the first and gives distance 3. True means
// a group remains, even one that starts after number. Once the last group has gone, the distance
// counts from its end.
bool NackResponse::InGroup(const SeqType& number, int32_t& distance)
{
    Scoped g(m_groupLock);
    bool removed = false;
    SeqType lastRemoved;
    while (!m_groups.empty() && m_groups.front().last <= number) {
        lastRemoved = m_groups.front().last;
        removed = true;
        m_groups.pop_front();
    }
    if (!m_groups.empty()) {
        distance = number - m_groups.front().first;
        return true;
    }
    if (removed) {
        distance = number - lastRemoved;
    }
    return false;
}

void NackResponse::UpdateExpiredRtpSnWithGroup(const SeqType& workSn, bool clear, const SeqType& remoteRtpSn)
{
    Scoped g(m_storeLock);
    const size_t n = m_store.size();
    if (n == 0) {
        return;
    }
    int32_t distance = 0;
    size_t stop = n;
    size_t restFrom = n;
    for (size_t i = 0; i < n; ++i) {
        const Stored& p = *m_store[i];
        if (!p.seqNum.IsValid()) {
            continue;
        }
        if (!InGroup(p.seqNum, distance)) {
            stop = i;
            // This packet has not been through MatchCheck, so the loop below starts with it; at
            // the other stop the packet was checked already and is left out.
            restFrom = i;
            break;
        }
        MatchCheck(p, workSn, remoteRtpSn);
        if (p.workSeqNum.IsValid() && workSn < p.workSeqNum) {
            stop = i;
            restFrom = i + 1;
            break;
        }
    }
    if (stop == n) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "can not find (> workSn:%llu) in list, distance:%d, cnt:%d",
                    U(workSn.SeqNum()), distance, static_cast<int32_t>(n));
    }
    for (size_t i = restFrom; i < n; ++i) {
        MatchCheck(*m_store[i], workSn, remoteRtpSn);
    }
    if (m_isValidSn || !remoteRtpSn.IsValid()) {
        // stop is the count of packets before the stop packet (all of them
        // when the scan ran through).
        const int64_t before = static_cast<int64_t>(stop);
        const int64_t keep = std::min<int64_t>(before, distance);
        if (keep > 0 && before > keep) {
            m_expiredSn = m_store[stop - 1]->seqNum;
            m_lastWorkSn = workSn;
            ClearPacketWithExpiredRtpSn(clear, stop, true);
        }
    }
}

void NackResponse::ClearPacketWithExpiredRtpSn(bool clear, size_t upTo, bool trackFrames)
{
    // Without clear just the expired point moves and the packets stay in the store.
    if (!clear) {
        return;
    }
    upTo = std::min(upTo, m_store.size());
    for (size_t i = 0; i < upTo; ++i) {
        Stored* st = m_store[i];
        // The group path asks for this because its scan does not raise the frame id;
        // UpdateExpiredRtpSn has already done so. The id must be read before ReleaseStored frees
        // the entry.
        if (trackFrames && st->fecFlag == 0 && st->marker != 0) {
            RaiseClearFrameId(st->frameId);
        }
        ReleaseStored(st);
    }
    m_store.erase(m_store.begin(), m_store.begin() + static_cast<std::ptrdiff_t>(upTo));
}

SeqType NackResponse::GetLastClearFrameId()
{
    Scoped g(m_storeLock);
    return m_lastClearFrameId;
}

void NackResponse::Clear()
{
    Scoped group(m_groupLock);
    // Waiting packets are moved into the store first, so that one release path settles their
    // references, pending slots and byte counts.
    MovePacketFromTmpList();
    {
        Scoped g(m_storeLock);
        for (Stored* st : m_store) {
            ReleaseStored(st);
        }
        m_store.clear();
        m_storeMap.clear();
        m_keyFirstRtpSn = SeqType();
        m_keyFirstE2eSn = SeqType();
        m_keyTs.store(0, std::memory_order_relaxed);
        m_haveKey.store(false, std::memory_order_relaxed);
        m_keyTime = 0;
        // Forgetting the work number makes the next GetExpiredRtpSn compute afresh. The counters
        // and the last cleared frame id survive a Clear.
        m_lastWorkSn = SeqType();
        m_expiredSn = SeqType();
        m_isValidSn = false;
    }
    m_groups.clear();
    m_haveFecTs = false;
    // Taken last, as the ltr lock has the highest rank and the group lock is still held.
    Scoped l(m_ltrLock);
    m_ltrMarks.clear();
}

// ---- statistics and views ----

void NackResponse::GetStreamNackStatistic(TarnSendStatistic& stats)
{
    // ResendArqPacket changes the counters under this lock, so the copied values belong together.
    // Requests and packets not yet sent are left out here; GetCounters has them.
    Scoped g(m_storeLock);
    stats.resent = m_counters.resent;
    stats.notInStore = m_counters.notInStore;
    stats.beforeKey = m_counters.beforeKey;
    stats.tooEarly = m_counters.tooEarly;
    stats.dropped = m_counters.dropped;
    stats.expired = m_counters.expired;
}

NackCounters NackResponse::GetCounters()
{
    Scoped g(m_storeLock);
    return m_counters;
}

size_t NackResponse::GetStoredCount()
{
    Scoped g(m_storeLock);
    // Packets still on the tmp list are not included; they show up here after the next move.
    return m_store.size();
}

size_t NackResponse::GetTmpCount()
{
    Scoped g(m_tmpLock);
    return m_tmpList.size();
}

size_t NackResponse::GetGroupCount()
{
    Scoped g(m_groupLock);
    // InGroup removes groups as it scans, so this falls when the expired point is computed, not
    // just on Clear.
    return m_groups.size();
}

size_t NackResponse::GetLtrMarkCount()
{
    Scoped g(m_ltrLock);
    return m_ltrMarks.size();
}

SeqType NackResponse::GetKeyFirstRtpSn()
{
    Scoped g(m_storeLock);
    // Not valid before the first key frame, after Clear, or once that packet has left the store.
    return m_keyFirstRtpSn;
}

bool NackResponse::GetIsValidSn()
{
    Scoped g(m_storeLock);
    return m_isValidSn;
}

#if defined(TARN_BUILD_CARRIER)
uint32_t NackResponse::GetOverBudgetCount()
{
    Scoped g(m_storeLock);
    // Counts requests whose window was over budget; it is a statistic and does not hold back
    // resends.
    return m_overBudget;
}
#endif

}  // namespace tarn
