// The packet-mode RTP codec and the per-group receive jitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/rtp/RtpParser.h"
#include "sc_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

RTPHeader Header(uint16_t seq = 0x1234, uint32_t ts = 0x01020304, uint32_t ssrc = 0xA1B2C3D4)
{
    RTPHeader h;
    h.sequenceNumber = seq;
    h.timestamp = ts;
    h.ssrc = ssrc;
    return h;
}

// Builds a packet with the codec and returns a copy of it.
Bytes Build(const Bytes& payload, const std::vector<std::pair<uint8_t, Bytes>>& elements, uint8_t pt = 100)
{
    Bytes data = payload;
    RtpParser p(data.empty() ? reinterpret_cast<uint8_t*>(&data) : data.data(), static_cast<uint32_t>(data.size()));
    for (const auto& e : elements) {
        EXPECT_EQ(p.EncodExtend(e.first, e.second.data(), static_cast<uint8_t>(e.second.size())), 0);
    }
    RTPHeader h = Header();
    uint8_t* out = nullptr;
    uint32_t outLen = 0;
    EXPECT_EQ(p.Encode(&h, pt, &out, &outLen), 0);
    return out == nullptr ? Bytes() : Bytes(out, out + outLen);
}

// Hand-made packet: fixed header, optional CSRCs, extension and padding.
Bytes Raw(uint8_t firstByte, const Bytes& csrcsExtAndPayload)
{
    const uint8_t fixed[12] = {firstByte, 100, 0x00, 0x07, 0x00, 0x00, 0x11, 0x94, 0xA1, 0xB2, 0xC3, 0xD4};
    Bytes p(12 + csrcsExtAndPayload.size());
    std::memcpy(p.data(), fixed, 12);
    std::copy(csrcsExtAndPayload.begin(), csrcsExtAndPayload.end(), p.begin() + 12);
    return p;
}

enum class Kind { Video, Audio, Cmd };

struct Decoded {
    int ret = 0;
    RTPHeader header;
    Bytes payload;
    uint32_t groupId = 0;
    bool payloadSet = false;
};

// Decodes from an exactly sized heap copy so that any read past the end shows
// under the address sanitizer.
Decoded Decode(Kind kind, const Bytes& packet)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[packet.size() + (packet.empty() ? 1 : 0)]);
    if (!packet.empty()) {
        std::memcpy(buf.get(), packet.data(), packet.size());
    }
    RtpParser p(buf.get(), static_cast<uint32_t>(packet.size()));
    Decoded d;
    uint8_t* payload = nullptr;
    uint32_t len = 0;
    d.ret = kind == Kind::Video   ? p.VideoPacketDecode(d.header, &payload, &len)
            : kind == Kind::Audio ? p.AudioPacketDecode(d.header, &payload, &len)
                                  : p.CmdPacketDecode(d.header, &payload, &len);
    if (payload != nullptr) {
        EXPECT_GE(payload, buf.get());
        EXPECT_LE(payload + len, buf.get() + packet.size());
        d.payload.assign(payload, payload + len);
        d.payloadSet = true;
    }
    d.groupId = p.m_measureDelayGroupId;
    return d;
}

