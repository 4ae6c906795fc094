// The stream table and stream handles, the stream parameter keys, caller RTP
// packets (packet mode) and the tail probe's decision.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

namespace {

// The handle's first member is its stream.
tarn::TarnStreamImpl* StreamOf(QueltoStreamHandle* h)
{
    // The pointer is read as the base type it is stored as and only then cast down. This reads the
    // handle's memory, so it may only be used on a handle that was created and not yet deleted.
    return static_cast<tarn::TarnStreamImpl*>(*reinterpret_cast<tarn::TarnStream**>(h));
}

// Fixture for the stream table. Unlike one that cleans up for its tests, it keeps no list of
// handles, so each test deletes the streams it creates.
class TableTest : public conntest::ConnTest {
protected:
    // Direction 1 sends and 2 receives. A refused create reaches the test as null, which several
    // tests look for.
    QueltoStreamHandle* Create(uint32_t type, uint32_t direction, uint32_t local, uint32_t remote = 0x9000)
    {
        QueltoStreamAttrParams attr{type, 10, local, remote, direction};
        return QueltoStreamCreate(handle, 4, &attr);
    }
    // Takes the queue's packets as plain bytes without parsing them, so a test can pick the parser
    // and fail on its own terms. The packets are gone from the queue afterwards.
    std::vector<std::vector<uint8_t>> Drain()
    {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(2000);
        for (;;) {
            uint32_t written = 0;
            uint32_t more = 0;
            tarn::ExtInfo ext;
            if (Conn()->GetDataGram(buf.data(), 2000, written, more, ext) != 0 || written == 0) {
                break;
            }
            out.emplace_back(buf.begin(), buf.begin() + written);
        }
        return out;
    }
};

// Every stream function on one handle; each result.
std::vector<int32_t> CallEverything(QueltoStreamHandle* h)
{
    uint8_t data[64] = {1};
    uint32_t u = 0;
    QueltoVideoDataInfo vi{};
    // The arguments are given sensible values, so that a refusal points to the handle rather than
    // to something else in the call.
    vi.payloadType = 96;
    QueltoAudioDataInfo ai{};
    QueltoRealTimeDataInfo ri{1, 0, 96, 1};
    QueltoStreamDataOutCallback out{};
    QueltoStreamEvents ev{};
    QueltoAudioOutParams ao{};
    ao.length = 16;
    uint32_t len = 0;
    QueltoStreamSendStats ss;
    QueltoStreamRecvStats rs;
    // A braced list is evaluated from left to right, so the calls run, and their results appear,
    // in the order written.
    return {
        QueltoStreamSetParams(h, 1, &u),
        QueltoStreamGetParams(h, 1, &u),
        QueltoStreamInputVideoData(h, data, sizeof(data), &vi),
        QueltoStreamInputAudioData(h, data, sizeof(data), &ai),
        QueltoStreamInputRealTimeData(h, data, sizeof(data), &ri),
        QueltoStreamInputFlowData(h, data, sizeof(data)),
        QueltoStreamRegDataOutCallback(h, &out),
        QueltoStreamGetAudioData(h, data, &len, &ao, &ai),
        QueltoStreamRequestVideoFir(h),
        QueltoStreamRegEventsCallback(h, &ev),
        QueltoStreamGetSendStats(h, &ss),
        QueltoStreamGetRecvStats(h, &rs),
    };
}

TEST_F(TableTest, TARN_SUITE(SlotsLimitsAndReuse))
{
    std::vector<QueltoStreamHandle*> hs;
    for (uint32_t i = 0; i < 64; ++i) {
        // The local ids run from 0x100 to 0x13F and the remote ones from 0x200 to 0x23F, so no two
        // streams share an id. The stream id is the slot number, and slots fill from 0 upward.
        QueltoStreamHandle* h = Create(2, 2, 0x100 + i, 0x200 + i);
        ASSERT_NE(nullptr, h) << i;
        EXPECT_EQ(i, StreamOf(h)->GetStreamID());
        hs.push_back(h);
    }
    Sink::Clear();
    EXPECT_EQ(nullptr, Create(2, 2, 0x400, 0x401));
    EXPECT_EQ(1u, Sink::Count("stream num is limit >= 64"));
    uint32_t more = 100;
    // Raising the limit to 100 gets past the first check, so the next create reaches the second
    // one: the table has 64 slots whatever the limit says. The two refusals are told apart by
    // their log lines.
    ASSERT_EQ(0, Conn()->SetMaxStreamsNum(more));
    Sink::Clear();
    EXPECT_EQ(nullptr, Create(2, 2, 0x400, 0x401));  // no slot left
    EXPECT_EQ(1u, Sink::Count("no free stream slot, streams 64"));
    // Slot 2 freed is slot 2 again.
    ASSERT_EQ(0, QueltoStreamDelete(handle, hs[2]));
    QueltoStreamHandle* again = Create(2, 2, 0x402, 0x403);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(2u, StreamOf(again)->GetStreamID());
    // The old handle is dead from here on. Without this the loop below would delete it a second
    // time and leave the new stream in the table.
    hs[2] = again;
    for (QueltoStreamHandle* h : hs) {
        EXPECT_EQ(0, QueltoStreamDelete(handle, h));
    }
    EXPECT_EQ(0u, Conn()->GetStreamCount());
}

TEST_F(TableTest, TARN_SUITE(DirectionsAndSsrcMaps))
{
    QueltoStreamHandle* send = Create(0, 1, 0x11);
    QueltoStreamHandle* recv = Create(0, 2, 0x12, 0x13);
    EXPECT_EQ(1u, Conn()->SendMapSize());
    // Both entries belong to the receive stream: deleting it further down brings the map to zero
    // while the send stream still exists.
    EXPECT_EQ(2u, Conn()->RecvMapSize());
    Sink::Clear();
    // An unknown direction still gives a stream, with one log line, but it enters neither map. It
    // can be deleted like the others.
    QueltoStreamHandle* odd = Create(0, 3, 0x14, 0x15);
    ASSERT_NE(nullptr, odd);
    EXPECT_EQ(1u, Sink::Count("not support now :3"));
    EXPECT_EQ(1u, Conn()->SendMapSize());
    EXPECT_EQ(2u, Conn()->RecvMapSize());
    // A send stream takes no data-out adapter; a receive stream does.
    QueltoStreamDataOutCallback out{};
    EXPECT_EQ(-1, QueltoStreamRegDataOutCallback(send, &out));
    EXPECT_EQ(0, QueltoStreamRegDataOutCallback(recv, &out));
    // Every stream enters the bandwidth distribution, and every deleted one
    // leaves it: a deleted receive stream draws no share.
    EXPECT_TRUE(Conn()->InDistribution(0x12));
    EXPECT_EQ(0, QueltoStreamDelete(handle, recv));
    EXPECT_EQ(0u, Conn()->RecvMapSize());
    EXPECT_FALSE(Conn()->InDistribution(0x12));
    EXPECT_EQ(0, QueltoStreamDelete(handle, odd));
    EXPECT_EQ(0, QueltoStreamDelete(handle, send));
    EXPECT_EQ(0u, Conn()->SendMapSize());
}

TEST_F(TableTest, TARN_SUITE(StaleUnknownAndForeignHandles))
{
    QueltoStreamHandle* h = Create(0, 1, 0x21);
    ASSERT_NE(nullptr, h);
    // A second connection may not delete this connection's stream.
    QueltoInitParams p = conntest::MakeInit();
    QueltoConnHandle* other = QueltoConnCreate(8, &p);
    ASSERT_NE(nullptr, other);
    // The stream is alive and the handle is good; only the connection is wrong. The count of one
    // shows that the refused call left the stream in place.
    EXPECT_EQ(-1, QueltoStreamDelete(other, h));
    EXPECT_EQ(1u, Conn()->GetStreamCount());
    EXPECT_EQ(0, QueltoConnDelete(other));

    // Never created: the map knows nothing of it.
    QueltoStreamHandle* unknown = reinterpret_cast<QueltoStreamHandle*>(&p);
    for (int32_t r : CallEverything(unknown)) {
        EXPECT_EQ(-1, r);
    }
    // Deleted: the map entry stays, not valid. The address is only looked up.
    ASSERT_EQ(0, QueltoStreamDelete(handle, h));
    for (int32_t r : CallEverything(h)) {
        EXPECT_EQ(-1, r);
    }
    EXPECT_EQ(-1, QueltoStreamDelete(handle, nullptr));
    EXPECT_EQ(nullptr, QueltoStreamCreate(handle, 1, nullptr));
}

TEST_F(TableTest, TARN_SUITE(StreamKeyTable))
{
    QueltoStreamHandle* h = Create(0, 1, 0x31);
    QueltoStreamBitrateParams br{300, 4000};
    uint32_t delay = 200;
    QueltoErrorCorrectionParams ec{0, 1};
    QueltoRTPExtHeadParams ext{1, 1, 0, 1};
    QueltoJitterBufferParams jb{};
    QueltoDisplayVsyncInfo vs{};
    uint32_t latency = 10;
    uint32_t red = 50;
#if !defined(TARN_BUILD_CARRIER)
    uint8_t over = 1;
#endif
    // Each row sets a key and then reads it back, with a result expected for each. A send stream
    // refuses keys 4 to 6, and the meaning of the keys from 8 up depends on the build: the value
    // 50 is under key 9 in the carrier build and under key 8 otherwise.
    struct Case {
        uint32_t key;
        const void* value;
        int32_t set;
        int32_t get;
    } cases[] = {
        {0, &br, 0, 0},       {1, &delay, 0, 0},   {2, &ec, 0, 0},     {3, &ext, 0, 0},
        {4, &jb, -1, -1},     {5, &vs, -1, -1},    {6, &latency, -1, -1},
#if defined(TARN_BUILD_CARRIER)
        {7, nullptr, -1, -1}, {9, &red, 0, 0},     {10, nullptr, 0, -1},
#else
        {7, nullptr, -1, -1}, {8, &red, 0, 0},     {9, &over, 0, 0},   {10, nullptr, -1, -1},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set, QueltoStreamSetParams(h, c.key, c.value)) << c.key;
        // One buffer serves every key, so it must be large enough for whatever any of them writes.
        // A new key with a larger struct needs a larger buffer.
        uint8_t buf[sizeof(QueltoJitterBufferParams)] = {};
        EXPECT_EQ(c.get, QueltoStreamGetParams(h, c.key, buf)) << c.key;
    }
    QueltoStreamBitrateParams got{};
    // Read after all the other keys were set, so this also shows that none of them disturbed the
    // bitrates.
    ASSERT_EQ(0, QueltoStreamGetParams(h, 0, &got));
    EXPECT_EQ(300u, got.minBitrate);
    EXPECT_EQ(4000u, got.maxBitrate);
    Sink::Clear();
    // Key 0 was accepted with a value above, so only the null pointer can be the cause here.
    EXPECT_EQ(-1, QueltoStreamSetParams(h, 0, nullptr));
    EXPECT_EQ(1u, Sink::Count("Invalid value, is null"));
#if defined(TARN_BUILD_CARRIER)
    QueltoSteamSendTimeoutParams to{900};
    // Key 11 exists in the carrier build alone, so the first unknown key is 12 there and 11 in the
    // other build.
    EXPECT_EQ(0, QueltoStreamSetParams(h, 11, &to));
    QueltoSteamSendTimeoutParams back{};
    EXPECT_EQ(0, QueltoStreamGetParams(h, 11, &back));
    EXPECT_EQ(900u, back.maxInterval);
    QueltoStreamSyncParam sync{1.0f, 10};
    EXPECT_EQ(-1, QueltoStreamSetParams(h, 8, &sync));  // a send stream has no jitter buffer
    EXPECT_EQ(-1, QueltoStreamSetParams(h, 12, &to));
    EXPECT_EQ(1u, Sink::Count("Invalid params, name 12"));
#else
    EXPECT_EQ(-1, QueltoStreamSetParams(h, 11, &red));
    EXPECT_EQ(1u, Sink::Count("Invalid params, name 11"));
#endif
    // Extensions and error correction are fixed once the stream has sent.
    uint8_t frame[100] = {1};
    QueltoVideoDataInfo vi{};
    vi.payloadType = 96;
    // Input alone is enough to lock the two keys; the packet need not have left the queue. The
    // values refused below are the same ones the table set successfully, so only the moment has
    // changed.
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame, sizeof(frame), &vi));
    EXPECT_EQ(-1, QueltoStreamSetParams(h, 3, &ext));
    EXPECT_EQ(-1, QueltoStreamSetParams(h, 2, &ec));
    EXPECT_EQ(0, QueltoStreamDelete(handle, h));
}

