// Block FEC: packet format, exact recovery of every loss pattern the code
// can repair, the checks on forged FEC packets, and the receiver's group
// tracking over a real packet store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "FLT.h"
#include "fec/fec_receiver.h"
#include "fec/fec_vexmar.h"
#include "fec_wire.h"
#include "rtp/rtp_receiver.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

using Wrapper = BufferWrapper<RtpPacket>;

int32_t InitFlt(int32_t v)
{
#if defined(TARN_BUILD_CARRIER)
    int32_t a, b, c;
    return FLTInit(v, &a, &b, &c);
#else
    return FLTInit(v);
#endif
}

// Encoder with the FEC count set by the test.
class TestEnc : public FecEncVexmar {
public:
    // The comma expression runs InitFlt first and then yields type, so the codec is initialised
    // before the base constructor starts.
    explicit TestEnc(uint32_t type) : FecEncVexmar((InitFlt(static_cast<int32_t>(type)), type), 0, TarnPacketId()) {}
    // Takes effect at the next InputFrame, so it has to be called before the group is encoded.
    void SetFecNum(uint32_t m) { m_fecNum = m; }
};

// The stream's side: FEC packets from the pool, numbered on delivery.
class Stream : public PacketDeliverCallback {
public:
    // The pool must outlive the stream, because the destructor hands its FEC packets back. The
    // tests therefore declare the pool first.
    explicit Stream(BufferPool<RtpPacket>& pool) : m_pool(pool) {}
    int32_t DeliverRawPacket(RawPacket&) override { return 0; }
    Wrapper* AllocateFecPacket(bool, uint32_t& headerLength) override
    {
        if (failAlloc) {
            return nullptr;
        }
        Wrapper* w = m_pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        // The encoder receives the packet with one reference already taken.
        w->IncReference();
        // Only the fixed RTP header is reserved, so the FEC header starts at byte 12 of the
        // packet.
        headerLength = 12;
        return w;
    }
    int32_t DeliverFecPacket(Wrapper& w, bool) override
    {
        RtpPacket* p = w.GetElement();
        p->data[0] = 0x80;
        p->data[1] = 125;
        // The number is assigned at delivery, continuing from the value Encode put into nextSeq,
        // and the RTP header is written from the packet's own fields after that.
        p->seqNum = SeqType(nextSeq++);
        AssignUWord16ToBuffer(p->data + 2, p->seqNum.LowSeqNum());
        AssignUWord32ToBuffer(p->data + 4, p->timestamp);
        AssignUWord32ToBuffer(p->data + 8, p->ssrc);
        // The list holds its own reference, so the packet stays valid for later decodes whatever
        // the encoder does with its reference. The destructor drops it.
        w.IncReference();
        fec.push_back(&w);
        return 0;
    }
    ~Stream() override
    {
        for (Wrapper* w : fec) {
            w->DecReference();
        }
    }
    uint16_t nextSeq = 0;
    bool failAlloc = false;
    std::vector<Wrapper*> fec;

private:
    BufferPool<RtpPacket>& m_pool;
};

