/*
 * Keeps the running figures of a video stream and turns them, together with the engine's own
 * statistics, into the carrier's statistics structures and periodic log lines. Each frame goes
 * through UpdateSendStats or UpdateRecvStats, which add to totals, measure the gap since the
 * previous frame and close a measuring period once at least 1000 ms have passed. GetSendStatistics
 * and GetRecvStatistics then copy out the figures of the last closed period, the totals and the
 * engine's values, and print a line if one is due. One mutex, m_mu, guards this state, and the
 * Print helpers rely on their caller holding it. Both directions use the same period start and
 * last-frame fields, so figures stay meaningful when an object serves one direction.
 */
#include "queltoAdapter/QueltoVideoStats.h"

#include "common/StreamCarrierCommon.h"

namespace streamCarrier {

namespace {
int64_t WallMs() { return StreamCarrierCommon::RtcGetSystemTimestamp(); }
// Clamps a backward step to 0 instead of letting the unsigned subtraction wrap: 5000 after 5200
// gives 0, not 4294967096, so a reordered timestamp does not look like a huge gap.
uint32_t PosDiff(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
}  // namespace

QueltoVideoStats::QueltoVideoStats(const ExtLogInfo& log)
{
    m_extLogInfo = log;
    // Starting both print times at the present makes the first statistics line wait a full
    // interval instead of appearing on the first query.
    m_lastSendPrintMs = WallMs();
    m_lastRecvPrintMs = m_lastSendPrintMs;
}

// Lets the id be known before any frame is sent; UpdateSendStats stores the id again with every
// frame.
void QueltoVideoStats::UpdateSendStreamId(int32_t id)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_sendStreamId = id;
    m_isSend = true;
}

void QueltoVideoStats::UpdateRecvStreamId(int32_t id)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_recvStreamId = id;
    m_isSend = false;
}

// Logs every frame, at info level when something stands out and at debug level otherwise. Call it
// with m_mu held: it takes no lock itself, and locking the mutex again here would deadlock. Its
// intervals come from the caller's relMs and the frame timestamps, not from the wall clock that
// the gap statistics use.
void QueltoVideoStats::PrintFrameInfo(const char* word, bool sending, uint32_t ssrc, uint32_t length, uint32_t relMs,
                                      const QueltoVideoDataInfo& info)
{
    const uint32_t dTs = PosDiff(info.timestamp, m_lastFrameTs);
    const uint32_t dT = PosDiff(relMs, m_lastFrameRelMs);
    const uint32_t dPrint = PosDiff(relMs, m_lastInfoLineMs);
    // A jump means the frame id advanced by more than 3: after 10, frame 13 is normal and 14 is a
    // jump. The sum is done in 64 bits so that adding 3 to an id near the 32-bit limit cannot
    // wrap.
    const bool jump = static_cast<uint64_t>(info.frameId) > static_cast<uint64_t>(m_lastFramePoc) + 3;
    // Even a smooth stream gets an info line now and then: once more than 1000 ms have passed
    // since the last one when sending, or 5000 ms when receiving.
    const bool loud = jump || dT > 500 || dTs > 500 || dPrint > (sending ? 1000u : 5000u);
    const TransportLogLevel level = loud ? TRANS_LOG_INFO : TRANS_LOG_DEBUG;
    if (loud) {
        // Moves only on info lines, so the debug lines in between do not postpone the next regular
        // info line.
        m_lastInfoLineMs = relMs;
    }
    TRANS_LOG(level, m_extLogInfo) << "#Quick-Frame:" << word << " ssrc:" << ssrc << " rtpTime:" << info.timestamp
                                   << " pInter:" << dPrint << " sInter:" << dT << " rInter:" << dTs
                                   << " flen:" << length << " plen:" << static_cast<uint32_t>(info.paddingLen)
                                   << " Poc:" << info.frameId << " lPoc:" << m_lastFramePoc
                                   << " tId:" << static_cast<uint32_t>(info.temporalId) << " fType:" << info.frameType;
    // Stored last because the differences and the log line above need the previous frame's values.
    m_lastFrameRelMs = relMs;
    m_lastFrameTs = info.timestamp;
    m_lastFramePoc = info.frameId;
}

