// The agent's control modes and the parts of its pass that need no dialog:
// the mode table, the auto-manual wait, the switch to AdminForce, the pass's
// early branches, the connection-state waits, the [Update] keys and the timer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HZenoComm.h"
#include "HZenoUpdate.h"
#include "ZenoAgentFixture.h"

namespace agent_test {

using namespace zenotest;

const char kQueryPath[] = "/v2/T1/nimbrel/version-service/query-tmv-version";
const char kRecordPath[] = "/v2/nimbrel/version-service/agent/upgrade-record";

VersionInfo Waiting(const std::string& name, UpdateStatus status = WAIT_FOR_USER_COMMIT) {
  VersionInfo r;
  r.packageName = name;
  r.microServiceName = name.substr(0, name.find('_'));
  r.packageVersion = "9.1.0";
  r.status = status;
  return r;
}

class ZenoAgent : public ::testing::Test {
protected:
  void SetUp() override { VirtualClock::Get().Install(); }
  void TearDown() override { VirtualClock::Remove(); }
  void Start(HZenoUpdate& e) { e.InitServerUpdater(); }
  std::string UpdateKey(const char* key) {
    char buf[256] = {0};
    IniGetString("Update", key, "<none>", buf, sizeof buf, tree_.Sys("/etc/krxserver/keystore/KRXMainService.cfg").c_str());
    return buf;
  }
  std::vector<nlohmann::json> Records(AgentServer& s) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : s.Requests("POST", kRecordPath))
      out.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
    return out;
  }

  HostDirs host_;
  AgentTree tree_{host_};
};

TEST_F(ZenoAgent, ControlModeTable) {
  struct Row {
    const char* updateMode;
    const char* controlMode;  // nullptr: no key
    const char* interval;     // nullptr: no key
    int32_t mode;
  } rows[] = {
      {"", "|Force", "0", 0},          {"", "|Force", "60", 1},       {"", "|Force", "120", 2},
      {"", "Force", "0", 0},           {"", "Force", "60", 1},        {"", "Force", "7200", 2},
      {"", "Force", nullptr, 1},       {"AdminNotify", "x", "0", 1},  {"AdminNotify", "", "120", 1},
      {"AdminForce", "|Force", "60", 0}, {"", "", "120", 2},          {"", "", "60", -1000},
      {"", "", "0", -1000},            {"", nullptr, nullptr, -1000}, {"adminforce", "force", "60", -1000},
  };
  HZenoUpdate e;
  Start(e);
  for (const Row& r : rows) {
    std::string text = "[Update]\nUpdateMode=" + std::string(r.updateMode) + "\n";
    if (r.controlMode) text += "ControlMode=" + std::string(r.controlMode) + "\n";
    if (r.interval) text += "VersionCheckInterval=" + std::string(r.interval) + "\n";
    tree_.MainService(text);
    std::string name = std::string(r.updateMode) + "/" + (r.controlMode ? r.controlMode : "-") + "/" +
                       (r.interval ? r.interval : "-");
    EXPECT_EQ(e.GetControlMode(), r.mode) << name;
    e.UpdateControlMode();
    EXPECT_EQ(e.m_controlMode, r.mode) << name;
    EXPECT_EQ(e.m_versionCheckInterval, r.interval ? atoi(r.interval) : 60) << name;
  }
  EXPECT_EQ(GetUpdateModeString(0), "AdminForce");
  EXPECT_EQ(GetUpdateModeString(1), "AdminNotify");
  EXPECT_EQ(GetUpdateModeString(2), "");
  HZenoUpdate client;
  client.m_endpointType = ENDPOINT_CLIENT;
  client.UpdateControlMode();
  EXPECT_EQ(client.m_controlMode, 1);
}

