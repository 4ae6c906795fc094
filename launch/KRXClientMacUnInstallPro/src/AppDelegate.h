// The uninstaller's logic: on the user's confirmation it ends the running
// client and browser, then removes the client's bundles and folders in order.
#ifndef KRX_UNINSTALL_APPDELEGATE_H
#define KRX_UNINSTALL_APPDELEGATE_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "UninstallServices.h"

class AppDelegate {
public:
  struct Services {
    uninstall::Ui* ui;
    uninstall::RunningApps* apps;
    uninstall::FileOps* files;
    uninstall::PrivilegedRunner* privileged;
    uninstall::Strings* strings;
    uninstall::SysLog* syslog;
    std::string settingsFile;  // the "Settings" property list
  };
  explicit AppDelegate(const Services& services);
  ~AppDelegate();

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  std::string getAppNameFromBundle();
  std::string localizedContentInKey(const std::string& key, const std::string& text);
  void closeWindow(bool isMainWindow);
  void cancel();
  void uninstall();
  void startUninstall();
  bool removeFiles(const std::string& path);
  std::vector<std::string> findProcesses();
  void killProcessesNamed(const std::vector<std::string>& names);

  // Waits for a removal started by uninstall() (for the front end's shutdown and tests).
  void WaitForRemoval();
  const std::vector<std::string>& Paths() const { return _unistall_app_paths; }
  const std::string& AppName() const { return _app_name; }

private:
  Services s;
  std::vector<uninstall::RunningApp> _running_applications_array;
  std::string _app_name;
  std::vector<std::string> _unistall_app_paths;
  std::vector<std::string> _exists_app_components;
  std::thread m_worker;
};

#endif
