/*
 * Passes calls from the host and the component on to one engine connection, m_queltoConnection,
 * which can be replaced while this object lives. Forwarding methods take a shared copy of the
 * pointer under m_connMutex and call it with the lock released. Init, Start, ReCreate and UnInit
 * run the life cycle: m_lifeMutex makes re-creation and teardown take turns, and m_restarting
 * turns stream creation away while the engine is going or gone. Heartbeats bypass the engine and
 * use the keys, SRTP sessions and sequence lines of the base class. Those lines also decide which
 * SSRCs and keys a new stream or a re-creation may use.
 */
#include "frame/RtcFrameConnection.h"

#include <cstring>

#include "frame/TransportConnCallback.h"
#include "utils/RtcCheckCallbackTimer.h"

namespace streamCarrier {

namespace {

// Marks the function traces of the host-side calls in the log.
constexpr const char* kApiTag = "#QUICK-api";

}  // namespace

namespace {
// Captures of several connections of one process go to files of their own.
std::atomic<uint32_t> g_captureCounter{0};
}  // namespace

// fetch_add returns the count before the increment, so the first connection gets "conn1" and the
// second "conn2". The engine connection is made here but initialised only in Start, so keys and
// callbacks set before then have an object to go to.
RtcFrameConnection::RtcFrameConnection(IStreamCarrierInner& inner, const ExtLogInfo& info)
    : RtcConnectionBase(inner, info),
      m_captureLabel("conn" + std::to_string(g_captureCounter.fetch_add(1) + 1)),
      m_queltoConnection(std::make_shared<QueltoConnection>(info))
{
    m_queltoConnection->SetCaptureLabel(m_captureLabel);
    // The lambda holds a plain this and does not keep the object alive. ReCreate has to install
    // the same hook on each replacement.
    m_queltoConnection->SetAdaptiveFirstSequence([this](uint32_t ssrc) { return AdaptiveFirstSequence(ssrc); });
}

// The 16-bit number is widened so that -1 stays apart from every real one: 65535 comes back as
// 65535, not as -1.
int32_t RtcFrameConnection::AdaptiveFirstSequence(uint32_t ssrc) const
{
    uint16_t next = 0;
    return NextAdaptiveSequence(ssrc, next) ? next : -1;
}

RtcFrameConnection::~RtcFrameConnection()
{
    // The pointer is moved out under the lock and released after it, so a destructor running on
    // the last reference does not hold m_connMutex.
    std::shared_ptr<QueltoConnection> conn;
    {
        std::lock_guard<std::mutex> lk(m_connMutex);
        conn.swap(m_queltoConnection);
    }
    // The engine connection goes before the callback objects it was given in Start.
    conn.reset();
    m_logCallback.reset();
    m_connCallback.reset();
    m_eventCallback.reset();
}

// The copy keeps the engine connection alive for the caller even if ReCreate or UnInit swaps it
// out meanwhile. It is null after a teardown, so callers test it.
std::shared_ptr<QueltoConnection> RtcFrameConnection::GetQueltoConnection()
{
    std::lock_guard<std::mutex> lk(m_connMutex);
    return m_queltoConnection;
}

std::shared_ptr<TransportConnCallback> RtcFrameConnection::GetConnCallback()
{
    std::lock_guard<std::mutex> lk(m_connMutex);
    return m_connCallback;
}

// ---- component side ----

int RtcFrameConnection::Init(StreamCarrierInitCommonParam& common)
{
    {
        std::lock_guard<std::mutex> life(m_lifeMutex);
        // exchange reads and clears the request in one step, so one deferred request leads to one
        // teardown.
        if (m_unInitAsked.exchange(false)) {
            UnInitLocked();  // the teardown an UnInit from a callback left
        }
        // Cleared after UnInitLocked, which sets it to true; left true, it would make ReCreate
        // refuse.
        m_unInited = false;
    }
    m_ssrcRanges = common.ssrcRanges;
    // Set before the SRTP step, so IsInitialised tells that Init got this far, not that it
    // succeeded.
    m_initialised.store(true);
    m_srtpFailed.store(false);
    // With SRTP off no session is made and Init succeeds. The keys and the switch must therefore
    // be set before this call.
    if (SrtpEnabled() && !CreateConnectionSrtp()) {
        // Heartbeats and adaptive-engine packets are never sent in clear for
        // want of a session: the start fails.
        TRANS_LOGE(m_extLogInfo) << "create connection srtp failed";
        m_srtpFailed.store(true);
        return -1;
    }
    return 0;
}

// Runs for the first start and again from ReCreate, each time on the engine connection that is
// current at that moment.
int RtcFrameConnection::Start(StreamCarrierInitFrameParam& frame)
{
    std::shared_ptr<QueltoConnection> conn = GetQueltoConnection();
    if (conn == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "connection is nullptr";
        return -1;
    }
    std::shared_ptr<LogCallback> logCallback;
    std::shared_ptr<TransportConnCallback> connCallback;
    {
        std::lock_guard<std::mutex> lk(m_connMutex);
        // Both callback objects are made once and kept, so an engine connection made by ReCreate
        // gets the same ones as its predecessor.
        if (m_logCallback == nullptr) {
            m_logCallback = std::make_shared<LogCallback>();
        }
        if (m_connCallback == nullptr) {
            m_connCallback = std::make_shared<TransportConnCallback>(Inner(), *this, frame.checkSendTime != 0,
                                                                     m_extLogInfo);
        }
        // Local copies let conn->Init run without m_connMutex. A callback during Init that asked
        // for GetQueltoConnection on the same thread would otherwise lock a std::mutex it already
        // holds.
        logCallback = m_logCallback;
        connCallback = m_connCallback;
    }
    const int32_t ret = conn->Init(Scene(), QuicCryptoEnabled(), frame, logCallback, connCallback);
    // Only -2 fails the start; any other result, nonzero or not, counts as started and gives 0.
    if (ret == -2) {
        // A connection without an engine connection cannot carry a stream.
        TRANS_LOGE(m_extLogInfo) << "quelto connection start failed, ret:" << ret;
        return -1;
    }
    return 0;
}

// Works in two halves. Up to the answer of CheckReInit nothing has been changed, so a refusal
// leaves the running connection as it was. From m_restarting on the old engine is being taken
// down, and each failing return leaves stream creation refused.
int RtcFrameConnection::ReCreate(StreamCarrierInitCommonParam& common, StreamCarrierInitFrameParam& frame)
{
    if (QueltoConnection::OnEngineThread()) {
        // It would wait for (or join) the very thread it runs on.
        TRANS_LOGE(m_extLogInfo) << "reinit refused: called on the engine's own thread";
        return -1;
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    // m_unInited stands for a teardown that has run, m_unInitAsked for one requested on the
    // engine's thread and still to come.
    if (m_unInited || m_unInitAsked.load()) {
        TRANS_LOGE(m_extLogInfo) << "reinit refused: the connection was uninitialised";
        return -1;
    }
    std::shared_ptr<QueltoConnection> old = GetQueltoConnection();
    if (old == nullptr) {
        TRANS_LOGE(m_extLogInfo) << "connection is nullptr";
        return -1;
    }
    // A key equal to the current one is not asked about, since its lines are still in use. The
    // local result is kept to name the side in the log; when it is true the remote key is not
    // looked at.
    const bool localForgotten = !LocalKeyIs(common.localCrypto) && LocalKeyForgotten(common.localCrypto);
    if (localForgotten || (!RemoteKeyIs(common.remoteCrypto) && RemoteKeyForgotten(common.remoteCrypto))) {
        TRANS_LOGE(m_extLogInfo) << "reinit refused (" << RTC_KEY_LINES_FORGOTTEN
                                 << ", RTC_KEY_LINES_FORGOTTEN): a " << (localForgotten ? "local" : "remote")
                                 << " key given back whose lines were dropped";
        return RTC_KEY_LINES_FORGOTTEN;
    }
    uint32_t taken = 0;
    const int refused = CheckReInit(common, taken);
    if (refused != 0) {
        TRANS_LOGE(m_extLogInfo) << "reinit refused (" << refused << ", RTC_HEARTBEAT_SSRC_OF_ADAPTIVE): heartbeat ssrc "
                                 << taken << " numbered by adaptive audio under the same key";
        return refused;
    }
    // The engine connection made again under the same send secret goes on
    // after the old one's packet numbers: from 0 it would seal packets
    // under (key, nonce) pairs the old one used.
    const bool keepPacketNumbers = LocalKeyIs(common.localCrypto);
    // Closes stream creation before the old engine goes, so that no stream is started on an object
    // about to be dropped.
    m_restarting.store(true);
    // Shut down before its statistics and next packet number are read, so that sending cannot move
    // them on after they were copied.
    old->UnInit();
    TransportSendConnectionStatistics sendHistory;
    TransportRecvConnectionStatistics recvHistory;
    old->GetHistoryStatistics(&sendHistory, &recvHistory);
    auto fresh = std::make_shared<QueltoConnection>(m_extLogInfo);
    fresh->SetCaptureLabel(m_captureLabel);
    fresh->SetAdaptiveFirstSequence([this](uint32_t ssrc) { return AdaptiveFirstSequence(ssrc); });
    // With the same key and an old next number of 500, the new connection starts at 500. With
    // another key, 500 is handed over in exchange for the number reached earlier under the
    // incoming key; 0 means there is none and the default start stays. The swap gets only the new
    // key, so it comes before SetLocalCryptoEnypty replaces the current one.
    if (keepPacketNumbers) {
        fresh->SetStartPacketNumber(old->NextPacketNumber());
    } else if (const uint64_t back = SwapQuicPacketLine(common.localCrypto, old->NextPacketNumber()); back > 0) {
        // A key given back: on after the numbers spent under it before.
        fresh->SetStartPacketNumber(back);
    }
    std::shared_ptr<IStreamCarrierConnectionEventCallback> eventCallback;
    {
        // Published only once label, sequence hook and start number are set, so nobody can reach a
        // connection that would still number from the default.
        std::lock_guard<std::mutex> lk(m_connMutex);
        m_queltoConnection = fresh;
        eventCallback = m_eventCallback;
    }
    old.reset();
    // The host registered its callback with the old object, so the new one must be told again. It
    // is null when the host never registered one.
    if (eventCallback != nullptr) {
        fresh->RegisterConnectionEventCallback(eventCallback);
    }
    // Hands the old totals over, so the connection statistics go on across the re-creation instead
    // of starting from zero.
    fresh->SetHistoryStatistics(&sendHistory, &recvHistory);
    // Must follow the swap of m_queltoConnection, because these setters pass the keys to whatever
    // GetQueltoConnection returns, and earlier that was the old object. It must also follow the
    // key comparisons above, which need the previous key, and precede the SRTP sessions and Start,
    // which need the new one.
    SetLocalCryptoEnypty(common.localCrypto);
    SetRemoteCryptoEnypty(common.remoteCrypto);
    // The heartbeat numbers start again only with a new local key (set above).
    m_ssrcRanges = common.ssrcRanges;
    m_initialised.store(true);
    m_srtpFailed.store(false);
    if (SrtpEnabled() && !CreateConnectionSrtp()) {
        TRANS_LOGE(m_extLogInfo) << "create connection srtp failed";
        m_srtpFailed.store(true);
        return -1;  // stream creation stays refused
    }
    const int ret = Start(frame);
    if (ret != 0) {
        return ret;  // stream creation stays refused
    }
    // An UnInit on the engine's thread cannot wait for m_lifeMutex, held here throughout, so it
    // leaves this flag. It is read after Start, and the teardown then runs under the lock already
    // held.
    if (m_unInitAsked.exchange(false)) {
        // An UnInit from a callback came while this ran: it wins.
        TRANS_LOGW(m_extLogInfo) << "reinit undone: an uninit came from the engine's thread meanwhile";
        UnInitLocked();
        return -1;
    }
    // Reached on full success only, which is what opens stream creation again.
    m_restarting.store(false);
    return 0;
}

void RtcFrameConnection::UnInit()
{
    if (QueltoConnection::OnEngineThread()) {
        // From a host callback on the engine's thread: neither wait for a
        // ReInit that joins this thread nor join it here. Streams are
        // refused and the engine stops at once; the rest follows later.
        m_restarting.store(true);
        // m_unInited cannot be set here: it belongs to m_lifeMutex, which a ReCreate may hold
        // while it waits for this very thread. The atomic flag stands in for it, and ReCreate
        // tests both.
        m_unInitAsked.store(true);
        if (auto conn = GetQueltoConnection()) {
            conn->StopQueltoProcThread();
        }
        TRANS_LOGW(m_extLogInfo) << "uninit on the engine's own thread: engine stopped, teardown deferred";
        return;
    }
    std::lock_guard<std::mutex> life(m_lifeMutex);
    // The full teardown below also settles a deferred one; left set, the flag would make the next
    // Init tear down once more.
    m_unInitAsked.store(false);
    UnInitLocked();
}

// The caller holds m_lifeMutex. A second run finds the pointer empty and has nothing to shut down.
void RtcFrameConnection::UnInitLocked()
{
    m_unInited = true;
    m_restarting.store(true);
    std::shared_ptr<QueltoConnection> conn;
    {
        std::lock_guard<std::mutex> lk(m_connMutex);
        // Taken out under the lock but shut down outside it. If the engine's thread were inside a
        // callback waiting for m_connMutex while this thread held it and waited for that thread to
        // end, neither would go on.
        conn.swap(m_queltoConnection);
    }
    if (conn != nullptr) {
        conn->UnInit();
    }
}

// Ends the engine's thread but leaves the pointer in place, so the other calls still reach the
// object. Stream creation stays refused until a ReCreate succeeds.
void RtcFrameConnection::ExitProcThread()
{
    m_restarting.store(true);
    if (auto conn = GetQueltoConnection()) {
        conn->UninitQueltoProcThread();
    }
}

// Init and ReCreate ask for the switch when they decide whether to make SRTP sessions, so it must
// be set before them to count there.
void RtcFrameConnection::SetEnableSrtp(bool enable)
{
    TRANS_LOGI(m_extLogInfo) << "EnableSrtp :" << enable;
    SetSrtpSwitch(enable);
}

// The key has two users: the base class, for its SRTP sessions and key comparisons, and the engine
// connection. The engine is given the key whatever the base returns; with no engine connection
// only the base gets it.
void RtcFrameConnection::SetLocalCryptoEnypty(const TransportCrypto& crypto)
{
    (void)SetLocalCrypto(crypto);
    if (auto conn = GetQueltoConnection()) {
        conn->SetQueltoLocalCrypto(crypto);
    }
}

void RtcFrameConnection::SetRemoteCryptoEnypty(const TransportCrypto& crypto)
{
    SetRemoteCrypto(crypto);
    if (auto conn = GetQueltoConnection()) {
        conn->SetQueltoRemoteCrypto(crypto);
    }
}

// The scene is only stored here; Start reads it through Scene() and passes it to the engine's
// Init. After a teardown the call is ignored.
void RtcFrameConnection::SetScene(TransportScene scene)
{
    if (GetQueltoConnection() == nullptr) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "set scene old:" << Scene() << " new:" << scene;
    StoreScene(scene);
}

void RtcFrameConnection::SetCheckCallbackTimer(std::shared_ptr<RtcCheckCallbackTimer> timer)
{
    if (auto conn = GetQueltoConnection()) {
        conn->SetCheckCallbackTimer(std::move(timer));
    }
}

int RtcFrameConnection::OnRecvPacket(unsigned char* data, unsigned length, const unsigned char* extra,
                                     unsigned extraLength, bool* accepted)
{
    // Cleared first, so the caller reads a definite false even when there is no engine connection
    // and the call ends with -1.
    if (accepted != nullptr) {
        *accepted = false;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->OnRecvPacket(data, length, extra, extraLength, accepted) : -1;
}

// ---- heartbeats ----

int RtcFrameConnection::SendEmptyPacket(const TransportStreamType& type, bool needVersion)
{
    // Any type other than audio goes out under the video SSRC.
    const bool audio = type == TRANSPORT_STREAM_AUDIO;
    const uint32_t ssrc = audio ? m_ssrcRanges.audioSendSsrcBegin : m_ssrcRanges.videoSendSsrcBegin;
    return SendHeartbeat(ssrc, needVersion, nullptr, "");
}

// Passes the echo time by address where SendEmptyPacket passes nullptr, so a time of 0 can be told
// from no echo at all.
int RtcFrameConnection::AnswerHeartbeat(const TransportStreamType& type, bool needVersion, uint32_t echoTime)
{
    const bool audio = type == TRANSPORT_STREAM_AUDIO;
    const uint32_t ssrc = audio ? m_ssrcRanges.audioSendSsrcBegin : m_ssrcRanges.videoSendSsrcBegin;
    return SendHeartbeat(ssrc, needVersion, &echoTime, "");
}

bool RtcFrameConnection::ParseHeartBeatPacket(const unsigned char* data, unsigned& length)
{
    // Both limits are included: 12 and 2000 bytes pass, 11 and 2001 are refused before the packet
    // is looked at.
    if (data == nullptr || length < kMinHeartbeat || length > kMaxHeartbeat) {
        TRANS_LOGE(m_extLogInfo) << "dataLen = " << length;
        return false;
    }
    // CheckHeartbeat works on a copy of the length, so a refused packet leaves the caller's length
    // as it was, though its bytes may have been changed.
    uint32_t len = length;
    // The component's receive buffer: unprotected in place.
    const RtcHeartbeatVerdict verdict = CheckHeartbeat(const_cast<unsigned char*>(data), len, false);
    if (verdict != RTC_HEARTBEAT_ACCEPTED) {
        uint64_t total = 0;
        // Refusals are counted per verdict, and Count's result decides whether this one is logged;
        // total goes into that line.
        if (m_heartbeatRefusals.Count(static_cast<size_t>(verdict), total)) {
            TRANS_LOGE(m_extLogInfo) << "#Quick-heart:unprotect rtp faild! ret " << static_cast<int32_t>(verdict)
                                     << ", refused " << total;
        }
        return false;
    }
    length = len;
    return true;
}

// Reads the SSRC from bytes 8 to 11 of the RTP header, highest byte first: 00 00 03 E9 gives 1001.
// Only the first SSRC of each send range matches, and audio is tested first, so it wins if both
// ranges begin alike.
TransportStreamType RtcFrameConnection::GetStreamTypeFromHeartbeatPacket(const unsigned char* data, unsigned length)
{
    if (data == nullptr || length < 12) {
        return TRANSPORT_STREAM_OTHER;
    }
    // The casts come before the shifts because a byte would be promoted to signed int, where
    // shifting 0x80 or more by 24 reaches the sign bit.
    const uint32_t ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
                          static_cast<uint32_t>(data[10]) << 8 | data[11];
    if (ssrc == m_ssrcRanges.audioSendSsrcBegin) {
        return TRANSPORT_STREAM_AUDIO;
    }
    if (ssrc == m_ssrcRanges.videoSendSsrcBegin) {
        return TRANSPORT_STREAM_VIDEO;
    }
    return TRANSPORT_STREAM_OTHER;
}

bool RtcFrameConnection::GetVersionNumberFromHeartbeatPacket(const unsigned char* data, unsigned length,
                                                             std::string& version)
{
    return ParseTramsportVersion(data, length, version);
}

// ---- forwards ----

void RtcFrameConnection::NotifyConnectionRemainBitrate(unsigned remainBitrate)
{
    // Pattern of the forwards below: conn holds the engine connection alive for the length of the
    // call, and without one the call is dropped with an error line.
    if (auto conn = GetQueltoConnection()) {
        conn->NotifyConnectionRemainBitrate(remainBitrate);
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "NotifyConnectionRemainBitrate: quelto connection is nullptr";
}

void RtcFrameConnection::SetQueltoBitrateInfo(QueltoBitrateInfo* info)
{
    if (auto conn = GetQueltoConnection()) {
        conn->SetQueltoBitrateInfo(info);
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "SetQueltoBitrateInfo: quelto connection is nullptr";
}

unsigned RtcFrameConnection::GetAllStreamBitrate()
{
    if (auto conn = GetQueltoConnection()) {
        return conn->GetAllStreamBitrate();
    }
    // The 0 returned here looks the same to the caller as no bitrate; only the log line tells them
    // apart.
    TRANS_LOGE(m_extLogInfo) << "GetAllStreamBitrate: quelto connection is nullptr";
    return 0;
}

void RtcFrameConnection::EnableStreamSync(bool enable, int playDelay)
{
    if (auto conn = GetQueltoConnection()) {
        conn->EnableStreamSync(enable, playDelay);
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "EnableStreamSync: quelto connection is nullptr";
}

bool RtcFrameConnection::IsStreamSyncEnable()
{
    if (auto conn = GetQueltoConnection()) {
        return conn->IsStreamSyncEnable();
    }
    TRANS_LOGE(m_extLogInfo) << "IsStreamSyncEnable: quelto connection is nullptr";
    return false;
}

void RtcFrameConnection::SetStreamSyncAudioInfo(unsigned long long streamUid, unsigned ssrc)
{
    if (auto conn = GetQueltoConnection()) {
        conn->SetStreamSyncAudioInfo(streamUid, ssrc);
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "SetStreamSyncAudioInfo: quelto connection is nullptr";
}

void RtcFrameConnection::SetStreamSyncVideoInfo(unsigned long long streamUid, unsigned ssrc)
{
    if (auto conn = GetQueltoConnection()) {
        conn->SetStreamSyncVideoInfo(streamUid, ssrc);
        return;
    }
    TRANS_LOGE(m_extLogInfo) << "SetStreamSyncVideoInfo: quelto connection is nullptr";
}

void RtcFrameConnection::SetMeasurementEventData(const std::vector<ETPMeanDelay>& local,
                                                 const std::vector<ETPMeanDelay>& remote)
{
    // Goes to the component, not to the engine connection, so it works after a teardown too.
    Inner().SetMeasurementEventData(local, remote);
}

void RtcFrameConnection::PrintNetQosInfo(unsigned ssrc) { Inner().PrintNetQosInfo(ssrc); }

// The length is discarded and the getter answers 0 whatever was set.
void RtcFrameConnection::SetSocketUnsendDataLen(int& length) { (void)length; }

int RtcFrameConnection::GetSocketUnsendDataLen() { return 0; }

// ---- host side ----

void RtcFrameConnection::RegisterConnectionEventCallback(std::shared_ptr<IStreamCarrierConnectionEventCallback>& cb)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    auto conn = GetQueltoConnection();
    // A null callback is ignored, so this call cannot be used to unregister one.
    if (cb == nullptr || conn == nullptr) {
        return;
    }
    {
        // A copy is kept so that ReCreate can register it with the next engine connection.
        std::lock_guard<std::mutex> lk(m_connMutex);
        m_eventCallback = cb;
    }
    conn->RegisterConnectionEventCallback(cb);
}

int RtcFrameConnection::UpdateAllStream(TransportUpdateType type, TransportUpdateMsg& msg)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->UpdateAllStream(type, msg) : -1;
}

std::shared_ptr<IStreamCarrierVideoUpStream> RtcFrameConnection::CreateVideoUpStream(
    const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierVideoUpStreamCallback> callback,
    const TransportVideoUpParam& videoParam)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    // The same test guards all six Create calls. The Delete calls go without it, so the host can
    // let go of its streams during a restart.
    if (m_restarting.load()) {
        TRANS_LOGW(m_extLogInfo) << "connection is restarting, forbidden create video up stream";
        return nullptr;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->CreateVideoUpStream(param, callback, videoParam) : nullptr;
}

std::shared_ptr<IStreamCarrierVideoDownStream> RtcFrameConnection::CreateVideoDownStream(
    const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierVideoDownStreamCallback> callback,
    const TransportVideoDownParam& videoParam)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (m_restarting.load()) {
        TRANS_LOGW(m_extLogInfo) << "connection is restarting, forbidden create video down stream";
        return nullptr;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->CreateVideoDownStream(param, callback, videoParam) : nullptr;
}

void RtcFrameConnection::DeleteVideoStream(unsigned ssrc)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (auto conn = GetQueltoConnection()) {
        conn->DeleteVideoStream(ssrc);
    }
}

std::shared_ptr<IStreamCarrierAudioUpStream> RtcFrameConnection::CreateAudioUpStream(
    const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierAudioUpStreamCallback> callback,
    AudioParameters& audioParam)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (m_restarting.load()) {
        TRANS_LOGW(m_extLogInfo) << "connection is restarting, forbidden create audio up stream";
        return nullptr;
    }
    // The interface returns a pointer only, so the host sees nullptr and the reason code appears
    // just in the log.
    const int check = CheckAdaptiveAudioSsrc(param.ssrc, audioParam.transportMode);
    if (check != 0) {
        TRANS_LOGE(m_extLogInfo) << "create audio up stream refused (" << check
                                 << ", RTC_STREAM_SSRC_OF_HEARTBEAT): adaptive audio on heartbeat ssrc "
                                 << param.ssrc;
        return nullptr;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->CreateAudioUpStream(param, callback, audioParam) : nullptr;
}

// Applies to transportMode 1 only; other modes give 0 for any SSRC. Example: heartbeats ran on
// 1001 and a ReCreate with the same key moved them to 2001. An adaptive stream is then refused on
// 2001 as the current heartbeat SSRC and on 1001 because SendSequenceUsed still knows it.
int RtcFrameConnection::CheckAdaptiveAudioSsrc(uint32_t ssrc, uint32_t transportMode) const
{
    // Adaptive audio and heartbeats are both SRTP under the local key; two
    // senders numbering one SSRC on their own would spend indexes twice. A
    // heartbeat SSRC of before a ReInit that kept the key is one still.
    if (transportMode == 1 && (ssrc == m_ssrcRanges.audioSendSsrcBegin || ssrc == m_ssrcRanges.videoSendSsrcBegin ||
                               SendSequenceUsed(ssrc))) {
        return RTC_STREAM_SSRC_OF_HEARTBEAT;
    }
    return 0;
}

int RtcFrameConnection::CheckReInit(const StreamCarrierInitCommonParam& common, uint32_t& ssrc) const
{
    // The mirror of CheckAdaptiveAudioSsrc: heartbeats under the same key on
    // an SSRC adaptive audio numbered would start their own line over it. A
    // new key starts every line again; a key given back takes its lines on.
    const bool sameKey = LocalKeyIs(common.localCrypto);
    // Audio is tested before video and the first hit ends the search: with 1001 and 1002 both
    // taken, ssrc gets 1001. When neither is taken, ssrc is left untouched.
    for (uint32_t s : {common.ssrcRanges.audioSendSsrcBegin, common.ssrcRanges.videoSendSsrcBegin}) {
        if (sameKey ? AdaptiveSequenceUsed(s) : AdaptiveSequenceUsedUnderLeftKey(common.localCrypto, s)) {
            ssrc = s;
            return RTC_HEARTBEAT_SSRC_OF_ADAPTIVE;
        }
    }
    return 0;
}

std::shared_ptr<IStreamCarrierAudioDownStream> RtcFrameConnection::CreateAudioDownStream(
    const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierAudioDownStreamCallback> callback,
    AudioParameters& audioParam)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (m_restarting.load()) {
        TRANS_LOGW(m_extLogInfo) << "connection is restarting, forbidden create audio down stream";
        return nullptr;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->CreateAudioDownStream(param, callback, audioParam) : nullptr;
}

void RtcFrameConnection::DeleteAudioStream(unsigned ssrc)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (auto conn = GetQueltoConnection()) {
        conn->DeleteAudioStream(ssrc);
    }
}

std::shared_ptr<IStreamCarrierCmdUpStream> RtcFrameConnection::CreateCmdUpStream(
    const TransportStreamUpParam& param, std::shared_ptr<IStreamCarrierCmdUpStreamCallback> callback,
    const TransportCmdUpParam& cmdParam)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (m_restarting.load()) {
        TRANS_LOGW(m_extLogInfo) << "connection is restarting, forbidden create cmd up stream";
        return nullptr;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->CreateCmdUpStream(param, callback, cmdParam) : nullptr;
}

std::shared_ptr<IStreamCarrierCmdDownStream> RtcFrameConnection::CreateCmdDownStream(
    const TransportStreamDownParam& param, std::shared_ptr<IStreamCarrierCmdDownStreamCallback> callback)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (m_restarting.load()) {
        TRANS_LOGW(m_extLogInfo) << "connection is restarting, forbidden create cmd down stream";
        return nullptr;
    }
    auto conn = GetQueltoConnection();
    return conn != nullptr ? conn->CreateCmdDownStream(param, callback) : nullptr;
}

void RtcFrameConnection::DeleteCmdStream(unsigned ssrc)
{
    TRANS_FUNC_TRACE(m_extLogInfo, kApiTag);
    if (auto conn = GetQueltoConnection()) {
        conn->DeleteCmdStream(ssrc);
    }
}

int RtcFrameConnection::GetUpStatistics(TransportSendConnectionStatistics& stats)
{
    auto conn = GetQueltoConnection();
    // Without an engine connection the caller's stats are left untouched.
    if (conn == nullptr) {
        return -1;
    }
    TransportSocketUpStatistics socket;
    Inner().GetSocketUpStatistics(socket);
    stats.socketTotalPackets = socket.sendTotal;
    stats.socketQuicPackets = socket.quic;
    stats.measurementPackets = socket.etp;
    stats.audioHeartPackets = socket.aHeart;
    stats.videoHeartPackets = socket.vHeart;
    const int ret = conn->GetUpStatistics(stats);
    // Written after the engine's call, so the rate measured at the socket stands over anything
    // that call put there.
    stats.sendBitrate = socket.kbps;
    return ret;
}

int RtcFrameConnection::GetDownStatistics(TransportRecvConnectionStatistics& stats)
{
    auto conn = GetQueltoConnection();
    if (conn == nullptr) {
        return -1;
    }
    TransportSocketDownStatistics socket;
    Inner().GetSocketDownStatistics(socket);
    stats.socketTotalPackets = socket.recvTotal;
    stats.socketQuicPackets = socket.quic;
    stats.measurementPackets = socket.etp;
    stats.audioHeartPackets = socket.aHeart;
    stats.videoHeartPackets = socket.vHeart;
    // The PTO figures are taken from the socket counters along with the packet counts, before the
    // engine connection adds its part.
    stats.ptoCount = socket.recvPTOCnt;
    stats.ptoMax = socket.recvPTOMax;
    const int ret = conn->GetDownStatistics(stats);
    // As in GetUpStatistics, the socket's rate is set last so that it has the final word, while
    // the result stays that of the engine's call.
    stats.recvBitrate = socket.kbps;
    return ret;
}

}  // namespace streamCarrier
