/*
 * Keeps one sync record per user and finds it through either of the user's SSRCs, so that audio
 * and video render times meet in one place. An SSRC has to be bound by ConfigStream before its
 * updates count; until then they are dropped. Each video update is compared with the last audio
 * time and feeds the statistics that the getters read. Binding, deleting and clearing hold m_lock
 * exclusively, while render updates and lookups share it and write only atomics. A separate set of
 * counters compares the last sent audio and video timestamps, without regard to users.
 */
#include "streamSync/streamSyncMgr.h"

namespace streamCarrier {

std::atomic<uint32_t> StreamSyncMgr::m_printCount{0};

StreamSyncMgr* StreamSyncMgr::GetInst()
{
    static StreamSyncMgr inst;
    return &inst;
}

StreamSyncMgr::StreamSyncMgr()
{
    TRANS_LOGI(m_extLogInfo) << "new StreamSyncMgr Instance";
}

StreamSyncMgr::~StreamSyncMgr()
{
    TRANS_LOGI(m_extLogInfo) << "release StreamSyncMgr Instance";
}

void StreamSyncMgr::EnableStreamSync(bool enable)
{
    // Only stored here: updates and getters run whatever its value, so a caller that wants sync
    // off has to test the flag itself.
    m_enabled = enable;
}

bool StreamSyncMgr::IsStreamSyncEnable()
{
    return m_enabled;
}

void StreamSyncMgr::SetAudioPlayDelay(uint32_t ms)
{
    // One static value serves all users. It is taken off when the audio time is read, not when it
    // is stored, so a change also applies to times already recorded.
    StreamSync::m_playDelay = ms;
    TRANS_LOGI(m_extLogInfo) << "playDelay " << ms;
}

int32_t StreamSyncMgr::ConfigAudioStream(uint64_t userUid, uint32_t ssrc)
{
    return ConfigStream(userUid, ssrc, false);
}

int32_t StreamSyncMgr::ConfigVideoStream(uint64_t userUid, uint32_t ssrc)
{
    return ConfigStream(userUid, ssrc, true);
}

int32_t StreamSyncMgr::ConfigStream(uint64_t userUid, uint32_t ssrc, bool video)
{
    WriteLockScoped lock(m_lock);
    // Builds the record in place, since StreamSync cannot be copied, and keeps an existing one, so
    // a user's second stream joins the first.
    StreamSync& sync = m_users.try_emplace(userUid).first->second;
    m_ssrcToUser[ssrc] = userUid;
    if (video) {
        sync.m_videoSsrc = ssrc;
        TRANS_LOGI(m_extLogInfo) << "video ssrc " << ssrc;
        // 0 stands for "nothing rendered yet" and makes the next non-zero time be logged as the
        // first of this binding.
        sync.m_lastVideoRenderTime = 0;
    } else {
        sync.m_audioSsrc = ssrc;
        TRANS_LOGI(m_extLogInfo) << "audio ssrc " << ssrc;
        sync.m_lastAudioRenderTime = 0;
    }
    TRANS_LOGI(m_extLogInfo) << "clear";
    // The offsets depend on both streams, so binding either one restarts the statistics; the other
    // stream's render time is kept.
    sync.m_statistics.Clear();
    TRANS_LOGI(m_extLogInfo) << " userUid " << userUid << " ssrc " << ssrc;
    return 0;
}

// Unbinds one stream and drops the user's record with its last stream. With audio 11 and video 22
// bound, deleting 11 sets m_audioSsrc to 0 and keeps the record; deleting 22 then erases it. An
// SSRC that a later binding has replaced matches neither side, so only its index entry goes.
void StreamSyncMgr::DeleteStream(uint32_t ssrc)
{
    WriteLockScoped lock(m_lock);
    auto idx = m_ssrcToUser.find(ssrc);
    if (idx == m_ssrcToUser.end()) {
        return;
    }
    uint64_t userUid = idx->second;
    m_ssrcToUser.erase(idx);
    auto user = m_users.find(userUid);
    if (user == m_users.end()) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << " ssrc " << ssrc;
    StreamSync& sync = user->second;
    if (sync.m_audioSsrc == ssrc) {
        if (sync.m_videoSsrc != 0) {
            sync.m_audioSsrc = 0;
        } else {
            m_users.erase(user);
        }
    } else if (sync.m_videoSsrc == ssrc) {
        if (sync.m_audioSsrc != 0) {
            sync.m_videoSsrc = 0;
        } else {
            m_users.erase(user);
        }
    }
}

// Accepts an audio or a video SSRC, as both lead to the same user. The pointer refers into
// m_users, so it must not be used after the caller releases the lock.
StreamSync* StreamSyncMgr::FindBySsrc(uint32_t ssrc)
{
    auto idx = m_ssrcToUser.find(ssrc);
    if (idx == m_ssrcToUser.end()) {
        return nullptr;
    }
    auto user = m_users.find(idx->second);
    return user == m_users.end() ? nullptr : &user->second;
}

int32_t StreamSyncMgr::UpdateAudioRenderTime(uint32_t ssrc, uint64_t timeMs)
{
    ReadLockScoped lock(m_lock);
    StreamSync* sync = FindBySsrc(ssrc);
    if (sync == nullptr) {
        // An unbound SSRC also gives 0, so the result does not tell whether the time was stored.
        return 0;
    }
    if (sync->m_lastAudioRenderTime == 0 && timeMs != 0) {
        TRANS_LOGI(m_extLogInfo) << "audio ssrc " << ssrc << " current audio render time " << timeMs
                                 << " lastVideoRenderTime " << sync->m_lastVideoRenderTime.load();
    }
    sync->m_lastAudioRenderTime = timeMs;
    return 0;
}

int32_t StreamSyncMgr::UpdateVideoRenderTime(uint32_t ssrc, uint64_t timeMs)
{
    ReadLockScoped lock(m_lock);
    StreamSync* sync = FindBySsrc(ssrc);
    if (sync == nullptr) {
        return 0;
    }
    if (sync->m_lastVideoRenderTime == 0 && timeMs != 0) {
        TRANS_LOGI(m_extLogInfo) << "video ssrc " << ssrc << " current video render time " << timeMs
                                 << " lastAudioRenderTime " << sync->m_lastAudioRenderTime.load();
    }
    sync->m_lastVideoRenderTime = timeMs;
    // Offsets are sampled here and not on audio updates, so there is one attempt per video update,
    // against the latest audio time net of the play delay.
    sync->UpdateStreamRenderSync(sync->GetAudioRenderTimeNetOfDelay(), timeMs);
    return 0;
}

uint64_t StreamSyncMgr::GetAudioLastRenderTime(uint32_t ssrc)
{
    ReadLockScoped lock(m_lock);
    StreamSync* sync = FindBySsrc(ssrc);
    return sync == nullptr ? 0 : sync->GetAudioRenderTimeNetOfDelay();
}

uint64_t StreamSyncMgr::GetAudioLastRenderTimeByVideoSsrc(uint32_t ssrc)
{
    return GetAudioLastRenderTime(ssrc);
}

uint64_t StreamSyncMgr::GetVideoLastRenderTime(uint32_t ssrc)
{
    ReadLockScoped lock(m_lock);
    StreamSync* sync = FindBySsrc(ssrc);
    return sync == nullptr ? 0 : sync->m_lastVideoRenderTime.load();
}

// Uses the SSRC only to check that it is bound; both times come from the caller. Video 10100
// against audio 10000 gives 100 and sets +60, and 9900 against 10000 gives -100 and sets -30. From
// -60 to 60, and from 1500 up, param is left as it was, so the caller must preset it.
void StreamSyncMgr::GetStreamSyncDelay(uint32_t ssrc, uint64_t videoRenderTime, uint64_t audioRenderTime,
                                       QueltoStreamSyncParam& param)
{
    ReadLockScoped lock(m_lock);
    if (FindBySsrc(ssrc) == nullptr || videoRenderTime == 0 || audioRenderTime == 0) {
        return;
    }
    // Subtracting the low 32 bits unsigned keeps the difference right when they wrap between the
    // two times.
    int32_t offset =
        static_cast<int32_t>(static_cast<uint32_t>(videoRenderTime) - static_cast<uint32_t>(audioRenderTime));
    if (offset > 60 && offset <= 1499) {
        param.offset = 60.0f;
    } else if (offset <= -61) {
        param.offset = -30.0f;
    }
}

uint32_t StreamSyncMgr::GetStatistic(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type, int which)
{
    ReadLockScoped lock(m_lock);
    StreamSync* sync = FindBySsrc(ssrc);
    if (sync == nullptr) {
        return 0xFFFFFFFFu;
    }
    const StreamSyncDelaySet& set = sync->m_statistics.Select(type);
    int32_t value = which == 0 ? set.max.load() : which == 1 ? set.min.load() : set.mean.load();
    // Negative offsets come back as their 32-bit pattern, -30 as 4294967266, so callers must cast
    // to int32_t.
    return static_cast<uint32_t>(value);
}

uint32_t StreamSyncMgr::GetStreamSyncMaxDelay(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type)
{
    return GetStatistic(ssrc, type, 0);
}

uint32_t StreamSyncMgr::GetStreamSyncMinDelay(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type)
{
    return GetStatistic(ssrc, type, 1);
}

uint32_t StreamSyncMgr::GetStreamSyncMeanDelay(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type)
{
    return GetStatistic(ssrc, type, 2);
}

uint32_t StreamSyncMgr::ClearStreamSyncStatistcs(uint32_t ssrc)
{
    // Exclusive, so that a clear never interleaves with an update of the set.
    WriteLockScoped lock(m_lock);
    StreamSync* sync = FindBySsrc(ssrc);
    if (sync == nullptr) {
        return 0xFFFFFFFFu;
    }
    sync->m_statistics.Clear();
    return 0;
}

void StreamSyncMgr::UpdateLastSendAudioTimeStamp(uint64_t timeStamp)
{
    m_lastSendAudioTimeStamp = timeStamp;
}

void StreamSyncMgr::UpdateLastSendVideoTimeStamp(uint64_t timeStamp)
{
    m_lastSendVideoTimeStamp = timeStamp;
}

uint64_t StreamSyncMgr::GetLastSendAudioTimeStamp()
{
    return m_lastSendAudioTimeStamp;
}

// Takes one sample of video minus audio from the last sent timestamps. Offsets 40 and then 20 give
// total 60, mean 30, max 40 and min 20. The shared lock keeps ClearStreamSendSyncStatistcs from
// resetting the counters halfway through.
void StreamSyncMgr::UpdateStreamSendSync()
{
    ReadLockScoped lock(m_lock);
    uint64_t audio = m_lastSendAudioTimeStamp;
    uint64_t video = m_lastSendVideoTimeStamp;
    // 0 means that no timestamp of that kind has been recorded yet, so there is nothing to
    // compare.
    if (audio == 0 || video == 0) {
        return;
    }
    int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(video) - static_cast<uint32_t>(audio));
    int32_t count = m_sendCount;
    // Added as unsigned because signed overflow would be undefined behaviour.
    int32_t total = static_cast<int32_t>(static_cast<uint32_t>(m_sendTotal.load()) + static_cast<uint32_t>(offset));
    // The first sample sets both bounds; otherwise the initial 0 would stay as a max or min that
    // was never measured.
    if (count == 0) {
        m_sendMax = offset;
        m_sendMin = offset;
        m_sendMean = total;
    } else {
        if (offset > m_sendMax) {
            m_sendMax = offset;
        } else if (offset < m_sendMin) {
            m_sendMin = offset;
        }
        uint32_t newCount = static_cast<uint32_t>(count) + 1;
        // Guards the division for the case that the counter has wrapped round to 0.
        if (newCount != 0) {
            m_sendMean = total / static_cast<int32_t>(newCount);
        }
    }
    m_sendTotal = total;
    uint32_t printed = m_printCount++;
    // Logs three calls in a row out of every 150: 0 to 2, 150 to 152 and so on. The logged count
    // does not yet include this sample.
    if (printed % 150 <= 2) {
        TRANS_LOGI(m_extLogInfo) << " Send Delay mean " << m_sendMean.load() << " min " << m_sendMin.load() << " max "
                                 << m_sendMax.load() << " total " << total << " count " << count << " dif "
                                 << offset << " audio " << audio << " video " << video;
    }
    m_sendCount = static_cast<int32_t>(static_cast<uint32_t>(count) + 1);
}

