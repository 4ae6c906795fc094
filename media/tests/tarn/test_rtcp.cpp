/*
 * Exercises the RTCP sender, parser, receiver and per-connection record, mostly by comparing whole
 * packets with hex written out by hand. Requests are queued on a sender, one build turns the
 * pending ones into a compound, and a recorder keeps the bytes, which are then compared, walked
 * with the parser or fed to a receiver that fills the record. NACKs skip the queue and reach the
 * recorder directly. Time comes from fake clocks whose values are shared between tests, so a test
 * moves them by hand and cannot assume where they start unless it sets them. Two build variants
 * differ here only in how SendNack is called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "base/tarn_time.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_parser.h"
#include "rtcp_fixture.h"
#include "rtp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::FakeSteady;
using tarntest::Hex;
using tarntest::Recorder;

namespace {

// The sender holds pointers to the pool and the recorder, so both are declared before it: members
// are built in that order and destroyed in reverse, which keeps them alive for the sender's whole
// life.
struct Harness {
    BufferPool<RtpPacket> pool;
    Recorder rec;
    RtcpSender sender{&rec, &pool};
    Harness()
    {
        sender.SetClocks(&tarntest::FakeSteadyNow, &tarntest::FakeNtp);
        sender.SetConnectSsrc(0x0A0A0A0A, 0x0B0B0B0B);
    }
    // Needs at least one recorded compound, since back() on an empty container is undefined;
    // callers therefore assert that BuildRtcp returned 0 first. The result refers into the
    // recorder, so each test is done with it before the next successful build.
    const std::vector<uint8_t>& Last() { return rec.rtcp.back(); }
};

std::vector<uint16_t> U16(std::initializer_list<int> v)
{
    std::vector<uint16_t> out;
    for (int x : v) {
        out.push_back(static_cast<uint16_t>(x));
    }
    return out;
}

std::list<SeqType> Seqs(const std::vector<uint16_t>& v)
{
    std::list<SeqType> l;
    for (uint16_t x : v) {
        l.push_back(SeqType(x));
    }
    return l;
}

// Sets a 32-bit number in two halves, so 0x00020001 becomes high 2 and low 1. Numbers made this
// way take the big-number paths: APP packets for NACK and mode 1 for ORSR, where SeqType(uint16_t)
// gives the 16-bit forms.
SeqType Big(uint32_t v)
{
    SeqType s;
    s.SetHighSeqNum(static_cast<uint16_t>(v >> 16));
    s.SetLowSeqNum(static_cast<uint16_t>(v & 0xFFFF));
    return s;
}

// Walks a compound from Begin() through Iterate() and lists the codes in the order met, stopping
// at kRtcpNotValidCode. That code ends the walk and is not part of the list, so a packet the
// parser rejects at once gives an empty result.
std::vector<int32_t> Results(const std::vector<uint8_t>& d)
{
    RTCPParserV2 p(d.data(), static_cast<uint32_t>(d.size()), true);
    std::vector<int32_t> r;
    for (int32_t t = p.Begin(); t != kRtcpNotValidCode; t = p.Iterate()) {
        r.push_back(t);
    }
    return r;
}

}  // namespace

TEST(TARN_SUITE(TarnRtcpFormat), NackItems)
{
    // Each item is a 16-bit first number and a 16-bit mask whose bit n stands for first + 1 + n.
    // For 100, 101, 103 the mask is bit 0 plus bit 2, or 0x0005. 115 is 15 ahead and sets bit 14
    // (0x4000), while 116 is 16 ahead and opens a second item. 65535 and 3 are 4 apart across the
    // wrap, giving bit 3.
    struct Case {
        std::vector<uint16_t> in;
        std::string hex;
    } cases[] = {
        {U16({100, 101, 103}), "00640005"},
        {U16({100, 116}), "0064000000740000"},
        {U16({65535, 3}), "ffff0008"},
        {U16({100, 115}), "00644000"},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        uint32_t used = 0;
        uint32_t items = RtcpSender::EncodeNackItems(c.in, out, 253, used);
        EXPECT_EQ(Hex(std::vector<uint8_t>(out, out + 4 * items)), c.hex);
        EXPECT_EQ(used, c.in.size());
    }
    // Neighbours are 20 apart, beyond the reach of one mask, so each number costs a full item.
    // With 254 numbers and a limit of 253 items the encoder must stop one short and report that
    // through used.
    std::vector<uint16_t> far;
    for (int i = 0; i < 254; ++i) {
        far.push_back(static_cast<uint16_t>(i * 20));
    }
    std::vector<uint8_t> out(254 * 4);
    uint32_t used = 0;
    EXPECT_EQ(RtcpSender::EncodeNackItems(far, out.data(), 253, used), 253u);
    EXPECT_EQ(used, 253u);
}

TEST(TARN_SUITE(TarnRtcpFormat), AppNackXrAndAudioWords)
{
    std::vector<uint32_t> run;
    for (uint32_t i = 0; i < 20; ++i) {
        run.push_back(0x00030010u + i);
    }
    uint8_t out[1500];
    uint32_t used = 0;
    uint32_t n = RtcpSender::EncodeAppNackData(run, out, 1000, used);
    // A group starts with the high 16 bits and an item count, here 3 and 1. The item is the low
    // half 0x0010 and a word whose top bit marks a run, with the length below it: 0x8014 is a run
    // of 0x14 = 20 numbers.
    EXPECT_EQ(Hex(std::vector<uint8_t>(out, out + n)), "00030001" "00108014");
    EXPECT_EQ(used, 20u);
    std::vector<uint32_t> map = {0x00030010u, 0x00030012u, 0x0003001Eu, 0x00040001u};
    n = RtcpSender::EncodeAppNackData(map, out, 1000, used);
    // With the top bit clear the word is a bitmap in which bit 14 is the first number itself and
    // bit 0 is first + 14. Offsets 0, 2 and 14 give 0x4000 + 0x1000 + 0x0001 = 0x5001. The number
    // with high half 4 needs a group of its own, with 0x4000 for itself alone.
    EXPECT_EQ(Hex(std::vector<uint8_t>(out, out + n)), "00030001" "00105001" "00040001" "00014000");
    auto back = RtcpReceiver::ParseAppNackData(out, n);
    ASSERT_EQ(back.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(back[i].SeqNum(), map[i]);
        EXPECT_TRUE(back[i].IsBigSeqNumMode());
    }
    // Data is limited to the bytes given.
    std::vector<uint32_t> spread;
    // Numbers 100 apart share no item, and the largest, 39900, keeps them all in one group. After
    // the 4-byte group header each number costs 4 bytes, so 1000 bytes cannot hold all 400; used
    // has to match what the parser reads back, or a caller would lose track of what was sent.
    for (uint32_t i = 0; i < 400; ++i) {
        spread.push_back(i * 100);
    }
    n = RtcpSender::EncodeAppNackData(spread, out, 1000, used);
    EXPECT_LE(n, 1000u);
    EXPECT_LT(used, 400u);
    EXPECT_EQ(RtcpReceiver::ParseAppNackData(out, n).size(), used);

    // Both ends are included: 0 to 15 is 16 numbers and needs 3 bytes, 0 to 14 is 15 numbers and
    // fits in 2.
    EXPECT_EQ(RtcpSender::XrChunkBytes(0, 15), 3u);
    EXPECT_EQ(RtcpSender::XrChunkBytes(0, 14), 2u);
    EXPECT_EQ(RtcpSender::XrChunkBytes(65530, 9), 3u);  // 16 numbers across the wrap
    EXPECT_EQ(RtcpSender::XrChunkBytes(0, 5), 1u);

    AudioNetInfo empty;
    uint32_t words[20];
    ASSERT_EQ(RtcpSender::EncodeAudioNetInfoWords(empty, words), 1u);
    // An empty record still yields one word, so the receiver has an end marker to find. 0x640043E8
    // splits into bit 30 (last word), index 9 at bit 26, count 1 at bit 14 and value 1000 in the
    // low bits.
    EXPECT_EQ(words[0], 0x640043E8u);
    AudioNetInfo info;
    info.items[2] = {3, 50};
    info.items[12] = {4, 900};
    // Slot 0 is filled last on purpose: the words must follow slot order and not the order of
    // assignment, and bit 30 may be set only on the final word.
    info.items[0] = {1, 7};
    ASSERT_EQ(RtcpSender::EncodeAudioNetInfoWords(info, words), 3u);
    EXPECT_EQ(words[0], (0u << 26) | (1u << 14) | 7u);
    EXPECT_EQ(words[1], (2u << 26) | (3u << 14) | 50u);
    EXPECT_EQ(words[2], (1u << 30) | (2u << 26) | (4u << 14) | 900u);
}

TEST(TARN_SUITE(TarnRtcpBuild), SrAndSdesByteExact)
{
    Harness h;
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);  // nothing pending
    h.sender.SendSr();
    ASSERT_EQ(h.sender.BuildRtcp(10, 1000), 0);
    const auto& d = h.Last();
    // The SR is 28 bytes without report blocks. The SDES is 20: header 4, SSRC 4, item type and
    // length 2, six characters and four zero bytes.
    ASSERT_EQ(d.size(), 28u + 20u);
    uint32_t sec, frac;
    tarntest::FakeNtp(sec, frac);
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(d[1], 200);
    EXPECT_EQ(BufferToUWord16(d.data() + 2), 6);
    EXPECT_EQ(BufferToUWord32(d.data() + 4), 0x0A0A0A0Au);
    EXPECT_EQ(BufferToUWord32(d.data() + 8), sec);
    EXPECT_EQ(BufferToUWord32(d.data() + 12), frac);
    // Turns the NTP fraction into 90 kHz ticks without 64-bit arithmetic. Dividing by 429496 gives
    // steps of about 1/10000 s, and each step is 9 ticks. The seconds product wraps modulo 2^32,
    // as an RTP timestamp does.
    EXPECT_EQ(BufferToUWord32(d.data() + 16), sec * 90000u + (frac / 429496u) * 9u);
    EXPECT_EQ(BufferToUWord32(d.data() + 20), 10u);
    EXPECT_EQ(BufferToUWord32(d.data() + 24), 1000u);
    EXPECT_EQ(Hex(std::vector<uint8_t>(d.begin() + 28, d.end())), "81ca0004" "0a0a0a0a" "0106" "7155454c544f" "00000000");
    // The lookup key is the middle 32 bits of the NTP time, the same form a report block carries
    // back as its last-SR field.
    EXPECT_EQ(h.sender.GetLastSrSendTime((sec << 16) | (frac >> 16)), ConvertNTPTimeToMS(sec, frac));
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);

    // An SR always takes the SDES, even with an empty CNAME; an RR does not.
    h.sender.SetRtcpCName("");
    h.sender.SendSr();
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    // The 12 bytes are header, SSRC, a type byte with zero length, and two zero bytes up to the
    // next 4-byte boundary.
    EXPECT_EQ(h.Last().size(), 28u + 12u);
    h.sender.SetRemoteSsrc(1, 0x11111111);
    RtcpPacketReportBlockItem rb;
    rb.ssrc = 0x11111111;
    rb.fractionLost = 3;
    rb.cumulativeLost = 0x010203;
    rb.extHighestSeqNum = 0x00010005;
    rb.jitter = 2;
    rb.lastSR = 0xAABBCCDD;
    rb.delayLastSR = 6554;
    h.sender.SendRrBlockInfo(1, rb);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    // Loss fraction 3 and cumulative loss 0x010203 share one word. The jitter of 2 goes out as
    // 0xb4 = 180, which is 2 ms in 90 kHz ticks, while the delay 6554 = 0x199a is copied as it is.
    EXPECT_EQ(Hex(h.Last()), "81c90007" "0a0a0a0a" "11111111" "03010203" "00010005" "000000b4" "aabbccdd" "0000199a");

    // CNAME limits: 300 characters are sent as 255; a text ending on a
    // boundary takes four zero bytes.
    h.sender.SetRtcpCName(std::string(300, 'a'));
    h.sender.SendSr();
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    const auto& big = h.Last();
    // Stream 1 is registered by now, so the SR carries one 24-byte report block before the SDES.
    // Within the SDES, byte 9 is the text length, after 4 header bytes, 4 SSRC bytes and the item
    // type.
    size_t sdes = 28 + 24;
    EXPECT_EQ(big[sdes + 9], 255);
    EXPECT_EQ((big.size() - sdes) % 4, 0u);
    h.sender.SetRtcpCName("ab");
    h.sender.SendSr();
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(std::vector<uint8_t>(h.Last().end() - 16, h.Last().end())), "81ca0003" "0a0a0a0a" "01026162" "00000000");
}

// The count field of an SR or RR header has 5 bits, so one packet can list at most 31 blocks. Of
// 40 streams the SR takes 31, and an RR starting at byte 28 + 31 * 24 = 772 takes the other 9.
// Registering a remote stream is enough to get it a block.
TEST(TARN_SUITE(TarnRtcpBuild), ReportBlocksBeyondThirtyOneGoToAnotherRr)
{
    Harness h;
    for (uint32_t i = 0; i < 40; ++i) {
        h.sender.SetRemoteSsrc(i, 0x1000 + i);
    }
    h.sender.SendSr();
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    const auto& d = h.Last();
    EXPECT_EQ(d[0], 0x80 + 31);
    size_t rr = 28 + 31 * 24;
    EXPECT_EQ(d[rr], 0x80 + 9);
    EXPECT_EQ(d[rr + 1], 201);
    auto r = Results(d);
    EXPECT_EQ(std::count(r.begin(), r.end(), kRtcpReportBlockItemCode), 40);
    EXPECT_EQ(std::count(r.begin(), r.end(), kRtcpSdesChunkCode), 1);
}

TEST(TARN_SUITE(TarnRtcpBuild), FirTiming)
{
    Harness h;
    h.sender.SetRemoteSsrc(2, 0x2222);
    FakeSteady() = 5000000;
    // Stream 9 was never registered, so the request is refused and leaves nothing pending.
    EXPECT_EQ(h.sender.SendFirRequest(9), -1);
    h.sender.SendFirRequest(2);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()), "84ce0004" "0a0a0a0a" "00000000" "00002222" "01000000");
    EXPECT_EQ(h.sender.GetSndFirRequestCount(), 1u);
    FakeSteady() += 100;
    h.sender.SendFirRequest(2);  // 100 ms after the last request: ignored
    // Stays 0 because the build consumed the first request and the second came exactly 100 ms
    // after it; the gap has to be longer than 100 ms, as the next step at 101 ms shows.
    EXPECT_EQ(h.sender.GetFirRequestNum(), 0u);
    FakeSteady() += 1;
    h.sender.SendFirRequest(2);
    EXPECT_EQ(h.sender.GetFirRequestNum(), 1u);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    // Byte 16 is the FIR command number, placed after the header, sender SSRC, zero media SSRC and
    // target SSRC.
    EXPECT_EQ(h.Last()[16], 2);  // 101 ms after the last FIR: number advanced
    FakeSteady() += 110;
    h.sender.SendFirRequest(2);
    FakeSteady() += 10;
    // The stream's last FIR went out 120 ms ago; the request was stamped 10 ms ago.
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    // Whether the number advances depends on the time since the last FIR was sent, not on the age
    // of the request: 10 ms alone would be too short to count as a new FIR.
    EXPECT_EQ(h.Last()[16], 3);
}

// An RPSI stays armed after it is sent and is repeated once 100 ms have passed, until
// OnReceivedRpsiAck ends it. An RPSI-ACK queued together with it waits for a later compound, so
// the first build holds only the RPSI and the second, 50 ms on, only the acknowledgement (77 =
// 0x4d).
TEST(TARN_SUITE(TarnRtcpBuild), RpsiRepeatsUntilAcknowledged)
{
    Harness h;
    h.sender.SetRemoteSsrc(1, 0x3333);
    h.sender.SetLocalSsrc(5, 0x5555);
    FakeSteady() = 9000000;
    h.sender.SendMarkLtrfTs(1, 0xDEADBEEF);
    h.sender.SendRPSIAck(5, 77);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()), "83ce0003" "0a0a0a0a" "00003333" "deadbeef");
    FakeSteady() += 50;
    // Nothing but the waiting RPSI-ACK: it goes out in a compound without RPSI.
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()), "86ce0003" "0a0a0a0a" "00005555" "0000004d");
    FakeSteady() += 60;
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(h.Last()[0], 0x83);  // repeated after 100 ms
    h.sender.OnReceivedRpsiAck(1);
    FakeSteady() += 200;
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);
}

TEST(TARN_SUITE(TarnRtcpBuild), OrsrKeysResendsAndOrsn)
{
    Harness h;
    SeqType a(100), b(200);
    // A default SeqType in second place means there is no second number, which selects FMT 20. The
    // last word packs key and mode into 16 bits as key << 2 | mode, so key 1 in mode 0 is 0x0004,
    // followed by the first number 100 = 0x0064.
    h.sender.SendOrsr(1000, 3, 0x4444, {a, SeqType()}, 50);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()), "94cd0004" "0a0a0a0a" "00000000" "00004444" "00040064");
    // Unchanged first number: resent only after the interval.
    h.sender.SendOrsr(1020, 3, 0x4444, {a, SeqType()}, 50);
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);
    h.sender.SendOrsr(1050, 3, 0x4444, {a, SeqType()}, 50);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    // A resend takes a fresh key even though the first number is unchanged, and it is due as soon
    // as the full 50 ms have passed, 1000 to 1050.
    EXPECT_EQ(BufferToUWord16(h.Last().data() + 16), (2 << 2) | 0);
    // Names key 2, the one used by the latest send. After that the unchanged number is no longer
    // resent, although 950 ms have gone by at time 2000.
    h.sender.Use4ResendOrsr(3, 2);
    h.sender.SendOrsr(2000, 3, 0x4444, {a, SeqType()}, 50);
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);
    // A second number makes the packet FMT 23; big sequence numbers mode 1.
    h.sender.SendOrsr(3000, 3, 0x4444, {Big(0x00020001), Big(0x00020009)}, 50);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    // The changed first number makes the request go out again with key 3: 3 << 2 | 1 = 0x000d. Key
    // word 2, two numbers of 4 and two zero bytes fill the 12 bytes behind the three SSRC words.
    EXPECT_EQ(Hex(h.Last()), "97cd0006" "0a0a0a0a" "00000000" "00004444" "000d" "00020001" "00020009" "0000");

    // Keys run 1 .. 16383, 1.
    for (uint32_t i = 0; i < 16385; ++i) {
        h.sender.SendOrsr(10000 + i, 7, 0x7777, {SeqType(static_cast<uint16_t>(i)), SeqType()}, 1);
        ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    }
    EXPECT_EQ(BufferToUWord16(h.Last().data() + 16) >> 2, 2);

    OrsrInfo ten;
    ten.ssrc = 0x99;
    ten.key = 10;
    ten.first = SeqType(5);
    h.sender.SendOrsn(4, ten);
    OrsrInfo nine = ten;
    nine.key = 9;
    // Key 9 is older than the pending key 10 and must not replace it, so the packet carries 10 <<
    // 2 = 0x0028.
    h.sender.SendOrsn(4, nine);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()), "95cd0004" "0a0a0a0a" "00000000" "00000099" "00280005");
    OrsrInfo last = ten;
    last.key = 16383;
    h.sender.SendOrsn(4, last);
    OrsrInfo one = ten;
    one.key = 1;
    h.sender.SendOrsn(4, one);  // 16383 precedes 1
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(BufferToUWord16(h.Last().data() + 16) >> 2, 1);
}

TEST(TARN_SUITE(TarnRtcpBuild), SendNackLimitsAndBigSequence)
{
    Harness h;
    QueltoStreamInfo info;
    info.packetId.connectionId = 1;
    info.packetId.streamId = 2;
    info.recvSsrc = 0x6666;
    info.value = 0x12345678;
    std::vector<uint16_t> far;
    for (int i = 0; i < 300; ++i) {
        // Spaced 20 apart, so each of the 300 numbers needs its own 4-byte item and the item limit
        // is what stops the encoder.
        far.push_back(static_cast<uint16_t>(i * 20));
    }
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(h.sender.SendNack(2, 0x6666, info.packetId, std::list<SeqType>()), -1);
    // Returns how many sequence numbers were sent, not items or bytes, so the caller can tell that
    // 47 of the 300 were left out.
    EXPECT_EQ(h.sender.SendNack(2, 0x6666, info.packetId, Seqs(far)), 253);
#else
    EXPECT_EQ(h.sender.SendNack(2, info, std::list<SeqType>()), -1);
    EXPECT_EQ(h.sender.SendNack(2, info, Seqs(far)), 253);
#endif
    ASSERT_EQ(h.rec.nack.size(), 1u);
    const auto& d = h.rec.nack[0];
    EXPECT_EQ(Hex(std::vector<uint8_t>(d.begin(), d.begin() + 8)), "80c90001" "0a0a0a0a");
    // The NACK follows an empty 8-byte RR and the 20-byte SDES.
    size_t nack = 8 + 20;
    EXPECT_EQ(d[nack], 0x81);
    EXPECT_EQ(d[nack + 1], 205);
    // With 253 items the NACK is 12 + 253 * 4 = 1024 bytes, or 256 words, and the length field
    // holds words minus one.
    EXPECT_EQ(d[nack + 3], 255);
    EXPECT_EQ(BufferToUWord32(d.data() + nack + 8), 0x6666u);
    EXPECT_EQ(d.size(), nack + 12 + 253 * 4);
    EXPECT_EQ(h.rec.nackPackets[0].nackFlag, 1);
    EXPECT_EQ(h.rec.nackPackets[0].streamId, 2);
    // Counts NACK packets and not the numbers in them: 253 numbers add one here, and the 20
    // numbers below add one more.
    EXPECT_EQ(h.sender.GetNackSendCnt(2), 1u);

    std::list<SeqType> big;
    for (uint32_t i = 0; i < 20; ++i) {
        big.push_back(Big(0x00050000u + i));
    }
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(h.sender.SendNack(2, 0x6666, info.packetId, big), 20);
#else
    EXPECT_EQ(h.sender.SendNack(2, info, big), 20);
#endif
    const auto& a = h.rec.nack[1];
    // Big numbers travel in an APP packet whose SSRC field is the media stream's, not the
    // sender's. The data is one group with high half 5 and one run item of 0x14 = 20 numbers
    // starting at low half 0.
    EXPECT_EQ(Hex(std::vector<uint8_t>(a.begin() + 28, a.end())), "97cc0004" "00006666" "4f564747" "00050001" "00008014");
    EXPECT_EQ(h.sender.GetNackSendCnt(2), 2u);
}

TEST(TARN_SUITE(TarnRtcpBuild), SrHistoryKeepsSixty)
{
    Harness h;
    std::vector<uint32_t> compact;
    for (int i = 0; i < 61; ++i) {
        // Moving the wall clock a full second for each SR gives every one its own compact time;
        // equal keys would make the lookups below ambiguous.
        tarntest::FakeWallMs() += 1000;
        h.sender.SendSr();
        ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
        uint32_t sec, frac;
        tarntest::FakeNtp(sec, frac);
        compact.push_back((sec << 16) | (frac >> 16));
    }
    // 61 SRs were sent and 60 are kept, so only the first has dropped out. The lookup answers 0
    // for a time it does not hold.
    EXPECT_EQ(h.sender.GetLastSrSendTime(compact[0]), 0u);   // 60 SRs ago
    EXPECT_NE(h.sender.GetLastSrSendTime(compact[1]), 0u);   // 59 SRs ago
    EXPECT_NE(h.sender.GetLastSrSendTime(compact[60]), 0u);
    EXPECT_EQ(h.sender.GetLastSrSendTime(0), 0u);
}

// A TMMBR alone does not cause a compound: the build reports nothing to send and the request stays
// pending instead of being dropped.
TEST(TARN_SUITE(TarnRtcpBuild), TmmbrOnlyNeverBuilds)
{
    Harness h;
    h.sender.SendTmmbr(500);
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);
    EXPECT_TRUE(h.sender.IsPending(RtcpSender::kTmmbr));
    EXPECT_TRUE(h.rec.rtcp.empty());
}

TEST(TARN_SUITE(TarnRtcpBuild), OversizedXrItemDoesNotHoldBackLaterStages)
{
    tarntest::LogCapture cap;
    Harness h;
    h.sender.SetRemoteSsrc(1, 0x5151);
    RtcpPacketXRLossRLEItem huge;
    huge.beginSeq = 0;
    huge.endSeq = 15000;  // 2000 chunk bytes: cannot fit any compound
    std::memset(huge.chunks, 0xFF, sizeof(huge.chunks));
    h.sender.SendXRLossRLE(1, huge);
    h.sender.SendMaxSn(1, 0x5151, 77);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()), "96cd0004" "0a0a0a0a" "00000000" "00005151" "0000004d");
    EXPECT_EQ(cap.Count("too large"), 1u);
    // The oversized item was dropped by the first build, not kept for another try, so nothing is
    // pending now.
    EXPECT_EQ(h.sender.BuildRtcp(0, 0), -1);
}

// ---------------------------------------------------------------- round trips

TEST(TARN_SUITE(TarnRtcpRoundTrip), EveryRequestKindReachesTheRecord)
{
    Harness local;  // this side
    RtcpReceiver receiver;
    RtcpPacketInfo info;
    // Local and remote SSRC are swapped against the sender's, because this receiver plays the
    // other end of the connection.
    receiver.SetConnectSsrc(0x0B0B0B0B, 0x0A0A0A0A);
    // The peer's local stream 1 is our remote stream; we send on stream 5.
    info.SetLocalStreamSSRC(5, 0x5555);
    info.SetRemoteStreamSSRC(1, 0x3333);
    local.sender.SetRemoteSsrc(1, 0x5555);  // the peer receives our stream 5
    // The two sides number their streams differently: SSRC 0x5555 is stream 1 here and 5 at the
    // peer, and 0x3333 is 7 here and 1 there. The checks below pass only if the receiver matches
    // by SSRC and not by stream number.
    local.sender.SetLocalSsrc(7, 0x3333);

    RtcpPacketReportBlockItem rb;
    rb.ssrc = 0x5555;
    rb.extHighestSeqNum = 1234;
    local.sender.SendRrBlockInfo(1, rb);
    local.sender.SendSr();
    local.sender.SendFirRequest(1);
    local.sender.SendMarkLtrfTs(1, 0x01020304);
    NetRecvStateForRl rl;
    std::memcpy(rl.data, "0123456789", 10);
    local.sender.SendBweParamForRl(rl);
    std::map<uint32_t, AudioNetInfo> table;
    AudioNetInfo ani;
    ani.items[3] = {5, 100};
    table[0x5555] = ani;
    local.sender.SendAudioNetInfo(table);
    RtcpPacketXRLossRLEItem xr;
    xr.beginSeq = 10;
    xr.endSeq = 25;
    xr.chunks[0] = 0xFF;
    xr.chunks[1] = 0xFE;
    xr.chunks[2] = 0x80;
    local.sender.SendXRLossRLE(1, xr);
    local.sender.SendMaxSn(1, 0x5555, 4321);
    local.sender.SendOrsr(100, 1, 0x5555, {SeqType(9), SeqType()}, 10);
    OrsrInfo orsn;
    orsn.ssrc = 0x3333;
    orsn.key = 12;
    orsn.first = SeqType(44);
    local.sender.SendOrsn(7, orsn);
    ASSERT_EQ(local.sender.BuildRtcp(5, 500), 0);
    const auto& d = local.Last();

    ASSERT_EQ(receiver.InputPacket(d.data(), static_cast<uint32_t>(d.size()), info), 0);
    uint32_t f = info.Flags();
    EXPECT_TRUE(f & kRtcpFlagSr);
    EXPECT_TRUE(f & kRtcpFlagFir);
    EXPECT_TRUE(f & kRtcpFlagRpsi);
    EXPECT_TRUE(f & kRtcpFlagApp);
    EXPECT_TRUE(f & kRtcpFlagAudioNetInfo);
    EXPECT_TRUE(f & kRtcpFlagXrLossRle);
    EXPECT_TRUE(f & kRtcpFlagMaxSn);
    EXPECT_TRUE(f & kRtcpFlagOrsr);
    EXPECT_TRUE(f & kRtcpFlagOrsn);
    {
        // The braces release the read lock before the record is cleared and filled again further
        // down.
        ReadLockScoped g(info.Lock());
        const auto& s = info.LocalStreams().at(5);
        EXPECT_EQ(s.hasReport, 1);
        EXPECT_EQ(s.report.extHighestSeqNum, 1234u);
        EXPECT_EQ(s.rpsiValue, 0x01020304u);
        EXPECT_EQ(s.xrMark, 1);
        EXPECT_EQ(s.xr.beginSeq, 10);
        EXPECT_EQ(s.xr.endSeq, 25);
        // Numbers 10 to 25 are 16 in all and use 3 chunk bytes; the receiver reports the padded
        // area of 4, the last byte being zero.
        EXPECT_EQ(s.xr.numChunkBytes, 4);
        EXPECT_EQ(s.xr.chunks[2], 0x80);
        EXPECT_EQ(s.xr.chunks[3], 0x00);
        EXPECT_EQ(info.MaxSnItems().at(0x5555).seqNum, 4321u);
        EXPECT_EQ(info.OrsrItems().at(0x5555).first, 9u);
        EXPECT_EQ(info.OrsrItems().at(0x5555).key, 1);
        EXPECT_EQ(info.OrsnItems().at(0x3333).key, 12);
        EXPECT_EQ(info.OrsnItems().at(0x3333).first, 44u);
        EXPECT_EQ(info.AudioNetInfos().at(0x5555).items[3].count, 5u);
        EXPECT_EQ(info.AudioNetInfos().at(0x5555).items[3].value, 100u);
    }
    EXPECT_EQ(info.AppSubtype(), 21);
    EXPECT_EQ(std::memcmp(info.AppName(), "OVRL", 4), 0);
    // The ten data bytes are padded to 12, as APP data comes in whole words, so only the first ten
    // are compared.
    EXPECT_EQ(info.AppDataLength(), 12);
    EXPECT_EQ(std::memcmp(info.AppData(), "0123456789", 10), 0);
    char cname[256];
    receiver.GetRemoteRTCPCName(cname);
    EXPECT_STREQ(cname, "qUELTO");
    uint32_t lsr = 0, arrival = 0;
    receiver.LastReceivedSR(lsr, arrival);
    EXPECT_NE(lsr, 0u);

    // RPSI-ACK and NACKs in later compounds.
    info.Clear();
    local.sender.SendRPSIAck(7, 99);
    FakeSteady() += 1;
    ASSERT_EQ(local.sender.BuildRtcp(0, 0), 0);
    ASSERT_EQ(receiver.InputPacket(local.Last().data(), static_cast<uint32_t>(local.Last().size()), info), 0);
    EXPECT_TRUE(info.Flags() & kRtcpFlagRpsiAck);
    EXPECT_EQ(info.RemoteStreams().at(1).rpsiAckValue, 99u);

    info.Clear();
    QueltoStreamInfo si;
    si.recvSsrc = 0x5555;
#if defined(TARN_BUILD_CARRIER)
    // The three numbers cross the wrap and must come out in sending order; sorting by value would
    // move 65535 to the end.
    local.sender.SendNack(1, 0x5555, si.packetId, Seqs(U16({65535, 0, 2})));
#else
    local.sender.SendNack(1, si, Seqs(U16({65535, 0, 2})));
#endif
    const auto& n = local.rec.nack.back();
    ASSERT_EQ(receiver.InputPacket(n.data(), static_cast<uint32_t>(n.size()), info), 0);
    EXPECT_TRUE(info.Flags() & kRtcpFlagNack);
    EXPECT_TRUE(info.Flags() & kRtcpFlagRr);
    std::list<uint16_t> expect = {65535, 0, 2};
    EXPECT_EQ(info.LocalStreams().at(5).nackList, expect);

    info.Clear();
    std::list<SeqType> big = {Big(0x00070005), Big(0x00070006), Big(0x00070100)};
#if defined(TARN_BUILD_CARRIER)
    local.sender.SendNack(1, 0x5555, si.packetId, big);
#else
    local.sender.SendNack(1, si, big);
#endif
    const auto& bn = local.rec.nack.back();
    ASSERT_EQ(receiver.InputPacket(bn.data(), static_cast<uint32_t>(bn.size()), info), 0);
    EXPECT_TRUE(info.Flags() & kRtcpFlagApp);
    EXPECT_EQ(info.AppSsrc(), 0x5555u);
    auto nums = RtcpReceiver::ParseAppNackData(info);
    ASSERT_EQ(nums.size(), 3u);
    // 5 and 6 fit one item, while 0x0100 is 251 beyond 5 and needs a second one, so this also
    // covers a group with two items.
    EXPECT_EQ(nums[2].SeqNum(), 0x00070100u);
}

TEST(TARN_SUITE(TarnRtcpReceive), RoundTripTime)
{
    Harness h;
    RtcpReceiver receiver;
    receiver.RegisterRtcpSender(&h.sender);
    receiver.SetClocks(&tarntest::FakeMs1900, &tarntest::FakeNtp);
    RtcpPacketInfo info;
    info.SetLocalStreamSSRC(0, 0x5555);
    h.sender.SendSr();
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    uint32_t sec, frac;
    tarntest::FakeNtp(sec, frac);
    uint32_t lsr = (sec << 16) | (frac >> 16);

    // Builds a 32-byte RR with one report block for local stream 0x5555. The block starts at byte
    // 8, so its last-SR field is at 24 and the delay, in 1/65536 s, at 28.
    auto rr = [&](uint32_t delayUnits) {
        std::vector<uint8_t> d(32);
        d[0] = 0x81;
        d[1] = 201;
        AssignUWord16ToBuffer(d.data() + 2, 7);
        AssignUWord32ToBuffer(d.data() + 4, 0x0B0B0B0B);
        AssignUWord32ToBuffer(d.data() + 8, 0x5555);
        AssignUWord32ToBuffer(d.data() + 24, lsr);
        AssignUWord32ToBuffer(d.data() + 28, delayUnits);
        return d;
    };
    tarntest::FakeWallMs() += 300;
    // 6554 / 65536 s is about 100 ms. The report arrives 300 ms after the SR, and taking off the
    // peer's delay leaves 200.
    auto d = rr(6554);  // 100 ms
    ASSERT_EQ(receiver.InputPacket(d.data(), 32, info), 0);
    EXPECT_EQ(receiver.LastBlockInfo().rtt, 200);
    EXPECT_EQ(info.LocalStreams().at(0).rtt, 200);
    tarntest::FakeWallMs() -= 200;  // now 100 ms after the SR
    d = rr(3933);                     // 60 ms
    receiver.InputPacket(d.data(), 32, info);
    // The second report gives 100 - 60 = 40 ms, which lowers the minimum while the maximum keeps
    // the earlier 200.
    EXPECT_EQ(receiver.LastBlockInfo().minRtt, 40);
    EXPECT_EQ(receiver.LastBlockInfo().maxRtt, 200);
    EXPECT_EQ(receiver.LastBlockInfo().lastRtt, 40);
    // The wall clock is shared with other tests and was set back by 200 ms above, so it is moved
    // forward again.
    tarntest::FakeWallMs() += 200;
}

TEST(TARN_SUITE(TarnRtcpReceive), ParserEdgeCases)
{
    tarntest::LogCapture cap;
    RtcpReceiver receiver;
    RtcpPacketInfo info;
    info.SetLocalStreamSSRC(1, 0x1111);
    // Clears the record's flags before each packet, so a flag checked afterwards comes from that
    // packet alone.
    auto input = [&](const std::string& hex) {
        auto d = tarntest::FromHex(hex);
        info.Clear();
        return receiver.InputPacket(d.data(), static_cast<uint32_t>(d.size()), info);
    };
    // SDES first is accepted; a CNAME with '%' leaves the stored one.
    EXPECT_EQ(input("81ca0003" "00000001" "01036162" "63000000"), 0);
    char name[256];
    receiver.GetRemoteRTCPCName(name);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(input("81ca0003" "00000001" "01036125" "63000000"), 0);
    receiver.GetRemoteRTCPCName(name);
    EXPECT_STREQ(name, "abc");

    // A 4-byte RR is skipped, BYE is skipped, a PLI does not hide the NACK
    // behind it, and PID 65535 with BLP 1 gives 65535 and 0.
    EXPECT_EQ(input("80c90000" "81cb0001" "00000009" "81ce0002" "00000009" "00001111"
                    "81cd0003" "00000009" "00001111" "ffff0001"),
              0);
    EXPECT_TRUE(info.Flags() & kRtcpFlagNack);
    std::list<uint16_t> expect = {65535, 0};
    EXPECT_EQ(info.LocalStreams().at(1).nackList, expect);

    // Packets after a TMMBR are still read.
    EXPECT_EQ(input("83cd0004" "00000009" "00000000" "00001111" "00000000" "81ce0002" "00000009" "00000000"
                    "84ce0004" "00000009" "00000000" "00001111" "05000000"),
              0);
    EXPECT_TRUE(info.Flags() & kRtcpFlagFir);
    EXPECT_EQ(receiver.GetFirType(), 64u);

    // Not RTCP at all.
    EXPECT_EQ(input("00000000"), -1);
    EXPECT_EQ(cap.Count("receive invalid rtcp packet"), 1u);

    // An SR with two entries in 56 bytes: one report block, one extended block.
    std::string sr = "82c8000e" "00000009" "00000001" "00000002" "00000003" "00000004" "00000005"
                     "00001111" "00000000" "00000000" "00000000" "00000000" "00000000"
                     "00002222" "0a" "b123" "0c";
    auto r = Results(tarntest::FromHex(sr));
    EXPECT_EQ(r, (std::vector<int32_t>{kRtcpSrCode, kRtcpReportBlockItemCode, kRtcpExtendedRbCode}));
    std::vector<uint8_t> srBytes = tarntest::FromHex(sr);
    RTCPParserV2 p(srBytes.data(), 0, true);
    EXPECT_FALSE(p.IsValid());
    // With false as the third argument a buffer that opens with SDES is not valid, although
    // InputPacket accepts one above.
    RTCPParserV2 onlyReports(tarntest::FromHex("81ca0001" "00000000").data(), 8, false);
    EXPECT_FALSE(onlyReports.IsValid());

    // AudioNetInfo word with index 12 fills entry 2.
    EXPECT_EQ(input("86cd0003" "00000009" "00007777" "70004001"), 0);
    EXPECT_EQ(info.AudioNetInfos().at(0x7777).items[12].count, 1u);
    EXPECT_EQ(info.AudioNetInfos().at(0x7777).items[12].value, 1u);

    // APP NACK data {high 1, count 1, {low 5, word 0x8003}}.
    auto nums = RtcpReceiver::ParseAppNackData(tarntest::FromHex("00010001" "00058003").data(), 8);
    ASSERT_EQ(nums.size(), 3u);
    EXPECT_EQ(nums[0].SeqNum(), 0x10005u);
    EXPECT_EQ(nums[2].SeqNum(), 0x10007u);
    // A short group stops the walk.
    EXPECT_TRUE(RtcpReceiver::ParseAppNackData(tarntest::FromHex("00010002" "00058003").data(), 8).empty());
}

// Each 4-byte item with word 0xFFFF asks for a run of 32767 numbers, so a packet of about 1.5 KB
// could demand a huge list. The parser cuts the result at kMaxAppNackNumbers and still returns
// what it has up to there.
TEST(TARN_SUITE(TarnRtcpReceive), AppNackExpansionIsBounded)
{
    // 370 run items of 32767 numbers each would be about 12 million numbers.
    std::vector<uint8_t> d;
    uint32_t items = 370;
    d.push_back(0);
    d.push_back(1);
    d.push_back(static_cast<uint8_t>(items >> 8));
    d.push_back(static_cast<uint8_t>(items));
    for (uint32_t i = 0; i < items; ++i) {
        d.push_back(0);
        d.push_back(0);
        d.push_back(0xFF);
        d.push_back(0xFF);
    }
    auto nums = RtcpReceiver::ParseAppNackData(d.data(), static_cast<uint32_t>(d.size()));
    EXPECT_EQ(nums.size(), RtcpReceiver::kMaxAppNackNumbers);
}

TEST(TARN_SUITE(TarnRtcpRecord), FirAcceptanceRule)
{
    tarntest::LogCapture cap;
    RtcpPacketInfo info;
    info.SetNowFunction(&tarntest::FakeSteadyNow);
    info.SetLocalStreamSSRC(1, 0x1111);
    // 0xFFFFFFFF is the answer for an SSRC that belongs to no local stream.
    EXPECT_EQ(info.FindReportBlockKeyBySsrc(0x9999), 0xFFFFFFFFu);
    EXPECT_EQ(info.FindReportBlockKeyBySsrc(0x1111), 1u);
    FakeSteady() = 2000000;
    RtcpPacketPSFBFIRItem fir;
    fir.ssrc = 0x1111;
    fir.seqNum = 5;
    EXPECT_TRUE(info.CheckSetFIRItem(fir));
    EXPECT_FALSE(info.CheckSetFIRItem(fir));  // repeat
    info.LocalStreams().at(1).firPending = 0;  // the connection took it
    fir.seqNum = 6;
    FakeSteady() += 10;
    // Number 6 is new but comes only 10 ms after the accepted FIR. Refusing it neither marks 6 as
    // seen nor restarts the interval, so the same number is accepted 20 ms after the first one.
    EXPECT_FALSE(info.CheckSetFIRItem(fir));
    EXPECT_EQ(cap.Count("too short"), 1u);
    FakeSteady() += 10;
    EXPECT_TRUE(info.CheckSetFIRItem(fir));
    fir.ssrc = 0x4242;
    EXPECT_FALSE(info.CheckSetFIRItem(fir));

    info.AppendNack(0x1111, 3);
    info.Clear();
    EXPECT_EQ(info.Flags(), 0u);
    // Clear resets the flags but keeps the collected NACK numbers, so a reader that clears between
    // packets does not lose them.
    EXPECT_EQ(info.LocalStreams().at(1).nackList.size(), 1u);
    info.RemoveLocalStreamSSRC(1);
    EXPECT_EQ(info.LocalStreams().count(1), 0u);
}

// One thread keeps replacing the pending values while this one builds. Intermediate values may be
// overwritten before they are sent, but the last value of each kind must reach some compound.
TEST(TARN_SUITE(TarnRtcpBuild), RequestsFromAnotherThreadAreNotLost)
{
    Harness h;
    h.sender.SetRemoteSsrc(1, 0x1111);
    const uint32_t kRequests = 3000;
    std::atomic<bool> done{false};
    std::thread requester([&] {
        for (uint32_t i = 1; i <= kRequests; ++i) {
            h.sender.SendMaxSn(1, 0x1111, i);
            RtcpPacketReportBlockItem rb;
            rb.ssrc = 0x1111;
            rb.extHighestSeqNum = i;
            h.sender.SendRrBlockInfo(1, rb);
            h.sender.SendOrsr(i, 1, 0x1111, {SeqType(static_cast<uint16_t>(i)), SeqType()}, 1);
        }
        done = true;
    });
    uint32_t builds = 0;
    // Loops on the flag and not on the build result, because -1 only means that nothing is pending
    // at this moment.
    while (!done) {
        if (h.sender.BuildRtcp(builds, builds) == 0) {
            ++builds;
        }
    }
    requester.join();
    // The last requests may have arrived after the final build of the loop above, so whatever is
    // left is drained once the thread has ended.
    while (h.sender.BuildRtcp(0, 0) == 0) {
    }
    // The newest value of every kind made it into a compound.
    uint32_t lastMaxSn = 0, lastRb = 0, lastOrsr = 0;
    // Compounds are read in the order they were sent, so each variable ends up with the value that
    // went out last.
    for (const auto& d : h.rec.rtcp) {
        RTCPParserV2 p(d.data(), static_cast<uint32_t>(d.size()), true);
        for (int32_t t = p.Begin(); t != kRtcpNotValidCode; t = p.Iterate()) {
            if (t == kRtcpMaxSnItemCode) {
                lastMaxSn = p.Packet().maxSn.seqNum;
            } else if (t == kRtcpReportBlockItemCode) {
                lastRb = p.Packet().block.extHighestSeqNum;
            } else if (t == kRtcpOrsrItemCode) {
                lastOrsr = p.Packet().orsr.first;
            }
        }
    }
    EXPECT_EQ(lastMaxSn, kRequests);
    EXPECT_EQ(lastRb, kRequests);
    // The first number is 16 bits wide, hence the modulo; for 3000 requests it changes nothing.
    EXPECT_EQ(lastOrsr, kRequests % 65536);
}

TEST(TARN_SUITE(TarnRtcpBuild), AppAudioNetInfoAndXrByteExact)
{
    Harness h;
    h.sender.SetRemoteSsrc(1, 0x1111);
    NetRecvStateForRl rl;
    for (int i = 0; i < 10; ++i) {
        rl.data[i] = static_cast<uint8_t>(i + 1);
    }
    h.sender.SendBweParamForRl(rl);
    std::map<uint32_t, AudioNetInfo> table;
    table[0x7777] = AudioNetInfo();
    h.sender.SendAudioNetInfo(table);
    RtcpPacketXRLossRLEItem xr;
    xr.beginSeq = 100;
    xr.endSeq = 115;  // 16 numbers: 3 chunk bytes, a 4-byte area
    xr.chunks[0] = 0xFF;
    xr.chunks[1] = 0xFF;
    xr.chunks[2] = 0x80;
    h.sender.SendXRLossRLE(1, xr);
    ASSERT_EQ(h.sender.BuildRtcp(0, 0), 0);
    EXPECT_EQ(Hex(h.Last()),
              "95cc0005" "0a0a0a0a" "4f56524c" "0102030405060708090a0000"  // APP OVRL
              "86cd0003" "0a0a0a0a" "00007777" "640043e8"                  // AudioNetInfo, empty record
              "80cf0005" "0a0a0a0a" "01000003" "00001111" "00640073" "ffff8000");  // XR Loss RLE
}
