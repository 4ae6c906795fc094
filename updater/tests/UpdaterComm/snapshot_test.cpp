// The snapshot procedure: which products take one, the deactivated status
// file and blanked keys while it runs, the create attempts, the polls and
// their end, and a process killed during the wait.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "HKeyfile.h"
#include "HZenoComm.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoAgentFixture.h"

namespace snapshot_test {

using namespace zenotest;

// Creation and polling share this path. A poll adds a query string, as in
// "?task_id=task-5&project_id=T1", yet the test server still finds it under the bare path.
const char kCreate[] = "/v2/upgrade-snapshots";
const char kRecordPath[] = "/v2/nimbrel/version-service/agent/upgrade-record";

nlohmann::json Answer(int status, const std::string& body = "") { return {{"status", status}, {"body", body}}; }
// The outer 200 is the HTTP status, while the snapshot state travels as JSON text inside the body:
// State("CREATING") gives status 200 with body {"status":"CREATING"}.
nlohmann::json State(const char* state) { return Answer(200, nlohmann::json{{"status", state}}.dump()); }

class ZenoSnapshot : public ::testing::Test {
protected:
  // The clock is installed first so that the procedure's long waits are recorded in the sleeps
  // list instead of being spent for real.
  void SetUp() override {
    VirtualClock::Get().Install();
    tree_.Version("oa-ubuntu1804-x86_64", "9.0.0");
    // These values are the baseline for later checks: the keys are blanked during the wait, then
    // UpdateMode, ControlMode and TaskId must read as written here.
    tree_.MainService("[Update]\nUpdateMode=AdminNotify\nControlMode=Force\nTaskId=task-5\nUpdateComponent=KRXAgent\n");
  }
  void TearDown() override { VirtualClock::Remove(); }
  // An engine with a task ready to install.
  void Start(HZenoUpdate& e) {
    e.InitServerUpdater();
    VersionInfo r;
    r.packageName = "KRXAgent_9.1.0.zip";
    r.microServiceName = "KRXAgent";
    r.packageVersion = "9.1.0";
    r.status = WAIT_FOR_UPGRADE;
    e.m_versionInfoLists = {r};
    e.m_updateStatus = WAIT_FOR_UPGRADE;
    e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
    e.m_taskId = "task-5";
    // Saving comes last so that the status file holds the record and task set above; the tests
    // read that file as well as the engine's fields.
    e.SaveVersionInfo(true);
  }
  std::string UpdateKey(const char* key) {
    char buf[256] = {0};
    IniGetString("Update", key, "<none>", buf, sizeof buf,
                 tree_.Sys("/etc/krxserver/keystore/KRXMainService.cfg").c_str());
    return buf;
  }
  // The pauses after polls (15 to 30 s).
  std::vector<int> Polls() {
    // Selection is by length alone, so the 120000 ms wait drops out, but any other pause between
    // 15000 and 30000 ms is counted too.
    std::vector<int> out;
    for (int ms : VirtualClock::Get().sleeps)
      if (ms >= 15000 && ms <= 30000) out.push_back(ms);
    return out;
  }

  // This must stay above tree_, whose initializer takes host_: members are built in declaration
  // order and destroyed in reverse.
  HostDirs host_;
  AgentTree tree_{host_};
};

TEST_F(ZenoSnapshot, OnlyDesktopProductsTakeOne) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  tree_.Identity(s.Address(1));
  for (int32_t product : {int32_t(PRODUCT_SBC), int32_t(PRODUCT_OA_APP), int32_t(PRODUCT_GPU_PT_APP), -1}) {
    HZenoUpdate e;
    Start(e);
    // The product is set after Start, so it overrides whatever initialization chose. The value -1
    // stands for a product outside the named ones.
    e.m_productType = product;
    LogCapture log;
    EXPECT_EQ(e.CreateSnapShotProcedure(), 0);
    EXPECT_TRUE(log.Has("The snapshot feature is currently not supported for cloudapp")) << product;
    EXPECT_TRUE(tree_.Status()["jsonfile_active_flag"].get<bool>());
    EXPECT_EQ(UpdateKey("ControlMode"), "Force");
  }
  // Sleeps and requests pile up over all four products, so one check after the loop proves that
  // none of them waited or sent anything.
  EXPECT_TRUE(VirtualClock::Get().sleeps.empty());
  EXPECT_TRUE(s[0].Requests().empty());
}