void QueltoVideoStats::UpdateSendStats(uint32_t ssrc, int32_t streamId, uint32_t relMs,
                                       const TransportVideoFrameInfo& frame, const QueltoVideoDataInfo& info)
{
    std::lock_guard<std::mutex> lk(m_mu);
    // Must run under the lock just taken, since it reads and replaces the last-frame fields.
    PrintFrameInfo("send", true, ssrc, frame.length, relMs, info);
    m_sendSsrc = ssrc;
    m_sendStreamId = streamId;
    m_codec = frame.codecType;
    m_sentBytes += frame.length;
    ++m_sentFrames;
    ++m_periodSendFrames;
    const int64_t now = WallMs();
    // Zero means no earlier frame, at the start or after ClearStats, so the first frame yields no
    // gap.
    if (m_lastSendMs != 0) {
        const uint32_t gap = static_cast<uint32_t>(now - m_lastSendMs);
        m_maxSendGap = gap > m_maxSendGap ? gap : m_maxSendGap;
        m_minSendGap = gap < m_minSendGap ? gap : m_minSendGap;
    }
    m_lastSendMs = now;
    // The period is checked only when a frame arrives, and the frame that closes it is counted in
    // it. The count is not scaled to one second: with frames 400 ms apart, a period closes after
    // 1200 ms and reports 3.
    if (now - m_periodStartMs >= 1000) {
        m_lastMaxSendGap = m_maxSendGap;
        m_lastMinSendGap = m_minSendGap;
        m_inputFrameRate = m_periodSendFrames;
        m_maxSendGap = 0;
        // The largest 32-bit value lets the first gap of the new period become the minimum.
        m_minSendGap = 0xFFFFFFFFu;
        m_periodSendFrames = 0;
        m_periodStartMs = now;
    }
}