TEST_F(ZenoAgent, AutoManualWait) {
  HZenoUpdate e;
  Start(e);
  tree_.MainService("[Update]\nControlMode=\nVersionCheckInterval=3600\n");
  e.UpdateControlMode();
  ASSERT_EQ(e.m_controlMode, 2);
  {
    LogCapture log;
    e.AutoManualWaitTask();
    size_t waited = VirtualClock::Get().sleeps.size();
    EXPECT_GE(waited, 2880u);
    EXPECT_LE(waited, 4320u);
    EXPECT_TRUE(log.Has("Auto manual. Set next check time=" + std::to_string(waited)));
    EXPECT_FALSE(log.Has("update to"));
  }
  struct Row {
    const char* change;
    const char* logged;
    int32_t mode;
  } rows[] = {
      {"[Update]\nControlMode=\nVersionCheckInterval=7200\n", "interval update to 7200", 2},
      {"[Update]\nUpdateMode=AdminForce\nVersionCheckInterval=3600\n", "controlMode update to 0", 0},
  };
  for (const Row& r : rows) {
    tree_.MainService("[Update]\nControlMode=\nVersionCheckInterval=3600\n");
    e.UpdateControlMode();
    VirtualClock::Get().sleeps.clear();
    VirtualClock::Get().onSleep = [&](int) {
      if (VirtualClock::Get().sleeps.size() == 10) tree_.MainService(r.change);
    };
    LogCapture log;
    e.AutoManualWaitTask();
    EXPECT_EQ(VirtualClock::Get().sleeps.size(), 10u) << r.logged;
    EXPECT_TRUE(log.Has(r.logged)) << log.All();
    EXPECT_EQ(e.m_controlMode, r.mode);
  }
  // Other modes do not wait.
  VirtualClock::Get().sleeps.clear();
  e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
  e.AutoManualWaitTask();
  EXPECT_TRUE(VirtualClock::Get().sleeps.empty());
}

// A stored task waiting for the user becomes forced: status 6 is reported and
// the task dropped, to be fetched again.
TEST_F(ZenoAgent, SwitchToAdminForceDropsTheWaitingTask) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  s[0].Routes({{std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}}});
  tree_.Identity(s.Address(1));
  {
    HZenoUpdate e;
    Start(e);
    e.m_versionInfoLists = {Waiting("KRXAgent_9.1.0.zip"), Waiting("KRXVda_1.zip", NOT_TARGET_COMPONENT)};
    e.m_updateStatus = WAIT_FOR_USER_COMMIT;
    e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
    e.m_taskId = "task-3";
    ASSERT_EQ(e.SaveVersionInfo(true), 0);
  }
  // Still notify: the task is read as it is.
  {
    HZenoUpdate e;
    Start(e);
    EXPECT_EQ(e.ReadVersionInfo(), 0);
  }
  EXPECT_TRUE(s[0].Requests().empty());
  tree_.MainService("[Update]\nUpdateMode=AdminForce\n");
  HZenoUpdate e;
  Start(e);
  LogCapture log;
  EXPECT_EQ(e.ReadVersionInfo(), -10000);
  EXPECT_TRUE(log.Has("currentControlMode = 0"));
  std::vector<nlohmann::json> got = Records(s[0]);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["agent_upgrade_records"].size(), 1u);
  EXPECT_EQ(got[0]["agent_upgrade_records"][0]["status_code"], 6);
  EXPECT_EQ(got[0]["agent_upgrade_records"][0]["status"], "Change to Admin Force, Getting new task");
  EXPECT_EQ(got[0]["task_id"], "task-3");
  EXPECT_TRUE(tree_.Status()["version_infos"].empty());
  // Tasks not waiting for the user, or already forced, never switch.
  for (int32_t status : {WAIT_FOR_UPGRADE, WAIT_FOR_USER_COMMIT}) {
    e.m_updateStatus = status;
    e.m_controlMode = status == WAIT_FOR_UPGRADE ? CONTROL_MODE_ADMIN_NOTIFY : CONTROL_MODE_ADMIN_FORCE;
    EXPECT_FALSE(e.IsControlModeChangeToAdminForce());
  }
}

