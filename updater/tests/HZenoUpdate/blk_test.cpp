// The key store around token decoding (client) and around the agent's secret key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "HCipherKit.h"
#include "HZenoBlk.h"
#include "ZenoStartupFixture.h"

namespace blk_test {

using namespace zenotest;

const char kClientDataRel[] = "/.local/share/data/Orvane/Nimbrel/Nimbrel/.authkey";

// Whether a key store is open, seen through the stand-in: a text of the
// given store opens only while it is.
bool StoreOpen(const std::string& protectedToken) {
  // The buffers bound the texts this probe can take: 512 bytes once decoded from base64, 256 in
  // plain.
  unsigned char bytes[512];
  int n = HBase64::Decode(protectedToken.c_str(), bytes, sizeof bytes);
  unsigned char out[256];
  unsigned len = sizeof out;
  // The test on n comes first, so a failed decode is never cast to a huge unsigned length. Bad
  // base64 therefore also reads as "closed", and a false result means something only for a text
  // known to be good.
  return n > 0 && QRD_DecryptData(bytes, static_cast<unsigned>(n), out, &len) == 0;
}

class ZenoKeyStore : public ::testing::Test {
protected:
  void SetUp() override {
    // The flag is static and the opened store belongs to the process, so both are reset before and
    // after each test. Otherwise a store left open by one test would decide the result of the
    // next.
    HZenoBlk::m_isBlkInit = false;
    Finalize();
  }
  void TearDown() override {
    HZenoBlk::m_isBlkInit = false;
    Finalize();
  }
  HostDirs host_;
};

TEST_F(ZenoKeyStore, DecodeClientTokenTable) {
  std::string dir = host_.home() + kClientDataRel;
  KeyStore ks, other;
  ASSERT_TRUE(ks.Create(dir));
  ASSERT_TRUE(other.Create(host_.root() + "/other"));
  std::string good = ks.Protect("the-plain-token");
  std::string foreign = other.Protect("foreign-token");
  std::string saved = Slurp(ks.Store());

  struct Case {
    // Used only as the label in failure messages.
    const char* name;
    std::string token;
    int files;  // 2 both, 1 only the backup, 0 none
    bool ok;
    const char* logged;
  } cases[] = {
      {"empty token", "", 2, false, nullptr},
      {"not base64", "***not base64***", 2, false, "base64 decode token failed"},
      {"both files missing", good, 0, false, "omit init"},
      {"only the backup", good, 1, false, "omit init"},
      {"another store's text", foreign, 2, false, "PYX decode failed"},
      {"good token", good, 2, true, nullptr},
  };
  for (const Case& c : cases) {
    // Each case rebuilds the files from what the previous one left. The main file always goes
    // first; the backup goes only for 0 and is written again from the saved text when an earlier
    // case removed it.
    unlink(ks.Store().c_str());
    if (c.files == 0) unlink(ks.Backup().c_str());
    if (c.files >= 1 && access(ks.Backup().c_str(), F_OK) != 0) WriteText(ks.Backup(), saved, 0600);
    if (c.files == 2) WriteText(ks.Store(), saved, 0600);
    // An earlier initialisation that the decoding must not leave open.
    ASSERT_EQ(Initialize(other.Store().c_str(), other.Backup().c_str(), nullptr, nullptr), 0);
    // Capturing starts after the Initialize above, so the lines seen come from the decoding alone.
    LogCapture log;
    unsigned char out[256];
    // The zero fill makes an untouched buffer read as "", which is what the failing cases expect,
    // and it terminates the plain text in the good case.
    memset(out, 0, sizeof out);
    EXPECT_EQ(HZenoBlk::DecodeClientToken(c.token, out, sizeof out), c.ok) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), c.ok ? "the-plain-token" : "") << c.name;
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << c.name << "\n" << log.All();
    }
    // One missing file is enough to refuse: the backup alone gives the same message as no files at
    // all.
    if (c.files < 2) {
      EXPECT_TRUE(log.Has("BLK file: " + ks.Store() + " or " + ks.Backup() + " not exist. omit init")) << c.name;
      EXPECT_TRUE(log.Has("BLK init failed.")) << c.name;
    }
    // An empty token returns before the store is touched, so the store opened above must still
    // open its own text.
    if (c.token.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << c.name;
      EXPECT_TRUE(StoreOpen(foreign)) << c.name << ": an empty token touched the key store";
    } else if (c.files == 2) {
      // Both texts are tried: foreign shows that the earlier store is closed, good that the
      // decoding closed the one it opened itself.
      EXPECT_FALSE(StoreOpen(foreign) || StoreOpen(good)) << c.name << ": key store left open";
    }
    EXPECT_EQ(log.All().find(good), std::string::npos) << c.name;
    EXPECT_EQ(log.All().find("the-plain-token"), std::string::npos) << c.name;
    // The empty token case leaves the other store open; it is closed here before the next case.
    Finalize();
  }
}