// Builds a data packet with a plain 12-byte header and random payload, and returns it with one
// reference that the caller must drop. len must be at least 12, or payloadLen would wrap. The
// timestamp follows from the number: sequence 100 gives 9300.
Wrapper* MakeData(BufferPool<RtpPacket>& pool, uint16_t seq, uint32_t len, std::mt19937& rng, bool marker = false)
{
    Wrapper* w = pool.AcquireBuffer(0);
    *w->GetElement() = RtpPacket();
    w->IncReference();
    RtpPacket* p = w->GetElement();
    p->data[0] = 0x80;
    // The marker is the top bit of the second byte; the other seven hold payload type 96.
    p->data[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
    AssignUWord16ToBuffer(p->data + 2, seq);
    p->timestamp = 9000u + seq * 3u;
    AssignUWord32ToBuffer(p->data + 4, p->timestamp);
    p->ssrc = 0x11223344;
    AssignUWord32ToBuffer(p->data + 8, p->ssrc);
    for (uint32_t i = 12; i < len; ++i) {
        p->data[i] = static_cast<uint8_t>(rng());
    }
    p->length = len;
    p->seqNum = SeqType(seq);
    p->payload = p->data + 12;
    p->payloadLen = len - 12;
    return w;
}

struct Group {
    std::vector<Wrapper*> data;
    // Copies of the packets as they were before encoding, which rebuilt ones are compared with
    // byte by byte.
    std::vector<std::vector<uint8_t>> original;
    std::vector<Wrapper*> all;  // data then FEC, in sequence order
};

// Encodes k data packets starting at first with m FEC packets.
void Encode(BufferPool<RtpPacket>& pool, Stream& stream, TestEnc& enc, uint16_t first, const std::vector<uint32_t>& lens,
            uint32_t m, Group& g, std::mt19937& rng)
{
    FecPacketList list;
    for (size_t i = 0; i < lens.size(); ++i) {
        Wrapper* w = MakeData(pool, static_cast<uint16_t>(first + i), lens[i], rng, i + 1 == lens.size());
        g.original.emplace_back(w->GetElement()->data, w->GetElement()->data + lens[i]);
        g.data.push_back(w);
        list.push_back(w);
    }
    // FEC packets are numbered right behind the data, modulo 65536: three data packets from 65535
    // make the first FEC packet 2.
    stream.nextSeq = static_cast<uint16_t>(first + lens.size());
    // The stream collects FEC packets over all its groups, so this marks where the current group's
    // begin.
    size_t before = stream.fec.size();
    enc.SetFecNum(m);
    enc.RegisterDeliverCallback(&stream);
    ASSERT_EQ(enc.InputFrame(list, GroupInfo(3, false)), 0);
    ASSERT_EQ(stream.fec.size(), before + m);
    g.all = g.data;
    for (size_t i = before; i < stream.fec.size(); ++i) {
        g.all.push_back(stream.fec[i]);
    }
}

// Drops only the data packets' references. Those of the FEC packets belong to the stream, which is
// why g.all is not walked here.
void Release(Group& g)
{
    for (Wrapper* w : g.data) {
        w->DecReference();
    }
}

// Decodes with the packets of mask missing; checks every rebuilt packet.
void DecodeAndCheck(FecDecBase& dec, const Group& g, uint32_t k, uint32_t m, uint16_t first, uint64_t lostMask,
                    const std::vector<uint32_t>& lost = {})
{
    FecPacketList received;
    std::vector<bool> isLost(k + m, false);
    for (uint32_t i = 0; i < k + m; ++i) {
        // Shifting a 64-bit mask by 64 or more is undefined, so positions from 64 up can be lost
        // only through the list.
        bool l = i < 64 && ((lostMask >> i) & 1);
        for (uint32_t x : lost) {
            l = l || x == i;
        }
        isLost[i] = l;
        if (!l) {
            received.push_back(g.all[i]);
        }
    }
    FecInfo info;
    info.k = k;
    info.m = m;
    info.first = SeqType(first);
    // last is inclusive: first = 10 with k = 3 and m = 2 gives 14.
    info.last = SeqType(static_cast<uint16_t>(first + k + m - 1));
    FecPacketList recovered;
    uint32_t lostCnt = 0;
    for (bool b : isLost) {
        lostCnt += b ? 1 : 0;
    }
    int32_t rc = dec.Process(received, recovered, info);
    // Counted apart from the total because a group with every FEC packet missing must fail even if
    // lostCnt is within m. With k = 4 and m = 2, losing both FEC packets is 2 losses and still
    // gives -1.
    uint32_t fecLost = 0;
    for (uint32_t i = k; i < k + m; ++i) {
        fecLost += isLost[i] ? 1 : 0;
    }
    // Nothing decodes without an FEC packet, even with all data in.
    if (lostCnt > m || fecLost == m) {
        EXPECT_EQ(rc, -1);
    } else {
        ASSERT_EQ(rc, 0) << "mask " << lostMask;
        // Rebuilt packets must come in sequence order, so one pass over the lost positions can
        // match them one to one.
        auto it = recovered.begin();
        for (uint32_t i = 0; i < k + m; ++i) {
            if (!isLost[i]) {
                continue;
            }
            ASSERT_NE(it, recovered.end());
            RtpPacket* p = (*it)->GetElement();
            EXPECT_EQ(p->seqNum.LowSeqNum(), static_cast<uint16_t>(first + i));
            if (i < k) {
                ASSERT_EQ(p->length, g.original[i].size());
                ASSERT_EQ(0, std::memcmp(p->data, g.original[i].data(), p->length)) << "index " << i;
            } else {
                // A lost FEC packet isn't re-encoded. It comes back as a placeholder of 12 header
                // bytes plus 4, enough to fill its sequence number.
                EXPECT_EQ(p->length, 16u);
                EXPECT_EQ(p->data[1], 125);
                EXPECT_EQ(p->data[12], 1);
            }
            ++it;
        }
        // Nothing beyond the lost packets may be returned.
        EXPECT_EQ(it, recovered.end());
    }
    // The caller owns a reference to each rebuilt packet, and the pool count checked at the end of
    // some tests relies on this release.
    for (Wrapper* w : recovered) {
        w->DecReference();
    }
}

}  // namespace

