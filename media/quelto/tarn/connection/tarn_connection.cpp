/*
 * Joins media streams to one QUIC adapter. Network packets enter through RecevPacket; the adapter
 * returns their datagrams to RecvDataGram, which feeds RTCP to the parser and RTP to the stream
 * found by SSRC. Streams queue output in m_pq, the adapter draws it through GetDataGram and
 * GetData, and finished packets leave through SendPkt. ProcessInternalEvent drives statistics,
 * late-queue checks, RTCP and the adapter's turn. Estimates from OnBWChange and OnQosChange are
 * shared among the send streams. Streams are added and removed under the exclusive connection
 * lock, and the adapter is never entered with that lock newly held inside it.
 */
#include "connection/tarn_connection.h"

#include <new>

#include "base/tarn_log.h"
#include "base/tarn_mem.h"
#include "base/tarn_time.h"
#include "pacing/stream_buffer.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_receiver.h"
#include "rtcp/rtcp_sender.h"
#include "rtp/rtp_receiver.h"
#include "statistics/io_statistics.h"
#include "stream/stream_map.h"
#include "zorvic.h"

namespace tarn {

namespace {

// The glue's log lines go to the sink of the last connection made, as the
// media log's do.
std::atomic<QueltoLogFunc> g_glueSink{nullptr};

// The pointer is loaded once into a local, so a store from another thread cannot turn it null
// between the test and the call.
void GlueSink(const char* text, size_t len)
{
    QueltoLogFunc sink = g_glueSink.load();
    if (sink != nullptr) {
        sink(text, static_cast<uint32_t>(len));
    }
}

// The factory used unless SetFoundationAdapterFactory installs another. It returns null when
// memory runs out, which Build reports as a failed creation.
FoundationAdapter* RealAdapter(uint32_t connectionId, const QueltoInitParams& params, uint32_t logLevel)
{
    g_glueSink.store(params.logCallback);
#if defined(TARN_BUILD_CARRIER)
    PedSecurityParams security;
    security.method = params.cipherSuite;
    security.sendSecret = params.localKey;
    security.sendSecretLen = params.localKeyLen;
    security.recvSecret = params.remoteKey;
    security.recvSecretLen = params.remoteKeyLen;
    security.disableEncryption = static_cast<int>(params.disableProtection);
    return new (std::nothrow) LsquicFoundationAdapter(params.srcConnId, params.dstConnId, logLevel,
                                                      &GlueSink, connectionId,
                                                      security);
#else
    return new (std::nothrow) FoundationAdapter(params.srcConnId, params.dstConnId, logLevel,
                                                &GlueSink, connectionId);
#endif
}

// Read once per connection, in Build, so a change affects connections made afterwards.
std::atomic<FoundationAdapterFactory> g_adapterFactory{&RealAdapter};

#if defined(TARN_BUILD_CARRIER)
// The send queue of the stream whose NACK compound the builder is making.
thread_local uint32_t t_nackQueueSsrc = 0;
#endif

// Marks the adapter's lock as held around a call into the adapter.
#define ADAPTER_CALL LockRankScoped adapterRank__(kRankAdapter)

}  // namespace

const char* QueltoVersionText()
{
#if defined(TARN_BUILD_CARRIER)
    return "LOG-Korvia qUELTO 2.0.2.B004";
#else
    return "LOG-Korvia qUELTO 2.0.1.B007";
#endif
}

#if defined(TARN_BUILD_CARRIER)
namespace {
// Guards the hook table and is held while a hook runs, so the hooks cannot be swapped in the
// middle of a start, write or stop.
std::mutex g_dumpMu;
CarrierRtpDumpHooks g_dumpHooks;
}  // namespace

// Captures are started in Build alone. A connection that already exists gets no new capture from
// this call, but its later writes and its stop go through the new table.
void SetCarrierRtpDumpHooks(const CarrierRtpDumpHooks& hooks)
{
    std::lock_guard<std::mutex> g(g_dumpMu);
    g_dumpHooks = hooks;
}
#endif

// A null factory puts the default adapter back.
void SetFoundationAdapterFactory(FoundationAdapterFactory factory)
{
    g_adapterFactory.store(factory != nullptr ? factory : &RealAdapter);
}

// Logging and the memory functions are set up before the object is made, because the constructor
// already logs and allocates. A constructor cannot return a failure, so IsBuilt is asked
// afterwards and a half-built connection is deleted here; the caller sees null for both kinds of
// failure.
TarnConnection* TarnConnection::Create(uint32_t connectionId, QueltoInitParams& params)
{
    LogTrace::Init();
    LogTrace::SetLogLevel(3);
    LogTrace::RegisterCallback(params.logCallback);
    ExtMemInit(params.mallocFunc, params.freeFunc);
    TarnConnectionImpl* conn = new (std::nothrow) TarnConnectionImpl(connectionId, params);
    if (conn == nullptr) {
        return nullptr;
    }
    if (!conn->IsBuilt()) {
        delete conn;
        return nullptr;
    }
    return conn;
}

// The outcome of Build is kept in m_built for Create to test.
TarnConnectionImpl::TarnConnectionImpl(uint32_t connectionId, const QueltoInitParams& params)
    : m_connectionId(connectionId)
{
    TARN_LOG(kTraceInfo, "enter connectionId %u", connectionId);
    m_built = Build(params);
}

// Makes the parts in the order they depend on each other: the pools before the RTCP builder that
// draws from them, the queue and the distribution before the adapter's listeners are registered. A
// failed step returns at once and leaves what exists to the destructor, which therefore has to
// cope with parts that are still null.
bool TarnConnectionImpl::Build(const QueltoInitParams& params)
{
    // 1. members are set; the record of received RTCP.
    m_rtcpInfo.reset(new (std::nothrow) RtcpPacketInfo());
    if (m_rtcpInfo == nullptr) {
        return false;
    }
    // 2. the pools.
    m_packetPool.reset(new (std::nothrow) BufferPool<RtpPacket>());
    m_framePool.reset(new (std::nothrow) BufferPool<StreamFrame>());
    if (m_packetPool == nullptr || m_framePool == nullptr) {
        return false;
    }
    // 3. the QUIC adapter.
    {
        ADAPTER_CALL;
        m_adapter.reset(g_adapterFactory.load()(m_connectionId, params, static_cast<uint32_t>(m_logLevel.load())));
    }
    if (m_adapter == nullptr) {
        TARN_LOG(kTraceError, "create FoundationAdapter failed, connectionId %u", m_connectionId);
        return false;
    }
    // 4. RTCP builder and parser.
    m_rtcpSender.reset(new (std::nothrow) RtcpSender(this, m_packetPool.get()));
    m_rtcpReceiver.reset(new (std::nothrow) RtcpReceiver());
    if (m_rtcpSender == nullptr || m_rtcpReceiver == nullptr) {
        return false;
    }
    // The parser gets a plain pointer to the builder, so the builder has to outlive it; the
    // destructor resets them in that order.
    m_rtcpReceiver->RegisterRtcpSender(m_rtcpSender.get());
    // 5. report timers and log identity.
    const uint64_t now = Now();
    // Starting these at the present time makes the first reports wait a full interval instead of
    // going out in the first turn.
    m_lastSrTime = m_lastRrTime = m_lastNackCheck = m_lastXrCheck = m_lastAppNetInfo = now;
    m_nackCountLogTime = 0;
    m_packetId = TarnPacketId{m_connectionId, 0xFFFFFFFFu};
    // 6. the send queue in strict priority.
    m_pq.reset(PriorityQueue::Create(m_connectionId, kSchedulingStrictPriority));
    if (m_pq == nullptr) {
        return false;
    }
    // 7. the bandwidth distribution.
    m_distribution.reset(new (std::nothrow) BwDistribution(m_connectionId));
    if (m_distribution == nullptr) {
        return false;
    }
    m_distribution->RegObserver(this);
    // 8. the adapter's listeners; registering the receiver makes the QUIC connection.
    {
        ADAPTER_CALL;
        m_adapter->RegDataSource(this);
        m_adapter->RegDataReceiver(this);
        m_adapter->RegBWListener(this);
        m_adapter->RegQosListener(this);
        // The registrations above give no result that is looked at, so the connection state is
        // what tells whether they worked.
        if (!m_adapter->IsConnected()) {
            TARN_LOG_ID(kTraceError, m_packetId, "QUIC connection not made, connectionId %u", m_connectionId);
            return false;
        }
    }
    // 9. statistics.
    m_ioStats.reset(new (std::nothrow) SimpleIOStatistics("io", m_packetId));
    m_fdaStats.reset(new (std::nothrow) SimpleIOStatistics("fda", m_packetId));
    m_innerStats.reset(new (std::nothrow) InnerStats(m_packetId));
    if (m_ioStats == nullptr || m_fdaStats == nullptr || m_innerStats == nullptr) {
        return false;
    }
    // 10. the maximum packet size.
    {
        ADAPTER_CALL;
        m_adapter->SetMaxPacketSize(m_maxPacketSize.load());
    }
#if defined(TARN_BUILD_CARRIER)
    {
        std::lock_guard<std::mutex> g(g_dumpMu);
        // Without a start hook no capture is begun here; DumpDatagram skips a null handle.
        if (g_dumpHooks.start != nullptr) {
            m_audioSendDump = g_dumpHooks.start("audio_send", m_connectionId);
            m_videoSendDump = g_dumpHooks.start("video_send", m_connectionId);
            m_audioRecvDump = g_dumpHooks.start("audio_recv", m_connectionId);
            m_videoRecvDump = g_dumpHooks.start("video_recv", m_connectionId);
        }
    }
#endif
    return true;
}

// Tears down from the streams outwards. The streams go first, while the queue, the RTCP parts and
// the adapter they may call still exist; the QUIC connection is closed next, and the remaining
// parts are freed last.
TarnConnectionImpl::~TarnConnectionImpl()
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "enter");
    {
        LockRankScoped rank(kRankConnection);
        WriteLockScoped guard(m_connLock);
        // Deleting a null pointer does nothing, so empty slots need no test.
        for (uint32_t i = 0; i < kMaxStreamSlots; ++i) {
            delete m_slots[i];
            m_slots[i] = nullptr;
        }
        m_streamList.clear();
        if (EaseFromStreamMap(this) != 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "~TarnConnectionImpl g_streamMap.erase error");
        }
    }
    // Null when Build stopped before the adapter was made.
    if (m_adapter != nullptr) {
        ADAPTER_CALL;
        (void)m_adapter->DestroyConnection();
    }
    // Cleared after the QUIC connection is destroyed, so a packet sent while closing can still
    // reach the owner through SendPkt.
    m_output.store(nullptr);
    m_notify.store(nullptr);
#if defined(TARN_BUILD_CARRIER)
    {
        std::lock_guard<std::mutex> g(g_dumpMu);
        if (g_dumpHooks.stop != nullptr) {
            for (void* d : {m_videoSendDump, m_audioSendDump, m_videoRecvDump, m_audioRecvDump}) {
                if (d != nullptr) {
                    g_dumpHooks.stop(d);
                }
            }
        }
    }
#endif
    // Reverse order of creation.
    m_innerStats.reset();
    m_fdaStats.reset();
    m_ioStats.reset();
    m_distribution.reset();
    m_pq.reset();
    // The parser points to the builder, and the builder to the packet pool, so they are released
    // in this order.
    m_rtcpReceiver.reset();
    m_rtcpSender.reset();
    m_adapter.reset();
    m_framePool.reset();
    m_packetPool.reset();
    m_rtcpInfo.reset();
}

// ---- settings ----

uint32_t TarnConnectionImpl::AdapterHeadLen() const
{
    // Reading the header length takes no lock.
    return m_adapter->GetFoundHeadLen();
}

// Hands the room left for a payload, the maximum packet size less the adapter's header, to the
// existing streams and to the queue. With a size of 1200 and a header of 30 the room is 1170. The
// exclusive lock keeps input calls, which hold the shared one, from running while the limits
// change.
void TarnConnectionImpl::DispatchPayloadRoom(uint32_t room)
{
    LockRankScoped rank(kRankConnection);
    WriteLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        s->SetMaxPacketSize(room);
    }
    m_pq->SetRRSize(room);
}

// The level goes to three places: the member that GetLogLevel reads, the log itself, which is set
// through a static call and so is not per connection, and the adapter. The adapter's result is
// ignored.
int32_t TarnConnectionImpl::SetLogLevel(QueltoLogLevel& level)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "set logLevel %d -> %d", m_logLevel.load(), static_cast<int32_t>(level));
    m_logLevel.store(static_cast<int32_t>(level));
    LogTrace::SetLogLevel(static_cast<int32_t>(level));
    ADAPTER_CALL;
    (void)m_adapter->UpdateLogLevel(level);
    return 0;
}

int32_t TarnConnectionImpl::SetCcParams(QueltoCcParams& params)
{
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "Set ccType:%u, curBandwidth:%u, maxBandwidth:%u, minBandwidth:%u, enblePcing:%u", params.ccType,
                params.curBandwidth, params.maxBandwidth, params.minBandwidth, params.enablePacing);
#endif
    {
        // The copy serves GetCcParams and caps the estimate in OnBWChange. It is stored before the
        // adapter is asked, so it stays even if the adapter returns an error. This lock is
        // released before the adapter is entered.
        std::lock_guard<std::mutex> g(m_ccLock);
        m_ccParams = params;
    }
    ADAPTER_CALL;
    return m_adapter->SetCcParams(params);
}

