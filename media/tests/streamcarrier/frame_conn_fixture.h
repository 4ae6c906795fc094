// Two frame connections in one process, each with the real engine and its own
// UDP socket on 127.0.0.1, joined the way the transport component joins a
// frame connection to its socket: engine payloads (SendProtectedData) and raw
// packets (SendRawData) leave through sendto; a received RTP packet of payload
// type 96 goes to the heartbeat parser, everything else to OnRecvPacket.
//
//    sctest::FramePair pair;              // or FramePair(options)
//    ASSERT_TRUE(pair.Start());           // sockets, receive threads, Init + Start
//    pair.Conn(0).CreateVideoUpStream(...); pair.Conn(1).CreateVideoDownStream(...);
//    pair.Stop();                         // UnInit both, join the threads
// With Options::relay a linksim::UdpRelay sits between the two sockets.
#ifndef SC_FRAME_CONN_FIXTURE_H
#define SC_FRAME_CONN_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IStreamCarrier.h"
#include "frame/RtcFrameConnection.h"
#include "frame/TransportConnCallback.h"
#include "udp_relay.h"

namespace sctest {

using FBytes = std::vector<uint8_t>;

// Heartbeat SSRCs are the first of each send range.
inline TransportSsrcRanges FrameRanges()
{
    TransportSsrcRanges r;
    // Send and receive ranges hold the same values, so both sides can be given this one set: an
    // SSRC that one side sends from also lies in the other side's receive range.
    r.audioSendSsrcBegin = r.audioRecvSsrcBegin = 0x10000000;
    r.audioSendSsrcEnd = r.audioRecvSsrcEnd = 0x100000FF;
    r.videoSendSsrcBegin = r.videoRecvSsrcBegin = 0x20000000;
    r.videoSendSsrcEnd = r.videoRecvSsrcEnd = 0x200000FF;
    r.cmdSendSsrcBegin = r.cmdRecvSsrcBegin = 0x30000000;
    r.cmdSendSsrcEnd = r.cmdRecvSsrcEnd = 0x300000FF;
    return r;
}

// 30 key bytes from a seed.
inline TransportCrypto FrameCrypto(uint8_t seed, uint32_t length = 30)
{
    TransportCrypto c;
    // Fills all 30 bytes whatever length says, so a test can announce another length over the same
    // key. Sums wrap to one byte: seed 0x21 gives 0x24, then 0x2F, and for i = 29 the sum 355
    // becomes 0x63.
    for (uint32_t i = 0; i < 30; ++i) {
        c.key[i] = static_cast<uint8_t>(seed + 11 * i + 3);
    }
    c.keyLength = length;
    return c;
}

// One end of the link. It owns the socket, the receive thread and the connection, and is itself
// the inner interface through which the connection sends, so it has to outlive every use of the
// connection, including through a pointer taken from ConnPtr().
class FrameSide : public IStreamCarrierInner {
public:
    struct Heartbeat {
        TransportStreamType kind;
        FBytes plain;  // after ParseHeartBeatPacket
    };

    explicit FrameSide(uint32_t instance) : m_instance(instance)
    {
        // Bind writes m_port only on success; on failure Fd() is -1 and Port() stays 0, which a
        // test can check.
        m_fd = Bind(m_port);
        ExtLogInfo info;
        info.instanceId = instance;
        m_conn = std::make_shared<streamCarrier::RtcFrameConnection>(*this, info);
    }
    // The thread must be joined before the members go: destroying a joinable std::thread ends the
    // process.
    ~FrameSide() { Stop(); }

    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_port; }
    streamCarrier::RtcFrameConnection& Conn() { return *m_conn; }
    std::shared_ptr<streamCarrier::RtcFrameConnection> ConnPtr() { return m_conn; }
    // An address set here wins over learning, because Receive learns only while m_havePeer is
    // false.
    void SetPeer(uint16_t port)
    {
        std::lock_guard<std::mutex> lk(m_peerMutex);
        m_peer = Loopback(port);
        m_havePeer = true;
    }
    // Lets the source of the first datagram received become the peer, so replies go back to
    // wherever the traffic comes from, be it the other socket or a relay.
    void LearnPeer() { m_learnPeer = true; }
    void SendHello()
    {
        // One byte marks the hello, which Receive drops after learning from it. It goes straight
        // to SendTo, past onSend, failSends and the counters.
        const uint8_t hello = 0;
        (void)SendTo(&hello, 1);
    }

