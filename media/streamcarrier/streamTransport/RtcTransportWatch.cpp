// Watch timer, restart and re-initialisation of the transport component.
#include <cstring>

#include "RtcTransportComponent.h"
#include "common/StreamCarrierCommon.h"
#include "common/measurement/RtcMeasurement/Measurement.h"
#include "packet/RtcPacketConnection.h"
#include "utils/RtcTimer.h"
#include "utils/RtcTimerMgr.h"
#include "zorvic.h"
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
#include "frame/RtcFrameConnection.h"
#endif

namespace streamCarrier {

// ---- status reporter ----

void MediaSocektReportStatus::Reset()
{
    // Clears the outage counters but leaves the settings alone: callback, sfuRescheduleEnable and
    // the report limits survive. It is the only place here that clears sfuRescheduleCnt, so the
    // allowance of 20014 reports comes back only once TimerProc sees both heartbeats answered.
    resetCnt = 0;
    sfuRescheduleCnt = 0;
    reportCount = 0;
    lastReportTick = 0;
    reporting = 0;
}

// Called by TimerProc on each unanswered tick after the burst. The first call finds resetCnt at 0
// and only arms the reporting. The next one, if rescheduling is enabled, sends 20014 and clears
// the counters, so the call after that arms again. sfuRescheduleCnt passes the test at 0, 1 and 2,
// which allows three such reports. From then on every call takes the lower path and resetCnt just
// grows.
void MediaSocektReportStatus::SocketReportSfuReschedule()
{
    if (sfuRescheduleEnable != 0 && sfuRescheduleCnt <= 2 && resetCnt != 0) {
        if (callback) {
            callback->OnStatus(20014, 1, TransportStatusInfo{});
        }
        ++sfuRescheduleCnt;
        // Back to the unarmed state, so the following call cannot send 20014 again straight away.
        // sfuRescheduleCnt is kept, since it carries the limit across these rounds.
        resetCnt = 0;
        reportCount = 0;
        lastReportTick = 0;
        reporting = 0;
        return;
    }
    reporting = 1;
    // Zero means no stamp yet. An existing stamp is left alone, otherwise each tick would push the
    // start of the report interval forward.
    if (lastReportTick == 0) {
        lastReportTick = static_cast<uint64_t>(StreamCarrierCommon::GetSysMSTime());
    }
    ++resetCnt;
    TRANS_LOGI(m_extLogInfo) << "Media Timeout,Reconnect, reset cnt:" << resetCnt
                             << " sfuRescheduleCnt: " << sfuRescheduleCnt;
}

// ---- watch timer ----

void RtcTransportComponent::StartWatch()
{
    TRANS_LOGI(m_extLogInfo) << "Start Watch Timer";
    // A second call while a timer exists changes nothing. StopWatch has to drop the old timer
    // before a new one can be made.
    if (m_watchTimer) {
        return;
    }
    if (m_createParam.heartbeat == 0) {
        TRANS_LOGW(m_extLogInfo) << "no enable heart beat";
        return;
    }
    // Zero stands for "nothing received yet" and keeps TimerProc from counting the time before
    // this start as a gap without packets.
    m_lastRecvTime = 0;
    // The callback holds a bare this, so the component must outlive the timer. StopWatch is what
    // ends that dependency.
    auto timer = std::make_shared<RtcTimer>([this] { TimerProc(); }, 1000, true);
    // An id of 0 counts as a failed creation. m_watchTimer is still empty at this point, so a
    // later StartWatch can try again.
    if (timer->GetTimerId() == 0) {
        TRANS_LOGE(m_extLogInfo) << "create watch timer failed";
        return;
    }
    timer->m_extLogInfo = m_extLogInfo;
    m_watchTimer = timer;
    m_watchTimer->StartTimer();
    TRANS_LOGI(m_extLogInfo) << "Start Watch Timer Successful";
}

void RtcTransportComponent::StopWatch()
{
    if (!m_watchTimer) {
        return;
    }
    // The id is read while the timer object is still held, because the wait below needs it after
    // the timer was stopped.
    const int32_t id = m_watchTimer->GetTimerId();
    m_watchTimer->StopTimer();
    // The timer thread may be inside TimerProc right now.
    RtcTimerMgr::GetInst()->WaitCallbackDone(id);
    // Released only after the wait, so a callback still running does not lose its timer. Emptying
    // the pointer also lets StartWatch build a new one.
    m_watchTimer.reset();
    TRANS_LOGI(m_extLogInfo) << "StopWatch Successfully";
}

// One tick of the watch. It warns about a silent line, then works in one of two modes. Until both
// heartbeats are answered it sets the burst or normal interval, feeds the status reporter and
// returns. Once they are answered it clears the reporter, restores the normal interval and checks
// for a heartbeat timeout.
void RtcTransportComponent::TimerProc()
{
    const int64_t now = StreamCarrierCommon::GetSysMSTime();
    // One read serves both the test and the log, as the member can be set back to zero by a
    // restart path in between.
    const int64_t lastRecv = m_lastRecvTime;
    if (lastRecv != 0 && now - lastRecv > 5000) {
        ++m_noPacketCount;
        TRANS_LOGW(m_extLogInfo) << "no packet in " << (now - lastRecv) / 1000
                                 << " second, noStreamCount:" << m_noPacketCount;
    }
    // Scaled to the unit of the burst intervals below: a configured 5 gives 5000.
    const uint32_t period = m_commonParam.heartConfig[0] * 1000;
    bool answered;
    bool bursting = false;
    uint32_t interval = period;
    {
        // Checked and stepped as one against a restart's reset, which would
        // otherwise be lost under a stale answer or burst step.
        std::lock_guard<std::mutex> lk(m_watchStateMutex);
        // The answer is latched: once both have been seen, the heartbeats are not asked again
        // until RestartBurst clears the flag. Audio alone is not enough.
        if (!m_bothHeartbeatsAnswered && m_audioHeartbeat.CheckFirstHeartBeat() &&
            m_videoHeartbeat.CheckFirstHeartBeat()) {
            m_bothHeartbeatsAnswered = true;
        }
        answered = m_bothHeartbeatsAnswered;
        const uint32_t burst = m_burstCount;
        // After RestartBurst the count starts at 1, so ten ticks set intervals of 20, 40 and so on
        // up to 200. The eleventh tick finds 11, leaves the count alone and falls back to the
        // normal period.
        if (!answered && burst <= 10) {
            interval = 20 * burst;
            m_burstCount = burst + 1;
            bursting = true;
        }
    }
    if (!answered) {
        // The reporter is not fed during the burst, which gives a fresh start its ten quick ticks
        // before the outage is counted.
        if (!bursting && m_reportStatus) {
            m_reportStatus->SocketReportSfuReschedule();
        }
        MediaSocektReportStatus* s = m_reportStatus.get();
        if (s != nullptr && s->reporting != 0 && s->reportCount < s->maxReportCount &&
            static_cast<uint64_t>(now) - s->lastReportTick >= static_cast<uint64_t>(s->reportIntervalSec) * 1000) {
            s->lastReportTick = static_cast<uint64_t>(now);
            if (s->callback) {
                s->callback->OnStatus(20015, 1, TransportStatusInfo{});
            }
            ++s->reportCount;
        }
        TRANS_LOGI(m_extLogInfo) << "update heartbeat interval:" << interval << ", origin interval is "
                                 << m_videoHeartbeat.GetInterval() << " now:" << now << " last: " << m_lastStartTime.load()
                                 << " timeout:" << m_commonParam.heartConfig[4];
        m_videoHeartbeat.UpdateInterval(interval);
        m_audioHeartbeat.UpdateInterval(interval);
        // The timeout check further down is not reached while an answer is still missing.
        return;
    }
    // Runs on every answered tick, so the next outage starts with zeroed counters and its full
    // number of reports.
    if (m_reportStatus) {
        m_reportStatus->Reset();
    }
    // Both heartbeats are always updated as a pair here, so the video interval stands for the two.
    // This is where a leftover burst value such as 60 returns to the normal period.
    const uint32_t old = m_videoHeartbeat.GetInterval();
    if (period != old) {
        TRANS_LOGI(m_extLogInfo) << "update heartbeat interval:" << period << ", origin interval is " << old;
        m_videoHeartbeat.UpdateInterval(period);
        m_audioHeartbeat.UpdateInterval(period);
    }
    if (m_audioHeartbeat.IsTimeOut()) {
        (void)m_videoHeartbeat.IsTimeOut();
    }
}

// ---- restart ----

void RtcTransportComponent::RestartBurst()
{
    // Both fields change under the lock that TimerProc takes, so a tick sees either the old state
    // or the new one. The count starts at 1 because the interval is 20 times the count, and 0
    // would give an interval of 0.
    std::lock_guard<std::mutex> lk(m_watchStateMutex);
    m_burstCount = 1;
    m_bothHeartbeatsAnswered = false;
}

// Only decides; InnerRestart advances the count and the time. Up to a count of 5 more than 5000 ms
// must have passed, from 6 to 15 more than 10000 ms, and from 16 on the answer is no. With 6000 ms
// elapsed, a count of 3 gives true and a count of 8 gives false.
bool RtcTransportComponent::CheckNeedRestart()
{
    const uint32_t count = m_restartCount;
    const int64_t elapsed = StreamCarrierCommon::GetSysMSTime() - m_lastRestartTime;
    const bool restart = (count <= 5 && elapsed > 5000) || (count < 16 && elapsed > 10000);
    TRANS_LOGI(m_extLogInfo) << "m_restartCount:" << count << ", interval with last restart:" << elapsed
                             << ", isRestart:" << restart;
    return restart;
}

// Reopens the sockets while keeping the connection, the keys and the parameters, unlike ReInit.
// The watch timer is not stopped here, so ticks can run alongside, which is why the burst state is
// reset under its lock.
int RtcTransportComponent::InnerRestart()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:restart socket begin";
    // Recorded before the attempt, so a failed restart also uses up the count and the waiting time
    // checked by CheckNeedRestart.
    ++m_restartCount;
    m_lastRestartTime = StreamCarrierCommon::GetSysMSTime();
    m_restarting = true;
    // Receiving and both heartbeats are halted before the sockets are replaced underneath them.
    m_socketManager.StopRecv();
    m_audioHeartbeat.Pause();
    m_videoHeartbeat.Pause();
    if (m_socketManager.Restart() != 0) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-socket:Restart Failed.";
        return -1;
    }
    m_lastStartTime = StreamCarrierCommon::GetSysMSTime();
    CheckAndStartThread();
    m_restarting = false;
    m_audioHeartbeat.Resume();
    m_videoHeartbeat.Resume();
    // After the heartbeats forgot their answers, so no answer from before
    // the restart ends its burst.
    RestartBurst();
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:restart socket end";
    return 0;
}

