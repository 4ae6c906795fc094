// External check: packets of our writer, put into a capture file, must be
// decoded by tshark as RTP with the fields and extension elements we wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcap_util.h"
#include "rtp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;


// Three video packets and one audio packet are built, and a row of expected values is stored for
// each at the same index. One tshark run then prints one line per packet, so line i is compared
// with row i.
TEST(TARN_SUITE(TarnRtpPcap), TsharkDecodesOurPackets)
{
    ASSERT_EQ(system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
    tarntest::TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());

    // Every element once: BWE, big sequence, E2E, metadata, video info, RTM.
    RtpSender video(0);
    tarntest::SetupVideoSender(video, 65534, 0, false);
    TarnRtpParams params;
    params.pt = 96;
    params.enableRef = 1;
    params.enableBwe = 1;
    params.bweId = 1;
    // The first packet built gets initSeq + 1, so 65534 yields 65535, 0 and 1 and takes the 16-bit
    // sequence number through its wrap.
    params.initSeq = 65534;
    params.enableRtm = 1;
    params.rtmId = 11;
    video.SetRtpParams(params);
    QueltoRTPExtHeadParams ext{1, 1, 0, 1};
    video.SetRtpExtHeadParams(ext);
    video.SetLocalSsrc(0x11223344u);

    RtpSender audio(1);
    TarnRtpParams ap;
    ap.pt = 111;
    ap.enableRef = 1;
    ap.enableBwe = 0;
    ap.initSeq = 10;
    audio.SetRtpParams(ap);
    // Only the third flag is set and BWE is off, so the audio packet is expected to carry element
    // 2 alone.
    QueltoRTPExtHeadParams aext{0, 0, 1, 0};
    audio.SetRtpExtHeadParams(aext);
    audio.SetLocalSsrc(0x55667788u);

    std::vector<std::vector<uint8_t>> packets;
    struct Expect {
        uint32_t seq, ts, marker, pt;
        std::string ids, lens;
        uint32_t extWords;
        // Used as a flag for the padding bit, not as a byte count.
        uint32_t padding;
    };
    std::vector<Expect> expect;
    const uint8_t payload[100] = {1};
    const uint8_t trailer[10] = {9, 9, 9};
    for (int i = 0; i < 3; ++i) {
        RawPacket raw;
        raw.payloadType = 96;
        raw.timestamp = 90000u * static_cast<uint32_t>(i + 1);
        raw.first = i == 0;
        raw.marker = i == 2;
        // Zero metadata means that element 3 is left out, so only the middle packet has it.
        raw.metadata = i == 1 ? 0x123456 : 0;
        raw.frameId = 7;
        raw.frameTypeCode = 1;
        raw.refs.Push(6);
        raw.refs.Push(5);
        raw.refCount = 2;
        raw.rtmHasValue2 = i != 2;
        // Ten trailer bytes plus the count byte that ends RTP padding give the padding count of 11
        // checked below.
        if (i == 2) {
            raw.trailer = trailer;
            raw.trailerLen = 10;
        }
        raw.AddPiece(payload, 100);
        RtpPacket pkt;
        ExtE2EInfo e2e;
        ASSERT_EQ(video.BuildPacket(raw, pkt, e2e), 0);
        // pkt lives for one round only, so its bytes are copied out here.
        packets.push_back(tarntest::Bytes(pkt));
        // Ids in wire order; the reported length counts the data bytes (size - 1).
        std::string ids = "1,9,6,";
        std::string lens = "11,3,7,";
        if (raw.metadata != 0) {
            ids += "3,";
            lens += "3,";
        }
        ids += "4,11";
        lens += "11,";
        lens += raw.rtmHasValue2 ? "7" : "3";
        // The RTP length field does not count the 4-byte extension header. With one header byte
        // per element, the first packet has 12 + 4 + 8 + 12 + 8 = 44 bytes, or 11 words; metadata
        // makes it 12, and the shorter RTM element of the last packet makes it 10.
        uint32_t words = (pkt.extLen - 4) / 4;
        expect.push_back({static_cast<uint32_t>((65535 + i) % 65536), raw.timestamp, raw.marker, 96, ids, lens,
                          words, i == 2 ? 1u : 0u});
    }
    {
        RawPacket raw;
        raw.payloadType = 111;
        raw.timestamp = 480;
        raw.marker = 1;
        raw.first = 1;
        raw.vad = 1;
        raw.audioLevel = 20;
        raw.AddPiece(payload, 40);
        RtpPacket pkt;
        ExtE2EInfo e2e;
        ASSERT_EQ(audio.BuildPacket(raw, pkt, e2e), 0);
        packets.push_back(tarntest::Bytes(pkt));
        // Sequence 10 + 1, and one header byte plus 3 data bytes, which fill exactly one word.
        expect.push_back({11, 480, 1, 111, "2", "3", 1, 0});
    }

    std::string pcap = dir.Path() + "/rtp.pcap";
    tarntest::WritePcap(pcap, packets, 40002);
    // The -d option forces the RTP decoder onto this port. occurrence=a with the comma aggregator
    // joins repeated fields into one column, such as 1,9,6,4,11. HOME points to the temporary
    // directory to keep the user's own tshark settings out of the result.
    std::string cmd = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                      "' -d udp.port==40002,rtp -T fields -E separator=/t -E occurrence=a -E aggregator=, "
                      "-e rtp.version -e rtp.seq -e rtp.timestamp -e rtp.ssrc -e rtp.marker -e rtp.p_type "
                      "-e rtp.padding -e rtp.ext.profile -e rtp.ext.len -e rtp.ext.rfc5285.id "
                      "-e rtp.ext.rfc5285.len -e rtp.padding.count 2>/dev/null";
    std::string out = tarntest::RunCommand(cmd);
    std::vector<std::string> lines = tarntest::Split(out, '\n');
    // stderr is discarded, so a failed tshark run shows up here as missing lines. The check also
    // keeps lines[i] in range.
    ASSERT_EQ(lines.size(), expect.size()) << out;
    for (size_t i = 0; i < expect.size(); ++i) {
        std::vector<std::string> f = tarntest::Split(lines[i], '\t');
        // Columns follow the order of the -e options. The padding count is last and has a value
        // only for a padded packet, so the twelfth column is demanded only there.
        ASSERT_GE(f.size(), 11u) << lines[i];
        const Expect& e = expect[i];
        EXPECT_EQ(f[0], "2") << lines[i];
        EXPECT_EQ(f[1], std::to_string(e.seq)) << lines[i];
        EXPECT_EQ(f[2], std::to_string(e.ts)) << lines[i];
        EXPECT_EQ(f[4], e.marker ? "1" : "0") << lines[i];
        EXPECT_EQ(f[5], std::to_string(e.pt)) << lines[i];
        EXPECT_EQ(f[6], e.padding ? "1" : "0") << lines[i];
        EXPECT_EQ(f[7], "0xbede") << lines[i];
        EXPECT_EQ(f[8], std::to_string(e.extWords)) << lines[i];
        EXPECT_EQ(f[9], e.ids) << lines[i];
        EXPECT_EQ(f[10], e.lens) << lines[i];
        if (e.padding) {
            ASSERT_GE(f.size(), 12u) << lines[i];
            EXPECT_EQ(f[11], "11") << lines[i];
        }
    }
}
