// File, text, time and host utilities of the update engine.
#ifndef HUPDATER_BASIC_H
#define HUPDATER_BASIC_H

#include <string>
#include <vector>

#include "HClock.h"
#include "HZenoConfig.h"
#include "HZenoExport.h"
#include "HZenoUpdaterDefine.h"

#define SEPARATOR "/"

class HZENO_API HUpdaterBasic {
public:
  // Time stamps; the empty text when formatting fails.
  static HClock GetCurrentUtcTime();
  static std::string GetCurrentUtcStrTime();
  static std::string GetCurrentCloudStyledUtcTime();
  static std::string GetCurrentCloudStyledTime();
  static std::string GetCurrentStrTime();

  static bool IsFileExist(const std::string& path);
  static bool IsDirExist(const std::string& path);
  static int CreateAllDir(const std::string& path);
  static void LowerLetterToUpperLetter(std::string& text);
  static void UpperLetterToLowerLetter(std::string& text);
  static std::string ToLowerCase(const std::string& text);
  static std::string GetDomain(const std::string& url);
  static bool IsStrInList(std::string list, const std::string& item);
  static bool IsNewerVersion(const std::string& first, const std::string& second);
  static bool IsFinishStatus(UpdateStatus status);
  static std::string ConvertOsTypeEnumToString(OsType type);
  static std::string CovertChipArchitectureEnumToString(ChipArchitecture chip);
  static ChipArchitecture CovertChipArchitectureStringToEnum(const std::string& word);

  static std::string GetManagerNicMacAddress();
  static std::string GetBindIp();
  static std::vector<std::string> GetNameServer(const std::string& mac);
  static std::string GetTaskIdFromRegistry();
  static std::string GetUniqueTaskId();
  static int RebootMachine();
  static void CleanRemoveFileList();

  static int RemoveFile(const std::string& path);

  // Host facts and file moves.
  static bool FileContainStr(const std::string& path, const std::string& what);
  static int RemainingDiskSpace();
  static ChipArchitecture GetChipArchitecture();
  static OsType GetClientOsTypeFromOsRelease();
  static int UpdaterCopyFile(const std::string& src, const std::string& dst, bool overwrite);
  static int UpdaterMoveFile(const std::string& src, const std::string& dst, bool overwrite);
  static bool HasAccessControl();
  static int GetRandomIntervalSeconds(int seconds);

  // Other processes. Programs are started by argument vector, never through a shell.
  static bool IsProgramRunning(const std::string& name);
  // Whether a process of this user whose command line holds name as a whole
  // word runs with this process's HOME (so with its dialog channel).
  static bool IsProgramRunningForSession(const std::string& name);
  // Whether a process of this user and session (its HOME) runs the file at
  // executable (the same file, by /proc/<pid>/exe), whatever its command line
  // says; or the file that was at that path before it was replaced or removed.
  static bool IsExecutableRunningForSession(const std::string& executable);
  static bool HasInvalidCmdSymbol(const std::string& text);
  static int StartBinForMac(const std::string& bundlePath, const std::vector<std::string>& arguments);
  // environment: "NAME=value" assignments added to the updater's own.
  static int StartBinForLinux(const std::string& libraryPath, const std::string& program,
                              const std::vector<std::string>& arguments, const std::vector<std::string>& environment);
  static int StartBinForWindows(const std::string& program, const std::string& arguments);
  static int WindowsBlockShellExecuteWithTimeout(const std::string& command, int timeoutMs);
  static int WindowsBlockRunProcessWithTimeout(const std::string& program, const std::string& arguments,
                                               int timeoutMs);

  // The package's version.xml.
  static std::string GetStringValueOfKeyFromXml(const std::string& path, std::string key);
  static ChipArchitecture GetChipArchitectureFromPackage(const std::string& path);
  static bool IsValidChips(const std::string& path, ChipArchitecture host);
};

HZENO_API void FormatMacAddress(std::string& mac);
HZENO_API std::vector<int> VersionToNumberList(std::string version);
HZENO_API std::vector<std::string> GetRemoveList();
HZENO_API void RemoveFiles(const std::vector<std::string>& paths, std::vector<std::string>& remain);
HZENO_API void SaveRemainFiles(const std::vector<std::string>& remain);
HZENO_API void CleanRemoveFileListTask();

#endif
