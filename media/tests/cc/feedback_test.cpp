/*
 * Checks that packet arrivals written into feedback frames come back unchanged from the reader,
 * within the rounding of the format. Tests feed arrivals to a Writer, take frames with Make and
 * decode them with Parse, while the proxy test goes through the handle-based functions. As the
 * expected bytes show, a frame has a 15-byte header, then two-byte status chunks, then arrival
 * deltas of one or two bytes. Deltas count 250 us units, starting from a reference time in steps
 * of 64 ms. Successive frames from one Writer depend on each other, because each starts where the
 * previous report ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "cc_test_util.h"
#include "feedback.h"

using namespace cc;

namespace {

using Bytes = std::vector<uint8_t>;

// One generated frame with its two output values. They start at 0xEE, so a value the generator
// leaves unset does not pass for a real 0 or 1.
struct Frame {
  Bytes payload;
  uint8_t allCovered = 0xEE;
  uint8_t seq = 0xEE;
};

// A writer on a clock the test moves by hand.
class Writer {
 public:
  // The clock callback captures this, so a copied Writer would still read the clock of the
  // original. nowMs_ is declared before creator_ and is therefore set before the creator is
  // constructed.
  Writer() : creator_(nullptr, [this] { return nowMs_; }) {}
  void Recv(uint64_t pn, uint64_t arrivalUs) { creator_.InputPacket(RecvPacketInfo{pn, arrivalUs}); }
  // Writes one frame into a buffer of `room` bytes followed by guard bytes.
  Frame Make(uint64_t room) {
    // The generator is told only about room, so any change in the 64 bytes behind it exposes an
    // overrun.
    Bytes buf(room + 64, 0xAB);
    Frame f;
    uint64_t n = creator_.GenerateFeedbackPkt(buf.data(), room, &f.allCovered, &f.seq);
    for (size_t k = room; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0xAB) << "wrote past the room";
    EXPECT_LE(n, room);
    f.payload.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return f;
  }
  FeedbackCreator& creator() { return creator_; }
  uint64_t nowMs_ = 1000;

 private:
  FeedbackCreator creator_;
};

struct Parsed {
  uint64_t consumed = 0;
  FeedbackInfo info{};
  std::vector<ReceivedPacket> received, all;
};

// Decodes with a fresh reader, so no state carries over between payloads. The arrays from Restore
// belong to the caller: they are copied into vectors and freed here, which leaves the pointers in
// info dangling. Use received and all instead. Zero-initialised info makes the copies and frees
// harmless when Restore fills in nothing.
Parsed Parse(const Bytes& payload) {
  FeedbackRestorer r;
  Parsed p;
  p.consumed = r.Restore(&p.info, payload.data(), payload.size());
  p.received.assign(p.info.receivedPackets, p.info.receivedPackets + p.info.receivedPacketsCount);
  p.all.assign(p.info.allPackets, p.info.allPackets + p.info.allPacketsCount);
  free(p.info.receivedPackets);
  free(p.info.allPackets);
  return p;
}

// Reads the k-th big-endian chunk after the 15-byte header. The index is not checked, so callers
// verify the payload size first or know the chunk is there.
uint16_t ChunkAt(const Bytes& payload, size_t k) {
  return static_cast<uint16_t>(payload[15 + 2 * k] << 8 | payload[16 + 2 * k]);
}

}  // namespace

TEST(CcByteOrder, ReadWriteAndNewer) {
  uint8_t buf[16] = {};
  uint8_t* w = buf;
  WriteBigEndianWith64Bit(w, uint64_t{0x0102030405060708}, 8);
  WriteBigEndianWith32Bit(w, 0x0A0B0C0Du, 3);  // low three bytes
  WriteBigEndianWith16Bit(w, int16_t{-2}, 2);
  // Each call moves the pointer by its width: 8 + 3 + 2 = 13.
  EXPECT_EQ(w - buf, 13);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[7], 0x08);
  EXPECT_EQ(buf[8], 0x0B);
  EXPECT_EQ(buf[11], 0xFF);
  EXPECT_EQ(buf[12], 0xFE);
  const uint8_t* r = buf;
  EXPECT_EQ(ReadBigEndianWith64Bit(r, 8), 0x0102030405060708u);
  EXPECT_EQ(ReadBigEndianWith32Bit(r, 3), 0x0B0C0Du);
  // A width of 0 yields 0 and must leave the pointer in place, or the next read would miss FF FE.
  EXPECT_EQ(ReadBigEndianWith16Bit(r, 0), 0u);
  EXPECT_EQ(static_cast<int16_t>(ReadBigEndianWith16Bit(r, 2)), -2);
  r = buf;
  EXPECT_EQ(ReadBigEndianWith16Bit(r, 4), 0x0304u);  // bits beyond the width are dropped
  EXPECT_EQ(r - buf, 4);

  EXPECT_TRUE(IsNewer(5, 4));
  EXPECT_FALSE(IsNewer(4, 5));
  EXPECT_FALSE(IsNewer(4, 4));
  // Modulo 2^64, 1 lies two steps after UINT64_MAX, so the short way round is forwards.
  EXPECT_TRUE(IsNewer(1, UINT64_MAX));  // across the wrap
  // At a distance of exactly half the range both directions are equally long. The larger number
  // wins, so that two packets are never each newer than the other.
  EXPECT_TRUE(IsNewer(1ULL << 63, 0));
  EXPECT_FALSE(IsNewer(0, 1ULL << 63));
}

TEST(CcFeedbackWriter, WorkedFrameByteForByte) {
  Writer w;
  w.Recv(100, 1000000);
  w.Recv(101, 1001000);
  w.Recv(103, 1003500);
  Frame f = w.Make(1200);
  // Eight bytes of base number (0x64 = 100), one of frame sequence, four of reference time (15 x
  // 64 ms) and two of status count (4). Chunk 0xD440 is the prefix 11 and the two-bit symbols 1,
  // 1, 0, 1, then padding. The last three bytes are the deltas.
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0x64, 0x00, 0, 0, 0, 0x0F, 0x00, 0x04, 0xD4, 0x40, 0xA0, 0x04, 0x0A};
  EXPECT_EQ(f.payload, expected);
  EXPECT_EQ(f.allCovered, 1);
  EXPECT_EQ(f.seq, 0);

  Parsed p = Parse(f.payload);
  EXPECT_EQ(p.consumed, 20u);
  EXPECT_EQ(p.info.baseSequenceNumber, 100u);
  EXPECT_EQ(p.info.numberSequenceCount, 4);
  // The reference is the arrival of packet 100 rounded down to a multiple of 64000 us: 15 x 64000.
  EXPECT_EQ(p.info.baseTimeus, 960000u);
  EXPECT_EQ(p.info.feedbackSequence, 0);
  ASSERT_EQ(p.received.size(), 3u);
  EXPECT_EQ(p.received[0].packetNumber, 100u);
  // 1000000 - 960000 = 40000 us, which is 160 units of 250 us.
  EXPECT_EQ(p.received[0].delta, 160);
  EXPECT_EQ(p.received[1].delta, 4);
  EXPECT_EQ(p.received[2].packetNumber, 103u);
  // Measured from packet 101, the last one received, since the lost 102 has no delta: 2500 / 250 =
  // 10.
  EXPECT_EQ(p.received[2].delta, 10);
  ASSERT_EQ(p.all.size(), 4u);
  EXPECT_EQ(p.all[2].packetNumber, 102u);
  EXPECT_EQ(p.all[2].received, 0);
  EXPECT_EQ(p.all[2].delta, 0);

  // Nothing pending: no frame, but everything is covered.
  Frame empty = w.Make(1200);
  EXPECT_TRUE(empty.payload.empty());
  EXPECT_EQ(empty.allCovered, 1);
  // The sequence counts written frames only.
  w.Recv(104, 1004000);
  EXPECT_EQ(w.Make(1200).seq, 1);
}

TEST(CcFeedbackWriter, ChunkKindsAndDeltas) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> arrivals;  // packet number, arrival us
    std::vector<uint16_t> chunks;
    Bytes deltas;
  };
  // The 10 ms offset makes the first delta 10000 / 250 = 40 in the cases that start at t0.
  const uint64_t t0 = 20 * 64000 + 10000;  // 10 ms after a reference boundary
  // A chunk with top bit 0 is a run of a two-bit symbol and a 13-bit length, so 0x2005 is five
  // times symbol 1. Prefix 11 holds seven two-bit symbols: 0xD100 is 1, 0, 1. Symbol 1 takes a
  // one-byte delta and symbol 2 a signed two-byte one, as for -5000 us = -20 = 0xFFEC. In the last
  // case 63875 / 250 = 255.5 rounds up to 256, just too large for one byte.
  std::vector<Case> cases = {
      {"run of five", {{100, t0}, {101, t0 + 1000}, {102, t0 + 2000}, {103, t0 + 3000}, {104, t0 + 4000}},
       {0x2005}, {40, 4, 4, 4, 4}},
      {"one missing", {{100, t0}, {102, t0 + 1000}}, {0xD100}, {40, 4}},
      {"large positive delta", {{1, t0}, {2, t0 + 100000}}, {0xD800}, {40, 0x01, 0x90}},
      {"negative delta", {{1, t0}, {2, t0 - 5000}}, {0xD800}, {40, 0xFF, 0xEC}},
      {"delta 256 at the first packet", {{7, 20 * 64000 + 63875}}, {0x4001}, {0x01, 0x00}},
  };
  // Fourteen statuses of 0 and 1 make one 1-bit vector.
  {
    const int pattern[14] = {1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1};
    Case c{"1-bit vector", {}, {}, {}};
    // Prefix 10 marks one-bit symbols; the first status sits in bit 13, the last in bit 0.
    uint16_t chunk = 0x8000;
    for (int k = 0; k < 14; ++k) {
      if (pattern[k]) {
        c.arrivals.push_back({200u + k, t0 + 1000u * k});
        // The 4 only reserves a place; the loop below replaces it with the real gap.
        c.deltas.push_back(c.deltas.empty() ? 40 : 4);
        chunk |= static_cast<uint16_t>(1u << (13 - k));
      }
    }
    // Gaps of two packets give deltas of 8.
    for (size_t k = 1; k < c.arrivals.size(); ++k)
      c.deltas[k] = static_cast<uint8_t>((c.arrivals[k].second - c.arrivals[k - 1].second) / 250);
    c.chunks = {chunk};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    for (auto [pn, t] : c.arrivals) w.Recv(pn, t);
    Frame f = w.Make(1200);
    // Stops here on a size mismatch, because the slice below uses offsets computed from the
    // expected sizes.
    ASSERT_EQ(f.payload.size(), 15 + 2 * c.chunks.size() + c.deltas.size());
    for (size_t k = 0; k < c.chunks.size(); ++k) EXPECT_EQ(ChunkAt(f.payload, k), c.chunks[k]) << k;
    Bytes deltas(f.payload.begin() + 15 + 2 * static_cast<std::ptrdiff_t>(c.chunks.size()), f.payload.end());
    EXPECT_EQ(deltas, c.deltas);
    // The reader recovers the statuses and deltas.
    Parsed p = Parse(f.payload);
    EXPECT_EQ(p.consumed, f.payload.size());
    ASSERT_EQ(p.received.size(), c.arrivals.size());
    std::vector<std::pair<uint64_t, uint64_t>> sorted = c.arrivals;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(p.received[k].packetNumber, sorted[k].first);
  }
}

TEST(CcFeedbackWriter, LongRunsAreSplit) {
  Writer w;
  const uint64_t t0 = 64000;
  w.Recv(1, t0);
  w.Recv(9002, t0 + 2000);  // 9000 missing in between
  Frame f = w.Make(1200);
  // Four chunks and two one-byte deltas. The statuses add up to 14 + 8191 + 796 + 1 = 9002, with
  // 8191 the most a 13-bit run length can hold.
  ASSERT_EQ(f.payload.size(), 15u + 8 + 2);
  EXPECT_EQ(ChunkAt(f.payload, 0), 0xA000);  // 1 then thirteen 0 as a 1-bit vector
  EXPECT_EQ(ChunkAt(f.payload, 1), 0x1FFF);  // 8191 not received
  EXPECT_EQ(ChunkAt(f.payload, 2), 0x031C);  // the remaining 796
  EXPECT_EQ(ChunkAt(f.payload, 3), 0x2001);  // the last received packet
  Parsed p = Parse(f.payload);
  EXPECT_EQ(p.info.numberSequenceCount, 9002);
  EXPECT_EQ(p.all.size(), 9002u);
  ASSERT_EQ(p.received.size(), 2u);
  EXPECT_EQ(p.received[1].packetNumber, 9002u);
  EXPECT_EQ(p.received[1].delta, 8);
}

TEST(CcFeedbackWriter, RoomLimits) {
  Writer w;
  w.Recv(1, 64000 + 1000);
  w.Recv(4, 64000 + 2000);
  // Header and one chunk already need 17 bytes. A refused frame must not move the report start, or
  // packet 1 would go unreported.
  EXPECT_TRUE(w.Make(16).payload.empty());
  EXPECT_EQ(w.creator().ReportStart(), 1u);
  // 18 bytes hold the first received packet; the two lost after it are
  // reported again by the next frame.
  Frame first = w.Make(18);
  ASSERT_EQ(first.payload.size(), 18u);
  EXPECT_EQ(first.allCovered, 0);
  Parsed p1 = Parse(first.payload);
  EXPECT_EQ(p1.info.numberSequenceCount, 3);
  // Symbols 1, 0, 0: packet 1 received, 2 and 3 lost. Packet 4 is left out because its delta would
  // be a nineteenth byte.
  EXPECT_EQ(ChunkAt(first.payload, 0), 0xD000);
  // The start moves only past the last received packet in the frame, not past the losses that
  // follow it.
  EXPECT_EQ(w.creator().ReportStart(), 2u);
  Frame second = w.Make(1200);
  Parsed p2 = Parse(second.payload);
  EXPECT_EQ(second.allCovered, 1);
  EXPECT_EQ(p2.info.baseSequenceNumber, 2u);
  EXPECT_EQ(p2.info.numberSequenceCount, 3);
  ASSERT_EQ(p2.received.size(), 1u);
  EXPECT_EQ(p2.received[0].packetNumber, 4u);
  EXPECT_EQ(p2.info.feedbackSequence, 1);
}

TEST(CcFeedbackWriter, OnlyLostStatusesFitStillMakeProgress) {
  Writer w;
  w.Recv(1, 64000);
  Frame f = w.Make(1200);
  ASSERT_FALSE(f.payload.empty());
  // 8191 + 10 lost, then a received packet; a room of 17 holds a single
  // run chunk and no delta byte.
  w.Recv(8203, 64000 + 3000);
  Frame lost = w.Make(17);
  ASSERT_EQ(lost.payload.size(), 17u);
  Parsed p = Parse(lost.payload);
  EXPECT_EQ(p.info.baseSequenceNumber, 2u);
  // 8201 packets, 2 to 8202, are lost, and a single run chunk covers the first 8191 of them.
  EXPECT_EQ(p.info.numberSequenceCount, 8191);
  EXPECT_TRUE(p.received.empty());
  // The reference comes from the next received packet, not from 0.
  EXPECT_EQ(p.info.baseTimeus, 64000u);
  Frame rest = w.Make(1200);
  Parsed q = Parse(rest.payload);
  // With no received packet in the frame, the start does move past the reported losses: 2 + 8191 =
  // 8193. Otherwise a room of 17 would yield the same frame again and again.
  EXPECT_EQ(q.info.baseSequenceNumber, 8193u);
  EXPECT_EQ(rest.allCovered, 1);
  ASSERT_EQ(q.received.size(), 1u);
  EXPECT_EQ(q.received[0].packetNumber, 8203u);
}

TEST(CcFeedbackWriter, DeltaBeyondSixteenBitsStartsTheNextFrame) {
  Writer w;
  w.Recv(1, 64000);
  w.Recv(2, 64000 + 9000000);  // 9 s later: 36000 units do not fit
  Frame a = w.Make(1200);
  Parsed pa = Parse(a.payload);
  EXPECT_EQ(a.allCovered, 0);
  // The signed two-byte delta ends at 32767 units, so packet 2 has to wait for a frame with its
  // own reference time.
  EXPECT_EQ(pa.info.numberSequenceCount, 1);
  Frame b = w.Make(1200);
  Parsed pb = Parse(b.payload);
  EXPECT_EQ(pb.info.baseSequenceNumber, 2u);
  // Integer division rounds down: 9064000 / 64000 gives 141, so the reference is 9024000 us.
  EXPECT_EQ(pb.info.baseTimeus, (64000u + 9000000u) / 64000 * 64000);
  EXPECT_EQ(b.allCovered, 1);
}

TEST(CcFeedbackWriter, ArrivalRecord) {
  Writer w;
  w.Recv(10, 1000);
  w.Recv(10, 5000);  // duplicate keeps the first time
  w.Recv(12, 2000);
  EXPECT_TRUE(w.creator().IsPacketRecvd(10));
  // 11 lies in a gap inside the record and 13 beyond its end; both count as not received.
  EXPECT_FALSE(w.creator().IsPacketRecvd(11));
  EXPECT_FALSE(w.creator().IsPacketRecvd(13));
  w.Recv(8, 2500);  // before the base: prepended
  EXPECT_EQ(w.creator().BaseSeq(), 8u);
  // The span runs from 8 to 12 and includes the missing 9 and 11.
  EXPECT_EQ(w.creator().RecordedSpan(), 5u);
  EXPECT_EQ(w.creator().ReportStart(), 8u);
  Frame f = w.Make(1200);
  Parsed p = Parse(f.payload);
  ASSERT_EQ(p.all.size(), 5u);
  // Everything is reported; an arrival 600 ms later prunes the old entries.
  w.Recv(13, 600000);
  EXPECT_EQ(w.creator().BaseSeq(), 13u);
  EXPECT_EQ(w.creator().RecordedSpan(), 1u);
  // A late arrival below the report start is reported again.
  w.Recv(11, 600100);
  EXPECT_EQ(w.creator().ReportStart(), 11u);
}

TEST(CcFeedbackWriter, SpanLimit) {
  {
    Writer w;
    // The arrivals are 1 us apart, about 33 ms in total, so the span and not the age of the
    // entries is what gets tested.
    for (uint64_t pn = 0; pn <= 32768; ++pn) w.Recv(pn, 1000 + pn);
    EXPECT_EQ(w.creator().RecordedSpan(), 32769u);
    w.Recv(32769, 50000);
    // The record may reach 32769 entries, but the next packet trims it to 32768: 32769 - 32768 + 1
    // = 2.
    EXPECT_EQ(w.creator().BaseSeq(), 2u);
    EXPECT_EQ(w.creator().RecordedSpan(), 32768u);
  }
  {
    Writer w;
    w.Recv(0, 1000);
    w.Recv(40000, 2000);  // far ahead of a short record: restart there
    EXPECT_EQ(w.creator().BaseSeq(), 40000u);
    EXPECT_EQ(w.creator().RecordedSpan(), 1u);
    w.Recv(5000, 3000);  // far behind: restart again
    EXPECT_EQ(w.creator().BaseSeq(), 5000u);
    EXPECT_EQ(w.creator().NextSeq(), 5001u);
  }
  {
    // A gap skips past missing packets so the record starts at a received one.
    Writer w;
    w.Recv(0, 1000);
    w.Recv(1, 1000);
    w.Recv(5, 1000);
    w.Recv(32770, 2000);
    // The trim alone would give 32770 - 32768 + 1 = 3, but 3 and 4 never arrived.
    EXPECT_EQ(w.creator().BaseSeq(), 5u);
  }
}

// Feedback falls due in two ways: after dueGap with anything recorded, or already after minGap
// once the pending count is reached. Each limit is tried one step below and exactly at its value.
TEST(CcFeedbackWriter, GenerationPolicy) {
#if defined(CC_VARIANT_BEXIL)
  const uint64_t minGap = 5, dueGap = 26, pending = 21;
#else
  const uint64_t minGap = 50, dueGap = 251, pending = 201;
#endif
  Writer w;
  const uint64_t start = w.nowMs_;
  w.nowMs_ = start + dueGap;
  EXPECT_FALSE(w.creator().ShouldGenerateFeedback()) << "nothing recorded yet";
  w.Recv(1, 1000);
  // The clock goes back on purpose. The refusal above must not have stamped the time, or the yes
  // expected at start + dueGap would not come.
  w.nowMs_ = start + minGap - 1;
  EXPECT_FALSE(w.creator().ShouldGenerateFeedback());
  w.nowMs_ = start + dueGap - 1;
  EXPECT_FALSE(w.creator().ShouldGenerateFeedback());
  w.nowMs_ = start + dueGap;
  EXPECT_TRUE(w.creator().ShouldGenerateFeedback());
  // The yes stamps the time even though no frame is written.
  EXPECT_FALSE(w.creator().ShouldGenerateFeedback());
  // Reports packet 1, so the pending count below starts from zero.
  w.Make(1200);
  // Adds pending - 1 packets, from 2 up to and including pending.
  for (uint64_t pn = 2; pn < 2 + pending - 1; ++pn) w.Recv(pn, 1000 + pn);
  // The clock has not moved since the last yes, so this is the time that yes stamped.
  const uint64_t last = w.nowMs_;
  w.nowMs_ = last + minGap;
  EXPECT_FALSE(w.creator().ShouldGenerateFeedback()) << "one short of the pending count";
  w.Recv(2 + pending - 1, 5000);
  w.nowMs_ = last + minGap - 1;
  EXPECT_FALSE(w.creator().ShouldGenerateFeedback());
  w.nowMs_ = last + minGap;
  EXPECT_TRUE(w.creator().ShouldGenerateFeedback());
}

TEST(CcFeedbackReader, ShortTruncatedAndOddPayloads) {
  FeedbackRestorer r;
  FeedbackInfo info{};
  info.baseSequenceNumber = 77;
  const Bytes tiny(16, 0);
  // 16 bytes are one short of the 15-byte header plus one chunk.
  EXPECT_EQ(r.Restore(&info, tiny.data(), tiny.size()), 0u);
  EXPECT_EQ(info.baseSequenceNumber, 77u) << "left unchanged";

  // Header says 4 statuses, the chunk is cut: only the header is consumed.
  Bytes cut = {0, 0, 0, 0, 0, 0, 0, 5, 3, 0, 0, 0, 1, 0, 4, 0xD4};
  cut.push_back(0x40);  // 17 bytes: a chunk fits, no deltas
  Parsed p = Parse(cut);
  // Header and chunk are consumed, although the chunk's symbols ask for deltas that do not follow.
  EXPECT_EQ(p.consumed, 17u);
  EXPECT_EQ(p.info.numberSequenceCount, 4);
  EXPECT_EQ(p.info.baseTimeus, 64000u);
  // The first symbol needs a delta byte that is not there: no packets.
  EXPECT_TRUE(p.all.empty());
  EXPECT_TRUE(p.received.empty());

  // A run longer than the status count is taken whole; symbol 3 reads like 2.
  Bytes odd = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0x60, 0x03, 0x00, 0x10, 0xFF, 0xFF, 0x00, 0x01};
  // The count field says 2, but chunk 0x6003 is a run of three symbols 3. Each takes two bytes, so
  // the deltas are 0x0010 = 16, 0xFFFF = -1 and 0x0001, and all 23 bytes are used.
  Parsed q = Parse(odd);
  EXPECT_EQ(q.consumed, odd.size());
  ASSERT_EQ(q.received.size(), 3u);
  EXPECT_EQ(q.received[0].delta, 16);
  EXPECT_EQ(q.received[1].delta, -1);
  EXPECT_EQ(q.received[2].packetNumber, 3u);

  // Garbage never reads past the bytes given.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes junk(17 + rng() % 60);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    Parsed g = Parse(junk);
    EXPECT_LE(g.consumed, junk.size());
    // Junk is at least 17 bytes long, so the header is always accepted and counted.
    EXPECT_GE(g.consumed, 15u);
  }
}

TEST(CcFeedbackProxy, FunctionInterface) {
  // A null handle makes every call a no-op.
  EXPECT_EQ(ShouldGenerateFeedback(nullptr), 0u);
  uint8_t buf[256];
  uint8_t covered = 0, seq = 0;
  EXPECT_EQ(CreateFeedbackFrame(nullptr, buf, sizeof(buf), &covered, &seq), 0u);
  FeedbackInfo info{};
  EXPECT_EQ(ParseFeedbackFrame(nullptr, &info, buf, sizeof(buf)), 0u);
  RecvPacketInfo pkt{1, 1000};
  OnReceivedPacket(nullptr, &pkt, 1);
  UpdateFeedbackLogLevel(nullptr, CC_LOG_DEBUG);
  DestructTransportProxyInstance(nullptr);

  void* h = InstantiateTransportProxyInstance();
  ASSERT_NE(h, nullptr);
  RecvPacketInfo two[2] = {{1, 1000}, {2, 2000}};
  OnReceivedPacket(h, two, 2);  // any count but 1 is ignored
  // The ignored call must leave no arrival behind, so there is nothing to write yet.
  EXPECT_EQ(CreateFeedbackFrame(h, buf, sizeof(buf), &covered, &seq), 0u);
  OnReceivedPacket(h, &two[0], 1);
  OnReceivedPacket(h, &two[1], 1);
  uint64_t n = CreateFeedbackFrame(h, buf, sizeof(buf), &covered, &seq);
  // Header, one chunk and a one-byte delta for each of the two packets.
  EXPECT_EQ(n, 15u + 2 + 2);
  EXPECT_EQ(covered, 1);
  EXPECT_EQ(ParseFeedbackFrame(h, &info, buf, n), n);
  EXPECT_EQ(info.allPacketsCount, 2);
  // The caller frees both arrays; destroying the handle is a separate step.
  free(info.receivedPackets);
  free(info.allPackets);
  DestructTransportProxyInstance(h);

  cctest::LogCapture::Clear();
  void* logged = InstantiateFeedbackInstanceWithId(CC_LOG_INFO, &cctest::LogCapture::Sink, 42);
  OnReceivedPacket(logged, &two[0], 1);
  EXPECT_GT(CreateFeedbackFrame(logged, buf, sizeof(buf), &covered, &seq), 0u);
  EXPECT_TRUE(cctest::LogCapture::Contains("generate feedback 0, connection 42"));
  UpdateFeedbackLogLevel(logged, CC_LOG_NOTICE);
  OnReceivedPacket(logged, &two[1], 1);
  // Drops the line logged for the first frame, so that the check below sees only output produced
  // at the new level.
  cctest::LogCapture::Clear();
  EXPECT_GT(CreateFeedbackFrame(logged, buf, sizeof(buf), &covered, &seq), 0u);
  EXPECT_TRUE(cctest::LogCapture::Lines().empty());
  DestructTransportProxyInstance(logged);

  void* plain = InstantiateFeedbackInstance(CC_LOG_INFO, &cctest::LogCapture::Sink);
  OnReceivedPacket(plain, &two[0], 1);
  CreateFeedbackFrame(plain, buf, sizeof(buf), &covered, &seq);
  // An instance created without an id logs itself as connection 0.
  EXPECT_TRUE(cctest::LogCapture::Contains("generate feedback 0, connection 0"));
  DestructTransportProxyInstance(plain);
}

// Random traces with loss and reordering go through writer and reader; every
// reported arrival must come back within half a delta unit.
TEST(CcFeedbackRoundTrip, GeneratedTraces) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    struct Arrival {
      uint64_t pn, t;
    };
    std::vector<Arrival> arrivals;
    uint64_t t = 5000000 + rng() % 1000000;
    const uint64_t firstPn = 1000 + rng() % 100000;
    // The loss rate runs from 0 to 10 % depending on the seed; seeds 6 and 12 lose nothing.
    const double lossRate = 0.02 * (seed % 6);
    for (uint64_t k = 0; k < 3000; ++k) {
      t += 200 + rng() % 3000;
      if (seed % 4 == 0 && k % 500 == 250) t += 300000;  // a pause now and then
      // Packet 2999 is kept as well, because a loss can only be noticed once a later packet
      // arrives.
      if (uni(rng) < lossRate && k != 0 && k != 2999) continue;  // the writer starts at its first packet
      arrivals.push_back({firstPn + k, t});
    }
    // Reorder: swap neighbours now and then (times stay with their packets).
    for (size_t k = 1; k + 1 < arrivals.size(); ++k)
      if (uni(rng) < 0.05) std::swap(arrivals[k].pn, arrivals[k + 1].pn);
    // Built after the swaps, which exchange only the numbers, so it holds the time at which the
    // trace delivers each packet.
    std::map<uint64_t, uint64_t> truth;
    for (auto& a : arrivals) truth[a.pn] = a.t;

    Writer w;
    std::map<uint64_t, int> reportedReceived;
    std::set<uint64_t> reportedAny;
    // Takes frames of random room until the record is covered. A failing ASSERT leaves only this
    // lambda, not the whole test. The guard ends the loop if the writer stops making progress.
    auto drain = [&] {
      for (int guard = 0; guard < 1000; ++guard) {
        Frame f = w.Make(40 + rng() % 1200);
        if (f.payload.empty()) {
          ASSERT_EQ(f.allCovered, 1);
          return;
        }
        Parsed p = Parse(f.payload);
        ASSERT_EQ(p.consumed, f.payload.size());
        // The reader takes a run whole even beyond the status count, so this also catches a writer
        // whose last run is too long.
        ASSERT_EQ(p.all.size(), p.info.numberSequenceCount);
        int64_t recon = static_cast<int64_t>(p.info.baseTimeus);
        for (const auto& r : p.all) {
          reportedAny.insert(r.packetNumber);
          if (!r.received) continue;
          // Deltas chain from one received packet to the next, starting at the frame's reference
          // time.
          recon += int64_t{r.delta} * 250;
          auto it = truth.find(r.packetNumber);
          ASSERT_NE(it, truth.end()) << "reported a packet that never arrived: " << r.packetNumber;
          // Half a unit is allowed for each packet however late it stands in the frame, so
          // rounding errors must not add up along the chain.
          ASSERT_LE(std::llabs(recon - static_cast<int64_t>(it->second)), 125) << r.packetNumber;
          reportedReceived[r.packetNumber]++;
        }
        if (f.allCovered) return;
      }
      FAIL() << "frames never covered the record";
    };
    for (size_t k = 0; k < arrivals.size(); ++k) {
      w.Recv(arrivals[k].pn, arrivals[k].t);
      // Draining about once in 40 arrivals lets late packets turn up below numbers already
      // reported.
      if (rng() % 40 == 0) drain();
    }
    drain();
    for (auto& [pn, tt] : truth) EXPECT_TRUE(reportedReceived.count(pn)) << "never reported: " << pn;
    // A loss needs to appear in at least one frame; being reported several times is fine, since a
    // frame may repeat losses from the one before.
    for (uint64_t pn = firstPn; pn < firstPn + 3000; ++pn) {
      if (!truth.count(pn)) {
        EXPECT_TRUE(reportedAny.count(pn)) << "loss never reported: " << pn;
      }
    }
  }
}
