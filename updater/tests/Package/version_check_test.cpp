// Which components of a new task concern this endpoint, and which version is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "HKeyfile.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoHttpsFixture.h"

using zenotest::LogCapture;
using zenotest::MakeTempDir;

namespace {

// Checks how an updater engine sorts the components of a new task: which ones concern this
// endpoint, whether the offered version should go in, and what is stored on disk. Engine points
// the keyfile, status file and main service config into one temporary folder, so a test controls
// what the engine finds installed. Record builds a component that fits the Ubuntu, x86_64, OA
// endpoint, and the tests change one aspect at a time. The last test runs the whole check on both
// sides and reads the saved task into a second engine.
struct Engine {
  std::string dir = MakeTempDir("zeno-check");
  HZenoUpdate e;

  explicit Engine(EndpointType side) {
    e.m_endpointType = side;
    e.m_osType = OS_UBUNTU;
    e.m_chipType = CHIP_X86_64;
    e.m_productType = PRODUCT_OA;
    e.m_versionKeyfilePath = dir + "/HVersion.ini";
    e.m_statusFilePath = dir + "/HUpdate_status.json";
    e.m_mainServiceKeyfilePath = dir + "/KRXMainService.cfg";
  }
  // This body runs before the members are destroyed, so the folder is removed while e still
  // exists.
  ~Engine() { std::system(("rm -rf '" + dir + "'").c_str()); }
  // Writes to whatever keyfile e points at now, so a test that moves m_versionKeyfilePath also
  // moves where later calls write.
  void Installed(const std::string& name, const std::string& version) {
    IniSetString("Version", name.c_str(), version.c_str(), e.m_versionKeyfilePath.c_str());
  }
};

// packageProductType takes the side (client or agent package), while krxType takes the product.
// The default "2.0" matters to callers that install the same version to get a component that is
// already up to date.
VersionInfo Record(const std::string& name, int endpointKind, const std::string& version = "2.0") {
  VersionInfo r;
  r.packageName = name + ".zip";
  r.microServiceName = name;
  r.packageVersion = version;
  r.versionFlagInfo.packageOsType = OS_UBUNTU;
  r.versionFlagInfo.chipArchitecture = CHIP_X86_64;
  r.versionFlagInfo.packageProductType = endpointKind;
  r.versionFlagInfo.krxType = PRODUCT_OA;
  return r;
}

}  // namespace

TEST(ZenoVersionCheck, TargetTestMessagesByteForByte) {
  struct Case {
    const char* name;
    EndpointType side;
    void (*change)(VersionInfo&);
    const char* message;  // empty: a target
  } cases[] = {
      {"fits the client", ENDPOINT_CLIENT, [](VersionInfo&) {}, ""},
      {"unknown os", ENDPOINT_CLIENT, [](VersionInfo& r) { r.versionFlagInfo.packageOsType = -1; },
       "not target package: package os:-1, package chip:1"},
      {"unknown chip", ENDPOINT_AGENT, [](VersionInfo& r) { r.versionFlagInfo.chipArchitecture = -1; },
       "not target package: package os:4, package chip:-1"},
      {"other os", ENDPOINT_CLIENT, [](VersionInfo& r) { r.versionFlagInfo.packageOsType = OS_MAC; },
       "not target package: package OsType: mac vs system OsType:ubuntu"},
      {"agent package on the client", ENDPOINT_CLIENT,
       [](VersionInfo& r) { r.versionFlagInfo.packageProductType = AGENT_PACKAGE; },
       "not target package: the package is for server"},
      {"other product on the agent", ENDPOINT_AGENT,
       [](VersionInfo& r) {
         // The side must be switched first: Record was built as a client package, which an agent
         // refuses with the message of the next row before the product could show.
         r.versionFlagInfo.packageProductType = AGENT_PACKAGE;
         r.versionFlagInfo.krxType = PRODUCT_SBC;
       },
       "not target package: package productType: sbc vs system productType:oa"},
      {"client package on the agent", ENDPOINT_AGENT, [](VersionInfo&) {},
       "not target package: the package is for client"},
      {"other chip", ENDPOINT_CLIENT, [](VersionInfo& r) { r.versionFlagInfo.chipArchitecture = CHIP_ARM64; },
       "not target package: package chipType: arm64 vs system chipType: x86_64"},
  };
  for (const Case& c : cases) {
    Engine eng(c.side);
    VersionInfo r = Record("KRXClient", CLIENT_PACKAGE);
    // A refusal must replace an older message, not append to it. For an accepted record the
    // message is left unchecked.
    r.errorMsg = "earlier";
    c.change(r);
    bool target = eng.e.IsTargetPackage(r);
    EXPECT_EQ(target, c.message[0] == '\0') << c.name;
    if (!target) {
      EXPECT_EQ(r.errorMsg, c.message) << c.name;
    }
  }
}

