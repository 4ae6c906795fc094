// The connection's datagram path and bandwidth operations on the test
// adapter; two joined connections carry frames from a send stream to the
// peer's receive stream and out of its data-out function.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "conn_fixture.h"
#include "packetbuffer/buffer_pool.h"
#include "stream/tarn_stream.h"

using conntest::Sink;

// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace datagram_test {

// The time the connection sees through Clock(). SetUp puts it back to 5000 for each test, and a
// test moves it by hand, so expected stamps are exact numbers.
std::atomic<uint64_t> g_clock{5000};
uint64_t Clock() { return g_clock.load(); }

// Both readers take the most significant byte first. For bytes 00 00 05 DC, Be32 joins Be16 = 0
// and Be16 = 0x05DC into 1500. The caller must have two or four bytes at `p`.
uint32_t Be16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }
uint32_t Be32(const uint8_t* p) { return (Be16(p) << 16) | Be16(p + 2); }

// Drives the connection's datagram functions directly: Packet() makes input, the priority queue or
// a send call takes it, and Pull() fetches what would go out.
class DatagramTest : public conntest::ConnTest {
protected:
    void SetUp() override
    {
        // The base goes first, since the lines below already use the connection and the adapter.
        conntest::ConnTest::SetUp();
        g_clock.store(5000);
        Conn()->SetNowFunction(&Clock);
        adapter->Hold(true);
    }
    void TearDown() override
    {
        // Gives back the one reference Packet() took on each wrapper. The pool is a member of the
        // fixture, so it is still there at this point.
        for (auto* w : held) {
            w->DecReference();
        }
        held.clear();
        conntest::ConnTest::TearDown();
    }
    // A pooled packet for the queue of `ssrc`, its bytes a known pattern.
    tarn::BufferWrapper<tarn::RtpPacket>* Packet(uint32_t ssrc, uint32_t length, bool bwe, int32_t slot = 0)
    {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        // This reference is the test's own. It keeps the bytes readable for comparison after the
        // connection has finished with the packet.
        w->IncReference();
        tarn::RtpPacket& p = *w->GetElement();
        // A pooled element may carry fields from an earlier use, so it is reset before the fields
        // are set.
        p = tarn::RtpPacket();
        p.length = length;
        p.ssrc = ssrc;
        p.bweFlag = bwe ? 1 : 0;
        p.streamSlot = slot;
        for (uint32_t i = 0; i < length; ++i) {
            // The pattern wraps every 256 bytes. Byte 18 is 0x52 and byte 27 is 0x5B, the values a
            // test finds where no stamp was written.
            p.data[i] = static_cast<uint8_t>(0x40 + i);
        }
        held.push_back(w);
        return w;
    }
    // Fetches one datagram and trims `out` to the length written. `written` starts at 0 because
    // GetDataGram leaves it alone when it sends nothing, so an empty `out` with result 0 means
    // that no packet came.
    int32_t Pull(std::vector<uint8_t>& out, uint32_t capacity = 2000)
    {
        out.assign(capacity, 0);
        uint32_t written = 0;
        uint32_t more = 0;
        tarn::ExtInfo ext;
        const int32_t r = Conn()->GetDataGram(out.data(), capacity, written, more, ext);
        out.resize(written);
        return r;
    }
    tarn::BufferPool<tarn::RtpPacket> pool;
    std::vector<tarn::BufferWrapper<tarn::RtpPacket>*> held;
};

// The stamp takes bytes 18 to 27 of the outgoing datagram: a 16-bit packet count, a 32-bit time at
// 20 and a 32-bit byte total at 24, all big-endian.
TEST_F(DatagramTest, BweStampGoesIntoTheCopyOnly)
{
    ASSERT_NE(nullptr, AddStream(1, 0, 1, 0x100, 0x200));
    auto* a = Packet(0x100, 1000, true);
    auto* b = Packet(0x100, 500, true);
    auto* plain = Packet(0x100, 300, false);
    for (auto* w : {a, b, plain}) {
        ASSERT_EQ(0, Conn()->GetPriorityQueue()->EnqueuePacket(*w, false));
    }
    // Count and total run on over the flagged packets: 1000 bytes, then 1000 + 500 = 1500. The
    // third packet has no row because its flag is off.
    const struct {
        uint32_t count, total;
    } want[] = {{1, 1000}, {2, 1500}};
    for (const auto& c : want) {
        std::vector<uint8_t> out;
        ASSERT_EQ(0, Pull(out));
        EXPECT_EQ(c.count, Be16(&out[18]));
        EXPECT_EQ(g_clock.load(), Be32(&out[20]));
        EXPECT_EQ(c.total, Be32(&out[24]));
        // The second pull must show 5010. Both packets were queued at 5000, so this proves that
        // the time is taken at the pull and not at queueing.
        g_clock += 10;
    }
    // The pooled packets, still held by the store and the FEC encoder, keep their bytes.
    for (auto* w : {a, b}) {
        for (uint32_t i = 18; i < 28; ++i) {
            EXPECT_EQ(static_cast<uint8_t>(0x40 + i), w->GetElement()->data[i]);
        }
    }
    // A packet whose writer placed no BWE element is sent as it is.
    std::vector<uint8_t> out;
    ASSERT_EQ(0, Pull(out));
    ASSERT_EQ(300u, out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), plain->GetElement()->data, 300));
}

