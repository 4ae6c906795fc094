// Installs downloaded, verified packages by running their three scripts.
#ifndef UPDATER_INSTALLER_H
#define UPDATER_INSTALLER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "HZenoConfig.h"
#include "HZenoExport.h"

class HZenoUpdate;

#define SEPARATOR "/"

// How long one script run may take before its process group is ended.
constexpr std::chrono::milliseconds kScriptTimeout = std::chrono::seconds(300);

// Runs "bash <script> <try> <previous code>" in a process group of its own,
// with standard input at end of file and no descriptor of the caller but
// standard output and error. Gives the exit status (0-255); 101 when the
// child cannot be started or bash cannot be executed; 128 + signal when a
// signal ended it; -1 when it outlived the timeout (the whole group is then
// ended and reaped, so no copy of it runs on) or its end cannot be learnt.
// started, when set, is given the group's id once the group exists.
HZENO_API int ExecuteLinuxBashScript(const std::string& scriptPath, int64_t tryNumber, int32_t previousCode,
                                     std::chrono::milliseconds timeout = kScriptTimeout,
                                     const std::function<void(int)>& started = nullptr);

// Whether any live (not zombie) process is in the process group.
HZENO_API bool IsProcessGroupAlive(int group);
// A run that an earlier pass left behind (its group in the record). It is
// that run only when the group's leader started in this boot at the recorded
// clock tick; anything else holding the number (after a reboot or a wrap of
// the process numbers) is left alone. The run is waited for until its own
// time-out, counted from its start on the boot clock whatever the wall clock
// says, then its group is ended. false when it could not be ended.
HZENO_API bool SettleLeftRun(VersionInfo& record, std::chrono::milliseconds timeout);
// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
HZENO_API std::string CurrentBootId();
// When the process started, in clock ticks after boot (/proc/<pid>/stat
// field 22); -1 when it does not exist.
HZENO_API int64_t ProcessStartTicks(int pid);

class HZENO_API UpdaterInstaller {
public:
  UpdaterInstaller(const std::string& packageDir, const std::string& versionKeyfilePath, int32_t endpointType,
                   HZenoUpdate* engine);
  ~UpdaterInstaller();

  void InstallPackage(std::vector<VersionInfo>& list);
  int InstallSinglePackage(VersionInfo& record);
  int InstallSinglePackageTask(VersionInfo& record);
  int ExecuteInstallScriptAndSaveStatus(const std::string& scriptPath, VersionInfo& record);
  int ExecuteInstallScript(const std::string& scriptPath, int64_t tryNumber, int32_t previousCode,
                           VersionInfo& record);
  int GetWaitForInstallPackagePos(const std::string& text, const std::vector<VersionInfo>& list) const;
  int GetUpdatingPackagePos(const std::vector<VersionInfo>& list) const;
  int32_t GetPreviousScriptRet(const VersionInfo& record) const;
  void SetNextScript(VersionInfo& record) const;
  void SetScriptReturnCode(VersionInfo& record, int32_t code) const;
  bool ScriptNeedReboot(const std::string& scriptName, int64_t rebootBits) const;
  int SavePackageVersionOnDisk(const VersionInfo& record) const;
  std::string ScriptDir(const VersionInfo& record) const;

  int PostUpdateStatus();
  int SendUpdateStatusToVNL(const std::string& word);
  int PostAgentUpdateStatusToZeno(UpdateStatus status, const std::string& text);
  void SendUpdateStageToDialog(const VersionInfo& record);
  int SaveVersionInfo(bool quiet);

  // Tests shorten the bound of a script run.
  void SetScriptTimeout(std::chrono::milliseconds timeout) { m_scriptTimeout = timeout; }

private:
  void InstallAt(std::vector<VersionInfo>& list, int pos);

  std::string m_packageDir;
  std::string m_versionKeyfilePath;
  int32_t m_endpointType;
  HZenoUpdate* m_engine;
  std::chrono::milliseconds m_scriptTimeout = kScriptTimeout;
};

#endif
