/*
 * Ties the media socket, the packet or frame connection, the heartbeats, SRTP, measurement and the
 * QLN overlay into one component. A host creates it, calls InitStreamCarrier, creates a connection
 * and then starts it; the start stores the parameters, runs InitCommon, prepares the connection,
 * opens the socket and starts the heartbeats. UnInit stops receiving and threads before it drops
 * the connections. Connections, socket callback and measurement module are swapped with atomic
 * shared_ptr calls, so other threads work on references of their own. QLN belongs to the whole
 * process, and its health report goes to the newest component.
 */
#include "RtcTransportComponent.h"

#include <sys/socket.h>

#include <cstdio>

#include "RtpDump.h"
#include "common/StreamCarrierCommon.h"
#include "common/measurement/RtcMeasurement/Measurement.h"
#include "packet/RtcPacketConnection.h"
#include "qln.h"
#include "utils/RtcCheckCallbackTimer.h"
#include "utils/RtcTimer.h"
#include "utils/RtcTimerMgr.h"
#include "utils/srtp/RtcSrtpLibWarp.h"
#include "zorvic.h"
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
#include "frame/RtcFrameConnection.h"
#endif

#ifndef STREAMCARRIER_BUILD_STAMP
#error "the build passes STREAMCARRIER_BUILD_STAMP"
#endif

