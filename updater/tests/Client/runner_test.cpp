// Update passes of the built tool, copied into a bundle under a temporary
// KRX_ROOT with its CA files, against the scripted portal and package server,
// with the fake dialog answering. Packages are made and signed here; their
// scripts note each run in a file of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <functional>
#include <iostream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "HKeyfile.h"
#include "HZenoUpdaterDefine.h"
#include "ZenoDialogFixture.h"
#include "ZenoPackageFixture.h"

using namespace zenotest;

namespace {

const char kRawToken[] = "rawTok-5Qz81mXv0pLk";
const char kPolicy[] = "GET /v2/access/client/update-policy";
const char kRunnerRecordPath[] = "/v2/access/client/upgrade-record";
const char kHashMsg[] = "wrong package: hash value in version.xml mismatch or can not find version.xml";
const char kCmsMsg[] = "wrong package: cms check failed";

std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

class ZenoRunnerPass : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(bundle_.WaitGone()) << "a dialog of another test still runs";
    toolDir_ = host_.sys() + "/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app/Contents/MacOS";
    std::string certs = toolDir_ + "/../ClientUpdater/keystore/cacerts";
    // A copy, not a link: the tool finds its installation from its own path.
    ASSERT_TRUE(Sh("mkdir -p " + Q(certs) + " " + Q(Cwd()) + " && cp " + Q(KRX_RUNNER) + " " + Q(Tool()) +
                   " && cp " + Q(Pki::Get().pki.caCert) + " " + Q(certs + "/cacerts.pem") + " && cp " +
                   Q(PackageSigning::Get().ca.caCert) + " " + Q(certs + "/package-ca.pem")));
    routes_["GET /v2/access/client/extends-info"] = {
        {"status", 200},
        {"body", R"({"username": "alice", "user_id": "u-1", "tenant_id": "t-1", "nimbrel_id": "n-1"})"}};
    routes_["POST " + std::string(kRunnerRecordPath)] = {{"status", 200}, {"body", "{}"}};
    routes_["PUT /v2/access/auth"] = {{"status", 200}, {"body", "{}"}};
    Apply();
  }

  // A failed case shows what the tool logged.
  void TearDown() override {
    if (HasFailure() || getenv("ZENO_SHOW_LOG"))
      std::cout << Capture("find " + Q(host_.root()) + " -name 'clientUpdater_*.log' -exec tail -n 80 {} +");
  }

  std::string Tool() const { return toolDir_ + "/HUpgradeRunner"; }
  std::string Cwd() const { return host_.root() + "/cwd"; }
  std::string ScriptLog() const { return host_.root() + "/scripts.log"; }
  std::string HashLog() const { return host_.root() + "/script-hashes.log"; }
  std::string UpdaterDir() const { return toolDir_ + "/../ClientUpdater"; }
  // The kept list of the package CA: named by its subject hash, as OpenSSL names them.
  std::string KeptCrl() const {
    std::string hash = Capture("openssl x509 -hash -noout -in " + Q(PackageSigning::Get().ca.caCert));
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return UpdaterDir() + "/keystore/crl/" + hash + ".crl";
  }
  void Limits(const std::string& download, const std::string& unpacked) {
    std::ofstream(UpdaterDir() + "/HUpdater.ini") << "[Limits]\nMaxDownloadBytes=" << download
                                                 << "\nMaxUnpackedBytes=" << unpacked << "\n";
  }
  std::string Logs() const { return Capture("cat " + Q(LogDir()) + "/* 2>/dev/null"); }

  // The outside judge: every script that ran is, byte for byte, a member of an
  // inner archive served here that openssl cms -verify accepts against the
  // package CA and its current revocation list.
  void ExpectOnlySignedScriptsRan() {
    PackageSigning& ps = PackageSigning::Get();
    std::string judge = host_.root() + "/judge";
    ASSERT_TRUE(Sh("rm -rf " + Q(judge) + " && mkdir -p " + Q(judge)));
    std::ofstream(judge + "/trust.pem") << Slurp(ps.ca.caCert) << Slurp(ps.ca.crl);
    std::set<std::string> signedMembers;
    std::istringstream outers(Capture("cd " + Q(portal_.dir()) + " && ls *.zip"));
    for (std::string outer; std::getline(outers, outer);) {
      std::string dir = judge + "/" + outer;
      if (!Sh("mkdir -p " + Q(dir) + " && unzip -q -o " + Q(portal_.dir() + "/" + outer) + " -d " + Q(dir))) continue;
      std::istringstream sigs(Capture("cd " + Q(dir) + " && ls *.cms 2>/dev/null"));
      for (std::string sig; std::getline(sigs, sig);) {
        std::string content = dir + "/" + sig.substr(0, sig.size() - 4);
        if (!Sh("openssl cms -verify -binary -inform DER -in " + Q(dir + "/" + sig) + " -content " + Q(content) +
                " -CAfile " + Q(judge + "/trust.pem") + " -crl_check -out /dev/null"))
          continue;
        std::string tree = content + ".tree";
        Sh("mkdir -p " + Q(tree) + " && unzip -q -o " + Q(content) + " -d " + Q(tree));
        std::istringstream hashes(Capture("cd " + Q(tree) + " && find . -type f -exec sha256sum {} + | cut -d' ' -f1"));
        for (std::string h; std::getline(hashes, h);) signedMembers.insert(h);
      }
    }
    std::istringstream ran(Slurp(HashLog()));
    for (std::string h; std::getline(ran, h);)
      EXPECT_TRUE(signedMembers.count(h)) << "a script that ran is signed by no one: " << h;
  }
  std::string VersionIni() const { return toolDir_ + "/HVersion.ini"; }
  std::string StatusFile() const { return host_.home() + "/.local/share/data/Orvane/Nimbrel/HUpdate_status.json"; }
  std::string LogDir() const { return host_.home() + "/Library/Logs/Nimbrel/ClientUpdaterLog"; }

  nlohmann::json Record(const std::string& name, const std::string& version) {
    return {{"id", "v-" + name},
            {"package_name", name},
            {"package_version", version},
            {"download_url", portal_.Url("/pkg/" + name)},
            {"version_flag_info",
             {{"package_mode", 0}, {"package_product_type", CLIENT_PACKAGE}, {"package_type", 0},
              {"package_os_type", OS_MAC}, {"chip_architecture", CHIP_X86_64}, {"krx_type", 0}}}};
  }
  // A package made and signed here (tamper breaks it), served at /pkg/<name>.
  nlohmann::json Package(const std::string& name, const std::string& version,
                         void (*tamper)(PackageRecipe&) = nullptr) {
    PackageRecipe r;
    r.name = name;
    r.innerName = Stem(name) + "_inner.zip";
    r.scriptLog = ScriptLog();
    r.scriptHashLog = HashLog();
    if (tamper) tamper(r);
    EXPECT_NE(MakePackage(r, portal_.dir()), "") << name;
    routes_["GET /pkg/" + name] = {{"status", 200}, {"body_file", portal_.dir() + "/" + name}};
    return Record(name, version);
  }
  // Package, with a tamper that may hold state.
  nlohmann::json Made(const std::string& name, const std::string& version,
                      const std::function<void(PackageRecipe&)>& tamper) {
    PackageRecipe r;
    r.name = name;
    r.innerName = Stem(name) + "_inner.zip";
    r.scriptLog = ScriptLog();
    r.scriptHashLog = HashLog();
    tamper(r);
    EXPECT_NE(MakePackage(r, portal_.dir()), "") << name;
    routes_["GET /pkg/" + name] = {{"status", 200}, {"body_file", portal_.dir() + "/" + name}};
    return Record(name, version);
  }
  void Policy(const std::vector<nlohmann::json>& records, const std::string& accessType = "INTERNET") {
    nlohmann::json body = {{"version_infos", records}, {"access_type", accessType}};
    routes_[kPolicy] = {{"status", 200}, {"body", body.dump()}};
    Apply();
  }
  void Apply() { portal_.server().SetRoutes(routes_); }

  // Starts the tool as the launcher does, from the test's working directory.
  pid_t Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {Tool(), "-PxIp", portal_.Url(""), "-language", "english",
                                     "-token", "ignore", "-rawToken", kRawToken};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartWith(args);
  }
  pid_t StartWith(std::vector<std::string> args) {
    std::string out = host_.root() + "/tool.out";
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(Cwd().c_str()) != 0) _exit(126);
      int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The run's dialog has ended too: the next run would not start one while it runs.
  int Run(const std::vector<std::string>& extra = {}) {
    int status = Wait(Start(extra));
    EXPECT_TRUE(bundle_.WaitGone()) << "the run's dialog still runs";
    return status;
  }

  // What the scripts noted: "<package> <script> <try> <previous code> <working dir>".
  std::vector<std::string> ScriptRuns() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(ScriptLog()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> Installed(const std::string& name) const {
    return {name + " preinstall.sh 1 0 " + Cwd(), name + " install.sh 1 0 " + Cwd(),
            name + " postinstall.sh 1 0 " + Cwd()};
  }
  size_t Count(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const nlohmann::json& r : portal_.server().Requests())
      if (r["method"] == method && r["path"] == path) ++n;
    return n;
  }
  // The records of every report, in order.
  std::vector<nlohmann::json> Reports() {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : portal_.server().Requests())
      if (r["method"] == "POST" && r["path"] == kRunnerRecordPath)
        out.push_back(nlohmann::json::parse(r["body"].get<std::string>())["client_upgrade_records"]);
    return out;
  }
  nlohmann::json Status() const { return nlohmann::json::parse(Slurp(StatusFile()), nullptr, false); }
  bool NoTask() const {
    nlohmann::json f = Status();
    return f.is_discarded() || (f.value("status", 0) == NO_STATUS && f.value("version_infos", nlohmann::json::array()).empty());
  }
  std::string InstalledVersion(const std::string& service) const {
    char buf[256] = {0};
    if (IniGetString("Version", service.c_str(), "", buf, sizeof buf, VersionIni().c_str()) != 0) return "";
    return buf;
  }

  HostDirs host_;
  DialogBundle bundle_{host_};
  Portal portal_;
  std::string toolDir_;
  nlohmann::json routes_ = nlohmann::json::object();
};

}  // namespace

