// The packet creator: CRYPTO data split over packets that the peer's framer
// opens, a client's Initial padded to 1,200 bytes, the 1,452-byte ceiling,
// fates and packet numbers per space.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_packet_creator.h"
#include "quic_test_utils.h"
#include "quic_test_visitor.h"

namespace quic {
namespace {

using test::RecordingFramerVisitor;

// Drives a client's packet creator and inspects what comes out, both as raw packets and as frames
// decoded by a server framer. The creator hands each finished packet to the delegate, which stores
// it as a Sent record; the test then feeds those bytes to the server, whose visitor collects the
// frames. Keys are installed for the client-to-server direction only, at the Initial and Handshake
// levels. The absence of a 1-RTT key is used to provoke the failure path.
struct Sent {
  std::string bytes;
  EncryptionLevel level;
  uint64_t number;
  SerializedPacketFate fate;
  size_t retransmittable;
};

// Answers with the same fate for every packet, whatever its level, so a test sets fate before the
// packet is built. Errors are recorded rather than raised, which lets a test assert that there
// were none or exactly one.
struct Delegate : QuicPacketCreator::DelegateInterface {
  SerializedPacketFate fate = SEND_TO_WRITER;
  std::vector<Sent> sent;
  std::vector<std::string> errors;
  SerializedPacketFate GetSerializedPacketFate(bool, EncryptionLevel) override { return fate; }
  void OnSerializedPacket(SerializedPacket p) override {
    // The bytes are copied into a string, so the record does not depend on how long the creator
    // keeps its buffer.
    sent.push_back({std::string(p.encrypted_buffer, p.encrypted_length), p.encryption_level,
                    p.packet_number.ToUint64(), p.fate, p.retransmittable_frames.size()});
  }
  void OnUnrecoverableError(QuicErrorCode, const std::string& d) override { errors.push_back(d); }
};

// Member order matters: creator is built from dcid, client and delegate, so these have to be
// declared before it.
struct Fixture {
  QuicConnectionId dcid = TestConnectionId(0x42), scid = TestConnectionId(0x43);
  QuicFramer client{{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8};
  QuicFramer server{{ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER, 8};
  RecordingFramerVisitor cv, sv;
  Delegate delegate;
  QuicPacketCreator creator{dcid, &client, &delegate};
  Fixture() {
    client.set_visitor(&cv);
    server.set_visitor(&sv);
    client.set_version(ParsedQuicVersion::RFCv1());
    CrypterPair c, s;
    // Both sides derive their Initial keys from the same client-chosen destination ID, which makes
    // the client's encrypter match the server's decrypter.
    CryptoUtils::CreateInitialObfuscators(Perspective::IS_CLIENT, ParsedQuicVersion::RFCv1(), dcid, &c);
    CryptoUtils::CreateInitialObfuscators(Perspective::IS_SERVER, ParsedQuicVersion::RFCv1(), dcid, &s);
    client.SetEncrypter(ENCRYPTION_INITIAL, std::move(c.encrypter));
    server.SetDecrypter(ENCRYPTION_INITIAL, std::move(s.decrypter));
    const std::string secret(32, '\x11');
    client.SetEncrypter(ENCRYPTION_HANDSHAKE, RecordingFramerVisitor::MakeEncrypter(kTls13Aes128GcmSha256, secret));
    server.SetDecrypter(ENCRYPTION_HANDSHAKE, RecordingFramerVisitor::MakeDecrypter(kTls13Aes128GcmSha256, secret));
    creator.SetSourceConnectionId(scid);
  }
};

TEST(QuicPacketCreator, CryptoDataSpansPacketsThePeerOpens) {
  Fixture f;
  std::string hello(3000, '\0');
  // Stepping by 7 gives all 256 byte values before the pattern repeats, so data shifted by
  // anything but a multiple of 256 shows up in the comparison.
  for (size_t i = 0; i < hello.size(); ++i) hello[i] = static_cast<char>(i * 7);
  EXPECT_EQ(f.creator.ConsumeCryptoData(ENCRYPTION_INITIAL, hello, 0), hello.size());
  // Two packets of at most 1452 bytes total 2904, which cannot carry 3000, so at least three are
  // needed.
  ASSERT_GE(f.delegate.sent.size(), 3u);
  std::string reassembled;
  for (size_t i = 0; i < f.delegate.sent.size(); ++i) {
    const Sent& s = f.delegate.sent[i];
    EXPECT_EQ(s.number, i + 1);
    EXPECT_EQ(s.level, ENCRYPTION_INITIAL);
    EXPECT_GE(s.bytes.size(), kMinInitialPacketSize) << "packet " << i;
    EXPECT_LE(s.bytes.size(), kMaxOutgoingPacketSize) << "packet " << i;
    EXPECT_EQ(s.retransmittable, 1u);
    ASSERT_TRUE(f.server.ProcessPacket(QuicEncryptedPacket(s.bytes.data(), s.bytes.size())))
        << f.server.detailed_error();
  }
  for (const QuicFrame& fr : f.sv.frames)
    if (fr.type == CRYPTO_FRAME) {
      // Each offset must equal the length gathered so far, which rules out gaps, overlaps and
      // reordering.
      EXPECT_EQ(fr.crypto_frame->offset, reassembled.size());
      reassembled.append(fr.crypto_frame->data_buffer, fr.crypto_frame->data_length);
    }
  EXPECT_EQ(reassembled, hello);
  EXPECT_TRUE(f.delegate.errors.empty());

  // Handshake packets are not padded and count from 1 in their own space.
  f.creator.ConsumeCryptoData(ENCRYPTION_HANDSHAKE, "finished", 0);
  // This refers to an element of sent, so no further packet may be serialized while hs is in use.
  const Sent& hs = f.delegate.sent.back();
  EXPECT_EQ(hs.level, ENCRYPTION_HANDSHAKE);
  EXPECT_EQ(hs.number, 1u);
  EXPECT_LT(hs.bytes.size(), 100u);
  EXPECT_TRUE(f.server.ProcessPacket(QuicEncryptedPacket(hs.bytes.data(), hs.bytes.size())));
  // With three Initials numbered 1 to 3 the next number is 4, and sent also holds 4 entries
  // because of the Handshake packet.
  EXPECT_EQ(f.creator.NextSendingPacketNumber(INITIAL_DATA).ToUint64(), f.delegate.sent.size());
}

TEST(QuicPacketCreator, LengthCeilingFatesAndMissingKeys) {
  Fixture f;
  f.creator.SetMaxPacketLength(9000);
  EXPECT_EQ(f.creator.max_packet_length(), kMaxOutgoingPacketSize);
  f.delegate.fate = COALESCE;
  f.creator.set_encryption_level(ENCRYPTION_HANDSHAKE);
  EXPECT_TRUE(f.creator.AddFrame(QuicFrame(QuicPingFrame()), NOT_RETRANSMISSION));
  size_t before = f.creator.BytesFree();
  EXPECT_TRUE(f.creator.AddPaddingFrame(10));
  EXPECT_EQ(f.creator.BytesFree(), before - 10);
  // Ten of the free bytes are already used, so asking for the earlier total is 10 too many and is
  // refused.
  EXPECT_FALSE(f.creator.AddPaddingFrame(static_cast<int>(before)));
  f.creator.FlushCurrentPacket();
  ASSERT_EQ(f.delegate.sent.size(), 1u);
  EXPECT_EQ(f.delegate.sent[0].fate, COALESCE);
  EXPECT_EQ(f.delegate.sent[0].retransmittable, 1u);  // the PING

  // No 1-RTT key yet: the delegate hears of the failure, nothing is sent.
  f.creator.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  f.creator.AddFrame(QuicFrame(QuicPingFrame()), NOT_RETRANSMISSION);
  f.creator.FlushCurrentPacket();
  EXPECT_EQ(f.delegate.sent.size(), 1u);
  ASSERT_EQ(f.delegate.errors.size(), 1u);
  // The PING that could not be encrypted is dropped rather than kept for a later packet.
  EXPECT_FALSE(f.creator.HasPendingFrames());
}

}  // namespace
}  // namespace quic
