// Process-wide lip-sync coordinator: binds SSRCs to users, keeps render times
// and offset statistics, and gives the video streams their sync correction.
#ifndef STREAM_SYNC_MGR_H
#define STREAM_SYNC_MGR_H

#include <atomic>
#include <cstdint>
#include <map>

#include "StreamCarrierDefine.h"
#include "common/TransportLog.h"
#include "streamSync/streamSync.h"
#include "utils/TransportRWLock.h"

namespace streamCarrier {

class StreamSyncMgr {
public:
    static StreamSyncMgr* GetInst();

    void EnableStreamSync(bool enable);
    bool IsStreamSyncEnable();
    void SetAudioPlayDelay(uint32_t ms);

    int32_t ConfigAudioStream(uint64_t userUid, uint32_t ssrc);
    int32_t ConfigVideoStream(uint64_t userUid, uint32_t ssrc);
    void DeleteStream(uint32_t ssrc);

    int32_t UpdateAudioRenderTime(uint32_t ssrc, uint64_t timeMs);
    int32_t UpdateVideoRenderTime(uint32_t ssrc, uint64_t timeMs);
    uint64_t GetAudioLastRenderTime(uint32_t ssrc);
    uint64_t GetAudioLastRenderTimeByVideoSsrc(uint32_t ssrc);
    uint64_t GetVideoLastRenderTime(uint32_t ssrc);
    // Writes +60 or -30 ms into the record's offset when video and audio drift apart.
    void GetStreamSyncDelay(uint32_t ssrc, uint64_t videoRenderTime, uint64_t audioRenderTime,
                            QueltoStreamSyncParam& param);

    // 0xFFFFFFFF for an SSRC that is not bound.
    uint32_t GetStreamSyncMaxDelay(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type);
    uint32_t GetStreamSyncMinDelay(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type);
    uint32_t GetStreamSyncMeanDelay(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type);
    uint32_t ClearStreamSyncStatistcs(uint32_t ssrc);

    void UpdateLastSendAudioTimeStamp(uint64_t timeStamp);
    void UpdateLastSendVideoTimeStamp(uint64_t timeStamp);
    uint64_t GetLastSendAudioTimeStamp();
    void UpdateStreamSendSync();
    uint32_t GetStreamSendSyncMaxDelay();
    uint32_t GetStreamSendSyncMinDelay();
    uint32_t GetStreamSendSyncMeanDelay();
    int32_t ClearStreamSendSyncStatistcs();

    // For tests: whether a user record exists and its bound SSRCs.
    bool GetUserForTest(uint64_t userUid, uint32_t& audioSsrc, uint32_t& videoSsrc);

private:
    StreamSyncMgr();
    ~StreamSyncMgr();
    int32_t ConfigStream(uint64_t userUid, uint32_t ssrc, bool video);
    // Shared lock held by the caller.
    StreamSync* FindBySsrc(uint32_t ssrc);
    uint32_t GetStatistic(uint32_t ssrc, STREAM_SYNC_DELAY_TYPE type, int which);

    ExtLogInfo m_extLogInfo;
    std::map<uint64_t, StreamSync> m_users;
    std::map<uint32_t, uint64_t> m_ssrcToUser;
    TransportRWLock m_lock;
    std::atomic<bool> m_enabled{false};
    std::atomic<uint64_t> m_lastSendAudioTimeStamp{0};
    std::atomic<uint64_t> m_lastSendVideoTimeStamp{0};
    std::atomic<int32_t> m_sendMax{0};
    std::atomic<int32_t> m_sendMean{0};
    std::atomic<int32_t> m_sendMin{0};
    std::atomic<int32_t> m_sendTotal{0};
    std::atomic<int32_t> m_sendCount{0};
    static std::atomic<uint32_t> m_printCount;
};

}  // namespace streamCarrier

#endif