// Receive counterpart of UpdateSendStats that also sorts long gaps into freeze classes. A gap is
// known only when the next frame arrives, so a stall still in progress is not yet in any figure.
void QueltoVideoStats::UpdateRecvStats(uint32_t ssrc, int32_t streamId, uint32_t relMs,
                                       const TransportVideoFrameInfo& frame, const QueltoVideoDataInfo& info)
{
    std::lock_guard<std::mutex> lk(m_mu);
    PrintFrameInfo("recv", false, ssrc, frame.length, relMs, info);
    m_recvSsrc = ssrc;
    m_recvStreamId = streamId;
    m_codec = frame.codecType;
    m_recvBytes += frame.length;
    m_periodRecvBytes += frame.length;
    ++m_recvFrames;
    ++m_periodRecvFrames;
    if (info.frameType == 0) {
        ++m_keyFrames;
    }
    const int64_t now = WallMs();
    if (m_lastRecvMs != 0) {
        const int64_t d = now - m_lastRecvMs;
        // The wall clock may be set back between two frames; a negative difference counts as 0
        // rather than wrapping into an enormous freeze.
        const uint32_t gap = d > 0 ? static_cast<uint32_t>(d) : 0;
        m_maxRecvGap = gap > m_maxRecvGap ? gap : m_maxRecvGap;
        m_sumRecvGap += gap;
        // Run time is the sum of the gaps between frames, which makes it the matching divisor for
        // the freeze rates below.
        m_runTime += gap;
        if (gap >= 1500) {
            TRANS_LOGI(m_extLogInfo) << "#freezerate difftime:" << gap;
        }
        // A gap above 200 ms goes into the 200 totals and into exactly one class: up to 600, up to
        // 1000, or over 1000. A gap of 700 ms adds 1 and 700 to both the 200 and the 1000 figures,
        // so the number in a class name is its upper bound.
        if (gap > 200) {
            ++m_freeze200;
            m_freezeTime200 += gap;
            if (gap <= 600) {
                ++m_freeze600;
                m_freezeTime600 += gap;
            } else if (gap <= 1000) {
                ++m_freeze1000;
                m_freezeTime1000 += gap;
            } else {
                ++m_freezeOver1000;
                m_freezeTimeOver1000 += gap;
            }
        }
    }
    if (now - m_periodStartMs >= 1000) {
        // Bytes times 8 over 1000 gives kilobits for the period: 250000 bytes become 2000. As with
        // the frame count, a period longer than a second is not scaled down.
        m_recvBitrate = static_cast<uint32_t>(m_periodRecvBytes * 8 / 1000);
        m_periodRecvBytes = 0;
        if (m_periodRecvFrames != 0) {
            m_lastMaxRecvGap = m_maxRecvGap;
            m_lastAvgRecvGap = static_cast<uint32_t>(m_sumRecvGap / m_periodRecvFrames);
            m_maxRecvGap = 0;
            m_sumRecvGap = 0;
            m_periodRecvFrames = 0;
        }
        if (m_runTime > 0) {
            const float run = static_cast<float>(m_runTime);
            const float over200 = static_cast<float>(m_freezeTime200);
            // Subtracting a class leaves the time of all longer gaps. With gaps of 300, 700 and
            // 1200 ms, over200 is 2200, over600 is 2200 - 300 = 1900 and over1000 is 1900 - 700 =
            // 1200; with a run time of 10000 ms the rates are 0.22, 0.19 and 0.12.
            const float over600 = over200 - static_cast<float>(m_freezeTime600);
            const float over1000 = over600 - static_cast<float>(m_freezeTime1000);
            const float r200 = over200 / run;
            const float r600 = over600 / run;
            const float r1000 = over1000 / run;
            // Logs only when the 600 or 1000 rate has risen since the last period, compared in
            // whole thousandths: 0.1901 to 0.1904 stays silent, 0.190 to 0.192 does not. A rise in
            // the 200 rate alone prints nothing.
            if (static_cast<uint32_t>(r600 * 1000) > static_cast<uint32_t>(m_rate600 * 1000) ||
                static_cast<uint32_t>(r1000 * 1000) > static_cast<uint32_t>(m_rate1000 * 1000)) {
                TRANS_LOGI(m_extLogInfo) << "#Quick-freezerate ssrc:" << ssrc << " freezeRate_200ms:" << r200
                                         << ", freezeRate_600ms:" << r600 << ", freezeRate_1000ms:" << r1000
                                         << ", >200ms:" << m_freezeTime200 << ", >600ms:" << over600
                                         << ", >1000ms:" << over1000 << ", runtime:" << m_runTime;
            }
            m_rate200 = r200;
            m_rate600 = r600;
            m_rate1000 = r1000;
        }
        m_periodStartMs = now;
    }
    // Must follow the gap calculation, which needs the previous arrival time.
    m_lastRecvMs = now;
}

void QueltoVideoStats::UpdateFirstPktInfo(uint32_t timeStamp, uint64_t sequenceNumber)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_firstPktTs = timeStamp;
    m_firstPktSn = sequenceNumber;
}

// Besides appearing in the log, these values switch the send statistics line on: while both are 0,
// PrintSendStatistics prints nothing.
void QueltoVideoStats::UpdateBitrateParams(uint32_t min, uint32_t max)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_minBitrate = min;
    m_maxBitrate = max;
}

void QueltoVideoStats::UpdateSendDataCache(uint32_t bytes)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_sendDataCache = bytes;
}

void QueltoVideoStats::UpdateRecvFrameCache(uint32_t frames)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_recvFrameCache = frames;
}

