// RTP and RTCP packets of the engine: layouts, refusals and bounds.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "rtp_test_util.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

// A namespace of its own, tests included: the session tests keep their own
// kLocal and kPeer, and the unity build compiles both files as one.
namespace rtp_formats_test {

// Checks the RTP and RTCP wire formats in both directions: hand-built bytes go through the parser,
// and packed packets are compared byte by byte or parsed back. A test usually lets the session
// parse one RTP packet from kPeer first, because sender reports are ignored until a stream is
// known, and then feeds RTCP and inspects the source record that LookupSource finds. The two
// fenced helpers make the unused rest of the packet buffer unreadable under AddressSanitizer, so a
// read past the received length stops the test. Refused input must leave the session as it was.
const uint32_t kLocal = 0x11111111;
const uint32_t kPeer = 0x22222222;

class RtpFormatTest : public ::testing::Test {
protected:
    // 5,000,000 ms is 5000 s, the value OwnReportsParseBack expects in the sender report.
    VirtualClock clock{5000000};
    LogCapture log;
};

// Parses with every byte after the received length made unreadable.
uint32_t ParseRtcpFenced(Session& s, const Bytes& b)
{
    Packet pk(b);
#if defined(__SANITIZE_ADDRESS__)
    // The input may be at most ZNA_RTP_PACKET_MAX bytes, or the subtraction would wrap. Builds
    // without the sanitizer still check the return code.
    ASAN_POISON_MEMORY_REGION(pk->aucData + b.size(), ZNA_RTP_PACKET_MAX - b.size());
#endif
    uint32_t rc = ZNA_RtpRtcp_ParseRtcpPacket(s.s, pk.get(), &pk->unParse.stRtcp);
#if defined(__SANITIZE_ADDRESS__)
    // The fence must be lifted before the packet is released, or later use of that memory would be
    // reported as an error.
    ASAN_UNPOISON_MEMORY_REGION(pk->aucData, ZNA_RTP_PACKET_MAX);
#endif
    return rc;
}

// Parses an RTP packet behind the same fence. The SEI length goes in as the capacity of the
// caller's buffer and comes back as the number of bytes collected. The info is copied out before
// the packet goes away, so pointers in the copy that lead into the packet must not be followed
// afterwards.
uint32_t ParseRtpFenced(Session& s, const Bytes& b, uint8_t* sei = nullptr, uint32_t seiCap = 0,
                        ZNA_RTP_INFO_STRU* infoOut = nullptr)
{
    Packet pk(b);
    ZNA_RTP_INFO_STRU& info = pk->unParse.stRtp;
    info.pucSei = sei;
    info.ulSeiLen = seiCap;
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(pk->aucData + b.size(), ZNA_RTP_PACKET_MAX - b.size());
#endif
    uint32_t rc = ZNA_RtpRtcp_ParseRtpPacket(s.s, pk.get(), &info);
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(pk->aucData, ZNA_RTP_PACKET_MAX);
#endif
    if (infoOut != nullptr) {
        *infoOut = info;
    }
    return rc;
}

TEST_F(RtpFormatTest, RtpRefusals)
{
    Bytes padded = Rtp(1, 0, kPeer, 8);
    padded[0] |= 0x20;
    padded.back() = 8;  // padding count equal to the payload
    Bytes version1 = Rtp(1, 0, kPeer);
    // The top two bits hold the version, so 0x40 means version 1 where RTP needs 2.
    version1[0] = 0x40;
    Bytes csrcPast = Rtp(1, 0, kPeer, 4);
    csrcPast[0] |= 0x02;  // two CSRCs claimed, one word there
    Bytes extPast = Rtp(1, 0, kPeer, 8);
    extPast[0] |= 0x10;
    extPast[12] = 0x10;
    extPast[15] = 2;  // extension of 2 words in 4 bytes
    Bytes elementPast = Rtp(1, 0, kPeer, 8);
    elementPast[0] |= 0x10;
    // The extension is one word long, but element 17 claims 8 data bytes and just two follow its
    // header.
    const uint8_t ext[] = {0x10, 0x00, 0x00, 0x01, 17, 8, 0, 0};
    memcpy(elementPast.data() + 12, ext, sizeof(ext));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;
    } cases[] = {
        {"11 bytes", Bytes(11, 0x80), "len = 11 over max"},
        {"2001 bytes", Rtp(1, 0, kPeer, 2001 - 12), "len = 2001 over max"},
        {"version 1", version1, "version = 1 not match"},
        {"padding = payload", padded, "len check fail"},
        {"CSRC past the end", csrcPast, "len check fail"},
        {"extension past the end", extPast, "len check fail"},
        {"element past the extension", elementPast, "runs past the extension"},
    };
    for (const Case& c : cases) {
        // A new session for each case, so the checks for untouched state are not affected by the
        // case before.
        Session s(kLocal);
        log.Clear();
        Packet pk(c.bytes);
        pk->ulPacketLen = static_cast<uint32_t>(c.bytes.size());
        EXPECT_EQ(4u, ZNA_RtpRtcp_ParseRtpPacket(s.s, pk.get(), &pk->unParse.stRtp)) << c.name;
        EXPECT_TRUE(log.Contains(c.line)) << c.name;
        // A refused packet leaves no trace: no source record, no count and no known stream.
        EXPECT_EQ(nullptr, LookupSource(s.s, kPeer)) << c.name;
        EXPECT_EQ(0u, s->ulRecvPackets) << c.name;
        EXPECT_EQ(0, s->ucStreamKnown) << c.name;
    }
    Session s(kLocal);
    // Null arguments give 2, apart from the 4 used for malformed packets.
    EXPECT_EQ(2u, ZNA_RtpRtcp_ParseRtpPacket(s.s, nullptr, nullptr));
    Bytes ok = Rtp(1, 0, kPeer, 8);
    ok[0] |= 0x20;
    // The largest padding that is accepted: 7 of the 8 bytes leave one byte of payload.
    ok.back() = 7;
    ZNA_RTP_INFO_STRU info;
    EXPECT_EQ(0u, ParseRtpFenced(s, ok, nullptr, 0, &info));
    EXPECT_EQ(1u, info.ulPayloadLen);
}

