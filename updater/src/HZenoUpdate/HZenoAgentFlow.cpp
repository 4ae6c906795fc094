// The desktop agent's road through a task: control modes from the main-service
// keyfile, the user's connection state and choice, the install timer, and the
// [Update] keys blanked and restored around a task.
#include <cstring>

#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HZenoComm.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"

namespace {

// The keyfile writer refuses empty values: a blanked key holds one space.
const char kBlank[] = " ";
// Failures in a row, one second apart, before the wait for the user is given up.
const int kVmStatusReadFailures = 3;
// Counted in rounds of about one second, so roughly one report an hour.
const int64_t kTimerReportRounds = 3600;

// True when the reader returns 0. The trailing carriage return of a file with CRLF line ends is
// cut, as it would defeat the exact comparisons made by the callers.
bool ReadKey(const std::string& path, const char* section, const char* key, std::string& value) {
  char buf[1024];
  memset(buf, 0, sizeof buf);
  int rc = IniGetString(section, key, "", buf, sizeof buf, path.c_str());
  value = buf;
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return rc == 0;
}

}  // namespace

std::string GetUpdateModeString(int32_t mode) {
  switch (mode) {
    case CONTROL_MODE_ADMIN_FORCE: return "AdminForce";
    case CONTROL_MODE_ADMIN_NOTIFY: return "AdminNotify";
    default: return std::string();
  }
}

// A named UpdateMode wins, but only once ControlMode could be read; without that key the mode is
// not set. Otherwise the interval decides. With Force, 0 gives admin force, 60 gives admin notify
// and 120 gives auto manual. Without Force, 0 and 60 give not set and 120 still gives auto manual.
int32_t HZenoUpdate::GetControlMode() const {
  const char* path = m_mainServiceKeyfilePath.c_str();
  std::string updateMode, controlMode;
  if (!ReadKey(m_mainServiceKeyfilePath, zenokeys::kUpdateSection, zenokeys::kUpdateModeKey, updateMode)) {
    ZENO_LOG_ERROR("Failed to get UpdateMode from %s", path);
    updateMode.clear();
  }
  if (!ReadKey(m_mainServiceKeyfilePath, zenokeys::kUpdateSection, zenokeys::kControlModeKey, controlMode)) {
    ZENO_LOG_ERROR("Failed to get control Mode from %s", path);
    return CONTROL_MODE_NOT_SET;
  }
  int interval = GetControlModeInterval();
  if (updateMode == "AdminForce") return CONTROL_MODE_ADMIN_FORCE;
  if (updateMode == "AdminNotify") return CONTROL_MODE_ADMIN_NOTIFY;
  if (controlMode == "|Force" || controlMode == "Force") {
    if (interval == 0) return CONTROL_MODE_ADMIN_FORCE;
    if (interval == 60) return CONTROL_MODE_ADMIN_NOTIFY;
    return CONTROL_MODE_AUTO_MANUAL;
  }
  if (interval == 0 || interval == 60) return CONTROL_MODE_NOT_SET;
  return CONTROL_MODE_AUTO_MANUAL;
}

int HZenoUpdate::GetControlModeInterval() const {
  return IniGetInt(zenokeys::kUpdateSection, zenokeys::kVersionCheckIntervalKey,
                   zenokeys::kVersionCheckIntervalDefault, m_mainServiceKeyfilePath.c_str());
}

// A client is fixed to admin notify and its check interval stays as it is; for other endpoints
// both values are read afresh from the keyfile.
void HZenoUpdate::UpdateControlMode() {
  if (m_endpointType == ENDPOINT_CLIENT) {
    ZENO_LOG_INFO("client type. set control mode=admin notice");
    m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
    return;
  }
  m_controlMode = GetControlMode();
  m_versionCheckInterval = GetControlModeInterval();
}