namespace streamCarrier {

namespace {

// Incremented before use, so the first component gets id 1.
std::atomic<uint32_t> g_instanceCounter{0};

// The newest component, for the overlay's health report. Cleared only by the
// component it names.
std::mutex g_transportObjMutex;
// Weak, so this global does not keep a component alive after its host has let go of it.
std::weak_ptr<RtcTransportComponent> g_transportObj;

// Static storage keeps the address given to qln_init valid for the whole run of the process.
qln_cbs cbk{};

ExtLogInfo NextInstance()
{
    ExtLogInfo info;
    info.instanceId = ++g_instanceCounter;
    return info;
}

}  // namespace

// ---- entry points ----

RtcTransportComponent::RtcTransportComponent() : m_socketManager(NextInstance())
{
    // The socket manager got the new id in the initialiser list. The other parts copy it, so that
    // one component logs under one id.
    m_extLogInfo = m_socketManager.m_extLogInfo;
    m_audioHeartbeat.m_extLogInfo = m_extLogInfo;
    m_videoHeartbeat.m_extLogInfo = m_extLogInfo;
    m_lastStatisticsLogTime = StreamCarrierCommon::GetCurTime();
    TRANS_LOGI(m_extLogInfo) << "create transport component";
}

RtcTransportComponent::~RtcTransportComponent()
{
    // Runs before QLN goes down, so the socket is closed and receiving has stopped by then. UnInit
    // itself leaves QLN running.
    UnInit();
    if (m_qlnStarted) {
        TRANS_LOGI(m_extLogInfo) << "EndQln";
        qln_destroy();
        m_qlnStarted = false;
    }
    {
        std::lock_guard<std::mutex> lk(g_transportObjMutex);
        // An expired reference to this very allocation: owner order equal.
        if (!g_transportObj.owner_before(m_weakSelf) && !m_weakSelf.owner_before(g_transportObj)) {
            g_transportObj.reset();
        }
    }
    TRANS_LOGI(m_extLogInfo) << "end";
}

// Cannot be done in the constructor, because no shared_ptr owns the object yet at that point. Each
// call replaces the previous component as receiver of the health report.
void RtcTransportComponent::StoreWeakSelf(const std::shared_ptr<RtcTransportComponent>& self)
{
    m_weakSelf = self;
    std::lock_guard<std::mutex> lk(g_transportObjMutex);
    g_transportObj = self;
}

// ---- lifecycle ----

void RtcTransportComponent::CheckCreateParam()
{
    StreamCarrierCreateParam& p = m_createParam;
    // Corrected first, since the checks below depend on it. Scene 5 with enableService 1 becomes
    // scene 1, and the service is then switched off because the scene is not 2.
    if (p.scene > 3) {
        TRANS_LOGI(m_extLogInfo) << "Check create  param scene:" << p.scene;
        p.scene = 1;
    }
    // Only reported: the value stays as the host gave it, and the connections later turn SRTP on
    // for any non-zero value.
    if (p.enableCrypto != 1) {
        TRANS_LOGW(m_extLogInfo) << "Check create  param enableCrypto:" << static_cast<int>(p.enableCrypto);
    }
    if (p.enableQln != 1 && p.scene != 2) {
        TRANS_LOGI(m_extLogInfo) << "Check create  param qln:" << static_cast<int>(p.enableQln);
    }
    if (p.enableService != 0 && p.scene != 2) {
        TRANS_LOGI(m_extLogInfo) << "Check create  param enableService:" << static_cast<int>(p.enableService);
        p.enableService = 0;
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-param:scene:" << p.scene << " heartbeat:" << static_cast<int>(p.heartbeat)
                             << " enableService" << static_cast<int>(p.enableService) << " enableMeasurement"
                             << static_cast<int>(p.enableMeasurement) << " enableCrypto"
                             << static_cast<int>(p.enableCrypto) << " enableQln" << static_cast<int>(p.enableQln);
}

// Brings the bandwidths into range, in an order that matters: both get their defaults before they
// are compared. With current 0 and maximum 2048, current first becomes 4096 and is then cut to
// 2048.
void RtcTransportComponent::CheckInitFrameParam()
{
    StreamCarrierInitFrameParam& f = m_frameParam;
    if (f.curBandwidth < 1024) {
        f.curBandwidth = 4096;
    }
    if (f.maxBandwidth < 1024) {
        f.maxBandwidth = 4096;
    } else if (f.maxBandwidth > 307200) {
        // An upper limit for too large values, while too small ones get the default above: 500000
        // becomes 307200, 500 becomes 4096.
        f.maxBandwidth = 307200;
    }
    if (f.maxBandwidth < f.curBandwidth) {
        f.curBandwidth = f.maxBandwidth;
    }
    if (f.minBandwidth < 256) {
        f.minBandwidth = 256;
    }
    TRANS_LOGI(m_extLogInfo) << "start frame params, sendID:" << f.sendID << " m_dcid: " << f.dcid
                             << " quicMode:" << f.quicMode << " curBandwidht: " << f.curBandwidth
                             << " maxBandwidth:" << f.maxBandwidth << " minBandwidth:" << f.minBandwidth;
}

int RtcTransportComponent::InitStreamCarrier(const StreamCarrierCreateParam& param)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    m_createParam = param;
    CheckCreateParam();
    m_restarting = false;
    m_lastRecvTime = 0;
    // The flag pairs one Init with one UnInit in ExitAllThread, so calling InitStreamCarrier twice
    // does not take the timer manager twice.
    if (!m_timerMgrHeld) {
        RtcTimerMgr::GetInst()->Init();
        m_timerMgrHeld = true;
    }
    // Re-arms ExitAllThread, which returns early while this flag is true.
    m_threadsExited = false;
    return 0;
}

// A second call returns the existing connection instead of a new one. Builds without the frame
// connection return null, so the host has to check the result.
std::shared_ptr<IFrameConnection> RtcTransportComponent::CreateFrameTransport()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    std::shared_ptr<RtcFrameConnection> conn = FrameConn();
    if (conn) {
        TRANS_LOGW(m_extLogInfo) << "connection has been created";
        return conn;
    }
    conn = std::make_shared<RtcFrameConnection>(static_cast<IStreamCarrierInner&>(*this), m_extLogInfo);
    conn->SetScene(m_createParam.scene);
    // Published only after the scene is set, so a thread that loads the connection finds it
    // configured.
    std::atomic_store(&m_frameConnection, conn);
    return conn;
#else
    TRANS_LOGE(m_extLogInfo) << "frame mode is not in this build";
    return nullptr;
#endif
}

// Like the frame variant, returns the existing connection on a repeated call; after UnInit has
// cleared it, a new one is made.
std::shared_ptr<IPacketConnection> RtcTransportComponent::CreatePacketTransport()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    std::shared_ptr<RtcPacketConnection> conn = PacketConn();
    if (conn) {
        TRANS_LOGW(m_extLogInfo) << "packet connection is created";
        return conn;
    }
    conn = std::make_shared<RtcPacketConnection>(static_cast<IStreamCarrierInner&>(*this), m_extLogInfo);
    std::atomic_store(&m_packetConnection, conn);
    return conn;
}