TEST(RtpParserTest, EncodesHeaderExtensionAndPayload)
{
    // 2 data bytes: 8 extension bytes, length word 1.
    Bytes p = Build({0xEE, 0xFF}, {{30, {0x00, 0x05}}});
    EXPECT_EQ(p, (Bytes{0x90, 100, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4,
                        0x10, 0x00, 0x00, 0x01, 30, 2, 0x00, 0x05, 0xEE, 0xFF}));
    // 8 data bytes: 4 + 10 + 2 pad bytes, length word 3.
    Bytes q = Build({0x01}, {{21, {1, 2, 3, 4, 5, 6, 7, 8}}}, 99);
    ASSERT_EQ(q.size(), 12u + 16u + 1u);
    EXPECT_EQ(Bytes(q.begin() + 12, q.begin() + 28),
              (Bytes{0x10, 0x00, 0x00, 0x03, 21, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
    EXPECT_EQ(q[0], 0x80 | 0x10);
    EXPECT_EQ(q[1], 99);

    // Payload limits: 1488 bytes make 1500, 1489 are refused; none bound too.
    for (uint32_t size : {1488u, 1489u}) {
        Bytes payload(size, 0x5A);
        RtpParser enc(payload.data(), size);
        RTPHeader h = Header();
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        EXPECT_EQ(enc.Encode(&h, 100, &out, &outLen), size == 1488 ? 0 : -1) << size;
        if (size == 1488) {
            EXPECT_EQ(outLen, 1500u);
            EXPECT_EQ(out[0], 0x80);
        }
    }
    RtpParser none(nullptr, 0);
    RTPHeader h = Header();
    uint8_t* out = nullptr;
    uint32_t outLen = 0;
    EXPECT_EQ(none.Encode(&h, 100, &out, &outLen), -1);
    // With an extension the whole must still fit in 1500 bytes.
    Bytes big(1484, 1);
    RtpParser withExt(big.data(), static_cast<uint32_t>(big.size()));
    const uint8_t g[2] = {0, 1};
    ASSERT_EQ(withExt.EncodExtend(30, g, 2), 0);
    EXPECT_EQ(withExt.Encode(&h, 100, &out, &outLen), -1);

    RtpParser endOnly(big.data(), 4);
    EXPECT_EQ(endOnly.EncodeExtendEnd(), -1);  // nothing pending
    ASSERT_EQ(endOnly.EncodExtend(21, g, 2), 0);
    EXPECT_EQ(endOnly.EncodeExtendEnd(), 0);
    EXPECT_EQ(endOnly.ExtensionLength(), 8u);
}

TEST(RtpParserTest, ElementThatDoesNotFitLeavesTheExtensionAsItWas)
{
    sctest::LogCapture log;
    Bytes payload(4, 0);
    RtpParser p(payload.data(), 4);
    Bytes data(255, 0x33);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(p.EncodExtend(40, data.data(), 255), 0);
    }
    ASSERT_EQ(p.ExtensionLength(), 4u + 5u * 257u);  // 1289, 211 bytes left
    EXPECT_EQ(p.EncodExtend(40, data.data(), 211), -1);  // the length check
    EXPECT_EQ(log.Count("EncodExtend len =1289"), 1u);
    EXPECT_EQ(p.EncodExtend(40, data.data(), 210), -1);  // 212 bytes needed: the copy fails
    EXPECT_EQ(log.Count("EncodExtend  extenLen =1289"), 1u);
    EXPECT_EQ(p.ExtensionLength(), 1289u);
    EXPECT_EQ(p.EncodExtend(40, data.data(), 209), 0);  // exactly full
    EXPECT_EQ(p.ExtensionLength(), 1500u);
    EXPECT_EQ(p.EncodExtend(40, data.data(), 0), -1);
    EXPECT_EQ(p.ExtensionLength(), 1500u);
}

TEST(RtpParserTest, GroupIdAdvancesOnlyAfterTwoSeconds)
{
    sctest::FakeClock clock;
    uint8_t group = 0;
    uint64_t last = 0;
    auto send = [&]() {
        Bytes payload = {1};
        RtpParser p(payload.data(), 1);
        EXPECT_EQ(p.EncodeMesureDelayGroupIdExtend(group, last), 0);
        RTPHeader h = Header();
        uint8_t* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(p.Encode(&h, 100, &out, &len), 0);
        Decoded d = Decode(Kind::Video, Bytes(out, out + len));
        EXPECT_EQ(d.ret, 0);
        return d.groupId;
    };
    EXPECT_EQ(send(), 1u);  // counter 0, time 0: the first packet is group 1
    clock.AdvanceMs(1000);
    EXPECT_EQ(send(), 1u);
    clock.AdvanceMs(1000);
    EXPECT_EQ(send(), 1u);  // exactly 2000 ms: not yet
    clock.AdvanceMs(1);
    EXPECT_EQ(send(), 2u);
    group = 255;
    clock.AdvanceMs(2001);
    EXPECT_EQ(send(), 0u);
    EXPECT_EQ(group, 0);
}

TEST(RtpParserTest, DecodersShareTheLengthAndBoundsRules)
{
    sctest::LogCapture log;
    const Bytes valid = Build(Bytes(20, 0x42), {{30, {0x00, 0x09}}});
    for (Kind kind : {Kind::Video, Kind::Audio, Kind::Cmd}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(Decode(kind, Bytes(11, 0x80)).ret, -1);
        Bytes big = Raw(0x80, Bytes(1501 - 12, 0));
        EXPECT_EQ(Decode(kind, big).ret, -1);
        big.pop_back();
        EXPECT_EQ(Decode(kind, big).ret, 0);

        // Every truncation: refused while the header or extension is cut,
        // a shorter payload after that.
        for (size_t n = 0; n <= valid.size(); ++n) {
            Decoded d = Decode(kind, Bytes(valid.begin(), valid.begin() + n));
            if (n < 20) {
                EXPECT_EQ(d.ret, -1) << n;
            } else {
                EXPECT_EQ(d.ret, 0) << n;
                EXPECT_EQ(d.payload.size(), n - 20);
            }
        }
        // CSRC list past the end; extension length past the end.
        EXPECT_EQ(Decode(kind, Raw(0x8F, Bytes(8, 0))).ret, -1);
        EXPECT_EQ(Decode(kind, Raw(0x90, {0x10, 0x00, 0x00, 0x02, 30, 2, 0, 1})).ret, -1);
        // Padding count larger than what follows the header.
        EXPECT_EQ(Decode(kind, Raw(0xA0, {1, 2, 3, 9})).ret, -1);
    }
    EXPECT_GE(log.Count("offset = "), 1u);
    log.Clear();
    EXPECT_EQ(Decode(Kind::Audio, Bytes(11, 0x80)).ret, -1);
    EXPECT_EQ(log.Count("ParseRtp::AudioPacketDecode 0"), 1u);
}

TEST(RtpParserTest, HeaderFieldsGroupIdAndPadding)
{
    // Two CSRCs, an extension with a padding byte before element 30, 3 bytes
    // of payload and 2 of padding.
    const Bytes packet = Raw(0xB2, {0, 0, 0, 1, 0, 0, 0, 2,  // CSRCs
                                    0x10, 0x00, 0x00, 0x02, 0x00, 30, 2, 0x00, 0x2A, 0, 0, 0,
                                    7, 8, 9, 0xEE, 0x02});
    Decoded v = Decode(Kind::Video, packet);
    EXPECT_EQ(v.ret, 0);
    EXPECT_EQ(v.groupId, 42u);  // found after the zero byte
    EXPECT_EQ(v.payload, (Bytes{7, 8, 9, 0xEE, 0x02}));  // padding counts as payload
    EXPECT_EQ(v.header.numCSRCs, 2);
    EXPECT_EQ(v.header.payloadType, 100);
    EXPECT_EQ(v.header.sequenceNumber, 7);
    EXPECT_EQ(v.header.sequenceNumber32, 7u);
    EXPECT_EQ(v.header.timestamp, 0x1194u);
    EXPECT_EQ(v.header.timestampMs, 0x1194u / 90);
    EXPECT_EQ(v.header.ssrc, 0xA1B2C3D4u);

    Decoded a = Decode(Kind::Audio, packet);
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.groupId, 42u);
    EXPECT_EQ(a.payload, (Bytes{7, 8, 9}));
    Decoded c = Decode(Kind::Cmd, packet);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(c.payload, (Bytes{7, 8, 9}));

    // Without extension the group stays "none".
    EXPECT_EQ(Decode(Kind::Video, Raw(0x80, {1, 2})).groupId, 0xFFFFu);
    // An element running past the extension ends the scan.
    EXPECT_EQ(Decode(Kind::Video, Raw(0x90, {0x10, 0x00, 0x00, 0x01, 30, 3, 0, 5})).groupId, 0xFFFFu);

    // A one-byte-form extension: audio reports the payload and fails, video
    // and command packets pass without scanning.
    const Bytes bede = Raw(0x90, {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x2A, 0, 0, 5, 6});
    Decoded ab = Decode(Kind::Audio, bede);
    EXPECT_EQ(ab.ret, -1);
    EXPECT_EQ(ab.payload, (Bytes{5, 6}));
    Decoded vb = Decode(Kind::Video, bede);
    EXPECT_EQ(vb.ret, 0);
    EXPECT_EQ(vb.groupId, 0xFFFFu);
    EXPECT_EQ(vb.payload, (Bytes{5, 6}));
    EXPECT_EQ(Decode(Kind::Cmd, bede).ret, 0);

    RtpParser scanner(nullptr, 0);
    uint32_t group = 0xFFFF;
    const uint8_t elems[4] = {30, 2, 0, 3};
    EXPECT_EQ(scanner.DecodeVideoExtend(0xBEDE, elems, 4, group), -1);
    EXPECT_EQ(scanner.DecodeAudioExtend(0x1000, elems, 4, group), 0);
    EXPECT_EQ(group, 3u);
}

TEST(RtpParserTest, CommandElements)
{
    sctest::LogCapture log;
    // Element 21 then element 2: element 2's bytes, mark and digits win.
    const Bytes packet = Build({0xC0}, {{21, {1, 2, 3, 4, 0, 0, 0, 0}},
                                        {2, {9, 8, 7, 6, 5, 4, 3, 2, '4', '7'}},
                                        {33, {1}}}, 99);
    Decoded d = Decode(Kind::Cmd, packet);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(Bytes(d.header.cmdValue, d.header.cmdValue + 8), (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(d.header.cmdMark, 1u);
    EXPECT_EQ(d.header.cmdDigit1, 4u);
    EXPECT_EQ(d.header.cmdDigit2, 7u);
    EXPECT_EQ(d.payload, (Bytes{0xC0}));

    Decoded only21 = Decode(Kind::Cmd, Build({}, {{21, {0, 0, 0, 42}}}, 99));
    EXPECT_EQ(only21.ret, 0);
    EXPECT_EQ(only21.header.cmdValue[3], 42);
    EXPECT_EQ(only21.header.cmdMark, 0u);
    EXPECT_TRUE(only21.payload.empty());

    // Too long for the command value, or too short for element 2: a warning,
    // and the scan goes on to the next element.
    Decoded bad = Decode(Kind::Cmd, Build({}, {{21, Bytes(9, 1)}, {2, {1, 2, 3}}, {21, {7}}}, 99));
    EXPECT_EQ(bad.ret, 0);
    EXPECT_EQ(bad.header.cmdValue[0], 7);
    EXPECT_EQ(bad.header.cmdMark, 0u);
    EXPECT_EQ(log.Count("DecodeCmdExtend copy failed"), 2u);
}

// The second packet, sent 20 ms after the first and arriving 25 ms after it,
// gives D = 5; the estimators see D, the running sum and every later packet.
TEST(RtcMeasureDelayInfoTest, FeedsTheEstimatorsWithTransitDifferences)
{
    struct Arrival {
        uint32_t ts, arrival;
    };
    const Arrival arrivals[] = {{1000, 50000}, {1020, 50025}, {1040, 50041}, {1060, 50090}, {1080, 50100}};
    RtcMeasureDelayInfo info;
    EXPECT_EQ(info.groupId, 0xFFFFu);
    streamcarrier::JitterEstimate refJitter;
    streamcarrier::NetAnalysis refNet;
    int32_t sum = 0;
    for (size_t i = 0; i < sizeof(arrivals) / sizeof(arrivals[0]); ++i) {
        streamcarrier::RTPHeader h;
        h.seqNum = static_cast<uint16_t>(10 + i);
        h.seqNum2 = h.seqNum;
        h.timestamp = arrivals[i].ts;
        h.ssrc = 0x5555;
        const uint32_t jitter = info.CalcJitterValue(h, arrivals[i].arrival, 7);
        if (i == 0) {
            EXPECT_EQ(info.accumulatedDiff, 0);
            EXPECT_EQ(info.groupId, 7u);
            EXPECT_EQ(info.ssrc, 0x5555u);
            ASSERT_NE(info.jitterEstimate, nullptr);
            ASSERT_NE(info.netAnalysis, nullptr);
        } else {
            const int32_t d = static_cast<int32_t>(arrivals[i].arrival - arrivals[i - 1].arrival) -
                              static_cast<int32_t>(arrivals[i].ts - arrivals[i - 1].ts);
            if (i == 1) {
                EXPECT_EQ(d, 5);
            }
            sum += d;
            refJitter.UpdateBaseJitter(d);
            refJitter.UpdatePeakJitter(sum, 0);
            refNet.IncomingPacket(arrivals[i].arrival, h);
        }
        EXPECT_EQ(info.accumulatedDiff, sum);
        EXPECT_EQ(jitter, static_cast<uint32_t>(refJitter.GetCurJitter()));
        EXPECT_EQ(info.curJitter, jitter);
        EXPECT_EQ(info.lastArrivalMs, arrivals[i].arrival);
        EXPECT_EQ(info.lastRtpTimestamp, arrivals[i].ts);
    }
    EXPECT_EQ(info.jitterEstimate->Histogram(), refJitter.Histogram());
    EXPECT_EQ(info.jitterEstimate->PeakCount(), refJitter.PeakCount());
    EXPECT_EQ(info.netAnalysis->GetJitterPacketRecvCount(), refNet.GetJitterPacketRecvCount());
}

}  // namespace
