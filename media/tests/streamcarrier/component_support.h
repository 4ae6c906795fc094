// Transport components on 127.0.0.1 for the tests: a recording fake host,
// start records for both modes and a window on the component's state.
#ifndef SC_COMPONENT_SUPPORT_H
#define SC_COMPONENT_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IFrameConnection.h"
#include "IStreamCarrier.h"
#include "RtcTransportComponent.h"
#include "packet/RtcPacketConnection.h"

namespace streamCarrier {

// What the tests read and set inside a component.
class RtcTransportComponentAccess {
public:
    static RtcHeartbeat& Audio(RtcTransportComponent& c) { return c.m_audioHeartbeat; }
    static RtcHeartbeat& Video(RtcTransportComponent& c) { return c.m_videoHeartbeat; }
    static const StreamCarrierCreateParam& Create(RtcTransportComponent& c) { return c.m_createParam; }
    static const StreamCarrierInitCommonParam& Common(RtcTransportComponent& c) { return c.m_commonParam; }
    // Runs the component's own check on the given record and returns the outcome. The component
    // keeps the checked values afterwards.
    static StreamCarrierInitFrameParam ClampFrame(RtcTransportComponent& c, const StreamCarrierInitFrameParam& f)
    {
        c.m_frameParam = f;
        c.CheckInitFrameParam();
        return c.m_frameParam;
    }
    static bool HasWatch(RtcTransportComponent& c) { return c.m_watchTimer != nullptr; }
    static bool HasMeasurement(RtcTransportComponent& c) { return std::atomic_load(&c.m_measurement) != nullptr; }
    static IStreamCarrierEventCb* EventCb(RtcTransportComponent& c) { return c.m_eventCb; }
    static uint32_t InvalidMeasurement(RtcTransportComponent& c) { return c.m_invalidMeasurementCount; }
    static void SetRelayMode(RtcTransportComponent& c, uint32_t mode) { c.m_relayMode = mode; }
    // Sets the count and the time of the last restart together, so a test can place the component
    // in a chosen restart state without going through restarts.
    static void SetRestartHistory(RtcTransportComponent& c, uint32_t count, int64_t timeMs)
    {
        c.m_restartCount = count;
        c.m_lastRestartTime = timeMs;
    }
    static uint32_t RestartCount(RtcTransportComponent& c) { return c.m_restartCount; }
    static MediaSocketManager& Sockets(RtcTransportComponent& c) { return c.m_socketManager; }
    // Returns 0 while there is no socket at index 0.
    static uint16_t LocalPort(RtcTransportComponent& c)
    {
        MediaSocket* s = c.m_socketManager.GetSocket(0);
        return s != nullptr ? s->GetLocalPort() : 0;
    }
    static bool Restarting(RtcTransportComponent& c) { return c.m_restarting; }
    static uint64_t HeartbeatPackets(RtcTransportComponent& c) { return c.m_heartbeatPackets; }
    static std::shared_ptr<RtcPacketConnection> Packet(RtcTransportComponent& c) { return c.PacketConn(); }
};

}  // namespace streamCarrier

namespace sctest {

using Access = streamCarrier::RtcTransportComponentAccess;

// Every host callback, recorded.
class FakeHost : public IStreamCarrierSocketCb, public IStreamCarrierStatusCb, public IStreamCarrierEventCb {
public:
    virtual ~FakeHost() = default;
    void OnSocketReady(int32_t fd, int32_t) override
    {
        std::lock_guard<std::mutex> lk(m);
        readyFds.push_back(fd);
    }
    void OnRemoteAddrChange(std::string& address, std::string&, uint16_t port) override
    {
        std::lock_guard<std::mutex> lk(m);
        addrChanges.emplace_back(address, port);
    }
    void OnVersionInconsistency(std::string& peer, std::string& own) override
    {
        std::lock_guard<std::mutex> lk(m);
        versions.emplace_back(peer, own);
    }
    void OnQlnHaReport(std::map<std::string, std::string>& report) override
    {
        std::lock_guard<std::mutex> lk(m);
        haReports.push_back(report);
    }
    void OnStatus(int32_t code, int32_t kind, TransportStatusInfo) override
    {
        std::lock_guard<std::mutex> lk(m);
        statuses.emplace_back(code, kind);
    }
    // Keeps the media type only; the rest of the event is dropped.
    void OnHeartbeatEvent(TransportHeartbeatEvent& event) override
    {
        std::lock_guard<std::mutex> lk(m);
        heartbeatEvents.push_back(event.mediaType);
    }
    // Matches on the code and ignores the kind, so reports of one code with different kinds are
    // added together.
    size_t StatusCount(int32_t code)
    {
        std::lock_guard<std::mutex> lk(m);
        size_t n = 0;
        for (auto& s : statuses) {
            n += s.first == code ? 1 : 0;
        }
        return n;
    }
    // Copies one recorded list under the lock, as in Get(&FakeHost::statuses). Use it while the
    // component runs, since a callback may grow the list during a direct read.
    template <typename T>
    T Get(T FakeHost::*field)
    {
        std::lock_guard<std::mutex> lk(m);
        return this->*field;
    }