TEST(TARN_SUITE(BlockFec), FormatAndHeaders)
{
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    std::mt19937 rng(1);
    {
        TestEnc enc(1);
        Group g;
        Encode(pool, stream, enc, 100, {1000, 1200, 800, 1201}, 2, g, rng);
        for (size_t i = 0; i < 2; ++i) {
            RtpPacket* p = stream.fec[i]->GetElement();
            // All FEC packets of a group have the same size, here 4 header bytes and a 1198-byte
            // block, although the data packets range from 800 to 1201 bytes.
            EXPECT_EQ(p->payloadLen, 4u + 1198u);
            EXPECT_EQ(p->length, 12u + 4u + 1198u);
            // The short header is a zero byte, then m, the packet's index among the FEC packets,
            // and k, one byte each.
            const uint8_t hdr[4] = {0, 2, static_cast<uint8_t>(i), 4};
            EXPECT_EQ(0, std::memcmp(p->data + 12, hdr, 4));
            EXPECT_EQ(p->fecK, 4u);
            EXPECT_EQ(p->fecM, 2u);
            EXPECT_EQ(p->fecIndex, i);
            // FEC packets take the timestamp of the last data packet in the group.
            EXPECT_EQ(p->timestamp, g.data.back()->GetElement()->timestamp);
        }
        Release(g);
        EXPECT_EQ(enc.GetMaxGroupCnt(), 128u + 125u);
        EXPECT_EQ(enc.GetMaxFixedFecHeadLen(16), 33u);
    }
    {
        TestEnc enc(2);
        Group g;
        // k = 300 doesn't fit one byte, which calls for the 8-byte long header.
        Encode(pool, stream, enc, 1000, std::vector<uint32_t>(300, 200), 2, g, rng);
        RtpPacket* p = stream.fec.back()->GetElement();
        // The long header starts with 1 and 0, followed by m, index and k as 16-bit big-endian
        // values: 2, 1 and 0x012c = 300.
        const uint8_t hdr[8] = {1, 0, 0, 2, 0, 1, 0x01, 0x2c};
        EXPECT_EQ(0, std::memcmp(p->data + 12, hdr, 8));
        EXPECT_EQ(p->fecK, 300u);
        Release(g);
        EXPECT_EQ(enc.GetMaxGroupCnt(), 512u + 275u);
    }
    // Pool exhaustion loses only the FEC packets.
    {
        TestEnc enc(1);
        stream.failAlloc = true;
        enc.RegisterDeliverCallback(&stream);
        FecPacketList list;
        Wrapper* w = MakeData(pool, 1, 100, rng);
        list.push_back(w);
        enc.SetFecNum(1);
        // The null from AllocateFecPacket surfaces as -4. The data packet is untouched by this and
        // still the caller's to release.
        EXPECT_EQ(enc.InputFrame(list, GroupInfo(3, false)), -4);
        w->DecReference();
        stream.failAlloc = false;
    }
}