// Refused once streams exist, because InitStreamParams derives a stream's header extension and
// error-correction settings from this switch when the stream is made. Setting the value already in
// force succeeds without touching the adapter.
int32_t TarnConnectionImpl::SetEnableTS4OWD(uint8_t& enable)
{
    if (enable > 1 || GetStreamCount() != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "Set m_enableTS4OWD %u", static_cast<uint32_t>(enable));
        return -1;
    }
    if (enable == m_enableTS4OWD.load()) {
        return 0;
    }
    m_enableTS4OWD.store(enable);
    {
        ADAPTER_CALL;
        (void)m_adapter->SetEnableTS4OWD(enable);
    }
    // The header length is read after the adapter has taken the switch, so the room is worked out
    // from the length then in force.
    DispatchPayloadRoom(m_maxPacketSize.load() - AdapterHeadLen());
    TARN_LOG_ID(kTraceInfo, m_packetId, "Set m_enableTS4OWD %u", static_cast<uint32_t>(enable));
    return 0;
}

// Stores the scene, adapts the receive streams and then tells the adapter. Streams made later pick
// up the same jitter buffer rule in CreateStream.
int32_t TarnConnectionImpl::SetScene(QueltoScenes scene)
{
#if defined(TARN_BUILD_CARRIER)
    TARN_LOG_ID(kTraceInfo, m_packetId, "SetScene scene old:%d, new:%d", static_cast<int32_t>(m_scene.load()),
                static_cast<int32_t>(scene));
#else
    TARN_LOG_ID(kTraceInfo, m_packetId, "Change the scene from %d to %d.", static_cast<int32_t>(m_scene.load()),
                static_cast<int32_t>(scene));
#endif
    m_scene.store(scene);
    {
        // This scope ends before the adapter is entered: the adapter's lock ranks below the
        // connection lock and may not be taken while that is held.
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        for (TarnStreamImpl* s : m_streamList) {
            if (s->GetDirection() == kStreamDirRecv) {
                // Scene 1 turns the delay mode off, every other scene turns it on.
                s->SetJitterBufferDelayMode(scene != 1);
            }
        }
    }
    ADAPTER_CALL;
    return m_adapter->UpdateScene(scene);
}

int32_t TarnConnectionImpl::PerceptToTargetrate(uint32_t& rate)
{
#if defined(TARN_BUILD_CARRIER)
    // Applied at once, unless what is queued would take 101 ms or more at the estimate.
    uint64_t queued = 0;
    {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        for (TarnStreamImpl* s : m_streamList) {
            queued += m_pq->GetStreamByteSize(s->GetSendSsrc());
        }
    }
    const uint64_t bw = m_estimateBw.load();
    // Bytes times 8 are bits, and kbps times milliseconds are bits too, so this compares without a
    // division. At 1000 kbps the limit is 101000 bits: 12625 queued bytes cancel the request,
    // 12624 let it through. A zero estimate cancels as well, and the caller still gets 0.
    if (bw == 0 || queued * 8 >= bw * 101) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "There is too much data catch in PQ, cancel percept");
        return 0;
    }
    ADAPTER_CALL;
    (void)m_adapter->PerceptToTargetrate(rate);
#else
    // Parked for the next turn of ProcessInternalEvent. A later call overwrites a rate not yet
    // taken, and 0 means that nothing is waiting.
    m_pendingPercept.store(rate);
#endif
    return 0;
}

// The argument is ignored and the stored ACK type stays as it is; CreateStream goes on passing
// that one to new streams.
int32_t TarnConnectionImpl::SetAckType(QueltoAckType type)
{
    (void)type;
    TARN_LOG_ID(kTraceError, m_packetId,
                "The current version don't support this feature. Please wait for the next version.");
    return -1;
}

int32_t TarnConnectionImpl::GetAckType(QueltoAckType& type)
{
    (void)type;
    TARN_LOG_ID(kTraceError, m_packetId,
                "The current version don't support this feature. Please wait for the next version.");
    return -1;
}

int32_t TarnConnectionImpl::SetMaxPacketSize(uint32_t& size)
{
    // Both bounds are allowed values: 400 and 1450 pass, 399 and 1451 do not.
    if (size < 400 || size > 1450) {
        TARN_LOG_ID(kTraceError, m_packetId, "maxSize:%u out of 400..1450", size);
        return -1;
    }
    const uint32_t headLen = AdapterHeadLen();
    // Keeps the subtraction below from wrapping: these are unsigned, so a header longer than the
    // packet would otherwise turn into a huge room.
    if (size <= headLen) {
        TARN_LOG_ID(kTraceError, m_packetId, "maxSize:%u < fdaHeadLen:%u", size, headLen);
        return -1;
    }
    {
        // The adapter gets the new size first, then the stored value changes and the streams learn
        // their new room. The result of the adapter call is not checked.
        ADAPTER_CALL;
        (void)m_adapter->SetMaxPacketSize(size);
    }
    m_maxPacketSize.store(size);
    TARN_LOG_ID(kTraceInfo, m_packetId, "SetMaxPacketSize %u, foundHeadLen:%u", size, headLen);
    DispatchPayloadRoom(size - headLen);
    return 0;
}

// The limit is tested when a stream is created. Lowering it below the present number removes
// nothing, it just blocks new streams; the number of slots stays a second bound.
int32_t TarnConnectionImpl::SetMaxStreamsNum(uint32_t& num)
{
    m_maxStreams.store(num);
    TARN_LOG_ID(kTraceInfo, m_packetId, "set maxStreamsNum %u", num);
    return 0;
}

int32_t TarnConnectionImpl::SetSendScheduling(QueltoSendScheduling& mode)
{
    if (mode == m_sendScheduling.load()) {
        return 0;
    }
    if (GetStreamCount() != 0) {
        // A new queue would know none of the existing streams.
        TARN_LOG_ID(kTraceError, m_packetId, "change priority scheduling to %d refused, streams exist", mode);
        return -1;
    }
    // Made before the lock is taken, so a failure leaves the old queue in use and the exclusive
    // section is just the swap.
    PriorityQueue* fresh = PriorityQueue::Create(m_connectionId, mode);
    if (fresh == nullptr) {
        return -1;
    }
    {
        LockRankScoped rank(kRankConnection);
        WriteLockScoped guard(m_connLock);
        // Frees the old queue. The exclusive lock keeps out the paths that use m_pq under the
        // shared one.
        m_pq.reset(fresh);
        // A fresh queue has not been told the room, so it is set again here. Reading the header
        // length takes no lock and may be done under this one.
        m_pq->SetRRSize(m_maxPacketSize.load() - AdapterHeadLen());
    }
    m_sendScheduling.store(mode);
    TARN_LOG_ID(kTraceInfo, m_packetId, "change priority scheduling to %d", mode);
    return 0;
}

int32_t TarnConnectionImpl::GetLogLevel(QueltoLogLevel& level)
{
    level = static_cast<QueltoLogLevel>(m_logLevel.load());
    return 0;
}

int32_t TarnConnectionImpl::GetCcParams(QueltoCcParams& params)
{
    std::lock_guard<std::mutex> g(m_ccLock);
    params = m_ccParams;
    return 0;
}

int32_t TarnConnectionImpl::GetScene(QueltoScenes& scene)
{
    scene = m_scene.load();
    return 0;
}

int32_t TarnConnectionImpl::GetMaxPacketSize(uint32_t& size)
{
    size = m_maxPacketSize.load();
    TARN_LOG_ID(kTraceInfo, m_packetId, "GetMaxPacketSize %u, %u", size, AdapterHeadLen());
    return 0;
}

int32_t TarnConnectionImpl::GetFoundHeadLen(uint32_t& len)
{
    len = AdapterHeadLen();
    return 0;
}

int32_t TarnConnectionImpl::GetMaxStreamsNum(uint32_t& num)
{
    num = m_maxStreams.load();
    TARN_LOG_ID(kTraceInfo, m_packetId, "Get maxStreamsNum %u", num);
    return 0;
}

int32_t TarnConnectionImpl::GetEnableTS4OWD(uint8_t& enable)
{
    enable = m_enableTS4OWD.load();
    TARN_LOG_ID(kTraceInfo, m_packetId, "Get m_enableTS4OWD %u", static_cast<uint32_t>(enable));
    return 0;
}

int32_t TarnConnectionImpl::GetSendScheduling(QueltoSendScheduling& mode)
{
    mode = m_sendScheduling.load();
    TARN_LOG_ID(kTraceInfo, m_packetId, "current send scheduling is %u", static_cast<uint32_t>(mode));
    return 0;
}

int32_t TarnConnectionImpl::RegisterPacketOutputCallback(ConnectionOutputCallback* cb)
{
    // The pointer is kept but not owned, so the object must outlive its use here or be replaced
    // first. While it is null, SendPkt discards packets.
    m_output.store(cb);
    return 0;
}

int32_t TarnConnectionImpl::RegisterEventCallback(ConnectionEventEnabled& enabled, ConnectionNotifyCallback* cb)
{
    TARN_LOG_ID(kTraceInfo, m_packetId, "bandwidthNotify %d, pacingNotify %d", enabled.bandwidthNotify,
                enabled.pacingNotify);
    // Kept as a plain pointer that the connection does not free; the destructor merely forgets it.
    m_notify.store(cb);
    m_eventEnabled = enabled;
    return 0;
}

int32_t TarnConnectionImpl::GetStatistics(QueltoConnStatistic& stats)
{
    // These rates come from whole packets as counted in RecevPacket and SendPkt. m_fdaStats counts
    // the datagrams inside them and is used for the ACK mode.
    stats.sendBitrate = m_ioStats->GetSendBR();
    stats.recvBitrate = m_ioStats->GetRecvBR();
    // The figure after the RTCP reserve was taken off, not the raw estimate of the congestion
    // control.
    stats.estimateBW = m_estimateBw.load();
    // The cast cuts off the fraction: 2.7 is reported as 2.
    stats.lostRate = static_cast<uint32_t>(m_lossRate.load());
    stats.rtt = m_rtt.load();
    stats.jitter = 0;
    return 0;
}

int32_t TarnConnectionImpl::SetAckSendMode(QueltoAckSendMode mode)
{
    // The choice is not pinned: the timed overload with three arguments compares its own result
    // with this value and may replace it in a later turn.
    m_ackSendMode.store(mode);
    ADAPTER_CALL;
    return m_adapter->SetAckSendMode(mode);
}

// ---- receive, processing turn ----

int32_t TarnConnectionImpl::RecevPacket(QueltoPacketInfo& packet)
{
    m_ioStats->UpdateRecvBytes(packet.length);
    // Stored before the adapter sees the packet, because RecvDataGram, reached from inside
    // RecvPkt, copies this time into the RTP header record.
    m_lastRecvUs.store(NowUs());
    int32_t r;
    {
        // The adapter's rank is given back before the process mutex is taken below, since that
        // mutex must be the outermost lock.
        ADAPTER_CALL;
#if defined(TARN_BUILD_CARRIER)
        r = m_adapter->RecvPkt(packet.data, packet.length, nullptr, 0);
#else
        r = m_adapter->RecvPkt(packet.data, packet.length);
#endif
    }
    // The scene is tested first, so in other scenes the flag is left as it is. The exchange takes
    // the flag and clears it in one step: several NACKs in one packet cause one extra turn.
    if (m_scene.load() == 1 && m_immediateProcess.exchange(false)) {
        std::lock_guard<std::mutex> turn(m_processMutex);
        LockRankScoped rank(kRankProcess);
        uint32_t idle = 1;
        // With the immediate argument set, the turn ends at once if no datagram is waiting.
        SetAndProcess(idle, true);
    }
    return r;
}

// This and the two calls around it reach the adapter in the carrier build alone. The other build
// answers with a fixed value: 0 for the numbers and -1 for setting the start.
uint64_t TarnConnectionImpl::NextPacketNumber()
{
#if defined(TARN_BUILD_CARRIER)
    ADAPTER_CALL;
    return m_adapter != nullptr ? m_adapter->NextPacketNumber() : 0;
#else
    return 0;
#endif
}

int32_t TarnConnectionImpl::SetStartPacketNumber(uint64_t first)
{
#if defined(TARN_BUILD_CARRIER)
    ADAPTER_CALL;
    return m_adapter != nullptr ? m_adapter->SetStartPacketNumber(first) : -1;
#else
    (void)first;
    return -1;
#endif
}

uint64_t TarnConnectionImpl::AcceptedPackets()
{
#if defined(TARN_BUILD_CARRIER)
    ADAPTER_CALL;
    return m_adapter != nullptr ? m_adapter->AcceptedPackets() : 0;
#else
    return 0;
#endif
}

