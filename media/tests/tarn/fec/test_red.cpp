// RED: packing, depth control and the bitrate split on the send side, and
// the split back into packets with its bounds on the receive side.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fec/fec_enc_red.h"
#include "fec/fec_receiver.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

using Wrapper = BufferWrapper<RtpPacket>;

// Drives the RED encoder with hand-built audio packets, and the receiver with bytes the encoder
// sent or bytes assembled in the test. Audio makes a source packet, RedSink copies what the
// encoder delivers, Received wraps such bytes in a pool packet again, and Split copies what the
// receiver recovers. Both packet helpers return a wrapper on which the test holds one reference,
// to be dropped before the pool's outstanding count is compared. The depth, rate and log checks
// send no packets and work on fresh encoders, since the depth is encoder state.
struct RedSink : PacketDeliverCallback {
    int32_t DeliverRawPacket(RawPacket&) override { return 0; }
    int32_t DeliverRedPacket(Wrapper& w) override
    {
        RtpPacket* p = w.GetElement();
        sent.emplace_back(p->data, p->data + p->length);
        return 0;
    }
    std::vector<std::vector<uint8_t>> sent;
};

// The bytes are copied inside the callback, so the checks do not depend on how long the receiver
// holds the packets.
struct Split : FecEventProcessCallback {
    void NeedKeyFrame() override {}
    void OnRecoverdPackets(FecPacketList& packets) override
    {
        for (Wrapper* w : packets) {
            RtpPacket* p = w->GetElement();
            out.emplace_back(p->data, p->data + p->length);
        }
    }
    std::vector<std::vector<uint8_t>> out;
};

// The header goes both into the bytes and into the packet's fields, and the two must agree. len
// must be at least 12 and fit the packet buffer.
Wrapper* Audio(BufferPool<RtpPacket>& pool, uint16_t seq, uint32_t ts, uint32_t len)
{
    Wrapper* w = pool.AcquireBuffer(0);
    *w->GetElement() = RtpPacket();
    w->IncReference();
    RtpPacket* p = w->GetElement();
    p->data[0] = 0x90;  // with an extension
    p->data[1] = 111;
    AssignUWord16ToBuffer(p->data + 2, seq);
    AssignUWord32ToBuffer(p->data + 4, ts);
    AssignUWord32ToBuffer(p->data + 8, 0xabcdef01);
    for (uint32_t i = 12; i < len; ++i) {
        // The fill depends on the sequence number, so swapped blocks fail the comparison: byte 12
        // is 112 in packet 100 and 113 in packet 101.
        p->data[i] = static_cast<uint8_t>(seq + i);
    }
    p->length = len;
    p->seqNum = SeqType(seq);
    p->timestamp = ts;
    p->ssrc = 0xabcdef01;
    return w;
}

// The received form of a sent RED packet.
Wrapper* Received(BufferPool<RtpPacket>& pool, const std::vector<uint8_t>& bytes)
{
    Wrapper* w = pool.AcquireBuffer(0);
    *w->GetElement() = RtpPacket();
    w->IncReference();
    RtpPacket* p = w->GetElement();
    std::memcpy(p->data, bytes.data(), bytes.size());
    p->length = static_cast<uint32_t>(bytes.size());
    // The fields are read back from the header, so the input needs at least 12 bytes.
    p->seqNum = SeqType(BufferToUWord16(p->data + 2));
    p->timestamp = BufferToUWord32(p->data + 4);
    p->ssrc = BufferToUWord32(p->data + 8);
    p->redFlag = 1;
    return w;
}

// Fills only the slot for single losses, with 20 per loss: Bursts(3) gives count 3 and value 60.
AudioNetInfo Bursts(uint32_t len1Count)
{
    AudioNetInfo info;
    info.items[0].count = len1Count;
    info.items[0].value = len1Count * 20;
    return info;
}

}  // namespace