TEST(TARN_SUITE(BlockFec), HeaderReader)
{
    // No encoder is built in this test, so it initialises the codec itself and frees it at the
    // end.
    ASSERT_EQ(InitFlt(1), 0);
    {
        FecDecVexmar dec(1, 0, TarnPacketId());
        struct Case {
            std::vector<uint8_t> hdr;
            uint32_t length;
            int32_t rc;
        };
        // The two accepted rows describe the same group in short and long form: k = 5, m = 3,
        // index 1. That is why one set of expectations serves both.
        const Case cases[] = {
            {{0, 3, 1, 5}, 16 + 100, 0},
            {{0, 3, 1, 5}, 15, -1},              // shorter than its header
            {{1, 0, 0, 3, 0, 1, 0, 5}, 19, -1},  // long form cut short
            {{0, 0, 0, 5}, 116, -1},             // m = 0
            {{0, 3, 0, 0}, 116, -1},             // k = 0
            {{0, 3, 3, 5}, 116, -1},             // index beyond m
            {{0, 3, 0, 200}, 116, -1},           // k above the decoder's maximum
            {{1, 0, 0, 3, 0, 1, 0, 5}, 120, 0},
        };
        for (const Case& c : cases) {
            RtpPacket p;
            p.fecFlag = 1;
            p.seqNum = SeqType(1007);
            std::memcpy(p.data + 12, c.hdr.data(), c.hdr.size());
            p.length = c.length;
            FecInfo info;
            EXPECT_EQ(dec.UpdateFecInfo(p, info), c.rc) << c.length;
            if (c.rc == 0) {
                // The group's start is the packet's number minus k and its index: 1007 - 5 - 1 =
                // 1001. Its end is 1001 + 5 + 3 - 1 = 1008.
                EXPECT_EQ(info.first.SeqNum(), 1001u);
                EXPECT_EQ(info.last.SeqNum(), 1008u);
                EXPECT_EQ(info.k, 5u);
                EXPECT_EQ(info.m, 3u);
            }
        }
        RtpPacket plain;
        plain.length = 100;
        FecInfo info;
        // Set beforehand so that the check below shows the reader clearing it. A packet without
        // fecFlag is no error, it just isn't FEC.
        info.isFec = true;
        EXPECT_EQ(dec.UpdateFecInfo(plain, info), 0);
        EXPECT_FALSE(info.isFec);
    }
    FLTFree();
}

// Runs every non-empty loss mask for k up to 6 and m up to 3. DecodeAndCheck decides from the mask
// whether the decode must succeed, so hopeless patterns are covered as well as repairable ones.
TEST(TARN_SUITE(BlockFec), EveryLossPatternOfSmallGroups)
{
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    std::mt19937 rng(7);
    TestEnc enc(1);
    FecDecVexmar dec(1, 0, TarnPacketId());
    dec.RegisterPacketPool(&pool);
    for (uint32_t k = 1; k <= 6; ++k) {
        for (uint32_t m = 1; m <= 3; ++m) {
            std::vector<uint32_t> lens;
            for (uint32_t i = 0; i < k; ++i) {
                lens.push_back(20 + static_cast<uint32_t>(rng() % 900));
            }
            Group g;
            // With k = 2 and m = 3 the group runs from 65532 through 65535 to 0, while k = 6
            // starts at 0 itself.
            uint16_t first = static_cast<uint16_t>(65530 + k);  // some groups wrap
            Encode(pool, stream, enc, first, lens, m, g, rng);
            // Bit i stands for position i in g.all. For k = 2 and m = 1 the masks run from 1 to 7,
            // the last one losing the whole group.
            for (uint64_t mask = 1; mask < (1ull << (k + m)); ++mask) {
                DecodeAndCheck(dec, g, k, m, first, mask);
            }
            Release(g);
        }
    }
    // Only the FEC packets still held by the stream may be out; any more would be references the
    // decoder kept.
    EXPECT_EQ(pool.GetOutstandingNum(), stream.fec.size());
}

