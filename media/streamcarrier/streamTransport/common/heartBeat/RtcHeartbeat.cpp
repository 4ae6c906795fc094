/*
 * Sends periodic empty packets on a connection and reports when nothing has come back for too
 * long. Start clears the counters, sends a burst and creates a repeating timer; each tick checks
 * the silence counter and then sends one packet. Received packets set that counter back to zero,
 * and heartbeats among them also drive the first-answer events and the change from the start-up
 * period to the configured one. Ticks and received packets meet in atomic members, and the timer
 * and connection pointers are swapped atomically. Init supplies the connection and callbacks, so
 * it belongs before Start.
 */
#include "common/heartBeat/RtcHeartbeat.h"

#include "common/StreamCarrierCommon.h"
#include "utils/RtcTimer.h"

namespace {
constexpr uint32_t kStartupIntervalMs = 20;
constexpr uint32_t kFirstBurst = 10;
// Used until something is received. At 20 ms per tick the counter passes 141 on tick 142 and tick
// 143 reports, after about 2.9 s.
constexpr uint32_t kSilentLimit = 141;
constexpr uint32_t kSwitchAfterMs = 2000;

uint64_t NowMs()
{
    return static_cast<uint64_t>(StreamCarrierCommon::GetCurTime());
}
}  // namespace

RtcHeartbeat::RtcHeartbeat()
{
    m_environment.scene = 4;
    m_environment.enableService = false;
}

RtcHeartbeat::~RtcHeartbeat()
{
    // The timer goes first: dropping it waits for a running tick, which uses
    // the callbacks and the connection.
    std::shared_ptr<RtcTimer> timer = std::atomic_exchange(&m_timer, std::shared_ptr<RtcTimer>());
    timer.reset();
    m_statusCb.reset();
    std::atomic_store(&m_connection, std::shared_ptr<IConnectionCommonInner>());
}

// eventCb is kept as a raw pointer and not owned, so it must stay valid while ticks or packets can
// arrive. Only the totals are reset here; ClearFlag handles the counters of one run.
void RtcHeartbeat::Init(const TransportHeartConfig& config, std::shared_ptr<IConnectionCommonInner> connection,
                        IStreamCarrierEventCb* eventCb, TransportStreamType mediaStreamType,
                        const TransportEnvironment& environment)
{
    for (int i = 0; i < 8; ++i) {
        m_config[i] = config.values[i];
    }
    m_configReserved = config.reserved;
    m_statusCb = config.statusCb;
    std::atomic_store(&m_connection, std::move(connection));
    m_eventCb = eventCb;
    m_mediaStreamType = mediaStreamType;
    m_environment = environment;
    m_totalRecvCount = 0;
    m_totalSendCount = 0;
}

void RtcHeartbeat::SetSocketConnectType(int32_t connectType)
{
    m_socketConnectType = connectType;
}

TransportStatusInfo RtcHeartbeat::StatusInfo()
{
    TransportStatusInfo info;
    info.reserved = 0;
    info.socketConnectType = m_socketConnectType;
    return info;
}

const char* RtcHeartbeat::GetLogKeyFlag()
{
    switch (m_mediaStreamType) {
        case TRANSPORT_STREAM_AUDIO:
            return "audio";
        case TRANSPORT_STREAM_VIDEO:
            return "video";
        default:
            return "unknown";
    }
}

int32_t RtcHeartbeat::GetMediaStreamType()
{
    int32_t type = m_mediaStreamType;
    return (type >= 0 && type <= 2) ? type : 4;
}

// False only for scene 2 with the service enabled: no burst is sent and no timer is created, yet
// received packets are still handled.
bool RtcHeartbeat::ActiveHeartbeat()
{
    return !(m_environment.scene == 2 && m_environment.enableService);
}

// m_totalRecvCount survives ClearFlag, so a restart after the first heartbeat does not ask for the
// version again until Init zeroes it.
bool RtcHeartbeat::NeedVersion()
{
    return m_environment.scene == 2 && !m_environment.enableService && m_totalRecvCount == 0;
}

uint32_t RtcHeartbeat::GetheartTimeoutCnt()
{
    uint32_t interval = m_interval;
    // A zero period sends nothing and cannot be divided by: never timed out.
    if (interval == 0) {
        return UINT32_MAX;
    }
    if (!m_hasRecv) {
        return kSilentLimit;
    }
    // With m_config[0] = 5 this gives 5000 / 20 = 250 periods at the start-up rate and 5000 / 5000
    // = 1 after the switch.
    return (m_config[0] * 1000) / interval;
}

// The pending-event flags and the totals are left alone, so the first-send and first-receive
// events come once per object, not once per Start.
void RtcHeartbeat::ClearFlag()
{
    m_hasRecv = false;
    m_sendCount = 0;
    m_heartRecvCount = 0;
    m_noRspCount = 0;
    m_firstRecvTime = 0;
}

