// The exported RTCP splitter, composers, stampers and byte-order helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/rtp/CVZnaMulti.h"
#include "sc_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds RTCP parts byte by byte, joins them into compounds and compares what the splitter returns
// with slices of the input. The splitter turns a compound for many sources into packets for one
// source each, and feedback is attached to the packet of the source it concerns. The compose tests
// go the other way, check the written bytes field by field and feed one result back into the
// splitter. The small builders keep the length fields right, so a test breaks exactly the byte it
// is about.
void Put32(Bytes& b, uint32_t v)
{
    // The highest byte goes first, which is network order on any host. The shift is signed so that
    // the loop can end below zero.
    for (int s = 24; s >= 0; s -= 8) {
        b.push_back(static_cast<uint8_t>(v >> s));
    }
}

// The length field counts 32-bit words less one: 52 bytes give 12, 8 bytes give 1. totalLen must
// be a multiple of 4 and not 0.
Bytes RtcpHeader(uint8_t first, uint8_t type, size_t totalLen)
{
    return {first, type, static_cast<uint8_t>((totalLen / 4 - 1) >> 8), static_cast<uint8_t>(totalLen / 4 - 1)};
}

// 24 bytes: the source and a fixed pattern from 0x40 to 0x53. Blocks differ only in their ssrc.
Bytes Block(uint32_t ssrc)
{
    Bytes b;
    Put32(b, ssrc);
    for (uint8_t i = 0; i < 20; ++i) {
        b.push_back(static_cast<uint8_t>(0x40 + i));
    }
    return b;
}

// 28 bytes up to the first block (header, sender, 20 bytes of sender info), then 24 for each
// block. countOverride changes only the count in the first byte; the length still follows the real
// blocks.
Bytes Sr(uint32_t sender, const std::vector<uint32_t>& blocks, int countOverride = -1)
{
    const uint8_t count = static_cast<uint8_t>(countOverride >= 0 ? countOverride : static_cast<int>(blocks.size()));
    Bytes b = RtcpHeader(static_cast<uint8_t>(0x80 | count), 200, 28 + 24 * blocks.size());
    Put32(b, sender);
    for (uint8_t i = 0; i < 20; ++i) {
        b.push_back(static_cast<uint8_t>(0x10 + i));  // NTP, RTP time, counts
    }
    for (uint32_t s : blocks) {
        Bytes blk = Block(s);
        b.insert(b.end(), blk.begin(), blk.end());
    }
    return b;
}

// Without sender info the blocks start at byte 8, so one block makes 32 bytes.
Bytes Rr(uint32_t sender, const std::vector<uint32_t>& blocks)
{
    Bytes b = RtcpHeader(static_cast<uint8_t>(0x80 | blocks.size()), 201, 8 + 24 * blocks.size());
    Put32(b, sender);
    for (uint32_t s : blocks) {
        Bytes blk = Block(s);
        b.insert(b.end(), blk.begin(), blk.end());
    }
    return b;
}

Bytes Sdes(uint32_t ssrc)
{
    // Exactly enough for the two-letter name: 8 bytes of header and ssrc, 2 of item header, 2
    // letters and 4 zeros.
    Bytes b(16);
    uint32_t len = 0;
    buildSDES(b.data(), &len, ssrc, "ab");
    b.resize(len);
    return b;
}

Bytes Bye(uint32_t ssrc)
{
    Bytes b = RtcpHeader(0x81, 203, 8);
    Put32(b, ssrc);
    return b;
}