TEST(TARN_SUITE(BlockFec), RandomLossOfLargeGroups)
{
    BufferPool<RtpPacket> pool;
    std::mt19937 rng(11);
    struct Shape {
        uint32_t type, k, m;
    };
    // 128 is the largest k the type 1 decoder takes, and 300 needs type 2 and the long header.
    for (const Shape& s : {Shape{1, 128, 20}, Shape{2, 300, 60}}) {
        // A stream per shape returns that shape's FEC packets before the next one starts.
        Stream stream(pool);
        TestEnc enc(s.type);
        FecDecVexmar dec(s.type, 0, TarnPacketId());
        dec.RegisterPacketPool(&pool);
        std::vector<uint32_t> lens;
        for (uint32_t i = 0; i < s.k; ++i) {
            lens.push_back(100 + static_cast<uint32_t>(rng() % 1300));
        }
        Group g;
        Encode(pool, stream, enc, 40000, lens, s.m, g, rng);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<uint32_t> idx(s.k + s.m);
            for (uint32_t i = 0; i < idx.size(); ++i) {
                idx[i] = i;
            }
            std::shuffle(idx.begin(), idx.end(), rng);
            // The trials lose m, m - 1, m - 2 and finally m + 1 packets: 20, 19, 18 and 21 for the
            // first shape. The last must be refused.
            uint32_t lose = trial == 3 ? s.m + 1 : s.m - trial;
            idx.resize(lose);
            // The mask stays 0 because these groups exceed 64 positions; the shuffled list names
            // the losses instead.
            DecodeAndCheck(dec, g, s.k, s.m, 40000, 0, idx);
        }
        Release(g);
        FLTFree();  // the encoder's own init
    }
}

// Changes one packet field at a time, expects the group to fail, and puts the field back before
// the next case. The closing decode compares against the original bytes, so a field left altered
// would disturb it.
TEST(TARN_SUITE(BlockFec), ForgedPacketsFailTheGroup)
{
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    std::mt19937 rng(3);
    TestEnc enc(1);
    FecDecVexmar dec(1, 0, TarnPacketId());
    dec.RegisterPacketPool(&pool);
    Group g;
    Encode(pool, stream, enc, 10, {300, 400, 500}, 2, g, rng);
    // Decodes the given packets under a fixed group description, 10 to 14 with k = 3 and m = 2.
    // Besides the result it reports info.broken, which separates a group that can never decode
    // from one that just lacks packets; both return -1.
    auto run = [&](const std::vector<Wrapper*>& received, bool& broken) {
        FecInfo info;
        info.k = 3;
        info.m = 2;
        info.first = SeqType(10);
        info.last = SeqType(14);
        FecPacketList in(received.begin(), received.end()), out;
        int32_t rc = dec.Process(in, out, info);
        for (Wrapper* w : out) {
            w->DecReference();
        }
        broken = info.broken;
        return rc;
    };
    bool broken = false;
    // k - 1 packets: not decodable yet, may be retried.
    EXPECT_EQ(run({g.all[0], g.all[3]}, broken), -1);
    EXPECT_FALSE(broken);
    // FEC payloads of unequal length.
    RtpPacket* f1 = g.all[4]->GetElement();
    uint32_t saved = f1->payloadLen;
    // The other FEC packet keeps its length, so the two blocks no longer match.
    f1->payloadLen -= 2;
    EXPECT_EQ(run({g.all[0], g.all[3], g.all[4]}, broken), -1);
    EXPECT_TRUE(broken);
    f1->payloadLen = saved;
    // A data packet larger than the group's block.
    RtpPacket* d0 = g.all[0]->GetElement();
    // The group's longest packet is 500 bytes, so its block has no room for 600.
    d0->length = 600;
    EXPECT_EQ(run({g.all[0], g.all[1], g.all[3]}, broken), -1);
    EXPECT_TRUE(broken);
    d0->length = 300;
    // A placeholder of an earlier recovery.
    RtpPacket* f0 = g.all[3]->GetElement();
    saved = f0->payloadLen;
    // Four bytes are just the FEC header with no block behind it, the size a placeholder has.
    f0->payloadLen = 4;
    EXPECT_EQ(run({g.all[0], g.all[1], g.all[3]}, broken), -1);
    EXPECT_TRUE(broken);
    f0->payloadLen = saved;
    // A group description beyond the decoder's maximum.
    FecInfo big;
    big.k = 129;
    big.m = 1;
    FecPacketList none, out;
    // The description is rejected with -2, distinct from the -1 that too few packets give,
    // although no packet is passed at all.
    EXPECT_EQ(dec.Process(none, out, big), -2);
    // All data in, one FEC lost: only the placeholder comes back.
    DecodeAndCheck(dec, g, 3, 2, 10, 1u << 4);
    Release(g);
}

