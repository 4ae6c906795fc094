// The update engine object: one per process, holding the current task.
#ifndef HZENO_UPDATE_H
#define HZENO_UPDATE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HPortLink.h"
#include "HVellum.h"
#include "HZenoConfig.h"
#include "HUpdaterCurl.h"
#include "HZenoExport.h"

enum ControlMode : int32_t {
  CONTROL_MODE_NOT_SET = -1000,
  CONTROL_MODE_ADMIN_FORCE = 0,
  CONTROL_MODE_ADMIN_NOTIFY = 1,
  CONTROL_MODE_AUTO_MANUAL = 2,
};

enum EndpointType : int32_t {
  ENDPOINT_AGENT = 0,
  ENDPOINT_CLIENT = 1,
};

// Progress of an agent host without a dialog: text, its length, stage number, progress.
typedef void (*UpgradeProcessCallBack)(const char* text, int length, int stage, int progress);

// A package's bounds when the limits keyfile sets none: 2 GiB.
constexpr int64_t kDefaultMaxPackageBytes = int64_t(2) << 30;
// Outside texts are refused past these sizes before they are parsed.
constexpr int64_t kMaxVersionXmlBytes = int64_t(1) << 20;
constexpr int64_t kMaxSignatureFileBytes = int64_t(16) << 20;
// A download must keep this average rate over its size bound: its deadline
// is the bound at this rate, plus the set-up allowance.
constexpr int64_t kDefaultMinDownloadRate = 64 << 10;
constexpr int64_t kDownloadSetupSeconds = 5;
constexpr int64_t kDefaultLowSpeedSeconds = 60;
constexpr int64_t kDefaultMaxCrlAgeDays = 30;
// Whatever the limits say, a deadline stays within what the clocks can add
// to the present (a century): past it, a deadline would wrap into the past.
constexpr int64_t kMaxDownloadDeadlineSeconds = int64_t(100) * 365 * 86400;
inline int64_t DownloadDeadlineSeconds(int64_t maxBytes, int64_t minRate) {
  if (minRate <= 0) minRate = kDefaultMinDownloadRate;
  if (maxBytes < 0) maxBytes = 0;
  int64_t seconds = maxBytes / minRate + (maxBytes % minRate != 0 ? 1 : 0);
  return seconds > kMaxDownloadDeadlineSeconds - kDownloadSetupSeconds ? kMaxDownloadDeadlineSeconds
                                                                       : kDownloadSetupSeconds + seconds;
}

// The engine's own version.
#define ZENO_UPDATER_VERSION "22.11.2.1130"

class HZENO_API HZenoUpdate {
public:
  static HZenoUpdate* GetInstance();
  // Tests build fresh engines; the process uses the singleton.
  HZenoUpdate();
  virtual ~HZenoUpdate();

  void VersionInfoJsonToObject(HVellum::Value& root);
  void VersionInfoObjectToJson(HVellum::Value& root);
  int ReadVersionInfo();
  bool IsUpdating();
  int SaveVersionInfo(bool quiet);
  void SetAllValidComponentStatus(UpdateStatus status);
  void SetAllValidComponentErrorMsg(const std::string& msg);
  // Empties the task and saves the status file; the save's result.
  int ResetVersionInfo();
  // Makes the root file system writable (write-protected thin clients).
  int CloseWriteProtect();

  // Start-up, once per process. The client's gives 0, or -10000 when a
  // restart is required or HOME is not set.
  int InitClientUpdater(const std::string& portalAddress, const std::string& token, const std::string& rawToken,
                        const std::string& language);
  void InitServerUpdater();
  void InitLog();
  void SetServerPath();
  int ReadTMVVersionInfo();
  int ReadTMVVersionInfoFromIni();
  int ReadTMVVersionInfoFromRegistry();
  void SaveOrRecoverKrxType();
  int GetServerConfigFromIni();
  int GetServerConfig();
  void GetServerConfigFromRegistry();
  void BackupOrRecoverySk();
  int32_t GetWinTMVType();
  bool NeedRestartToCompatibleWithOldConfigPath();
  bool NeedRestartToCleanBackUpFiles();

  // One pass at a time: an advisory lock on the status file's folder, held
  // until UnlockPass or the process ends. False when another pass holds it.
  bool LockPass();
  void UnlockPass();
  // Reads the limits keyfile of the updater's folder; absent values keep the defaults.
  void ReadLimits();