TEST_F(ZenoSnapshot, DeactivatesWaitsCreatesPollsAndActivates) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  // A list of answers is played in order, one per request: CREATING, CREATING, then
  // CREATE_SUCCESS, which makes three polls.
  s[0].Routes({{std::string("POST ") + kCreate, Answer(200, "{\"job_id\":\"J1\"}")},
               {std::string("GET ") + kCreate, {State("CREATING"), State("CREATING"), State("CREATE_SUCCESS")}}});
  tree_.Identity(s.Address(1));
  HZenoUpdate e;
  Start(e);
  ASSERT_EQ(e.m_productType, PRODUCT_OA);
  bool deactivated = false;
  // The callback runs inside the procedure, at the moment it sleeps, and is the only point where
  // the temporary state can be seen. Other pauses return at once because the keys and requests are
  // checked just for the long wait.
  VirtualClock::Get().onSleep = [&](int ms) {
    if (ms != 120000) return;
    // The flag is copied to a local because the file is active again by the time the procedure
    // returns.
    deactivated = !tree_.Status()["jsonfile_active_flag"].get<bool>();
    EXPECT_EQ(UpdateKey("UpdateMode"), " ");
    EXPECT_EQ(UpdateKey("TaskId"), " ");
    EXPECT_TRUE(s[0].Requests().empty()) << "nothing asked before the wait is over";
  };
  LogCapture log;
  EXPECT_EQ(e.CreateSnapShotProcedure(), 0);
  EXPECT_TRUE(deactivated);
  EXPECT_EQ(VirtualClock::Get().Count(120000), 1);
  // There are as many pauses as polls, so the poll that reports success has its pause as well.
  EXPECT_EQ(Polls().size(), 3u);
  EXPECT_TRUE(log.Has("Create SnapShot success, continue to install!"));
  EXPECT_EQ(e.m_updateStatus, WAIT_FOR_UPGRADE);
  nlohmann::json file = tree_.Status();
  EXPECT_TRUE(file["jsonfile_active_flag"].get<bool>());
  EXPECT_TRUE(file["snapshot_already"].get<bool>());
  EXPECT_EQ(file["snapshot_job_id"], "J1");
  EXPECT_EQ(file["version_infos"].size(), 1u);
  // The keys are the task's again, its mode included.
  EXPECT_EQ(UpdateKey("UpdateMode"), "AdminNotify");
  EXPECT_EQ(UpdateKey("ControlMode"), "Force");
  EXPECT_EQ(UpdateKey("TaskId"), "task-5");
  // Unlike the other keys, UpdateComponent is not restored: it held KRXAgent at the start and
  // stays a single space.
  EXPECT_EQ(UpdateKey("UpdateComponent"), " ");

  std::vector<nlohmann::json> created = s[0].Requests("POST", kCreate);
  ASSERT_EQ(created.size(), 1u);
  // The body is compared as text, so the order of the keys and the absence of spaces matter here,
  // not only the values.
  EXPECT_EQ(created[0]["body"], "{\"sid\":\"S1\",\"project_id\":\"T1\",\"task_id\":\"task-5\"}");
  std::vector<nlohmann::json> polls = s[0].Requests("GET", kCreate);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0]["path"], "/v2/upgrade-snapshots?task_id=task-5&project_id=T1");
  for (const nlohmann::json& r : s[0].Requests()) ExpectZenoSignature(r);

  // Once per task.
  LogCapture again;
  EXPECT_EQ(e.CreateSnapShotProcedure(), 0);
  EXPECT_TRUE(again.Has("snapshotAlready:true; Not wait for snapshot, skip!"));
  // Still one creation plus three polls, 4 in all, so the second call sent nothing.
  EXPECT_EQ(s[0].Requests().size(), 4u);
}

