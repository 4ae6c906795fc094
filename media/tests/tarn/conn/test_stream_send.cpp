// The send stream through the exported stream functions on the test adapter:
// frames and caller packets in, the packets the send queue holds out.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "pcap_util.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

namespace {

// One packet taken from the send queue. The header's payload and trailer pointers refer to memory
// in bytes, so the two belong together: moving a Wire keeps the vector's buffer and the pointers
// stay good, while a copy would still point into the buffer of the Wire it was copied from.
struct Wire {
    std::vector<uint8_t> bytes;
    tarn::RTPHeader h;
    std::vector<uint32_t> ids;  // extension element ids in order
};

// Walks the one-byte-header extension block of an RTP packet. A packet under 16 bytes (12 of fixed
// header, 4 of extension header) or with the extension bit clear gives an empty list. The profile
// value is not looked at, so the caller must know the block has the one-byte form.
std::vector<uint32_t> ElementIds(const std::vector<uint8_t>& p)
{
    std::vector<uint32_t> ids;
    if (p.size() < 16 || (p[0] & 0x10) == 0) {
        return ids;
    }
    const uint32_t cc = p[0] & 0x0F;
    // Each CSRC entry takes four bytes, so with none the extension header is at byte 12 and with
    // two at byte 20. Its last two bytes hold the block length in 32-bit words, high byte first,
    // without the extension header itself.
    const uint32_t at = 12 + 4 * cc;
    const uint32_t words = (p[at + 2] << 8) | p[at + 3];
    uint32_t pos = at + 4;
    const uint32_t end = pos + 4 * words;
    // The second bound stops the walk when the declared block length runs past the bytes received.
    while (pos < end && pos < p.size()) {
        // A zero byte is alignment padding, not an element: it has no length nibble and moves the
        // walk by one.
        if (p[pos] == 0) {
            ++pos;
            continue;
        }
        ids.push_back(p[pos] >> 4);
        // The low nibble holds the data length less one, so a step is one header byte plus nibble
        // plus one. For 0x46 that is id 4 with 7 data bytes, and the walk moves on by 8.
        pos += (p[pos] & 0x0F) + 2u;
    }
    return ids;
}

// Fixture for a connection with send streams. A test creates a stream, feeds it through the
// exported input functions, then calls Drain to see what was queued. The fixture deletes the
// streams, so tests leave the handles alone.
class SendTest : public conntest::ConnTest {
protected:
    // The types used here are 0 for video, 1 for audio and 2 for real-time data, and direction 1
    // is sending. A test with several streams passes a different local id for each, since that id
    // becomes the SSRC of the packets.
    QueltoStreamHandle* Create(uint32_t type, uint32_t direction = 1, uint32_t local = 0x1000, uint32_t remote = 0x2000)
    {
        QueltoStreamAttrParams attr{type, 10, local, remote, direction};
        QueltoStreamHandle* h = QueltoStreamCreate(handle, 9, &attr);
        // Only a handle that was really created is kept for TearDown; a refused create still
        // reaches the test as null.
        if (h != nullptr) {
            handles.push_back(h);
        }
        return h;
    }
    // Every packet the send queue holds, in queue order.
    std::vector<Wire> Drain()
    {
        std::vector<Wire> out;
        std::vector<uint8_t> buf(2000);
        // GetDataGram hands out one packet per call and takes it off the queue, so a second Drain
        // shows only what was queued since the first. An error or zero written bytes ends the
        // loop.
        for (;;) {
            uint32_t written = 0;
            uint32_t more = 0;
            tarn::ExtInfo ext;
            if (Conn()->GetDataGram(buf.data(), static_cast<uint32_t>(buf.size()), written, more, ext) != 0 || written == 0) {
                break;
            }
            Wire w;
            w.bytes.assign(buf.begin(), buf.begin() + written);
            // The header is parsed from the Wire's own copy, since buf is overwritten by the next
            // packet. A parse failure is only recorded and the loop goes on, because the fatal
            // assertions cannot be used in a function that returns a value.
            EXPECT_EQ(0, tarn::RtpReceiver::ParseRtpHeader(w.bytes.data(), written, w.h, tarn::RtpHeaderParseInfo()));
            w.ids = ElementIds(w.bytes);
            out.push_back(std::move(w));
        }
        return out;
    }
    // Zeroed information with a timestamp 9000 ticks apart for neighbouring ids: frame 2 gets
    // 18000. Distinct ids thus give distinct timestamps, which ExpectOneFrame uses to tell frames
    // apart. The reference count stays 0 until the test sets it.
    static QueltoVideoDataInfo Video(uint32_t frameType, uint32_t frameId, uint8_t pt = 96)
    {
        QueltoVideoDataInfo v{};
        v.payloadType = pt;
        v.timestamp = 9000 * frameId;
        v.frameId = frameId;
        v.frameType = frameType;
        return v;
    }
    // The largest RTP packet the stream may write: 1350 less what the adapter puts in front. It is
    // worked out on each call, so it follows a later SetHeadLen.
    uint32_t Room() { return 1350 - adapter->GetFoundHeadLen(); }
    void TearDown() override
    {
        // Streams are deleted before the base class tears down, while the connection handle they
        // are deleted through is still in place.
        for (QueltoStreamHandle* h : handles) {
            (void)QueltoStreamDelete(handle, h);
        }
        conntest::ConnTest::TearDown();
    }
    // Handles still to be deleted. Nothing takes one out again, so a test that deleted its stream
    // itself would have the same handle deleted a second time in TearDown.
    std::vector<QueltoStreamHandle*> handles;
};

// Checks that the packets form exactly one frame: one timestamp, sequence numbers without a gap,
// the marker on the last packet alone and no packet above the room. Queues that also hold FEC
// packets are checked by other means.
void ExpectOneFrame(const std::vector<Wire>& w, uint32_t room)
{
    ASSERT_FALSE(w.empty());
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[0].h.timestamp, w[i].h.timestamp) << i;
        // The cast makes the expected number wrap like the 16-bit field: after 65535 the next
        // packet must carry 0.
        EXPECT_EQ(static_cast<uint16_t>(w[0].h.seqNum.LowSeqNum() + i), w[i].h.seqNum.LowSeqNum()) << i;
        // The top bit of the second byte is the marker; the other seven bits are the payload type.
        EXPECT_EQ(i + 1 == w.size() ? 1 : 0, (w[i].bytes[1] & 0x80) != 0 ? 1 : 0) << i;
        EXPECT_LE(w[i].bytes.size(), room) << i;
    }
}

