// The update service: its two request families, the version query with its
// traffic-control back-off, the upgrade record with its controller fallback,
// and the task predicates.
#include <gtest/gtest.h>

#include "HZenoComm.h"
#include "HZenoUpdate.h"
#include "ZenoAgentFixture.h"

namespace zeno_test {

using namespace zenotest;

// The project id T1 is part of this path, whereas the record path below has none.
const char kQueryPath[] = "/v2/T1/nimbrel/version-service/query-tmv-version";
const char kRecordPath[] = "/v2/nimbrel/version-service/agent/upgrade-record";
const char kHeartBeatPath[] = "/services/deskLogin/registerDesktop";

VersionInfo Record(const std::string& name, UpdateStatus status, const std::string& error = "") {
  VersionInfo r;
  r.packageName = name;
  // The part before the first underscore becomes the service name: "KRXAgent_9.1.0.zip" gives
  // "KRXAgent". For a name without one, such as "p", find returns npos and the whole name is
  // taken.
  r.microServiceName = name.substr(0, name.find('_'));
  r.packageVersion = "9.1.0";
  r.status = status;
  r.errorMsg = error;
  return r;
}

std::string VersionAnswer() {
  // The nested braces build an array holding one object, which is why the saved file is later read
  // at version_infos[0].
  return nlohmann::json{{"version_infos",
                         {{{"id", "v1"}, {"package_name", "KRXAgent_9.1.0.zip"}, {"package_version", "9.1.0"}}}}}
      .dump();
}

class ZenoService : public ::testing::Test {
protected:
  void SetUp() override { VirtualClock::Get().Install(); }
  void TearDown() override { VirtualClock::Remove(); }
  // Only initializes; each test sets the mode, status and records it needs afterwards.
  void Start(HZenoUpdate& e) { e.InitServerUpdater(); }
  // Every request the service heard carries the signature of its own body.
  void ExpectSigned(const AgentServer& s) {
    // With no requests this loop checks nothing, so callers must count the requests separately.
    for (const nlohmann::json& r : s.Requests()) {
      ExpectZenoSignature(r);
      EXPECT_EQ(HeaderOf(r, "Version"), "22.11.2.1130");
      EXPECT_EQ(HeaderOf(r, "X-Project-Id"), "T1");
      EXPECT_EQ(HeaderOf(r, "X-krx-type"), "sbc");
      EXPECT_EQ(HeaderOf(r, "X-Endpoint"), "KRXAgent");
      EXPECT_EQ(HeaderOf(r, "Content-Type"), "application/json");
    }
  }

  HostDirs host_;
  AgentTree tree_{host_};
};

TEST_F(ZenoService, TextFormStopsAtTheFirstAnswerJsonFormMovesOn) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}, {2, kZenoPort}}));
  s[0].Routes({{std::string("POST ") + kQueryPath, {{"status", 500}, {"body", "oops"}}},
               {std::string("POST ") + kRecordPath, {{"status", 500}, {"body", "oops"}}}});
  s[1].Routes({{std::string("POST ") + kQueryPath, {{"status", 200}, {"body", VersionAnswer()}}},
               {std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{\"resultCode\":\"0\"}"}}}});
  // The list names address 2 first, yet the checks below expect address 1 to be asked first, so
  // the written order is not the order of the attempts.
  tree_.Identity("-", "-", s.Address(2) + " " + s.Address(1));
  HZenoUpdate e;
  Start(e);
  e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
  LogCapture log;
  EXPECT_EQ(e.GetVersionInfoFromZeno(), -10000);
  EXPECT_TRUE(log.Has("invalid result code=500"));
  // The second server would have given a good answer, so its silence proves that the 500 ended the
  // query at the first address.
  EXPECT_TRUE(s[1].Requests().empty());
  ASSERT_EQ(s[0].Requests().size(), 1u);
  nlohmann::json query = nlohmann::json::parse(s[0].Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(query, (nlohmann::json{{"project_id", "T1"}, {"task_id", e.m_taskId}}));
  // The test sets no task id itself, so the engine must have one by the time the query is sent,
  // and the body carries that same id.
  EXPECT_FALSE(e.m_taskId.empty());

  // A record is needed before posting, since an empty list counts as nothing to report and sends
  // no request.
  e.m_versionInfoLists = {Record("KRXAgent_9.1.0.zip", ZENO_UPGRADE_SUCCESS)};
  EXPECT_EQ(e.PostAgentUpdateStatusToZeno(UPGRADING, "installing"), 0);
  EXPECT_TRUE(log.Has("Post to https://" + s.Address(1) + ":8550" + kRecordPath + " failed. result code=500"));
  EXPECT_TRUE(log.Has("Success to post to " + s.Address(2)));
  // For the same 500 from the first address, the upgrade record goes on to the second, and the
  // call returns 0.
  ASSERT_EQ(s[1].Requests("POST", kRecordPath).size(), 1u);
  nlohmann::json record = nlohmann::json::parse(s[1].Requests("POST", kRecordPath)[0]["body"].get<std::string>());
  EXPECT_EQ(record["agent_upgrade_records"][0]["status_code"], 1000);
  EXPECT_EQ(record["sid"], "S1");
  ExpectSigned(s[0]);
  ExpectSigned(s[1]);
  EXPECT_TRUE(log.Has("post bind on 127.0.0.1"));
  // Neither the key nor a signature reaches the log.
  std::string all = log.All();
  EXPECT_EQ(all.find(kTestSecretKey), std::string::npos);
  // The signature is recomputed from the first request, the version query, and then looked for in
  // the whole captured log.
  EXPECT_EQ(all.find(OpensslHmac(s[0].Requests()[0]["body"], kTestSecretKey)), std::string::npos);
}