void RtcTransportComponent::LogSsrcRanges(const TransportSsrcRanges& r)
{
    TRANS_LOGI(m_extLogInfo) << "video send ssrc begin:" << r.videoSendSsrcBegin << ", end:" << r.videoSendSsrcEnd
                             << ", video recv ssrc begin:" << r.videoRecvSsrcBegin << ", end:" << r.videoRecvSsrcEnd
                             << ", audio send ssrc begin:" << r.audioSendSsrcBegin << ", end:" << r.audioSendSsrcEnd
                             << ", audio recv ssrc begin:" << r.audioRecvSsrcBegin << ", end:" << r.audioRecvSsrcEnd;
}

// Stops what a start that failed half-way has begun, so that nothing runs.
void RtcTransportComponent::StopWatchTimerAndSocketRecv()
{
    StopWatch();
    m_socketManager.StopRecv();
}

int RtcTransportComponent::InitAndStartFrame(std::shared_ptr<IStreamCarrierSocketCb>& socketCb,
                                             const StreamCarrierInitCommonParam& common,
                                             const StreamCarrierInitFrameParam& frame)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    TRANS_LOGI(m_extLogInfo) << "version: " << kStreamCarrierVersion
                             << ", begin: build time:" << STREAMCARRIER_BUILD_STAMP;
    std::shared_ptr<RtcFrameConnection> conn = FrameConn();
    // Checked before anything is stored, so a refused call leaves the parameters of an earlier
    // start untouched.
    if (!conn || common.relayMode != TRANSPORT_RELAY_MODE_FRAME) {
        TRANS_LOGW(m_extLogInfo) << "connection has must creat first, check it !!!!!!!! relayMode: "
                                 << common.relayMode;
        return -1;
    }
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    std::atomic_store(&m_socketCb, socketCb);
    // Stored before InitCommon and InitFrameTransport, which take their settings from the members
    // and not from arguments.
    m_commonParam = common;
    m_relayMode = common.relayMode;
    m_frameParam = frame;
    CheckInitFrameParam();
    LogSsrcRanges(m_commonParam.ssrcRanges);
    InitCommon();
    if (InitFrameTransport() != 0) {
        TRANS_LOGE(m_extLogInfo) << "frame connection refused to start";
        return -1;
    }
    if (StartSocket() != 0) {
        return -1;
    }
    StartHeartbeat();
    // The frame connection starts last, when socket and heartbeats already run. A failure
    // therefore has to undo them: watch and receiving first, then the heartbeats, then the socket.
    if (conn->Start(m_frameParam) != 0) {
        TRANS_LOGE(m_extLogInfo) << "media connection did not start";
        StopWatchTimerAndSocketRecv();
        m_audioHeartbeat.Stop();
        m_videoHeartbeat.Stop();
        m_socketManager.Close();
        return -1;
    }
    // The connection has started, so ExitAllThread must do its work again even if it ran before
    // this start.
    m_threadsExited = false;
    return 0;
#else
    (void)socketCb;
    (void)frame;
    return -1;
#endif
}

// Differs from the frame start in that InitPacketTransport already starts the connection, before
// the socket is opened; no separate start follows.
int RtcTransportComponent::InitAndStartPacket(std::shared_ptr<IStreamCarrierSocketCb>& socketCb,
                                              const StreamCarrierInitCommonParam& common)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    TRANS_LOGI(m_extLogInfo) << "begin: build time:" << STREAMCARRIER_BUILD_STAMP;
    if (!PacketConn() || common.relayMode != TRANSPORT_RELAY_MODE_PACKET) {
        TRANS_LOGW(m_extLogInfo) << "connection has must creat first, check it !!!! relayMode: " << common.relayMode;
        return -1;
    }
    std::atomic_store(&m_socketCb, socketCb);
    m_commonParam = common;
    m_relayMode = common.relayMode;
    InitCommon();
    if (InitPacketTransport() != 0) {
        TRANS_LOGE(m_extLogInfo) << "packet connection refused to start";
        return -1;
    }
    if (StartSocket() != 0) {
        return -1;
    }
    StartHeartbeat();
    return 0;
}

