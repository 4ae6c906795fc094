/*
 * Wraps one engine stream on one connection and guards both handles, so that no engine call made
 * here can overlap the stream's deletion. Init picks the up or down creation, which the derived
 * class supplies; QueltoStreamCreateAdaptor sets the stream handle, and the other adaptors check
 * the handles and call the engine under the read side of m_handleLock. QueltoStreamDeleteAdaptor
 * takes the write side and clears both handles, after which the adaptors refuse. Statistics are
 * pulled from the engine into m_statsObject under m_statsLock and read back from there.
 */
#include "queltoAdapter/QueltoStreamBase.h"

#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoStatsBase.h"
#include "streamSync/streamSyncMgr.h"
#include "utils/RtcCheckCallbackTimer.h"
#include "zorvic.h"

namespace streamCarrier {

namespace {

const char* const kNoHandles = "#_queltoStream == nullptr || m_queltoConn == nullptr";
// The engine code for a full real-time send queue is passed on as its own value, so that callers
// can tell it from other failures, which become -1.
constexpr int32_t kEngineRtdBacklog = -2;
constexpr int32_t kRtdBacklogCode = -10;

inline int32_t MapResult(int32_t engine) { return engine == 0 ? 0 : -1; }

}  // namespace

// Only policy 3 is passed through; any other value becomes 0. The delays are copied as they are,
// without checking that min is below max.
void ConvertJitterBufferPolicy(TransportJbDelayParams& in, QueltoJitterBufferParams& out)
{
    out.policy = in.policy == 3 ? 3 : 0;
    out.minDepth = in.minDelay;
    out.maxDepth = in.maxDelay;
    TRANS_LOGI(ExtLogInfo()) << "policy:" << out.policy << " min:" << out.minDepth << " max:" << out.maxDepth;
}

// Takes the connection handle but creates no engine stream; that waits for Init. The connection
// statistics are zeroed so that GetConnStats has defined content before the first SetConnStats.
QueltoStreamBase::QueltoStreamBase(QueltoConnHandle* conn, uint32_t ssrc, QueltoStreamDirection dir,
                                   QueltoStreamType type, const ExtLogInfo& log, TransportScene scene)
    : m_ssrc(ssrc), m_direction(dir), m_streamType(type), m_scene(scene), m_queltoConn(conn)
{
    m_extLogInfo = log;
    std::memset(&m_connStats, 0, sizeof(m_connStats));
}

// Makes no engine call itself: in this class the engine stream is deleted only by
// QueltoStreamDeleteAdaptor.
QueltoStreamBase::~QueltoStreamBase() = default;

int32_t QueltoStreamBase::Init(int32_t connId, int32_t streamId)
{
    // The ids are stored before the creation because QueltoStreamCreateAdaptor already logs
    // m_streamId.
    m_connId = connId;
    m_streamId = streamId;
    // Stays 0 for a direction that is neither up nor down, in which case nothing is created.
    int32_t ret = 0;
    if (m_direction == QUELTO_STREAM_DIRECTION_UP) {
        ret = CreateUpStream();
    } else if (m_direction == QUELTO_STREAM_DIRECTION_DOWN) {
        ret = CreateDownStream();
    }
    TRANS_LOGI(m_extLogInfo) << "Create quelto stream success ssrc: " << m_ssrc << " dir: " << m_direction
                             << " ret: " << ret;
    return ret;
}

int64_t QueltoStreamBase::GetWallTimestamp() { return StreamCarrierCommon::RtcGetSystemTimestamp(); }

void QueltoStreamBase::SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer)
{
    m_checkTimer = std::move(timer);
}

// Uses the write side of the handle lock, so the swap waits for adaptor calls in progress. Only
// the bare pointer is stored.
void QueltoStreamBase::SetFrameConnection(IFrameConnection* connection)
{
    WriteLockScoped lk(m_handleLock);
    m_frameConnection = connection;
}