TEST_F(DatagramTest, OneWayDelaySwitchOnMeansNoStampAndTimedDatagrams)
{
    uint8_t on = 1;
    ASSERT_EQ(0, Conn()->SetEnableTS4OWD(on));
    ASSERT_NE(nullptr, AddStream(1, 0, 1, 0x100, 0x200));
    // The packet asks for a stamp, yet with the switch on it must leave byte for byte as it was
    // queued.
    auto* a = Packet(0x100, 1000, true);
    ASSERT_EQ(0, Conn()->GetPriorityQueue()->EnqueuePacket(*a, false));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, Pull(out));
    ASSERT_EQ(1000u, out.size());
    EXPECT_EQ(0, std::memcmp(out.data(), a->GetElement()->data, 1000));

    // The bytes after the first two are zero, so the SSRC is 0, which neither 0x100 nor 0x200
    // matches. The second datagram below therefore gets past the time check and is still counted
    // as dropped.
    uint8_t rtp[20] = {0x80, 96};
    const uint64_t before = Conn()->GetDroppedDatagrams();
    EXPECT_EQ(-1, Conn()->RecvDataGram(rtp, sizeof(rtp), 0, 0));
    EXPECT_EQ(1u, Sink::Count("The \"m_enableTS4OWD\" 1 parameter is not equal to the counterpart! "));
    EXPECT_EQ(0, Conn()->RecvDataGram(rtp, sizeof(rtp), 0, 1234));  // reaches the RTP path
    EXPECT_EQ(before + 2, Conn()->GetDroppedDatagrams());            // refused, then no stream
}

TEST_F(DatagramTest, SecondByteSelectsRtcpOrRtp)
{
    // The low seven bits decide: 200 and 72 both give 72, which is RTCP, while 96 and 224 both
    // give 96, which is RTP; 224 is payload type 96 with the marker bit set.
    const struct {
        uint8_t pt;
        bool rtcp;
    } cases[] = {{200, true}, {205, true}, {72, true}, {96, false}, {224, false}};
    for (const auto& c : cases) {
        uint8_t d[24] = {0x80, c.pt};
        d[8] = 0x12;  // an SSRC no stream has
        // The counter runs on through the loop, so each case compares with its value just before.
        // The log is cleared for the same reason.
        const uint64_t rtcp = Conn()->GetRtcpReceived();
        Sink::Clear();
        (void)Conn()->RecvDataGram(d, sizeof(d), 0, 0);
        EXPECT_EQ(c.rtcp ? rtcp + 1 : rtcp, Conn()->GetRtcpReceived()) << int(c.pt);
        EXPECT_EQ(c.rtcp ? 0u : 1u, Sink::Count("there is no stream by ssrc:")) << int(c.pt);
    }
    // One byte has no second byte to select by, so it is refused.
    uint8_t tiny[1] = {0x80};
    EXPECT_EQ(-1, Conn()->RecvDataGram(tiny, 1, 0, 0));
}