    // Crypto, switches, scene, Init and Start as the component sets a connection up.
    int Setup(const TransportCrypto& local, const TransportCrypto& remote, bool srtp, bool quicCrypto,
              TransportScene scene, StreamCarrierInitFrameParam frame)
    {
        // Scene, keys and switches are set before Init. The keys are passed twice, through the
        // setters and in the common parameters, and the two must agree.
        m_conn->SetScene(scene);
        m_conn->SetLocalCryptoEnypty(local);
        m_conn->SetRemoteCryptoEnypty(remote);
        m_conn->SetEnableSrtp(srtp);
        m_conn->SetEnableQuicCrypto(quicCrypto);
        StreamCarrierInitCommonParam common;
        common.ssrcRanges = FrameRanges();
        common.localCrypto = local;
        common.remoteCrypto = remote;
        // Stored before Init, so Common() and Frame() give the parameters used even when Init
        // fails.
        m_common = common;
        m_frame = frame;
        // A failed Init gives -1 and Start is not called; otherwise the result is Start's own,
        // where FramePair takes 0 as success.
        if (m_conn->Init(common) != 0) {
            return -1;
        }
        return m_conn->Start(frame);
    }
    StreamCarrierInitCommonParam& Common() { return m_common; }
    StreamCarrierInitFrameParam& Frame() { return m_frame; }

    void StartReceiving()
    {
        // Cleared before the thread exists: m_stop begins as true, and Receive would otherwise
        // leave its loop at once.
        m_stop = false;
        m_thread = std::thread([this] { Receive(); });
    }
    void Stop()
    {
        // The order matters: joining first means Receive no longer calls into the connection
        // during UnInit, and the socket closes last, so anything sent during UnInit still has a
        // descriptor. A second call, as from the destructor, skips the join and the close but
        // calls UnInit again.
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_conn != nullptr) {
            m_conn->UnInit();
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
    }

    // Seen by a test on the sending thread, before the datagram leaves.
    std::function<void(const uint8_t*, size_t, bool engine)> onSend;
    // Every heartbeat that passed the parser, on the receive thread.
    std::function<void(TransportStreamType)> onHeartbeat;
    // Makes both send methods return false before the hook, the record and the counters, so a
    // refused send leaves no trace in them.
    std::atomic<bool> failSends{false};
    // Counts payloads handed over, not datagrams delivered: it rises before SendTo, so also when
    // no peer is known or sendto fails.
    std::atomic<uint64_t> engineSent{0};
    std::atomic<uint64_t> rawSent{0};
    // Every datagram except the hello and empty ones, heartbeats included, whether the parser
    // accepts them or not.
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> heartbeatsRefused{0};

    // Returns a copy made under the lock, so a test can walk it while the receive thread goes on
    // appending.
    std::vector<Heartbeat> Heartbeats()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_heartbeats;
    }
    std::vector<std::pair<TransportSockType, FBytes>> Raw()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_raw;
    }
    std::vector<std::string> Measurement()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        return m_measurement;
    }
    // Clears the three record lists only; the atomic counters keep running, so a test compares
    // them with an earlier reading.
    void ClearRecords()
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_heartbeats.clear();
        m_raw.clear();
        m_measurement.clear();
    }

    // Fixed socket counters, so that a merge can be told from the engine's values.
    TransportSocketUpStatistics socketUp;
    TransportSocketDownStatistics socketDown;

    // IStreamCarrierInner
    bool SendProtectedData(const uint8_t* data, uint32_t length, const QueltoPacketInfo*) override
    {
        if (failSends.load()) {
            return false;
        }
        // Runs without a lock on whichever thread the connection sends from, so the hook has to be
        // in place before traffic starts.
        if (onSend) {
            onSend(data, length, true);
        }
        engineSent.fetch_add(1);
        return SendTo(data, length);
    }
    bool SendRawData(const TransportSockType& kind, const uint8_t* data, uint32_t length) override
    {
        if (failSends.load()) {
            return false;
        }
        if (onSend) {
            onSend(data, length, false);
        }
        {
            // The lock covers only the record and is released before the socket call.
            std::lock_guard<std::mutex> lk(m_mu);
            m_raw.emplace_back(kind, FBytes(data, data + length));
        }
        rawSent.fetch_add(1);
        return SendTo(data, length);
    }
    void AddMeasurementLocalStream(const TransportStreamType& kind, const uint32_t& ssrc, const int64_t& uid) override
    {
        // SSRCs are written in decimal: kind 1, SSRC 0x10000000 and uid 5 give "add local 1
        // 268435456 5".
        Note("add local " + std::to_string(kind) + " " + std::to_string(ssrc) + " " + std::to_string(uid));
    }
    void DeleteMeasurementLocalStream(const uint32_t& ssrc) override { Note("delete local " + std::to_string(ssrc)); }
    void AddMeasurementRemoteStream(const TransportStreamType& kind, const uint32_t& ssrc) override
    {
        Note("add remote " + std::to_string(kind) + " " + std::to_string(ssrc));
    }
    void DeleteMeasurementRemoteStream(const uint32_t& ssrc) override
    {
        Note("delete remote " + std::to_string(ssrc));
    }
    void ParseMeasurementSmpInfo(uint32_t ssrc) override { Note("smp " + std::to_string(ssrc)); }
    // This overload leaves no record; only the one that takes just an SSRC adds an "smp" line.
    void ParseMeasurementSmpInfo(uint32_t, const uint8_t*, uint32_t) override {}
    void SetMeasurementEventData(const std::vector<ETPMeanDelay>&, const std::vector<ETPMeanDelay>&) override {}
    void WaitRecvThread() override {}
    void PrintNetQosInfo(uint32_t) override {}
    // Copies what the test put in socketDown without a lock, so the test sets it before the
    // connection can ask.
    void GetSocketDownStatistics(TransportSocketDownStatistics& s) override { s = socketDown; }
    void GetSocketUpStatistics(TransportSocketUpStatistics& s) override { s = socketUp; }
    void TriggerStatistics() override { triggers.fetch_add(1); }
    std::atomic<uint64_t> triggers{0};