TEST_F(RtpFormatTest, ExtensionLayoutWithoutOptionalElements)
{
    Session a(kLocal);
    ZNA_RtpRtcp_EnableExtension(a.s, 1);
    EXPECT_TRUE(log.Contains("bEnable = 1"));
    ZNA_ZIDIRI_EXT_INFO ext;
    // Optional elements whose fields are zero are left out, so the area holds just 16, 17 and 19.
    memset(&ext, 0, sizeof(ext));
    ext.ucExt16 = 0x45;
    ext.ullExt17 = 0x0102030405060708ull;
    Bytes b = a.Pack(0, 10, &ext);
    // The elements take 3 + 10 + 4 = 17 bytes and are padded to 20, which makes the 5 words in the
    // extension header.
    ASSERT_EQ(12u + 4 + 20 + 10, b.size());
    // Version 2 with the extension bit set, and no padding or CSRC.
    EXPECT_EQ(0x90, b[0]);
    // Read from the RTP header because element 19 has to repeat the same sequence number.
    const uint16_t seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    const uint8_t want[] = {0x10, 0x00, 0x00, 0x05,                          // profile, 5 words
                            16, 1, 0x45,                                     // element 16
                            17, 8, 1, 2, 3, 4, 5, 6, 7, 8,                   // element 17, big-endian
                            19, 2, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                            0, 0, 0};
    EXPECT_EQ(Bytes(want, want + sizeof(want)), Bytes(b.begin() + 12, b.begin() + 36));

    Session r(kLocal);
    ZNA_RTP_INFO_STRU info;
    ASSERT_EQ(0u, ParseRtpFenced(r, b, nullptr, 0, &info));
    EXPECT_EQ(0x45, info.stExtInfo.ucExt16);
    EXPECT_EQ(0x0102030405060708ull, info.stExtInfo.ullExt17);
    EXPECT_EQ(seq, info.stExtInfo.usExt19);
    EXPECT_EQ(10u, info.ulPayloadLen);
    // The extension length is kept in 32-bit words, not bytes.
    EXPECT_EQ(5, info.usExtLen);
}

