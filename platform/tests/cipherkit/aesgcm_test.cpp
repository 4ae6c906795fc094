// AES-256-GCM and base64 encoding of the cipher kit against published vectors and an
// independent implementation (python3-cryptography).
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "HCipherKit.h"

namespace {

// Takes two digits per byte, so "cafe" gives 0xca, 0xfe. The bound i + 1 < size drops an odd last
// digit, and an empty string gives an empty vector.
std::vector<unsigned char> Hex(const std::string& h)
{
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const unsigned char* p, size_t n)
{
  std::string s;
  // Room for two digits and the NUL that snprintf adds.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Collects what the command prints on stdout, without trailing line ends. Its exit status is
// dropped, so a command that fails shows up only through the text the caller compares.
std::string ShellLine(const std::string& cmd)
{
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Owns one context for each direction. The destructor frees them even when an ASSERT leaves the
// test early.
struct Contexts {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  ~Contexts()
  {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

}  // namespace

// Published AES-256-GCM known-answer vectors without additional data (test cases 13, 14, 15).
TEST(AesGcm, KnownAnswerVectorsEncryptAndDecrypt)
{
  // The expected text is the ciphertext with the 16-byte tag behind it. The first case has no
  // plaintext, so its 32 digits are the tag alone.
  static const struct {
    const char *key, *iv, *plain, *cipherAndTag;
  } kCases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    const auto key = Hex(c.key), iv = Hex(c.iv), plain = Hex(c.plain);
    Contexts ctx;
    // The IV length is given in bits: 24 hex digits are 12 bytes, or 96 bits.
    ASSERT_EQ(AesGcmInit(key.data(), iv.data(), 96, 3, ctx.enc, ctx.dec), 0);
    unsigned char out[AESGCM_OUT_MAX];
    // Goes in as the plaintext length and comes back as ciphertext plus tag: 16 becomes 32 in the
    // second case.
    uint32_t len = static_cast<uint32_t>(plain.size());
    ASSERT_EQ(AesGcmEncrypt(key.data(), iv.data(), ctx.enc, plain.data(), &len, out), 0);
    EXPECT_EQ(ToHex(out, len), c.cipherAndTag);

    unsigned char back[AESGCM_OUT_MAX];
    // Here len goes in with the tag counted and comes back as the plaintext length, so the full
    // size has to be worked out anew below.
    ASSERT_EQ(AesGcmDecrypt(key.data(), iv.data(), ctx.dec, out, &len, back), 0);
    EXPECT_EQ(ToHex(back, len), c.plain);

    // Any flipped bit, in the text or the tag, fails the check.
    const uint32_t full = static_cast<uint32_t>(plain.size() + AESGCM_TAG_LEN);
    // The first and the last byte. With 16 bytes of plaintext, full is 32 and these are a
    // ciphertext byte and a tag byte; with an empty plaintext both lie in the tag.
    for (uint32_t at : {0u, full - 1}) {
      std::vector<unsigned char> bad(out, out + full);
      bad[at] ^= 1;
      uint32_t l = full;
      EXPECT_EQ(AesGcmDecrypt(key.data(), iv.data(), ctx.dec, bad.data(), &l, back), AESGCM_ERR_TAG);
    }
  }
}

TEST(AesGcm, MatchesPythonCryptography)
{
  const auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto iv = Hex("a0a1a2a3a4a5a6a7a8a9aaab");
  // Holds a multi-byte UTF-8 character and control bytes, to show that the text is treated as
  // plain bytes.
  const std::string text = "token \xe5\xbc\xa0 with bytes \x01\x7f";
  Contexts ctx;
  ASSERT_EQ(AesGcmInit(key.data(), iv.data(), 96, 3, ctx.enc, ctx.dec), 0);
  unsigned char out[AESGCM_OUT_MAX];
  uint32_t len = static_cast<uint32_t>(text.size());
  ASSERT_EQ(AesGcmEncrypt(key.data(), iv.data(), ctx.enc, reinterpret_cast<const unsigned char*>(text.data()), &len,
                          out),
            0);
  // Key, IV and text travel as hex, so the shell sees no raw bytes. The Python call returns the
  // tag appended to the ciphertext, the same layout as out. Without python3 or its package the
  // result is empty and the comparison fails.
  const std::string py = ShellLine("python3 -c \"import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
                                 "print(AESGCM(bytes.fromhex(sys.argv[1])).encrypt(bytes.fromhex(sys.argv[2]), "
                                 "bytes.fromhex(sys.argv[3]), None).hex())\" " +
                                 ToHex(key.data(), key.size()) + " " + ToHex(iv.data(), iv.size()) + " " +
                                 ToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  EXPECT_EQ(ToHex(out, len), py);
}

TEST(AesGcm, RefusesWhatDoesNotFit)
{
  const std::vector<unsigned char> key(32, 7), iv(12, 9);
  Contexts ctx;
  // Refused for the stated IV length, although the buffer itself holds 12 bytes.
  EXPECT_EQ(AesGcmInit(key.data(), iv.data(), 128, 3, ctx.enc, ctx.dec), AESGCM_ERR_ARGUMENT);
  EXPECT_EQ(AesGcmInit(key.data(), iv.data(), 96, 1, ctx.enc, ctx.dec), AESGCM_ERR_ARGUMENT);
  ASSERT_EQ(AesGcmInit(key.data(), iv.data(), 96, 3, ctx.enc, ctx.dec), 0);
  std::vector<unsigned char> in(AESGCM_OUT_MAX), out(AESGCM_OUT_MAX);
  // The longest plaintext accepted: with its tag it fills the output limit exactly. One byte more
  // is refused below.
  uint32_t len = AESGCM_OUT_MAX - AESGCM_TAG_LEN;
  EXPECT_EQ(AesGcmEncrypt(key.data(), iv.data(), ctx.enc, in.data(), &len, out.data()), 0);
  EXPECT_EQ(len, static_cast<uint32_t>(AESGCM_OUT_MAX));
  len = AESGCM_OUT_MAX - AESGCM_TAG_LEN + 1;
  EXPECT_EQ(AesGcmEncrypt(key.data(), iv.data(), ctx.enc, in.data(), &len, out.data()), AESGCM_ERR_ARGUMENT);
  // Input shorter than a tag cannot hold a message, so it is an argument error and not a failed
  // tag check.
  len = AESGCM_TAG_LEN - 1;
  EXPECT_EQ(AesGcmDecrypt(key.data(), iv.data(), ctx.dec, in.data(), &len, out.data()), AESGCM_ERR_ARGUMENT);
}

TEST(Base64, EncodeRfc4648Vectors)
{
  // The lengths cover the three endings: one byte left over gives two pad signs, two bytes give
  // one, and a full group of three gives none.
  static const struct {
    const char *plain, *encoded;
  } kVectors[] = {{"f", "Zg=="},     {"fo", "Zm8="},      {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                  {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  EXPECT_EQ(HBase64::Encode(reinterpret_cast<const unsigned char*>(""), 0), "");
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.plain);
    const std::string plain = v.plain;
    EXPECT_EQ(HBase64::Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), v.encoded);
  }
}