// Packets as the RTP writer and the network path leave them: the BWE stamp
// written after encoding, big sequence numbers crossing a high-bits step.
// Rebuilt data packets match the received bytes outside the stamp, which
// reads as the zeros the encoder covered; a lost FEC packet's placeholder
// names its own high bits in the copied big-sequence element.
TEST(TARN_SUITE(BlockFec), WirePacketsWithStampAndBigSequence)
{
    tarntest::FecWire wire(1, true, 65530, 3);  // numbers 3:65531 to 4:0
    std::vector<tarntest::Datagram> payloads;
    for (uint32_t i = 0; i < 4; ++i) {
        // The sizes are 300, 397, 494 and 591, each filled with its own byte value, so a mixed-up
        // rebuild shows.
        payloads.emplace_back(300 + 97 * i, static_cast<uint8_t>(i + 1));
    }
    std::vector<tarntest::Datagram> out;
    ASSERT_EQ(wire.SendGroup(payloads, 4500, 2, out), 0);
    ASSERT_EQ(out.size(), 6u);

    BufferPool<RtpPacket> pool;
    RtpReceiver rtp;
    TarnRtpParams params;
    params.enableBwe = 1;
    rtp.SetRtpParams(params);
    std::vector<Wrapper*> packets;
    for (const tarntest::Datagram& d : out) {
        Wrapper* w = pool.AcquireBuffer(0);
        *w->GetElement() = RtpPacket();
        w->IncReference();
        ASSERT_EQ(rtp.InputPacket(d.data(), static_cast<uint32_t>(d.size()), *w->GetElement()), 0);
        packets.push_back(w);
    }
    RtpPacket* fec0 = packets[4]->GetElement();
    // The four data packets take 3:65531 to 3:65534, so the first FEC packet is 3:65535 and the
    // second, the one lost, is 4:0.
    ASSERT_EQ(fec0->seqNum.HighSeqNum(), 3u);
    ASSERT_NE(fec0->bigSeqPos, 0u);
    ASSERT_EQ(packets[1]->GetElement()->bweFlag, 1);

    FecDecVexmar dec(1, 0, TarnPacketId());
    dec.RegisterPacketPool(&pool);
    FecInfo info;
    ASSERT_EQ(dec.UpdateFecInfo(*fec0, info), 0);
    // Counting back from the FEC packet has to work on the full number, high bits included.
    EXPECT_EQ(info.first, packets[0]->GetElement()->seqNum);
    FecPacketList received = {packets[0], packets[2], packets[3], packets[4]};  // data 1 and FEC 1 lost
    FecPacketList recovered;
    // Two losses with m = 2 are the most this group can repair, and one FEC packet is left to
    // decode with.
    ASSERT_EQ(dec.Process(received, recovered, info), 0);
    ASSERT_EQ(recovered.size(), 2u);
    RtpPacket* data1 = recovered.front()->GetElement();
    tarntest::Datagram expect = out[1];
    std::fill(expect.begin() + 18, expect.begin() + 28, 0);
    ASSERT_EQ(data1->length, expect.size());
    EXPECT_EQ(0, std::memcmp(data1->data, expect.data(), expect.size()));
    // The stamp bytes of a rebuilt packet are zeros and not a send time, so it must not be marked
    // as carrying one.
    EXPECT_EQ(data1->bweFlag, 0);
    // The received packets got their stamps back.
    EXPECT_EQ(0, std::memcmp(packets[2]->GetElement()->data, out[2].data(), out[2].size()));

    RtpPacket* placeholder = recovered.back()->GetElement();
    // Adding 1 to 3:65535 has to carry into the high bits.
    EXPECT_EQ(placeholder->seqNum, packets[4]->GetElement()->seqNum + 1);
    EXPECT_EQ(placeholder->seqNum.HighSeqNum(), 4u);
    EXPECT_EQ(placeholder->payloadLen, 4u);
    // The received FEC packet has 3 at this position, so a plain copy of its header would name the
    // wrong number.
    EXPECT_EQ(BufferToUWord16(placeholder->data + fec0->bigSeqPos), 4u);
    for (Wrapper* w : recovered) {
        w->DecReference();
    }
    for (Wrapper* w : packets) {
        w->DecReference();
    }
}

