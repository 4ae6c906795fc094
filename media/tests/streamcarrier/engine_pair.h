// Two real media connection engines of the StreamCarrier build, joined over
// UDP on 127.0.0.1, for the frame-mode tests.
//
// What it does
//  - Side 0 and side 1 each get a connection id from QueltoContext (so the
//    context's first use installs the engine's capture hooks), an engine
//    connection made through QueltoAdapter::ConnCreate with the test secrets
//    (each side's send secret is the other's receive secret), and their own
//    UDP socket bound to 127.0.0.1 on an ephemeral port.
//  - The engine's packet-out is registered as the carrier's plain
//    OnQueltoPacketOutCallback; the registry hands each payload to the side's
//    connection callback object (registered with AddConnCallback), which sends
//    it from the side's socket. Datagrams read on a socket go to
//    QueltoAdapter::ConnRecvPacket of that side's connection.
//  - With Options::relay, a linksim::UdpRelay sits between the two sockets
//    (Options::toSide1 / toSide0 give loss, delay, jitter per direction).
//  - One driver thread per connection calls QueltoAdapter::ConnProcess with
//    mask 1 every millisecond and mask 6 every other millisecond.
//
// How to use it
//    sctest::EnginePair pair;            // or EnginePair(options)
//    ASSERT_TRUE(pair.Start());          // connections, sockets, threads
//    QueltoConnHandle* c = pair.Conn(0); // for QueltoStreamBase(conn, ...)
//    ... create streams on both sides (their stream ids from
//        QueltoContext::CreateStream), send, wait for deliveries ...
//    delete the streams (the delete adaptor) before the pair goes
//    pair.Stop();                        // or let the destructor do it
//  RelayStats(from) tells what the relay lost.
//  The datagrams each side sent can be seen through Options::onDatagram
//  (called on the sending thread) for outside dissectors.
//  Everything goes through the adapter's table, so a test that swaps single
//  entries (QueltoAdapterSetTableForTest) sees the pair's calls too.
#ifndef SC_ENGINE_PAIR_H
#define SC_ENGINE_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queltoAdapter/IStreamCarrierConnectionCallback.h"
#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoContext.h"
#include "udp_relay.h"

namespace sctest {

class EnginePair {
public:
    struct Options {
        bool relay = false;
        linksim::DirectionParams toSide1;  // side 0 -> side 1
        linksim::DirectionParams toSide0;  // side 1 -> side 0
        uint64_t seed = 1;
        // QUIC packet protection off (test setting), so outside dissectors
        // can read the DATAGRAM payloads.
        bool plain = false;
        // Every datagram a side sends, before it leaves.
        std::function<void(int side, const uint8_t* data, size_t length)> onDatagram;
    };

    EnginePair() : EnginePair(Options()) {}
    explicit EnginePair(Options options) : m_options(std::move(options)) {}
    ~EnginePair() { Stop(); }
    EnginePair(const EnginePair&) = delete;
    EnginePair& operator=(const EnginePair&) = delete;

    bool Start()
    {
        for (int i = 0; i < 2; ++i) {
            m_side[i].fd = OpenSocket(m_side[i].port);
            if (m_side[i].fd < 0) {
                return false;
            }
        }
        uint16_t toSide1Port = m_side[1].port;
        if (m_options.relay) {
            m_relay.reset(new linksim::UdpRelay(m_options.toSide1, m_options.toSide0, m_options.seed));
            const int flow = m_relay->AddFlow(m_side[1].port);
            if (flow < 0 || !m_relay->Start()) {
                return false;
            }
            toSide1Port = m_relay->port(flow);
        }
        m_side[0].SetPeer(toSide1Port);  // side 1 answers whoever reached it
        static const std::string kSecret[2] = {std::string(32, '\x11') + "first direction",
                                               std::string(32, '\x22') + "second direction"};
        for (int i = 0; i < 2; ++i) {
            Side& s = m_side[i];
            s.connId = streamCarrier::QueltoContext::Instance().CreateConn();
            if (s.connId < 0) {
                return false;
            }
            s.callback = std::make_shared<SideCallback>(this, i);
            streamCarrier::QueltoContext::Instance().AddConnCallback(static_cast<uint32_t>(s.connId), s.callback);
            QueltoInitParams p;
            std::memset(&p, 0, sizeof(p));
            p.srcConnId = i == 0 ? 0x1111 : 0x2222;
            p.dstConnId = i == 0 ? 0x2222 : 0x1111;
            p.logCallback = &streamCarrier::OnQueltoLogCallback;
            p.mallocFunc = &streamCarrier::MallocCallback;
            p.freeFunc = &streamCarrier::FreeCallback;
            p.cipherSuite = "AES_128_GCM";
            p.localKey = reinterpret_cast<const uint8_t*>(kSecret[i].data());
            p.localKeyLen = static_cast<uint32_t>(kSecret[i].size());
            p.remoteKey = reinterpret_cast<const uint8_t*>(kSecret[1 - i].data());
            p.remoteKeyLen = static_cast<uint32_t>(kSecret[1 - i].size());
            p.disableProtection = m_options.plain ? 1 : 0;
            s.conn = QueltoAdapter::ConnCreate(static_cast<uint32_t>(s.connId), &p);
            if (s.conn == nullptr) {
                return false;
            }
            QueltoConnPktOutCallback out{&streamCarrier::OnQueltoPacketOutCallback};
            if (QueltoAdapter::ConnRegPktOutCallback(s.conn, &out) != 0) {
                return false;
            }
        }
        m_stop.store(false);
        for (int i = 0; i < 2; ++i) {
            m_threads.emplace_back([this, i] { Receive(i); });
            m_threads.emplace_back([this, i] { Drive(i); });
        }
        // Side 1 learns its peer's address from this first datagram.
        const uint8_t hello = 0;
        m_side[0].Send(&hello, 1);
        return true;
    }

