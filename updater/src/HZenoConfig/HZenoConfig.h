// The update task's records and the JSON form of the status file.
#ifndef HZENO_CONFIG_H
#define HZENO_CONFIG_H

#include <cstdint>
#include <string>

#include "HVellum.h"

#define SCRIPT_END ".sh"

enum UpdateStatus : int32_t {
  NO_STATUS = -2000,
  WAIT_FOR_VERIFY = 0,
  WAIT_FOR_DOWNLOAD = 1,
  WAIT_FOR_UPGRADE = 2,
  UPGRADING = 3,
  NOT_TARGET_COMPONENT = 4,
  REPORT_RESULT = 5,
  SWITCH_TO_ADMIN_FORCE = 6,
  WAIT_FOR_USER_COMMIT = 100,
  WAIT_FOR_REBOOT = 101,
  USER_SET_TIMER_TASK = 102,
  WAIT_FOR_USER_DISCONNECT = 200,
  WAIT_FOR_USER_CONNECT = 300,
  ZENO_UPGRADE_SUCCESS = 1000,
  ZENO_NOT_IN_UPGRADE_COMPONENT = 1001,
  ZENO_UPGRADE_FAILED = -1000,
  ZENO_UPGRADE_CHECK_FAILED = -1001,
  ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS = -1002,
};

enum AccessType : int32_t {
  PRIVATE = 1,
  INTERNET = 2,
};

struct FlagInfo {
  int32_t packageMode = -1;
  int32_t packageProductType = -1;
  int32_t packageType = -1;
  int32_t packageOsType = -1;
  int32_t chipArchitecture = -1;
  int32_t krxType = -1;
};

struct VersionInfo {
  VersionInfo() = default;

  std::string id;
  FlagInfo versionFlagInfo;
  std::string packageName;
  std::string microServiceName;
  std::string packageVersion;
  std::string currentVersion;
  std::string internetDownloadUrl;
  std::string vpnDownloadUrl;
  std::string cdnUrl;
  std::string dnsIpPort;
  std::string downloadUrl;
  std::string cdnSpeedUrl;
  int64_t isAutoUpdate = -1;
  std::string versionDesc;
  int64_t versionState = -1;
  int64_t rollbackFlag = 0;
  std::string componentName;
  bool enablePackageDownloadVerify = true;
  bool tmvUpgradeCompatible = false;
  std::string peerVerifyOmitList;
  std::string hostVerifyOmitList;
  std::string cmsblkOmitList;
  int64_t reboot = 0;
  UpdateStatus status = WAIT_FOR_VERIFY;
  std::string downloadIp;
  int64_t installTimes = 0;
  int32_t preInstallReturnCode = 0;
  int32_t installReturnCode = 0;
  int32_t postInstallReturnCode = 0;
  // The process group of the script run in progress and when it started
  // (seconds since the epoch); 0 when none runs.
  int64_t scriptGroup = 0;
  int64_t scriptStarted = 0;
  // What tells that run from another process given the same number later:
  // the boot it ran in and its start in clock ticks after that boot. Records
  // written without them name no run this engine can know as its own.
  std::string scriptBootId;
  int64_t scriptStartTicks = 0;
  std::string installScript = std::string("preinstall") + SCRIPT_END;
  std::string innerPackageName;
  std::string errorMsg;
  std::string startTime;
  std::string endTime;
  bool supportCoverInstall = false;
  int32_t installMethod = 0;
  bool omitDownload = false;
  bool omitClear = false;
};

void VersionFlagJsonToObject(HVellum::Value& flags, FlagInfo& out);
void VersionFlagObjectToJson(FlagInfo& info, HVellum::Value& flags);
void UpdateStatusJsonToObject(HVellum::Value& element, VersionInfo& info);
void UpdateStatusObjectToJson(VersionInfo& info, HVellum::Value& element);
void ExtendInfoJsonToObject(HVellum::Value& element, VersionInfo& info);
void ExtendInfoObjectToJson(VersionInfo& info, HVellum::Value& element);
AccessType GetAccessTypeFromString(const std::string& text);
std::string AccessTypeEnumToString(AccessType type);
std::string ReadFile(const std::string& path);

#endif