// Feedback with the two SSRCs and the given FCI words.
Bytes Fb(uint8_t type, uint8_t fmt, uint32_t sender, uint32_t media, const std::vector<uint32_t>& fci)
{
    // The format sits in the low bits of the first byte, where reports carry their count. Two
    // SSRCs without further words make 12 bytes.
    Bytes b = RtcpHeader(static_cast<uint8_t>(0x80 | fmt), type, 12 + 4 * fci.size());
    Put32(b, sender);
    Put32(b, media);
    for (uint32_t w : fci) {
        Put32(b, w);
    }
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct SplitResult {
    int ret = 0;
    std::vector<RtcpPacket> packets;
    RtcpFbTmmbrInfo tmmbr{};
};

SplitResult Split(const Bytes& compound, uint32_t capacity = 100)
{
    // One working area serves all calls, so anything the splitter left behind from an earlier
    // compound could show up in a later result.
    static std::unique_ptr<RtcpBlockData> work(new RtcpBlockData);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[compound.size() + 1]);
    if (!compound.empty()) {
        std::memcpy(copy.get(), compound.data(), compound.size());
    }
    // Holds at least one element so that a capacity of 0 still comes with a usable pointer; the
    // splitter is told the real capacity.
    std::vector<RtcpPacket> out(std::max<uint32_t>(capacity, 1));
    SplitResult r;
    // 0xEE is 238, above the capacities used here, so a count that is never written fails the
    // check below.
    uint8_t count = 0xEE;
    r.ret = ZNA_ParseRtcpToSingleStreamForMirel(copy.get(), static_cast<uint32_t>(compound.size()), out.data(), &count,
                                                capacity, &r.tmmbr, work.get());
    EXPECT_LE(count, capacity);
    r.packets.assign(out.begin(), out.begin() + count);
    return r;
}

Bytes Data(const RtcpPacket& p)
{
    return Bytes(p.data, p.data + p.length);
}

TEST(RtcpSplitTest, SrWithTwoBlocksGivesOnePacketPerSource)
{
    const Bytes sr = Sr(0xAAAA, {0x1111, 0x2222});
    const Bytes sdes = Sdes(0xAAAA);
    const Bytes bye = Bye(0xAAAA);
    SplitResult r = Split(Cat({sr, sdes, bye}));
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.packets.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const RtcpPacket& p = r.packets[i];
        EXPECT_EQ(p.ssrc, i == 0 ? 0x1111u : 0x2222u);
        // 28 bytes of header and sender info plus one block make 52; SDES and BYE are repeated in
        // full for each source, 76 bytes in all.
        ASSERT_EQ(p.length, 52u + sdes.size() + bye.size());
        const Bytes d = Data(p);
        // The header is rewritten for a single block: count 1, and length 12 for 13 words.
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x81, 200, 0, 12}));
        EXPECT_EQ(Bytes(d.begin() + 4, d.begin() + 28), Bytes(sr.begin() + 4, sr.begin() + 28));
        // Block i starts at 28 + 24 * i, so the second packet takes bytes 52 to 75 of the report.
        EXPECT_EQ(Bytes(d.begin() + 28, d.begin() + 52), Bytes(sr.begin() + 28 + 24 * i, sr.begin() + 52 + 24 * i));
        EXPECT_EQ(Bytes(d.begin() + 52, d.begin() + 52 + sdes.size()), sdes);
        EXPECT_EQ(Bytes(d.end() - bye.size(), d.end()), bye);
    }

    // An RR's packets are 32 bytes and follow those of the SR.
    SplitResult both = Split(Cat({sr, Rr(0xBBBB, {0x3333})}));
    ASSERT_EQ(both.packets.size(), 3u);
    EXPECT_EQ(both.packets[2].ssrc, 0x3333u);
    EXPECT_EQ(Bytes(both.packets[2].data, both.packets[2].data + 4), (Bytes{0x81, 201, 0, 7}));
    EXPECT_EQ(both.packets[2].length, 32u);
}

