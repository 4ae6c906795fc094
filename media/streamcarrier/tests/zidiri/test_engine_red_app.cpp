// Redundancy packing and parsing on real RTP bytes; the APP report; the
// context and handle layers' results.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine_test_util.h"
#include "zidiri_test_util.h"

using namespace zidiritest;

namespace {

// Drives redundancy packing and parsing, the APP loss report and the engine's handle functions
// with RTP and RTCP bytes, and checks exact bytes and result codes. The redundancy tests go
// through Red, which packs and parses with one structure, so a packed packet can be split again
// and drained from the delay-adapt pool. The report tests take a report from Reporter and hand it,
// whole or altered, to a second engine. The clock here is shared by all Red objects: each
// constructor sets it to 1000 and no test moves it, so due times can be checked exactly.
uint32_t g_redNow = 1000;
uint32_t RedClock()
{
    return g_redNow;
}

// Pack works on the history and Parse on the pool in stDA, so one object can play sender and
// receiver. Parsed packets stay in the pool until Drain takes them, so a test that parses again
// without draining sees the old ones too.
struct Red {
    std::unique_ptr<ZNA_ZIDIRI_RED_STRU> r{new ZNA_ZIDIRI_RED_STRU()};
    Red(int32_t depth, int32_t mode = 0)
    {
        g_redNow = 1000;
        ZNA_RED_Init(r.get(), &RedClock);
        ZNA_RED_SetREDParams(r.get(), depth);
        ZNA_RED_SetREDMode(r.get(), mode);
        // With 20 ms per packet, a copy of age 2 is due 40 ms before its arrival.
        // DepthTwoAfterTheHistoryFills relies on this number.
        ZNA_ZidIRI_DA_SetPacketDelay(&r->stDA, 20);
    }
    // Packs one plain packet; returns what goes out.
    Bytes Pack(const Bytes& plain, const ZNA_ZIDIRI_EXT_INFO* ext = nullptr)
    {
        // Packing grows the packet in place, so the buffer has the maximum packet size and not the
        // size of the plain packet.
        uint8_t buf[ZIDIRI_PACKET_MAX] = {};
        memcpy(buf, plain.data(), plain.size());
        ZNA_ZIDIRI_RTP_INFO_STRU info;
        memset(&info, 0, sizeof(info));
        info.pucPacket = buf;
        info.ulPacketLen = static_cast<uint32_t>(plain.size());
        if (ext != nullptr) {
            info.stExtInfo = *ext;
        }
        // The header parse must come first: only the pointer, the length and the extension values
        // are set by hand, and packing works from the same info. The length then goes in as the
        // plain size and comes back as the size to send.
        EXPECT_EQ(0u, ZNA_ZidIRI_ParseRtpForRED(&info));
        uint32_t len = info.ulPacketLen;
        EXPECT_EQ(0u, ZNA_ZidIRI_RED_RedundancyPack(nullptr, r.get(), &info, &len));
        return Bytes(buf, buf + len);
    }
    uint32_t Parse(const Bytes& wire)
    {
        // The engine gets a writable pointer, so it works on a copy and the caller's bytes stay
        // usable for later comparisons.
        Bytes copy = wire;
        ZNA_ZIDIRI_RTP_INFO_STRU info;
        memset(&info, 0, sizeof(info));
        info.pucPacket = copy.data();
        info.ulPacketLen = static_cast<uint32_t>(copy.size());
        if (ZNA_ZidIRI_ParseRtpForRED(&info) != 0) {
            // 99 tells a refused RTP header apart from the codes of the RFC 2198 parser, of which
            // the tests here expect 0 and 2.
            return 99;
        }
        return ZNA_ZidIRI_RED_RFC2198Parse(r.get(), &info, info.ulPacketLen, g_redNow);
    }
    std::vector<Bytes> Drain()
    {
        std::vector<Bytes> out;
        uint8_t buf[ZIDIRI_PACKET_MAX];
        uint32_t len = 0;
        uint32_t got = 0;
        // The bound ends the loop even if the pool never reports empty. 200 is twice the 100
        // packets at which the pool counts as full in the delay-adapt tests.
        for (int guard = 0; guard < 200; ++guard) {
            ZNA_ZidIRI_DA_GetPkt(&r->stDA, buf, &len, &got);
            if (got == 0) {
                break;
            }
            out.emplace_back(buf, buf + len);
        }
        return out;
    }
    int32_t History()
    {
        int32_t n = 0;
        ZNA_ZidIRI_PacketPool_GetNum(r->pHistory, &n);
        return n;
    }
};

}  // namespace

