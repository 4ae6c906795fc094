// The client's road through one task: take it from the status file or the
// portal, install what was downloaded, report the outcome and clear the task.
#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"
#include "UpdaterInstaller.h"

namespace {

// A failed client report is tried again by later runs, this many reports in all.
constexpr int64_t kLastReportRetry = 14;

}  // namespace

// An unfinished task on disk comes first, then the report of a finished one, and only with an
// empty list is a new task requested. A new task therefore cannot replace one whose outcome is
// still to be reported.
int HZenoUpdate::GetUpdateTaskInfo() {
  ZENO_LOG_INFO("Begin to get Update Info");
  if (ReadVersionInfo() == 0 && !IsUpdateFinish()) {
    ZENO_LOG_INFO("read update info task from disk success");
    return 0;
  }
  // Every component final, or a task the read rejected with its list kept.
  if (!m_versionInfoLists.empty()) {
    ZENO_LOG_INFO("Update Finish");
    return ReportUpdateFinishAndClearEverything();
  }
  if (m_endpointType == ENDPOINT_CLIENT) return GetVersionInfoFromPX();
  // The agent's task comes from the update service, as the control mode allows.
  m_controlMode = GetControlMode();
  m_versionCheckInterval = GetControlModeInterval();
  // ReportUpdateFinishAndClearEverything returns the same -10000 when it keeps a task for another
  // report, so the caller cannot tell the two cases apart by this value.
  if (m_controlMode == CONTROL_MODE_NOT_SET) {
    ZENO_LOG_INFO("no update task, but the old process may need continue");
    return -10000;
  }
  ZENO_LOG_INFO("new update task!! control mode=%d, try to get update info from ZENO", static_cast<int>(m_controlMode));
  return GetVersionInfoFromZeno();
}

// An empty list needs no update, so IsUpdateFinish is true for it; GetUpdateTaskInfo tests the
// list separately for that reason.
bool HZenoUpdate::IsNeedUpdate() {
  for (const VersionInfo& record : m_versionInfoLists)
    if (!HUpdaterBasic::IsFinishStatus(record.status)) return true;
  return false;
}

bool HZenoUpdate::IsUpdateFinish() { return !IsNeedUpdate(); }

void HZenoUpdate::InstallPackage() {
  if (m_userCommitDownload) {
    ZENO_LOG_INFO("user commit to install at next login, packages wait");
    return;
  }
  UpdaterInstaller installer(m_downloadDir, m_versionKeyfilePath, m_endpointType, this);
  installer.InstallPackage(m_versionInfoLists);
}

// There are three ways out: a task put off to the next login is saved, a client task whose report
// failed is kept, and any other is cleared.
int HZenoUpdate::ReportUpdateFinishAndClearEverything() {
  if (m_userCommitDownload) {
    // Downloaded for the next login: the task stays at WAIT_FOR_UPGRADE.
    SendDialogEnd();
    // While this flag is set InstallPackage returns at once, so it must be dropped here for a
    // later call to install the waiting packages.
    m_userCommitDownload = false;
    ZENO_LOG_INFO("reset user commit download variable");
    SaveVersionInfo(false);
    return 0;
  }
  // The results are shown and sent while the records still exist; ClearEverything resets them at
  // the end.
  ShowUpdateResult();
  SendReportingDataToDialog();
  SendUpdateStatusToVNL("end");
  SetRegisterUpdateDown();
  int ret = PostUpdateStatus();
  // Counting from 0, failures at counts 0 to 14 keep the task and raise the count to 15 at most; a
  // failure at 15 falls through and clears it. The agent's task is cleared whatever the report
  // returned.
  if (m_endpointType == ENDPOINT_CLIENT && ret != 0 && m_reportResultTime <= kLastReportRetry) {
    // The dialog is told of the end only at the first failure, not again at each retry.
    if (m_reportResultTime == 0) SendDialogEnd();
    ++m_reportResultTime;
    ZENO_LOG_ERROR("report update result failed %lld time(s), the task is kept to report again",
                   static_cast<long long>(m_reportResultTime));
    SaveVersionInfo(false);
    return -10000;
  }
  ClearEverything();
  return 0;
}