// Every failure ends in the same step: the task fails with "Create Snapshot
// Failed" and is reported; the file is active again all the same.
TEST_F(ZenoSnapshot, FailuresAndHowPollingEnds) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}, {2, kZenoPort}}));
  tree_.Identity("-", "-", s.Address(1) + " " + s.Address(2));
  // One case: what both addresses answer to a creation, what each answers to a poll, and the
  // expected result. In the third case each round starts again at the first address: 429 then
  // CREATING, 429 then CREATE_SUCCESS, so the first address hears 2 polls.
  struct Row {
    const char* name;
    nlohmann::json create1, poll1, poll2;
    size_t creates, polls;  // requests heard by the first address
    bool success;
  } rows[] = {
      {"created, then CREATING to the end", Answer(200, "{}"), State("CREATING"), State("CREATING"), 1, 30, false},
      {"429 from every address", Answer(200, "{}"), Answer(429), Answer(429), 1, 1, false},
      {"429, then CREATING at the next address", Answer(200, "{}"), Answer(429),
       nlohmann::json::array({State("CREATING"), State("CREATE_SUCCESS")}), 1, 2, true},
      {"create fails three times", Answer(500), Answer(200, "not json"), Answer(404), 3, 1, false},
  };
  for (const Row& r : rows) {
    nlohmann::json second = {{std::string("POST ") + kCreate, r.create1},
                             {std::string("GET ") + kCreate, r.poll2},
                             {std::string("POST ") + kRecordPath, Answer(200, "{}")}};
    s[0].Routes({{std::string("POST ") + kCreate, r.create1},
                 {std::string("GET ") + kCreate, r.poll1},
                 {std::string("POST ") + kRecordPath, Answer(200, "{}")}});
    s[1].Routes(second);
    // The servers keep their requests from one case to the next, so counts are taken beforehand
    // and only the differences are compared.
    size_t creates = s[0].Requests("POST", kCreate).size(), polls = s[0].Requests("GET", kCreate).size();
    size_t reports = s[0].Requests("POST", kRecordPath).size();
    // The clock is shared by all cases, so old pauses must go before Polls() is counted. With
    // three failed creations and one poll, the expected total is 1 + 3 = 4.
    VirtualClock::Get().sleeps.clear();
    HZenoUpdate e;
    Start(e);
    LogCapture log;
    // The procedure returns 0 on failure too, so the outcome has to be read from the log and the
    // upgrade record.
    EXPECT_EQ(e.CreateSnapShotProcedure(), 0) << r.name;
    EXPECT_EQ(s[0].Requests("POST", kCreate).size() - creates, r.creates) << r.name;
    EXPECT_EQ(s[0].Requests("GET", kCreate).size() - polls, r.polls) << r.name;
    // The create attempts' 20 s pauses fall in the poll pauses' range.
    EXPECT_EQ(Polls().size(), r.polls + (r.creates == 3 ? 3 : 0)) << r.name;
    EXPECT_TRUE(tree_.Status()["jsonfile_active_flag"].get<bool>()) << r.name;
    EXPECT_EQ(e.m_updateStatus, WAIT_FOR_UPGRADE) << r.name;
    if (r.success) {
      EXPECT_TRUE(log.Has("Create SnapShot success")) << r.name;
      EXPECT_EQ(s[0].Requests("POST", kRecordPath).size(), reports) << r.name;
      continue;
    }
    EXPECT_TRUE(log.Has("Create SnapShot Failed")) << r.name;
    std::vector<nlohmann::json> got = s[0].Requests("POST", kRecordPath);
    ASSERT_GT(got.size(), reports) << r.name;
    // The old count doubles as the index of the first record sent in this case; the assertion
    // above keeps that index within the list.
    nlohmann::json body = nlohmann::json::parse(got[reports]["body"].get<std::string>());
    EXPECT_EQ(body["agent_upgrade_records"][0]["status_code"], ZENO_UPGRADE_CHECK_FAILED) << r.name;
    EXPECT_EQ(body["agent_upgrade_records"][0]["error_description"], "Create Snapshot Failed") << r.name;
    if (r.creates == 3) {
      // Three pauses for three attempts: the last failed attempt is followed by one as well.
      EXPECT_EQ(VirtualClock::Get().Count(20000), 3) << r.name;
    }
  }
}

// A process killed while the snapshot is taken leaves the file inactive: the
// next reader fails the task with the deactivation text and reports it.
TEST_F(ZenoSnapshot, KilledDuringTheWaitFailsTheTaskNextTime) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  s[0].Routes({{std::string("POST ") + kRecordPath, Answer(200, "{}")}});
  tree_.Identity(s.Address(1));
  pid_t child = fork();
  if (child == 0) {
    HZenoUpdate e;
    Start(e);
    // The callback is set in the child only, whose memory is separate after fork, so the parent's
    // clock cannot trigger the kill.
    VirtualClock::Get().onSleep = [](int ms) {
      // SIGKILL cannot be caught and runs no destructors, so the files stay exactly as they were
      // in the middle of the wait.
      if (ms == 120000) raise(SIGKILL);
    };
    e.CreateSnapShotProcedure();
    // Reached only if the long wait never came. Leaving here keeps the child out of the parent's
    // checks, and the normal exit then fails WIFSIGNALED below.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(tree_.Status()["jsonfile_active_flag"].get<bool>());
  EXPECT_TRUE(s[0].Requests().empty());

  HZenoUpdate e;
  // Start is not used here because it would save a new task over the status file the child left
  // behind.
  e.InitServerUpdater();
  EXPECT_EQ(e.ReadVersionInfo(), -10000);
  std::vector<nlohmann::json> got = s[0].Requests("POST", kRecordPath);
  ASSERT_EQ(got.size(), 1u);
  nlohmann::json body = nlohmann::json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(body["agent_upgrade_records"][0]["error_description"],
            "HUpdate_status.json deactivated, probably reboot during snapshot create");
  EXPECT_TRUE(tree_.Status()["version_infos"].empty());
  // The reader also resets the file, with no records and active again, so the interrupted task
  // does not remain in it.
  EXPECT_TRUE(tree_.Status()["jsonfile_active_flag"].get<bool>());
}

}  // namespace snapshot_test