TEST_F(DatagramTest, OversizedHeadIsDroppedAndTheNextSent)
{
    ASSERT_NE(nullptr, AddStream(1, 0, 1, 0x100, 0x200));
    ASSERT_EQ(0, Conn()->GetPriorityQueue()->EnqueuePacket(*Packet(0x100, 1200, false), false));
    ASSERT_EQ(0, Conn()->GetPriorityQueue()->EnqueuePacket(*Packet(0x100, 80, false), false));
    uint8_t buf[100];
    // 77 and 5 are marks: neither is a value that a successful call gives here, so an output left
    // untouched can be told from one written.
    uint32_t written = 77;
    uint32_t more = 5;
    tarn::ExtInfo ext;
    // The 1200-byte packet leaves the queue without being sent and the call still returns 0. If it
    // stayed at the head, the 80-byte packet behind it could never go out.
    EXPECT_EQ(0, Conn()->GetDataGram(buf, sizeof(buf), written, more, ext));
    EXPECT_EQ(77u, written);
    EXPECT_EQ(1u, Sink::Count("buf size(100) is too small to write 1200"));
    EXPECT_EQ(0, Conn()->GetDataGram(buf, sizeof(buf), written, more, ext));
    EXPECT_EQ(80u, written);
    EXPECT_EQ(0u, more);
    // An empty queue leaves the length alone.
    written = 9;
    EXPECT_EQ(0, Conn()->GetDataGram(buf, sizeof(buf), written, more, ext));
    EXPECT_EQ(9u, written);
}

TEST_F(DatagramTest, PacketAboveThePayloadRoomIsNeverQueued)
{
    // Dropped at the datagram write, its number would be asked for without end.
    ASSERT_NE(nullptr, AddStream(1, 0, 1, 0x100, 0x200));
    // The room is what the adapter's head leaves of 1350 bytes. The test takes both sides of the
    // limit: room + 1 is refused and exactly room is sent whole.
    const uint32_t room = 1350 - adapter->GetFoundHeadLen();
    EXPECT_EQ(-1, Conn()->SendRtpPacket(*Packet(0x100, room + 1, false), true));
    EXPECT_EQ(-1, Conn()->SendNoRetranPacket(*Packet(0x100, room + 32, false)));
    EXPECT_EQ(2u, Sink::Count("bytes exceeds the room"));
    EXPECT_FALSE(Conn()->GetPriorityQueue()->HaveDataGram());
    ASSERT_EQ(0, Conn()->SendRtpPacket(*Packet(0x100, room, false), true));
    std::vector<uint8_t> out;
    ASSERT_EQ(0, Pull(out));
    EXPECT_EQ(room, out.size());
}

// A queue drop waits for the next packet that may start afresh; it is judged
// again then, at the stream's bitrate of that moment.
TEST_F(DatagramTest, PendingQueueDropIsJudgedAgainWhenItComes)
{
    const struct {
        uint32_t ssrc, kbps;
        bool kept;
    } cases[] = {{0x100, 2000, true}, {0x300, 500, false}};  // 100 KB: 400 ms, 1600 ms
    // Goes up by one per added stream, and each packet carries the slot of its own stream.
    int32_t slot = 0;
    for (const auto& c : cases) {
        tarn::TarnStreamImpl* s = AddStream(1, 1, 1, c.ssrc, c.ssrc + 0x100);  // audio: no key frame needed
        ASSERT_NE(nullptr, s);
        for (int i = 0; i < 100; ++i) {
            tarn::BufferWrapper<tarn::RtpPacket>* w = Packet(c.ssrc, 1000, false, slot);
            // All the queued packets share timestamp 1000 and the next one has 5000, so that one
            // belongs to a later frame.
            w->GetElement()->timestamp = 1000;
            ASSERT_EQ(0, Conn()->GetPriorityQueue()->EnqueuePacket(*w, false));
        }
        s->SetClearPqFlag(true);  // found late at a check before
        s->SetAvailableBitrateForTest(c.kbps);
        tarn::BufferWrapper<tarn::RtpPacket>* next = Packet(c.ssrc, 1000, false, slot);
        next->GetElement()->timestamp = 5000;
        ASSERT_EQ(0, Conn()->SendRtpPacket(*next, true));
        // 100 queued packets of 1000 bytes plus the new one make 101000 when the queue is kept.
        // After a drop only the new packet's 1000 bytes remain. The flag is cleared either way, so
        // the judgement is made once.
        EXPECT_EQ(c.kept ? 101000u : 1000u, Conn()->GetPriorityQueue()->GetStreamByteSize(c.ssrc)) << c.kbps;
        EXPECT_FALSE(s->GetClearPqFlag().first);
        ++slot;
    }
    EXPECT_EQ(1u, Sink::Count("stream ssrc 0x100 caught up, queue kept, sendingTime:400"));
}

