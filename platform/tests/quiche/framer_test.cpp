// The framer: headers, packet numbers, the frame loop and its errors, key
// phases, coalesced, version negotiation and Retry packets.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"
#include "quic_test_utils.h"
#include "quic_test_visitor.h"

namespace quic {
// Named, not anonymous: a unity batch shares one anonymous namespace among its files.
namespace framer_test {

using test::HexDecode;
using test::HexEncode;
using test::RecordingFramerVisitor;

// One secret for each direction. They differ, so a key used for the wrong direction fails to open
// the packet.
const std::string kC2S(32, '\x11');
const std::string kS2C(32, '\x22');

// A client and a server framer with 1-RTT keys (and initial keys) in place.
struct Pair {
  // Both framers speak RFC version 1 and expect connection IDs of 8 bytes. A short header doesn't
  // carry the length of its ID, so the framer has to be told, and dcid must keep that size.
  explicit Pair(uint32_t suite = kTls13Aes128GcmSha256)
      : client({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8),
        server({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER, 8) {
    client.set_visitor(&cv);
    server.set_visitor(&sv);
    // The visitors get the secrets as well, read direction first and write direction second,
    // because a key update needs the next keys derived from them. They have to match the crypters
    // set below.
    cv.SetOneRttSecrets(suite, kS2C, kC2S);
    sv.SetOneRttSecrets(suite, kC2S, kS2C);
    client.SetEncrypter(ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeEncrypter(suite, kC2S));
    client.SetDecrypter(ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeDecrypter(suite, kS2C));
    server.SetEncrypter(ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeEncrypter(suite, kS2C));
    server.SetDecrypter(ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeDecrypter(suite, kC2S));
    CrypterPair c, s;
    // Initial keys are derived from the destination connection ID, so both calls must use the same
    // dcid. The perspective decides which half encrypts and which decrypts.
    CryptoUtils::CreateInitialObfuscators(Perspective::IS_CLIENT, ParsedQuicVersion::RFCv1(), dcid, &c);
    CryptoUtils::CreateInitialObfuscators(Perspective::IS_SERVER, ParsedQuicVersion::RFCv1(), dcid, &s);
    client.SetEncrypter(ENCRYPTION_INITIAL, std::move(c.encrypter));
    client.SetDecrypter(ENCRYPTION_INITIAL, std::move(c.decrypter));
    server.SetEncrypter(ENCRYPTION_INITIAL, std::move(s.encrypter));
    server.SetDecrypter(ENCRYPTION_INITIAL, std::move(s.decrypter));
  }

  // The header form is left at its default, which is the short one. The packet number takes 2
  // bytes unless a test changes it.
  QuicPacketHeader ShortHeader(uint64_t pn) const {
    QuicPacketHeader h;
    h.destination_connection_id = dcid;
    h.packet_number = QuicPacketNumber(pn);
    h.packet_number_length = PACKET_2BYTE_PACKET_NUMBER;
    return h;
  }
  // Starts from the short header, so both kinds share the destination ID and the packet number
  // length.
  QuicPacketHeader LongHeader(QuicLongHeaderType type, uint64_t pn) const {
    QuicPacketHeader h = ShortHeader(pn);
    h.form = IETF_QUIC_LONG_HEADER_PACKET;
    h.version_flag = true;
    h.long_packet_type = type;
    h.version = ParsedQuicVersion::RFCv1();
    h.source_connection_id = scid;
    return h;
  }

  // A protected packet from the client.
  std::string Seal(const QuicPacketHeader& h, const QuicFrames& frames, EncryptionLevel level) {
    char buf[kMaxOutgoingPacketSize];
    // The last 16 bytes are held back for the authentication tag that the encryption appends.
    const size_t len = client.BuildDataPacket(h, frames, buf, sizeof(buf) - 16, level);
    EXPECT_GT(len, 0u) << client.detailed_error();
    // The header is the associated data: it is authenticated but not encrypted with the payload,
    // so its exact size marks where encryption starts.
    const size_t ad = QuicFramer::GetPacketHeaderSize(h);
    const size_t out = client.EncryptInPlace(level, h.packet_number, ad, len, sizeof(buf), buf);
    EXPECT_GT(out, 0u);
    return std::string(buf, out);
  }
  // A 1-RTT packet whose payload is the raw bytes given.
  std::string SealRaw(const std::string& payload, uint64_t pn = 1) {
    QuicPacketHeader h = ShortHeader(pn);
    // Header protection takes a 16-byte sample that starts 4 bytes after the start of the packet
    // number. With a 4-byte number, a payload of one byte plus the 16-byte tag covers it; with 2
    // bytes, 2 + 1 + 16 = 19 would fall one short of the 20 needed.
    h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
    char buf[kMaxOutgoingPacketSize];
    QuicDataWriter w(sizeof(buf), buf);
    EXPECT_TRUE(client.AppendPacketHeader(h, &w, nullptr));
    const size_t ad = w.length();
    EXPECT_TRUE(w.WriteStringPiece(payload));
    return std::string(buf, client.EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number, ad, w.length(),
                                                  sizeof(buf), buf));
  }
  // Raw 1-RTT payload from the server to the client.
  bool ToClientRaw(const std::string& payload) {
    QuicPacketHeader h = ShortHeader(1);
    h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
    char buf[kMaxOutgoingPacketSize];
    QuicDataWriter w(sizeof(buf), buf);
    EXPECT_TRUE(server.AppendPacketHeader(h, &w, nullptr));
    const size_t ad = w.length();
    EXPECT_TRUE(w.WriteStringPiece(payload));
    const size_t n = server.EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number, ad, w.length(), sizeof(buf), buf);
    return client.ProcessPacket(QuicEncryptedPacket(buf, n));
  }
  bool ToServer(const std::string& packet) {
    return server.ProcessPacket(QuicEncryptedPacket(packet.data(), packet.size()));
  }

