// What the uninstaller needs of the desktop and the system, behind small
// interfaces so that its logic runs with a Qt front end here and with test fakes.
#ifndef KRX_UNINSTALL_SERVICES_H
#define KRX_UNINSTALL_SERVICES_H

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace uninstall {

// The window: two texts, two buttons, a progress indicator, and alerts.
class Ui {
public:
  virtual ~Ui() = default;
  virtual void SetWindowTitle(const std::string& text) = 0;
  virtual void SetTitleText(const std::string& text) = 0;
  virtual void SetContentsText(const std::string& text) = 0;
  virtual void SetCancelTitle(const std::string& text) = 0;
  virtual void SetUninstallTitle(const std::string& text) = 0;
  virtual void SetCancelEnabled(bool on) = 0;
  virtual void SetUninstallEnabled(bool on) = 0;
  virtual void SetUninstallVisible(bool on) = 0;
  virtual void SetProgress(bool visible, bool animating) = 0;
  virtual void MakeCancelDefault() = 0;
  // A modal question; true when the default button was chosen.
  virtual bool Confirm(const std::string& message, const std::string& informative,
                       const std::string& defaultButton, const std::string& otherButton) = 0;
  // An error alert, posted to the main thread; the caller does not wait for it.
  virtual void PresentError(const std::string& text) = 0;
  // Runs work on the main thread, after the caller's current work.
  virtual void RunOnMainThread(std::function<void()> work) = 0;
  virtual void HideWindow() = 0;
  virtual void Quit() = 0;
};

struct RunningApp {
  pid_t pid = 0;
  std::string executableName;  // last component of the executable's path
};

class RunningApps {
public:
  virtual ~RunningApps() = default;
  virtual std::vector<RunningApp> List() = 0;
  virtual void ForceTerminate(const RunningApp& app) = 0;
};

class FileOps {
public:
  enum Result { Removed, NoPermission, Failed };
  virtual ~FileOps() = default;
  virtual bool IsDirectory(const std::string& path) = 0;  // false when nothing is there
  virtual Result RemoveTree(const std::string& path, std::string* error) = 0;
};

// Runs a command with administrator rights; the user may refuse.
class PrivilegedRunner {
public:
  virtual ~PrivilegedRunner() = default;
  virtual bool Run(const std::vector<std::string>& argv, std::string* errorMessage) = 0;
};

class Strings {
public:
  virtual ~Strings() = default;
  // The localised text; a missing key gives the key itself.
  virtual std::string Get(const std::string& key) = 0;
};

class SysLog {
public:
  virtual ~SysLog() = default;
  virtual void Write(const std::string& line) = 0;
};

// A string table in the "key" = "value"; format.
class TableStrings : public Strings {
public:
  explicit TableStrings(const std::string& text);
  std::string Get(const std::string& key) override;

private:
  std::map<std::string, std::string> m_table;
};

// The system's own services on this platform.
class ProcRunningApps : public RunningApps {
public:
  std::vector<RunningApp> List() override;
  void ForceTerminate(const RunningApp& app) override;
};

class LocalFileOps : public FileOps {
public:
  bool IsDirectory(const std::string& path) override;
  Result RemoveTree(const std::string& path, std::string* error) override;
};

// pkexec asks the user to authenticate.
class PkexecRunner : public PrivilegedRunner {
public:
  bool Run(const std::vector<std::string>& argv, std::string* errorMessage) override;
};

class StderrSysLog : public SysLog {
public:
  void Write(const std::string& line) override;
};

}  // namespace uninstall

#endif
