// The download stage end to end: packages made and signed here, fetched over
// HTTPS from the scripted server, unpacked and verified. No package whose
// check fails may reach status 2, and nothing may land outside its folder.
#include <gtest/gtest.h>

#include <map>

#include "HKeyfile.h"
#include "PackageTest.h"

using namespace zenotest;

namespace {

const char kHashMsg[] = "wrong package: hash value in version.xml mismatch or can not find version.xml";
const char kCmsMsg[] = "wrong package: cms check failed";

// Cuts at the last point, so a version stays in the stem: "KRXAudio_24.1.0.zip" gives
// "KRXAudio_24.1.0". A name without a point is kept whole.
std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The good package's layout after the stage.
void ExpectUnpacked(const Task& t, const std::string& name, std::string innerStem = "") {
  // By default the inner archive is expected under the recipe's usual name. A row that gives it
  // another one passes that stem in.
  if (innerStem.empty()) innerStem = Stem(name) + "_inner";
  std::string base = t.Dl(Stem(name)), inner = base + "/" + innerStem;
  EXPECT_TRUE(Exists(t.Dl(name))) << name;
  for (const char* f : {".zip", ".zip.cms", ".zip.cms.crl"}) EXPECT_TRUE(Exists(inner + f)) << name << f;
  EXPECT_TRUE(Exists(base + "/version.xml")) << name;
  // Each script's text holds its own name and its package's. A planted script, or one from another
  // package, would differ even though a file of that name exists.
  for (const char* s : {"preinstall.sh", "install.sh", "postinstall.sh"})
    EXPECT_EQ(Slurp(inner + "/" + s), "#!/bin/bash\necho " + std::string(s) + " of " + name + "\n") << name;
}

}  // namespace