TEST_F(RtpFormatTest, OptionalElementsAndSeiPieces)
{
    Session a(kLocal);
    ZNA_RtpRtcp_EnableExtension(a.s, 1);
    ZNA_RtpSetStreamSync(1);
    ZNA_ZIDIRI_EXT_INFO ext;
    memset(&ext, 0, sizeof(ext));
    ext.ucExt16 = 0xFF;  // the receiver keeps 7 bits
    ext.ucExt20 = 2;
    ext.ullExt15 = 0xAABBCCDDEEFF0011ull;
    // An element's length is a single byte, so 300 bytes cannot fit in one and are split into 255
    // and 45.
    Bytes sei(300);
    for (size_t i = 0; i < sei.size(); ++i) {
        // The bytes repeat only after 256 positions, so lost or swapped pieces would show in the
        // comparison.
        sei[i] = static_cast<uint8_t>(i * 7);
    }
    Bytes b = a.Pack(0, 20, &ext, sei.data(), 300);
    // The switch takes no session and so affects later tests; it is reset before the first
    // assertion that could leave the test early.
    ZNA_RtpSetStreamSync(0);
    ASSERT_FALSE(b.empty());
    // Pieces of 255 and 45 bytes after 16, 17, 19, 20 and 15.
    const size_t first = 12 + 4 + 3 + 10 + 4 + 3 + 10;
    // The offset is 46: 16 bytes of headers and 30 bytes of elements. A piece starts with its type
    // 1 and its length.
    EXPECT_EQ(1, b[first]);
    EXPECT_EQ(255, b[first + 1]);
    EXPECT_EQ(1, b[first + 2 + 255]);
    EXPECT_EQ(45, b[first + 2 + 255 + 1]);
    // 334 bytes of elements, padded to 336: 84 words.
    EXPECT_EQ(84, b[14] << 8 | b[15]);
    EXPECT_EQ(12u + 4 + 336 + 20, b.size());

    Session r(kLocal);
    Bytes got(600, 0);
    ZNA_RTP_INFO_STRU info;
    ASSERT_EQ(0u, ParseRtpFenced(r, b, got.data(), 600, &info));
    ASSERT_EQ(300u, info.ulSeiLen);
    EXPECT_EQ(sei, Bytes(got.begin(), got.begin() + 300));
    EXPECT_EQ(0x7F, info.stExtInfo.ucExt16);
    EXPECT_EQ(2, info.stExtInfo.ucExt20);
    EXPECT_EQ(0xAABBCCDDEEFF0011ull, info.stExtInfo.ullExt15);
    EXPECT_EQ(20u, info.ulPayloadLen);

    // A frame descriptor of type 3 carries A then B.
    ZNA_RTP_FRAME_DESC_STRU desc = {3, 1, 2, 3};
    Packet pk;
    uint8_t payload[4] = {1, 2, 3, 4};
    pk->unParse.stRtp.pucPayload = payload;
    pk->unParse.stRtp.ulPayloadLen = 4;
    ASSERT_EQ(0u, ZNA_RtpRtcp_PackRtpPacket(a.s, pk->aucData, pk.get(), &desc, 0x1234, 0x5678));
    // The four descriptor fields 3, 1, 2, 3 become the nibbles of 0x31 and 0x23, followed by A and
    // B in big-endian order.
    const uint8_t want18[] = {18, 6, 0x31, 0x23, 0x12, 0x34, 0x56, 0x78};
    // Element 18 comes straight after 16 and 17, at 12 + 4 + 3 + 10 = 29.
    EXPECT_EQ(0, memcmp(pk->aucData + 12 + 4 + 3 + 10, want18, sizeof(want18)));
    // The packer also writes the values it sent back into the packet's own info.
    EXPECT_EQ(0x1234, pk->unParse.stRtp.stExtInfo.usExt18A);
    EXPECT_EQ(0, memcmp(pk->aucData + pk->ulPacketLen - 4, payload, 4));

    // Collected SEI of 501 bytes or more is dropped piece by piece.
    Bytes big = Rtp(9, 0, kPeer, 0);
    big[0] |= 0x10;
    Bytes area2 = {1, 255};
    area2.resize(2 + 255, 0x11);
    area2.push_back(1);
    area2.push_back(250);
    area2.resize(area2.size() + 250, 0x22);
    // 257 + 252 = 509 bytes are filled up to 512, because the length field counts whole words.
    while (area2.size() % 4 != 0) {
        area2.push_back(0);
    }
    Add16(big, 0x1000);
    Add16(big, static_cast<uint32_t>(area2.size() / 4));
    big.insert(big.end(), area2.begin(), area2.end());
    big.resize(big.size() + 4, 0);
    ASSERT_EQ(0u, ParseRtpFenced(r, big, got.data(), 600, &info));
    // The second piece would bring the total to 505, so it is dropped and the first 255 bytes
    // stay. The packet is still accepted, and the 600-byte buffer is not what limits it.
    EXPECT_EQ(255u, info.ulSeiLen);
    EXPECT_TRUE(log.Contains("RTP parse sei fail seivalidLen 255 ucExtLen 250"));
}

