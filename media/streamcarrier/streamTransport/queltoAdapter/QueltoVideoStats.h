// What a frame-mode video stream sees itself (frames, bytes, gaps, freezes of
// the received video), beside the engine's snapshots, and the two public
// statistics records built from both.
#ifndef QUELTO_VIDEO_STATS_H
#define QUELTO_VIDEO_STATS_H

#include <cstdint>
#include <mutex>

#include "StreamCarrierVideoStream.h"
#include "queltoAdapter/QueltoStatsBase.h"

namespace streamCarrier {

class QueltoVideoStats : public QueltoStatsBase {
public:
    explicit QueltoVideoStats(const ExtLogInfo& log);
    void Accumulate() override {}
    void CalculatePeriodFromLastCall(int64_t) override {}

    void UpdateSendStreamId(int32_t id);
    void UpdateRecvStreamId(int32_t id);
    // relMs: monotonic ms since the video start time.
    void UpdateSendStats(uint32_t ssrc, int32_t streamId, uint32_t relMs, const TransportVideoFrameInfo& frame,
                         const QueltoVideoDataInfo& info);
    void UpdateRecvStats(uint32_t ssrc, int32_t streamId, uint32_t relMs, const TransportVideoFrameInfo& frame,
                         const QueltoVideoDataInfo& info);
    void UpdateFirstPktInfo(uint32_t timeStamp, uint64_t sequenceNumber);
    void UpdateBitrateParams(uint32_t min, uint32_t max);
    void UpdateSendDataCache(uint32_t bytes);
    void UpdateRecvFrameCache(uint32_t frames);
    void ClearStats();

    void GetSendStatistics(TransportVideoUpStreamStatistics& out, QueltoStreamSendStats send,
                           QueltoConnStatistic conn);
    void GetRecvStatistics(TransportVideoDownStreamStatistics& out, QueltoStreamRecvStats& recv,
                           QueltoConnStatistic& conn);

private:
    void PrintFrameInfo(const char* word, bool sending, uint32_t ssrc, uint32_t length, uint32_t relMs,
                        const QueltoVideoDataInfo& info);
    void PrintSendStatistics(QueltoConnStatistic& conn, QueltoStreamSendStats& send, int64_t now);
    void PrintRecvStatistics(QueltoConnStatistic& conn, QueltoStreamRecvStats& recv, int64_t now);

    // One lock for the counters: each is written by one thread and read by the getters.
    std::mutex m_mu;
    uint32_t m_sendSsrc = 0;
    int32_t m_sendStreamId = -1;
    uint32_t m_recvSsrc = 0;
    int32_t m_recvStreamId = -1;
    uint32_t m_codec = 0;
    bool m_isSend = false;
    int64_t m_periodStartMs = 0;

    uint64_t m_sentBytes = 0;
    uint64_t m_sentFrames = 0;
    uint32_t m_periodSendFrames = 0;
    uint32_t m_inputFrameRate = 0;
    uint32_t m_maxSendGap = 0;
    uint32_t m_minSendGap = 0xFFFFFFFFu;
    uint32_t m_lastMaxSendGap = 0;
    uint32_t m_lastMinSendGap = 0;
    int64_t m_lastSendMs = 0;
    uint32_t m_minBitrate = 0;
    uint32_t m_maxBitrate = 0;
    uint32_t m_sendDataCache = 0;
    int64_t m_lastSendPrintMs = 0;

    uint64_t m_recvBytes = 0;
    uint64_t m_periodRecvBytes = 0;
    uint32_t m_recvBitrate = 0;
    uint64_t m_recvFrames = 0;
    uint32_t m_periodRecvFrames = 0;
    uint32_t m_keyFrames = 0;
    uint32_t m_maxRecvGap = 0;
    uint64_t m_sumRecvGap = 0;
    uint32_t m_lastMaxRecvGap = 0;
    uint32_t m_lastAvgRecvGap = 0;
    int64_t m_lastRecvMs = 0;
    uint64_t m_runTime = 0;
    uint32_t m_freeze200 = 0;
    uint64_t m_freezeTime200 = 0;
    uint32_t m_freeze600 = 0;
    uint64_t m_freezeTime600 = 0;
    uint32_t m_freeze1000 = 0;
    uint64_t m_freezeTime1000 = 0;
    uint32_t m_freezeOver1000 = 0;
    uint64_t m_freezeTimeOver1000 = 0;
    float m_rate200 = 0;
    float m_rate600 = 0;
    float m_rate1000 = 0;
    uint64_t m_engineFreezeCount = 0;
    uint64_t m_engineFreezeTime = 0;
    int64_t m_firstStatsMs = 0;
    uint32_t m_firstPktTs = 0;
    uint64_t m_firstPktSn = 0;
    uint32_t m_recvFrameCache = 0;
    int64_t m_lastRecvPrintMs = 0;

    uint32_t m_lastFrameRelMs = 0;
    uint32_t m_lastFrameTs = 0;
    uint32_t m_lastFramePoc = 0;
    uint32_t m_lastInfoLineMs = 0;
};

}  // namespace streamCarrier

#endif
