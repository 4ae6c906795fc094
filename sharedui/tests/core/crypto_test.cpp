// The crypto helper: its AES-GCM output as an independent implementation reads
// it, the token encoding, and the set-up that runs once.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "HCipherKit.h"
#include "HSharedCrypto.h"
#include "LogCapture.h"

// Checks an encryption singleton against Python's cryptography package and against its own
// decoder. The test peer reads the private key as hex so that it can be handed to the outside
// program, whose printed output comes back through a shell pipe. The comparison therefore needs
// python3 and that package on the machine. The remaining cases fix the size limits, the refused
// inputs and the results for tokens.
class HSharedCryptoTestPeer {
public:
  static std::string KeyHex()
  {
    std::string s;
    char b[3];
    for (unsigned char c : HSharedCrypto::GetInstance()->m_key) {
      snprintf(b, sizeof b, "%02x", c);
      s += b;
    }
    return s;
  }
};

namespace {

// Returns standard output without its trailing newlines, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so a failed command shows only as missing or wrong output.
std::string Shell(const std::string& cmd)
{
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(SharedCrypto, SecondInitChangesNothing)
{
  HSharedCrypto* crypto = HSharedCrypto::GetInstance();
  const std::string key = HSharedCryptoTestPeer::KeyHex();
  EXPECT_NE(key, std::string(64, '0'));
  LogCapture log;
  // A repeated call is refused with this code and a warning. The key must stay as it was, or text
  // encrypted earlier could no longer be decrypted.
  EXPECT_EQ(crypto->Init(), -10000);
  EXPECT_TRUE(log.Has("Initialization Completed", HLOG_WARN)) << log.All();
  EXPECT_EQ(HSharedCryptoTestPeer::KeyHex(), key);
}

TEST(SharedCrypto, AesGcmEncodeIsIvCipherTagThatPythonDecrypts)
{
  HSharedCrypto* crypto = HSharedCrypto::GetInstance();
  const std::string text = "eyJhbGciOiJIUzI1NiJ9.\xe5\xbc\xa0\xe4\xb8\x89.sig";
  const std::string a = crypto->AesGcmEncode(text);
  const std::string b = crypto->AesGcmEncode(text);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b) << "every encryption draws its own IV";
  unsigned char raw[1100];
  // The decoded bytes are a 12-byte IV, ciphertext as long as the text, and a 16-byte tag: 12 + 31
  // + 16 = 59 here.
  ASSERT_EQ(HBase64::Decode(a.c_str(), raw, sizeof raw), static_cast<int>(12 + text.size() + 16));

  // AESGCM expects the tag at the end of the ciphertext, so all bytes after the IV go in together.
  // The result is printed as hex to carry the non-ASCII bytes through the pipe unchanged.
  const std::string plain =
      Shell("python3 -c \"import sys,base64; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
          "d=base64.b64decode(sys.argv[2]); print(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(d[:12], d[12:], "
          "None).hex())\" " +
          HSharedCryptoTestPeer::KeyHex() + " " + a);
  std::string hex;
  char h[3];
  for (unsigned char c : text) {
    snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  EXPECT_EQ(plain, hex);

  unsigned char out[1024] = {};
  // The decoder reports success but no length, so the known text size bounds the comparison below.
  ASSERT_TRUE(crypto->AesGcmDecode(b, out, sizeof out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), text.size()), text);
}

TEST(SharedCrypto, AesGcmEdgesGiveEmptyOrFalse)
{
  HSharedCrypto* crypto = HSharedCrypto::GetInstance();
  EXPECT_EQ(crypto->AesGcmEncode(""), "");
  // 1008 bytes of text plus the 16-byte tag make exactly 1024 and are accepted; 1009 bytes give an
  // empty result.
  EXPECT_EQ(crypto->AesGcmEncode(std::string(1024 - 16, 'x')).empty(), false);
  EXPECT_EQ(crypto->AesGcmEncode(std::string(1024 - 15, 'x')), "");

  const std::string good = crypto->AesGcmEncode("hello");
  unsigned char out[64];
  LogCapture log;
  EXPECT_FALSE(crypto->AesGcmDecode(good, nullptr, sizeof out));
  EXPECT_FALSE(crypto->AesGcmDecode("", out, sizeof out));
  EXPECT_FALSE(crypto->AesGcmDecode("not base64!", out, sizeof out));
  EXPECT_FALSE(crypto->AesGcmDecode("AAAAAAAAAAAAAAAA", out, sizeof out));  // 12 bytes: IV only
  EXPECT_FALSE(crypto->AesGcmDecode(good, out, 5 + 16 - 1));                // input larger than the buffer
  // A changed byte fails the tag check and is logged with the library's code.
  unsigned char raw[64];
  const int n = HBase64::Decode(good.c_str(), raw, sizeof raw);
  // Index 14 lies past the 12-byte IV, so this flips a bit in the third ciphertext byte.
  raw[14] ^= 0x20;
  EXPECT_FALSE(crypto->AesGcmDecode(HBase64::Encode(raw, n), out, sizeof out));
  EXPECT_TRUE(log.Has("Decrypt data failed, error: -3.", HLOG_ERROR)) << log.All();
}

TEST(SharedCrypto, TokenEncodingKeepsTheText)
{
  HSharedCrypto* crypto = HSharedCrypto::GetInstance();
  EXPECT_EQ(crypto->EncryptData(""), "");
  const std::string token("tok\0en", 6);
  EXPECT_EQ(crypto->EncryptData(token), token);
  EXPECT_EQ(crypto->DecryptData("abc"), "abc");
  // A full buffer has no NUL and comes back whole.
  const std::string full(1024, 'k');
  EXPECT_EQ(crypto->DecryptData(full), full);
  // Of 1028 bytes the first 1024 come back, and the rest is dropped without an error.
  EXPECT_EQ(crypto->DecryptData(full + "more"), full);
}

TEST(SharedCrypto, GenerateRandomRefusesNoBuffer)
{
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_FALSE(HSharedCrypto::GetInstance()->GenerateRandom(nullptr, 8));
  EXPECT_TRUE(HSharedCrypto::GetInstance()->GenerateRandom(a, sizeof a));
  EXPECT_TRUE(HSharedCrypto::GetInstance()->GenerateRandom(b, sizeof b));
  // Two equal draws of 32 bytes would in practice mean that the buffers were not filled with fresh
  // random data.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}
