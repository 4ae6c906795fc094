// A client and a scene-2 service, two transport components on 127.0.0.1 in
// frame or packet mode with SRTP on, the client reaching the service through
// a linksim::UdpRelay. The relay has two flows to the service: the second
// stands for the client's address after a NAT rebinding (Rebind). Every
// datagram the relay takes in goes through a libsrtp2 session of the test,
// one per direction, which judges it as the peer would.
//
//    sctest::PeerSession s(TRANSPORT_RELAY_MODE_PACKET);
//    ASSERT_TRUE(s.Start());
//    s.Judged(0)  // what the client sent, as libsrtp2 read it
#ifndef SC_PEER_SESSION_H
#define SC_PEER_SESSION_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "IFrameConnection.h"
#include "component_support.h"
#include "srtp_peer.h"
#include "udp_relay.h"

namespace sctest {

// One direction's datagrams as the outside libsrtp2 receiver read them.
struct JudgedTraffic {
    uint64_t refused = 0;                       // did not unprotect: forged, or an index used twice
    std::map<uint32_t, uint64_t> heartbeats;    // by SSRC, plain heartbeats
    std::map<uint32_t, uint64_t> answers;       // by SSRC, heartbeats with the answer bit
    std::map<uint32_t, uint64_t> media;         // by SSRC
    uint64_t byFlow[2] = {0, 0};
};

class PeerSession {
public:
    explicit PeerSession(uint32_t relayMode, uint32_t heartbeatSeconds = 1, double loss = 0.0) : m_mode(relayMode)
    {
        linksim::DirectionParams link;
        link.delay_us = 1000;
        link.loss = loss;
        m_relay.reset(new linksim::UdpRelay(link, link, 7));
        service.reset(new Carrier(9, 2, 1));
        m_flow[0] = m_relay->AddFlow(service->port);
        m_flow[1] = m_relay->AddFlow(service->port);
        client.reset(new Carrier(m_relay->port(m_flow[0]), 1, 2));
        service->common.remoteAddress = Loopback(m_relay->peer_side_port(m_flow[0]));
        for (Carrier* c : {client.get(), service.get()}) {
            c->common.relayMode = relayMode;
            c->common.heartConfig[0] = heartbeatSeconds;
        }
        service->create.scene = 2;
        service->create.enableService = 1;
        m_relay->on_offered = [this](int flow, int toward, const uint8_t* d, size_t n) { Judge(flow, toward, d, n); };
    }
    ~PeerSession()
    {
        client.reset();
        service.reset();
        m_relay->Stop();
        std::lock_guard<std::mutex> lk(m_mutex);
        m_judge[0].reset();
        m_judge[1].reset();
        m_oldJudge[0].reset();
        m_oldJudge[1].reset();
    }

    bool Start()
    {
        if (m_flow[0] < 0 || m_flow[1] < 0 || !m_relay->Start() || StartSide(*service) != 0) {
            return false;
        }
        {
            // The components have started the SRTP library.
            std::lock_guard<std::mutex> lk(m_mutex);
            m_judge[0].reset(new SrtpPeer(Key(1).key, false));
            m_judge[1].reset(new SrtpPeer(Key(2).key, false));
        }
        return StartSide(*client) == 0;
    }
    // The service killed and started again on its port with the keys and
    // SSRCs of its first run.
    bool RestartService()
    {
        const uint16_t port = service->port;
        service.reset(new Carrier(9, 2, 1));
        service->port = port;
        service->common.localAddress = Loopback(port);
        service->common.remoteAddress = Loopback(m_relay->peer_side_port(m_flow[0]));
        service->common.relayMode = client->common.relayMode;
        service->common.heartConfig[0] = client->common.heartConfig[0];
        service->create.scene = 2;
        service->create.enableService = 1;
        return StartSide(*service) == 0;
    }
    // The client's datagrams now leave through the second flow.
    void Rebind() { client->iface->SetRemoteAddress(Loopback(m_relay->port(m_flow[1]))); }
    // Where each side reaches the other (for a ReInit).
    StreamCarrierAddress ClientRemote() const { return Loopback(m_relay->port(m_flow[0])); }
    StreamCarrierAddress ServiceRemote() const { return Loopback(m_relay->peer_side_port(m_flow[0])); }
    // The judges take new keys (seeds as Key's); the old ones still judge
    // what was on its way, so an index spent twice under them still shows.
    void RekeyJudges(uint8_t clientSeed, uint8_t serviceSeed)
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_oldJudge[0] = std::move(m_judge[0]);
        m_oldJudge[1] = std::move(m_judge[1]);
        m_judge[0].reset(new SrtpPeer(Key(clientSeed).key, false));
        m_judge[1].reset(new SrtpPeer(Key(serviceSeed).key, false));
    }
    uint16_t RelayPeerSidePort(int flow) const { return m_relay->peer_side_port(m_flow[flow]); }

    // 0: what the client sent, 1: what the service sent.
    JudgedTraffic Judged(int from)
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_traffic[from];
    }
    // Protected datagrams the service sent, as they were on the wire.
    std::vector<Bytes> ServiceWire()
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_serviceWire;
    }

    std::unique_ptr<Carrier> client;
    std::unique_ptr<Carrier> service;

private:
    int StartSide(Carrier& car)
    {
        car.c.RegisterCb(*car.host);
        if (car.iface->InitStreamCarrier(car.create) != 0) {
            return -1;
        }
        if (m_mode == TRANSPORT_RELAY_MODE_PACKET) {
            return car.iface->CreatePacketTransport() ? car.iface->InitAndStartPacket(car.socketCb, car.common) : -1;
        }
        car.frame = car.iface->CreateFrameTransport();
        const bool isClient = &car == client.get();
        StreamCarrierInitFrameParam f;
        f.sendID = isClient ? 0x1111 : 0x2222;
        f.dcid = isClient ? 0x2222 : 0x1111;
        f.curBandwidth = 2000;
        f.maxBandwidth = 8000;
        f.minBandwidth = 500;
        return car.frame ? car.iface->InitAndStartFrame(car.socketCb, car.common, f) : -1;
    }

    void Judge(int flow, int toward, const uint8_t* d, size_t n)
    {
        const int from = toward == 1 ? 0 : 1;
        std::lock_guard<std::mutex> lk(m_mutex);
        JudgedTraffic& t = m_traffic[from];
        ++t.byFlow[flow == m_flow[0] ? 0 : 1];
        if (from == 1) {
            m_serviceWire.emplace_back(d, d + n);
        }
        // RTP only: the engine's own packets in frame mode are not SRTP.
        if (!m_judge[from] || n < 12 || (d[0] & 0xC0) != 0x80) {
            return;
        }
        Bytes b(d, d + n);
        if (m_judge[from]->Unprotect(b) != 0) {
            b.assign(d, d + n);
            if (!m_oldJudge[from] || m_oldJudge[from]->Unprotect(b) != 0) {
                ++t.refused;
                return;
            }
        }
        const uint32_t ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
        if ((b[1] & 0x7F) == 96) {
            ++((b[1] & 0x80) != 0 ? t.answers : t.heartbeats)[ssrc];
        } else {
            ++t.media[ssrc];
        }
    }

    uint32_t m_mode;
    std::unique_ptr<linksim::UdpRelay> m_relay;
    int m_flow[2] = {-1, -1};
    std::mutex m_mutex;
    std::unique_ptr<SrtpPeer> m_judge[2];
    std::unique_ptr<SrtpPeer> m_oldJudge[2];
    JudgedTraffic m_traffic[2];
    std::vector<Bytes> m_serviceWire;
};

}  // namespace sctest

#endif
