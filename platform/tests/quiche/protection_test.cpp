// Packet protection against RFC 9001 Appendix A and RFC 5869.
#include <gtest/gtest.h>

#include <openssl/digest.h>

#include <string>

#include "quic/base/logging.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/crypto/packet_protection.h"
#include "quic/core/quic_versions.h"
#include "quic_test_utils.h"
#include "rfc9001_vectors.h"

namespace quic {
namespace {

using test::HexDecode;
using test::HexEncode;

// Checks key derivation and packet protection from the bottom up: HKDF first, then secrets and
// keys, then whole packets compared byte for byte with published vectors. Protected packets are
// also opened again, in the order a receiver must follow: header protection comes off first,
// because the restored header is the associated data for decrypting the payload. The later tests
// need no vectors and cover refusals, such as wrong key sizes, unknown suites, damaged packets and
// short buffers. Hex strings are turned into bytes before use, and results are compared as hex so
// that a mismatch prints readably.
QuicConnectionId Cid(const char* hex) {
  const std::string b = HexDecode(hex);
  return QuicConnectionId(b.data(), static_cast<uint8_t>(b.size()));
}

// Extract and expand are checked separately, so a failure shows which of the two steps went wrong.
TEST(QuicProtection, HkdfRfc5869Cases) {
  struct {
    std::string ikm, salt, info;
    size_t length;
    const char *prk, *okm;
  } cases[] = {
      {std::string(22, '\x0b'), HexDecode("000102030405060708090a0b0c"), HexDecode("f0f1f2f3f4f5f6f7f8f9"),
       42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "", 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e0"
       "9da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Fills the second case with 80 consecutive byte values per input: ikm from 0x00 to 0x4f, salt
  // from 0x60 to 0xaf and info from 0xb0 to 0xff. The table is not const because of this.
  for (int i = 0; i < 0x50; ++i) {
    cases[1].ikm.push_back(static_cast<char>(i));
    cases[1].salt.push_back(static_cast<char>(0x60 + i));
    cases[1].info.push_back(static_cast<char>(0xb0 + i));
  }
  for (const auto& c : cases) {
    const std::string prk = CryptoUtils::HkdfExtract(EVP_sha256(), c.salt, c.ikm);
    EXPECT_EQ(HexEncode(prk), c.prk);
    // SHA-256 yields 32 bytes a round, so 42 bytes need two rounds with the second cut to 10, and
    // 82 need three with the last cut to 18.
    EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpand(EVP_sha256(), prk, c.info, c.length)), c.okm);
  }
}

TEST(QuicProtection, InitialSecretsAndKeys) {
  std::string client, server;
  ASSERT_TRUE(CryptoUtils::InitialSecrets(ParsedQuicVersion::RFCv1(), Cid(rfc9001::kDcid), &client, &server));
  EXPECT_EQ(HexEncode(client), rfc9001::kClientSecret);
  EXPECT_EQ(HexEncode(server), rfc9001::kServerSecret);
  struct {
    const char *secret, *key, *iv, *hp;
  } sides[] = {{rfc9001::kClientSecret, rfc9001::kClientKey, rfc9001::kClientIv, rfc9001::kClientHp},
               {rfc9001::kServerSecret, rfc9001::kServerKey, rfc9001::kServerIv, rfc9001::kServerHp}};
  // One secret gives three independent values that differ by label. The lengths suit AES-128: 16
  // bytes for the key, 12 for the IV and 16 for the header protection key.
  for (const auto& s : sides) {
    const std::string secret = HexDecode(s.secret);
    EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpandLabel(EVP_sha256(), secret, "quic key", 16)), s.key);
    EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpandLabel(EVP_sha256(), secret, "quic iv", 12)), s.iv);
    EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpandLabel(EVP_sha256(), secret, "quic hp", 16)), s.hp);
  }
  // Reaches the client secret once more through plain HkdfExpand with the info bytes already
  // encoded, which pins the encoding that HkdfExpandLabel has to produce.
  EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpand(
                EVP_sha256(), HexDecode(rfc9001::kInitialSecret),
                HexDecode("00200f746c73313320636c69656e7420696e00"), 32)),
            rfc9001::kClientSecret);
}

