// The engine's client road between runs: a finished task is reported and
// cleared, a failed report keeps the task for later runs, a deactivated task
// fails. Each run is a fresh engine over the same status file and portal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ZenoDialogFixture.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"

using namespace zenotest;

namespace {

const char kRecordPath[] = "/v2/access/client/upgrade-record";
const char kPolicyPath[] = "/v2/access/client/update-policy";

VersionInfo Record(const std::string& name, UpdateStatus status, const std::string& error = "") {
  VersionInfo r;
  r.packageName = name;
  r.microServiceName = name.substr(0, name.find('_'));
  r.packageVersion = "24.1.0";
  r.currentVersion = "23.9.0";
  r.status = status;
  r.errorMsg = error;
  return r;
}

// The engine's waits at a twentieth of their length, except its one-second
// polls of the dialog (greeting, answers): those end as soon as the dialog has
// news (its record grew), at most after the whole second, so a dialog slow to
// start on a loaded machine still greets within the engine's 30 polls.
std::string g_dialogRecord;
int64_t RealNow() { return static_cast<int64_t>(time(nullptr)); }
off_t RecordSize() {
  struct stat st;
  return stat(g_dialogRecord.c_str(), &st) == 0 ? st.st_size : 0;
}
void QuickSleep(int ms) {
  if (ms != 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20));
    return;
  }
  static thread_local off_t seen = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  off_t size;
  while ((size = RecordSize()) <= seen && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  seen = size;
}
const zeno::ClockHooks kQuick = {RealNow, QuickSleep};

// Reports go to the dialog too: the fake dialog answers in its bundle.
class ZenoFlow : public ::testing::Test {
protected:
  void SetUp() override {
    g_dialogRecord = bundle_.record();
    zeno::SetClockHooks(&kQuick);
    dir_ = MakeTempDir("zeno-flow");
    statusFile_ = dir_ + "/HUpdate_status.json";
  }
  void TearDown() override {
    zeno::SetClockHooks(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // One run's engine, as the tool's start-up leaves it.
  void Fresh(HZenoUpdate& e) {
    e.m_endpointType = ENDPOINT_CLIENT;
    e.m_osType = OS_MAC;
    e.m_chipType = CHIP_X86_64;
    e.m_statusFilePath = statusFile_;
    e.m_downloadDir = dir_ + "/download";
    e.m_versionKeyfilePath = dir_ + "/HVersion.ini";
    e.m_portalAddress = portal_.Url("");
  }
  void WriteTask(const std::vector<VersionInfo>& records, int32_t status, bool active = true) {
    HZenoUpdate e;
    Fresh(e);
    e.m_versionInfoLists = records;
    e.m_updateStatus = status;
    e.m_taskId = "task-1";
    e.m_jsonfileActiveFlag = active;
    ASSERT_EQ(e.SaveVersionInfo(true), 0);
  }
  nlohmann::json File() { return nlohmann::json::parse(Slurp(statusFile_), nullptr, false); }
  std::vector<nlohmann::json> Requests(const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : portal_.server().Requests())
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    return out;
  }
  static bool NoTask(const nlohmann::json& file) {
    return file.is_object() && file.value("status", 0) == NO_STATUS &&
           (!file.contains("version_infos") || file["version_infos"].empty());
  }

  HostDirs host_;
  DialogBundle bundle_{host_};
  Portal portal_;
  std::string dir_, statusFile_;
};

}  // namespace

// Every component final: reported, then cleared; no new policy in that run.
TEST_F(ZenoFlow, FinishedTaskIsReportedAndClearedBeforeANewPolicy) {
  portal_.server().SetRoutes({{"POST " + std::string(kRecordPath), {{"status", 200}, {"body", "{}"}}}});
  WriteTask({Record("KRXAudio_24.1.0.zip", ZENO_UPGRADE_SUCCESS),
             Record("KRXVideo_24.1.0.zip", ZENO_UPGRADE_CHECK_FAILED, "wrong package: cms check failed")},
            REPORT_RESULT);
  LogCapture log;
  HZenoUpdate e;
  Fresh(e);
  EXPECT_EQ(e.GetUpdateTaskInfo(), 0);
  EXPECT_TRUE(log.Has("Update Finish"));
  EXPECT_TRUE(e.m_versionInfoLists.empty());
  EXPECT_FALSE(e.IsNeedUpdate());
  EXPECT_TRUE(NoTask(File())) << Slurp(statusFile_);
  EXPECT_TRUE(Requests("GET", kPolicyPath).empty());
  auto posts = Requests("POST", kRecordPath);
  ASSERT_EQ(posts.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(posts[0]["body"].get<std::string>());
  ASSERT_EQ(body["client_upgrade_records"].size(), 2u);
  EXPECT_EQ(body["client_upgrade_records"][0]["status_code"], ZENO_UPGRADE_SUCCESS);
  EXPECT_EQ(body["client_upgrade_records"][1]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(body["client_upgrade_records"][1]["error_description"], "wrong package: cms check failed");
  EXPECT_EQ(body["client_upgrade_records"][0]["task_id"], "task-1");
}

// A report the portal refuses keeps the task; run 16 clears it whatever the answer.
TEST_F(ZenoFlow, FailedReportIsRetriedByFifteenRunsThenCleared) {
  portal_.server().SetRoutes({{"POST " + std::string(kRecordPath), {{"status", 500}, {"body", "down"}}}});
  WriteTask({Record("KRXAudio_24.1.0.zip", ZENO_UPGRADE_SUCCESS)}, REPORT_RESULT);
  for (int run = 1; run <= 16; ++run) {
    // The last run's dialog must have ended: a dialog still running is not started again.
    ASSERT_TRUE(bundle_.WaitGone()) << "run " << run;
    HZenoUpdate e;
    Fresh(e);
    int result = e.GetUpdateTaskInfo();
    nlohmann::json file = File();
    if (run <= 15) {
      EXPECT_EQ(result, -10000) << "run " << run;
      EXPECT_EQ(file.value("report_result_time", -1), run) << "run " << run;
      EXPECT_EQ(file["version_infos"].size(), 1u) << "run " << run;
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(NoTask(file)) << Slurp(statusFile_);
    }
  }
  EXPECT_EQ(Requests("POST", kRecordPath).size(), 16u);
  EXPECT_TRUE(Requests("GET", kPolicyPath).empty());
  // Every run shows the report; the dialog is ended on the first and the last only.
  ASSERT_TRUE(bundle_.WaitGone());
  std::vector<std::string> stages = bundle_.Received();
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "report"), 16);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "update_success"), 2) << ::testing::PrintToString(stages);
}

