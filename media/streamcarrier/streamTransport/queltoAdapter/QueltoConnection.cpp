/*
 * Runs one QUIC engine connection and the audio, video and command streams on it. Init creates the
 * engine handle and starts the up thread, which ticks the engine and refreshes statistics;
 * startDownThread or the first audio or video down stream starts the down thread, which processes
 * the receive streams. Received packets enter through OnRecvPacket, which tries the ZidIRI path
 * for non-QUIC data before the engine. m_tableMutex serialises Init, UnInit and stream creation
 * and deletion, while m_recvGate holds the engine handle in place under a packet. Keys and the
 * first packet number must be set before Init; UnInit joins the threads, then deletes the streams,
 * then the handle.
 */
#include "queltoAdapter/QueltoConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

#include "common/StreamCarrierCommon.h"
#include "frame/TransportConnCallback.h"
#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoAudioStream.h"
#include "queltoAdapter/QueltoVideoStream.h"
#include "streamSync/streamSyncMgr.h"
#include "utils/RtcCheckCallbackTimer.h"
#include "utils/TransportCommTools.h"
#include "zidiri/src/ZidiriConnectionPath.h"

namespace streamCarrier {

namespace {

constexpr QueltoStreamType kKindVideo = 0;
constexpr QueltoStreamType kKindAudio = 1;
// Only printed in the start lines of the threads; the priority itself is raised through
// SetPriorityHigh.
constexpr int32_t kThreadPriority = -12;
constexpr int64_t kStatsPeriodMs = 1000;
constexpr int64_t kTurnUs = 2000;
// Floor of the up thread's sleep: a tick that is already due gives a wait of zero or less, and
// without the floor the loop would spin.
constexpr int64_t kMinTurnUs = 200;
constexpr int64_t kSocketLogMs = 10000;
constexpr int64_t kRecvLineMs = 2000;
constexpr uint32_t kMaxPacketSize = 1250;

// Schedules, spacings and intervals: the monotonic clock, so that a step of
// the wall clock neither stops the engine nor fakes overruns.
int64_t NowMs() { return StreamCarrierCommon::GetSysMSTime(); }

// The event table takes a function returning void, so this shim drops the result of the shared
// callback.
void OnQueltoConnBitrateEvent(uint32_t connectionId, QueltoBitrateInfo* info)
{
    (void)OnQueltoConnBitrateCallback(connectionId, info);
}

// Lock-free maximum. A failed exchange reloads cur, so the loop ends either with value stored or
// with another thread's value that is at least as large. With 40 in target, 55 replaces it and 30
// writes nothing.
void AtomicMax(std::atomic<uint32_t>& target, uint32_t value)
{
    uint32_t cur = target.load();
    while (value > cur && !target.compare_exchange_weak(cur, value)) {
    }
}

}  // namespace

// Init overwrites m_frameParam as a whole, so these defaults hold only until then.
QueltoConnection::QueltoConnection(const ExtLogInfo& log) : m_context(&QueltoContext::Instance())
{
    m_extLogInfo = log;
    m_frameParam.quicMode = 1;
    m_frameParam.logLevel = 2;
    m_frameParam.checkSendTime = 0;
    m_frameParam.startDownThread = 0;
    m_frameParam.verifyCmdSeq = 1;
}

// UnInit joins the up and down threads, so the last reference must not be dropped on one of them;
// OnEngineThread lets a caller find out. On a connection that was never inited UnInit returns at
// once.
QueltoConnection::~QueltoConnection()
{
    TRANS_LOGI(m_extLogInfo) << "~QueltoConnection" << " start";
    UnInit();
}

QueltoLogLevel QueltoConnection::convertLogLevel(TransportLogLevel level)
{
    switch (static_cast<int32_t>(level)) {
        case 0:
            return QUELTO_LOG_DEBUG;
        case 1:
            return QUELTO_LOG_INFO;
        case 2:
            return QUELTO_LOG_WARNING;
        case 3:
            return QUELTO_LOG_ERROR;
        // Values outside 0 to 3 fall back to warnings, so a bad setting neither floods the log nor
        // silences it.
        default:
            return QUELTO_LOG_WARNING;
    }
}

// Maps the transport scene to the engine's own numbering: 3 becomes 1, 1 becomes 2, and the
// others, 2 included, become 0. The two numberings differ, so m_scene must not be passed to the
// engine directly.
uint32_t QueltoConnection::GetQueltoScene() const
{
    switch (m_scene) {
        case 3:
            return 1;
        case 1:
            return 2;
        default:
            return 0;
    }
}

namespace {

// QUIC protection needs real keys: 30 bytes, not all zero.
bool QuicKeyUsable(const TransportCrypto& c)
{
    // The length is checked before a byte is read; a longer key is refused just like a shorter
    // one.
    if (c.keyLength != 30) {
        return false;
    }
    for (uint32_t i = 0; i < 30; ++i) {
        if (c.key[i] != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns 0 on success, -1 if the connection is already running and -2 if no engine connection
// could be made. After -2 the id and the callback have been given back, so Init may be called
// again. Keys, start packet number and capture label are read here, so later changes to them do
// not reach the running connection.
int32_t QueltoConnection::Init(TransportScene scene, bool enableQuicCrypto, StreamCarrierInitFrameParam& frameParam,
                               std::shared_ptr<IQueltoLogCallback> logCallback,
                               std::shared_ptr<IStreamCarrierConnectionCallback> connCallback)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    TRANS_LOGI(m_extLogInfo) << "QUELTO: QueltoConnection::Init ,scene:" << scene;
    if (m_inited.load()) {
        // The running connection keeps its parameters.
        TRANS_LOGE(m_extLogInfo) << "QueltoConnection already inited";
        return -1;
    }
    m_frameParam = frameParam;
    m_scene = scene;
    // An id of 0 or less counts as a failure: no callback is registered, no engine connection is
    // created, and Init ends in the -2 branch.
    m_connId = m_context->CreateConn();
    m_context->SetCaptureLabel(m_connId, m_captureLabel);
    // A null logger leaves the one already in g_logCallback in place.
    if (logCallback != nullptr) {
        std::atomic_store(&g_logCallback, logCallback);
    }
    // Stored atomically because OnRecvPacket loads this pointer without taking m_tableMutex.
    std::atomic_store(&m_connCallback, connCallback);
    // Registered before ConnCreate, so the callback is already in place when the engine first uses
    // this id.
    if (m_connCallback != nullptr && m_connId > 0) {
        m_context->AddConnCallback(static_cast<uint32_t>(m_connId), m_connCallback);
    }

    QueltoInitParams params;
    std::memset(&params, 0, sizeof(params));
    params.srcConnId = m_frameParam.sendID;
    params.dstConnId = m_frameParam.dcid;
    params.logCallback = &OnQueltoLogCallback;
    params.mallocFunc = &MallocCallback;
    params.freeFunc = &FreeCallback;
    // Suite name and keys are passed as pointers into m_localCrypto and m_remoteCrypto, not as
    // copies, so both members must stay unchanged while ConnCreate reads them.
    params.cipherSuite = m_localCrypto.suiteName.c_str();
    params.localKey = m_localCrypto.key;
    params.localKeyLen = m_localCrypto.keyLength;
    params.remoteKey = m_remoteCrypto.key;
    params.remoteKeyLen = m_remoteCrypto.keyLength;
    params.disableProtection = enableQuicCrypto ? 0 : 1;
    params.quicMode = m_frameParam.quicMode;
    TRANS_LOGI(m_extLogInfo) << "#Quick-frame: quicMode: " << m_frameParam.quicMode
                             << " quic disableCrptyo:" << params.disableProtection;

    // Protection under a missing, short or all-zero key is no protection: the
    // keys are refused like an engine refusal.
    bool keysOk = true;
    // Keys are only checked when protection is wanted; with enableQuicCrypto false, empty crypto
    // members do not stop Init.
    if (enableQuicCrypto && (!QuicKeyUsable(m_localCrypto) || !QuicKeyUsable(m_remoteCrypto))) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-frame: quic keys refused, local type:" << m_localCrypto.type
                                 << " len:" << m_localCrypto.keyLength << " remote type:" << m_remoteCrypto.type
                                 << " len:" << m_remoteCrypto.keyLength;
        keysOk = false;
    }
    // A refused key, a missing id and an engine failure all end as a null handle, so one cleanup
    // branch below serves them all.
    m_handle = (keysOk && m_connId > 0) ? QueltoAdapter::ConnCreate(static_cast<uint32_t>(m_connId), &params)
                                        : nullptr;
    // 0 leaves the engine's own numbering alone. A number taken over from an earlier connection,
    // say 5000 from its NextPacketNumber, has to be set here, before the up thread can send a
    // first packet.
    const uint64_t first = m_startPacketNumber.load();
    if (m_handle != nullptr && first > 0 && QueltoAdapter::ConnSetStartPacketNumber(m_handle, first) != 0) {
        // From 0 again it would seal packets under nonces the earlier
        // connection used with these secrets: not made.
        TRANS_LOGE(m_extLogInfo) << "#Quick-frame: quic packet numbers cannot go on from " << first;
        (void)QueltoAdapter::ConnDelete(m_handle);
        m_handle = nullptr;
    }
    if (m_handle == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "QueltoConnCreate error, m_connection is nullptr";
        // The id and the callback registered under it go back.
        if (m_connId > 0) {
            m_context->AddConnCallback(static_cast<uint32_t>(m_connId), nullptr);
            m_context->DeleteConn(m_connId);
        }
        m_connId = 0;
        // Drops the reference to the callback, so a failed Init does not keep the caller's object
        // alive.
        std::atomic_store(&m_connCallback, std::shared_ptr<IStreamCarrierConnectionCallback>());
        return -2;
    }

    // The settings go in before the up thread starts, so the first ConnProcess already runs with
    // them. Their results are ignored: a refused setting does not fail Init.
    uint32_t logLevel = convertLogLevel(static_cast<TransportLogLevel>(m_frameParam.logLevel));
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_LOG_LEVEL, &logLevel);
    uint32_t owd = 1;
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_ENABLE_TS4OWD, &owd);
    QueltoSendScheduling scheduling = 1;
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_SEND_SCHEDULING, &scheduling);
    QueltoCcParams cc{m_frameParam.curBandwidth, m_frameParam.maxBandwidth, m_frameParam.minBandwidth, 4, 1};
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_CC_PARAMS, &cc);
    uint32_t maxPacket = kMaxPacketSize;
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_MAX_PACKET_SIZE, &maxPacket);
    uint32_t engineScene = GetQueltoScene();
    (void)QueltoAdapter::ConnSetParams(m_handle, QUELTO_CONN_SCENE, &engineScene);

    // Both callbacks are registered before the up thread exists, so outgoing packets and bitrate
    // events have a taker from the first engine tick on.
    QueltoConnPktOutCallback out{&OnQueltoPacketOutCallback};
    (void)QueltoAdapter::ConnRegPktOutCallback(m_handle, &out);
    QueltoConnEventCallback events{&OnQueltoConnBitrateEvent};
    (void)QueltoAdapter::ConnRegEventCallback(m_handle, &events);
    TRANS_LOGI(m_extLogInfo) << " QueltoConnCreate create success conn:" << m_connId
                             << " scid:" << m_frameParam.sendID << " dcid: " << m_frameParam.dcid
                             << " scene: " << engineScene;

    // From here the create calls pass their check, but other threads still wait for m_tableMutex
    // until Init returns.
    m_inited.store(true);
    InitQueltoUpProcThread();
    // With startDownThread at 0 the thread is left to the first audio or video down stream, so a
    // connection that only sends does not pay for it.
    if (m_frameParam.startDownThread != 0) {
        TRANS_LOGI(m_extLogInfo) << "init QueltoDownProcThread";
        InitQueltoDownProcThread();
    }
    TRANS_LOGI(m_extLogInfo) << "Init success";
    return 0;
}