namespace {

struct Events : FecEventProcessCallback {
    void NeedKeyFrame() override { ++keyFrames; }
    void OnRecoverdPackets(FecPacketList& packets) override
    {
        for (Wrapper* w : packets) {
            // Only the number is kept, so no reference to the packet is needed.
            seqs.push_back(w->GetElement()->seqNum.LowSeqNum());
        }
    }
    std::atomic<int> keyFrames{0};
    std::vector<uint16_t> seqs;
};

// A clock the test moves by hand, so the time a group is kept can be checked to the millisecond.
uint64_t g_recvNow = 1000;
uint64_t RecvNow()
{
    return g_recvNow;
}

}  // namespace

TEST(TARN_SUITE(BlockFecReceiver), GroupsDecodeFromTheStore)
{
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    std::mt19937 rng(5);
    TestEnc enc(1);
    auto recv = FecReceiver::Create(1, 0, TarnPacketId());
    ASSERT_TRUE(recv);
    auto store = std::make_shared<PacketBuffer>();
    store->EnableBigSeqNum(false);
    Events ev;
    recv->RegisterPacketBuffer(store);
    recv->RegisterPacketPool(&pool);
    recv->RegisterEventCallback(&ev);
    recv->SetNowFunction(&RecvNow);
    // Gives access to the group list, which the test inspects directly; a type 1 receiver is a
    // BlockFecReceiver.
    auto* block = static_cast<BlockFecReceiver*>(recv.get());

    Group g;
    Encode(pool, stream, enc, 200, {500, 600}, 3, g, rng);  // k = 2, m = 3: 200..204
    // Data packet 201 lost; all three FEC packets arrive.
    std::vector<QueltoStreamFrameStatus> st;
    // Each packet goes into the store before the receiver sees it, because decoding gathers its
    // packets from the store.
    for (uint32_t i : {0u, 2u, 3u, 4u}) {
        store->InputPacket(g.all[i]->GetElement()->seqNum, g.all[i]);
        QueltoStreamFrameStatus s = kStreamFrameNone;
        EXPECT_EQ(recv->InputPacket(*g.all[i], s), kFecRecvPass);
        st.push_back(s);
    }
    EXPECT_EQ(st[1], kStreamFrameNone);
    EXPECT_EQ(st[2], kStreamFrameFecWork);  // the second FEC packet with k = 2
    ASSERT_EQ(block->GetGroups().size(), 1u);
    // Four packets went in, but recvCnt counts just the three FEC packets.
    EXPECT_EQ(block->GetGroups()[0].recvCnt, 3u);

    recv->UpdateBuildInfo(SeqType(200), 0);
    g_recvNow = 1000;
    recv->ProcessEvent(1000);
    // No FEC packet was lost, so the data packet is the only one reported.
    ASSERT_EQ(ev.seqs, std::vector<uint16_t>({201}));
    EXPECT_TRUE(block->GetGroups()[0].decoded);
    // The group was decoded at 1000. It is still listed 200 ms later and gone at 201 ms.
    g_recvNow = 1200;  // the stream carrier's build reads the clock itself
    recv->ProcessEvent(1200);
    EXPECT_EQ(block->GetGroups().size(), 1u);
    g_recvNow = 1201;
    recv->ProcessEvent(1201);
    EXPECT_TRUE(block->GetGroups().empty());

    // An FEC packet at or below the clear point makes no group.
    recv->SetClear2SeqNum(SeqType(600));
    RtpPacket* f = g.all[3]->GetElement();
    SeqType keep = f->seqNum;
    // 500 lies below the clear point of 600, so the packet is taken in without opening a group.
    f->seqNum = SeqType(500);
    QueltoStreamFrameStatus s = kStreamFrameNone;
    recv->InputPacket(*g.all[3], s);
    EXPECT_TRUE(block->GetGroups().empty());
    f->seqNum = keep;
    Release(g);
}