void QueltoStreamBase::SetBitrateNotifier(BitrateNotifier notifier)
{
    std::lock_guard<std::mutex> lk(m_notifierMutex);
    m_bitrateNotifier = std::move(notifier);
}

// The notifier is copied under the mutex and called after its release, so it may itself call
// SetBitrateNotifier without deadlock. Without a notifier the result is 0.
int32_t QueltoStreamBase::NotifyInternalBitrate(uint32_t minBitrate, uint32_t maxBitrate)
{
    BitrateNotifier notifier;
    {
        std::lock_guard<std::mutex> lk(m_notifierMutex);
        notifier = m_bitrateNotifier;
    }
    return notifier ? notifier(m_ssrc, minBitrate, maxBitrate) : 0;
}

void QueltoStreamBase::GetStreamMinMaxBitrate(uint32_t& min, uint32_t& max)
{
    min = m_minBitrate;
    max = m_maxBitrate;
}

void QueltoStreamBase::SetStreamUpParam(const TransportStreamUpParam& param) { m_upParam = param; }

void QueltoStreamBase::SetDownParam(const TransportStreamDownParam& param)
{
    m_jbDelay = param.jbDelay;
    (void)m_streamUid.exchange(param.streamUid);
}

// A type 1 stream in mode 1 counts as valid without any handles. The answer holds only until the
// lock is released, which is why each adaptor checks the handles again under its own lock.
bool QueltoStreamBase::IsValid()
{
    if (m_streamType == 1 && m_zidiriMode == 1) {
        return true;
    }
    ReadLockScoped lk(m_handleLock);
    if (m_queltoStream != nullptr && m_queltoConn != nullptr) {
        return true;
    }
    TRANS_LOGE(m_extLogInfo) << "#m_queltoStream == nullptr || m_queltoConn == nullptr";
    return false;
}

// The counterpart of IsValid for the time before creation: the connection must be set and the
// stream must not be. After QueltoStreamDeleteAdaptor both are null, so this fails and the object
// cannot be initialised a second time.
bool QueltoStreamBase::IsInitValid()
{
    if (m_streamType == 1 && m_zidiriMode == 1) {
        return true;
    }
    ReadLockScoped lk(m_handleLock);
    if (m_queltoStream == nullptr && m_queltoConn != nullptr) {
        return true;
    }
    TRANS_LOGE(m_extLogInfo) << "#_queltoStream != nullptr || m_queltoConn == nullptr";
    return false;
}