TEST(EngineRed, DepthTwoAfterTheHistoryFills)
{
    Red red(2);
    std::vector<Bytes> plain;
    for (uint16_t i = 1; i <= 12; ++i) {
        plain.push_back(Plain(i, (i - 1) * 160u, 20));
    }
    // Until ten packets are in the history, each one goes out byte for byte as it came, although
    // the depth is already 2.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(plain[i], red.Pack(plain[i])) << i;
    }
    EXPECT_EQ(10, red.History());
    const Bytes p11 = red.Pack(plain[10]);
    // 32 plain bytes, one byte of primary header, and for each of two copies a 4-byte block header
    // and 20 payload bytes make 81.
    ASSERT_EQ(plain[10].size() + 1 + 2 * (4 + 20), p11.size());
    EXPECT_EQ(127, p11[1] & 0x7F);
    // Block headers: follow bit, PT 111, offsets 320 and 160, 20 bytes each; then the primary header.
    const uint32_t h0 = (uint32_t(p11[12]) << 24) | (uint32_t(p11[13]) << 16) | (uint32_t(p11[14]) << 8) | p11[15];
    const uint32_t h1 = (uint32_t(p11[16]) << 24) | (uint32_t(p11[17]) << 16) | (uint32_t(p11[18]) << 8) | p11[19];
    // A block header is a follow bit, 7 bits of payload type, 14 bits of timestamp offset and 10
    // bits of length. Packet 9 is two steps of 160 behind packet 11, hence 320 in the first one.
    EXPECT_EQ(0x80000000u | (111u << 24) | (320u << 10) | 20u, h0);
    EXPECT_EQ(0x80000000u | (111u << 24) | (160u << 10) | 20u, h1);
    EXPECT_EQ(111, p11[20]);
    // The payloads start at 21, after 12 bytes of RTP header, two block headers of 4 and the
    // single primary header byte, in the same order as the headers.
    EXPECT_EQ(0, memcmp(p11.data() + 21, plain[8].data() + 12, 20));
    EXPECT_EQ(0, memcmp(p11.data() + 41, plain[9].data() + 12, 20));
    EXPECT_EQ(0, memcmp(p11.data() + 61, plain[10].data() + 12, 20));
    // The history stays at ten because the packet just sent takes the place of the oldest one.
    EXPECT_EQ(10, red.History());

    // The receiver splits it back: 9 (age 2), 10 (age 1), 11 (age 0).
    ASSERT_EQ(0u, red.Parse(p11));
    EXPECT_EQ(2u, red.r->stDA.ulValidRedNum);
    ASSERT_EQ(3, red.r->stDA.iPktQueNum);
    // The tail is the next packet to leave the pool, here packet 9 with age 2: 1000 - 2 * 20 =
    // 960.
    EXPECT_EQ(g_redNow - 40, red.r->stDA.pTail->ulDueTime);
    std::vector<Bytes> out = red.Drain();
    ASSERT_EQ(3u, out.size());
    for (int i = 0; i < 3; ++i) {
        // The comparison covers the header as well, so sequence number, timestamp and payload type
        // of each copy must be restored, not only its payload.
        EXPECT_EQ(plain[8 + i], out[i]) << i;
    }
}

// In mode 1 with depth 0 the RED header is there from the very first packet, without waiting for
// ten in the history. The history is filled all the same and stops at ten after fourteen packets.
TEST(EngineRed, PrimaryOnlyModeAndOversizeHistory)
{
    Red red(0, 1);
    for (uint16_t i = 0; i < 14; ++i) {
        const Bytes plain = Plain(i, i * 160u, 30);
        const Bytes out = red.Pack(plain);
        ASSERT_EQ(plain.size() + 1, out.size());
        EXPECT_EQ(127, out[1]);
        // The primary header is just the payload type with the follow bit clear, so the payload
        // moves back by exactly one byte.
        EXPECT_EQ(111, out[12]);
        EXPECT_EQ(0, memcmp(out.data() + 13, plain.data() + 12, 30));
        ASSERT_EQ(0u, red.Parse(out));
        std::vector<Bytes> back = red.Drain();
        ASSERT_EQ(1u, back.size());
        EXPECT_EQ(plain, back[0]);
    }
    EXPECT_EQ(10, red.History());
}

