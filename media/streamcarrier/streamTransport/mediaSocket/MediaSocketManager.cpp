/*
 * Moves media packets between the application and the network over up to two sockets, IPv4 in slot
 * 0 and IPv6 in slot 1. A receive thread polls them, checks cloud game heartbeats and hands
 * packets to the sink. Outgoing packets are sent directly, or through a bounded queue and a sender
 * thread when the connect type is 1. Packets go to all enabled remote addresses a socket can
 * serve, until received traffic narrows the list to one. m_addrLock guards that list. The receive
 * loop uses the slots without that lock, so stop it before Close, Restart or SetNetworkInterface.
 */
#include "mediaSocket/MediaSocketManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/StreamCarrierCommon.h"
#include "utils/TransportCommTools.h"

namespace {

// Shared by all managers in the process and used only to number thread names.
std::atomic<int> g_threadCounter{0};

// Also bounds how long an idle receive thread takes to notice a stop request.
constexpr int RECV_POLL_MS = 10;
constexpr int64_t SLOW_PASS_MS = 20;
// How long an address earlier in the list may still win after a later one has first answered.
constexpr int64_t RACE_WINDOW_MS = 201;
constexpr int64_t UNREACHABLE_RESTART_MS = 2000;

// Race and send-failure times both come from this clock. The log intervals use GetTickCount, so
// values of the two must not be mixed.
int64_t SocketNowMs()
{
    return StreamCarrierCommon::RtcGetSystemTimestamp();
}

void NameThread(std::thread& thread, const char* prefix, int number, const ExtLogInfo& info)
{
    // Room for 12 characters and the terminator: "NMT_RECV_" has 9, and a number up to 19 adds
    // two, which makes 11.
    char name[13] = {};
    int n = snprintf(name, sizeof(name), "%s%d", prefix, number);
    // snprintf returns the length the full text needs, so 13 or more means the name was cut. The
    // thread then simply runs without this name.
    if (n <= 0 || n >= static_cast<int>(sizeof(name))) {
        TRANS_LOGW(info) << "failed memcpy_s thread name, ignore ...";
        return;
    }
    TransportCommTools::SetThreadName(thread, name);
}

}  // namespace

MediaSocketManager::MediaSocketManager(const ExtLogInfo& info)
{
    m_extLogInfo = info;
}

MediaSocketManager::~MediaSocketManager()
{
    // Both threads are stopped by the owner; joining here only keeps a
    // forgotten stop from ending the process.
    m_stopRecv = true;
    // The joins must finish in this body, because the sockets and the queue the threads use are
    // destroyed right after it.
    if (m_recvThread.joinable()) {
        m_recvThread.join();
    }
    m_stopTcpSend = true;
    if (m_tcpSendThread.joinable()) {
        m_tcpSendThread.join();
    }
}

// Keeps its own copy of the item so that Restart can build the sockets again from it. The sender
// thread starts only once socket creation has succeeded, and StartTCPSend does nothing but log
// outside TCP mode.
int MediaSocketManager::Create(const StreamCarrierItem& item, MediaPacketSink sink,
                               std::shared_ptr<IStreamCarrierSocketCb> socketCb)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    TRANS_LOGI(m_extLogInfo) << "MediaSocketManager Create. qln multipath: " << (item.multipathFlag != 0);
    m_item = item;
    m_qlnFlag = item.qlnFlag != 0;
    m_multipathFlag = item.multipathFlag != 0;
    m_sink = std::move(sink);
    m_socketCb = std::move(socketCb);
    int ret = InnerCreate();
    if (ret == 0) {
        StartTCPSend();
    }
    return ret;
}

