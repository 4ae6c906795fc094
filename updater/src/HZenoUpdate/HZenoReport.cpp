// Status texts and the report bodies for the portal and the update service.
#include "HHostFacts.h"
#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"

std::string GetProgress(int32_t status) {
  switch (status) {
    case WAIT_FOR_VERIFY: return "WAIT_FOR_VERIFY";
    case WAIT_FOR_DOWNLOAD: return "WAIT_FOR_DOWNLOAD";
    case WAIT_FOR_UPGRADE: return "WAIT_FOR_UPGRADE";
    case UPGRADING: return "UPGRADING";
    case NOT_TARGET_COMPONENT: return "NOT_TARGET_COMPONENT";
    // The result is summed up from the records of the singleton, not of whichever engine the
    // caller holds.
    case REPORT_RESULT: return HZenoUpdate::GetInstance()->GetProgressResult();
    case SWITCH_TO_ADMIN_FORCE: return "SWITCH_TO_ADMIN_FORCE";
    case WAIT_FOR_USER_COMMIT: return "WAIT_FOR_USER_COMMIT";
    case WAIT_FOR_REBOOT: return "WAIT_FOR_REBOOT";
    case USER_SET_TIMER_TASK: return "USER_SET_TIMER_TASK";
    case WAIT_FOR_USER_DISCONNECT: return "WAIT_FOR_USER_DISCONNECT";
    case WAIT_FOR_USER_CONNECT: return "WAIT_FOR_USER_CONNECT";
    case ZENO_UPGRADE_SUCCESS: return "ZENO_UPGRADE_SUCCESS";
    case ZENO_NOT_IN_UPGRADE_COMPONENT: return "ZENO_NOT_IN_UPGRADE_COMPONENT";
    case ZENO_UPGRADE_FAILED: return "ZENO_UPGRADE_FAILED";
    case ZENO_UPGRADE_CHECK_FAILED: return "ZENO_UPGRADE_CHECK_FAILED";
    case ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS: return "ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS";
    default: return "UNKNOWN";
  }
}

std::string GetStatus(const VersionInfo& record) {
  switch (record.status) {
    case WAIT_FOR_VERIFY: return "wait for verify";
    case WAIT_FOR_DOWNLOAD: return "wait for download package";
    case WAIT_FOR_UPGRADE: return "wait for installing";
    case UPGRADING:
      // With installScript "install.sh" and installTimes 2 the text is "installing install.sh the
      // 2 times".
      return "installing " + record.installScript + " the " + std::to_string(record.installTimes) + " times";
    case NOT_TARGET_COMPONENT: return "not target package";
    case ZENO_UPGRADE_SUCCESS: return "upgrade success";
    case ZENO_NOT_IN_UPGRADE_COMPONENT: return "package not in update component";
    case ZENO_UPGRADE_FAILED: return "fail";
    case ZENO_UPGRADE_CHECK_FAILED: return "do not meet the upgrade requirement";
    default: return "unknown";
  }
}

// Sums up the records in one word. The first failed record, or one that failed its check, ends the
// scan, whatever the others say. Records still under way do not count, so an empty list or one
// with only such records gives UNKNOWN.
std::string HZenoUpdate::GetProgressResult() {
  std::string result = "UNKNOWN";
  for (const VersionInfo& r : m_versionInfoLists) {
    switch (r.status) {
      case ZENO_UPGRADE_FAILED:
      case ZENO_UPGRADE_CHECK_FAILED: return "ZENO_UPGRADE_FAILED";
      case ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS: result = "ZENO_UPGRADE_FAILED_ROLLBACK_SUCCESS"; break;
      case ZENO_UPGRADE_SUCCESS: result = "ZENO_UPGRADE_SUCCESS"; break;
      case ZENO_NOT_IN_UPGRADE_COMPONENT:
        // A success already found outranks a package that was not part of the update, whichever of
        // the two stands first in the list.
        if (result != "ZENO_UPGRADE_SUCCESS") result = "ZENO_NOT_IN_UPDATE_COMPONENT";
        break;
      default: break;
    }
  }
  return result;
}

// Fills only what does not depend on the reported status; ClientBody writes status_code and status
// itself, because a caller may override them.
void HZenoUpdate::SetClientComponentBasicUpdateStatusForPX(HVellum::Value& e, const VersionInfo& r) {
  e.AddJsonValue("task_id", m_taskId);
  e.AddJsonValue("project_id", m_tenantId);
  e.AddJsonValue("package_name", r.packageName);
  e.AddJsonValue("version_id", r.id);
  e.AddJsonValue("user_id", m_userId);
  e.AddJsonValue("previous_version", r.currentVersion);
  e.AddJsonValue("target_version", r.packageVersion);
  e.AddJsonValue("error_description", r.errorMsg);
  e.AddJsonValue("start_time", r.startTime);
  e.AddJsonValue("end_time", r.endTime);
  e.AddJsonValue("client_type", EnumHelper::OsTypeEnumToStr(static_cast<OsType>(m_osType)) + "," +
                                    EnumHelper::ChipTypeEnumToStr(static_cast<ChipArchitecture>(m_chipType)));
}