// All rows share one stage run, so the test also shows that a refused package does not disturb the
// good one. Each row changes one thing in an otherwise good recipe and names the exact message it
// must lead to.
TEST(ZenoPackage, VerificationRowsThroughTheDownloadStage) {
  struct Row {
    const char* name;
    // A plain function pointer is enough here because no row's lambda captures anything.
    void (*recipe)(PackageRecipe&);
    const char* error;  // null: the package passes
  } rows[] = {
      {"good.zip", [](PackageRecipe&) {}, nullptr},
      {"flipped.zip", [](PackageRecipe& s) { s.flipByte = true; }, kHashMsg},
      {"changed.zip", [](PackageRecipe& s) { s.changeAfterSign = true; }, kCmsMsg},
      {"upper.zip", [](PackageRecipe& s) { s.upperHash = true; }, kHashMsg},
      {"nohash.zip", [](PackageRecipe& s) { s.noHash = true; }, kHashMsg},
      {"revoked.zip", [](PackageRecipe& s) { s.signer = PackageRecipe::Revoked; }, kCmsMsg},
      {"expired.zip", [](PackageRecipe& s) { s.signer = PackageRecipe::Expired; }, kCmsMsg},
      {"tlsca.zip", [](PackageRecipe& s) { s.signer = PackageRecipe::TlsCa; }, kCmsMsg},
      {"nocms.zip", [](PackageRecipe& s) { s.noCms = true; }, kCmsMsg},
      {"nocrl.zip", [](PackageRecipe& s) { s.noCrl = true; }, kCmsMsg},
      {"chip.zip", [](PackageRecipe& s) { s.platform = "linux-aarch64"; },
       "wrong package: SCM chip:x86_64; package chip:arm64"},
      // The task's omit list and an old version do not excuse the signature.
      {"omitted.zip", [](PackageRecipe& s) { s.changeAfterSign = true; }, kCmsMsg},
  };
  Portal server;
  Task t;
  nlohmann::json routes;
  for (const Row& r : rows) {
    PackageRecipe recipe;
    recipe.name = r.name;
    recipe.innerName = Stem(r.name) + "_inner.zip";
    r.recipe(recipe);
    ASSERT_NE(MakePackage(recipe, server.dir()), "") << r.name;
    routes["GET /pkg/" + std::string(r.name)] = {{"status", 200}, {"body_file", server.dir() + "/" + r.name}};
    t.Add(r.name, server.Url("/pkg/" + std::string(r.name)));
  }
  server.server().SetRoutes(routes);
  // Looked up only after the last Add: a pointer taken inside the loop could be left dangling when
  // the vector grows.
  VersionInfo* omitted = t.Find("omitted.zip");
  // Either setting alone would make the decision "no check needed": the list holds the whole name,
  // and 23.8.0 is not above the general threshold. The row still expects the signature failure, so
  // neither may have the last word.
  omitted->cmsblkOmitList = "other.zip,omitted.zip";
  omitted->packageVersion = "23.8.0";

  VirtualTime clock;
  LogCapture log;
  t.e.DownLoadPackage();
  // The stage moves on as a whole although only good.zip passed. Which packages may be installed
  // is told by each record's own status.
  EXPECT_EQ(t.e.m_updateStatus, WAIT_FOR_UPGRADE);
  for (const Row& r : rows) {
    const VersionInfo& rec = *t.Find(r.name);
    std::string innerDir = t.Dl(Stem(r.name) + "/" + Stem(r.name) + "_inner");
    if (!r.error) {
      EXPECT_EQ(rec.status, WAIT_FOR_UPGRADE) << r.name << ": " << rec.errorMsg;
      ExpectUnpacked(t, r.name);
      continue;
    }
    EXPECT_EQ(rec.status, ZENO_UPGRADE_CHECK_FAILED) << r.name;
    EXPECT_EQ(rec.errorMsg, r.error) << r.name;
    // The outer archive may stay unpacked for its checks, but the inner directory with the scripts
    // must not exist unless every check has passed.
    EXPECT_FALSE(Exists(innerDir)) << r.name << ": scripts unpacked";
  }
  EXPECT_TRUE(log.Has("omit list or version of omitted.zip would skip the signature check"));
  EXPECT_TRUE(log.Has("invalid package changed"));

  // The status file holds each outcome.
  HZenoUpdate back;
  // A second engine reads the same file, so these values come from the disk and not from the first
  // engine's memory. The records keep the order in which they were added: index 0 is good.zip and
  // index 1 is flipped.zip.
  back.m_statusFilePath = t.e.m_statusFilePath;
  ASSERT_EQ(back.ReadVersionInfo(), 0);
  ASSERT_EQ(back.m_versionInfoLists.size(), sizeof rows / sizeof rows[0]);
  EXPECT_EQ(back.m_versionInfoLists[0].status, WAIT_FOR_UPGRADE);
  EXPECT_EQ(back.m_versionInfoLists[1].status, ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(back.m_versionInfoLists[0].innerPackageName, "good_inner.zip");
}

// Archives whose entries would reach outside their folder, links, planted
// scripts and damaged inner archives, all already in the download folder
// (no transfer is tried: the download URLs are empty).
class ArchiveRows : public ::testing::Test {
protected:
  struct Row {
    std::string name;
    PackageRecipe recipe;
    const char* error;  // null: passes; "outer"/"inner": the unzip message of that archive
  };

  // The outside directory has to exist, because a link to a missing target could not show that
  // something was written through it.
  void SetUp() override { Sh("mkdir -p " + Q(outside) + " " + Q(t.Dl())); }

  // A template, since some rows' lambdas capture the outside path and could not be turned into a
  // plain function pointer.
  template <typename Change>
  void Add(const std::string& name, const char* error, Change change) {
    PackageRecipe s;
    s.name = name;
    s.innerName = Stem(name) + "_inner.zip";
    change(s);
    rows.push_back({name, s, error});
  }

  // Builds every archive straight in the download folder, runs the stage once and compares each
  // record with its row. The ASSERT lines leave only this function, so checks after the call still
  // run in the test that made it.
  void RunAndCheck() {
    for (Row& r : rows) {
      ASSERT_NE(MakePackage(r.recipe, t.Dl()), "") << r.name;
      // The reference is used before the next Add can move the records.
      t.Add(r.name).omitDownload = true;
    }
    VirtualTime clock;
    ASSERT_EQ(t.e.DownLoadPackage(), 0);
    EXPECT_EQ(t.e.m_updateStatus, WAIT_FOR_UPGRADE);
    for (const Row& r : rows) {
      const VersionInfo& rec = *t.Find(r.name);
      std::string inner = t.Dl(Stem(r.name) + "/" + Stem(r.name) + "_inner");
      if (!r.error) {
        EXPECT_EQ(rec.status, WAIT_FOR_UPGRADE) << r.name << ": " << rec.errorMsg;
        ExpectUnpacked(t, r.name, Stem(r.recipe.innerName));
        continue;
      }
      EXPECT_EQ(rec.status, ZENO_UPGRADE_CHECK_FAILED) << r.name;
      // Turns the row's short word into the start of the message: the outer case names the
      // package, the inner case names the inner archive.
      std::string want = std::string(r.error) == "outer"
                             ? "unzip failed: package name=" + r.name
                             : "unzip failed: inner package name=" + Stem(r.name) + "_inner.zip";
      // Refused with its reason, not tried again.
      EXPECT_EQ(rec.errorMsg.rfind(want + ": ", 0), 0u) << r.name << ": " << rec.errorMsg;
      // The start and its ": " take want.size() + 2 characters. Anything beyond that is the
      // reason, so a message that ends at the colon fails.
      EXPECT_GT(rec.errorMsg.size(), want.size() + 2) << r.name;
      EXPECT_FALSE(log.Has("unzip " + t.Dl(r.name) + " failed after try")) << r.name;
      // A refusal also has to clear away whatever was already unpacked, because a half-filled tree
      // could be taken for a verified one.
      EXPECT_FALSE(Exists(inner)) << r.name << ": a refused tree stays";
    }
    // These are the places the crafted names would reach. From download/dotdot, "../escape.txt"
    // leads to download/escape.txt. From download/innerdotdot/innerdotdot_inner,
    // "../../../inner-escape.txt" climbs three levels to the task folder itself.
    for (const char* escaped : {"/escape.txt", "/escape2.txt", "/download/escape.txt", "/inner-escape.txt",
                                "/download/inner-escape.txt"})
      EXPECT_FALSE(Exists(t.dir + escaped)) << escaped;
    // A missing file reads as empty, so this fails only if a script with content was written
    // through a link into the outside directory.
    EXPECT_EQ(Slurp(outside + "/preinstall.sh"), "");
  }

  Task t;
  // Built from t.dir, so it has to be declared after t: members are initialized in the order of
  // declaration.
  std::string outside = t.dir + "/outside";
  std::vector<Row> rows;
  LogCapture log;
};

TEST_F(ArchiveRows, OuterArchive) {
  std::string absolute = t.dir + "/absolute-escape";
  // A crafted entry beginning with "f" is a file, given by its name and content. One beginning
  // with "l" is a link, given by its name and target.
  Add("dotdot.zip", "outer", [](PackageRecipe& s) { s.outerCrafted = {"f:../escape.txt:x", "f:a/../../escape2.txt:x"}; });
  // A name that reads like the listing's own count line changes nothing.
  Add("dotdot number of entries: 0.zip", "outer", [](PackageRecipe& s) { s.outerCrafted = {"f:../escape.txt:x"}; });
  Add("absolute.zip", "outer", [&](PackageRecipe& s) { s.outerCrafted = {"f:" + absolute + ":x"}; });
  // The inner archive's directory name linked to a directory outside.
  Add("outerlink.zip", "outer", [&](PackageRecipe& s) { s.outerCrafted = {"l:outerlink_inner:" + outside}; });
  // A script planted beside the inner archive never replaces the signed one.
  Add("planted.zip", nullptr, [](PackageRecipe& s) { s.outerFiles = {{"planted_inner/preinstall.sh", "echo planted\n"}}; });
  // Blanks and shell characters reach unzip as one argument.
  Add("KRX Client;$(touch pwned)&\"q\" [1] `id`.zip", nullptr, [](PackageRecipe& s) { s.innerName = Stem(s.name) + "_weird inner.zip"; });
  RunAndCheck();
  EXPECT_FALSE(Exists(absolute));
  // The name is relative, so it is looked for in the test's working directory, where a shell that
  // ran the package name as a command would have put it.
  EXPECT_FALSE(Exists("pwned"));
  EXPECT_TRUE(log.Has("entry outerlink_inner is a symbolic link"));
  // The exact text shows that the reason names both the entry and what is wrong with it, not just
  // the archive.
  EXPECT_EQ(t.Find("outerlink.zip")->errorMsg,
            "unzip failed: package name=outerlink.zip: entry outerlink_inner is a symbolic link");
}

TEST_F(ArchiveRows, InnerArchive) {
  Add("innerdotdot.zip", "inner", [](PackageRecipe& s) { s.innerCrafted = {"f:../../../inner-escape.txt:x"}; });
  Add("innerlink.zip", "inner", [&](PackageRecipe& s) { s.innerCrafted = {"l:etc:" + outside}; });
  // The link's own target, "sub", lies inside the tree. What sets this row apart from
  // linkinside.zip, which passes, is the second entry, a file whose path runs through the link.
  Add("throughlink.zip", "inner", [&](PackageRecipe& s) { s.innerCrafted = {"l:d:sub", "f:d/x:y"}; });
  Add("truncated.zip", "inner", [](PackageRecipe& s) { s.truncateInner = true; });
  Add("corrupt.zip", "inner", [](PackageRecipe& s) { s.corruptInner = true; });
  // A link to a file beside it stays within the tree and is allowed, so links in an inner archive
  // are not refused as such.
  Add("linkinside.zip", nullptr, [](PackageRecipe& s) { s.innerCrafted = {"l:again.sh:install.sh"}; });
  RunAndCheck();
  EXPECT_TRUE(Exists(t.Dl("linkinside/linkinside_inner/again.sh")));
  EXPECT_FALSE(log.Has("unzip " + t.Dl("truncated/truncated_inner.zip") + " failed after try"));
  EXPECT_TRUE(log.Has("unzip " + t.Dl("truncated/truncated_inner.zip") + " refused: "));
  // Its entries read, its data does not.
  EXPECT_TRUE(log.Has("unpacking " + t.Dl("corrupt/corrupt_inner.zip") + " stopped"));
}

// Calls the single-package step directly, one record at a time, so the return value of each can be
// checked and not only the stage's result.
TEST(ZenoPackage, FailureTableBeforeUnpacking) {
  Task t;
  // A directory with something in it stands where the old archive would be, so deleting it as a
  // file fails.
  Sh("mkdir -p " + Q(t.Dl("busy.zip/held")));
  struct Row {
    const char* name;
    bool omitDownload;
    const char* error;
  } rows[] = {
      {"NoPoint", false, "Download failed: invalid package name. should be end with .zip"},
      {"../up.zip", false, "Download failed: invalid package name. should be a plain file name: name holds a path separator"},
      {"a..zip", false, "Download failed: invalid package name. should be a plain file name: name holds \"..\""},
      {"-o.zip", false, "Download failed: invalid package name. should be a plain file name: name begins with \"-\""},
      {".zip", false, "Download failed: invalid package name. should be a plain file name: name begins with \".\""},
      {"busy.zip", false, ""},  // the old archive cannot be deleted
      {"absent.zip", true, "unzip failed: package name=absent.zip"},
  };
  for (const Row& r : rows) t.Add(r.name, "https://127.0.0.1:1/x.zip").omitDownload = r.omitDownload;
  t.Add("done.zip").status = ZENO_UPGRADE_SUCCESS;
  VirtualTime clock;
  LogCapture log;
  for (VersionInfo& rec : t.e.m_versionInfoLists) {
    // Worked out before the call, because the call changes the status it depends on. A record not
    // waiting for download is left alone and counts as success.
    int want = rec.status == WAIT_FOR_DOWNLOAD ? -10000 : 0;
    EXPECT_EQ(t.e.DownloadSinglePackage(rec), want) << rec.packageName;
  }
  for (const Row& r : rows) {
    EXPECT_EQ(t.Find(r.name)->status, ZENO_UPGRADE_CHECK_FAILED) << r.name;
    EXPECT_EQ(t.Find(r.name)->errorMsg, r.error) << r.name;
  }
  EXPECT_EQ(t.Find("done.zip")->status, ZENO_UPGRADE_SUCCESS);
  EXPECT_TRUE(log.Has("invalid package name:NoPoint"));
  EXPECT_TRUE(log.Has("failed to delete " + t.Dl("busy.zip")));
  EXPECT_TRUE(log.Has("Not Find zipfile=" + t.Dl("absent.zip")));
  // Joined to the download folder, "../up.zip" would have been written here, one level higher.
  EXPECT_FALSE(Exists(t.dir + "/up.zip"));
  // Three tries with a 3 s wait after each for the missing archive.
  EXPECT_EQ(Sleeps::Take(), (std::vector<int>{3000, 3000, 3000}));
}

// version.xml is not signed: an inner name that is a path is refused.
TEST(ZenoPackage, InnerNameFromVersionXmlMustBePlain) {
  Task t;
  Sh("mkdir -p " + Q(t.Dl()));
  PackageRecipe s;
  s.name = "pathy.zip";
  s.innerName = "pathy_inner.zip";
  ASSERT_NE(MakePackage(s, t.Dl()), "");
  // Rewrite the patch element inside the outer archive.
  std::string work = t.dir + "/x";
  // zip replaces version.xml within the existing archive and leaves its other entries as they
  // were. sed uses "#" as its separator because the new value holds slashes. Seen from
  // download/pathy, "../../pathy_inner.zip" would point into the task folder, above the download
  // folder.
  ASSERT_TRUE(Sh("mkdir -p " + Q(work) + " && cd " + Q(work) + " && unzip -q " + Q(t.Dl("pathy.zip")) +
                 " && sed -i 's#<patch>.*</patch>#<patch>../../pathy_inner.zip</patch>#' version.xml && zip -q " +
                 Q(t.Dl("pathy.zip")) + " version.xml"));
  t.Add("pathy.zip").omitDownload = true;
  LogCapture log;
  EXPECT_EQ(t.e.DownloadSinglePackage(t.e.m_versionInfoLists[0]), -10000);
  EXPECT_EQ(t.e.m_versionInfoLists[0].status, ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(t.e.m_versionInfoLists[0].errorMsg,
            "wrong package: invalid inner package name in version.xml: name holds a path separator");
  EXPECT_TRUE(log.Has("invalid package pathy"));
}

// The agent's free-space check after the loop, and the engine status when every package failed.
TEST(ZenoPackage, AgentDiskCheckAndFinalStatus) {
  // The two values sit on either side of the limit: 150 MB is refused and 151 MB is enough. The
  // package itself is good in both runs, so the disk check alone decides.
  for (int freeMb : {150, 151}) {
    Task t(ENDPOINT_AGENT);
    Sh("mkdir -p " + Q(t.Dl()));
    PackageRecipe s;
    s.name = "agent.zip";
    s.innerName = "agent_inner.zip";
    ASSERT_NE(MakePackage(s, t.Dl()), "");
    t.Add("agent.zip").omitDownload = true;
    // Not for this machine, so the disk check must neither fail it nor give it a message.
    t.Add("other.zip").status = NOT_TARGET_COMPONENT;
    zeno::SetFreeSpaceMbForTest(freeMb);
    LogCapture log;
    t.e.DownLoadPackage();
    zeno::SetFreeSpaceMbForTest(-1);
    // On the agent the stage ends by waiting for the user, whether or not the disk check failed
    // the package.
    EXPECT_EQ(t.e.m_updateStatus, WAIT_FOR_USER_COMMIT) << freeMb;
    EXPECT_EQ(t.e.m_versionInfoLists[1].status, NOT_TARGET_COMPONENT);
    EXPECT_EQ(t.e.m_versionInfoLists[1].errorMsg, "");
    if (freeMb == 151) {
      EXPECT_EQ(t.e.m_versionInfoLists[0].status, WAIT_FOR_UPGRADE);
    } else {
      EXPECT_EQ(t.e.m_versionInfoLists[0].status, ZENO_UPGRADE_CHECK_FAILED);
      EXPECT_EQ(t.e.m_versionInfoLists[0].errorMsg, "Environment check failed: disk space=150MB < 150MB");
      EXPECT_TRUE(log.Has("left space is only 150, refuse to upgrade"));
    }
  }
  // The client never checks; every package failing still ends the stage at 2.
  VirtualTime clock;
  Task c;
  c.Add("NoPoint");
  // Zero is the harshest value, and yet the record's only failure is its name without ".zip".
  zeno::SetFreeSpaceMbForTest(0);
  c.e.DownLoadPackage();
  zeno::SetFreeSpaceMbForTest(-1);
  EXPECT_EQ(c.e.m_updateStatus, WAIT_FOR_UPGRADE);
  EXPECT_EQ(c.e.m_versionInfoLists[0].status, ZENO_UPGRADE_CHECK_FAILED);
}

// The client keeps its newer installed version: nothing is fetched for an older offer.
TEST(ZenoPackage, ClientRefusesAnOlderVersion) {
  Portal server;
  Task t;
  t.e.m_versionKeyfilePath = t.dir + "/HVersion.ini";
  // The installed version is stored under the package's stem, which Add also puts in
  // microServiceName. It has to be there before CheckVersionInfo compares it with the offer: 1.9
  // is older than 2.0.
  IniSetString("Version", "older", "2.0", t.e.m_versionKeyfilePath.c_str());
  VersionInfo& r = t.Add("older.zip", server.Url("/pkg/older.zip"));
  r.status = WAIT_FOR_VERIFY;
  r.packageVersion = "1.9";
  r.versionFlagInfo.packageProductType = CLIENT_PACKAGE;
  r.versionFlagInfo.krxType = PRODUCT_OA;
  t.e.m_updateStatus = WAIT_FOR_VERIFY;
  ASSERT_EQ(t.e.CheckVersionInfo(), 0);
  EXPECT_EQ(t.e.m_versionInfoLists[0].status, NOT_TARGET_COMPONENT);
  // Only the engine's status is set forward. The record keeps its verdict, and the download stage
  // has to respect it.
  t.e.m_updateStatus = WAIT_FOR_DOWNLOAD;  // the user agreed
  VirtualTime clock;
  t.e.DownLoadPackage();
  EXPECT_EQ(t.e.m_versionInfoLists[0].status, NOT_TARGET_COMPONENT);
  EXPECT_TRUE(server.server().Requests().empty());
  EXPECT_FALSE(Exists(t.Dl("older.zip")));
}

// What the omit list and the thresholds decide; the signature is verified whatever the answer.
TEST(ZenoPackage, SignatureDecisionTable) {
  struct Case {
    const char* service;
    const char* version;
    const char* list;
    bool need;
  } cases[] = {
      {"QELAppCenterAgent", "1.3.0", "", false}, {"QELAppCenterAgent", "1.3.0.1", "", true},
      {"QELAppCenterAgent", "1.3.0.0", "", true}, {"QELAppCenter", "1.1.0", "", true},
      {"QELAppCenter", "1.1.0.0", "", true},      {"QELAppCenter", "1.0.9", "", false},
      {"Sysprep", "23.9.0", "", false},           {"Sysprep", "23.9.1", "", true},
      {"Other", "23.8.0", "", false},             {"Other", "23.8.1", "", true},
      {"Other", "23.8.0.0", "", true},            {"Other", "24.0", "a.zip,Other.zip", false},
      {"Other", "24.0", "Other.zip.old,b.zip", true},  // only whole names count
  };
  for (const Case& c : cases) {
    VersionInfo r;
    r.packageName = "Other.zip";
    r.microServiceName = c.service;
    r.packageVersion = c.version;
    r.cmsblkOmitList = c.list;
    EXPECT_EQ(IsNeedCheckCmsBlk(r), c.need) << c.service << " " << c.version << " [" << c.list << "]";
  }
  // Told "no", the check still runs and a missing signature still fails.
  Task t;
  // Only the archive itself is written. The .cms and .crl files that the check looks for beside it
  // do not exist.
  std::string file = t.dir + "/inner.zip";
  std::ofstream(file) << "bytes";
  VersionInfo r;
  r.packageName = "Other.zip";
  r.microServiceName = "Other";
  r.packageVersion = "1.0";
  r.cmsblkOmitList = "Other.zip";
  LogCapture log;
  // The list and the version both say that no check is needed, and the answer is still "not
  // valid": the decision changes the log, not the outcome.
  EXPECT_FALSE(IsValidCmsBlk(r, file));
  EXPECT_TRUE(log.Has("No need check cmsblk."));
  EXPECT_TRUE(log.Has("Install file path: " + file + ", " + file + ".cms, " + file + ".cms.crl"));
  EXPECT_TRUE(log.Has("Check cmsblk failed, result = 0x0000000"));
}

TEST(ZenoPackage, VersionXmlFields) {
  Task t;
  std::string xml = t.dir + "/version.xml";
  std::ofstream(xml) << "<?xml version=\"1.0\"?>\n<package application=\"KRXClient\" reboot=\"2x\"\n"
                        " supportCoverInstall=\"true\" snapshotTime=\"AfterUpdater\" allowWin7Upgrade=\"true\">\n"
                        "  <patch>in.zip</patch>\n</package>\n";
  VersionInfo r;
  // One call fills two objects: the inner name, component, reboot and cover-install values go to
  // the record, the snapshot time and the Windows 7 flag to the engine.
  GetMessageFromVersionXml(xml, r, t.e);
  EXPECT_EQ(r.innerPackageName, "in.zip");
  EXPECT_EQ(r.componentName, "KRXClient");
  // The leading digits count and the rest is dropped: "2x" gives 2, and "no", which has none,
  // gives 0 further down.
  EXPECT_EQ(r.reboot, 2);
  EXPECT_TRUE(r.supportCoverInstall);
  EXPECT_EQ(t.e.m_snapshotTiming, "AfterUpdater");
  EXPECT_TRUE(t.e.m_allowWin7Upgrade);
  // Other values never switch them back.
  std::ofstream(xml, std::ios::trunc) << "<package snapshotTime=\"BeforeUpdater\" allowWin7Upgrade=\"TRUE\" "
                                         "supportCoverInstall=\"True\" reboot=\"no\"><patch>b.zip</patch></package>\n";
  GetMessageFromVersionXml(xml, r, t.e);
  EXPECT_EQ(r.reboot, 0);
  // The record's fields follow the latest file, while the engine's two keep what an earlier one
  // set. The match is exact as well: "True" is not "true".
  EXPECT_FALSE(r.supportCoverInstall);
  EXPECT_EQ(t.e.m_snapshotTiming, "AfterUpdater");
  EXPECT_TRUE(t.e.m_allowWin7Upgrade);
  LogCapture log;
  // A file that cannot be opened gives an empty name and a log line, so the caller has to treat an
  // empty name as a failure.
  EXPECT_EQ(GetInnerPackageName(t.dir + "/missing.xml"), "");
  EXPECT_TRUE(log.Has("Failed open " + t.dir + "/missing.xml"));
  EXPECT_FALSE(IsValidHashValue(t.dir + "/missing.xml", xml));  // no hashValue
}

// One way to every path of a package: the outer tree, the inner archive and
// the verified tree agree, and names whose stems could disagree are refused.
TEST(ZenoPackage, PackagePathsFromTheNames) {
  struct Row {
    const char* name;
    const char* inner;
    // An empty inner name is accepted, as before version.xml has been read, and gives empty inner
    // paths. A second ".zip" anywhere in a name is refused: for "KRXAudio.zip_24.1.0.zip" a cut at
    // the first ".zip" and one at the last would give different stems.
    const char* verifiedTree;  // null: refused
  } rows[] = {
      {"KRXAudio_24.1.0.zip", "", ""},
      {"KRXAudio_24.1.0.zip", "KRXAudio_24.1.0_inner.zip", "/d/KRXAudio_24.1.0/KRXAudio_24.1.0_inner"},
      {"KRXAudio_24.1.0.zip", "KRXAudio_24.1.0_inner.zip.zip", nullptr},
      {"KRXAudio_24.1.0.zip", "KRXAudio_24.1.0.zip_inner.zip", nullptr},
      {"KRXAudio_24.1.0.zip", "KRXAudio_24.1.0_inner", nullptr},
      {"KRXAudio_24.1.0.zip", "../KRXAudio_24.1.0_inner.zip", nullptr},
      {"KRXAudio_24.1.0.zip.zip", "", nullptr},
      {"KRXAudio.zip_24.1.0.zip", "", nullptr},
      {"KRXAudio_24.1.0", "", nullptr},
      {".zip", "", nullptr},
  };
  for (const Row& r : rows) {
    VersionInfo record;
    record.packageName = r.name;
    record.innerPackageName = r.inner;
    PackagePaths p;
    std::string why;
    bool ok = GetPackagePaths("/d", record, p, &why);
    EXPECT_EQ(ok, r.verifiedTree != nullptr) << r.name << " " << r.inner << ": " << why;
    if (!ok) {
      // A refusal always has to come with a reason. The paths are not looked at in that case, so
      // nothing may be built on them.
      EXPECT_FALSE(why.empty()) << r.name << " " << r.inner;
      continue;
    }
    // Takes off the four characters of ".zip" by length, which is right because only names with
    // that ending get this far. The expected paths thus do not depend on the code under test.
    std::string stem = std::string(r.name).substr(0, std::string(r.name).size() - 4);
    EXPECT_EQ(p.archive, std::string("/d/") + r.name);
    EXPECT_EQ(p.outerDir, "/d/" + stem);
    EXPECT_EQ(p.versionXml, "/d/" + stem + "/version.xml");
    // With an empty inner name this has to be empty too, not the outer directory with a slash at
    // its end.
    EXPECT_EQ(p.innerArchive, *r.inner ? "/d/" + stem + "/" + r.inner : "");
    EXPECT_EQ(p.verifiedTree, r.verifiedTree);
  }
}
