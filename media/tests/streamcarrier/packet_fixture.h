// Two packet connections in one process, each with its own UDP socket on
// 127.0.0.1, joined the way the transport component joins a connection to
// its socket: raw sends go out through sendto, received heartbeats go to
// OnRecvHeartBeatPacket and everything else to the receive path with the
// SSRC of bytes 8-11.
#ifndef SC_PACKET_FIXTURE_H
#define SC_PACKET_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IStreamCarrier.h"
#include "common/StreamCarrierCommon.h"
#include "packet/RtcPacketConnection.h"
#include "packet/RtcPacketStream.h"

namespace sctest {

using Bytes = std::vector<uint8_t>;

// Audio, video and command SSRCs; both sides use the same ranges, and a
// side's heartbeat SSRC is the first of its send range.
inline TransportSsrcRanges PacketRanges()
{
    TransportSsrcRanges r;
    // Each range holds 256 SSRCs with its end included. Because send and receive ranges are equal,
    // an SSRC tells the media kind but not the direction.
    r.audioSendSsrcBegin = r.audioRecvSsrcBegin = 0x10000000;
    r.audioSendSsrcEnd = r.audioRecvSsrcEnd = 0x100000FF;
    r.videoSendSsrcBegin = r.videoRecvSsrcBegin = 0x20000000;
    r.videoSendSsrcEnd = r.videoRecvSsrcEnd = 0x200000FF;
    r.cmdSendSsrcBegin = r.cmdRecvSsrcBegin = 0x30000000;
    r.cmdSendSsrcEnd = r.cmdRecvSsrcEnd = 0x300000FF;
    return r;
}

// Leaves the port at zero so that the system picks a free one, then reads it back with
// getsockname. On failure it returns -1 and leaves port untouched; on success the caller owns the
// descriptor.
inline int BindLoopbackUdp(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // Asks for 4 MiB so that bursts are less likely to be lost before they are read. The result is
    // ignored because the system may grant less and the socket still works.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    port = ntohs(a.sin_port);
    return fd;
}

inline sockaddr_in LoopbackAddr(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// One datagram, or nothing within the time.
inline Bytes RecvOne(int fd, int timeoutMs)
{
    // An empty result can mean a timeout, an error or a datagram of zero length. Anything longer
    // than 4096 bytes is cut to that size.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return {};
    }
    Bytes buf(4096);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// 30 key bytes of one direction.
inline TransportCrypto Crypto(uint8_t seed, uint32_t length = 30)
{
    TransportCrypto c;
    // The bytes step by 7 from seed + 1: seed 1 gives 2, 9, 16 and seed 2 gives 3, 10, 17, so the
    // two directions get different keys. All 30 bytes are filled whatever length says; length only
    // changes the size that is reported.
    for (uint32_t i = 0; i < 30; ++i) {
        c.key[i] = static_cast<uint8_t>(seed + 7 * i + 1);
    }
    c.keyLength = length;
    return c;
}

// One side: its socket, its receive thread and its connection.
class PacketSide : public IStreamCarrierInner {
public:
    // Turns one outgoing datagram into what goes on the wire now (drop: none,
    // hold back, repeat).
    using SendRule = std::function<std::vector<Bytes>(const Bytes&)>;

    explicit PacketSide(uint32_t instance)
    {
        // The socket is bound here and not in Start, so Port is known early and two sides can
        // learn each other's port before either one runs.
        m_fd = BindLoopbackUdp(m_port);
        ExtLogInfo info;
        info.instanceId = instance;
        m_connection = std::make_shared<RtcPacketConnection>(*this, info);
    }
    ~PacketSide() { Stop(); }

    // Crypto from seeds: this side sends with localSeed and receives with remoteSeed.
    int Start(bool srtp, const TransportCrypto& local, const TransportCrypto& remote)
    {
        // Keys and the SRTP switch are handed over before InitAndStart, so the connection has them
        // when it starts.
        m_connection->SetLocalCryptoEnypty(local);
        m_connection->SetRemoteCryptoEnypty(remote);
        m_connection->SetEnableSrtp(srtp);
        StreamCarrierInitCommonParam common;
        common.ssrcRanges = m_ranges;
        const int ret = m_connection->InitAndStart(common);
        // Started after InitAndStart, so no datagram reaches the connection before that call has
        // returned. Those arriving earlier wait in the socket's buffer.
        m_thread = std::thread([this] { ReceiveLoop(); });
        return ret;
    }
    void Stop()
    {
        // The thread is joined before the descriptor is closed, so ReceiveLoop never polls a
        // closed one. A second call does nothing, which lets the destructor follow an explicit
        // Stop. A stopped side cannot be started again: its socket is gone and m_stop stays set.
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    // SendRawData reads the peer address without a lock; PacketPair sets it before either side
    // starts.
    void SetPeer(uint16_t port) { m_peer = LoopbackAddr(port); }
    uint16_t Port() const { return m_port; }
    int Fd() const { return m_fd; }
    RtcPacketConnection& Connection() { return *m_connection; }
    std::shared_ptr<RtcPacketConnection> ConnectionPtr() { return m_connection; }
    // The rule later runs with m_sentMutex held. It must not call Sent, ClearSent,
    // MeasurementEvents, SetSendRule or a send on the same side, since the mutex is not recursive
    // and the thread would block on itself.
    void SetSendRule(SendRule rule)
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        m_rule = std::move(rule);
    }
    // While set, SendRawData returns false before the rule runs and before anything is recorded.
    std::atomic<bool> failSends{false};
    // Datagrams as they went on the wire, with their kinds.
    std::vector<std::pair<TransportSockType, Bytes>> Sent()
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        return m_sent;
    }
    void ClearSent()
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        m_sent.clear();
    }
    // Counts from the start of the side and is never reset, so WaitReceived needs a total, for
    // example Received() + 1 for the next datagram.
    uint64_t Received() const { return m_received.load(); }
    // Waits until the receive thread has handled this many datagrams.
    bool WaitReceived(uint64_t count, int timeoutMs = 5000)
    {
        for (int i = 0; i < timeoutMs && m_received.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_received.load() >= count;
    }

    // IStreamCarrierInner
    bool SendProtectedData(const uint8_t*, uint32_t, const QueltoPacketInfo*) override { return false; }
    bool SendRawData(const TransportSockType& kind, const uint8_t* data, uint32_t length) override
    {
        if (failSends.load()) {
            return false;
        }
        Bytes packet(data, data + length);
        // Without a rule the packet goes out once, unchanged.
        std::vector<Bytes> out{packet};
        {
            std::lock_guard<std::mutex> lk(m_sentMutex);
            if (m_rule) {
                // The rule's result replaces the packet, and that result is what gets recorded. An
                // empty one sends nothing yet the call still returns true, so the connection sees
                // a dropped datagram as sent.
                out = m_rule(packet);
            }
            for (const Bytes& b : out) {
                m_sent.emplace_back(kind, b);
            }
        }
        for (const Bytes& b : out) {
            // The first datagram that fails ends the call, and the remaining ones of this batch
            // are not sent.
            if (sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&m_peer), sizeof(m_peer)) !=
                static_cast<ssize_t>(b.size())) {
                return false;
            }
        }
        return true;
    }
    void AddMeasurementLocalStream(const TransportStreamType&, const uint32_t& ssrc, const int64_t&) override
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        // SSRCs are written in decimal: the first audio SSRC 0x10000000 gives "add local
        // 268435456". The four kinds of event share one list, so their order relative to each
        // other can be checked.
        measurementEvents.push_back("add local " + std::to_string(ssrc));
    }
    void DeleteMeasurementLocalStream(const uint32_t& ssrc) override
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        measurementEvents.push_back("delete local " + std::to_string(ssrc));
    }
    void AddMeasurementRemoteStream(const TransportStreamType&, const uint32_t& ssrc) override
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        measurementEvents.push_back("add remote " + std::to_string(ssrc));
    }
    void DeleteMeasurementRemoteStream(const uint32_t& ssrc) override
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        measurementEvents.push_back("delete remote " + std::to_string(ssrc));
    }
    std::vector<std::string> MeasurementEvents()
    {
        std::lock_guard<std::mutex> lk(m_sentMutex);
        return measurementEvents;
    }
    void ParseMeasurementSmpInfo(uint32_t) override {}
    void ParseMeasurementSmpInfo(uint32_t, const uint8_t*, uint32_t) override {}
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>&, const std::vector<ETPMeanDelay>&) override {}
    void WaitRecvThread() override
    {
        // The receive thread calls this while it already holds m_processMutex, and locking it
        // again would hang.
        if (std::this_thread::get_id() == m_thread.get_id()) {
            return;
        }
        // Taking the lock waits for the datagram being handled to finish. It is released at once,
        // so later datagrams may still be processed after the return.
        std::lock_guard<std::mutex> lk(m_processMutex);
    }
    void PrintNetQosInfo(uint32_t) override {}
    void GetSocketDownStatistics(TransportSocketDownStatistics&) override {}
    void GetSocketUpStatistics(TransportSocketUpStatistics&) override {}
    void TriggerStatistics() override {}
    TransportStreamType GetMediaType(const uint32_t& ssrc) override
    {
        // Both ends count as inside: 0x100000FF is audio, 0x10000100 is already
        // TRANSPORT_STREAM_OTHER.
        auto in = [ssrc](uint32_t b, uint32_t e) { return ssrc >= b && ssrc <= e; };
        const TransportSsrcRanges& r = m_ranges;
        if (in(r.audioSendSsrcBegin, r.audioSendSsrcEnd) || in(r.audioRecvSsrcBegin, r.audioRecvSsrcEnd)) {
            return TRANSPORT_STREAM_AUDIO;
        }
        if (in(r.videoSendSsrcBegin, r.videoSendSsrcEnd) || in(r.videoRecvSsrcBegin, r.videoRecvSsrcEnd)) {
            return TRANSPORT_STREAM_VIDEO;
        }
        if (in(r.cmdSendSsrcBegin, r.cmdSendSsrcEnd) || in(r.cmdRecvSsrcBegin, r.cmdRecvSsrcEnd)) {
            return TRANSPORT_STREAM_CMD;
        }
        return TRANSPORT_STREAM_OTHER;
    }