// The pass's ends before any package work: no mode, the controller's own
// upgrade path, nothing to update (with and without its report).
TEST_F(ZenoAgent, PassEarlyBranches) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  tree_.Identity(s.Address(1));
  auto answer = [&](const nlohmann::json& infos) {
    s[0].Routes({{std::string("POST ") + kQueryPath,
                  {{"status", 200}, {"body", nlohmann::json{{"version_infos", infos}}.dump()}}},
                 {std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}}});
  };
  answer(nlohmann::json::array());
  {
    tree_.MainService("[Update]\nControlMode=\nVersionCheckInterval=60\n");
    HZenoUpdate e;
    Start(e);
    LogCapture log;
    EXPECT_EQ(e.StartUpdateLinuxServerTask(), -10000);
    EXPECT_TRUE(log.Has("no update task, but the old process may need continue"));
    EXPECT_TRUE(s[0].Requests().empty());
  }
  tree_.MainService("[Update]\nUpdateMode=AdminForce\n");
  {
    answer({{{"id", "v1"}, {"package_name", "KRXAgent_9.1.0.zip"}, {"package_version", "9.1.0"},
             {"extend_info", "{\"tmv_upgrade_compatible\":true}"}}});
    HZenoUpdate e;
    Start(e);
    LogCapture log;
    EXPECT_EQ(e.StartUpdateLinuxServerTask(), -10000);
    EXPECT_TRUE(log.Has("use version.xml to update"));
    EXPECT_TRUE(tree_.Status()["version_infos"].empty());
    // The stored choice decides over the records'.
    e.m_useVnlToUpgrade = 0;
    e.m_versionInfoLists = {Waiting("a")};
    e.m_versionInfoLists[0].tmvUpgradeCompatible = true;
    EXPECT_FALSE(e.IsTmvUpgradeCompatible());
    e.m_useVnlToUpgrade = 1;
    e.m_versionInfoLists.clear();
    EXPECT_TRUE(e.IsTmvUpgradeCompatible());
  }
  // A package of another product: nothing to update; the finished task is
  // reported unless in the auto-manual mode.
  nlohmann::json other = {{"id", "v2"}, {"package_name", "KRXAgent_9.2.0.zip"}, {"package_version", "9.2.0"},
                          {"version_flag_info", {{"package_product_type", AGENT_PACKAGE}, {"package_os_type", OS_UBUNTU},
                                                 {"chip_architecture", CHIP_X86_64}, {"krx_type", PRODUCT_OA}}}};
  answer(nlohmann::json::array({other}));
  for (const char* keys : {"[Update]\nUpdateMode=AdminForce\n", "[Update]\nControlMode=\nVersionCheckInterval=120\n"}) {
    tree_.MainService(keys);
    size_t before = Records(s[0]).size();
    HZenoUpdate e;
    Start(e);
    LogCapture log;
    EXPECT_EQ(e.StartUpdateLinuxServerTask(), 0) << keys;
    EXPECT_TRUE(log.Has("no update task")) << keys;
    EXPECT_TRUE(tree_.Status()["version_infos"].empty());
    std::vector<nlohmann::json> got = Records(s[0]);
    int finals = 0;
    for (size_t i = before; i < got.size(); ++i) finals += got[i]["progress_code"] == REPORT_RESULT;
    if (e.m_controlMode == CONTROL_MODE_AUTO_MANUAL) {
      EXPECT_EQ(finals, 0) << keys;
      EXPECT_EQ(UpdateKey("ControlMode"), "") << "mode 2 leaves its keys";
    } else {
      EXPECT_EQ(finals, 1) << keys;
      EXPECT_EQ(UpdateKey("UpdateMode"), " ");
    }
  }
  for (const nlohmann::json& r : s[0].Requests()) ExpectZenoSignature(r);
}