TEST_F(ZenoService, VersionQueryWaitsOutTrafficControl) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  // Two refusals and then an answer: the query should sleep twice and send three requests.
  s[0].Routes({{std::string("POST ") + kQueryPath,
                {{{"status", 429}}, {{"status", 429}}, {{"status", 200}, {"body", VersionAnswer()}}}}});
  tree_.Identity(s.Address(1));
  HZenoUpdate e;
  Start(e);
  e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
  // Starting from a different status shows that the successful query itself moves the engine to
  // WAIT_FOR_VERIFY.
  e.m_updateStatus = WAIT_FOR_USER_COMMIT;
  EXPECT_EQ(e.GetVersionInfoFromZeno(), 0);
  std::vector<int> sleeps = VirtualClock::Get().sleeps;
  ASSERT_EQ(sleeps.size(), 2u);
  for (int ms : sleeps) {
    // The back-off is random, so only its limits can be checked: one to ten minutes.
    EXPECT_GE(ms, 60000);
    EXPECT_LE(ms, 600000);
  }
  EXPECT_EQ(s[0].Requests().size(), 3u);
  ExpectSigned(s[0]);
  ASSERT_EQ(e.m_versionInfoLists.size(), 1u);
  EXPECT_EQ(e.m_updateStatus, WAIT_FOR_VERIFY);
  nlohmann::json file = tree_.Status();
  EXPECT_EQ(file["status"], 0);
  EXPECT_EQ(file["version_infos"][0]["package_name"], "KRXAgent_9.1.0.zip");
  // The file's exact text is kept so that the cases below can show that a rejected answer does not
  // rewrite it.
  std::string saved = Slurp(tree_.StatusFile());

  // In the auto-manual mode the first 429 ends the query; bad answers change nothing.
  struct Row {
    const char* name;
    nlohmann::json answer;
    const char* logged;
  } rows[] = {
      {"429 in mode 2", {{"status", 429}}, "invalid result code=429"},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "response is not valid json <html>"},
      {"not an object", {{"status", 200}, {"body", "[1]"}}, "response is not valid json [1]"},
  };
  e.m_controlMode = CONTROL_MODE_AUTO_MANUAL;
  for (const Row& r : rows) {
    // Each case installs its own answer, replacing the sequence that ended in a good one.
    s[0].Routes({{std::string("POST ") + kQueryPath, r.answer}});
    // The two back-off pauses from above would otherwise make the check for no sleeping fail.
    VirtualClock::Get().sleeps.clear();
    LogCapture log;
    EXPECT_EQ(e.GetVersionInfoFromZeno(), -10000) << r.name;
    EXPECT_TRUE(log.Has(r.logged)) << r.name;
    EXPECT_TRUE(VirtualClock::Get().sleeps.empty()) << r.name;
    // The record from the earlier good query must survive; a rejected answer may not empty the
    // list.
    EXPECT_EQ(e.m_versionInfoLists.size(), 1u) << r.name;
    EXPECT_EQ(Slurp(tree_.StatusFile()), saved) << r.name;
  }
}