TEST_F(ZenoRunnerPass, InstallsTheSignedPackagesAndRefusesTheTampered) {
  struct Bad {
    const char* name;
    void (*tamper)(PackageRecipe&);
    const char* error;
  } bad[] = {
      {"KRXBadFlip_24.1.0.zip", [](PackageRecipe& r) { r.flipByte = true; }, kHashMsg},
      {"KRXBadChanged_24.1.0.zip", [](PackageRecipe& r) { r.changeAfterSign = true; }, kCmsMsg},
      {"KRXBadRevoked_24.1.0.zip", [](PackageRecipe& r) { r.signer = PackageRecipe::Revoked; }, kCmsMsg},
      {"KRXBadExpired_24.1.0.zip", [](PackageRecipe& r) { r.signer = PackageRecipe::Expired; }, kCmsMsg},
      {"KRXBadTlsCa_24.1.0.zip", [](PackageRecipe& r) { r.signer = PackageRecipe::TlsCa; }, kCmsMsg},
      {"KRXBadNoCms_24.1.0.zip", [](PackageRecipe& r) { r.noCms = true; }, kCmsMsg},
      {"KRXBadNoCrl_24.1.0.zip", [](PackageRecipe& r) { r.noCrl = true; }, kCmsMsg},
      {"KRXBadChip_24.1.0.zip", [](PackageRecipe& r) { r.platform = "linux-aarch64"; },
       "wrong package: SCM chip:x86_64; package chip:arm64"},
  };
  // Listed before the product: the installer still takes the product first.
  std::vector<nlohmann::json> good = {Package("KRXAudio_24.1.0.zip", "24.1.0"),
                                      Package("KRXClientEntire_24.1.0.zip", "24.1.0")};
  std::vector<nlohmann::json> all = good;
  for (const Bad& b : bad) all.push_back(Package(b.name, "24.1.0", b.tamper));
  Policy(all);

  EXPECT_EQ(Run(), 0) << Slurp(host_.root() + "/tool.out");
  std::vector<std::string> want = Installed("KRXClientEntire_24.1.0.zip");
  for (const std::string& line : Installed("KRXAudio_24.1.0.zip")) want.push_back(line);
  EXPECT_EQ(ScriptRuns(), want);
  EXPECT_EQ(InstalledVersion("KRXClientEntire"), "24.1.0");
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  EXPECT_EQ(Slurp(VersionIni()).find("KRXBad"), std::string::npos) << Slurp(VersionIni());
  EXPECT_TRUE(NoTask()) << Slurp(StatusFile());
  // Nothing of a refused package is anywhere once the pass is over.
  EXPECT_EQ(Capture("find " + Q(host_.root()) + " -name '*KRXBad*'"), "");

  // At the portal: the wait for consent, the install progress, the outcome.
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  bool asked = false, installing = false;
  for (const nlohmann::json& records : reports)
    for (const nlohmann::json& r : records) {
      if (r["status_code"] == WAIT_FOR_USER_COMMIT && r["status"] == "Wait for user commit") asked = true;
      if (r["status_code"] == UPGRADING) installing = true;
    }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(installing);
  std::map<std::string, nlohmann::json> last;
  for (const nlohmann::json& r : reports.back()) last[r["package_name"]] = r;
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last["KRXAudio_24.1.0.zip"]["status_code"], ZENO_UPGRADE_SUCCESS);
  EXPECT_EQ(last["KRXClientEntire_24.1.0.zip"]["status_code"], ZENO_UPGRADE_SUCCESS);
  for (const Bad& b : bad) {
    EXPECT_EQ(last[b.name]["status_code"], ZENO_UPGRADE_CHECK_FAILED) << b.name;
    EXPECT_EQ(last[b.name]["error_description"], b.error) << b.name;
  }
  std::vector<std::string> stages = bundle_.Received();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "wait_for_user_commit"), stages.end());

  // The raw token is in no file of the run; the log has its length only.
  EXPECT_EQ(Capture("grep -r -l -F " + Q(kRawToken) + " " + Q(host_.root())), "");
  std::string logs = Capture("cat " + Q(LogDir()) + "/*");
  EXPECT_NE(logs.find("access token length=" + std::to_string(strlen(kRawToken))), std::string::npos);
  EXPECT_NE(logs.find("**MASKED LENGTH:" + std::to_string(strlen(kRawToken)) + "**"), std::string::npos);

  // The same versions again: nothing to download or run.
  size_t fetched = Count("GET", "/pkg/KRXAudio_24.1.0.zip");
  Policy(good);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), fetched);
  EXPECT_EQ(ScriptRuns().size(), 6u);
  EXPECT_TRUE(NoTask());

}

TEST_F(ZenoRunnerPass, NextLoginDownloadsNowAndInstallsOnTheNextRun) {
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  {
    ScopedEnv answer("KRX_DIALOG_ANSWER", "user_commit_updater_next_login");
    EXPECT_EQ(Run(), 0);
  }
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 1u);
  EXPECT_TRUE(ScriptRuns().empty());
  EXPECT_TRUE(bundle_.Ended());
  nlohmann::json f = Status();
  EXPECT_EQ(f.value("status", 0), WAIT_FOR_UPGRADE);
  EXPECT_EQ(f.value("user_commit_download", true), false);
  ASSERT_EQ(f["version_infos"].size(), 1u);
  EXPECT_EQ(f["version_infos"][0]["status"], WAIT_FOR_UPGRADE);

  // Not asked again, nothing fetched again, installed once.
  bundle_.ClearRecord();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Count("GET", "/v2/access/client/update-policy"), 1u);
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 1u);
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  std::vector<std::string> stages = bundle_.Received();
  EXPECT_EQ(std::find(stages.begin(), stages.end(), "wait_for_user_commit"), stages.end());
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  EXPECT_TRUE(NoTask());
}