void QueltoConnection::InitQueltoUpProcThread()
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread QueltoUpProcThread begin";
    // Set before the thread is made: the loop tests the flag first and would end at once if it
    // still read false.
    m_upRunning.store(true);
    m_upThread = std::thread([this] { QueltoUpProcThread(); });
    TransportCommTools::SetThreadName(m_upThread, "NMT_UP");
    TransportCommTools::SetPriorityHigh(m_upThread);
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread QueltoUpProcThread end";
}

// May be called any number of times; Init and each new audio or video down stream do so, and only
// the first call starts a thread.
void QueltoConnection::InitQueltoDownProcThread()
{
    std::lock_guard<std::mutex> lk(m_startMutex);
    // The joinable test covers a thread that was told to stop but is not joined yet: assigning a
    // new std::thread over a joinable one ends the process.
    if (m_downRunning.load() || m_downThread.joinable()) {
        TRANS_LOGI(m_extLogInfo) << "Quick-thread QueltoDownProcThread has started";
        return;
    }
    m_downRunning.store(true);
    m_downThread = std::thread([this] { QueltoDownProcThread(); });
    TransportCommTools::SetThreadName(m_downThread, "NMT_DOWN");
    TransportCommTools::SetPriorityHigh(m_downThread);
}

namespace {
// Set on an engine connection's own threads: joining them from there
// cannot work.
thread_local bool t_onEngineThread = false;
}  // namespace