// The final report tries 36 times: service, controller, a pause of 5 s; the
// counter survives in the status file, and a saved counter at the bound sends nothing.
TEST_F(ZenoService, FinalReportCyclesAndItsSavedCounter) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}, {2, kVnlPort}}));
  s[0].Routes({{std::string("POST ") + kRecordPath, {{"status", 500}}}});
  // HTTP 200 is not enough for the controller: resultCode 1 counts as a refusal, so the cycle goes
  // on. Further down, 0 is taken as delivery.
  s[1].Routes({{std::string("POST ") + kHeartBeatPath, {{"status", 200}, {"body", "{\"resultCode\":1}"}}}});
  // The long run goes to addresses where nobody listens (refused at once);
  // the servers take the first cycles and the rest below.
  tree_.Identity(s.Address(1), s.Address(2));
  HZenoUpdate e;
  Start(e);
  e.m_versionInfoLists = {Record("KRXAgent_9.1.0.zip", ZENO_UPGRADE_FAILED, "install.sh failed")};
  // This status selects the long run of tries; the same call made with UPGRADING below gives up
  // after one.
  e.m_updateStatus = REPORT_RESULT;
  e.m_taskId = "task-9";
  std::vector<int64_t> saved;
  VirtualClock::Get().onSleep = [&](int) {
    // The counter is read from the file during each pause, as a process started at that moment
    // would find it.
    saved.push_back(tree_.Status()["zeno_post_times"].get<int64_t>());
    // After the second pause both addresses change, and the new ones take effect in the running
    // loop. The two servers therefore hear exactly two requests each.
    if (saved.size() == 2) tree_.Identity(s.Address(3), s.Address(4));
  };
  {
    LogCapture log;
    EXPECT_EQ(e.PostAgentUpdateStatusToZeno(), -10000);
    int records = 0, beats = 0;
    for (const std::string& l : log.Lines()) {
      // The comparison yields 0 or 1, so each matching log line adds one to its total.
      records += l.find("Post to ZENO Failed try") != std::string::npos;
      beats += l.find("Post to VNL failed") != std::string::npos;
    }
    EXPECT_EQ(records, 36);
    EXPECT_EQ(beats, 36);
    EXPECT_TRUE(log.Has("Post to ZENO Failed try 36 times."));
  }
  // 36 pauses for 36 tries means that the last failed try is followed by a pause too.
  EXPECT_EQ(VirtualClock::Get().Count(5000), 36);
  ASSERT_EQ(saved.size(), 36u);
  // The saved value trails the tries made: the file holds 0 during the first pause, after one try,
  // and 35 during the last.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(saved[i], i);
  EXPECT_EQ(s[0].Requests().size(), 2u);
  std::vector<nlohmann::json> beats = s[1].Requests();
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(beats[0]["body"].get<std::string>())["upgradeState"], "3");
  // Reaching the bound sets the counter back, so the next report does not start out exhausted.
  EXPECT_EQ(e.m_zenoPostTimes, 0);
  // The working addresses return here so that the silence checked next comes from the counter and
  // not from an unreachable server.
  tree_.Identity(s.Address(1), s.Address(2));

  // A later process whose saved counter stands at the bound.
  e.m_zenoPostTimes = 36;
  // Saving puts the 36 into the status file, the only way the next engine can learn of it.
  ASSERT_EQ(e.SaveVersionInfo(true), 0);
  {
    HZenoUpdate later;
    Start(later);
    // Reading must come before posting: a new engine gets the saved counter from the file.
    ASSERT_EQ(later.ReadVersionInfo(), 0);
    EXPECT_EQ(later.PostAgentUpdateStatusToZeno(), -10000);
    // The blocked report clears the counter as well, so a later one can try again.
    EXPECT_EQ(later.m_zenoPostTimes, 0);
  }
  EXPECT_EQ(s[0].Requests().size(), 2u);

  // Other reports try once; the controller accepting is delivery too.
  VirtualClock::Get().onSleep = nullptr;
  e.m_zenoPostTimes = 0;
  e.m_updateStatus = UPGRADING;
  EXPECT_EQ(e.PostAgentUpdateStatusToZeno(UPGRADING, "x"), -10000);
  // The two requests from the long run plus this single try make 3.
  EXPECT_EQ(s[0].Requests().size(), 3u);
  s[1].Routes({{std::string("POST ") + kHeartBeatPath, {{"status", 200}, {"body", "{\"resultCode\":0}"}}}});
  LogCapture log;
  EXPECT_EQ(e.PostAgentUpdateStatusToZeno(UPGRADING, "x"), 0);
  EXPECT_TRUE(log.Has("Success to post updater result to VNL"));
  // A 200 that is not JSON was delivered all the same.
  s[0].Routes({{std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "accepted"}}}});
  // The version query treats a body that is not JSON as a failure; for a record the 200 alone is
  // enough.
  EXPECT_EQ(e.PostAgentUpdateStatusToZeno(UPGRADING, "x"), 0);
  EXPECT_TRUE(log.Has("success, but response is not valid json: accepted"));
  // Nothing to report: nothing is sent.
  size_t heard = s[0].Requests().size();
  e.m_versionInfoLists.clear();
  EXPECT_EQ(e.PostAgentUpdateStatusToZeno(), 0);
  EXPECT_EQ(s[0].Requests().size(), heard);
  ExpectSigned(s[0]);
}