// Puts a broken group and a sound one side by side. The broken one must ask for a key frame once
// and must not keep the other from decoding.
TEST(TARN_SUITE(BlockFecReceiver), FailedDecodeAsksForKeyFrame)
{
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    std::mt19937 rng(9);
    TestEnc enc(1);
    auto recv = FecReceiver::Create(1, 0, TarnPacketId());
    auto store = std::make_shared<PacketBuffer>();
    store->EnableBigSeqNum(false);
    Events ev;
    recv->RegisterPacketBuffer(store);
    recv->RegisterPacketPool(&pool);
    recv->RegisterEventCallback(&ev);
    Group g;
    Encode(pool, stream, enc, 300, {400, 400, 400}, 1, g, rng);
    // A forged data packet longer than the block breaks the group.
    g.all[0]->GetElement()->length = 1000;
    // Index 2 is lost. Three of the four packets arrive, enough by count, so the failure comes
    // from the altered length alone.
    for (uint32_t i : {0u, 1u, 3u}) {
        store->InputPacket(g.all[i]->GetElement()->seqNum, g.all[i]);
        QueltoStreamFrameStatus s = kStreamFrameNone;
        recv->InputPacket(*g.all[i], s);
    }
    // A sound group beside it still decodes: 304..307 with 305 lost.
    Group good;
    Encode(pool, stream, enc, 304, {500, 600, 700}, 1, good, rng);
    for (uint32_t i : {0u, 2u, 3u}) {
        store->InputPacket(good.all[i]->GetElement()->seqNum, good.all[i]);
        QueltoStreamFrameStatus s = kStreamFrameNone;
        recv->InputPacket(*good.all[i], s);
    }
    recv->UpdateBuildInfo(SeqType(300), 0);
    recv->ProcessEvent(SteadyMS());
    // The second pass would raise keyFrames to 2 and report 305 again if either group were decoded
    // anew.
    recv->ProcessEvent(SteadyMS());
    EXPECT_EQ(ev.keyFrames.load(), 1);  // not retried: its packets cannot change
    EXPECT_EQ(ev.seqs, std::vector<uint16_t>({305}));
    // Puts back the length Encode gave the packet before it is released.
    g.all[0]->GetElement()->length = 400;
    Release(g);
    Release(good);
    EXPECT_FALSE(FecReceiver::Create(3, 0, TarnPacketId()));
}

// One thread decodes while another keeps resetting the receiver. How many groups get decoded
// depends on timing, so the test checks only that the race causes no key frame request.
TEST(TARN_SUITE(BlockFecReceiver), DecodeWhileGroupsAreRemoved)
{
    BufferPool<RtpPacket> pool;
    Stream stream(pool);
    std::mt19937 rng(13);
    TestEnc enc(1);
    auto recv = FecReceiver::Create(1, 0, TarnPacketId());
    auto store = std::make_shared<PacketBuffer>();
    store->EnableBigSeqNum(false);
    Events ev;
    recv->RegisterPacketBuffer(store);
    recv->RegisterPacketPool(&pool);
    recv->RegisterEventCallback(&ev);
    recv->UpdateBuildInfo(SeqType(1), 0);
    // Twenty groups of six packets take the numbers 1000 to 1119 without a gap.
    std::vector<Group> groups(20);
    uint16_t seq = 1000;
    for (Group& g : groups) {
        Encode(pool, stream, enc, seq, {300, 300, 300, 300}, 2, g, rng);
        // One loss against m = 2 leaves every group decodable, so a failure could come only from
        // its removal.
        for (uint32_t i : {1u, 2u, 3u, 4u, 5u}) {  // index 0 lost
            store->InputPacket(g.all[i]->GetElement()->seqNum, g.all[i]);
            QueltoStreamFrameStatus s = kStreamFrameNone;
            recv->InputPacket(*g.all[i], s);
        }
        seq = static_cast<uint16_t>(seq + 6);
    }
    std::atomic<bool> stop{false};
    std::thread remover([&] {
        // Bounded by count and by the flag: the thread ends after 200 resets at the latest, or
        // sooner once decoding is over.
        for (int i = 0; i < 200 && !stop; ++i) {
            recv->Reinit();
        }
    });
    for (int i = 0; i < 5; ++i) {
        recv->FecDecProcess();
    }
    stop = true;
    // The thread uses recv and stop by reference, so it must be joined before they go out of
    // scope.
    remover.join();
    for (Group& g : groups) {
        Release(g);
    }
    // A group removed in the middle of its decode must not be counted as a failed one.
    EXPECT_EQ(ev.keyFrames.load(), 0);
}