TEST(EngineRed, HowManyCopiesFit)
{
    Red red(3);
    for (uint16_t i = 0; i < 10; ++i) {
        red.Pack(Plain(i, i * 160u, 500));
    }
    // A 500-byte packet counts as 504 in the sums below. One copy needs 512 + 1 + 4 + 504 = 1021
    // bytes; two need 1529, which is over the budget of 1319.
    EXPECT_EQ(1u, GetMaxRedNum(red.r->pHistory, 10, 512, 3));
    EXPECT_EQ(2u, GetMaxRedNum(red.r->pHistory, 10, 22, 3));   // 22 + 1 + 8 + 1008; three need 1547
    EXPECT_EQ(2u, GetMaxRedNum(red.r->pHistory, 10, 100, 3));  // 100 + 1 + 8 + 1008 fits, three do not
    // Even one copy would need 900 + 1 + 4 + 504 = 1409 bytes.
    EXPECT_EQ(0u, GetMaxRedNum(red.r->pHistory, 10, 900, 3));
}

TEST(EngineRed, OnlyWholeNewestBlocksAreWritten)
{
    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // payloads of packets 0..10; the last is the primary
        size_t blocks;
    };
    // A block length has 10 bits, so a payload above 1023 bytes cannot be a copy even where the
    // total would fit: 40 + 1 + 4 + 1250 is only 1295. Copies must also be the unbroken run just
    // before the primary, so a big packet shuts out the small ones behind it. In the second case
    // packet 7 stops the run after 9 and 8.
    const std::vector<Case> cases = {
        {"nothing fits: primary only", {1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300, 1300}, 0},
        {"old big one behind small ones", {10, 10, 10, 10, 10, 10, 10, 1200, 20, 20, 20}, 2},
        {"big newest: none", {10, 10, 10, 10, 10, 10, 10, 10, 10, 1250, 40}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Red red(3);
        std::vector<Bytes> plain;
        for (uint16_t i = 0; i < c.sizes.size(); ++i) {
            plain.push_back(Plain(static_cast<uint16_t>(500 + i), i * 160u, c.sizes[i]));
        }
        // Ten packets fill the history and leave the last one as the first that can carry copies.
        for (size_t i = 0; i + 1 < plain.size(); ++i) {
            red.Pack(plain[i]);
        }
        const Bytes out = red.Pack(plain.back());
        EXPECT_EQ(127, out[1] & 0x7F);
        size_t m = 0;
        // Counts block headers by their follow bit. These packets have no CSRCs or extension, so
        // the headers start at byte 12; with no copies that byte is already the primary header and
        // m stays 0.
        while ((out[12 + 4 * m] & 0x80) != 0) {
            m++;
        }
        EXPECT_EQ(c.blocks, m);
        ASSERT_EQ(0u, red.Parse(out));
        std::vector<Bytes> back = red.Drain();
        ASSERT_EQ(m + 1, back.size());
        for (size_t i = 0; i < back.size(); ++i) {
            // Maps the drained packets back to the originals: with m = 2 and eleven packets they
            // are 8, 9 and 10, oldest first.
            const size_t orig = plain.size() - 1 - m + i;
            EXPECT_EQ(plain[orig], back[i]) << "block " << i;
        }
    }
}

TEST(EngineRed, TooOldCopiesLeaveTheHistory)
{
    Red red(2);
    for (uint16_t i = 0; i < 10; ++i) {
        red.Pack(Plain(i, i * 160u, 20));
    }
    // Packet 9 is 16384 behind packet 10; packet 8 even more.
    const uint32_t ts10 = 9 * 160u + 16384u - 160u + 160u;
    // An offset has 14 bits, so 16383 is the largest that can be written. ts10 is 17824 and packet
    // 9 has 1440, which puts it exactly one past that limit.
    const Bytes out = red.Pack(Plain(10, ts10, 20));
    EXPECT_EQ(Plain(10, ts10, 20).size() + 1, out.size());  // no block left
    EXPECT_EQ(9, red.History());                             // 8 and 9 gone, 10 added
    // Packets 1..7 are no copies for 11 either (not the newest).
    const Bytes next = red.Pack(Plain(11, ts10 + 160, 20));
    // Nine packets are fewer than the ten needed, so this one goes out without even a RED header,
    // and it brings the history back to ten.
    EXPECT_EQ(Plain(11, ts10 + 160, 20), next);  // history refilling: sent plain
}