// Waits a random time derived from the check interval, in steps of one second, so that a new mode
// or interval in the keyfile ends the wait early. A drawn time below 1 means no wait.
void HZenoUpdate::AutoManualWaitTask() {
  if (m_controlMode != CONTROL_MODE_AUTO_MANUAL) return;
  int seconds = HUpdaterBasic::GetRandomIntervalSeconds(static_cast<int>(m_versionCheckInterval));
  ZENO_LOG_INFO("Auto manual. Set next check time=%d", seconds);
  if (seconds < 1) return;
  // Kept aside because UpdateControlMode overwrites m_versionCheckInterval in each round.
  int64_t interval = m_versionCheckInterval;
  bool changed = false;
  for (int i = 0; i < seconds; ++i) {
    zeno::SleepMs(1000);
    if (m_endpointType == ENDPOINT_CLIENT) {
      ZENO_LOG_INFO("client type. set control mode=admin notice");
      m_controlMode = CONTROL_MODE_ADMIN_NOTIFY;
      changed = true;
      break;
    }
    UpdateControlMode();
    if (m_controlMode != CONTROL_MODE_AUTO_MANUAL) {
      changed = true;
      break;
    }
    if (m_versionCheckInterval != interval) {
      ZENO_LOG_INFO("interval update to %d", static_cast<int>(m_versionCheckInterval));
      return;
    }
  }
  if (changed) ZENO_LOG_INFO("controlMode update to %d", static_cast<int>(m_controlMode));
}

// Applies only while a task waits for the user's commit under a mode that asks the user. The new
// mode is stored and saved before true is returned, so the same switch is not reported twice.
bool HZenoUpdate::IsControlModeChangeToAdminForce() {
  if (m_endpointType == ENDPOINT_CLIENT) return false;
  if (m_updateStatus != WAIT_FOR_USER_COMMIT ||
      (m_controlMode != CONTROL_MODE_ADMIN_NOTIFY && m_controlMode != CONTROL_MODE_AUTO_MANUAL))
    return false;
  int32_t current = GetControlMode();
  ZENO_LOG_INFO("currentControlMode = %d", static_cast<int>(current));
  if (current != CONTROL_MODE_ADMIN_FORCE) return false;
  m_controlMode = CONTROL_MODE_ADMIN_FORCE;
  SaveVersionInfo(true);
  return true;
}

// A decided m_useVnlToUpgrade, 0 or 1, overrules the records; at -1 a single compatible record is
// enough.
bool HZenoUpdate::IsTmvUpgradeCompatible() {
  if (m_useVnlToUpgrade == -1) {
    for (const VersionInfo& r : m_versionInfoLists)
      if (r.tmvUpgradeCompatible) return true;
    return false;
  }
  ZENO_LOG_INFO("m_useVnlToUpgrade is %d", static_cast<int>(m_useVnlToUpgrade));
  return m_useVnlToUpgrade == 1;
}

// Runs one pass: fetch the task, check, download, then install or close the task. A pass that
// finds the lock taken gives 0, as there is nothing for it to do.
int HZenoUpdate::StartUpdateLinuxServerTask() {
  if (!LockPass()) {
    ZENO_LOG_INFO("another update pass is running");
    return 0;
  }
  // Declared only after the lock is held, so each later return releases it and the early return
  // above does not release another pass's lock.
  struct Unlock {
    HZenoUpdate* engine;
    ~Unlock() { engine->UnlockPass(); }
  } unlock{this};
  if (GetUpdateTaskInfo() != 0) {
    ZENO_LOG_ERROR("get version info failed");
    return -10000;
  }
  if (IsTmvUpgradeCompatible()) {
    // The desktop controller updates the agent by its own path.
    ZENO_LOG_INFO("use version.xml to update");
    ResetVersionInfo();
    return -10000;
  }
  CheckVersionInfo();
  DownLoadPackage();
  if (IsNeedUpdate()) {
    HandleUserChoiceServer();
    if (m_snapshotTiming == "BeforeUpdater") CreateSnapShotProcedure();
    InstallPackage();
    ReportUpdateFinishAndClearEverything();
    return 0;
  }
  ZENO_LOG_INFO("no update task");
  // The mode has to be tested before ResetUpdaterRegistry, which can set it to not set.
  if (m_controlMode != CONTROL_MODE_AUTO_MANUAL) {
    m_updateStatus = REPORT_RESULT;
    PostUpdateStatus();
  }
  CleanDownloadDir();
  ResetUpdaterRegistry();
  SendDialogEnd();
  ResetVersionInfo();
  return 0;
}