// Bit 0 of the mask runs the connection's own turn; the whole mask then goes to one stream or,
// with a null handle, to every stream. A mask with none of the low three bits is an error. The out
// parameter idle becomes 0 only when the adapter reported that it is not idle.
int32_t TarnConnectionImpl::ProcessInternalEvent(const QueltoStreamHandle* stream, uint32_t mask, uint32_t& idle)
{
    idle = 1;
    const uint64_t now = Now();
    if ((mask & 0x7u) == 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "not stream");
        return -1;
    }
    uint32_t turnIdle = 1;
    if ((mask & 0x1u) != 0) {
#if defined(TARN_BUILD_CARRIER)
        const uint64_t waitStart = SteadyMS();
#endif
        // Serialises whole turns with those started by RecevPacket and ProcessNow. It covers this
        // block alone and is released before the streams are called below.
        std::lock_guard<std::mutex> turn(m_processMutex);
        LockRankScoped rank(kRankProcess);
#if defined(TARN_BUILD_CARRIER)
        const uint64_t waited = SteadyMS() - waitStart;
        // Time spent waiting for another turn is logged from 16 ms on, which shows a turn that
        // blocks the others.
        if (waited > 15) {
            TARN_LOG_ID(kTraceWarn, m_packetId, "check time:%llu", static_cast<unsigned long long>(waited));
        }
#endif
        m_lastProcessTime = now;
        // Refreshed first, because the ACK mode chosen two lines below is based on these rates.
        m_ioStats->UpdateStatistics(now, true);
        m_fdaStats->UpdateStatistics(now, true);
        SetAckSendMode(now, m_fdaStats->GetRecvBR(), m_fdaStats->GetSendBR());
        FeedQueueDelay(now);
        // Runs after the statistics and before the adapter's turn, so a queue found late is marked
        // before more of it is drawn.
        ClearLateQueues(now);
        TrySendRtcpPacket(now);
        // Taking and zeroing in one step applies a parked rate once, and a rate stored right after
        // it is kept for the next turn.
        const uint32_t percept = m_pendingPercept.exchange(0);
        if (percept != 0) {
            ADAPTER_CALL;
            (void)m_adapter->PerceptToTargetrate(percept);
        }
        uint32_t quicIdle = 1;
        // Comes last, so the RTCP built in this turn can leave in the same turn.
        SetAndProcess(quicIdle, false);
        if (quicIdle == 0) {
            turnIdle = 0;
        }
    }
    idle = turnIdle;
    // Taken after the turn has released the process and adapter ranks, and held while the streams
    // run, so no stream can be deleted under the loop.
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    if (stream != nullptr) {
        uint32_t slot = 0;
        if (StreamValidityCheck(stream, slot) != 0) {
            return -1;
        }
        m_slots[slot]->ProcessEvent(mask, now);
        return 0;
    }
    for (TarnStreamImpl* s : m_streamList) {
        s->ProcessEvent(mask, now);
    }
    return 0;
}

// A null function brings the steady clock back. The report timers restart from the new clock,
// because the differences are unsigned: a last time ahead of the new present would read as a huge
// interval.
void TarnConnectionImpl::SetNowFunction(NowMsFunc now)
{
    m_now.store(now != nullptr ? now : &SteadyMS);
    m_rtcpSender->SetClocks(m_now.load(), &CurrentNTP);
    const uint64_t t = Now();
    m_lastSrTime = m_lastRrTime = m_lastNackCheck = m_lastXrCheck = m_lastAppNetInfo = t;
    m_createTimeMs = t;
}

// Tells the adapter what is waiting, flow by flow and then for datagrams, and lets it run. The
// queue is asked before the adapter's lock is marked as held. The adapter then fetches the data
// itself through GetDataGram and GetData.
void TarnConnectionImpl::SetAndProcess(uint32_t& idle, bool immediate)
{
    const bool datagram = m_pq->HaveDataGram();
    // Leaves idle as the caller set it.
    if (!datagram && immediate) {
        return;
    }
    const std::vector<uint32_t> flows = m_pq->HaveStreamDataList();
    ADAPTER_CALL;
    for (uint32_t ssrc : flows) {
        m_adapter->SetStreamFlag(ssrc, 1);
    }
    if (datagram) {
        m_adapter->SetDgFlag(1);
    }
    (void)m_adapter->Process(idle);
}

// Picks the ACK mode from the measured rates, at most about twice a second. The first call merely
// starts the interval, since there is no measured period yet.
void TarnConnectionImpl::SetAckSendMode(uint64_t nowMs, uint32_t recvBitrate, uint32_t sendBitrate)
{
    if (!m_ackModeChecked) {
        m_ackModeChecked = true;
        m_lastAckModeTime = nowMs;
        return;
    }
    if (nowMs - m_lastAckModeTime < 501) {
        return;
    }
    QueltoAckSendMode mode;
    // The tests run from the highest rate down. Sending at 600 gives mode 0; receiving at 300
    // while sending at 100 gives mode 1; with both at 100 it is mode 2 if RTP was sent and mode 3
    // if not.
    if (sendBitrate >= 500 || recvBitrate >= 500) {
        mode = 0;
    } else if (recvBitrate >= 200) {
        mode = 1;
    } else {
        mode = m_fdaStats->HadRtpSend() ? 2 : 3;
    }
    const QueltoAckSendMode last = m_ackSendMode.load();
    // The adapter is entered only for a change, including a change from a mode set by the public
    // call.
    if (mode != last) {
        {
            ADAPTER_CALL;
            (void)m_adapter->SetAckSendMode(mode);
        }
        m_ackSendMode.store(mode);
#if defined(TARN_BUILD_CARRIER)
        TARN_LOG_ID(kTraceInfo, m_packetId, "SetAckSendMode last:%u new:%u, sendBR = %ld, RecvBR = %ld",
                    static_cast<uint32_t>(last), static_cast<uint32_t>(mode), static_cast<long>(sendBitrate),
                    static_cast<long>(recvBitrate));
#else
        TARN_LOG_ID(kTraceInfo, m_packetId, "SetAckSendMode %u, sendBR = %ld, RecvBR = %ld",
                    static_cast<uint32_t>(mode), static_cast<long>(sendBitrate), static_cast<long>(recvBitrate));
#endif
    }
    m_lastAckModeTime = nowMs;
}

// Takes no lock: the caller must hold the connection lock for the lookup and for as long as it
// uses the pointer. Null means that no send stream has this local SSRC.
TarnStreamImpl* TarnConnectionImpl::SendStreamByLocal(uint32_t ssrc)
{
    auto it = m_sendByLocal.find(ssrc);
    return it != m_sendByLocal.end() ? it->second : nullptr;
}

void TarnConnectionImpl::FeedQueueDelay(uint64_t nowMs)
{
    std::map<uint32_t, uint64_t> delays;
    // The delays are copied out of the queue first and the connection lock is then taken for one
    // entry at a time. A stream deleted in between is simply not found.
    m_pq->GetBufferedTime(nowMs, delays);
    for (const auto& d : delays) {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        TarnStreamImpl* s = SendStreamByLocal(d.first);
        if (s != nullptr) {
            s->SetUpDelay(static_cast<uint32_t>(d.second));
        }
    }
}

// Estimates how long the queued bytes need at the stream's bitrate. Bits divided by kbps are
// milliseconds: 125000 bytes at 1000 kbps need 1000 ms. That is late against the fixed limit of
// 1000, while the carrier build compares with the stream's own budget and must exceed it. Without
// a bitrate the time is 0 and the queue is not late.
bool TarnConnectionImpl::QueueIsLate(TarnStreamImpl& s, uint64_t bytes, uint64_t& sendingMs, uint32_t& limit)
{
    const uint32_t kbps = s.GetAvailableBitrate();
    sendingMs = kbps != 0 ? bytes * 8 / kbps : 0;
#if defined(TARN_BUILD_CARRIER)
    limit = s.QueueBudgetMs();
    return kbps != 0 && sendingMs > limit;
#else
    limit = 1000;
    return kbps != 0 && sendingMs >= limit;
#endif
}

// Marks queues that cannot drain in time but drops nothing itself. It raises the stream's flag and
// asks for a key frame; SendRtpPacket clears the queue once fitting newer data arrives.
void TarnConnectionImpl::ClearLateQueues(uint64_t nowMs)
{
    std::map<uint32_t, uint64_t> queued;
    m_pq->UpdateStatistics(nowMs, queued);
    for (const auto& q : queued) {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        TarnStreamImpl* s = SendStreamByLocal(q.first);
        // Real-time data streams, type 2, are left out, so their queued data is not dropped for
        // being late.
        if (s == nullptr || s->GetStreamType() == 2) {
            continue;
        }
        // A stream without bitrate yet has nothing to catch up with.
        if (s->GetAvailableBitrate() == 0) {
            continue;
        }
        uint64_t sendingMs = 0;
        uint32_t limit = 0;
        if (!QueueIsLate(*s, q.second, sendingMs, limit)) {
            // The drop waits for the next key frame. A queue that has caught
            // up since it was found late (the link came back) no longer holds
            // frames that would arrive too late: they are kept.
            if (s->GetClearPqFlag().first) {
                s->SetClearPqFlag(false);
                TARN_LOG_ID(kTraceInfo, m_packetId, "stream ssrc 0x%x caught up, queue kept, sendingTime:%llu",
                            q.first, static_cast<unsigned long long>(sendingMs));
            }
            continue;
        }
        s->SetClearPqFlag(true);
        // Asked for while the flag is up, since a video queue is cleared only when a newer key
        // frame is there to continue from.
        s->NotifyIdrRequest(nowMs);
#if defined(TARN_BUILD_CARRIER)
        TARN_LOG_ID(kTraceInfo, m_packetId,
                    "stream ssrc 0x%x has been cleared, sendingTime:%llu, cachesize:%llu, param:maxInterval:%u",
                    q.first, static_cast<unsigned long long>(sendingMs), static_cast<unsigned long long>(q.second),
                    limit);
#else
        TARN_LOG_ID(kTraceError, m_packetId, "stream ssrc 0x%x has been cleared", q.first);
#endif
    }
}

// ---- RTCP schedule ----

uint32_t TarnConnectionImpl::NackInterval(uint32_t rttMs)
{
    // One twenty-fifth of the round trip, held between 2 and 100 ms. A round trip of 30 ms gives 1
    // and is raised to 2, 500 ms gives 20, and 4000 ms gives 160 and is cut to 100.
    const uint32_t i = rttMs / 25;
    return i < 2 ? 2 : (i > 100 ? 100 : i);
}

// Each step has its own timer and hands its content to the RTCP builder; BuildRtcp at the end gets
// the packet and byte totals cut to 32 bits. With no streams nothing is sent.
void TarnConnectionImpl::TrySendRtcpPacket(uint64_t nowMs)
{
    if (GetStreamCount() == 0) {
        return;
    }
    CheckSendRtcpNack(nowMs, nullptr);
    CheckOrsr(nowMs);
    // This timer lives here and not in the check itself, unlike those of its neighbours.
    if (nowMs - m_lastRpsiCheck > 20) {
        CheckSendRtcpLtrfPSFBRpsi();
        m_lastRpsiCheck = nowMs;
    }
    CheckSendRtcpLtrfXrLossRLE(nowMs);
    // Sender reports count RTP only: a side that sent no media reports as a receiver.
    const uint64_t rtpPackets = m_rtpSentPackets.load();
    // The report blocks are refreshed before the sender report is requested, so both describe the
    // same moment.
    if (rtpPackets >= 1 && nowMs - m_lastSrTime > 1000) {
        m_lastSrTime = nowMs;
        UpdateSrRrReportBlock();
        m_rtcpSender->SendSr();
    }
    // A side without sent RTP only refreshes its report blocks. DispatchReports can bring this
    // forward by setting the last time back after a received SR.
    if (rtpPackets == 0 && nowMs - m_lastRrTime > 1100) {
        m_lastRrTime = nowMs;
        UpdateSrRrReportBlock();
    }
    CheckSendAppNetInfo(nowMs);
    CheckSendRtcpMaxSnAck();
    (void)m_rtcpSender->BuildRtcp(static_cast<uint32_t>(m_rtpSentPackets.load()),
                                  static_cast<uint32_t>(m_rtpSentBytes.load()));
}

// Without a stream this is the timed sweep over all of them. With one it is the quick check after
// a loss, which obeys the same interval but does not restart it, so the sweep is not pushed back.
void TarnConnectionImpl::CheckSendRtcpNack(uint64_t nowMs, TarnStreamImpl* only)
{
    const uint32_t interval = NackInterval(m_rtt.load());
    if (nowMs - m_lastNackCheck <= interval) {
        return;
    }
    if (only != nullptr) {
        // Returns before the connection lock is taken below: the caller on this path,
        // OnPacketLost, runs with the shared lock already held.
        SendRtcpNack(only, nowMs, false);
        return;
    }
    m_lastNackCheck = nowMs;
    bool logCounts = false;
    if (nowMs - m_nackCountLogTime >= 1001) {
        logCounts = true;
        m_nackCountLogTime = nowMs;
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        SendRtcpNack(s, nowMs, logCounts);
    }
}

