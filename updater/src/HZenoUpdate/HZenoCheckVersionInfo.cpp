// Which components of a new task concern this endpoint, and whether the
// offered version is to be installed.
#include <cstring>
#include <string>

#include "HKeyfile.h"
#include "HUpdaterBasic.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"

// For a client, only a target that IsNewerVersion ranks above the current version passes.
// CheckSingleVersionInfo settles identical version strings before it calls this.
bool IsValidVersion(int32_t endpointType, const std::string& current, const std::string& target) {
  // The agent installs whatever the update service gives it, older versions too.
  if (endpointType == ENDPOINT_AGENT) return true;
  if (HUpdaterBasic::IsNewerVersion(current, target)) return true;
  ZENO_LOG_INFO("older version current %s vs target %s", current.c_str(), target.c_str());
  return false;
}

// The updater and the agent answer from values the program already holds; other names are looked
// up in the version keyfile, where SavePackageVersionOnDisk writes them under the same section and
// key.
std::string HZenoUpdate::GetPackageVersionFromDisk(const std::string& name) const {
  if (name == "KRXDesktopUpdater") return ZENO_UPDATER_VERSION;
  if (name == "KRXAgent") return m_agentVersion;
  char buf[1024] = {0};
  if (!m_versionKeyfilePath.empty() && HUpdaterBasic::IsFileExist(m_versionKeyfilePath) &&
      IniGetString(zenokeys::kVersionSection, name.c_str(), "", buf, sizeof buf, m_versionKeyfilePath.c_str()) == 0 &&
      buf[0] != '\0')
    return buf;
  // Without a usable keyfile entry a component counts as being at the agent's version. With the
  // agent at 2.0.0, an offered 2.0.0 of such a component is then marked as a success without a
  // download.
  return m_agentVersion;
}

// A record that did not reach success writes nothing and still returns 0, so 0 alone does not mean
// that a version was stored.
int HZenoUpdate::SavePackageVersionOnDisk(const VersionInfo& record) const {
  if (record.status != ZENO_UPGRADE_SUCCESS) return 0;
  ZENO_LOG_INFO("Updater %s version to %s", record.microServiceName.c_str(), record.packageVersion.c_str());
  int rc = IniSetString(zenokeys::kVersionSection, record.microServiceName.c_str(), record.packageVersion.c_str(),
                        m_versionKeyfilePath.c_str());
  // This reads the .cms file beside the inner archive in the download directory, so it has to run
  // before CleanDownloadDir removes the package. It returns nothing: rc tells of the version entry
  // alone.
  KeepSigningTime(m_versionKeyfilePath, m_downloadDir, record);
  return rc;
}

// The first mismatch decides and leaves its reason in record.errorMsg. The status is left to the
// caller, which turns false into NOT_TARGET_COMPONENT.
bool HZenoUpdate::IsTargetPackage(VersionInfo& record) const {
  const FlagInfo& f = record.versionFlagInfo;
  ZENO_LOG_INFO("Begin to Check Package : %s", record.packageName.c_str());
  // This has to precede the comparisons below: if m_osType or m_chipType held -1 as well, two
  // unknown values would pass as a match.
  if (f.packageOsType == -1 || f.chipArchitecture == -1) {
    ZENO_LOG_INFO("not target package, package os:%d, package chip_architecture %d", f.packageOsType,
                  f.chipArchitecture);
    record.errorMsg = "not target package: package os:" + std::to_string(f.packageOsType) +
                      ", package chip:" + std::to_string(f.chipArchitecture);
    return false;
  }
  if (f.packageOsType != m_osType) {
    ZENO_LOG_INFO("not target package. package system type: %d vs system type: %d", f.packageOsType, m_osType);
    record.errorMsg = "not target package: package OsType: " +
                      EnumHelper::OsTypeEnumToStr(static_cast<OsType>(f.packageOsType)) +
                      " vs system OsType:" + EnumHelper::OsTypeEnumToStr(static_cast<OsType>(m_osType));
    return false;
  }
  // A client is held to the package's product type alone; krxType is compared only for the agent.
  if (m_endpointType == ENDPOINT_CLIENT && f.packageProductType != CLIENT_PACKAGE) {
    ZENO_LOG_INFO("not target package. the package is for server");
    record.errorMsg = "not target package: the package is for server";
    return false;
  }
  if (m_endpointType == ENDPOINT_AGENT) {
    if (f.krxType != m_productType) {
      std::string packageProduct = EnumHelper::ProductTypeEnumToStr(static_cast<ProductType>(f.krxType));
      ZENO_LOG_INFO("not target package: package productType: %s vs product type: %d", packageProduct.c_str(),
                    m_productType);
      record.errorMsg = "not target package: package productType: " + packageProduct +
                        " vs system productType:" + EnumHelper::ProductTypeEnumToStr(static_cast<ProductType>(m_productType));
      return false;
    }
    if (f.packageProductType != AGENT_PACKAGE) {
      ZENO_LOG_INFO("not target package. the package is for client");
      record.errorMsg = "not target package: the package is for client";
      return false;
    }
  }
  // The chip must be equal for both endpoint types. IsValidPackage later compares version.xml with
  // this same task value, which ties the unpacked content to the machine's chip as well.
  if (f.chipArchitecture != m_chipType) {
    ZENO_LOG_ERROR("not target package, package chip architecture: %d vs system chip architecture: %d",
                   f.chipArchitecture, m_chipType);
    record.errorMsg = "not target package: package chipType: " +
                      EnumHelper::ChipTypeEnumToStr(static_cast<ChipArchitecture>(f.chipArchitecture)) +
                      " vs system chipType: " + EnumHelper::ChipTypeEnumToStr(static_cast<ChipArchitecture>(m_chipType));
    return false;
  }
  return true;
}