TEST_F(ZenoRunnerPass, RemindLaterKeepsTheTaskAndAsksAgain) {
  ScopedEnv answer("KRX_DIALOG_ANSWER", "user_commit_remind_later");
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  for (int run = 1; run <= 2; ++run) {
    bundle_.ClearRecord();
    EXPECT_EQ(Run(), 0) << "run " << run;
    EXPECT_EQ(Status().value("status", 0), WAIT_FOR_USER_COMMIT) << "run " << run;
    std::vector<std::string> stages = bundle_.Received();
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "wait_for_user_commit"), 1) << "run " << run;
  }
  EXPECT_EQ(Count("GET", "/v2/access/client/update-policy"), 1u);
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 0u);
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const nlohmann::json& records : reports) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status_code"], WAIT_FOR_USER_COMMIT);
    EXPECT_EQ(records[0]["status"], "Wait for user commit");
  }
}

// The pass's early ends, each seen at the portal, in the status file and in the exit status.
TEST_F(ZenoRunnerPass, NoTaskFromThePortal) {
  routes_[kPolicy] = {{"status", 404}, {"body", "no"}};
  Apply();
  EXPECT_EQ(Run(), 240);
  EXPECT_EQ(Count("GET", "/v2/access/client/update-policy"), 1u);
  EXPECT_TRUE(NoTask());
}

// The log folder keeps the last 20 passes' logs (with what rotated out of
// them), the oldest going first, whatever else lies there. The old passes
// are numbered past the largest process number, so none is this pass's.
TEST_F(ZenoRunnerPass, TheLogFolderKeepsTheLastTwentyPasses) {
  ASSERT_TRUE(Sh("mkdir -p " + Q(LogDir())));
  for (int i = 0; i < 25; ++i) {
    std::string log = LogDir() + "/clientUpdater_" + std::to_string(5000000 + i) + ".log";
    std::ofstream(log) << "pass " << i << "\n";
    if (i % 5 == 0) std::ofstream(log + ".1") << "rotated\n";
    // Oldest first, a minute apart.
    ASSERT_TRUE(Sh("touch -d @" + std::to_string(1700000000 + 60 * i) + " " + Q(log) + (i % 5 == 0 ? " " + Q(log + ".1") : "")));
  }
  std::ofstream(LogDir() + "/notes.txt") << "not a pass log\n";
  routes_[kPolicy] = {{"status", 404}, {"body", "no"}};
  Apply();
  EXPECT_EQ(Run(), 240);
  std::set<std::string> left;
  std::istringstream names(Capture("ls " + Q(LogDir())));
  for (std::string n; std::getline(names, n);) left.insert(n);
  std::set<std::string> want = {"notes.txt"};
  // This pass's own and the 19 newest before it.
  for (int i = 6; i < 25; ++i) {
    want.insert("clientUpdater_" + std::to_string(5000000 + i) + ".log");
    if (i % 5 == 0) want.insert("clientUpdater_" + std::to_string(5000000 + i) + ".log.1");
  }
  // This pass's log, with what the journal keeps beside it.
  std::set<std::string> own;
  for (const std::string& n : left)
    if (n.rfind("clientUpdater_", 0) == 0 && n.find("_50000") == std::string::npos) {
      own.insert(n.substr(0, n.find(".log")));
      want.insert(n);
    }
  EXPECT_EQ(own.size(), 1u) << Capture("ls " + Q(LogDir()));
  EXPECT_EQ(left, want);
}

// The installed version or an older one: nothing fetched, asked, run or reported.
TEST_F(ZenoRunnerPass, NothingToUpdate) {
  ASSERT_EQ(IniSetString("Version", "KRXAudio", "24.1.0", VersionIni().c_str()), 0);
  for (const char* version : {"24.1.0", "23.0.0"}) {
    std::string name = std::string("KRXAudio_") + version + ".zip";
    Policy({Package(name, version)});
    EXPECT_EQ(Run(), 0) << version;
    EXPECT_EQ(Count("GET", "/pkg/" + name), 0u) << version;
    EXPECT_TRUE(NoTask()) << Slurp(StatusFile());
  }
  EXPECT_TRUE(ScriptRuns().empty());
  EXPECT_TRUE(bundle_.Records().empty());
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
}

// A private line whose download host cannot be reached; the portal ends the wait.
TEST_F(ZenoRunnerPass, PortalEndsTheTrafficControlWait) {
  nlohmann::json record = Record("KRXVideo_24.1.0.zip", "24.1.0");
  record["internet_download_url"] = "";
  Policy({record}, "PRIVATE");
  routes_["GET /v2/access/client/upgrade"] = {{"status", 401}, {"body", "logged out"}};
  Apply();
  EXPECT_EQ(Run(), 243);
  EXPECT_EQ(Count("GET", "/v2/access/client/upgrade"), 1u);
  EXPECT_EQ(Status().value("status", 0), WAIT_FOR_USER_COMMIT);
  EXPECT_TRUE(bundle_.Records().empty());
}

// Killed while a package comes in: no package is left at "downloaded", and the
// next run fetches it again from the start and installs it once.
TEST_F(ZenoRunnerPass, KilledDuringADownloadStartsItAgain) {
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  routes_["GET /pkg/KRXAudio_24.1.0.zip"]["trickle"] = {512, 0.1};
  Apply();
  pid_t pid = Start({"-userCommit"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Count("GET", "/pkg/KRXAudio_24.1.0.zip") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(pid, SIGKILL);
  Wait(pid);
  bundle_.WaitGone();
  ASSERT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 1u);
  nlohmann::json f = Status();
  ASSERT_EQ(f["version_infos"].size(), 1u);
  EXPECT_NE(f["version_infos"][0]["status"], WAIT_FOR_UPGRADE);
  EXPECT_TRUE(ScriptRuns().empty());

  routes_["GET /pkg/KRXAudio_24.1.0.zip"].erase("trickle");
  Apply();
  EXPECT_EQ(Run({"-userCommit", "-requirePrivileges"}), 0);
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 2u);
  EXPECT_EQ(Count("GET", "/v2/access/client/update-policy"), 1u);
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  EXPECT_TRUE(NoTask());
}