TEST(EngineRed, ExtensionCarriesEveryBlocksValues)
{
    // The switch takes no handle and so holds for the whole process; it is set back to 0 at the
    // end to keep other tests unaffected.
    ZNA_RtpSetStreamSync(1);
    Red red(2);
    std::vector<Bytes> plain;
    std::vector<ZNA_ZIDIRI_EXT_INFO> ext(12);
    for (uint16_t i = 0; i < 12; ++i) {
        memset(&ext[i], 0, sizeof(ext[i]));
        ext[i].ucExt16 = static_cast<uint8_t>(0x10 + i);
        ext[i].ullExt17 = 9;
        ext[i].usExt19 = i;
        // The low byte carries the packet number, so the last byte of each 8-byte value shows
        // below which packet it came from.
        ext[i].ullExt15 = 0x0102030400000000ull + i;
        plain.push_back(WithExt(i, i * 160u, 20, ext[i].ucExt16, ext[i].ullExt15, true));
    }
    Bytes out;
    for (uint16_t i = 0; i < 11; ++i) {
        out = red.Pack(plain[i], &ext[i]);
    }
    // Element 16 with three bytes (9, 10, then the primary 10's own), element 15 with three values.
    ASSERT_EQ(0x90, out[0] & 0xF0);
    // The extension header follows the 12 fixed bytes: two bytes of profile, then the length in
    // 32-bit words, so the elements start at byte 16.
    const uint32_t words = (out[14] << 8) | out[15];
    const uint8_t* area = out.data() + 16;
    EXPECT_EQ(16, area[0]);
    EXPECT_EQ(3, area[1]);
    EXPECT_EQ(ext[8].ucExt16, area[2]);
    EXPECT_EQ(ext[9].ucExt16, area[3]);
    EXPECT_EQ(ext[10].ucExt16, area[4]);
    bool saw15 = false;
    for (uint32_t i = 0; i + 1 < words * 4;) {
        // A zero byte is padding and has no length byte after it. Other elements are an id, a
        // length and that many data bytes, and the loop bound keeps the length byte inside the
        // area.
        if (area[i] == 0) {
            i++;
            continue;
        }
        if (area[i] == 15) {
            saw15 = true;
            // Three values of 8 bytes, oldest packet first like the blocks; the most significant
            // byte comes first, so the packet number is at offsets 7, 15 and 23.
            EXPECT_EQ(24, area[i + 1]);
            EXPECT_EQ(8u, area[i + 2 + 7]);
            EXPECT_EQ(9u, area[i + 2 + 15]);
            EXPECT_EQ(10u, area[i + 2 + 23]);
        }
        i += 2 + area[i + 1];
    }
    EXPECT_TRUE(saw15);
    ASSERT_EQ(0u, red.Parse(out));
    std::vector<Bytes> back = red.Drain();
    ASSERT_EQ(3u, back.size());
    for (size_t i = 0; i < back.size(); ++i) {
        const Bytes& b = back[i];
        ZNA_RTP_INFO_STRU info;
        memset(&info, 0, sizeof(info));
        // After the split each packet has an extension of its own with a single value per element,
        // which is why the ordinary extension parser can read it.
        const uint32_t n = 4u * ((b[14] << 8) | b[15]);
        ASSERT_EQ(0u, ZNA_Rtp_ExtensionHeaderParse(b.data() + 16, n, &info));
        EXPECT_EQ(ext[8 + i].ucExt16, info.stExtInfo.ucExt16) << i;
        EXPECT_EQ(ext[8 + i].ullExt15, info.stExtInfo.ullExt15) << i;
        EXPECT_EQ(8 + i, SeqOf(b));
        // The payload is compared from the end of the packet, so the size of the extension in
        // front of it does not matter.
        EXPECT_EQ(0, memcmp(b.data() + b.size() - 20, plain[8 + i].data() + plain[8 + i].size() - 20, 20));
    }
    ZNA_RtpSetStreamSync(0);
}