// Collects the missing numbers of one stream and sends them in as many compounds as needed, up to
// five. It takes no lock itself; the caller must hold the connection lock.
void TarnConnectionImpl::SendRtcpNack(TarnStreamImpl* s, uint64_t nowMs, bool logCounts)
{
    if (logCounts) {
        const uint32_t sent = m_rtcpSender->GetNackSendCnt(s->GetStreamID());
        if (sent != 0) {
            TARN_LOG_ID(kTraceInfo, m_packetId, "SendNackCnt:%u  streamId:%u", sent, s->GetStreamID());
        }
    }
    std::list<SeqType> list;
    if (!s->CheckRtcpNack(list, nowMs)) {
        return;
    }
    const uint32_t rate = s->GetRecvPacketRate();
    // Half the average gap between received packets, in whole milliseconds. At 100 packets a
    // second the gap is 10 ms and the spacing 5; above 500 a second the result is 0.
    const uint64_t spacing = rate != 0 ? (1000 / rate) / 2 : 0;
    const uint64_t last = s->GetLastNackTime();
    // A last time of 0 means that no NACK time was set yet, so the first one is not held back.
    // Even with a spacing of 0, two rounds cannot fall into the same millisecond.
    if (last != 0 && nowMs - last <= spacing) {
        return;
    }
    s->SetLastNackTime(nowMs);
    if (list.empty()) {
        return;
    }
    QueltoStreamInfo info;
    s->GetRtcpUniqueTagInfo(info);
    for (int i = 0; i < 5 && !list.empty(); ++i) {
#if defined(TARN_BUILD_CARRIER)
        // The builder calls SendNackRtcpPacket on this same thread, which reads the variable to
        // choose the queue. It is reset right after, so a compound built for another reason does
        // not pick it up.
        t_nackQueueSsrc = s->GetSendSsrc();
        const int32_t taken = m_rtcpSender->SendNack(s->GetStreamID(), s->GetReceiveSsrc(), s->GetPacketId(), list);
        t_nackQueueSsrc = 0;
#else
        const int32_t taken = m_rtcpSender->SendNack(s->GetStreamID(), info, list);
#endif
        // Nothing was taken, so another try with the same list would not get further.
        if (taken <= 0) {
            break;
        }
        // The builder reports how many numbers fitted, and they are removed from the front. With
        // 300 numbers and 120 taken, the next round starts at the 121st.
        for (int32_t k = 0; k < taken && !list.empty(); ++k) {
            list.pop_front();
        }
    }
    if (!list.empty()) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "Ops! Too many lost packets, remain %u",
                    static_cast<uint32_t>(list.size()));
    }
}

void TarnConnectionImpl::OnPacketLost(uint32_t slot, uint64_t nowMs)
{
    // Called from a receive path that already holds the shared connection lock.
    if (slot >= kMaxStreamSlots || m_slots[slot] == nullptr) {
        return;
    }
    CheckSendRtcpNack(nowMs, m_slots[slot]);
}

// Runs at most once in 20 ms and sends an ORSR for the streams that ask for one.
void TarnConnectionImpl::CheckOrsr(uint64_t nowMs)
{
    if (nowMs - m_lastOrsrCheck < 20) {
        return;
    }
    m_lastOrsrCheck = nowMs;
    const uint32_t rtt = m_rtt.load();
    // The resend time follows the round trip but stays at 200 ms or less: 80 gives 80 and 350
    // gives 200.
    const uint32_t resend = rtt < 200 ? rtt : 200;
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        std::pair<SeqType, SeqType> seqs;
        // The request carries a pair, so a stream that can fill just one of the two numbers sends
        // nothing this time.
        if (s->CheckOrsr(nowMs, seqs) && seqs.first.IsValid() && seqs.second.IsValid()) {
            m_rtcpSender->SendOrsr(nowMs, s->GetStreamID(), s->GetReceiveSsrc(), seqs, resend);
        }
    }
}

void TarnConnectionImpl::CheckSendRtcpLtrfPSFBRpsi()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        uint32_t mark = 0;
        // The stream fills in the mark when it returns true; otherwise the value is not used.
        if (s->IsNeedSendRpsi(mark)) {
            (void)m_rtcpSender->SendMarkLtrfTs(s->GetStreamID(), mark);
        }
    }
}

void TarnConnectionImpl::CheckSendRtcpLtrfXrLossRLE(uint64_t nowMs)
{
    if (nowMs - m_lastXrCheck <= 200) {
        return;
    }
    m_lastXrCheck = nowMs;
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        // A failed allocation skips this stream for the present round, and the next round comes
        // more than 200 ms later.
        std::unique_ptr<RtcpPacketXRLossRLEItem> item(new (std::nothrow) RtcpPacketXRLossRLEItem());
        if (item != nullptr && s->IsNeedSendXrLossRLE(*item)) {
            (void)m_rtcpSender->SendXRLossRLE(s->GetStreamID(), *item);
        }
    }
}

void TarnConnectionImpl::CheckSendAppNetInfo(uint64_t nowMs)
{
    if (nowMs - m_lastAppNetInfo <= 1000) {
        return;
    }
    m_lastAppNetInfo = nowMs;
    // Gathered under the lock and sent after it is released, as one message covering all streams
    // that have something to report.
    std::map<uint32_t, AudioNetInfo> table;
    {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        for (TarnStreamImpl* s : m_streamList) {
            AudioNetInfo info;
            if (s->GetAudioNetInfo(info) != 0) {
                // Keyed by the SSRC of the media received, which the other side looks up among its
                // send streams in DispatchAudioNetInfo.
                table[s->GetReceiveSsrc()] = info;
            }
        }
    }
    if (!table.empty()) {
        m_rtcpSender->SendAudioNetInfo(table);
    }
}

void TarnConnectionImpl::CheckSendRtcpMaxSnAck()
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        if (!s->CheckMaxSn()) {
            continue;
        }
        // Not valid while no highest number is known. The stream's flag then stays set, so the
        // next turn tries again.
        const SeqType top = s->GetMaxReceivedSn();
        if (!top.IsValid()) {
            continue;
        }
        m_rtcpSender->SendMaxSn(s->GetStreamID(), s->GetReceiveSsrc(), static_cast<uint32_t>(top.SeqNum()));
        // Reset after sending, so one wish for an acknowledgement leads to one message.
        s->SetTailAck(false);
    }
}

// Fills one report block for each received video or audio stream. The time of the last SR belongs
// to the connection, so every block carries the same two values.
void TarnConnectionImpl::UpdateSrRrReportBlock()
{
    uint32_t lastSr = 0;
    uint32_t arrival = 0;
    m_rtcpReceiver->LastReceivedSR(lastSr, arrival);
    uint32_t sec = 0;
    uint32_t frac = 0;
    CurrentNTP(sec, frac);
    // The middle 32 bits of the 64-bit NTP time, in units of 1/65536 second. Seconds 0x12345678
    // with fraction 0x9ABCDEF0 give 0x56789ABC.
    const uint32_t nowCompact = (sec << 16) | (frac >> 16);
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (const auto& e : m_recvByRemote) {
        TarnStreamImpl* s = e.second;
        if (s->GetStreamType() != 0 && s->GetStreamType() != 1) {
            continue;
        }
        RtcpPacketReportBlockItem block;
        s->GetRtcpStatistics(block);
        block.lastSR = lastSr;
        // The same unit: a difference of 0x8000 is half a second. Unsigned subtraction stays right
        // across a wrap of the compact time. An arrival of 0 means no SR yet and is reported as 0.
        block.delayLastSR = arrival != 0 ? nowCompact - arrival : 0;
        (void)m_rtcpSender->SendRrBlockInfo(s->GetStreamID(), block);
    }
}

// ---- the QUIC side ----

uint64_t TarnConnectionImpl::NowUs() const
{
    const NowMsFunc f = m_now.load();
    // With a clock set through SetNowFunction the microseconds are derived from its milliseconds,
    // so both scales come from one clock and can be compared.
    return f == &SteadyMS ? SteadyUS() : f() * 1000;
}

// Last stop of an outgoing packet: counts it and passes it to the owner, whose result goes back to
// the adapter. The data pointer is handed on without a copy.
int32_t TarnConnectionImpl::SendPkt(uint8_t* data, uint32_t length, const ExtInfo& ext)
{
    ConnectionOutputCallback* out = m_output.load();
    if (out == nullptr) {
        return 0;  // no packet-out function yet: discarded
    }
    m_ioStats->UpdateSendBytes(length, false);
    // A delay of -1 marks a packet without a measured delay; it is left out of the statistics.
    if (ext.delay != -1) {
        m_ioStats->UpdateSendDelay(static_cast<uint64_t>(ext.delay));
    }
    if (ext.value != 0) {
        m_innerStats->UpdateSendDelay(ext.tag, ext.value);
    }
    QueltoPacketInfo info;
    (void)memset_s(&info, sizeof(info), 0, sizeof(info));
    info.data = data;
    info.length = length;
    return out->SendPacket(m_connectionId, info);
}

// Entry for a decoded datagram, called by the adapter. It sorts RTCP from RTP, finds the stream by
// SSRC and passes the packet on. Refused datagrams are counted in m_droppedDatagrams; an unknown
// SSRC is counted too but returns 0.
int32_t TarnConnectionImpl::RecvDataGram(uint8_t* data, uint32_t length, uint64_t delay, uint64_t timestamp)
{
    const uint8_t owd = m_enableTS4OWD.load();
    // Both ends have to agree on the switch: a timestamp without it, or the switch without a
    // timestamp, drops the datagram.
    if ((owd != 0) != (timestamp != 0)) {
        m_droppedDatagrams.fetch_add(1);
        TARN_LOG_ID(kTraceError, m_packetId, "The \"m_enableTS4OWD\" %u parameter is not equal to the counterpart! ",
                    static_cast<uint32_t>(owd));
        return -1;
    }
    if (data == nullptr || length < 2) {
        m_droppedDatagrams.fetch_add(1);
        TARN_LOG_ID(kTraceError, m_packetId, "datagram of %u bytes dropped", length);
        return -1;
    }
    m_fdaStats->UpdateRecvBytes(length);
    m_fdaStats->UpdateRecvDelay(delay);
    // The second byte without its top bit tells the kind, as is usual when RTP and RTCP share a
    // channel. RTCP types 200 to 223 become 72 to 95, so media may not use payload types in that
    // range.
    const uint32_t kind = data[1] & 0x7Fu;
    if (kind >= 72 && kind <= 95) {
        m_rtcpReceived.fetch_add(1);
#if defined(TARN_BUILD_CARRIER)
        if (m_audioRecvDump != nullptr || m_videoRecvDump != nullptr) {
            // The report's sender: a stream received from it tells the kind.
            bool audio = false;
            // The sender's SSRC lies in bytes 4 to 7 of an RTCP packet, and shorter ones count as
            // not audio.
            if (length >= 8) {
                const uint32_t sender = (static_cast<uint32_t>(data[4]) << 24) | (static_cast<uint32_t>(data[5]) << 16) |
                                        (static_cast<uint32_t>(data[6]) << 8) | data[7];
                LockRankScoped rank(kRankConnection);
                ReadLockScoped guard(m_connLock);
                auto it = m_recvByRemote.find(sender);
                audio = it != m_recvByRemote.end() && it->second->GetStreamType() == 1;
            }
            DumpDatagram(m_audioRecvDump, m_videoRecvDump, audio, data, length, true);
        }
#endif
        // Handled before the connection lock is taken below, because the handlers take that lock
        // themselves.
        return RecvRtcp(data, length);
    }
    // Twelve bytes are the fixed part of an RTP header, and the SSRC is read from it next.
    if (length < 12) {
        m_droppedDatagrams.fetch_add(1);
        TARN_LOG_ID(kTraceError, m_packetId, "datagram of %u bytes dropped", length);
        return -1;
    }
    const uint32_t ssrc = RtpReceiver::FindSsrc(data, length);
    LockRankScoped rank(kRankConnection);
    // Held until the stream has taken the packet, so the stream cannot be deleted meanwhile. A
    // loss found on the way comes back through OnPacketLost under this same lock.
    ReadLockScoped guard(m_connLock);
    auto it = m_recvByRemote.find(ssrc);
    if (it == m_recvByRemote.end()) {
        m_droppedDatagrams.fetch_add(1);
        TARN_LOG_ID(kTraceError, m_packetId, "there is no stream by ssrc:%d ", static_cast<int32_t>(ssrc));
#if defined(TARN_BUILD_CARRIER)
        // Captured all the same: a packet nobody takes is what one looks for.
        if (m_videoRecvDump != nullptr) {
            DumpDatagram(nullptr, m_videoRecvDump, false, data, length, false);
        }
#endif
        return 0;
    }
    TarnStreamImpl* s = it->second;
#if defined(TARN_BUILD_CARRIER)
    if (m_audioRecvDump != nullptr || m_videoRecvDump != nullptr) {
        DumpDatagram(m_audioRecvDump, m_videoRecvDump, s->GetStreamType() == 1, data, length, false);
    }
#endif
    RTPHeader header;
    QueltoStreamAction action{0, 0};
    const int32_t parsed = s->InputRtpParseHeader(data, length, header, action);
    if (parsed != 0) {
        m_droppedDatagrams.fetch_add(1);
        return parsed;
    }
    // The jitter buffer is restarted and a key frame requested before the first packet of the new
    // source goes in, so old and new data do not mix.
    if (action.dataSourceChange != 0) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "Reinit stream, because data source changed");
        s->OnReinitJb();
        s->NeedKeyFrame();
    }
    // A late packet of the former source is no error: it is left out and 0 is returned.
    if (action.dropPacket != 0) {
        TARN_LOG_ID(kTraceInfo, m_packetId, "Packet from old stream, drop it. ts %u, rtpSn %llu, e2eSn %llu",
                    header.timestamp, static_cast<unsigned long long>(header.seqNum.SeqNum()),
                    static_cast<unsigned long long>(header.e2eSeqNum.SeqNum()));
        return 0;
    }
    header.arrivalTime = Now();
    // Taken from the moment RecevPacket got the network packet, so the time spent in the adapter
    // is not part of it.
    header.recvTimeUs = m_lastRecvUs.load();
    if (timestamp != 0) {
        // Only the low 32 bits of the sender's time are kept.
        header.senderTs = static_cast<uint32_t>(timestamp);
    }
    return s->InputRtpPacket(data, length, header);
}

#if defined(TARN_BUILD_CARRIER)
namespace {
// One mebibyte per reliable flow. A frame has to fit, since RecvFlow gives up when the buffer has
// no free space left.
constexpr uint32_t kFlowBufferBytes = 1u << 20;
}