private:
    void ReceiveLoop()
    {
        alignas(4) uint8_t buf[4096];
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            // The 20 ms limit bounds how long Stop waits for the loop to notice m_stop when no
            // traffic arrives.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            // The SSRC is read from bytes 8-11 even when the datagram is shorter. Clearing them
            // first makes the missing bytes zero instead of remains of the previous datagram.
            std::memset(buf, 0, 16);
            // At most 2048 bytes are taken, half of the buffer; a longer datagram is cut. One of
            // zero length is not an error and goes on to OnReceiveDataOut with SSRC 0.
            const ssize_t n = recv(m_fd, buf, 2048, 0);
            if (n < 0) {
                continue;
            }
            {
                // Held for the whole handling of one datagram, which is what WaitRecvThread relies
                // on.
                std::lock_guard<std::mutex> lk(m_processMutex);
                uint32_t len = static_cast<uint32_t>(n);
                uint32_t ssrc = (static_cast<uint32_t>(buf[8]) << 24) | (static_cast<uint32_t>(buf[9]) << 16) |
                                (static_cast<uint32_t>(buf[10]) << 8) | buf[11];
                // A heartbeat has a full 12-byte header and payload type 96. The mask drops the
                // marker bit, so second bytes 0x60 and 0xE0 both match. A first byte of 0xFF, as
                // measurement reports have, is kept out whatever follows it.
                if (len >= 12 && buf[0] != 0xFF && (buf[1] & 0x7F) == 96) {
                    m_connection->OnRecvHeartBeatPacket(ssrc, buf, len);
                } else {
                    (void)m_connection->OnReceiveDataOut(ssrc, buf, len,
                                                         static_cast<uint64_t>(StreamCarrierCommon::GetCurTime()));
                }
            }
            // Raised only after the connection has returned, so once WaitReceived succeeds the
            // effects of those datagrams are in place.
            m_received.fetch_add(1);
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    sockaddr_in m_peer{};
    TransportSsrcRanges m_ranges = PacketRanges();
    std::shared_ptr<RtcPacketConnection> m_connection;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_processMutex;
    // Guards m_rule, m_sent and measurementEvents; it is separate from m_processMutex, so a send
    // made while a datagram is being handled does not block on itself.
    std::mutex m_sentMutex;
    SendRule m_rule;
    std::vector<std::pair<TransportSockType, Bytes>> m_sent;
    std::vector<std::string> measurementEvents;
    std::atomic<uint64_t> m_received{0};
};

