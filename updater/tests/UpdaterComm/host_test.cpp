// The agent's pass with the dialog and real packages: the user's choices, the
// snapshot's place around the installation, and whole passes of the host
// driver against the scripted update service, controller and package store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "DnsResponder.h"
#include "HKeyfile.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoAgentFixture.h"
#include "ZenoDialogFixture.h"
#include "ZenoPackageFixture.h"

using namespace zenotest;

namespace {

const char kQueryPath[] = "/v2/T1/nimbrel/version-service/query-tmv-version";
const char kRecordPath[] = "/v2/nimbrel/version-service/agent/upgrade-record";
const char kStatePath[] = "/v2/access/desktops/S1/state";
const char kHeartBeatPath[] = "/services/deskLogin/registerDesktop";
const char kSnapshotPath[] = "/v2/upgrade-snapshots";
const char kPackageHost[] = "pkg.agent.test";
const int kPackagePort = 8443;

// Real time, with the engine's own waits at a twentieth of their length.
struct QuickClock {
  static std::function<void(int)>& OnSleep() {
    static std::function<void(int)> f;
    return f;
  }
  static int64_t Now() { return static_cast<int64_t>(time(nullptr)); }
  static void Sleep(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20));
    if (OnSleep()) OnSleep()(ms);
  }
};
const zeno::ClockHooks kQuick = {QuickClock::Now, QuickClock::Sleep};

std::vector<nlohmann::json> Bodies(const AgentServer& s, const std::string& method, const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& r : s.Requests(method, path))
    out.push_back(nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false));
  return out;
}

