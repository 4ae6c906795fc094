/*
 * Tracks sequence numbers missing from a receive stream and picks those to ask for again.
 * InputPacket records each arrival and passes the number on to UpdateRedLostSeqNum, which adds an
 * entry for each number skipped and drops an entry when its packet turns up late. GetNackSeqNum
 * later walks those entries through CollectDue, which weighs their age against the jitter given by
 * SetNetInfo. SetClear2SeqNum only stores a limit, and entries below it go when the next packet is
 * handled. The map, the clear point and the network info are shared under m_lock.
 */
#include "statistics/detect_loss.h"

#include <algorithm>

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

DetectLoss::DetectLoss(const TarnPacketId& id, QueltoStreamType type) : m_type(type), m_id(id) {}
DetectLoss::~DetectLoss() = default;

// With first-packet detection off, packets are dropped here as long as no newest number is held.
void DetectLoss::InputPacket(const SeqType& seq, uint32_t arrival)
{
    CriticalSectionScoped guard(m_lock);
    if (!m_newest.IsValid() && !m_firstPktDet) {
        return;
    }
    // Must be set before the update below, which stamps new entries with it.
    m_lastArrival = arrival;
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceDebug, m_id, "seqNum: %llu, arriveTime: %u", U(seq.SeqNum()), arrival);
#else
    TARN_LOG_ID(kTraceDebug, m_id, "seqNum: %d, arriveTime: %u", static_cast<int32_t>(seq.SeqNum()), arrival);
#endif
    UpdateRedLostSeqNum(seq);
}

// Runs with m_lock held by InputPacket. With newest at 10, an arrival of 14 enters 11, 12 and 13
// and makes 14 the newest.
void DetectLoss::UpdateRedLostSeqNum(const SeqType& seq)
{
    // Without a newest number, counting starts from number 0 of the same kind, so a first packet 5
    // enters 1 to 4 as missing.
    SeqType newest = m_newest.IsValid() ? m_newest : seq - static_cast<int64_t>(seq.SeqNum());
    int32_t n = seq - newest;
    ClearOldSeqNumOfMap(m_clearPoint);
    // A packet behind the newest fills its own hole, if one is listed, and must not move the
    // newest number back.
    if (n < 0) {
        auto it = m_lostSeqNumMap.find(seq);
        if (it != m_lostSeqNumMap.end()) {
            TARN_LOG_ID(kTraceDebug, m_id, "find outOrder pkt, m_lostSeqNumMap erase: %llu", U(seq.SeqNum()));
            m_lostSeqNumMap.erase(it);
        }
        return;
    }
    // Either a repeat of the newest (0) or its direct successor (1), so there is no hole to enter.
    if (n <= 1) {
        m_newest = seq;
        return;
    }
    if (n > kMaxSeqInterval) {
        // Resynchronise: later packets measured against the old number
        // would all look like jumps as well.
        TARN_LOG_ID(kTraceError, m_id, "seqInterval over 100000!!!!");
        m_newest = seq;
        return;
    }
    SeqType s = newest + 1;
    for (int32_t i = 1; i < n; ++i, ++s) {
        // An entry already present keeps its arrival time and request count.
        if (m_lostSeqNumMap.find(s) == m_lostSeqNumMap.end()) {
            LostEntry e;
            e.seq = s;
            e.arrival = m_lastArrival;
            m_lostSeqNumMap.emplace(s, e);
            TARN_LOG_ID(kTraceDebug, m_id, "m_lostSeqNumMap %llu ", U(s.SeqNum()));
        }
    }
    TARN_LOG_ID(kTraceDebug, m_id, "m_lostSeqNumMap size: %u", static_cast<uint32_t>(m_lostSeqNumMap.size()));
    m_newest = seq;
}

// Erases entries strictly below the clear point and keeps the point itself. An invalid point
// clears nothing. The caller holds m_lock.
void DetectLoss::ClearOldSeqNumOfMap(const SeqType& clearPoint)
{
    if (m_lostSeqNumMap.empty() || !clearPoint.IsValid()) {
        return;
    }
    // Wrap-around order, so that a point just before a wrap does not erase
    // the fresh entries after it.
    for (auto it = m_lostSeqNumMap.begin(); it != m_lostSeqNumMap.end();) {
        if (it->first < clearPoint) {
#if defined(TARN_BUILD_CARRIER)
            TARN_LOG_ID(kTraceDebug, m_id, "del old lastCleanSn:%llu", U(clearPoint.SeqNum()));
#endif
            it = m_lostSeqNumMap.erase(it);
        } else {
            ++it;
        }
    }
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceDebug, m_id, "lastCleanSn:%llu", U(clearPoint.SeqNum()));
#endif
}