int RtcTransportComponent::InitCommon()
{
    TRANS_LOGI(m_extLogInfo) << "begin";
    // The flag keeps one SrtpInit per component across repeated starts, matched by one
    // SrtpShutdown in UnInit.
    if (!m_srtpHeld) {
        RTCSrtpLibWarp::SrtpInit();
        m_srtpHeld = true;
    }
    if (!m_reportStatus) {
        // Allocated without throwing, so the pointer may be null afterwards, and later uses test
        // it.
        m_reportStatus.reset(new (std::nothrow) MediaSocektReportStatus());
    }
    if (m_reportStatus) {
        m_reportStatus->m_extLogInfo = m_extLogInfo;
        m_reportStatus->sfuRescheduleEnable = m_commonParam.sfuRescheduleEnable;
        m_reportStatus->reportIntervalSec = m_commonParam.statusReportIntervalSec;
        m_reportStatus->maxReportCount = m_commonParam.statusReportMaxCount;
    }
    // Connect type 1 overrides the host's QLN choice. The change is made in m_createParam, so it
    // also holds for later starts until InitStreamCarrier stores new parameters.
    if (m_commonParam.connectType == 1) {
        m_createParam.enableQln = 0;
    }
    if (m_createParam.enableQln != 0) {
        if (!m_qlnStarted) {
            StartQln();
        }
        m_qlnStarted = true;
        // Done on each start and not only the first, because the instance id comes from the common
        // parameters, which may have changed.
        InitQlnParams();
    } else if (m_qlnStarted) {
        TRANS_LOGI(m_extLogInfo) << "EndQln";
        qln_destroy();
        m_qlnStarted = false;
    }
    TRANS_LOGI(m_extLogInfo) << "QLN create, enable:" << static_cast<int>(m_createParam.enableQln)
                             << " started:" << m_qlnStarted;

    // Created only for the exact text "on", and only when none exists. A module from an earlier
    // start is kept until Stop or UnInit drops it, so a changed config does not reach it here.
    if (!std::atomic_load(&m_measurement) && m_commonParam.measurementConfig.enable == "on") {
        std::shared_ptr<IMediaMeasurement> module = CreateMediaMeasurementModule(m_extLogInfo);
        if (module) {
            MeasurementInitParam init;
            init.reportStreamTag = m_commonParam.measurementUser;
            init.localNodeId = m_commonParam.instanceId;
            init.eventSink = m_commonParam.measurementSink;
            module->Init(static_cast<TransportMediaRelayMode>(m_commonParam.relayMode), init,
                         [this](const unsigned char* data, uint32_t length, const QueltoPacketInfo* info) {
                             // The lambda holds a bare this, so the module must not send after the
                             // component is gone.
                             return SendProtectedData(data, length, info);
                         });
            module->SetConfig(m_commonParam.measurementConfig);
            // Published after Init and SetConfig, so that other threads do not pick up a module
            // that is half set up.
            std::atomic_store(&m_measurement, module);
        }
        TRANS_LOGI(m_extLogInfo) << "CreateMediaMeasurementModule";
    }
    InitHeartbeat();
    m_socketManager.ClearPacketCount();
    TRANS_LOGI(m_extLogInfo) << "end";
    return 0;
}