// A caller packet laid out as the stream writes its own.
std::vector<uint8_t> CallerPacket(uint32_t payloadLen, bool marker, uint16_t seq)
{
    // Uses the project's own RTP writer, because the stream accepts only a header laid out like
    // its own. The elements switched on here must match those of a video stream; a packet without
    // them is refused in the test below.
    tarn::RtpSender w(0);
    tarn::TarnRtpParams rp;
    rp.pt = 108;
    rp.enableRef = 1;
    rp.refId = 4;
    rp.enableBwe = 1;
    rp.initSeq = seq;
    rp.enableBigSeq = 1;
    rp.enableE2ESN = 1;
    w.SetRtpParams(rp);
    // Different from the stream's own id, so a forwarded packet shows whether the SSRC was
    // rewritten.
    w.SetLocalSsrc(0xCAFE);
    std::vector<uint8_t> payload(payloadLen);
    for (uint32_t i = 0; i < payloadLen; ++i) {
        // The bytes differ from one to the next, so parts joined in the wrong order would not
        // match.
        payload[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    tarn::RawPacket raw;
    raw.payloadType = 98;
    raw.timestamp = 4500;
    raw.marker = marker ? 1 : 0;
    raw.first = 1;
    raw.AddPiece(payload.data(), payloadLen);
    tarn::RtpPacket pkt;
    tarn::ExtE2EInfo e2e;
    EXPECT_EQ(0, w.BuildPacket(raw, pkt, e2e));
    // Copied out, since the packet that holds the data ends with this function.
    return std::vector<uint8_t>(pkt.data, pkt.data + pkt.length);
}

TEST_F(TableTest, TARN_SUITE(PacketModeForwardsInParts))
{
    QueltoStreamHandle* h = Create(0, 1, 0x41);
    tarn::TarnStreamImpl* s = StreamOf(h);
    // The number of parts a packet is split into, set by hand here.
    s->SetLastPartitionCount(3);
    QueltoVideoDataInfo vi{};
    // Data type 3 selects packet mode: the data passed in is a whole RTP packet and not a bare
    // frame.
    vi.dataType = 3;
    vi.payloadType = 98;
    vi.timestamp = 4500;
    struct Case {
        uint32_t payload;
        size_t parts;
    } cases[] = {
        {1200, 3},  // 400 bytes a part, over twice the 48-byte header
        {250, 1},   // 83 a part would be under 96: not split
    };
    for (const Case& c : cases) {
        // Not the frame's end: an end would send the queue at once.
        std::vector<uint8_t> in = CallerPacket(c.payload, false, 700);
        // What comes before the payload: the fixed header and the extension block. The caller
        // packet has no padding, so the difference is exact.
        const uint32_t header = static_cast<uint32_t>(in.size()) - c.payload;
        ASSERT_EQ(0, QueltoStreamInputVideoData(h, in.data(), static_cast<uint32_t>(in.size()), &vi));
        const std::vector<std::vector<uint8_t>> out = Drain();
        ASSERT_EQ(c.parts, out.size()) << c.payload;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < out.size(); ++i) {
            tarn::RTPHeader rh;
            ASSERT_EQ(0, tarn::RtpReceiver::ParseRtpHeader(out[i].data(), static_cast<uint32_t>(out[i].size()), rh,
                                                           tarn::RtpHeaderParseInfo()));
            // The SSRC is now the stream's, 0x41, in place of the caller's 0xCAFE, while the
            // timestamp is passed through.
            EXPECT_EQ(0x41u, rh.ssrc);
            EXPECT_EQ(4500u, rh.timestamp);
            EXPECT_EQ(0, out[i][1] & 0x80);
            EXPECT_EQ(c.parts, rh.partCount);
            // Parts are numbered from 0 in queue order, and an unsplit packet is part 0 of 1.
            EXPECT_EQ(i, rh.partID);
            // Every part repeats a header as long as the caller's, so splitting costs one more
            // header for each added part.
            EXPECT_EQ(header, out[i].size() - rh.payloadLength);
            joined.insert(joined.end(), rh.payload, rh.payload + rh.payloadLength);
        }
        EXPECT_EQ(std::vector<uint8_t>(in.begin() + header, in.end()), joined) << c.payload;
    }
    // The end of a frame sends at once: one turn of the QUIC side takes the queue.
    std::vector<uint8_t> last = CallerPacket(100, true, 701);
    // The marker is set this time. The empty queue afterwards is the proof of sending, as the same
    // packet without the marker would have been found by Drain.
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, last.data(), static_cast<uint32_t>(last.size()), &vi));
    EXPECT_TRUE(Drain().empty());  // the packets above stayed queued
    // A packet that does not parse, or whose header the stream would not
    // write, is refused whole.
    Sink::Clear();
    // One byte short of the 12-byte fixed header.
    uint8_t shortPacket[11] = {0x80};
    EXPECT_EQ(-1, QueltoStreamInputVideoData(h, shortPacket, sizeof(shortPacket), &vi));
    EXPECT_EQ(1u, Sink::Count("ParseRtpHeader4Sfu failed, ret -1"));
    // A correct RTP packet with no extension block. It parses, so it gets past the first check and
    // is refused by the second, for its layout.
    std::vector<uint8_t> plain = {0x80, 98, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9};
    EXPECT_EQ(-1, QueltoStreamInputVideoData(h, plain.data(), static_cast<uint32_t>(plain.size()), &vi));
    EXPECT_EQ(1u, Sink::Count("does not match the stream's"));
    EXPECT_TRUE(Drain().empty());
    EXPECT_EQ(0, QueltoStreamDelete(handle, h));
}