// Returns true when the list is already full, in which case seq is not added and the caller stops.
bool DetectLoss::InsertAudioNackSn(std::vector<SeqType>& out, const SeqType& lastOut, const SeqType& seq)
{
    (void)lastOut;
    if (out.size() >= kMaxNackNumbers) {
        return true;
    }
    out.push_back(seq);
    return false;
}

// Returns the due numbers in ascending order, at most kMaxNackNumbers of them. now has to be on
// the same millisecond clock as the arrival times given to InputPacket.
std::vector<SeqType> DetectLoss::CollectDue(const SeqType& lastOut, uint64_t now, bool onlyAfterLastOut)
{
    std::vector<SeqType> out;
    CriticalSectionScoped guard(m_lock);
    if (m_lostSeqNumMap.empty()) {
        TARN_LOG_ID(kTraceDebug, m_id, "m_lostSeqNumMap size: %u", 0u);
        return out;
    }
    // On a reordering network a hole gets the current jitter, up to 300 ms, to fill by itself.
    // Otherwise it is due as soon as one millisecond has passed.
    uint32_t wait = m_netInfo.outOfOrder ? std::min<uint32_t>(m_netInfo.jitter, 300) : 0;
    // Newest first, so that when the list fills up it is the oldest numbers that are left out.
    for (auto it = m_lostSeqNumMap.rbegin(); it != m_lostSeqNumMap.rend(); ++it) {
        LostEntry& e = it->second;
        // The 32-bit subtraction survives a clock wrap: arrival 4294967290 and now 4 give a delay
        // of 10.
        uint32_t delay = static_cast<uint32_t>(static_cast<uint32_t>(now) - e.arrival);
        TARN_LOG_ID(kTraceDebug, m_id, "m_lostSeqNumMap %llu currentNetJitter: %u, delaytime: %u, lastOutseqNum:%llu",
                    U(e.seq.SeqNum()), m_netInfo.jitter, delay, U(lastOut.SeqNum()));
        // Once an entry has been counted as due it stays due on later calls, even if the jitter
        // grows.
        if (e.requestCount > 0 || delay > wait) {
            ++e.requestCount;
            // The count above rises even for numbers at or before lastOut, which are skipped here.
            if (onlyAfterLastOut && lastOut.IsValid() && !(lastOut < e.seq)) {
                continue;
            }
            if (InsertAudioNackSn(out, lastOut, e.seq)) {
                break;
            }
        }
    }
    std::reverse(out.begin(), out.end());
    for (const SeqType& s : out) {
        TARN_LOG_ID(kTraceDebug, m_id, "nackSeqNums %llu", U(s.SeqNum()));
    }
    TARN_LOG_ID(kTraceDebug, m_id, "nackSeqNums size: %d", static_cast<int32_t>(out.size()));
    return out;
}

#if defined(TARN_BUILD_CARRIER)
// Carrier builds read the clock here and leave out numbers that are not after lastOut.
std::vector<SeqType> DetectLoss::GetNackSeqNum(const SeqType& lastOut)
{
    return CollectDue(lastOut, SteadyMS(), true);
}
#else
// Here the caller supplies the time, and lastOut serves only the log.
std::vector<SeqType> DetectLoss::GetNackSeqNum(const SeqType& lastOut, uint64_t now)
{
    return CollectDue(lastOut, now, false);
}
#endif

void DetectLoss::SetNetInfo(const NetInfo& info)
{
    CriticalSectionScoped guard(m_lock);
    m_netInfo = info;
}

// Nothing is erased yet, so GetLostSnMapSize can still count entries below the new point until
// another packet is processed.
void DetectLoss::SetClear2SeqNum(const SeqType& seq)
{
    CriticalSectionScoped guard(m_lock);
    m_clearPoint = seq;
}

uint32_t DetectLoss::GetLostSnMapSize()
{
    CriticalSectionScoped guard(m_lock);
    return static_cast<uint32_t>(m_lostSeqNumMap.size());
}

}  // namespace tarn
