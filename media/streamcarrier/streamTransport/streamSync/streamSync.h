// Lip-sync record of one user: the bound audio and video SSRCs, their last
// render times and the render-offset statistics.
#ifndef STREAM_SYNC_H
#define STREAM_SYNC_H

#include <atomic>
#include <cstdint>

#include "common/TransportLog.h"

namespace streamCarrier {

// Which statistics set a getter reads: 0 the receive set, any other value the render set.
enum STREAM_SYNC_DELAY_TYPE : int32_t {
    STREAM_SYNC_RECV_DELAY = 0,
    STREAM_SYNC_RENDER_DELAY = 1,
};

// max, mean, min, count and total of offsets video - audio in ms. The fields
// are written while only the shared side of the manager's lock is held, so
// each is atomic.
struct StreamSyncDelaySet {
    std::atomic<int32_t> max{0};
    std::atomic<int32_t> mean{0};
    std::atomic<int32_t> min{0};
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> total{0};

    void Clear();
    // Adds one offset; offsets of 2 s or more in magnitude are left out.
    void Add(uint64_t audioMs, uint64_t videoMs);
};

struct StreamSyncStatistcs {
    StreamSyncDelaySet render;
    StreamSyncDelaySet recv;

    void Clear();
    const StreamSyncDelaySet& Select(STREAM_SYNC_DELAY_TYPE type) const
    {
        return type == STREAM_SYNC_RECV_DELAY ? recv : render;
    }
};

class StreamSync {
public:
    StreamSync() = default;
    StreamSync(const StreamSync&) = delete;
    StreamSync& operator=(const StreamSync&) = delete;

    // The audio render time net of the process-wide play delay; 0 when smaller.
    uint64_t GetAudioRenderTimeNetOfDelay() const;
    void UpdateStreamRenderSync(uint64_t audioMs, uint64_t videoMs);
    void UpdateStreamRecvSync(uint64_t audioMs, uint64_t videoMs);

    StreamSyncStatistcs m_statistics;
    ExtLogInfo m_extLogInfo;
    std::atomic<uint32_t> m_audioSsrc{0};
    std::atomic<uint32_t> m_videoSsrc{0};
    std::atomic<uint64_t> m_lastAudioRenderTime{0};
    std::atomic<uint64_t> m_lastVideoRenderTime{0};

    static std::atomic<uint32_t> m_playDelay;
};

}  // namespace streamCarrier

#endif
