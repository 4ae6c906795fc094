/*
 * Converts the engine's task state to the JSON status file and back, and saves and loads that
 * file. The two HZenoUpdate converters handle the root members and walk the record list, handing
 * each record to paired helpers for status, flags and extended info, so a key changed on one side
 * of a pair must change on the other. On load, an absent member gives a default for some fields
 * and keeps the value in memory for others. ReadVersionInfo loads first and judges the control
 * mode and the active flag afterwards, because both tests use members the load has just filled.
 */
#include "HZenoConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"

namespace {

// A text member, or the empty text when absent or of another type.
std::string Text(const HVellum::Value& v, const char* key) {
  std::string out;
  v.Get(key, out);
  return out;
}

// A member holding null counts as absent, so callers keep the record's default for it.
bool Present(const HVellum::Value& v, const char* key) { return !v.IsNull(key); }

// Leaves out untouched when the member cannot be read as an int or lies outside lo..hi, so a fresh
// FlagInfo keeps its -1. With package_type limited to 0..4, a 4 is stored and a 5 leaves -1.
void FlagInRange(const HVellum::Value& flags, const char* key, int lo, int hi, int32_t& out) {
  int value = 0;
  if (flags.GetJsonValue(key, value) && value >= lo && value <= hi) out = value;
}

}  // namespace

void VersionFlagJsonToObject(HVellum::Value& flags, FlagInfo& out) {
  FlagInRange(flags, "package_mode", 0, 1, out.packageMode);
  FlagInRange(flags, "package_product_type", 0, 1, out.packageProductType);
  FlagInRange(flags, "package_type", 0, 4, out.packageType);
  FlagInRange(flags, "package_os_type", 0, 8, out.packageOsType);
  FlagInRange(flags, "chip_architecture", 0, 5, out.chipArchitecture);
  FlagInRange(flags, "krx_type", 0, 4, out.krxType);
  ZENO_LOG_INFO("package mode=%d, package product type=%d, package type=%d. package os type=%d, chip=%d, product type=%d",
                out.packageMode, out.packageProductType, out.packageType, out.packageOsType, out.chipArchitecture,
                out.krxType);
}

// Writes the flags unchecked, so an unset -1 goes out as -1; FlagInRange refuses it on the way
// back and the fresh record's own -1 gives the same result.
void VersionFlagObjectToJson(FlagInfo& info, HVellum::Value& flags) {
  flags.AddJsonValue("package_mode", info.packageMode);
  flags.AddJsonValue("package_product_type", info.packageProductType);
  flags.AddJsonValue("package_type", info.packageType);
  flags.AddJsonValue("package_os_type", info.packageOsType);
  flags.AddJsonValue("chip_architecture", info.chipArchitecture);
  flags.AddJsonValue("krx_type", info.krxType);
}

