/*
 * Drives a packet recorder with invented sends and feedback frames at hand-picked microsecond
 * times and checks the reports it returns. The fixture stores packets through its send helper,
 * then a feedback record lists numbers as received or lost, and the recorder matches them to the
 * stored sends. Two things are tracked apart: the bytes in flight, which the highest reported
 * number settles, and the history, which a packet leaves on being received or on expiry. Sends
 * must precede the feedback that names them, or no report comes back.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cc_test_util.h"
#include "packet_recorder.h"

using namespace cc;
using cctest::LogCapture;

namespace recorder_test {

// Span after which the reference time of a feedback frame starts again at 0, in microseconds: 2^24
// steps of 64000.
constexpr int64_t kRange = 1073741824000LL;

// A FEEDBACK record over caller-owned entries.
struct Fb {
  // The info record points into this vector, so the object must outlive the call that reads it and
  // must not be copied: a copy's info would still point at the source's entries.
  std::vector<::ReceivedPacket> all;
  FeedbackInfo info{};
  Fb(uint64_t baseTimeUs, std::vector<::ReceivedPacket> entries) : all(std::move(entries)) {
    info.baseSequenceNumber = all.empty() ? 0 : all.front().packetNumber;
    info.baseTimeus = baseTimeUs;
    info.allPackets = all.data();
    info.allPacketsCount = static_cast<uint16_t>(all.size());
    // Lost entries count here too, since the number covers the whole reported span.
    info.numberSequenceCount = info.allPacketsCount;
  }
};

::ReceivedPacket Got(uint64_t pn, int16_t delta) { return {pn, delta, 1}; }
::ReceivedPacket Lost(uint64_t pn) { return {pn, 0, 0}; }
Timestamp Us(int64_t us) { return Timestamp::Micros(us); }

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured log is shared between tests, while the recorder is new for each one; without
    // clearing, a message from an earlier test could satisfy a later check.
    LogCapture::Clear();
    rec.RegLogTrace(std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink));
  }
  std::optional<SentPacketResult> Send(uint64_t pn, uint32_t size, int64_t at, int32_t cluster = -1) {
    BasicPerceptInfo probe;
    probe.clusterId = cluster;
    return rec.OnSentPacket(SendPacketInfo{pn, size}, probe, Us(at));
  }
  PacketRecorder rec;
};

TEST_F(Recorder, InFlightLostAndLateReceived) {
  for (uint64_t pn = 1; pn <= 3; ++pn) {
    auto r = Send(pn, 100, 1000 * static_cast<int64_t>(pn), pn == 2 ? 7 : -1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bytesInFlight.bytes(), 100 * static_cast<int64_t>(pn));
    EXPECT_TRUE(r->recvTime.IsPlusInfinity());
  }
  EXPECT_EQ(rec.BytesInFlight().bytes(), 300);

  // Packet 1 is in neither state here, yet it leaves the bytes in flight because 3 is the highest
  // number reported. It stays in the history, as does packet 2, so a later frame can still report
  // it.
  Fb first(960000, {Lost(2), Got(3, 8)});
  auto report = rec.OnReceivedFeedback(first.info, Us(50000));
  ASSERT_TRUE(report);
  EXPECT_EQ(rec.BytesInFlight().bytes(), 0);
  EXPECT_EQ(report->bytesInFlight.bytes(), 0);
  EXPECT_EQ(report->time, Us(50000));
  ASSERT_EQ(report->allPackets.size(), 2u);
  EXPECT_EQ(report->allPackets[0].packetNumber, 2u);
  EXPECT_TRUE(report->allPackets[0].recvTime.IsPlusInfinity());
  EXPECT_EQ(report->allPackets[0].perceptInfo.clusterId, 7);
  EXPECT_EQ(report->allPackets[1].recvTime, Us(50000 + 2000));
  ASSERT_EQ(report->receivedPackets.size(), 1u);
  EXPECT_TRUE(rec.HasPacket(1));
  EXPECT_TRUE(rec.HasPacket(2));
  EXPECT_FALSE(rec.HasPacket(3));

  // A later frame reports packet 2 after all: it gets a receive time and goes.
  Fb second(960000, {Got(2, 12)});
  report = rec.OnReceivedFeedback(second.info, Us(60000));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->receivedPackets.size(), 1u);
  // The reference is unchanged, so the base stays at 50000 although this frame came at 60000; 12
  // ticks of 250 us add 3000.
  EXPECT_EQ(report->receivedPackets[0].recvTime, Us(50000 + 3000));
  EXPECT_FALSE(rec.HasPacket(2));
  // Packet 2 was already taken off by the first frame; subtracting it again would go below 0.
  EXPECT_EQ(rec.BytesInFlight().bytes(), 0);

  // Packet numbers at or below the highest reported no longer count in flight.
  Send(3, 50, 70000);  // the number is free again
  EXPECT_EQ(rec.BytesInFlight().bytes(), 0);
  Send(4, 50, 70000);
  EXPECT_EQ(rec.BytesInFlight().bytes(), 50);
}

TEST_F(Recorder, DuplicateSendMovesTheSendTimeOnly) {
  Send(9, 100, 1000);
  EXPECT_FALSE(Send(9, 300, 2500));
  EXPECT_TRUE(LogCapture::Contains("Ops! The packet(9) has been sent."));
  EXPECT_EQ(rec.BytesInFlight().bytes(), 100);
  Fb fb(0, {Got(9, 0)});
  auto report = rec.OnReceivedFeedback(fb.info, Us(9000));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->receivedPackets[0].sendTime, Us(2500));
  // The second send gave 300 bytes, but the size first recorded is kept, so the bytes in flight
  // stay consistent.
  EXPECT_EQ(report->receivedPackets[0].size.bytes(), 100);
}

TEST_F(Recorder, EmptyAndUnknownFeedback) {
  Fb empty(0, {});
  EXPECT_FALSE(rec.OnReceivedFeedback(empty.info, Us(10)));
  EXPECT_TRUE(LogCapture::Contains("The received feedback is empty."));
  Send(1, 100, 0);
  Fb unknown(0, {Got(50, 1), Lost(51)});
  EXPECT_FALSE(rec.OnReceivedFeedback(unknown.info, Us(10)));
  // Unknown numbers still retire what is in flight below them.
  EXPECT_EQ(rec.BytesInFlight().bytes(), 0);
}

TEST_F(Recorder, ReceiveTimesInTheSenderBase) {
  for (uint64_t pn = 100; pn <= 103; ++pn) Send(pn, 1000, 4900000);
  // Reference 960000 us arrives at sender time 5 s; deltas of 160, 4 and 10.
  Fb fb(960000, {Got(100, 160), Got(101, 4), Lost(102), Got(103, 10)});
  auto report = rec.OnReceivedFeedback(fb.info, Us(5000000));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->receivedPackets.size(), 3u);
  // Deltas add up along the frame in 250 us ticks: 160 is 40 ms, 4 more make 41 ms, and 10 more
  // make 43.5 ms.
  EXPECT_EQ(report->receivedPackets[0].recvTime, Us(5040000));
  EXPECT_EQ(report->receivedPackets[1].recvTime, Us(5041000));
  EXPECT_EQ(report->receivedPackets[2].recvTime, Us(5043000));  // 43.5 ms truncated
  EXPECT_EQ(rec.RecvTimeBase(), Us(5000000));

  // 1750 us of deltas are 1000 us at whole-millisecond resolution.
  Send(104, 10, 5000000);
  Fb frac(960000, {Got(104, 7)});
  report = rec.OnReceivedFeedback(frac.info, Us(5100000));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->receivedPackets[0].recvTime, Us(5001000));
}

TEST_F(Recorder, ReferenceWrapAndBadBase) {
  Send(1, 10, 0);
  Send(2, 10, 0);
  Send(3, 10, 0);
  Fb a(static_cast<uint64_t>(kRange - 64000), {Got(1, 0)});
  ASSERT_TRUE(rec.OnReceivedFeedback(a.info, Us(1000000)));
  Fb b(0, {Got(2, 0)});
  ASSERT_TRUE(rec.OnReceivedFeedback(b.info, Us(1100000)));
  // From 64000 before the wrap to 0 is a step of +64000, not a huge step back, so the base moves
  // from 1000000 to 1064000.
  EXPECT_EQ(rec.RecvTimeBase(), Us(1064000));
  // A reference far back would move the base below 0: restart at now.
  Fb c(kRange / 2 + 64000, {Got(3, 0)});
  auto report = rec.OnReceivedFeedback(c.info, Us(1200000));
  EXPECT_TRUE(LogCapture::Contains("Not expected recv time of feedback."));
  EXPECT_EQ(rec.RecvTimeBase(), Us(1200000));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->receivedPackets[0].recvTime, Us(1200000));
}

TEST_F(Recorder, ReceivedPacketsSortedByReceiveTime) {
  Send(1, 10, 100);
  Send(2, 10, 200);
  Send(3, 10, 300);
  // Packet 2 arrives 2 ms before packet 1.
  Fb fb(0, {Got(1, 20), Got(2, -8), Got(3, 12)});
  auto report = rec.OnReceivedFeedback(fb.info, Us(10000));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->receivedPackets.size(), 3u);
  EXPECT_EQ(report->receivedPackets[0].packetNumber, 2u);
  EXPECT_EQ(report->receivedPackets[1].packetNumber, 1u);
  EXPECT_EQ(report->receivedPackets[2].packetNumber, 3u);
  EXPECT_EQ(report->allPackets[0].packetNumber, 1u);  // frame order kept
  // Ties on receive time fall back to send time, then number.
  SentPacketResult x, y;
  x.recvTime = y.recvTime = Us(5);
  x.sendTime = Us(1);
  y.sendTime = Us(1);
  x.packetNumber = 1;
  y.packetNumber = 2;
  // Just one direction may hold, as sorting needs a strict order.
  EXPECT_TRUE(SentPacketResult::Comp(x, y));
  EXPECT_FALSE(SentPacketResult::Comp(y, x));
}

TEST_F(Recorder, EntriesExpireAfterSixtySecondsOnSend) {
  Send(1, 100, 0);
  Send(2, 100, 30000000);
  Send(3, 100, 60000000);  // packet 1 is exactly 60 s old: stays
  EXPECT_EQ(rec.HistorySize(), 3u);
  Send(4, 100, 60000001);
  EXPECT_EQ(rec.HistorySize(), 3u);
  EXPECT_FALSE(rec.HasPacket(1));
  // Expiry also takes the bytes of packet 1 out of flight: 400 sent, 300 left.
  EXPECT_EQ(rec.BytesInFlight().bytes(), 300);
  Send(5, 100, 200000000);
  EXPECT_EQ(rec.HistorySize(), 1u);
  EXPECT_EQ(rec.BytesInFlight().bytes(), 100);
}

}  // namespace recorder_test
