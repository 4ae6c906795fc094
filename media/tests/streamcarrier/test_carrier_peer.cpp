// A client and a scene-2 service over loopback UDP through a relay, judged by
// libsrtp2: heartbeats past their 1000th, a re-created send stream, a dead
// peer and a stranger, media pauses in packet mode, a flood of garbage and a
// peer restarted with its old keys.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "audio_test_support.h"
#include "common/RtcConnectionBase.h"
#include "packet_fixture.h"
#include "peer_session.h"
#include "sc_test_support.h"

using namespace sctest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kAudioHb = 0x10000000;
constexpr uint32_t kVideoHb = 0x20000000;

streamCarrier::TransportStreamUpParam Up(uint32_t ssrc)
{
    streamCarrier::TransportStreamUpParam p;
    p.ssrc = ssrc;
    p.streamUid = ssrc;
    return p;
}

streamCarrier::TransportStreamDownParam Down(uint32_t ssrc)
{
    streamCarrier::TransportStreamDownParam p;
    p.ssrc = ssrc;
    p.streamUid = ssrc;
    return p;
}

// An audio stream of the carrier that hands what it receives to the sink.
std::shared_ptr<IPacketAudioStream> Receiving(Carrier& car, uint32_t ssrc, PayloadSink& sink)
{
    auto rx = car.iface->CreatePacketTransport()->CreateAudioStream(Up(ssrc), Down(ssrc), false);
    rx->RegisterAudioDataCallBack(&sink);
    return rx;
}

size_t Count(FakeHost& host, int32_t code, int32_t kind)
{
    auto statuses = host.Get(&FakeHost::statuses);
    return static_cast<size_t>(std::count(statuses.begin(), statuses.end(), std::make_pair(code, kind)));
}

uint64_t Sum(const std::map<uint32_t, uint64_t>& m, uint32_t ssrc)
{
    auto it = m.find(ssrc);
    return it == m.end() ? 0 : it->second;
}

