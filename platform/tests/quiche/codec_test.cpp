// Data writer and reader: network order, varints, bounds.
#include <gtest/gtest.h>

#include <string>

#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic_test_utils.h"

namespace quic {
namespace {

using test::HexDecode;
using test::HexEncode;

// Checks the wire codec by writing values with QuicDataWriter, reading them back with
// QuicDataReader and comparing the bytes in between as hex. Reader and writer each keep a position
// that advances only on success, so the failure tests assert the position as well as the result.
// Variable-length integers get the closest look, because their length is part of the encoding; the
// rest covers fixed-width integers, prefixed strings, connection ids and shortened readers.
TEST(QuicDataCodec, VarIntExamplesOfTheRfc) {
  // RFC 9000, Appendix A.1.
  struct {
    const char* hex;
    uint64_t value;
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
  };
  for (const auto& c : cases) {
    const std::string wire = HexDecode(c.hex);
    QuicDataReader reader(wire);
    // The top two bits of the first byte give the length: 0xc2 starts with 11 for 8 bytes, 0x9d
    // with 10 for 4, 0x7b with 01 for 2 and 0x25 with 00 for 1.
    EXPECT_EQ(reader.PeekVarInt62Length(), wire.size());
    uint64_t v = 0;
    ASSERT_TRUE(reader.ReadVarInt62(&v)) << c.hex;
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(reader.IsDoneReading());
    char buf[8];
    QuicDataWriter writer(sizeof(buf), buf);
    // Forcing the original length reproduces longer forms too: 37 in two bytes is 0x4000 | 0x25,
    // or 4025.
    ASSERT_TRUE(writer.WriteVarInt62WithForcedLength(
        v, static_cast<QuicVariableLengthIntegerLength>(wire.size())));
    EXPECT_EQ(HexEncode(std::string(buf, writer.length())), c.hex);
    // WriteVarInt62 picks the shortest form, so for 4025 it would give 25 and not match.
    if (c.shortest) {
      QuicDataWriter w2(sizeof(buf), buf);
      ASSERT_TRUE(w2.WriteVarInt62(v));
      EXPECT_EQ(HexEncode(std::string(buf, w2.length())), c.hex);
    }
  }
}

TEST(QuicDataCodec, VarIntLengthBoundaries) {
  // RFC 9000, section 16: the largest value of each length and the next one.
  struct {
    uint64_t value;
    size_t length;
  } cases[] = {{0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {1073741823, 4},
               {1073741824, 8}, {4611686018427387903ull, 8}};
  for (const auto& c : cases) {
    char buf[8];
    QuicDataWriter writer(sizeof(buf), buf);
    EXPECT_EQ(QuicDataWriter::GetVarInt62Len(c.value), c.length) << c.value;
    ASSERT_TRUE(writer.WriteVarInt62(c.value));
    EXPECT_EQ(writer.length(), c.length);
    QuicDataReader reader(buf, writer.length());
    uint64_t v;
    ASSERT_TRUE(reader.ReadVarInt62(&v));
    EXPECT_EQ(v, c.value);
  }
  char buf[8];
  QuicDataWriter writer(sizeof(buf), buf);
  // This is 2^62, one more than fits in the 62 bits left beside the length prefix.
  EXPECT_FALSE(writer.WriteVarInt62(4611686018427387904ull));
  // A one-byte form has six value bits, so 63 is its limit.
  EXPECT_FALSE(writer.WriteVarInt62WithForcedLength(64, VARIABLE_LENGTH_INTEGER_LENGTH_1));
  EXPECT_EQ(writer.length(), 0u);
}

TEST(QuicDataCodec, IntegersInNetworkOrder) {
  char buf[32];
  QuicDataWriter writer(sizeof(buf), buf);
  ASSERT_TRUE(writer.WriteUInt8(0x01));
  ASSERT_TRUE(writer.WriteUInt16(0x0203));
  ASSERT_TRUE(writer.WriteUInt32(0x04050607));
  ASSERT_TRUE(writer.WriteUInt64(0x08090a0b0c0d0e0full));
  ASSERT_TRUE(writer.WriteBytesToUInt64(3, 0x101112));
  // The tag goes out in the order of its characters, 4f 56 30 31.
  ASSERT_TRUE(writer.WriteTag(MakeQuicTag('O', 'V', '0', '1')));
  EXPECT_EQ(HexEncode(std::string(buf, writer.length())),
            "0102030405060708090a0b0c0d0e0f1011124f563031");
  QuicDataReader reader(buf, writer.length());
  uint8_t a; uint16_t b; uint32_t c; uint64_t d, e; QuicTag t;
  ASSERT_TRUE(reader.ReadUInt8(&a) && reader.ReadUInt16(&b) && reader.ReadUInt32(&c) &&
              reader.ReadUInt64(&d) && reader.ReadBytesToUInt64(3, &e) && reader.ReadTag(&t));
  EXPECT_EQ(a, 0x01); EXPECT_EQ(b, 0x0203); EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(d, 0x08090a0b0c0d0e0full); EXPECT_EQ(e, 0x101112u);
  EXPECT_EQ(t, MakeQuicTag('O', 'V', '0', '1'));
  EXPECT_TRUE(reader.IsDoneReading());
}

TEST(QuicDataCodec, NothingPastTheEnd) {
  // A failed write or read leaves position and buffer as they were.
  char buf[5] = {'x', 'x', 'x', 'x', 'x'};
  // The writer is told of only 3 of the 5 bytes, so an overrun would change the trailing x bytes
  // and be seen.
  QuicDataWriter writer(3, buf);
  EXPECT_FALSE(writer.WriteUInt32(1));
  // Needs one length byte and three characters, 4 bytes in all; "ab" below needs exactly 3 and
  // fits.
  EXPECT_FALSE(writer.WriteStringPieceVarInt62("abc"));
  EXPECT_FALSE(writer.WriteLengthPrefixedConnectionId(TestConnectionId(1)));
  EXPECT_EQ(writer.length(), 0u);
  EXPECT_EQ(std::string(buf, 5), "xxxxx");
  EXPECT_TRUE(writer.WriteStringPieceVarInt62("ab"));
  EXPECT_EQ(writer.remaining(), 0u);

  const std::string wire = HexDecode("05616263");  // length 5, 3 bytes follow
  QuicDataReader reader(wire);
  std::string_view s;
  EXPECT_FALSE(reader.ReadStringPieceVarInt62(&s));
  // The length itself was readable, so the reader has to step back over it when the body turns out
  // short.
  EXPECT_EQ(reader.PreviouslyReadBytes(), 0u);
  uint64_t v;
  const std::string truncated_wire = HexDecode("c2197c");
  QuicDataReader truncated(truncated_wire);
  // The first byte announces 8 bytes, but only 3 are there.
  EXPECT_FALSE(truncated.ReadVarInt62(&v));
  QuicConnectionId id;
  // Length 0x15 is 21, above the 20-byte limit for connection ids. All 21 bytes are present, so
  // only that limit can cause the refusal.
  const std::string long_id_wire = HexDecode("15") + std::string(21, 'a');
  QuicDataReader long_id(long_id_wire);
  EXPECT_FALSE(long_id.ReadLengthPrefixedConnectionId(&id));
  EXPECT_EQ(long_id.BytesRemaining(), 22u);
  QuicDataReader empty("", 0);
  uint8_t b;
  EXPECT_FALSE(empty.ReadUInt8(&b));
  EXPECT_FALSE(empty.PeekByte(&b));
  EXPECT_EQ(empty.PeekVarInt62Length(), VARIABLE_LENGTH_INTEGER_LENGTH_0);
}

TEST(QuicDataCodec, TruncateRemainingBoundsTheReader) {
  const std::string wire = "abcdef";
  QuicDataReader reader(wire);
  ASSERT_TRUE(reader.Seek(2));
  // Four bytes remain after the seek, so a limit of 5 would extend the reader and is refused.
  EXPECT_FALSE(reader.TruncateRemaining(5));
  ASSERT_TRUE(reader.TruncateRemaining(2));
  EXPECT_EQ(reader.ReadRemainingPayload(), "cd");
  EXPECT_TRUE(reader.IsDoneReading());
}

}  // namespace
}  // namespace quic