// A second pass while one runs leaves at once: no request, no status file
// written; once the first has ended the next one works.
TEST_F(ZenoAgent, OnePassAtATime) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  tree_.Identity(s.Address(1));
  tree_.MainService("[Update]\nUpdateMode=AdminForce\n");
  s[0].Routes({{std::string("POST ") + kQueryPath, {{"status", 200}, {"body", "{\"version_infos\": []}"}}},
               {std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}}});
  HZenoUpdate running, second;
  Start(running);
  Start(second);
  ASSERT_TRUE(running.LockPass());
  struct stat before {};
  bool had = stat(second.m_statusFilePath.c_str(), &before) == 0;
  {
    LogCapture log;
    EXPECT_EQ(second.StartUpdateLinuxServerTask(), 0);
    EXPECT_TRUE(log.Has("another update pass is running"));
  }
  EXPECT_TRUE(s[0].Requests().empty());
  struct stat after {};
  EXPECT_EQ(stat(second.m_statusFilePath.c_str(), &after) == 0, had);
  if (had) EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  running.UnlockPass();
  EXPECT_EQ(second.StartUpdateLinuxServerTask(), 0);  // nothing to update, and the service was asked
  EXPECT_FALSE(s[0].Requests().empty());
  // The pass let go of the lock when it ended.
  EXPECT_TRUE(running.LockPass());
}