TEST_F(SendTest, TARN_SUITE(FrameModeWithDefaults))
{
    QueltoStreamHandle* h = Create(0);
    ASSERT_NE(nullptr, h);
    // Three packets of at most 1350 bytes could not hold 5000, so the frame needs at least four.
    // The byte pattern repeats only every 256 bytes, so a lost or misplaced piece shows when the
    // payloads are joined.
    std::vector<uint8_t> frame(5000);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(i * 7);
    }
    QueltoVideoDataInfo info = Video(0, 1);
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), 5000, &info));
    const std::vector<Wire> w = Drain();
    ASSERT_EQ(4u, w.size());
    ExpectOneFrame(w, Room());
    std::vector<uint8_t> joined;
    for (const Wire& p : w) {
        EXPECT_EQ(96, p.h.payloadType);
        EXPECT_EQ(0x1000u, p.h.ssrc);
        // BWE first, then big sequence, E2E number and video information.
        EXPECT_EQ((std::vector<uint32_t>{1, 9, 6, 4}), p.ids);
        joined.insert(joined.end(), p.h.payload, p.h.payload + p.h.payloadLength);
    }
    EXPECT_EQ(frame, joined);
    EXPECT_EQ(1, w[0].h.firstOfFrame);

    // The writer has the connection's defaults.
    tarn::TarnStreamImpl* s = Conn()->GetStreamInSlot(0);
    // Slot 0 holds the first stream created on the connection. Its packet limit must already have
    // the adapter's head length taken off.
    EXPECT_EQ(Room(), s->GetMaxPacketSize());
    // Key 2 is the error correction setting; it is read here without having been set, so the value
    // is the default.
    QueltoErrorCorrectionParams ec{};
    ASSERT_EQ(0, QueltoStreamGetParams(h, 2, &ec));
    EXPECT_EQ(1u, ec.fecType);

    // Real-time data carries the RTM element.
    QueltoStreamHandle* rtd = Create(2, 1, 0x3000);
    // Timestamp 5, payload type 100 and message type 3. The video packets were drained above, so
    // the next Drain holds this message alone, with element 11 where video has element 4.
    QueltoRealTimeDataInfo ri{5, 0, 100, 3};
    uint8_t msg[20] = {1};
    ASSERT_EQ(0, QueltoStreamInputRealTimeData(rtd, msg, sizeof(msg), &ri));
    const std::vector<Wire> r = Drain();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ((std::vector<uint32_t>{1, 9, 6, 11}), r[0].ids);
}