// Status, install times, reboot and the bool switches keep the record's defaults when absent or of
// another type, so a record without a status starts at WAIT_FOR_VERIFY. The texts, return codes
// and script fields are overwritten in any case, with empty text or 0 as the fallback.
void UpdateStatusJsonToObject(HVellum::Value& e, VersionInfo& info) {
  if (Present(e, "status") && e["status"].IsNumber())
    info.status = static_cast<UpdateStatus>(static_cast<int32_t>(e["status"].JsonValueToNumber()));
  if (Present(e, "install_times") && e["install_times"].IsNumber()) info.installTimes = e["install_times"].JsonValueToNumber();
  if (Present(e, "reboot") && e["reboot"].IsNumber()) info.reboot = e["reboot"].JsonValueToNumber();
  if (Present(e, "omit_download") && e["omit_download"].IsBool()) info.omitDownload = e["omit_download"].JsonValueToBool();
  if (Present(e, "omit_clear") && e["omit_clear"].IsBool()) info.omitClear = e["omit_clear"].JsonValueToBool();
  if (Present(e, "supportCoverInstall") && e["supportCoverInstall"].IsBool())
    info.supportCoverInstall = e["supportCoverInstall"].JsonValueToBool();
  // Only an absent or null script name falls back to preinstall.sh; a member of another type goes
  // through Text and gives an empty name.
  if (Present(e, "install_script"))
    info.installScript = Text(e, "install_script");
  else
    info.installScript = std::string("preinstall") + SCRIPT_END;
  info.innerPackageName = Text(e, "inner_package_name");
  info.componentName = Text(e, "component_name");
  info.currentVersion = Text(e, "current_version");
  info.errorMsg = Text(e, "errorMsg");
  info.downloadIp = Text(e, "download_ip");
  auto code = [&](const char* key) -> int32_t {
    return e[key].IsNumber() ? static_cast<int32_t>(e[key].JsonValueToNumber()) : 0;
  };
  info.preInstallReturnCode = code("pre_install_return_code");
  info.installReturnCode = code("install_return_code");
  info.postInstallReturnCode = code("post_install_return_code");
  // These stay 64 bits wide, unlike the return codes above. A missing group reads as 0, which
  // means that no script is running.
  auto number = [&](const char* key) -> int64_t { return e[key].IsNumber() ? e[key].JsonValueToNumber() : 0; };
  info.scriptGroup = number("script_group");
  info.scriptStarted = number("script_started");
  info.scriptBootId = Text(e, "script_boot_id");
  info.scriptStartTicks = number("script_start_ticks");
}

void UpdateStatusObjectToJson(VersionInfo& info, HVellum::Value& e) {
  // The status is stored as its number, for example 3 for UPGRADING, so renumbering the enum would
  // change the meaning of files already written.
  e.AddJsonValue("status", static_cast<int>(info.status));
  e.AddJsonValue("install_times", info.installTimes);
  e.AddJsonValue("install_script", info.installScript);
  e.AddJsonValue("omit_download", info.omitDownload);
  e.AddJsonValue("omit_clear", info.omitClear);
  e.AddJsonValue("inner_package_name", info.innerPackageName);
  e.AddJsonValue("component_name", info.componentName);
  e.AddJsonValue("current_version", info.currentVersion);
  e.AddJsonValue("reboot", info.reboot);
  e.AddJsonValue("supportCoverInstall", info.supportCoverInstall);
  e.AddJsonValue("errorMsg", info.errorMsg);
  e.AddJsonValue("download_ip", info.downloadIp);
  e.AddJsonValue("pre_install_return_code", info.preInstallReturnCode);
  e.AddJsonValue("install_return_code", info.installReturnCode);
  e.AddJsonValue("post_install_return_code", info.postInstallReturnCode);
  e.AddJsonValue("script_group", info.scriptGroup);
  e.AddJsonValue("script_started", info.scriptStarted);
  e.AddJsonValue("script_boot_id", info.scriptBootId);
  e.AddJsonValue("script_start_ticks", info.scriptStartTicks);
}

// extend_info is a JSON object stored as text inside the outer JSON, so it is parsed a second
// time. When it is missing or no object, the record keeps its defaults, which leave download
// verification on. rollback_flag sits outside that text and is taken even then.
void ExtendInfoJsonToObject(HVellum::Value& e, VersionInfo& info) {
  if (Present(e, "rollback_flag") && e["rollback_flag"].IsNumber()) info.rollbackFlag = e["rollback_flag"].JsonValueToNumber();
  if (!Present(e, "extend_info")) return;
  std::string text = e["extend_info"].JsonValueToString();
  HVellum::Value inner;
  if (!inner.Parse(text) || !inner.IsObject()) {
    ZENO_LOG_ERROR("%s is not valid json", text.c_str());
    return;
  }
  info.enablePackageDownloadVerify = inner["enable_package_download_verify"].JsonValueToBool();
  ZENO_LOG_INFO("enable_package_download_verify in extend_info:%d", info.enablePackageDownloadVerify ? 1 : 0);
  info.tmvUpgradeCompatible = inner["tmv_upgrade_compatible"].JsonValueToBool();
  info.peerVerifyOmitList = Text(inner, "peer_verify_omit_list");
  info.hostVerifyOmitList = Text(inner, "host_verify_omit_list");
  info.cmsblkOmitList = Text(inner, "cmsblk_omit_list");
}

