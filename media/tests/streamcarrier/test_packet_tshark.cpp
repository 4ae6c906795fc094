// Our RTP, SRTP and RTCP as tshark reads them from capture files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/rtp/CVZnaMulti.h"
#include "common/rtp/RtpParser.h"
#include "pcap_util.h"
#include "utils/srtp/RtcSrtpLibWarp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The shell's own lookup gives exit status 0 when tshark is on the PATH; its output is thrown
// away.
bool HaveTshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// Returns one row per packet and one column per -e option, in the order given. A field that occurs
// several times in a packet comes back as one column joined by commas. HOME points at the test's
// directory so that a user's tshark settings do not affect the output, and the decode rule is
// needed because the port alone does not tell tshark the protocol.
std::vector<std::vector<std::string>> Fields(const std::string& dir, const std::string& pcap, const std::string& decode,
                                             const std::string& fields)
{
    const std::string cmd = "HOME='" + dir + "' tshark -n -r '" + pcap + "' -d " + decode +
                            " -T fields -E separator=/t -E occurrence=a -E aggregator=, " + fields + " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : tarntest::Split(tarntest::RunCommand(cmd), '\n')) {
        // The added tab ends the last column like the others; callers index that column even when
        // tshark prints it empty, as _ws.malformed should be.
        rows.push_back(tarntest::Split(line + "\t", '\t'));
    }
    return rows;
}

// Packets of the three kinds: group element 30 on media, 21 and 2 on commands.
std::vector<Bytes> OurRtp()
{
    std::vector<Bytes> packets;
    for (uint16_t i = 0; i < 3; ++i) {
        Bytes payload(40, static_cast<uint8_t>(i));
        RtpParser p(payload.data(), static_cast<uint32_t>(payload.size()));
        RTPHeader h;
        // The third number is 65536 cut to 16 bits, so the sequence runs 65534, 65535, 0 and
        // crosses the wrap.
        h.sequenceNumber = static_cast<uint16_t>(65534 + i);
        h.timestamp = 1000000u + 20u * i;
        h.ssrc = 0x01020304;
        uint8_t pt = 100;
        if (i == 0) {
            const uint8_t g[2] = {0, 7};
            // EXPECT_ and not ASSERT_, because gtest's fatal checks return without a value and
            // cannot be used in a function that returns one.
            EXPECT_EQ(p.EncodExtend(30, g, 2), 0);
        } else if (i == 1) {
            const uint8_t cmd[8] = {0, 0, 0, 42, 0, 0, 0, 0};
            EXPECT_EQ(p.EncodExtend(21, cmd, 8), 0);
            pt = 99;
        } else {
            const uint8_t peer[10] = {1, 2, 3, 4, 5, 6, 7, 8, '3', '9'};
            EXPECT_EQ(p.EncodExtend(2, peer, 10), 0);
            pt = 99;
        }
        uint8_t* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(p.Encode(&h, pt, &out, &len), 0);
        // Copied here, while the parser and the payload it was given are still alive; both end
        // with this pass of the loop.
        packets.emplace_back(out, out + len);
    }
    return packets;
}

