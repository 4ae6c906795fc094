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

#include "rtp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

void Put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}
void PutLE32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}
void PutLE16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// Ethernet, IPv4 and UDP around one payload, from port 40000 to 40002.
std::string Frame(const std::vector<uint8_t>& payload)
{
    std::string f;
    f.append("\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00", 14);
    std::string ip;
    ip += static_cast<char>(0x45);
    ip += static_cast<char>(0);
    Put16(ip, static_cast<uint16_t>(20 + 8 + payload.size()));
    Put16(ip, 0);
    Put16(ip, 0x4000);
    ip += static_cast<char>(64);
    ip += static_cast<char>(17);
    Put16(ip, 0);
    ip.append("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
    uint32_t sum = 0;
    for (size_t i = 0; i < ip.size(); i += 2) {
        sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    uint16_t csum = static_cast<uint16_t>(~sum);
    ip[10] = static_cast<char>(csum >> 8);
    ip[11] = static_cast<char>(csum & 0xFF);
    f += ip;
    Put16(f, 40000);
    Put16(f, 40002);
    Put16(f, static_cast<uint16_t>(8 + payload.size()));
    Put16(f, 0);
    f.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return f;
}

void WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets)
{
    std::string out;
    PutLE32(out, 0xa1b2c3d4u);
    PutLE16(out, 2);
    PutLE16(out, 4);
    PutLE32(out, 0);
    PutLE32(out, 0);
    PutLE32(out, 65535);
    PutLE32(out, 1);
    uint32_t t = 1700000000;
    for (const auto& p : packets) {
        std::string fr = Frame(p);
        PutLE32(out, t++);
        PutLE32(out, 0);
        PutLE32(out, static_cast<uint32_t>(fr.size()));
        PutLE32(out, static_cast<uint32_t>(fr.size()));
        out += fr;
    }
    std::ofstream f(path, std::ios::binary);
    f << out;
}

std::string RunCommand(const std::string& cmd)
{
    std::string result;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        result.append(buf, n);
    }
    pclose(p);
    return result;
}

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) {
        parts.push_back(cur);
    }
    return parts;
}

class TmpDir {
public:
    TmpDir()
    {
        char tmpl[] = "/tmp/tarn_pcap_XXXXXX";
        char* d = mkdtemp(tmpl);
        if (d != nullptr) {
            m_path = d;
        }
    }
    ~TmpDir()
    {
        if (!m_path.empty()) {
            std::string cmd = "rm -rf '" + m_path + "'";
            (void)system(cmd.c_str());
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

TEST(TARN_SUITE(TarnRtpPcap), TsharkDecodesOurPackets)
{
    ASSERT_EQ(system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
    TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());

    // Every element once: BWE, big sequence, E2E, metadata, video info, RTM.
    RtpSender video(0);
    tarntest::SetupVideoSender(video, 65534, 0, false);
    TarnRtpParams params;
    params.pt = 96;
    params.enableRef = 1;
    params.enableBwe = 1;
    params.bweId = 1;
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
    QueltoRTPExtHeadParams aext{0, 0, 1, 0};
    audio.SetRtpExtHeadParams(aext);
    audio.SetLocalSsrc(0x55667788u);

    std::vector<std::vector<uint8_t>> packets;
    struct Expect {
        uint32_t seq, ts, marker, pt;
        std::string ids, lens;
        uint32_t extWords;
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
        raw.metadata = i == 1 ? 0x123456 : 0;
        raw.frameId = 7;
        raw.frameTypeCode = 1;
        raw.refs.Push(6);
        raw.refs.Push(5);
        raw.refCount = 2;
        raw.rtmHasValue2 = i != 2;
        if (i == 2) {
            raw.trailer = trailer;
            raw.trailerLen = 10;
        }
        raw.AddPiece(payload, 100);
        RtpPacket pkt;
        ExtE2EInfo e2e;
        ASSERT_EQ(video.BuildPacket(raw, pkt, e2e), 0);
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
        expect.push_back({11, 480, 1, 111, "2", "3", 1, 0});
    }

    std::string pcap = dir.Path() + "/rtp.pcap";
    WritePcap(pcap, packets);
    std::string cmd = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                      "' -d udp.port==40002,rtp -T fields -E separator=/t -E occurrence=a -E aggregator=, "
                      "-e rtp.version -e rtp.seq -e rtp.timestamp -e rtp.ssrc -e rtp.marker -e rtp.p_type "
                      "-e rtp.padding -e rtp.ext.profile -e rtp.ext.len -e rtp.ext.rfc5285.id "
                      "-e rtp.ext.rfc5285.len -e rtp.padding.count 2>/dev/null";
    std::string out = RunCommand(cmd);
    std::vector<std::string> lines = Split(out, '\n');
    ASSERT_EQ(lines.size(), expect.size()) << out;
    for (size_t i = 0; i < expect.size(); ++i) {
        std::vector<std::string> f = Split(lines[i], '\t');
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