TEST_F(SendTest, TARN_SUITE(DivideLengthFollowsTheWrittenReferences))
{
    QueltoStreamHandle* h = Create(0);
    std::vector<uint8_t> frame(3000, 0x5A);
    // The key frame goes out first so that caller id 1 is known when the later frames refer to it.
    QueltoVideoDataInfo key = Video(0, 1);
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), 3000, &key));
    Drain();
    std::map<uint32_t, uint32_t> firstPayload;
    // 3000 bytes need more than one packet, so the first packet is filled to its limit and its
    // payload length shows how much the header took.
    for (uint32_t refs : {1u, 2u, 3u, 4u, 5u, 16u}) {
        QueltoVideoDataInfo v = Video(1, 1 + refs);
        v.refCount = static_cast<uint8_t>(refs);
        for (uint32_t i = 0; i < refs; ++i) {
            // Every reference names the same key frame, as only the number of references changes
            // the header length.
            v.refs[i].frameId = 1;
        }
        ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), 3000, &v));
        const std::vector<Wire> w = Drain();
        ExpectOneFrame(w, Room());
        firstPayload[refs] = w[0].h.payloadLength;
    }
    // 2(n - 1) rounded up to a multiple of four.
    EXPECT_EQ(firstPayload[1] - 4, firstPayload[2]);
    EXPECT_EQ(firstPayload[1] - 4, firstPayload[3]);
    EXPECT_EQ(firstPayload[1] - 8, firstPayload[4]);
    EXPECT_EQ(firstPayload[5], firstPayload[16]);  // only five go on the wire
}

TEST_F(SendTest, TARN_SUITE(PaddingAndMetadataAgainstThePacketSize))
{
    adapter->SetHeadLen(1105);  // 245 bytes of room
    QueltoStreamHandle* h = Create(0);
    std::vector<uint8_t> frame(1000, 1);
    std::vector<uint8_t> pad(255, 0xEE);
    QueltoVideoDataInfo v = Video(0, 1);
    v.metaData = 0x000123;  // fits the frame: a trailing length in the carrier build
    v.paddingData = pad.data();
    v.paddingLen = 240;
    Sink::Clear();
    // Both sides of the logged comparison are 245, so equality is refused too: not one byte would
    // be left for payload. The empty queue shows that no part of the frame went out.
    EXPECT_EQ(-1, QueltoStreamInputVideoData(h, frame.data(), 1000, &v));
    EXPECT_EQ(1u, Sink::Count("maxDivLen:245 < paddingLen:245"));  // 240, its count byte and 4 of metadata
    EXPECT_TRUE(Drain().empty());
}

TEST_F(SendTest, TARN_SUITE(LargeKeyFrameWithPaddingAndMetadata))
{
    QueltoStreamHandle* h = Create(0);
    std::vector<uint8_t> frame(4u << 20);
    // Only every 997th byte is set. The check at the end compares lengths, not contents.
    for (size_t i = 0; i < frame.size(); i += 997) {
        frame[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> pad(255, 0xEE);
    QueltoVideoDataInfo v = Video(0, 1);
    v.refCount = 16;
    v.metaData = 0x0ABCDE;
    v.paddingData = pad.data();
    // 255 bytes and their count byte do not fit RTP padding: refused whole.
    v.paddingLen = 255;
    Sink::Clear();
    EXPECT_EQ(-1, QueltoStreamInputVideoData(h, frame.data(), static_cast<uint32_t>(frame.size()), &v));
    EXPECT_EQ(1u, Sink::Count("paddingLen:255 above 254"));
    EXPECT_TRUE(Drain().empty());
    // The count is a single byte that includes itself, so 254 bytes of padding give 255, the
    // largest value it can hold. The same information is sent again: the refusal must leave
    // nothing behind that blocks frame id 1.
    v.paddingLen = 254;
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), static_cast<uint32_t>(frame.size()), &v));
    const std::vector<Wire> w = Drain();
    // Padding and its count take 255 bytes from each packet, leaving at most 1095 of 1350 for
    // headers and payload. Over 4000 packets means an average payload below 1049 bytes. At this
    // number the 16-bit sequence may also wrap, which ExpectOneFrame allows for.
    ASSERT_GT(w.size(), 4000u);
    ExpectOneFrame(w, Room());
    size_t total = 0;
    for (const Wire& p : w) {
        // The trailer length leaves the count byte out, hence 254 and not 255. These checks end
        // the test at the first wrong packet instead of printing thousands of failures.
        ASSERT_EQ(254u, p.h.trailerLength);
        ASSERT_EQ(0, std::memcmp(p.h.trailer, pad.data(), 254));
        total += p.h.payloadLength;
    }
    EXPECT_EQ(frame.size(), total);
}