void ExtendInfoObjectToJson(VersionInfo& info, HVellum::Value& e) {
  e.AddJsonValue("rollback_flag", info.rollbackFlag);
  HVellum::Value inner;
  // The compatible-upgrade flag lives only in memory.
  inner.AddJsonValue("tmv_upgrade_compatible", false);
  inner.AddJsonValue("peer_verify_omit_list", info.peerVerifyOmitList);
  inner.AddJsonValue("host_verify_omit_list", info.hostVerifyOmitList);
  inner.AddJsonValue("cmsblk_omit_list", info.cmsblkOmitList);
  inner.AddJsonValue("enable_package_download_verify", info.enablePackageDownloadVerify);
  std::string styled = inner.ToStyledString();
  // Line breaks in styled JSON stand between tokens, since one inside a string is escaped, so
  // turning them into spaces leaves the same object on one line.
  for (char& c : styled)
    if (c == '\n' || c == '\r') c = ' ';
  e.AddJsonValue("extend_info", styled);
}

// The match is exact: "private" in lower case, or the empty text of a missing access_type, gives
// INTERNET.
AccessType GetAccessTypeFromString(const std::string& text) {
  ZENO_LOG_INFO("accessType from PX = %s", text.c_str());
  if (text == "INTERNET") return INTERNET;
  if (text == "PRIVATE") return PRIVATE;
  ZENO_LOG_INFO("accessType unknown, set internet access");
  return INTERNET;
}

std::string AccessTypeEnumToString(AccessType type) {
  if (type == PRIVATE) return "PRIVATE";
  if (type == INTERNET) return "INTERNET";
  ZENO_LOG_INFO("accessType unknown, set internet access");
  return "INTERNET";
}