TEST(RtcpSplitTest, CountsLengthsAndCapacities)
{
    // A report count that claims more blocks than the part holds.
    EXPECT_TRUE(Split(Sr(0xAAAA, {0x1111, 0x2222}, 3)).packets.empty());
    // The output capacity bounds what comes out.
    EXPECT_EQ(Split(Sr(0xAAAA, {1, 2, 3, 4, 5}), 3).packets.size(), 3u);
    EXPECT_TRUE(Split(Sr(0xAAAA, {1, 2}), 0).packets.empty());

    // A second SR part: its blocks follow those of the first.
    SplitResult two = Split(Cat({Sr(0xAAAA, {0x1111}), Sr(0xBBBB, {0x2222})}));
    ASSERT_EQ(two.packets.size(), 2u);
    EXPECT_EQ(two.packets[0].ssrc, 0x1111u);
    EXPECT_EQ(two.packets[1].ssrc, 0x2222u);
    EXPECT_EQ(two.packets[1].data[7], 0xBB);  // with its own sender's info

    sctest::LogCapture log;
    // A length word of 0xFFFF comes to a part length of 0: nothing at all.
    Bytes zero = Cat({Sr(0xAAAA, {0x1111}), RtcpHeader(0x80, 201, 4)});
    // The bare RR header is the end of the compound, so its last two bytes are the length field.
    zero[zero.size() - 2] = 0xFF;
    zero[zero.size() - 1] = 0xFF;
    SplitResult z = Split(zero);
    EXPECT_EQ(z.ret, 1);
    // Here even the packet of the SR in front is withheld, unlike in the next case.
    EXPECT_TRUE(z.packets.empty());
    EXPECT_EQ(log.Count("ZNA_ParseARQPacket RecvPacketLen : 0"), 1u);

    // A part longer than what is left ends the walk; what came before stays.
    Bytes cut = Cat({Sr(0xAAAA, {0x1111}), Rr(0xBBBB, {0x2222})});
    // The RR still claims 32 bytes, but only 28 are left.
    cut.resize(cut.size() - 4);
    EXPECT_EQ(Split(cut).packets.size(), 1u);
    EXPECT_EQ(log.Count("pktLen(%u) beyond maxPktLen(%u) !"), 1u);
    EXPECT_EQ(log.Count("1 == ret !"), 1u);

    // A bad first byte ends it the same way.
    EXPECT_EQ(Split(Cat({Sr(0xAAAA, {0x1111}), Bytes{0x40, 201, 0, 1, 0, 0, 0, 0}, Rr(0xB, {0x2})})).packets.size(),
              1u);
    EXPECT_EQ(log.Count("RFC Version error too !"), 1u);

    // Padding not smaller than the feedback part.
    Bytes padded = Fb(205, 1, 0x1111, 0x9, {0x00010000});
    // Sets the padding bit; the last byte then gives the padding as 16, the size of the whole
    // part, which leaves nothing of the feedback.
    padded[0] |= 0x20;
    padded.back() = 16;
    EXPECT_EQ(Split(Cat({Sr(0xAAAA, {0x1111}), padded})).packets[0].length, 52u);
    EXPECT_EQ(log.Count("vallidPktlen(%u) beyond pktLen(%u) !"), 1u);

    // Without a working area.
    RtcpPacket out[2];
    uint8_t count = 9;
    const Bytes sr = Sr(1, {2});
    EXPECT_EQ(ZNA_ParseRtcpToSingleStreamForMirel(sr.data(), static_cast<uint32_t>(sr.size()), out, &count, 2, nullptr,
                                                  nullptr),
              1);
    EXPECT_EQ(log.Count("rtcpBlockData is nullptr"), 1u);

    // Every truncation of a full compound stays inside its bytes.
    const Bytes full = Cat({Sr(0xAAAA, {0x1111, 0x2222}), Sdes(0xAAAA), Fb(205, 1, 0x1111, 0, {1}),
                            Fb(205, 3, 0x1111, 0, {0x2222, 0x0C7D0000}), Fb(206, 4, 1, 0, {0x2222, 0x01000000}),
                            Bye(0xAAAA)});
    // Goes from the empty compound to 155 of the 156 bytes. Results are ignored, since the cut
    // decides how many packets there are; Split itself still checks the count against the
    // capacity.
    for (size_t n = 0; n < full.size(); ++n) {
        (void)Split(Bytes(full.begin(), full.begin() + n));
    }
}