// Reads what waits on the reliable stream into its buffer and takes the
// complete frames out; called inside the adapter's lock, so reading re-enters it.
int32_t TarnConnectionImpl::RecvFlow(uint32_t ssrc)
{
    // The facts needed from the stream are noted under the connection lock, which is then
    // released, because reading enters the adapter, whose lock ranks lower.
    bool known = false;
    bool reliable = false;
    {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        auto it = m_recvByRemote.find(ssrc);
        known = it != m_recvByRemote.end();
        reliable = known && it->second->GetStreamType() == 3;
    }
    if (!known) {
        TARN_LOG_ID(kTraceError, m_packetId, "there is no stream by ssrc:%d ", static_cast<int32_t>(ssrc));
        return 0;
    }
    // Held as a shared pointer so the buffer survives this call even if DeleteStreamInSlot erases
    // its map entry in between.
    std::shared_ptr<StreamBuffer> sb;
    if (reliable) {
        std::lock_guard<std::mutex> g(m_flowMu);
        // The index operator makes an empty entry for a new SSRC, and the buffer itself is created
        // with the first data.
        std::shared_ptr<StreamBuffer>& e = m_flowBuffers[ssrc];
        if (!e) {
            e = std::make_shared<StreamBuffer>(kFlowBufferBytes, m_packetId);
        }
        sb = e;
    }
    // Reached by a known stream that is not of type 3 and so has no buffer.
    if (!sb) {
        TARN_LOG_ID(kTraceError, m_packetId, "can not get stream buffer");
        return -1;
    }
    for (;;) {
        uint8_t* place = nullptr;
        uint32_t free = 0;
        sb->GetWriteSpace(place, free);
        if (free == 0) {
            TARN_LOG_ID(kTraceError, m_packetId, "can not get stream buffer");
            return -1;
        }
        int32_t n;
        {
            ADAPTER_CALL;
            n = m_adapter->ReadReliableData(ssrc, place, free);
        }
        if (n <= 0) {
            return 0;
        }
        (void)sb->UpdateWriteSpace(static_cast<uint32_t>(n));
        // Takes out as many complete frames as the new bytes finished; an incomplete one stays in
        // the buffer until the next read.
        for (;;) {
            uint8_t* payload = nullptr;
            uint32_t length = 0;
            sb->GetFrame(false, payload, length);
            if (payload == nullptr) {
                break;
            }
            m_flowFrames.fetch_add(1);
        }
        // A read that did not fill the offered space has emptied the flow. A read that filled it
        // may have left more, so the loop goes round again.
        if (static_cast<uint32_t>(n) < free) {
            return 0;  // nothing more waiting
        }
    }
}
#else
int32_t TarnConnectionImpl::RecvFlow(uint32_t ssrc)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    if (m_recvByRemote.find(ssrc) != m_recvByRemote.end()) {
        TARN_LOG_ID(kTraceError, m_packetId, "RecvFlowData");
        return -1;
    }
    TARN_LOG_ID(kTraceError, m_packetId, "there is no stream by ssrc:%d ", static_cast<int32_t>(ssrc));
    return 0;
}
#endif

// Writes ten bytes at offset 18: a 16-bit packet count, a 32-bit time in milliseconds and a 32-bit
// byte count, both counts including this packet. They end at byte 28, which is why GetDataGram
// asks for at least 28. The wire fields hold the low bits and wrap, so the packet count goes from
// 65535 to 0.
void TarnConnectionImpl::FillBweExtHeader(uint8_t* wire, uint32_t length)
{
    m_bweBytes += length;
    m_bwePackets += 1;
    uint8_t stamp[10];
    AssignUWord16ToBuffer(stamp, static_cast<uint16_t>(m_bwePackets));
    AssignUWord32ToBuffer(stamp + 2, static_cast<uint32_t>(Now()));
    AssignUWord32ToBuffer(stamp + 6, static_cast<uint32_t>(m_bweBytes));
    if (memcpy_s(wire + 18, length - 18, stamp, sizeof(stamp)) != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "memcpy error");
    }
}

// Gives the adapter the next queued datagram. The value written is set only when a packet was
// copied, while an empty queue returns 0. After a dequeue, each way out gives back the reference
// taken with the packet.
int32_t TarnConnectionImpl::GetDataGram(uint8_t* buffer, uint32_t capacity, uint32_t& written, uint32_t& more,
                                        ExtInfo& ext)
{
    more = 0;
    if (m_pq == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "PriorityQueue is not created");
        return -1;
    }
    bool isRtcp = false;
    PriorityQueue::PacketBuf* w = m_pq->DequeuePacket(isRtcp);
    if (w == nullptr) {
        return 0;
    }
    RtpPacket* p = w->GetElement();
    // Too large for the adapter's buffer: the packet is dropped, not put back, and the call still
    // returns 0 so the adapter goes on.
    if (p->length > capacity) {
        TARN_LOG_ID(kTraceError, m_packetId, "buf size(%d) is too small to write %d", static_cast<int32_t>(capacity),
                    static_cast<int32_t>(p->length));
        w->DecReference();
        return 0;
    }
    if (memcpy_s(buffer, capacity, p->data, p->length) != 0) {
        TARN_LOG_ID(kTraceError, m_packetId, "memcpy_s failed");
        w->DecReference();
        return -1;
    }
    // The stamp goes into the outgoing copy only: the FEC encoder and the
    // retransmission store still hold the pooled packet.
    if (!isRtcp && p->redFlag == 0 && p->bweFlag != 0 && p->length >= 28 && m_enableTS4OWD.load() == 0) {
        FillBweExtHeader(buffer, p->length);
    }
    ext.kind = p->overSendMark != 0 ? 1 : p->kindByte;
    // First sends feed the delay statistics and are marked as sent; resends just note the time.
    // Parity packets and packets without a slot are left out of the statistics.
    if (p->retransFlag == 0) {
        if (!isRtcp && p->fecFlag == 0 && p->streamSlot >= 0) {
            m_innerStats->UpdateIn(static_cast<uint32_t>(p->streamSlot), p->firstOfFrame, p->frameInputTime, ext);
        }
        p->sentOnce = 1;
    } else {
        p->lastResendTimeMs = Now();
    }
    written = p->length;
#if defined(TARN_BUILD_CARRIER)
    if (m_audioSendDump != nullptr || m_videoSendDump != nullptr) {
        const int32_t slot = p->streamSlot;
        // The packet's own mark decides unless its slot still has a stream, whose type then
        // counts.
        bool audio = p->mediaKind == kMediaKindAudio;
        if (slot >= 0 && slot < static_cast<int32_t>(kMaxStreamSlots)) {
            LockRankScoped rank(kRankConnection);
            ReadLockScoped guard(m_connLock);
            audio = m_slots[slot] != nullptr ? m_slots[slot]->GetStreamType() == 1 : audio;
        }
        DumpDatagram(m_audioSendDump, m_videoSendDump, audio, buffer, written, isRtcp);
    }
#endif
    // Logged before the reference is given back, since the packet may be reused after that.
    TARN_LOG_ID(kTraceDebug, m_packetId, "ssrc 0x%0x, ts %u, sn %llu, len %u, isretran %d, isRed %d, isrtcp %d",
                p->ssrc, p->timestamp, static_cast<unsigned long long>(p->seqNum.SeqNum()), p->length,
                static_cast<int32_t>(p->retransFlag), static_cast<int32_t>(p->redFlag), isRtcp ? 1 : 0);
    w->DecReference();
    more = m_pq->HaveDataGram() ? 1 : 0;
    return 0;
}

// Writes the front frame of a reliable stream, as far as the adapter accepts it. The frame stays
// in the queue until its last byte is taken, so a partly written one is continued in a later call.
int32_t TarnConnectionImpl::GetData(uint32_t ssrc, uint32_t& more)
{
    more = 0;
    if (m_pq == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "PriorityQueue is not created");
        return -1;
    }
    StreamFrame* f = m_pq->GetFrameAddrToSend(ssrc);
    if (f == nullptr) {
        return 0;
    }
    // What earlier calls left over: of 10000 bytes with sendPos at 4000, 6000 are offered now.
    const uint32_t rest = f->totalLength - f->sendPos;
    uint32_t taken = 0;
    {
        // Called by the adapter inside its own (recursive) lock.
        const int32_t r = m_adapter->WriteData(ssrc, f->data + f->sendPos, rest);
        // An error from the adapter counts as nothing taken, so the frame keeps its position and
        // is offered again.
        taken = r > 0 ? static_cast<uint32_t>(r) : 0;
        if (taken > rest) {
            taken = rest;
        }
        // Flushed at the end of a frame only, which lets the parts of a large one be packed
        // together.
        if (taken == rest) {
            (void)m_adapter->StreamFlush(ssrc);
        }
    }
    (void)m_pq->DequeueFrame(ssrc, taken);
    more = m_pq->GetFrameAddrToSend(ssrc) != nullptr ? 1 : 0;
    return 0;
}

// ---- bandwidth estimate, distribution and QoS ----

uint32_t TarnConnectionImpl::RtcpReserve()
{
    // The measured RTCP rate with five per cent added as a margin: 100 becomes 105.
    return static_cast<uint32_t>(static_cast<double>(m_pq->GetRtcpBr(0, true)) * 1.05);
}

uint32_t TarnConnectionImpl::DeductReserve(uint32_t b, uint32_t reserve)
{
    // The reserve may cost at most a quarter of the bandwidth. From 1000 a reserve of 100 leaves
    // 900, while 300 is over the quarter and leaves 750.
    return reserve < b / 4 ? b - reserve : static_cast<uint32_t>(static_cast<double>(b) * 0.75);
}

uint32_t TarnConnectionImpl::DeductRtcp(uint32_t b)
{
    return m_pq == nullptr ? b : DeductReserve(b, RtcpReserve());
}

// Scales the encoders' present rate to the estimate, keeping the present share of headers and
// other overhead. With 800 used, 50 head, 50 buffer, 1000 total and an estimate of 2000 the result
// is 800 * 2000 / 1100 = 1454. With nothing used yet the whole estimate is offered. The test for a
// zero total also keeps the divisor above zero.
uint32_t TarnConnectionImpl::UsableEncBw(uint64_t used, uint64_t head, uint64_t buffer, uint64_t total,
                                         uint64_t estimate)
{
    if (used == 0) {
        return static_cast<uint32_t>(estimate);
    }
    if (total == 0) {
        return 0;
    }
    // Formed in 64 bits: 50000 kbps x 100000 kbps does not fit in 32.
    const uint64_t usable = used * estimate / (head + buffer + total);
    return static_cast<uint32_t>(usable > 0xFFFFFFFFull ? 0xFFFFFFFFull : usable);
}

// Takes a new estimate: caps it at the configured maximum, deducts the RTCP reserve and shares the
// rest. An estimate of 3000 with a maximum of 2500 and a reserve of 100 ends as 2400. An unchanged
// result is not shared again.
int32_t TarnConnectionImpl::OnBWChange(uint32_t bwe, uint32_t ccBwe)
{
    uint32_t maxBw;
    {
        // The maximum is copied out so this mutex is not held together with the connection lock.
        std::lock_guard<std::mutex> g(m_ccLock);
        maxBw = m_ccParams.maxBandwidth;
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t b = bwe < maxBw ? bwe : maxBw;
    if (m_pq != nullptr) {
        const uint32_t r = RtcpReserve();
        b = DeductRtcp(b);
        TARN_LOG_ID(kTraceDebug, m_packetId, "rtcpBr %u, estimateBW %u", r, b);
    }
    const uint32_t old = m_estimateBw.load();
    if (b != old) {
        // What the streams are told never exceeds the estimate shown: a rise
        // is shown before it is shared, a fall shared before it is shown.
        if (b > old) {
            m_estimateBw.store(b);
        }
        m_totalBw.store(ccBwe);
        if (m_distribution == nullptr) {
            m_estimateBw.store(b);
            TARN_LOG_ID(kTraceWarn, m_packetId, "there is no distribution");
            return -1;
        }
        // The shared connection lock is held across this call. OnBWDistribute looks up streams
        // without locking and relies on that.
        m_distribution->SetCcBitrate(static_cast<int32_t>(b));
        m_estimateBw.store(b);
    }
    return 0;
}

// Passes loss and round trip to the send streams, then updates their bandwidth borders in the
// distribution. The two builds differ after that: the carrier build changes no estimate here, the
// other one derives a new one from the ratio.
int32_t TarnConnectionImpl::OnQosChange(float loss, uint32_t rtt, int changed, float ratio)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    std::vector<StreamPrioAttr> entries;
    for (const auto& e : m_sendByLocal) {
        TarnStreamImpl* s = e.second;
        s->UpdateQos(loss, rtt, changed != 0);
#if defined(TARN_BUILD_CARRIER)
        const bool collect = changed != 0 || s->IsCacheRateChange();
#else
        const bool collect = changed != 0;
#endif
        if (collect) {
            // The lower and upper bound of what the stream can use; the distribution divides the
            // bandwidth between such borders.
            const std::pair<uint32_t, uint32_t> border = s->EstimateBWBorder();
            entries.push_back(StreamPrioAttr{e.first, 0, static_cast<uint8_t>(s->GetAttr().priority), border.first,
                                             border.second});
        }
    }
#if defined(TARN_BUILD_CARRIER)
    // This build computes no new estimate from a QoS report.
    (void)ratio;
    if (!entries.empty() && m_distribution != nullptr) {
        m_distribution->UpdateStreamStatus(entries);
    }
    if (changed != 0) {
        m_lossRate.store(loss);
    }
    if (rtt != m_rtt.load()) {
        m_rtt.store(rtt);
    }
#else
    if (changed != 0) {
        // The ratio applies to the total before the RTCP reserve. A total of 2000 with a ratio of
        // 0.5 gives 1000, and a reserve of 100 leaves 900.
        const uint32_t t = static_cast<uint32_t>(static_cast<float>(m_totalBw.load()) * ratio);
        const uint32_t d = DeductRtcp(t);
        const uint32_t old = m_estimateBw.load();
        if (d > old) {
            m_estimateBw.store(d);  // shown before it is shared, as above
        }
        if (m_distribution != nullptr) {
            m_distribution->UpdateStreamStatus(entries, d != old, false, d);
        }
        m_estimateBw.store(d);
        m_lossRate.store(loss);
    }
    m_rtt.store(rtt);
#endif
    return 0;
}