// Builds the sockets from the stored settings. In UDP mode with IPv6 enabled, one working family
// is enough for success; otherwise the result is that of the IPv4 socket alone.
int MediaSocketManager::InnerCreate()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    TRANS_LOGI(m_extLogInfo) << "Enable IPv6: " << m_ipv6Enabled;
    // Clamped to 0..2: a count of -1 looks at no entry, and a count of 5 looks at the first two.
    int count = std::min(std::max(m_item.nicCount, 0), 2);
    for (int i = 0; i < count; ++i) {
        // The first entry marked main wins. If none is marked, m_mainNic keeps its previous value.
        if (m_item.nic[i].isMain != 0) {
            m_mainNic = m_item.nic[i];
            TRANS_LOGI(m_extLogInfo) << "main nic type = " << m_mainNic.type;
            break;
        }
    }
    if (m_multipathFlag && m_qlnFlag) {
        TRANS_LOGE(m_extLogInfo) << "QLN MP API only support Android";
        return -1;
    }
    // The address may fill its array without a terminator, so the length is bounded by the array
    // size.
    std::string nicName(m_mainNic.address, strnlen(m_mainNic.address, sizeof(m_mainNic.address)));
    bool tcp = m_connectType == 1;

    auto v4 = std::make_unique<MediaSocket>(m_qlnFlag, m_multipathFlag, m_extLogInfo);
    v4->SetLocalPort(m_localPort);
    v4->SetServiceFlag(m_enableService);
    // Copied under the lock so that the TCP connect below runs without holding m_addrLock and does
    // not hold up other users of the address list.
    sockaddr_storage server;
    {
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        server = m_tcpServerAddr;
    }
    int r4 = tcp ? v4->CreateTCP(nicName, false, server) : v4->CreateUDP(nicName, false);
    if (r4 != 0) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-socket:Create IPv4 Socket failed.";
        v4.reset();
    }
    {
        // After a failure this stores null, which the code using the slots checks for before each
        // use.
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        m_sockets[0] = std::move(v4);
    }
    // TCP mode uses the IPv4 socket only, even when IPv6 is enabled.
    if (m_ipv6Enabled && !tcp) {
        auto v6 = std::make_unique<MediaSocket>(m_qlnFlag, m_multipathFlag, m_extLogInfo);
        int r6 = v6->CreateUDP(nicName, true);
        if (r6 != 0) {
            TRANS_LOGE(m_extLogInfo) << "#Quick-socket:Create IPv6 Socket failed.";
            v6.reset();
        }
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        m_sockets[1] = std::move(v6);
        if (r6 != 0) {
            // IPv6 failed here, so the result depends on IPv4: with r4 == 0 the manager carries on
            // with slot 0 alone, otherwise no socket is left.
            return r4 != 0 ? -1 : 0;
        }
        return 0;
    }
    return r4;
}

void MediaSocketManager::Close()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    // Called before taking m_addrLock: this joins the sender thread, which needs that lock in
    // SendMediaData, so joining while another thread holds it would deadlock.
    StopTCPSend();
    std::unique_ptr<MediaSocket> old[MEDIA_SOCKET_SLOTS];
    {
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        for (int i = 0; i < MEDIA_SOCKET_SLOTS; ++i) {
            // The sockets are taken out under the lock and closed after it is released. A sender
            // arriving in between finds empty slots instead of a socket being closed.
            old[i] = std::move(m_sockets[i]);
        }
    }
    for (auto& s : old) {
        if (s) {
            s->Close();
        }
    }
    // The next sockets may reach different addresses, so all addresses are enabled again and the
    // race starts over.
    ResetRacingState();
}

// Rebuilds the sockets from the stored item. Packets still in m_tcpQueue stay there for the new
// sender thread. The receive thread is not started here, so call StartRecv again after stopping it
// for the restart.
int MediaSocketManager::Restart()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    Close();
    int ret = InnerCreate();
    if (ret == 0) {
        StartTCPSend();
    }
    return ret;
}

int MediaSocketManager::SetNetworkInterface(const MediaNicParam* nics, int32_t count)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    // A null array counts as zero entries, whatever count says.
    int n = nics == nullptr ? 0 : std::min(std::max(count, 0), 2);
    m_item.nicCount = n;
    for (int i = 0; i < n; ++i) {
        m_item.nic[i] = nics[i];
    }
    Close();
    int ret = InnerCreate();
    if (ret == 0) {
        StartTCPSend();
    }
    return ret;
}

void MediaSocketManager::EnableIPv6(bool enable)
{
    TRANS_LOGI(m_extLogInfo) << "EnableIPv6 flag:" << enable;
    m_ipv6Enabled = enable;
}

// Set this before SetRemoteAddr and Create, which both read it. Change it only after Close,
// because StopTCPSend returns without joining the sender thread unless the type is still 1.
void MediaSocketManager::SetConnectType(int32_t type)
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:set connect type: " << type;
    m_connectType = type;
}

// SetRemoteAddr copies this port into the server address, so a port set later takes effect only
// with the next SetRemoteAddr.
void MediaSocketManager::SetTCPConnectPort(uint16_t port)
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:set tcp connect port: " << port;
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    m_tcpServerPort = port;
}

// Reaches only the sockets that exist at the time of the call, so it does nothing before Create.
void MediaSocketManager::SetVideoSocketOpt()
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    for (auto& s : m_sockets) {
        if (s) {
            s->SetVideoSocketOpt();
        }
    }
}

// Only a weak reference is kept, so the manager does not prolong the callback's life. Once the
// owner releases it, heartbeats are refused.
void MediaSocketManager::SetHeartbeatDataCallback(const std::weak_ptr<CloudGameServerCallback>& callback)
{
    TRANS_LOGI(m_extLogInfo) << "callback expired : " << callback.expired();
    std::lock_guard<std::mutex> lk(m_heartbeatCbMutex);
    m_heartbeatCb = callback;
}

