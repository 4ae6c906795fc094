// The component in frame mode: refused starts and re-initialisation with
// the whole socket set-up, two components on loopback.
#include <gtest/gtest.h>

#include "component_support.h"
#include "frame/RtcFrameConnection.h"
#include "packet_fixture.h"
#include "sc_test_support.h"

using namespace sctest;

namespace {

StreamCarrierInitFrameParam Frame(uint32_t send, uint32_t dst)
{
    StreamCarrierInitFrameParam f;
    f.sendID = send;
    f.dcid = dst;
    return f;
}

TEST(ComponentFrameTest, RefusedEngineStartLeavesNothingRunning)
{
    LogCapture log;
    Carrier car;
    car.common.relayMode = TRANSPORT_RELAY_MODE_FRAME;
    car.iface->InitStreamCarrier(car.create);
    auto first = car.iface->CreateFrameTransport();
    auto second = car.iface->CreateFrameTransport();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(log.Count("connection has been created"), 1u);
    StreamCarrierInitCommonParam packetMode = car.common;
    packetMode.relayMode = TRANSPORT_RELAY_MODE_PACKET;
    EXPECT_EQ(car.iface->InitAndStartFrame(car.socketCb, packetMode, Frame(1, 2)), -1);
    // The engine takes only QUIC mode 0.
    StreamCarrierInitFrameParam f = Frame(1, 2);
    f.quicMode = 1;
    EXPECT_EQ(car.iface->InitAndStartFrame(car.socketCb, car.common, f), -1);
    EXPECT_FALSE(Access::HasWatch(car.c));
    EXPECT_FALSE(Access::Sockets(car.c).RecvThreadRunning());
    EXPECT_EQ(Access::LocalPort(car.c), 0);
    // Keys the connection refuses.
    car.common.remoteCrypto.keyLength = 12;
    EXPECT_EQ(car.iface->InitAndStartFrame(car.socketCb, car.common, Frame(1, 2)), -1);
    EXPECT_FALSE(Access::HasWatch(car.c));
}

// A service (scene 2, fixed port) and a client. After the service's ReInit
// its sockets are set up whole again: the client's heartbeats are still
// answered and its move to a new port still reaches the host.
TEST(ComponentFrameTest, ReInitKeepsTheWholeSocketSetUp)
{
    Carrier service;
    service.create.scene = 2;
    service.create.enableService = 1;
    service.common.relayMode = TRANSPORT_RELAY_MODE_FRAME;
    service.common.localCrypto = Key(0x40);
    service.common.remoteCrypto = Key(0x50);
    service.c.RegisterCb(*service.host);
    service.iface->InitStreamCarrier(service.create);
    service.iface->CreateFrameTransport();
    ASSERT_EQ(service.iface->InitAndStartFrame(service.socketCb, service.common, Frame(0x2222, 0x1111)), 0);
    ASSERT_EQ(Access::LocalPort(service.c), service.port);

    Carrier client(service.port);
    client.common.relayMode = TRANSPORT_RELAY_MODE_FRAME;
    client.common.localCrypto = Key(0x50);
    client.common.remoteCrypto = Key(0x40);
    client.c.RegisterCb(*client.host);
    client.iface->InitStreamCarrier(client.create);
    client.iface->CreateFrameTransport();
    ASSERT_EQ(client.iface->InitAndStartFrame(client.socketCb, client.common, Frame(0x1111, 0x2222)), 0);
    ASSERT_TRUE(WaitFor([&] { return Access::Audio(client.c).GetRecvCount() > 0; }));

    StreamCarrierReInitParam re;
    re.localCrypto = service.common.localCrypto;
    re.remoteCrypto = service.common.remoteCrypto;
    re.ssrcRanges = service.common.ssrcRanges;
    re.remoteAddress = Loopback(9);  // the client's address is learnt again
    re.sendID = 0x2222;
    re.dcid = 0x1111;
    ASSERT_EQ(service.iface->ReInit(re), 0);
    EXPECT_FALSE(Access::Restarting(service.c));
    EXPECT_TRUE(Access::HasWatch(service.c));

    ASSERT_EQ(client.c.InnerRestart(), 0);
    const uint16_t moved = Access::LocalPort(client.c);
    const uint64_t before = Access::Audio(client.c).GetRecvCount();
    EXPECT_TRUE(WaitFor([&] {
        for (auto& change : service.host->Get(&FakeHost::addrChanges)) {
            if (change.first == "127.0.0.1" && change.second == moved) {
                return true;
            }
        }
        return false;
    })) << moved;
    EXPECT_TRUE(WaitFor([&] { return Access::Audio(client.c).GetRecvCount() > before; }));

    // One that keeps the key and moves the audio heartbeat onto an SSRC
    // adaptive audio numbered under it is refused by name before anything
    // is torn down: the client is still answered.
    auto frameConn = std::dynamic_pointer_cast<streamCarrier::RtcFrameConnection>(service.iface->CreateFrameTransport());
    ASSERT_NE(frameConn, nullptr);
    const uint32_t adaptive = re.ssrcRanges.audioSendSsrcBegin + 5;
    frameConn->NoteAdaptiveSequence(adaptive, 700);
    StreamCarrierReInitParam onAdaptive = re;
    onAdaptive.ssrcRanges.audioSendSsrcBegin = adaptive;
    LogCapture log;
    EXPECT_EQ(service.iface->ReInit(onAdaptive), streamCarrier::RTC_HEARTBEAT_SSRC_OF_ADAPTIVE);
    EXPECT_EQ(log.Count("RTC_HEARTBEAT_SSRC_OF_ADAPTIVE"), 1u);
    EXPECT_FALSE(Access::Restarting(service.c));
    EXPECT_TRUE(Access::HasWatch(service.c));
    const uint64_t answered = Access::Audio(client.c).GetRecvCount();
    EXPECT_TRUE(WaitFor([&] { return Access::Audio(client.c).GetRecvCount() > answered; }));

    // A re-initialisation whose keys the connection refuses leaves the
    // component stopped, sends refused.
    re.localCrypto.keyLength = 0;
    EXPECT_EQ(service.iface->ReInit(re), -1);
    EXPECT_TRUE(Access::Restarting(service.c));
    std::vector<uint8_t> hb = Rtp(0x80, 96, 0x10000000, 43);
    EXPECT_FALSE(service.c.SendRawData(TRANSPORT_SOCK_HEARTBEAT, hb.data(), 43));
}

}  // namespace
