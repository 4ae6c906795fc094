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
        refTimestamp = info.timestamp;
        Record(info);
        return true;
    }
    auto it = m_refTable.find(info.refFrameId);
    if (it != m_refTable.end()) {
        TARN_LOG(kTraceDebug, "New frame %u, ref %u, frameId %u", info.timestamp, info.refFrameId, info.frameId);
        refTimestamp = it->second.timestamp;
        Record(info);
        return true;
    }
    auto miss = m_missingTable.find(info.frameId);
    if (miss != m_missingTable.end() && miss->second == info.refFrameId) {
        return false;
    }
#if defined(TARN_BUILD_CARRIER)
    const int32_t level = kTraceDebug;
#else
    const int32_t level = kTraceError;
#endif
    TARN_LOG(level, "The ref(%u) of frame(%u)  frameId %u is not complete.", info.refFrameId, info.timestamp,
             info.frameId);
    m_missingTable[info.frameId] = info.refFrameId;
    return false;
}

}  // namespace tarn