private:
    static int Bind(uint16_t& port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the kernel pick a free port, so parallel tests do not collide; getsockname
        // then reads the chosen one back into the same address.
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof(a);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        // Asks for 4 MiB so that bursts wait in the kernel while the receive thread is busy. The
        // result is ignored because a smaller buffer still works.
        int size = 4 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        port = ntohs(a.sin_port);
        return fd;
    }
    static sockaddr_in Loopback(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    bool SendTo(const uint8_t* data, uint32_t length)
    {
        sockaddr_in peer;
        {
            // The peer is copied under the lock and used outside it, so a sender does not hold up
            // learning during sendto.
            std::lock_guard<std::mutex> lk(m_peerMutex);
            if (!m_havePeer) {
                return true;  // nobody to reach yet: the datagram is lost, as on a real link
            }
            peer = m_peer;
        }
        // True only when the socket took the whole datagram.
        return sendto(m_fd, data, length, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) ==
               static_cast<ssize_t>(length);
    }
    void Note(const std::string& s)
    {
        std::lock_guard<std::mutex> lk(m_mu);
        m_measurement.push_back(s);
    }
    void Receive()
    {
        // Reads are limited to 2048 bytes, so a longer datagram arrives cut off and 64 bytes stay
        // free behind the largest one.
        alignas(4) uint8_t buf[2048 + 64];
        while (!m_stop.load()) {
            // The 20 ms timeout bounds how long an idle thread takes to notice m_stop, and so how
            // long Stop waits in join.
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t flen = sizeof(from);
            const ssize_t n = recvfrom(m_fd, buf, 2048, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) {
                continue;
            }
            // Comes before the hello check, so that the hello itself can teach the address. Only
            // the first datagram counts; later sources do not change the peer.
            if (m_learnPeer.load()) {
                std::lock_guard<std::mutex> lk(m_peerMutex);
                if (!m_havePeer) {
                    m_peer = from;
                    m_havePeer = true;
                }
            }
            if (n == 1) {
                continue;  // the hello
            }
            received.fetch_add(1);
            unsigned len = static_cast<unsigned>(n);
            // A full 12-byte RTP header, version 2 in the top two bits, and the payload type
            // without the marker bit: a second byte of 0xE0 still gives 96.
            if (len >= 12 && (buf[0] & 0xC0) == 0x80 && (buf[1] & 0x7F) == 96) {
                if (m_conn->ParseHeartBeatPacket(buf, len)) {
                    // Built after the parser has run on buf, so the copy holds the bytes as the
                    // parser left them.
                    Heartbeat h{m_conn->GetStreamTypeFromHeartbeatPacket(buf, len), FBytes(buf, buf + len)};
                    // Called outside m_mu, so the hook may call Heartbeats() without a deadlock,
                    // but the current heartbeat is not in that list yet.
                    if (onHeartbeat) {
                        onHeartbeat(h.kind);
                    }
                    std::lock_guard<std::mutex> lk(m_mu);
                    m_heartbeats.push_back(std::move(h));
                } else {
                    // A refused heartbeat ends here too and is not passed on to OnRecvPacket.
                    heartbeatsRefused.fetch_add(1);
                }
                continue;
            }
            (void)m_conn->OnRecvPacket(buf, len, nullptr, 0);
        }
    }

    uint32_t m_instance;
    int m_fd = -1;
    uint16_t m_port = 0;
    // Guards m_peer and m_havePeer, which the receive thread may write while other threads send.
    std::mutex m_peerMutex;
    sockaddr_in m_peer{};
    bool m_havePeer = false;
    std::atomic<bool> m_learnPeer{false};
    std::shared_ptr<streamCarrier::RtcFrameConnection> m_conn;
    StreamCarrierInitCommonParam m_common;
    StreamCarrierInitFrameParam m_frame;
    std::atomic<bool> m_stop{true};
    std::thread m_thread;
    // Guards the three record lists below, filled from the receive thread and from the
    // connection's callbacks.
    std::mutex m_mu;
    std::vector<Heartbeat> m_heartbeats;
    std::vector<std::pair<TransportSockType, FBytes>> m_raw;
    std::vector<std::string> m_measurement;
};