TEST(PacketTsharkTest, RtpExtensionElementsAndSrtpGrowth)
{
    ASSERT_TRUE(HaveTshark()) << "tshark is not installed";
    tarntest::TmpDir dir;
    const std::vector<Bytes> rtp = OurRtp();
    const std::string pcap = dir.Path() + "/rtp.pcap";
    tarntest::WritePcap(pcap, rtp, 40010);
    const std::string fields =
        "-e rtp.seq -e rtp.timestamp -e rtp.ext.profile -e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.len "
        "-e rtp.ext.rfc5285.data -e _ws.malformed";
    auto rows = Fields(dir.Path(), pcap, "udp.port==40010,rtp", fields);
    ASSERT_EQ(rows.size(), 3u);
    const char* seqs[] = {"65534", "65535", "0"};
    const char* ids[] = {"30", "21", "2"};
    const char* lens[] = {"2", "8", "10"};
    // The element bytes from OurRtp in hex: 42 is 2a, and the characters '3' and '9' are 33 and
    // 39.
    const char* data[] = {"0007", "0000002a00000000", "01020304050607083339"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i][0], seqs[i]);
        EXPECT_EQ(rows[i][1], std::to_string(1000000 + 20 * i));
        // 0x1000 marks the two-byte element form, one byte of id and one of length, which allows
        // ids above 14 such as 21 and 30.
        EXPECT_EQ(rows[i][2], "0x1000");
        EXPECT_EQ(rows[i][3], ids[i]);
        EXPECT_EQ(rows[i][4], lens[i]);
        std::string d = rows[i][5];
        // Colons between bytes are dropped so that both ways of printing them compare equal.
        d.erase(std::remove(d.begin(), d.end(), ':'), d.end());
        EXPECT_EQ(d, data[i]);
        EXPECT_EQ(rows[i][6], "") << "malformed packet " << i;
    }

    // Protected, the header and extension stay readable and each packet
    // carries the 10-byte tag.
    ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
    {
        MediaSrtp srtp;
        RtcSrtpParams params;
        for (uint32_t i = 0; i < sizeof(params.key); ++i) {
            params.key[i] = static_cast<uint8_t>(i + 1);
        }
        ASSERT_EQ(srtp.CreateSendSrtp(params), 0);
        std::vector<Bytes> protectedPackets;
        for (const Bytes& p : rtp) {
            // Protect works in place and lengthens len by the tag, so the buffer needs room beyond
            // the packet. The copy also leaves the plain packets intact for the size check below.
            alignas(4) uint8_t buf[1500 + RTC_SRTP_BUFFER_ROOM];
            std::memcpy(buf, p.data(), p.size());
            int32_t len = static_cast<int32_t>(p.size());
            ASSERT_EQ(srtp.Protect(MEDIA_PACK_RTP, buf, &len), 0);
            protectedPackets.emplace_back(buf, buf + len);
        }
        const std::string spcap = dir.Path() + "/srtp.pcap";
        tarntest::WritePcap(spcap, protectedPackets, 40010);
        auto srows = Fields(dir.Path(), spcap, "udp.port==40010,rtp", "-e rtp.seq -e rtp.ext.rfc5285.id -e udp.length");
        ASSERT_EQ(srows.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(srows[i][0], seqs[i]);
            EXPECT_EQ(srows[i][1], ids[i]);
            // UDP length covers its own 8-byte header, the plain packet and the 10-byte tag, so a
            // 60-byte packet gives 78.
            EXPECT_EQ(srows[i][2], std::to_string(8 + rtp[i].size() + 10));
        }
    }
    RTCSrtpLibWarp::SrtpShutdown();
}