// The mark belongs to the thread and not to an object, so this is also true on the threads of
// another QueltoConnection.
bool QueltoConnection::OnEngineThread()
{
    return t_onEngineThread;
}

// Only asks the threads to stop; each ends after its current turn. Nothing is joined here, so it
// can be called on an engine thread, and UninitQueltoProcThread still has to do the joining.
void QueltoConnection::StopQueltoProcThread()
{
    m_upRunning.store(false);
    m_downRunning.store(false);
}

void QueltoConnection::QueltoUpProcThread()
{
    t_onEngineThread = true;
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin " << m_upRunning.load() << " pri:" << kThreadPriority;
    // Starts the overrun measurement now; otherwise the first turn would measure its gap from a
    // stale or initial value and report a false overrun.
    m_lastUpEnd.store(NowMs());
    while (m_upRunning.load()) {
        QueltoUpProcFunc();
        // A turn of at most 2 ms, ending when the next engine tick is due: with
        // plain 2 ms turns a 5 ms spacing would come out as 6 and 1 ms as 2.
        const int64_t dueUs = (m_lastUpTick + m_upInterval) * 1000;
        const int64_t nowUs = TransportMonotonicNs() / 1000;
        const int64_t waitUs = std::min<int64_t>(kTurnUs, std::max<int64_t>(kMinTurnUs, dueUs - nowUs));
        std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end";
}

// One turn of the up thread: check for an overrun, tick the engine if it is due, then do the
// periodic statistics and the socket log. The last two have their own schedules and do not depend
// on whether this turn ticked the engine.
void QueltoConnection::QueltoUpProcFunc()
{
    const int64_t now = NowMs();
    // Measured from the end of the previous turn, so it holds the sleep and any scheduling delay
    // but no work; slow work is reported separately further down.
    const int64_t gap = now - m_lastUpEnd.load();
    if (gap > kOverrunMs) {
        m_upOverrunCount.fetch_add(1);
        AtomicMax(m_upOverrunMax, static_cast<uint32_t>(gap));
        TRANS_LOGW(m_extLogInfo) << "#Quick-thread quelto-up-proc thread, sleep overtime:" << gap
                                 << " cnt:" << m_upOverrunCount.load() << " max:" << m_upOverrunMax.load();
    }
    // Without an engine connection the turn ends here, statistics included, but its end time is
    // still noted so that the next gap stays right.
    if (m_handle == nullptr) {
        m_lastUpEnd.store(NowMs());
        return;
    }
    if (now >= m_lastUpTick + m_upInterval) {
        // Set to now and not to the due time: after a long stall there is one late tick, not a
        // burst of ticks to catch up.
        m_lastUpTick = now;
        // Counts by the interval that has just run out, which the previous tick chose; the new
        // interval is only set after ConnProcess.
        if (m_upInterval == kBusyTickMs) {
            m_busyTicks.fetch_add(1);
        } else {
            m_idleTicks.fetch_add(1);
        }
        // In mode 1 the ZidIRI streams are served on the engine's tick, so they follow the same
        // busy or idle spacing.
        if (m_zidiriMode.load() == 1) {
            ProcessZidiriStream(m_sendStreams, m_recvStreams);
        }
        // Starts as idle, so if ConnProcess does not write the flag the thread falls back to the
        // longer spacing.
        uint32_t idle = 1;
        (void)QueltoAdapter::ConnProcess(m_handle, nullptr, 1, &idle);
        const int64_t engineEnd = NowMs();
        HandleQueltoActiveDetect();
        // The engine's own answer sets the pace: while it has work the next tick comes after
        // kBusyTickMs, otherwise after kIdleTickMs.
        m_upInterval = idle != 0 ? kIdleTickMs : kBusyTickMs;
        const int64_t end = NowMs();
        m_lastUpEnd.store(end);
        if (end - now > kOverrunMs) {
            // The three numbers are the whole turn, the part up to the end of ConnProcess with the
            // ZidIRI work in it, and the active detection. With now at 100, engineEnd at 130 and
            // end at 145 they read 45, 30 and 15.
            TRANS_LOGW(m_extLogInfo) << "#Quick-thread-quelto-up-proc thread, process overtime:" << (end - now)
                                     << " :" << (engineEnd - now) << " :" << (end - engineEnd);
        }
    } else {
        m_lastUpEnd.store(NowMs());
    }
    if (now - m_lastStatsTick >= kStatsPeriodMs) {
        // Runs before the stream loops, which hand the address of m_connStats to each stream, so
        // the streams work with this second's connection figures.
        UpdateConnStats();
        m_lastStatsTick = now;
        for (const auto& s : m_sendStreams.GetAll()) {
            s->SetConnStats(&m_connStats);
            s->UpdateStreamSendStats();
            // The sync delay is refreshed for video streams only, here and in the receive loop
            // below.
            if (s->GetStreamType() == kKindVideo) {
                s->UpdateSendStreamSyncDelay();
            }
        }
        for (const auto& s : m_recvStreams.GetAll()) {
            s->SetConnStats(&m_connStats);
            s->UpdateStreamRecvStats();
            if (s->GetStreamType() == kKindVideo) {
                s->UpdateStreamSyncDelay();
            }
        }
        // A plain read is enough on this thread: Init stores the pointer before starting it, and
        // UnInit joins it before clearing the pointer.
        if (m_connCallback != nullptr) {
            (void)m_connCallback->TriggerStatistics();
        }
    }
    LogSocketCounters();
}

void QueltoConnection::LogSocketCounters()
{
    const int64_t end = m_lastUpEnd.load();
    if (m_connCallback == nullptr || end <= m_lastSocketLog + kSocketLogMs) {
        return;
    }
    // Only a TransportConnCallback has send counters. With another callback class the three totals
    // keep their previous values and the line is still printed.
    if (auto* cb = dynamic_cast<TransportConnCallback*>(m_connCallback.get())) {
        m_socketTotal = cb->SentPackets();
        m_socketFail = cb->FailedSends();
        m_socketSucc = m_socketTotal - m_socketFail;
    }
    m_lastSocketLog = end;
    // The fourth figure is the number of busy ticks, the fifth the idle ticks times 5, so 1800
    // idle ticks print as 9000. Both start again from zero after each line, while the socket
    // totals are not reset here.
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket send quic toal|fail|succ|high|low:" << m_socketTotal << "|"
                             << m_socketFail << "|" << m_socketSucc << "|" << m_busyTicks.load() << "|"
                             << m_idleTicks.load() * 5;
    m_busyTicks.store(0);
    m_idleTicks.store(0);
}

// Each turn serves the streams from GetAllNotVideoValid; those from GetAllVideoValid are processed
// and notified at their own, scene-dependent periods. The turn ends by releasing waiters and
// sleeping for 1 ms.
void QueltoConnection::QueltoDownProcThread()
{
    t_onEngineThread = true;
    TRANS_LOGI(m_extLogInfo) << "#Quick QUELTO:QueltoDownProcThread Begin " << m_downRunning.load()
                             << " pri:" << kThreadPriority;
    // Tells WaitDownThread that turns are coming; while this is false nobody would wake a waiter,
    // so it does not wait.
    m_downActive.store(true);
    // Periods in milliseconds, worked out once since the scene is fixed while the thread runs.
    // Scenes 2 and 3 process video faster, but only scene 2 also shortens the list period from 15
    // to 1.
    const int64_t videoPeriod = (m_scene == 2 || m_scene == 3) ? 1 : 5;
    const int64_t listPeriod = m_scene == 2 ? 1 : 15;
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread QueltoDownProcThread proc_time:" << videoPeriod << ", scene:" << m_scene;
    int64_t prevEnd = NowMs();
    int64_t lastVideo = 0;
    int64_t lastList = 0;
    while (m_downRunning.load()) {
        const int64_t now = NowMs();
        const int64_t gap = now - prevEnd;
        if (gap > kOverrunMs) {
            m_downOverrunCount.fetch_add(1);
            AtomicMax(m_downOverrunMax, static_cast<uint32_t>(gap));
            TRANS_LOGW(m_extLogInfo) << "#Quick-thread quelto-down-proc thread, sleep overtime:" << gap
                                     << " cnt:" << m_downOverrunCount.load() << " max:" << m_downOverrunMax.load();
        }
        // Keeps only the slowest stream of the turn, so an overloaded turn logs one line instead
        // of one for each stream.
        int64_t worst = 0;
        uint32_t worstSsrc = 0;
        uint32_t flag = 1;
        for (const auto& s : m_recvStreams.GetAllNotVideoValid()) {
            // ZidIRI audio does not go through the engine: it is pulled by ProcessDownFrame and
            // skips both the engine call and the timing below.
            if (s->GetStreamType() == kKindAudio && s->IsZidiriMode()) {
                auto audio = std::dynamic_pointer_cast<QueltoAudioStream>(s);
                if (audio != nullptr) {
                    (void)audio->ProcessDownFrame();
                }
                continue;
            }
            const int64_t begin = NowMs();
            s->QueltoConnProcessAdaptor(__FUNCTION__, __LINE__, 6, &flag);
            const int64_t took = NowMs() - begin;
            if (took > worst) {
                worst = took;
                worstSsrc = s->GetSSRC();
            }
        }
        // Strictly greater, so in whole milliseconds a period of 5 is met after 6 and a period of
        // 1 after 2. The zero start of lastVideo makes video due on the first turn.
        if (now - lastVideo > videoPeriod) {
            lastVideo = now;
            for (const auto& s : m_recvStreams.GetAllVideoValid()) {
                const int64_t begin = NowMs();
                s->QueltoConnProcessAdaptor(__FUNCTION__, __LINE__, 6, &flag);
                auto video = std::dynamic_pointer_cast<QueltoVideoStream>(s);
                // The cast decides only about the sync parameters; the stream has already been
                // processed through its base class.
                if (video != nullptr) {
                    video->SetStreamSyncParams();
                }
                const int64_t took = NowMs() - begin;
                if (took > worst) {
                    worst = took;
                    worstSsrc = s->GetSSRC();
                }
            }
        }
        // A schedule apart from the processing above: in scene 1 video is processed about every 6
        // ms, but the lists are announced only every 15 ms or later.
        if (now - lastList >= listPeriod) {
            for (const auto& s : m_recvStreams.GetAllVideoValid()) {
                auto video = std::dynamic_pointer_cast<QueltoVideoStream>(s);
                if (video != nullptr) {
                    video->NotifyVideoList();
                }
            }
            lastList = now;
        }
        if (worst > kOverrunMs) {
            TRANS_LOGW(m_extLogInfo) << "process overtime:" << worst << " ssrc:" << worstSsrc;
        }
        // Comes after all the loops, so a thread waiting in WaitDownThread is released when this
        // turn has finished with its streams.
        NotifyDownIfNeed();
        // Taken before the sleep, so the next gap measures sleeping and scheduling but not this
        // turn's work.
        prevEnd = NowMs();
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    {
        // Cleared under m_waitMutex: a waiter that has seen the flag true holds the mutex until it
        // sleeps on the condition, so the notification below cannot fall between its check and its
        // wait.
        std::lock_guard<std::mutex> lk(m_waitMutex);
        m_downActive.store(false);
    }
    m_downCond.notify_all();
    TRANS_LOGI(m_extLogInfo) << "QueltoDownProcThread Stop";
}

// The counter spares the lock on turns without a waiter. A waiter that registers just after the
// test is released by the next turn, about 1 ms later, or by the notification when the thread
// stops.
void QueltoConnection::NotifyDownIfNeed()
{
    if (m_downWaiters.load() != 0) {
        std::lock_guard<std::mutex> lk(m_waitMutex);
        m_downCond.notify_all();
    }
}

// Blocks until the down thread reaches the end of a turn or stops. It must not be called on the
// down thread, which would then wait for its own notification.
void QueltoConnection::WaitDownThread()
{
    if (!m_downActive.load()) {
        return;
    }
    std::unique_lock<std::mutex> lk(m_waitMutex);
    // The first test is a shortcut without the lock; this one counts, because the thread clears
    // the flag under the same mutex.
    if (!m_downActive.load()) {
        return;
    }
    m_downWaiters.fetch_add(1);
    // One turn boundary or the thread's stop releases the waiter.
    m_downCond.wait(lk);
    m_downWaiters.fetch_sub(1);
}

void QueltoConnection::UninitQueltoProcThread()
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread Uninit";
    // Both flags are cleared before the first join, so the down thread is already winding down
    // while the up thread is being waited for.
    m_upRunning.store(false);
    m_downRunning.store(false);
    if (m_upThread.joinable()) {
        TRANS_LOGI(m_extLogInfo) << "queltoUpThread join begin";
        m_upThread.join();
        TRANS_LOGI(m_extLogInfo) << "queltoUpThread join end";
    }
    {
        // Taken so that InitQueltoDownProcThread cannot test or replace m_downThread during the
        // join.
        std::lock_guard<std::mutex> lk(m_startMutex);
        if (m_downThread.joinable()) {
            TRANS_LOGI(m_extLogInfo) << "queltoDownThread join begin";
            m_downThread.join();
            TRANS_LOGI(m_extLogInfo) << "queltoDownThread join end";
        }
    }
    // Done after the joins, when neither thread is working on these streams any more.
    for (const auto& s : m_recvStreams.GetAll()) {
        s->ExitStreamThread();
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end";
}

// Gives the number the next packet would carry, so that a following connection with the same
// secrets can go on from it. It comes from the engine while the handle exists, and otherwise from
// the value UnInit stored. If the engine query fails, the stored value is returned too.
uint64_t QueltoConnection::NextPacketNumber()
{
    // Held shared, so UnInit cannot delete the engine connection during the query.
    std::shared_lock<std::shared_mutex> gate(m_recvGate);
    QueltoConnHandle* const handle = m_handle.load();
    uint64_t next = 0;
    if (handle != nullptr && QueltoAdapter::ConnGetNextPacketNumber(handle, &next) == 0) {
        return next;
    }
    return m_endedPacketNumber.load();
}

// Takes down what Init built and returns at once if nothing is running, so repeated calls do no
// harm. Keys and m_endedPacketNumber are kept, and Init may be called again afterwards.
void QueltoConnection::UnInit()
{
    TRANS_LOGI(m_extLogInfo) << "QUELTO:UnInit";
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    if (!m_inited.load()) {
        return;
    }
    // Has to come first: the up thread uses the handle, and both threads walk the stream tables
    // emptied below.
    UninitQueltoProcThread();
    // DeleteStream locks m_tableMutex again, which is why that mutex is recursive. It also
    // searches the receive table first, so with the receive streams gone an SSRC used in both
    // directions still finds its send stream in the second loop.
    for (const auto& s : m_recvStreams.GetAll()) {
        DeleteStream(s->GetSSRC());
    }
    m_recvStreams.Clear();
    for (const auto& s : m_sendStreams.GetAll()) {
        DeleteStream(s->GetSSRC());
    }
    m_sendStreams.Clear();
    if (m_handle != nullptr) {
        TRANS_LOGI(m_extLogInfo) << "QueltoConnDelete begin";
        // Waits for packets still inside OnRecvPacket and for NextPacketNumber. Whoever gets the
        // gate afterwards sees a null handle and does not touch the engine.
        std::unique_lock<std::shared_mutex> gate(m_recvGate);
        uint64_t next = 0;
        // Read before ConnDelete, since the number goes with the handle. With the threads joined
        // and the gate held, neither ConnProcess nor a received packet can move it on.
        if (QueltoAdapter::ConnGetNextPacketNumber(m_handle, &next) == 0) {
            m_endedPacketNumber.store(next);
        }
        (void)QueltoAdapter::ConnDelete(m_handle);
        m_handle = nullptr;
        gate.unlock();
        TRANS_LOGI(m_extLogInfo) << "QueltoConnDelete end";
    }
    // The callback is taken off before the id goes back, so the id is not released with this
    // connection's callback still under it.
    m_context->AddConnCallback(static_cast<uint32_t>(m_connId), nullptr);
    m_context->DeleteConn(m_connId);
    m_connId = 0;
    m_inited.store(false);
    // Cleared only now, because the audio streams were given a raw pointer to this object and
    // DeleteStream still reports to it.
    std::atomic_store(&m_connCallback, std::shared_ptr<IStreamCarrierConnectionCallback>());
    m_recvSinceLine.store(0);
    m_totalRecvPackets.store(0);
    m_totalRecvBytes.store(0);
    {
        std::lock_guard<std::mutex> lk(m_rangeMutex);
        m_bitrateRanges.clear();
    }
    TRANS_LOGI(m_extLogInfo) << "UnInit success";
}

// ---- stream table ----

template <typename Stream>
std::shared_ptr<Stream> QueltoConnection::ExistingStream(ThreadSafeStreamMap& table, uint32_t ssrc)
{
    // A stream of another kind under the same SSRC fails the cast and gives null: asking for video
    // on an SSRC that carries audio yields no stream and leaves the audio one as it is.
    std::shared_ptr<QueltoStreamBase> s = table.GetValueIfExist(ssrc);
    return s != nullptr ? std::dynamic_pointer_cast<Stream>(s) : nullptr;
}

// Shared entry checks of the create calls. It returns from the enclosing function, needs a local
// named ssrc and a held m_tableMutex, and kindText must be a string literal because it is joined
// to its neighbours. For an SSRC already in the table the existing stream comes back and the new
// parameters are ignored.
#define QUELTO_CREATE_CHECK(kindText, table, Iface)                                           \
    do {                                                                                      \
        if (ssrc == 0) {                                                                      \
            TRANS_LOGE(m_extLogInfo) << "create " kindText " stream failed, ssrc: " << ssrc; \
            return nullptr;                                                                   \
        }                                                                                     \
        if (!m_inited.load()) {                                                               \
            TRANS_LOGE(m_extLogInfo) << "QueltoConnection isn't inited";                      \
            return nullptr;                                                                   \
        }                                                                                     \
        if (table.GetValueIfExist(ssrc) != nullptr) {                                         \
            return ExistingStream<Iface>(table, ssrc);                                        \
        }                                                                                     \
    } while (0)

// The create calls share one course: check, build the object, get an id from the context, Init,
// report to the measurement, and insert into the table last. Because of that order the up and down
// threads only meet streams whose Init succeeded.
std::shared_ptr<IStreamCarrierVideoUpStream> QueltoConnection::CreateVideoUpStream(
    const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierVideoUpStreamCallback> callback,
    const TransportVideoUpParam& videoParam)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    const uint32_t ssrc = param.ssrc;
    QUELTO_CREATE_CHECK("video up", m_sendStreams, IStreamCarrierVideoUpStream);
    auto stream = std::make_shared<QueltoVideoStream>(
        m_handle, ssrc, QUELTO_STREAM_DIRECTION_UP, videoParam.videoStreamType, static_cast<int64_t>(param.streamUid),
        videoParam.enableFrameAnalysis != 0, callback, nullptr, m_extLogInfo, m_cmdProtocol, m_scene);
    const int32_t streamId = m_context->CreateStream(ssrc, stream);
    stream->SetStreamUpParam(param);
    // Init needs the id, so the id is taken first and must be given back if Init fails; a negative
    // id was never handed out and is not returned.
    if (streamId < 0 || stream->Init(m_connId, streamId) != 0) {
        if (streamId >= 0) {
            m_context->DeleteStream(streamId);
        }
        TRANS_LOGE(m_extLogInfo) << "CreateVideoUpStream failed";
        return nullptr;
    }
    if (m_connCallback != nullptr) {
        (void)m_connCallback->AddMeasurementLocalStream(TRANSPORT_STREAM_VIDEO, ssrc,
                                                         static_cast<long long>(param.streamUid));
    }
    // The stream and the notifier below hold this connection as a plain pointer without owning it,
    // so the connection must outlive their use of it.
    stream->SetFrameConnection(this);
    // Installed before SetBitrateParams, so the first range can already be announced; the audio up
    // stream does it the other way round.
    stream->SetBitrateNotifier(
        [this](uint32_t s, uint32_t mn, uint32_t mx) { return SendInternalBitrateNotify(s, mn, mx); });
    stream->SetCheckCallbackTimer(m_checkTimer);
    TRANS_LOGI(m_extLogInfo) << "min:" << param.minBitrate << " max:" << param.maxBitrate;
    (void)stream->SetBitrateParams(param.minBitrate, param.maxBitrate);
    m_sendStreams.Insert(ssrc, stream);
    return stream;
}

std::shared_ptr<IStreamCarrierVideoDownStream> QueltoConnection::CreateVideoDownStream(
    const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierVideoDownStreamCallback> callback,
    const TransportVideoDownParam& videoParam)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    const uint32_t ssrc = param.ssrc;
    QUELTO_CREATE_CHECK("video down", m_recvStreams, IStreamCarrierVideoDownStream);
    auto stream = std::make_shared<QueltoVideoStream>(m_handle, ssrc, QUELTO_STREAM_DIRECTION_DOWN,
                                                      videoParam.videoStreamType, static_cast<int64_t>(param.streamUid),
                                                      false, nullptr, callback, m_extLogInfo, m_cmdProtocol, m_scene);
    // The down parameters are set before Init, so the stream has them when it starts up.
    stream->SetDownParam(param);
    stream->SetVideoDownParam(videoParam);
    const int32_t streamId = m_context->CreateStream(ssrc, stream);
    if (streamId < 0 || stream->Init(m_connId, streamId) != 0) {
        if (streamId >= 0) {
            m_context->DeleteStream(streamId);
        }
        TRANS_LOGE(m_extLogInfo) << "CreateVideoDownStream failed";
        return nullptr;
    }
    if (m_connCallback != nullptr) {
        (void)m_connCallback->AddMeasurementRemoteStream(TRANSPORT_STREAM_VIDEO, ssrc);
    }
    stream->SetCheckCallbackTimer(m_checkTimer);
    m_recvStreams.Insert(ssrc, stream);
    // Called after the insert, so a newly started thread finds the stream on its first turn; if
    // the thread is already running the call changes nothing.
    InitQueltoDownProcThread();
    return stream;
}

