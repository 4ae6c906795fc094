// External check: compounds of our RTCP builder, put into a capture file,
// must be decoded by tshark as valid RTCP with the fields we wrote.
#include <gtest/gtest.h>

#include <cstring>

#include "pcap_util.h"
#include "rtcp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

// Sender under test with its recorder and the compounds collected for the capture. The sender is
// given the addresses of rec and pool, so both are declared before it and are destroyed after it.
struct Compounds {
    BufferPool<RtpPacket> pool;
    tarntest::Recorder rec;
    RtcpSender sender{&rec, &pool};
    std::vector<std::vector<uint8_t>> all;

    Compounds()
    {
        // Fake clocks make the NTP time in the SR predictable; the test calls FakeNtp again to get
        // the value to compare.
        sender.SetClocks(&tarntest::FakeSteadyNow, &tarntest::FakeNtp);
        sender.SetConnectSsrc(0x0A0A0A0A, 0x0B0B0B0B);
        sender.SetRemoteSsrc(1, 0x11111111);
        sender.SetRemoteSsrc(2, 0x22222222);
        sender.SetLocalSsrc(3, 0x33333333);
    }
    // Keeps the newest recorded compound, so it must follow each successful BuildRtcp.
    void Take() { all.push_back(rec.rtcp.back()); }
};

}  // namespace

