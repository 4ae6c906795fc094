// Packet-mode RTP and heartbeats as the sockets carried them, dissected by
// tshark: SRTP leaves the RTP headers and extension elements readable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet_fixture.h"
#include "pcap_util.h"
#include "sc_test_support.h"

namespace {

// Sends one audio packet, one command packet and two empty packets from a packet connection to a
// loopback socket, then has tshark read back what arrived. The datagrams go from the socket into
// wire, from there into a pcap file, and return as rows of text fields. Rows are compared by
// position, so the four sends must stay in the same order as the expected table.
TEST(PacketWireTest, TsharkReadsProtectedPacketsAndHeartbeats)
{
    ASSERT_EQ(system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
    sctest::LogCapture log;
    ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
    tarntest::TmpDir dir;
    std::vector<sctest::Bytes> wire;
    {
        uint16_t port = 0;
        int fd = sctest::BindLoopbackUdp(port);
        sctest::PacketSide side(6);
        side.SetPeer(port);
        ASSERT_EQ(side.Start(true, sctest::Crypto(1), sctest::Crypto(2)), 0);
        RtcPacketConnection& c = side.Connection();
        auto audio = c.CreateStream(0x10000011, true, TRANSPORT_STREAM_AUDIO, 1);
        auto cmd = c.CreateStream(0x30000012, true, TRANSPORT_STREAM_CMD, 2);
        sctest::Bytes payload(200, 7);
        uint32_t len = 200;
        ASSERT_EQ(audio->SendAudioData(payload.data(), len), 1);
        ASSERT_EQ(cmd->SendCmdData(false, 42, payload.data(), 100), 1);
        ASSERT_EQ(c.SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false), 0);
        ASSERT_EQ(c.SendEmptyPacket(TRANSPORT_STREAM_VIDEO, true), 0);
        // What the peer's socket received.
        for (int i = 0; i < 4; ++i) {
            // The two-second limit turns a packet that never arrives into a failed check; a bare
            // recv would block the test instead.
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(poll(&p, 1, 2000), 0);
            sctest::Bytes buf(2048);
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            ASSERT_GT(n, 0);
            buf.resize(static_cast<size_t>(n));
            wire.push_back(buf);
        }
        c.DeleteStream(0x10000011);
        c.DeleteStream(0x30000012);
        side.Stop();
        close(fd);
    }
    const std::string pcap = dir.Path() + "/packet.pcap";
    tarntest::WritePcap(pcap, wire, 40020);
    // The port in the -d option has to equal the one given to WritePcap, since it is what makes
    // tshark dissect these UDP payloads as RTP.
    const std::string cmd = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                            "' -d udp.port==40020,rtp -T fields -E separator=/t -E occurrence=f "
                            "-e rtp.p_type -e rtp.ssrc -e rtp.seq -e rtp.ext.profile -e rtp.ext.len "
                            "-e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.len -e udp.length -e _ws.malformed 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : tarntest::Split(tarntest::RunCommand(cmd), '\n')) {
        rows.push_back(tarntest::Split(line + "\t", '\t'));
    }
    ASSERT_EQ(rows.size(), 4u);
    // The length column includes the UDP header. Row one is 8 for UDP, 12 for RTP, 8 for the
    // extension (a 4-byte header and one 4-byte word), 200 of payload and 10 for the
    // authentication tag, 238 in all. An empty last column means tshark found nothing malformed.
    const std::vector<std::vector<std::string>> expect = {
        {"100", "0x10000011", "0", "0x1000", "1", "30", "2", std::to_string(8 + 12 + 8 + 200 + 10), ""},
        {"99", "0x30000012", "0", "0x1000", "3", "21", "8", std::to_string(8 + 12 + 16 + 100 + 10), ""},
        {"96", "0x10000000", "0", "", "", "", "", std::to_string(8 + 43 + 10), ""},
        {"96", "0x20000000", "0", "0x0100", "3", "", "", std::to_string(8 + 59 + 10), ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        rows[i].resize(expect[i].size());
        EXPECT_EQ(rows[i], expect[i]);
    }
    RTCSrtpLibWarp::SrtpShutdown();
}

}  // namespace
