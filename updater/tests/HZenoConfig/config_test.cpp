/*
 * Checks how an update task is saved to a JSON status file and read back, and what the engine does
 * when that file is missing, damaged or empty. Tests work on a status file in a temporary folder,
 * reached through the fixture's path and through engines pointed at it. Some tests fill an engine,
 * save it and load the text into a second one; others write the text by hand and look at the
 * members that result. The last tests make a save fail or kill the writing process, then check
 * that the file still holds a whole task.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "HVellum.h"
#include "HZenoConfig.h"
#include "HZenoUpdate.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own folder, so status files of different tests cannot mix. Write, Read and the
// engines from Engine share path_, which is why a text put down by Write is what an engine then
// reads.
class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zeno_config_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/HUpdate_status.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that is closed at the end of the statement, so the text is on file
  // before the next line runs. Opening it also cuts off the old content, and binary mode keeps the
  // bytes as given.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() { return ReadFile(path_); }
  // An engine whose status file lives in the temporary folder.
  std::unique_ptr<HZenoUpdate> Engine() {
    auto e = std::make_unique<HZenoUpdate>();
    // Has to be set before the engine is handed out, so that its later reads and saves go to the
    // test's file.
    e->m_statusFilePath = path_;
    return e;
  }
  // Loads a task object given as JSON text into a fresh engine.
  std::unique_ptr<HZenoUpdate> Load(const std::string& json) {
    auto e = Engine();
    HVellum::Value root;
    EXPECT_TRUE(root.Parse(json)) << json;
    e->VersionInfoJsonToObject(root);
    return e;
  }

  // path_ lies inside dir_, so removing dir_ in TearDown also takes the status file and anything a
  // save left beside it.
  std::string dir_, path_;
};

// Builds a record whose id and package name depend on i, so records of one task can be told apart:
// i = 2 gives "id2" and "comp_2_1.2.3.tar.gz". A field added to the saved format needs a value
// here and a line in ExpectSameRecord, or the round trip does not cover it.
VersionInfo FullRecord(int i) {
  VersionInfo v;
  v.id = "id" + std::to_string(i);
  // These must be values the reader accepts. One out of range comes back as -1, as ReadingRules
  // shows for a package_mode of 2, and the round trip would then differ.
  v.versionFlagInfo = {1, 1, 4, 8, 5, 4};
  v.packageName = "comp_" + std::to_string(i) + "_1.2.3.tar.gz";
  v.microServiceName = "comp";
  v.packageVersion = "1.2.3";
  v.currentVersion = "1.2.2";
  v.internetDownloadUrl = "https://dl.example/pkg";
  v.vpnDownloadUrl = "10.0.0.1";
  v.cdnUrl = "https://cdn.example/pkg";
  v.dnsIpPort = "10.0.0.2:53";
  v.downloadUrl = "https://d.example/pkg";
  v.cdnSpeedUrl = "https://cdn.example/speed";
  v.isAutoUpdate = 1;
  // The quotes and the line break force the writer to escape the text; unescaped they would break
  // the JSON.
  v.versionDesc = "desc with \"quotes\"\nand a line";
  v.versionState = 2;
  v.rollbackFlag = 1;
  v.componentName = "viewer";
  // False on purpose: a record whose extend_info cannot be parsed reads true here, so an
  // unreadable extend_info shows up in the comparison.
  v.enablePackageDownloadVerify = false;
  v.tmvUpgradeCompatible = true;
  v.peerVerifyOmitList = "a,b";
  v.hostVerifyOmitList = "c";
  v.cmsblkOmitList = "d,e";
  v.reboot = 3;
  v.status = ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS;
  v.downloadIp = "10.1.1.1";
  v.installTimes = 7;
  v.preInstallReturnCode = -3;
  v.installReturnCode = 4;
  v.postInstallReturnCode = 5;
  v.installScript = "install.sh";
  v.innerPackageName = "inner.tar";
  v.errorMsg = "bad;";
  v.startTime = "2026-01-01 10:00:00";
  v.endTime = "2026-01-01 10:05:00";
  v.supportCoverInstall = true;
  v.installMethod = 2;
  v.omitDownload = true;
  v.omitClear = true;
  return v;
}

// Appends to the package list and does not clear it, so the engine holds exactly the given number
// of packages only if its list was empty before.
void FillTask(HZenoUpdate& e, int packages) {
  e.m_updateStatus = UPGRADING;
  e.m_controlMode = 2;
  e.m_taskId = "task-42";
  e.m_userCommitDownload = true;
  e.m_accessType = PRIVATE;
  e.m_zenoPostTimes = 9;
  e.m_installTimer = 1765000000;
  e.m_reportResultTime = 3;
  e.m_versionCheckInterval = 3600;
  e.m_zenoQueryVersion = "v3/";
  e.m_snapshotJobId = "job-1";
  e.m_jsonfileActiveFlag = false;
  e.m_snapshotAlready = true;
  e.m_allowWin7Upgrade = true;
  e.m_snapshotTiming = "AfterUpdater";
  e.m_alreadyPickTimeTimeout = true;
  e.m_useVnlToUpgrade = 1;
  for (int i = 0; i < packages; ++i) e.m_versionInfoLists.push_back(FullRecord(i));
}

// Uses EXPECT throughout, so one run reports every field that differs. tmvUpgradeCompatible is
// left out because it does not survive the file: FullRecord sets it to true and it reads back as
// false, which the round trip test checks on its own.
void ExpectSameRecord(const VersionInfo& a, const VersionInfo& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.versionFlagInfo.packageMode, b.versionFlagInfo.packageMode);
  EXPECT_EQ(a.versionFlagInfo.packageProductType, b.versionFlagInfo.packageProductType);
  EXPECT_EQ(a.versionFlagInfo.packageType, b.versionFlagInfo.packageType);
  EXPECT_EQ(a.versionFlagInfo.packageOsType, b.versionFlagInfo.packageOsType);
  EXPECT_EQ(a.versionFlagInfo.chipArchitecture, b.versionFlagInfo.chipArchitecture);
  EXPECT_EQ(a.versionFlagInfo.krxType, b.versionFlagInfo.krxType);
  EXPECT_EQ(a.packageName, b.packageName);
  EXPECT_EQ(a.microServiceName, b.microServiceName);
  EXPECT_EQ(a.packageVersion, b.packageVersion);
  EXPECT_EQ(a.currentVersion, b.currentVersion);
  EXPECT_EQ(a.internetDownloadUrl, b.internetDownloadUrl);
  EXPECT_EQ(a.vpnDownloadUrl, b.vpnDownloadUrl);
  EXPECT_EQ(a.cdnUrl, b.cdnUrl);
  EXPECT_EQ(a.dnsIpPort, b.dnsIpPort);
  EXPECT_EQ(a.downloadUrl, b.downloadUrl);
  EXPECT_EQ(a.cdnSpeedUrl, b.cdnSpeedUrl);
  EXPECT_EQ(a.isAutoUpdate, b.isAutoUpdate);
  EXPECT_EQ(a.versionDesc, b.versionDesc);
  EXPECT_EQ(a.versionState, b.versionState);
  EXPECT_EQ(a.rollbackFlag, b.rollbackFlag);
  EXPECT_EQ(a.componentName, b.componentName);
  EXPECT_EQ(a.enablePackageDownloadVerify, b.enablePackageDownloadVerify);
  EXPECT_EQ(a.peerVerifyOmitList, b.peerVerifyOmitList);
  EXPECT_EQ(a.hostVerifyOmitList, b.hostVerifyOmitList);
  EXPECT_EQ(a.cmsblkOmitList, b.cmsblkOmitList);
  EXPECT_EQ(a.reboot, b.reboot);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.downloadIp, b.downloadIp);
  EXPECT_EQ(a.installTimes, b.installTimes);
  EXPECT_EQ(a.preInstallReturnCode, b.preInstallReturnCode);
  EXPECT_EQ(a.installReturnCode, b.installReturnCode);
  EXPECT_EQ(a.postInstallReturnCode, b.postInstallReturnCode);
  EXPECT_EQ(a.installScript, b.installScript);
  EXPECT_EQ(a.innerPackageName, b.innerPackageName);
  EXPECT_EQ(a.errorMsg, b.errorMsg);
  EXPECT_EQ(a.startTime, b.startTime);
  EXPECT_EQ(a.endTime, b.endTime);
  EXPECT_EQ(a.supportCoverInstall, b.supportCoverInstall);
  EXPECT_EQ(a.installMethod, b.installMethod);
  EXPECT_EQ(a.omitDownload, b.omitDownload);
  EXPECT_EQ(a.omitClear, b.omitClear);
}

// Turns the wait status of std::system into the command's exit code, so a command that exits with
// 1 gives 1 here. A command ended by a signal gives -1, which cannot be mistaken for success.
int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

TEST_F(ConfigTest, FullTaskRoundTripsThroughTheFile) {
  auto w = Engine();
  FillTask(*w, 3);
  ASSERT_EQ(w->SaveVersionInfo(false), 0);
  EXPECT_TRUE(w->m_versionInfoLists[0].tmvUpgradeCompatible);  // memory keeps it

  // A second, fresh engine does the reading, so a value cannot match merely because it was still
  // in the writer's memory.
  auto r = Engine();
  HVellum::Value root;
  ASSERT_TRUE(root.Parse(Read()));
  r->VersionInfoJsonToObject(root);
  EXPECT_EQ(r->m_updateStatus, UPGRADING);
  EXPECT_EQ(r->m_controlMode, 2);
  EXPECT_EQ(r->m_taskId, "task-42");
  EXPECT_TRUE(r->m_userCommitDownload);
  EXPECT_EQ(r->m_accessType, PRIVATE);
  EXPECT_EQ(r->m_zenoPostTimes, 9);
  EXPECT_EQ(r->m_installTimer, 1765000000);
  EXPECT_EQ(r->m_reportResultTime, 3);
  EXPECT_EQ(r->m_versionCheckInterval, 3600);
  EXPECT_EQ(r->m_zenoQueryVersion, "v3/");
  EXPECT_EQ(r->m_snapshotJobId, "job-1");
  EXPECT_FALSE(r->m_jsonfileActiveFlag);
  EXPECT_TRUE(r->m_snapshotAlready);
  EXPECT_TRUE(r->m_allowWin7Upgrade);
  EXPECT_EQ(r->m_snapshotTiming, "AfterUpdater");
  EXPECT_TRUE(r->m_alreadyPickTimeTimeout);
  EXPECT_EQ(r->m_useVnlToUpgrade, 1);
  // Stops the test on a wrong size, because the loop below indexes three records.
  ASSERT_EQ(r->m_versionInfoLists.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ExpectSameRecord(r->m_versionInfoLists[i], w->m_versionInfoLists[i]);
    EXPECT_FALSE(r->m_versionInfoLists[i].tmvUpgradeCompatible);
  }

  // An unset desktop-controller choice is not written and stays unset.
  w->m_useVnlToUpgrade = -1;
  // Saves over the file of the first half, so the missing key also shows that nothing of the
  // earlier text, which was saved with the choice set to 1, remains.
  ASSERT_EQ(w->SaveVersionInfo(true), 0);
  EXPECT_EQ(Read().find("use_vnl_upgrade"), std::string::npos);
  auto r2 = Engine();
  ASSERT_TRUE(root.Parse(Read()));
  r2->VersionInfoJsonToObject(root);
  EXPECT_EQ(r2->m_useVnlToUpgrade, -1);

  // Outside readers agree: the file is JSON and so is every "extend_info".
  if (Shell("command -v jq >/dev/null") == 0) {
    EXPECT_EQ(Shell("jq -e . '" + path_ + "' >/dev/null"), 0);
  }
  // extend_info is a string that itself holds JSON, so it is parsed a second time after the file.
  // It must also be free of line breaks once decoded. A parse error or a failed assert makes
  // python3 exit with a non-zero code. Unlike jq, python3 is not looked for first, so the test
  // needs it installed.
  EXPECT_EQ(Shell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                "[json.loads(p[\"extend_info\"]) for p in d[\"version_infos\"]]; "
                "assert all(\"\\n\" not in p[\"extend_info\"] for p in d[\"version_infos\"])' '" +
                path_ + "'"),
            0);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// One task text, one member check.
struct ReadRule {
  // Shown by SCOPED_TRACE when a check fails, since the failing line alone lies in a lambda and
  // does not name the rule.
  const char* name;
  const char* json;
  // Runs on the fresh engine before the text is read. Rules use it where the result depends on the
  // value already in memory, such as a task id that the file must not replace.
  std::function<void(HZenoUpdate&)> prepare;
  std::function<void(HZenoUpdate&)> check;
};

TEST_F(ConfigTest, ReadingRules) {
  auto none = [](HZenoUpdate&) {};
  // The return type is spelled out because a lambda would otherwise return a copy of the record.
  // at() throws if no package was read, where [] would be undefined behaviour.
  auto pkg = [](HZenoUpdate& e) -> VersionInfo& { return e.m_versionInfoLists.at(0); };
  const ReadRule rules[] = {
      {"flag bounds", R"({"version_infos":[{"version_flag_info":{"package_mode":2,"package_product_type":1,
        "package_type":0,"package_os_type":9,"chip_architecture":6,"krx_type":4}}]})",
       none,
       [&](HZenoUpdate& e) {
         auto& f = pkg(e).versionFlagInfo;
         // Out of range becomes -1 for each flag separately: 2, 9 and 6 are refused here, while 1,
         // 0 and 4 in the same object are kept. Zero is a valid package type and not a sign of a
         // missing one.
         EXPECT_EQ(f.packageMode, -1);
         EXPECT_EQ(f.packageProductType, 1);
         EXPECT_EQ(f.packageType, 0);
         EXPECT_EQ(f.packageOsType, -1);
         EXPECT_EQ(f.chipArchitecture, -1);
         EXPECT_EQ(f.krxType, 4);
       }},
      {"flags of wrong type", R"({"version_infos":[{"version_flag_info":{"package_mode":"1","package_type":1.5,
        "krx_type":-1}}]})",
       none,
       [&](HZenoUpdate& e) {
         // The text "1" is not converted and 1.5 is not cut down to 1; both end as -1.
         EXPECT_EQ(pkg(e).versionFlagInfo.packageMode, -1);
         EXPECT_EQ(pkg(e).versionFlagInfo.packageType, -1);
         EXPECT_EQ(pkg(e).versionFlagInfo.krxType, -1);
       }},
      {"wrong types", R"({"version_infos":[{"id":5,"status":"3","reboot":"1","omit_clear":1,
        "install_return_code":"7","is_auto_update":"1","package_name":null}]})",
       none,
       [&](HZenoUpdate& e) {
         auto& v = pkg(e);
         EXPECT_EQ(v.id, "");
         // The text "3" is not read as the number 3, so the status falls back to this value. In
         // the same way the number 1 does not count as true for omit_clear below.
         EXPECT_EQ(v.status, WAIT_FOR_VERIFY);
         EXPECT_EQ(v.reboot, 0);
         EXPECT_FALSE(v.omitClear);
         EXPECT_EQ(v.installReturnCode, 0);
         EXPECT_EQ(v.isAutoUpdate, 0);
         EXPECT_EQ(v.packageName, "");
       }},
      {"missing install_script and derived service name", R"({"version_infos":[{"package_name":"a_b_c"},
        {"package_name":"plain"},{"package_name":"_lead"}]})",
       none,
       [&](HZenoUpdate& e) {
         EXPECT_EQ(e.m_versionInfoLists[0].installScript, "preinstall.sh");
         // The service name is the part of the package name before the first underscore: "a_b_c"
         // gives "a", "plain" has none and is taken whole, and "_lead" gives an empty name.
         EXPECT_EQ(e.m_versionInfoLists[0].microServiceName, "a");
         EXPECT_EQ(e.m_versionInfoLists[1].microServiceName, "plain");
         EXPECT_EQ(e.m_versionInfoLists[2].microServiceName, "");
       }},
      {"task id kept while set", R"({"task_id":"file"})", [](HZenoUpdate& e) { e.m_taskId = "mem"; },
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_taskId, "mem"); }},
      {"task id taken while empty", R"({"task_id":"file"})", none,
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_taskId, "file"); }},
      {"query version v3 over v2", R"({"zeno_query_version":"v3/"})", none,
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_zenoQueryVersion, "v3/"); }},
      {"query version v3 kept", R"({"zeno_query_version":"v2/"})",
       [](HZenoUpdate& e) { e.m_zenoQueryVersion = "v3/"; },
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_zenoQueryVersion, "v3/"); }},
      {"query version empty keeps v2", R"({"zeno_query_version":""})", none,
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_zenoQueryVersion, "v2/"); }},
      {"timer as text", R"({"install_timer":"100","version_check_interval":"5","report_result_time":"1"})",
       [](HZenoUpdate& e) {
         e.m_installTimer = 7;
         e.m_versionCheckInterval = 60;
         e.m_reportResultTime = 2;
       },
       [](HZenoUpdate& e) {
         // The three numbers treat a value of the wrong type differently. The timer goes from 7 to
         // 0 and the report time from 2 to 0, but the check interval keeps its 60.
         EXPECT_EQ(e.m_installTimer, 0);
         EXPECT_EQ(e.m_versionCheckInterval, 60);
         EXPECT_EQ(e.m_reportResultTime, 0);
       }},
      {"access type case", R"({"access_type":"private"})", [](HZenoUpdate& e) { e.m_accessType = PRIVATE; },
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_accessType, INTERNET); }},
      {"access type private", R"({"access_type":"PRIVATE"})", none,
       [](HZenoUpdate& e) { EXPECT_EQ(e.m_accessType, PRIVATE); }},
      {"extend_info not json", R"({"version_infos":[{"extend_info":"{not json","rollback_flag":4}]})", none,
       [&](HZenoUpdate& e) {
         EXPECT_TRUE(pkg(e).enablePackageDownloadVerify);
         // A broken extend_info does not stop the rest of the record from being read.
         EXPECT_EQ(pkg(e).rollbackFlag, 4);
       }},
      {"extend_info partial", R"({"version_infos":[{"extend_info":"{\"cmsblk_omit_list\":\"x\"}"}]})", none,
       [&](HZenoUpdate& e) {
         EXPECT_FALSE(pkg(e).enablePackageDownloadVerify);  // absent inside reads false
         EXPECT_EQ(pkg(e).cmsblkOmitList, "x");
       }},
      {"bools only as bools", R"({"jsonfile_active_flag":0,"snapshot_timing":5,"use_vnl_upgrade":false})", none,
       [](HZenoUpdate& e) {
         // The number 0 is not taken as false, so the flag stays true.
         EXPECT_TRUE(e.m_jsonfileActiveFlag);
         EXPECT_EQ(e.m_snapshotTiming, "BeforeUpdater");
         // A false gives 0 here, which differs from the -1 of a choice that was never made.
         EXPECT_EQ(e.m_useVnlToUpgrade, 0);
       }},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    // A new engine for each rule keeps members set by one rule from reaching the next.
    auto e = Engine();
    rule.prepare(*e);
    HVellum::Value root;
    ASSERT_TRUE(root.Parse(std::string(rule.json)));
    e->VersionInfoJsonToObject(root);
    rule.check(*e);
  }
}

TEST_F(ConfigTest, ReadVersionInfoOnMissingBadEmptyAndGoodFiles) {
  EXPECT_EQ(Engine()->ReadVersionInfo(), -10000);  // missing

  Write("{\"status\": 3, \"version_infos\": [");  // truncated
  EXPECT_EQ(Engine()->ReadVersionInfo(), -10000);
  EXPECT_EQ(Read(), "{\"status\": 3, \"version_infos\": [");  // kept as it is

  Write("");
  EXPECT_EQ(Engine()->ReadVersionInfo(), -10000);

  Write(R"({"status":1,"version_infos":[]})");
  // Valid JSON is not enough: a task without packages is reported with the same code as a missing
  // or broken file.
  EXPECT_EQ(Engine()->ReadVersionInfo(), -10000);  // no packages

  Write(R"({"status":1,"version_infos":[{"package_name":"a_1"}]})");
  auto e = Engine();
  EXPECT_EQ(e->ReadVersionInfo(), 0);
  EXPECT_EQ(e->m_updateStatus, WAIT_FOR_DOWNLOAD);
  ASSERT_EQ(e->m_versionInfoLists.size(), 1u);
}

TEST_F(ConfigTest, IsUpdatingResetsAnUnparsableFile) {
  EXPECT_FALSE(Engine()->IsUpdating());  // no file
  // Asking must not create the file; only one that exists but cannot be parsed is rewritten, as
  // below.
  EXPECT_FALSE(fs::exists(path_));

  Write(R"({"status":3})");
  EXPECT_TRUE(Engine()->IsUpdating());
  Write(R"({"status":2})");
  EXPECT_FALSE(Engine()->IsUpdating());

  Write("garbage{");
  auto e = Engine();
  // Puts leftovers of a task into memory first, so the checks can show that the reset clears the
  // engine and that the rewritten file does not carry them either.
  e->m_taskId = "t";
  e->m_zenoPostTimes = 4;
  e->m_versionInfoLists.push_back(VersionInfo());
  e->m_tokenThreadRunning = true;
  EXPECT_FALSE(e->IsUpdating());
  EXPECT_TRUE(e->m_versionInfoLists.empty());
  EXPECT_FALSE(e->m_tokenThreadRunning);
  HVellum::Value root;
  // The question itself has replaced the broken text with a valid, empty task, so a later read of
  // the file can parse it.
  ASSERT_TRUE(root.Parse(Read()));
  EXPECT_EQ(root["status"].JsonValueToNumber(), NO_STATUS);
  EXPECT_EQ(root["task_id"].JsonValueToString(), "");
  EXPECT_EQ(root["zeno_post_times"].JsonValueToNumber(), 0);
  EXPECT_EQ(root["snapshot_timing"].JsonValueToString(), "BeforeUpdater");
}

TEST_F(ConfigTest, SetAllValidComponentStatusAndErrorMsgSkipNonTargets) {
  auto e = Engine();
  e->SetAllValidComponentStatus(ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(e->m_updateStatus, ZENO_UPGRADE_CHECK_FAILED);  // also with no packages

  // One plain record, one that is not a target and one that already has an error text, to tell
  // apart setting, skipping and appending.
  VersionInfo a, b, c;
  b.status = NOT_TARGET_COMPONENT;
  c.errorMsg = "old;";
  e->m_versionInfoLists = {a, b, c};
  e->SetAllValidComponentStatus(ZENO_UPGRADE_CHECK_FAILED);
  e->SetAllValidComponentErrorMsg("disk full;");
  // The second call shows that messages are appended without a check for repeats: the first record
  // ends with the text twice, and the third keeps "old;" in front.
  e->SetAllValidComponentErrorMsg("disk full;");
  EXPECT_EQ(e->m_versionInfoLists[0].status, ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(e->m_versionInfoLists[1].status, NOT_TARGET_COMPONENT);
  EXPECT_EQ(e->m_versionInfoLists[2].status, ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(e->m_versionInfoLists[0].errorMsg, "disk full;disk full;");
  EXPECT_EQ(e->m_versionInfoLists[1].errorMsg, "");
  EXPECT_EQ(e->m_versionInfoLists[2].errorMsg, "old;disk full;disk full;");
}

TEST_F(ConfigTest, FailedSaveLeavesThePreviousFileWhole) {
  auto e = Engine();
  FillTask(*e, 1);
  ASSERT_EQ(e->SaveVersionInfo(true), 0);
  std::string before = Read();
  // The folder does not exist, so the save cannot create its file. Read still goes to path_, where
  // the first save put the task.
  e->m_statusFilePath = dir_ + "/missing/HUpdate_status.json";
  EXPECT_EQ(e->SaveVersionInfo(false), -10000);
  EXPECT_EQ(Read(), before);
}

TEST_F(ConfigTest, KilledWriterNeverLeavesAPartialTask) {
  // The fixed seed gives the same series of delays on each run, though where a kill lands in a
  // save still depends on timing.
  std::mt19937 rng(12345);
  for (int round = 0; round < 8; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HZenoUpdate e;
      e.m_statusFilePath = path_;
      // A thousand records make a save long, which raises the chance that the kill lands in the
      // middle of one.
      FillTask(e, 1000);
      // Has no exit: the child must end by the signal and never return into the test runner, which
      // would run the rest of the tests a second time.
      for (int i = 0;; ++i) {
        e.m_zenoPostTimes = i;
        e.SaveVersionInfo(true);
      }
    }
    // Waits between 50 and just under 250 milliseconds, so the rounds stop the child at different
    // points of its work.
    usleep(50000 + rng() % 200000);
    kill(pid, SIGKILL);
    int st = 0;
    // Returns once the child is gone, so nothing writes to the file while it is checked, and no
    // zombie process is left behind.
    waitpid(pid, &st, 0);
    if (!fs::exists(path_)) continue;  // killed before the first save ended
    HVellum::Value root;
    ASSERT_TRUE(root.Parse(Read())) << "round " << round;
    // The count and the last id show that the task is complete to its end. The file stays between
    // rounds, so a child killed before its first save may leave the task of an earlier round here,
    // which has to be just as whole.
    EXPECT_EQ(root["version_infos"].GetArraySize(), 1000u);
    EXPECT_EQ(root["version_infos"][999]["id"].JsonValueToString(), "id999");
  }
}