uint32_t StreamSyncMgr::GetStreamSendSyncMaxDelay()
{
    return static_cast<uint32_t>(m_sendMax.load());
}

uint32_t StreamSyncMgr::GetStreamSendSyncMinDelay()
{
    return static_cast<uint32_t>(m_sendMin.load());
}

uint32_t StreamSyncMgr::GetStreamSendSyncMeanDelay()
{
    return static_cast<uint32_t>(m_sendMean.load());
}

int32_t StreamSyncMgr::ClearStreamSendSyncStatistcs()
{
    // The last sent timestamps stay, so the next UpdateStreamSendSync can sample at once, and
    // count 0 makes it set the bounds anew.
    WriteLockScoped lock(m_lock);
    m_sendMax = 0;
    m_sendMean = 0;
    m_sendMin = 0;
    m_sendTotal = 0;
    m_sendCount = 0;
    return 0;
}

// The outputs are written only when the user exists; an SSRC of 0 means that side is not bound.
bool StreamSyncMgr::GetUserForTest(uint64_t userUid, uint32_t& audioSsrc, uint32_t& videoSsrc)
{
    ReadLockScoped lock(m_lock);
    auto it = m_users.find(userUid);
    if (it == m_users.end()) {
        return false;
    }
    audioSsrc = it->second.m_audioSsrc;
    videoSsrc = it->second.m_videoSsrc;
    return true;
}

}  // namespace streamCarrier