int32_t RtcHeartbeat::Start()
{
    TRANS_LOGI(m_extLogInfo) << "Begin to Start Heartbeat";
    // Comes before the burst, as DealFirstSend takes its start time only when m_sendCount is 0.
    // m_running follows, since answers and ticks are ignored while it is false.
    ClearFlag();
    m_running = true;
    DealFirstSend();
    m_firstHeartbeatSeen = false;
    StartTimer();
    return 0;
}

void RtcHeartbeat::DealFirstSend()
{
    if (!ActiveHeartbeat()) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "--> begin";
    if (m_sendCount == 0) {
        TRANS_LOGI(m_extLogInfo) << "#Quick-heart:first send heartbeat";
        m_firstSendTime = NowMs();
    }
    std::shared_ptr<IConnectionCommonInner> connection = std::atomic_load(&m_connection);
    if (!connection) {
        return;
    }
    for (uint32_t i = 0; i < kFirstBurst; ++i) {
        int result = connection->SendEmptyPacket(m_mediaStreamType, NeedVersion());
        ++m_sendCount;
        if (result >= 0) {
            ++m_totalSendCount;
        }
        // The callback is tested first, so without one the flag stays pending.
        if (m_statusCb && m_firstSendEventPending.exchange(false)) {
            m_statusCb->OnStatus(0, 1, StatusInfo());
        }
    }
}

void RtcHeartbeat::StartTimer()
{
    if (!ActiveHeartbeat()) {
        return;
    }
    std::shared_ptr<RtcTimer> old = std::atomic_exchange(&m_timer, std::shared_ptr<RtcTimer>());
    if (old) {
        old->StopTimer();
        old.reset();
    }
    // Set before the timer exists, because ticks read it to work out the limit.
    m_interval = kStartupIntervalMs;
    // The tick uses this object without owning it, so the timer must be gone before the object is;
    // the destructor sees to that.
    auto timer = std::make_shared<RtcTimer>([this]() { TimerProc(); }, kStartupIntervalMs, true, false);
    timer->m_extLogInfo = m_extLogInfo;
    if (timer->GetTimerId() == 0) {
        TRANS_LOGE(m_extLogInfo) << "create " << GetLogKeyFlag() << " HEARTBEAT timer failed";
        return;
    }
    timer->StartTimer();
    std::atomic_store(&m_timer, timer);
    TRANS_LOGI(m_extLogInfo) << "Start " << GetLogKeyFlag()
                             << " Heartbeat Successfully, heartbeat interval :" << m_interval.load();
}

void RtcHeartbeat::TimerProc()
{
    if (m_running) {
        HeartbeatInternal();
    } else {
        TRANS_LOGW(m_extLogInfo) << "Heartbeat: " << GetLogKeyFlag() << " already stop";
    }
}

void RtcHeartbeat::HeartbeatInternal()
{
    // Comes before the connection test, so silence is counted also when nothing can be sent.
    CheckTimeOut();
    std::shared_ptr<IConnectionCommonInner> connection = std::atomic_load(&m_connection);
    if (!connection) {
        TRANS_LOGI(m_extLogInfo) << "m_connection == nullptr";
        return;
    }
    if (connection->SendEmptyPacket(m_mediaStreamType, NeedVersion()) >= 0) {
        ++m_sendCount;
        ++m_totalSendCount;
    } else {
        TRANS_LOGE(m_extLogInfo) << "send heart beat failed";
    }
}

void RtcHeartbeat::CheckTimeOut()
{
    uint32_t limit = GetheartTimeoutCnt();
    // The counter stops at limit + 1. With a limit of 1, two ticks raise it to 2 and the third
    // reports. An answer zeroes it, and the next tick clears m_timeoutReported, so a later silence
    // is reported again.
    if (m_noRspCount <= limit) {
        ++m_noRspCount;
        m_timeoutReported = false;
        return;
    }
    if (m_timeoutReported) {
        return;
    }
    if (m_eventCb != nullptr) {
        TRANS_LOGE(m_extLogInfo) << "Heartbeat " << GetLogKeyFlag() << " Time-Out";
        TransportHeartbeatEvent event;
        event.mediaType = GetMediaStreamType();
        event.flag = 0;
        m_eventCb->OnHeartbeatEvent(event);
    }
    if (m_statusCb) {
        TRANS_LOGW(m_extLogInfo) << "Heartbeat " << GetLogKeyFlag() << " Time-Out";
        m_statusCb->OnStatus(20013, 2, StatusInfo());
    }
    m_timeoutReported = true;
}

void RtcHeartbeat::OnHeartbeatRsp(bool isHeartbeat)
{
    OnRecvHeartbeat(isHeartbeat);
}