TEST_F(SendTest, TARN_SUITE(FecPacketsFitThePayloadRoom))
{
    // With loss the block FEC adds packets as long as the group's longest
    // one plus their own headers: the frame is cut short of the room for them.
    QueltoStreamHandle* h = Create(0);
    ASSERT_NE(nullptr, h);
    tarn::TarnStreamImpl* s = Conn()->GetStreamInSlot(0);
    // The loss must be reported before any input, as the amount of FEC and the shorter cut of the
    // frame are decided when the frame is fed in.
    s->UpdateQos(5.0f, 60, true);
    uint32_t id = 0;
    // The sizes run from a frame of at least 15 packets down to one of 1300 bytes, which must
    // still get FEC. The fill byte is the size modulo 256 (32, 112 and 20), so each round has its
    // own contents.
    for (uint32_t size : {20000u, 6000u, 1300u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> frame(size, static_cast<uint8_t>(size));
        QueltoVideoDataInfo v = Video(0, ++id);
        ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), size, &v));
        size_t fec = 0;
        std::vector<uint8_t> joined;
        for (const Wire& p : Drain()) {
            EXPECT_LE(p.bytes.size(), Room());
            // FEC packets share the queue with media and are told apart by payload type. Both must
            // fit the room, but only media payloads are joined, and they must give back the whole
            // frame without any recovery.
            if (p.h.payloadType == tarn::kFecPayloadType) {
                ++fec;
            } else {
                joined.insert(joined.end(), p.h.payload, p.h.payload + p.h.payloadLength);
            }
        }
        EXPECT_GT(fec, 0u);
        EXPECT_EQ(frame, joined);
    }
}

TEST_F(SendTest, TARN_SUITE(FrameIdsAndRealTimeTimestamps))
{
    QueltoStreamHandle* h = Create(0);
    tarn::TarnStreamImpl* s = Conn()->GetStreamInSlot(0);
    // Runs the conversion alone, so nothing is queued. The stream keeps its id map between calls,
    // so the order of the calls below matters: callers' ids 100 to 106 become 1 to 7 in the order
    // they are converted.
    auto convert = [&](uint32_t type, uint32_t id, std::vector<uint32_t> refs) {
        QueltoVideoDataInfo v = Video(type, id);
        v.refCount = static_cast<uint8_t>(refs.size());
        for (size_t i = 0; i < refs.size(); ++i) {
            v.refs[i].frameId = refs[i];
        }
        tarn::TarnFrameInfo f;
        s->ConvertVideoFrameInfo2Tarn(v, f);
        return f;
    };
    // A key frame also clears the ids known before it. That is why 101 still resolves for frame
    // 102 but no longer for 104, once key frame 103 has been converted.
    tarn::TarnFrameInfo f = convert(0, 100, {});
    EXPECT_EQ(1, f.video.frameType);
    EXPECT_EQ(1u, f.video.frameId);
    EXPECT_EQ(1u, f.video.refList[0]);  // a key frame refers to itself
    f = convert(1, 101, {100});
    EXPECT_EQ(3, f.video.frameType);
    EXPECT_EQ(1u, f.video.refList[0]);
    f = convert(2, 102, {101, 55});
    EXPECT_EQ(5, f.video.frameType);  // the third kind goes out as packet mode maps it
    EXPECT_EQ(2u, f.video.refList[0]);
    EXPECT_EQ(3u, f.video.refList[1]);  // never seen: the frame itself, which no receiver holds
    f = convert(0, 103, {});
    f = convert(1, 104, {101, 103});
    EXPECT_EQ(5u, f.video.refList[0]);  // before the key frame: forgotten, so the frame itself
    EXPECT_EQ(4u, f.video.refList[1]);
    // More references than the wire holds: the first ones, then the first once more.
    f = convert(1, 105, {104});
    f = convert(1, 106, {105, 104, 103, 101, 100, 99});
    ASSERT_EQ(5u, f.video.refCount);
    // 105, 104 and 103 resolve to 6, 5 and 4; 101 was forgotten at the key frame and becomes the
    // frame's own id, 7. The fifth place repeats the first reference, and callers' ids 100 and 99
    // are dropped.
    EXPECT_EQ((std::vector<uint32_t>{6, 5, 4, 7, 6}),
              (std::vector<uint32_t>{f.video.refList[0], f.video.refList[1], f.video.refList[2], f.video.refList[3],
                                     f.video.refList[4]}));
    (void)h;

    QueltoStreamHandle* rtd = Create(2, 1, 0x3000);
    uint8_t msg[10] = {};
    // A timestamp that does not go beyond the last one sent is replaced by the last plus one: the
    // second 100 becomes 101 and 50 becomes 102. 200 is above 102 and is kept.
    for (uint32_t ts : {100u, 100u, 50u, 200u}) {
        QueltoRealTimeDataInfo ri{ts, 0, 100, 1};
        ASSERT_EQ(0, QueltoStreamInputRealTimeData(rtd, msg, sizeof(msg), &ri));
    }
    std::vector<uint32_t> stamps;
    for (const Wire& w : Drain()) {
        stamps.push_back(w.h.timestamp);
    }
    EXPECT_EQ((std::vector<uint32_t>{100, 101, 102, 200}), stamps);
}