void QueltoVideoStats::ClearStats()
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_sentBytes = m_sentFrames = 0;
    m_recvBytes = m_recvFrames = 0;
    m_periodRecvBytes = 0;
    m_maxRecvGap = 0;
    m_maxSendGap = m_lastMaxSendGap = m_lastMinSendGap = 0;
    m_minSendGap = 0xFFFFFFFFu;
    m_periodSendFrames = m_inputFrameRate = 0;
    // Back to the "no earlier frame" state, so the pause around a clear is not measured as a gap
    // or counted as a freeze.
    m_lastSendMs = m_lastRecvMs = 0;
    m_freeze200 = m_freeze600 = m_freeze1000 = m_freezeOver1000 = 0;
    m_freezeTime200 = m_freezeTime600 = m_freezeTime1000 = m_freezeTimeOver1000 = 0;
    m_runTime = 0;
    m_engineFreezeCount = m_engineFreezeTime = 0;
    // The next GetRecvStatistics call sets a new start, from which the engine's freeze rate is
    // measured.
    m_firstStatsMs = 0;
    m_keyFrames = 0;
    m_firstPktSn = 0;
    m_recvFrameCache = 0;
    m_minBitrate = m_maxBitrate = 0;
    m_sendDataCache = 0;
    m_sendSsrc = m_recvSsrc = 0;
    // With a zero start, the next frame closes a period at once and sets a real start time.
    m_periodStartMs = 0;
}

// Combines three sources: the engine's stream statistics, the connection's bandwidth and jitter,
// and this object's own byte, frame and gap figures. The gaps and the input frame rate are those
// of the last closed period, not of the one still running.
void QueltoVideoStats::GetSendStatistics(TransportVideoUpStreamStatistics& out, QueltoStreamSendStats send,
                                         QueltoConnStatistic conn)
{
    std::lock_guard<std::mutex> lk(m_mu);
    out.codecType = m_codec;
    out.frameRate = send.sendFrameRate;
    out.inputFrameRate = m_inputFrameRate;
    out.encBitrate = send.encBitrate;
    out.mediaBitrate = send.encBitrate;
    // Total is media plus both kinds of repair traffic: 1000 encoded, 100 FEC and 50 ARQ give
    // 1150.
    out.totalBitrate = send.encBitrate + send.fecBitrate + send.arqBitrate;
    out.packetRate = send.packetRate;
    out.estimateBandwidth = conn.estimateBW;
    out.rtt = send.rtt;
    out.pacingAverage = static_cast<uint32_t>(send.pacingSendAveDelay);
    out.connJitter = conn.jitter;
    out.sentBytes = m_sentBytes;
    out.totalPacketCount = send.sendPacketCnt;
    out.packetRate2 = send.packetRate;
    out.redRate = send.redRate;
    out.jitter = send.remoteJitter;
    out.lostRate = send.remoteLostRate;
    out.expectBitrate = send.availableEncBitrate;
    // This field and the next carry the engine's input and sent frame counts.
    out.inputBitrate = send.inputFrameCnt;
    out.sendBitrate = send.sendFrameCnt;
    out.pacingMax = send.pacingSendMaxDelay;
    out.pacingAverage2 = send.pacingSendAveDelay;
    out.firCount = send.recvKeyRequestCnt;
    out.nackCount = send.recvNackRequestCnt;
    out.engineSendValue1 = send.nackResponsePktCnt;
    out.nackNotCount = send.nackNotRspCnt;
    out.frameRate2 = send.sendFrameRate;
    out.maxSendInterval = m_lastMaxSendGap;
    out.minSendInterval = m_lastMinSendGap;
    out.sentFrames = m_sentFrames;
    out.notSentCount = send.sendGapCount;
    PrintSendStatistics(conn, send, WallMs());
}

