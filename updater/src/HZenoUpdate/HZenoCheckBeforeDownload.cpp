// Checks made before a download starts.
#include "HUpdaterBasic.h"
#include "HUpdaterSysInfo.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"

namespace {
// The thin-client model with little storage needs this much before a download.
constexpr int kThinClientFloorMb = 280;
}  // namespace

// Older installations on this platform kept no other configuration path and
// no backup files, so neither asks for a restart.
bool HZenoUpdate::NeedRestartToCompatibleWithOldConfigPath() { return false; }

bool HZenoUpdate::NeedRestartToCleanBackUpFiles() { return false; }

// Every user holds the rights an update needs here.
bool HZenoUpdate::HasPropertyPrivileges() { return true; }

void HZenoUpdate::StartUpdaterToGetAccessControl() { ZENO_LOG_ERROR("Cannot restart in Linux"); }

bool IsSystemUpdating() { return false; }

bool HZenoUpdate::MeetDownloadRequirement() {
  if (!HUpdaterSysInfo::IsBaseEnvTerminal()) return true;
  int free = HUpdaterBasic::RemainingDiskSpace();
  if (free >= kThinClientFloorMb) return true;
  for (VersionInfo& record : m_versionInfoLists) {
    if (record.status != WAIT_FOR_DOWNLOAD) continue;
    record.errorMsg += "Environment check failed: QM7740 disk space " + std::to_string(free) + "M";
    record.status = ZENO_UPGRADE_CHECK_FAILED;
  }
  ZENO_LOG_ERROR("status set to failed due to disk space is less than %dM, current available=%d", kThinClientFloorMb,
                 free);
  return false;
}