// The client takes only newer versions, the agent any different one. Parts compare as numbers, so
// 1.10 to 1.9 is a step back although text order says otherwise. With an equal prefix the longer
// version is newer: 1.2 to 1.2.0 is an upgrade, 1.2.0 to 1.2 is not.
TEST(ZenoVersionCheck, ClientAndAgentDecisions) {
  struct Case {
    EndpointType side;
    const char* installed;  // null: no key
    const char* offered;
    UpdateStatus want;
  } cases[] = {
      {ENDPOINT_CLIENT, "1.2", "1.2.0", WAIT_FOR_DOWNLOAD},
      {ENDPOINT_CLIENT, "1.2.0", "1.2", NOT_TARGET_COMPONENT},
      {ENDPOINT_AGENT, "1.2.0", "1.2", WAIT_FOR_DOWNLOAD},
      {ENDPOINT_CLIENT, "1.10", "1.9", NOT_TARGET_COMPONENT},
      {ENDPOINT_AGENT, "1.10", "1.9", WAIT_FOR_DOWNLOAD},
      {ENDPOINT_CLIENT, nullptr, "1.0", WAIT_FOR_DOWNLOAD},
      {ENDPOINT_CLIENT, "2.0", "2.0", ZENO_UPGRADE_SUCCESS},
      {ENDPOINT_AGENT, "2.0", "2.0", ZENO_UPGRADE_SUCCESS},
      {ENDPOINT_CLIENT, "1.2.0.0", "1.2.0", NOT_TARGET_COMPONENT},
  };
  for (const Case& c : cases) {
    Engine eng(c.side);
    if (c.installed) eng.Installed("Comp", c.installed);
    // A name without a key can fall back to m_agentVersion, as the next test shows, so it is set
    // explicitly for the row with nothing installed.
    eng.e.m_agentVersion = "";
    VersionInfo r = Record("Comp", c.side == ENDPOINT_CLIENT ? CLIENT_PACKAGE : AGENT_PACKAGE, c.offered);
    LogCapture log;
    eng.e.CheckSingleVersionInfo(r);
    std::string what = std::string(c.installed ? c.installed : "none") + " -> " + c.offered;
    EXPECT_EQ(r.status, c.want) << what;
    EXPECT_EQ(r.currentVersion, c.installed ? c.installed : "") << what;
    // Rows expecting NOT_TARGET_COMPONENT need an installed version, because a null one would be
    // added to a std::string here.
    if (c.want == NOT_TARGET_COMPONENT) {
      EXPECT_TRUE(log.Has(std::string("older version current ") + c.installed + " vs target " + c.offered)) << what;
      EXPECT_TRUE(log.Has(std::string("Invalid  version:") + c.installed + ", set to not target")) << what;
    }
  }
}

TEST(ZenoVersionCheck, InstalledVersionsAndSaving) {
  Engine eng(ENDPOINT_AGENT);
  eng.e.m_agentVersion = "23.1.0";
  eng.Installed("KRXDesktopUpdater", "1.0");
  eng.Installed("KRXAgent", "1.0");
  eng.Installed("Known", "3.4.5");
  // The key written above says 1.0, yet it is ignored for this name, and for KRXAgent in favour of
  // m_agentVersion.
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("KRXDesktopUpdater"), "22.11.2.1130");
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("KRXAgent"), "23.1.0");
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("Known"), "3.4.5");
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("Unknown"), "23.1.0");
  eng.e.m_versionKeyfilePath = eng.dir + "/missing.ini";
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("Known"), "23.1.0");

  // Back to the real keyfile, since saving writes to this path and the next reads must see 3.4.5.
  eng.e.m_versionKeyfilePath = eng.dir + "/HVersion.ini";
  VersionInfo r = Record("Known", AGENT_PACKAGE, "4.0");
  r.status = WAIT_FOR_UPGRADE;
  // Returns 0 even though nothing is stored, so the return code does not tell whether the version
  // was written. Only a record at ZENO_UPGRADE_SUCCESS changes the keyfile.
  EXPECT_EQ(eng.e.SavePackageVersionOnDisk(r), 0);
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("Known"), "3.4.5");
  r.status = ZENO_UPGRADE_SUCCESS;
  EXPECT_EQ(eng.e.SavePackageVersionOnDisk(r), 0);
  EXPECT_EQ(eng.e.GetPackageVersionFromDisk("Known"), "4.0");
}