TEST_F(RtpFormatTest, SenderReportBlocksAboutTheLocalSsrc)
{
    Session s(kLocal);
    ZNA_RtpRtcp_SetSendFrequency(s.s, 16000);
    // This RTP packet makes the peer a known stream; without it the report below would be ignored.
    ASSERT_EQ(0u, ParseRtpFenced(s, Rtp(1, 0, kPeer)));
    // The first block is about another SSRC and carries different numbers, so taking the wrong
    // block would show in the checks.
    Bytes sr = Sr(kPeer, {Block(0x33333333, 200, 99, 999, 9999, 0, 0), Block(kLocal, 26, 7, 1000, 320, 0, 0)});
    ASSERT_EQ(0u, ParseRtcpFenced(s, sr));
    ZNA_RTP_SOURCE_STRU* src = LookupSource(s.s, kPeer);
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(26u, src->ulRptFraction);
    EXPECT_EQ(7u, src->ulRptCumLost);
    EXPECT_EQ(1000u, src->ulRptExtHighestSeq);
    // Jitter is converted to milliseconds with the frequency set above: 320 * 1000 / 16000 = 20.
    EXPECT_EQ(20u, src->ulRptJitter);  // 320 units at 16 kHz
    EXPECT_EQ(100u, src->ulSrNtpSec);
    ZNA_RTCP_SR_STRU last;
    ZNA_RtpRtcp_GetRemoteRTCPSRInfo(s.s, &last);
    EXPECT_EQ(2, last.ucReportCount);
    // Both blocks are counted, but the one about the local SSRC is stored first.
    EXPECT_EQ(kLocal, last.astReports[0].ulSSRC);
    EXPECT_EQ(1u, s->ulSrMatched);

    // Without a known stream the SR ends the walk and touches nothing.
    Session fresh(kLocal);
    ASSERT_EQ(0u, ParseRtcpFenced(fresh, Cat({sr, Bye({kPeer})})));
    // The BYE behind the report was not reached either; it would have created a record for the
    // peer, as the next test shows.
    EXPECT_EQ(nullptr, LookupSource(fresh.s, kPeer));
}