TEST(EngineRed, MalformedAndPlainPackets)
{
    LogCapture log;
    Red red(2);
    // Not the RED payload type: into the pool unchanged.
    const Bytes plain = Plain(7, 0, 10);
    ASSERT_EQ(0u, red.Parse(plain));
    std::vector<Bytes> back = red.Drain();
    ASSERT_EQ(1u, back.size());
    EXPECT_EQ(plain, back[0]);

    struct Case {
        const char* name;
        Bytes payload;
    };
    // In the first case the header asks for 10 bytes and 3 are left. In the last one the copy
    // takes both remaining bytes, and a primary without payload is refused just as when it stands
    // alone.
    const std::vector<Case> cases = {
        {"block longer than the payload", {0x80 | 111, 0x00, 0x04, 0x0A, 111, 1, 2, 3}},
        {"second block header cut", {0xEF, 0x00, 0x04, 0x01, 0x80, 0x00}},
        {"primary header only", {111}},
        {"empty", {}},
        {"block lengths take the primary", {0xEF, 0x00, 0x04, 0x02, 111, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = Rtp(20, 1000, 0x5EED, 0, 127);
        b.insert(b.end(), c.payload.begin(), c.payload.end());
        // A packet is refused as a whole: the pool stays empty, so no block read before the bad
        // one is left behind.
        EXPECT_EQ(2u, red.Parse(b));
        EXPECT_EQ(0, red.r->stDA.iPktQueNum);
    }
    EXPECT_TRUE(log.Contains("uiREDPayloadLen"));
}

// ---- APP report ----

namespace {

// A receiving engine whose identification closed one window with loss runs of 4 and 8.
struct Reporter {
    EngineHandle e;
    Reporter()
    {
        // Turns the APP report on; an engine without this call answers a report request with
        // 0x5507.
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_SetDownParams(e.h, 1));
        // The first packet only starts the stream, and the first window begins at the next
        // multiple of 50, which is 1000.
        Receive(950);
        // Packet 1050 lies outside the window and is needed to close it. Lost are 1010 to 1013 and
        // 1030 to 1037, 80 and 160 per thousand of 50 packets. The packets received form runs of
        // 10, 16 and 12, together 760 per thousand.
        for (uint16_t s = 1000; s <= 1050; ++s) {
            if ((s >= 1010 && s < 1014) || (s >= 1030 && s < 1038)) {
                continue;
            }
            Receive(s);
        }
    }
    void Receive(uint16_t s)
    {
        auto p = PacketOf(Plain(s, s * 320u, 20));
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_Parse(e.h, p.get()));
    }
    std::vector<uint32_t> Report(uint32_t* flag, Bytes* raw = nullptr)
    {
        std::unique_ptr<_ZNA_RTPPACKET_STRU> p(new _ZNA_RTPPACKET_STRU());
        *flag = 9;
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_GetRTCPofAPP(e.h, p.get(), 0xCAFE, flag));
        EXPECT_EQ(1u, p->ulIsRtcp);
        const Bytes b = BytesOf(*p);
        if (raw != nullptr) {
            *raw = b;
        }
        std::vector<uint32_t> words;
        // The report words start after 12 bytes of header, SSRC and name. They are read low byte
        // first, unlike the RTCP header, whose length field is high byte first.
        for (size_t i = 12; i + 4 <= b.size(); i += 4) {
            words.push_back(uint32_t(b[i]) | (uint32_t(b[i + 1]) << 8) | (uint32_t(b[i + 2]) << 16) |
                            (uint32_t(b[i + 3]) << 24));
        }
        return words;
    }
};

}  // namespace

TEST(EngineApp, LayoutsByPeerVersion)
{
    {
        Reporter r;
        uint32_t flag = 0;
        Bytes raw;
        std::vector<uint32_t> w = r.Report(&flag, &raw);
        EXPECT_EQ(1u, flag);          // old peers take it inside a compound packet
        EXPECT_EQ(0x80 | 26, raw[0]); // no peer version known: subtype 26
        EXPECT_EQ(204, raw[1]);
        EXPECT_EQ(0, memcmp(raw.data() + 8, "S\0\0\0", 4));
        // RTCP gives the length in 32-bit words minus one, header included.
        EXPECT_EQ(raw.size() / 4 - 1, size_t((raw[2] << 8) | raw[3]));
        // Old layout: class 3 and class 7 loss words, one second-table word (runs of 10+, entry 9 -> 1), sequence.
        ASSERT_EQ(4u, w.size());
        // A loss word holds the class from bit 26, the number of runs from bit 14 and the rate in
        // the low bits. Class 3 is the run of four, class 7 the run of eight.
        EXPECT_EQ((3u << 26) | (1u << 14) | 80u, w[0]);
        EXPECT_EQ((7u << 26) | (1u << 14) | 160u, w[1]);
        EXPECT_EQ((1u << 30) | (1u << 27) | (3u << 14) | 760u, w[2]);
        // 1049 is the last sequence number of the closed window, which tells the sender which of
        // its packets the report covers.
        EXPECT_EQ((2u << 30) | (20u << 22) | (1049u << 6), w[3]);
        // Nothing more to report until the next window.
        std::unique_ptr<_ZNA_RTPPACKET_STRU> p(new _ZNA_RTPPACKET_STRU());
        EXPECT_EQ(0x5507u, ZNA_AdaptZidIRI_GetRTCPofAPP(r.e.h, p.get(), 1, &flag));
    }
    {
        Reporter r;
        r.e.ctx()->ucPeerVersion = 28;
        uint32_t flag = 9;
        Bytes raw;
        std::vector<uint32_t> w = r.Report(&flag, &raw);
        EXPECT_EQ(0u, flag);
        EXPECT_EQ(0x80 | 28, raw[0]);
        // New layout: classes 3 and 7 summed into entry 2.
        ASSERT_EQ(3u, w.size());
        // The class now starts at bit 27, and both loss runs share one word: two runs, 80 + 160 =
        // 240. That makes the report one word shorter than the old layout.
        EXPECT_EQ((2u << 27) | (2u << 14) | 240u, w[0]);
        EXPECT_EQ((1u << 30) | (2u << 27) | (3u << 14) | 760u, w[1]);
    }
    {
        EngineHandle idle;  // the APP switch is off
        std::unique_ptr<_ZNA_RTPPACKET_STRU> p(new _ZNA_RTPPACKET_STRU());
        uint32_t flag = 0;
        EXPECT_EQ(0x5507u, ZNA_AdaptZidIRI_GetRTCPofAPP(idle.h, p.get(), 1, &flag));
    }
}