TEST(ZenoVersionCheck, AgentComponentList) {
  struct Case {
    const char* list;  // null: no keyfile
    // Expected statuses of records a and c after filtering; both start at WAIT_FOR_DOWNLOAD.
    UpdateStatus a, c;
  } cases[] = {
      {"a.zip,b.zip", WAIT_FOR_DOWNLOAD, ZENO_NOT_IN_UPGRADE_COMPONENT},
      {"a,c", WAIT_FOR_DOWNLOAD, WAIT_FOR_DOWNLOAD},  // without ".zip" the list does not count
      {"a.zip, c.zip", WAIT_FOR_DOWNLOAD, ZENO_NOT_IN_UPGRADE_COMPONENT},  // blanks are kept
      {nullptr, WAIT_FOR_DOWNLOAD, WAIT_FOR_DOWNLOAD},
  };
  for (const Case& k : cases) {
    Engine eng(ENDPOINT_AGENT);
    if (k.list) IniSetString("Update", "UpdateComponent", k.list, eng.e.m_mainServiceKeyfilePath.c_str());
    VersionInfo a = Record("a", AGENT_PACKAGE), c = Record("c", AGENT_PACKAGE), done = Record("d", AGENT_PACKAGE);
    a.status = c.status = WAIT_FOR_DOWNLOAD;
    // d is in none of the lists, so a filter that ignored the current status would overwrite this
    // failure.
    done.status = ZENO_UPGRADE_CHECK_FAILED;
    eng.e.m_versionInfoLists = {a, c, done};
    eng.e.FilterUpdateComponent();
    std::string what = k.list ? k.list : "no keyfile";
    EXPECT_EQ(eng.e.m_versionInfoLists[0].status, k.a) << what;
    EXPECT_EQ(eng.e.m_versionInfoLists[1].status, k.c) << what;
    EXPECT_EQ(eng.e.m_versionInfoLists[2].status, ZENO_UPGRADE_CHECK_FAILED) << what;
  }
}

// The whole check on both sides, then a task read back from the status file.
TEST(ZenoVersionCheck, TaskCheckOnceAndSaved) {
  for (EndpointType side : {ENDPOINT_CLIENT, ENDPOINT_AGENT}) {
    Engine eng(side);
    int kind = side == ENDPOINT_CLIENT ? CLIENT_PACKAGE : AGENT_PACKAGE;
    eng.Installed("Same", "2.0");
    // 1 - kind gives the opposite side only while CLIENT_PACKAGE and AGENT_PACKAGE are 0 and 1.
    // Same matches the installed 2.0, and Fits has no key.
    VersionInfo fits = Record("Fits", kind), same = Record("Same", kind), other = Record("Other", 1 - kind);
    eng.e.m_versionInfoLists = {fits, same, other};
    eng.e.m_updateStatus = WAIT_FOR_VERIFY;
    ASSERT_EQ(eng.e.CheckVersionInfo(), 0);
    // Only the task status differs by side: the client waits for the user first, while Fits itself
    // stands at WAIT_FOR_DOWNLOAD on both.
    UpdateStatus after = side == ENDPOINT_CLIENT ? WAIT_FOR_USER_COMMIT : WAIT_FOR_DOWNLOAD;
    EXPECT_EQ(eng.e.m_updateStatus, after);

    // Shares nothing with the first engine but the status file, so the records checked below must
    // have been saved by CheckVersionInfo.
    HZenoUpdate back;
    back.m_endpointType = side;
    back.m_statusFilePath = eng.e.m_statusFilePath;
    ASSERT_EQ(back.ReadVersionInfo(), 0);
    ASSERT_EQ(back.m_versionInfoLists.size(), 3u);
    EXPECT_EQ(back.m_updateStatus, after);
    EXPECT_EQ(back.m_versionInfoLists[0].status, WAIT_FOR_DOWNLOAD);
    EXPECT_EQ(back.m_versionInfoLists[1].status, ZENO_UPGRADE_SUCCESS);
    EXPECT_EQ(back.m_versionInfoLists[2].status, NOT_TARGET_COMPONENT);

    // Read back at 100 (or 1): not checked again, whatever the records hold.
    back.m_versionInfoLists[0].status = WAIT_FOR_VERIFY;
    LogCapture log;
    // A skipped check also returns 0, so the untouched status and the absent log line are what
    // prove the skip.
    EXPECT_EQ(back.CheckVersionInfo(), 0);
    EXPECT_EQ(back.m_versionInfoLists[0].status, WAIT_FOR_VERIFY);
    EXPECT_FALSE(log.Has("Check versionInfo"));
  }
}