// Starts receiving unless it is already running. True means that it was started and that
// m_threadsExited had been set; the exchange clears that flag in the same step. False is therefore
// not an error, and the callers here ignore the result.
bool RtcTransportComponent::CheckAndStartThread()
{
    if (m_socketManager.RecvThreadRunning()) {
        return false;
    }
    m_socketManager.StartRecv();
    TRANS_LOGI(m_extLogInfo) << "CheckAndStartThread, start recv thread, " << m_socketManager.GetRemoteAddrInfo();
    return m_threadsExited.exchange(false);
}

// Moves the session to new keys, SSRC ranges, addresses and interfaces. The order matters: check
// the request, stop everything that uses the old setup, replace the parameters, recreate the
// connection, open the sockets, then start receiving, heartbeats and the watch. Without a frame
// connection it returns -1 and changes nothing.
int RtcTransportComponent::ReInit(const StreamCarrierReInitParam& param)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    std::shared_ptr<RtcFrameConnection> conn = FrameConn();
#else
    std::shared_ptr<RtcFrameConnection> conn;
#endif
    if (!conn) {
        TRANS_LOGE(m_extLogInfo) << "connection is not created, no need to reinit";
        return -1;
    }
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    {
        // Refused before anything is torn down: the session goes on as it was.
        StreamCarrierInitCommonParam next;
        // Only the two fields under test are filled in, in a separate object, so m_commonParam
        // stays untouched if the answer is no.
        next.localCrypto = param.localCrypto;
        next.ssrcRanges = param.ssrcRanges;
        uint32_t taken = 0;
        const int refused = conn->CheckReInit(next, taken);
        if (refused != 0) {
            TRANS_LOGE(m_extLogInfo) << "reinit refused (" << refused
                                     << ", RTC_HEARTBEAT_SSRC_OF_ADAPTIVE): heartbeat ssrc " << taken
                                     << " numbered by adaptive audio under the same key";
            return refused;
        }
    }
    m_lastRecvTime = 0;
    m_restarting = true;
    // StopWatch waits for a running tick, so from here no TimerProc touches the heartbeats or
    // reads the parameters while they are being changed.
    StopWatch();
    m_socketManager.StopRecv();
    m_audioHeartbeat.Pause();
    m_videoHeartbeat.Pause();
    m_socketManager.Close();
    // New keys: a later restart of the peer is news again.
    m_replayRun = 0;
    m_replayReported = false;

    // Fields not assigned here, such as heartConfig and qlnMultipath, carry over from the earlier
    // setup.
    m_commonParam.localCrypto = param.localCrypto;
    m_commonParam.remoteCrypto = param.remoteCrypto;
    m_commonParam.ssrcRanges = param.ssrcRanges;
    m_commonParam.remoteAddress = param.remoteAddress;
    m_frameParam.sendID = param.sendID;
    m_frameParam.dcid = param.dcid;
    m_commonParam.nics[0] = param.nics[0];
    m_commonParam.nics[1] = param.nics[1];
    m_commonParam.nicCount = param.nicCount;
    const TransportSsrcRanges& r = param.ssrcRanges;
    // These members mirror the ranges just stored in m_commonParam, so the two must be changed
    // together.
    m_videoRecvSsrcBegin = r.videoRecvSsrcBegin;
    m_videoRecvSsrcEnd = r.videoRecvSsrcEnd;
    m_videoSendSsrcBegin = r.videoSendSsrcBegin;
    m_videoSendSsrcEnd = r.videoSendSsrcEnd;
    m_cmdRecvSsrcBegin = r.cmdRecvSsrcBegin;
    m_cmdSendSsrcBegin = r.cmdSendSsrcBegin;
    LogSsrcRanges(r);

    // Reads the parameters assigned above, so it has to follow them, and it precedes the sockets
    // so that receiving starts on the new connection.
    if (conn->ReCreate(m_commonParam, m_frameParam) != 0) {
        TRANS_LOGE(m_extLogInfo) << "reset  connection failed";
        return -1;
    }
    // Cleared before the receive thread starts, so an exit noted under the old setup is not taken
    // for one of the new thread.
    m_threadsExited = false;
    if (ApplySocketSetup() != 0) {
        TRANS_LOGE(m_extLogInfo) << "reset transport failed: no sockets";
        return -1;
    }
    m_lastStartTime = StreamCarrierCommon::GetSysMSTime();
    CheckAndStartThread();
    m_restarting = false;
    m_audioHeartbeat.Resume();
    m_videoHeartbeat.Resume();
    // Set before the watch starts, so its first tick already finds a burst count of 1 and no
    // answer.
    RestartBurst();
    StartWatch();
    TRANS_LOGI(m_extLogInfo) << "reset transport success";
    return 0;
