// Engine start-up on the client and the desktop agent, over files in a
// temporary HOME and KRX_ROOT and against the scripted HTTPS portal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "HCipherKit.h"
#include "HJournal.h"
#include "HKeyfile.h"
#include "HUpdaterCurl.h"
#include "HZenoBlk.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoStartupFixture.h"

namespace init_test {

using namespace zenotest;

// Sleeps pass at once (the token thread's 480 s take a moment).
std::atomic<int64_t> g_virtualMs{0};
// Whole seconds on a fixed base: the division drops the rest, so 999 virtual ms still read as
// 1700000000 and 1000 ms as 1700000001. The counter is not set back between cases, so virtual time
// runs on through the program.
int64_t VirtualNow() { return 1700000000 + g_virtualMs / 1000; }
// Adds the full sleep to the counter at once, then really pauses 100 microseconds so that a thread
// sleeping in a loop gives way to others. 480 sleeps of one second thus cost about 48 ms at the
// least.
void VirtualSleep(int ms) {
  g_virtualMs += ms;
  std::this_thread::sleep_for(std::chrono::microseconds(100));
}
const zeno::ClockHooks kFast = {VirtualNow, VirtualSleep};

const char kClientDataRel[] = "/.local/share/data/Orvane/Nimbrel/Nimbrel/.authkey";

// Polls by the steady clock, not the virtual one, whose time jumps with each sleep and would use
// up the deadline at once. The predicate runs many times, so it must bear being repeated.
template <class Pred>
bool WaitFor(Pred pred, int seconds = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look after the deadline, for a condition that came true during the final 20 ms pause.
  return pred();
}

// A package-signing CA and one file signed under it, made once.
struct SignedFile {
  fakeportal::PackagePki pki;
  std::string file, sig;
  // Stays false unless the CA, the signer's certificate and the signature were all made. Cases
  // assert it before they rely on the files, so a failed set-up is not taken for a failed
  // verification.
  bool ok = false;
  // The local static is built at the first call and lives until the program ends. All users
  // therefore share one CA, and the certificate a case installs belongs to the signature that
  // PackageVerifies checks.
  static SignedFile& Get() {
    static SignedFile s;
    return s;
  }

private:
  // The payload has to be on disk before it is signed. If making the CA or the certificate failed,
  // the && below leaves the signing out and ok stays false.
  SignedFile() {
    std::string dir = Pki::Get().root + "/pkg";
    std::string cert, key;
    file = dir + "/payload.bin";
    sig = dir + "/payload.bin.p7s";
    ok = pki.Make(dir) && pki.Issue("signer", &cert, &key);
    WriteText(file, "package bytes\n");
    ok = ok && fakeportal::PackagePki::Sign(file, sig, cert, key);
  }
};

// Names the signature, the payload and the CA's revocation list, but no CA certificate. The result
// hangs on the trusted CA that HCmsBlk holds for the whole process, which lets a case tell whether
// start-up has pinned one.
bool PackageVerifies() {
  SignedFile& s = SignedFile::Get();
  const char* crls[] = {s.pki.crl.c_str()};
  return HCmsBlk::VerifyCmsFile(s.sig.c_str(), s.file.c_str(), crls, 1) == 0;
}

class ZenoStartup : public ::testing::Test {
protected:
  // Start-up leaves state in static members that outlives an engine. It is cleared before each
  // case, as the former case ran with another temporary HOME, and a CA it had pinned would make
  // PackageVerifies succeed too early.
  void SetUp() override {
    zeno::SetClockHooks(&kFast);
    HCmsBlk::SetTrustedCaFile(nullptr);
    HZenoBlk::m_isBlkInit = false;
    Finalize();
  }
  // Puts the process-wide settings back for whatever case runs next. An engine's refresh thread
  // has to be stopped by then, since it sleeps through the clock hooks taken away here.
  void TearDown() override {
    HUpdaterCurl::SetAgentSide(false);
    HCmsBlk::SetTrustedCaFile(nullptr);
    zeno::SetClockHooks(nullptr);
  }
  // The key store's place below the temporary HOME. A case creates the store here and protects a
  // token with it before start-up, so that the engine finds the same store when it decodes that
  // token.
  std::string StorePath() { return host_.home() + kClientDataRel; }
  // A fixture object is made for each case, so each gets directories of its own. As a member it
  // exists before SetUp runs and goes after TearDown.
  HostDirs host_;
};

TEST_F(ZenoStartup, AccessTokenFromRawOrProtectedToken) {
  KeyStore ks;
  ASSERT_TRUE(ks.Create(StorePath()));
  std::string good = ks.Protect("plain-token-42");
  ASSERT_FALSE(good.empty());
  // want is the access token expected from the pair. With both given the raw one is taken
  // unchanged; with the protected one alone it is decoded, and a token that cannot be decoded
  // gives an empty string.
  struct Case {
    const char* name;
    std::string token, raw, want;
  } cases[] = {
      {"raw wins, token not decoded", good, "raw-1", "raw-1"},
      {"protected token", good, "", "plain-token-42"},
      {"undecodable token", "bm90IGEgdG9rZW4=", "", ""},
      {"no token at all", "", "", ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // A new engine for each row, because an engine that has started ignores the arguments of a
    // second call.
    HZenoUpdate engine;
    // Zero is expected in all four rows, although the address leads to no portal and one token
    // cannot be decoded. A caller learns of a bad token from the empty m_accessToken, not from the
    // return value.
    EXPECT_EQ(engine.InitClientUpdater("https://127.0.0.1:1", c.token, c.raw, "en"), 0) << c.name;
    EXPECT_EQ(engine.m_accessToken, c.want) << c.name;
    EXPECT_EQ(engine.m_token, c.token) << c.name;
    // A raw token never opens the key store.
    EXPECT_EQ(log.Has("BLK") || log.Has("PYX") || log.Has("base64"), c.raw.empty() && !c.token.empty() &&
                                                                        c.want.empty())
        << c.name << "\n" << log.All();
    EXPECT_EQ(log.All().find(good), std::string::npos) << c.name;
    EXPECT_EQ(log.All().find("plain-token-42"), std::string::npos) << c.name;
  }
}

// Without HOME there is no base for the client's paths, so the call fails before the status file
// path is set, even though a raw token was given.
TEST_F(ZenoStartup, ClientWithoutHomeFails) {
  ScopedEnv noHome("HOME", nullptr);
  LogCapture log;
  HZenoUpdate engine;
  EXPECT_EQ(engine.InitClientUpdater("https://127.0.0.1:1", "", "raw", "en"), -10000);
  EXPECT_TRUE(log.Has("HOME is not set"));
  EXPECT_TRUE(engine.m_statusFilePath.empty());
}

// One pass of the process's engine: paths, log file, package CA, portal
// configuration, both threads; then a second call that changes nothing.
TEST_F(ZenoStartup, ClientStartUpOfTheProcessEngine) {
  Pki& pki = Pki::Get();
  // The installation's program directory, as the version file is expected in it. The package CA
  // lies beside it, in the ClientUpdater folder of the same root.
  std::string install = pki.root + "/bin";
  ASSERT_TRUE(SignedFile::Get().ok);
  WriteText(pki.root + "/ClientUpdater/keystore/cacerts/package-ca.pem", Slurp(SignedFile::Get().pki.caCert));
  // The check has to fail before start-up, or its success further down would not show that
  // start-up pinned the CA.
  EXPECT_FALSE(PackageVerifies());

  KeyStore ks;
  ASSERT_TRUE(ks.Create(StorePath()));
  std::string token = ks.Protect("tok-process-7");
  Portal portal;
  portal.server().SetRoutes({{"GET /v2/access/client/extends-info",
                              {{"status", 200},
                               {"body", R"({"username":"ann","user_id":"u-1","tenant_id":"t-9","nimbrel_id":"n-3"})"}}},
                             {"PUT /v2/access/auth", {{"status", 200}, {"body", "{}"}}}});

  // A leftover of a former installation, listed for removal.
  HZenoUpdate* engine = HZenoUpdate::GetInstance();
  // The leftover and the list naming it must exist before InitClientUpdater, which starts the
  // thread that works through the list. The list holds one full path followed by a line feed.
  std::string dataDir = host_.home() + "/.local/share/data/Orvane/Nimbrel";
  std::string leftover = dataDir + "/old-helper.bin";
  WriteText(leftover, "x");
  WriteText(dataDir + "/RemoveFileList.txt", leftover + "\n", 0600);

  LogCapture log;
  // The raw token is empty, so the engine has to open the key store and decode the protected one.
  ASSERT_EQ(engine->InitClientUpdater(portal.Url(""), token, "", "de"), 0);
  EXPECT_EQ(engine->m_endpointType, ENDPOINT_CLIENT);
  EXPECT_EQ(engine->m_language, "de");
  EXPECT_EQ(engine->m_osType, OS_MAC);
  EXPECT_EQ(engine->m_chipType, CHIP_X86_64);
  EXPECT_EQ(engine->m_productType, -1);
  EXPECT_EQ(engine->m_accessToken, "tok-process-7");
  EXPECT_EQ(engine->m_versionKeyfilePath, install + "/HVersion.ini");
  EXPECT_EQ(engine->m_statusFilePath, dataDir + "/HUpdate_status.json");
  EXPECT_EQ(engine->m_downloadDir, host_.home() + "/Downloads/updater");
  struct stat st;
  EXPECT_EQ(stat(dataDir.c_str(), &st), 0);
  // The same three values as numbers: the unknown product is -1, CHIP_X86_64 is 1 and OS_MAC is 2.
  EXPECT_TRUE(log.Has("init client product type=-1, chip architecture=1, os type=2"));

  // The log file, named after the process.
  std::string logDir = host_.home() + "/Library/Logs/Nimbrel/ClientUpdaterLog/";
  std::string logName = "clientUpdater_" + std::to_string(getpid()) + ".log";
  EXPECT_EQ(HJournal::GetInstance()->GetLogName(), logName);
  // The text goes in as an argument and must come out with its percent signs intact, so the
  // finished message may not serve as a format string again.
  ZENO_LOG_INFO("%s", "literal %n%s text");
  // The limit on both sides: 1999 characters reach the file, while 2000 are dropped whole. The
  // search below for the first 100 of them shows that no shortened line is written either.
  ZENO_LOG_INFO("%s", std::string(1999, 'a').c_str());
  ZENO_LOG_INFO("%s", std::string(2000, 'b').c_str());
  // The journal is stopped before its file is read, so that nothing is still being written to it.
  // Lines logged later are looked for in the capture instead.
  HJournal::GetInstance()->StopSystem();
  std::string logText = Slurp(logDir + logName);
  EXPECT_NE(logText.find("literal %n%s text"), std::string::npos);
  EXPECT_NE(logText.find(std::string(1999, 'a')), std::string::npos);
  EXPECT_EQ(logText.find(std::string(2000, 'b').substr(0, 100)), std::string::npos);
  EXPECT_NE(logText.find("init client product type"), std::string::npos);

  bool trace = false;
  for (const std::string& l : log.Lines())
    if (l == "Exception not registered due to script return value capture error") trace = true;
  EXPECT_TRUE(trace);

  // Package CA pinned from the installation.
  EXPECT_TRUE(PackageVerifies());

  // The portal configuration used the decoded token, and the refresh thread runs.
  auto reqs = portal.server().Requests();
  // No wait is needed, since InitClientUpdater fetches the configuration itself before it returns.
  // That request must come first, because the refresh takes its tenant and user headers from the
  // answer.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["path"], "/v2/access/client/extends-info");
  EXPECT_NE(reqs[0]["raw_head"].get<std::string>().find("X-Access-Token: tok-process-7\r\n"), std::string::npos);
  EXPECT_EQ(engine->m_tenantId, "t-9");
  EXPECT_TRUE(engine->m_tokenThreadRunning.load());
  // The PUT follows 480 virtual seconds later on the refresh thread, so here the case has to wait.
  // The CRLF in the patterns below makes sure that a header's value ends where expected.
  ASSERT_TRUE(WaitFor([&] { return portal.server().Requests().size() >= 2; }));
  std::string put = portal.server().Requests()[1]["raw_head"];
  EXPECT_EQ(portal.server().Requests()[1]["method"], "PUT");
  EXPECT_NE(put.find("X-Project-Id: t-9\r\n"), std::string::npos);
  EXPECT_NE(put.find("X-Username: ann\r\n"), std::string::npos);
  EXPECT_NE(put.find("X-Access-Token: tok-process-7\r\n"), std::string::npos);
  // The removal runs on a thread of its own and may end after InitClientUpdater has returned,
  // hence the wait.
  EXPECT_TRUE(WaitFor([&] { return access(leftover.c_str(), F_OK) != 0; }));
  // Stopped here so that no further PUT can change the request count compared below, and so that
  // the thread is gone before the portal and the clock hooks are.
  engine->StopPxTokenThread();

  // Neither form of the token reached a log.
  EXPECT_EQ(log.All().find("tok-process-7"), std::string::npos);
  EXPECT_EQ(log.All().find(token), std::string::npos);
  EXPECT_EQ(logText.find("tok-process-7"), std::string::npos);
  EXPECT_EQ(logText.find(token), std::string::npos);

  // A second call with other arguments changes nothing.
  size_t requests = portal.server().Requests().size();
  // Returns 0 as the first call did, but takes none of the new values. The stopped refresh thread
  // is not started again, and the portal sees no further request.
  EXPECT_EQ(engine->InitClientUpdater("https://127.0.0.1:1", "", "other", "fr"), 0);
  EXPECT_EQ(engine->m_language, "de");
  EXPECT_EQ(engine->m_accessToken, "tok-process-7");
  EXPECT_EQ(engine->m_portalAddress, portal.Url(""));
  EXPECT_FALSE(engine->m_tokenThreadRunning.load());
  EXPECT_EQ(portal.server().Requests().size(), requests);
}

// The client's log directory depends on the OS type: below HOME on the Mac, below the system root
// on Ubuntu and for an unknown type, and a fixed drive path on Windows. The agent gets an empty
// path.
TEST_F(ZenoStartup, LogPathsAndOsWords) {
  EXPECT_EQ(LogPath(ENDPOINT_CLIENT, OS_MAC), host_.home() + "/Library/Logs/Nimbrel/ClientUpdaterLog/");
  EXPECT_EQ(LogPath(ENDPOINT_CLIENT, OS_UBUNTU), host_.sys() + "/var/log/NimbrelLog/ClientUpdaterLog/");
  EXPECT_EQ(LogPath(ENDPOINT_CLIENT, OS_WINDOWS), "C:\\KrxLog\\Nimbrel\\ClientUpdaterLog\\");
  EXPECT_EQ(LogPath(ENDPOINT_CLIENT, OS_UNKNOWN),
            host_.sys() + "/opt/apps/com.orvane.Quillmoor/files/NimbrelLog/ClientUpdaterLog/");
  EXPECT_EQ(LogPath(ENDPOINT_AGENT, OS_MAC), "");
  // The words are matched with their case, so Windows with a capital gives -1. kylinv10_sp1 and
  // kylinv10 are different types, 5 and 8, so a comparison by prefix would confuse them.
  struct {
    const char* word;
    int32_t type;
  } words[] = {{"windows", 0}, {"uos20", 3},     {"ubuntu1804", 4}, {"kylinv10_sp1", 5},
               {"kylinv10", 8}, {"Windows", -1}, {"", -1}};
  for (auto& w : words) EXPECT_EQ(CovertServerOsTypeStringToEnum(w.word), w.type) << w.word;

  // Backslashes count as separators beside the slash: the mixed path has to yield the directory
  // made/deeper.
  CheckDirExist(host_.root() + "\\made\\deeper/file.json");
  struct stat st;
  EXPECT_EQ(stat((host_.root() + "/made/deeper").c_str(), &st), 0);
}

class ZenoAgentStartup : public ZenoStartup {
protected:
  std::string Sys(const std::string& p) { return host_.sys() + p; }
  void Identity(const std::string& text) { WriteText(Sys("/etc/krxserver/keystore/KRXServer.cfg"), text); }
};

TEST_F(ZenoAgentStartup, AgentVersionFileTable) {
  // The type is cut at its first and last dash: oa-uos20-x-arm64 gives oa, uos20-x and arm64. The
  // middle word is unknown, so the OS is -1, yet the call returns 0. With fewer than two dashes it
  // returns -10000 and sets none of the three, though a version line is still taken.
  struct Case {
    const char* name;
    std::string file;  // empty: no file
    int ret;
    int32_t product, os, chip;
    const char* version;
  } cases[] = {
      {"product-OS-chip", "version:5.1.0\ntype:sbc-ubuntu1804-x86_64\n", 0, PRODUCT_SBC, OS_UBUNTU, CHIP_X86_64, "5.1.0"},
      {"OS word holding a dash", "type:oa-uos20-x-arm64\n", 0, PRODUCT_OA, -1, CHIP_ARM64, ""},
      {"later lines replace earlier", "type:oa-windows-x86\ntype:gpu_pt-kylinv10-arm64\nversion:1\nversion:2\n", 0,
       PRODUCT_GPU_PT, OS_KYLIN_SECOND, CHIP_ARM64, "2"},
      {"trailing CR", "type:sbc-kylinv10_sp1-x86_64\r\nversion:7.0\r\n", 0, PRODUCT_SBC, OS_KYLIN, CHIP_X86_64, "7.0"},
      {"one dash", "type:sbc-ubuntu1804\nversion:3\n", -10000, -1, -1, -1, "3"},
      {"no type line", "version:3\nnonsense\n\n:::\n", -10000, -1, -1, -1, "3"},
      {"binary junk", std::string("\x01\xff:type\n\0\0type:\n", 16), -10000, -1, -1, -1, ""},
      {"no file", "", -10000, -1, -1, -1, ""},
  };
  for (const Case& c : cases) {
    std::string path = Sys("/usr/local/krxserver/version.txt");
    // Removes what the row before wrote, or the row without a file would read it.
    unlink(path.c_str());
    if (!c.file.empty()) WriteText(path, c.file);
    HZenoUpdate engine;
    engine.SetServerPath();
    LogCapture log;
    EXPECT_EQ(engine.ReadTMVVersionInfoFromIni(), c.ret) << c.name;
    EXPECT_EQ(engine.m_productType, c.product) << c.name;
    EXPECT_EQ(engine.m_osType, c.os) << c.name;
    EXPECT_EQ(engine.m_chipType, c.chip) << c.name;
    EXPECT_EQ(engine.m_agentVersion, c.version) << c.name;
    if (c.file.empty()) {
      EXPECT_TRUE(log.Has("Open " + path + " failed")) << c.name;
    } else if (c.ret != 0) {
      EXPECT_TRUE(log.Has("invalid systemType:")) << c.name;
    }
  }
}

// The three blocks share one facts file and depend on their order: the first writes it, the second
// fills a gap from it, and the third replaces it with a partly malformed one.
TEST_F(ZenoAgentStartup, FactsFileWrittenWhenKnownAndReadBackWhenNot) {
  std::string facts = Sys("/etc/krxserver/HUpdate_info.ini");
  {
    HZenoUpdate engine;
    engine.SetServerPath();
    WriteText(engine.m_agentVersionFilePath, "type:sbc-ubuntu1804-x86_64\n");
    EXPECT_EQ(engine.ReadTMVVersionInfo(), 0);
    EXPECT_EQ(Slurp(facts), "[tmv]\nproduct_type=2\nos_type=4\nchip_type=1\n");
  }
  {
    // The OS word is unknown: only the OS type comes back from the facts file.
    HZenoUpdate engine;
    engine.SetServerPath();
    WriteText(engine.m_agentVersionFilePath, "type:oa-solaris-arm64\n");
    LogCapture log;
    // Product 0 and chip 3 come from the version file, OS type 4 from the facts file. The facts
    // file must stay as it was, since the mixture was not read from one version file.
    EXPECT_EQ(engine.ReadTMVVersionInfo(), 0);
    EXPECT_EQ(engine.m_productType, PRODUCT_OA);
    EXPECT_EQ(engine.m_osType, OS_UBUNTU);
    EXPECT_EQ(engine.m_chipType, CHIP_ARM64);
    EXPECT_TRUE(log.Has("recovery sys info from " + facts));
    EXPECT_TRUE(log.Has("ReadTMVVersionInfo, product_type=0, os_type=4, chip_type=3"));
    EXPECT_EQ(Slurp(facts), "[tmv]\nproduct_type=2\nos_type=4\nchip_type=1\n");
  }
  {
    // No version file: what the facts file holds comes back; a malformed value stays unknown.
    WriteText(facts, "[tmv]\nproduct_type=two\nchip_type=3\n");
    HZenoUpdate engine;
    engine.SetServerPath();
    unlink(engine.m_agentVersionFilePath.c_str());
    // The result stays -10000 although the chip type could be restored, so a caller must not take
    // a failure to mean that all fields are unknown.
    EXPECT_EQ(engine.ReadTMVVersionInfo(), -10000);
    EXPECT_EQ(engine.m_productType, -1);
    EXPECT_EQ(engine.m_osType, -1);
    EXPECT_EQ(engine.m_chipType, CHIP_ARM64);
    EXPECT_EQ(Slurp(facts), "[tmv]\nproduct_type=two\nchip_type=3\n");
  }
}

TEST_F(ZenoAgentStartup, AgentStartUpReadsIdentityAndStartsNoLogNorToken) {
  WriteText(Sys("/usr/local/krxserver/version.txt"), "type:sbc-ubuntu1804-x86_64\nversion:9.9\n");
  Identity("[Identity]\r\nTenantId=tenant-1\r\nUUID=uuid-2\r\nListOfSIDs=S-1,S-2\r\nSK=secret-sk-value\r\n");
  ASSERT_TRUE(SignedFile::Get().ok);
  WriteText(Sys("/usr/local/krxserver/upgrade/keystore/cacerts/package-ca.pem"), Slurp(SignedFile::Get().pki.caCert));
  // The journal is one object for the process and may still bear the name an earlier case gave it.
  // So the name is compared with its value before the call, not with a fixed text.
  std::string logBefore = HJournal::GetInstance()->GetLogName();

  LogCapture log;
  HZenoUpdate engine;
  engine.InitServerUpdater();
  EXPECT_EQ(engine.m_endpointType, ENDPOINT_AGENT);
  EXPECT_EQ(engine.m_identityKeyfilePath, Sys("/etc/krxserver/keystore/KRXServer.cfg"));
  EXPECT_EQ(engine.m_mainServiceKeyfilePath, Sys("/etc/krxserver/keystore/KRXMainService.cfg"));
  EXPECT_EQ(engine.m_desktopInfoKeyfilePath, Sys("/etc/krxserver/KRXDesktopInfo.ini"));
  EXPECT_EQ(engine.m_versionKeyfilePath, Sys("/etc/krxserver/HVersion.ini"));
  EXPECT_EQ(engine.m_statusFilePath, Sys("/etc/krxserver/HUpdate_status.json"));
  EXPECT_EQ(engine.m_downloadDir, Sys("/usr/local/krxserver/upgrade/download/component"));
  EXPECT_EQ(engine.m_tenantId, "tenant-1");
  EXPECT_EQ(engine.m_uuid, "uuid-2");
  EXPECT_EQ(engine.m_sidList, "S-1,S-2");
  EXPECT_EQ(engine.m_secretKey, "secret-sk-value");
  EXPECT_EQ(engine.m_agentVersion, "9.9");
  EXPECT_EQ(engine.m_productType, PRODUCT_SBC);
  EXPECT_TRUE(log.Has("Init Updater version:22.11.2.1130"));
  EXPECT_TRUE(log.Has("Read KRXServer config Success"));
  EXPECT_TRUE(log.Has("Exception not registered due to script return value capture error"));
  EXPECT_EQ(log.All().find("secret-sk-value"), std::string::npos);
  EXPECT_FALSE(engine.m_tokenThreadRunning.load());
  EXPECT_FALSE(engine.m_tokenThread.joinable());
  EXPECT_EQ(HJournal::GetInstance()->GetLogName(), logBefore);
  EXPECT_EQ(HUpdaterCurl::CaFilePath(), Sys("/usr/local/krxserver/upgrade/keystore/cacerts/cacerts.pem"));
  struct stat st;
  EXPECT_EQ(stat(Sys("/etc/krxserver").c_str(), &st), 0);
  EXPECT_TRUE(PackageVerifies());

  // Once only.
  engine.m_tenantId = "changed";
  engine.InitServerUpdater();
  EXPECT_EQ(engine.m_tenantId, "changed");
}

// A missing identity file is no error to the caller: the result is 0 and the values stay empty,
// with one log line to tell of it.
TEST_F(ZenoAgentStartup, MissingIdentityKeyfileLeavesEmptyValues) {
  HZenoUpdate engine;
  engine.SetServerPath();
  LogCapture log;
  EXPECT_EQ(engine.GetServerConfig(), 0);
  EXPECT_TRUE(log.Has(engine.m_identityKeyfilePath + " does not exist"));
  EXPECT_TRUE(engine.m_tenantId.empty());
  EXPECT_TRUE(engine.m_secretKey.empty());
  EXPECT_TRUE(log.Has("Read KRXServer config Success"));
}

}  // namespace init_test