TEST(TARN_SUITE(StreamSfuParse), HeaderCodes)
{
    // Appends zero bytes to the given header. They serve as payload, as CSRC entries or as a
    // padding count of 0, depending on the header's bits.
    auto packet = [](std::vector<uint8_t> head, size_t extra) {
        head.resize(head.size() + extra, 0);
        return head;
    };
    // Version 2, payload type 96, sequence 1, timestamp 2 and SSRC 3: a complete fixed header with
    // no options.
    const std::vector<uint8_t> base = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // Codes go down in the order the header is read: -1 for length and CSRC list, -2 and -3
        // for padding, -4 to -6 for the extension block, -7 and -8 for elements 4 and 2, -9 for
        // the profile. The CSRC row has 72 bytes, all header, so no payload is left. The block of
        // 1501 words would also run past the packet, so its -5 shows that the word limit is
        // checked first.
        int32_t code;
    } cases[] = {
        {"11 bytes", std::vector<uint8_t>(base.begin(), base.end() - 1), -1},
        {"CSRC list fills the rest", packet({0x8F, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 60), -1},
        {"padding with one byte", packet({0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 1), -2},
        {"padding count beyond", [&] { auto p = packet({0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 4);
                                        // A count of 4 claims all four bytes after the fixed
                                        // header and leaves no payload, which is refused like a
                                        // count that is too large.
                                        p.back() = 4; return p; }(), -3},
        {"padding count 0", packet({0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 4), -3},
        {"extension under 4 bytes", packet({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 3), -4},
        {"extension of 1501 words", [&] { auto p = packet({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE,
                                                            0x05, 0xDD}, 8); return p; }(), -5},
        {"extension beyond the packet", packet({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 10}, 8), -6},
        {"short video element", packet({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0x40}, 3), -7},
        {"short audio element", packet({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 0x20}, 3), -8},
        {"other profile", packet({0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x10, 0x00, 0, 1}, 8), -9},
        {"plain", packet(base, 10), 0},
    };
    for (const Case& c : cases) {
        tarn::RTPHeader h;
        EXPECT_EQ(c.code, tarn::TarnStreamImpl::ParseRtpHeader4Sfu(c.bytes.data(),
                                                                   static_cast<uint32_t>(c.bytes.size()), h))
            << c.what;
    }
    // Each CSRC entry moves the payload by four bytes. With 15 of them the header is 72 bytes and
    // the packet 77, so the five left over are the payload.
    for (uint8_t cc = 1; cc <= 15; ++cc) {
        std::vector<uint8_t> p = packet({static_cast<uint8_t>(0x80 | cc), 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},
                                        4u * cc + 5);
        tarn::RTPHeader h;
        ASSERT_EQ(0, tarn::TarnStreamImpl::ParseRtpHeader4Sfu(p.data(), static_cast<uint32_t>(p.size()), h)) << cc;
        EXPECT_EQ(5u, h.payloadLength) << cc;
        // The payload pointer leads into the caller's buffer, so the header is of use only while
        // that buffer lives.
        EXPECT_EQ(p.data() + 12 + 4 * cc, h.payload) << cc;
    }
    // Padding bytes between elements are skipped: the video information after them is read.
    std::vector<uint8_t> padded = {0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 3,
                                   0,    0,    0x46, 0xC0, 0x12, 0x34, 0x21, 0, 0,   0,    0, 0, 7, 7};
    // The block is 3 words, 12 bytes: two zeros, the element byte 0x46 with its 7 data bytes, and
    // two zeros more. The two sevens after it are the payload.
    tarn::RTPHeader h;
    ASSERT_EQ(0, tarn::TarnStreamImpl::ParseRtpHeader4Sfu(padded.data(), static_cast<uint32_t>(padded.size()), h));
    EXPECT_EQ(0x1234u, h.frameId);
    // The marker bit of the RTP header itself is clear in this packet (0x60).
    EXPECT_EQ(1, h.marker);  // the element's last-of-frame bit
    EXPECT_EQ(2, h.tempId);
    // The 4-byte extension header is counted with the 12 bytes of elements.
    EXPECT_EQ(16u, h.extLength);
    EXPECT_EQ(2u, h.payloadLength);
}

TEST_F(TableTest, TARN_SUITE(TailProbeWaitsForSilenceAndAnEmptyQueue))
{
    QueltoStreamHandle* h = Create(0, 1, 0x51);
    tarn::TarnStreamImpl* s = StreamOf(h);
    uint8_t frame[3000] = {1};
    QueltoVideoDataInfo vi{};
    vi.payloadType = 96;
    ASSERT_EQ(0, QueltoStreamInputVideoData(h, frame, sizeof(frame), &vi));
    // The time is taken when the frame is fed in, before any packet leaves the queue. The times
    // below are offsets from it, so the test does not wait on a real clock.
    const uint64_t sent = s->GetLastMediaSendTime();
    ASSERT_NE(0u, sent);
    // Each step from here on removes one obstacle and the state carries over, so the order
    // matters: first too little silence, then a full queue, then a probe that is due, then one no
    // longer needed.
    s->ProcessEvent(1, sent + 50);  // not silent long enough
    EXPECT_EQ(0u, s->GetLastTailProbeTime());
    s->ProcessEvent(1, sent + 200);  // silent, but the packets are still queued
    EXPECT_FALSE(s->GetUnackedTail());
    EXPECT_EQ(0u, s->GetLastTailProbeTime());
    // Emptying the queue is what counts as having sent the packets; the same silence was not
    // enough before it.
    ASSERT_EQ(3u, Drain().size());
    s->ProcessEvent(1, sent + 300);  // all sent, none acknowledged: due
    EXPECT_TRUE(s->GetUnackedTail());
    EXPECT_EQ(sent + 300, s->GetLastTailProbeTime());
    // Takes the place of the receiver's feedback: the highest number acknowledged is now the last
    // one written.
    s->SetMaxAckedSeq(s->GetRtpSender()->GetLastSeqNum());
    s->ProcessEvent(1, sent + 400);  // the receiver has the last packet
    EXPECT_FALSE(s->GetUnackedTail());
    // Still the time of the earlier probe, so no second one was made at 400.
    EXPECT_EQ(sent + 300, s->GetLastTailProbeTime());
    EXPECT_EQ(0, QueltoStreamDelete(handle, h));
}

}  // namespace
