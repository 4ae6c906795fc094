// Two real engine connections made through the adapter exchange command
// messages over UDP on 127.0.0.1, directly and through a lossy relay; tshark
// reads the datagrams; the engine's send captures follow the switch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "RtpDump.h"
#include "engine_pair.h"
#include "frame_test_support.h"
#include "pcap_util.h"
#include "queltoAdapter/RtcCmdProtocol.h"

using streamCarrier::QUELTO_STREAM_DIRECTION_DOWN;
using streamCarrier::QUELTO_STREAM_DIRECTION_UP;

namespace {

using Bytes = std::vector<uint8_t>;

// Makes a fresh directory, with mkdtemp filling in the X characters. An empty string means
// failure; callers check for it before building paths or the rm command from the name.
std::string TempDir()
{
    char tmpl[] = "/tmp/sc_engine_pair.XXXXXX";
    return mkdtemp(tmpl) != nullptr ? std::string(tmpl) : std::string();
}

// 300 command messages of different sizes, sent one per millisecond; what
// arrives through the registry's data-out callback must be the same bytes in
// the same order.
void Exchange(sctest::EnginePair& pair, int waitSeconds)
{
    // Starts as a failure, so a MakeStream that does not set it is noticed.
    int32_t rc = -1;
    // The two ids are mirrored on the other side: 0x3000/0x4000 here, 0x4000/0x3000 for the
    // receiving stream.
    auto up = sctest::MakeStream(pair.Conn(0), pair.ConnId(0), 0x3000, 0x4000, QUELTO_STREAM_DIRECTION_UP, 2, &rc);
    ASSERT_EQ(rc, 0);
    auto down = sctest::MakeStream(pair.Conn(1), pair.ConnId(1), 0x4000, 0x3000, QUELTO_STREAM_DIRECTION_DOWN, 2, &rc);
    ASSERT_EQ(rc, 0);
    streamCarrier::RtcCmdProtocol proto;
    proto.Init(0x3000);
    std::vector<Bytes> sent;
    for (uint32_t i = 0; i < 300; ++i) {
        // Sizes run from 16 to at most 715 bytes and wrap: message 18 has 682, message 19 has 19.
        // The largest leaves room for the command header in the 1024-byte buffer.
        Bytes body(16 + (i * 37) % 700);
        for (size_t k = 0; k < body.size(); ++k) {
            // The start value moves by 131 per message, so neighbours differ in content and a swap
            // is detected.
            body[k] = static_cast<uint8_t>(i * 131 + k);
        }
        streamCarrier::CmdMsgInfo m;
        m.payload = body.data();
        m.payloadLen = static_cast<uint32_t>(body.size());
        uint8_t buf[1024];
        const int n = proto.BuildExternalUserCmd(buf, sizeof(buf), 0x1000 + i, m, static_cast<uint16_t>(i));
        ASSERT_GT(n, 0);
        // The built bytes are kept because buf is reused. The engine is given the stored copy,
        // whose address stays the same when the outer vector grows.
        sent.emplace_back(buf, buf + n);
        QueltoRealTimeDataInfo info{i + 1, 0, 99, 0};
        int32_t r = -10;
        // -10 is treated as "try again": up to 1000 tries, 2 ms apart, or about two seconds.
        // Another result ends the loop, and the assertion then requires 0.
        for (int tries = 0; tries < 1000 && r == -10; ++tries) {
            r = up->QueltoStreamInputRealTimeDataAdaptor(sent.back().data(), static_cast<uint32_t>(n), &info);
            if (r == -10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ASSERT_EQ(r, 0) << "message " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<Bytes> got = down->WaitReceived(sent.size(), waitSeconds);
    // Sizes are compared first, which keeps the index into got within range below.
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i], sent[i]) << "message " << i;
    }
    // They still read as commands.
    streamCarrier::CmdMsgInfo back;
    Bytes last = got.back();
    ASSERT_EQ(proto.Parse(last.data(), static_cast<unsigned>(last.size()), back), 0);
    EXPECT_EQ(back.sequence, 299);
    sctest::DropStream(up);
    sctest::DropStream(down);
}

bool HaveTshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

TEST(EnginePairTest, MessagesArriveExactAndInOrderAndDissectAsQuic)
{
    // Guards datagrams, which the pair's callback fills while the test runs.
    std::mutex mu;
    std::vector<Bytes> datagrams;
    sctest::EnginePair::Options o;
    o.onDatagram = [&](int side, const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lk(mu);
        // One direction is enough for the dissection, and 200 datagrams keep the capture small.
        if (side == 0 && datagrams.size() < 200) {
            datagrams.emplace_back(d, d + n);
        }
    };
    sctest::EnginePair pair(o);
    ASSERT_TRUE(pair.Start());
    Exchange(pair, 10);
    pair.Stop();

    if (!HaveTshark()) {
        GTEST_SKIP() << "tshark missing";
    }
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const std::string pcap = dir + "/quic.pcap";
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_GT(datagrams.size(), 50u);
        // The port must be the one in the decode rule of the tshark command below, or the
        // datagrams are not read as QUIC.
        tarntest::WritePcap(pcap, datagrams, 40002);
    }
    // HOME points to the temporary directory so that a user's tshark settings do not change the
    // result. The command prints one row per datagram.
    const std::string cmd = "HOME='" + dir + "' tshark -n -r '" + pcap +
                            "' -d udp.port==40002,quic -T fields -e quic.header_form 2>/dev/null";
    const std::vector<std::string> rows = tarntest::Split(tarntest::RunCommand(cmd), '\n');
    size_t shortHeaders = 0;
    for (const std::string& r : rows) {
        // A header form of 0 is a QUIC short header, 1 a long one. The count must reach the number
        // of captured datagrams, so a single long or unreadable one fails the test.
        shortHeaders += r == "0" ? 1 : 0;
    }
    EXPECT_EQ(shortHeaders, datagrams.size()) << tarntest::RunCommand(cmd);
    (void)system(("rm -rf '" + dir + "'").c_str());
}