// Call with m_mu held. Prints at most once per interval, however often statistics are fetched:
// 1000 ms after the last line is still too early, 1001 is enough.
void QueltoVideoStats::PrintSendStatistics(QueltoConnStatistic& conn, QueltoStreamSendStats& send, int64_t now)
{
    if ((m_minBitrate == 0 && m_maxBitrate == 0) || now - m_lastSendPrintMs <= 1000) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "#QUICK-video-statis-up:" << "pInter:" << (now - m_lastSendPrintMs)
                             << " ssrc:" << m_sendSsrc << " id:" << m_sendStreamId
                             << " bitrate expect:" << send.availableEncBitrate
                             << " total:" << (send.encBitrate + send.fecBitrate + send.arqBitrate)
                             << " fecBitrate:" << send.fecBitrate << " arqBitrate:" << send.arqBitrate
                             << " Enc:" << send.encBitrate << " min:" << m_minBitrate << " max:" << m_maxBitrate
                             << " lostRate:" << send.remoteLostRate << " jitter:" << send.remoteJitter
                             << " Frame fps:" << send.sendFrameRate << " input:" << send.inputFrameCnt
                             << " send:" << send.sendFrameCnt << " packet Rate:" << send.packetRate
                             << " Not:" << send.sendGapCount << " totalCnt:" << send.sendPacketCnt
                             << " rtcp fir:" << send.recvKeyRequestCnt << " nack:" << send.recvNackRequestCnt
                             << " nackNot:" << send.nackNotRspCnt << " pacMax:" << send.pacingSendMaxDelay
                             << " pacAve:" << send.pacingSendAveDelay << " Cache:" << m_sendDataCache
                             << " redRate:" << send.redRate << " rtt:" << conn.rtt
                             << " codec:" << (m_codec == 1 ? "h265" : "h264");
    m_lastSendPrintMs = now;
}

// Not a plain read: every call adds the engine's period freeze figures to running totals, so
// passing the same recv twice counts its freezes twice. Two calls with a periodFreezeTime of 300
// add 600. It reads the video part of recv.kind, so recv must come from a video stream.
void QueltoVideoStats::GetRecvStatistics(TransportVideoDownStreamStatistics& out, QueltoStreamRecvStats& recv,
                                         QueltoConnStatistic& conn)
{
    std::lock_guard<std::mutex> lk(m_mu);
    const int64_t now = WallMs();
    m_engineFreezeCount += recv.periodFreezeFrameCnt;
    m_engineFreezeTime += recv.periodFreezeTime;
    // Set before PrintRecvStatistics runs, which subtracts it from the present time.
    if (m_firstStatsMs == 0) {
        m_firstStatsMs = now;
    }
    const QueltoVideoRecvStats& v = recv.kind.video;
    out.codecType = m_codec;
    out.frameRate = v.recvFrameRate;
    out.recvBitrate = m_recvBitrate;
    out.totalBitrate = recv.recvBitrate;
    out.lostRate = recv.lostRate;
    out.rtt = conn.rtt;
    out.recvBitrate2 = m_recvBitrate;
    out.freezeTime200 = static_cast<uint32_t>(m_freezeTime200);
    out.delayAverage = static_cast<uint32_t>(v.aveJbDelayAfterBuild);
    out.recvBytes = m_recvBytes;
    out.totalRecvPacketCount = recv.recvTotalFrameCnt;
    out.jitter = recv.jitter;
    out.lostPacketCount = recv.lostPktCnt;
    out.redRate = v.redRate;
    out.recoverRate = v.recoverRate;
    out.engineRecvValue3 = recv.maxContLostPktCnt;
    out.firCount = v.sendKeyRequestCnt;
    out.sJitter = v.jbJitter;
    out.jbDepth = recv.jbDepth;
    out.engineRecvValue1 = recv.recvTotalFrameCnt;
    out.engineRecvValue2 = recv.jbTotalFrameCnt;
    out.engineRecvValue4 = recv.netStatValue;
    out.delayAverage64 = v.aveJbDelayAfterBuild;
    out.engineRecvValue5 = static_cast<uint64_t>(v.frameStat0);
    out.freezeCount600 = m_freeze600;
    out.freezeCount1000 = m_freeze1000;
    out.freezeCountOver1000 = m_freezeOver1000;
    out.freezeTime600 = static_cast<uint32_t>(m_freezeTime600);
    out.freezeTime1000 = static_cast<uint32_t>(m_freezeTime1000);
    out.freezeTimeOver1000 = static_cast<uint32_t>(m_freezeTimeOver1000);
    out.runTime = m_runTime;
    out.maxFrameInterval = m_lastMaxRecvGap;
    out.avgFrameInterval = m_lastAvgRecvGap;
    out.recvFrames = m_recvFrames;
    // Only the low 32 bits of the sequence number are passed on: 0x100000005 is reported as 5.
    out.firstPacketSn = static_cast<uint32_t>(m_firstPktSn);
    out.errorCount = v.refFrameErrorCnt;
    out.keyFrames = m_keyFrames;
    PrintRecvStatistics(conn, recv, now);
}