  // The update dialog.
  bool DoesUserCommitUpdaterNow(UpdateStatus status);
  // 0 now, 1 on disconnect, 2 at a chosen time, -2000 no decision.
  int GetUserCommitChoice(UpdateStatus status);
  void SendDownloadingToDialog();
  void SendUpdateStageToDialog(const VersionInfo& record);
  void SendReportingDataToDialog();
  void SendDialogEnd();
  std::string GetUpdateStage();
  void SetUpgradeProcessCallBack(UpgradeProcessCallBack callBack);

  // Portal communication. Results are 0 or -10000 unless said otherwise.
  std::string PxHeader() const;
  int GetConfigFromPX();
  int GetVersionInfoFromPX();
  // Starts the token refresh thread (any earlier one is ended first); it works
  // on copies of the portal address and header taken here.
  void StartPxTokenThread();
  // Clears the run flag, which also aborts a refresh in flight, and joins the thread.
  void StopPxTokenThread();
  void UpdaterPxTokenTask(const std::string& portalAddress, const std::string& header);
  int PostClientUpdateStatusToPX(HVellum::Value& body);
  int PostClientUpdateStatusToPX(UpdateStatus status, const std::string& text);
  int PostClientUpdateStatusToPX();
  std::string GetFirstTaskInternetDownloadDomain();
  int TryConnectQvt();
  // 0 to go on, -9997 when the portal ends the wait.
  int LoopCheckPxWhenQvtConnectFailed();
  // The client's report to the portal, the agent's to the update service.
  int PostUpdateStatus();

  // Status reports.
  std::string GetProgressResult();
  HVellum::Value GetClientUpdateStatusForPX(UpdateStatus status, const std::string& text);
  HVellum::Value GetClientUpdateStatusForPX();
  void SetClientComponentBasicUpdateStatusForPX(HVellum::Value& element, const VersionInfo& record);
  HVellum::Value GetAgentUpdateStatusForZeno(UpdateStatus status, const std::string& text);
  HVellum::Value GetAgentUpdateStatusForZeno();
  void SetAgentComponentBasicUpdateStatusForZeno(HVellum::Value& element, const VersionInfo& record);
  void CreateTaskId();

  // Version check of a new task.
  int CheckVersionInfo();
  int CheckSingleVersionInfo(VersionInfo& record);
  bool IsTargetPackage(VersionInfo& record) const;
  std::string GetPackageVersionFromDisk(const std::string& name) const;
  int SavePackageVersionOnDisk(const VersionInfo& record) const;
  void FilterUpdateComponent();

  // Around the download: the disk-space gate, clean-up, privilege queries.
  bool MeetDownloadRequirement();
  void CleanDownloadDir() const;
  bool HasOmitCleanPackage() const;
  void RemoveVersion(const VersionInfo& record) const;
  static bool HasPropertyPrivileges();
  void StartUpdaterToGetAccessControl();

  // The download stage: fetch, unpack and verify every package to download.
  int DownLoadPackage();
  int DownloadSinglePackage(VersionInfo& record);
  int UnzipVersionInfoPackage(VersionInfo& record);

  // Checks of a downloaded package.
  bool IsValidPackage(VersionInfo& record);
  bool CheckAfterDownload();
  bool IsEnoughFreeDiskSpace();
  bool IsAllowUpgradeWindows() const;

  // The client's road through a task. GetUpdateTaskInfo gives 0 when a task
  // is ready, -10000 when none could be had, or the result of reporting a
  // finished one.
  int GetUpdateTaskInfo();
  bool IsNeedUpdate();
  bool IsUpdateFinish();
  void InstallPackage();
  // 0, or -10000 when a client report failed and a later run reports again.
  int ReportUpdateFinishAndClearEverything();
  void ClearEverything();
  int SetEverythingFailAndResetStatus(const std::string& message);
  void ShowUpdateResult();
  std::string GetUpdateMessage();
  bool IsNeedReboot();
  void SetUserCommit();
  void SetRequirePrivileges();
  void SetAlreadyPickTimeTimeout(bool value);
  bool IsPickTimeTimeoutAlready() const;
  void SetRegisterUpdateDown();
  void EndUpdateDialog();