TEST(TARN_SUITE(Red), PackingAndSplitRoundTrip)
{
    // Declared before the encoder so that it is destroyed after it: the encoder still holds
    // packets of this pool when the test ends.
    BufferPool<RtpPacket> pool;
    RedSink sink;
    FecEncRed enc(0, TarnPacketId());
    enc.RegisterPacketPool(&pool);
    enc.RegisterDeliverCallback(&sink);
    // One below the first media number, so the RED packets are numbered in step with the media:
    // 100, 101, 102.
    enc.SetInitSeq(99);
    enc.SetMinRedRate(200);  // depth 2 from the minimum
    uint32_t bw = 0;
    enc.SetBandWidth(128, bw);
    ASSERT_EQ(enc.GetRedNum(), 2u);

    std::vector<Wrapper*> media;
    const uint32_t lens[3] = {200, 180, 300};
    for (uint16_t i = 0; i < 3; ++i) {
        media.push_back(Audio(pool, static_cast<uint16_t>(100 + i), 960u * i, lens[i]));
        enc.InputPacket(*media.back(), true);
    }
    ASSERT_EQ(sink.sent.size(), 3u);
    // 5 + 5 + 2 header bytes and 188 + 168 + 288 data bytes.
    EXPECT_EQ(sink.sent[2].size(), 12u + 656u);
    EXPECT_EQ(BufferToUWord16(sink.sent[2].data() + 2), 102u);
    EXPECT_FALSE(enc.GetSeqPresent());

    auto recv = FecReceiver::Create(4, 0, TarnPacketId());
    ASSERT_TRUE(recv);
    Split split;
    recv->RegisterEventCallback(&split);
    recv->RegisterPacketPool(&pool);
    // Only the third RED packet is fed in; it alone must yield the three media packets, and they
    // arrive through the callback before InputPacket returns.
    Wrapper* r = Received(pool, sink.sent[2]);
    QueltoStreamFrameStatus st = kStreamFrameNone;
    EXPECT_EQ(recv->InputPacket(*r, st), kFecRecvConsumed);
    ASSERT_EQ(split.out.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        RtpPacket* m = media[i]->GetElement();
        ASSERT_EQ(split.out[i].size(), m->length);
        // Comparing whole packets covers the rebuilt headers too: from the RED timestamp 1920,
        // offsets of 1920 and 960 lead back to 0 and 960.
        EXPECT_EQ(0, std::memcmp(split.out[i].data(), m->data, m->length)) << i;
    }
    r->DecReference();
    for (Wrapper* w : media) {
        w->DecReference();
    }
    EXPECT_EQ(pool.GetOutstandingNum(), 3u);  // the encoder's send history only
}

TEST(TARN_SUITE(Red), SplitNumberingAndBounds)
{
    BufferPool<RtpPacket> pool;
    RedFecReceiver recv(0, TarnPacketId());
    recv.RegisterPacketPool(&pool);
    // Two redundant blocks and a primary, no sequence numbers, RED seq 100.
    std::vector<uint8_t> red = {0x80, 125, 0, 100, 0, 0, 0x10, 0, 1, 2, 3, 4};
    // Appends a five-byte block header: the payload type with its top bit set, then a big-endian
    // word with the length in the low 11 bits, the timestamp offset above it and a 1 at bit 28.
    // For length 3 and offset 1920 the word is 0x103C0003. A length of 2048 or more would spill
    // into the offset.
    auto redundant = [&red](uint32_t len, uint32_t off) {
        uint32_t w = (1u << 28) | (off << 11) | len;
        red.push_back(0x80 | 111);
        red.push_back(static_cast<uint8_t>(w >> 24));
        red.push_back(static_cast<uint8_t>(w >> 16));
        red.push_back(static_cast<uint8_t>(w >> 8));
        red.push_back(static_cast<uint8_t>(w));
    };
    redundant(3, 1920);
    redundant(2, 960);
    // The clear top bit marks the last block header. It is two bytes long and carries no length,
    // so the primary takes whatever data the redundant blocks leave.
    red.push_back(111);
    red.push_back(0);
    for (int i = 0; i < 3 + 2 + 4; ++i) {
        red.push_back(static_cast<uint8_t>(i));
    }
    {
        Wrapper* w = Received(pool, red);
        FecPacketList list;
        ASSERT_EQ(recv.ParseRED(list, *w->GetElement()), 0);
        std::vector<uint16_t> seqs;
        std::vector<uint32_t> lens;
        for (Wrapper* x : list) {
            seqs.push_back(x->GetElement()->seqNum.LowSeqNum());
            lens.push_back(x->GetElement()->length);
            // ParseRED leaves a reference on each packet it puts in the list, which the caller has
            // to drop.
            x->DecReference();
        }
        // Blocks come out oldest first and are numbered backwards from the RED packet's 100. Each
        // length is the 12-byte header plus the block's data: 12 + 3, 12 + 2 and 12 + 4.
        EXPECT_EQ(seqs, std::vector<uint16_t>({98, 99, 100}));
        EXPECT_EQ(lens, std::vector<uint32_t>({15, 14, 16}));
        w->DecReference();
    }
    // Lengths past the payload, and a truncated header: nothing comes out.
    for (size_t cut : {red.size() - 6, static_cast<size_t>(12 + 3)}) {
        // The full packet has 33 bytes. Cut to 27 it keeps 3 data bytes, enough for the first
        // block but not the second, and still not even the first may come out. Cut to 15 it ends
        // inside the first block header.
        std::vector<uint8_t> bad(red.begin(), red.begin() + static_cast<std::ptrdiff_t>(cut));
        Wrapper* w = Received(pool, bad);
        Split split;
        // The receiver outlives this callback object, so each pass registers its own before
        // feeding a packet.
        recv.RegisterEventCallback(&split);
        QueltoStreamFrameStatus st = kStreamFrameNone;
        // A malformed packet is reported as consumed too; only the silent callback shows that it
        // was dropped.
        EXPECT_EQ(recv.InputPacket(*w, st), kFecRecvConsumed);
        EXPECT_TRUE(split.out.empty());
        w->DecReference();
    }
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
}