TEST(RtcpSplitTest, FeedbackJoinsItsSourcesPacket)
{
    const Bytes sr = Sr(0xAAAA, {0x1111, 0x2222});
    // A NACK is matched by its sender field: 0x2222 has a report above, while the 0x3333 of the
    // next one has none. The media ssrc 0x7777 plays no part.
    const Bytes nackKnown = Fb(205, 1, 0x2222, 0x7777, {0x00050001});
    const Bytes nackOther = Fb(205, 1, 0x3333, 0x7777, {0x00090000});
    // None of the packets checked below contains this one; the sizes leave no room for it.
    const Bytes pli = Fb(206, 1, 0x1111, 0x1111, {});
    // Matched by its media ssrc, as the sender 0x5 belongs to none of the reports.
    const Bytes psfb3 = Fb(206, 3, 0x5, 0x1111, {0xABCDEF01});
    // Two entries of 8 bytes in one part. Each goes to the source named in the entry, so the part
    // has to be taken apart.
    const Bytes fir = Fb(206, 4, 0x5, 0, {0x2222, 0x07000000, 0x4444, 0x08000000});
    Bytes arq = RtcpHeader(0x80, 207, 20);
    Put32(arq, 0x5);
    Put32(arq, 0x0);
    // The third word after the header is the one that ties the part to a source.
    Put32(arq, 0x1111);
    Put32(arq, 0xDEADBEEF);
    SplitResult r = Split(Cat({sr, nackKnown, nackOther, pli, psfb3, fir, arq}));
    ASSERT_EQ(r.ret, 0);
    // Two from the report blocks, one for the NACK of 0x3333 and one for the FIR entry of 0x4444.
    ASSERT_EQ(r.packets.size(), 4u);
    // 0x1111: block, PSFB format 3, ARQ.
    EXPECT_EQ(r.packets[0].ssrc, 0x1111u);
    const Bytes d0 = Data(r.packets[0]);
    ASSERT_EQ(d0.size(), 52u + psfb3.size() + arq.size());
    EXPECT_EQ(Bytes(d0.begin() + 52, d0.begin() + 52 + psfb3.size()), psfb3);
    EXPECT_EQ(Bytes(d0.end() - arq.size(), d0.end()), arq);
    // 0x2222: block, NACK, its FIR unit (12-byte header, length word 4, entry).
    EXPECT_EQ(r.packets[1].ssrc, 0x2222u);
    const Bytes d = Data(r.packets[1]);
    ASSERT_EQ(d.size(), 52u + nackKnown.size() + 20u);
    EXPECT_EQ(Bytes(d.begin() + 52, d.begin() + 52 + nackKnown.size()), nackKnown);
    // Bytes 4 to 19 of the original are both SSRCs and the first entry; only the header is new,
    // with 4 for 20 bytes.
    EXPECT_EQ(Bytes(d.end() - 20, d.end()), Cat({Bytes{0x84, 206, 0, 4}, Bytes(fir.begin() + 4, fir.begin() + 20)}));
    // Sources without a report: a packet of their own each.
    EXPECT_EQ(r.packets[2].ssrc, 0x3333u);
    EXPECT_EQ(Data(r.packets[2]), nackOther);
    EXPECT_EQ(r.packets[3].ssrc, 0x4444u);
    EXPECT_EQ(r.packets[3].length, 20u);

    // With both an SR and an RR, each feedback unit still goes out once.
    SplitResult both = Split(Cat({Sr(0xAAAA, {0x1111}), Rr(0xBBBB, {0x2222}), nackKnown, nackOther}));
    ASSERT_EQ(both.packets.size(), 3u);
    // The RR packet of 32 bytes and the 16-byte NACK, joined even though the source is reported by
    // the second part.
    EXPECT_EQ(both.packets[1].length, 32u + nackKnown.size());
    EXPECT_EQ(both.packets[2].ssrc, 0x3333u);

    // The "1ARQ" form is recognised; its length field is what bytes 2-3 say.
    sctest::LogCapture log;
    Bytes oneArq = {1, 'A', 'R', 'Q'};
    Put32(oneArq, 0x1111);
    // Bytes 2 and 3 are 'R' and 'Q', or 0x5251, which as a length is far more than the 8 bytes
    // left. So the part passes the version check and fails on its length.
    SplitResult a = Split(Cat({Sr(0xAAAA, {0x1111}), oneArq}));
    EXPECT_EQ(a.packets.size(), 1u);
    EXPECT_EQ(log.Count("RFC Version error too !"), 0u);
    EXPECT_EQ(log.Count("pktLen(%u) beyond maxPktLen(%u) !"), 1u);
    uint8_t type = 0;
    EXPECT_TRUE(CheckPacketHeader(1, &type, oneArq.data()));
    EXPECT_EQ(type, 207);
    const Bytes notArq = {1, 'A', 'R', 'X'};
    EXPECT_FALSE(CheckPacketHeader(1, &type, notArq.data()));
}

