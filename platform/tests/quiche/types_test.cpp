// Value types whose numbers and texts callers depend on.
#include <gtest/gtest.h>

#include "quic/core/quic_bandwidth.h"
#include "quic/core/quic_buffer_allocator.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"
#include "quic/core/quic_versions.h"

namespace quic {
namespace {

// A tag packs four characters into 32 bits with the first in the lowest byte: 'R' (0x52) ends up
// last in the hex number and 'K' (0x4b) first. Written to memory in little-endian order, the bytes
// spell RACK.
TEST(QuicTypes, TagHasFirstCharacterInLowestByte) {
  const QuicTag tag = MakeQuicTag('R', 'A', 'C', 'K');
  EXPECT_EQ(tag, 0x4b434152u);
  EXPECT_EQ(QuicTagToString(tag), "RACK");
  // A zero last byte is left out of the text, so a three-character tag prints as three characters.
  EXPECT_EQ(QuicTagToString(MakeQuicTag('I', 'W', '5', 0)), "IW5");
  // The bytes 1 to 4 are not printable characters, so the text falls back to the eight hex digits
  // of the number.
  EXPECT_EQ(QuicTagToString(0x01020304), "01020304");
  EXPECT_TRUE(ContainsQuicTag({1, tag}, tag));
}

TEST(QuicTypes, BandwidthText) {
  // The rows around 80000 fix where the unit changes. 79999 still prints as whole bits, with the
  // bytes cut by integer division (79999 / 8 gives 9999), while 80000 prints as kbits with two
  // decimals.
  struct {
    int64_t bps;
    const char* text;
  } cases[] = {
      {1500000, "1500.00 kbits/s (187.50 kbytes/s)"},
      {79999, "79999 bits/s (9999 bytes/s)"},
      {80000, "80.00 kbits/s (10.00 kbytes/s)"},
      {8000000, "8.00 Mbits/s (1.00 Mbytes/s)"},
      {12000000000, "12.00 Gbits/s (1.50 Gbytes/s)"},
      {0, "0 bits/s (0 bytes/s)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuicBandwidth::FromBitsPerSecond(c.bps).ToDebuggingValue(), c.text) << c.bps;
}

TEST(QuicTypes, BandwidthArithmetic) {
  // 1250 bytes are 10000 bits; in 10 ms that is 1000000 bits/s or 125000 bytes/s. Hence 250000
  // bytes in two seconds, and one second for 125000 bytes.
  const QuicBandwidth b = QuicBandwidth::FromBytesAndTimeDelta(1250, QuicTime::Delta::FromMilliseconds(10));
  EXPECT_EQ(b.ToBitsPerSecond(), 1000000);
  EXPECT_EQ(b.ToBytesPerPeriod(QuicTime::Delta::FromSeconds(2)), 250000u);
  EXPECT_EQ(b.TransferTime(125000), QuicTime::Delta::FromSeconds(1));
  // Neither zero case may divide by zero: no bandwidth means an infinite transfer time, and an
  // empty time span gives zero bandwidth.
  EXPECT_TRUE(QuicBandwidth::Zero().TransferTime(1).IsInfinite());
  EXPECT_TRUE(QuicBandwidth::FromBytesAndTimeDelta(5, QuicTime::Delta::Zero()).IsZero());
}

TEST(QuicTypes, TimeIsMicroseconds) {
  const QuicTime t = QuicClockBase::CreateTimeFromMicroseconds(1500);
  EXPECT_EQ((t + QuicTime::Delta::FromMilliseconds(2)).ToDebuggingValue(), 3500);
  EXPECT_EQ((t - QuicTime::Zero()).ToMicroseconds(), 1500);
  EXPECT_EQ(QuicTime::Delta::FromSeconds(3).ToMilliseconds(), 3000);
  // The zero time doubles as the unset state, so it can't stand for a real moment.
  EXPECT_FALSE(QuicTime::Zero().IsInitialized());
  EXPECT_EQ(QuicTime::Delta::FromMilliseconds(25).ToDebuggingValue(), "25ms");
}

TEST(QuicTypes, PacketNumberUnsetState) {
  QuicPacketNumber pn;
  EXPECT_FALSE(pn.IsInitialized());
  EXPECT_EQ(pn.ToString(), "uninitialized");
  // On an unset number UpdateMax takes over the argument. After that a smaller number (3) or an
  // unset one leaves the 7 in place.
  pn.UpdateMax(QuicPacketNumber(7));
  EXPECT_EQ(pn, QuicPacketNumber(7));
  pn.UpdateMax(QuicPacketNumber(3));
  pn.UpdateMax(QuicPacketNumber());
  EXPECT_EQ(pn.ToUint64(), 7u);
  pn.Clear();
  EXPECT_FALSE(pn.IsInitialized());
}

TEST(QuicTypes, ConnectionIdText) {
  EXPECT_EQ(EmptyQuicConnectionId().ToString(), "0");
  // The 64-bit number becomes eight bytes, highest first, so the hex text shows the same digits as
  // the literal.
  EXPECT_EQ(TestConnectionId(0x8394c8f03e515708).ToString(), "8394c8f03e515708");
  const char longer[25] = {};
  EXPECT_EQ(QuicConnectionId(longer, 25).length(), kQuicMaxConnectionIdLength);
  EXPECT_NE(TestConnectionId(1), TestConnectionId(2));
}

// Each constant is compared with a literal, not with another constant. Inserting or removing an
// enumerator ahead of one of these shifts its value and fails here.
TEST(QuicTypes, NumbersCallersStore) {
  EXPECT_EQ(ENCRYPTION_INITIAL, 0);
  EXPECT_EQ(ENCRYPTION_HANDSHAKE, 1);
  EXPECT_EQ(ENCRYPTION_ZERO_RTT, 2);
  EXPECT_EQ(ENCRYPTION_FORWARD_SECURE, 3);
  EXPECT_EQ(FEC_FRAME, 23);
  EXPECT_EQ(FEEDBACK_FRAME, 24);
  EXPECT_EQ(TIMESTAMP_4DG_FRAME, 25);
  EXPECT_EQ(COALESCE, 1);
  EXPECT_EQ(FAILED_TO_WRITE_COALESCED_PACKET, 5);
  EXPECT_EQ(WRITE_STATUS_BLOCKED_DATA_BUFFERED, 2);
  EXPECT_EQ(WRITE_STATUS_ERROR, 3);
  EXPECT_EQ(MESSAGE_STATUS_TOO_LARGE, 4);
  EXPECT_EQ(MESSAGE_STATUS_INTERNAL_ERROR, 5);
  EXPECT_EQ(SEND_CONNECTION_CLOSE_PACKET, 2);
  EXPECT_EQ(static_cast<int>(ConnectionCloseSource::FROM_SELF), 1);
  EXPECT_EQ(kCCPercept, 7);
  EXPECT_EQ(QUIC_STREAM_CANCELLED, 6u);
  EXPECT_STREQ(ENDPOINT(Perspective::IS_CLIENT), "Client: ");
  const std::pair<QuicErrorCode, int> errors[] = {
      {QUIC_INVALID_FRAME_DATA, 4}, {QUIC_INVALID_STREAM_ID, 17}, {QUIC_NETWORK_IDLE_TIMEOUT, 25},
      {QUIC_PACKET_WRITE_ERROR, 27}, {QUIC_PACKET_READ_ERROR, 51},
      {QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA, 59},
      {QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS, 81},
      {QUIC_CONNECTION_MIGRATION_TOO_MANY_CHANGES, 82}, {QUIC_CONNECTION_MIGRATION_NO_NEW_NETWORK, 83},
      {QUIC_STREAM_SEQUENCER_INVALID_STATE, 95}, {QUIC_STREAM_LENGTH_OVERFLOW, 98},
      {QUIC_CONNECTION_MIGRATION_DISABLED_BY_CONFIG, 99}, {QUIC_CONNECTION_MIGRATION_INTERNAL_ERROR, 100},
      {QUIC_CONNECTION_MIGRATION_HANDSHAKE_UNCONFIRMED, 111}, {QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET, 129},
  };
  for (const auto& e : errors) EXPECT_EQ(static_cast<int>(e.first), e.second) << QuicErrorCodeToString(e.first);
  EXPECT_STREQ(QuicErrorCodeToString(QUIC_INVALID_MESSAGE_DATA), "QUIC_INVALID_MESSAGE_DATA");
}

TEST(QuicTypes, Versions) {
  const ParsedQuicVersion v1 = ParsedQuicVersion::RFCv1();
  EXPECT_EQ(v1.handshake_protocol, 2);
  EXPECT_EQ(v1.transport_version, 80);
  EXPECT_TRUE(v1.HasIetfQuicFrames());
  EXPECT_EQ(CreateQuicVersionLabel(v1), 0x00000001u);
  // A label has to lead back to the version it was made from, so no two supported versions may
  // share one.
  for (const ParsedQuicVersion& v : AllSupportedVersions()) {
    EXPECT_TRUE(v.IsKnown());
    EXPECT_EQ(ParseQuicVersionLabel(CreateQuicVersionLabel(v)), v) << v;
  }
  // A label that matches no supported version yields a version whose IsKnown() is false, which is
  // what a caller has to check.
  EXPECT_FALSE(ParseQuicVersionLabel(0xff00001d).IsKnown());
  EXPECT_FALSE(ParsedQuicVersion(PROTOCOL_NO_ENCRYPTION, QUIC_VERSION_46).HasIetfQuicFrames());
}

TEST(QuicTypes, MemSliceSharesItsBuffer) {
  QuicMemSlice a("hello", 5);
  EXPECT_EQ(a.use_count(), 1);
  {
    // Copying a slice adds a reference to the same bytes, hence the equal data pointers. Leaving
    // the inner scope drops that reference, and the count returns to 1 with the text still
    // readable through a.
    QuicMemSlice b = a;
    EXPECT_EQ(a.use_count(), 2);
    EXPECT_EQ(b.data(), a.data());
  }
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(a.AsString(), "hello");
  a.Reset();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.use_count(), 0);
}

}  // namespace
}  // namespace quic