// The result is in record.status, since every path returns 0. Records past WAIT_FOR_VERIFY are
// left alone, so a second call does not change a decision already made.
int HZenoUpdate::CheckSingleVersionInfo(VersionInfo& record) {
  if (record.status != WAIT_FOR_VERIFY) return 0;
  if (!IsTargetPackage(record)) {
    ZENO_LOG_INFO("Not Target component package %s", record.packageName.c_str());
    record.status = NOT_TARGET_COMPONENT;
    return 0;
  }
  record.currentVersion = GetPackageVersionFromDisk(record.microServiceName);
  // This must come before IsValidVersion, which accepts any version for the agent and would have
  // the installed one downloaded again. The comparison is by text: "1.2" and "1.2.0" differ here
  // and go on to the next test.
  if (record.currentVersion == record.packageVersion) {
    ZENO_LOG_INFO("same version %s", record.packageVersion.c_str());
    record.status = ZENO_UPGRADE_SUCCESS;
    return 0;
  }
  // With 2.0.0 installed and 1.9.0 offered, the agent gets WAIT_FOR_DOWNLOAD, while a client falls
  // through to NOT_TARGET_COMPONENT.
  if (IsValidVersion(m_endpointType, record.currentVersion, record.packageVersion)) {
    ZENO_LOG_INFO("check %s success", record.packageName.c_str());
    record.status = WAIT_FOR_DOWNLOAD;
    return 0;
  }
  ZENO_LOG_ERROR("Invalid  version:%s, set to not target", record.currentVersion.c_str());
  record.status = NOT_TARGET_COMPONENT;
  return 0;
}

void HZenoUpdate::FilterUpdateComponent() {
  char buf[5120] = {0};
  // A missing path or a failed read ends as an empty list, which the next test takes as no
  // restriction.
  if (m_mainServiceKeyfilePath.empty() ||
      IniGetString(zenokeys::kUpdateSection, zenokeys::kUpdateComponentKey, "", buf, sizeof buf,
                   m_mainServiceKeyfilePath.c_str()) != 0)
    buf[0] = '\0';
  std::string list(buf);
  // Only a list that names at least one .zip restricts the task; otherwise an empty setting would
  // exclude every package.
  if (list.find(".zip") == std::string::npos) return;
  for (VersionInfo& record : m_versionInfoLists) {
    UpdateStatus s = record.status;
    // These records keep the status that already explains why they are out. Success is not among
    // them, so a component already at the offered version still becomes
    // ZENO_NOT_IN_UPGRADE_COMPONENT when the list leaves it out.
    if (s == NOT_TARGET_COMPONENT || s == ZENO_NOT_IN_UPGRADE_COMPONENT || s == ZENO_UPGRADE_CHECK_FAILED ||
        s == ZENO_UPGRADE_FAILED)
      continue;
    if (HUpdaterBasic::IsStrInList(list, record.packageName)) {
      ZENO_LOG_INFO("%s in [%s]", record.packageName.c_str(), list.c_str());
    } else {
      record.status = ZENO_NOT_IN_UPGRADE_COMPONENT;
      ZENO_LOG_INFO("%s not in [%s], omit update", record.packageName.c_str(), list.c_str());
    }
  }
}

int HZenoUpdate::CheckVersionInfo() {
  // A task continued from the status file has been checked already.
  if (m_updateStatus != WAIT_FOR_VERIFY) return 0;
  ZENO_LOG_INFO("Check versionInfo");
  for (VersionInfo& record : m_versionInfoLists) CheckSingleVersionInfo(record);
  FilterUpdateComponent();
  // The client stops here for the user's consent, while the agent goes straight on to the
  // download. The status is set before the save, so that the stored task is no longer at
  // WAIT_FOR_VERIFY.
  m_updateStatus = m_endpointType == ENDPOINT_CLIENT ? WAIT_FOR_USER_COMMIT : WAIT_FOR_DOWNLOAD;
  return SaveVersionInfo(false);
}