TEST(EngineApp, ReceivedReports)
{
    Reporter r;
    uint32_t flag = 0;
    Bytes report;
    r.Report(&flag, &report);

    EngineHandle s;
    CodecHooks hooks;
    ZNA_AdaptZidIRI_RegisterCallback(s.h, &CodecHooks::Set, &CodecHooks::Get, &hooks);
    ZidIRIParam p = {1, 30000, 10000, 120000, 640, 320, 2, 10, 950, 50};
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_SetParams(s.h, &p));
    ZNA_ZIDIRI_NETCTRL_STRU& nc = s.ctx()->stNetCtrl;

    struct Case {
        const char* name;
        Bytes packet;
        uint32_t isApp;
    };
    // Each refused packet is the good report with one thing changed, so its refusal can only come
    // from that change.
    Bytes low = report;
    low[0] = 0x80 | 25;
    Bytes other = report;
    other[8] = 'X';
    Bytes tooLong = report;
    // One more word in the length field claims four bytes that the packet does not have.
    tooLong[3] = static_cast<uint8_t>(tooLong[3] + 1);
    Bytes notApp = report;
    notApp[1] = 203;
    Bytes v1 = report;
    v1[0] = 0x40 | 26;
    const std::vector<Case> refused = {
        {"subtype 25", low, 0}, {"unknown name", other, 0}, {"length beyond the packet", tooLong, 0},
        {"not an APP", notApp, 0}, {"version 1", v1, 0}, {"header only", Bytes(report.begin(), report.begin() + 12), 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        uint32_t isApp = 7;
        // A refused packet is no error: the call returns 0 and only isApp says that it was not
        // taken. The start value 7 proves that the flag is really written, and neither the peer
        // version nor the report count may move.
        EXPECT_EQ(0u, ZNA_AdaptZidIRI_PutRtcpForIdentify(s.h, c.packet.data(), static_cast<uint32_t>(c.packet.size()),
                                                         &isApp));
        EXPECT_EQ(c.isApp, isApp);
        EXPECT_EQ(0u, nc.ulReportCount);
        EXPECT_EQ(0, s.ctx()->ucPeerVersion);
    }

    // A long report only teaches the peer version.
    Bytes lng = report;
    lng[0] = 0x80 | 27;
    lng[8] = 'L';
    uint32_t isApp = 0;
    EXPECT_EQ(0u, ZNA_AdaptZidIRI_PutRtcpForIdentify(s.h, lng.data(), static_cast<uint32_t>(lng.size()), &isApp));
    EXPECT_EQ(1u, isApp);
    EXPECT_EQ(27, s.ctx()->ucPeerVersion);
    EXPECT_EQ(27, s.ctx()->stNmi.ucPeerVersion);
    // The parameters asked for depth 2; learning the peer version is enough to raise the limit to
    // 3, without any loss report.
    EXPECT_EQ(3, nc.stParam.maxRedDepth);  // a peer above 26
    EXPECT_EQ(0u, nc.ulReportCount);

    // The short one reaches net control (old-layout words from a peer now at 26);
    // its checkpoint has no send measurement yet.
    Bytes shrt = report;
    isApp = 0;
    // 0x5506 does not mean that the report was dropped: it is still marked as APP, counted and
    // stored. Callers must look at isApp as well as at the result.
    EXPECT_EQ(0x5506u, ZNA_AdaptZidIRI_PutRtcpForIdentify(s.h, shrt.data(), static_cast<uint32_t>(shrt.size()), &isApp));
    EXPECT_EQ(1u, isApp);
    EXPECT_EQ(1u, nc.ulReportCount);
    // The current loss is the sum over both loss words, 80 + 160.
    EXPECT_EQ(240, nc.iCurLoss);
    EXPECT_EQ(1u, nc.stLastReport.astLoss[3].ulCount);
    EXPECT_EQ(80u, nc.stLastReport.astLoss[3].ulValue);
    EXPECT_EQ(3u, nc.stLastReport.astSecond[1].ulCount);
    EXPECT_EQ(49, nc.usCheckpoint);  // reached at once; the next one follows the last sent number (0)
    ZNA_ZIDIRI_RED_STATE_STRU state;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_GetRedState(s.h, &state));
    EXPECT_EQ(240, state.aucLossRate[0]);
    // Class 7 has a count of one, the run of eight lost packets.
    EXPECT_EQ(1, state.aucClass[0][7]);
    EXPECT_EQ(1u, state.ulIndex);
}