class ZenoAgentHost : public ::testing::Test {
protected:
  void SetUp() override {
    std::string ca = tree_.Sys("/usr/local/krxserver/upgrade/keystore/cacerts");
    Sh("cp " + Q(PackageSigning::Get().ca.caCert) + " " + Q(ca + "/package-ca.pem"));
  }
  void TearDown() override {
    zeno::SetClockHooks(nullptr);
    QuickClock::OnSleep() = nullptr;
    if (HasFailure() || getenv("ZENO_SHOW_LOG")) std::cout << Capture("tail -n 200 " + Q(host_.root() + "/host.out"));
  }
  std::string ScriptLog() const { return host_.root() + "/scripts.log"; }
  std::vector<std::string> ScriptRuns() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(ScriptLog()));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
    return out;
  }
  // A package made and signed here (tamper breaks it), on the package store.
  nlohmann::json Package(AgentServer& store, const std::string& name, const std::string& version,
                         void (*tamper)(PackageRecipe&) = nullptr) {
    PackageRecipe r;
    r.name = name;
    r.innerName = name.substr(0, name.rfind('.')) + "_inner.zip";
    r.platform = "linux-x86_64";
    r.scriptLog = ScriptLog();
    if (tamper) tamper(r);
    std::string dir = host_.root() + "/store";
    Sh("mkdir -p " + Q(dir));
    EXPECT_NE(MakePackage(r, dir), "") << name;
    storeRoutes_["GET /pkg/" + name] = {{"status", 200}, {"body_file", dir + "/" + name}};
    store.Routes(storeRoutes_);
    return {{"id", "v-" + name},
            {"package_name", name},
            {"package_version", version},
            {"download_url", "https://" + std::string(kPackageHost) + ":" + std::to_string(kPackagePort) + "/pkg/" + name},
            {"version_flag_info",
             {{"package_mode", 0}, {"package_product_type", AGENT_PACKAGE}, {"package_type", 0},
              {"package_os_type", OS_UBUNTU}, {"chip_architecture", CHIP_X86_64}, {"krx_type", PRODUCT_SBC}}}};
  }
  void Task(AgentServer& service, const std::vector<nlohmann::json>& records, const std::string& timing = "") {
    nlohmann::json body = {{"version_infos", records}};
    if (!timing.empty()) body["snapshot_timing"] = timing;
    service.Routes({{std::string("POST ") + kQueryPath, {{"status", 200}, {"body", body.dump()}}},
                    {std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}},
                    {std::string("POST ") + kSnapshotPath, {{"status", 200}, {"body", "{\"job_id\":\"J7\"}"}}},
                    {std::string("GET ") + kSnapshotPath,
                     {{"status", 200}, {"body", "{\"status\":\"CREATE_SUCCESS\"}"}}}});
  }
  // The management interface's name server, as nmcli reports it.
  void NameServer(const std::string& address) {
    WriteText(host_.bin() + "/nmcli",
              "#!/bin/sh\n[ \"$1 $2 $3\" = \"device show lo\" ] || exit 3\n"
              "printf 'GENERAL.DEVICE:  lo\\nIP4.DNS[1]:   " + address + "\\n'\n",
              0755);
  }
  std::string Installed(const std::string& name) {
    char buf[64] = {0};
    IniGetString("Version", name.c_str(), "<none>", buf, sizeof buf, tree_.Sys("/etc/krxserver/HVersion.ini").c_str());
    return buf;
  }
  int RunHost(const std::string& what) { return WaitHost(StartHost(what)); }
  int WaitHost(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bundle_.WaitGone();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t StartHost(const std::string& what) {
    std::string out = host_.root() + "/host.out";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // The engine's long pauses at a twentieth, as in the in-process tests.
      setenv("KRX_AGENT_HOST_TIME_SCALE", "20", 1);
      execl(KRX_AGENT_HOST, "krx_agent_host", what.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  HostDirs host_;
  AgentTree tree_{host_};
  DialogBundle bundle_{host_};
  nlohmann::json storeRoutes_ = nlohmann::json::object();
};

}  // namespace

// The connected user's answer decides; a choice that cannot be kept fails the task.
TEST_F(ZenoAgentHost, UserChoices) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  s[0].Routes({{std::string("POST ") + kRecordPath, {{"status", 200}, {"body", "{}"}}}});
  tree_.Identity(s.Address(1));
  zeno::SetClockHooks(&kQuick);
  struct Row {
    const char* answer;
    int32_t status;
    bool failed;
  } rows[] = {{"user_commit_update_now", WAIT_FOR_UPGRADE, false},
              {"user_commit_update_disconnect", WAIT_FOR_UPGRADE, false},
              {"user_commit_update_particular_time", ZENO_UPGRADE_CHECK_FAILED, true},
              {"user_commit_update", ZENO_UPGRADE_CHECK_FAILED, true}};
  for (const Row& r : rows) {
    ScopedEnv answer("KRX_DIALOG_ANSWER", r.answer);
    // Not yet connected: the question waits for the user.
    tree_.VmStatus("DISCONNECTED");
    int sleeps = 0;
    // Connected after a while; later the user leaves (waited for only after "disconnect").
    QuickClock::OnSleep() = [&](int) {
      if (++sleeps == 3) tree_.VmStatus("CONNECTED");
      if (sleeps == 6) tree_.VmStatus("DISCONNECTED");
    };
    std::string asked;
    {
      HZenoUpdate e;
      e.InitServerUpdater();
      VersionInfo v;
      v.packageName = "KRXAgent_9.1.0.zip";
      v.status = WAIT_FOR_USER_COMMIT;
      VersionInfo other = v;
      other.packageName = "KRXVda_1.zip";
      other.status = NOT_TARGET_COMPONENT;
      e.m_versionInfoLists = {v, other};
      e.m_updateStatus = WAIT_FOR_USER_COMMIT;
      e.m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
      e.m_taskId = "task-6";
      LogCapture log;
      e.HandleUserChoiceServer();
      EXPECT_EQ(e.m_updateStatus, r.status) << r.answer;
      EXPECT_EQ(e.m_versionInfoLists[0].status, r.failed ? ZENO_UPGRADE_CHECK_FAILED : WAIT_FOR_USER_COMMIT) << r.answer;
      EXPECT_EQ(e.m_versionInfoLists[0].errorMsg, r.failed ? "User commit error." : "") << r.answer;
      EXPECT_EQ(e.m_versionInfoLists[1].status, NOT_TARGET_COMPONENT);
      EXPECT_GE(sleeps, 3) << r.answer;
      EXPECT_TRUE(log.Has("Start to get user choice")) << r.answer;
      if (std::string(r.answer) == "user_commit_update_particular_time") {
        EXPECT_TRUE(log.Has("Not implemented yet"));
      }
      e.SendDialogEnd();
    }
    EXPECT_TRUE(bundle_.WaitGone());
  }
  // Every stage went to the service: connect, the question, the disconnect.
  std::vector<int> stages;
  for (const nlohmann::json& b : Bodies(s[0], "POST", kRecordPath))
    stages.push_back(b["agent_upgrade_records"][0]["status_code"].get<int>());
  EXPECT_EQ(std::count(stages.begin(), stages.end(), WAIT_FOR_USER_CONNECT), 4);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), WAIT_FOR_USER_COMMIT), 4);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), WAIT_FOR_USER_DISCONNECT), 1);
  for (const nlohmann::json& r : s[0].Requests()) ExpectZenoSignature(r);
}