// Decides whether a heartbeat from a new address may move the media there; see
// CheckwhetherTheRemoteIPaddressIsChanged.
void MediaSocketManager::SetHeartbeatAuthenticated(bool authenticated)
{
    TRANS_LOGI(m_extLogInfo) << "heartbeat authenticated: " << authenticated;
    m_heartbeatAuthenticated = authenticated;
}

// ---- receive thread ----

void MediaSocketManager::StartRecv()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    // A thread stays joinable after its function has returned, so even when the receive loop ended
    // by itself, StopRecv must be called before a new start.
    if (m_recvThread.joinable()) {
        TRANS_LOGW(m_extLogInfo) << "Recv Thread is running.";
        return;
    }
    // Cleared before the thread exists, otherwise the loop could see the old stop request and end
    // at once.
    m_stopRecv = false;
    m_recvThread = std::thread(&MediaSocketManager::RecvProcess, this);
    int number = g_threadCounter.load();
    // Numbers run from 0 to 19 and start over, which keeps the name within NameThread's buffer.
    g_threadCounter = (number + 1) % 20;
    NameThread(m_recvThread, "NMT_RECV_", number, m_extLogInfo);
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:Start recv thread.";
}

// The loop checks the flag once per pass, so the join lasts for the current poll and packet
// handling. Never call it from the sink or a callback on the receive thread, which would then join
// itself.
void MediaSocketManager::StopRecv()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    m_stopRecv = true;
    if (m_recvThread.joinable()) {
        TRANS_LOGI(m_extLogInfo) << "#Quick-socket:recv thread join begin";
        m_recvThread.join();
        TRANS_LOGI(m_extLogInfo) << "#Quick-socket:recv thread join end";
    }
}

// Turns false as soon as a stop is requested, possibly before the thread has ended. RecvProcess
// also sets the flag on its way out, so a loop that ended by itself is not reported as running.
bool MediaSocketManager::RecvThreadRunning() const
{
    return !m_stopRecv && m_recvThread.joinable();
}

void MediaSocketManager::Wait()
{
    if (m_stopRecv) {
        return;
    }
    // Counted before waiting, so that the receive loop takes the mutex only when somebody waits.
    ++m_waiters;
    {
        std::unique_lock<std::mutex> lk(m_waitMutex);
        // The predicate covers spurious wakeups and a signal that came before the wait began.
        m_waitCv.wait(lk, [this] { return m_signalled.load() || m_stopRecv.load(); });
    }
    --m_waiters;
}

void MediaSocketManager::NotifyIfNeed()
{
    if (m_waiters.load() > 0) {
        // Setting the flag under the mutex prevents a waiter from testing it, missing the
        // notification and then going to sleep.
        std::lock_guard<std::mutex> lk(m_waitMutex);
        m_signalled = true;
        m_waitCv.notify_all();
    }
}

int MediaSocketManager::OSPoll(struct pollfd* fds, uint32_t count, int timeoutMs)
{
    return poll(fds, count, timeoutMs);
}