TEST(EngineApp, PackAndParseBounds)
{
    ZNA_ZIDIRI_APP_REPORT_STRU rep;
    memset(&rep, 0, sizeof(rep));
    rep.ucSubtype = 27;
    memcpy(rep.aucName, "S\0\0\0", 4);
    rep.ulLength = 1000;
    uint8_t out[ZIDIRI_PACKET_MAX];
    uint32_t len = 0;
    ASSERT_EQ(0u, ZNA_ZidIRI_Base_PackAPP(out, &len, &rep, 7));
    // 1000 bytes is the largest payload, and 12 bytes of header, SSRC and name come on top. The
    // next size in whole words, 1004, is refused below.
    EXPECT_EQ(1012u, len);
    ZNA_ZIDIRI_APP_REPORT_STRU back;
    memset(&back, 0, sizeof(back));
    EXPECT_EQ(0u, ZNA_ZidIRI_BASE_ParseAPP(out, static_cast<int32_t>(len), &back));
    EXPECT_EQ(1000u, back.ulLength);
    // The length field still describes 1012 bytes, so handing over four fewer must fail.
    EXPECT_EQ(1u, ZNA_ZidIRI_BASE_ParseAPP(out, static_cast<int32_t>(len - 4), &back));
    rep.ulLength = 1004;
    EXPECT_EQ(1u, ZNA_ZidIRI_Base_PackAPP(out, &len, &rep, 7));
    // A length field that claims more than 1000 payload bytes.
    ZidPut32(out, (2u << 30) | (27u << 24) | (204u << 16) | 253u);
    // A length field of 253 means 254 words or 1016 bytes, a payload of 1004. The buffer is longer
    // than that, so the refusal comes from the 1000-byte limit and not from missing data.
    uint8_t big[1100] = {};
    memcpy(big, out, 12);
    EXPECT_EQ(1u, ZNA_ZidIRI_BASE_ParseAPP(big, sizeof(big), &back));
    // An empty input returns 0, the same code as a parsed report.
    EXPECT_EQ(0u, ZNA_ZidIRI_BASE_ParseAPP(big, 0, &back));
}

// ---- context and handle layers ----

