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

bool FrameRefBase::ChainSinceKeyHeld(uint32_t frameId, uint32_t& missing) const
{
    if (!m_haveKey) {
        missing = m_keyFrameId;
        return false;
    }
    // Ids travel in 16 bits; a sender that numbers in 32 never wraps here.
    const bool wide = frameId > m_keyFrameId;
    const uint32_t span = wide ? frameId - m_keyFrameId : ((frameId - m_keyFrameId) & 0xFFFFu);
    if (span == 0 || span > kKeepFrames) {
        missing = m_keyFrameId;
        return false;
    }
    for (uint32_t k = 1; k < span; ++k) {
        const uint32_t id = wide ? m_keyFrameId + k : ((m_keyFrameId + k) & 0xFFFFu);
        if (m_refTable.find(id) == m_refTable.end()) {
            missing = id;
            return false;
        }
    }
    return true;
}

bool FrameRefBase::AllRefsHeld(const RefFrameInfo& info, uint32_t& missing) const
{
    const uint32_t n = info.refCount < 16 ? info.refCount : 16;
    if (n >= 2 && info.refs[n - 1] == info.refs[0] && !ChainSinceKeyHeld(info.frameId, missing)) {
        return false;
    }
    for (uint32_t i = 1; i < n; ++i) {
        if (m_refTable.find(info.refs[i]) == m_refTable.end()) {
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
}

void FrameRefBase::ClearInvalidFrameInfo()
{
    uint64_t now = m_now();
    if (m_lastCleanTime == 0) {
        m_lastCleanTime = now;
        return;
    }
    if (now - m_lastCleanTime < kCleanIntervalMs) {
        return;
    }
    m_lastCleanTime = now;
    if (m_idList.size() <= kKeepFrames) {
        return;
    }
    while (m_idList.size() > kKeepFrames) {
        m_refTable.erase(m_idList.front());
        m_idList.pop_front();
    }
    if (m_missingTable.size() > kKeepFrames) {
        m_missingTable.clear();
    }
}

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
        refTimestamp = info.timestamp;
        Record(info);
        return true;
    }
    // The first reference is refFrameId; the others (a B picture's second
    // list) must have arrived as well.
    uint32_t missing = info.refFrameId;
    auto it = m_refTable.find(info.refFrameId);
    if (it != m_refTable.end() && AllRefsHeld(info, missing)) {
        TARN_LOG(kTraceDebug, "New frame %u, ref %u, frameId %u", info.timestamp, info.refFrameId, info.frameId);
        refTimestamp = it->second.timestamp;
        Record(info);
        return true;
    }
    auto miss = m_missingTable.find(info.frameId);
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