    // Joins the threads, deletes the connections and frees their ids.
    void Stop()
    {
        m_stop.store(true);
        for (auto& t : m_threads) {
            t.join();
        }
        m_threads.clear();
        if (m_relay != nullptr) {
            m_relay->Stop();
        }
        for (Side& s : m_side) {
            if (s.conn != nullptr) {
                (void)QueltoAdapter::ConnDelete(s.conn);
                s.conn = nullptr;
            }
            if (s.connId > 0) {
                streamCarrier::QueltoContext::Instance().DeleteConn(s.connId);
                s.connId = -1;
            }
            if (s.fd >= 0) {
                close(s.fd);
                s.fd = -1;
            }
        }
    }

    QueltoConnHandle* Conn(int side) const { return m_side[side].conn; }
    int32_t ConnId(int side) const { return m_side[side].connId; }
    uint64_t Sent(int side) const { return m_side[side].sent.load(); }
    // With Options::relay: what the link did; from 0 is side 0 -> side 1.
    linksim::DirectionStats RelayStats(int from) const
    {
        return m_relay != nullptr ? m_relay->Stats(from) : linksim::DirectionStats();
    }

private:
    struct Side {
        int fd = -1;
        uint16_t port = 0;
        int32_t connId = -1;
        QueltoConnHandle* conn = nullptr;
        std::shared_ptr<streamCarrier::IStreamCarrierConnectionCallback> callback;
        std::atomic<bool> havePeer{false};
        sockaddr_in peer{};
        std::atomic<uint64_t> sent{0};

        void SetPeer(uint16_t p)
        {
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(p);
            havePeer.store(true);
        }
        void Send(const uint8_t* data, size_t length)
        {
            if (havePeer.load()) {
                sent.fetch_add(1);
                (void)sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
            }
        }
    };

    // The side's connection callback object: only the packet-out path is used.
    class SideCallback : public streamCarrier::IStreamCarrierConnectionCallback {
    public:
        SideCallback(EnginePair* pair, int side) : m_pair(pair), m_index(side) {}
        int OnDownStreamProcessedData(PacketData) override { return 0; }
        int OnUpStreamProcessedData(PacketData) override { return -1; }
        int NotifySendFrame() override { return 0; }
        int OnPacketOut(unsigned, QueltoPacketInfo* packet) override
        {
            if (packet == nullptr || packet->data == nullptr) {
                return -1;
            }
            if (m_pair->m_options.onDatagram) {
                m_pair->m_options.onDatagram(m_index, packet->data, packet->length);
            }
            m_pair->m_side[m_index].Send(packet->data, packet->length);
            return 0;
        }
        int OnQuicUnPackOut(QueltoStreamPacketInfo*) override { return 0; }
        int OnBandwidthCallback(unsigned, QueltoBitrateInfo*) override { return 0; }
        int AddMeasurementLocalStream(const TransportStreamType&, unsigned, long long) override { return 0; }
        int DeleteMeasurementLocalStream(unsigned) override { return 0; }
        int AddMeasurementRemoteStream(const TransportStreamType&, unsigned) override { return 0; }
        int DeleteMeasurementRemoteStream(unsigned) override { return 0; }
        int TriggerStatistics() override { return 0; }
        int OnUnProtectSrtpFrame(MEDIA_PACK_TYPE, unsigned char*, unsigned&) override { return 0; }

    private:
        EnginePair* m_pair;
        int m_index;
    };

    static int OpenSocket(uint16_t& port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) {
            return -1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd);
            return -1;
        }
        timeval tv{0, 20000};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        port = ntohs(a.sin_port);
        return fd;
    }

    void Receive(int i)
    {
        Side& s = m_side[i];
        uint8_t buf[2048];
        while (!m_stop.load()) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const ssize_t n = recvfrom(s.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) {
                continue;
            }
            if (i == 1 && !s.havePeer.load()) {
                s.peer = from;
                s.havePeer.store(true);
            }
            if (n == 1) {
                continue;  // the hello
            }
            QueltoPacketInfo p;
            std::memset(&p, 0, sizeof(p));
            p.data = buf;
            p.length = static_cast<uint32_t>(n);
            (void)QueltoAdapter::ConnRecvPacket(s.conn, &p);
        }
    }

    void Drive(int i)
    {
        uint32_t tick = 0;
        while (!m_stop.load()) {
            uint32_t idle = 1;
            (void)QueltoAdapter::ConnProcess(m_side[i].conn, nullptr, 1, &idle);
            if ((tick++ & 1u) != 0) {
                (void)QueltoAdapter::ConnProcess(m_side[i].conn, nullptr, 6, &idle);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Options m_options;
    Side m_side[2];
    std::unique_ptr<linksim::UdpRelay> m_relay;
    std::atomic<bool> m_stop{true};
    std::vector<std::thread> m_threads;
};

}  // namespace sctest

#endif