// Builds both sides, wires their ports, keys and connection ids to each other, and takes them down
// in order. Side 0 is told where to send; side 1 learns it from side 0's hello.
class FramePair {
public:
    struct Options {
        bool relay = false;
        linksim::DirectionParams toSide1;
        linksim::DirectionParams toSide0;
        // Used by the relay only, as are the two direction parameters.
        uint64_t seed = 7;
        bool srtp = true;
        bool quicCrypto = true;
        TransportScene scene = 0;
        StreamCarrierInitFrameParam frame = DefaultFrame();
    };

    // Congestion settings a host would give (kbit/s).
    static StreamCarrierInitFrameParam DefaultFrame()
    {
        StreamCarrierInitFrameParam f;
        f.curBandwidth = 3000;
        f.maxBandwidth = 20000;
        f.minBandwidth = 300;
        return f;
    }

    FramePair() : FramePair(Options()) {}
    explicit FramePair(Options o) : m_options(std::move(o))
    {
        // The sockets are bound here already, so Start can read both ports before any thread runs.
        m_side[0].reset(new FrameSide(101));
        m_side[1].reset(new FrameSide(102));
    }
    ~FramePair() { Stop(); }

    bool Start()
    {
        uint16_t toSide1 = m_side[1]->Port();
        if (m_options.relay) {
            m_relay.reset(new linksim::UdpRelay(m_options.toSide1, m_options.toSide0, m_options.seed));
            // The flow leads to side 1's port; side 0 is then pointed at the relay's own port for
            // that flow.
            const int flow = m_relay->AddFlow(m_side[1]->Port());
            if (flow < 0 || !m_relay->Start()) {
                return false;
            }
            toSide1 = m_relay->port(flow);
        }
        m_side[0]->SetPeer(toSide1);
        m_side[1]->LearnPeer();
        const TransportCrypto a = FrameCrypto(0x21);
        const TransportCrypto b = FrameCrypto(0x52);
        StreamCarrierInitFrameParam f0 = m_options.frame;
        // The ids mirror each other: what one side uses as sendID is the other's dcid.
        f0.sendID = 0x1111;
        f0.dcid = 0x2222;
        StreamCarrierInitFrameParam f1 = m_options.frame;
        f1.sendID = 0x2222;
        f1.dcid = 0x1111;
        m_side[0]->StartReceiving();
        m_side[1]->StartReceiving();
        // Side 1 learns its peer from this first datagram.
        m_side[0]->SendHello();
        // Keys are swapped between the two calls, so one side's local key is the other's remote
        // key. If side 0 fails, side 1 is not set up at all.
        return m_side[0]->Setup(a, b, m_options.srtp, m_options.quicCrypto, m_options.scene, f0) == 0 &&
               m_side[1]->Setup(b, a, m_options.srtp, m_options.quicCrypto, m_options.scene, f1) == 0;
    }
    void Stop()
    {
        // Both sides stop before the relay, so packets sent during UnInit still have a path.
        for (auto& s : m_side) {
            if (s != nullptr) {
                s->Stop();
            }
        }
        if (m_relay != nullptr) {
            m_relay->Stop();
            m_relay.reset();
        }
    }
    FrameSide& Side(int i) { return *m_side[i]; }
    streamCarrier::RtcFrameConnection& Conn(int i) { return m_side[i]->Conn(); }
    linksim::DirectionStats RelayStats(int from) const
    {
        // Read the counters before Stop: it drops the relay, and from then on, as without a relay,
        // this returns default statistics.
        return m_relay != nullptr ? m_relay->Stats(from) : linksim::DirectionStats();
    }

private:
    Options m_options;
    std::unique_ptr<FrameSide> m_side[2];
    std::unique_ptr<linksim::UdpRelay> m_relay;
};

}  // namespace sctest

#endif