  QuicConnectionId dcid = TestConnectionId(0x0102030405060708);
  QuicConnectionId scid = TestConnectionId(0x1112131415161718);
  // The framers keep pointers to the visitors declared below, so a Pair must not be copied or
  // moved. The visitors are registered in the constructor body, when all members exist.
  QuicFramer client, server;
  RecordingFramerVisitor cv, sv;
};

// Writes the frames with a separate framer that has no keys, which gives the bare payload without
// header or encryption.
std::string Serialize(const QuicFrames& frames) {
  QuicFramer framer({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8);
  char buf[kMaxIncomingPacketSize];
  QuicDataWriter w(sizeof(buf), buf);
  EXPECT_TRUE(framer.AppendIetfFrames(frames, &w)) << framer.detailed_error();
  return std::string(buf, w.length());
}

TEST(QuicFramerPacketNumbers, ExamplesOfTheRfc) {
  // RFC 9000, appendix A.2 and A.3.
  EXPECT_EQ(QuicFramer::GetMinPacketNumberLength(QuicPacketNumber(0xac5c02), QuicPacketNumber(0xabe8b3)),
            PACKET_2BYTE_PACKET_NUMBER);
  // The length must cover twice the distance to the largest acknowledged packet. The case above
  // has a distance of 29519, and 59038 fits 2 bytes; here it is 65611, and 131222 needs 3.
  EXPECT_EQ(QuicFramer::GetMinPacketNumberLength(QuicPacketNumber(0xace8fe), QuicPacketNumber(0xabe8b3)),
            PACKET_3BYTE_PACKET_NUMBER);
  // The next expected number is 0xa82f30eb. Putting 0x9b32 in its low 16 bits gives a value 27207
  // ahead, less than half the window of 65536, so no correction is made.
  EXPECT_EQ(QuicFramer::DecodePacketNumber(QuicPacketNumber(0xa82f30ea), 0x9b32, 16), 0xa82f9b32u);
  // An uninitialized number stands for nothing acknowledged yet; the first packet then needs a
  // single byte.
  EXPECT_EQ(QuicFramer::GetMinPacketNumberLength(QuicPacketNumber(0), QuicPacketNumber()), PACKET_1BYTE_PACKET_NUMBER);
  EXPECT_EQ(QuicFramer::DecodePacketNumber(QuicPacketNumber(), 0, 8), 0u);
  // Wrap-arounds on both sides of the window.
  EXPECT_EQ(QuicFramer::DecodePacketNumber(QuicPacketNumber(255), 0x01, 8), 257u);
  // 258 is expected, and 0xff in its low byte gives 511. That is more than 128 too high, so 256 is
  // taken off.
  EXPECT_EQ(QuicFramer::DecodePacketNumber(QuicPacketNumber(257), 0xff, 8), 255u);
  // The candidate 5 is kept: the lower bound, 11 - 128, would be negative and must not wrap
  // around.
  EXPECT_EQ(QuicFramer::DecodePacketNumber(QuicPacketNumber(10), 5, 8), 5u);
}

TEST(QuicFramerFrames, RoundTripTable) {
  static const char kData[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Without a length field the data runs to the end of the packet, so this frame can stand only in
  // last place.
  QuicStreamFrame bare;  // no offset, no fin
  bare.stream_id = 4;
  bare.data_length = 10;
  bare.data_buffer = kData;
  QuicStreamFrame full = bare;  // offset, fin, large id
  full.stream_id = 0x3fffffff;
  full.offset = 16384;
  full.fin = true;
  QuicStreamFrame empty_fin;
  empty_fin.stream_id = 8;
  empty_fin.fin = true;

  // Ranges are half open, so {1, 2} holds just packet 1. The largest acknowledged number is taken
  // from the set after all ranges are in.
  auto ack = [](std::vector<std::pair<uint64_t, uint64_t>> ranges, bool ecn) {
    auto* a = new QuicAckFrame();
    for (auto& r : ranges) a->packets.AddRange(QuicPacketNumber(r.first), QuicPacketNumber(r.second));
    a->largest_acked = a->packets.Max();
    // The wire carries the delay divided by 8 under the default exponent of 3. 800 becomes exactly
    // 100, so nothing is lost by rounding.
    a->ack_delay_time = QuicTime::Delta::FromMicroseconds(800);
    if (ecn) a->ecn_counters = QuicEcnCounts{5, 6, 1ull << 30};
    return QuicFrame(a);
  };
  std::vector<std::pair<uint64_t, uint64_t>> many;
  // The ranges hold 1, 2 and 3 packets in turn, such as 1000, then 1010 to 1011, then 1020 to
  // 1022. The gaps between them keep all 40 from merging.
  for (uint64_t i = 0; i < 40; ++i) many.emplace_back(1000 + 10 * i, 1000 + 10 * i + 1 + i % 3);
  auto* crypto = new QuicCryptoFrame();
  crypto->level = ENCRYPTION_FORWARD_SECURE;
  // The numbers here and below sit at the edges of the variable-length integer sizes: 63 is the
  // last to fit one byte and 64 needs two, 16383 and 16384 do the same for two and four bytes,
  // 1073741823 and 1073741824 for four and eight, and 4611686018427387903 is the largest that can
  // be written.
  crypto->offset = 63;
  crypto->data_length = 5;
  crypto->data_buffer = kData;
  auto* rst = new QuicRstStreamFrame();
  rst->stream_id = 1;
  rst->ietf_error_code = 6;
  rst->byte_offset = 16383;
  QuicWindowUpdateFrame max_data;
  max_data.max_data = 1073741823;
  QuicWindowUpdateFrame max_stream_data;
  max_stream_data.stream_id = 5;
  max_stream_data.max_data = 1073741824;
  QuicBlockedFrame data_blocked;
  data_blocked.offset = 64;
  QuicBlockedFrame stream_blocked;
  stream_blocked.stream_id = 9;
  stream_blocked.offset = 4611686018427387903ull;
  QuicMaxStreamsFrame max_streams;
  max_streams.stream_count = 100;
  max_streams.unidirectional = true;
  QuicStreamsBlockedFrame streams_blocked;
  // 2^60 is the largest stream count allowed; the table of malformed frames tries one more.
  streams_blocked.stream_count = 1ull << 60;
  QuicStopSendingFrame stop;
  stop.stream_id = 3;
  stop.ietf_error_code = 0x100;
  auto* ncid = new QuicNewConnectionIdFrame();
  ncid->sequence_number = 2;
  ncid->retire_prior_to = 1;
  ncid->connection_id = TestConnectionId(42);
  ncid->stateless_reset_token.fill(0xab);
  auto* rcid = new QuicRetireConnectionIdFrame();
  rcid->sequence_number = 7;
  QuicPathChallengeFrame challenge;
  challenge.data_buffer = {1, 2, 3, 4, 5, 6, 7, 8};
  QuicPathResponseFrame response;
  response.data_buffer = {8, 7, 6, 5, 4, 3, 2, 1};
  auto* token = new QuicNewTokenFrame();
  token->token = "token";
  auto* transport_close = new QuicConnectionCloseFrame(QUIC_NETWORK_IDLE_TIMEOUT, "idle");
  transport_close->transport_close_frame_type = 0x08;
  auto* app_close = new QuicConnectionCloseFrame();
  app_close->close_type = IETF_QUIC_APPLICATION_CONNECTION_CLOSE;
  app_close->wire_error_code = 0x1234;
  app_close->error_details = "bye";
  auto* msg = new QuicMessageFrame(0, kData, 7);
  QuicPaddingFrame pad;
  pad.num_padding_bytes = 3;

  // The checks below address frames by position, so a new frame shifts their indexes. The one
  // without a length field has to remain last.
  QuicFrames frames = {
      QuicFrame(full), QuicFrame(empty_fin), ack({{1, 2}}, false), ack(many, true), QuicFrame(crypto),
      QuicFrame(rst), QuicFrame(max_data), QuicFrame(max_stream_data), QuicFrame(data_blocked),
      QuicFrame(stream_blocked), QuicFrame(max_streams), QuicFrame(streams_blocked), QuicFrame(stop),
      QuicFrame(ncid), QuicFrame(rcid), QuicFrame(challenge), QuicFrame(response),
      QuicFrame(transport_close), QuicFrame(app_close), QuicFrame(msg), QuicFrame(QuicPingFrame()), QuicFrame(pad),
      QuicFrame(token), QuicFrame(QuicHandshakeDoneFrame()),
      QuicFrame(bare),  // last: no length field
  };
  const std::string wire = Serialize(frames);
  size_t predicted = 0;
  // The flag tells GetFrameLength which frame is last, since that one is written without its
  // length.
  for (size_t i = 0; i < frames.size(); ++i) predicted += QuicFramer::GetFrameLength(frames[i], i + 1 == frames.size());
  EXPECT_EQ(predicted, wire.size());

  Pair p;
  // The server is the sender because NEW_TOKEN and HANDSHAKE_DONE are refused when a client sends
  // them.
  ASSERT_TRUE(p.ToClientRaw(wire)) << p.client.detailed_error();
  ASSERT_EQ(p.cv.frames.size(), frames.size());
  // What was read serializes to the same bytes.
  EXPECT_EQ(HexEncode(Serialize(p.cv.frames)), HexEncode(wire));

  const QuicFrames& got = p.cv.frames;
  EXPECT_EQ(got[0].stream_frame.stream_id, 0x3fffffffu);
  EXPECT_EQ(got[0].stream_frame.offset, 16384u);
  EXPECT_TRUE(got[0].stream_frame.fin);
  EXPECT_EQ(std::string(got[0].stream_frame.data_buffer, 10), "0123456789");
  EXPECT_TRUE(got[1].stream_frame.fin);
  EXPECT_EQ(got[1].stream_frame.data_length, 0);
  EXPECT_EQ(got[3].ack_frame->packets.NumIntervals(), 40u);
  EXPECT_EQ(got[3].ack_frame->packets, frames[3].ack_frame->packets);
  EXPECT_EQ(got[3].ack_frame->ack_delay_time, QuicTime::Delta::FromMicroseconds(800));
  EXPECT_EQ(*got[3].ack_frame->ecn_counters, (QuicEcnCounts{5, 6, 1ull << 30}));
  EXPECT_FALSE(got[2].ack_frame->ecn_counters.has_value());
  EXPECT_EQ(got[7].window_update_frame.stream_id, 5u);
  // MAX_DATA and MAX_STREAM_DATA share one frame type here; the invalid stream ID marks the limit
  // of the whole connection.
  EXPECT_EQ(got[6].window_update_frame.stream_id, kInvalidStreamId);
  EXPECT_EQ(got[17].connection_close_frame->quic_error_code, QUIC_NETWORK_IDLE_TIMEOUT);
  EXPECT_EQ(got[17].connection_close_frame->error_details, "idle");
  EXPECT_EQ(got[17].connection_close_frame->transport_close_frame_type, 0x08u);
  EXPECT_EQ(got[18].connection_close_frame->close_type, IETF_QUIC_APPLICATION_CONNECTION_CLOSE);
  // An application close has no QuicErrorCode of its own, so the reader reports this placeholder
  // and keeps the number from the wire in wire_error_code.
  EXPECT_EQ(got[18].connection_close_frame->quic_error_code, QUIC_IETF_GQUIC_ERROR_MISSING);
  EXPECT_EQ(got[18].connection_close_frame->wire_error_code, 0x1234u);
  EXPECT_EQ(std::string(got[19].message_frame->data, got[19].message_frame->message_length), "0123456");
  EXPECT_EQ(got[21].padding_frame.num_padding_bytes, 3);
  EXPECT_EQ(got[22].new_token_frame->token, "token");
  EXPECT_EQ(p.cv.completed, 1);
  EXPECT_TRUE(p.cv.errors.empty());
  // Some frames hold heap objects, which the list does not free by itself. They have to last until
  // the comparison with frames[3] above is done.
  DeleteFrames(&frames);
}

TEST(QuicFramerFrames, MalformedFramesTable) {
  // The ACK rows count below packet 0. In 0205000006 the first block reaches 6 below 5. In
  // 020a0001020700 the first block covers 10 to 8, and a gap of 7 puts the next block at 8 - 7 - 2
  // = -1. In 020a0001010008 the second block starts at 7 and reaches 8 further down.
  struct Case {
    const char* payload_hex;
    QuicErrorCode error;
    // The exact text, with the offset of the frame's type byte in the payload. A leading PING, 01,
    // therefore moves the reported offset to 1.
    const char* detail;
    // The direction can change the result: 0700 is an empty token for the client, but a forbidden
    // frame for the server.
    bool to_client = false;
  } cases[] = {
      {"08", QUIC_INVALID_STREAM_DATA, "Unable to read stream_id. (STREAM frame at offset 0)"},
      {"0e04", QUIC_INVALID_STREAM_DATA, "Unable to read stream data offset. (STREAM frame at offset 0)"},
      {"010a0405616263", QUIC_INVALID_STREAM_DATA, "Unable to read frame data. (STREAM frame at offset 1)"},
      {"0c04ffffffffffffffff00", QUIC_INVALID_STREAM_DATA,
       "Stream data exceeds the maximum offset. (STREAM frame at offset 0)"},
      {"02050000", QUIC_INVALID_ACK_DATA, "Unable to read first ack block length. (ACK frame at offset 0)"},
      {"0205000006", QUIC_INVALID_ACK_DATA, "Underflow with first ack block length. (ACK frame at offset 0)"},
      {"020a0001020700", QUIC_INVALID_ACK_DATA, "Underflow with gap block length. (ACK frame at offset 0)"},
      {"020a0001010008", QUIC_INVALID_ACK_DATA, "Underflow with ack block length. (ACK frame at offset 0)"},
      {"03050000000102", QUIC_INVALID_ACK_DATA, "Unable to read ECN counts. (ACK frame at offset 0)"},
      {"060005616263", QUIC_INVALID_FRAME_DATA, "Invalid data length. (CRYPTO frame at offset 0)"},
      {"1c0a", QUIC_INVALID_CONNECTION_CLOSE_DATA,
       "Unable to read connection close frame type. (CONNECTION_CLOSE frame at offset 0)"},
      {"1d0a0561", QUIC_INVALID_CONNECTION_CLOSE_DATA,
       "Unable to read connection close error details. (CONNECTION_CLOSE frame at offset 0)"},
      {"18020301aa", QUIC_INVALID_NEW_CONNECTION_ID_DATA,
       "Retire_prior_to > sequence_number. (NEW_CONNECTION_ID frame at offset 0)"},
      {"18030115", QUIC_INVALID_NEW_CONNECTION_ID_DATA,
       "Invalid new connection ID length. (NEW_CONNECTION_ID frame at offset 0)"},
      {"13d000000000000001", QUIC_INVALID_MAX_STREAMS_DATA, "Stream count above 2^60. (MAX_STREAMS frame at offset 0)"},
      {"1a0102", QUIC_INVALID_PATH_CHALLENGE_DATA, "Can not read path challenge data. (PATH_CHALLENGE frame at offset 0)"},
      {"0700", QUIC_INVALID_NEW_TOKEN, "Empty new token. (NEW_TOKEN frame at offset 0)", true},
      {"0700", IETF_QUIC_PROTOCOL_VIOLATION, "Frame only a server may send. (NEW_TOKEN frame at offset 0)"},
      {"311061", QUIC_INVALID_MESSAGE_DATA, "Unable to read message data. (DATAGRAM frame at offset 0)"},
      {"1e", IETF_QUIC_PROTOCOL_VIOLATION, "Frame only a server may send. (HANDSHAKE_DONE frame at offset 0)"},
      {"4001", IETF_QUIC_PROTOCOL_VIOLATION, "Frame type is not minimally encoded. (PING frame at offset 0)"},
      {"4088", QUIC_INVALID_FRAME_DATA, "Unable to read FEC flags"},
      // An unknown type.
      {"0101214142", QUIC_INVALID_FRAME_DATA, "Illegal frame type. (unknown frame at offset 2)"},
      // A truncated TIMESTAMP_4DG stops the packet.
      {"24", QUIC_INVALID_MESSAGE_DATA, "Unable to read time stamp. (TIMESTAMP_4DG frame at offset 0)"},
      {"0124c0", QUIC_INVALID_MESSAGE_DATA, "Unable to read time stamp. (TIMESTAMP_4DG frame at offset 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload_hex);
    // Each case gets a new pair, so the error lists and counters start empty.
    Pair p;
    const std::string payload = HexDecode(c.payload_hex);
    QuicFramer& rx = c.to_client ? p.client : p.server;
    RecordingFramerVisitor& rv = c.to_client ? p.cv : p.sv;
    EXPECT_FALSE(c.to_client ? p.ToClientRaw(payload) : p.ToServer(p.SealRaw(payload)));
    EXPECT_EQ(rx.error(), c.error) << QuicErrorCodeToString(rx.error());
    EXPECT_EQ(rx.detailed_error(), c.detail);
    ASSERT_EQ(rv.errors.size(), 1u);
    // A bad frame ends the packet: one error is reported and the packet is not announced as
    // complete.
    EXPECT_EQ(rv.completed, 0);
  }
}

TEST(QuicFramerFrames, LevelRulesAndEmptyPayload) {
  Pair p;
  // STREAM is not allowed in an Initial packet.
  static const char kData[] = "x";
  QuicStreamFrame s;
  s.data_length = 1;
  s.data_buffer = kData;
  // The writer doesn't check the level, so the client can build this packet; the rule is applied
  // by the reader.
  EXPECT_FALSE(p.ToServer(p.Seal(p.LongHeader(INITIAL, 0), {QuicFrame(s)}, ENCRYPTION_INITIAL)));
  EXPECT_EQ(p.server.detailed_error(), "Frame not allowed at this encryption level. (STREAM frame at offset 0)");
  // The client may get HANDSHAKE_DONE; the visitor may stop the packet.
  Pair q;
  // Makes the visitor refuse to go on after the first frame, which ends the packet early but is
  // not an error.
  q.cv.stop_after_frames = 1;
  char buf[200];
  QuicPacketHeader h = q.ShortHeader(3);
  QuicDataWriter w(sizeof(buf), buf);
  ASSERT_TRUE(q.server.AppendPacketHeader(h, &w, nullptr));
  const size_t ad = w.length();
  // The PING after HANDSHAKE_DONE stays unread as well, which is why a single frame is expected
  // below. If reading went on, the ff bytes would fail as a frame type, because they start an
  // 8-byte integer that is cut short.
  w.WriteStringPiece(HexDecode("1e01" "ffff"));  // then garbage never read
  const size_t len = q.server.EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number, ad, w.length(), sizeof(buf), buf);
  EXPECT_TRUE(q.client.ProcessPacket(QuicEncryptedPacket(buf, len)));
  EXPECT_EQ(q.cv.frames.size(), 1u);
  EXPECT_EQ(q.cv.frames[0].type, HANDSHAKE_DONE_FRAME);
  EXPECT_TRUE(q.cv.errors.empty());
}

TEST(QuicFramerPackets, UndecryptableIsDroppedAndCounted) {
  Pair p;
  const std::string good = p.SealRaw(HexDecode("01"), 5);
  // The packet has 30 bytes: 1 flag byte, 8 of connection ID, 4 of packet number, 1 of payload and
  // 16 of tag. The changes hit the flags, the ID, byte 15, which belongs to both the tag and the
  // header protection sample, and the last byte, which lies just behind the sample.
  for (size_t i : {size_t{0}, size_t{5}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    // In the first byte this bit is the key phase, so that packet seems to belong to the next
    // phase. It must fail without starting a key update.
    bad[i] ^= 0x04;
    EXPECT_TRUE(p.ToServer(bad)) << i;
  }
  EXPECT_EQ(p.server.undecryptable_packets(), 4u);
  EXPECT_TRUE(p.sv.errors.empty());
  EXPECT_TRUE(p.sv.frames.empty());
  // The failed attempts have left the keys and packet number state usable, so the untouched packet
  // still opens.
  EXPECT_TRUE(p.ToServer(good));
  EXPECT_EQ(p.sv.frames.size(), 1u);
  // Too short to sample: dropped too.
  EXPECT_TRUE(p.ToServer(good.substr(0, 15)));
  // 15 bytes leave 6 after the flags and the connection ID, but reaching the end of the sample
  // takes 20.
  EXPECT_EQ(p.server.undecryptable_packets(), 5u);
  // No 1-RTT key yet: kept for later, not counted.
  p.server.RemoveDecrypter(ENCRYPTION_FORWARD_SECURE);
  EXPECT_TRUE(p.ToServer(good));
  ASSERT_FALSE(p.sv.undecryptable.empty());
  // The false records that no key was there to try.
  EXPECT_EQ(p.sv.undecryptable.back(), std::make_pair(ENCRYPTION_FORWARD_SECURE, false));
  EXPECT_EQ(p.server.undecryptable_packets(), 5u);
}

// A header that can't be parsed is an error and makes ProcessPacket return false, unlike a packet
// that merely fails to decrypt, which is dropped with true.
TEST(QuicFramerPackets, MalformedHeaders) {
  struct Case {
    // The rows break the header one field further each time. 0x15 announces an ID of 21 bytes
    // where 20 is the limit, 05 a token that does not follow, and 4400 is a two-byte integer for
    // 1024 bytes that are not there.
    std::string packet;
    const char* detail;
  } cases[] = {
      {"", "Unable to read first byte."},
      {HexDecode("c0000001"), "Unable to read protocol version."},
      {HexDecode("c00000000115"), "Unable to read destination connection ID."},
      {HexDecode("c000000001040102030408"), "Unable to read source connection ID."},
      {HexDecode("80000000010000"), "Fixed bit is 0 in long header."},
      {HexDecode("c0000000010000" "05"), "Unable to read retry token."},
      {HexDecode("c0000000010000" "00" "4400"), "Packet length exceeds the datagram."},
      {HexDecode("4001"), "Unable to read destination connection ID."},
      {HexDecode("00") + std::string(30, 'x'), "Fixed bit is 0 in short header."},
  };
  for (const Case& c : cases) {
    Pair p;
    EXPECT_FALSE(p.ToServer(c.packet)) << c.detail;
    EXPECT_EQ(p.server.error(), QUIC_INVALID_PACKET_HEADER);
    EXPECT_EQ(p.server.detailed_error(), c.detail);
  }
}

TEST(QuicFramerPackets, CoalescedLongAndShortHeaders) {
  Pair p;
  auto* crypto = new QuicCryptoFrame();
  static const char kHello[] = "client hello bytes";
  // Leaves out the terminating zero, so the data compares equal to the string later.
  crypto->data_length = sizeof(kHello) - 1;
  crypto->data_buffer = kHello;
  crypto->offset = 0;
  QuicPacketHeader initial = p.LongHeader(INITIAL, 0);
  initial.retry_token = "tok";
  QuicFrames f1 = {QuicFrame(crypto), QuicFrame(QuicPingFrame())};
  const std::string first = p.Seal(initial, f1, ENCRYPTION_INITIAL);
  static const char kData[] = "stream";
  QuicStreamFrame s;
  s.stream_id = 0;
  s.data_length = 6;
  s.data_buffer = kData;
  // A short header has no length field and its packet runs to the end of the datagram, so it has
  // to come last.
  const std::string second = p.Seal(p.ShortHeader(1), {QuicFrame(s)}, ENCRYPTION_FORWARD_SECURE);
  // The sealed packet holds its own copy of the bytes, so the frames can go now.
  DeleteFrames(&f1);
  // The recorded headers point into the datagram, so it has to outlive them.
  const std::string datagram = first + second;
  ASSERT_TRUE(p.ToServer(datagram)) << p.server.detailed_error();
  ASSERT_EQ(p.sv.headers.size(), 2u);
  EXPECT_EQ(p.sv.headers[0].long_packet_type, INITIAL);
  EXPECT_EQ(p.sv.headers[0].retry_token, "tok");
  EXPECT_EQ(p.sv.headers[0].source_connection_id, p.scid);
  EXPECT_EQ(p.sv.headers[1].form, IETF_QUIC_SHORT_HEADER_PACKET);
  ASSERT_EQ(p.sv.frames.size(), 3u);
  // A CRYPTO frame carries no level on the wire; the reader fills it in from the packet.
  EXPECT_EQ(p.sv.frames[0].crypto_frame->level, ENCRYPTION_INITIAL);
  EXPECT_EQ(std::string(p.sv.frames[0].crypto_frame->data_buffer, p.sv.frames[0].crypto_frame->data_length), kHello);
  EXPECT_EQ(std::string(p.sv.frames[2].stream_frame.data_buffer, 6), "stream");
  // Each packet number space keeps its own largest number, so 0 and 1 stand side by side.
  EXPECT_EQ(p.server.largest_decrypted_packet_number(INITIAL_DATA), QuicPacketNumber(0));
  EXPECT_EQ(p.server.largest_decrypted_packet_number(APPLICATION_DATA), QuicPacketNumber(1));
  // A coalesced packet for another connection is ignored.
  Pair q;
  QuicPacketHeader other = q.LongHeader(HANDSHAKE, 0);
  other.destination_connection_id = TestConnectionId(99);
  // Only the client gets a handshake key. If the server tried to open the second packet it would
  // report it as undecryptable, so the empty list below shows that the packet was skipped because
  // of its connection ID.
  q.client.SetEncrypter(ENCRYPTION_HANDSHAKE, RecordingFramerVisitor::MakeEncrypter(kTls13Aes128GcmSha256, kC2S));
  const std::string stranger = q.Seal(other, {QuicFrame(QuicPingFrame())}, ENCRYPTION_HANDSHAKE);
  ASSERT_TRUE(q.ToServer(q.Seal(q.LongHeader(INITIAL, 0), {QuicFrame(QuicPingFrame())}, ENCRYPTION_INITIAL) + stranger));
  EXPECT_EQ(q.sv.headers.size(), 1u);
  EXPECT_TRUE(q.sv.undecryptable.empty());
}

TEST(QuicFramerPackets, VersionNegotiationAndUnknownVersion) {
  Pair p;
  // The packet goes back to the client, so the client's source ID comes first and becomes the
  // destination.
  auto vn = QuicFramer::BuildVersionNegotiationPacket(p.scid, p.dcid, AllSupportedVersions());
  ASSERT_TRUE(vn);
  ASSERT_TRUE(p.client.ProcessPacket(*vn));
  ASSERT_EQ(p.cv.version_negotiation.size(), 1u);
  EXPECT_EQ(p.cv.version_negotiation[0].versions, AllSupportedVersions());
  EXPECT_EQ(p.cv.version_negotiation[0].destination_connection_id, p.scid);
  // A truncated version list is an error.
  std::string broken(vn->data(), vn->length() - 1);
  EXPECT_FALSE(p.client.ProcessPacket(QuicEncryptedPacket(broken.data(), broken.size())));
  EXPECT_EQ(p.client.error(), QUIC_INVALID_VERSION_NEGOTIATION_PACKET);
  // The server is told of a version it does not speak and reads no further.
  const std::string unknown = HexDecode("c0ff00001d08") + std::string(8, 'd') + HexDecode("00") + std::string(40, 'z');
  EXPECT_TRUE(p.ToServer(unknown));
  ASSERT_EQ(p.sv.mismatched_versions.size(), 1u);
  EXPECT_FALSE(p.sv.mismatched_versions[0].IsKnown());
  EXPECT_TRUE(p.sv.headers.empty());
}

TEST(QuicFramerPackets, RetryReachesTheClientWithItsTag) {
  Pair p;
  const QuicConnectionId new_scid = TestConnectionId(0x55);
  // The client's first destination ID, p.dcid, goes into the integrity tag but not into the
  // packet.
  auto retry = QuicFramer::BuildRetryPacket(ParsedQuicVersion::RFCv1(), p.scid, new_scid, p.dcid, "retry token");
  ASSERT_TRUE(retry);
  ASSERT_TRUE(p.client.ProcessPacket(*retry));
  ASSERT_EQ(p.cv.retries, 1);
  EXPECT_EQ(p.cv.retry_scid, new_scid);
  EXPECT_EQ(p.cv.retry_token, "retry token");
  EXPECT_TRUE(CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion::RFCv1(), p.dcid, p.cv.retry_without_tag,
                                                     p.cv.retry_tag));
  // The client has to supply the original ID itself; with any other ID the tag does not match,
  // which ties the Retry to the client's own first packet.
  EXPECT_FALSE(CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion::RFCv1(), p.scid, p.cv.retry_without_tag,
                                                      p.cv.retry_tag));
  // Servers ignore Retry packets.
  EXPECT_TRUE(p.server.ProcessPacket(*retry));
  EXPECT_EQ(p.sv.retries, 0);
}

TEST(QuicFramerPackets, KeyUpdateBothWays) {
  for (uint32_t suite : {kTls13Aes128GcmSha256, kTls13Aes256GcmSha384, kTls13Chacha20Poly1305Sha256}) {
    SCOPED_TRACE(suite);
    Pair p(suite);
    ASSERT_TRUE(p.ToServer(p.SealRaw(HexDecode("01"), 1)));
    // Sealed before the update but delivered after it, to play the part of a delayed packet.
    const std::string old_phase = p.SealRaw(HexDecode("01"), 2);
    ASSERT_TRUE(p.client.DoKeyUpdate(KeyUpdateReason::kLocalForTests));
    EXPECT_TRUE(p.client.current_key_phase_bit());
    // A second update has to wait until a packet in the new phase comes back, which shows that the
    // peer has the new keys.
    EXPECT_FALSE(p.client.DoKeyUpdate(KeyUpdateReason::kLocalForTests));  // until the peer follows
    // The flipped phase bit in packet 3 makes the server try the next keys, and it follows the
    // update once the packet opens.
    ASSERT_TRUE(p.ToServer(p.SealRaw(HexDecode("01"), 3)));
    EXPECT_EQ(p.sv.key_updates, std::vector<KeyUpdateReason>{KeyUpdateReason::kRemote});
    EXPECT_TRUE(p.server.current_key_phase_bit());
    // A reordered packet of the old phase still opens.
    ASSERT_TRUE(p.ToServer(old_phase));
    // Packets 1, 3 and 2 each brought one PING. Packet 2 has a lower number than the first one of
    // the new phase, so the server uses its previous keys for it.
    EXPECT_EQ(p.sv.frames.size(), 3u);
    EXPECT_EQ(p.server.undecryptable_packets(), 0u);
    // The server answers in the new phase, which completes the client's update.
    char buf[100];
    QuicPacketHeader h = p.ShortHeader(1);
    // Four bytes of packet number, so that the one-byte payload still leaves a full header
    // protection sample.
    h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
    QuicDataWriter w(sizeof(buf), buf);
    ASSERT_TRUE(p.server.AppendPacketHeader(h, &w, nullptr));
    const size_t ad = w.length();
    w.WriteUInt8(0x01);
    const size_t n = p.server.EncryptInPlace(ENCRYPTION_FORWARD_SECURE, h.packet_number, ad, w.length(), sizeof(buf), buf);
    ASSERT_TRUE(p.client.ProcessPacket(QuicEncryptedPacket(buf, n))) << p.client.detailed_error();
    EXPECT_EQ(p.cv.frames.size(), 1u);
    EXPECT_TRUE(p.cv.errors.empty());
    // The server's answer has confirmed the first update, so the next one is allowed.
    EXPECT_TRUE(p.client.DoKeyUpdate(KeyUpdateReason::kLocalForTests));
    // Once the old keys are gone an old-phase packet is dropped, not an error.
    p.server.DiscardPreviousOneRttKeys();
    EXPECT_TRUE(p.ToServer(old_phase));
    EXPECT_EQ(p.sv.frames.size(), 3u);
  }
}

TEST(QuicFramerPackets, StatelessReset) {
  Pair p;
  p.cv.has_reset_token = true;
  p.cv.reset_token.fill(0x77);
  // The token is the last 16 bytes of what otherwise looks like a short header packet: 1 + 8 + 16
  // = 25 bytes.
  std::string reset = HexDecode("41") + std::string(8, 'r') + std::string(16, '\x77');
  EXPECT_TRUE(p.client.ProcessPacket(QuicEncryptedPacket(reset.data(), reset.size())));
  EXPECT_EQ(p.cv.stateless_resets, 1);
  // One changed bit in the token makes this an ordinary undecryptable packet, which is dropped and
  // leaves the count at 1.
  reset.back() ^= 1;
  EXPECT_TRUE(p.client.ProcessPacket(QuicEncryptedPacket(reset.data(), reset.size())));
  EXPECT_EQ(p.cv.stateless_resets, 1);
}

TEST(QuicFramerPackets, AppendRefusesUnknownFrameTypes) {
  QuicFramer framer({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8);
  RecordingFramerVisitor v;
  framer.set_visitor(&v);
  char buf[64];
  QuicDataWriter w(sizeof(buf), buf);
  QuicFrame fec;
  fec.type = FEC_FRAME;
  EXPECT_FALSE(framer.AppendFrame(fec, true, &w));
  EXPECT_EQ(framer.detailed_error(), "Tried to append unknown frame type.");
  // A frame that does not fit fails without writing past the buffer.
  static const char kData[100] = {};
  QuicStreamFrame s;
  s.data_length = 100;
  s.data_buffer = kData;
  // The writer is limited to 20 of the buffer's 64 bytes, too few for 100 bytes of data.
  QuicDataWriter small(20, buf);
  EXPECT_FALSE(framer.AppendFrame(QuicFrame(s), false, &small));
  // The frame's first fields may already be written when the data turns out not to fit, so the
  // length need not be 0.
  EXPECT_LE(small.length(), 20u);
}

TEST(QuicFramerPackets, ShortPayloadsArePaddedForTheSample) {
  Pair p;
  QuicPacketHeader h = p.ShortHeader(9);
  h.packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  const std::string pkt = p.Seal(h, {QuicFrame(QuicPingFrame())}, ENCRYPTION_FORWARD_SECURE);
  // The sample starts 4 bytes after the start of the packet number. One byte of number and one of
  // PING leave two to fill, so 2 bytes of padding are added: 1 flag byte, 8 of ID, 4 of number and
  // payload, and 16 of tag make 29.
  EXPECT_EQ(pkt.size(), 1 + 8 + 4 + 16u);
  ASSERT_TRUE(p.ToServer(pkt));
  // The run of two padding bytes is read as a single frame.
  ASSERT_EQ(p.sv.frames.size(), 2u);
  // In front: the last frame may run to the end of the packet.
  EXPECT_EQ(p.sv.frames[0].type, PADDING_FRAME);
  EXPECT_EQ(p.sv.frames[1].type, PING_FRAME);
  EXPECT_EQ(p.sv.headers[0].packet_number, QuicPacketNumber(9));
}

}  // namespace framer_test
}  // namespace quic