// The snapshot is taken before installing, or after the updater's own package.
TEST_F(ZenoAgentHost, SnapshotPlaceInThePass) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}, {7, kPackagePort}}, std::string("DNS:") + kPackageHost));
  dnsresponder::Server dns;
  if (dns.Start(std::string(KRX_TOOLS_DIR) + "/dnsresponder.py", {std::string(kPackageHost) + "=" + s.Address(7)}, s.Address(53), 53) !=
      53)
    GTEST_SKIP() << "cannot listen on " << s.Address(53) << " port 53 here";
  NameServer(s.Address(53));
  tree_.Identity(s.Address(1));
  tree_.Version("oa-ubuntu1804-x86_64", "9.0.0");
  for (const char* timing : {"BeforeUpdater", "AfterUpdater"}) {
    // Each pass blanks the keys at its end.
    tree_.MainService("[Update]\nUpdateMode=AdminForce\n");
    unlink(ScriptLog().c_str());
    unlink(tree_.Sys("/etc/krxserver/HVersion.ini").c_str());
    nlohmann::json updater = Package(s[1], "KRXDesktopUpdater_2.0.zip", "2.0");
    nlohmann::json agent = Package(s[1], "KRXAgent_9.1.0.zip", "9.1.0");
    updater["version_flag_info"]["krx_type"] = PRODUCT_OA;
    agent["version_flag_info"]["krx_type"] = PRODUCT_OA;
    Task(s[0], {agent, updater}, timing);
    VirtualClock::Get().Install();
    std::vector<std::string> runsAtSnapshot;
    VirtualClock::Get().onSleep = [&](int ms) {
      if (ms == 120000) runsAtSnapshot = ScriptRuns();
    };
    HZenoUpdate e;
    e.InitServerUpdater();
    EXPECT_EQ(e.StartUpdateLinuxServerTask(), 0) << timing;
    VirtualClock::Remove();
    std::vector<std::string> before = {};
    std::vector<std::string> after = {"KRXDesktopUpdater_2.0.zip preinstall.sh", "KRXDesktopUpdater_2.0.zip install.sh",
                                      "KRXDesktopUpdater_2.0.zip postinstall.sh"};
    EXPECT_EQ(runsAtSnapshot, std::string(timing) == "BeforeUpdater" ? before : after) << timing;
    EXPECT_EQ(ScriptRuns().size(), 6u) << timing;
    EXPECT_EQ(Installed("KRXAgent"), "9.1.0") << timing;
    EXPECT_EQ(Installed("KRXDesktopUpdater"), "2.0") << timing;
  }
  EXPECT_EQ(s[0].Requests("POST", kSnapshotPath).size(), 2u);
}