// Tampering that the signature alone does not catch: nothing of it runs, each
// ends at -1001 with its reason, the installed versions stay, the task ends.
TEST_F(ZenoRunnerPass, RefusesWhatTheSignatureDoesNotCover) {
  // The installation ships its CA's current list, which revokes pkg-revoked.
  ASSERT_TRUE(Sh("mkdir -p " + Q(UpdaterDir() + "/keystore/crl") + " && cp " +
                 Q(PackageSigning::Get().ca.crlDer) + " " + Q(KeptCrl())));
  ASSERT_EQ(IniSetString("Version", "KRXRenamed", "24.1.0", VersionIni().c_str()), 0);
  const std::string tenant = "tenant-7Hq2Zp";
  routes_["GET /v2/access/client/extends-info"]["body"] =
      R"({"username": "alice", "user_id": "user-3Kd9Wq", "tenant_id": ")" + tenant + R"(", "nimbrel_id": "n-1"})";
  std::string iniBefore = Slurp(VersionIni());
  const std::string planted = "#!/bin/bash\necho planted >> " + Q(host_.root() + "/planted.log") + "\n";
  struct Bad {
    std::string name;
    std::function<void(PackageRecipe&)> tamper;
    std::string error;
  } bad[] = {
      // The signed inner archive would unpack beside the folder whose unsigned scripts would run.
      {"KRXZipZip_24.1.0.zip",
       [&](PackageRecipe& r) {
         r.innerName = "KRXZipZip_24.1.0_inner.zip.zip";
         for (const char* script : {"preinstall.sh", "install.sh", "postinstall.sh"})
           r.outerFiles.push_back({std::string("KRXZipZip_24.1.0_inner.zip/") + script, planted});
       },
       "wrong package: invalid inner package name in version.xml: inner package name "
       "KRXZipZip_24.1.0_inner.zip.zip does not end in a single \".zip\""},
      {"KRXOther_24.1.0.zip", [](PackageRecipe& r) { r.innerName = "KRXAudio_24.1.0_inner.zip"; },
       "wrong package: invalid inner package name in version.xml: inner package name KRXAudio_24.1.0_inner.zip is "
       "not the package's own (KRXOther_24.1.0)"},
      {"KRXStaleList_24.1.0.zip",
       [](PackageRecipe& r) {
         r.signer = PackageRecipe::Revoked;
         r.staleCrl = true;
       },
       kCmsMsg},
  };
  std::vector<nlohmann::json> all = {Package("KRXAudio_24.1.0.zip", "24.1.0")};
  for (const Bad& b : bad) all.push_back(Made(b.name, "24.1.0", b.tamper));
  // A signed package of 24.1.0 served, renamed, as 24.2.0.
  all.push_back(Package("KRXRenamed_24.1.0.zip", "24.1.0"));
  all.back() = Record("KRXRenamed_24.2.0.zip", "24.2.0");
  std::string renamed = portal_.dir() + "/KRXRenamed_24.2.0.zip";
  ASSERT_TRUE(Sh("cp " + Q(portal_.dir() + "/KRXRenamed_24.1.0.zip") + " " + Q(renamed)));
  routes_["GET /pkg/KRXRenamed_24.2.0.zip"] = {{"status", 200}, {"body_file", renamed}};
  Policy(all);

  EXPECT_EQ(Run(), 0) << Slurp(host_.root() + "/tool.out");
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  EXPECT_FALSE(Exists(host_.root() + "/planted.log"));
  ExpectOnlySignedScriptsRan();
  std::string ini = Slurp(VersionIni());
  EXPECT_NE(ini.find("KRXAudio=24.1.0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("KRXRenamed=24.1.0"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("KRXZipZip"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("KRXOther"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("KRXStaleList"), std::string::npos) << ini;
  EXPECT_TRUE(NoTask()) << Slurp(StatusFile());

  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  std::map<std::string, nlohmann::json> last;
  for (const nlohmann::json& r : reports.back()) last[r["package_name"]] = r;
  EXPECT_EQ(last["KRXAudio_24.1.0.zip"]["status_code"], ZENO_UPGRADE_SUCCESS);
  for (const Bad& b : bad) {
    EXPECT_EQ(last[b.name]["status_code"], ZENO_UPGRADE_CHECK_FAILED) << b.name;
    EXPECT_EQ(last[b.name]["error_description"], b.error) << b.name;
  }
  EXPECT_EQ(last["KRXRenamed_24.2.0.zip"]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(last["KRXRenamed_24.2.0.zip"]["error_description"],
            "wrong package: invalid inner package name in version.xml: inner package name "
            "KRXRenamed_24.1.0_inner.zip is not the package's own (KRXRenamed_24.2.0)");
  // The tenant reaches the portal, and the log as its length only.
  EXPECT_EQ(reports.back()[0]["project_id"], tenant);
  EXPECT_EQ(Logs().find(tenant), std::string::npos);
  // So does the user, inside each record of the report as at the top.
  EXPECT_EQ(reports.back()[0]["user_id"], "user-3Kd9Wq");
  EXPECT_EQ(Logs().find("user-3Kd9Wq"), std::string::npos);
  // The kept list is still the CA's current one.
  EXPECT_EQ(Slurp(KeptCrl()), Slurp(PackageSigning::Get().ca.crlDer));
}

// A package's newer list is kept; a later package that carries the older
// list, under which its revoked signer was still good, is refused.
TEST_F(ZenoRunnerPass, ANewerRevocationListIsKeptAndAnOlderOneCannotUndoIt) {
  ASSERT_FALSE(Exists(KeptCrl()));
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0"), Package("KRXVideo_24.1.0.zip", "24.1.0", [](PackageRecipe& r) {
            r.signer = PackageRecipe::Revoked;
            r.staleCrl = true;
          })});
  EXPECT_EQ(Run(), 0) << Slurp(host_.root() + "/tool.out");
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  EXPECT_EQ(InstalledVersion("KRXVideo"), "");
  ExpectOnlySignedScriptsRan();
  // openssl reads the kept file as the CA's list of the revocation.
  EXPECT_EQ(Capture("openssl crl -inform DER -in " + Q(KeptCrl()) + " -noout -crlnumber"),
            Capture("openssl crl -in " + Q(PackageSigning::Get().ca.crl) + " -noout -crlnumber"));
  std::map<std::string, nlohmann::json> last;
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  for (const nlohmann::json& r : reports.back()) last[r["package_name"]] = r;
  EXPECT_EQ(last["KRXVideo_24.1.0.zip"]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(last["KRXVideo_24.1.0.zip"]["error_description"], kCmsMsg);
  EXPECT_TRUE(NoTask());
}

// Two tools started together, as the launcher does per link: one pass works,
// the other leaves at once with 0 and touches nothing.
TEST_F(ZenoRunnerPass, OnePassAtATime) {
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  // The download takes a moment, so the passes overlap.
  routes_["GET /pkg/KRXAudio_24.1.0.zip"]["trickle"] = {4096, 0.02};
  Apply();
  pid_t first = Start({"-userCommit"});
  pid_t second = Start({"-userCommit"});
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(Wait(second), 0);
  EXPECT_TRUE(bundle_.WaitGone());
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  EXPECT_EQ(Count("GET", "/v2/access/client/update-policy"), 1u);
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 1u);
  EXPECT_NE(Logs().find("another update pass is running"), std::string::npos);
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  ASSERT_EQ(reports.back().size(), 1u);
  EXPECT_EQ(reports.back()[0]["status_code"], ZENO_UPGRADE_SUCCESS);
  EXPECT_TRUE(NoTask());
  ExpectOnlySignedScriptsRan();
}

// A plain-http portal address: a clear error, and no connection reaches it.
TEST_F(ZenoRunnerPass, PlainHttpPortalIsRefusedBeforeAnyRequest) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string plain = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  int status =
      Wait(StartWith({Tool(), "-PxIp", plain, "-language", "english", "-token", "ignore", "-rawToken", kRawToken}));
  EXPECT_NE(status, 0);
  EXPECT_NE(Logs().find("the portal address " + plain + " is not https: no request is sent"), std::string::npos)
      << Logs();
  // The user who started it learns why, not only the log.
  EXPECT_NE(Slurp(host_.root() + "/tool.out").find("the portal address " + plain + " is not https"),
            std::string::npos);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a connection reached the plain-http listener";
  close(listener);
  EXPECT_FALSE(Exists(StatusFile()));
  EXPECT_TRUE(portal_.server().Requests().empty());
}