TEST(TARN_SUITE(Red), SecondPacketTurnsSequenceNumbersOn)
{
    BufferPool<RtpPacket> pool;
    RedSink sink;
    FecEncRed enc(0, TarnPacketId());
    enc.RegisterPacketPool(&pool);
    enc.RegisterDeliverCallback(&sink);
    // The RED numbers start in step with the media. The second packet takes two of them, 11 and
    // 12, while the media is at 11, so counting back from the RED number no longer gives the media
    // numbers.
    enc.SetInitSeq(9);
    enc.SetMinRedRate(100);
    uint32_t bw = 0;
    enc.SetBandWidth(128, bw);
    ASSERT_EQ(enc.GetRedNum(), 1u);
    std::vector<Wrapper*> media;
    for (uint16_t i = 0; i < 2; ++i) {
        media.push_back(Audio(pool, static_cast<uint16_t>(10 + i), 960u * i, 1000));
        enc.InputPacket(*media.back(), true);
    }
    // Two 988-byte blocks need two RED packets: the counter runs ahead.
    EXPECT_EQ(sink.sent.size(), 3u);
    EXPECT_TRUE(enc.GetSeqPresent());
    for (Wrapper* w : media) {
        w->DecReference();
    }
}

TEST(TARN_SUITE(Red), StalePacketAfterPauseLeavesThePrimary)
{
    BufferPool<RtpPacket> pool;
    RedSink sink;
    FecEncRed enc(0, TarnPacketId());
    enc.RegisterPacketPool(&pool);
    enc.RegisterDeliverCallback(&sink);
    enc.SetMinRedRate(200);
    uint32_t bw = 0;
    enc.SetBandWidth(128, bw);
    std::vector<Wrapper*> media;
    media.push_back(Audio(pool, 1, 0, 100));
    media.push_back(Audio(pool, 2, 960, 100));
    // The earlier packets lie 144960 and 144000 timestamp units back. With both as redundant
    // blocks the packet would have 12 + 12 + 3 * 88 = 288 bytes.
    media.push_back(Audio(pool, 3, 960 + 3 * 48000, 100));  // after a 3-s pause
    for (Wrapper* w : media) {
        enc.InputPacket(*w, true);
    }
    ASSERT_EQ(sink.sent.size(), 3u);
    // Only the primary: 12 + 2 header bytes + 88.
    EXPECT_EQ(sink.sent[2].size(), 12u + 2u + 88u);
    for (Wrapper* w : media) {
        w->DecReference();
    }
}