std::atomic<int> g_out{0};
int32_t CountOut(uint32_t, QueltoPacketInfo*)
{
    g_out.fetch_add(1);
    // 42 is a value SendPkt would not return by itself, which shows that the function's result is
    // passed through.
    return 42;
}

TEST_F(DatagramTest, PacketOutFunctionAndFlowData)
{
    uint8_t payload[50] = {};
    tarn::ExtInfo ext;
    EXPECT_EQ(0, Conn()->SendPkt(payload, sizeof(payload), ext));  // none registered: dropped
    QueltoConnPktOutCallback cb{&CountOut};
    ASSERT_EQ(0, QueltoConnRegPktOutCallback(handle, &cb));
    g_out.store(0);
    EXPECT_EQ(42, Conn()->SendPkt(payload, sizeof(payload), ext));
    EXPECT_EQ(1, g_out.load());

    ASSERT_NE(nullptr, AddStream(1, 0, 2, 0x300, 0x400));
    // 0x400 belongs to a stream that cannot take flow data, which is an error. The unknown 0x999
    // further down is simply ignored with 0.
    EXPECT_EQ(-1, Conn()->RecvFlow(0x400));
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(1u, Sink::Count("can not get stream buffer"));  // a video stream has no reliable buffer
#else
    EXPECT_EQ(1u, Sink::Count("RecvFlowData"));
#endif
    EXPECT_EQ(0, Conn()->RecvFlow(0x999));
}

#if defined(TARN_BUILD_CARRIER)
// Reliable-stream bytes go into the stream's buffer and come out as whole
// frames, also when a frame arrives in two reads.
TEST_F(DatagramTest, ReliableStreamBytesComeOutAsFrames)
{
    // Builds a six-byte head and the body: CD AB, a zero, then the length in 24 bits, high byte
    // first, so 3000 gives 00 0B B8. The zero is appended on its own because a string literal
    // would end at it.
    auto frame = [](size_t n, char fill) {
        std::string f = "\xCD\xAB";
        f += '\0';
        f += static_cast<char>((n >> 16) & 0xFF);
        f += static_cast<char>((n >> 8) & 0xFF);
        f += static_cast<char>(n & 0xFF);
        return f + std::string(n, fill);
    };
    ASSERT_NE(nullptr, AddStream(1, 3, 2, 0x300, 0x500));
    const std::string big = frame(3000, 'b');
    // The first read holds all of the 3-byte frame but only 1000 of the big frame's 3006 bytes, so
    // one frame is counted. The second brings the other 2006 and a further whole frame, making
    // three.
    adapter->AddReliable(0x500, frame(3, 'a') + big.substr(0, 1000));
    EXPECT_EQ(0, Conn()->RecvFlow(0x500));
    EXPECT_EQ(1u, Conn()->GetFlowFrames());
    adapter->AddReliable(0x500, big.substr(1000) + frame(1, 'c'));
    EXPECT_EQ(0, Conn()->RecvFlow(0x500));
    EXPECT_EQ(3u, Conn()->GetFlowFrames());
    EXPECT_EQ(0, Conn()->RecvFlow(0x500));  // nothing waiting
    EXPECT_EQ(3u, Conn()->GetFlowFrames());
    EXPECT_EQ(0u, Sink::Count("can not get stream buffer"));
}
#endif

TEST(BandwidthMath, ReserveAndUsableEncoderRate)
{
    // A reserve of 300 takes only 250 off 1000, a quarter of it, while 200 comes off in full.
    EXPECT_EQ(750u, tarn::TarnConnectionImpl::DeductReserve(1000, 300));
    EXPECT_EQ(800u, tarn::TarnConnectionImpl::DeductReserve(1000, 200));
    // 1833 is 1000 x 2200 / (100 + 0 + 1100), rounded down. The next two cases have a zero
    // divisor: with nothing in the first argument the whole 2200 is usable, otherwise none.
    EXPECT_EQ(1833u, tarn::TarnConnectionImpl::UsableEncBw(1000, 100, 0, 1100, 2200));
    EXPECT_EQ(2200u, tarn::TarnConnectionImpl::UsableEncBw(0, 0, 0, 0, 2200));
    EXPECT_EQ(0u, tarn::TarnConnectionImpl::UsableEncBw(10, 0, 0, 0, 2200));
    // 50000 x 100000 does not fit in 32 bits.
    EXPECT_EQ(100000u, tarn::TarnConnectionImpl::UsableEncBw(50000, 0, 0, 50000, 100000));
}