TEST(RtcpSplitTest, TmmbrAndTmmbnEntries)
{
    // 1000 kbit/s: b = 1,024,000 = 128000 * 2^3.
    const uint32_t fci1000 = (3u << 26) | (128000u << 9);
    // 300 * 1024 = 307200 needs two halvings to fit 17 bits: 153600 is still above 131071, 76800
    // is not. Hence exponent 2.
    const uint32_t fci300 = (0u << 26) | ((300u * 1024u) >> 2 << 9) | (2u << 26);
    const Bytes tmmbr = Fb(205, 3, 0x1111, 0, {0x9999, fci1000, 0x8888, fci300});
    const Bytes tmmbn = Fb(205, 4, 0x1111, 0, {0x7777, fci1000});
    SplitResult r = Split(Cat({Rr(0xBBBB, {0x1111}), tmmbr, tmmbn}));
    ASSERT_EQ(r.ret, 0);
    ASSERT_EQ(r.tmmbr.tmmbrCount, 2);
    ASSERT_EQ(r.tmmbr.tmmbnCount, 1);
    EXPECT_EQ(r.tmmbr.tmmbr[0].ssrc, 0x1111u);  // the packet sender
    EXPECT_EQ(r.tmmbr.tmmbr[0].bitrate, 1000u);
    EXPECT_EQ(r.tmmbr.tmmbr[1].bitrate, 300u);
    EXPECT_EQ(r.tmmbr.tmmbn[0].ssrc, 0x7777u);  // the entry's source
    EXPECT_EQ(r.tmmbr.tmmbn[0].bitrate, 1000u);
    // The RR's packet, then each entry as a packet of its own.
    ASSERT_EQ(r.packets.size(), 4u);
    // Same sender and media words, then only the first entry; the length drops from 6 to 4.
    EXPECT_EQ(Data(r.packets[1]), Cat({Bytes{0x83, 205, 0, 4}, Bytes(tmmbr.begin() + 4, tmmbr.begin() + 20)}));
    EXPECT_EQ(r.packets[3].ssrc, 0x7777u);

    // A valid length that is not 4 modulo 8 yields no entries.
    Bytes odd = Fb(205, 3, 0x1111, 0, {0x9999, fci1000, 0});
    EXPECT_EQ(Split(Cat({Rr(0xBBBB, {0x1111}), odd})).tmmbr.tmmbrCount, 0);
}