// A task interrupted during a snapshot fails, is reported, cleared, and a new policy follows.
TEST_F(ZenoFlow, DeactivatedTaskFailsAndIsReported) {
  portal_.server().SetRoutes({{"POST " + std::string(kRecordPath), {{"status", 200}, {"body", "{}"}}},
                              {"GET " + std::string(kPolicyPath), {{"status", 200}, {"body", "{\"version_infos\": []}"}}}});
  WriteTask({Record("KRXAudio_24.1.0.zip", UPGRADING, "first try failed. "),
             Record("KRXOther_24.1.0.zip", NOT_TARGET_COMPONENT)},
            UPGRADING, false);
  HZenoUpdate e;
  Fresh(e);
  EXPECT_EQ(e.GetUpdateTaskInfo(), 0);
  EXPECT_EQ(e.m_updateStatus, WAIT_FOR_VERIFY);
  auto all = portal_.server().Requests();
  std::vector<std::string> order;
  for (const auto& r : all)
    if (r["path"] == kRecordPath || r["path"] == kPolicyPath) order.push_back(r["method"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"POST", "GET"}));
  auto posts = Requests("POST", kRecordPath);
  ASSERT_EQ(posts.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(posts[0]["body"].get<std::string>());
  ASSERT_EQ(body["client_upgrade_records"].size(), 1u);
  EXPECT_EQ(body["client_upgrade_records"][0]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(body["client_upgrade_records"][0]["error_description"],
            "first try failed. HUpdate_status.json deactivated, probably reboot during snapshot create");
}

TEST(ZenoFlowTexts, UpdateMessageRebootAndFinish) {
  HZenoUpdate e;
  EXPECT_TRUE(e.IsUpdateFinish());
  EXPECT_EQ(e.GetUpdateMessage(), "");
  // Finished or failed components are not in the message.
  e.m_versionInfoLists = {Record("KRXDone_24.1.0.zip", ZENO_UPGRADE_SUCCESS),
                          Record("KRXAudio_24.1.0.zip", WAIT_FOR_UPGRADE),
                          Record("KRXNot_24.1.0.zip", NOT_TARGET_COMPONENT),
                          Record("KRXBad_24.1.0.zip", ZENO_UPGRADE_FAILED),
                          Record("KRXCheck_24.1.0.zip", ZENO_UPGRADE_CHECK_FAILED)};
  EXPECT_EQ(e.GetUpdateMessage(), "*** KRXAudio_24.1.0.zip ***\n Current version: 23.9.0, Target version: 24.1.0\n");
  EXPECT_TRUE(e.IsNeedUpdate());
  EXPECT_FALSE(e.IsNeedReboot());
  e.m_versionInfoLists.push_back(Record("KRXVideo_24.1.0.zip", ZENO_NOT_IN_UPGRADE_COMPONENT));
  e.m_versionInfoLists.back().reboot = 2;
  EXPECT_TRUE(e.IsNeedReboot());
  EXPECT_EQ(e.GetUpdateMessage(),
            "*** KRXAudio_24.1.0.zip ***\n Current version: 23.9.0, Target version: 24.1.0\n\n"
            "*** KRXVideo_24.1.0.zip ***\n Current version: 23.9.0, Target version: 24.1.0\n");
  e.m_versionInfoLists[1].status = ZENO_UPGRADE_SUCCESS;
  e.m_versionInfoLists[5].status = ZENO_UPGRADE_FAILED;
  EXPECT_TRUE(e.IsUpdateFinish());
  LogCapture log;
  e.ShowUpdateResult();
  for (const char* line : {"KRXDone_24.1.0.zip : success", "KRXNot_24.1.0.zip : not target package",
                           "KRXBad_24.1.0.zip : fail", "KRXCheck_24.1.0.zip : fail"})
    EXPECT_TRUE(log.Has(line)) << line;
  e.m_versionInfoLists[5].status = ZENO_NOT_IN_UPGRADE_COMPONENT;
  e.ShowUpdateResult();
  EXPECT_TRUE(log.Has("KRXVideo_24.1.0.zip, not in upgrade component"));
}
