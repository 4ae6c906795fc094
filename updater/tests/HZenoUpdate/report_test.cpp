// Report bodies, as the portal receives them, and the status texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "HHostFacts.h"
#include "HVellum.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoHttpsFixture.h"

using zenotest::LogCapture;
using zenotest::Portal;

namespace {

// Fills an engine with made-up update records, lets it build or post its report, and compares the
// JSON that a test portal received with those same records. The fixture sets everything up anew
// for each test, so a test changes only the values it is about. The later tests need no portal:
// they check the texts for status numbers, the overall result of a list, and how a task id is
// found, kept and saved. Two tests change process-wide state, the clock hooks and an environment
// variable, which has to be put back for the tests that follow.
VersionInfo Record(const std::string& id, UpdateStatus status) {
  VersionInfo v;
  v.id = "v" + id;
  v.packageName = "KRXClient_" + id + ".zip";
  v.packageVersion = "24.1." + id;
  v.currentVersion = "23.9." + id;
  v.errorMsg = "err " + id;
  // The id becomes the last digit of the seconds, so it must be a single digit: "4" gives
  // 10:00:04.
  v.startTime = "2026-12-15 10:00:0" + id;
  v.endTime = "2026-12-15 11:00:0" + id;
  v.status = status;
  v.installScript = "install.sh";
  // Each record holds a script and a run count, but only the one with status UPGRADING is expected
  // to show them in its text.
  v.installTimes = 2;
  // Differs from the engine's product type 2, so the agent test can tell a record's krx_type from
  // the one of the whole body.
  v.versionFlagInfo.krxType = 3;
  return v;
}

// The engine's pauses between report attempts, added up instead of slept.
struct PauseTally {
  // Static, because the hooks are plain functions with no object to carry the sum.
  static int64_t ms;
  // The clock moves on with the tallied pauses, so a wait measured on it still comes to an end:
  // 60000 ms of pauses advance it by 60 seconds.
  static int64_t Now() { return 1700000000 + ms / 1000; }
  static void Sleep(int pause) { ms += pause; }
};
int64_t PauseTally::ms = 0;

// A client engine with five records for the cases a report tells apart: two unfinished, one
// successful, and two outside the update, of which the client reports only one.
class ZenoReport : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = zenotest::MakeTempDir("zeno-report");
    e_.m_portalAddress = portal_.Url("");
    e_.m_statusFilePath = dir_ + "/HUpdate_status.json";
    e_.m_endpointType = ENDPOINT_CLIENT;
    e_.m_accessToken = "tok-9";
    // Larger than a signed 64-bit number can hold. The tests compare it as a string, so a report
    // that sent it as a number would fail.
    e_.m_taskId = "12345678901234567890";
    e_.m_tenantId = "proj-1";
    e_.m_userId = "user-1";
    e_.m_osType = OS_MAC;
    e_.m_chipType = CHIP_X86_64;
    e_.m_sidList = "S-1-5-21";
    e_.m_productType = 2;
    e_.m_versionInfoLists = {Record("1", WAIT_FOR_VERIFY), Record("2", NOT_TARGET_COMPONENT),
                             Record("3", ZENO_NOT_IN_UPGRADE_COMPONENT), Record("4", ZENO_UPGRADE_SUCCESS),
                             Record("5", UPGRADING)};
    portal_.server().SetRoutes({{"POST /v2/access/client/upgrade-record", {{"status", 200}, {"body", "{}"}}}});
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The records of the one report the portal received.
  nlohmann::json Received() {
    auto recs = portal_.server().Requests();
    EXPECT_EQ(recs.size(), 1u);
    // EXPECT_EQ does not stop the function, so the empty case must return before back() is called.
    if (recs.empty()) return nlohmann::json();
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, and the is_object check reports it.
    nlohmann::json body = nlohmann::json::parse(recs.back()["body"].get<std::string>(), nullptr, false);
    EXPECT_TRUE(body.is_object());
    return body["client_upgrade_records"];
  }