// Guards g_bitrates, so that the notices may come from a thread other than the test's.
std::mutex g_bitrateMu;
std::vector<QueltoBitrateInfo> g_bitrates;
void OnBitrate(uint32_t, QueltoBitrateInfo* info)
{
    std::lock_guard<std::mutex> g(g_bitrateMu);
    g_bitrates.push_back(*info);
}

TEST_F(DatagramTest, EstimateIsCappedAndUnchangedEstimatesTouchNothing)
{
    {
        // The lock ends with this block, before any call that may lead to OnBitrate: the mutex is
        // not recursive, and a notice on this thread would wait for itself.
        std::lock_guard<std::mutex> g(g_bitrateMu);
        g_bitrates.clear();
    }
    QueltoConnEventCallback ev{&OnBitrate};
    ASSERT_EQ(0, QueltoConnRegEventCallback(handle, &ev));
    tarn::TarnConnectionImpl* c = Conn();
    ASSERT_EQ(0, c->OnBWChange(2000, 2100));
    EXPECT_EQ(2000u, c->GetEstimateBw());  // no RTCP sent: nothing reserved
    EXPECT_EQ(2100u, c->GetTotalBw());
    // The estimate is the same 2000 as before, so the call changes nothing and the new total of
    // 9999 is not taken over.
    ASSERT_EQ(0, c->OnBWChange(2000, 9999));
    EXPECT_EQ(2100u, c->GetTotalBw());
    ASSERT_EQ(0, c->OnBWChange(200000, 300000));
    EXPECT_EQ(100000u, c->GetEstimateBw());
    EXPECT_EQ(0u, c->GetUsedEncBw());
#if !defined(TARN_BUILD_CARRIER)
    // Without send streams the whole estimate is usable (that build's
    // distribution tells nobody while it has no streams).
    std::lock_guard<std::mutex> g(g_bitrateMu);
    ASSERT_FALSE(g_bitrates.empty());
    EXPECT_EQ(g_bitrates.back().estimateBW, g_bitrates.back().usableEncBW);
#endif
}

TEST_F(DatagramTest, QosReportWithAndWithoutChange)
{
    tarn::TarnConnectionImpl* c = Conn();
    tarn::TarnStreamImpl* s = AddStream(1, 0, 1, 0x100, 0x200);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, c->OnBWChange(4000, 5000));
    const uint32_t est = c->GetEstimateBw();
    // With 0 as the third argument only the round-trip time is taken: the loss of 3.0 does not
    // reach the statistics. The call with 1 further down reports both.
    ASSERT_EQ(0, c->OnQosChange(3.0f, 80, 0, 0.5f));
    EXPECT_EQ(est, c->GetEstimateBw());
    QueltoConnStatistic st{};
    ASSERT_EQ(0, QueltoConnGetStatistics(handle, &st));
    EXPECT_EQ(80u, st.rtt);
    EXPECT_EQ(0u, st.lostRate);
    ASSERT_EQ(0, c->OnQosChange(3.0f, 90, 1, 0.5f));
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(est, c->GetEstimateBw());  // this build takes no estimate from QoS
#else
    EXPECT_EQ(2500u, c->GetEstimateBw());  // 5000 x 0.5, nothing reserved
#endif
    ASSERT_EQ(0, QueltoConnGetStatistics(handle, &st));
    EXPECT_EQ(90u, st.rtt);
    EXPECT_EQ(3u, st.lostRate);
}

// ---- two joined connections ----

struct Delivered {
    std::mutex mu;
    // Frames may come in any order, and a second delivery with the same timestamp replaces the
    // first. Messages are kept as they arrive, so comparing them also checks their order and
    // number.
    std::map<uint32_t, std::vector<uint8_t>> frames;  // by timestamp
    std::vector<std::vector<uint8_t>> messages;
};
Delivered g_delivered;

int32_t OnVideo(uint32_t, const uint8_t* data, uint32_t length, const QueltoVideoDataInfo* info)
{
    std::lock_guard<std::mutex> g(g_delivered.mu);
    g_delivered.frames[info->timestamp].assign(data, data + length);
    return 0;
}
int32_t OnRtd(uint32_t, const uint8_t* data, uint32_t length, const QueltoRealTimeDataInfo*)
{
    std::lock_guard<std::mutex> g(g_delivered.mu);
    g_delivered.messages.emplace_back(data, data + length);
    return 0;
}