TEST_F(ZenoKeyStore, StoreDirectoryFollowsTheOsType) {
  KeyStore home, fixed;
  ASSERT_TRUE(home.Create(host_.home() + kClientDataRel));
  ASSERT_TRUE(fixed.Create(host_.sys() + "/opt/apps/com.orvane.Quillmoor/files/KRXViewer/config/Nimbrel/.authkey"));
  struct {
    const char* systemName;
    KeyStore* store;
  } cases[] = {{"macOS", &home}, {"Plan 9", &home}, {"UOS Desktop", &fixed}, {"Kylin", &fixed}};
  for (auto& c : cases) {
    host_.SystemName(c.systemName);
    // The token is protected by the expected store only, so it decodes only if the system name led
    // to that directory.
    std::string token = c.store->Protect("t");
    unsigned char out[256] = {0};
    EXPECT_TRUE(HZenoBlk::DecodeClientToken(token, out, sizeof out)) << c.systemName;
  }
}

TEST_F(ZenoKeyStore, ServerStoreInitialisesOnceAfterSuccessAndRetriesAfterFailure) {
  std::string store = host_.sys() + "/etc/krxserver/keystore/FHjm0ryS.txt";
  std::string backup = host_.sys() + "/etc/krxserver/keystore/FHjm0rySbackup.txt";
  {
    LogCapture log;
    HZenoBlk::InitServerBlk();
    EXPECT_TRUE(log.Has(store + " or " + backup + " not exist"));
    EXPECT_FALSE(HZenoBlk::m_isBlkInit);
  }
  KeyStore ks;
  ks.dir = host_.sys() + "/etc/krxserver/keystore";
  // The tool is run directly because the server's two file names are fixed. Its exit code is not
  // looked at; a failed creation shows in the assertion on the flag below.
  std::system(("mkdir -p '" + ks.dir + "' && " + KeyStore::Tool() + " create '" + store + "' '" + backup + "'").c_str());
  std::string token = Capture("printf s | " + KeyStore::Tool() + " protect '" + store + "' '" + backup + "'");
  // The tool's closing newline is cut off. With empty output the search gives npos, and npos + 1
  // is 0, so the token stays empty.
  token.erase(token.find_last_not_of("\n") + 1);

  HZenoBlk::InitServerBlk();
  ASSERT_TRUE(HZenoBlk::m_isBlkInit);
  EXPECT_TRUE(StoreOpen(token));
  // A second call while initialised does not open the store again: the
  // replaced files would not open the first store's text.
  std::system(("rm -f '" + store + "' '" + backup + "' && " + KeyStore::Tool() + " create '" + store + "' '" + backup + "'").c_str());
  HZenoBlk::InitServerBlk();
  EXPECT_TRUE(StoreOpen(token));
  HZenoBlk::FinalizeServerBLK();
  EXPECT_FALSE(HZenoBlk::m_isBlkInit);
  EXPECT_FALSE(StoreOpen(token));

  // A failing store is tried again on each call.
  WriteText(store, "damaged", 0600);
  // The backup is damaged too, so it cannot stand in for the main file.
  WriteText(backup, "damaged", 0600);
  LogCapture log;
  HZenoBlk::InitServerBlk();
  HZenoBlk::InitServerBlk();
  int failures = 0;
  // A position of 0 counts only lines that begin with this text.
  for (const std::string& l : log.Lines())
    if (l.find("blk init failed, ret=") == 0) ++failures;
  EXPECT_EQ(failures, 2);
  EXPECT_FALSE(HZenoBlk::m_isBlkInit);
}

}  // namespace blk_test