int32_t QueltoStreamBase::QueltoStreamCreateAdaptor(const char* func, int32_t line, int32_t userId,
                                                    QueltoStreamAttrParams* attr)
{
    // The write side makes check and assignment one step, so two callers cannot both create an
    // engine stream.
    WriteLockScoped lk(m_handleLock);
    if (m_queltoConn == nullptr || m_queltoStream != nullptr || attr == nullptr) {
        TRANS_LOGE(m_extLogInfo) << kNoHandles;
        return -1;
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-Stream " << func << " : " << line << " streamId:" << m_streamId
                             << " ssrc:" << m_ssrc << " type:" << attr->streamType
                             << " prio:" << static_cast<uint32_t>(attr->priority) << " ssrc:" << attr->localSsrc
                             << " rssrc:" << attr->remoteSsrc << " direct:" << attr->direction;
    QueltoStreamHandle* handle = QueltoAdapter::StreamCreate(m_queltoConn, userId, attr);
    if (handle == nullptr) {
        // A refused engine stream fails the stream's creation.
        TRANS_LOGE(m_extLogInfo) << "#Quick-Stream create refused, ssrc:" << m_ssrc << " streamId:" << m_streamId;
        // m_queltoStream is still null here, so another creation attempt remains possible.
        return -1;
    }
    m_queltoStream = handle;
    // Kept for the log line of the delete adaptor.
    m_priority = attr->priority;
    return 0;
}

int32_t QueltoStreamBase::QueltoStreamDeleteAdaptor(const char* func, int32_t line)
{
    // Waits until the adaptor calls holding the read side have returned; later ones find null
    // handles and give -1.
    WriteLockScoped lk(m_handleLock);
    TRANS_LOGI(m_extLogInfo) << "#Quick-Stream " << func << " line: " << line << " streamId:" << m_streamId
                             << " ssrc:" << m_ssrc << " type:" << m_streamType << " prio:" << m_priority;
    if (m_queltoConn == nullptr || m_queltoStream == nullptr) {
        TRANS_LOGE(m_extLogInfo) << kNoHandles;
        return -1;
    }
    (void)QueltoAdapter::StreamDelete(m_queltoConn, m_queltoStream);
    TRANS_LOGI(m_extLogInfo) << "#Quick-Stream end";
    // Both handles are cleared whatever StreamDelete returned, so a second delete gives -1 instead
    // of passing a dead handle to the engine. The connection itself is not closed here, only
    // forgotten.
    m_queltoStream = nullptr;
    m_queltoConn = nullptr;
    return 0;
}

// The read side is held for the whole engine call: the delete adaptor waits.
#define QUELTO_STREAM_CALL(call)                                \
    ReadLockScoped lk(m_handleLock);                            \
    if (m_queltoConn == nullptr || m_queltoStream == nullptr) { \
        TRANS_LOGE(m_extLogInfo) << kNoHandles;                 \
        return -1;                                              \
    }                                                           \
    return MapResult(call)

// The macro declares the lock and ends in a return, so it has to be the last statement of a
// function and can stand there only once. Its argument is evaluated after the handle check, and
// the engine's result is reduced to 0 or -1.
int32_t QueltoStreamBase::QueltoStreamSetParamsAdaptor(const char*, int32_t, uint32_t key, const void* value)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamSetParams(m_queltoStream, key, value));
}

int32_t QueltoStreamBase::QueltoStreamRequestVideoFirAdaptor()
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamRequestVideoFir(m_queltoStream));
}

// The registration is logged before the handles are checked, so the line also appears for a call
// that is then refused.
int32_t QueltoStreamBase::QueltoStreamRegEventsCallbackAdaptor(const char* func, int32_t line,
                                                               const QueltoStreamEvents* events)
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-Stream " << func << " line: " << line << " streamId:" << m_streamId
                             << " ssrc:" << m_ssrc;
    QUELTO_STREAM_CALL(QueltoAdapter::StreamRegEventsCallback(m_queltoStream, events));
}

int32_t QueltoStreamBase::QueltoStreamRegDataOutCallbackAdaptor(const char*, int32_t,
                                                                const QueltoStreamDataOutCallback* callbacks)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamRegDataOutCallback(m_queltoStream, callbacks));
}

int32_t QueltoStreamBase::QueltoStreamInputVideoDataAdaptor(uint8_t* data, uint32_t len,
                                                            const QueltoVideoDataInfo* info)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamInputVideoData(m_queltoStream, data, len, info));
}

int32_t QueltoStreamBase::QueltoStreamInputAudioDataAdaptor(uint8_t* data, uint32_t len,
                                                            const QueltoAudioDataInfo* info)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamInputAudioData(m_queltoStream, data, len, info));
}

int32_t QueltoStreamBase::QueltoStreamGetAudioDataAdaptor(uint8_t* data, uint32_t* len,
                                                          const QueltoAudioOutParams* params,
                                                          QueltoAudioDataInfo* info)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamGetAudioData(m_queltoStream, data, len, params, info));
}

// The function name and line are ignored here, so UpdateStreamSendStats can pass nullptr and 0.
int32_t QueltoStreamBase::QueltoStreamGetSendStatsAdaptor(const char*, int32_t, QueltoStreamSendStats* stats)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamGetSendStats(m_queltoStream, stats));
}