  // The desktop controller: signed headers, addresses, the update result and
  // the installation state ("start", "end"; 0 at once on the client).
  std::string SetVNLHeader(const std::string& body, const std::string& uri);
  std::string SetVNLHeartBeatHeader(const std::string& body);
  std::set<std::string> GetVnlIp();
  std::set<std::string> GetAllQorIps();
  int SendUpdaterResultToVnlHeartBeat(UpdateStatus status);
  int SendUpdateStatusToVNL(const std::string& word);

  // The update service. The text forms stop at the first address that
  // answers at all, the JSON forms at the first that answers 200.
  std::set<std::string> GetZenoIp();
  int PostToZeno(const std::string& path, const std::string& body, std::string& answer, int& status);
  int PostToZeno(const std::string& path, const std::string& body, HVellum::Value& answer);
  int PostToSingleZeno(const std::string& url, const std::string& header, const std::string& body,
                       std::string& answer, int& status);
  int PostToSingleZeno(const std::string& url, const std::string& header, const std::string& body,
                       HVellum::Value& answer);
  int GetVersionInfoFromZeno();
  int PostAgentUpdateStatusToZeno(HVellum::Value& body);
  int PostAgentUpdateStatusToZeno(UpdateStatus status, const std::string& text);
  int PostAgentUpdateStatusToZeno();
  bool IsUpdateSuccess();
  bool IsDnsFailedExist();
  bool IsSpaceCheckFailed();

  // The snapshot of the desktop around an installation.
  int CreateSnapShotProcedure();
  int SignalCreateSnapshot();
  // 200, -1 when no address answered 200, -10000 without addresses.
  int CheckSnapshotCreationResult(std::string& answer);
  void CheckSnapshotPeriodically();
  int DeactivateUpdateStatusJson();
  int ActivateUpdateStatusJson();

  // The agent's control modes and its pass.
  int32_t GetControlMode() const;
  int GetControlModeInterval() const;
  void UpdateControlMode();
  void AutoManualWaitTask();
  bool IsControlModeChangeToAdminForce();
  int StartUpdateLinuxServerTask();
  bool IsTmvUpgradeCompatible();
  void HandleUserChoiceServer();
  // 0 once the desktop reached the stage's connection state, -10000 when it cannot be read.
  int MoveNextStageUntilConnectStatus(UpdateStatus stage, const std::string& text, UpdateStatus next);
  static std::string ConvertConnectStatusToStr(int32_t stage);
  void ResetUpdaterRegistry();
  void RestoreUpdaterRegistry();
  void TimerTask();
  void ResetUpdaterStatusInRegister();

  std::string m_identityKeyfilePath;
  std::string m_mainServiceKeyfilePath;
  std::string m_desktopInfoKeyfilePath;
  std::string m_agentVersionFilePath;
  std::string m_versionKeyfilePath;
  std::string m_statusFilePath;
  bool m_jsonfileActiveFlag = true;
  std::string m_downloadDir;
  std::string m_uuid;
  std::string m_sidList;
  std::string m_tenantId;
  std::string m_userName;
  std::string m_userId;
  std::string m_agentVersion;
  std::string m_secretKey;
  std::string m_accessToken;
  std::string m_token;
  std::string m_portalAddress;
  std::string m_nimbrelId;
  std::string m_taskId;
  std::string m_snapshotJobId;
  std::string m_snapshotTiming = "BeforeUpdater";
  bool m_snapshotAlready = false;
  bool m_allowWin7Upgrade = false;
  bool m_alreadyPickTimeTimeout = false;
  int64_t m_zenoPostTimes = 0;
  int64_t m_installTimer = 0;
  int64_t m_reportResultTime = 0;
  int32_t m_productType = -1;
  int32_t m_osType = -1;
  int32_t m_chipType = -1;
  int32_t m_updateStatus = NO_STATUS;
  int32_t m_controlMode = CONTROL_MODE_NOT_SET;
  int64_t m_versionCheckInterval = -1;
  std::string m_language = "auto";
  int32_t m_useVnlToUpgrade = -1;
  int32_t m_accessType = INTERNET;
  bool m_downloadHostUnreachable = false;
  std::string m_zenoQueryVersion = "v2/";
  std::vector<VersionInfo> m_versionInfoLists;
  // The updater's own folder (its CA files, the kept revocation lists, its limits).
  std::string m_updaterDir;
  // Bounds of one package: the bytes downloaded, the bytes an archive unpacks to.
  int64_t m_maxDownloadBytes = kDefaultMaxPackageBytes;
  int64_t m_maxUnpackedBytes = kDefaultMaxPackageBytes;
  int64_t m_minDownloadRate = kDefaultMinDownloadRate;
  // One deadline for every download of a pass, set as its download stage
  // begins; unset, each download gets the allowance of its own.
  std::chrono::steady_clock::time_point m_downloadDeadline{};
  // How long a download may stay below 30 bytes a second before the attempt fails.
  int64_t m_lowSpeedSeconds = kDefaultLowSpeedSeconds;
  // Why the engine could not start, for the user (empty when it did or the log tells).
  std::string m_initFailure;
  int64_t m_maxCrlAgeDays = kDefaultMaxCrlAgeDays;
  // Set when another pass held the lock at start-up.
  bool m_anotherPassRunning = false;
  bool m_initialised = false;
  UpgradeProcessCallBack m_upgradeProcessCallBack = nullptr;
  bool m_userCommit = false;
  bool m_requirePrivileges = false;
  bool m_userCommitDownload = false;
  int32_t m_endpointType = ENDPOINT_AGENT;
  HPortLinkSocket m_dialogChannel;
  std::atomic<bool> m_tokenThreadRunning{false};
  std::thread m_tokenThread;

private:
  int m_passLockFd = -1;
  HVellum::Value ClientBody(const UpdateStatus* status, const std::string& text);
  HVellum::Value AgentBody(const UpdateStatus* status, const std::string& text);
};