// Applies the shares worked out by the distribution and reports the resulting encoder bandwidth.
// It takes no lock, so it has to run with the connection lock held.
int32_t TarnConnectionImpl::OnBWDistribute(int32_t estimate, std::unordered_map<uint32_t, uint32_t>& shares)
{
    uint64_t used = 0;
    uint64_t head = 0;
    uint64_t total = 0;
    uint64_t buffer = 0;
    for (const auto& share : shares) {
        TarnStreamImpl* s = SendStreamByLocal(share.first);
        if (s == nullptr) {
            continue;
        }
        (void)s->SetSendBandwidth(share.second);
        // Summed after the stream got its new share, so the totals describe the state after the
        // distribution. They are 64 bits wide, as UsableEncBw multiplies them.
        used += s->GetEncBitrate();
        head += s->GetHeadRate();
        total += s->GetStreamBitrate();
        buffer += s->GetBufferBitrate();
    }
    // A negative estimate counts as 0 and must not turn into a huge unsigned value.
    const uint64_t est = estimate > 0 ? static_cast<uint64_t>(estimate) : 0;
    const uint32_t usedEnc = static_cast<uint32_t>(used);
    const uint32_t usableEnc = UsableEncBw(used, head, buffer, total, est);
    ConnectionNotifyCallback* notify = m_notify.load();
    if (notify != nullptr) {
        QueltoBitrateInfo info;
        (void)memset_s(&info, sizeof(info), 0, sizeof(info));
        info.ccTotalBW = m_totalBw.load();
        info.estimateBW = static_cast<uint32_t>(est);
        info.usedEncBW = usedEnc;
        info.usableEncBW = usableEnc;
        info.sendBR = m_ioStats->GetSendBR();
        notify->NotifyBandwidth(m_connectionId, info);
    }
    m_usedEncBw.store(usedEnc);
    m_usableEncBw.store(usableEnc);
    TARN_LOG_ID(kTraceInfo, m_packetId,
                "EncBW: ccTotalBW:%u, estimateBW:%d, usedEncBW:%u, totalStreamBW:%u, usableEncBW:%u, headRate:%u, "
                "bufferBitrate:%u",
                m_totalBw.load(), estimate, usedEnc, static_cast<uint32_t>(total), usableEnc,
                static_cast<uint32_t>(head), static_cast<uint32_t>(buffer));
    return 0;
}

// Receive streams send no media but their NACKs cost bandwidth. Each gets an entry with equal
// lower and upper border, so its share is fixed at the measured NACK rate plus five per cent: 40
// becomes 42.
void TarnConnectionImpl::GetRecvStreamSendBr(std::vector<StreamPrioAttr>& out)
{
    out.reserve(out.size() + m_streamList.size());
    for (const auto& e : m_recvByRemote) {
        TarnStreamImpl* s = e.second;
        const uint32_t x = static_cast<uint32_t>(static_cast<double>(GetNackSendBr(s->GetSendSsrc())) * 1.05);
        out.push_back(StreamPrioAttr{s->GetSendSsrc(), 0, static_cast<uint8_t>(s->GetAttr().priority), x, x});
    }
}

// Collects the borders of all send streams and has the bandwidth shared anew. It walks the map
// without locking, so the caller must hold the connection lock.
void TarnConnectionImpl::RecomputerBW()
{
    std::vector<StreamPrioAttr> entries;
    for (const auto& e : m_sendByLocal) {
        const std::pair<uint32_t, uint32_t> border = e.second->EstimateBWBorder();
        entries.push_back(StreamPrioAttr{e.first, 0, static_cast<uint8_t>(e.second->GetAttr().priority),
                                         border.first, border.second});
    }
#if defined(TARN_BUILD_CARRIER)
    // The batch update distributes only when a border moved; a recompute
    // follows a new estimate, which the streams must get at once (a fall
    // left for the next QoS report keeps the encoders above the link).
    m_distribution->UpdateStreamStatus(entries);
    m_distribution->DistributeBw(m_distribution->GetTotalBw());
#else
    m_distribution->UpdateStreamStatus(entries, false, true, m_estimateBw.load());
#endif
}

void TarnConnectionImpl::OnStreamBandwidthBorderChanged(uint32_t ssrc, uint32_t border, uint32_t maximum)
{
    // An SSRC the distribution does not know is ignored, for example when a stream reports a
    // border before it was added.
    if (m_distribution != nullptr && m_distribution->InStreams(ssrc)) {
        m_distribution->UpdateStreamStatus(ssrc, border, maximum);
    }
}

void TarnConnectionImpl::GetStreamSendStatistics(uint32_t slot, StreamSendPktStatistic& pkt,
                                                 StreamSendFrameStatistic& frame)
{
    m_innerStats->GetStats(slot, pkt, frame);
}

// ---- streams and their callbacks ----

uint32_t TarnConnectionImpl::GetStreamCount()
{
    // Takes the connection lock itself, so it must not be called where that lock is already held.
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    return static_cast<uint32_t>(m_streamList.size());
}

// The lock covers the lookup, not the later use: the pointer is good until the stream is deleted,
// which the caller has to rule out.
TarnStreamImpl* TarnConnectionImpl::GetStreamInSlot(uint32_t slot)
{
    if (slot >= kMaxStreamSlots) {
        return nullptr;
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    return m_slots[slot];
}

// Gives a new stream its starting settings according to type and direction. The header length is
// passed in because CreateStream read it before taking the connection lock, which is held here.
void TarnConnectionImpl::InitStreamParams(TarnStreamImpl* s, uint32_t headLen)
{
    const QueltoStreamType type = s->GetStreamType();
    const bool owd = m_enableTS4OWD.load() != 0;
    TarnRtpParams rtp;
    rtp.pt = 108;
    rtp.enableRef = (type == 0 || type == 1) ? 1 : 0;
    rtp.refId = kVideoInfoExtId;
    // The bandwidth stamp is used only without one-way-delay timestamps, the same condition under
    // which GetDataGram fills it in.
    rtp.enableBwe = owd ? 0 : 1;
    rtp.bweId = kDefaultBweExtId;
    rtp.initSeq = 0;
    const uint32_t maxSize = m_maxPacketSize.load();
    if (maxSize <= headLen) {
        TARN_LOG_ID(kTraceError, m_packetId, "maxPktSize:%u < fdaLen:%u", maxSize, headLen);
    }
    // Becomes 0 instead of wrapping when the header leaves no room.
    rtp.maxDivLen = maxSize > headLen ? maxSize - headLen : 0;
    rtp.enableBigSeq = type != 1 ? 1 : 0;
    rtp.enableE2ESN = 1;
    rtp.e2eSnID = kE2EExtId;
    if (type == 2) {
        rtp.enableRtm = 1;
        rtp.rtmId = kDefaultRtmExtId;
    }
    (void)s->SetRtpParams(rtp);
    TarnCodecParams codec;
    codec.codecType = type == 2 ? 0 : (type == 1 ? 3 : 1);
    codec.enableE2EE = true;
    // The starting bitrate: 0 for a receive stream, 2500 for sent video and 1000 for the other
    // sent types. The same value becomes the first send bandwidth, until the distribution assigns
    // a share.
    codec.bitrate = s->GetDirection() == kStreamDirRecv ? 0 : (type == 0 ? 2500 : 1000);
    (void)s->SetCodecParams(codec);
    // Type 1, audio, starts with mode 0; for the others the mode depends on the one-way-delay
    // switch.
    QueltoErrorCorrectionParams ec{type == 1 ? 0u : (owd ? 2u : 1u), 1};
    (void)s->SetErrorCorrectionParams(ec);
    (void)s->SetSendBandwidth(codec.bitrate);
}

// Makes a stream in the lowest free slot and makes it known to the lists, the pools, RTCP, the
// queue and the distribution. The exclusive lock spans these steps, so no other thread sees a
// stream that is half entered.
TarnStream* TarnConnectionImpl::CreateStream(uint32_t userId, QueltoStreamAttrParams& attr)
{
    // Read before the connection lock: nothing enters the adapter under it.
    const uint32_t headLen = AdapterHeadLen();
    TarnStreamImpl* s = nullptr;
    uint32_t slot = kMaxStreamSlots;
    {
        LockRankScoped rank(kRankConnection);
        WriteLockScoped guard(m_connLock);
        // Tested under the exclusive lock, so two callers at once cannot both take the last place.
        if (m_streamList.size() >= m_maxStreams.load()) {
            TARN_LOG_ID(kTraceError, m_packetId, "stream num is limit >= %u", m_maxStreams.load());
            return nullptr;
        }
        for (uint32_t i = 0; i < kMaxStreamSlots; ++i) {
            if (m_slots[i] == nullptr) {
                slot = i;
                break;
            }
        }
        if (slot == kMaxStreamSlots) {
            TARN_LOG_ID(kTraceError, m_packetId, "no free stream slot, streams %u",
                        static_cast<uint32_t>(m_streamList.size()));
            return nullptr;
        }
        s = TarnStreamImpl::CreateStream(slot, TarnPacketId{m_connectionId, userId}, m_packetPool.get(), attr,
                                         m_ackType);
        if (s == nullptr) {
            return nullptr;
        }
        // The slot must be filled before the SSRC calls below, because they look up the stream
        // there to learn its direction.
        m_slots[slot] = s;
        s->RegisterConnectionProcessCallback(this);
        ManageStream(s);
        m_packetPool->InstallLock(slot);
        m_framePool->InstallLock(slot);
        // The pool's limit follows the number of streams and is set again at each creation and
        // deletion.
        m_packetPool->SetMaxNum(static_cast<uint32_t>(m_streamList.size()) * kPoolBuffersPerStream);
        OnSetLocalSsrc(slot, attr.localSsrc);
        OnSetRemoteSsrc(slot, attr.remoteSsrc);
        // Receive streams are entered too, under their own SSRC, since their NACKs go out through
        // this queue.
        m_pq->AddStream(s->GetSendSsrc(), s->GetStreamType(), attr.priority);
        StreamPrioAttr prio;
        prio.ssrc = s->GetSendSsrc();
        prio.streamType = static_cast<uint32_t>(s->GetStreamType());
        prio.priority = attr.priority;
        m_distribution->AddStream(prio);
        InitStreamParams(s, headLen);
        if (s->GetDirection() == kStreamDirRecv) {
            s->SetJitterBufferDelayMode(m_scene.load() != 1);
        }
        TARN_LOG_ID(kTraceInfo, m_packetId, "time %llu, userId %u  streamId: %u",
                    static_cast<unsigned long long>(SteadyMS() - m_createTimeMs), userId, slot);
    }
    // A flow-data stream's QUIC stream is opened outside the connection lock:
    // the adapter's callbacks wait for that lock under the adapter's own.
    if (s->GetStreamType() == 3) {
        // The flow is named by the SSRC of its sending side, local for a send stream and remote
        // for a receive stream, so both ends use the same one.
        ADAPTER_CALL;
        (void)m_adapter->CreateStream(s->GetDirection() == kStreamDirSend ? attr.localSsrc : attr.remoteSsrc,
                                      attr.priority);
    }
    return s;
}

// Enters a stream in the list and the SSRC maps; needs the exclusive connection lock. Receive
// streams are found by remote SSRC for arriving media and by local SSRC for the answers to their
// own requests.
void TarnConnectionImpl::ManageStream(TarnStreamImpl* s)
{
    m_streamList.push_back(s);
    const uint32_t dir = s->GetDirection();
    if (dir == kStreamDirRecv) {
        m_recvByRemote.emplace(s->GetReceiveSsrc(), s);
        m_recvByLocal.emplace(s->GetSendSsrc(), s);
        if (s->GetStreamType() == 3) {
            m_recvFlow = true;
        }
    } else if (dir == kStreamDirSend) {
        m_sendByLocal.emplace(s->GetSendSsrc(), s);
        if (s->GetStreamType() == 0 || s->GetStreamType() == 1) {
            // Counts sent video and audio streams; the input calls use it to decide whether a
            // packet is pushed out at once.
            ++m_sendMediaStreams;
        }
    } else {
        TARN_LOG_ID(kTraceError, m_packetId, "not support now :%d", static_cast<int32_t>(dir));
    }
}

namespace {
// Compares stream pointers, not SSRCs, because two streams may share an SSRC in a multimap and
// only the deleted one must go. Erasing returns the next position, so the loop does not advance
// again.
void EraseByIdentity(std::multimap<uint32_t, TarnStreamImpl*>& m, TarnStreamImpl* s)
{
    for (auto it = m.begin(); it != m.end();) {
        it = it->second == s ? m.erase(it) : std::next(it);
    }
}
}  // namespace

// Undoes CreateStream under the exclusive lock and frees the stream, then closes the QUIC stream
// of a reliable flow outside it.
int32_t TarnConnectionImpl::DeleteStreamInSlot(uint32_t slot, const QueltoStreamHandle* handle)
{
    if (slot >= kMaxStreamSlots) {
        return -1;
    }
    TarnStreamImpl* s = nullptr;
    uint32_t flowSsrc = 0;
    bool flow = false;
    bool flowRecv = false;
    {
        LockRankScoped rank(kRankConnection);
        WriteLockScoped guard(m_connLock);
        // Looked up again here: DeleteStream checked the handle under the shared lock and released
        // it, so another thread may have deleted the stream since.
        s = m_slots[slot];
        if (s == nullptr) {
            return -1;
        }
        auto it = std::find(m_streamList.begin(), m_streamList.end(), s);
        if (it == m_streamList.end()) {
            TARN_LOG_ID(kTraceDebug, m_packetId, "stream not exist");
            return -1;
        }
        m_streamList.erase(it);
        if (handle != nullptr) {
            (void)UpdateStreamMap(handle, false);
        }
        const uint32_t ssrc = s->GetSendSsrc();
        m_pq->EraseStream(ssrc);
        // Every stream leaves the distribution, so deleted receive streams draw no share.
        m_distribution->EraseStream(ssrc);
        // What the adapter needs later is copied now, because the stream is gone by then.
        if (s->GetStreamType() == 3) {
            flow = true;
            flowSsrc = s->GetDirection() == kStreamDirSend ? s->GetSendSsrc() : s->GetReceiveSsrc();
            flowRecv = s->GetDirection() != kStreamDirSend;
        }
        if (s->IsSendStream() && (s->GetStreamType() == 0 || s->GetStreamType() == 1) && m_sendMediaStreams > 0) {
            --m_sendMediaStreams;
        }
        if (m_innerStats != nullptr) {
            m_innerStats->DeleteARecord(slot);
        }
        EraseByIdentity(m_sendByLocal, s);
        EraseByIdentity(m_recvByRemote, s);
        EraseByIdentity(m_recvByLocal, s);
        // The record's lock is taken inside these calls while the connection lock is held, the
        // order the RTCP handlers keep to as well.
        m_rtcpInfo->RemoveLocalStreamSSRC(slot);
        m_rtcpInfo->RemoveRemoteStreamSSRC(slot);
        m_rtcpSender->RemoveStream(slot);
        m_slots[slot] = nullptr;
        delete s;
        // With the last stream gone the limit keeps its former value and is not set to zero.
        if (!m_streamList.empty()) {
            m_packetPool->SetMaxNum(static_cast<uint32_t>(m_streamList.size()) * kPoolBuffersPerStream);
        }
    }
    if (flow) {
#if defined(TARN_BUILD_CARRIER)
        if (flowRecv) {
            std::lock_guard<std::mutex> g(m_flowMu);
            m_flowBuffers.erase(flowSsrc);
        }
#else
        (void)flowRecv;
#endif
        // Outside the connection lock, as in CreateStream: the adapter's lock ranks below it.
        ADAPTER_CALL;
        (void)m_adapter->DestroyStream(flowSsrc);
    }
    return 0;
}

// Accepts a handle only if it maps to this very connection and to an occupied slot; slot is
// written on success alone. The caller must hold the connection lock and keep it while using the
// slot. The range test comes first, so the array is not indexed with a wrong id.
int32_t TarnConnectionImpl::StreamValidityCheck(const QueltoStreamHandle* handle, uint32_t& slot)
{
    if (handle == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "not stream");
        return -1;
    }
    const StreamMapEntry e = FindInStreamMap(handle);
    if (e.id >= kMaxStreamSlots || !e.valid || e.connection != this || m_slots[e.id] == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "streamHandle is invalid, id %u", e.id);
        return -1;
    }
    slot = e.id;
    return 0;
}