// Each pass wakes waiters, polls, then reads the ready sockets. The loop ends on a stop request or
// when both slots are empty.
void MediaSocketManager::RecvProcess()
{
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:recv thread begin";
    while (true) {
        NotifyIfNeed();
        bool any = false;
        for (auto& s : m_sockets) {
            any = any || s != nullptr;
        }
        if (m_stopRecv || !any) {
            break;
        }
        int ret = PollSocket();
        // A timeout (0) and an error (-1) are treated alike: count and try again.
        if (ret <= 0) {
            ++m_emptyPolls;
            // With polls timing out after 10 ms, 1000 empty ones in a row mean about 10 seconds
            // without a packet.
            if (m_emptyPolls % 1000 == 0) {
                TRANS_LOGW(m_extLogInfo) << "no receive pkt num: " << m_emptyPolls
                                         << " state: " << GetRemoteAddrInfo();
            }
            continue;
        }
        m_emptyPolls = 0;
        int64_t start = GetTickCount();
        for (int i = 0; i < MEDIA_SOCKET_SLOTS; ++i) {
            if (m_sockets[i] && m_sockets[i]->IsReceivedData()) {
                RecvDataProc(i);
            }
        }
        int64_t took = GetTickCount() - start;
        // The time includes the sink and the heartbeat callbacks, which run on this thread.
        // Exactly 20 ms does not count as slow.
        if (took > SLOW_PASS_MS) {
            uint32_t cnt = ++m_slowPasses;
            uint32_t t = static_cast<uint32_t>(took);
            uint32_t prev = m_slowPassMax.load();
            // Raises the stored maximum without a lock. A failed exchange reloads prev, so with t
            // = 45 and a stored 30 it retries until 45 is stored or another value is at least 45.
            // The statistics getter may reset the value meanwhile.
            while (t > prev && !m_slowPassMax.compare_exchange_weak(prev, t)) {
            }
            // A busy machine makes every pass slow: one line a second, the count carries the rest.
            const int64_t now = start + took;
            if (m_slowPassLoggedMs == 0 || now - m_slowPassLoggedMs >= 1000) {
                m_slowPassLoggedMs = now;
                TRANS_LOGW(m_extLogInfo) << "#Quick-socket: PTO:" << took << " cnt:" << cnt
                                         << " max:" << m_slowPassMax.load();
            }
        }
    }
    // Set before the notification, since the waiters' predicate tests it.
    m_stopRecv = true;
    {
        // Waiters woken by the end of the thread return too.
        std::lock_guard<std::mutex> lk(m_waitMutex);
        m_waitCv.notify_all();
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:recv thread end";
}

int MediaSocketManager::PollSocket()
{
    pollfd fds[MEDIA_SOCKET_SLOTS];
    // Skipped slots leave no gaps in fds, so this maps back to the slot: with only IPv6 present,
    // fds[0] belongs to slot 1.
    int slotOf[MEDIA_SOCKET_SLOTS];
    uint32_t n = 0;
    for (int i = 0; i < MEDIA_SOCKET_SLOTS; ++i) {
        MediaSocket* s = m_sockets[i].get();
        if (s != nullptr && s->IsEnabled()) {
            fds[n] = {s->GetSocket(), POLLIN, 0};
            slotOf[n] = i;
            ++n;
        }
    }
    if (n == 0) {
        TRANS_LOGE(m_extLogInfo) << "No socket recv";
        // Nothing to wait on: keep the loop from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(RECV_POLL_MS));
        return -1;
    }
    int ret = OSPoll(fds, n, RECV_POLL_MS);
    if (ret > 0) {
        for (uint32_t k = 0; k < n; ++k) {
            // Any event counts, not just POLLIN: poll also reports errors and hang-ups unasked,
            // and the read that follows picks them up.
            if (fds[k].revents != 0) {
                m_sockets[slotOf[k]]->SetReceivedData(true);
            }
        }
    }
    return ret;
}

void MediaSocketManager::RecvDataProc(int slot)
{
    if (m_connectType == 1) {
        TCPRecvDataProc(slot);
    } else {
        UDPRecvDataProc(slot);
    }
}

// The length test comes first so that packet[1] can be read. The mask ignores the top bit of that
// byte, so both 0x60 and 0xE0 match.
bool MediaSocketManager::IsHeartbate(const uint8_t* packet, int32_t length) const
{
    return packet != nullptr && length >= 12 && length <= 2000 && (packet[1] & 0x7F) == 0x60;
}

// Narrower than IsHeartbate: it also requires an IPv4 socket, no multipath and scene 2. UDP passes
// 2000 as maxLen, while TCP passes INT32_MAX because its frames are already limited to 1500 bytes.
bool MediaSocketManager::IsCloudGameHeartbeat(const MediaSocket& sock, const uint8_t* packet, int32_t length,
                                              int32_t maxLen) const
{
    return !sock.IsIPv6() && !m_multipathFlag && length >= 12 && length <= maxLen && (packet[1] & 0x7F) == 0x60 &&
           m_scene == 2;
}

// Runs the sink on the receive thread with a pointer into a reused buffer, so the sink must copy
// what it wants to keep. Without a sink the packet is neither delivered nor counted.
void MediaSocketManager::Deliver(uint8_t* packet, int32_t length, bool authenticated)
{
    if (m_sink) {
        ++m_recvPackets;
        m_recvBytes += static_cast<uint64_t>(length);
        // Raised only around the sink call, so it describes just the packet being handled.
        m_deliveringAuthenticated = authenticated;
        m_sink(packet, length);
        m_deliveringAuthenticated = false;
    }
}

void MediaSocketManager::UDPRecvDataProc(int slot)
{
    MediaSocket& sock = *m_sockets[slot];
    int32_t length = 0;
    sockaddr_storage source{};
    // Reads one datagram. If more are waiting, the next poll returns at once and they are read in
    // later passes.
    int ret = sock.RecvRtp(m_recvBuffer, sizeof(m_recvBuffer), length, source);
    if (ret < 1 || ret > MEDIA_TCP_FRAME_MAX) {
        return;
    }
    length = ret;
    bool authenticated = false;
    // Holds for this packet only; each way out below sets it back to true.
    m_receivingFromPeer = IsRemoteAddr(source);
    if (IsCloudGameHeartbeat(sock, m_recvBuffer, length, 2000)) {
        // A refused heartbeat is dropped here, so it reaches neither the sink nor the address
        // race.
        if (ProcessingCloudGameHeartbeats(m_recvBuffer, length) != 0) {
            m_receivingFromPeer = true;
            return;
        }
        authenticated = true;
        // Done before delivery, so that anything the sink sends in reply already goes to the new
        // address.
        CheckwhetherTheRemoteIPaddressIsChanged(source);
    }
    Deliver(m_recvBuffer, length, authenticated);
    m_receivingFromPeer = true;
    if (!m_multipathFlag) {
        ProcessRacingRemoteAddr(source);
    }
}

void MediaSocketManager::TCPRecvDataProc(int slot)
{
    MediaSocket& sock = *m_sockets[slot];
    m_tcpPackets.clear();
    sockaddr_storage source{};
    int ret = sock.RecvRtpByTCP(m_tcpPackets, source);
    if (ret < 1) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        // The connection has one fixed peer, so the configured server address stands in as the
        // source. It equals its entry in the remote list, which lets the race match it.
        source = m_tcpServerAddr;
    }
    for (auto& frame : m_tcpPackets) {
        int32_t length = static_cast<int32_t>(frame.packetLen);
        if (length < 1 || length > MEDIA_TCP_FRAME_MAX) {
            continue;
        }
        bool authenticated = false;
        if (IsCloudGameHeartbeat(sock, frame.packet, length, INT32_MAX)) {
            if (ProcessingCloudGameHeartbeats(frame.packet, length) != 0) {
                continue;  // only this frame: the rest of the read is the peer's too
            }
            authenticated = true;
            CheckwhetherTheRemoteIPaddressIsChanged(source);
        }
        Deliver(frame.packet, length, authenticated);
    }
    if (!m_multipathFlag) {
        ProcessRacingRemoteAddr(source);
    }
}