TEST(EngineHandle, ResultCodes)
{
    EngineHandle e;
    ASSERT_NE(nullptr, e.h);
    // The size is pinned to the byte, so a change in what the function reports has to be made here
    // too.
    EXPECT_EQ(322696u, ZNA_ZidIRI_GetMemorySize());
    auto p = PacketOf(Plain(1, 0, 10));
    // 0x5505 stands for a null handle or packet, 0x5507 for nothing to hand out and 0x5504 for a
    // value out of range.
    EXPECT_EQ(0x5505u, ZNA_AdaptZidIRI_Pack(nullptr, p.get()));
    EXPECT_EQ(0x5505u, ZNA_AdaptZidIRI_Pack(e.h, nullptr));
    EXPECT_EQ(0x5505u, ZNA_AdaptZidIRI_Parse(nullptr, p.get()));
    EXPECT_EQ(0x5505u, ZNA_AdaptZidIRI_Delete(nullptr));
    EXPECT_EQ(0x5505u, ZNA_AdaptZidIRI_Create(nullptr));
    EXPECT_EQ(0x5507u, ZNA_AdaptZidIRI_GetPacket(e.h, p.get()));
    EXPECT_EQ(0x5504u, ZNA_AdaptZidIRI_SetREDPt(e.h, 0x80));
    EXPECT_EQ(0x5504u, ZNA_AdaptZidIRI_SetREDMode(e.h, 2));
    EXPECT_EQ(0x5504u, ZNA_AdaptZidIRI_SetDownParams(e.h, 2));
    EXPECT_EQ(4u, ZNA_AdaptZidIRI_SetNetDelay(e.h, -1));  // unchanged code
    ZidIRIParam bad = {0, 30000, 7000, 150000, 640, 320, 4, 6, 950, 50};
    // Depth 4 gives the range error although the hooks are missing too, so the values are checked
    // before the hooks. With depth 2 the missing hooks show up.
    EXPECT_EQ(0x5504u, ZNA_AdaptZidIRI_SetParams(e.h, &bad));
    bad.redDepth = 2;
    EXPECT_EQ(0x550Au, ZNA_AdaptZidIRI_SetParams(e.h, &bad));  // no codec hooks
    uint8_t pt = 0;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_GetREDPt(e.h, &pt));
    EXPECT_EQ(127, pt);

    struct Case {
        const char* name;
        Bytes packet;
    };
    Bytes v1 = Plain(1, 0, 10);
    v1[0] = 0x40;
    Bytes ext = Plain(1, 0, 2);
    // Only two bytes follow the fixed header, fewer than the four of an extension header.
    ext[0] |= 0x10;  // extension header past the end
    Bytes csrc = Plain(1, 0, 2);
    // Five CSRCs need 20 bytes after the fixed header, and there are two.
    csrc[0] |= 0x05;
    const std::vector<Case> cases = {
        {"11 bytes", Bytes(11, 0x80)}, {"version 1", v1}, {"extension past the end", ext}, {"CSRCs past the end", csrc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = PacketOf(c.packet);
        EXPECT_EQ(0x5502u, ZNA_AdaptZidIRI_Parse(e.h, q.get()));
        EXPECT_EQ(0x5502u, ZNA_AdaptZidIRI_Pack(e.h, q.get()));
    }
    auto big = PacketOf(Plain(1, 0, 10));
    // Only the length is changed. It is one above the limit of 2000 and gives the range code, not
    // the 0x5502 of a malformed header.
    big->ulPacketLen = 2001;
    EXPECT_EQ(0x5504u, ZNA_AdaptZidIRI_Parse(e.h, big.get()));
    EXPECT_EQ(0x5504u, ZNA_AdaptZidIRI_Pack(e.h, big.get()));

    // Fixed redundancy set by the parameters, read back.
    CodecHooks hooks;
    ZNA_AdaptZidIRI_RegisterCallback(e.h, &CodecHooks::Set, &CodecHooks::Get, &hooks);
    // The same parameters that failed for want of hooks are now accepted.
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_SetParams(e.h, &bad));
    ZidIRIParam got;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_GetParams(e.h, &got));
    EXPECT_EQ(2, got.redDepth);
    EXPECT_EQ(0, got.autoEnable);
    int32_t maxDepth = 0;
    int32_t depth = 0;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_GetRedParams(e.h, &maxDepth, &depth));
    EXPECT_EQ(2, depth);
    uint32_t maxLen = 9;
    uint32_t curLen = 9;
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_GetRecvStats(e.h, &maxLen, &curLen));
    EXPECT_EQ(0u, maxLen);
    EXPECT_EQ(0u, curLen);
}

TEST(EngineHandle, BlockTimeOnlyFromTheDelayExtension)
{
    LogCapture log;
    VirtualClock clock{4000000};
    EngineHandle e;
    CodecHooks hooks;
    ZNA_AdaptZidIRI_RegisterCallback(e.h, &CodecHooks::Set, &CodecHooks::Get, &hooks);
    ZidIRIParam p = {1, 30000, 10000, 120000, 640, 320, 2, 3, 950, 50};
    ASSERT_EQ(0u, ZNA_AdaptZidIRI_SetParams(e.h, &p));
    // Net control keeps its own copy of the peer version, so a test that sets it by hand must set
    // both.
    e.ctx()->ucPeerVersion = 27;
    e.ctx()->stNetCtrl.ucPeerVersion = 27;
    // The element extension's profile (0x1000) is no block time.
    auto withElements = PacketOf(WithExt(10, 3200, 20, 1, 0, false));
    EXPECT_EQ(0u, ZNA_AdaptZidIRI_Parse(e.h, withElements.get()));
    EXPECT_FALSE(log.Contains("BlockProc"));
    // What the sender's identification inserts: {block time, no words}.
    Bytes delay = Plain(11, 3520, 20);
    // Sets the extension bit and puts four bytes behind the fixed header, where an extension
    // belongs when there are no CSRCs. The profile field carries the block time, 61, and the
    // length of zero words means that no elements follow.
    delay[0] |= 0x10;
    const uint8_t ext[] = {0x00, 61, 0x00, 0x00};
    delay.insert(delay.begin() + 12, ext, ext + 4);
    auto withDelay = PacketOf(delay);
    EXPECT_EQ(0u, ZNA_AdaptZidIRI_Parse(e.h, withDelay.get()));
    EXPECT_TRUE(log.Contains("blocktime    61,cout -3"));
    EXPECT_EQ(1, e.ctx()->stNetCtrl.ucBlockFlag);
}