// Returns at once unless the task waits for a commit in a mode that asks the user. Choice 0 goes
// on directly and choice 1 first waits for the user to disconnect. Any other outcome marks the
// target records as failed; with no return value, callers see this only through the statuses.
void HZenoUpdate::HandleUserChoiceServer() {
  if (m_updateStatus != WAIT_FOR_USER_COMMIT ||
      (m_controlMode != CONTROL_MODE_ADMIN_NOTIFY && m_controlMode != CONTROL_MODE_AUTO_MANUAL))
    return;
  MoveNextStageUntilConnectStatus(WAIT_FOR_USER_CONNECT, "wait for user connect", WAIT_FOR_USER_COMMIT);
  ZENO_LOG_INFO("Start to get user choice");
  int choice = GetUserCommitChoice(WAIT_FOR_UPGRADE);
  switch (choice) {
    case 0: return;
    case 1:
      if (MoveNextStageUntilConnectStatus(WAIT_FOR_USER_DISCONNECT, "wait for user disconnect", WAIT_FOR_UPGRADE) !=
          -10000)
        return;
      break;
    case 2: ZENO_LOG_ERROR("Not implemented yet"); break;
    default: m_updateStatus = ZENO_UPGRADE_CHECK_FAILED; break;
  }
  for (VersionInfo& r : m_versionInfoLists) {
    if (r.status == NOT_TARGET_COMPONENT) continue;
    r.status = ZENO_UPGRADE_CHECK_FAILED;
    r.errorMsg += "User commit error.";
  }
  m_updateStatus = ZENO_UPGRADE_CHECK_FAILED;
}

// MoveNextStageUntilConnectStatus waits for exactly this text, so its stage has to be one of these
// two; another gives empty text.
std::string HZenoUpdate::ConvertConnectStatusToStr(int32_t stage) {
  if (stage == WAIT_FOR_USER_CONNECT) return "CONNECTED";
  if (stage == WAIT_FOR_USER_DISCONNECT) return "DISCONNECTED";
  return std::string();
}

// Polls VMStatus once a second, with no time limit while the key stays readable. A match moves the
// task to next and saves it. Giving up fails the target records, saves, reports the task finished
// and gives -10000.
int HZenoUpdate::MoveNextStageUntilConnectStatus(UpdateStatus stage, const std::string& text, UpdateStatus next) {
  m_updateStatus = stage;
  PostAgentUpdateStatusToZeno(stage, text);
  std::string want = ConvertConnectStatusToStr(stage);
  ZENO_LOG_INFO("Start to wait user %s", want.c_str());
  int failures = 0;
  for (;;) {
    std::string value;
    if (ReadKey(m_desktopInfoKeyfilePath, zenokeys::kVDesktopSection, zenokeys::kVmStatusKey, value)) {
      // Only failures in a row count: two, then a good read, then two more do not end the wait.
      failures = 0;
      if (value == want) {
        m_updateStatus = next;
        SaveVersionInfo(false);
        return 0;
      }
    } else if (++failures >= kVmStatusReadFailures) {
      break;
    }
    zeno::SleepMs(1000);
  }
  for (VersionInfo& r : m_versionInfoLists) {
    if (r.status == NOT_TARGET_COMPONENT) continue;
    r.status = ZENO_UPGRADE_CHECK_FAILED;
    r.errorMsg += "Read VMStatus from " + m_desktopInfoKeyfilePath + " failed";
  }
  SaveVersionInfo(false);
  ReportUpdateFinishAndClearEverything();
  ZENO_LOG_INFO("Exit waiting for user %s", want.c_str());
  return -10000;
}