class JoinedTest : public conntest::JoinedPair {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(g_delivered.mu);
            // The store is global and outlives each test, so it is emptied before the pair is set
            // up and can deliver anything.
            g_delivered.frames.clear();
            g_delivered.messages.clear();
        }
        conntest::JoinedPair::SetUp();
    }
};

TEST_F(JoinedTest, VideoFramesAndMessagesArriveWhole)
{
    // The two SSRCs are mirrored between the sides: 0x1000 and 0x2000 on the sender are 0x2000 and
    // 0x1000 on the receiver. The data streams do the same with 0x3000 and 0x4000.
    QueltoStreamAttrParams sendV{0, 10, 0x1000, 0x2000, 1};
    QueltoStreamAttrParams recvV{0, 10, 0x2000, 0x1000, 2};
    QueltoStreamAttrParams sendD{2, 10, 0x3000, 0x4000, 1};
    QueltoStreamAttrParams recvD{2, 10, 0x4000, 0x3000, 2};
    QueltoStreamHandle* sv = QueltoStreamCreate(a, 1, &sendV);
    QueltoStreamHandle* sd = QueltoStreamCreate(a, 2, &sendD);
    QueltoStreamHandle* rv = QueltoStreamCreate(b, 1, &recvV);
    QueltoStreamHandle* rd = QueltoStreamCreate(b, 2, &recvD);
    ASSERT_TRUE(sv && sd && rv && rd);
    QueltoStreamDataOutCallback out{};
    out.onVideoData = &OnVideo;
    out.onRealTimeData = &OnRtd;
    ASSERT_EQ(0, QueltoStreamRegDataOutCallback(rv, &out));
    ASSERT_EQ(0, QueltoStreamRegDataOutCallback(rd, &out));

    std::map<uint32_t, std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> messages;
    for (uint32_t f = 0; f < 30; ++f) {
        // Even the smallest frame, 1597 bytes at f = 1, is above 1350, so each has to be split and
        // put together again.
        std::vector<uint8_t> frame(f == 0 ? 9000 : 1500 + 97 * f);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i * 13 + f);
        }
        QueltoVideoDataInfo v{};
        v.payloadType = 96;
        // 3000 ticks are one frame at 30 per second on the 90 kHz video clock. Each frame gets its
        // own timestamp, which is also its key in both maps.
        v.timestamp = 3000 * (f + 1);
        v.frameId = f + 1;
        v.frameType = f == 0 ? 0 : 1;
        if (f != 0) {
            v.refCount = 1;
            v.refs[0].frameId = f;  // the frame before
        }
        ASSERT_EQ(0, QueltoStreamInputVideoData(sv, frame.data(), static_cast<uint32_t>(frame.size()), &v));
        sent[v.timestamp] = frame;
        std::vector<uint8_t> msg(100 + f * 31, static_cast<uint8_t>(f));
        QueltoRealTimeDataInfo r{};
        r.timestamp = 1000 * (f + 1);
        ASSERT_EQ(0, QueltoStreamInputRealTimeData(sd, msg.data(), static_cast<uint32_t>(msg.size()), &r));
        messages.push_back(msg);
        Turns(2);
    }
    // Until everything is out, at most about 5 s on a loaded machine.
    for (int round = 0; round < 250; ++round) {
        // The turns run before the lock is taken, because OnVideo and OnRtd need the same mutex to
        // store what arrives.
        Turns(10);
        std::lock_guard<std::mutex> g(g_delivered.mu);
        if (g_delivered.frames.size() >= sent.size() && g_delivered.messages.size() >= messages.size()) {
            break;
        }
    }
    std::lock_guard<std::mutex> g(g_delivered.mu);
    EXPECT_EQ(sent.size(), g_delivered.frames.size());
    // Compares timestamps and every byte, so a frame that is missing, cut short or put together
    // wrongly fails here, as does one still outstanding when the wait ran out.
    EXPECT_TRUE(sent == g_delivered.frames);
    EXPECT_EQ(messages.size(), g_delivered.messages.size());
    EXPECT_TRUE(messages == g_delivered.messages);
    (void)QueltoStreamDelete(a, sv);
    (void)QueltoStreamDelete(a, sd);
    (void)QueltoStreamDelete(b, rv);
    (void)QueltoStreamDelete(b, rd);
}

}  // namespace datagram_test