TEST(PacketTsharkTest, ComposedAndSplitRtcpDecode)
{
    ASSERT_TRUE(HaveTshark()) << "tshark is not installed";
    tarntest::TmpDir dir;
    std::vector<Bytes> packets;
    uint8_t buf[ZNA_COMPOSE_MAX_LEN];
    uint32_t len = 0;
    RTCP_TMMBR_INFO r[2] = {{0x11111111, 1000}, {0x22222222, 64}};
    ASSERT_EQ(ZNA_ComposeTMMBRStream(0xABCDEF01, r, 2, buf, &len), 0);
    packets.emplace_back(buf, buf + len);
    RTCP_TMMBN_INFO n[1] = {{0x33333333, 1000}};
    ASSERT_EQ(ZNA_ComposeTMMBNStream(0xABCDEF01, n, 1, buf, &len), 0);
    packets.emplace_back(buf, buf + len);

    // A compound SR with two blocks, SDES, a NACK, FIR and BYE, split.
    Bytes compound = {0x82, 200, 0, 18, 0xAA, 0xAA, 0xAA, 0xAA};
    for (int i = 0; i < 20; ++i) {
        compound.push_back(static_cast<uint8_t>(i));
    }
    for (uint32_t ssrc : {0x1111u, 0x2222u}) {
        Bytes b = {0, 0, static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
        b.resize(24, 0);
        compound.insert(compound.end(), b.begin(), b.end());
    }
    // Goes in as the offset at which the SDES is written and comes back as the new total. The
    // vector is therefore grown by the largest SDES first and cut to the real size afterwards.
    uint32_t sdesLen = static_cast<uint32_t>(compound.size());
    compound.resize(compound.size() + ZNA_SDES_MAX_LEN);
    buildSDES(compound.data(), &sdesLen, 0xAAAA, "peer");
    compound.resize(sdesLen);
    // The NACK names 0x2222 as its media ssrc. The FIR has media ssrc 0 and names its target,
    // 0x1111, in the entry after it, so the split has to look there to attach it.
    const Bytes tail = {0x81, 205, 0, 3, 0, 0, 0x22, 0x22, 0, 0, 0x22, 0x22, 0x00, 0x10, 0x00, 0x03,
                        0x84, 206, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 9, 0, 0, 0,
                        0x81, 203, 0, 1, 0, 0, 0xAA, 0xAA};
    compound.insert(compound.end(), tail.begin(), tail.end());
    std::unique_ptr<RtcpBlockData> work(new RtcpBlockData);
    RtcpPacket out[8];
    uint8_t count = 0;
    RtcpFbTmmbrInfo info{};
    ASSERT_EQ(ZNA_ParseRtcpToSingleStreamForMirel(compound.data(), static_cast<uint32_t>(compound.size()), out, &count,
                                                  8, &info, work.get()),
              0);
    // One output packet for each report block, in block order.
    ASSERT_EQ(count, 2);
    for (uint8_t i = 0; i < count; ++i) {
        packets.emplace_back(out[i].data, out[i].data + out[i].length);
    }

    const std::string pcap = dir.Path() + "/rtcp.pcap";
    tarntest::WritePcap(pcap, packets, 40011);
    auto rows = Fields(dir.Path(), pcap, "udp.port==40011,rtcp",
                       "-e rtcp.pt -e rtcp.sdes.text -e rtcp.rtpfb.tmmbr.fci.ssrc -e rtcp.rtpfb.tmmbr.fci.exp "
                       "-e rtcp.rtpfb.tmmbr.fci.mantissa -e rtcp.ssrc.identifier -e _ws.malformed");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][0], "201,202,205");
    EXPECT_EQ(rows[0][1], "ZNA");
    EXPECT_EQ(rows[0][2], "0x11111111,0x22222222");
    EXPECT_EQ(rows[0][3], "3,0");
    // Rates go in as units of 1024 bit/s and the mantissa has 17 bits, at most 131071. 1000 * 1024
    // = 1024000 needs three halvings to fit, giving 128000 with exponent 3; 64 * 1024 = 65536 fits
    // as it is, with exponent 0.
    EXPECT_EQ(rows[0][4], "128000,65536");  // 1,024,000 and 65,536 bit/s on the wire
    EXPECT_EQ(rows[1][0], "201,202,205");
    EXPECT_EQ(rows[1][2], "0x33333333");
    // The split packets: SR with one block, SDES and BYE, then the attached feedback.
    EXPECT_EQ(rows[2][0], "200,202,203,206");
    // The field can occur several times in a packet, so just the first identifier and its comma
    // are compared, 11 characters; that one is the report block's ssrc.
    EXPECT_EQ(rows[2][5].substr(0, 11), "0x00001111,");
    EXPECT_EQ(rows[3][0], "200,202,203,205");
    EXPECT_EQ(rows[3][5].substr(0, 11), "0x00002222,");
    for (const auto& row : rows) {
        EXPECT_EQ(row[6], "") << "malformed: " << row[0];
    }
}

}  // namespace