std::shared_ptr<IStreamCarrierAudioUpStream> QueltoConnection::CreateAudioUpStream(
    const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierAudioUpStreamCallback> callback,
    AudioParameters& audioParam)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    const uint32_t ssrc = param.ssrc;
    QUELTO_CREATE_CHECK("audio up", m_sendStreams, IStreamCarrierAudioUpStream);
    // One mode for the whole connection: the up thread reads it on each tick, and the audio up
    // stream created last decides it.
    m_zidiriMode.store(audioParam.transportMode);
    auto stream = std::make_shared<QueltoAudioStream>(m_handle, ssrc, QUELTO_STREAM_DIRECTION_UP, callback, nullptr,
                                                      audioParam, m_extLogInfo, m_cmdProtocol);
    const int32_t streamId = m_context->CreateStream(ssrc, stream);
    stream->SetStreamUpParam(param);
    // A raw pointer: it stays valid because m_connCallback is released in UnInit only after the
    // streams have been deleted.
    stream->SetZidiriSendDataCallback(m_connCallback.get());
    // Asked for only in mode 1 and only if a provider is set. It has to be in the stream before
    // Init, so that its numbering starts from this value.
    if (audioParam.transportMode == 1 && m_adaptiveFirstSequence) {
        stream->SetZidiriFirstSequence(m_adaptiveFirstSequence(ssrc));
    }
    if (streamId < 0 || stream->Init(m_connId, streamId) != 0) {
        if (streamId >= 0) {
            m_context->DeleteStream(streamId);
        }
        TRANS_LOGE(m_extLogInfo) << "CreateAudioUpStream failed";
        return nullptr;
    }
    // The range is set before the stream knows its connection: no notice at creation.
    (void)stream->SetBitrateParams(param.minBitrate, param.maxBitrate);
    if (m_connCallback != nullptr) {
        (void)m_connCallback->AddMeasurementLocalStream(TRANSPORT_STREAM_AUDIO, ssrc,
                                                         static_cast<long long>(param.streamUid));
    }
    stream->SetFrameConnection(this);
    stream->SetBitrateNotifier(
        [this](uint32_t s, uint32_t mn, uint32_t mx) { return SendInternalBitrateNotify(s, mn, mx); });
    stream->SetCheckCallbackTimer(m_checkTimer);
    m_sendStreams.Insert(ssrc, stream);
    return stream;
}