// Protects header + payload and checks the packet byte for byte, then opens
// it with the other side's initial keys.
void CheckInitialPacket(Perspective sender, const std::string& header, const std::string& payload,
                        const std::string& expected, size_t pn_offset, uint64_t pn) {
  CrypterPair tx, rx;
  const Perspective receiver =
      sender == Perspective::IS_CLIENT ? Perspective::IS_SERVER : Perspective::IS_CLIENT;
  // Each side gets its own pair, so the packet is opened with keys derived for the receiving role
  // rather than with those that sealed it.
  ASSERT_TRUE(CryptoUtils::CreateInitialObfuscators(sender, ParsedQuicVersion::RFCv1(),
                                                    Cid(rfc9001::kDcid), &tx));
  ASSERT_TRUE(CryptoUtils::CreateInitialObfuscators(receiver, ParsedQuicVersion::RFCv1(),
                                                    Cid(rfc9001::kDcid), &rx));
  std::string buf = header + payload;
  const size_t plain_end = buf.size();
  // Room for the 16-byte authentication tag, which is written after the payload; plain_end keeps
  // the place where the plaintext stops.
  buf.resize(plain_end + 16);
  // The packet number is the last header field, so its length is whatever follows pn_offset.
  const size_t pn_length = header.size() - pn_offset;
  ASSERT_EQ(ProtectPacketInPlace(tx.encrypter.get(), pn, &buf[0], pn_offset, pn_length, plain_end,
                                 buf.size()),
            expected.size());
  EXPECT_EQ(HexEncode(buf), HexEncode(expected));

  size_t got_pn_length = 0;
  uint64_t truncated = 0;
  // Works in place and has to run before decryption. It reveals the packet number length, without
  // which the receiver cannot tell where the payload begins.
  ASSERT_TRUE(RemoveHeaderProtection(rx.decrypter.get(), &buf[0], buf.size(), pn_offset, &got_pn_length,
                                     &truncated));
  EXPECT_EQ(got_pn_length, pn_length);
  // The numbers used here, 1 and 2, fit in the header field whole, so truncation loses nothing.
  EXPECT_EQ(truncated, pn);
  EXPECT_EQ(HexEncode(buf.substr(0, header.size())), HexEncode(header));
  char out[1500];
  size_t out_len = 0;
  ASSERT_TRUE(rx.decrypter->DecryptPacket(pn, buf.substr(0, header.size()), buf.substr(header.size()),
                                          out, &out_len, sizeof(out)));
  EXPECT_EQ(std::string(out, out_len), payload);
}

TEST(QuicProtection, ClientInitialOfTheRfc) {
  std::string payload = HexDecode(rfc9001::kClientCrypto);
  // The added zero bytes are PADDING frames, which bring the payload to the 1162 bytes of the
  // published example.
  payload.resize(1162, '\0');
  CheckInitialPacket(Perspective::IS_CLIENT, HexDecode(rfc9001::kClientHeader), payload,
                     HexDecode(rfc9001::kClientProtected), 18, 2);
}

TEST(QuicProtection, ServerInitialOfTheRfc) {
  CheckInitialPacket(Perspective::IS_SERVER, HexDecode(rfc9001::kServerHeader),
                     HexDecode(rfc9001::kServerPayload), HexDecode(rfc9001::kServerProtected), 18, 1);
}

// The tag is the last 16 bytes of a Retry and covers the rest of the packet plus the original
// destination connection ID. That ID is not taken from the packet, so the validator has to be told
// it.
TEST(QuicProtection, RetryIntegrityTag) {
  const std::string retry = HexDecode(rfc9001::kRetry);
  const std::string body = retry.substr(0, retry.size() - 16);
  std::string tag = retry.substr(retry.size() - 16);
  uint8_t computed[16];
  ASSERT_TRUE(CryptoUtils::GetRetryIntegrityTag(ParsedQuicVersion::RFCv1(), Cid(rfc9001::kDcid), body, computed));
  EXPECT_EQ(HexEncode(std::string(reinterpret_cast<char*>(computed), 16)), HexEncode(tag));
  EXPECT_TRUE(CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion::RFCv1(), Cid(rfc9001::kDcid), body, tag));
  std::string flipped_body = body;
  // The flip is made in a copy, because the intact body is still needed for the checks below.
  flipped_body[10] ^= 1;
  EXPECT_FALSE(CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion::RFCv1(), Cid(rfc9001::kDcid),
                                                      flipped_body, tag));
  tag[15] ^= 0x80;
  EXPECT_FALSE(CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion::RFCv1(), Cid(rfc9001::kDcid), body, tag));
  // Takes the tag from retry again, as the local one was changed above. The connection ID is then
  // the only wrong input, so the refusal must come from it.
  EXPECT_FALSE(CryptoUtils::ValidateRetryIntegrityTag(ParsedQuicVersion::RFCv1(), TestConnectionId(1), body,
                                                      retry.substr(retry.size() - 16)));
}

