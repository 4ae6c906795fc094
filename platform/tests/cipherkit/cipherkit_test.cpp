/*
 * Tests hashing, base64, CMS signature checks and the key store, mostly by comparing the library
 * with known vectors or with command-line tools run on the same files. Temporary directories hold
 * the inputs, and Shell returns a tool's output and exit status. The CMS tests share one set of
 * certificates and signatures built once for the suite. The key store tests create stores and
 * protect text through an external program, then open the result in this process. The trusted CA,
 * the open store and the journal sink outlive a single call, so the tests set and clear them
 * around their checks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "FakePortal.h"
#include "HCipherKit.h"
#include "HJournal.h"

namespace {

// A fresh directory that lives as long as the object. The destructor deletes it with its contents,
// so paths built with the slash operator must not be used after that.
class TempDir {
public:
  TempDir() {
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cipherkitXXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary: it is flushed and closed at the end of this statement, so a command
  // started next reads the complete file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Output of a command, and its exit status.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // Here status stays untouched, so callers set it to -1 beforehand to tell this from success.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A command ended by a signal has no exit code and is reported as -1.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Quotes a path for the shell. The string must not contain a single quote, which would end the
// quoting early.
std::string Q(const std::string& s) { return "'" + s + "'"; }

TEST(Sha256, Fips180Vectors) {
  struct Row {
    std::string in, hex;
  } rows[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length is printed on failure and not the input, since one row is a million bytes long.
  for (const auto& r : rows) EXPECT_EQ(HSha256::EncodeToHex(r.in.data(), r.in.size()), r.hex) << r.in.size();
}

TEST(Sha256, Rfc4231HmacCases) {
  struct Row {
    std::string key, data, hex;
  } rows[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Case 5 is truncated to 128 bits in the RFC.
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int n = 1;
  for (const auto& r : rows) {
    std::string mac = HSha256::EncodeToHex(r.data.data(), r.data.size(), r.key.data(), r.key.size());
    // Compares only as many digits as the row holds: 32 for the truncated case 5, which is 128
    // bits, and 64 for the others.
    EXPECT_EQ(mac.substr(0, r.hex.size()), r.hex) << "case " << n;
    n++;
  }
  // The key ends at its first NUL.
  std::string keyWithTail("Jefe\0ignored", 12);
  // The key is passed with its full 12 bytes, yet the digest must equal that of the second row,
  // whose key is the 4 bytes "Jefe".
  EXPECT_EQ(HSha256::EncodeToHex("what do ya want for nothing?", 28, keyWithTail.data(), keyWithTail.size()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sha256, FileDigestMatchesSha256sum) {
  TempDir t;
  // The fixed seed gives the same 3 MiB of data on each run, so a mismatch can be repeated.
  std::mt19937 rng(5);
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = char(rng());
  WriteFile(t / "empty", "");
  WriteFile(t / "small", "package bytes\n");
  WriteFile(t / "big", big);
  for (const char* f : {"empty", "small", "big"}) {
    // sha256sum prints the digest and then the file name; the first 64 characters are the digest.
    std::string want = Shell("sha256sum " + Q(t / f)).substr(0, 64);
    EXPECT_EQ(HSha256::FileSha256Value(t / f), want) << f;
  }
  // A file that cannot be opened gives an empty string, which differs from the digest of an empty
  // file checked above.
  EXPECT_EQ(HSha256::FileSha256Value(t / "missing"), "");
}

TEST(Base64, Rfc4648VectorsAndIllegalInputsAgainstCoreutils) {
  // Each row is checked against the library. Rows marked sameAsCoreutils are also given to base64
  // -d, which must decode to the same text or fail as well.
  struct Row {
    const char* text;
    const char* plain;  // null: not base64
    bool sameAsCoreutils;
  } rows[] = {
      {"Zg==", "f", true},         {"Zm8=", "fo", true},       {"Zm9v", "foo", true},
      {"Zm9vYg==", "foob", true},  {"Zm9vYmE=", "fooba", true}, {"Zm9vYmFy", "foobar", true},
      {"Zg", nullptr, true},       {"Zg=", nullptr, true},     {"Z===", nullptr, true},
      {"Zg===", nullptr, true},    {"Zm9v!", nullptr, true},   {"Zm=v", nullptr, true},
      {"=Zm9", nullptr, true},     {"Zm 9v", nullptr, true},   {"Zm9vYg", nullptr, true},
      // Stricter than coreutils, which skips line feeds and decodes padded groups one by one.
      {"Zm9v\n", nullptr, false},       {"YQ==YQ==", nullptr, false},
  };
  TempDir t;
  for (const auto& r : rows) {
    unsigned char out[64];
    // Decode returns the number of bytes written, and 0 for text it refuses.
    int n = HBase64::Decode(r.text, out, sizeof out);
    if (r.plain) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), r.plain) << r.text;
    } else {
      EXPECT_EQ(n, 0) << r.text;
    }
    if (!r.sameAsCoreutils) continue;
    WriteFile(t / "in", r.text);
    int status = -1;
    std::string cli = Shell("base64 -d < " + Q(t / "in") + " 2>/dev/null", &status);
    if (r.plain) {
      EXPECT_EQ(status, 0) << r.text;
      EXPECT_EQ(cli, r.plain) << r.text;
    } else {
      EXPECT_NE(status, 0) << r.text;
    }
  }
  unsigned char small[3];
  // The text decodes to 4 bytes and the buffer takes 3, so the call is refused and not cut short.
  // The next line fills the 3 bytes exactly, which shows that no room for a terminator is needed.
  EXPECT_EQ(HBase64::Decode("Zm9vYg==", small, 3), 0) << "does not fit";
  EXPECT_EQ(HBase64::Decode("Zm9v", small, 3), 3);
  EXPECT_EQ(HBase64::Decode(nullptr, small, 3), 0);
}

// One package CA with its CRL and signers, a second CA, and the files to sign.
class CmsMatrix : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. Certificates must exist before they can be
  // revoked or used to sign, so the CAs come first, then the signers, the revocation and the
  // signatures. gtest calls this without a fixture object, so it can reach static members only.
  static void SetUpTestSuite() {
    t_ = new TempDir;
    pki_ = new fakeportal::PackagePki;
    other_ = new fakeportal::PackagePki;
    ASSERT_TRUE(pki_->Make(*t_ / "ca"));
    ASSERT_TRUE(other_->Make(*t_ / "other", "Other-CA"));
    std::string cert, key, rcert, rkey, ecert, ekey, ocert, okey;
    ASSERT_TRUE(pki_->Issue("signer", &cert, &key));
    ASSERT_TRUE(pki_->Issue("revoked", &rcert, &rkey));
    ASSERT_TRUE(pki_->Issue("expired", &ecert, &ekey, true));
    ASSERT_TRUE(other_->Issue("stranger", &ocert, &okey));
    ASSERT_TRUE(pki_->Revoke(rcert));
    WriteFile(*t_ / "pkg.zip", std::string(100000, 'p') + "end");
    WriteFile(*t_ / "other.zip", "another archive");
    ASSERT_TRUE(fakeportal::PackagePki::Sign(*t_ / "pkg.zip", *t_ / "good.cms", cert, key));
    // A revoked key can still sign. The signature itself matches the file, so the refusal has to
    // come from the revocation list.
    ASSERT_TRUE(fakeportal::PackagePki::Sign(*t_ / "pkg.zip", *t_ / "revoked.cms", rcert, rkey));
    ASSERT_TRUE(fakeportal::PackagePki::Sign(*t_ / "pkg.zip", *t_ / "expired.cms", ecert, ekey));
    ASSERT_TRUE(fakeportal::PackagePki::Sign(*t_ / "pkg.zip", *t_ / "stranger.cms", ocert, okey));
    ASSERT_TRUE(fakeportal::PackagePki::Sign(*t_ / "other.zip", *t_ / "other.cms", cert, key));
    // Has the length of pkg.zip and differs in the last byte alone, so a check that stopped before
    // the end of the content would miss it.
    WriteFile(*t_ / "changed.zip", std::string(100000, 'p') + "enD");
    WriteFile(*t_ / "garbage.cms", "not a signature at all");
    WriteFile(*t_ / "garbage.crl", "not a revocation list");
  }
  // The directory goes last, because its destructor deletes the files that both CAs were made in.
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
    delete t_;
  }
  // The trusted CA is a static setting of HCmsBlk. It is set again before each test because a test
  // may replace it, and cleared afterwards so that it does not reach other suites.
  void SetUp() override { HCmsBlk::SetTrustedCaFile(pki_->caCert.c_str()); }
  void TearDown() override { HCmsBlk::SetTrustedCaFile(nullptr); }

  // The CLI's verdict with the trusted CA and the CRL (when it exists) in one PEM.
  static bool CliAccepts(const std::string& cms, const std::string& file, const std::string& crl) {
    std::string bundle = *t_ / "bundle.pem";
    std::string crlPem = crl;
    // The bundle is put together with cat and has to be PEM, so the DER list is swapped for its
    // PEM counterpart.
    if (crl == pki_->crlDer) crlPem = pki_->crl;
    // The stream tests whether the list can be opened. A missing one is left out of the bundle,
    // and -crl_check then makes openssl refuse the signature, as the row without a CRL expects.
    std::string cat = "cat " + Q(pki_->caCert) + (std::ifstream(crlPem) ? " " + Q(crlPem) : "") + " > " + Q(bundle);
    Shell(cat);
    int status = -1;
    // The signatures are detached, so the signed file is passed with -content. The exit status
    // carries the verdict; the verified content goes to /dev/null.
    Shell("openssl cms -verify -binary -inform DER -in " + Q(cms) + " -content " + Q(file) +
            " -crl_check -CAfile " + Q(bundle) + " -out /dev/null 2>/dev/null",
        &status);
    return status == 0;
  }

  // Static because gtest builds a new fixture object for each test, while these files are made
  // once for the suite.
  static TempDir* t_;
  static fakeportal::PackagePki* pki_;
  static fakeportal::PackagePki* other_;
};
TempDir* CmsMatrix::t_ = nullptr;
fakeportal::PackagePki* CmsMatrix::pki_ = nullptr;
fakeportal::PackagePki* CmsMatrix::other_ = nullptr;

TEST_F(CmsMatrix, VerdictsMatchTheCli) {
  // One scenario with a single expected verdict for both the library and the openssl command. The
  // untrusted signer comes with its own CA's revocation list, so the refusal does not rest on a
  // missing list.
  struct Row {
    const char* what;
    std::string cms, file, crl;
    bool valid;
  } rows[] = {
      {"valid", *t_ / "good.cms", *t_ / "pkg.zip", pki_->crl, true},
      {"valid, DER CRL", *t_ / "good.cms", *t_ / "pkg.zip", pki_->crlDer, true},
      {"content changed after signing", *t_ / "good.cms", *t_ / "changed.zip", pki_->crl, false},
      {"signature over another file", *t_ / "other.cms", *t_ / "pkg.zip", pki_->crl, false},
      {"revoked signer", *t_ / "revoked.cms", *t_ / "pkg.zip", pki_->crl, false},
      {"expired signer", *t_ / "expired.cms", *t_ / "pkg.zip", pki_->crl, false},
      {"no CRL file", *t_ / "good.cms", *t_ / "pkg.zip", *t_ / "missing.crl", false},
      {"CRL of another CA", *t_ / "good.cms", *t_ / "pkg.zip", other_->crl, false},
      {"signer of an untrusted CA", *t_ / "stranger.cms", *t_ / "pkg.zip", other_->crl, false},
  };
  for (const auto& r : rows) {
    const char* crls[] = {r.crl.c_str()};
    int rc = HCmsBlk::VerifyCmsFile(r.cms.c_str(), r.file.c_str(), crls, 1);
    // Zero means accepted. The individual error codes are checked in the next test.
    EXPECT_EQ(rc == 0, r.valid) << r.what << " rc=" << rc;
    EXPECT_EQ(CliAccepts(r.cms, r.file, r.crl), r.valid) << r.what << " (openssl cms)";
  }
}

TEST_F(CmsMatrix, BadInputsFailWithTheirCodes) {
  std::string good = *t_ / "good.cms", pkg = *t_ / "pkg.zip";
  const char* crl[] = {pki_->crl.c_str()};
  std::string garbageCrlPath = *t_ / "garbage.crl";
  const char* garbageCrl[] = {garbageCrlPath.c_str()};
  std::vector<HJournalRecord> logs;
  // The sink writes into the local vector by reference, so it has to be removed before the vector
  // goes out of scope.
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { logs.push_back(r); });
  EXPECT_EQ(HCmsBlk::VerifyCmsFile((*t_ / "garbage.cms").c_str(), pkg.c_str(), crl, 1), HCmsBlk::CMS_BAD_SIGNATURE_FILE);
  EXPECT_EQ(HCmsBlk::VerifyCmsFile(good.c_str(), pkg.c_str(), garbageCrl, 1), HCmsBlk::CMS_BAD_CRL);
  EXPECT_EQ(HCmsBlk::VerifyCmsFile(good.c_str(), (*t_ / "missing.zip").c_str(), crl, 1), HCmsBlk::CMS_BAD_CONTENT_FILE);
  EXPECT_EQ(HCmsBlk::VerifyCmsFile(nullptr, pkg.c_str(), crl, 1), HCmsBlk::CMS_BAD_ARGUMENT);
  // Takes away the CA that SetUp installed; the inputs are otherwise good, so the missing trust is
  // the one reason to fail.
  HCmsBlk::SetTrustedCaFile(nullptr);
  EXPECT_EQ(HCmsBlk::VerifyCmsFile(good.c_str(), pkg.c_str(), crl, 1), HCmsBlk::CMS_NO_TRUSTED_CA)
      << "no trusted bundle set";
  // This file exists but holds no certificate, and gives the same code as no file at all.
  HCmsBlk::SetTrustedCaFile((*t_ / "garbage.cms").c_str());
  EXPECT_EQ(HCmsBlk::VerifyCmsFile(good.c_str(), pkg.c_str(), crl, 1), HCmsBlk::CMS_NO_TRUSTED_CA);
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  // Six calls failed above, and each should leave at least one record, at error level.
  EXPECT_GE(logs.size(), 6u);
  for (const auto& r : logs) EXPECT_EQ(r.level, HLOG_ERROR) << r.text;
}

// Stores are created and text is protected by the krx_keystore program, while Init and Open use
// the library in this process. The open store is process-wide state, so Finalize runs before and
// after each test and a store left open by one cannot serve the next.
class KeyStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    bin_ = std::string(KRX_BIN_DIR) + "/krx_keystore";
    Finalize();
  }
  void TearDown() override { Finalize(); }

  bool Create(const std::string& prefix, bool withCfg) {
    std::string args = Q(t_ / (prefix + ".ks")) + " " + Q(t_ / (prefix + ".ks.bak"));
    // The configuration file and its backup are handed over together or not at all.
    if (withCfg) args += " " + Q(t_ / (prefix + ".cfg")) + " " + Q(t_ / (prefix + ".cfg.bak"));
    int status = -1;
    Shell(Q(bin_) + " create " + args + " 2>&1", &status);
    return status == 0;
  }
  // Feeds the text to the program on standard input through a file and returns the base64 it
  // prints without the line end. An empty result means the program failed.
  std::string Protect(const std::string& prefix, const std::string& text) {
    WriteFile(t_ / "plain.txt", text);
    int status = -1;
    std::string out =
        Shell(Q(bin_) + " protect " + Q(t_ / (prefix + ".ks")) + " " + Q(t_ / (prefix + ".ks.bak")) + " < " +
                Q(t_ / "plain.txt"),
            &status);
    // Removed before the status check, so the plaintext file does not stay behind on failure
    // either.
    std::remove((t_ / "plain.txt").c_str());
    if (status != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Decodes and decrypts as the token reader does: 0 and the text, or the failing step.
  int Open(const std::string& b64, std::string* plain) {
    // The extra byte keeps the buffer non-empty even for an empty string. Decoded data is shorter
    // than its base64 text, so this is enough.
    std::vector<unsigned char> raw(b64.size() + 1);
    int n = HBase64::Decode(b64.c_str(), raw.data(), int(raw.size()));
    // -1 stands for text that is not base64, which lets a test tell it from a code of the
    // decryption step.
    if (n == 0) return -1;
    unsigned char out[256] = {0};
    // Goes in as the room in out and comes back as the length of the plaintext.
    unsigned int cap = sizeof out;
    int rc = QRD_DecryptData(raw.data(), unsigned(n), out, &cap);
    // On failure the caller's string keeps its earlier value, so tests check the return code
    // before the text.
    if (rc == 0) plain->assign(reinterpret_cast<char*>(out), cap);
    return rc;
  }
  long Init(const std::string& prefix, bool withCfg = false) {
    std::string ks = t_ / (prefix + ".ks"), bak = t_ / (prefix + ".ks.bak");
    std::string cfg = t_ / (prefix + ".cfg"), cbak = t_ / (prefix + ".cfg.bak");
    return Initialize(ks.c_str(), bak.c_str(), withCfg ? cfg.c_str() : nullptr, withCfg ? cbak.c_str() : nullptr);
  }

  TempDir t_;
  std::string bin_;
};

TEST_F(KeyStoreTest, ProtectedTextOpensThroughInitializeAndDecrypt) {
  ASSERT_TRUE(Create("a", true));
  std::string token = "eyJhbGciOi.token-value.sig";
  // The added newline does not come back: the text opened below equals the token without it.
  std::string b64 = Protect("a", token + "\n");
  ASSERT_FALSE(b64.empty());
  EXPECT_EQ(b64.find(token), std::string::npos);
  std::string plain;
  EXPECT_NE(Open(b64, &plain), 0) << "no store initialised";
  ASSERT_EQ(Init("a", true), 0);
  ASSERT_EQ(Open(b64, &plain), 0);
  EXPECT_EQ(plain, token);
  EXPECT_EQ(Finalize(), 0);
  EXPECT_NE(Open(b64, &plain), 0) << "finalised";
  EXPECT_FALSE(Create("a", false)) << "an existing store is not overwritten";
}

TEST_F(KeyStoreTest, OtherStoreDamageAndBadInputs) {
  ASSERT_TRUE(Create("a", true));
  ASSERT_TRUE(Create("b", true));
  // Both texts are protected while the stores are intact, since the damage done later would also
  // stop the program from reading them.
  std::string fromB = Protect("b", "secret-of-b");
  std::string fromA = Protect("a", "secret-of-a");
  ASSERT_FALSE(fromB.empty());
  std::vector<HJournalRecord> logs;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { logs.push_back(r); });

  ASSERT_EQ(Init("a"), 0);
  std::string plain;
  // A positive code means the base64 was fine and decryption refused the data; the next line fails
  // earlier, with -1.
  EXPECT_GT(Open(fromB, &plain), 0) << "a ciphertext of another store";
  EXPECT_EQ(Open("not base64!", &plain), -1);
  // A flipped byte in the ciphertext.
  std::vector<unsigned char> raw(fromA.size());
  int n = HBase64::Decode(fromA.c_str(), raw.data(), int(raw.size()));
  // Flips one bit in the 20th byte from the end. The same XOR below restores it, so the later
  // failure is due to the buffer size alone.
  raw[size_t(n) - 20] ^= 1;
  unsigned char out[64];
  unsigned int cap = sizeof out;
  EXPECT_NE(QRD_DecryptData(raw.data(), unsigned(n), out, &cap), 0);
  raw[size_t(n) - 20] ^= 1;
  // The plaintext "secret-of-a" has 11 bytes, so 4 are too few.
  cap = 4;
  EXPECT_NE(QRD_DecryptData(raw.data(), unsigned(n), out, &cap), 0) << "does not fit";
  EXPECT_EQ(Finalize(), 0);

  // A damaged main file: the backup serves.
  WriteFile(t_ / "a.ks", "damaged");
  ASSERT_EQ(Init("a", true), 0);
  ASSERT_EQ(Open(fromA, &plain), 0);
  EXPECT_EQ(plain, "secret-of-a");
  Finalize();
  // With the main file and the backup both damaged, nothing is left to open.
  WriteFile(t_ / "a.ks.bak", "damaged too");
  EXPECT_NE(Init("a"), 0);
  // Configuration files: another store's pair is refused, a damaged main one falls back.
  std::string bks = t_ / "b.ks", bbak = t_ / "b.ks.bak";
  std::string acfg = t_ / "a.cfg", acbak = t_ / "a.cfg.bak", bcfg = t_ / "b.cfg", bcbak = t_ / "b.cfg.bak";
  // Store b is intact here; only the configuration belongs to a different store, and code 3
  // reports that.
  EXPECT_EQ(Initialize(bks.c_str(), bbak.c_str(), acfg.c_str(), acbak.c_str()), 3) << "a's configuration";
  // From here on Initialize is called again without Finalize in between, and a store that is
  // already open does not make it fail.
  EXPECT_EQ(Initialize(bks.c_str(), bbak.c_str(), bcfg.c_str(), bcbak.c_str()), 0);
  WriteFile(bcfg, "x");
  EXPECT_EQ(Initialize(bks.c_str(), bbak.c_str(), bcfg.c_str(), bcbak.c_str()), 0) << "backup configuration";
  WriteFile(bcbak, "y");
  EXPECT_EQ(Initialize(bks.c_str(), bbak.c_str(), bcfg.c_str(), bcbak.c_str()), 3);
  // Code 1 is for the arguments: one configuration path without the other is refused, though the
  // store itself is good.
  EXPECT_EQ(Initialize(bks.c_str(), bbak.c_str(), bcfg.c_str(), nullptr), 1) << "a configuration without its backup";
  // The refused calls must not keep the store from being opened again without a configuration.
  ASSERT_EQ(Init("b"), 0);
  ASSERT_EQ(Open(fromB, &plain), 0);
  EXPECT_EQ(plain, "secret-of-b");
  HJournal::GetInstance()->SetCaptureSink(nullptr);

  // The journal must not contain the protected text, whether decryption worked or failed.
  for (const auto& r : logs) {
    EXPECT_EQ(r.text.find("secret-of"), std::string::npos) << r.text;
  }
  // Without a record the loop above would pass without having checked anything.
  EXPECT_FALSE(logs.empty());
}

TEST_F(KeyStoreTest, FinalizeWithoutInitializeIsHarmless) {
  EXPECT_EQ(Finalize(), 0);
  EXPECT_EQ(Finalize(), 0);
  EXPECT_NE(Initialize(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_NE(Initialize((t_ / "none").c_str(), (t_ / "none.bak").c_str(), nullptr, nullptr), 0);
}

}  // namespace