int32_t QueltoStreamBase::QueltoStreamGetRecvStatsAdaptor(const char*, int32_t, QueltoStreamRecvStats* stats)
{
    QUELTO_STREAM_CALL(QueltoAdapter::StreamGetRecvStats(m_queltoStream, stats));
}

#undef QUELTO_STREAM_CALL

// Written out instead of using the macro, because the macro would flatten the backlog code: -2
// from the engine becomes -10 here, any other failure -1.
int32_t QueltoStreamBase::QueltoStreamInputRealTimeDataAdaptor(uint8_t* data, uint32_t len,
                                                               const QueltoRealTimeDataInfo* info)
{
    ReadLockScoped lk(m_handleLock);
    if (m_queltoConn == nullptr || m_queltoStream == nullptr) {
        TRANS_LOGE(m_extLogInfo) << kNoHandles;
        return -1;
    }
    const int32_t ret = QueltoAdapter::StreamInputRealTimeData(m_queltoStream, data, len, info);
    if (ret == 0) {
        return 0;
    }
    // info may be null, in which case the failure is logged with timestamp 0.
    const uint32_t ts = info != nullptr ? info->timestamp : 0;
    if (ret == kEngineRtdBacklog) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-cmd FAILED, The accumulated data sent exceeds the limit. timeStamp:" << ts;
        return kRtdBacklogCode;
    }
    TRANS_LOGE(m_extLogInfo) << "#Quick-cmd FAILED, timeStamp:" << ts;
    return -1;
}

// Needs only the connection handle, so it also works before the engine stream exists; after the
// delete adaptor it gives -1.
int32_t QueltoStreamBase::QueltoConnGetStatisticsAdaptor(const char*, int32_t, QueltoConnStatistic* stats)
{
    ReadLockScoped lk(m_handleLock);
    if (m_queltoConn == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "m_queltoConn == nullptr";
        return -1;
    }
    return MapResult(QueltoAdapter::ConnGetStatistics(m_queltoConn, stats));
}

// Without both handles this does nothing and reports nothing, and out is left as the caller set
// it.
void QueltoStreamBase::QueltoConnProcessAdaptor(const char*, int32_t, uint32_t mask, uint32_t* out)
{
    ReadLockScoped lk(m_handleLock);
    if (m_queltoConn != nullptr && m_queltoStream != nullptr) {
        (void)QueltoAdapter::ConnProcess(m_queltoConn, m_queltoStream, mask, out);
    }
}

// Locks are taken in the order m_statsLock, m_handleLock, then the lock inside the statistics
// object. Code that holds m_handleLock must therefore not wait for m_statsLock. In Zidiri mode the
// engine is not asked and the previous snapshot stays.
void QueltoStreamBase::UpdateStreamSendStats()
{
    WriteLockScoped lk(m_statsLock);
    if (IsZidiriMode()) {
        return;
    }
    QueltoStreamSendStats stats;
    // The result of the fetch is ignored, so the zeroing matters: with null handles a snapshot of
    // zeros is stored, not stack content.
    std::memset(&stats, 0, sizeof(stats));
    (void)QueltoStreamGetSendStatsAdaptor(nullptr, 0, &stats);
    if (m_statsObject != nullptr) {
        m_statsObject->SetQueltoSendStats(stats);
    }
}

// Receive side of the same scheme, with the same lock order and the same zeroed snapshot when the
// handles are missing.
void QueltoStreamBase::UpdateStreamRecvStats()
{
    WriteLockScoped lk(m_statsLock);
    if (IsZidiriMode()) {
        return;
    }
    QueltoStreamRecvStats stats;
    std::memset(&stats, 0, sizeof(stats));
    (void)QueltoStreamGetRecvStatsAdaptor(nullptr, 0, &stats);
    if (m_statsObject != nullptr) {
        m_statsObject->SetQueltoRecvStats(stats);
    }
}