// Lets the callback parse the heartbeat and may shorten length. Returns -1 without a live callback
// or when parsing refuses the packet. A version mismatch still returns 0 and is only passed on to
// the response.
int MediaSocketManager::ProcessingCloudGameHeartbeats(uint8_t* packet, int32_t& length)
{
    std::shared_ptr<CloudGameServerCallback> cb;
    {
        std::lock_guard<std::mutex> lk(m_heartbeatCbMutex);
        // The shared pointer keeps the callback alive during the calls below, and these run
        // without the mutex, so the callback may itself replace the registration.
        cb = m_heartbeatCb.lock();
    }
    if (!cb) {
        TRANS_LOGW(m_extLogInfo) << "callback null";
        return -1;
    }
    uint32_t len = static_cast<uint32_t>(length);
    if (!cb->ParseHeartBeatPacket(packet, len)) {
        // The callback has logged why (parse, unprotect, replay).
        uint64_t total = 0;
        if (m_refusedHeartbeats.Count(0, total)) {
            TRANS_LOGW(m_extLogInfo) << "peer heartbeat refused, count " << total;
        }
        return -1;
    }
    // The callee may only shorten the packet.
    if (len <= static_cast<uint32_t>(length)) {
        length = static_cast<int32_t>(len);
    }
    bool versionOk = cb->CheckingTheVersionNumber(packet, static_cast<uint32_t>(length));
    // A response is sent only when the service flag is set; parsing and the version check run
    // either way.
    if (m_enableService) {
        cb->ResponseHeartBeat(packet, static_cast<uint32_t>(length), versionOk);
    }
    return 0;
}

// ---- sending ----

int MediaSocketManager::SendRtp(const uint8_t* packet, int32_t length, MediaDataType kind)
{
    if (m_connectType == 1) {
        if (StoreSendData(packet, length, kind) != 0) {
            return -1;
        }
        // In TCP mode this means the packet was queued. A later failure on the sender thread is
        // not reported to the caller.
        return length;
    }
    if (m_multipathFlag && m_qlnFlag) {
        TRANS_LOGE(m_extLogInfo) << "QLN MP API only support Android";
        return -1;
    }
    return SendMediaData(packet, length);
}

void MediaSocketManager::StartTCPSend()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    if (m_connectType != 1) {
        TRANS_LOGI(m_extLogInfo) << "not TCP mode";
        return;
    }
    if (m_tcpSendThread.joinable()) {
        TRANS_LOGI(m_extLogInfo) << "tcp send Thread is running.";
        return;
    }
    m_stopTcpSend = false;
    m_tcpSendThread = std::thread(&MediaSocketManager::TCPSendProcess, this);
    NameThread(m_tcpSendThread, "NMT_TCP_", g_threadCounter.load(), m_extLogInfo);
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:Start TCP send thread.";
}

void MediaSocketManager::StopTCPSend()
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    if (m_connectType != 1) {
        TRANS_LOGW(m_extLogInfo) << "not TCP mode";
        return;
    }
    m_stopTcpSend = true;
    if (m_tcpSendThread.joinable()) {
        TRANS_LOGI(m_extLogInfo) << "#Quick-socket:tcp send thread join begin";
        m_tcpSendThread.join();
        TRANS_LOGI(m_extLogInfo) << "#Quick-socket:tcp send thread join end";
    }
}