#else
    (void)param;
    return -1;
#endif
}

// Swaps the local interfaces. With multipath on, this happens while receiving and the watch go on;
// otherwise both are stopped first and started again afterwards.
void RtcTransportComponent::SetMpNetworkInterface(const std::vector<MediaNicParam>& nics)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    const bool multipath = m_commonParam.qlnMultipath != 0;
    if (!multipath) {
        m_lastRecvTime = 0;
        m_restarting = true;
        StopWatch();
        m_socketManager.StopRecv();
    }
    // At most two interfaces are used: a list of three passes on the first two, and an empty list
    // passes a count of 0.
    MediaNicParam entries[2];
    int32_t count = 0;
    if (!nics.empty()) {
        entries[0] = nics[0];
        count = 1;
    }
    if (nics.size() >= 2) {
        entries[1] = nics[1];
        count = 2;
    }
    m_socketManager.SetNetworkInterface(entries, count);
    if (!multipath) {
        CheckAndStartThread();
        StartWatch();
        m_restarting = false;
    }
}

// Triggers the first send of both heartbeats at once, without waiting for a tick. It needs a frame
// connection and otherwise only logs.
void RtcTransportComponent::QuickSendHeartBeat()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    if (!FrameConn()) {
        TRANS_LOGE(m_extLogInfo) << "frame transport is nullptr";
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "Quick Send Heart Beat";
    m_audioHeartbeat.DealFirstSend();
    m_videoHeartbeat.DealFirstSend();
}