int32_t TarnConnectionImpl::DeleteStream(const QueltoStreamHandle* handle)
{
    uint32_t slot = 0;
    {
        // A shared lock cannot be turned into an exclusive one, so it ends here and
        // DeleteStreamInSlot takes its own.
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        if (StreamValidityCheck(handle, slot) != 0) {
            return -1;
        }
    }
    return DeleteStreamInSlot(slot, handle);
}

int32_t TarnConnectionImpl::IsStreamExist(TarnStream* stream)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    for (TarnStreamImpl* s : m_streamList) {
        // Compares addresses without following the pointer, so a stream that was already deleted
        // can be asked about. The result is 0 when it exists and -1 when not.
        if (s == stream) {
            return 0;
        }
    }
    return -1;
}

// Runs one adapter turn on the calling thread. It takes the two outermost locks, so the caller
// must hold neither the adapter's nor the connection lock.
void TarnConnectionImpl::ProcessNow()
{
    std::lock_guard<std::mutex> turn(m_processMutex);
    LockRankScoped rank(kRankProcess);
    ADAPTER_CALL;
    uint32_t idle = 1;
    (void)m_adapter->Process(idle);
}

// Takes either a ready packet, data type 3, or a whole frame that the stream still has to split.
// Just the packet path can ask for an immediate adapter turn; the frame path returns the stream's
// result directly.
int32_t TarnConnectionImpl::InputVideoFrame(const QueltoStreamHandle* handle, const QueltoVideoDataInfo& info,
                                            TarnFrameInfo& frame)
{
    bool processNow = false;
    int32_t result;
    {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        uint32_t slot = 0;
        if (StreamValidityCheck(handle, slot) != 0 || m_slots[slot]->GetStreamType() != 0) {
            return -1;
        }
        // Calls on one stream take turns; the caller threads may share a handle.
        CriticalSectionScoped call(m_slots[slot]->ApiLock());
        TarnStreamImpl* s = m_slots[slot];
        if (info.dataType == 3) {
            TarnPacketInfo packet;
            packet.data = frame.data;
            packet.length = frame.length;
            packet.capacity = frame.capacity;
            packet.frameInputTime = frame.frameInputTime;
            packet.mediaKind = kMediaKindVideo;
            packet.metadata = info.metaData;
            packet.trailer = info.paddingData;
            // Without a trailer pointer the length is forced to 0, whatever the caller filled in.
            packet.trailerLen = info.paddingData != nullptr ? info.paddingLen : 0;
            packet.payloadType = info.payloadType;
            packet.timestamp = info.timestamp;
            packet.video.frameId = info.frameId;
            // Cut to the size of the array, so a larger count from the caller cannot read past its
            // end.
            const uint32_t refs = info.refCount < QUELTO_MAX_REFS ? info.refCount : QUELTO_MAX_REFS;
            packet.video.refCount = static_cast<uint8_t>(refs);
            for (uint32_t i = 0; i < refs; ++i) {
                packet.video.refList.Push(info.refs[i].frameId);
            }
            packet.video.refFrameId = packet.video.refList[0];
            packet.video.ltrFlag = info.refs[0].ltrFlag;
            // Translates the frame type: 0 becomes 1, 2 becomes 5 and the rest become 3.
            packet.video.frameType = info.frameType == 0 ? 1 : (info.frameType == 2 ? 5 : 3);
            packet.video.tempId = info.temporalId;
            packet.video.layerId = info.layerId;
            result = s->InputPacket(packet, processNow);
        } else {
            s->ConvertVideoFrameInfo2Tarn(info, frame);
            return s->InputFrame(frame);
        }
    }
    // Done after the connection lock is released, since ProcessNow starts from the lowest rank.
    // With more than three sent media streams the packet waits for the next regular turn, which
    // saves a turn for each packet.
    if (result == 0 && processNow && m_sendMediaStreams <= 3) {
        ProcessNow();
    }
    return result;
}

int32_t TarnConnectionImpl::InputAudioFrame(const QueltoStreamHandle* handle, const QueltoAudioDataInfo& info,
                                            TarnFrameInfo& frame)
{
#if defined(TARN_BUILD_CARRIER)
    // This build's record has no data type: audio always comes as a frame.
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0 || m_slots[slot]->GetStreamType() != 1) {
        return -1;
    }
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    m_slots[slot]->ConvertAudioFrameInfo2Tarn(info, frame);
    return m_slots[slot]->InputFrame(frame);
#else
    // Works like InputVideoFrame, except that data type 2 marks a ready packet here.
    bool processNow = false;
    int32_t result;
    {
        LockRankScoped rank(kRankConnection);
        ReadLockScoped guard(m_connLock);
        uint32_t slot = 0;
        if (StreamValidityCheck(handle, slot) != 0 || m_slots[slot]->GetStreamType() != 1) {
            return -1;
        }
        // Calls on one stream take turns; the caller threads may share a handle.
        CriticalSectionScoped call(m_slots[slot]->ApiLock());
        TarnStreamImpl* s = m_slots[slot];
        if (info.dataType == 2) {
            TarnPacketInfo packet;
            packet.data = frame.data;
            packet.length = frame.length;
            packet.capacity = frame.capacity;
            packet.frameInputTime = frame.frameInputTime;
            packet.mediaKind = kMediaKindAudio;
            packet.metadata = info.metaData;
            packet.trailer = info.paddingData;
            packet.trailerLen = info.paddingData != nullptr ? info.paddingLen : 0;
            packet.payloadType = info.payloadType;
            packet.timestamp = info.timestamp;
            packet.audio.audioFrameType = info.audioFrameType;
            packet.audio.audioLevel = info.audioLevel;
            packet.audio.voiceActivity = info.audioFlag;
            result = s->InputPacket(packet, processNow);
        } else {
            s->ConvertAudioFrameInfo2Tarn(info, frame);
            return s->InputFrame(frame);
        }
    }
    if (result == 0 && processNow && m_sendMediaStreams <= 3) {
        ProcessNow();
    }
    return result;
#endif
}

// Refuses data once the retransmission store would exceed its limit. The refusal has its own
// return value, so the caller can tell a full store from an invalid handle and try again later.
int32_t TarnConnectionImpl::InputRealTimeData(const QueltoStreamHandle* handle, const QueltoRealTimeDataInfo& info,
                                              TarnFrameInfo& frame)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0 || m_slots[slot]->GetStreamType() != 2) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    TarnStreamImpl* s = m_slots[slot];
    const uint32_t held = s->GetNackSize();
    // A 32-bit sum, as the store counts; a wrap reads as over the limit too.
    const uint32_t sum = held + frame.length;
    // The second test catches the wrap: 4294967000 held plus 1000 new gives 704, which is below
    // what is held.
    if (sum > kRtdStoreLimit || sum < held) {
        TARN_LOG_ID(kTraceError, m_packetId, "real-time data over the store limit, held %u, length %u", held,
                    frame.length);
        return kRtdRefused;
    }
    s->ConvertRealTimeDataInfo2Tarn(info, frame);
    return s->InputFrame(frame);
}

int32_t TarnConnectionImpl::RegisterEventCallback(const QueltoStreamHandle* handle, const QueltoStreamEvents& events)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    StreamEventEnabled enabled;
    // The switches follow from which functions the caller supplied, so a stream does not raise an
    // event that nobody takes.
    enabled.keyFrameRequest = events.onKeyFrameRequest != nullptr ? 1 : 0;
    enabled.ltr = events.onLtr != nullptr ? 1 : 0;
    enabled.nackRequest = 0;
    enabled.bitrate = events.onBitrate != nullptr ? 1 : 0;
    enabled.packetInfo = events.onPacketInfo != nullptr ? 1 : 0;
    QueltoStreamEvents copy = events;
    m_slots[slot]->RegisterEventCallback(enabled, copy);
    return 0;
}

int32_t TarnConnectionImpl::GetSendStatistics(const QueltoStreamHandle* handle, QueltoStreamSendStats& stats)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    return m_slots[slot]->GetSendStatistics(stats);
}

int32_t TarnConnectionImpl::GetReceiveStatistics(const QueltoStreamHandle* handle, QueltoStreamRecvStats& stats)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    return m_slots[slot]->GetReceiveStatistics(stats);
}