    std::mutex m;
    std::vector<int32_t> readyFds;
    std::vector<std::pair<std::string, uint16_t>> addrChanges;
    std::vector<std::pair<std::string, std::string>> versions;
    std::vector<std::map<std::string, std::string>> haReports;
    std::vector<std::pair<int32_t, int32_t>> statuses;
    std::vector<int32_t> heartbeatEvents;
};

// A UDP port that was free a moment ago.
inline uint16_t FreeUdpPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, which makes bind pick a free one; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closing releases the port for the component to bind later, so nothing reserves it in
    // between.
    close(fd);
    return ntohs(a.sin_port);
}

// Fills a single entry, and count tells the reader that only the first one is set.
inline StreamCarrierAddress Loopback(uint16_t port)
{
    StreamCarrierAddress a;
    std::strcpy(a.addr[0].host, "127.0.0.1");
    a.addr[0].port = port;
    a.count = 1;
    return a;
}

// The same seed gives the same 30 bytes, so two sides agree by using equal seeds crosswise. Seed 1
// starts 4, 15, 26; larger sums wrap at eight bits.
inline TransportCrypto Key(uint8_t seed)
{
    TransportCrypto c;
    for (uint32_t i = 0; i < 30; ++i) {
        c.key[i] = static_cast<uint8_t>(seed + 11 * i + 3);
    }
    c.keyLength = 30;
    return c;
}

// Send and receive share the same ranges, so two components can both use this record and accept
// each other's SSRCs. Audio, video and command ranges don't overlap.
inline TransportSsrcRanges Ranges()
{
    TransportSsrcRanges r;
    r.audioSendSsrcBegin = r.audioRecvSsrcBegin = 0x10000000;
    r.audioSendSsrcEnd = r.audioRecvSsrcEnd = 0x100000FF;
    r.videoSendSsrcBegin = r.videoRecvSsrcBegin = 0x20000000;
    r.videoSendSsrcEnd = r.videoRecvSsrcEnd = 0x200000FF;
    r.cmdSendSsrcBegin = r.cmdRecvSsrcBegin = 0x30000000;
    r.cmdSendSsrcEnd = r.cmdRecvSsrcEnd = 0x300000FF;
    return r;
}

// One component as a host drives it.
struct Carrier {
    // Has to stay ahead of c, which is a reference into this object and is bound during member
    // initialisation. The cast there relies on CreateStreamCarrier returning an
    // RtcTransportComponent.
    std::shared_ptr<IStreamCarrier> iface = CreateStreamCarrier();
    streamCarrier::RtcTransportComponent& c = static_cast<streamCarrier::RtcTransportComponent&>(*iface);
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    // The same object as host, held through the socket interface that the start calls take.
    std::shared_ptr<IStreamCarrierSocketCb> socketCb = host;
    StreamCarrierCreateParam create;
    StreamCarrierInitCommonParam common;
    uint16_t port = FreeUdpPort();  // bound only in service mode
    std::shared_ptr<IFrameConnection> frame;  // in frame mode

    // Packet mode towards the peer port; keys swapped on the other side.
    explicit Carrier(uint16_t peerPort = 9, uint8_t sendSeed = 1, uint8_t recvSeed = 2)
    {
        create.scene = 1;
        create.enableQln = 0;
        common.relayMode = TRANSPORT_RELAY_MODE_PACKET;
        common.statusCb = host;
        common.localCrypto = Key(sendSeed);
        common.remoteCrypto = Key(recvSeed);
        common.ssrcRanges = Ranges();
        common.remoteAddress = Loopback(peerPort);
        common.localAddress = Loopback(port);
    }
    // UnInit runs before any member is destroyed, so the host is still alive for callbacks made
    // during shutdown.
    ~Carrier() { iface->UnInit(); }
    // Callbacks are registered before the component is initialised, and the transport is created
    // before it is started. Only the result of the last step is returned, so a failure in an
    // earlier one has to show there.
    int StartPacket()
    {
        c.RegisterCb(*host);
        iface->InitStreamCarrier(create);
        iface->CreatePacketTransport();
        return iface->InitAndStartPacket(socketCb, common);
    }
};

// Polls every 2 ms, so 5000 ms means up to 2500 rounds. Time spent inside pred is not counted, and
// a slow one stretches the wait.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000)
{
    for (int i = 0; i < timeoutMs / 2; ++i) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a condition met during the final sleep, and it is the only check when
    // the timeout is below 2 ms.
    return pred();
}

// An RTP-shaped datagram: version 2, payload type, SSRC in bytes 8-11.
inline std::vector<uint8_t> Rtp(uint8_t first, uint8_t second, uint32_t ssrc, size_t length)
{
    // Bytes that are not set below keep the filler, including the timestamp in bytes 4 to 7.
    std::vector<uint8_t> p(length, 0x5A);
    // Each write is guarded by length, so a test can ask for datagrams that are empty or cut
    // short. Below 12 bytes the sequence number and SSRC are left out altogether.
    if (length > 0) p[0] = first;
    if (length > 1) p[1] = second;
    if (length >= 12) {
        // Sequence number 7, high byte first.
        p[2] = 0;
        p[3] = 7;
        p[8] = static_cast<uint8_t>(ssrc >> 24);
        p[9] = static_cast<uint8_t>(ssrc >> 16);
        p[10] = static_cast<uint8_t>(ssrc >> 8);
        p[11] = static_cast<uint8_t>(ssrc);
    }
    return p;
}

}  // namespace sctest

#endif