TEST(TARN_SUITE(Red), DepthAndBitrate)
{
    {
        FecEncRed enc(0, TarnPacketId());
        enc.UpdataNetInfo(Bursts(1));
        EXPECT_EQ(enc.GetNeedRedDepth(), 0u);
    }
    {
        FecEncRed enc(0, TarnPacketId());
        enc.UpdataNetInfo(Bursts(3));
        EXPECT_EQ(enc.GetNeedRedDepth(), 1u);
        EXPECT_EQ(enc.GetRedNum(), 1u);
    }
    {
        FecEncRed enc(0, TarnPacketId());
        enc.SetMinBitrate(16);
        enc.SetNeedRedDepthForTest(2);
        enc.CalcEncBitRateAndRedDepth(64000);
        // The minimum wins over the wanted depth: the encoder keeps 16 * 1000 bit/s and the depth
        // gives way from 2 to 1.
        EXPECT_EQ(enc.GetEncBitrate(), 16000u);
        EXPECT_EQ(enc.GetRedNum(), 1u);
    }
    {
        FecEncRed enc(0, TarnPacketId());
        enc.SetNeedRedDepthForTest(1);
#if defined(TARN_BUILD_CARRIER)
        EXPECT_EQ(enc.GetNeedRedrate(), 100u);
#else
        EXPECT_EQ(enc.GetRedrate(), 300u);
        enc.SetNeedRedDepthForTest(9);
        // The rate is (depth + 2) * 100, capped: depth 9 would give 1100.
        EXPECT_EQ(enc.GetRedrate(), 1000u);
#endif
        EXPECT_EQ(enc.SetMinRedRate(1000), 0);
        EXPECT_EQ(enc.SetMinRedRate(1001), -1);
    }
    // Long redundancy: heavy loss over many reports with long bursts.
    {
        FecEncRed enc(0, TarnPacketId());
        AudioNetInfo info;
        info.items[2].count = 2;   // bursts of three
        // Two bursts of three losses at 20 each: 2 * 3 * 20 = 120.
        info.items[2].value = 120;
        for (int i = 0; i < 20; ++i) {
            enc.UpdataNetInfo(info);
        }
        EXPECT_GE(enc.GetNeedRedDepth(), 3u);
    }
}

// Where the two builds of the media core differ, side by side: the RED rate
// (the StreamCarrier build leaves out the added 2), the bandwidth-change log
// only the Quelto build writes, and the StreamCarrier divide-length setter
// with its log and the RED payload room it gives.
TEST(TARN_SUITE(Red), BuildDifferences)
{
    struct Rate {
        uint32_t depth, quelto, carrier;
    };
    // Depth 8 reaches the cap of 1000 exactly with the added 2 and stays at 800 without it; depth
    // 12 is capped in both builds.
    for (const Rate& r : {Rate{0, 200, 0}, Rate{1, 300, 100}, Rate{8, 1000, 800}, Rate{12, 1000, 1000}}) {
        FecEncRed enc(0, TarnPacketId());
        enc.SetNeedRedDepthForTest(r.depth);
#if defined(TARN_BUILD_CARRIER)
        EXPECT_EQ(enc.GetNeedRedrate(), r.carrier) << r.depth;
#else
        EXPECT_EQ(enc.GetRedrate(), r.quelto) << r.depth;
#endif
    }
    tarntest::LogCapture logs;
    FecEncRed enc(0, TarnPacketId());
    uint32_t encoderKbps = 0;
    // The argument is in kbit/s while the log line gives bit/s, hence 48000 in the expected text.
    enc.SetBandWidth(48, encoderKbps);
#if defined(TARN_BUILD_CARRIER)
    EXPECT_EQ(logs.Count("bandWidth from"), 0u);
    EXPECT_EQ(enc.GetFrameLimit(), 0u);
    // The RED payload room follows the divide length, 98 bytes above it.
    enc.SetMaxDivideLength(200);
    EXPECT_EQ(logs.Count("m_maxPayloadLen 298, m_divideMaxLength 200"), 1u);
#else
    EXPECT_EQ(logs.Count("bandWidth from 64000 change to 48000"), 1u);
#endif
}
