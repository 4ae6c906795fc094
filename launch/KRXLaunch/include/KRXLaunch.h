// The launcher: starts the session viewer and the updater for a launch link,
// or runs one of its command words.
#ifndef KRX_LAUNCH_H
#define KRX_LAUNCH_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LauncherUrlParser.h"

using ArgVector = std::vector<std::string>;

// Installed locations; absolute paths are resolved under KRX_ROOT.
std::string ViewerBundlePath();
std::string UpdaterToolPath();
extern const char* const AUTOSTART_OPTIONS_FILE;

class HLaunchApp {
public:
  virtual ~HLaunchApp() = default;
  virtual bool LaunchApp(const std::string& path, const ArgVector& arguments);
  std::string MakeupCmdArgs(const ArgVector& arguments);
  bool LaunchAppForInner(const std::string& path, const std::string& argText) const;
  // words, when given, is the updater's argument list as built from the link's values;
  // otherwise the joined arguments are split at blanks.
  bool LaunchMacUpdater(const std::string& toolPath, const ArgVector& arguments,
                        const ArgVector& words = ArgVector());
};

class HLaunchViewer : public HDataParse, public HLaunchApp {
public:
  int ParseData(const std::string& data, const std::string& delimiter, ArgVector& out) override;
  bool LaunchViewer(const ArgVector& args);
};

class HLaunchUpdater : public HDataParse, public HLaunchApp {
public:
  int ParseData(const std::string& data, const std::string& delimiter, ArgVector& out) override;
  bool LaunchUpdater(const ArgVector& args, const ArgVector& words = ArgVector());
};

class HLaunchNimbrel {
public:
  bool LaunchNimbrel() const { return true; }
};

class KRXLaunch {
public:
  KRXLaunch();
  int LaunchCloud(ArgVector& args);
  // The updater's words for the next "ClientUpdater" run, built from the link's values.
  void SetUpdaterWords(const ArgVector& words) { m_updaterWords = words; }

  static void LaunchNimbrel(ArgVector& args);
  static void LaunchKRXViewer(ArgVector& args);
  void LaunchUpdater(ArgVector& args);
  static void LaunchNimbrelFromAutoStart(ArgVector& args);

private:
  std::map<std::string, std::function<void(ArgVector&)>> m_commands;
  ArgVector m_updaterWords;
};

void AddParameter(ArgVector& args);
ArgVector ConstructKRXViewerArgs(const LauncherUrlParser& parser);
// Throws std::out_of_range when the link has no pxUrl or token.
ArgVector ConstructUpdaterArgs(const LauncherUrlParser& parser);
ArgVector ConstructUpdaterWords(const LauncherUrlParser& parser);
// The refusal line for a link without pxUrl or token.
std::string MissingKeysReason(const LauncherUrlParser& parser);
// A value that would read as an option, or holds a control character, is refused.
bool IsSafeUpdaterValue(const std::string& value);

// The whole program, for tests: returns the exit status.
int KRXLaunchMain(int argc, char** argv);

#endif