TEST_F(RtpFormatTest, ByeCompoundEndsAndUnknownTypes)
{
    Session s(kLocal);
    ASSERT_EQ(0u, ParseRtcpFenced(s, Bye({kPeer, 0x44444444})));
    // A BYE from sources never heard before still creates their records and marks them as leaving.
    EXPECT_EQ(1, LookupSource(s.s, kPeer)->ucLeaving);
    EXPECT_EQ(1, LookupSource(s.s, 0x44444444)->ucLeaving);
    EXPECT_EQ(2, s->lLeaving);

    Bytes rr = Rtcp(0, 201, {0x22, 0x22, 0x22, 0x22});
    // Type 207 ends the walk with success, so the three stray bytes after it are not examined; too
    // short for a header, they would otherwise be refused.
    Bytes end = Rtcp(0, 207, {0, 0, 0, 0});
    EXPECT_EQ(0u, ParseRtcpFenced(s, Cat({rr, end, Bytes(3, 0xEE)})));
    // An unknown type refuses the whole compound, although the receiver report ahead of it is
    // valid.
    EXPECT_EQ(1u, ParseRtcpFenced(s, Cat({rr, Rtcp(1, 205, Bytes(8, 0))})));
    EXPECT_TRUE(log.Contains("no this packet type TempData:205"));
    EXPECT_EQ(1u, ParseRtcpFenced(s, Bytes()));
    Bytes v1 = Bye({kPeer});
    // Version 1 with a count of 1: just the version differs from a valid BYE.
    v1[0] = 0x41;
    EXPECT_EQ(1u, ParseRtcpFenced(s, v1));
    EXPECT_EQ(2u, ZNA_RtpRtcp_ParseRtcpPacket(s.s, nullptr, nullptr));
}

TEST_F(RtpFormatTest, SdesTextsAndPrivRtt)
{
    Session s(kLocal);
    ASSERT_EQ(0u, ParseRtpFenced(s, Rtp(1, 0, kPeer)));
    // A private item starts with the length of its prefix, here 3 for "RTT", and the rest is the
    // delay in decimal digits. The explicit length 4 covers the length byte and the prefix.
    std::string rtt150 = std::string("\x03RTT", 4) + "150";
    ASSERT_EQ(0u, ParseRtcpFenced(s, Sdes(kPeer, {{1, "cname@peer"}, {2, "Name"}, {8, rtt150}})));
    ZNA_RTP_SOURCE_STRU* src = LookupSource(s.s, kPeer);
    // Texts are stored by item type minus 1, so CNAME, type 1, is at index 0.
    EXPECT_STREQ("cname@peer", src->aszSdes[0]);
    EXPECT_STREQ("Name", src->aszSdes[1]);
    EXPECT_EQ(150u, src->ulRptNetDelay);
    // The delay reported by the peer is copied to the local source as well.
    EXPECT_EQ(150u, s->pstLocal->ulRptNetDelay);
    // A delay of 150 is stored silently, while the 250 below is logged.
    EXPECT_FALSE(log.Contains("NetDelay"));
    std::string rtt250 = std::string("\x03RTT", 4) + "250";
    ASSERT_EQ(0u, ParseRtcpFenced(s, Sdes(kPeer, {{8, rtt250}})));
    EXPECT_TRUE(log.Contains("NetDelay = 250 "));
    EXPECT_EQ(250u, src->ulDelayMax);
    EXPECT_EQ(150u, src->ulDelayMin);
    // The average of the two samples: (150 + 250) / 2 = 200.
    EXPECT_EQ(200u, src->ulDelayAvg);
    EXPECT_EQ(1u, ParseRtcpFenced(s, Sdes(kPeer, {{9, "x"}})));  // no such item type

    ZNA_RTCP_CHANNEL_INFO_STRU info;
    memset(&info, 0, sizeof(info));
    // The flags select which fields are filled in; here the name and the SSRC.
    info.ulFlags = ZNA_RTCP_INFO_CNAME | ZNA_RTCP_INFO_SSRC;
    ASSERT_EQ(0u, ZNA_RtcpGetParticipantInfo(s.s, &info));
    EXPECT_STREQ("cname@peer", info.aszText[0]);
    EXPECT_EQ(kPeer, info.ulSSRC);
}