// Empty text stands for an unreadable file as well as an empty one; IsUpdating and ReadVersionInfo
// rely on their JSON object check to refuse both.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ZENO_LOG_ERROR("Failed open %s", path.c_str());
    return std::string();
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the record list and lays the root members over the engine's own. The install timer,
// report time, snapshot job and access type fall back to a default when absent; the type-checked
// members without an else value keep what is in memory.
void HZenoUpdate::VersionInfoJsonToObject(HVellum::Value& root) {
  ZENO_LOG_INFO("First clear old version info");
  m_versionInfoLists.clear();
  HVellum::Value& list = root["version_infos"];
  // A missing list counts as zero records, and the root members below are still loaded.
  unsigned int n = list.IsArray() ? list.GetArraySize() : 0;
  for (unsigned int i = 0; i < n; ++i) {
    HVellum::Value& e = list[i];
    VersionInfo info;
    ZENO_LOG_INFO("new version info :%s", e.ToString().c_str());
    info.id = Text(e, "id");
    info.packageName = Text(e, "package_name");
    // The part before the first underscore: "agent_1.2.tar.gz" gives "agent". Without an
    // underscore, find gives npos and substr takes the whole name.
    info.microServiceName = info.packageName.substr(0, info.packageName.find('_'));
    info.packageVersion = Text(e, "package_version");
    info.internetDownloadUrl = Text(e, "internet_download_url");
    info.vpnDownloadUrl = Text(e, "vpn_download_url");
    info.cdnUrl = Text(e, "cdn_url");
    info.dnsIpPort = Text(e, "dns_ip_port");
    info.downloadUrl = Text(e, "download_url");
    info.cdnSpeedUrl = Text(e, "cdn_speed_url");
    info.isAutoUpdate = e["is_auto_update"].IsNumber() ? e["is_auto_update"].JsonValueToNumber() : 0;
    info.versionDesc = Text(e, "version_desc");
    info.versionState = e["version_state"].IsNumber() ? e["version_state"].JsonValueToNumber() : 0;
    info.downloadIp = Text(e, "download_ip");
    info.startTime = Text(e, "start_time");
    info.endTime = Text(e, "end_time");
    info.installMethod = e["install_method"].IsNumber() ? static_cast<int32_t>(e["install_method"].JsonValueToNumber()) : 0;
    // The helpers leave some fields alone when a member is absent, which works because info is a
    // new record in each round and still holds its defaults.
    UpdateStatusJsonToObject(e, info);
    VersionFlagJsonToObject(e["version_flag_info"], info.versionFlagInfo);
    ExtendInfoJsonToObject(e, info);
    m_versionInfoLists.push_back(std::move(info));
  }

  if (root["control_mode"].IsNumber()) m_controlMode = static_cast<int32_t>(root["control_mode"].JsonValueToNumber());
  if (root["status"].IsNumber()) m_updateStatus = static_cast<int32_t>(root["status"].JsonValueToNumber());
  // A task id already in memory wins over the one in the file.
  if (m_taskId.empty() && root["task_id"].IsString()) m_taskId = root["task_id"].JsonValueToString();
  if (root["zeno_post_times"].IsNumber()) m_zenoPostTimes = root["zeno_post_times"].JsonValueToNumber();
  m_installTimer = root["install_timer"].IsNumber() ? root["install_timer"].JsonValueToNumber() : 0;
  m_reportResultTime = root["report_result_time"].IsNumber() ? root["report_result_time"].JsonValueToNumber() : 0;
  if (root["version_check_interval"].IsNumber()) m_versionCheckInterval = root["version_check_interval"].JsonValueToNumber();
  // An absent member leaves -1, undecided, distinct from 0 and 1; IsTmvUpgradeCompatible asks the
  // records only at -1.
  if (root["use_vnl_upgrade"].IsBool()) m_useVnlToUpgrade = root["use_vnl_upgrade"].JsonValueToBool() ? 1 : 0;
  // The file's value is taken only while the member holds "v2/"; any other value in memory stays.
  if (m_zenoQueryVersion == "v2/") {
    std::string v = Text(root, "zeno_query_version");
    if (!v.empty()) m_zenoQueryVersion = v;
  }
  if (root["user_commit_download"].IsBool()) m_userCommitDownload = root["user_commit_download"].JsonValueToBool();
  m_snapshotJobId = Text(root, "snapshot_job_id");
  if (root["jsonfile_active_flag"].IsBool()) m_jsonfileActiveFlag = root["jsonfile_active_flag"].JsonValueToBool();
  if (root["snapshot_timing"].IsString()) m_snapshotTiming = root["snapshot_timing"].JsonValueToString();
  if (root["already_pick_time_timeout"].IsBool())
    m_alreadyPickTimeTimeout = root["already_pick_time_timeout"].JsonValueToBool();
  if (root["snapshot_already"].IsBool()) m_snapshotAlready = root["snapshot_already"].JsonValueToBool();
  if (root["allow_win7_upgrade"].IsBool()) m_allowWin7Upgrade = root["allow_win7_upgrade"].JsonValueToBool();
  m_accessType = GetAccessTypeFromString(Text(root, "access_type"));
  ZENO_LOG_INFO("Read controlMode=%d,  updateStatus=%d, taskId=%s, zenoPostTimes=%d, installTime=%d, "
                "versionCheckInterval=%d, useVnlUpgrade=%d",
                m_controlMode, m_updateStatus, m_taskId.c_str(), static_cast<int>(m_zenoPostTimes),
                static_cast<int>(m_installTimer), static_cast<int>(m_versionCheckInterval), m_useVnlToUpgrade);
}