TEST_F(ZenoAgent, ConnectionStateWaits) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  s[0].Routes({{std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}}});
  tree_.Identity(s.Address(1));
  HZenoUpdate e;
  Start(e);
  e.m_taskId = "task-4";
  e.m_versionInfoLists = {Waiting("KRXAgent_9.1.0.zip")};
  EXPECT_EQ(HZenoUpdate::ConvertConnectStatusToStr(100), "");

  // Read on the first try.
  EXPECT_EQ(e.MoveNextStageUntilConnectStatus(WAIT_FOR_USER_CONNECT, "wait for user connect", WAIT_FOR_USER_COMMIT), 0);
  EXPECT_EQ(e.m_updateStatus, WAIT_FOR_USER_COMMIT);
  EXPECT_EQ(tree_.Status()["status"], WAIT_FOR_USER_COMMIT);
  EXPECT_TRUE(VirtualClock::Get().sleeps.empty());
  std::vector<nlohmann::json> got = Records(s[0]);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["agent_upgrade_records"][0]["status_code"], WAIT_FOR_USER_CONNECT);
  EXPECT_EQ(got[0]["agent_upgrade_records"][0]["status"], "wait for user connect");

  // A missing keyfile reads as empty: the wait goes on until the state is there.
  unlink(tree_.Sys("/etc/krxserver/KRXDesktopInfo.ini").c_str());
  VirtualClock::Get().onSleep = [&](int) {
    if (VirtualClock::Get().sleeps.size() == 5) tree_.VmStatus("DISCONNECTED");
  };
  EXPECT_EQ(e.MoveNextStageUntilConnectStatus(WAIT_FOR_USER_DISCONNECT, "wait for user disconnect", WAIT_FOR_UPGRADE), 0);
  EXPECT_EQ(VirtualClock::Get().sleeps.size(), 5u);
  EXPECT_EQ(e.m_updateStatus, WAIT_FOR_UPGRADE);

  // Three failed reads in a row fail the task and report it. The keyfile
  // reader fails only on arguments it refuses: here, no path.
  e.m_desktopInfoKeyfilePath.clear();
  std::string info;
  VirtualClock::Get().onSleep = nullptr;
  VirtualClock::Get().sleeps.clear();
  LogCapture log;
  EXPECT_EQ(e.MoveNextStageUntilConnectStatus(WAIT_FOR_USER_CONNECT, "wait for user connect", WAIT_FOR_USER_COMMIT),
            -10000);
  // Two pauses between the three reads; the dialog's greeting wait follows in the report.
  ASSERT_GE(VirtualClock::Get().sleeps.size(), 2u);
  EXPECT_TRUE(log.Has("Exit waiting for user CONNECTED"));
  got = Records(s[0]);
  ASSERT_GE(got.size(), 4u);
  const nlohmann::json& last = got.back()["agent_upgrade_records"][0];
  EXPECT_EQ(last["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(last["error_description"], "Read VMStatus from " + info + " failed");
  EXPECT_TRUE(e.m_versionInfoLists.empty());
}

TEST_F(ZenoAgent, UpdateKeysResetAndRestored) {
  HZenoUpdate e;
  Start(e);
  tree_.MainService("[Update]\nUpdateMode=AdminNotify\nControlMode=Force\nTaskId=t0\nUpdateComponent=KRXAgent\n");
  e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
  e.m_taskId = "task-7";
  e.ResetUpdaterRegistry();
  for (const char* k : {"UpdateMode", "ControlMode", "TaskId", "UpdateComponent"}) EXPECT_EQ(UpdateKey(k), " ") << k;
  EXPECT_EQ(e.m_controlMode, CONTROL_MODE_NOT_SET);
  // A blanked task id is no task id.
  EXPECT_EQ(HUpdaterBasic::GetTaskIdFromRegistry(), "");

  e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
  e.RestoreUpdaterRegistry();
  EXPECT_EQ(UpdateKey("UpdateMode"), "AdminNotify");
  EXPECT_EQ(UpdateKey("ControlMode"), "Force");
  EXPECT_EQ(UpdateKey("TaskId"), "task-7");
  EXPECT_EQ(UpdateKey("UpdateComponent"), " ");

  // Mode 2 touches nothing; a mode without a word stops at its first key.
  std::string before = tree_.MainServiceText();
  for (auto call : {&HZenoUpdate::ResetUpdaterRegistry, &HZenoUpdate::RestoreUpdaterRegistry}) {
    e.m_controlMode = CONTROL_MODE_AUTO_MANUAL;
    LogCapture log;
    (e.*call)();
    EXPECT_TRUE(log.Has("Auto manual. Do not reset Register"));
  }
  e.m_controlMode = CONTROL_MODE_NOT_SET;
  {
    LogCapture log;
    e.RestoreUpdaterRegistry();
    EXPECT_TRUE(log.Has("Failed to set UpdateMode from "));
  }
  EXPECT_EQ(tree_.MainServiceText(), before);
  // A keyfile that cannot be written stops the reset at its first key.
  std::string path = tree_.Sys("/etc/krxserver/keystore/KRXMainService.cfg");
  unlink(path.c_str());
  mkdir(path.c_str(), 0755);
  e.m_controlMode = CONTROL_MODE_ADMIN_FORCE;
  LogCapture log;
  e.ResetUpdaterRegistry();
  EXPECT_TRUE(log.Has("Failed to set UpdateMode from " + path + ", rc=-1"));
  EXPECT_FALSE(log.Has("Failed to set control Mode"));
  EXPECT_FALSE(log.Has("ResetUpdaterRegistry finished"));
  EXPECT_EQ(e.m_controlMode, CONTROL_MODE_ADMIN_FORCE);
  HZenoUpdate client;
  client.m_endpointType = ENDPOINT_CLIENT;
  client.ResetUpdaterRegistry();
  client.RestoreUpdaterRegistry();
}

TEST_F(ZenoAgent, TimerReportsEveryHour) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  s[0].Routes({{std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}}});
  tree_.Identity(s.Address(1));
  HZenoUpdate e;
  Start(e);
  e.m_taskId = "task-8";
  e.m_versionInfoLists = {Waiting("KRXAgent_9.1.0.zip", WAIT_FOR_UPGRADE)};
  e.m_installTimer = VirtualClock::Now() + 7201;
  LogCapture log;
  e.TimerTask();
  EXPECT_EQ(VirtualClock::Get().sleeps.size(), 7201u);
  std::vector<nlohmann::json> got = Records(s[0]);
  ASSERT_EQ(got.size(), 3u);
  const char* texts[] = {"User set update after 7201 seconds", "User set update after 3601 seconds",
                         "User set update after 1 seconds"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]["agent_upgrade_records"][0]["status_code"], USER_SET_TIMER_TASK);
    EXPECT_EQ(got[i]["agent_upgrade_records"][0]["status"], texts[i]);
  }
  EXPECT_TRUE(log.Has("3601 second(s) left"));
  // A timer already passed returns at once.
  VirtualClock::Get().sleeps.clear();
  e.TimerTask();
  EXPECT_TRUE(VirtualClock::Get().sleeps.empty());
  EXPECT_EQ(Records(s[0]).size(), 3u);
}

}  // namespace agent_test
