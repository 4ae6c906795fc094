// Components under ThreadSanitizer. Packet mode: start, traffic from
// several threads while the host restarts sockets, changes interfaces, reads
// statistics and the overlay reports health, then UnInit with the peer still
// sending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component_session.h"
#include "component_support.h"
#include "packet_fixture.h"
#include "sc_test_support.h"

using namespace sctest;

namespace {

// Three threads send audio, send video and read statistics while the main thread restarts and
// rebinds sockets. Payloads are not compared; the sink's growing count shows that traffic
// survives, and the sanitizer judges the rest.
TEST(ComponentThreadsTest, TrafficRestartsStatisticsAndUnInit)
{
    Carrier a;
    ASSERT_EQ(a.StartPacket(), 0);
    Carrier b(Access::LocalPort(a.c), 2, 1);
    ASSERT_EQ(b.StartPacket(), 0);
    // The addresses are set in two steps because each needs the other's bound port: b is built
    // with a's, and a can learn b's only once b has started.
    a.iface->SetRemoteAddress(Loopback(Access::LocalPort(b.c)));

    PayloadSink atB;
    auto bConn = b.iface->CreatePacketTransport();
    auto aConn = a.iface->CreatePacketTransport();
    streamCarrier::TransportStreamUpParam up;
    streamCarrier::TransportStreamDownParam down;
    // Sender and receiver share this SSRC, which is how b's stream gets what a's stream sends.
    up.ssrc = down.ssrc = 0x10000020;
    auto rx = bConn->CreateAudioStream(up, down, false);
    rx->RegisterAudioDataCallBack(&atB);
    auto tx = aConn->CreateAudioStream(up, down, true);
    up.ssrc = down.ssrc = 0x20000020;
    // No stream is created at b for this SSRC, so the video only adds load; progress is judged by
    // the audio sink alone.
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
            // Called on the class without an instance, so the health report runs against both
            // components while their sockets are being replaced.
            streamCarrier::RtcTransportComponent::QlnHaCallbackFunc(keys, values, 1);
            TransportSocketUpStatistics upStats;
            TransportSocketDownStatistics downStats;
            a.c.GetSocketUpStatistics(upStats);
            b.c.GetSocketDownStatistics(downStats);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Traffic must be flowing before the first restart, or the rounds below would disturb nothing.
    ASSERT_TRUE(atB.WaitCount(20));
    for (int i = 0; i < 3; ++i) {
        a.c.TriggerStatistics();
        b.c.TriggerStatistics();
        EXPECT_EQ(b.c.InnerRestart(), 0);
        // The restart may have given b a new local port, so a is pointed at it again; otherwise
        // its media would go to the old one.
        a.iface->SetRemoteAddress(Loopback(Access::LocalPort(b.c)));
        MediaNicParam lo;
        std::strcpy(lo.address, "127.0.0.1");
        lo.isMain = 1;
        a.iface->SetMpNetworkInterface({lo});
        // The interface change can rebind a's sockets as well, so b is told a's current port in
        // turn.
        b.iface->SetRemoteAddress(Loopback(Access::LocalPort(a.c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken after the last round, so the 11 or more payloads demanded next can only have come
    // through the replaced sockets.
    const size_t before = atB.Count();
    EXPECT_TRUE(WaitFor([&] { return atB.Count() > before + 10; }));
    // The receiving side goes first, with datagrams still arriving.
    b.iface->UnInit();
    // Set only after b is gone, so the senders and the statistics reader also run during and after
    // b's UnInit. The threads use a and its streams, so a's own UnInit has to wait for the joins.
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    a.iface->UnInit();
}

}  // namespace

namespace {

// Two frame-mode components under ThreadSanitizer: start, media both ways,
// the host reading statistics and re-initialising the client while its
// streams still send, then UnInit of the service with the client sending.
TEST(ComponentThreadsTest, FrameModeStartTrafficReInitAndUnInit)
{
    sctest::LogCapture logs;
    sctest::CarrierSession::Options o;
    o.frames = 60;
    o.hevc = false;
    // Sends may be refused while the client re-initialises, and the service goes away early, so
    // the session must not count a failed send as an error.
    o.expectSends = false;
    o.waitSeconds = 1;
    sctest::CarrierSession s(o);
    ASSERT_TRUE(s.Start());
    std::atomic<bool> stop{false};
    // Run gets its own thread so that the main thread can step in while media is moving.
    std::thread traffic([&] { s.Run(); });
    std::thread reader([&] {
        while (!stop) {
            for (int i = 0; i < 2; ++i) {
                TransportSocketUpStatistics up;
                TransportSocketDownStatistics down;
                s.Car(i).c.GetSocketUpStatistics(up);
                s.Car(i).c.GetSocketDownStatistics(down);
                s.Car(i).c.TriggerStatistics();
                streamCarrier::TransportSendConnectionStatistics cup;
                (void)s.Side(i).frame->GetUpStatistics(cup);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // At least 10 of the 60 frames must have arrived, so the re-initialisation falls in running
    // traffic and not in the start-up.
    EXPECT_TRUE(WaitFor([&] { return s.Side(1).video->Wait(0, 0).size() >= 10; }, 10000));

    Carrier& client = s.Car(0);
    StreamCarrierReInitParam re;
    // Keys, SSRC ranges and peer address are the client's own, so the re-initialisation replaces
    // the set-up without changing what the peer expects.
    re.localCrypto = client.common.localCrypto;
    re.remoteCrypto = client.common.remoteCrypto;
    re.ssrcRanges = client.common.ssrcRanges;
    re.remoteAddress = client.common.remoteAddress;
    re.sendID = 0x1111;
    re.dcid = 0x2222;
    EXPECT_EQ(client.iface->ReInit(re), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.Car(1).iface->UnInit();
    traffic.join();
    stop = true;
    // The reader touches both components and their frame connections, so it must have ended before
    // the session is stopped.
    reader.join();
    s.Stop();
}

}  // namespace