std::shared_ptr<IStreamCarrierAudioDownStream> QueltoConnection::CreateAudioDownStream(
    const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierAudioDownStreamCallback> callback,
    AudioParameters& audioParam)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    const uint32_t ssrc = param.ssrc;
    QUELTO_CREATE_CHECK("audio down", m_recvStreams, IStreamCarrierAudioDownStream);
    auto stream = std::make_shared<QueltoAudioStream>(m_handle, ssrc, QUELTO_STREAM_DIRECTION_DOWN, nullptr, callback,
                                                      audioParam, m_extLogInfo, m_cmdProtocol);
    stream->SetDownParam(param);
    const int32_t streamId = m_context->CreateStream(ssrc, stream);
    // Raw pointer as on the audio up stream, valid as long as m_connCallback holds the object.
    stream->SetZidiriSendDataCallback(m_connCallback.get());
    if (streamId < 0 || stream->Init(m_connId, streamId) != 0) {
        if (streamId >= 0) {
            m_context->DeleteStream(streamId);
        }
        TRANS_LOGE(m_extLogInfo) << "CreateAudioDownStream failed";
        return nullptr;
    }
    if (m_connCallback != nullptr) {
        (void)m_connCallback->AddMeasurementRemoteStream(TRANSPORT_STREAM_AUDIO, ssrc);
    }
    stream->SetCheckCallbackTimer(m_checkTimer);
    m_recvStreams.Insert(ssrc, stream);
    TRANS_LOGI(m_extLogInfo) << "create audio down stream ssrc, ssrc: " << ssrc;
    InitQueltoDownProcThread();
    return stream;
}