// Past the bounds: a download is ended before it is taken whole, with or
// without a stated length; an archive listed past its bound is not unpacked
// at all, and one whose listing understates its sizes stops at the bound.
TEST_F(ZenoRunnerPass, DownloadsAndArchivesStayWithinTheirBounds) {
  Limits("1048576", "4194304");
  std::string zeros(6 << 20, '\0'), more(32 << 20, '\0');
  std::vector<nlohmann::json> records = {
      Record("KRXJunk_24.1.0.zip", "24.1.0"), Record("KRXChunked_24.1.0.zip", "24.1.0"),
      Made("KRXBomb_24.1.0.zip", "24.1.0", [&](PackageRecipe& r) { r.innerFiles = {{"zeros.bin", zeros}}; }),
      // A member the outer archive gives up claims 2967 bytes and holds 32 MiB.
      Made("KRXLieOuter_24.1.0.zip", "24.1.0",
           [&](PackageRecipe& r) {
             r.outerFiles = {{r.innerName + ".cms.crl", more}};
             r.outerLie = {r.innerName + ".cms.crl", 2967};
           }),
      // A signed inner archive whose listing understates a member.
      Made("KRXLieInner_24.1.0.zip", "24.1.0", [&](PackageRecipe& r) {
        r.innerFiles = {{"zeros.bin", more}};
        r.innerLie = {"zeros.bin", 2967};
      })};
  for (const char* name : {"KRXBomb_24.1.0.zip", "KRXLieOuter_24.1.0.zip", "KRXLieInner_24.1.0.zip"})
    ASSERT_LT(Slurp(portal_.dir() + "/" + name).size(), 1048576u) << name;
  routes_["GET /pkg/KRXJunk_24.1.0.zip"] = {{"status", 200}, {"junk", 150 << 20}};
  routes_["GET /pkg/KRXChunked_24.1.0.zip"] = {{"status", 200}, {"junk", 150 << 20}, {"chunked", 1}};
  Policy(records);
  EXPECT_EQ(Run({"-userCommit"}), 0) << Slurp(host_.root() + "/tool.out");
  EXPECT_TRUE(ScriptRuns().empty());
  std::map<std::string, nlohmann::json> last;
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  for (const nlohmann::json& r : reports.back()) last[r["package_name"]] = r;
  for (const char* name : {"KRXJunk_24.1.0.zip", "KRXChunked_24.1.0.zip"}) {
    EXPECT_EQ(last[name]["status_code"], ZENO_UPGRADE_CHECK_FAILED) << name;
    EXPECT_EQ(last[name]["error_description"], "Download failed: the package is larger than 1048576 bytes") << name;
    EXPECT_EQ(Count("GET", std::string("/pkg/") + name), 1u) << name;
  }
  const std::string past = ": it unpacks past 4194304 bytes or the free space";
  for (const auto& row : std::map<std::string, std::string>{
           {"KRXBomb_24.1.0.zip", "unzip failed: inner package name=KRXBomb_24.1.0_inner.zip" + past},
           {"KRXLieOuter_24.1.0.zip", "unzip failed: package name=KRXLieOuter_24.1.0.zip" + past},
           {"KRXLieInner_24.1.0.zip", "unzip failed: inner package name=KRXLieInner_24.1.0_inner.zip" + past}}) {
    EXPECT_EQ(last[row.first]["status_code"], ZENO_UPGRADE_CHECK_FAILED) << row.first;
    EXPECT_EQ(last[row.first]["error_description"], row.second) << row.first;
  }
  EXPECT_NE(Logs().find("it unpacks to 6"), std::string::npos);
  // The lying ones were stopped by what they wrote, not by their listing.
  EXPECT_NE(Logs().find("KRXLieOuter_24.1.0_inner.zip.cms.crl unpacks past 4194304 bytes"), std::string::npos);
  EXPECT_NE(Logs().find("zeros.bin unpacks past 4194304 bytes"), std::string::npos);
  // What the server got out before the tool stopped reading: far from the whole.
  std::set<std::string> stopped;
  for (const nlohmann::json& r : portal_.server().Requests())
    if (r["method"] == "SENT") {
      EXPECT_LT(r["bytes"].get<int64_t>(), 32 << 20) << r.dump();
      stopped.insert(r["path"].get<std::string>());
    }
  EXPECT_EQ(stopped, (std::set<std::string>{"/pkg/KRXJunk_24.1.0.zip", "/pkg/KRXChunked_24.1.0.zip"}));
  // Nothing of them is left on disk.
  EXPECT_EQ(Capture("find " + Q(host_.root()) + " -name '*KRXJunk*' -o -name '*KRXChunked*' -o -name 'zeros.bin' -o "
                    "-name '*KRXLie*' -o -name '*KRXBomb*'"),
            "");
  EXPECT_TRUE(NoTask());
}

