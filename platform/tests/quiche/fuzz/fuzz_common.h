// The receiving side the packet fuzzer drives: a server framer with the
// Initial keys of the RFC 9001 sample connection id and 1-RTT keys, and a
// client framer that seals payloads for it.
#pragma once

#include <memory>
#include <string>

#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"
#include "quic_test_utils.h"
#include "quic_test_visitor.h"

namespace quic {
namespace fuzz {

// Joins a client and a server framer in one object whose constructor installs matching keys, so
// that whatever the client seals the server can open. Seal turns arbitrary bytes into a protected
// packet, and ToServer or a direct ProcessPacket call feeds a datagram to the server framer, which
// reports to its visitor. The sample connection id ties the two together: both sides derive their
// Initial keys from it, Seal writes it into each header, and its 8 bytes match the id length given
// to both framers. The framers hold pointers to the visitors beside them, so a pair has to stay
// where it was built.
inline QuicConnectionId SampleDcid() {
  const std::string id = test::HexDecode("8394c8f03e515708");
  return QuicConnectionId(id.data(), 8);
}

struct FuzzPair {
  FuzzPair()
      : client({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_CLIENT, 8),
        server({ParsedQuicVersion::RFCv1()}, QuicTime::Zero(), Perspective::IS_SERVER, 8) {
    // One secret per direction, each 32 bytes long like a SHA-256 hash.
    const std::string c2s(32, '\x11'), s2c(32, '\x22');
    client.set_visitor(&cv);
    server.set_visitor(&sv);
    // The secret a side reads with comes first and the one it writes with second, hence the swap
    // between the two calls.
    sv.SetOneRttSecrets(kTls13Aes128GcmSha256, c2s, s2c);
    cv.SetOneRttSecrets(kTls13Aes128GcmSha256, s2c, c2s);
    CrypterPair c, s;
    CryptoUtils::CreateInitialObfuscators(Perspective::IS_CLIENT, ParsedQuicVersion::RFCv1(), SampleDcid(), &c);
    CryptoUtils::CreateInitialObfuscators(Perspective::IS_SERVER, ParsedQuicVersion::RFCv1(), SampleDcid(), &s);
    client.SetEncrypter(ENCRYPTION_INITIAL, std::move(c.encrypter));
    server.SetDecrypter(ENCRYPTION_INITIAL, std::move(s.decrypter));
    server.SetEncrypter(ENCRYPTION_INITIAL, std::move(s.encrypter));
    client.SetDecrypter(ENCRYPTION_INITIAL, std::move(c.decrypter));
    client.SetEncrypter(ENCRYPTION_FORWARD_SECURE, test::RecordingFramerVisitor::MakeEncrypter(kTls13Aes128GcmSha256, c2s));
    server.SetDecrypter(ENCRYPTION_FORWARD_SECURE, test::RecordingFramerVisitor::MakeDecrypter(kTls13Aes128GcmSha256, c2s));
    client.SetEncrypter(ENCRYPTION_HANDSHAKE, test::RecordingFramerVisitor::MakeEncrypter(kTls13Aes128GcmSha256, c2s));
    server.SetDecrypter(ENCRYPTION_HANDSHAKE, test::RecordingFramerVisitor::MakeDecrypter(kTls13Aes128GcmSha256, c2s));
  }

  // The bytes as the payload of a protected client packet at the level.
  std::string Seal(const std::string& payload, EncryptionLevel level, uint64_t pn) {
    QuicPacketHeader h;
    h.destination_connection_id = SampleDcid();
    h.source_connection_id = TestConnectionId(0x51);
    h.packet_number = QuicPacketNumber(pn);
    h.packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
    if (level != ENCRYPTION_FORWARD_SECURE) {
      h.form = IETF_QUIC_LONG_HEADER_PACKET;
      h.version_flag = true;
      h.version = ParsedQuicVersion::RFCv1();
      h.long_packet_type = level == ENCRYPTION_INITIAL ? INITIAL : HANDSHAKE;
    }
    char buf[kMaxIncomingPacketSize];
    // Holds back 16 bytes for the authentication tag that in-place encryption appends.
    QuicDataWriter w(sizeof(buf) - 16, buf);
    size_t length_offset = 0;
    // An oversized payload or a header that does not fit gives an empty string, which callers have
    // to treat as no packet.
    if (payload.size() > 1400 || !client.AppendPacketHeader(h, &w, &length_offset)) return std::string();
    const size_t ad = w.length();
    w.WriteStringPiece(payload);
    if (h.form == IETF_QUIC_LONG_HEADER_PACKET) {
      // The length is patched in after the header is written. It counts the packet number, payload
      // and tag, so an 8-byte payload gives 4 + 8 + 16 = 28.
      QuicDataWriter lw(2, buf + length_offset);
      lw.WriteVarInt62WithForcedLength(4 + payload.size() + 16, VARIABLE_LENGTH_INTEGER_LENGTH_2);
    }
    const size_t n = client.EncryptInPlace(level, h.packet_number, ad, w.length(), sizeof(buf), buf);
    return std::string(buf, n);
  }

  bool ToServer(const std::string& datagram) {
    return server.ProcessPacket(QuicEncryptedPacket(datagram.data(), datagram.size()));
  }

  QuicFramer client, server;
  test::RecordingFramerVisitor cv, sv;
};

}  // namespace fuzz
}  // namespace quic