TEST(TARN_SUITE(TarnRtcpPcap), TsharkDecodesOurCompounds)
{
    ASSERT_EQ(system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
    tarntest::TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());
    Compounds c;

    // 1: SR with two report blocks, SDES, FIR, RPSI, APP, AudioNetInfo, XR, MaxSn, ORSR, ORSN.
    RtcpPacketReportBlockItem rb;
    rb.ssrc = 0x11111111;
    rb.fractionLost = 25;
    rb.cumulativeLost = 1000;
    rb.extHighestSeqNum = 0x00015000;
    // Expected on the wire as 270, which is 3 * 90.
    rb.jitter = 3;
    rb.lastSR = 0x12345678;
    rb.delayLastSR = 65536;
    c.sender.SendRrBlockInfo(1, rb);
    // The other fields stay as they were, so both blocks must show the same sequence, jitter, LSR
    // and DLSR. The first must still report 25 and 1000 after rb is changed here.
    rb.ssrc = 0x22222222;
    rb.fractionLost = 0;
    rb.cumulativeLost = 7;
    c.sender.SendRrBlockInfo(2, rb);
    c.sender.SendSr();
    c.sender.SendFirRequest(2);
    c.sender.SendMarkLtrfTs(1, 0xCAFE);
    NetRecvStateForRl rl;
    c.sender.SendBweParamForRl(rl);
    AudioNetInfo ani;
    ani.items[1] = {2, 30};
    c.sender.SendAudioNetInfo({{0x11111111u, ani}});
    RtcpPacketXRLossRLEItem xr;
    xr.beginSeq = 100;
    xr.endSeq = 130;
    // Six bytes are three 16-bit chunks. XR blocks end on a 32-bit boundary, so the chunk area
    // takes 8 bytes and the packet 8 + 12 + 8 = 28 bytes, or length 6.
    std::memset(xr.chunks, 0xFF, 6);
    c.sender.SendXRLossRLE(1, xr);
    c.sender.SendMaxSn(1, 0x11111111, 5000);
    c.sender.SendOrsr(1, 1, 0x11111111, {SeqType(10), SeqType()}, 10);
    OrsrInfo orsn;
    orsn.ssrc = 0x33333333;
    orsn.key = 3;
    orsn.first = SeqType(20);
    c.sender.SendOrsn(3, orsn);
    // The calls above only queue their parts; this builds them into one compound. The arguments
    // are the sender's packet and octet counts.
    ASSERT_EQ(c.sender.BuildRtcp(100, 120000), 0);
    c.Take();

    // 2: RR with report blocks and SDES.
    c.sender.SendRrBlockInfo(1, rb);
    ASSERT_EQ(c.sender.BuildRtcp(0, 0), 0);
    c.Take();

    // 3 and 4: the immediate NACK compounds, generic and big-sequence.
    QueltoStreamInfo si;
    si.recvSsrc = 0x11111111;
    std::list<SeqType> small = {SeqType(100), SeqType(101), SeqType(103), SeqType(200)};
    std::list<SeqType> big;
    for (uint32_t i = 0; i < 20; ++i) {
        SeqType s;
        // A high part does not fit the 16-bit packet id of a generic NACK, so this list is
        // expected as an APP packet named OVGG.
        s.SetHighSeqNum(2);
        s.SetLowSeqNum(static_cast<uint16_t>(i + 5));
        big.push_back(s);
    }
#if defined(TARN_BUILD_CARRIER)
    ASSERT_EQ(c.sender.SendNack(1, 0x11111111, si.packetId, small), 4);
    ASSERT_EQ(c.sender.SendNack(1, 0x11111111, si.packetId, big), 20);
#else
    ASSERT_EQ(c.sender.SendNack(1, si, small), 4);
    ASSERT_EQ(c.sender.SendNack(1, si, big), 20);
#endif
    // NACKs go out without BuildRtcp and are recorded in a list of their own, so Take is not used
    // for them.
    c.all.push_back(c.rec.nack[0]);
    c.all.push_back(c.rec.nack[1]);

    std::string pcap = dir.Path() + "/rtcp.pcap";
    tarntest::WritePcap(pcap, c.all, 40003);
    std::string base = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap + "' -d udp.port==40003,rtcp ";
    std::string fields =
        "-T fields -E separator=/t -E occurrence=a -E aggregator=, "
        "-e rtcp.pt -e rtcp.rc -e rtcp.senderssrc -e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr "
        "-e rtcp.ssrc.ext_high -e rtcp.ssrc.jitter -e rtcp.ssrc.lsr -e rtcp.ssrc.dlsr -e rtcp.sdes.text "
        "-e rtcp.rtpfb.nack_pid -e rtcp.rtpfb.nack_blp -e rtcp.psfb.fir.fci.ssrc -e rtcp.psfb.fir.fci.csn "
        "-e rtcp.app.name -e rtcp.xr.beginseq -e rtcp.xr.endseq -e rtcp.length -e rtcp.sender.packetcount "
        "-e rtcp.sender.octetcount -e rtcp.timestamp.ntp.msw -e rtcp.rtpfb.fmt -e rtcp.psfb.fmt "
        "-e rtcp.app.subtype 2>/dev/null";
    std::string out = tarntest::RunCommand(base + fields);
    std::vector<std::string> lines = tarntest::Split(out, '\n');
    ASSERT_EQ(lines.size(), 4u) << out;
    std::vector<std::vector<std::string>> f;
    for (const auto& l : lines) {
        // The added tab keeps the last column countable when it is empty, as the APP subtype is in
        // compounds without an APP packet. The 24 columns match the 24 -e options.
        f.push_back(tarntest::Split(l + "\t", '\t'));
        ASSERT_GE(f.back().size(), 24u) << l;
    }
    // Packet types in order; our own feedback kinds are RTPFB 205 and PSFB 206.
    EXPECT_EQ(f[0][0], "200,202,206,206,204,205,207,205,205,205") << lines[0];
    EXPECT_EQ(f[0][1], "2") << lines[0];
    EXPECT_EQ(f[0][21], "6,22,20,21") << lines[0];  // AudioNetInfo, MaxSn, ORSR, ORSN
    EXPECT_EQ(f[0][22], "4,3") << lines[0];         // FIR, RPSI
    EXPECT_EQ(f[0][23], "21") << lines[0];
    // Lengths in words minus one: SR with two blocks, SDES, FIR with one
    // item, RPSI, APP OVRL, AudioNetInfo with one word, XR, MaxSn, ORSR, ORSN.
    EXPECT_EQ(f[0][17], "18,4,4,3,5,3,6,4,4,4") << lines[0];
    EXPECT_EQ(f[0][3], "25,0");
    EXPECT_EQ(f[0][4], "1000,7");
    // 0x00015000 is one sequence cycle plus 20480, that is 65536 + 20480 = 86016.
    EXPECT_EQ(f[0][5], "86016,86016");
    EXPECT_EQ(f[0][6], "270,270");
    EXPECT_EQ(f[0][7], "305419896,305419896");
    EXPECT_EQ(f[0][8], "65536,65536");
    EXPECT_EQ(f[0][9], "qUELTO");
    EXPECT_EQ(f[0][12], "0x22222222");
    EXPECT_EQ(f[0][13], "1");
    EXPECT_EQ(f[0][14], "OVRL");
    EXPECT_EQ(f[0][15], "100");
    EXPECT_EQ(f[0][16], "130");
    EXPECT_EQ(f[0][18], "100");
    EXPECT_EQ(f[0][19], "120000");
    uint32_t sec, frac;
    tarntest::FakeNtp(sec, frac);
    EXPECT_EQ(f[0][20], std::to_string(sec));
    EXPECT_EQ(f[1][0], "201,202");
    EXPECT_EQ(f[1][1], "2");
    // An RR lacks the 20 bytes of sender info: 8 + 48 = 56 bytes, or 14 words, give 13.
    EXPECT_EQ(f[1][17], "13,4");
    EXPECT_EQ(f[2][0], "201,202,205");
    EXPECT_EQ(f[2][1], "0");
    EXPECT_EQ(f[2][21], "1");
    // tshark lists the packets named by the mask as well as the packet ids themselves.
    EXPECT_EQ(f[2][10], "100,101,103,200");
    // After 100, bit 0 stands for 101 and bit 2 for 103, which gives 0x0005. 200 lies beyond the
    // 16 packets a mask can cover and needs a second entry with an empty mask.
    EXPECT_EQ(f[2][11], "0x0005,0x0000");
    EXPECT_EQ(f[3][0], "201,202,204");
    EXPECT_EQ(f[3][14], "OVGG");
    EXPECT_EQ(f[3][23], "23");
    EXPECT_EQ(f[3][17], "1,4,4");  // APP of 3 words header + 2 data words

    // No length or malformed-packet complaints for any packet.
    std::string expert = tarntest::RunCommand(base + "-q -z expert,warn 2>/dev/null");
    EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
    EXPECT_EQ(expert.find("length"), std::string::npos) << expert;
    std::string check = tarntest::RunCommand(base + "-Y rtcp.length_check==0 -T fields -e frame.number 2>/dev/null");
    EXPECT_TRUE(check.empty()) << check;
    // Complements the check above, which would also pass if tshark had not evaluated the length at
    // all: all four frames must be listed as matching.
    std::string ok = tarntest::RunCommand(base + "-Y rtcp.length_check==1 -T fields -e frame.number 2>/dev/null");
    EXPECT_EQ(ok, "1\n2\n3\n4\n");
}