// Call with m_mu held and m_firstStatsMs set, as GetRecvStatistics does.
void QueltoVideoStats::PrintRecvStatistics(QueltoConnStatistic& conn, QueltoStreamRecvStats& recv, int64_t now)
{
    const QueltoVideoRecvStats& v = recv.kind.video;
    // A stream in good condition is logged every 5 seconds or so, a troubled one about every
    // second. A lostRate of 2, or either jitter at 101, is enough for the shorter interval.
    const bool quiet = recv.lostRate < 2 && recv.jitter <= 100 && v.jbJitter <= 100;
    if (now - m_lastRecvPrintMs <= (quiet ? 5000 : 1000)) {
        return;
    }
    const int64_t since = now - m_firstStatsMs;
    // Share of time the engine reports as frozen since the first statistics call: 600 ms in 60000
    // gives 0.01. On that first call no time has passed, and the check avoids dividing by zero.
    // The 200ms and 600ms rates in the line come from this object's own frame gaps instead.
    const double rate = since > 0 ? static_cast<double>(m_engineFreezeTime) / static_cast<double>(since) : 0.0;
    TRANS_LOGI(m_extLogInfo) << "#QUICK-video-statis-down:" << "pInter:" << (now - m_lastRecvPrintMs)
                             << " ssrc:" << m_recvSsrc << " id:" << m_recvStreamId
                             << " bitrate total:" << recv.recvBitrate << " enc:" << m_recvBitrate
                             << " Frame fps:" << v.recvFrameRate << " errCnt:" << v.refFrameErrorCnt
                             << " cache:" << m_recvFrameCache << " Freeze sdk time:" << m_engineFreezeTime
                             << " rate:" << rate << " 200ms:" << m_rate200 << " 600ms:" << m_rate600
                             << " quelto time:" << m_engineFreezeTime << " cnt:" << m_engineFreezeCount
                             << " period cnt:" << recv.periodFreezeFrameCnt << " time:" << recv.periodFreezeTime
                             << " jb dep:" << recv.jbDepth << " conjit:" << recv.jitter << " sJit:" << v.jbJitter
                             << " lNum:" << v.jbListpacketNum << " delayAve:" << v.aveJbDelayAfterBuild
                             << " codec:" << (m_codec == 1 ? "h265" : "h264") << " lostRate:" << recv.lostRate
                             << " rtt:" << conn.rtt << " rtcp fir:" << v.sendKeyRequestCnt
                             << " totalRecvPktCnt:" << recv.recvTotalFrameCnt << " lostPktCnt:" << recv.lostPktCnt
                             << " maxContLostPktCnt:" << recv.maxContLostPktCnt << " redRate:" << v.redRate
                             << " recoverRate:" << v.recoverRate << " runTime:" << since;
    m_lastRecvPrintMs = now;
}

}  // namespace streamCarrier
