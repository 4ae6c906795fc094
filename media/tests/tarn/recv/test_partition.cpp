/*
 * Covers cutting one payload into parts and joining received parts into one packet again. Divide
 * yields raw packets that point into the caller's payload. JointPacket collects parts under their
 * shared e2eSeqNum until every index up to partCount is present, then builds the joined packet in
 * a buffer from the pool, with a reference the caller must drop. Incomplete groups keep their
 * buffers until ProcessEvent finds them stale or Clear is called, so teardown clears before it
 * checks the pool.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "packet/packet_partition.h"
#include "recv_fixture.h"
#include "tarn_test_util.h"

using tarn::BufferPool;
using tarn::BufferWrapper;
using tarn::PacketPartition;
using tarn::RawPacket;
using tarn::RtpPacket;
using tarn::SeqType;
using tarntest::Seq16;

namespace {

class TARN_SUITE(TarnPartition) : public ::testing::Test {
protected:
    TARN_SUITE(TarnPartition)() : part(tarn::TarnPacketId{1, 2}, 0, &pool) {}

    // A received part: 12-byte header, payload bytes of value (index + 1).
    BufferWrapper<RtpPacket>* Part(uint16_t e2e, uint8_t index, uint8_t count, uint32_t len, uint8_t marker = 0)
    {
        // Each part has its own sequence number, 100 + index; what ties a group together is the
        // e2eSeqNum set below.
        BufferWrapper<RtpPacket>* w = tarntest::MakePacket(pool, Seq16(static_cast<uint16_t>(100 + index)));
        RtpPacket& p = *w->GetElement();
        p.data[0] = 0x80;
        // The marker goes into the top bit of the second header byte as well as the field below,
        // because the join test checks both.
        p.data[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
        p.data[2] = index;  // tells the header copies apart
        p.extLen = 0;
        p.payload = p.data + 12;
        std::memset(p.payload, index + 1, len);
        p.payloadLen = len;
        p.length = 12 + len;
        p.marker = marker;
        // A count of 1 makes an ordinary packet, which JointPacket passes through.
        p.multiPart = count > 1 ? 1 : 0;
        p.partCount = count;
        p.partIndex = index;
        p.e2eSeqNum = Seq16(e2e);
        return w;
    }
    // Feeds a part, dropping the test's reference afterwards.
    bool Feed(BufferWrapper<RtpPacket>* in, BufferWrapper<RtpPacket>*& out)
    {
        bool r = part.JointPacket(in, out);
        // An unfinished group holds its own reference, so the part survives this until the join or
        // the clean-up.
        in->DecReference();
        return r;
    }
    void TearDown() override
    {
        part.Clear();
        EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    }

    // Declared before part, which is given its address and must be destroyed first.
    BufferPool<RtpPacket> pool;
    PacketPartition part;
};

TEST_F(TARN_SUITE(TarnPartition), DivideCoversThePayloadOnce)
{
    std::vector<uint8_t> payload(1000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    tarn::RTPHeader h;
    h.payload = payload.data();
    h.payloadLength = 1000;
    h.marker = 1;
    h.firstOfFrame = 1;
    h.payloadType = 96;
    h.timestamp = 9000;
    tarn::TarnPacketInfo info;
    info.mediaKind = tarn::kMediaKindVideo;
    std::vector<RawPacket> out;
    part.Divide(h, 3, info, out);
    ASSERT_EQ(out.size(), 3u);
    // 1000 / 3 is 333 with 1 left over, and the first part takes the extra byte; the parts
    // therefore start at 0, 334 and 667.
    EXPECT_EQ(out[0].PayloadLen(), 334u);
    EXPECT_EQ(out[1].PayloadLen(), 333u);
    EXPECT_EQ(out[2].PayloadLen(), 333u);
    // The pieces point into the original payload, so it has to outlive the raw packets.
    EXPECT_EQ(out[0].pieces[0].data, payload.data());
    EXPECT_EQ(out[1].pieces[0].data, payload.data() + 334);
    EXPECT_EQ(out[2].pieces[0].data, payload.data() + 667);
    // The first flag stays with the first part and the marker moves to the last, so the frame
    // still starts and ends once.
    EXPECT_EQ(out[0].first, 1);
    EXPECT_EQ(out[1].first, 0);
    EXPECT_EQ(out[2].first, 0);
    EXPECT_EQ(out[0].marker, 0);
    EXPECT_EQ(out[2].marker, 1);
    for (const RawPacket& r : out) {
        EXPECT_EQ(r.forwarding, 1);
        EXPECT_EQ(r.rtmHasValue2, 1);
        EXPECT_EQ(r.streamNalType, tarn::kStreamNalKey);
        EXPECT_EQ(r.timestamp, 9000u);
    }
    // Counts 0 and 1 both give the whole payload as one packet, with the same marker and first
    // flags as NoDividePkt; 0 must not end up as a divisor.
    for (uint32_t n : {0u, 1u}) {
        std::vector<RawPacket> one;
        std::vector<RawPacket> plain;
        part.Divide(h, n, info, one);
        part.NoDividePkt(h, info, plain);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].PayloadLen(), 1000u);
        EXPECT_EQ(one[0].marker, plain[0].marker);
        EXPECT_EQ(one[0].first, plain[0].first);
    }
    info.mediaKind = tarn::kMediaKindAudio;
    out.clear();
    part.Divide(h, 5, info, out);
    EXPECT_EQ(out[4].streamNalType, tarn::kStreamNalAudioData);
}

TEST_F(TARN_SUITE(TarnPartition), JoinsOutOfOrderPartsInIndexOrder)
{
    BufferWrapper<RtpPacket>* out = nullptr;
    // The last part comes first and the middle one completes the group, so arrival order differs
    // from index order throughout.
    EXPECT_FALSE(Feed(Part(7, 2, 3, 100, 1), out));
    EXPECT_FALSE(Feed(Part(7, 0, 3, 200), out));
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(Feed(Part(7, 1, 3, 150), out));
    ASSERT_NE(out, nullptr);
    const RtpPacket& j = *out->GetElement();
    EXPECT_EQ(j.payloadLen, 450u);
    // One 12-byte header remains for the 200 + 150 + 100 payload bytes; the fill values below
    // change at 200 and 350, where the next part begins.
    EXPECT_EQ(j.length, 12u + 450u);
    EXPECT_EQ(j.payload[0], 1);
    EXPECT_EQ(j.payload[199], 1);
    EXPECT_EQ(j.payload[200], 2);
    EXPECT_EQ(j.payload[349], 2);
    EXPECT_EQ(j.payload[350], 3);
    EXPECT_EQ(j.payload[449], 3);
    // The last part had the marker: its wire header heads the joined packet.
    EXPECT_EQ(j.marker, 1);
    EXPECT_EQ(j.data[1] & 0x80, 0x80);
    EXPECT_EQ(j.data[2], 2);
    out->DecReference();

    // A fourth copy of a part of the complete group is dropped.
    tarntest::LogCapture log(tarn::kTraceWarn);
    out = nullptr;
    // The finished group is remembered after the join, so a late copy does not open a new group
    // under the same number.
    EXPECT_FALSE(Feed(Part(7, 1, 3, 150), out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.Count("pp is compelte"), 1u);
}

TEST_F(TARN_SUITE(TarnPartition), SameIndexReplacesAndPassThrough)
{
    BufferWrapper<RtpPacket>* out = nullptr;
    EXPECT_FALSE(Feed(Part(9, 0, 3, 10), out));
    // Replaces the first part 0 and does not add to the count: after the next call three packets
    // have come, but only two different indexes.
    EXPECT_FALSE(Feed(Part(9, 0, 3, 20), out));
    EXPECT_FALSE(Feed(Part(9, 2, 3, 10), out));
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(Feed(Part(9, 1, 3, 10), out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetElement()->payloadLen, 40u) << "the later part 0 (20 bytes) was kept";
    out->DecReference();

    // Not a part: comes straight back.
    BufferWrapper<RtpPacket>* single = Part(10, 0, 1, 10);
    BufferWrapper<RtpPacket>* invalid = Part(11, 0, 3, 10);
    invalid->GetElement()->e2eSeqNum = SeqType();
    for (BufferWrapper<RtpPacket>* in : {single, invalid}) {
        out = nullptr;
        EXPECT_FALSE(part.JointPacket(in, out));
        // Here the false result comes with a packet in out, so a caller has to look at out and not
        // only at the result. No reference was added: the single DecReference below is enough,
        // unlike for a joined packet.
        EXPECT_EQ(out, in);
        in->DecReference();
    }
}

TEST_F(TARN_SUITE(TarnPartition), StaleGroupsGoTenPerCall)
{
    BufferWrapper<RtpPacket>* out = nullptr;
    // Eleven groups with one of two parts each, so none can complete; group 50 is added as the one
    // ahead of the later threshold of 20.
    for (uint16_t e = 1; e <= 11; ++e) {
        Feed(Part(e, 0, 2, 10), out);
    }
    Feed(Part(50, 0, 2, 10), out);
    EXPECT_EQ(part.GroupCount(), 12u);
    part.ProcessEvent();
    EXPECT_EQ(part.GroupCount(), 12u) << "no threshold yet";
    part.UpdateOutThreshold(Seq16(20), 1234);
    part.ProcessEvent();
    // The first call removes ten of the eleven groups before 20, the next the eleventh; 50 is not
    // stale and stays.
    EXPECT_EQ(part.GroupCount(), 2u);
    part.ProcessEvent();
    EXPECT_EQ(part.GroupCount(), 1u);
    part.ProcessEvent();
    EXPECT_EQ(part.GroupCount(), 1u);
}

TEST_F(TARN_SUITE(TarnPartition), FailedJoinHandsOutNothing)
{
    // Three parts of 600 bytes cannot fit one 1500-byte packet.
    BufferWrapper<RtpPacket>* out = nullptr;
    Feed(Part(3, 0, 3, 600), out);
    Feed(Part(3, 1, 3, 600), out);
    tarntest::LogCapture log(tarn::kTraceError);
    // The part that completes the group triggers the copy: 1800 bytes do not fit, so an error is
    // logged and out stays null.
    EXPECT_FALSE(Feed(Part(3, 2, 3, 600), out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.Count("dst.cap:"), 1u);

    // An exhausted pool: no joined packet, the parts wait for clean-up.
    BufferPool<RtpPacket> small;
    // Fixes the limit at the present size, so the pool cannot grow and the loop below ends when
    // AcquireBuffer returns null.
    small.SetMaxNum(small.GetTotalNum());
    std::vector<BufferWrapper<RtpPacket>*> held;
    while (BufferWrapper<RtpPacket>* w = small.AcquireBuffer(0)) {
        w->IncReference();
        held.push_back(w);
    }
    PacketPartition p2(tarn::TarnPacketId{}, 0, &small);
    out = nullptr;
    // The parts come from the fixture's pool; p2 needs the empty one only for the joined packet,
    // so it is the join that fails.
    BufferWrapper<RtpPacket>* a = Part(4, 0, 2, 10);
    BufferWrapper<RtpPacket>* b = Part(4, 1, 2, 10);
    EXPECT_FALSE(p2.JointPacket(a, out));
    EXPECT_FALSE(p2.JointPacket(b, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log.Count("acquireBuffer failed"), 1u);
    // The group is kept with both parts after the failed join.
    EXPECT_EQ(p2.GroupCount(), 1u);
    a->DecReference();
    b->DecReference();
    // Releases the two parts to the fixture's pool, where teardown counts them.
    p2.Clear();
    for (auto* w : held) {
        w->DecReference();
    }
}

}  // namespace