std::shared_ptr<IStreamCarrierCmdUpStream> QueltoConnection::CreateCmdUpStream(
    const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierCmdUpStreamCallback> callback,
    const TransportCmdUpParam& cmdParam)
{
    (void)callback;
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    const uint32_t ssrc = param.ssrc;
    QUELTO_CREATE_CHECK("cmd up", m_sendStreams, IStreamCarrierCmdUpStream);
    auto stream = std::make_shared<QueltoCmdStream>(m_handle, ssrc, QUELTO_STREAM_DIRECTION_UP, nullptr, this,
                                                    m_extLogInfo, m_cmdProtocol);
    const int32_t streamId = m_context->CreateStream(ssrc, stream);
    stream->SetParams(cmdParam);
    stream->SetStreamUpParam(param);
    if (streamId < 0 || stream->Init(m_connId, streamId) != 0) {
        if (streamId >= 0) {
            m_context->DeleteStream(streamId);
        }
        TRANS_LOGE(m_extLogInfo) << "CreateCmdUpStream failed";
        return nullptr;
    }
    // Connection and notifier come before the range, as with video, so the range set here can
    // already be announced.
    stream->SetFrameConnection(this);
    stream->SetBitrateNotifier(
        [this](uint32_t s, uint32_t mn, uint32_t mx) { return SendInternalBitrateNotify(s, mn, mx); });
    (void)stream->SetBitrateParams(param.minBitrate, param.maxBitrate);
    stream->SetCheckCallbackTimer(m_checkTimer);
    m_sendStreams.Insert(ssrc, stream);
    return stream;
}