void RtcTransportComponent::InitHeartbeat()
{
    TRANS_LOGI(m_extLogInfo) << "begin";
    TransportHeartConfig config;
    for (int i = 0; i < 8; ++i) {
        config.values[i] = m_commonParam.heartConfig[i];
    }
    // The ninth entry goes to a field of its own; the first eight fill values.
    config.reserved = m_commonParam.heartConfig[8];
    config.statusCb = m_commonParam.statusCb;
    if (m_reportStatus) {
        // Set before the heartbeat check, so status reporting has its callback even when
        // heartbeats are switched off.
        m_reportStatus->callback = m_commonParam.statusCb;
    }
    if (m_createParam.heartbeat == 0) {
        TRANS_LOGW(m_extLogInfo) << "no enable heart beat";
        return;
    }
    std::shared_ptr<IConnectionCommonInner> connection;
    // Every mode other than frame uses the packet connection.
    if (m_commonParam.relayMode != TRANSPORT_RELAY_MODE_FRAME) {
        connection = PacketConn();
    } else {
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
        connection = FrameConn();
#endif
    }
    TransportEnvironment env = GetTransportEnvironment();
    m_audioHeartbeat.Init(config, connection, m_eventCb, TRANSPORT_STREAM_AUDIO, env);
    m_videoHeartbeat.Init(config, connection, m_eventCb, TRANSPORT_STREAM_VIDEO, env);
    m_audioHeartbeat.SetSocketConnectType(static_cast<int32_t>(m_commonParam.connectType));
    m_videoHeartbeat.SetSocketConnectType(static_cast<int32_t>(m_commonParam.connectType));
    TRANS_LOGI(m_extLogInfo) << "media socket connect type: " << m_commonParam.connectType;
    TRANS_LOGI(m_extLogInfo) << "end";
}

// Hands over keys and crypto switches before Init, then reduces the result to 0 or -1, whatever
// code the connection returns.
int RtcTransportComponent::InitFrameTransport()
{
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    std::shared_ptr<RtcFrameConnection> conn = FrameConn();
    if (!conn) {
        return -1;
    }
    conn->SetLocalCryptoEnypty(m_commonParam.localCrypto);
    conn->SetRemoteCryptoEnypty(m_commonParam.remoteCrypto);
    conn->SetEnableSrtp(m_createParam.enableCrypto != 0);
    conn->SetEnableQuicCrypto(m_createParam.enableQuicCrypto != 0);
    conn->SetCheckCallbackTimer(m_checkCallbackTimer);
    return conn->Init(m_commonParam) == 0 ? 0 : -1;
#else
    return -1;
#endif
}

int RtcTransportComponent::InitPacketTransport()
{
    std::shared_ptr<RtcPacketConnection> conn = PacketConn();
    if (!conn) {
        return -1;
    }
    conn->SetLocalCryptoEnypty(m_commonParam.localCrypto);
    conn->SetRemoteCryptoEnypty(m_commonParam.remoteCrypto);
    conn->SetEnableSrtp(m_createParam.enableCrypto != 0);
    conn->SetCheckCallbackTimer(m_checkCallbackTimer);
    // One call both initialises and starts, so keys, SRTP switch and timer have to be set above
    // it.
    return conn->InitAndStart(m_commonParam) == 0 ? 0 : -1;
}

int RtcTransportComponent::StartSocket()
{
    TRANS_LOGI(m_extLogInfo) << "StartSocket start";
    m_lastStartTime = StreamCarrierCommon::GetSysMSTime();
    // Held until return, so socket creation, the receive thread check and the watch form one step
    // for others that take this lock.
    std::lock_guard<std::mutex> lk(m_startLock);
    // On failure neither the thread check nor the watch is reached, so those two need no undoing.
    if (CreateMediaSocket() != 0) {
        return -1;
    }
    CheckAndStartThread();
    StartWatch();
    TRANS_LOGI(m_extLogInfo) << "StartSocket end";
    return 0;
}

void RtcTransportComponent::StartHeartbeat()
{
    TRANS_LOGI(m_extLogInfo) << "begin";
    // Same switch as in InitHeartbeat: heartbeats that were not initialised there are not started
    // here.
    if (m_createParam.heartbeat == 0) {
        TRANS_LOGW(m_extLogInfo) << "no enable heart beat";
        return;
    }
    m_audioHeartbeat.Start();
    m_videoHeartbeat.Start();
    TRANS_LOGI(m_extLogInfo) << "end";
}

// Stops the timer manager, the watch, socket receiving and the frame connection's processing
// thread, but keeps the connections themselves. The flag makes repeated calls return at once until
// a new init or start clears it.
void RtcTransportComponent::ExitAllThread()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    if (m_threadsExited) {
        TRANS_LOGI(m_extLogInfo) << "Threads Already exited.";
        return;
    }
    if (m_timerMgrHeld) {
        RtcTimerMgr::GetInst()->UnInit();
        m_timerMgrHeld = false;
    }
    StopWatch();
    m_socketManager.StopRecv();
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    if (std::shared_ptr<RtcFrameConnection> conn = FrameConn()) {
        conn->ExitProcThread();
    }