HVellum::Value HZenoUpdate::ClientBody(const UpdateStatus* status, const std::string& text) {
  HVellum::Value body;
  // Added before the loop so that the records have an array to go into, and so that the body still
  // carries an empty one when every record is skipped.
  body.AddEmptySubArray("client_upgrade_records");
  for (const VersionInfo& r : m_versionInfoLists) {
    if (r.status == NOT_TARGET_COMPONENT) continue;
    HVellum::Value e;
    // Without a status from the caller each record speaks for itself. With one, it replaces the
    // state of unfinished records only: when UPGRADING is passed, a record that IsFinishStatus
    // accepts keeps its own code and text, and one still waiting gets UPGRADING and the caller's
    // text. The null test comes first, so *status is read only when a status was given.
    bool own = !status || HUpdaterBasic::IsFinishStatus(r.status);
    e.AddJsonValue("status_code", static_cast<int>(own ? r.status : *status));
    e.AddJsonValue("status", own ? GetStatus(r) : text);
    SetClientComponentBasicUpdateStatusForPX(e, r);
    ZENO_LOG_INFO("%s", HUpdaterCurl::GetMaskedBody(e.ToString()).c_str());
    body["client_upgrade_records"].Add(e);
  }
  return body;
}

HVellum::Value HZenoUpdate::GetClientUpdateStatusForPX(UpdateStatus status, const std::string& text) {
  // The pointer is used only during the call, so the address of the parameter is enough.
  return ClientBody(&status, text);
}

HVellum::Value HZenoUpdate::GetClientUpdateStatusForPX() { return ClientBody(nullptr, std::string()); }

void HZenoUpdate::SetAgentComponentBasicUpdateStatusForZeno(HVellum::Value& e, const VersionInfo& r) {
  e.AddJsonValue("sid", m_sidList);
  e.AddJsonValue("machine_name", HHostFacts::GetSystemHostname());
  e.AddJsonValue("task_id", m_taskId);
  e.AddJsonValue("project_id", m_tenantId);
  e.AddJsonValue("package_name", r.packageName);
  e.AddJsonValue("version_id", r.id);
  e.AddJsonValue("previous_version", r.currentVersion);
  e.AddJsonValue("target_version", r.packageVersion);
  e.AddJsonValue("start_time", r.startTime);
  e.AddJsonValue("end_time", r.endTime);
  e.AddJsonValue("error_description", r.errorMsg);
  // This is the type from the record's own version flags, while the krx_type at the top of
  // AgentBody is the engine's product type.
  e.AddJsonValue("krx_type", static_cast<int>(r.versionFlagInfo.krxType));
}

// Puts the host and the overall progress at the top and one element for each reported record
// below. The caller's status and text reach only the records; progress and progress_code come from
// m_updateStatus.
HVellum::Value HZenoUpdate::AgentBody(const UpdateStatus* status, const std::string& text) {
  HVellum::Value body;
  body.AddJsonValue("machine_name", HHostFacts::GetSystemHostname());
  body.AddJsonValue("task_id", m_taskId);
  body.AddJsonValue("project_id", m_tenantId);
  body.AddJsonValue("krx_type", static_cast<int>(m_productType));
  // REPORT_RESULT is resolved here so that this engine's own records are summed up; GetProgress
  // would ask the singleton, which is another object when an engine was built separately.
  body.AddJsonValue("progress", m_updateStatus == REPORT_RESULT ? GetProgressResult() : GetProgress(m_updateStatus));
  body.AddJsonValue("progress_code", static_cast<int>(m_updateStatus));
  body.AddJsonValue("sid", m_sidList);
  body.AddEmptySubArray("agent_upgrade_records");
  for (const VersionInfo& r : m_versionInfoLists) {
    // Leaves out more than ClientBody does: packages outside the update are dropped too.
    // GetProgressResult still counts them, so the progress text can rest on records that the array
    // does not show.
    if (r.status == NOT_TARGET_COMPONENT || r.status == ZENO_NOT_IN_UPGRADE_COMPONENT) continue;
    HVellum::Value e;
    SetAgentComponentBasicUpdateStatusForZeno(e, r);
    bool own = !status || HUpdaterBasic::IsFinishStatus(r.status);
    e.AddJsonValue("status_code", static_cast<int>(own ? r.status : *status));
    e.AddJsonValue("status", own ? GetStatus(r) : text);
    ZENO_LOG_INFO("%s", HUpdaterCurl::GetMaskedBody(e.ToString()).c_str());
    body["agent_upgrade_records"].Add(e);
  }
  return body;
}

HVellum::Value HZenoUpdate::GetAgentUpdateStatusForZeno(UpdateStatus status, const std::string& text) {
  return AgentBody(&status, text);
}

HVellum::Value HZenoUpdate::GetAgentUpdateStatusForZeno() { return AgentBody(nullptr, std::string()); }

void HZenoUpdate::CreateTaskId() {
  // A task that already has an id keeps it together with its query version, and nothing is saved.
  if (!m_taskId.empty()) return;
  std::string id = HUpdaterBasic::GetTaskIdFromRegistry();
  if (!id.empty()) {
    m_taskId = id;
    // The source of the id picks the query version: an id found in the registry goes with "v3/",
    // one generated here with "v2/". The two must change together.
    m_zenoQueryVersion = "v3/";
    ZENO_LOG_INFO("Get TaskId from Registry=%s", m_taskId.c_str());
  } else {
    m_taskId = HUpdaterBasic::GetUniqueTaskId();
    ZENO_LOG_INFO("m_taskId:%s", m_taskId.c_str());
    m_zenoQueryVersion = "v2/";
    ZENO_LOG_INFO("taskId is empty, set taskId to : %s", m_taskId.c_str());
  }
  // Both branches end here, so a newly set id is saved whichever way it came.
  SaveVersionInfo(false);
}
