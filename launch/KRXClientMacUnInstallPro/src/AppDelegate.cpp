/*
 * Drives the uninstaller's window and removes the application through the services it is given.
 * Launching settles the name, the paths and the process names; uninstall() then looks for running
 * programs, asks before ending them, and leaves the file removal to a worker thread. The worker
 * hands its closing window changes to the main thread. It uses members of this object, so
 * termination and destruction both wait for it.
 */
#include "AppDelegate.h"

#include <cstdlib>

#include "KrxPlist.h"
#include "KrxRoot.h"

AppDelegate::AppDelegate(const Services& services) : s(services) {}

AppDelegate::~AppDelegate() { WaitForRemoval(); }

void AppDelegate::WaitForRemoval() {
  if (m_worker.joinable()) m_worker.join();
}

std::string AppDelegate::getAppNameFromBundle() {
  std::string name = "Nimbrel";
  if (s.settingsFile.empty()) return name;
  std::string fromFile = KrxPlistDictString(s.settingsFile, "app_info", "app_name");
  // A name with a path separator would point the removal elsewhere.
  if (!fromFile.empty() && fromFile.find('/') == std::string::npos) name = fromFile;
  return name;
}

std::string AppDelegate::localizedContentInKey(const std::string& key, const std::string& text) {
  std::string format = s.strings->Get(key);
  // Only the first placeholder is filled: "Remove %@?" with "Nimbrel" gives "Remove Nimbrel?". A
  // text without one comes back unchanged.
  size_t at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, text);
  return format;
}

void AppDelegate::applicationDidFinishLaunching() {
  s.ui->SetProgress(false, false);
  _running_applications_array.clear();
  _app_name = getAppNameFromBundle();
  s.syslog->Write("appname is " + _app_name);
  // Order matters, because removal stops at the first path that fails and leaves the later ones in
  // place.
  _unistall_app_paths = {
      localizedContentInKey("app_path", _app_name),
      "/Applications/Cirrolet.app",
      "~/Library/Application Support/Tallisk",
      "~/Library/Logs/Tallisk",
      "~/Library/Application Support/Nimbrel",
      "~/Library/Logs/Nimbrel",
      "~/.local/share/data/Orvane/Nimbrel",
  };
  _exists_app_components = {_app_name, "Safari"};
  s.ui->SetWindowTitle(localizedContentInKey("window_title", _app_name));
  s.ui->SetTitleText(localizedContentInKey("app_title", _app_name));
  s.ui->SetCancelTitle(s.strings->Get("app_cancel_btn"));
  s.ui->SetUninstallTitle(s.strings->Get("app_uninstall_btn"));
  s.ui->SetContentsText(localizedContentInKey("app_contents", _app_name));
  s.ui->MakeCancelDefault();
}

void AppDelegate::applicationWillTerminate() {
  WaitForRemoval();
  _running_applications_array.clear();
}

void AppDelegate::closeWindow(bool isMainWindow) {
  if (isMainWindow) s.ui->Quit();
}

void AppDelegate::cancel() {
  s.ui->HideWindow();
  s.ui->Quit();
}

// Besides returning the names, this appends the matching programs to _running_applications_array,
// which killProcessesNamed() works from. A program running twice is listed twice.
std::vector<std::string> AppDelegate::findProcesses() {
  std::vector<std::string> found;
  for (const auto& app : s.apps->List()) {
    for (const auto& name : _exists_app_components) {
      if (app.executableName == name) {
        found.push_back(name);
        _running_applications_array.push_back(app);
      }
    }
  }
  return found;
}

void AppDelegate::killProcessesNamed(const std::vector<std::string>& names) {
  (void)names;
  // The names are not consulted: what findProcesses() collected is ended, so it must have run
  // before.
  for (const auto& app : _running_applications_array) s.apps->ForceTerminate(app);
}

void AppDelegate::uninstall() {
  // Assigning to a thread that is still joinable terminates the program, so an earlier run is
  // joined first.
  if (m_worker.joinable()) m_worker.join();
  s.ui->SetCancelEnabled(false);
  s.ui->SetUninstallEnabled(false);
  s.ui->SetProgress(true, true);
  std::vector<std::string> running = findProcesses();
  if (!running.empty()) {
    std::string list;
    for (const auto& name : running) list += "  " + name;
    bool goOn = s.ui->Confirm(s.strings->Get("alert_title"), localizedContentInKey("alert_contents", list),
                              s.strings->Get("alert_default_btn"), s.strings->Get("alert_cancel_btn"));
    if (!goOn) {
      s.ui->SetCancelEnabled(true);
      s.ui->SetUninstallEnabled(true);
      s.ui->SetProgress(false, false);
      // Without this, the next attempt would add to the old list and try to end programs that may
      // have gone.
      _running_applications_array.clear();
      return;
    }
    killProcessesNamed(running);
  }
  m_worker = std::thread([this] { startUninstall(); });
}

void AppDelegate::startUninstall() {
  std::string outcome = localizedContentInKey("uninstall_success", _app_name);
  for (const auto& path : _unistall_app_paths) {
    if (!removeFiles(path)) {
      outcome = s.strings->Get("uninstall_fail");
      break;
    }
  }
  std::string quit = s.strings->Get("app_quit_btn");
  // The texts are captured by value because this function may have returned by the time the window
  // is updated.
  s.ui->RunOnMainThread([this, outcome, quit] {
    s.ui->SetContentsText(outcome);
    s.ui->SetProgress(false, false);
    s.ui->SetCancelTitle(quit);
    s.ui->SetCancelEnabled(true);
    s.ui->SetUninstallVisible(false);
  });
}

bool AppDelegate::removeFiles(const std::string& original) {
  std::string path = original;
  // With HOME set to /Users/a, "~/Library/Logs/Tallisk" becomes "/Users/a/Library/Logs/Tallisk".
  if (!path.empty() && path[0] == '~') {
    const char* home = getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  } else {
    path = KrxSystemPath(path);
  }
  // A path that is no directory counts as done, so components never installed do not fail the
  // removal and it can be repeated.
  if (!s.files->IsDirectory(path)) return true;
  std::string error;
  // Only a lack of permission leads to the privileged rm; other failures are shown to the user at
  // once.
  switch (s.files->RemoveTree(path, &error)) {
    case uninstall::FileOps::Removed:
      return true;
    case uninstall::FileOps::NoPermission: {
      // The path is one argument of its own: nothing in it is read as syntax.
      std::string message;
      if (s.privileged->Run({"/bin/rm", "-R", "-f", path}, &message)) {
        s.syslog->Write("info:uninstall success!");
        return true;
      }
      s.syslog->Write("info:uninstall failure!file path is:" + path + ", error = " + message);
      return false;
    }
    case uninstall::FileOps::Failed:
      s.ui->PresentError(error.empty() ? "cannot remove " + path : error + ": " + path);
      return false;
  }
  return false;
}