TEST(QuicProtection, ChachaShortHeaderOfTheRfc) {
  const std::string secret = HexDecode(rfc9001::kChachaSecret);
  const EVP_MD* sha256 = CryptoUtils::HashForCipherSuite(kTls13Chacha20Poly1305Sha256);
  EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpandLabel(sha256, secret, "quic key", 32)), rfc9001::kChachaKey);
  EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpandLabel(sha256, secret, "quic iv", 12)), rfc9001::kChachaIv);
  EXPECT_EQ(HexEncode(CryptoUtils::HkdfExpandLabel(sha256, secret, "quic hp", 32)), rfc9001::kChachaHp);
  EXPECT_EQ(HexEncode(CryptoUtils::GenerateNextKeyPhaseSecret(sha256, secret)), rfc9001::kChachaKu);

  auto enc = QuicEncrypter::CreateFromCipherSuite(kTls13Chacha20Poly1305Sha256);
  auto dec = QuicDecrypter::CreateFromCipherSuite(kTls13Chacha20Poly1305Sha256);
  ASSERT_TRUE(enc && dec);
  ASSERT_TRUE(CryptoUtils::InstallKeys(sha256, secret, enc.get()));
  ASSERT_TRUE(CryptoUtils::InstallKeys(sha256, secret, dec.get()));
  std::string buf = HexDecode(rfc9001::kChachaHeader) + "\x01";
  // One flags byte, 3 packet number bytes and 1 payload byte make 5, and the tag brings the packet
  // to 21. This is the shortest that works here: the 16-byte header protection sample starts 4
  // bytes after the packet number offset, at 5, and ends exactly at 21.
  buf.resize(21);
  ASSERT_EQ(ProtectPacketInPlace(enc.get(), rfc9001::kChachaPacketNumber, &buf[0], 1, 3, 5, buf.size()), 21u);
  EXPECT_EQ(HexEncode(buf), rfc9001::kChachaPacket);
  size_t pn_length;
  uint64_t truncated;
  ASSERT_TRUE(RemoveHeaderProtection(dec.get(), &buf[0], buf.size(), 1, &pn_length, &truncated));
  EXPECT_EQ(pn_length, 3u);
  // Three bytes carry only the low 24 bits of the packet number, here 0x00bff4. The nonce needs
  // the full number, which is why DecryptPacket below is given the constant and not this value.
  EXPECT_EQ(truncated, 49140u);
  char out[32];
  size_t out_len;
  ASSERT_TRUE(dec->DecryptPacket(rfc9001::kChachaPacketNumber, buf.substr(0, 4), buf.substr(4), out, &out_len,
                                 sizeof(out)));
  EXPECT_EQ(std::string(out, out_len), "\x01");
}

// Holds the latest message only; CaptureLog cuts off the prefix before start and returns true to
// mark the message as handled.
std::string g_last_log;
bool CaptureLog(int, const char*, int, size_t start, const std::string& line) {
  g_last_log = line.substr(start);
  return true;
}

TEST(QuicProtection, SuiteFactories) {
  struct {
    uint32_t suite;
    size_t key_size;
    int md_size;
  } suites[] = {{kTls13Aes128GcmSha256, 16, 32}, {kTls13Aes256GcmSha384, 32, 48},
                {kTls13Chacha20Poly1305Sha256, 32, 32}};
  // The digest goes with the suite: the AES-256 suite uses SHA-384 with 48 bytes, the other two
  // SHA-256 with 32.
  for (const auto& s : suites) {
    auto enc = QuicEncrypter::CreateFromCipherSuite(s.suite);
    auto dec = QuicDecrypter::CreateFromCipherSuite(s.suite);
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ(enc->GetKeySize(), s.key_size);
    EXPECT_EQ(enc->GetIVSize(), 12u);
    EXPECT_EQ(enc->cipher_suite(), s.suite);
    EXPECT_EQ(EVP_MD_size(CryptoUtils::HashForCipherSuite(s.suite)), static_cast<size_t>(s.md_size));
    // Sizes must match exactly. A key one byte too long and an IV one byte too short are both
    // refused, so the encrypter is still without keys when EncryptPacket is tried.
    EXPECT_FALSE(enc->SetKey(std::string(s.key_size + 1, 'k')));
    EXPECT_FALSE(enc->SetIV(std::string(11, 'i')));
    // No keys yet: nothing is sealed.
    char buf[64] = {};
    size_t len;
    EXPECT_FALSE(enc->EncryptPacket(1, "ad", "plain", buf, &len, sizeof(buf)));
  }
  base::logging::SetLogMessageHandler(CaptureLog);
  g_last_log.clear();
  EXPECT_EQ(QuicEncrypter::CreateFromCipherSuite(0x03001304), nullptr);
  EXPECT_EQ(g_last_log, "TLS cipher suite is unknown to QUIC\n");
  // Without this the second check could pass on the message left by the first.
  g_last_log.clear();
  EXPECT_EQ(QuicDecrypter::CreateFromCipherSuite(0), nullptr);
  EXPECT_EQ(g_last_log, "TLS cipher suite is unknown to QUIC\n");
  base::logging::SetLogMessageHandler(nullptr);
}