// Copies the packet, so the caller can reuse its buffer at once. A null, empty or oversized packet
// is refused with -1.
int MediaSocketManager::StoreSendData(const uint8_t* packet, int32_t length, MediaDataType kind)
{
    if (packet == nullptr || length <= 0 || length > MEDIA_TCP_FRAME_MAX) {
        TRANS_LOGE(m_extLogInfo) << "#Quick-socket:memcpy tcp send data failed.";
        return -1;
    }
    std::lock_guard<std::mutex> lk(m_tcpQueueMutex);
    if (m_tcpQueue.size() >= MEDIA_TCP_QUEUE_MAX) {
        // When full, the oldest packet gives way to the new one, so the queue never grows past
        // MEDIA_TCP_QUEUE_MAX.
        m_tcpQueue.pop_front();
        uint64_t dropped = ++m_tcpDropped;
        int64_t now = GetTickCount();
        int64_t last = m_lastDropLine.load();
        // Logs the first drop and then at most one line a second; the running count covers the
        // drops between.
        if (dropped == 1 || now - last >= 1000) {
            m_lastDropLine = now;
            TRANS_LOGW(m_extLogInfo) << "#Quick-socket:tcp send queue full, dropped count:" << dropped;
        }
    }
    m_tcpQueue.emplace_back();
    // Filled in place while the mutex is held, so the sender thread cannot take a half-written
    // entry.
    TcpSendDataInfo& e = m_tcpQueue.back();
    std::memcpy(e.data, packet, static_cast<size_t>(length));
    e.len = length;
    e.kind = kind;
    return 0;
}

TcpSendDataInfo MediaSocketManager::GetTCPSendData(size_t& available)
{
    std::lock_guard<std::mutex> lk(m_tcpQueueMutex);
    // Counted before the removal, so it includes the returned entry: with three queued, available
    // is 3 and two remain. An empty queue gives 0 and a default entry.
    available = m_tcpQueue.size();
    TcpSendDataInfo e;
    if (!m_tcpQueue.empty()) {
        e = m_tcpQueue.front();
        m_tcpQueue.pop_front();
    }
    return e;
}

// Takes one entry at a time under the mutex and sends it after releasing it, so a slow send does
// not block StoreSendData. Failed packets are not retried, and entries left at a stop remain
// queued.
void MediaSocketManager::TCPSendProcess()
{
    TcpSendDataInfo entry;
    while (!m_stopTcpSend) {
        bool taken = false;
        {
            std::lock_guard<std::mutex> lk(m_tcpQueueMutex);
            if (!m_tcpQueue.empty()) {
                entry = m_tcpQueue.front();
                m_tcpQueue.pop_front();
                taken = true;
            }
        }
        if (taken && entry.len != 0) {
            SendMediaData(entry.data, entry.len);
        } else {
            // The queue has no wakeup signal, so an idle thread looks again about every
            // millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    TRANS_LOGI(m_extLogInfo) << "#Quick-socket:TCPSendProcess m_stopTcpSendThread is true";
}

void MediaSocketManager::ClearPacketCount()
{
    m_sendPackets = 0;
    m_recvPackets = 0;
    m_sendBytes = 0;
    m_recvBytes = 0;
}

// Reading clears: each exchange fetches and zeroes its value in one step, so a slow pass counted
// meanwhile goes into the next report.
void MediaSocketManager::GetRecvPktProcessTimeoutStatistics(uint32_t& count, uint32_t& longest)
{
    count = m_slowPasses.exchange(0);
    longest = m_slowPassMax.exchange(0);
}

// ---- remote addresses and racing ----

void MediaSocketManager::SetRemoteAddr(const StreamCarrierAddress& address)
{
    TRANS_FUNC_TRACE(m_extLogInfo, "");
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    TRANS_LOGI(m_extLogInfo) << "Set remote addr. count:" << address.count;
    m_raceSettled = false;
    m_remoteAddrs.clear();
    // At most four entries are read, and a negative count leaves the list empty.
    int count = std::min(address.count, 4);
    for (int i = 0; i < count; ++i) {
        const StreamCarrierAddressEntry& e = address.addr[i];
        std::string host(e.host, strnlen(e.host, sizeof(e.host)));
        if (host.empty()) {
            continue;
        }
        TRANS_LOGI(m_extLogInfo) << "Add remote addr: " << host;
        RemoteAddressItem item;
        item.host = host;
        item.port = e.port;
        if (e.isIpv6 != 0) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&item.addr);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(e.port);
            int r = inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
            if (r != 1) {
                TRANS_LOGE(m_extLogInfo) << "#Quick-socket:inet_pton error: " << r << " addr: " << host;
                // An address that does not parse is skipped, and the remaining entries are still
                // added.
                continue;
            }
        } else {
            TRANS_LOGI(m_extLogInfo) << "Add remote addr: " << host << ", port:" << e.port;
            auto* a4 = reinterpret_cast<sockaddr_in*>(&item.addr);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(e.port);
            int r = inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
            if (r != 1) {
                TRANS_LOGE(m_extLogInfo) << "#Quick-socket:inet_pton error: " << r << " addr: " << host;
                continue;
            }
            if (m_connectType == 1) {
                // In TCP mode the configured port replaces the entry's: with entry port 5000 and
                // TCP port 6000, packets go to 6000 while item.port still shows 5000. With several
                // IPv4 entries, the last one becomes the server address.
                a4->sin_port = htons(m_tcpServerPort);
                m_tcpServerAddr = item.addr;
                TRANS_LOGI(m_extLogInfo) << "TCP remote addr: " << host << ", port:" << m_tcpServerPort;
            }
        }
        // The order is kept and matters: the race prefers earlier entries.
        m_remoteAddrs.push_back(item);
    }
    TRANS_LOGI(m_extLogInfo) << "SetRemoteAddr finish.";
}