void RtcHeartbeat::OnRecvHeartbeat(bool isHeartbeat)
{
    if (!m_running) {
        TRANS_LOGW(m_extLogInfo) << "Heartbeat: " << GetLogKeyFlag() << " already stop";
        return;
    }
    m_noRspCount = 0;
    m_hasRecv = true;
    m_firstHeartbeatSeen = true;
    // Any packet ends the silence; only heartbeats go on to the counts, the switch and the events.
    if (!isHeartbeat) {
        return;
    }
    ++m_totalRecvCount;
    uint32_t before = m_heartRecvCount++;
    if (before % 10 == 0) {
        TRANS_LOGI(m_extLogInfo) << "heart recv " << GetLogKeyFlag() << " rtp count =" << before
                                 << ", interval = " << m_interval.load();
    }
    uint64_t now = NowMs();
    uint32_t configured = m_config[0] * 1000;
    uint64_t firstRecv = m_firstRecvTime;
    // A first heartbeat at 10000 leaves the period alone until one arrives after 12000. An
    // interval set through UpdateInterval is replaced here too if it differs.
    if (m_interval != configured && firstRecv != 0 && now - firstRecv > kSwitchAfterMs) {
        m_interval = configured;
        TRANS_LOGI(m_extLogInfo) << "#Quick-heart:UpdateInterval " << GetLogKeyFlag() << " interval =" << configured;
        if (std::shared_ptr<RtcTimer> timer = std::atomic_load(&m_timer)) {
            timer->UpdateInterval(configured);
        }
    }
    if (firstRecv == 0) {
        TRANS_LOGI(m_extLogInfo) << "#Quick-heart: SFU streamline. Recv first heartbeat. Wait time: "
                                 << static_cast<int64_t>(now - m_firstSendTime.load()) << "ms";
        m_firstRecvTime = now;
    }
    if (m_eventCb != nullptr) {
        TransportHeartbeatEvent event;
        event.mediaType = GetMediaStreamType();
        event.flag = 0;
        m_eventCb->OnHeartbeatEvent(event);
    }
    if (m_statusCb && m_firstRecvEventPending.exchange(false)) {
        m_statusCb->OnStatus(1, 1, StatusInfo());
        m_statusCb->OnStatus(20013, 4, StatusInfo());
        TRANS_LOGI(m_extLogInfo) << "#Quick-heart:recv first " << GetLogKeyFlag() << " herat packet";
        m_statusCb->OnStatus(20013, 3, StatusInfo());
    }
}

// The silence counter is not reset here; that is left to OnRecvHeartbeat.
void RtcHeartbeat::OnRecvHeartBeatPacket(const uint32_t& ssrc, const uint8_t* data, const uint32_t& length)
{
    m_firstHeartbeatSeen = true;
    if (std::shared_ptr<IConnectionCommonInner> connection = std::atomic_load(&m_connection)) {
        connection->OnRecvHeartBeatPacket(ssrc, data, length);
    }
}

bool RtcHeartbeat::CheckFirstHeartBeat()
{
    return m_firstHeartbeatSeen;
}

bool RtcHeartbeat::IsTimeOut()
{
    uint32_t noRsp = m_noRspCount;
    if (noRsp <= GetheartTimeoutCnt()) {
        return false;
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-heart:" << GetLogKeyFlag() << ", sendCount= " << m_sendCount.load()
                             << ", recvCount= " << m_heartRecvCount.load() << ", hasRecv= " << m_hasRecv.load()
                             << ", noRspCount= " << noRsp;
    return true;
}

uint64_t RtcHeartbeat::GetRecvCount()
{
    return m_totalRecvCount;
}

uint64_t RtcHeartbeat::GetSendCount()
{
    return m_totalSendCount;
}

int32_t RtcHeartbeat::Stop()
{
    TRANS_LOGI(m_extLogInfo) << "Begin to Stop " << GetLogKeyFlag() << " Heartbeat";
    // Keeps later ticks and packets from doing work. The counters are cleared only after the timer
    // is gone, or a last tick could raise them again.
    m_running = false;
    std::shared_ptr<RtcTimer> timer = std::atomic_exchange(&m_timer, std::shared_ptr<RtcTimer>());
    if (timer) {
        timer->StopTimer();
        timer.reset();
        TRANS_LOGI(m_extLogInfo) << "Stop " << GetLogKeyFlag() << " Heartbeat Successfully";
    }
    ClearFlag();
    return 0;
}

void RtcHeartbeat::Exit()
{
    (void)Stop();
}

// m_running stays true, so received packets are still handled during a pause.
void RtcHeartbeat::Pause()
{
    if (std::shared_ptr<RtcTimer> timer = std::atomic_load(&m_timer)) {
        timer->Pause();
    }
}

// Acts like Start without a new timer: fresh counters and a burst, but m_interval keeps its value
// instead of going back to 20 ms.
void RtcHeartbeat::Resume()
{
    TRANS_LOGI(m_extLogInfo) << "Begin to Resume Heartbeat";
    ClearFlag();
    DealFirstSend();
    m_firstHeartbeatSeen = false;
    if (std::shared_ptr<RtcTimer> timer = std::atomic_load(&m_timer)) {
        timer->Resume();
    }
}

// The value is kept even without a timer, but the next StartTimer replaces it with 20 ms. Zero
// turns time-outs off through GetheartTimeoutCnt().
void RtcHeartbeat::UpdateInterval(uint32_t intervalMs)
{
    m_interval = intervalMs;
    if (std::shared_ptr<RtcTimer> timer = std::atomic_load(&m_timer)) {
        timer->UpdateInterval(intervalMs);
    }
}

uint32_t RtcHeartbeat::GetInterval()
{
    return m_interval;
}