// One pass of the host driver, end to end: the task from the service, the
// user's consent, one good and one tampered package from the store named by
// the management network's name server, the records, the controller's words.
TEST_F(ZenoAgentHost, PassEndToEnd) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}, {2, kVnlPort}, {7, kPackagePort}}, std::string("DNS:") + kPackageHost));
  dnsresponder::Server dns;
  if (dns.Start(std::string(KRX_TOOLS_DIR) + "/dnsresponder.py", {std::string(kPackageHost) + "=" + s.Address(7)}, s.Address(53), 53) !=
      53)
    GTEST_SKIP() << "cannot listen on " << s.Address(53) << " port 53 here";
  NameServer(s.Address(53));
  tree_.Identity(s.Address(1), s.Address(2));
  s[1].Routes({{std::string("POST ") + kStatePath, {{"status", 200}, {"body", "{}"}}},
               {std::string("POST ") + kHeartBeatPath, {{"status", 200}, {"body", "{\"resultCode\":0}"}}}});
  // A signed inner archive whose name would land its tree beside a folder of unsigned scripts.
  auto zipzip = [](PackageRecipe& r) {
    r.innerName = "KRXZip_3.0_inner.zip.zip";
    for (const char* script : {"preinstall.sh", "install.sh", "postinstall.sh"})
      r.outerFiles.push_back({std::string("KRXZip_3.0_inner.zip/") + script, "echo planted >> \"$KRX_PLANTED_LOG\"\n"});
  };
  Task(s[0], {Package(s[2], "KRXAgent_9.1.0.zip", "9.1.0"),
              Package(s[2], "KRXVda_2.0.zip", "2.0", [](PackageRecipe& r) { r.changeAfterSign = true; }),
              Package(s[2], "KRXZip_3.0.zip", "3.0", zipzip)});
  std::string planted = host_.root() + "/planted.log";
  ScopedEnv plantedLog("KRX_PLANTED_LOG", planted.c_str());
  ScopedEnv answer("KRX_DIALOG_ANSWER", "user_commit_update_now");
  ScopedEnv record("KRX_AGENT_HOST_RECORD", (host_.root() + "/commands").c_str());

  EXPECT_EQ(RunHost("pass"), 0) << Slurp(host_.root() + "/host.out").substr(0, 4000);

  // The service's task was asked for once, signed; the outcome came back.
  ASSERT_EQ(s[0].Requests("POST", kQueryPath).size(), 1u);
  for (const nlohmann::json& r : s[0].Requests()) ExpectZenoSignature(r);
  std::map<std::string, nlohmann::json> last;
  for (const nlohmann::json& b : Bodies(s[0], "POST", kRecordPath))
    for (const nlohmann::json& r : b["agent_upgrade_records"]) last[r["package_name"]] = r;
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(last["KRXAgent_9.1.0.zip"]["status_code"], ZENO_UPGRADE_SUCCESS);
  EXPECT_EQ(last["KRXVda_2.0.zip"]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(last["KRXVda_2.0.zip"]["error_description"], "wrong package: cms check failed");
  EXPECT_EQ(last["KRXZip_3.0.zip"]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(last["KRXZip_3.0.zip"]["error_description"],
            "wrong package: invalid inner package name in version.xml: inner package name KRXZip_3.0_inner.zip.zip "
            "does not end in a single \".zip\"");
  EXPECT_FALSE(Exists(planted));
  EXPECT_EQ(Installed("KRXZip"), "<none>");
  // The controller heard the installation start and end, signed, over TLS.
  std::vector<std::string> words;
  for (const nlohmann::json& b : Bodies(s[1], "POST", kStatePath)) words.push_back(b["state_code"]);
  EXPECT_EQ(words, (std::vector<std::string>{"5", "6"}));
  // Only the good package was installed; the store was reached by its name.
  EXPECT_EQ(Installed("KRXAgent"), "9.1.0");
  EXPECT_EQ(Installed("KRXVda"), "<none>");
  EXPECT_EQ(ScriptRuns(), (std::vector<std::string>{"KRXAgent_9.1.0.zip preinstall.sh", "KRXAgent_9.1.0.zip install.sh",
                                                    "KRXAgent_9.1.0.zip postinstall.sh"}));
  EXPECT_EQ(s[2].Requests("GET").size(), 3u);
  EXPECT_TRUE(tree_.Status()["version_infos"].empty());
  std::vector<std::string> stages = bundle_.Received();
  EXPECT_FALSE(stages.empty());
  EXPECT_EQ(Slurp(host_.root() + "/commands"), "");
}

// The driver's ends: nothing to update gives 0, no control mode 240 (-10000).
TEST_F(ZenoAgentHost, PassWithNothingToDoAndWithoutAMode) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}}));
  tree_.Identity(s.Address(1));
  Task(s[0], {});
  tree_.MainService("[Update]\nUpdateMode=AdminForce\n");
  EXPECT_EQ(RunHost("pass"), 0);
  ASSERT_EQ(s[0].Requests("POST", kQueryPath).size(), 1u);
  ExpectZenoSignature(s[0].Requests()[0]);
  tree_.MainService("[Update]\nControlMode=\nVersionCheckInterval=60\n");
  EXPECT_EQ(RunHost("pass"), 240);
  EXPECT_EQ(s[0].Requests().size(), 1u);
}