// Paths by endpoint and OS type.
HZENO_API std::string LogPath(int32_t endpointType, int32_t osType);
HZENO_API std::string GetExceptionPath(int32_t endpointType, int32_t osType);
HZENO_API std::string GetDownloadPath(int32_t osType);
HZENO_API int32_t CovertServerOsTypeStringToEnum(const std::string& text);
// Creates the directory that holds a file path.
HZENO_API void CheckDirExist(const std::string& path);

// The dialog channel. Results are 0 or -10000; the engine gives the language,
// the endpoint and the keyfile paths (the process's engine by default).
HZENO_API int StartDialog(HPortLinkSocket& channel, const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API int HandShakeWithDialog(HPortLinkSocket& channel);
HZENO_API int CloseDialogIpc(HPortLinkSocket& channel);
HZENO_API int SendUpdaterInfo(HPortLinkSocket& channel, HVellum::Value& message,
                              const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API int BlockReadUpdaterInfo(HPortLinkSocket& channel, HVellum::Value& message,
                                   const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API int WaitForUserCommit(HPortLinkSocket& channel, std::string& stage,
                                const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API std::string GetArguments(const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API std::string GetUiPath(const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API std::string GetUiLibPath(const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API std::string GetDisplayNumber(const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
// Whether a package's error text reports one of the disk-space failures.
HZENO_API bool IsDiskSpaceFailureText(const std::string& text);

// Version check: true on the agent, or when target is newer than current.
HZENO_API bool IsValidVersion(int32_t endpointType, const std::string& current, const std::string& target);

// Bytes free for this user on the file system of dir; -1 when unknown.
HZENO_API int64_t FreeBytesAt(const std::string& dir);
// Removes a directory tree without following links: 0, or -1 when the
// directory cannot be opened (a link to a directory is not opened).
HZENO_API int RemoveDir(const std::string& path);
HZENO_API bool IsSystemUpdating();

// A name from the task or a package that becomes part of a path: one plain
// file name. Otherwise false, with the reason in why.
HZENO_API bool IsPlainFileName(const std::string& name, std::string* why = nullptr);

// Every path of one package in the download directory, all from its package
// name and the inner archive name of its version.xml. The installer runs
// scripts only from verifiedTree, which only the verified inner archive fills.
struct HZENO_API PackagePaths {
  std::string archive;       // <download dir>/<package name>
  std::string outerDir;      // the outer archive's tree: the package name up to its ".zip"
  std::string versionXml;    // <outerDir>/version.xml
  std::string innerArchive;  // <outerDir>/<inner name>; empty while the inner name is not known
  std::string verifiedTree;  // <outerDir>/<inner name up to its ".zip">: the scripts' folder
};
// False, with the reason in why, when the package name, or the inner name
// when one is set, is not one plain name ending in a single ".zip".
HZENO_API bool GetPackagePaths(const std::string& downloadDir, const VersionInfo& record, PackagePaths& out,
                               std::string* why = nullptr);

// The download stage's pieces.
HZENO_API int DownLoad(HUpdaterCurl& client, VersionInfo& record, const std::string& archivePath,
                       const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API std::string GetDownloadUrl(const VersionInfo& record);
HZENO_API std::string GetPxDownloadUrl(const VersionInfo& record, const HZenoUpdate& engine = *HZenoUpdate::GetInstance());
// Unpacks path (a ".zip") into a fresh directory named by its stem beside it.
// An outer archive may hold no links, an inner one only links that resolve
// inside its tree. 0 or -10000.
HZENO_API int UnZipPackage(const std::string& path, bool inner = false);
// Unpacks path into target (made anew), with at most maxBytes written. 0 or -10000.
HZENO_API int UnZipPackageInto(const std::string& path, const std::string& target, bool inner, int64_t maxBytes);
// A member to take from an archive, and the most bytes it may unpack to.
struct HZENO_API ArchiveMember {
  std::string name;
  int64_t maxBytes;
};
struct HZENO_API UnpackOutcome {
  bool tooLarge = false;  // a bound (or the free space) was reached
  int64_t written = 0;    // bytes written before the end
  std::string member;     // the member past its own cap, when that ended it
  int64_t memberCap = 0;
  std::string why;
};
// Unpacks the listed members of path (every entry when members is empty)
// into target, made anew when fresh. The listed sizes are a first check; the
// bound holds on the bytes written (at most maxBytes and the free space
// there, each member at most its own cap). Entries are refused that leave
// target, that lie behind a link, or that are links in an outer archive or
// resolve outside target in an inner one. On failure what was written is
// removed. 0 or -10000.
HZENO_API int UnpackArchive(const std::string& path, const std::string& target, bool inner,
                            const std::vector<ArchiveMember>& members, int64_t maxBytes, bool fresh,
                            UnpackOutcome* out);
HZENO_API void SplitFilePath(const std::string& path, std::string& dir, std::string& name, const std::string& separator);
// Runs program with the arguments as its own argument vector; returns 0. The
// exit status (-1 when it did not start or end normally) goes to status.
HZENO_API int ShellCall(const std::string& program, const std::vector<std::string>& arguments, int timeout,
                        int* status = nullptr);
HZENO_API std::string Get7ZipPath();

// Package verification.
HZENO_API void GetMessageFromVersionXml(const std::string& path, VersionInfo& record,
                                        HZenoUpdate& engine = *HZenoUpdate::GetInstance());
HZENO_API std::string GetInnerPackageName(const std::string& path);
HZENO_API std::string GetComponentName(const std::string& path);
HZENO_API int IsPackageNeedReboot(const std::string& path);
HZENO_API bool IsPackageSupportCoverInstall(const std::string& path);
HZENO_API bool IsValidHashValue(const std::string& xmlPath, const std::string& filePath);
HZENO_API bool IsNeedCheckCmsBlk(const VersionInfo& record);
HZENO_API bool IsValidCmsBlk(const VersionInfo& record, const std::string& filePath);
// Where the signing times of the installed components are kept, beside the version keyfile.
HZENO_API std::string SigningTimeKeyfilePath(const std::string& versionKeyfile);
// The signing time kept for the component, or -1.
HZENO_API int64_t KeptSigningTime(const std::string& versionKeyfile, const std::string& component);
// The newest signing time kept for content installed from the signer (a key
// of CmsSignerKey), or -1.
HZENO_API int64_t KeptSignerTime(const std::string& versionKeyfile, const std::string& signer);
// Keeps the signing time of the record's verified inner archive for its
// component and for its signer; a kept time is only ever raised.
HZENO_API void KeepSigningTime(const std::string& versionKeyfile, const std::string& downloadDir,
                               const VersionInfo& record);
// A fresh installation's own signed content: the version keyfile's detached
// signature beside it (HVersion.ini.cms), checked against the pinned CA and
// crl. Its signing time seeds the kept time of its signer and of every
// component the keyfile names, so content signed before what the
// installation shipped is refused from the first pass on. Nothing is seeded
// when the signature is missing or does not verify.
HZENO_API void SeedSigningTimes(const std::string& versionKeyfile, const std::string& crl);

// The portal's traffic-control answer for the engine (the process's by default).
HZENO_API HCurlResponse RequestPx(HZenoUpdate& engine);
HZENO_API HCurlResponse RequestPx();
// The progress text of a status, and the record text of a package record.
HZENO_API std::string GetProgress(int32_t status);
HZENO_API std::string GetStatus(const VersionInfo& record);

#endif
