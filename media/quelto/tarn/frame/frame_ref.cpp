/*
 * Decides whether a complete frame can be accepted, judging by the frames accepted before it.
 * RefedFrameComplete handles key frames, then frames standing alone, then frames with references,
 * and Record stores each accepted one. A key frame restarts the state, and after Reset nothing is
 * accepted until one arrives. Beside the id table, MarkHeld keeps the unbroken run since the key
 * frame up to date, which ChainSinceKeyHeld reads without walking the table.
 */
#include "frame/frame_ref.h"

#include "base/tarn_log.h"
#include "base/tarn_time.h"

namespace tarn {

FrameRefBase::FrameRefBase() : m_now(&SteadyMS)
{
    m_refTable.max_load_factor(1.0f);
    m_missingTable.max_load_factor(1.0f);
}

FrameRefBase::~FrameRefBase()
{
    TARN_LOG(kTraceInfo, "enter");
    Reset();
    m_idList.clear();
}

void FrameRefBase::Reset()
{
    m_refTable.clear();
    m_missingTable.clear();
    m_haveKey = false;
}

namespace {
// How far `to` lies after `from`. Ids travel in 16 bits; a sender that numbers
// in 32 does not wrap here.
uint32_t IdsAhead(uint32_t from, uint32_t to)
{
    // From 65534 to 1 gives 3. An older id looks far ahead instead: 10 to 7 gives 65533, which
    // MarkHeld ignores as beyond the ring.
    return to >= from ? to - from : ((to - from) & 0xFFFFu);
}
}  // namespace

bool FrameRefBase::ChainSinceKeyHeld(uint32_t frameId, uint32_t& missing) const
{
    if (!m_haveKey) {
        missing = m_keyFrameId;
        return false;
    }
    // The run is unbroken only if this frame comes directly after m_wholeThrough.
    if (IdsAhead(m_wholeThrough, frameId) != 1) {
        // The first frame since the key frame that has not been accepted.
        missing = m_wholeThrough == 0xFFFFu && frameId <= 0xFFFFu ? 0 : m_wholeThrough + 1;
        return false;
    }
    return true;
}

// With the run at 10, frame 12 waits in the ring. When 11 comes, the run moves to 11, finds 12
// waiting and ends at 12.
void FrameRefBase::MarkHeld(uint32_t frameId)
{
    const uint32_t ahead = IdsAhead(m_wholeThrough, frameId);
    if (ahead == 0 || ahead > kAhead) {
        return;
    }
    if (ahead > 1) {
        Ahead& slot = m_ahead[(m_aheadHead + ahead - 1) % kAhead];
        slot.id = frameId;
        slot.held = true;
        return;
    }
    m_wholeThrough = frameId;
    m_ahead[m_aheadHead].held = false;
    // The head moves one slot for each id the run advances, which keeps it standing for
    // m_wholeThrough + 1.
    m_aheadHead = (m_aheadHead + 1) % kAhead;
    // Past the frames waiting in the ring, and past those that came farther
    // ahead than it reaches and are still in the table.
    for (;;) {
        // After 65535 the next id is 0 if the current frame's id fits 16 bits, otherwise 65536.
        const uint32_t next = frameId > 0xFFFFu || m_wholeThrough != 0xFFFFu ? m_wholeThrough + 1 : 0;
        if (m_ahead[m_aheadHead].held) {
            m_wholeThrough = m_ahead[m_aheadHead].id;
        } else if (Held(next)) {
            m_wholeThrough = next;
        } else {
            break;
        }
        m_ahead[m_aheadHead].held = false;
        m_aheadHead = (m_aheadHead + 1) % kAhead;
    }
}

bool FrameRefBase::AllRefsHeld(const RefFrameInfo& info, uint32_t& missing) const
{
    const uint32_t n = info.refCount < 16 ? info.refCount : 16;
    // A list such as 40, 38, 36, 40 carries the repeat mark, so the whole run is required as well
    // as the named frames.
    if (n >= 2 && info.refs[n - 1] == info.refs[0] && !ChainSinceKeyHeld(info.frameId, missing)) {
        return false;
    }
    // Starts at 1 because the caller has already looked up refFrameId, the first reference.
    for (uint32_t i = 1; i < n; ++i) {
        if (!Held(info.refs[i])) {
            missing = info.refs[i];
            return false;
        }
    }
    return true;
}

void FrameRefBase::Record(const RefFrameInfo& info)
{
    m_refTable[info.frameId] = RefEntry{info.timestamp, info.refFrameId};
    m_idList.push_back(info.frameId);
    // A key frame needs no marking, as RefedFrameComplete has already set m_wholeThrough to it.
    if (!info.keyFrame) {
        MarkHeld(info.frameId);
    }
}

// Trims at most once per interval, so the table may pass kKeepFrames in between. Oldest entries go
// first: 1030 ids lose the first 30.
void FrameRefBase::ClearInvalidFrameInfo()
{
    uint64_t now = m_now();
    // Zero means no cleanup time yet, so the first call just starts the interval.
    if (m_lastCleanTime == 0) {
        m_lastCleanTime = now;
        return;
    }
    if (now - m_lastCleanTime < kCleanIntervalMs) {
        return;
    }
    m_lastCleanTime = now;
    while (m_idList.size() > kKeepFrames) {
        m_refTable.erase(m_idList.front());
        m_idList.pop_front();
    }
    // Also while nothing is accepted: a chain broken for minutes refuses a frame each time.
    if (m_missingTable.size() > kKeepFrames) {
        // These entries only hold back repeated log lines, so clearing them does not change which
        // frames are accepted.
        m_missingTable.clear();
    }
}

// On false, refTimestamp is left unchanged. On true it holds the timestamp of the frame referred
// to, or the frame's own if it is a key frame or stands alone.
bool FrameRefBase::RefedFrameComplete(const RefFrameInfo& info, uint32_t& refTimestamp)
{
    if (!info.frameComplete) {
        return false;
    }
    ClearInvalidFrameInfo();
    if (info.keyFrame) {
        TARN_LOG(kTraceInfo, "New key frame %u, ref %u, frameId %u", info.timestamp, info.refFrameId, info.frameId);
        m_refTable.clear();
        m_missingTable.clear();
        m_keyFrameId = info.frameId;
        m_haveKey = true;
        m_wholeThrough = info.frameId;
        m_aheadHead = 0;
        for (Ahead& a : m_ahead) {
            a.held = false;
        }
        refTimestamp = info.timestamp;
        Record(info);
        return true;
    }
    // The first reference is refFrameId; the others (a B picture's second
    // list) must have arrived as well.
    if (m_haveKey && info.refFrameId == info.frameId && info.refCount <= 1) {
        TARN_LOG(kTraceDebug, "New frame %u standing alone, frameId %u", info.timestamp, info.frameId);
        refTimestamp = info.timestamp;
        Record(info);
        return true;
    }
    uint32_t missing = info.refFrameId;
    auto it = m_refTable.find(info.refFrameId);
    if (it != m_refTable.end() && AllRefsHeld(info, missing)) {
        TARN_LOG(kTraceDebug, "New frame %u, ref %u, frameId %u", info.timestamp, info.refFrameId, info.frameId);
        // Read before Record, because inserting into the table may rehash it and invalidate the
        // iterator.
        refTimestamp = it->second.timestamp;
        Record(info);
        return true;
    }
    auto miss = m_missingTable.find(info.frameId);
    // A frame refused again for the same missing id is not logged twice; a different missing id is
    // logged anew.
    if (miss != m_missingTable.end() && miss->second == missing) {
        return false;
    }
#if defined(TARN_BUILD_CARRIER)
    const int32_t level = kTraceDebug;
#else
    const int32_t level = kTraceError;
#endif
    TARN_LOG(level, "The ref(%u) of frame(%u)  frameId %u is not complete.", missing, info.timestamp,
             info.frameId);
    m_missingTable[info.frameId] = missing;
    return false;
}

}  // namespace tarn