// Collects the payloads handed to the host.
class PayloadSink : public MediaPacketDataCallBack {
public:
    int32_t OnMediaPacketData(uint8_t* data, uint32_t len) override
    {
        // The hook runs before the lock is taken, so it may call Payloads or Count. The copy is
        // made afterwards: it contains any change the hook made to the data, and the payload is
        // not counted until the hook has returned.
        if (onData) {
            onData(data, len);
        }
        std::lock_guard<std::mutex> lk(m_mutex);
        m_payloads.emplace_back(data, data + len);
        return 0;
    }
    std::vector<Bytes> Payloads()
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_payloads;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_payloads.size();
    }
    // Polls about once a millisecond and checks once more at the end, so timeoutMs is approximate.
    // n is the total since the sink was created.
    bool WaitCount(size_t n, int timeoutMs = 5000)
    {
        for (int i = 0; i < timeoutMs && Count() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Count() >= n;
    }
    // Read without a lock, so it has to be set before payloads can arrive.
    std::function<void(uint8_t*, uint32_t)> onData;

private:
    std::mutex m_mutex;
    std::vector<Bytes> m_payloads;
};

// Two connected sides: A sends with key 1 and receives with key 2, B the other way.
class PacketPair {
public:
    PacketPair() : a(1), b(2)
    {
        // Both sockets exist once the members are built, so the ports can be exchanged before any
        // thread runs.
        a.SetPeer(b.Port());
        b.SetPeer(a.Port());
    }
    int Start(bool srtp = true)
    {
        // The seeds are mirrored so that each side's sending key is the other's receiving key. B
        // is started even if A reports an error, and the result is 0 only when both return 0.
        const int ra = a.Start(srtp, Crypto(1), Crypto(2));
        const int rb = b.Start(srtp, Crypto(2), Crypto(1));
        return ra == 0 && rb == 0 ? 0 : -1;
    }
    PacketSide a;
    PacketSide b;
};

}  // namespace sctest

#endif