TEST_F(RtpFormatTest, RtcpHeaderWord)
{
    struct Case {
        ZNA_RTCP_HEADER_FIELDS_STRU f;
        uint32_t want;
    } cases[] = {
        {{2, 0, 1, 200, 12}, 0x81C8000Cu},
        {{2, 1, 31, 204, 0xFFFF}, 0xBFCCFFFFu},
        {{1, 2, 33, 201, 1}, 0x01C90001u},  // version and padding bits only for 2 and 1
    };
    for (const Case& c : cases) {
        uint32_t w = 0;
        // Version takes bits 30-31, padding bit 29, count bits 24-28, type bits 16-23 and length
        // the low 16. For the first case that is 0x80000000 + 0x01000000 + 0x00C80000 + 0x0C. In
        // the third, the count 33 is cut to five bits and becomes 1.
        ZNA_RtpRtcp_PackRtcpHeader(&c.f, &w);
        EXPECT_EQ(c.want, w);
    }
}

TEST_F(RtpFormatTest, EveryTruncationIsRefusedWithinTheReceivedBytes)
{
    const std::string rtt = std::string("\x03RTT", 4) + "42";
    // Four packets that each change different state, so that a partly applied compound can be
    // noticed.
    const std::vector<Bytes> parts = {
        Sr(kPeer, {Block(kLocal, 1, 2, 3, 4, 0, 0), Block(0x5, 1, 2, 3, 4, 0, 0)}),
        Sdes(kPeer, {{1, "peer"}, {8, rtt}}),
        App(kPeer, "TEST", Bytes(12, 9)),
        Bye({kPeer}),
    };
    const Bytes whole = Cat(parts);
    // Collects the end offset of each part; these are the cuts that leave a shorter but complete
    // compound.
    std::vector<size_t> boundaries = {0};
    for (const Bytes& p : parts) {
        boundaries.push_back(boundaries.back() + p.size());
    }
    {
        Session s(kLocal);
        ASSERT_EQ(0u, ParseRtpFenced(s, Rtp(1, 0, kPeer)));
        // The untruncated compound is accepted, so the refusals below come from the cut alone.
        ASSERT_EQ(0u, ParseRtcpFenced(s, whole));
    }
    for (size_t len = 0; len < whole.size(); ++len) {
        Session s(kLocal);
        ASSERT_EQ(0u, ParseRtpFenced(s, Rtp(1, 0, kPeer)));
        // Taken after the RTP packet has added the peer, so a later change could come only from
        // the refused RTCP.
        const int32_t members = s->lMembers;
        // Skips the leading 0, since an empty input is refused and is no valid boundary.
        const bool boundary = std::find(boundaries.begin() + 1, boundaries.end(), len) != boundaries.end();
        const uint32_t rc = ParseRtcpFenced(s, Bytes(whole.begin(), whole.begin() + len));
        EXPECT_EQ(boundary ? 0u : 1u, rc) << "length " << len;
        // A cut inside a later part must also cancel the complete parts before it: with the BYE
        // damaged, not even the sender report may take effect.
        if (!boundary) {
            ZNA_RTP_SOURCE_STRU* src = LookupSource(s.s, kPeer);
            EXPECT_EQ(members, s->lMembers) << len;
            EXPECT_EQ(0u, src->ulSrNtpSec) << len;
            EXPECT_EQ('\0', src->aszSdes[0][0]) << len;
            EXPECT_EQ(0, src->ucLeaving) << len;
        }
    }
    // Every truncation of an RTP packet with the extension, too.
    Session a(kLocal);
    ZNA_RtpRtcp_EnableExtension(a.s, 1);
    ZNA_ZIDIRI_EXT_INFO ext;
    memset(&ext, 0, sizeof(ext));
    Bytes sei(40, 3);
    // Packed without payload, so each cut falls in the header or the extension. With payload
    // bytes, a shorter packet could still be valid.
    Bytes rtp = a.Pack(0, 0, &ext, sei.data(), 40);
    for (size_t len = 0; len < rtp.size(); ++len) {
        Session r(kLocal);
        Bytes got(600);
        EXPECT_EQ(4u, ParseRtpFenced(r, Bytes(rtp.begin(), rtp.begin() + len), got.data(), 600)) << len;
    }
}