// Sends one packet to the enabled addresses, so during the race the peer may receive it more than
// once, though it counts as one. Returns the bytes sent, -2 after resetting the race, or another
// non-positive value on failure.
int MediaSocketManager::SendMediaData(const uint8_t* packet, int32_t length)
{
    int ret4 = -1;
    int ret6 = -1;
    int lastErr = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        if (m_remoteAddrs.empty()) {
            m_failureStart = 0;
            return -1;
        }
        MediaSocket* v4 = m_sockets[0].get();
        MediaSocket* v6 = m_sockets[1].get();
        for (const RemoteAddressItem& c : m_remoteAddrs) {
            if (!c.enable) {
                continue;
            }
            if (c.addr.ss_family == AF_INET && v4 != nullptr) {
                ret4 = v4->SendRtp(packet, length, c.addr);
                // Saved at once, because the next send can overwrite errno.
                lastErr = errno;
            } else if (v6 != nullptr) {
                ret6 = v6->SendRtp(packet, length, c.addr);
                lastErr = errno;
            }
        }
    }
    // One successful family is enough, and the IPv4 result is preferred when both succeed.
    int result = ret4 > 0 ? ret4 : (ret6 > 0 ? ret6 : 0);
    if (result > 0) {
        ++m_sendPackets;
        m_sendBytes += static_cast<uint64_t>(result);
        m_failureStart = 0;
        return result;
    }
    // Only an unreachable network adds to the failure time. Any other error, like a success,
    // starts it afresh.
    if (lastErr != ENETUNREACH) {
        m_failureStart = 0;
        return ret6;
    }
    int64_t now = SocketNowMs();
    int64_t start = m_failureStart.load();
    if (start == 0) {
        m_failureStart = now;
        start = now;
    }
    // With failures since 10000, a call at 11999 still returns ret6, while one at 12000 resets the
    // race. Before the race is settled there is nothing to reset.
    if (!m_raceSettled || now - start < UNREACHABLE_RESTART_MS) {
        return ret6;
    }
    TRANS_LOGI(m_extLogInfo) << "sendrtp failed, ResetRacingState";
    ResetRacingState();
    return -2;
}

void MediaSocketManager::ResetRacingState()
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    for (auto& c : m_remoteAddrs) {
        c.enable = true;
    }
    m_raceSettled = false;
    m_ipv6Chosen = false;
}

// Compares family, port and address only, since the rest of the storage may differ for the same
// peer. Both sides are in network byte order and need no conversion. Other families never match,
// so an unfilled source equals nothing.
bool MediaSocketManager::AddrCompare(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family) {
        return false;
    }
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