  // Code and text are passed in, since they may come from the call that sent the report and not
  // from r.
  void ExpectRecord(const nlohmann::json& got, const VersionInfo& r, int code, const std::string& text) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(got["status_code"], code);
    EXPECT_EQ(got["status"], text);
    EXPECT_EQ(got["task_id"], e_.m_taskId);
    EXPECT_EQ(got["project_id"], "proj-1");
    EXPECT_EQ(got["package_name"], r.packageName);
    EXPECT_EQ(got["version_id"], r.id);
    EXPECT_EQ(got["user_id"], "user-1");
    EXPECT_EQ(got["previous_version"], r.currentVersion);
    EXPECT_EQ(got["target_version"], r.packageVersion);
    EXPECT_EQ(got["error_description"], r.errorMsg);
    EXPECT_EQ(got["start_time"], r.startTime);
    EXPECT_EQ(got["end_time"], r.endTime);
    EXPECT_EQ(got["client_type"], "mac,x86_64");
    // The thirteen fields checked above are the whole record, so a field added to the report fails
    // here.
    EXPECT_EQ(got.size(), 13u);
  }

  std::string dir_;
  Portal portal_;
  HZenoUpdate e_;
};

}  // namespace

// Unfinished records report the given status; finished ones their own; status 4 is left out.
TEST_F(ZenoReport, ClientReportWithAGivenStatus) {
  LogCapture log;
  ASSERT_EQ(e_.PostClientUpdateStatusToPX(WAIT_FOR_USER_COMMIT, "Wait for user commit"), 0);
  nlohmann::json got = Received();
  // Five records less the one with status 4. From got[1] on, the index in l is therefore one
  // higher than in the report.
  ASSERT_EQ(got.size(), 4u);
  auto& l = e_.m_versionInfoLists;
  ExpectRecord(got[0], l[0], 100, "Wait for user commit");
  ExpectRecord(got[1], l[2], 1001, "package not in update component");
  ExpectRecord(got[2], l[3], 1000, "upgrade success");
  ExpectRecord(got[3], l[4], 100, "Wait for user commit");
  // The user id belongs in the report's body but, like the access token, must stay out of the log.
  EXPECT_EQ(log.All().find("user-1"), std::string::npos);
  EXPECT_EQ(log.All().find("tok-9"), std::string::npos);
}

TEST_F(ZenoReport, ClientReportWithTheRecordsOwnValues) {
  ASSERT_EQ(e_.PostUpdateStatus(), 0);
  nlohmann::json got = Received();
  ASSERT_EQ(got.size(), 4u);
  auto& l = e_.m_versionInfoLists;
  ExpectRecord(got[0], l[0], 0, "wait for verify");
  ExpectRecord(got[1], l[2], 1001, "package not in update component");
  ExpectRecord(got[2], l[3], 1000, "upgrade success");
  // Status 3 builds its text from the record itself: script install.sh and run count 2.
  ExpectRecord(got[3], l[4], 3, "installing install.sh the 2 times");
}

TEST_F(ZenoReport, ClientReportFailuresAndEmptyTasks) {
  portal_.server().SetRoutes({{"POST /v2/access/client/upgrade-record", {{"status", 500}, {"body", "{}"}}}});
  LogCapture log;
  EXPECT_EQ(e_.PostClientUpdateStatusToPX(), -10000);
  EXPECT_TRUE(log.Has("error code=500"));
  // Stands for a portal that cannot be reached, which must give the same -10000 as an answer of
  // 500.
  e_.m_portalAddress = "https://127.0.0.1:1";
  EXPECT_EQ(e_.PostClientUpdateStatusToPX(), -10000);

  // Nothing to report: no request at all, and the body would hold an empty list.
  e_.m_portalAddress = portal_.Url("");
  e_.m_versionInfoLists.clear();
  // Counted after the failed posts, so only a request made by the two calls below could change it.
  size_t before = portal_.server().Requests().size();
  EXPECT_EQ(e_.PostClientUpdateStatusToPX(), 0);
  EXPECT_EQ(e_.PostClientUpdateStatusToPX(WAIT_FOR_USER_COMMIT, "x"), 0);
  EXPECT_EQ(portal_.server().Requests().size(), before);
  EXPECT_TRUE(log.Has("versionList empty. not need to updater result to ZENO"));
  HVellum::Value body = e_.GetClientUpdateStatusForPX();
  EXPECT_TRUE(body["client_upgrade_records"].IsArray());
  EXPECT_EQ(body["client_upgrade_records"].GetArraySize(), 0u);
}

