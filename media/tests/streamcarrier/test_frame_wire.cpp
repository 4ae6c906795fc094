// The wire of a frame connection as tshark dissects it: heartbeats as RTP of
// payload type 96 (with the version block as header extension 0x0100), engine
// packets as QUIC short headers, and with QUIC protection off the RTP inside
// their DATAGRAM frames.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "fa_test_support.h"
#include "frame_conn_fixture.h"
#include "pcap_util.h"
#include "plain_datagrams.h"
#include "sc_test_support.h"
#include "video_test_support.h"

namespace {

// Returns one row per packet, fields separated by commas and left empty where tshark found none.
// HOME points into the scratch directory so that a user's own tshark settings cannot change the
// result. The arguments go into a shell command, so paths must not contain single quotes.
std::vector<std::string> Fields(const std::string& pcap, uint16_t port, const std::string& proto,
                                const std::string& fields, const std::string& dir)
{
    const std::string cmd = "HOME='" + dir + "' tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(port) +
                            "," + proto + " -T fields -E separator=, " + fields + " 2>/dev/null";
    return tarntest::Split(tarntest::RunCommand(cmd), '\n');
}

// Captures what side 0 sends, split into engine packets and the rest, while 20 video frames and 20
// heartbeats go out. After the stop, each group is written to a pcap and read back through tshark,
// so an independent dissector judges the format.
TEST(FrameWire, HeartbeatsEnginePacketsAndTheirDatagrams)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark missing (scripts/install-deps)";
    }
    sctest::LogCapture logs;
    sctest::FramePair::Options o;
    o.quicCrypto = false;  // a setting a peer may use: the DATAGRAM payloads in the clear
    sctest::FramePair pair(o);
    std::mutex mu;
    std::vector<std::vector<uint8_t>> engine;
    std::vector<std::vector<uint8_t>> raw;
    // Set before Start() so that the first packets are captured too.
    pair.Side(0).onSend = [&](const uint8_t* d, size_t n, bool isEngine) {
        std::lock_guard<std::mutex> lk(mu);
        (isEngine ? engine : raw).emplace_back(d, d + n);
    };
    ASSERT_TRUE(pair.Start());
    auto down = std::make_shared<sctest::DownRecorder>();
    streamCarrier::TransportStreamDownParam vd;
    vd.ssrc = 0x20000031;
    ASSERT_NE(pair.Conn(1).CreateVideoDownStream(vd, down, streamCarrier::TransportVideoDownParam()), nullptr);
    streamCarrier::TransportStreamUpParam vu;
    vu.ssrc = 0x20000031;
    vu.minBitrate = 300;
    vu.maxBitrate = 4000;
    streamCarrier::TransportVideoUpParam vup;
    vup.enableFrameAnalysis = 1;
    auto up = pair.Conn(0).CreateVideoUpStream(vu, nullptr, vup);
    ASSERT_NE(up, nullptr);
    const fatest::Bytes& s = fatest::Encode("libx264", "keyint=10", 20, {"-profile:v", "baseline"});
    std::vector<fatest::Bytes> frames = fatest::SplitFrames(s, true);
    ASSERT_EQ(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        streamCarrier::TransportVideoFrameInfo f;
        f.data = frames[i].data();
        f.length = static_cast<uint32_t>(frames[i].size());
        f.timeStamp = static_cast<uint32_t>(i * 33);
        f.frameType = fatest::IsKeyFrame(frames[i], true) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                                           : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        f.width = 320;
        f.height = 240;
        bool drop = false;
        ASSERT_EQ(up->SendVideoFrame(f, drop), 0);
        // Twenty heartbeats, alternating between audio and video; the first four ask for the
        // version block. The counts 20 and 4 expected below come from here.
        ASSERT_EQ(pair.Conn(0).SendEmptyPacket(i % 2 == 0 ? TRANSPORT_STREAM_AUDIO : TRANSPORT_STREAM_VIDEO, i < 4), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(down->Wait(frames.size(), 10).size(), frames.size());
    pair.Stop();

    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/sc_frame_wire.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // Taken only after the stop: the send callback locks the same mutex, and holding it earlier
    // could block a sending thread.
    std::lock_guard<std::mutex> lk(mu);
    // Heartbeats: SRTP keeps the header readable.
    tarntest::WritePcap(dir + "/hb.pcap", raw, 40010);
    int versioned = 0;
    int beats = 0;
    for (const std::string& r : Fields(dir + "/hb.pcap", 40010, "rtp", "-e rtp.p_type -e rtp.ext.profile -e rtp.ssrc",
                                       dir)) {
        const auto f = tarntest::Split(r, ',');
        // Drops blank rows and packets that were not dissected as RTP; the count of 20 then
        // exposes a heartbeat lost this way.
        if (f.empty() || f[0].empty()) {
            continue;
        }
        EXPECT_EQ(f[0], "96") << r;
        ++beats;
        // The three spellings are the same value, 256, as tshark may print it. A heartbeat without
        // the extension has no second field and adds 0.
        versioned += f.size() > 1 && (f[1] == "0x0100" || f[1] == "0x00000100" || f[1] == "256") ? 1 : 0;
    }
    EXPECT_EQ(beats, 20);
    EXPECT_EQ(versioned, 4);
    // Engine packets: QUIC short headers. tshark needs the 16-byte sample
    // behind the packet number, which the smallest acknowledgements lack.
    for (const auto& d : engine) {
        // The top bit is clear for a short header and the next one, the fixed bit, is set: 0x43
        // passes, a long header such as 0xC3 does not.
        EXPECT_EQ(d[0] & 0xC0, 0x40);
    }
    std::vector<std::vector<uint8_t>> sampled;
    for (const auto& d : engine) {
        // First byte, 4-byte connection ID, the longest packet number of 4 bytes and the sample:
        // 25 bytes at least.
        if (d.size() >= 1 + 4 + 4 + 16) {
            sampled.push_back(d);
        }
    }
    ASSERT_GT(sampled.size(), frames.size());
    tarntest::WritePcap(dir + "/quic.pcap", sampled, 40012);
    size_t shortHeaders = 0;
    for (const std::string& r : Fields(dir + "/quic.pcap", 40012, "quic", "-e quic.header_form", dir)) {
        if (!r.empty()) {
            EXPECT_EQ(r.substr(0, 1), "0") << r;
            ++shortHeaders;
        }
    }
    // A packet tshark could not read as QUIC leaves an empty row, so equal counts mean that each
    // one was recognised.
    EXPECT_EQ(shortHeaders, sampled.size());
    // Their DATAGRAM payloads: the video stream's RTP.
    std::vector<std::vector<uint8_t>> rtp;
    for (const auto& d : engine) {
        std::vector<std::vector<uint8_t>> dgs;
        // Readable only because QUIC protection is off. The 4 is the connection ID length, as in
        // the size limit above.
        if (plain_quic::ExtractDatagrams(d.data(), d.size(), 4, dgs)) {
            rtp.insert(rtp.end(), dgs.begin(), dgs.end());
        }
    }
    ASSERT_GT(rtp.size(), frames.size());
    tarntest::WritePcap(dir + "/rtp.pcap", rtp, 40014);
    std::set<std::string> types;
    for (const std::string& r : Fields(dir + "/rtp.pcap", 40014, "rtp", "-e rtp.ssrc -e rtp.p_type", dir)) {
        const auto f = tarntest::Split(r, ',');
        // Base 0 lets strtoul accept the SSRC in hex or decimal, whichever tshark prints.
        if (f.size() == 2 && std::strtoul(f[0].c_str(), nullptr, 0) == 0x20000031u) {
            types.insert(f[1]);
        }
    }
    // Comparing the whole set demands that the stream was seen at all and used no other payload
    // type.
    EXPECT_EQ(types, (std::set<std::string>{"122"}));
    // Setting the variable to any value, even an empty one, keeps the captures for inspection.
    if (std::getenv("SC_KEEP_WIRE") == nullptr) {
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
}

}  // namespace