// One key frame, then 70,000 frames (past the 16-bit wire ids): the map of
// caller ids stays within its bound while recent references still resolve.
TEST_F(SendTest, TARN_SUITE(FrameIdMapStaysBoundedWithoutKeyFrames))
{
    (void)Create(0);
    tarn::TarnStreamImpl* s = Conn()->GetStreamInSlot(0);
    size_t most = 0;
    // Caller ids go up in twos while the stream's own ids go up by one: frame 10 is 20 to the
    // caller and 11 on the stream. Nothing may therefore rest on caller ids being consecutive.
    for (uint32_t n = 0; n < 70000; ++n) {
        QueltoVideoDataInfo v = Video(n == 0 ? 0 : 1, 2 * n);
        if (n != 0) {
            // From frame 16 on, each frame also refers 16 frames back, so the map must keep at
            // least that much history however it trims itself.
            v.refCount = n >= 16 ? 2 : 1;
            v.refs[0].frameId = 2 * (n - 1);
            v.refs[1].frameId = n >= 16 ? 2 * (n - 16) : 0;
        }
        // These special frames overwrite the ordinary first reference and lower the count to one;
        // the second entry stays filled but is not counted.
        if (n == 500 || n % 10000 == 5000) {
            v.refCount = 1;
            v.refs[0].frameId = 2 * n;  // an intra picture names itself
        } else if (n % 10000 == 6000) {
            v.refCount = 1;
            v.refs[0].frameId = 0;  // the key frame, long forgotten
        }
        tarn::TarnFrameInfo f;
        s->ConvertVideoFrameInfo2Tarn(v, f);
        // Measured after every conversion, so a map that grows for a while and is trimmed later
        // would still be caught.
        most = std::max(most, s->GetFrameIdMap().size());
        if (n == 500) {
            // Soon after the key frame: the key frame, which every receiver holds.
            ASSERT_EQ(f.video.refCount, 1u);
            ASSERT_EQ(f.video.refList[0], 1u);
            continue;
        }
        if (n % 10000 == 5000) {
            ASSERT_EQ(f.video.refCount, 1u) << n;
            // A single reference to itself marks a frame that stands alone. Unlike at frame 500,
            // the key frame is too far back here to be named instead.
            ASSERT_EQ(f.video.refList[0], n + 1) << n;
            continue;
        }
        if (n % 10000 == 6000) {
            // Not "stands alone": the frame itself twice, which no receiver holds.
            ASSERT_EQ(f.video.refCount, 2u) << n;
            ASSERT_EQ(f.video.refList[0], n + 1) << n;
            ASSERT_EQ(f.video.refList[1], n + 1) << n;
            continue;
        }
        if (n >= 16) {
            // The list holds full ids, not yet cut to 16 bits: for frame 69999 the expected values
            // are 69999 and 69984.
            ASSERT_EQ(f.video.refList[0], n) << n;  // ours count from 1
            ASSERT_EQ(f.video.refList[1], n - 15) << n;
        }
    }
    EXPECT_LE(most, 256u);
    EXPECT_GE(most, 16u);
}
TEST_F(SendTest, TARN_SUITE(RealTimeDataStoreLimit))
{
    QueltoStreamHandle* rtd = Create(2, 1, 0x3000);
    const uint32_t size = 20u << 20;  // 20 MiB: one byte over
    // On the heap because 20 MiB would overrun a usual stack; the empty parentheses zero the
    // array.
    std::unique_ptr<uint8_t[]> big(new uint8_t[size]());
    QueltoRealTimeDataInfo ri{1, 0, 100, 1};
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(-2, QueltoStreamInputRealTimeData(rtd, big.get(), size, &ri));
#else
    // The builds differ only in the code returned. In both the message is refused whole and leaves
    // the queue empty.
    EXPECT_EQ(-1, QueltoStreamInputRealTimeData(rtd, big.get(), size, &ri));
#endif
    EXPECT_TRUE(Drain().empty());
}