// A package that needs a reboot after install.sh: the host's table notes the
// reboot instead of running it, the engine waits, and the host ends it there.
// The next pass goes on from the status file with the last script.
TEST_F(ZenoAgentHost, RebootNotedAndTheNextPassGoesOn) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kZenoPort}, {7, kPackagePort}}, std::string("DNS:") + kPackageHost));
  dnsresponder::Server dns;
  if (dns.Start(std::string(KRX_TOOLS_DIR) + "/dnsresponder.py", {std::string(kPackageHost) + "=" + s.Address(7)}, s.Address(53), 53) !=
      53)
    GTEST_SKIP() << "cannot listen on " << s.Address(53) << " port 53 here";
  NameServer(s.Address(53));
  tree_.Identity(s.Address(1));
  tree_.MainService("[Update]\nUpdateMode=AdminForce\n");
  Task(s[0], {Package(s[1], "KRXAgent_9.1.0.zip", "9.1.0", [](PackageRecipe& r) { r.reboot = "2"; })});
  std::string commands = host_.root() + "/commands";
  ScopedEnv record("KRX_AGENT_HOST_RECORD", commands.c_str());
  pid_t pid = StartHost("pass");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (Slurp(commands).find("reboot") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Slurp(commands), "sync\nreboot\n");
  // Still waiting for the reboot that never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitHost(pid), 128 + SIGKILL);
  std::vector<std::string> firstRuns = {"KRXAgent_9.1.0.zip preinstall.sh", "KRXAgent_9.1.0.zip install.sh"};
  EXPECT_EQ(ScriptRuns(), firstRuns);
  bool waiting = false;
  for (const nlohmann::json& b : Bodies(s[0], "POST", kRecordPath))
    waiting |= b["agent_upgrade_records"][0]["status"] == "wait for reboot";
  EXPECT_TRUE(waiting);

  EXPECT_EQ(RunHost("pass"), 0) << Slurp(host_.root() + "/host.out").substr(0, 3000);
  firstRuns.push_back("KRXAgent_9.1.0.zip postinstall.sh");
  EXPECT_EQ(ScriptRuns(), firstRuns);
  EXPECT_EQ(s[0].Requests("POST", kQueryPath).size(), 1u);
  nlohmann::json last = Bodies(s[0], "POST", kRecordPath).back();
  EXPECT_EQ(last["agent_upgrade_records"][0]["status_code"], ZENO_UPGRADE_SUCCESS);
  EXPECT_EQ(Installed("KRXAgent"), "9.1.0");
  EXPECT_TRUE(tree_.Status()["version_infos"].empty());
}
