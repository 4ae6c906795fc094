/*
 * Checks the RTP packet writer and reader against each other and against packets spelled out in
 * hex. In the round trips a RawPacket is filled in, RtpSender::BuildPacket lays out header,
 * extension, payload and trailer in an RtpPacket, and RtpReceiver parses those bytes back; other
 * cases feed hand-written packets straight to the parser. A sender keeps its sequence number
 * between calls and steps it before stamping, so a start value of 7 puts 8 on the first packet,
 * and the order of builds on one sender decides the numbers expected. Fixed byte offsets are sums
 * of the 12-byte header, the 4-byte extension header and the elements in front, so a change to an
 * element's size or order moves the offsets behind it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "packetbuffer/buffer_pool.h"
#include "rtp_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;
using tarntest::Bytes;
using tarntest::FromHex;
using tarntest::Hex;

namespace {

// Builds a one-fragment video frame with a distinct value in most fields, so a swapped field shows
// up in the packet bytes. Marker and first are both set because the only fragment both starts and
// ends its frame.
RawPacket VideoFragment(const uint8_t* payload, uint32_t len)
{
    RawPacket raw;
    raw.payloadType = 96;
    raw.timestamp = 0x01020304u;
    raw.marker = 1;
    raw.first = 1;
    raw.tempId = 1;
    raw.layerId = 2;
    raw.frameId = 0x1234;
    raw.frameTypeCode = 1;
    raw.refs.Push(0x1233);
    // refCount is set apart from Push, so keep the two in step when a test adds references.
    raw.refCount = 1;
    raw.ltrf[1] = 1;
    raw.streamNalType = 7;
    raw.AddPiece(payload, len);
    return raw;
}

}  // namespace

TEST(TARN_SUITE(TarnRtp), WorkedExampleAllElementsIsByteExact)
{
    RtpSender sender(0);
    tarntest::SetupVideoSender(sender);
    const uint8_t payload[4] = {'A', 'B', 'C', 'D'};
    RawPacket raw = VideoFragment(payload, 4);
    uint8_t flags = 0;
    uint32_t size = 0;
    // 36 is the 4-byte extension header plus BWE 12, big sequence 4, E2E 8 and video info 8.
    EXPECT_EQ(sender.CalcExtHeaderLen(raw, flags, size, false), 36u);
    // BWE is not among the returned flags although its 12 bytes are in the size; its presence
    // shows in pkt.bweFlag instead.
    EXPECT_EQ(flags, kExtFlagBigSeq | kExtFlagE2E | kExtFlagVideoInfo);

    RtpPacket pkt;
    ExtE2EInfo e2e;
    ASSERT_EQ(sender.BuildPacket(raw, pkt, e2e), 0);
    // An element's first byte holds its id in the high nibble and its data length minus one in the
    // low nibble: 0x1a is id 1 with 11 data bytes, 12 in all. The sequence number 0x20065 is
    // split, with 0x0065 in the fixed header and 0x0002 in the big-sequence element. The E2E
    // element carries both halves itself, low half first.
    EXPECT_EQ(Hex(Bytes(pkt)),
              "90e00065" "01020304" "11223344"          // fixed header
              "bede0008"                               // 8 words
              "1a1300000000000000000000"               // BWE, 12 bytes
              "92000200"                               // big sequence
              "6610006500020000"                       // E2E, 8 bytes
              "46d8123412011233"                       // video info, one reference
              "41424344");
    EXPECT_EQ(pkt.payload, pkt.data + 48);
    EXPECT_EQ(pkt.payloadLen, 4u);
    EXPECT_EQ(pkt.extLen, 36u);
    EXPECT_EQ(pkt.bweFlag, 1);
    // The position is that of the high half's first byte, not of its element: 12 + 4 + 12 puts the
    // element at 28 and its data at 29.
    EXPECT_EQ(pkt.bigSeqPos, 29u);
    EXPECT_EQ(pkt.seqNum.SeqNum(), 0x20065u);
    EXPECT_EQ(pkt.e2eSeqNum.SeqNum(), 0x20065u);
    EXPECT_EQ(sender.GetLastSeqNum().SeqNum(), 0x20065u);

    // Room for the payload: 1488 - 36.
    std::vector<uint8_t> big(1453, 7);
    // The first piece fills the packet exactly, 12 + 36 + 1452 = 1500, so the second piece of one
    // byte is the one refused. The build then returns -2 but keeps what was already written.
    RawPacket tooBig = VideoFragment(big.data(), 1452);
    tooBig.AddPiece(big.data(), 1);
    tarntest::LogCapture cap;
    RtpPacket p2;
    ExtE2EInfo e2;
    EXPECT_EQ(sender.BuildPacket(tooBig, p2, e2), -2);
    EXPECT_EQ(p2.payloadLen, 1452u);
    EXPECT_EQ(p2.length, 1500u);
    EXPECT_EQ(cap.Count("remainLen not enough. remainLen:0, dataLen:1"), 1u);
}

TEST(TARN_SUITE(TarnRtp), WorkedExampleParsesBack)
{
    RtpSender sender(0);
    tarntest::SetupVideoSender(sender);
    const uint8_t payload[4] = {'A', 'B', 'C', 'D'};
    RawPacket raw = VideoFragment(payload, 4);
    // Metadata adds a 4-byte element, which is why extLength below is 40 and not 36. bigSeqPos
    // stays 29, so that element lies behind the big-sequence one.
    raw.metadata = 0xABCDEF;
    RtpPacket pkt;
    ExtE2EInfo e2e;
    ASSERT_EQ(sender.BuildPacket(raw, pkt, e2e), 0);

    RtpReceiver receiver;
    TarnRtpParams params;
    params.enableBwe = 1;
    receiver.SetRtpParams(params);
    EXPECT_TRUE(receiver.IsEnableBweExt());
    RTPHeader h;
    ASSERT_EQ(receiver.ParseRtpHeader(pkt.data, pkt.length, h), 0);
    EXPECT_EQ(h.parsed, 1);
    EXPECT_EQ(h.payloadType, 96);
    EXPECT_EQ(h.marker, 1);
    EXPECT_TRUE(h.seqNum.IsBigSeqNumMode());
    EXPECT_EQ(h.seqNum.SeqNum(), 0x20065u);
    EXPECT_EQ(h.e2eSeqNum.SeqNum(), 0x20065u);
    EXPECT_EQ(h.transportSeq.SeqNum(), 0u);  // counter bit set, value patched at send time
    EXPECT_EQ(h.bwePresent, 1);
    EXPECT_EQ(h.metadata, 0xABCDEFu);
    EXPECT_EQ(h.frameId, 0x1234u);
    EXPECT_EQ(h.refCount, 1);
    EXPECT_EQ(h.refs[0], 0x1233u);
    EXPECT_EQ(h.tempId, 1);
    EXPECT_EQ(h.layerId, 2);
    EXPECT_EQ(h.frameTypeCode, 1);
    EXPECT_EQ(h.ltrFlag, 1);
    EXPECT_EQ(h.firstOfFrame, 1);
    EXPECT_EQ(h.payloadLength, 4u);
    EXPECT_EQ(h.extLength, 40u);
    EXPECT_EQ(h.bigSeqPos, 29u);

    BufferPool<RtpPacket> pool;
    BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(0);
    RtpPacket& out = *w->element;
    ASSERT_EQ(receiver.InputPacket(pkt.data, pkt.length, out), 0);
    EXPECT_EQ(out.streamNalType, 7u);
    EXPECT_EQ(out.keyFrame, 0);
    EXPECT_EQ(out.refFrameId, 0x1233u);
    EXPECT_EQ(std::memcmp(out.payload, "ABCD", 4), 0);
    // The bytes would compare equal even if payload still pointed into pkt, so the range check
    // proves that InputPacket left it pointing into the packet's own buffer.
    EXPECT_GE(out.payload, out.data);
    EXPECT_LT(out.payload, out.data + 1500);
    EXPECT_EQ(out.ltrf[2], 1);
    // out refers to the element inside the wrapper, so the release has to come after the last look
    // at out.
    pool.ReleaseBuffer(w);
}

TEST(TARN_SUITE(TarnRtp), NoSwitchesAndTrailer)
{
    RtpSender sender(1);
    TarnRtpParams params;
    params.pt = 100;
    params.enableBwe = 0;
    params.initSeq = 7;
    sender.SetRtpParams(params);
    // The switches are positional: elsewhere in these tests the third one brings the audio element
    // and the fourth the video-info element. With all four off, and BWE off as well, no extension
    // is written and the first byte is 0x80 instead of 0x90.
    QueltoRTPExtHeadParams off{0, 0, 0, 0};
    sender.SetRtpExtHeadParams(off);
    sender.SetLocalSsrc(0xA0B0C0D0u);

    RawPacket raw;
    raw.payloadType = 100;
    raw.timestamp = 90000;
    const uint8_t payload[2] = {'x', 'y'};
    raw.AddPiece(payload, 2);
    RtpPacket pkt;
    ExtE2EInfo e2e;
    ASSERT_EQ(sender.BuildPacket(raw, pkt, e2e), 0);
    EXPECT_EQ(Hex(Bytes(pkt)), "80640008" "00015f90" "a0b0c0d0" "7879");

    const uint8_t trailer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    raw.trailer = trailer;
    raw.trailerLen = 10;
    RtpPacket withTrailer;
    ASSERT_EQ(sender.BuildPacket(raw, withTrailer, e2e), 0);
    // The closing 0x0b is the padding count: 10 trailer bytes plus the count byte itself. The
    // first byte gains the padding bit 0x20, and the trailer starts at 14, after 12 header and 2
    // payload bytes.
    EXPECT_EQ(Hex(Bytes(withTrailer)), "a0640009" "00015f90" "a0b0c0d0" "7879" "00010203040506070809" "0b");
    EXPECT_EQ(withTrailer.trailer, withTrailer.data + 14);

    RtpReceiver receiver;
    RTPHeader h;
    ASSERT_EQ(receiver.ParseRtpHeader(withTrailer.data, withTrailer.length, h), 0);
    EXPECT_EQ(h.trailerLength, 10u);
    EXPECT_EQ(h.payloadLength, 2u);
    EXPECT_EQ(std::memcmp(h.trailer, trailer, 10), 0);
    EXPECT_FALSE(h.e2eSeqNum.IsValid());

    // A trailer that cannot fit leaves the padding bit clear.
    std::vector<uint8_t> full(1488, 1);
    RawPacket fat;
    fat.payloadType = 100;
    fat.AddPiece(full.data(), 1488);
    fat.trailer = trailer;
    fat.trailerLen = 10;
    RtpPacket noRoom;
    EXPECT_EQ(sender.BuildPacket(fat, noRoom, e2e), -3);
    EXPECT_EQ(noRoom.length, 1500u);
    // With the bit set and no trailer written, a reader would take the last payload byte, here 1,
    // as a padding count and cut one byte off the payload.
    EXPECT_EQ(noRoom.data[0] & 0x20, 0);
}

TEST(TARN_SUITE(TarnRtp), SequenceWrapsInBothModes)
{
    RtpSender small(0);
    TarnRtpParams params;
    params.enableBwe = 0;
    params.initSeq = 65534;
    small.SetRtpParams(params);
    QueltoRTPExtHeadParams off{0, 0, 0, 0};
    small.SetRtpExtHeadParams(off);
    RawPacket raw;
    raw.payloadType = 96;
    const uint8_t b = 1;
    raw.AddPiece(&b, 1);
    RtpPacket p1, p2;
    ExtE2EInfo e2e;
    small.BuildPacket(raw, p1, e2e);
    small.BuildPacket(raw, p2, e2e);
    EXPECT_EQ(BufferToUWord16(p1.data + 2), 65535);
    EXPECT_EQ(BufferToUWord16(p2.data + 2), 0);
    // In 16-bit mode the carry is dropped: after 65535 comes 0, not 65536, and IsSeqContinue still
    // has to accept the step.
    EXPECT_EQ(p2.seqNum.SeqNum(), 0u);
    EXPECT_TRUE(SeqType::IsSeqContinue(p1.seqNum, p2.seqNum));

    RtpSender big(0);
    // Low half 65535 and high half 5, so the next number carries into the high half: 0x5ffff
    // becomes 0x60000, with 0 in the fixed header and 6 in the element.
    tarntest::SetupVideoSender(big, 65535, 5, true);
    RawPacket v;
    v.payloadType = 96;
    v.AddPiece(&b, 1);
    RtpPacket p3;
    ExtE2EInfo e3;
    big.BuildPacket(v, p3, e3);
    EXPECT_EQ(BufferToUWord16(p3.data + 2), 0);
    EXPECT_EQ(BufferToUWord16(p3.data + p3.bigSeqPos), 6);
    RtpReceiver receiver;
    RTPHeader h;
    ASSERT_EQ(receiver.ParseRtpHeader(p3.data, p3.length, h), 0);
    EXPECT_EQ(h.seqNum.SeqNum(), 0x60000u);
    EXPECT_EQ(h.e2eSeqNum.SeqNum(), 0x60000u);

    // Renumbering writes both halves.
    big.RebuildPacket(p3);
    EXPECT_EQ(p3.seqNum.SeqNum(), 0x60001u);
    EXPECT_EQ(BufferToUWord16(p3.data + 2), 1);
    SeqType s;
    s.SetHighSeqNum(0x0102);
    s.SetLowSeqNum(0x0304);
    ModifySeqNum(p3, s);
    EXPECT_EQ(BufferToUWord16(p3.data + 2), 0x0304);
    EXPECT_EQ(BufferToUWord16(p3.data + p3.bigSeqPos), 0x0102);
}

TEST(TARN_SUITE(TarnRtp), VideoInfoSizesAndReferenceCap)
{
    struct Case {
        uint32_t refs;
        uint32_t size;
        uint32_t wireRefs;
    } cases[] = {{0, 8, 0}, {1, 8, 1}, {2, 12, 2}, {3, 12, 3}, {4, 16, 4}, {5, 16, 5}, {6, 16, 5}, {16, 16, 5}};
    for (const auto& c : cases) {
        RtpSender sender(0);
        TarnRtpParams params;
        params.enableRef = 1;
        params.enableBwe = 0;
        sender.SetRtpParams(params);
        QueltoRTPExtHeadParams ext{0, 0, 0, 1};
        sender.SetRtpExtHeadParams(ext);
        RawPacket raw;
        raw.payloadType = 96;
        raw.frameTypeCode = 1;
        for (uint32_t i = 0; i < c.refs; ++i) {
            raw.refs.Push(100 + i);
        }
        raw.refCount = static_cast<uint8_t>(c.refs);
        const uint8_t b = 9;
        raw.AddPiece(&b, 1);
        RtpPacket pkt;
        ExtE2EInfo e2e;
        sender.BuildPacket(raw, pkt, e2e);
        EXPECT_EQ(pkt.extLen, 4 + c.size) << c.refs;
        // The video-info element comes directly after the extension header, at 12 + 4. Its low
        // nibble is size - 2, since the length leaves out the element's first byte and is stored
        // less one; the reference count is the element's sixth byte, at 21.
        EXPECT_EQ(pkt.data[16], (4 << 4) | (c.size - 2)) << c.refs;
        EXPECT_EQ(pkt.data[21], c.wireRefs) << c.refs;
        RtpReceiver receiver;
        RTPHeader h;
        ASSERT_EQ(receiver.ParseRtpHeader(pkt.data, pkt.length, h), 0);
        EXPECT_EQ(h.refCount, c.wireRefs);
        // When there are more than five references it is the first five pushed that survive, 100
        // to 104.
        for (uint32_t i = 0; i < c.wireRefs; ++i) {
            EXPECT_EQ(h.refs[i], 100 + i);
        }
        EXPECT_EQ(h.payloadLength, 1u);
    }
}

TEST(TARN_SUITE(TarnRtp), FecPacketCarriesNoUsableE2ENumber)
{
    RtpSender sender(0);
    tarntest::SetupVideoSender(sender, 10, 0, true);
    RtpPacket fec;
    fec.timestamp = 3000;
    fec.marker = 1;
    fec.fecFlag = 1;
    // The FEC payload sits behind the room for header and extension.
    const uint32_t room = 12 + 36;
    std::memset(fec.data + room, 0x5A, 20);
    fec.length = room + 20;
    ASSERT_EQ(sender.BuildFecPacket(fec, false), 0);
    EXPECT_EQ(fec.data[1], 0x80 | 125);
    // Offset 32 is 12 + 4 + BWE 12 + big sequence 4. The byte 0x12 says one part with index 2, and
    // the low half holds 1, yet the receiver must report the E2E number as not valid.
    EXPECT_EQ(Hex(std::vector<uint8_t>(fec.data + 32, fec.data + 40)), "6612000100000000");
    EXPECT_EQ(fec.seqNum.SeqNum(), 11u);
    EXPECT_EQ(fec.length, room + 20);
    EXPECT_EQ(fec.payload[0], 0x5A);

    RtpReceiver receiver;
    RTPHeader h;
    ASSERT_EQ(receiver.ParseRtpHeader(fec.data, fec.length, h), 0);
    EXPECT_EQ(h.fecFlag, 1);
    EXPECT_EQ(h.partCount, 1);
    EXPECT_EQ(h.partID, 2);
    EXPECT_FALSE(h.e2eSeqNum.IsValid());
    EXPECT_EQ(h.payloadLength, 20u);

    // Short extension: only BWE and big sequence.
    RtpPacket shortFec;
    // Here the room is 20 bytes, 4 + 12 + 4, followed by 5 bytes of payload.
    shortFec.length = 12 + 20 + 5;
    ASSERT_EQ(sender.BuildFecPacket(shortFec, true), 0);
    EXPECT_EQ(shortFec.extLen, 20u);
    EXPECT_EQ(shortFec.seqNum.SeqNum(), 12u);
}

TEST(TARN_SUITE(TarnRtp), ReaderResultCodes)
{
    tarntest::LogCapture cap;
    struct Case {
        const char* hex;
        int32_t code;
        uint32_t payloadLen;
    } cases[] = {
        {"8060000100000000000000", -4, 0},                  // 11 bytes
        {"806000010000000000000001", -1, 0},                // header only
        {"826000010000000000000001aabbccdd", -1, 0},        // two CSRCs, no room
        {"a06000010000000000000001ff", -2, 0},              // padding without room
        {"a0600001000000000000000111ff05", -3, 0},          // padding count too large
        {"a060000100000000000000011101", 0, 1},             // one padding byte plus payload
        {"906000010000000000000001bede", -4, 0},            // extension header cut
        {"906000010000000000000001bede0fff00000000", -5, 0},  // word count above 1500
        {"906000010000000000000001bede00020000000011", -6, 0},  // block beyond packet
        {"906000010000000000000001bede000132abcdef11", 0, 1},   // metadata element
        {"906000010000000000000001100000010102030477", 0, 1},   // other profile: skipped
        {"816000010000000000000001cafebabe99", 0, 1},           // one CSRC
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d = FromHex(c.hex);
        RTPHeader h;
        int32_t ret = RtpReceiver::ParseRtpHeader(d.data(), static_cast<uint32_t>(d.size()), h, RtpHeaderParseInfo());
        EXPECT_EQ(ret, c.code) << c.hex;
        if (ret == 0) {
            EXPECT_EQ(h.payloadLength, c.payloadLen) << c.hex;
            // Finds the last payload byte from the end of the input. The padding count includes
            // itself, so for the input ending in 11 01 the index is 14 - 1 - 1 = 12, the byte
            // 0x11.
            EXPECT_EQ(h.payload[h.payloadLength - 1], d[d.size() - 1 - (d[0] & 0x20 ? d.back() : 0)]) << c.hex;
        } else {
            // A failed parse must leave parsed at 0, so a caller can tell from the header alone.
            EXPECT_EQ(h.parsed, 0) << c.hex;
        }
    }
    EXPECT_EQ(cap.Count("ParseBasicHeader failed, data length 11 less than 12"), 1u);
    EXPECT_EQ(cap.Count("ParseExtHeader failed, ret -5"), 1u);

    RtpPacket pkt;
    RtpReceiver receiver;
    std::vector<uint8_t> bad = FromHex("906000010000000000000001bede00020000000011");
    // InputPacket returns -1 for a packet on which the parser itself returns -6; the detailed code
    // does not reach the caller.
    EXPECT_EQ(receiver.InputPacket(bad.data(), static_cast<uint32_t>(bad.size()), pkt), -1);
    EXPECT_EQ(cap.Count("ParseRtpHeader failed."), 1u);

    // The SSRC occupies bytes 8 to 11, so 11 bytes cut off its last one. The result 0 is also a
    // value an SSRC could hold, and only the log line tells the two apart.
    EXPECT_EQ(RtpReceiver::FindSsrc(bad.data(), 11), 0u);
    EXPECT_EQ(cap.Count("FindSsrc failed."), 1u);
    std::vector<uint8_t> good = FromHex("806000010000000011223344aa");
    EXPECT_EQ(RtpReceiver::FindSsrc(good.data(), 13), 0x11223344u);
}

TEST(TARN_SUITE(TarnRtp), ElementErrorsAreLoggedButAccepted)
{
    tarntest::LogCapture cap;
    // BWE element of 8 bytes (nibble 6), then a metadata element that is not read.
    std::vector<uint8_t> d = FromHex("906000010000000000000001bede0003" "16000000000000003" "2abcdef" "55");
    ASSERT_EQ(d.size(), 29u);
    RTPHeader h;
    // The element error -7 is only logged, and reading of elements stops there, which leaves
    // metadata at 0. The payload is still found because its start comes from the word count, 3
    // words or 12 bytes, not from the elements.
    EXPECT_EQ(RtpReceiver::ParseRtpHeader(d.data(), 29, h, RtpHeaderParseInfo()), 0);
    EXPECT_EQ(h.metadata, 0u);
    EXPECT_EQ(h.payloadLength, 1u);
    EXPECT_EQ(cap.Count("ParseExtHeader failed, ret -7"), 1u);

    // Temporal id 3 in the video-info element is taken as 0.
    std::vector<uint8_t> v = FromHex("906000010000000000000001bede0002" "46c0000a31000000" "55");
    // The assignment inside the call clears what the first parse left in h, so the checks below
    // see only this packet. In byte 0x31 the high nibble is the temporal id 3 and the low nibble
    // the layer 1, which is kept.
    EXPECT_EQ(RtpReceiver::ParseRtpHeader(v.data(), static_cast<uint32_t>(v.size()), h = RTPHeader(),
                                          RtpHeaderParseInfo()),
              0);
    EXPECT_EQ(h.tempId, 0);
    EXPECT_EQ(h.layerId, 1);
    EXPECT_EQ(h.frameId, 10u);
    EXPECT_EQ(cap.Count("invalid tempId 3"), 1u);
}

TEST(TARN_SUITE(TarnRtp), AudioPacketIsKeyOnReceive)
{
    RtpSender sender(2);
    TarnRtpParams params;
    params.pt = 111;
    params.enableRef = 1;
    params.enableBwe = 0;
    sender.SetRtpParams(params);
    QueltoRTPExtHeadParams ext{0, 0, 1, 0};
    sender.SetRtpExtHeadParams(ext);
    RawPacket raw;
    raw.payloadType = 111;
    raw.vad = 1;
    raw.audioLevel = 42;
    raw.frameId = 0x1FF;
    raw.layerId = 3;
    raw.first = 1;
    raw.marker = 1;
    const uint8_t b[3] = {1, 2, 3};
    raw.AddPiece(b, 3);
    RtpPacket pkt;
    ExtE2EInfo e2e;
    sender.BuildPacket(raw, pkt, e2e);
    // 0xaa is the voice flag 0x80 with level 42 (0x2a). Only the low byte of frame id 0x1FF fits,
    // hence 0xff. 0xd8 is the first and last bits, 0xc0, with layer 3 shifted left by three.
    EXPECT_EQ(Hex(std::vector<uint8_t>(pkt.data + 12, pkt.data + 20)), "bede000122aaffd8");

    RtpReceiver receiver;
    RtpPacket out;
    ASSERT_EQ(receiver.InputPacket(pkt.data, pkt.length, out), 0);
    // The sender side never sets this value or a key-frame flag; the receiver fills them in for an
    // audio packet, and lets the frame refer to itself through refFrameId.
    EXPECT_EQ(out.streamNalType, 6u);
    EXPECT_EQ(out.keyFrame, 1);
    EXPECT_EQ(out.vad, 1);
    EXPECT_EQ(out.audioLevel, 42);
    EXPECT_EQ(out.frameId, 0xFFu);
    EXPECT_EQ(out.layerId, 3);
    EXPECT_EQ(out.refFrameId, 0xFFu);
}

TEST(TARN_SUITE(TarnRtp), RtmElementWithAndWithoutSecondValue)
{
    RtpSender sender(3);
    TarnRtpParams params;
    params.enableBwe = 0;
    params.enableRtm = 1;
    params.rtmId = 11;
    sender.SetRtpParams(params);
    QueltoRTPExtHeadParams off{0, 0, 0, 0};
    sender.SetRtpExtHeadParams(off);
    RtpReceiver receiver;
    // Both ends get the same params, so they agree on element id 11.
    receiver.SetRtpParams(params);
    for (int has2 = 0; has2 <= 1; ++has2) {
        RawPacket raw;
        raw.payloadType = 97;
        raw.rtmFlag = 1;
        raw.rtmValue1 = 0x0102;
        raw.rtmValue2 = 0x0304;
        raw.rtmHasValue2 = static_cast<uint8_t>(has2);
        raw.first = 1;
        const uint8_t b = 0;
        raw.AddPiece(&b, 1);
        RtpPacket pkt;
        ExtE2EInfo e2e;
        sender.BuildPacket(raw, pkt, e2e);
        EXPECT_EQ(pkt.extLen, has2 ? 12u : 8u);
        // 0xB2 is id 11 with 3 data bytes and 0xB6 is id 11 with 7, so the element grows from 4 to
        // 8 bytes when the second value is present.
        EXPECT_EQ(pkt.data[16], has2 ? 0xB6 : 0xB2);
        RtpPacket out;
        ASSERT_EQ(receiver.InputPacket(pkt.data, pkt.length, out), 0);
        EXPECT_EQ(out.rtmFlag, 1);
        EXPECT_EQ(out.rtmValue1, 0x0102);
        EXPECT_EQ(out.frameId, 0x0102u);
        EXPECT_EQ(out.rtmHasValue2, has2);
        // rtmValue2 is set on the raw packet in both rounds, so the 0 shows that it is not passed
        // on unless rtmHasValue2 is set.
        EXPECT_EQ(out.rtmValue2, has2 ? 0x0304 : 0);
        EXPECT_EQ(out.firstOfFrame, 1);
    }
}

TEST(TARN_SUITE(TarnRtp), ForwardedPacketIsRenumberedInPlace)
{
    RtpSender origin(0);
    tarntest::SetupVideoSender(origin, 500, 0, true);
    const uint8_t payload[6] = {1, 2, 3, 4, 5, 6};
    RawPacket raw = VideoFragment(payload, 6);
    RtpPacket received;
    ExtE2EInfo e2e;
    origin.BuildPacket(raw, received, e2e);

    RtpSender relay(1);
    tarntest::SetupVideoSender(relay, 9, 0, true);
    relay.SetLocalSsrc(0x55667788u);
    RtpPacket out;
    // When forwarding, BuildPacket patches a header that must already be in out.data; fixed header
    // and extension are 12 + 36 = 48 bytes here.
    std::memcpy(out.data, received.data, 12 + received.extLen);  // the header copy of the engine
    RawPacket fwd = VideoFragment(payload, 6);
    fwd.forwarding = 1;
    fwd.fwdPacket = &received;
    fwd.fwdHeaderLen = 12 + received.extLen;
    fwd.marker = 0;  // not the last part any more
    fwd.timestamp = 0x0A0B0C0D;
    // Works in both directions: the part count and index go in and are written to the packet, and
    // the origin's E2E number comes back out. That number stays 501, while the hop's own sequence
    // number becomes the relay's 10.
    ExtE2EInfo state;
    state.partCount = 2;
    state.partID = 1;
    ASSERT_EQ(relay.BuildPacket(fwd, out, state), 0);
    EXPECT_EQ(out.length, received.length);
    EXPECT_EQ(out.data[1] & 0x80, 0);
    EXPECT_EQ(out.marker, 0);
    EXPECT_EQ(BufferToUWord16(out.data + 2), 10);
    EXPECT_EQ(BufferToUWord32(out.data + 8), 0x55667788u);
    EXPECT_EQ(out.data[33], 0x21);                 // part count and index in the E2E element
    EXPECT_EQ(state.e2eSeqNum.LowSeqNum(), 501);  // read back from the element
    // The video-info element starts at 12 + 4 + 12 + 4 + 8 = 40, so 41 is its flag byte. Its
    // last-fragment bit has to follow the cleared marker.
    EXPECT_EQ(out.data[41] & 0x40, 0);             // video-info last bit cleared
    EXPECT_EQ(out.data[41] & 0x80, 0x80);          // still the first fragment
    EXPECT_EQ(std::memcmp(out.payload, payload, 6), 0);

    RtpPacket copy;
    CopyRtpPacket(out, copy);
    EXPECT_EQ(Bytes(copy), Bytes(out));
    // The payload pointer has to be moved to the same offset in the copy; copied as it is, it
    // would still point into out.
    EXPECT_EQ(copy.payload, copy.data + (out.payload - out.data));
    EXPECT_EQ(copy.seqNum, out.seqNum);
}

#if defined(TARN_BUILD_CARRIER)
TEST(TARN_SUITE(TarnRtp), CarrierBuildWritesLongE2EAndDerivesSendTime)
{
    RtpSender sender(0);
    tarntest::SetupVideoSender(sender, 1, 0, false);  // 16-bit counters
    RawPacket raw;
    raw.payloadType = 96;
    raw.timestamp = 9000;
    const uint8_t b = 1;
    raw.AddPiece(&b, 1);
    RtpPacket pkt;
    ExtE2EInfo e2e;
    sender.BuildPacket(raw, pkt, e2e);
    // Without a big-sequence element the E2E element follows BWE directly, at 12 + 4 + 12 = 28.
    EXPECT_EQ(pkt.data[28], 0x66);  // 8-byte E2E element even without big sequence
    EXPECT_EQ(pkt.extLen, 4u + 12u + 8u + 8u);

    // This packet has no extension and so no BWE element; the send time comes from the RTP
    // timestamp 0x2328 at 90 ticks per millisecond.
    std::vector<uint8_t> plain = FromHex("80600001000023280000000101");
    RTPHeader h;
    ASSERT_EQ(RtpReceiver::ParseRtpHeader(plain.data(), 13, h, RtpHeaderParseInfo()), 0);
    EXPECT_EQ(h.bweSendTime, 100u);  // 9000 / 90
}
#else
TEST(TARN_SUITE(TarnRtp), E2EElementFollowsBigSequenceSwitch)
{
    RtpSender sender(0);
    tarntest::SetupVideoSender(sender, 1, 0, false);
    RawPacket raw;
    raw.payloadType = 96;
    const uint8_t b = 1;
    raw.AddPiece(&b, 1);
    RtpPacket pkt;
    ExtE2EInfo e2e;
    sender.BuildPacket(raw, pkt, e2e);
    // With 16-bit numbers the E2E element shrinks to 4 bytes, id 6 with 3 data bytes, so the
    // extension is 28 bytes here against 32 in the other build.
    EXPECT_EQ(pkt.data[28], 0x62);
    EXPECT_EQ(pkt.extLen, 4u + 12u + 4u + 8u);
}
#endif