#endif
    m_threadsExited = true;
}

void RtcTransportComponent::Stop()
{
    // Cleared before the other parts stop. A host that starts again after Stop has to call
    // RegisterCb again first.
    m_eventCb = nullptr;
    StopWatch();
    m_socketManager.StopRecv();
    m_audioHeartbeat.Exit();
    m_videoHeartbeat.Exit();
    std::atomic_store(&m_measurement, std::shared_ptr<IMediaMeasurement>());
}

// Also called by the destructor, so it has to cope with running twice: flags and null checks skip
// what is already released.
void RtcTransportComponent::UnInit()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    Stop();
    // Threads end before the connections are torn down, so the receive path does not run into a
    // connection during its UnInit.
    ExitAllThread();
    if (std::shared_ptr<RtcPacketConnection> conn = PacketConn()) {
        conn->UnInit();
        // Only the member is cleared. conn, and any reference loaded by another thread, keeps the
        // object alive until it is let go.
        std::atomic_store(&m_packetConnection, std::shared_ptr<RtcPacketConnection>());
    }
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    if (std::shared_ptr<RtcFrameConnection> conn = FrameConn()) {
        conn->UnInit();
        std::atomic_store(&m_frameConnection, std::shared_ptr<RtcFrameConnection>());
    }
#endif
    std::atomic_store(&m_measurement, std::shared_ptr<IMediaMeasurement>());
    // Released after both connections have been shut down, since they are the ones set up with
    // SRTP keys.
    if (m_srtpHeld) {
        RTCSrtpLibWarp::SrtpShutdown();
        m_srtpHeld = false;
    }
    m_socketManager.Close();
    if (m_reportStatus) {
        m_reportStatus->Reset();
        m_reportStatus->callback.reset();
        m_reportStatus.reset();
    }
    if (m_checkCallbackTimer) {
        m_checkCallbackTimer->UnInit();
        m_checkCallbackTimer.reset();
    }
}

// Accepted and ignored; the call has no effect here.
void RtcTransportComponent::setJvm(void* jvm)
{
    (void)jvm;
}

void RtcTransportComponent::RegisterCb(IStreamCarrierEventCb& callback)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    // Stores the bare address, so the callback object must stay alive until Stop clears the
    // pointer.
    m_eventCb = &callback;
}

void RtcTransportComponent::SetLogPath(const std::string& path)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
    // The path applies to RTP dumps only; log lines go to the sink set by
    // StreamCarrierRegisterLog.
    RtpDump::RtpDumpSetPath(path);
}

TransportEnvironment RtcTransportComponent::GetTransportEnvironment()
{
    TransportEnvironment env;
    env.scene = m_createParam.scene;
    env.enableService = m_createParam.enableService != 0;
    return env;
}

std::shared_ptr<IStreamCarrierSocketCb> RtcTransportComponent::GetStreamCarrierSocketCb()
{
    return SocketCb();
}

int RtcTransportComponent::StartQuelto()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "#QUICK-api");
#if defined(STREAMCARRIER_HAVE_FRAME_CONNECTION)
    std::shared_ptr<RtcFrameConnection> conn = FrameConn();
    if (!conn) {
        TRANS_LOGE(m_extLogInfo) << "frame transport is nullptr";
        return -1;
    }
    // Uses the frame parameters kept from the last InitAndStartFrame, already brought into range
    // there.
    const int ret = conn->Start(m_frameParam) == 0 ? 0 : -1;
    // Cleared even when the start failed, so that ExitAllThread still ends whatever was begun.
    m_threadsExited = false;
    return ret;
#else
    return -1;
#endif
}

std::shared_ptr<IStreamCarrierSocketCb> RtcTransportComponent::SocketCb() const
{
    // Returns a reference of the caller's own, so the callback survives a later start that
    // replaces it while a call is under way.
    return std::atomic_load(&m_socketCb);
}