// The agent's body leaves out status 4 and 1001; status 5 reports the overall result.
TEST_F(ZenoReport, AgentBody) {
  e_.m_endpointType = ENDPOINT_AGENT;
  e_.m_updateStatus = REPORT_RESULT;
  nlohmann::json body = nlohmann::json::parse(e_.GetAgentUpdateStatusForZeno(WAIT_FOR_REBOOT, "reboot").ToString());
  EXPECT_EQ(body["machine_name"], HHostFacts::GetSystemHostname());
  EXPECT_EQ(body["task_id"], e_.m_taskId);
  EXPECT_EQ(body["project_id"], "proj-1");
  EXPECT_EQ(body["krx_type"], 2);
  // The success of record 4 decides the overall result; the unfinished records and the 1001 do not
  // change it.
  EXPECT_EQ(body["progress"], "ZENO_UPGRADE_SUCCESS");
  EXPECT_EQ(body["progress_code"], 5);
  EXPECT_EQ(body["sid"], "S-1-5-21");
  auto& recs = body["agent_upgrade_records"];
  // Here 1001 is dropped as well as 4, which leaves v1, v4 and v5 where the client's report has
  // four records.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["version_id"], "v1");
  EXPECT_EQ(recs[0]["status_code"], 101);
  EXPECT_EQ(recs[0]["status"], "reboot");
  EXPECT_EQ(recs[1]["version_id"], "v4");
  EXPECT_EQ(recs[1]["status_code"], 1000);
  EXPECT_EQ(recs[2]["version_id"], "v5");
  for (auto& r : recs) {
    EXPECT_EQ(r["sid"], "S-1-5-21");
    EXPECT_EQ(r["krx_type"], 3);
    EXPECT_EQ(r.size(), 14u);
  }
  nlohmann::json own = nlohmann::json::parse(e_.GetAgentUpdateStatusForZeno().ToString());
  EXPECT_EQ(own["agent_upgrade_records"][2]["status"], "installing install.sh the 2 times");
  // The agent's report is not the portal's. Its final report is retried on the
  // engine's clock (minutes of pauses), so the pauses are tallied, not slept.
  static const zeno::ClockHooks tally = {PauseTally::Now, PauseTally::Sleep};
  // The sum is shared by the whole process, so it starts at zero; an older total would satisfy the
  // check for pauses below.
  PauseTally::ms = 0;
  zeno::SetClockHooks(&tally);
  int rc = e_.PostUpdateStatus();
  // Put back before the checks, so a failing one cannot leave later tests on the tallied clock.
  zeno::SetClockHooks(nullptr);
  EXPECT_EQ(rc, -10000);
  EXPECT_GT(PauseTally::ms, 0);
  EXPECT_TRUE(portal_.server().Requests().empty());
}

// GetProgress names the step, GetStatus words a single record. A number can have the first without
// the second: 100 and -1002 have a progress name, but "unknown" as record text.
TEST(ZenoStatusText, ProgressAndRecordTexts) {
  struct Case {
    int32_t status;
    const char* progress;
    const char* record;
  } cases[] = {{0, "WAIT_FOR_VERIFY", "wait for verify"},
               {1, "WAIT_FOR_DOWNLOAD", "wait for download package"},
               {2, "WAIT_FOR_UPGRADE", "wait for installing"},
               {4, "NOT_TARGET_COMPONENT", "not target package"},
               {100, "WAIT_FOR_USER_COMMIT", "unknown"},
               {1001, "ZENO_NOT_IN_UPGRADE_COMPONENT", "package not in update component"},
               {-1000, "ZENO_UPGRADE_FAILED", "fail"},
               {-1001, "ZENO_UPGRADE_CHECK_FAILED", "do not meet the upgrade requirement"},
               {-1002, "ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS", "unknown"},
               {7, "UNKNOWN", "unknown"}};
  for (const Case& c : cases) {
    VersionInfo v;
    v.status = static_cast<UpdateStatus>(c.status);
    EXPECT_EQ(GetProgress(c.status), c.progress) << c.status;
    EXPECT_EQ(GetStatus(v), c.record) << c.status;
  }
}