// Sends datagrams to a port from a socket of its own.
class Stranger {
public:
    explicit Stranger(uint16_t to) : m_to(LoopbackAddr(to))
    {
        uint16_t port = 0;
        m_fd = BindLoopbackUdp(port);
    }
    ~Stranger()
    {
        Stop();
        close(m_fd);
    }
    void Send(const Bytes& b)
    {
        sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof(m_to));
    }
    // Garbage of every shape, mixed with the replays, at a rate.
    void Run(std::vector<Bytes> replays, int perSecond)
    {
        m_thread = std::thread([this, replays, perSecond] {
            std::mt19937 rng(5);
            size_t i = 0;
            while (!m_stop.load()) {
                Send(Next(rng, i, replays));
                ++i;
                std::this_thread::sleep_for(std::chrono::microseconds(1000000 / perSecond));
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    static Bytes Next(std::mt19937& rng, size_t i, const std::vector<Bytes>& replays)
    {
        if (!replays.empty() && i % 2 == 0) {
            return replays[(i / 2) % replays.size()];
        }
        Bytes b(5 + rng() % 200);
        for (auto& x : b) {
            x = static_cast<uint8_t>(rng());
        }
        if (b.size() >= 12 && i % 4 != 3) {  // shaped as the session's heartbeats and media
            b[0] = 0x80;
            b[1] = i % 4 == 1 ? 0x60 : 100;
            b[8] = 0x10;
            b[9] = b[10] = 0;
            b[11] = static_cast<uint8_t>(i % 4 == 1 ? 0 : 0x21);
        }
        return b;
    }

private:
    int m_fd = -1;
    sockaddr_in m_to;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// More than 1000 heartbeats of each kind in bursts: the peer's libsrtp2 takes
// every one, the service answers every one, and it follows the client to the
// address the rebinding gave it.
TEST(CarrierPeerTest, HeartbeatsPast1000AreAnsweredAndFollowedAfterRebind)
{
    PeerSession s(TRANSPORT_RELAY_MODE_FRAME);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(WaitFor([&] { return Access::Audio(s.client->c).GetRecvCount() > 0; }, 10000));
    auto sent = [&](uint32_t ssrc) { return Sum(s.Judged(0).heartbeats, ssrc); };
    auto answered = [&](uint32_t ssrc) { return Sum(s.Judged(1).answers, ssrc); };
    // Bursts of ten a kind until the judge counted more than 1000 of each; a
    // heartbeat the loopback lost is made up by the next burst.
    for (int burst = 0; burst < 400 && (sent(kAudioHb) <= 1000 || sent(kVideoHb) <= 1000); ++burst) {
        s.client->iface->QuickSendHeartBeat();
        // The relay's queue stays short: the next burst once this one is answered.
        ASSERT_TRUE(WaitFor([&] { return answered(kAudioHb) >= sent(kAudioHb) && answered(kVideoHb) >= sent(kVideoHb); }))
            << "burst " << burst << ": " << answered(kAudioHb) << " of " << sent(kAudioHb);
    }
    JudgedTraffic up = s.Judged(0);
    EXPECT_EQ(up.refused, 0u);
    EXPECT_GT(Sum(up.heartbeats, kAudioHb), 1000u) << Access::Audio(s.client->c).GetSendCount() << " sent";
    EXPECT_GT(Sum(up.heartbeats, kVideoHb), 1000u) << Access::Video(s.client->c).GetSendCount() << " sent";
    EXPECT_EQ(s.Judged(1).refused, 0u);
    EXPECT_EQ(s.service->c.Refused(streamCarrier::RTC_REFUSE_REPLAY), 0u);

    // The client's address changes: the service moves its answers there.
    // (A heartbeat still on its way by the old path may move it back once.)
    s.Rebind();
    ASSERT_TRUE(WaitFor([&] {
        s.client->iface->QuickSendHeartBeat();
        const auto changes = s.service->host->Get(&FakeHost::addrChanges);
        return !changes.empty() && changes.back().second == s.RelayPeerSidePort(1);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what left before the change
    const uint64_t oldFlow = s.Judged(1).byFlow[0];
    const uint64_t newFlow = s.Judged(1).byFlow[1];
    s.client->iface->QuickSendHeartBeat();
    ASSERT_TRUE(WaitFor([&] { return s.Judged(1).byFlow[1] >= newFlow + 20; }));
    EXPECT_EQ(s.Judged(1).byFlow[0], oldFlow);
    EXPECT_EQ(s.Judged(0).refused, 0u);
}

// Spends n heartbeat numbers of the SSRC as a send would (taken and
// protected) without putting them on the wire: a session passes its
// 16-bit wrap in seconds, and the judges, seeing every 500th, keep up.
void SpendOffWire(IFrameConnection* frame, uint32_t ssrc, int n)
{
    auto* conn = dynamic_cast<RtcConnectionBase*>(frame);
    ASSERT_NE(conn, nullptr);
    std::shared_ptr<MediaSrtp> srtp = conn->EmptyPacketSrtp();
    ASSERT_NE(srtp, nullptr);
    for (int i = 0; i < n; ++i) {
        unsigned short seq = conn->TakeSendSequence(ssrc);
        alignas(4) char buf[RTC_HEARTBEAT_SCRATCH_LEN + RTC_SRTP_BUFFER_ROOM];
        int len = 0;
        ASSERT_GT(conn->GetHeartBeartRTPPacket(ssrc, seq, buf, RTC_HEARTBEAT_SCRATCH_LEN, len, false), 0);
        int32_t protectedLen = len;
        ASSERT_EQ(srtp->Protect(MEDIA_PACK_RTP, buf, &protectedLen), 0);
    }
}

StreamCarrierReInitParam ReInitParam(const StreamCarrierAddress& remote, uint8_t localSeed, uint8_t remoteSeed,
                                     bool isClient)
{
    StreamCarrierReInitParam p;
    p.localCrypto = Key(localSeed);
    p.remoteCrypto = Key(remoteSeed);
    p.ssrcRanges = Ranges();
    p.remoteAddress = remote;
    p.sendID = isClient ? 0x1111 : 0x2222;
    p.dcid = isClient ? 0x2222 : 0x1111;
    return p;
}

// Heartbeats and answers past 65,536 of each kind, then a ReInit of the
// client with the same keys, then of both sides with new keys: every
// heartbeat and answer on the wire verifies at the libsrtp2 judges (an index
// spent twice, or numbered behind the peer's roll-over counter, would not),
// and the service answers throughout.
TEST(CarrierPeerTest, IndexLinesOutliveTheWrapAndReInit)
{
    PeerSession s(TRANSPORT_RELAY_MODE_FRAME);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(WaitFor([&] { return Access::Audio(s.client->c).GetRecvCount() > 0; }, 10000));
    auto sent = [&](uint32_t ssrc) { return Sum(s.Judged(0).heartbeats, ssrc); };
    auto answered = [&](uint32_t ssrc) { return Sum(s.Judged(1).answers, ssrc); };
    auto burst = [&](const char* phase) {
        const uint64_t before = answered(kAudioHb);
        s.client->iface->QuickSendHeartBeat();
        ASSERT_TRUE(WaitFor([&] {
            return answered(kAudioHb) > before && answered(kAudioHb) >= sent(kAudioHb) &&
                   answered(kVideoHb) >= sent(kVideoHb);
        }, 10000)) << phase << ": " << answered(kAudioHb) << " answers of " << sent(kAudioHb);
    };
    for (int round = 0; round < 140; ++round) {  // 70,000 numbers of each kind, each way
        for (uint32_t ssrc : {kAudioHb, kVideoHb}) {
            SpendOffWire(s.client->frame.get(), ssrc, 500);
            SpendOffWire(s.service->frame.get(), ssrc, 500);
        }
        burst("before the wrap");
    }
    auto* clientConn = dynamic_cast<RtcConnectionBase*>(s.client->frame.get());
    ASSERT_GE(clientConn->PeekSendSequence(kAudioHb), 70000u - 65536u);  // wrapped once

    // The same keys: the index lines go on, both ways.
    ASSERT_EQ(s.client->iface->ReInit(ReInitParam(s.ClientRemote(), 1, 2, true)), 0);
    for (int i = 0; i < 5; ++i) {
        burst("after a ReInit with the same keys");
    }
    EXPECT_EQ(s.Judged(0).refused, 0u);
    EXPECT_EQ(s.Judged(1).refused, 0u);
    EXPECT_EQ(s.client->c.Refused(streamCarrier::RTC_REFUSE_UNPROTECT), 0u);
    EXPECT_EQ(s.client->c.Refused(streamCarrier::RTC_REFUSE_REPLAY), 0u);
    EXPECT_EQ(s.service->c.Refused(streamCarrier::RTC_REFUSE_UNPROTECT), 0u);

    // New keys on both sides: new lines from 0, taken at once.
    s.RekeyJudges(3, 4);
    ASSERT_EQ(s.service->iface->ReInit(ReInitParam(s.ServiceRemote(), 4, 3, false)), 0);
    ASSERT_EQ(s.client->iface->ReInit(ReInitParam(s.ClientRemote(), 3, 4, true)), 0);
    EXPECT_LT(clientConn->PeekSendSequence(kAudioHb), 100u);
    const uint64_t clientRefusedBefore = s.client->c.Refused(streamCarrier::RTC_REFUSE_UNPROTECT);
    for (int i = 0; i < 5; ++i) {
        burst("after a ReInit with new keys");
    }
    EXPECT_EQ(s.Judged(0).refused, 0u);
    EXPECT_EQ(s.Judged(1).refused, 0u);
    EXPECT_EQ(s.client->c.Refused(streamCarrier::RTC_REFUSE_UNPROTECT), clientRefusedBefore);
    EXPECT_EQ(s.client->c.Refused(streamCarrier::RTC_REFUSE_REPLAY), 0u);
}

// Audio both ways in frame mode through a link that loses 30 % each way:
// the heartbeat round trips fail often enough to time out, but media the
// engine's protection took proves the peer alive, so nothing times out. The
// 1-s heartbeat period (the time-out unit) makes the 15 s as many time-out
// periods as a minute at the 5-s default. Then the service dies: the
// client reports both kinds timed out within three periods and some slack.
TEST(CarrierPeerTest, AuthenticatedMediaKeepsALossyFrameSessionAlive)
{
    PeerSession s(TRANSPORT_RELAY_MODE_FRAME, 1, 0.3);
    ASSERT_TRUE(s.Start());
    ASSERT_TRUE(WaitFor([&] { return Access::Audio(s.client->c).GetRecvCount() > 0; }, 10000));
    const uint32_t ssrcs[2] = {0x10000041, 0x10000042};  // client to service, service to client
    Carrier* sides[2] = {s.client.get(), s.service.get()};
    AudioParameters ap;
    auto upHost = std::make_shared<sctest::UpHost>();
    auto downHost = std::make_shared<sctest::DownHost>();
    std::shared_ptr<streamCarrier::IStreamCarrierAudioUpStream> up[2];
    std::shared_ptr<streamCarrier::IStreamCarrierAudioDownStream> down[2];
    for (int from = 0; from < 2; ++from) {
        streamCarrier::TransportStreamDownParam d = Down(ssrcs[from]);
        down[from] = sides[1 - from]->frame->CreateAudioDownStream(d, downHost, ap);
        streamCarrier::TransportStreamUpParam u = Up(ssrcs[from]);
        u.minBitrate = 30;
        u.maxBitrate = 256;
        up[from] = sides[from]->frame->CreateAudioUpStream(u, upHost, ap);
        ASSERT_NE(up[from], nullptr);
        ASSERT_NE(down[from], nullptr);
    }
    const std::vector<sctest::Bytes> opus = sctest::OpusTone(50);
    const auto start = Clock::now();
    for (int i = 0; i < 750; ++i) {  // 15 s of 20-ms frames
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        for (int from = 0; from < 2; ++from) {
            sctest::Bytes a = opus[static_cast<size_t>(i) % opus.size()];
            streamCarrier::TransportAudioUpFrameInfo f;
            f.data = a.data();
            f.dataSize = static_cast<uint32_t>(a.size());
            (void)up[from]->SendAudioFrame(f);
        }
    }
    EXPECT_EQ(Count(*s.client->host, 20013, 2), 0u);
    EXPECT_EQ(Count(*s.service->host, 20013, 2), 0u);

    for (int from = 0; from < 2; ++from) {
        up[from].reset();
        down[from].reset();
    }
    s.service.reset();
    const auto killed = Clock::now();
    FakeHost& host = *s.client->host;
    ASSERT_TRUE(WaitFor([&] { return Count(host, 20013, 2) >= 2; }, 15000));
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count(), 5000);
}

// A packet-mode send stream deleted and made again under its SSRC: no index
// is spent twice, and the service delivers every packet.
TEST(CarrierPeerTest, RecreatedSendStreamSpendsNoIndexTwice)
{
    PeerSession s(TRANSPORT_RELAY_MODE_PACKET);
    ASSERT_TRUE(s.Start());
    const uint32_t ssrc = 0x10000011;
    auto serviceConn = s.service->iface->CreatePacketTransport();
    PayloadSink sink;
    auto rx = Receiving(*s.service, ssrc, sink);
    auto clientConn = s.client->iface->CreatePacketTransport();
    Bytes payload(160, 9);
    for (int round = 0; round < 2; ++round) {
        auto tx = clientConn->CreateAudioStream(Up(ssrc), Down(ssrc), true);
        for (int i = 0; i < 30; ++i) {
            uint32_t len = 160;
            payload[0] = static_cast<uint8_t>(round * 30 + i);
            ASSERT_EQ(tx->SendAudioData(payload.data(), len), 1);
        }
        ASSERT_TRUE(sink.WaitCount(30u * (round + 1)));
        clientConn->DeleteStream(ssrc);
    }
    EXPECT_EQ(Sum(s.Judged(0).media, ssrc), 60u);
    EXPECT_EQ(s.Judged(0).refused, 0u);
    EXPECT_EQ(sink.Count(), 60u);
    EXPECT_EQ(Access::Packet(s.service->c)->DroppedPackets(RTC_DROP_REPLAY), 0u);
    serviceConn->DeleteStream(ssrc);
}

// The service dies; a stranger sends garbage and the service's old datagrams
// at 50 a second to the client. The client reports the time-out in time and
// hears nothing after it.
TEST(CarrierPeerTest, DeadPeerTimesOutWhileAStrangerSendsGarbageAndReplays)
{
    for (uint32_t mode : {TRANSPORT_RELAY_MODE_PACKET, TRANSPORT_RELAY_MODE_FRAME}) {
        SCOPED_TRACE(mode == TRANSPORT_RELAY_MODE_PACKET ? "packet mode" : "frame mode");
        PeerSession s(mode);
        ASSERT_TRUE(s.Start());
        // Answered, and on the configured 1 s period.
        ASSERT_TRUE(WaitFor([&] { return Access::Audio(s.client->c).GetInterval() == 1000; }, 10000));
        ASSERT_TRUE(WaitFor([&] { return s.ServiceWire().size() >= 10; }));
        const std::vector<Bytes> replays = s.ServiceWire();
        const uint16_t clientPort = Access::LocalPort(s.client->c);
        s.service.reset();
        const auto killed = Clock::now();
        Stranger stranger(clientPort);
        stranger.Run(replays, 50);
        FakeHost& host = *s.client->host;
        // Audio and video time out each on its own.
        ASSERT_TRUE(WaitFor([&] { return Count(host, 20013, 2) >= 2; }, 15000));
        // No answer for more than one period counts; the timer ticks once a
        // period: the report comes within three periods, and some slack.
        EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count(), 5000);
        const size_t events = host.Get(&FakeHost::heartbeatEvents).size();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stranger.Stop();
        EXPECT_EQ(host.Get(&FakeHost::heartbeatEvents).size(), events);
        EXPECT_EQ(Count(host, 20013, 2), 2u);  // audio and video, once each
        EXPECT_GT(s.client->c.Refused(streamCarrier::RTC_REFUSE_REPLAY), 0u);
        // The stranger's replays are no news of a peer restart.
        EXPECT_EQ(Count(host, streamCarrier::kStatusPeerReplays, 1), 0u);
    }
}

// A packet-mode client against a scene-2 service, media with pauses longer
// than the time-out: the heartbeats are answered, nothing times out, and the
// round trip on loopback reads a few milliseconds.
TEST(CarrierPeerTest, PacketModeServiceAnswersThroughMediaPauses)
{
    PeerSession s(TRANSPORT_RELAY_MODE_PACKET);
    ASSERT_TRUE(s.Start());
    const uint32_t ssrc = 0x10000012;
    auto serviceConn = s.service->iface->CreatePacketTransport();
    PayloadSink sink;
    auto rx = Receiving(*s.service, ssrc, sink);
    auto tx = s.client->iface->CreatePacketTransport()->CreateAudioStream(Up(ssrc), Down(ssrc), true);
    Bytes payload(120, 3);
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (int i = 0; i < 50; ++i) {
            uint32_t len = 120;
            tx->SendAudioData(payload.data(), len);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    EXPECT_EQ(Count(*s.client->host, 20013, 2), 0u);
    EXPECT_EQ(Count(*s.service->host, 20013, 2), 0u);
    EXPECT_EQ(sink.Count(), 100u);
    EXPECT_GT(Sum(s.Judged(1).answers, kAudioHb), 5u);
    EXPECT_EQ(s.Judged(1).refused, 0u);
    auto conn = Access::Packet(s.client->c);
    const int32_t rtt = conn->GetRtt(kAudioHb);
    RecordProperty("audio_rtt_ms", rtt);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 20);
    AudioUpPacketStatistics st;
    tx->GetAudioUpPacketStatistics(st);
    EXPECT_FALSE(st.rttList.empty());
    EXPECT_LT(st.rtt, 20u);
    s.client->iface->CreatePacketTransport()->DeleteStream(ssrc);
    serviceConn->DeleteStream(ssrc);
}

// 100,000 datagrams of garbage at the service: each is counted, and each
// reason writes at most one line a second.
TEST(CarrierPeerTest, FloodOfGarbageWritesOneLineASecondPerReason)
{
    PeerSession s(TRANSPORT_RELAY_MODE_PACKET);
    ASSERT_TRUE(s.Start());
    const uint32_t ssrc = 0x10000021;
    auto rx = s.service->iface->CreatePacketTransport()->CreateAudioStream(Up(ssrc), Down(ssrc), false);
    LogCapture log;
    const auto start = Clock::now();
    {
        Stranger stranger(s.service->port);
        std::mt19937 rng(11);
        for (size_t i = 0; i < 100000; ++i) {
            stranger.Send(Stranger::Next(rng, i, {}));
            if (i % 200 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));  // the receiver keeps up
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    const size_t limit = static_cast<size_t>(seconds) + 1;
    streamCarrier::RtcTransportComponent& c = s.service->c;
    EXPECT_GT(c.Refused(streamCarrier::RTC_REFUSE_UNPROTECT) + c.Refused(streamCarrier::RTC_REFUSE_PARSE), 5000u);
    for (const char* reason : {"refused (parse): ", "refused (unprotect): ", "peer heartbeat refused, count ",
                               "unprotect audio rtp faild!", "srtp_unprotect return ret = 7",
                               "Quick-packet failed find stream"}) {
        EXPECT_LE(log.Count(reason), limit) << reason;
    }
    // What a host sees: a handful of warnings, each with its count.
    auto lines = log.Lines();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const CapturedLine& l) { return l.level < TRANS_LOG_WARN; }),
                lines.end());
    EXPECT_LE(lines.size(), 12 * limit) << [&] {
        std::map<std::string, int> byStart;
        for (const auto& l : lines) {
            ++byStart[l.text.substr(0, 50)];
        }
        std::string out;
        for (const auto& e : byStart) {
            out += std::to_string(e.second) + " x " + e.first + "\n";
        }
        return out;
    }();
    EXPECT_FALSE(log.Matching("refused (unprotect): ").empty());
    s.service->iface->CreatePacketTransport()->DeleteStream(ssrc);
}

// The service restarts with its old keys and SSRCs: its numbers start again,
// the client refuses them as replays and tells its host once.
TEST(CarrierPeerTest, PeerRestartedWithTheSameKeysIsReportedOnce)
{
    PeerSession s(TRANSPORT_RELAY_MODE_PACKET);
    ASSERT_TRUE(s.Start());
    const uint32_t ssrc = 0x10000031;
    PayloadSink sink;
    auto rx = Receiving(*s.client, ssrc, sink);
    Bytes payload(100, 4);
    auto sendBurst = [&](int n) {
        auto tx = s.service->iface->CreatePacketTransport()->CreateAudioStream(Up(ssrc), Down(ssrc), true);
        for (int i = 0; i < n; ++i) {
            uint32_t len = 100;
            tx->SendAudioData(payload.data(), len);
        }
        return tx;
    };
    auto first = sendBurst(100);
    ASSERT_TRUE(sink.WaitCount(100));
    first.reset();
    ASSERT_TRUE(s.RestartService());
    auto second = sendBurst(60);
    FakeHost& host = *s.client->host;
    ASSERT_TRUE(WaitFor([&] { return Count(host, streamCarrier::kStatusPeerReplays, 1) > 0; }));
    second = sendBurst(30);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Count(host, streamCarrier::kStatusPeerReplays, 1), 1u);
    EXPECT_EQ(sink.Count(), 100u);  // nothing of the second run is heard yet
    s.client->iface->CreatePacketTransport()->DeleteStream(ssrc);
}

}  // namespace