TEST(QuicProtection, NullProtectionChecksItsHash) {
  // The two perspectives are opposite on purpose: a server's decrypter has to accept what a
  // client's encrypter wrote.
  NullEncrypter enc(Perspective::IS_CLIENT);
  NullDecrypter dec(Perspective::IS_SERVER);
  char buf[64];
  size_t len = 0;
  ASSERT_TRUE(enc.EncryptPacket(7, "header", "payload", buf, &len, sizeof(buf)));
  ASSERT_EQ(len, 7 + kNullHashSize);
  // A capacity of 18 is too small for 7 payload bytes plus the hash. The packet sealed above must
  // survive this refusal, since buf and len are used again below.
  EXPECT_FALSE(enc.EncryptPacket(7, "header", "payload", buf, &len, 18));
  char out[64];
  size_t out_len = 0;
  ASSERT_TRUE(dec.DecryptPacket(7, "header", std::string_view(buf, len), out, &out_len, sizeof(out)));
  EXPECT_EQ(std::string(out, out_len), "payload");
  // Only the associated data differs, by one letter, which shows that the hash covers the header
  // as well as the payload.
  EXPECT_FALSE(dec.DecryptPacket(7, "headex", std::string_view(buf, len), out, &out_len, sizeof(out)));
  buf[3] ^= 1;
  EXPECT_FALSE(dec.DecryptPacket(7, "header", std::string_view(buf, len), out, &out_len, sizeof(out)));
  // Five bytes cannot even hold the hash, so the length has to be checked before the hash is read.
  EXPECT_FALSE(dec.DecryptPacket(7, "header", std::string_view(buf, 5), out, &out_len, sizeof(out)));
  // Starts out as ones so that the zeros expected afterwards must have been written by the call.
  // XOR with a zero mask leaves a header unchanged.
  uint8_t mask[5] = {1, 1, 1, 1, 1};
  ASSERT_TRUE(enc.GenerateHeaderProtectionMask(reinterpret_cast<const uint8_t*>(buf), mask));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mask), 5), std::string(5, '\0'));
}

// A flipped bit anywhere in a protected packet is refused, for every suite.
TEST(QuicProtection, FlippedBitsAreRefused) {
  for (uint32_t suite : {kTls13Aes128GcmSha256, kTls13Aes256GcmSha384, kTls13Chacha20Poly1305Sha256}) {
    const EVP_MD* md = CryptoUtils::HashForCipherSuite(suite);
    // The secret is as long as the suite's digest, 32 or 48 bytes.
    const std::string secret(EVP_MD_size(md), '\x5a');
    auto enc = QuicEncrypter::CreateFromCipherSuite(suite);
    auto dec = QuicDecrypter::CreateFromCipherSuite(suite);
    ASSERT_TRUE(CryptoUtils::InstallKeys(md, secret, enc.get()));
    ASSERT_TRUE(CryptoUtils::InstallKeys(md, secret, dec.get()));
    // The header is a flags byte, 4 ID bytes and the packet number 0x0007. The low two bits of
    // 0x41 are 01, meaning a 2-byte number. The explicit length 2 is needed because the literal
    // starts with a zero byte, which would otherwise end it.
    std::string pkt = HexDecode("4101020304") + std::string("\x00\x07", 2) + "some frames in here";
    const size_t plain_end = pkt.size();
    pkt.resize(plain_end + 16);
    ASSERT_EQ(ProtectPacketInPlace(enc.get(), 7, &pkt[0], 5, 2, plain_end, pkt.size()), pkt.size());
    // The packet has 5 + 2 + 19 + 16 = 42 bytes, so each suite is tried with 336 different flips.
    for (size_t bit = 0; bit < pkt.size() * 8; ++bit) {
      // Header protection is removed in place, so every flip needs a fresh copy of the sealed
      // packet.
      std::string bad = pkt;
      bad[bit / 8] ^= static_cast<char>(1 << (bit % 8));
      size_t pn_length;
      uint64_t truncated;
      bool opened = false;
      // A flip that changes the number or its length counts as refused without decrypting, since
      // the call below assumes number 7 and a 7-byte header. Bit 48, the lowest of byte 6, turns 7
      // into 6 and stops here; bit 8 lies in the ID and is left for the tag to catch.
      if (RemoveHeaderProtection(dec.get(), &bad[0], bad.size(), 5, &pn_length, &truncated) &&
          truncated == 7 && pn_length == 2) {
        char out[64];
        size_t out_len;
        opened = dec->DecryptPacket(7, std::string_view(bad.data(), 7), std::string_view(bad).substr(7), out,
                                    &out_len, sizeof(out));
      }
      // The fixed bit (0x40) and the short-header reserved bits change the
      // associated data too, so no bit goes unnoticed.
      EXPECT_FALSE(opened) << std::hex << suite << " bit " << bit;
    }
  }
}

}  // namespace
}  // namespace quic