// A failure wins wherever it stands in the list, and a failed check counts as one. Otherwise the
// later of success and rollback decides, so swapping those two changes the result. 1001 counts
// only when nothing else does, and a list with no finished record, or no record at all, gives
// "UNKNOWN".
TEST(ZenoStatusText, OverallResult) {
  struct Case {
    std::vector<UpdateStatus> statuses;
    const char* want;
  } cases[] = {
      {{ZENO_UPGRADE_SUCCESS, ZENO_NOT_IN_UPGRADE_COMPONENT}, "ZENO_UPGRADE_SUCCESS"},
      {{ZENO_NOT_IN_UPGRADE_COMPONENT, ZENO_UPGRADE_SUCCESS}, "ZENO_UPGRADE_SUCCESS"},
      {{ZENO_UPGRADE_SUCCESS, ZENO_UPGRADE_FAILED, ZENO_UPGRADE_SUCCESS}, "ZENO_UPGRADE_FAILED"},
      {{ZENO_UPGRADE_CHECK_FAILED}, "ZENO_UPGRADE_FAILED"},
      {{ZENO_NOT_IN_UPGRADE_COMPONENT}, "ZENO_NOT_IN_UPDATE_COMPONENT"},
      {{ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS, ZENO_UPGRADE_SUCCESS}, "ZENO_UPGRADE_SUCCESS"},
      {{ZENO_UPGRADE_SUCCESS, ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS}, "ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS"},
      {{WAIT_FOR_VERIFY, WAIT_FOR_UPGRADE}, "UNKNOWN"},
      {{}, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    HZenoUpdate e;
    for (UpdateStatus s : c.statuses) {
      VersionInfo v;
      v.status = s;
      e.m_versionInfoLists.push_back(v);
    }
    EXPECT_EQ(e.GetProgressResult(), c.want);
  }
}

// The agent takes the task id its main service holds, else makes one.
TEST(ZenoTaskId, FromTheKeyfileOrNew) {
  std::string root = zenotest::MakeTempDir("zeno-root");
  // Opening an ofstream creates the file but not its directories, so these must exist first.
  std::system(("mkdir -p '" + root + "/etc/krxserver/keystore'").c_str());
  setenv("KRX_ROOT", root.c_str(), 1);
  // A TaskId that is present but empty counts the same as a missing keyfile.
  struct Case {
    const char* keyfile;
    const char* wantId;  // empty: a new 20-digit one
    const char* version;
  } cases[] = {{"[Update]\nTaskId=task-from-service\n", "task-from-service", "v3/"},
               {"[Update]\nTaskId=\n", "", "v2/"},
               {nullptr, "", "v2/"}};
  for (const Case& c : cases) {
    std::string kf = root + "/etc/krxserver/keystore/KRXMainService.cfg";
    // Removed first, so that the nullptr case finds no file instead of the one from the case
    // before.
    std::remove(kf.c_str());
    if (c.keyfile) std::ofstream(kf) << c.keyfile;
    HZenoUpdate e;
    e.m_statusFilePath = root + "/HUpdate_status.json";
    e.CreateTaskId();
    if (*c.wantId) {
      EXPECT_EQ(e.m_taskId, c.wantId);
    } else {
      EXPECT_EQ(e.m_taskId.size(), 20u);
      EXPECT_EQ(e.m_taskId.find_first_not_of("0123456789"), std::string::npos);
    }
    // An id taken from the keyfile goes with "v3/", a newly made one with "v2/".
    EXPECT_EQ(e.m_zenoQueryVersion, c.version);
    // CreateTaskId must also have written the id to the status file, so it is read back from
    // there.
    HVellum::Value saved;
    ASSERT_TRUE(saved.Parse(ReadFile(e.m_statusFilePath)));
    EXPECT_EQ(saved["task_id"].JsonValueToString(), e.m_taskId);
    // A task id already held stays.
    e.m_taskId = "kept";
    e.CreateTaskId();
    EXPECT_EQ(e.m_taskId, "kept");
  }
  unsetenv("KRX_ROOT");
  std::system(("rm -rf '" + root + "'").c_str());
}
