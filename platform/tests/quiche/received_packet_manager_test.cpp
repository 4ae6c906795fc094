// Received-packet bookkeeping and the ACK frames it yields.
#include <gtest/gtest.h>

#include "quic/core/quic_received_packet_manager.h"

namespace quic {
namespace {

// Feeds packet numbers with scripted arrival times to a received-packet manager, then checks when
// an ACK falls due, which numbers still count as missing and which ranges the frame lists; state
// carries over between calls, so the order of steps matters.
QuicTime At(int ms) { return QuicTime::Zero() + QuicTime::Delta::FromMilliseconds(ms); }

TEST(ReceivedPacketManager, TracksGapsDuplicatesAndAckDelay) {
  QuicReceivedPacketManager m(APPLICATION_DATA);
  EXPECT_TRUE(m.IsAwaitingPacket(QuicPacketNumber(0)));
  m.RecordPacketReceived(QuicPacketNumber(0), true, At(1));
  EXPECT_FALSE(m.IsAwaitingPacket(QuicPacketNumber(0)));
  EXPECT_FALSE(m.ShouldSendAckNow());  // one packet: wait up to max_ack_delay
  // Arrival at 1 ms plus a max_ack_delay of 25 ms.
  EXPECT_EQ(m.ack_timeout(), At(26));
  m.RecordPacketReceived(QuicPacketNumber(1), true, At(2));
  EXPECT_TRUE(m.ShouldSendAckNow());  // the second ack-eliciting one
  m.OnAckSent();
  EXPECT_FALSE(m.ack_frame_updated());

  m.RecordPacketReceived(QuicPacketNumber(5), false, At(3));  // gap 2..4, not ack-eliciting
  EXPECT_FALSE(m.ShouldSendAckNow());
  m.RecordPacketReceived(QuicPacketNumber(3), true, At(4));  // out of order: ack at once
  EXPECT_TRUE(m.ShouldSendAckNow());
  m.RecordPacketReceived(QuicPacketNumber(3), true, At(5));  // duplicate ignored
  EXPECT_TRUE(m.IsAwaitingPacket(QuicPacketNumber(2)));
  EXPECT_TRUE(m.IsAwaitingPacket(QuicPacketNumber(4)));

  QuicAckFrame ack = m.GetUpdatedAckFrame(At(10));
  EXPECT_EQ(ack.largest_acked, QuicPacketNumber(5));
  // Measured from the arrival of the largest packet, 5 at 3 ms, up to 10 ms; packet 3 coming in
  // later at 4 ms doesn't change it.
  EXPECT_EQ(ack.ack_delay_time, QuicTime::Delta::FromMilliseconds(7));
  // The upper bounds are exclusive: {0, 2} holds packets 0 and 1.
  const std::vector<PacketNumberQueue::Interval> want = {{0, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(ack.packets.intervals(), want);

  m.DontWaitForPacketsBefore(QuicPacketNumber(4));
  EXPECT_FALSE(m.IsAwaitingPacket(QuicPacketNumber(2)));  // given up
  EXPECT_TRUE(m.IsAwaitingPacket(QuicPacketNumber(4)));
  // Only {5, 6} lies above the new floor of 4.
  EXPECT_EQ(m.GetUpdatedAckFrame(At(10)).packets.NumIntervals(), 1u);
}

TEST(ReceivedPacketManager, HandshakeSpacesAckAtOnceAndRangesAreBounded) {
  QuicReceivedPacketManager initial(INITIAL_DATA);
  initial.RecordPacketReceived(QuicPacketNumber(0), true, At(1));
  EXPECT_TRUE(initial.ShouldSendAckNow());
  EXPECT_EQ(initial.ack_timeout(), At(1));

  QuicReceivedPacketManager m(APPLICATION_DATA);
  // Even numbers 0 to 798 form 400 separate ranges, more than the manager keeps.
  for (uint64_t pn = 0; pn < 2 * 400; pn += 2) m.RecordPacketReceived(QuicPacketNumber(pn), true, At(1));
  QuicAckFrame ack = m.GetUpdatedAckFrame(At(2));
  EXPECT_EQ(ack.packets.NumIntervals(), QuicReceivedPacketManager::kMaxAckRanges);
  EXPECT_EQ(ack.largest_acked, QuicPacketNumber(798));  // the newest ranges are kept
  EXPECT_TRUE(ack.packets.Contains(QuicPacketNumber(798)));
  EXPECT_FALSE(m.IsAwaitingPacket(QuicPacketNumber(0)));  // dropped range: still no duplicate
  // Packet 1 never arrived, but numbers below the kept ranges are given up.
  EXPECT_FALSE(m.IsAwaitingPacket(QuicPacketNumber(1)));
}

}  // namespace
}  // namespace quic
