// The dialog bundle laid out under KRX_ROOT with the fake dialog program as its
// executable, the open stand-in on PATH, and what the fake dialog recorded.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HUpdaterBasic.h"
#include "ZenoStartupFixture.h"

namespace zenotest {

class DialogBundle {
public:
  explicit DialogBundle(HostDirs& host)
      : host_(host),
        record_(host.root() + "/dialog-record.jsonl"),
        path_("PATH", (host.bin() + ":" + KRX_PLATFORM_BIN_DIR + ":" + getenv("PATH")).c_str()),
        recordEnv_("KRX_DIALOG_RECORD", record_.c_str()) {
    // Dialogs the open stand-in detaches come back to this process, which
    // reaps them: an unreaped one would still be listed as running.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string contents = bundle() + "/Contents";
    WriteText(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key>\n  <string>HUpgradeDialog</string>\n</dict>\n</plist>\n");
    std::system(("mkdir -p '" + contents + "/MacOS' && ln -sf '" + std::string(KRX_FAKE_DIALOG) + "' '" + contents +
                 "/MacOS/HUpgradeDialog'").c_str());
    // The engine and WaitGone ask "ps -ef" whether a dialog runs: only this
    // test's processes are listed, not the dialogs of tests running beside it.
    std::string dialog = KRX_FAKE_DIALOG;
    std::string ps = dialog.substr(0, dialog.rfind('/') + 1) + "krx_fake_ps";
    std::system(("ln -sf '" + ps + "' '" + host.bin() + "/ps'").c_str());
  }
  ~DialogBundle() {
    // Every fake dialog this test started ends with it.
    for (int pid : Pids()) kill(pid, SIGKILL);
    WaitGone();
  }
  void Reap() const {
    for (int pid : Pids()) waitpid(pid, nullptr, WNOHANG);
  }
  std::string bundle() const {
    return host_.sys() + "/Applications/Nimbrel.app/Contents/Applications/HUpgradeDialog.app";
  }
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }
  // The stages the dialog received, in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    for (const nlohmann::json& r : Records())
      if (r.contains("recv") && r["recv"].is_object()) out.push_back(r["recv"].value("stage", ""));
    return out;
  }
  std::vector<int> Pids() const {
    std::vector<int> out;
    for (const nlohmann::json& r : Records())
      if (r.contains("pid")) out.push_back(r["pid"].get<int>());
    return out;
  }
  bool Ended() const {
    for (const nlohmann::json& r : Records())
      if (r.contains("ended")) return true;
    return false;
  }
  // Until no dialog process runs any more.
  bool WaitGone(int seconds = 15) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      Reap();
      if (!HUpdaterBasic::IsProgramRunning("HUpgradeDialog.app")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void ClearRecord() { unlink(record_.c_str()); }
  const std::string& record() const { return record_; }

private:
  HostDirs& host_;
  std::string record_;
  ScopedEnv path_, recordEnv_;
};

}  // namespace zenotest