// Picks one address, list order being the preference. With A, B, C and a packet from B at 1000, C
// is disabled and A stays. A packet from A then makes A the winner; without one, a packet from B
// at 1201 or later disables A and B wins. No timer runs, so only arriving packets move this
// forward.
void MediaSocketManager::ProcessRacingRemoteAddr(const sockaddr_storage& source)
{
    if (m_raceSettled) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    size_t a = m_remoteAddrs.size();
    for (size_t i = 0; i < m_remoteAddrs.size(); ++i) {
        if (AddrCompare(m_remoteAddrs[i].addr, source)) {
            a = i;
            break;
        }
    }
    // Unknown senders have no say, and a late packet from a disabled address cannot bring it back.
    if (a == m_remoteAddrs.size() || !m_remoteAddrs[a].enable) {
        return;
    }
    // Zero means nothing has come from this address yet, so wait is meaningful only when first is
    // not zero.
    int64_t first = m_remoteAddrs[a].firstRecvTime;
    int64_t now = SocketNowMs();
    int64_t wait = now - first;
    for (size_t i = 0; i < m_remoteAddrs.size(); ++i) {
        if (i > a) {
            m_remoteAddrs[i].enable = false;
        } else if (i == a) {
            if (first == 0) {
                m_remoteAddrs[i].firstRecvTime = now;
            }
        } else if (first != 0 && wait >= RACE_WINDOW_MS) {
            m_remoteAddrs[i].enable = false;
        }
    }
    int enabled = 0;
    const RemoteAddressItem* winner = nullptr;
    for (const auto& c : m_remoteAddrs) {
        if (c.enable) {
            ++enabled;
            winner = &c;
        }
    }
    // More than one address is still in the running, so the decision is left to a later packet.
    if (enabled != 1) {
        return;
    }
    m_raceSettled = true;
    for (const auto& c : m_remoteAddrs) {
        TRANS_LOGI(m_extLogInfo) << "Remote Address:[" << c.host << "] Enable:[" << c.enable << "]";
    }
    if (winner->addr.ss_family == AF_INET6) {
        m_ipv6Chosen = true;
    }
    TRANS_LOGI(m_extLogInfo) << "Racing wait time: " << (first != 0 ? wait : 0) << "ms";
    MediaSocket* carrier = m_ipv6Chosen ? m_sockets[1].get() : m_sockets[0].get();
    if (carrier != nullptr && m_socketCb) {
        // Runs with m_addrLock held. The lock is recursive, so the callback may call back into the
        // manager on this thread, but it must not wait for another thread that needs the lock.
        m_socketCb->OnSocketReady(carrier->GetSocket(), 0);
    }
}

// Disabled entries count as well, so a peer address that lost the race is still recognized.
bool MediaSocketManager::IsRemoteAddr(const sockaddr_storage& source)
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    for (const RemoteAddressItem& item : m_remoteAddrs) {
        if (AddrCompare(item.addr, source)) {
            return true;
        }
    }
    return false;
}

// Moves the media to the sender of an accepted heartbeat. The return value is 0 on each path and
// does not tell whether the address changed.
int MediaSocketManager::CheckwhetherTheRemoteIPaddressIsChanged(const sockaddr_storage& source)
{
    std::string text;
    uint16_t port = 0;
    RemoteAddrChangeCallback cb;
    {
        std::lock_guard<std::recursive_mutex> lk(m_addrLock);
        // Only the first entry counts as current, so a heartbeat from the second address in the
        // list is treated as a change.
        if (!m_remoteAddrs.empty() && AddrCompare(m_remoteAddrs.front().addr, source)) {
            return 0;
        }
        if (source.ss_family != AF_INET) {
            return 0;
        }
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(source);
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &s4.sin_addr, buf, sizeof(buf));
        text = buf;
        port = ntohs(s4.sin_port);
        if (!m_heartbeatAuthenticated) {
            // An unauthenticated packet must not be able to redirect the media.
            int64_t now = GetTickCount();
            int64_t last = m_lastRefusedFollowLine.load();
            if (last == 0 || now - last >= 1000) {
                m_lastRefusedFollowLine = now;
                TRANS_LOGW(m_extLogInfo) << "remote addr change refused, heartbeat not authenticated: addr" << text
                                         << ", port:" << port;
            }
            return 0;
        }
        // GetRemoteAddrInfo takes m_addrLock again, which works only because the mutex is
        // recursive.
        TRANS_LOGI(m_extLogInfo) << "remote addr change: addr" << text << ", port:" << port
                                 << ", old:" << GetRemoteAddrInfo();
        RemoteAddressItem item;
        item.addr = source;
        item.host = text;
        item.port = port;
        // Drops all earlier addresses, so from here on packets go to the new one alone.
        m_remoteAddrs.assign(1, item);
        // Copied under the lock and called after its release, so that the callback does not hold
        // up senders.
        cb = m_addrChangeCb;
    }
    if (cb) {
        std::string empty;
        cb(text, empty, port);
    }
    return 0;
}

void MediaSocketManager::SetRemoteAddrChangeCallback(RemoteAddrChangeCallback callback)
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    m_addrChangeCb = std::move(callback);
}

std::string MediaSocketManager::GetRemoteAddrInfo()
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    std::string out;
    for (const auto& c : m_remoteAddrs) {
        out += "[Address:" + c.host + ",IPv6:" + (c.addr.ss_family == AF_INET6 ? "1" : "0") +
               ",port:" + std::to_string(c.port) + ",enable:" + (c.enable ? "1" : "0") + "]";
    }
    return out;
}

bool MediaSocketManager::IsIPv6Chosen()
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    return m_ipv6Chosen;
}

// Returns a copy, so the caller can walk it without the lock, but later changes do not show in it.
std::vector<RemoteAddressItem> MediaSocketManager::GetRemoteAddrList()
{
    std::lock_guard<std::recursive_mutex> lk(m_addrLock);
    return m_remoteAddrs;
}