// Writes the keys that VersionInfoJsonToObject reads, plus micro_service_name, which the loader
// derives from package_name instead of reading it.
void HZenoUpdate::VersionInfoObjectToJson(HVellum::Value& root) {
  root.AddJsonValue("status", static_cast<int>(m_updateStatus));
  root.AddJsonValue("control_mode", static_cast<int>(m_controlMode));
  root.AddJsonValue("task_id", m_taskId);
  root.AddJsonValue("user_commit_download", m_userCommitDownload);
  root.AddJsonValue("access_type", AccessTypeEnumToString(static_cast<AccessType>(m_accessType)));
  root.AddJsonValue("zeno_post_times", m_zenoPostTimes);
  root.AddJsonValue("install_timer", m_installTimer);
  root.AddJsonValue("report_result_time", m_reportResultTime);
  root.AddJsonValue("version_check_interval", m_versionCheckInterval);
  root.AddJsonValue("zeno_query_version", m_zenoQueryVersion);
  root.AddJsonValue("snapshot_job_id", m_snapshotJobId);
  root.AddJsonValue("jsonfile_active_flag", m_jsonfileActiveFlag);
  root.AddJsonValue("snapshot_already", m_snapshotAlready);
  root.AddJsonValue("allow_win7_upgrade", m_allowWin7Upgrade);
  root.AddJsonValue("snapshot_timing", m_snapshotTiming);
  root.AddJsonValue("already_pick_time_timeout", m_alreadyPickTimeTimeout);
  // A bool cannot carry the undecided -1, so the key is left out and a reload does not turn
  // undecided into a no.
  if (m_useVnlToUpgrade != -1) root.AddJsonValue("use_vnl_upgrade", m_useVnlToUpgrade == 1);
  root.AddEmptySubArray("version_infos");
  for (VersionInfo& info : m_versionInfoLists) {
    HVellum::Value e;
    e.AddJsonValue("id", info.id);
    e.AddJsonValue("package_name", info.packageName);
    e.AddJsonValue("micro_service_name", info.microServiceName);
    e.AddJsonValue("package_version", info.packageVersion);
    e.AddJsonValue("internet_download_url", info.internetDownloadUrl);
    e.AddJsonValue("vpn_download_url", info.vpnDownloadUrl);
    e.AddJsonValue("cdn_url", info.cdnUrl);
    e.AddJsonValue("dns_ip_port", info.dnsIpPort);
    e.AddJsonValue("download_url", info.downloadUrl);
    e.AddJsonValue("cdn_speed_url", info.cdnSpeedUrl);
    e.AddJsonValue("is_auto_update", info.isAutoUpdate);
    e.AddJsonValue("version_desc", info.versionDesc);
    e.AddJsonValue("version_state", info.versionState);
    e.AddJsonValue("start_time", info.startTime);
    e.AddJsonValue("end_time", info.endTime);
    e.AddJsonValue("install_method", info.installMethod);
    UpdateStatusObjectToJson(info, e);
    ExtendInfoObjectToJson(info, e);
    HVellum::Value flags;
    VersionFlagObjectToJson(info.versionFlagInfo, flags);
    e.Add("version_flag_info", flags);
    root["version_infos"].Add(e);
  }
}

// Gives 0 once the new text has taken the file's place and -10000 otherwise, with the previous
// status file left as it was. quiet silences just the success line; errors are logged either way.
int HZenoUpdate::SaveVersionInfo(bool quiet) {
  HVellum::Value root;
  VersionInfoObjectToJson(root);
  std::string text = root.ToStyledString();
  // Written beside the file, synced and renamed over it, so a reader never
  // sees a half-written task.
  std::string tmp = m_statusFilePath + ".tmp";
  // O_TRUNC clears a temporary file left by an interrupted save. The 0600 given at creation passes
  // to the status file with the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ZENO_LOG_ERROR("open %s failed", m_statusFilePath.c_str());
    return -10000;
  }
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    // write may take fewer bytes than asked: if 4096 of 5000 are taken, the next round starts at
    // 4096 with 904 left.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since done would not advance and the loop would not end.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data has to reach the disk before the rename; otherwise a power cut could leave the final
  // name on an empty or partial file.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), m_statusFilePath.c_str()) != 0) ok = false;
  if (!ok) {
    ZENO_LOG_ERROR("write %s failed: %s", m_statusFilePath.c_str(), strerror(errno));
    ::unlink(tmp.c_str());
    return -10000;
  }
  if (!quiet) ZENO_LOG_INFO("save version info to %s success", m_statusFilePath.c_str());
  return 0;
}

