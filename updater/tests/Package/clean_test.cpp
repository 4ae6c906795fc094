// The disk-space gate of the thin client and the clean-up after a task.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "PackageTest.h"

using namespace zenotest;

namespace {

// A KRX_ROOT of its own, optionally with the thin client's base environment file.
struct Root {
  std::string dir = MakeTempDir("zeno-root");
  // The directory stands in for the file system root through KRX_ROOT. Only base.env makes it a
  // thin client, and its MODEL value comes back in the refusal text.
  explicit Root(bool thinClient) {
    if (thinClient) {
      Sh("mkdir -p " + Q(dir + "/usr/local/vdi"));
      std::ofstream(dir + "/usr/local/vdi/base.env") << "MODEL=QM7740\n";
    }
    setenv("KRX_ROOT", dir.c_str(), 1);
  }
  // The variable and the free-space figure belong to the whole process, so both are taken back
  // before the next test can see them.
  ~Root() {
    unsetenv("KRX_ROOT");
    zeno::SetFreeSpaceMbForTest(-1);
    std::system(("rm -rf " + Q(dir)).c_str());
  }
};

}  // namespace

// The limit is inclusive: 280 MB passes and 279 MB does not. Without the base environment file
// even 1 MB passes, so the floor holds for the thin client alone.
TEST(ZenoDownloadGate, ThinClientFloor) {
  struct Case {
    bool thin;
    int freeMb;
    bool pass;
  } cases[] = {{true, 279, false}, {true, 280, true}, {false, 1, true}};
  for (const Case& c : cases) {
    Root root(c.thin);
    zeno::SetFreeSpaceMbForTest(c.freeMb);
    Task t;
    // The earlier text shows that a refusal appends its reason to the message instead of replacing
    // it.
    t.Add("a.zip").errorMsg = "earlier. ";
    // A finished record has to come through a refused gate with its status and its empty message
    // unchanged.
    t.Add("b.zip").status = ZENO_UPGRADE_SUCCESS;
    LogCapture log;
    EXPECT_EQ(t.e.MeetDownloadRequirement(), c.pass) << c.freeMb;
    const VersionInfo& a = t.e.m_versionInfoLists[0];
    const VersionInfo& b = t.e.m_versionInfoLists[1];
    EXPECT_EQ(b.status, ZENO_UPGRADE_SUCCESS);
    EXPECT_EQ(b.errorMsg, "");
    if (c.pass) {
      EXPECT_EQ(a.status, WAIT_FOR_DOWNLOAD);
      EXPECT_EQ(a.errorMsg, "earlier. ");
    } else {
      EXPECT_EQ(a.status, ZENO_UPGRADE_CHECK_FAILED);
      EXPECT_EQ(a.errorMsg, "earlier. Environment check failed: QM7740 disk space 279M");
      EXPECT_TRUE(log.Has("status set to failed due to disk space is less than 280M, current available=279"));
    }
  }
}

// Through the download stage: a refused gate downloads nothing and the task stays.
TEST(ZenoDownloadGate, RefusedGateDownloadsNothing) {
  Root root(true);
  zeno::SetFreeSpaceMbForTest(100);
  Task t;
  // The record is complete and has a URL, so the gate alone keeps it from being tried. A stage
  // that went on would log "Download package".
  t.Add("a.zip", "https://127.0.0.1:1/a.zip");
  LogCapture log;
  t.e.DownLoadPackage();
  EXPECT_EQ(t.e.m_versionInfoLists[0].status, ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(t.e.m_updateStatus, WAIT_FOR_DOWNLOAD);
  EXPECT_FALSE(log.Has("Download package"));
  EXPECT_FALSE(Exists(t.Dl()));
}

TEST(ZenoCleanUp, OmitClearKeepsTheMarkedPackage) {
  Task t;
  // The folder holds an archive and its directory for each of the two records, plus other.txt,
  // which belongs to no record and has to survive as long as the clean-up goes record by record.
  Sh("mkdir -p " + Q(t.Dl("keep")) + " " + Q(t.Dl("drop")) + " && touch " + Q(t.Dl("keep.zip")) + " " +
     Q(t.Dl("drop.zip")) + " " + Q(t.Dl("drop/x")) + " " + Q(t.Dl("other.txt")));
  t.Add("keep.zip").omitClear = true;
  t.Add("drop.zip");
  EXPECT_TRUE(t.e.HasOmitCleanPackage());
  LogCapture log;
  t.e.CleanDownloadDir();
  EXPECT_TRUE(log.Has("keep.zip omit clear"));
  EXPECT_TRUE(Exists(t.Dl("keep.zip")) && Exists(t.Dl("keep")) && Exists(t.Dl("other.txt")));
  EXPECT_FALSE(Exists(t.Dl("drop.zip")));
  EXPECT_FALSE(Exists(t.Dl("drop")));

  // Without a marked package the whole directory goes.
  t.e.m_versionInfoLists[0].omitClear = false;
  // With the mark gone the answer turns to false, and the same call now removes even other.txt and
  // the folder itself.
  EXPECT_FALSE(t.e.HasOmitCleanPackage());
  t.e.CleanDownloadDir();
  EXPECT_FALSE(Exists(t.Dl()));
}

TEST(ZenoCleanUp, LinksGoAsLinksAndNamesWithoutAPoint) {
  Task t;
  std::string outside = t.dir + "/outside";
  Sh("mkdir -p " + Q(outside + "/sub") + " " + Q(t.Dl("Comp/inner")) + " && touch " + Q(outside + "/sub/f") + " " +
     Q(t.Dl("Comp/inner/f")));
  // Two links to the same outside directory: "link" belongs to no record and stays, while "Linked"
  // is named by one and goes. In both cases the target's file must be left alone.
  ASSERT_EQ(symlink(outside.c_str(), t.Dl("link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), t.Dl("Linked").c_str()), 0);
  t.Add("Comp");    // no point: its directory has the whole name
  t.Add("Linked");  // its "directory" is a link to the outside
  t.Add("held.zip").omitClear = true;  // keeps the directory for the per-record removals
  t.e.CleanDownloadDir();
  EXPECT_FALSE(Exists(t.Dl("Comp")));
  EXPECT_FALSE(Exists(t.Dl("Linked")));
  EXPECT_TRUE(Exists(t.Dl("link")));
  EXPECT_TRUE(Exists(outside + "/sub/f"));

  // The tree removal takes links as links.
  EXPECT_EQ(RemoveDir(t.Dl()), 0);
  EXPECT_FALSE(Exists(t.Dl()));
  EXPECT_TRUE(Exists(outside + "/sub/f"));
  // The directory is already gone, and removing a missing one is reported as -1, not as success.
  EXPECT_EQ(RemoveDir(t.Dl()), -1);
}

TEST(ZenoCleanUp, PlainNames) {
  for (const char* bad : {"", "a/b.zip", "..", "a..zip", "../x.zip", "-o.zip", ".zip", "a\\b.zip"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  // The length is passed because the name holds a zero byte. Built from the literal alone, the
  // string would end there and be just "a".
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b.zip", 7)));
  std::string why;
  // Printed in a listing, this name would start a new line that reads like the listing's own size
  // and count line. The line break is what gets it refused.
  EXPECT_FALSE(IsPlainFileName("x\nZip file size: 1 bytes, number of entries: 0.zip", &why));
  EXPECT_EQ(why, "name holds a control character");
  for (const char* good : {"a.zip", "KRX Client;$(x)&'q'.zip", "a-b_c.1.zip", "NoPoint"})
    EXPECT_TRUE(IsPlainFileName(good)) << good;
}