// Writes the four [Update] keys in order, stopping at the first refused one.
static bool WriteUpdateKeys(const std::string& path, const std::string values[4]) {
  // The order has to match the callers' values array, which is indexed in parallel. Each failure
  // text takes the path and then rc, so it needs %s before %d.
  static const struct {
    const char* key;
    const char* failure;
  } keys[] = {
      {zenokeys::kUpdateModeKey, "Failed to set UpdateMode from %s, rc=%d"},
      {zenokeys::kControlModeKey, "Failed to set control Mode from %s, rc=%d"},
      {zenokeys::kTaskIdKey, "Failed to set task id from %s, rc=%d"},
      {zenokeys::kUpdateComponentKey, "Failed to set update component from %s, rc=%d"},
  };
  // Keys written before a refused one keep their new values; nothing is rolled back.
  for (int i = 0; i < 4; ++i) {
    int rc = IniSetString(zenokeys::kUpdateSection, keys[i].key, values[i].c_str(), path.c_str());
    if (rc != 0) {
      HZenoLog::GetInstance()->WriteLog(__FILE__, __LINE__, __FUNCTION__, ZENO_TAG, "Error", keys[i].failure,
                                        path.c_str(), rc);
      return false;
    }
  }
  return true;
}

void HZenoUpdate::ResetUpdaterRegistry() {
  if (m_endpointType == ENDPOINT_CLIENT) {
    ZENO_LOG_INFO("Client side. Need not reset control mode");
    return;
  }
  if (m_controlMode == CONTROL_MODE_AUTO_MANUAL) {
    ZENO_LOG_INFO("Auto manual. Do not reset Register");
    return;
  }
  ZENO_LOG_INFO("Reset Updater Registry");
  const std::string blanks[4] = {kBlank, kBlank, kBlank, kBlank};
  if (!WriteUpdateKeys(m_mainServiceKeyfilePath, blanks)) return;
  ZENO_LOG_INFO("ResetUpdaterRegistry finished");
  // Reached only when all four keys were blanked; after a refused write the mode in memory stays.
  m_controlMode = CONTROL_MODE_NOT_SET;
}

// Needs m_controlMode to be admin force or admin notify: another mode has no name, and the writer
// refuses the empty value at the first key. GetControlMode then finds the mode by its name, before
// it looks at Force and the interval.
void HZenoUpdate::RestoreUpdaterRegistry() {
  if (m_endpointType == ENDPOINT_CLIENT) {
    ZENO_LOG_INFO("Client side. Need not reset control mode");
    return;
  }
  if (m_controlMode == CONTROL_MODE_AUTO_MANUAL) {
    ZENO_LOG_INFO("Auto manual. Do not reset Register");
    return;
  }
  ZENO_LOG_INFO("Restore Updater registry.");
  const std::string values[4] = {GetUpdateModeString(m_controlMode), "Force", m_taskId, kBlank};
  WriteUpdateKeys(m_mainServiceKeyfilePath, values);
}

// Returns at once for a target already reached, including 0. Otherwise the task is saved first, so
// the chosen time is in the status file during the wait.
void HZenoUpdate::TimerTask() {
  if (m_installTimer <= zeno::NowSeconds()) return;
  SaveVersionInfo(false);
  for (int64_t round = 0;; ++round) {
    // The clock is read in each round instead of counting sleeps, so slow rounds do not add up.
    // For a target 7200 seconds ahead, reports go out at round 0 and round 3600, and the check
    // below ends the wait before a report could show no time left.
    int64_t now = zeno::NowSeconds();
    if (now >= m_installTimer) return;
    if (round % kTimerReportRounds == 0) {
      int64_t left = m_installTimer - now;
      ZENO_LOG_INFO("Timer task current=%lld, target=%lld. %lld second(s) left", static_cast<long long>(now),
                    static_cast<long long>(m_installTimer), static_cast<long long>(left));
      PostAgentUpdateStatusToZeno(USER_SET_TIMER_TASK, "User set update after " + std::to_string(left) + " seconds");
    }
    zeno::SleepMs(1000);
  }
}

void HZenoUpdate::ResetUpdaterStatusInRegister() {}
