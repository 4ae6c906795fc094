// The RTP inside the DATAGRAM frames of a video stream, read by tshark: one
// payload type, consecutive sequence numbers and one marker per frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "fa_test_support.h"
#include "pcap_util.h"
#include "plain_datagrams.h"
#include "video_test_support.h"

namespace {

TEST(VideoWire, RtpOfEveryFrameDissects)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark missing (scripts/install-deps)";
    }
    // The lock and the list are declared before the pair because its callback refers to them: on
    // an early return from a failed ASSERT the pair is destroyed first.
    std::mutex mu;
    std::vector<std::vector<uint8_t>> udp;
    sctest::EnginePair::Options o;
    o.plain = true;
    o.onDatagram = [&](int side, const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lk(mu);
        // Side 0 carries the sending stream, so what is reported for the other side stays out of
        // the capture. Each buffer is copied for reading after the engines have stopped.
        if (side == 0) {
            udp.emplace_back(d, d + n);
        }
    };
    sctest::EnginePair pair(o);
    ASSERT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    auto upCb = std::make_shared<sctest::UpRecorder>();
    auto downCb = std::make_shared<sctest::DownRecorder>();
    const uint32_t ssrc = 0x7300;
    int32_t rc = -1;
    auto down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), ssrc, downCb, downProto,
                                      sctest::VideoStreamOptions(), &rc);
    ASSERT_EQ(rc, 0);
    auto up = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), ssrc, upCb, upProto, sctest::VideoStreamOptions(), &rc);
    ASSERT_EQ(rc, 0);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(downCb->Wait(frames.size(), 10).size(), frames.size());
    sctest::DropVideo(up);
    sctest::DropVideo(down);
    pair.Stop();

    std::vector<std::vector<uint8_t>> rtp;
    {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& d : udp) {
            std::vector<std::vector<uint8_t>> dgs;
            if (plain_quic::ExtractDatagrams(d.data(), d.size(), 4, dgs)) {
                rtp.insert(rtp.end(), dgs.begin(), dgs.end());
            }
        }
    }
    ASSERT_GT(rtp.size(), frames.size());
    char tmpl[] = "/tmp/sc_video_wire.XXXXXX";
    // mkdtemp replaces the X characters in place, which is why tmpl is a writable array and the
    // path is copied only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string pcap = dir + "/video.pcap";
    tarntest::WritePcap(pcap, rtp, 40004);
    // The directory serves as HOME so that a user's own tshark settings do not change the output.
    // Port 40004, the one given to WritePcap, is decoded as RTP, and each row holds SSRC, payload
    // type, sequence number and marker, in that order.
    const std::string cmd = "HOME='" + dir + "' tshark -n -r '" + pcap +
                            "' -d udp.port==40004,rtp -Y rtp -T fields -E separator=, -e rtp.ssrc -e rtp.p_type "
                            "-e rtp.seq -e rtp.marker 2>/dev/null";
    const std::vector<std::string> rows = tarntest::Split(tarntest::RunCommand(cmd), '\n');
    std::set<std::string> types;
    std::map<uint32_t, int> markers;  // first sighting of each sequence number
    std::vector<uint32_t> seqs;
    for (const std::string& r : rows) {
        std::vector<std::string> f = tarntest::Split(r, ',');
        // Base 0 lets strtoul accept the SSRC in hexadecimal with its 0x prefix. Short rows, such
        // as an empty last one, and rows of another SSRC are passed over.
        if (f.size() < 4 || std::strtoul(f[0].c_str(), nullptr, 0) != ssrc) {
            continue;
        }
        const uint32_t seq = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
        if (markers.count(seq) != 0) {
            continue;  // a retransmission
        }
        types.insert(f[1]);
        // tshark prints a boolean field as 1 or as True depending on its release, so both count as
        // a set marker.
        markers[seq] = f[3] == "1" || f[3] == "True" ? 1 : 0;
        seqs.push_back(seq);
    }
    ASSERT_FALSE(seqs.empty()) << tarntest::RunCommand(cmd);
    EXPECT_EQ(types, (std::set<std::string>{"122"}));
    // The plain reader skips what follows a congestion-feedback frame in the
    // same packet, so a datagram may now and then be missing from the
    // capture: the numbers must still only grow, by one as a rule.
    int gaps = 0;
    for (size_t i = 1; i < seqs.size(); ++i) {
        // The mask keeps the step right over the 16-bit wrap: from 65535 to 0 it is 1. A step
        // backwards turns into a large number, from 5 to 4 it is 65535, and fails the upper limit.
        const uint32_t step = (seqs[i] - seqs[i - 1]) & 0xFFFF;
        EXPECT_GE(step, 1u) << i;
        EXPECT_LE(step, 2u) << i;
        gaps += step == 2 ? 1 : 0;
    }
    EXPECT_LE(gaps, 1);
    int total = 0;
    for (const auto& m : markers) {
        total += m.second;
    }
    EXPECT_LE(total, static_cast<int>(frames.size()));
    // A datagram missing from the capture may have carried a marker, so each gap lowers the
    // minimum by one: with 20 frames and one gap, 19 or 20 markers pass.
    EXPECT_GE(total, static_cast<int>(frames.size()) - gaps);
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