std::shared_ptr<IStreamCarrierCmdDownStream> QueltoConnection::CreateCmdDownStream(
    const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierCmdDownStreamCallback> callback)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    const uint32_t ssrc = param.ssrc;
    QUELTO_CREATE_CHECK("cmd down", m_recvStreams, IStreamCarrierCmdDownStream);
    auto stream = std::make_shared<QueltoCmdStream>(m_handle, ssrc, QUELTO_STREAM_DIRECTION_DOWN, callback, this,
                                                    m_extLogInfo, m_cmdProtocol);
    stream->SetDownParam(param);
    // Taken from the parameters given to Init, so one setting applies to all command down streams
    // of the connection.
    stream->SetNeedVerifySeq(m_frameParam.verifyCmdSeq != 0);
    const int32_t streamId = m_context->CreateStream(ssrc, stream);
    if (streamId < 0 || stream->Init(m_connId, streamId) != 0) {
        if (streamId >= 0) {
            m_context->DeleteStream(streamId);
        }
        TRANS_LOGE(m_extLogInfo) << "CreateCmdDownStream failed";
        return nullptr;
    }
    stream->SetCheckCallbackTimer(m_checkTimer);
    m_recvStreams.Insert(ssrc, stream);
    return stream;
}

#undef QUELTO_CREATE_CHECK

// Removes one stream per call, looking in the receive table first and then in the send table. The
// local shared pointer keeps the object alive until the function ends. An unknown SSRC is only
// logged.
void QueltoConnection::DeleteStream(uint32_t ssrc)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    TRANS_LOGI(m_extLogInfo) << "Delete stream, ssrc = " << ssrc;
    // The sync entry is removed whether or not a stream with this SSRC is found below.
    StreamSyncMgr::GetInst()->DeleteStream(ssrc);
    std::shared_ptr<QueltoStreamBase> stream = m_recvStreams.GetValueIfExist(ssrc);
    if (stream != nullptr) {
        // Taken before the stream's UnInit, so its figures enter the connection's history while
        // the stream is still up.
        UpdateHistoryRecvStats(stream);
        stream->UnInit();
        m_context->DeleteStream(stream->GetStreamId());
        if (m_connCallback != nullptr) {
            (void)m_connCallback->DeleteMeasurementRemoteStream(ssrc);
        }
        m_recvStreams.Delete(ssrc);
        return;
    }
    // PopValue takes the stream out of the table at once, so later passes of the up thread no
    // longer meet it while it is being shut down.
    stream = m_sendStreams.PopValue(ssrc);
    if (stream != nullptr) {
        UpdateHistorySendStats(stream);
        stream->UnInit();
        m_context->DeleteStream(stream->GetStreamId());
        if (m_connCallback != nullptr) {
            (void)m_connCallback->DeleteMeasurementLocalStream(ssrc);
        }
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "QUELTO: stream not found, ssrc = " << ssrc;
}

void QueltoConnection::DeleteVideoStream(unsigned ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin, ssrc = " << ssrc;
    DeleteStream(ssrc);
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end, ssrc = " << ssrc;
}

void QueltoConnection::DeleteAudioStream(unsigned ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin, ssrc = " << ssrc;
    // Lets the down thread's current turn end before the stream is shut down. The wait comes
    // before DeleteStream takes m_tableMutex, so a callback in that turn that needs the mutex can
    // still finish.
    if (m_recvStreams.GetStreamDirection(ssrc) == QUELTO_STREAM_DIRECTION_DOWN && m_downActive.load()) {
        WaitDownThread();
    }
    DeleteStream(ssrc);
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end, ssrc = " << ssrc;
}

void QueltoConnection::DeleteCmdStream(unsigned ssrc)
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread begin, ssrc = " << ssrc;
    // Same order as for audio: first a turn boundary, then the table lock inside DeleteStream.
    if (m_recvStreams.GetStreamDirection(ssrc) == QUELTO_STREAM_DIRECTION_DOWN && m_downActive.load()) {
        WaitDownThread();
    }
    DeleteStream(ssrc);
    TRANS_LOGI(m_extLogInfo) << "#Quick-thread end, ssrc = " << ssrc;
}

// ---- receive entry ----

bool QueltoConnection::CheckQuicPkt(const uint8_t* data) { return data != nullptr && (data[0] & 0xC0) == 0x40; }