// CleanDownloadDir takes the package names and omitClear marks from the records, so it must run
// before ResetVersionInfo.
void HZenoUpdate::ClearEverything() {
  CleanDownloadDir();
  ResetUpdaterRegistry();
  SendDialogEnd();
  ResetVersionInfo();
}

// Records already at success are overwritten too; only those not meant for this endpoint are
// spared. The message is appended, so an earlier reason stays readable.
int HZenoUpdate::SetEverythingFailAndResetStatus(const std::string& message) {
  for (VersionInfo& record : m_versionInfoLists) {
    if (record.status == NOT_TARGET_COMPONENT) continue;
    record.status = ZENO_UPGRADE_CHECK_FAILED;
    record.errorMsg += message;
  }
  m_updateStatus = ZENO_UPGRADE_CHECK_FAILED;
  SaveVersionInfo(false);
  return ReportUpdateFinishAndClearEverything();
}

void HZenoUpdate::ShowUpdateResult() {
  ZENO_LOG_INFO("===============UPDATE RESULT==================");
  for (const VersionInfo& record : m_versionInfoLists) {
    const char* name = record.packageName.c_str();
    switch (record.status) {
      case ZENO_UPGRADE_SUCCESS: ZENO_LOG_INFO("%s : success", name); break;
      case NOT_TARGET_COMPONENT: ZENO_LOG_INFO("%s : not target package", name); break;
      case ZENO_NOT_IN_UPGRADE_COMPONENT: ZENO_LOG_INFO("%s, not in upgrade component", name); break;
      // Any status not named above prints as a failure, including one that is still waiting.
      default: ZENO_LOG_INFO("%s : fail", name); break;
    }
  }
  ZENO_LOG_INFO("===============UPDATE RESULT==================");
}

std::string HZenoUpdate::GetUpdateMessage() {
  std::string text;
  for (const VersionInfo& record : m_versionInfoLists) {
    switch (record.status) {
      case NOT_TARGET_COMPONENT:
      case ZENO_UPGRADE_SUCCESS:
      case ZENO_UPGRADE_CHECK_FAILED:
      case ZENO_UPGRADE_FAILED: continue;
      default: break;
    }
    text += "*** " + record.packageName + " ***\n";
    text += " Current version: " + record.currentVersion + ", Target version: " + record.packageVersion + "\n";
    text += "\n";
  }
  // Each entry ends in two newlines, and dropping one leaves a single newline at the end. The test
  // is needed because pop_back on an empty string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// One record with a positive value is enough, whatever its status. The value comes from
// version.xml through atoi, so a missing or non-numeric entry gives 0 and asks for no reboot.
bool HZenoUpdate::IsNeedReboot() {
  for (const VersionInfo& record : m_versionInfoLists)
    if (record.reboot > 0) return true;
  return false;
}

// This is separate from m_userCommitDownload, which is the flag that makes InstallPackage wait.
void HZenoUpdate::SetUserCommit() {
  ZENO_LOG_INFO("Set user already commit");
  m_userCommit = true;
}

void HZenoUpdate::SetRequirePrivileges() {
  ZENO_LOG_INFO("Set user Get Privileges");
  m_requirePrivileges = true;
}

void HZenoUpdate::SetAlreadyPickTimeTimeout(bool value) { m_alreadyPickTimeTimeout = value; }

bool HZenoUpdate::IsPickTimeTimeoutAlready() const { return m_alreadyPickTimeTimeout; }

// This only writes a log line, and none for a client; no member changes.
void HZenoUpdate::SetRegisterUpdateDown() {
  if (m_endpointType != ENDPOINT_CLIENT) ZENO_LOG_INFO("set update status done");
}