std::shared_ptr<RtcFrameConnection> RtcTransportComponent::FrameConn() const
{
    return std::atomic_load(&m_frameConnection);
}

std::shared_ptr<RtcPacketConnection> RtcTransportComponent::PacketConn() const
{
    return std::atomic_load(&m_packetConnection);
}

// ---- overlay network ----

void LogOutPut(int level, const char* format, va_list args)
{
    char buffer[2048];
    // When formatting fails, the message is dropped and an error line takes its place; the buffer
    // is not used.
    if (format == nullptr || vsprintf_s(buffer, sizeof(buffer), format, args) < 0) {
        TrasnsportStream(TRANS_LOG_ERROR, TransportFileName(__FILE__), __LINE__, __FUNCTION__) << "vsprintf_s failed";
        return;
    }
    TransportLogLevel mapped;
    // The numbers match the UTIL_LOG_ levels: DBG and DTL become debug, ERR and BUTT become error.
    // Unknown levels are dropped without a trace.
    switch (level) {
        case 1:
        case 2:
            mapped = TRANS_LOG_DEBUG;
            break;
        case 3:
            mapped = TRANS_LOG_INFO;
            break;
        case 4:
            mapped = TRANS_LOG_WARN;
            break;
        case 5:
        case 6:
            mapped = TRANS_LOG_ERROR;
            break;
        default:
            return;
    }
    TrasnsportStream(mapped, TransportFileName(__FILE__), __LINE__, __FUNCTION__) << buffer;
}

void QlnAvailableNotify(int af, int isAvailable)
{
    TrasnsportStream(TRANS_LOG_INFO, TransportFileName(__FILE__), __LINE__, __FUNCTION__)
        << "QlnAvailableNotify, isAvailable = " << isAvailable << " af = " << af;
}

void RtcTransportComponent::StartQln()
{
    TRANS_LOGI(m_extLogInfo) << "StartQln";
    cbk.log_func = &LogOutPut;
    // Taken from the global namespace, so the overlay works on the system's own socket calls.
    cbk.pkt_sendto = &::sendto;
    cbk.pkt_recvfrom = &::recvfrom;
    cbk.getsockname = &::getsockname;
    cbk.net_state_notify = &QlnAvailableNotify;
    // 3 equals UTIL_LOG_INFO and is the lowest level that LogOutPut reports as info.
    qln_set_log_lvl(3);
    if (qln_init(&cbk) == -1) {
        TRANS_LOGE(m_extLogInfo) << "qln_init fail";
    } else {
        TRANS_LOGI(m_extLogInfo) << "StartQln qln init success";
    }
}

void RtcTransportComponent::InitQlnParams()
{
    const std::string instanceId = m_commonParam.instanceId;
    TRANS_LOGI(m_extLogInfo) << "instanceId:" << instanceId;
    // Zero-filled because a short id fills only its first bytes: "0a1b" sets 0x0a and 0x1b and
    // leaves the other fourteen at 0. A full id has 32 hex digits.
    unsigned char id[16] = {};
    const int ret = sscanf_s(instanceId.c_str(),
                             "%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &id[0],
                             &id[1], &id[2], &id[3], &id[4], &id[5], &id[6], &id[7], &id[8], &id[9], &id[10], &id[11],
                             &id[12], &id[13], &id[14], &id[15]);
    // Only input that ends before the first conversion gives -1. A partly read id returns a
    // smaller count and is still used.
    if (ret == -1) {
        TRANS_LOGE(m_extLogInfo) << "StartQln sscanf fail";
        return;
    }
    qln_set_instance_id(id);
    // The callback takes no context pointer, so it has to be static and find its component through
    // g_transportObj.
    const int haRet = qln_set_ha_callback_func(&RtcTransportComponent::QlnHaCallbackFunc);
    TRANS_LOGI(m_extLogInfo) << "qln_set_ha_callback_func ret:" << haRet;
    const char* version = qln_get_version();
    TRANS_LOGI(m_extLogInfo) << "qln version:" << (version != nullptr ? version : "nullptr");
}

void RtcTransportComponent::EndQln()
{
    TRANS_LOGI(m_extLogInfo) << "EndQln";
    qln_destroy();
}