TEST_F(SendTest, TARN_SUITE(InputRefusalTable))
{
    QueltoStreamHandle* v = Create(0);
    QueltoStreamHandle* a = Create(1, 1, 0x4000);
    QueltoStreamHandle* r = Create(2, 1, 0x3000);
    uint8_t data[100] = {1};
    // One input call per row, mostly in pairs around a limit: payload type 71 passes and 72 does
    // not, 95 fails and 96 passes, temporal id stops at 2 and the real-time message type at 31. A
    // null line means the log is not checked.
    struct Case {
        const char* what;
        int kind;  // 0 video, 1 audio, 2 real-time data
        uint8_t pt;
        uint8_t tid;
        uint8_t rtm;
        int32_t result;
        const char* line;
    } cases[] = {
        {"video pt 71", 0, 71, 0, 0, 0, nullptr},       {"video pt 72", 0, 72, 0, 0, -1, "Invalid payloadType"},
        {"video pt 95", 0, 95, 0, 0, -1, "Invalid payloadType"}, {"video pt 96", 0, 96, 0, 0, 0, nullptr},
        {"temporal id 2", 0, 96, 2, 0, 0, nullptr},      {"temporal id 3", 0, 96, 3, 0, -1, "Invalid tempId"},
        {"audio pt 72", 1, 72, 0, 0, -1, "Invalid payloadType"}, {"audio pt 96", 1, 96, 0, 0, 0, nullptr},
        {"rtm type 31", 2, 96, 0, 31, 0, nullptr},       {"rtm type 32", 2, 96, 0, 32, -1, "Invalid rtmType"},
        {"rtd pt 95", 2, 95, 0, 1, -1, "Invalid payloadType"},
    };
    uint32_t id = 1;
    for (const Case& c : cases) {
        // Cleared for each row, because several rows expect the same text and each must find
        // exactly one line of its own.
        Sink::Clear();
        // No row expects -9, so a result that was never assigned cannot pass.
        int32_t got = -9;
        if (c.kind == 0) {
            QueltoVideoDataInfo info = Video(0, id++, c.pt);
            info.temporalId = c.tid;
            got = QueltoStreamInputVideoData(v, data, sizeof(data), &info);
        } else if (c.kind == 1) {
            QueltoAudioDataInfo info{};
            info.payloadType = c.pt;
            got = QueltoStreamInputAudioData(a, data, sizeof(data), &info);
        } else {
            // The running number is the timestamp here and the frame id for video, so no row
            // reuses one from an earlier row.
            QueltoRealTimeDataInfo info{id++, 0, c.pt, c.rtm};
            got = QueltoStreamInputRealTimeData(r, data, sizeof(data), &info);
        }
        EXPECT_EQ(c.result, got) << c.what;
        if (c.line != nullptr) {
            EXPECT_EQ(1u, Sink::Count(c.line)) << c.what;
        }
    }
    // Arguments and kinds.
    QueltoVideoDataInfo info = Video(0, 50);
    Sink::Clear();
    EXPECT_EQ(-1, QueltoStreamInputVideoData(v, data, 0, &info));
    EXPECT_EQ(-1, QueltoStreamInputVideoData(v, nullptr, 10, &info));
    EXPECT_EQ(2u, Sink::Count("Invalid streamHandle, data, dataInfo, length"));
    QueltoAudioDataInfo ai{};
    EXPECT_EQ(-1, QueltoStreamInputAudioData(v, data, sizeof(data), &ai));  // a video stream
    // Flow data is carried nowhere: refused, with one line.
    Sink::Clear();
    EXPECT_EQ(-1, QueltoStreamInputFlowData(v, data, sizeof(data)));
    EXPECT_EQ(1u, Sink::Count("flow data is not carried"));
    EXPECT_EQ(-1, QueltoStreamInputFlowData(nullptr, data, sizeof(data)));
    EXPECT_EQ(1u, Sink::Count("Invalid param: streamHandle is null"));
}