// Looks at the status member alone, so ReadVersionInfo is still needed for the records. The status
// found is copied into m_updateStatus even when the answer is false, while a missing file changes
// nothing.
bool HZenoUpdate::IsUpdating() {
  if (!HUpdaterBasic::IsFileExist(m_statusFilePath)) return false;
  HVellum::Value root;
  if (!root.Parse(ReadFile(m_statusFilePath)) || !root.IsObject()) {
    ZENO_LOG_ERROR("The format of %s is invalid! Parse error message:%s", m_statusFilePath.c_str(),
                   root.GetErrMsg().c_str());
    ResetVersionInfo();
    return false;
  }
  if (!root.IsNull("status")) m_updateStatus = static_cast<int32_t>(root["status"].JsonValueToNumber());
  if (m_updateStatus == UPGRADING) {
    ZENO_LOG_INFO("Updating Continue Update");
    return true;
  }
  return false;
}

// Gives 0 only for an active task with at least one record. The other outcomes give -10000 even
// when the file parsed, and some of them have already reset the task.
int HZenoUpdate::ReadVersionInfo() {
  HVellum::Value root;
  if (!root.Parse(ReadFile(m_statusFilePath)) || !root.IsObject()) {
    ZENO_LOG_ERROR("The format of %s is invalid!", m_statusFilePath.c_str());
    return -10000;
  }
  VersionInfoJsonToObject(root);
  // Has to follow the load, because the test sets the status and mode from the file against the
  // mode now in the keyfile.
  if (IsControlModeChangeToAdminForce()) {
    PostAgentUpdateStatusToZeno(SWITCH_TO_ADMIN_FORCE, "Change to Admin Force, Getting new task");
    CleanDownloadDir();
    EndUpdateDialog();
    ResetVersionInfo();
    ZENO_LOG_INFO("Change to Admin Force, do no need user commit");
    return -10000;
  }
  if (m_jsonfileActiveFlag) {
    if (m_versionInfoLists.empty()) {
      ZENO_LOG_ERROR("version info in %s is empty or the format is wrong", m_statusFilePath.c_str());
      return -10000;
    }
    ZENO_LOG_INFO("Read local file success");
    return 0;
  }
  // Reached when the active flag is false: the task is failed and reset instead of being resumed
  // from this file.
  SetEverythingFailAndResetStatus("HUpdate_status.json deactivated, probably reboot during snapshot create");
  ZENO_LOG_INFO("json file has been deactivated, reset task");
  return -10000;
}

// The engine's own status changes even when no record is a target. NOT_TARGET_COMPONENT records
// keep that mark, which also keeps them out of later sweeps.
void HZenoUpdate::SetAllValidComponentStatus(UpdateStatus status) {
  m_updateStatus = status;
  for (VersionInfo& info : m_versionInfoLists) {
    if (info.status == NOT_TARGET_COMPONENT) continue;
    ZENO_LOG_INFO("Set %s status %d", info.packageName.c_str(), static_cast<int>(status));
    info.status = status;
  }
}

// Appends without a separator, so earlier messages stay in front: "A." followed by "B." reads
// "A.B.".
void HZenoUpdate::SetAllValidComponentErrorMsg(const std::string& msg) {
  for (VersionInfo& info : m_versionInfoLists)
    if (info.status != NOT_TARGET_COMPONENT) info.errorMsg += msg;
}
