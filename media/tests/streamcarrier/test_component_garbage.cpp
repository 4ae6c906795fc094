// A frame-mode session through a lossy relay while a stranger floods the
// service's own port with 200,000 datagrams of random length and content, a
// fifth of them shaped like the packets the component looks at first. Under
// the address sanitizer nothing may break; the session's media still arrives
// exactly, and no host callback reports anything the peer did not send.
// The program's exit is the leak check of a lossy session.
#include <gtest/gtest.h>

#include <random>

#include "component_session.h"
#include "sc_test_support.h"

using namespace sctest;

namespace {

// Datagram i of the flood: random, or a measurement/cloud-game prefix, or an
// RTP header of payload type 96 with an SSRC inside the session's ranges.
Bytes Garbage(std::mt19937& rng, uint32_t i)
{
    std::uniform_int_distribution<int> length(0, 2100);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes d(static_cast<size_t>(length(rng)));
    for (auto& b : d) {
        b = static_cast<uint8_t>(byte(rng));
    }
    const uint32_t kind = i % 10;
    if (kind == 0 && d.size() >= 2) {
        static const uint8_t kSecond[] = {0xAB, 0xAC, 0xEF, 0xFE};
        d[0] = 0xFF;
        d[1] = kSecond[(i / 10) % 4];
    } else if (kind == 1) {
        if (d.size() < 12) {
            d.resize(12 + d.size());
        }
        static const uint32_t kBase[] = {0x10000000, 0x20000000, 0x30000010, 0x30000020};
        const uint32_t ssrc = kBase[(i / 10) % 4] + ((i / 10) % 4 < 2 ? static_cast<uint32_t>(byte(rng)) : 0);
        d[0] = static_cast<uint8_t>(0x80 | (d[0] & 0x10));  // version 2, extension bit as it comes
        d[1] = static_cast<uint8_t>((d[1] & 0x80) | 96);
        d[8] = static_cast<uint8_t>(ssrc >> 24);
        d[9] = static_cast<uint8_t>(ssrc >> 16);
        d[10] = static_cast<uint8_t>(ssrc >> 8);
        d[11] = static_cast<uint8_t>(ssrc);
    }
    return d;
}

TEST(ComponentGarbage, FloodAtTheServicePortDuringALossySession)
{
    LogCapture logs;
    CarrierSession::Options o;
    o.link.delay_us = 5000;
    o.link.jitter_us = 5000;
    o.link.loss = 0.02;
    o.frames = 120;
    o.hevc = false;
    CarrierSession s(o);
    ASSERT_TRUE(s.Start());

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);
    socklen_t len = sizeof(self);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
    const uint16_t strangerPort = ntohs(self.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.ServicePort());
    std::atomic<uint32_t> flooded{0};
    // Bursts of 1000 every 10 ms, so that the flood spans most of the session.
    std::thread flood([&] {
        std::mt19937 rng(2100);
        for (uint32_t i = 0; i < 200000; ++i) {
            const Bytes d = Garbage(rng, i);
            (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            flooded.store(i + 1);
            if (i % 1000 == 999) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    });
    s.Run();
    flood.join();
    close(fd);
    EXPECT_EQ(flooded.load(), 200000u);
    // Most of the flood got past the socket into the component.
    TransportSocketDownStatistics down;
    s.Car(1).c.GetSocketDownStatistics(down);
    EXPECT_GT(down.recvTotal, 100000u);

    // The media still arrived, exactly as sent.
    const CarrierSession::SideState& client = s.Side(0);
    CarrierSession::SideState& service = s.Side(1);
    const std::vector<Received> got = service.video->Wait(client.frames.size(), 0);
    ASSERT_EQ(got.size(), client.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data, client.frames[i]) << "frame " << i;
    }
    for (int at = 0; at < 2; ++at) {
        SCOPED_TRACE(at == 1 ? "at the service" : "at the client");
        const std::vector<Bytes> cmds = s.Side(at).cmds->Got();
        ASSERT_EQ(cmds.size(), s.Side(1 - at).sentCmds);
        for (size_t i = 0; i < cmds.size(); ++i) {
            ASSERT_EQ(cmds[i], SessionCommand(1 - at, static_cast<uint32_t>(i))) << "command " << i;
        }
        const std::vector<Bytes> audio = s.Side(at).audio->Inputs();
        EXPECT_GE(audio.size(), s.Side(1 - at).sentAudio * 9 / 10);
        for (long k : MatchInOrder(audio, s.Audio())) {
            ASSERT_GE(k, 0) << "an audio input that was not sent, or out of order";
        }
    }
    // Nothing of the stranger reached the service's host.
    for (const auto& change : service.car->host->Get(&FakeHost::addrChanges)) {
        EXPECT_NE(change.second, strangerPort);
    }
    EXPECT_TRUE(service.car->host->Get(&FakeHost::versions).empty());
    EXPECT_TRUE(service.car->host->Get(&FakeHost::haReports).empty());
}

}  // namespace