namespace {

// What the scripts noted of their spans, in order.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// Killed while install.sh runs: the next pass, started at once, finds the
// script's group in the status file and lets it end before install.sh runs
// again, so no script ever runs beside itself.
TEST_F(ZenoRunnerPass, AKilledPassesScriptEndsBeforeItRunsAgain) {
  std::string spans = host_.root() + "/spans.log";
  Policy({Made("KRXAudio_24.1.0.zip", "24.1.0", [&](PackageRecipe& r) {
    r.spanLog = spans;
    r.installPause = 3;
  })});
  pid_t pid = Start({"-userCommit"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Slurp(spans).find("begin install.sh 1") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(pid, SIGKILL);
  Wait(pid);
  ASSERT_NE(Slurp(spans).find("begin install.sh 1"), std::string::npos) << Slurp(host_.root() + "/tool.out");
  nlohmann::json f = Status();
  ASSERT_EQ(f["version_infos"].size(), 1u);
  EXPECT_GT(f["version_infos"][0].value("script_group", 0), 1);
  EXPECT_TRUE(bundle_.WaitGone());

  EXPECT_EQ(Run({"-userCommit"}), 0) << Slurp(host_.root() + "/tool.out");
  EXPECT_EQ(Lines(Slurp(spans)),
            (std::vector<std::string>{"begin preinstall.sh 1", "end preinstall.sh 1", "begin install.sh 1",
                                      "end install.sh 1", "begin install.sh 2", "end install.sh 2",
                                      "begin postinstall.sh 1", "end postinstall.sh 1"}));
  EXPECT_NE(Logs().find("from an earlier pass still runs as process group"), std::string::npos);
  // The version keyfile and the last report agree.
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  ASSERT_EQ(reports.back().size(), 1u);
  EXPECT_EQ(reports.back()[0]["status_code"], ZENO_UPGRADE_SUCCESS);
  // Before that, a report said why install.sh ran again.
  bool told = false;
  for (const nlohmann::json& records : reports)
    for (const nlohmann::json& r : records)
      if (r.value("error_description", "").find("of an earlier pass was still running") != std::string::npos)
        told = true;
  EXPECT_TRUE(told);
  EXPECT_TRUE(NoTask());
}

// Killed while install.sh runs; by the restart that run has ended and its
// number is held by another program's group leader (a setsid sleep of this
// test, put in the status file as a wrapped or reused number would be). The
// restart's clock is ten minutes on from the killed pass's, or an hour back.
// It neither waits on nor signals that program, runs install.sh again, and
// the version keyfile agrees with the last report.
TEST_F(ZenoRunnerPass, AKilledPassesNumberHeldByAnotherProgramIsLeftAlone) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (access(faketime.c_str(), R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  std::string spans = host_.root() + "/spans.log";
  struct Row {
    const char* killedClock;
    const char* restartClock;
    const char* version;
  } rows[] = {{"+0", "+10m", "24.1.0"}, {"+1h", "+0", "24.2.0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("killed at ") + row.killedClock + ", restarted at " + row.restartClock);
    std::remove(spans.c_str());
    const std::string name = std::string("KRXAudio_") + row.version + ".zip";
    Policy({Made(name, row.version, [&](PackageRecipe& r) {
      r.spanLog = spans;
      r.installPause = 1;
    })});
    pid_t pid = 0;
    {
      ScopedEnv preload("LD_PRELOAD", faketime.c_str());
      ScopedEnv clock("FAKETIME", row.killedClock);
      pid = Start({"-userCommit"});
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Slurp(spans).find("begin install.sh 1") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGKILL);
    Wait(pid);
    ASSERT_NE(Slurp(spans).find("begin install.sh 1"), std::string::npos) << Slurp(host_.root() + "/tool.out");
    // The run ends by itself; only its number is left in the status file.
    while (Slurp(spans).find("end install.sh 1") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(Slurp(spans).find("end install.sh 1"), std::string::npos);
    EXPECT_TRUE(bundle_.WaitGone());
    nlohmann::json f = Status();
    ASSERT_EQ(f["version_infos"].size(), 1u);
    nlohmann::json& left = f["version_infos"][0];
    EXPECT_GT(left.value("script_group", 0), 1);
    EXPECT_FALSE(left.value("script_boot_id", "").empty());
    EXPECT_GT(left.value("script_start_ticks", 0), 0);

    pid_t other = fork();
    if (other == 0) {
      setsid();
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(other, 0);
    for (int i = 0; i < 500 && getpgid(other) != other; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(getpgid(other), other);
    left["script_group"] = other;
    std::ofstream(StatusFile()) << f.dump(3);

    int status = 0;
    {
      ScopedEnv preload("LD_PRELOAD", faketime.c_str());
      ScopedEnv clock("FAKETIME", row.restartClock);
      status = Run({"-userCommit"});
    }
    EXPECT_EQ(status, 0) << Slurp(host_.root() + "/tool.out");
    // Not signalled: it still runs.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);
    EXPECT_EQ(kill(other, 0), 0);
    kill(other, SIGKILL);
    Wait(other);
    EXPECT_EQ(Lines(Slurp(spans)),
              (std::vector<std::string>{"begin preinstall.sh 1", "end preinstall.sh 1", "begin install.sh 1",
                                        "end install.sh 1", "begin install.sh 2", "end install.sh 2",
                                        "begin postinstall.sh 1", "end postinstall.sh 1"}));
    EXPECT_NE(Logs().find("process " + std::to_string(other) + " is another program now"), std::string::npos);
    EXPECT_EQ(Logs().find("still runs as process group"), std::string::npos);
    EXPECT_EQ(InstalledVersion("KRXAudio"), row.version);
    std::vector<nlohmann::json> reports = Reports();
    ASSERT_FALSE(reports.empty());
    ASSERT_EQ(reports.back().size(), 1u);
    EXPECT_EQ(reports.back()[0]["package_name"], name);
    EXPECT_EQ(reports.back()[0]["status_code"], ZENO_UPGRADE_SUCCESS);
    EXPECT_EQ(reports.back()[0]["target_version"], row.version);
    EXPECT_TRUE(NoTask());
  }
}

// A download that stalls once mid-way is a failed attempt, not the end of
// its package: the next attempt brings it. A direct way that refuses every
// connection goes on to the portal way. Only the deadline ends a package. The
// stall outlasts a low-speed window shortened to 2 s for the test.
TEST_F(ZenoRunnerPass, AStallOrARefusedConnectionGoesOnToTheNextAttempt) {
  std::ofstream(UpdaterDir() + "/HUpdater.ini") << "[Limits]\nLowSpeedSeconds=2\n";
  nlohmann::json stalled = Package("KRXStall_24.1.0.zip", "24.1.0");
  std::string file = portal_.dir() + "/KRXStall_24.1.0.zip";
  // 64 bytes, then nothing for longer than the window; the next answer is whole.
  ASSERT_GT(Slurp(file).size(), 128u);
  routes_["GET /pkg/KRXStall_24.1.0.zip"] =
      nlohmann::json::array({{{"status", 200}, {"body_file", file}, {"trickle", {64, 10}}},
                             {{"status", 200}, {"body_file", file}}});
  // A port of this test's that nobody listens on: every connection is refused.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  nlohmann::json refused = Package("KRXRefused_24.1.0.zip", "24.1.0");
  refused["download_url"] = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/pkg/KRXRefused_24.1.0.zip";
  refused["vpn_download_url"] = "/pkg/KRXRefused_24.1.0.zip";
  Policy({stalled, refused});

  EXPECT_EQ(Run({"-userCommit"}), 0) << Slurp(host_.root() + "/tool.out");
  close(sock);
  EXPECT_EQ(Count("GET", "/pkg/KRXStall_24.1.0.zip"), 2u);
  EXPECT_EQ(Count("GET", "/pkg/KRXRefused_24.1.0.zip"), 1u);
  std::vector<std::string> want = Installed("KRXStall_24.1.0.zip");
  for (const std::string& line : Installed("KRXRefused_24.1.0.zip")) want.push_back(line);
  EXPECT_EQ(ScriptRuns(), want);
  EXPECT_EQ(InstalledVersion("KRXStall"), "24.1.0");
  EXPECT_EQ(InstalledVersion("KRXRefused"), "24.1.0");
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  for (const nlohmann::json& r : reports.back()) EXPECT_EQ(r["status_code"], ZENO_UPGRADE_SUCCESS) << r.dump();
  EXPECT_NE(Logs().find("curl_easy_perform() failed: Timeout was reached"), std::string::npos);
  EXPECT_TRUE(NoTask());
}

// A server at 40 bytes a second: the download ends at its deadline (the
// size bound at the least rate, plus the set-up allowance), the pass reports
// why and frees the lock, and the next pass works.
TEST_F(ZenoRunnerPass, ASlowServerEndsTheDownloadAtItsDeadline) {
  std::ofstream(UpdaterDir() + "/HUpdater.ini")
      << "[Limits]\nMaxDownloadBytes=262144\nMinDownloadBytesPerSecond=262144\n";
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  ASSERT_LT(Slurp(portal_.dir() + "/KRXAudio_24.1.0.zip").size(), 262144u);
  routes_["GET /pkg/KRXAudio_24.1.0.zip"]["trickle"] = {4, 0.1};
  Apply();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"-userCommit"}), 0);
  // At 40 B/s the whole package would take well over ten minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
  EXPECT_EQ(Count("GET", "/pkg/KRXAudio_24.1.0.zip"), 1u);
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()[0]["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(reports.back()[0]["error_description"].get<std::string>().rfind("Download failed: not complete within 6 s", 0),
            0u)
      << reports.back()[0].dump();
  EXPECT_TRUE(ScriptRuns().empty());

  routes_["GET /pkg/KRXAudio_24.1.0.zip"].erase("trickle");
  Apply();
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
}

// A portal listing 50 packages from a server dripping at 40 B/s: the pass
// ends by its one download deadline (6 s here), not one per package, and
// frees the lock; each refused package is gone from the disk at once, so it
// never holds more than the package in hand.
TEST_F(ZenoRunnerPass, APassEndsByOneDeadlineAndKeepsOnePackageOnDisk) {
  std::ofstream(UpdaterDir() + "/HUpdater.ini")
      << "[Limits]\nMaxDownloadBytes=262144\nMinDownloadBytesPerSecond=262144\n";
  std::vector<nlohmann::json> records;
  // Refused once in: by their digest, their signature, their unpacking.
  records.push_back(Package("KRXBadFlip_24.1.0.zip", "24.1.0", [](PackageRecipe& r) { r.flipByte = true; }));
  records.push_back(Package("KRXBadNoCms_24.1.0.zip", "24.1.0", [](PackageRecipe& r) { r.noCms = true; }));
  std::string drip = host_.root() + "/drip.bin";
  std::ofstream(drip) << std::string(100000, 'x');
  for (int i = 0; i < 50; ++i) {
    std::string name = "KRXDrip" + std::to_string(i) + "_24.1.0.zip";
    records.push_back(Record(name, "24.1.0"));
    routes_["GET /pkg/" + name] = {{"status", 200}, {"body_file", drip}, {"trickle", {4, 0.1}}};
  }
  Policy(records);
  // What the download folder holds, sampled until the pass has ended.
  std::string downloads = host_.home() + "/Downloads/updater";
  std::atomic<bool> done{false};
  size_t most = 0;
  std::string crowded;
  std::thread sampler([&] {
    while (!done) {
      std::set<std::string> packages;
      std::istringstream names(Capture("ls -A " + Q(downloads) + " 2>/dev/null"));
      for (std::string n; std::getline(names, n);) packages.insert(n.substr(0, n.find(".zip")));
      if (packages.size() > most) {
        most = packages.size();
        crowded = Capture("ls -A " + Q(downloads) + " 2>/dev/null");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int status = Run({"-userCommit"});
  done = true;
  sampler.join();
  EXPECT_EQ(status, 0) << Slurp(host_.root() + "/tool.out");
  EXPECT_LE(most, 1u) << crowded;
  // Past the deadline no other package is even asked for.
  size_t asked = 0;
  for (int i = 0; i < 50; ++i) asked += Count("GET", "/pkg/KRXDrip" + std::to_string(i) + "_24.1.0.zip");
  EXPECT_EQ(asked, 1u);
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  ASSERT_EQ(reports.back().size(), 52u);
  for (const nlohmann::json& r : reports.back()) {
    EXPECT_EQ(r["status_code"], ZENO_UPGRADE_CHECK_FAILED) << r.dump();
    if (r["package_name"].get<std::string>().rfind("KRXDrip", 0) == 0)
      EXPECT_EQ(r["error_description"].get<std::string>().rfind("Download failed: not complete within 6 s", 0), 0u)
          << r.dump();
  }
  EXPECT_TRUE(ScriptRuns().empty());
  EXPECT_TRUE(NoTask());

  // The lock is free: the next pass runs and installs.
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(Logs().find("another update pass is running"), std::string::npos);
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
}

// The version a package claims is not signed, its signing time is: content
// signed before the installed content is refused whatever its name. A fresh
// installation judges signers by the list it shipped with, and a list issued
// too long ago is not current.
TEST_F(ZenoRunnerPass, OlderSignedContentAndStaleListsAreRefused) {
  PackageSigning& ps = PackageSigning::Get();
  // A list of the CA, revoking no one, issued 40 days ago and not yet expired.
  std::string aged = host_.root() + "/aged.crl";
  std::ofstream(host_.root() + "/aged.py")
      << "import sys, datetime\n"
         "from cryptography import x509\n"
         "from cryptography.hazmat.primitives import hashes, serialization\n"
         "ca = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())\n"
         "key = serialization.load_pem_private_key(open(sys.argv[2], 'rb').read(), None)\n"
         "now = datetime.datetime.utcnow()\n"
         "b = x509.CertificateRevocationListBuilder().issuer_name(ca.subject)\n"
         "b = b.last_update(now - datetime.timedelta(days=40)).next_update(now + datetime.timedelta(days=10))\n"
         "b = b.add_extension(x509.CRLNumber(1), False)\n"
         "open(sys.argv[3], 'wb').write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))\n";
  ASSERT_TRUE(Sh(ps.python + " " + Q(host_.root() + "/aged.py") + " " + Q(ps.ca.caCert) + " " + Q(ps.ca.caKey) + " " +
                 Q(aged)));
  auto lastCode = [&](const std::string& name) {
    std::vector<nlohmann::json> reports = Reports();
    for (const nlohmann::json& r : reports.empty() ? nlohmann::json::array() : reports.back())
      if (r["package_name"] == name) return r;
    return nlohmann::json();
  };

  // Nothing shipped, nothing kept: the only list is too old to be current.
  Policy({Made("KRXAged_24.1.0.zip", "24.1.0", [&](PackageRecipe& r) { r.crlFile = aged; })});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(lastCode("KRXAged_24.1.0.zip")["error_description"], kCmsMsg);
  EXPECT_NE(Logs().find("was issued more than 30 days ago: it is not current"), std::string::npos);

  // The installation ships its CA's current list: a revoked signer whose
  // package carries the older list is refused, a good one installs.
  ASSERT_TRUE(Sh("cp " + Q(ps.ca.crlDer) + " " + Q(UpdaterDir() + "/keystore/cacerts/package-ca.crl")));
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0"), Package("KRXVideo_24.1.0.zip", "24.1.0", [](PackageRecipe& r) {
            r.signer = PackageRecipe::Revoked;
            r.staleCrl = true;
          })});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  EXPECT_EQ(lastCode("KRXVideo_24.1.0.zip")["error_description"], kCmsMsg);
  EXPECT_EQ(Slurp(KeptCrl()), Slurp(ps.ca.crlDer));
  // openssl's reading of each signature's signingTime is the judge.
  auto signedAt = [&](const std::string& outer) {
    std::string dir = host_.root() + "/judge-" + outer;
    std::string text = Capture("rm -rf " + Q(dir) + " && mkdir -p " + Q(dir) + " && unzip -q " +
                               Q(portal_.dir() + "/" + outer) + " -d " + Q(dir) + " && openssl cms -cmsout -print " +
                               "-inform DER -in " + Q(dir + "/" + Stem(outer) + "_inner.zip.cms") +
                               " | grep -A2 'object: signingTime' | sed -n 's/.*UTCTIME://p'");
    text = text.substr(0, text.find('\n'));
    std::string epoch = text.empty() ? "" : Capture("date -u -d " + Q(text) + " +%s");
    return epoch.empty() ? -1LL : std::stoll(epoch);
  };
  char kept[32] = {0};
  IniGetString("SigningTime", "KRXAudio", "", kept, sizeof kept, (toolDir_ + "/HSigningTime.ini").c_str());
  ASSERT_NE(std::string(kept), "");
  EXPECT_EQ(std::stoll(kept), signedAt("KRXAudio_24.1.0.zip"));

  // Content signed two days ago, renamed whole as 26.0.0.
  Policy({Made("KRXAudio_26.0.0.zip", "26.0.0", [](PackageRecipe& r) { r.signedDaysAgo = 2; })});
  long long old = signedAt("KRXAudio_26.0.0.zip");
  ASSERT_GT(old, 0);
  EXPECT_LT(old, std::stoll(kept));
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(ScriptRuns().size(), 3u);
  EXPECT_EQ(lastCode("KRXAudio_26.0.0.zip")["status_code"], ZENO_UPGRADE_CHECK_FAILED);
  EXPECT_EQ(lastCode("KRXAudio_26.0.0.zip")["error_description"], "wrong package: signed before the installed KRXAudio");
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
}

// Neither the name nor the version a package claims is signed. Content its
// signer signed before content of theirs already installed is refused under
// any name, and a fresh installation knows when its own content was signed
// (the signature of the version keyfile it ships); newer content installs.
TEST_F(ZenoRunnerPass, OlderSignedContentIsRefusedUnderAnyNameAndOnAFreshInstallation) {
  PackageSigning& ps = PackageSigning::Get();
  auto last = [&](const std::string& name) {
    std::vector<nlohmann::json> reports = Reports();
    for (const nlohmann::json& r : reports.empty() ? nlohmann::json::array() : reports.back())
      if (r["package_name"] == name) return r;
    return nlohmann::json::object();
  };
  auto twoDaysOld = [](PackageRecipe& r) { r.signedDaysAgo = 2; };
  const std::string bySigner = "wrong package: signed before installed content of the same signer";

  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  ASSERT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  // Older content of the same signer, listed as a component never installed,
  // also with its signature re-encoded (the encoding is not signed); and
  // content whose signer's clock ran a month ahead.
  Policy({Made("KRXVideo_26.0.0.zip", "26.0.0", twoDaysOld), Made("KRXPem_26.0.0.zip", "26.0.0",
                                                                   [](PackageRecipe& r) {
                                                                     r.signedDaysAgo = 2;
                                                                     r.pemCms = true;
                                                                   }),
          Made("KRXAhead_26.0.0.zip", "26.0.0", [](PackageRecipe& r) { r.signedDaysAgo = -30; })});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  for (const char* name : {"KRXVideo_26.0.0.zip", "KRXPem_26.0.0.zip"}) {
    EXPECT_EQ(last(name)["status_code"], ZENO_UPGRADE_CHECK_FAILED) << name;
    EXPECT_EQ(last(name)["error_description"], bySigner) << name;
  }
  EXPECT_EQ(last("KRXAhead_26.0.0.zip")["error_description"], "wrong package: signed in the future");
  EXPECT_EQ(InstalledVersion("KRXVideo"), "");
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
  // A time ahead of the clock is not kept: the signer's content signed now still installs.
  Policy({Package("KRXNext_24.1.0.zip", "24.1.0")});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(last("KRXNext_24.1.0.zip")["status_code"], ZENO_UPGRADE_SUCCESS);

  // A fresh installation: its version keyfile, signed when it was made, and
  // its CA's list; nothing kept yet.
  ASSERT_TRUE(Sh("rm -f " + Q(toolDir_ + "/HSigningTime.ini") + " " + Q(KeptCrl()) + " && cp " + Q(ps.ca.crlDer) +
                 " " + Q(UpdaterDir() + "/keystore/cacerts/package-ca.crl")));
  std::ofstream(VersionIni(), std::ios::trunc) << "[Version]\nKRXAudio=24.1.0\n";
  ASSERT_TRUE(fakeportal::PackagePki::Sign(VersionIni(), VersionIni() + ".cms", ps.goodCert, ps.goodKey));
  Policy({Made("KRXAudio_26.0.0.zip", "26.0.0", twoDaysOld), Made("KRXOther_1.0.0.zip", "1.0.0", twoDaysOld),
          Package("KRXNew_24.1.0.zip", "24.1.0")});
  EXPECT_EQ(Run({"-userCommit"}), 0);
  EXPECT_EQ(last("KRXAudio_26.0.0.zip")["error_description"], "wrong package: signed before the installed KRXAudio");
  EXPECT_EQ(last("KRXOther_1.0.0.zip")["error_description"], bySigner);
  EXPECT_EQ(last("KRXNew_24.1.0.zip")["status_code"], ZENO_UPGRADE_SUCCESS);
  EXPECT_EQ(InstalledVersion("KRXAudio"), "24.1.0");
  EXPECT_EQ(InstalledVersion("KRXOther"), "");
  EXPECT_EQ(InstalledVersion("KRXNew"), "24.1.0");
  std::vector<std::string> want = Installed("KRXAudio_24.1.0.zip");
  for (const char* name : {"KRXNext_24.1.0.zip", "KRXNew_24.1.0.zip"})
    for (const std::string& line : Installed(name)) want.push_back(line);
  EXPECT_EQ(ScriptRuns(), want);
}

// A dialog of another user, one of this user's other session (another
// HOME, so another channel), and a program of this session whose command
// line only names the dialog do not stand in for this pass's own: a dialog
// is known by its executable.
TEST_F(ZenoRunnerPass, ADialogOfAnotherUserOrSessionIsNotThisPassesOwn) {
  Policy({Package("KRXAudio_24.1.0.zip", "24.1.0")});
  std::vector<std::pair<pid_t, std::string>> decoys;
  std::vector<bool> otherUser;
  // Named as the bundle's executable, as the other dialog would be.
  const std::string exe = bundle_.bundle() + "/Contents/MacOS/HUpgradeDialog";
  struct Row {
    bool otherUser;
    const char* home;  // null: this session's
    std::string name;  // its command line
    bool sameExecutable;
  };
  const std::string otherHome = host_.root() + "/another-session";
  ASSERT_TRUE(Sh("mkdir -p " + Q(otherHome)));
  Row rows[] = {{true, nullptr, exe, true}, {false, otherHome.c_str(), exe, true},
                {false, nullptr, "HUpgradeDialog.app", false}};
  for (const Row& r : rows) {
    if (r.otherUser && geteuid() != 0) continue;
    pid_t pid = fork();
    if (pid == 0) {
      if (r.otherUser && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
      if (r.home) setenv("HOME", r.home, 1);
      unsetenv("KRX_DIALOG_RECORD");
      // The others run the dialog's own program; the last only says its name.
      if (r.sameExecutable)
        execl(KRX_FAKE_DIALOG, r.name.c_str(), static_cast<char*>(nullptr));
      else
        execl("/bin/sleep", r.name.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    decoys.push_back({pid, r.name});
    otherUser.push_back(r.otherUser);
  }
  for (size_t i = 0; i < decoys.size();) {
    const auto& d = decoys[i];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t gone = 0;
    while (Slurp("/proc/" + std::to_string(d.first) + "/cmdline").rfind(d.second, 0) != 0 &&
           std::chrono::steady_clock::now() < until && (gone = waitpid(d.first, &status, WNOHANG)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A build tree under a folder only its owner may enter (a private temporary
    // folder) cannot be run by another user: that row cannot be made there.
    if (gone == d.first && otherUser[i] && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      std::printf("[   NOTE   ] the other user cannot run %s here: that row is left out\n", KRX_FAKE_DIALOG);
      decoys.erase(decoys.begin() + static_cast<std::ptrdiff_t>(i));
      otherUser.erase(otherUser.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ASSERT_NE(gone, d.first) << d.second << " ended before it could stand as a decoy (status " << status << ")";
    ASSERT_EQ(Slurp("/proc/" + std::to_string(d.first) + "/cmdline").rfind(d.second, 0), 0u);
    ++i;
  }
  std::vector<pid_t> pids;
  for (const auto& d : decoys) pids.push_back(d.first);
  int status = Wait(Start());
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    Wait(pid);
  }
  EXPECT_TRUE(bundle_.WaitGone());
  EXPECT_EQ(status, 0);
  std::vector<std::string> stages = bundle_.Received();
  EXPECT_NE(std::find(stages.begin(), stages.end(), "wait_for_user_commit"), stages.end());
  EXPECT_EQ(ScriptRuns(), Installed("KRXAudio_24.1.0.zip"));
}

// A 200 MiB portal answer and a 200 MiB version.xml: refused before they are
// read whole, with the tool's memory far below their size.
TEST_F(ZenoRunnerPass, OutsideTextsAreBoundedBeforeTheyAreRead) {
  auto measured = [&](long* maxRssKb) {
    pid_t pid = Start({"-userCommit"});
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    *maxRssKb = usage.ru_maxrss;
    EXPECT_TRUE(bundle_.WaitGone());
    return status;
  };
  routes_[kPolicy] = {{"status", 200}, {"junk", 200 << 20}};
  Apply();
  long rss = 0;
  measured(&rss);
  EXPECT_LT(rss, 100 << 10) << "kB";
  EXPECT_NE(Logs().find("the answer is larger than 4194304 bytes"), std::string::npos);

  std::string spaces(200 << 20, ' ');
  Policy({Made("KRXHugeXml_24.1.0.zip", "24.1.0", [&](PackageRecipe& r) { r.outerFiles = {{"version.xml", spaces}}; })});
  spaces.clear();
  spaces.shrink_to_fit();
  measured(&rss);
  EXPECT_LT(rss, 100 << 10) << "kB";
  std::vector<nlohmann::json> reports = Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()[0]["error_description"],
            "unzip failed: package name=KRXHugeXml_24.1.0.zip: version.xml is larger than 1048576 bytes");
  EXPECT_TRUE(ScriptRuns().empty());
}