TEST(RtcpComposeTest, ReceiverReportSdesAndRequests)
{
    uint8_t buf[ZNA_COMPOSE_MAX_LEN + 8];
    // The pattern makes any write visible, so the refused call below can be shown to leave the
    // buffer untouched.
    std::memset(buf, 0xCC, sizeof(buf));
    uint32_t len = 0;
    std::vector<RTCP_TMMBR_INFO> entries(26);
    for (uint32_t i = 0; i < entries.size(); ++i) {
        entries[i] = {0x100 + i, 1000};
    }
    // One entry more than fits. The call must fail before it writes anything and report a length
    // of 0.
    EXPECT_EQ(ZNA_ComposeTMMBRStream(0xABCD, entries.data(), 26, buf, &len), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](uint8_t b) { return b == 0xCC; }));

    ASSERT_EQ(ZNA_ComposeTMMBRStream(0xABCD, entries.data(), 25, buf, &len), 0);
    // 8 bytes of empty RR, 16 of SDES and 12 + 25 * 8 = 212 of TMMBR make 236, exactly the limit.
    EXPECT_EQ(len, static_cast<uint32_t>(ZNA_COMPOSE_MAX_LEN));
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x80, 0xC9, 0x00, 0x01, 0x00, 0x00, 0xAB, 0xCD}));
    EXPECT_EQ(Bytes(buf + 8, buf + 24),
              (Bytes{0x81, 202, 0, 3, 0, 0, 0xAB, 0xCD, 1, 3, 'Z', 'N', 'A', 0, 0, 0}));
    const uint8_t* fb = buf + 24;
    EXPECT_EQ(Bytes(fb, fb + 12), (Bytes{0x83, 205, 0, 52, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0}));
    // Bytes 12 to 15 hold the entry's ssrc, so its rate word starts at 16: 6 bits of exponent, 17
    // of mantissa, 9 of overhead.
    const uint32_t word = (static_cast<uint32_t>(fb[16]) << 24) | (fb[17] << 16) | (fb[18] << 8) | fb[19];
    EXPECT_EQ(word >> 26, 3u);
    EXPECT_EQ((word >> 9) & 0x1FFFF, 128000u);
    EXPECT_EQ(word & 0x1FF, 0u);

    RTCP_TMMBN_INFO n = {0x42, 64};
    ASSERT_EQ(ZNA_ComposeTMMBNStream(0x1, &n, 1, buf, &len), 0);
    EXPECT_EQ(len, 8u + 16u + 20u);
    EXPECT_EQ(buf[24], 0x84);

    // The composer's output and the splitter's parser are one pair.
    ASSERT_EQ(ZNA_ComposeTMMBRStream(0xABCD, entries.data(), 3, buf, &len), 0);
    SplitResult r = Split(Bytes(buf, buf + len));
    ASSERT_EQ(r.tmmbr.tmmbrCount, 3);
    EXPECT_EQ(r.tmmbr.tmmbr[2].bitrate, 1000u);

    // Exponents across the range, and the SDES padding rule.
    struct Case {
        uint32_t kbps, exponent, mantissa;
    };
    // The rate is kbps * 1024, halved until it fits 17 bits. 127 gives 130048 and fits; 128 gives
    // 131072, one too many, so 65536 with exponent 1. 4194303 is the largest value whose product
    // still fits 32 bits.
    for (const Case& c : {Case{0, 0, 0}, Case{127, 0, 130048}, Case{128, 1, 65536}, Case{4194303, 15, 131071}}) {
        uint32_t l = 0;
        RTCP_TMMBR_INFO e = {1, c.kbps};
        buildTMMBR(buf, &l, 2, &e, 1);
        const uint32_t w = (static_cast<uint32_t>(buf[16]) << 24) | (buf[17] << 16) | (buf[18] << 8) | buf[19];
        EXPECT_EQ(w >> 26, c.exponent) << c.kbps;
        EXPECT_EQ((w >> 9) & 0x1FFFF, c.mantissa) << c.kbps;
    }
    for (size_t nameLen : {1u, 2u, 3u, 4u, 5u}) {
        // buildSDES appends at the given length and advances it, so it starts at 4 here and all
        // sizes below are taken relative to that.
        uint32_t l = 4;
        const std::string name(nameLen, 'x');
        buildSDES(buf, &l, 7, name.c_str());
        EXPECT_EQ((l - 4) % 4, 0u);
        // There is always at least one zero at the end. A one-letter name gives 12 bytes; two
        // letters already fill 12, so four zeros follow and make 16.
        EXPECT_EQ(l - 4, (10 + nameLen) / 4 * 4 + 4);
        EXPECT_EQ(buf[4 + l - 5], 0);
        EXPECT_EQ(((buf[6] << 8) | buf[7]) + 1u, (l - 4) / 4);
    }
}

