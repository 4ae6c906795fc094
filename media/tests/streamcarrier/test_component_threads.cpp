// Two packet-mode components under ThreadSanitizer: start, traffic from
// several threads while the host restarts sockets, changes interfaces, reads
// statistics and the overlay reports health, then UnInit with the peer still
// sending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component_support.h"
#include "packet_fixture.h"

using namespace sctest;

namespace {

TEST(ComponentThreadsTest, TrafficRestartsStatisticsAndUnInit)
{
    Carrier a;
    ASSERT_EQ(a.StartPacket(), 0);
    Carrier b(Access::LocalPort(a.c), 2, 1);
    ASSERT_EQ(b.StartPacket(), 0);
    a.iface->SetRemoteAddress(Loopback(Access::LocalPort(b.c)));

    PayloadSink atB;
    auto bConn = b.iface->CreatePacketTransport();
    auto aConn = a.iface->CreatePacketTransport();
    streamCarrier::TransportStreamUpParam up;
    streamCarrier::TransportStreamDownParam down;
    up.ssrc = down.ssrc = 0x10000020;
    auto rx = bConn->CreateAudioStream(up, down, false);
    rx->RegisterAudioDataCallBack(&atB);
    auto tx = aConn->CreateAudioStream(up, down, true);
    up.ssrc = down.ssrc = 0x20000020;
    auto vtx = aConn->CreateVideoStream(up, down, true);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        std::vector<uint8_t> p(160, 0x33);
        while (!stop) {
            uint32_t len = static_cast<uint32_t>(p.size());
            tx->SendAudioData(p.data(), len);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        std::vector<uint8_t> p(1000, 0x44);
        while (!stop) {
            uint32_t len = static_cast<uint32_t>(p.size());
            vtx->SendVideoData(p.data(), len);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    threads.emplace_back([&] {
        char k[] = "k", v[] = "v";
        char* keys[] = {k};
        char* values[] = {v};
        while (!stop) {
            streamCarrier::RtcTransportComponent::QlnHaCallbackFunc(keys, values, 1);
            TransportSocketUpStatistics upStats;
            TransportSocketDownStatistics downStats;
            a.c.GetSocketUpStatistics(upStats);
            b.c.GetSocketDownStatistics(downStats);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(atB.WaitCount(20));
    for (int i = 0; i < 3; ++i) {
        a.c.TriggerStatistics();
        b.c.TriggerStatistics();
        EXPECT_EQ(b.c.InnerRestart(), 0);
        a.iface->SetRemoteAddress(Loopback(Access::LocalPort(b.c)));
        MediaNicParam lo;
        std::strcpy(lo.address, "127.0.0.1");
        lo.isMain = 1;
        a.iface->SetMpNetworkInterface({lo});
        b.iface->SetRemoteAddress(Loopback(Access::LocalPort(a.c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const size_t before = atB.Count();
    EXPECT_TRUE(WaitFor([&] { return atB.Count() > before + 10; }));
    // The receiving side goes first, with datagrams still arriving.
    b.iface->UnInit();
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    a.iface->UnInit();
}

}  // namespace