// Leaves the caller's structure untouched when there is no statistics object, so the caller should
// initialise it.
void QueltoStreamBase::GetStreamSendStats(QueltoStreamSendStats* stats)
{
    ReadLockScoped lk(m_statsLock);
    if (stats != nullptr && m_statsObject != nullptr) {
        m_statsObject->GetQueltoSendStats(*stats);
    }
}

void QueltoStreamBase::GetStreamRecvStats(QueltoStreamRecvStats* stats)
{
    ReadLockScoped lk(m_statsLock);
    if (stats != nullptr && m_statsObject != nullptr) {
        m_statsObject->GetQueltoRecvStats(*stats);
    }
}

// Stores a full copy under the write side, so a concurrent GetConnStats sees either the old or the
// new figures, not a mixture. A null pointer keeps the old ones.
void QueltoStreamBase::SetConnStats(QueltoConnStatistic* stats)
{
    if (stats == nullptr) {
        return;
    }
    WriteLockScoped lk(m_statsLock);
    (void)memcpy_s(&m_connStats, sizeof(m_connStats), stats, sizeof(m_connStats));
}

void QueltoStreamBase::GetConnStats(QueltoConnStatistic* stats)
{
    if (stats == nullptr) {
        return;
    }
    ReadLockScoped lk(m_statsLock);
    (void)memcpy_s(stats, sizeof(*stats), &m_connStats, sizeof(m_connStats));
}

// Reads the three delays first and clears the manager's figures for this ssrc last, so each call
// covers the time since the previous clearing. Clearing earlier would lose the period.
void QueltoStreamBase::UpdateStreamSyncDelay()
{
    StreamSyncMgr* mgr = StreamSyncMgr::GetInst();
    m_recvSyncDelay.maxDelay = mgr->GetStreamSyncMaxDelay(m_ssrc, STREAM_SYNC_RENDER_DELAY);
    m_recvSyncDelay.minDelay = mgr->GetStreamSyncMinDelay(m_ssrc, STREAM_SYNC_RENDER_DELAY);
    m_recvSyncDelay.meanDelay = mgr->GetStreamSyncMeanDelay(m_ssrc, STREAM_SYNC_RENDER_DELAY);
    (void)mgr->ClearStreamSyncStatistcs(m_ssrc);
}

// The send figures are read and cleared without an ssrc, so unlike the receive side this does not
// select the stream's own entry.
void QueltoStreamBase::UpdateSendStreamSyncDelay()
{
    StreamSyncMgr* mgr = StreamSyncMgr::GetInst();
    m_sendSyncDelay.maxDelay = mgr->GetStreamSendSyncMaxDelay();
    m_sendSyncDelay.minDelay = mgr->GetStreamSendSyncMinDelay();
    m_sendSyncDelay.meanDelay = mgr->GetStreamSendSyncMeanDelay();
    (void)mgr->ClearStreamSendSyncStatistcs();
}

// Returns the values of the last UpdateStreamSyncDelay, without asking the manager again.
void QueltoStreamBase::GetStreamSyncDelay(TransportStreanSynDleay& delay) { delay = m_recvSyncDelay; }

void QueltoStreamBase::UpdateNotifyBitrateEvent(uint32_t bitrate)
{
    std::lock_guard<std::mutex> lk(m_notifyMutex);
    // At most three values are held. The fourth does not push out the oldest but empties the list
    // first: after 100, 200, 300 an added 400 stands alone.
    if (m_notifyBitrates.size() >= 3) {
        m_notifyBitrates.clear();
    }
    m_notifyBitrates.push_back(bitrate);
}

std::list<uint32_t> QueltoStreamBase::GetNotifyBitrateEvents()
{
    std::lock_guard<std::mutex> lk(m_notifyMutex);
    std::list<uint32_t> out;
    // The swap hands over the values and leaves an empty list in one step, so each event is
    // returned once.
    out.swap(m_notifyBitrates);
    return out;
}

}  // namespace streamCarrier