TEST(ZenoPredicates, TaskStatesAndErrorTexts) {
  HZenoUpdate e;
  // With no records the task counts as successful and needs no update, because nothing in the list
  // speaks against it.
  EXPECT_TRUE(e.IsUpdateSuccess());
  EXPECT_FALSE(e.IsNeedUpdate());
  EXPECT_FALSE(e.IsDnsFailedExist());
  EXPECT_FALSE(e.IsSpaceCheckFailed());
  // The two answers are not opposites: with one success and one failed check, the task is neither
  // successful nor in need of an update. A single record still waiting is enough to need one.
  struct Row {
    std::vector<UpdateStatus> states;
    bool success, need;
  } rows[] = {
      {{ZENO_UPGRADE_SUCCESS, ZENO_NOT_IN_UPGRADE_COMPONENT, NOT_TARGET_COMPONENT}, true, false},
      {{ZENO_UPGRADE_SUCCESS, ZENO_UPGRADE_CHECK_FAILED}, false, false},
      {{ZENO_UPGRADE_SUCCESS, WAIT_FOR_UPGRADE}, false, true},
  };
  for (const Row& r : rows) {
    e.m_versionInfoLists.clear();
    for (UpdateStatus st : r.states) e.m_versionInfoLists.push_back(Record("p", st));
    EXPECT_EQ(e.IsUpdateSuccess(), r.success);
    EXPECT_EQ(e.IsNeedUpdate(), r.need);
  }
  // Matching depends on case: "resolve host name" is found but "Resolve Host Name" is not, and
  // likewise "disk space" but not "Disk Space". Changing the wording of these messages can
  // therefore change the predicates' answers.
  struct Text {
    std::string error;
    bool dns, space;
  } texts[] = {
      {"Download failed: Couldn't resolve host name", true, false},
      {"Download failed: couldn't Resolve Host Name", false, false},
      {"Environment check failed: disk space=100MB < 150MB", false, true},
      {"Environment check failed: QM7740 disk space 200M", false, true},
      {"disk space not enough", false, true},
      {"Disk Space Not Enough", false, false},
  };
  for (const Text& t : texts) {
    // The text sits in the second record, behind a successful one, so the search has to go past
    // the first entry.
    e.m_versionInfoLists = {Record("a", ZENO_UPGRADE_SUCCESS), Record("b", ZENO_UPGRADE_CHECK_FAILED, t.error)};
    EXPECT_EQ(e.IsDnsFailedExist(), t.dns) << t.error;
    EXPECT_EQ(e.IsSpaceCheckFailed(), t.space) << t.error;
  }
}

TEST(ZenoPredicates, RandomIntervals) {
  // Equal bounds are allowed and give that one value, so the range must not be treated as empty.
  EXPECT_EQ(RandomNextRequestInterval(15000, 15000), 15000);
  bool low = false, high = false;
  // With four values about equally likely, 2000 draws leave practically no chance of missing
  // either end.
  for (int i = 0; i < 2000; ++i) {
    int v = RandomNextRequestInterval(1, 4);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 4);
    low |= v == 1;
    high |= v == 4;
    int q = GetNextRequestIntervalForQueryVersionInfo();
    ASSERT_GE(q, 60000);
    ASSERT_LE(q, 600000);
  }
  // Both ends must have turned up, which shows that the upper bound is included as well as the
  // lower.
  EXPECT_TRUE(low && high);
}

}  // namespace zeno_test