void RtcTransportComponent::SetRemoteAddress(const StreamCarrierAddress& address)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    m_socketManager.SetRemoteAddr(address);
}

void RtcTransportComponent::WaitRecvThread()
{
    m_socketManager.Wait();
}

// ---- socket statistics ----

void RtcTransportComponent::TriggerStatistics()
{
    // The pointer is loaded atomically, and the local copy keeps the object alive for both reads.
    // Without a measurement the etp counts are 0.
    std::shared_ptr<IMediaMeasurement> m = std::atomic_load(&m_measurement);
    const uint64_t etpSend = m ? m->GetSendEtpCount() : 0;
    const uint64_t etpRecv = m ? m->GetRecvEtpCount() : 0;
    const uint64_t sentBytes = m_socketManager.GetSendBytes();
    const uint64_t recvBytes = m_socketManager.GetRecvBytes();
    {
        WriteLockScoped lk(m_statisticsLock);
        m_socketManager.GetRecvPktProcessTimeoutStatistics(m_downStatistics.recvPTOCnt, m_downStatistics.recvPTOMax);
        TransportSocketUpStatistics& up = m_upStatistics;
        up.sendTotal = m_socketManager.GetSendPacketCount();
        up.aHeart = m_audioHeartbeat.GetSendCount();
        up.vHeart = m_videoHeartbeat.GetSendCount();
        up.etp = etpSend;
        // Not counted directly but taken as the rest: 100 packets in total with 10 audio
        // heartbeats, 10 video heartbeats and 5 etp leave 75. The other fields must be filled in
        // first.
        up.quic = up.sendTotal - up.vHeart - up.etp - up.aHeart;
        // up.bytes still holds the total of the previous trigger, so it may be overwritten only
        // after this line. The result is the kilobits since then: 250000 more bytes give 2000,
        // which equals a rate per second when triggers are one second apart.
        up.kbps = static_cast<uint32_t>((sentBytes - up.bytes) * 8 / 1000);
        up.bytes = sentBytes;
        TransportSocketDownStatistics& down = m_downStatistics;
        down.recvTotal = m_socketManager.GetRecvPacketCount();
        down.aHeart = m_audioHeartbeat.GetRecvCount();
        down.vHeart = m_videoHeartbeat.GetRecvCount();
        down.etp = etpRecv;
        down.quic = down.recvTotal - down.vHeart - down.etp - down.aHeart;
        down.kbps = static_cast<uint32_t>((recvBytes - down.bytes) * 8 / 1000);
        down.bytes = recvBytes;
    }
    // The host and the engine's thread both trigger: one of them logs a period.
    const int64_t now = StreamCarrierCommon::GetCurTime();
    int64_t last = m_lastStatisticsLogTime.load();
    // Two threads may read the same last value, but only one exchange succeeds and that one logs.
    // On success last keeps the old time, so the logged gap is the real one.
    if (now - last > 3000 && m_lastStatisticsLogTime.compare_exchange_strong(last, now)) {
        TransportSocketUpStatistics up;
        TransportSocketDownStatistics down;
        // The getters take the read lock themselves, so they are called after the write lock's
        // scope has ended.
        GetSocketUpStatistics(up);
        GetSocketDownStatistics(down);
        TRANS_LOGI(m_extLogInfo) << "#Quick-socket:" << "inter:" << (now - last)
                                 << " send total:" << up.sendTotal << " aHeart:" << up.aHeart
                                 << " vHeart:" << up.vHeart << " quic:" << up.quic << " etp:" << up.etp
                                 << " SBytes:" << up.bytes << " SBitrate:" << up.kbps
                                 << " recv total:" << down.recvTotal << " aHeart:" << down.aHeart
                                 << " vHeart:" << down.vHeart << " qui:" << down.quic << " etp:" << down.etp
                                 << " RBytes:" << down.bytes << " RBitrate:" << down.kbps
                                 << " rPTOCnt:" << down.recvPTOCnt << " rPTOMax:" << down.recvPTOMax;
    }
}

void RtcTransportComponent::GetSocketUpStatistics(TransportSocketUpStatistics& statistics)
{
    ReadLockScoped lk(m_statisticsLock);
    // Copied whole under the read lock, so the caller gets the figures of one trigger and not a
    // mix of two. The raw copy requires the struct to stay trivially copyable.
    const int ret = memcpy_s(&statistics, sizeof(statistics), &m_upStatistics, sizeof(m_upStatistics));
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error. code: " << ret;
    }
}

void RtcTransportComponent::GetSocketDownStatistics(TransportSocketDownStatistics& statistics)
{
    ReadLockScoped lk(m_statisticsLock);
    // Same locking and same demand on the struct as for the upward figures. The two getters lock
    // separately, so a trigger can fall between them.
    const int ret = memcpy_s(&statistics, sizeof(statistics), &m_downStatistics, sizeof(m_downStatistics));
    if (ret != 0) {
        TRANS_LOGE(m_extLogInfo) << "memcpy_s error. code: " << ret;
    }
}

}  // namespace streamCarrier