TEST(RtcpComposeTest, StampersAndByteOrder)
{
    // X set, profile 0xBE 0xDE, two words... element 5 with 11 data bytes and
    // element 5 with 4 data bytes (left alone), then padding.
    Bytes rtp = {0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0x00, 0x05};
    rtp.push_back(0x5A);  // id 5, 11 data bytes
    for (int i = 0; i < 11; ++i) {
        rtp.push_back(0x00);
    }
    rtp.push_back(0x53);  // id 5, 4 data bytes
    for (int i = 0; i < 4; ++i) {
        rtp.push_back(0xEE);
    }
    while (rtp.size() < 16 + 20) {
        rtp.push_back(0);
    }
    // The highest value, so that the same call also shows the wrap to 0.
    uint16_t seq = 0xFFFF;
    uint32_t bytes = 100;
    EXPECT_EQ(ZNA_ProcessRtpHeader(rtp.data(), 500, 5, &seq, &bytes), 5);  // the last element: 1 + 4
    EXPECT_EQ(rtp[17] & 0x01, 1);
    // The element gets the sequence number from before the increment, but the byte count after
    // adding: 100 + 500 = 600, or 0x0258, at bytes 24 to 27.
    EXPECT_EQ(rtp[18], 0xFF);
    EXPECT_EQ(rtp[19], 0xFF);
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(bytes, 600u);
    EXPECT_EQ(Bytes(rtp.begin() + 24, rtp.begin() + 28), (Bytes{0, 0, 0x02, 0x58}));
    EXPECT_EQ(Bytes(rtp.begin() + 29, rtp.begin() + 33), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));

    Bytes plain = {0x80, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    // Without the extension bit nothing is stamped, and the first byte itself comes back.
    EXPECT_EQ(ZNA_ProcessRtpHeader(plain.data(), 10, 5, &seq, &bytes), 0x80);
    // Two CSRC words push the extension to byte 20, where the profile is 0x1000 and not 0xBEDE.
    // Nothing is counted, so seq keeps its 0.
    Bytes twoByte = {0x92, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0x10, 0x00, 0, 1, 5, 2, 0, 0};
    EXPECT_EQ(ZNA_ProcessRtpHeader(twoByte.data(), 10, 5, &seq, &bytes), 2);  // the CSRC count
    EXPECT_EQ(seq, 0);

    // The process-wide pairs count on from where they started.
    Bytes v = rtp;
    ZNA_ProcessVideoRtpHeader(v.data(), 10, 5);
    // Other calls in the process may have moved the shared counter, so only the step between two
    // calls is checked, with the cast covering a wrap.
    const uint16_t first = static_cast<uint16_t>((v[18] << 8) | v[19]);
    ZNA_ProcessVideoRtpHeader(v.data(), 10, 5);
    EXPECT_EQ(static_cast<uint16_t>((v[18] << 8) | v[19]), static_cast<uint16_t>(first + 1));
    Bytes d = rtp;
    ZNA_ProcessDataRtpHeader(d.data(), 10, 5);

    // These values hold on a little-endian host, where going to network order swaps the bytes; the
    // 0 from MVcheckCPUendian belongs to the same case.
    EXPECT_EQ(MVhtonl(0x01020304u), 0x04030201u);
    EXPECT_EQ(MVntohl(0x04030201u), 0x01020304u);
    EXPECT_EQ(MVhtons(0x0102), 0x0201);
    EXPECT_EQ(MVntohs(0x0201), 0x0102);
    EXPECT_EQ(MVcheckCPUendian(), 0);
    uint8_t b[4];
    // Writes the highest byte first whatever the host's order, so no swap is needed beforehand.
    assignUWord32ToBuf(b, 0xA1B2C3D4u);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    assignUWord16ToBuf(b, 0x0506);
    EXPECT_EQ(b[0], 5);
    EXPECT_EQ(b[1], 6);
}

}  // namespace