// One entry for all stream settings. The key decides what the value points to and nothing can
// check that, so the caller must pass the matching type. From key 8 on, the meaning differs
// between the two builds.
int32_t TarnConnectionImpl::SetStreamParams(const QueltoStreamHandle* handle, uint32_t key, const void* value)
{
    if (key > kMaxStreamKey) {
        return -1;
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    TarnStreamImpl* s = m_slots[slot];
    // Keys without a value; every other key needs one.
    const bool noValue = key == 7 || key == 10;
    if (!noValue && value == nullptr) {
        return -1;
    }
    switch (key) {
        case 0:
            return s->SetBitrateParams(*static_cast<QueltoStreamBitrateParams*>(const_cast<void*>(value)));
        case 1:
            return s->SetExpectDelayParams(*static_cast<const uint32_t*>(value));
        case 2:
            return s->SetErrorCorrectionParams(*static_cast<QueltoErrorCorrectionParams*>(const_cast<void*>(value)));
        case 3:
            return s->SetRTPExtHeadParams(*static_cast<QueltoRTPExtHeadParams*>(const_cast<void*>(value)));
        case 4:
            // The delay mode is set again from the current scene before the parameters are
            // applied.
            s->SetJitterBufferDelayMode(m_scene.load() != 1);
            return s->SetJitterBufferParams(*static_cast<QueltoJitterBufferParams*>(const_cast<void*>(value)));
        case 5:
            return s->EnableDisplayVsync(*static_cast<QueltoDisplayVsyncInfo*>(const_cast<void*>(value)));
        case 6:
            return s->SetDisplayLatency(*static_cast<const uint32_t*>(value));
        case 7:
            return s->OnVsync();
#if defined(TARN_BUILD_CARRIER)
        case 8:
            return s->SetStreamSyncParams(*static_cast<QueltoStreamSyncParam*>(const_cast<void*>(value)));
        case 9:
            return s->SetMinRedRate(*static_cast<const uint32_t*>(value));
        case 10:
            return s->ClearLossRecoveryStores();
        case 11:
            return s->SetSendTimeoutParams(*static_cast<QueltoSteamSendTimeoutParams*>(const_cast<void*>(value)));
#else
        case 8:
            return s->SetMinRedRate(*static_cast<const uint32_t*>(value));
        case 9:
            return s->SetEnableOverSend(*static_cast<const uint8_t*>(value));
        case 10:
            return s->OnReinit();
#endif
        default:
            return -1;
    }
}

// The reading side of SetStreamParams with the same key numbers. A value pointer is always needed,
// and a key that can be set but not read ends in the default branch.
int32_t TarnConnectionImpl::GetStreamParams(const QueltoStreamHandle* handle, uint32_t key, void* value)
{
    if (value == nullptr || key > kMaxStreamKey) {
        return -1;
    }
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    TarnStreamImpl* s = m_slots[slot];
    switch (key) {
        case 0:
            return s->GetBitrateParams(*static_cast<QueltoStreamBitrateParams*>(value));
        case 1:
            return s->GetExpectDelayParams(*static_cast<uint32_t*>(value));
        case 2:
            return s->GetErrorCorrectionParams(*static_cast<QueltoErrorCorrectionParams*>(value));
        case 3:
            return s->GetRTPExtHeadParams(*static_cast<QueltoRTPExtHeadParams*>(value));
        case 4:
            return s->GetJitterBufferParams(*static_cast<QueltoJitterBufferParams*>(value));
        case 5:
            return s->GetDisplayVsyncInfo(*static_cast<QueltoDisplayVsyncInfo*>(value));
        case 6:
            return s->GetDisplayLatency(*static_cast<uint32_t*>(value));
#if defined(TARN_BUILD_CARRIER)
        case 9:
            return s->GetMinRedRate(*static_cast<uint32_t*>(value));
        case 11:
            return s->GetSendTimeoutParams(*static_cast<QueltoSteamSendTimeoutParams*>(value));
#else
        case 8:
            return s->GetMinRedRate(*static_cast<uint32_t*>(value));
        case 9:
            return s->GetEnableOverSend(*static_cast<uint8_t*>(value));
#endif
        default:
            return -1;  // 7 and 10 have nothing to read
    }
}

int32_t TarnConnectionImpl::RegDataOutCallback(const QueltoStreamHandle* handle, const QueltoStreamDataOutCallback& cb)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    TarnStreamImpl* s = m_slots[slot];
    if (s->IsSendStream()) {
        return -1;  // a send stream delivers nothing; its adapter stays
    }
    // The stream takes ownership of the new output object; a repeated registration replaces the
    // earlier one.
    s->ReplaceDataOutput(std::unique_ptr<StreamOutputCallback>(new StreamOutputImpl(cb)));
    return 0;
}

int32_t TarnConnectionImpl::GetAudioData(const QueltoStreamHandle* handle, TarnFrameInfo& frame)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    return m_slots[slot]->GetFrame(frame);
}

int32_t TarnConnectionImpl::RequestVideoFir(const QueltoStreamHandle* handle)
{
    LockRankScoped rank(kRankConnection);
    ReadLockScoped guard(m_connLock);
    uint32_t slot = 0;
    if (StreamValidityCheck(handle, slot) != 0) {
        return -1;
    }
    // Calls on one stream take turns; the caller threads may share a handle.
    CriticalSectionScoped call(m_slots[slot]->ApiLock());
    m_slots[slot]->NeedKeyFrame();
    return 0;
}

// Called by a stream for each RTP packet: files it in the retransmission store, clears a queue
// that fell behind and enqueues it. It reads the slots without locking, so the connection lock has
// to be held by the caller.
int32_t TarnConnectionImpl::SendRtpPacket(BufferWrapper<RtpPacket>& packet, bool send)
{
    RtpPacket* p = packet.GetElement();
    const int32_t slot = p->streamSlot;
    if (slot < 0 || slot >= static_cast<int32_t>(kMaxStreamSlots) || m_slots[slot] == nullptr) {
        TARN_LOG_ID(kTraceError, m_packetId, "Invalid streamId");
        return -1;
    }
    // Tested before the store takes the packet, so a packet that cannot be sent is never kept for
    // resending.
    if (!FitsPayloadRoom(*p)) {
        return -1;
    }
    TarnStreamImpl* s = m_slots[slot];
    bool newerKey = false;
    (void)s->EnqueueNackPacket(packet, newerKey);
    // The packet is kept for a later request but not queued now; it is marked as though it had
    // been sent once.
    if (!send) {
        p->sentOnce = 1;
        return 0;
    }
    CountRtpSent(p->length);
    const std::pair<bool, uint32_t> clear = s->GetClearPqFlag();
    // A raised flag takes effect with a packet newer than the one it was raised at. Video also
    // waits for a newer key frame, because what follows a gap could not be decoded. The signed
    // difference copes with a wrapped timestamp: 5 minus 0xFFFFFFF0 is 21, so 5 counts as newer.
    if (clear.first && (newerKey || s->GetStreamType() != 0) &&
        static_cast<int32_t>(p->timestamp - clear.second) > 0) {
        // Judged again now: the flag may be up to a check old, and a queue
        // that drains in time since (the link came back) loses nothing.
        uint64_t sendingMs = 0;
        uint32_t limit = 0;
        if (QueueIsLate(*s, m_pq->GetStreamByteSize(p->ssrc), sendingMs, limit)) {
            // Cleared before the present packet is queued below, so the new data itself is not
            // thrown away.
            m_pq->ClearQueue(p->ssrc, true, true, p->timestamp);
        } else {
            TARN_LOG_ID(kTraceInfo, m_packetId, "stream ssrc 0x%x caught up, queue kept, sendingTime:%llu", p->ssrc,
                        static_cast<unsigned long long>(sendingMs));
        }
        // Lowered whether the queue was cleared or kept; the next check raises it again if needed.
        s->SetClearPqFlag(false);
    }
    return m_pq->EnqueuePacket(packet, false);
}

bool TarnConnectionImpl::FitsPayloadRoom(const RtpPacket& p) const
{
    // A packet above the room would be dropped at the datagram write, after
    // the retransmission store took it: its number would be asked for again
    // and again, never to be sent.
    const uint32_t head = m_adapter != nullptr ? AdapterHeadLen() : 0;
    const uint32_t size = m_maxPacketSize.load();
    // Becomes 0 when the header is as large as the packet, and a room of 0 switches the test below
    // off.
    const uint32_t room = size > head ? size - head : 0;
    if (room != 0 && p.length > room) {
        TARN_LOG_ID(kTraceError, m_packetId, "packet of %u bytes exceeds the room %u, ssrc 0x%x, sn %llu, not sent",
                    p.length, room, p.ssrc, static_cast<unsigned long long>(p.seqNum.SeqNum()));
        return false;
    }
    return true;
}

// For packets that are not to be resent: they skip the retransmission store, but pass the same
// size test and count as sent RTP.
int32_t TarnConnectionImpl::SendNoRetranPacket(BufferWrapper<RtpPacket>& packet)
{
    if (!FitsPayloadRoom(*packet.GetElement())) {
        return -1;
    }
    CountRtpSent(packet.GetElement()->length);
    return m_pq->EnqueuePacket(packet, false);
}

#if defined(TARN_BUILD_CARRIER)
void TarnConnectionImpl::DumpDatagram(void* audio, void* video, bool isAudio, const uint8_t* data, uint32_t length,
                                      bool isRtcp)
{
    // Null when no capture was started for this kind; the mutex is then not touched.
    void* d = isAudio ? audio : video;
    if (d == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(g_dumpMu);
    if (g_dumpHooks.write != nullptr) {
        g_dumpHooks.write(d, data, length, isRtcp);
    }
}
#endif

// These totals go into the sender reports, and whether the packet count is still 0 decides in
// TrySendRtcpPacket between acting as a sender and as a receiver.
void TarnConnectionImpl::CountRtpSent(uint32_t length)
{
    m_fdaStats->UpdateSendBytes(length, false);
    m_rtpSentPackets.fetch_add(1);
    m_rtpSentBytes.fetch_add(length);
}

void TarnConnectionImpl::SendRtcpPacket(BufferWrapper<RtpPacket>* packet)
{
    if (packet != nullptr) {
        // The last argument marks RTCP in the statistics, and the one in the next call puts it in
        // the queue as RTCP; media passes false to both.
        m_fdaStats->UpdateSendBytes(packet->GetElement()->length, true);
        (void)m_pq->EnqueuePacket(*packet, true);
    }
}

// Unlike other RTCP a NACK is queued with the flag false, under an SSRC of its stream, while the
// statistics still count it as RTCP.
void TarnConnectionImpl::SendNackRtcpPacket(BufferWrapper<RtpPacket>* packet)
{
    if (packet == nullptr) {
        return;
    }
    RtpPacket* p = packet->GetElement();
#if defined(TARN_BUILD_CARRIER)
    // This build's NACK compounds name no queue: they go out in the queue of
    // the stream that asks, as the other build's do.
    if (p->ssrc == 0) {
        p->ssrc = t_nackQueueSsrc;
    }
#endif
    m_fdaStats->UpdateSendBytes(p->length, true);
    // The outcome is only logged; a NACK that was not queued is left to a later round.
    if (m_pq->EnqueuePacket(*packet, false) != 0) {
        TARN_LOG_ID(kTraceWarn, m_packetId, "NACK compound for ssrc 0x%x not queued", p->ssrc);
    }
}

int32_t TarnConnectionImpl::SendStreamFrame(StreamFrame& frame)
{
    if (m_pq == nullptr || frame.streamSlot < 0 || frame.streamSlot >= static_cast<int32_t>(kMaxStreamSlots) ||
        m_slots[frame.streamSlot] == nullptr) {
        return -1;
    }
    // Queued under the stream's own SSRC, the key by which the adapter later asks for it in
    // GetData.
    return m_pq->EnqueueFrame(m_slots[frame.streamSlot]->GetSendSsrc(), frame);
}

void TarnConnectionImpl::OnEnableOverSending(bool on, uint32_t ssrc)
{
#if defined(TARN_BUILD_CARRIER)
    (void)on;
    (void)ssrc;
#else
    if (on) {
        m_pq->EnableOverSendingStream(ssrc);
    } else {
        m_pq->DisableOverSendingStream(ssrc);
    }
#endif
}

void TarnConnectionImpl::OnSetRemoteSsrc(uint32_t slot, uint32_t ssrc)
{
    // The first nonzero SSRC set for slot 0 becomes the remote SSRC of the whole connection and
    // stays so even if that stream is replaced. Builder and parser are both told, so they work
    // with the same pair.
    if (slot == 0 && m_remoteSsrc == 0) {
        m_remoteSsrc = ssrc;
        m_rtcpSender->SetConnectSsrc(m_localSsrc, m_remoteSsrc);
        m_rtcpReceiver->SetConnectSsrc(m_localSsrc, m_remoteSsrc);
    }
    m_rtcpInfo->SetRemoteStreamSSRC(slot, ssrc);
    TarnStreamImpl* s = slot < kMaxStreamSlots ? m_slots[slot] : nullptr;
    // The builder learns the remote SSRC for receive streams, or when the slot is still empty and
    // the direction unknown.
    if (s == nullptr || s->GetDirection() == kStreamDirRecv) {
        m_rtcpSender->SetRemoteSsrc(slot, ssrc);
    }
}

// Counterpart of OnSetRemoteSsrc. The connection's local SSRC kept here is also what
// DispatchReports compares with the sender of an SR.
void TarnConnectionImpl::OnSetLocalSsrc(uint32_t slot, uint32_t ssrc)
{
    if (slot == 0 && m_localSsrc == 0) {
        m_localSsrc = ssrc;
        m_rtcpSender->SetConnectSsrc(m_localSsrc, m_remoteSsrc);
        m_rtcpReceiver->SetConnectSsrc(m_localSsrc, m_remoteSsrc);
    }
    TarnStreamImpl* s = slot < kMaxStreamSlots ? m_slots[slot] : nullptr;
    // Only send streams are entered in the record as local, since received reports, NACKs and
    // key-frame requests concern what is sent.
    if (s == nullptr || s->IsSendStream()) {
        m_rtcpInfo->SetLocalStreamSSRC(slot, ssrc);
    }
    m_rtcpSender->SetLocalSsrc(slot, ssrc);
}

uint64_t TarnConnectionImpl::GetByteSize(uint32_t ssrc)
{
    return m_pq->GetStreamByteSize(ssrc);
}

uint32_t TarnConnectionImpl::GetNackSendBr(uint32_t ssrc)
{
    return m_pq->GetRtcpBr(ssrc, false);
}

SeqType TarnConnectionImpl::GetMaxSendSn(uint32_t ssrc)
{
    return m_pq->GetStreamMaxSendSn(ssrc);
}

void TarnConnectionImpl::ClearPQ(uint32_t ssrc)
{
    m_pq->ClearQueue(ssrc, true, false, 0);
}

}  // namespace tarn