// Returns 0 if the ZidIRI path took the packet, -1 for empty input or a missing engine connection,
// and otherwise the engine's result. accepted may be null; it becomes true only if the engine
// counted the packet, so it stays false for ZidIRI packets.
int32_t QueltoConnection::OnRecvPacket(const uint8_t* data, uint32_t length, const uint8_t* extra,
                                       uint32_t extraLength, bool* accepted)
{
    if (accepted != nullptr) {
        *accepted = false;
    }
    // Counted before any check, so empty and refused packets are in these figures as well.
    m_recvSinceLine.fetch_add(1);
    m_totalRecvPackets.fetch_add(1);
    m_totalRecvBytes.fetch_add(length);
    const int64_t now = NowMs();
    if (now - m_recvLineTime.load() > kRecvLineMs) {
        TRANS_LOGD(m_extLogInfo) << "#Quick-packet conn-statis-down " << "conn:" << m_connId
                                 << " RecvPktCounts:" << m_recvSinceLine.load()
                                 << " TotalRecvPktCounts:" << m_totalRecvPackets.load()
                                 << " TotalRecvBytes:" << m_totalRecvBytes.load();
        m_recvSinceLine.store(0);
        m_recvLineTime.store(now);
    }
    if (data == nullptr || length == 0) {
        return -1;
    }
    // A QUIC short header starts with the bits 01: 0x45 masks to 0x40 and goes straight to the
    // engine, while 0x80 or 0xC3 is offered to the ZidIRI path first. If that path refuses the
    // packet, the engine still gets it.
    if (!CheckQuicPkt(data)) {
        // The component's receive buffer: the ZidIRI path unprotects in place.
        // The receive thread reads the callback without the table lock.
        const std::shared_ptr<IStreamCarrierConnectionCallback> cb = std::atomic_load(&m_connCallback);
        if (RecvZidiriPacket(cb.get(), m_sendStreams, m_recvStreams, const_cast<uint8_t*>(data),
                             length) == 0) {
            return 0;
        }
    }
    QueltoPacketInfo info;
    std::memset(&info, 0, sizeof(info));
    info.data = const_cast<uint8_t*>(data);
    info.length = length;
    info.addData = const_cast<uint8_t*>(extra);
    info.addDataLen = extraLength;
    // UnInit may run on another thread: the engine connection stays until
    // this packet is through, or is gone before it comes.
    std::shared_lock<std::shared_mutex> gate(m_recvGate);
    // Read only after the gate is taken; a value loaded earlier could belong to a connection
    // deleted in between.
    QueltoConnHandle* const handle = m_handle.load();
    if (handle == nullptr) {
        return -1;
    }
    // Without the out parameter the two counter queries are saved.
    if (accepted == nullptr) {
        return QueltoAdapter::ConnRecvPacket(handle, &info);
    }
    // Only this (receive) thread hands packets in: the count's step is this packet.
    uint64_t before = 0;
    // If the count goes from 41 to 42 the packet was accepted; if it stays at 41 it was not.
    // Should either query fail, accepted stays false even if the engine took the packet.
    const bool counted = QueltoAdapter::ConnGetAcceptedPackets(handle, &before) == 0;
    const int32_t ret = QueltoAdapter::ConnRecvPacket(handle, &info);
    uint64_t after = 0;
    *accepted = counted && QueltoAdapter::ConnGetAcceptedPackets(handle, &after) == 0 && after > before;
    return ret;
}

// ---- other operations ----

void QueltoConnection::RegisterConnectionEventCallback(std::shared_ptr<IStreamCarrierConnectionEventCallback>& cb)
{
    // Has its own mutex, so registering does not wait for a long table operation such as UnInit.
    std::lock_guard<std::mutex> lk(m_eventMutex);
    m_eventCallback = cb;
}

// Only stores the secrets; the engine sees them at the next Init. No lock is taken, so this must
// not run alongside Init.
void QueltoConnection::SetQueltoLocalCrypto(const TransportCrypto& crypto)
{
    m_localCrypto.type = crypto.type;
    m_localCrypto.suiteName = crypto.suiteName;
    // Copies the whole array whatever keyLength says; Init judges the length.
    std::memcpy(m_localCrypto.key, crypto.key, sizeof(m_localCrypto.key));
    m_localCrypto.keyLength = crypto.keyLength;
    TRANS_LOGI(m_extLogInfo) << "SetQueltoLocalCrypto type:" << crypto.type;
}

// Counterpart for the receiving side, with the same rule: call it before Init. As with the local
// key, only the type is logged, never key bytes.
void QueltoConnection::SetQueltoRemoteCrypto(const TransportCrypto& crypto)
{
    m_remoteCrypto.type = crypto.type;
    m_remoteCrypto.suiteName = crypto.suiteName;
    std::memcpy(m_remoteCrypto.key, crypto.key, sizeof(m_remoteCrypto.key));
    m_remoteCrypto.keyLength = crypto.keyLength;
    TRANS_LOGI(m_extLogInfo) << "SetQueltoRemoteCrypto type:" << crypto.type;
}

// Only streams created afterwards get this timer; existing ones keep the one they were given.
void QueltoConnection::SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer)
{
    std::lock_guard<std::recursive_mutex> table(m_tableMutex);
    m_checkTimer = std::move(timer);
}

void QueltoConnection::SetMeasurementEventData(const std::vector<ETPMeanDelay>&, const std::vector<ETPMeanDelay>&)
{
}

// The settings go to the single StreamSyncMgr instance, so they affect other connections too.
// playDelay must not be negative: converted to uint32_t, -1 would become 4294967295.
void QueltoConnection::EnableStreamSync(bool enable, int playDelay)
{
    TRANS_LOGI(m_extLogInfo) << " flag " << enable << " playDelay " << playDelay;
    StreamSyncMgr::GetInst()->EnableStreamSync(enable);
    StreamSyncMgr::GetInst()->SetAudioPlayDelay(static_cast<uint32_t>(playDelay));
}

bool QueltoConnection::IsStreamSyncEnable() { return StreamSyncMgr::GetInst()->IsStreamSyncEnable(); }

// Registers the SSRC with the shared sync manager only, so no stream has to exist yet.
void QueltoConnection::SetStreamSyncAudioInfo(unsigned long long streamUid, unsigned ssrc)
{
    (void)StreamSyncMgr::GetInst()->ConfigAudioStream(streamUid, ssrc);
}

void QueltoConnection::SetStreamSyncVideoInfo(unsigned long long streamUid, unsigned ssrc)
{
    (void)StreamSyncMgr::GetInst()->ConfigVideoStream(streamUid, ssrc);
}

// Removes the sync entry and leaves the stream running; DeleteStream does this step by itself.
void QueltoConnection::DeleteStreamSyncInfo(uint32_t ssrc) { StreamSyncMgr::GetInst()->DeleteStream(ssrc); }

}  // namespace streamCarrier