TEST_F(RtpFormatTest, OwnReportsParseBack)
{
    // The packer's compound reads back through the parser, field by field.
    Session a(kLocal);
    Session b(kPeer);
    // Sending media first makes a known to b, so that b will accept its report.
    Bytes rtp = a.Pack(160);
    ASSERT_EQ(0u, b.ParseRtp(rtp));
    Packet sr;
    ASSERT_EQ(0u, ZNA_RtpRtcp_PackRtcpPacket(a.s, sr.get(), clock.Get()));
    ASSERT_EQ(0u, b.ParseRtcp(sr.bytes()));
    ZNA_RTP_SOURCE_STRU* src = LookupSource(b.s, kLocal);
    ASSERT_NE(nullptr, src);
    EXPECT_STREQ(a->pstLocal->aszSdes[0], src->aszSdes[0]);
    // 5000 s on the virtual clock plus the 2208988800 s between the NTP epoch of 1900 and the Unix
    // epoch of 1970.
    EXPECT_EQ(5000u + 2208988800u, src->ulSrNtpSec);
    // A sender that leaves and hears nobody still sends its BYE, after an empty RR.
    ZNA_RtpRtcp_RtpSendBye(a.s);
    Packet bye;
    ASSERT_EQ(0u, ZNA_RtpRtcp_PackRtcpPacket(a.s, bye.get(), clock.Get()));
    Bytes byeBytes = bye.bytes();
    // Two packets of 8 bytes, a header word and an SSRC each: the receiver report without blocks,
    // then the BYE, whose type is at offset 8 + 1.
    ASSERT_EQ(16u, byeBytes.size());
    EXPECT_EQ(0x80, byeBytes[0]);
    EXPECT_EQ(201, byeBytes[1]);
    EXPECT_EQ(203, byeBytes[9]);
    ASSERT_EQ(0u, b.ParseRtcp(byeBytes));
    EXPECT_EQ(1, src->ucLeaving);
}

TEST_F(RtpFormatTest, ExtensionTheCallerBuilt)
{
    // With the session's extension off, a packet may bring its own area.
    Session a(kLocal);
    // Element 16 takes 3 bytes and element 19 takes 4; one zero byte fills the second word.
    uint8_t area[8] = {16, 1, 9, 19, 2, 0x12, 0x34, 0};
    uint8_t payload[6] = {1, 2, 3, 4, 5, 6};
    Packet pk;
    ZNA_RTP_INFO_STRU& info = pk->unParse.stRtp;
    info.ucExtension = 1;
    info.usExtProfile = 0x1000;
    // Counted in words, so it must agree with the 8 bytes of the area.
    info.usExtLen = 2;
    info.pucExtData = area;
    info.pucPayload = payload;
    info.ulPayloadLen = sizeof(payload);
    ASSERT_EQ(0u, ZNA_RtpRtcp_PackRtpPacket(a.s, pk->aucData, pk.get(), nullptr, 0, 0));
    ASSERT_EQ(12u + 4 + 8 + 6, pk->ulPacketLen);
    EXPECT_EQ(0x90, pk->aucData[0]);
    Session r(kLocal);
    ZNA_RTP_INFO_STRU got;
    ASSERT_EQ(0u, ParseRtpFenced(r, pk.bytes(), nullptr, 0, &got));
    EXPECT_EQ(9, got.stExtInfo.ucExt16);
    EXPECT_EQ(0x1234, got.stExtInfo.usExt19);
    EXPECT_EQ(6u, got.ulPayloadLen);
    // The payload follows the 12-byte header, the 4-byte extension header and the 8-byte area, so
    // it starts at 24.
    EXPECT_EQ(0, memcmp(pk->aucData + 24, payload, 6));
}

}  // namespace rtp_formats_test