TEST(EnginePairTest, RetransmissionRepairsFivePercentLoss)
{
    sctest::EnginePair::Options o;
    o.relay = true;
    // 15 ms each way adds 30 ms to a round trip, and the loss applies in both directions, so
    // acknowledgements get lost too.
    o.toSide1.delay_us = 15000;
    o.toSide1.loss = 0.05;
    o.toSide0.delay_us = 15000;
    o.toSide0.loss = 0.05;
    o.seed = 7;
    sctest::EnginePair pair(o);
    ASSERT_TRUE(pair.Start());
    Exchange(pair, 20);
    // Without a loss, the exact exchange would say nothing about retransmission.
    EXPECT_GT(pair.RelayStats(0).lost, 0u);  // the link did lose some
}

bool RtpDumpActive()
{
    RtpDump probe;
    return probe.RtpDumpisActive();
}

TEST(EnginePairTest, EngineSendCaptureFollowsTheSwitch)
{
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    // Has to come before the probe, since the switch is read once per process; if an earlier test
    // caused that read, this one can only skip.
    setenv(RTPDUMP_SWITCH_ENV, "1", 1);
    if (!RtpDumpActive()) {
        GTEST_SKIP() << "the switch was read before this test in this process; streamcarrier_engine_capture runs it alone";
    }
    RtpDump::RtpDumpSetPath(dir);
    {
        // The inner scope ends the pair, and with it the capture, before the file is read.
        sctest::EnginePair pair;
        ASSERT_TRUE(pair.Start());
        struct stat st;
        EXPECT_EQ(stat((dir + "/rtpdump_video_send.rtp").c_str(), &st), 0);
    }
    // Complete once the engine stopped it with its connection.
    std::ifstream f(dir + "/rtpdump_video_send.rtp", std::ios::binary);
    ASSERT_TRUE(f.good());
    std::string first;
    std::getline(f, first);
    // getline removes the newline but not the space before it, so the space belongs to the
    // expected text.
    EXPECT_EQ(first, "#!rtpplay1.0 ");
    // The path is static and outlives the test, so it is moved off the directory that is about to
    // be removed.
    RtpDump::RtpDumpSetPath("_");
    (void)system(("rm -rf '" + dir + "'").c_str());
}

TEST(EnginePairTest, NoCaptureWithoutTheSwitch)
{
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    unsetenv(RTPDUMP_SWITCH_ENV);
    if (RtpDumpActive()) {
        GTEST_SKIP() << "the switch was read before this test in this process";
    }
    RtpDump::RtpDumpSetPath(dir);
    {
        sctest::EnginePair pair;
        ASSERT_TRUE(pair.Start());
    }
    struct stat st;
    // stat has to fail for both files: starting the engine alone creates the video file when the
    // switch is on, so its absence here is meaningful.
    EXPECT_NE(stat((dir + "/rtpdump_video_send.rtp").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/rtpdump_audio_send.rtp").c_str(), &st), 0);
    RtpDump::RtpDumpSetPath("_");
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