void RtcTransportComponent::QlnHaCallbackFunc(char** keys, char** values, int count)
{
    std::map<std::string, std::string> report;
    for (int i = 0; i < count; ++i) {
        // Null arrays or entries turn into empty text, because building a std::string from a null
        // pointer is undefined.
        const std::string key = keys != nullptr && keys[i] != nullptr ? keys[i] : "";
        const std::string value = values != nullptr && values[i] != nullptr ? values[i] : "";
        TrasnsportStream(TRANS_LOG_DEBUG, TransportFileName(__FILE__), __LINE__, __FUNCTION__)
            << "QlnHaCallbackFunc: key: " << key << ", value: " << value;
        // When a key appears twice, the later value wins.
        report[key] = value;
    }
    std::shared_ptr<RtcTransportComponent> component;
    {
        std::lock_guard<std::mutex> lk(g_transportObjMutex);
        // Only the promotion to a strong reference happens under the mutex. The host's callback
        // runs outside it, and so does the destructor, which locks the same mutex, should this
        // turn out to be the last reference.
        component = g_transportObj.lock();
    }
    if (!component) {
        return;
    }
    if (std::shared_ptr<IStreamCarrierSocketCb> cb = component->SocketCb()) {
        TRANS_LOGD(component->m_extLogInfo) << "QlnHaCallbackFunc: OnQlnHaReport";
        cb->OnQlnHaReport(report);
    }
}

}  // namespace streamCarrier

// ---- exported functions ----

std::shared_ptr<IStreamCarrier> CreateStreamCarrier()
{
    auto component = std::make_shared<streamCarrier::RtcTransportComponent>();
    // Must follow make_shared: without it the component would get no health reports.
    component->StoreWeakSelf(component);
    return component;
}

// Clears each field before copying, so the bytes after the text are zero. A failure is printed and
// the function carries on, as it has no return value to report it.
void GetStreamCarrierInfo(streamCarrier::StreamCarrierInfo& info)
{
    if (memset_s(info.version, sizeof(info.version), 0, sizeof(info.version)) != 0) {
        std::printf("memset_s fail\n");
    }
    if (strcpy_s(info.version, sizeof(info.version), streamCarrier::kStreamCarrierVersion) != 0) {
        std::printf("strcpy_s fail\n");
    }
    if (memset_s(info.buildTime, sizeof(info.buildTime), 0, sizeof(info.buildTime)) != 0) {
        std::printf("memset_s fail\n");
    }
    if (strcpy_s(info.buildTime, sizeof(info.buildTime), STREAMCARRIER_BUILD_STAMP) != 0) {
        std::printf("strcpy_s fail\n");
    }
    info.reserved = 0;
}

void StreamCarrierRegisterLog(void (*sink)(TransportLogLevel&, const std::string&))
{
    // The sink is set for the whole process, not for one component, and replaces log handling for
    // all of them.
    SetTransportLogCallback(sink);
}

// The C++ names the entry points were once exported under, for hosts linked
// against them.
std::shared_ptr<IStreamCarrier> CreateStreamCarrierCxxName() __asm__("_Z19CreateStreamCarrierv")
    __attribute__((alias("CreateStreamCarrier"), visibility("default")));
// The string is the mangled name written by hand, where 20 is the length of GetStreamCarrierInfo.
// The compiler does not check it against the signature, so a change of name or parameter type has
// to be carried over here. The alias target must be defined in this same translation unit under
// its unmangled name.
void GetStreamCarrierInfoCxxName(streamCarrier::StreamCarrierInfo& info) __asm__(
    "_Z20GetStreamCarrierInfoRN13streamCarrier17StreamCarrierInfoE")
    __attribute__((alias("GetStreamCarrierInfo"), visibility("default")));
// The name contains std::__cxx11::basic_string, so it fits hosts built with the newer libstdc++
// string ABI.
void StreamCarrierRegisterLogCxxName(void (*sink)(TransportLogLevel&, const std::string&)) __asm__(
    "_Z24StreamCarrierRegisterLogPFvR17TransportLogLevelRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEE")
    __attribute__((alias("StreamCarrierRegisterLog"), visibility("default")));