TEST_F(SendTest, TARN_SUITE(TsharkDecodesTheQueuedPackets))
{
    // Without tshark the test fails rather than being skipped.
    ASSERT_EQ(system("command -v tshark >/dev/null 2>&1"), 0) << "tshark is not installed";
    tarntest::TmpDir dir;
    ASSERT_FALSE(dir.Path().empty());
    QueltoStreamHandle* h = Create(0);
    std::vector<uint8_t> frame(3000, 3);
    std::vector<uint8_t> pad(9, 0xEE);
    QueltoVideoDataInfo v = Video(0, 1);
    // Metadata and padding are set on the first frame only, so the second, with neither, shows
    // that the extra element and the padding belong to a single frame.
    v.metaData = 0x000203;
    v.paddingData = pad.data();
    v.paddingLen = 9;
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), 3000, &v));
    QueltoVideoDataInfo v2 = Video(1, 2);
    v2.refCount = 1;
    v2.refs[0].frameId = 1;
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame.data(), 200, &v2));
    const std::vector<Wire> w = Drain();
    // Three packets for the 3000 bytes and one for the 200.
    ASSERT_EQ(4u, w.size());
    std::vector<std::vector<uint8_t>> packets;
    for (const Wire& p : w) {
        packets.push_back(p.bytes);
    }
    const std::string pcap = dir.Path() + "/send.pcap";
    // The port must match the one in the command's decode rule, or tshark would show plain UDP
    // data and leave the RTP columns empty.
    tarntest::WritePcap(pcap, packets, 40002);
    // HOME points into the temporary directory, so a user's own tshark settings do not change the
    // output. Every occurrence of a field is printed, joined by commas, so the ids of all elements
    // in a packet come back in one column.
    const std::string cmd = "HOME='" + dir.Path() + "' tshark -n -r '" + pcap +
                            "' -d udp.port==40002,rtp -T fields -E separator=/t -E occurrence=a -E aggregator=, "
                            "-e rtp.seq -e rtp.timestamp -e rtp.marker -e rtp.p_type -e rtp.ext.profile "
                            "-e rtp.ext.rfc5285.id -e rtp.padding.count 2>/dev/null";
    const std::vector<std::string> lines = tarntest::Split(tarntest::RunCommand(cmd), '\n');
    ASSERT_EQ(w.size(), lines.size());
    for (size_t i = 0; i < w.size(); ++i) {
        const std::vector<std::string> f = tarntest::Split(lines[i], '\t');
        // Six columns are enough here, as the last one, the padding count, is empty for the packet
        // without padding.
        ASSERT_GE(f.size(), 6u) << lines[i];
        EXPECT_EQ(std::to_string(w[i].h.seqNum.LowSeqNum()), f[0]) << lines[i];
        EXPECT_EQ(std::to_string(w[i].h.timestamp), f[1]) << lines[i];
        // Indexes 2 and 3 are the last packets of the two frames.
        EXPECT_EQ((i == 2 || i == 3) ? "1" : "0", f[2]) << lines[i];
        EXPECT_EQ("96", f[3]) << lines[i];
        EXPECT_EQ("0xbede", f[4]) << lines[i];
        // The metadata element only on the first frame's packets.
        EXPECT_EQ(i < 3 ? "1,9,6,3,4" : "1,9,6,4", f[5]) << lines[i];
        if (i < 3) {
            ASSERT_GE(f.size(), 7u) << lines[i];
            // Nine padding bytes and the count byte itself.
            EXPECT_EQ("10", f[6]) << lines[i];
        }
    }
}

}  // namespace
