// Whether an unpacked package may be installed: version.xml, the processor,
// the digest and the signature of the inner archive.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HCipherKit.h"
#include "HKeyfile.h"
#include "HMarkup.h"
#include "HUpdaterBasic.h"
#include "HZenoCrlStore.h"
#include "HZenoKeyfiles.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"
#include "HZenoUpdaterDefine.h"

namespace {
constexpr int kAgentFreeSpaceMb = 150;

// The package's own inner archive begins with the package's stem, its name
// and version, followed by ".", "_" or "-": the inner archive of another
// package, or of another version of this one, is not.
bool IsOwnInnerName(const VersionInfo& record, std::string* why) {
  const std::string& inner = record.innerPackageName;
  std::string stem = record.packageName.substr(0, record.packageName.rfind('.'));
  char next = inner.size() > stem.size() ? inner[stem.size()] : '\0';
  if (inner.compare(0, stem.size(), stem) == 0 && (next == '.' || next == '_' || next == '-')) return true;
  *why = "inner package name " + inner + " is not the package's own (" + stem + ")";
  return false;
}
}  // namespace

std::string GetInnerPackageName(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ZENO_LOG_ERROR("Failed open %s", path.c_str());
    return std::string();
  }
  // version.xml is not signed: its size is bounded before it is parsed.
  std::string text(static_cast<size_t>(kMaxVersionXmlBytes) + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<int64_t>(text.size()) > kMaxVersionXmlBytes) {
    ZENO_LOG_ERROR("refused %s: larger than %lld bytes", path.c_str(), static_cast<long long>(kMaxVersionXmlBytes));
    return std::string();
  }
  HMarkup markup;
  markup.LoadXmlContent(text);
  return markup.GetXmlContent("patch");
}

std::string GetComponentName(const std::string& path) {
  return HUpdaterBasic::GetStringValueOfKeyFromXml(path, "application");
}

int IsPackageNeedReboot(const std::string& path) {
  return std::atoi(HUpdaterBasic::GetStringValueOfKeyFromXml(path, "reboot").c_str());
}

bool IsPackageSupportCoverInstall(const std::string& path) {
  return HUpdaterBasic::GetStringValueOfKeyFromXml(path, "supportCoverInstall") == "true";
}

void GetMessageFromVersionXml(const std::string& path, VersionInfo& record, HZenoUpdate& engine) {
  record.innerPackageName = GetInnerPackageName(path);
  record.componentName = GetComponentName(path);
  record.reboot = IsPackageNeedReboot(path);
  record.supportCoverInstall = IsPackageSupportCoverInstall(path);
  // Both only ever switch on for the rest of the task.
  if (HUpdaterBasic::GetStringValueOfKeyFromXml(path, "snapshotTime") == "AfterUpdater")
    engine.m_snapshotTiming = "AfterUpdater";
  if (HUpdaterBasic::GetStringValueOfKeyFromXml(path, "allowWin7Upgrade") == "true") engine.m_allowWin7Upgrade = true;
  ZENO_LOG_INFO("Read version.xml");
  ZENO_LOG_INFO("reboot=%d", static_cast<int>(record.reboot));
  ZENO_LOG_INFO("supportCoverInstall=%d", record.supportCoverInstall ? 1 : 0);
  ZENO_LOG_INFO("snapshotTiming = %s", engine.m_snapshotTiming.c_str());
  ZENO_LOG_INFO("packageName:%s", record.innerPackageName.c_str());
  ZENO_LOG_INFO("componentName=%s", record.componentName.c_str());
}

bool IsValidHashValue(const std::string& xmlPath, const std::string& filePath) {
  std::string expected = HUpdaterBasic::GetStringValueOfKeyFromXml(xmlPath, "hashValue");
  std::string actual = HSha256::FileSha256Value(filePath);
  // Letter case counts: the digest is written as the library writes it.
  if (!expected.empty() && !actual.empty() && expected == actual) return true;
  ZENO_LOG_ERROR("invalid hash value package %s vs calculate %s", expected.c_str(), actual.c_str());
  return false;
}

bool IsNeedCheckCmsBlk(const VersionInfo& record) {
  if (HUpdaterBasic::IsStrInList(record.cmsblkOmitList, record.packageName)) {
    ZENO_LOG_INFO("No need check cmsblk.");
    return false;
  }
  const std::string& v = record.packageVersion;
  if (record.microServiceName == "QELAppCenterAgent") return HUpdaterBasic::IsNewerVersion("1.3.0", v);
  if (record.microServiceName == "QELAppCenter")
    return v == "1.1.0" || v == "1.1.0.0" || HUpdaterBasic::IsNewerVersion("1.1.0", v);
  if (record.microServiceName == "Sysprep") return HUpdaterBasic::IsNewerVersion("23.9.0", v);
  return HUpdaterBasic::IsNewerVersion("23.8.0", v);
}

bool IsValidCmsBlk(const VersionInfo& record, const std::string& filePath) {
  // The omit list and the version come with the task itself, so they cannot
  // excuse a package from its signature: it is verified in every case.
  if (!IsNeedCheckCmsBlk(record))
    ZENO_LOG_INFO("omit list or version of %s would skip the signature check; verifying it all the same",
                  record.packageName.c_str());
  std::string cms = filePath + ".cms";
  std::string crl = cms + ".crl";
  ZENO_LOG_INFO("Install file path: %s, %s, %s", filePath.c_str(), cms.c_str(), crl.c_str());
  // The package's list only where it is newer than the one kept: an old list
  // cannot undo a revocation already seen.
  std::string judge = ChooseCrl(crl);
  const char* crls[] = {judge.c_str()};
  // No current list: the signer's standing is not known, so it is not trusted.
  int result = judge.empty() ? -1 : HCmsBlk::VerifyCmsFile(cms.c_str(), filePath.c_str(), crls, 1);
  ZENO_LOG_INFO("Check cmsblk %s, result = 0x%08x.", result == 0 ? "successfully" : "failed",
                static_cast<unsigned>(result));
  return result == 0;
}

std::string SigningTimeKeyfilePath(const std::string& versionKeyfile) {
  size_t slash = versionKeyfile.rfind('/');
  return (slash == std::string::npos ? std::string(".") : versionKeyfile.substr(0, slash)) +
         zenokeys::kSigningTimeKeyfileName;
}

namespace {

int64_t KeptTime(const std::string& versionKeyfile, const char* section, const std::string& key) {
  char buf[32] = {0};
  std::string file = SigningTimeKeyfilePath(versionKeyfile);
  if (versionKeyfile.empty() || key.empty() || !HUpdaterBasic::IsFileExist(file) ||
      IniGetString(section, key.c_str(), "", buf, sizeof buf, file.c_str()) != 0 || !*buf)
    return -1;
  char* end = nullptr;
  long long t = std::strtoll(buf, &end, 10);
  return *end == '\0' && t >= 0 ? t : -1;
}

// How far a signature's time may run ahead of this clock: beyond it the
// signer's clock was wrong, and keeping that time would refuse all of the
// signer's content signed before it.
constexpr int64_t kSigningClockSkew = 86400;

bool SignedInTheFuture(int64_t t) { return t > static_cast<int64_t>(time(nullptr)) + kSigningClockSkew; }

// Never lowered: older content must not reopen the door for content older still.
void RaiseKeptTime(const std::string& versionKeyfile, const char* section, const std::string& key, int64_t t) {
  if (key.empty() || t < 0 || SignedInTheFuture(t) || KeptTime(versionKeyfile, section, key) >= t) return;
  std::string file = SigningTimeKeyfilePath(versionKeyfile);
  if (IniSetString(section, key.c_str(), std::to_string(t).c_str(), file.c_str()) != 0)
    ZENO_LOG_ERROR("cannot keep the signing time of %s in %s", key.c_str(), file.c_str());
}

// The keys of one section of a keyfile, in file order.
std::vector<std::string> SectionKeys(const std::string& path, const std::string& section) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inside = line == "[" + section + "]";
      continue;
    }
    size_t eq = line.find('=');
    if (inside && eq != std::string::npos && eq > 0) keys.push_back(line.substr(0, eq));
  }
  return keys;
}

}  // namespace

int64_t KeptSigningTime(const std::string& versionKeyfile, const std::string& component) {
  return KeptTime(versionKeyfile, zenokeys::kSigningTimeSection, component);
}

int64_t KeptSignerTime(const std::string& versionKeyfile, const std::string& signer) {
  return KeptTime(versionKeyfile, zenokeys::kSignerTimeSection, signer);
}

void KeepSigningTime(const std::string& versionKeyfile, const std::string& downloadDir, const VersionInfo& record) {
  PackagePaths paths;
  if (versionKeyfile.empty() || !GetPackagePaths(downloadDir, record, paths) || paths.innerArchive.empty()) return;
  std::string cms = paths.innerArchive + ".cms";
  int64_t t = CmsSigningTime(cms);
  RaiseKeptTime(versionKeyfile, zenokeys::kSigningTimeSection, record.microServiceName, t);
  RaiseKeptTime(versionKeyfile, zenokeys::kSignerTimeSection, CmsSignerKey(cms), t);
}

void SeedSigningTimes(const std::string& versionKeyfile, const std::string& crl) {
  std::string cms = versionKeyfile + zenokeys::kVersionSignatureSuffix;
  if (versionKeyfile.empty() || !HUpdaterBasic::IsFileExist(cms)) return;
  const char* crls[] = {crl.c_str()};
  int result = crl.empty() ? -1 : HCmsBlk::VerifyCmsFile(cms.c_str(), versionKeyfile.c_str(), crls, 1);
  int64_t t = CmsSigningTime(cms);
  std::string signer = CmsSignerKey(cms);
  // Once an update has changed the keyfile its signature no longer holds; the
  // times it seeded stay kept.
  if (result != 0 || t < 0 || signer.empty()) {
    ZENO_LOG_INFO("%s does not verify (0x%08x): no signing time seeded from it", cms.c_str(),
                  static_cast<unsigned>(result));
    return;
  }
  if (SignedInTheFuture(t)) {
    ZENO_LOG_ERROR("%s was signed at %lld, after this clock's time: no signing time seeded from it", cms.c_str(),
                   static_cast<long long>(t));
    return;
  }
  RaiseKeptTime(versionKeyfile, zenokeys::kSignerTimeSection, signer, t);
  for (const std::string& component : SectionKeys(versionKeyfile, zenokeys::kVersionSection))
    RaiseKeptTime(versionKeyfile, zenokeys::kSigningTimeSection, component, t);
  ZENO_LOG_INFO("the installation's own content was signed at %lld by %s", static_cast<long long>(t), signer.c_str());
}

bool HZenoUpdate::IsValidPackage(VersionInfo& record) {
  PackagePaths paths;
  std::string why;
  VersionInfo named = record;
  named.innerPackageName.clear();
  if (!GetPackagePaths(m_downloadDir, named, paths, &why)) {
    ZENO_LOG_ERROR("refused package %s: %s", record.packageName.c_str(), why.c_str());
    record.errorMsg = "wrong package: " + why;
    return false;
  }
  std::string xml = paths.versionXml;
  GetMessageFromVersionXml(xml, record, *this);
  // version.xml is not signed: the inner name it gives must be this package's own plain name.
  if (!GetPackagePaths(m_downloadDir, record, paths, &why) || paths.innerArchive.empty() ||
      !IsOwnInnerName(record, &why)) {
    if (why.empty()) why = "no inner package name";
    ZENO_LOG_ERROR("refused inner package name %s: %s", record.innerPackageName.c_str(), why.c_str());
    record.errorMsg = "wrong package: invalid inner package name in version.xml: " + why;
    return false;
  }
  std::string inner = paths.innerArchive;
  ChipArchitecture taskChip = static_cast<ChipArchitecture>(record.versionFlagInfo.chipArchitecture);
  if (!HUpdaterBasic::IsValidChips(xml, taskChip)) {
    ChipArchitecture packageChip = HUpdaterBasic::GetChipArchitectureFromPackage(xml);
    ZENO_LOG_ERROR("invalid chip type in package, SCM set %d, package get %d", static_cast<int>(taskChip),
                   static_cast<int>(packageChip));
    record.errorMsg = "wrong package: SCM chip:" + EnumHelper::ChipTypeEnumToStr(taskChip) +
                      "; package chip:" + EnumHelper::ChipTypeEnumToStr(packageChip);
    return false;
  }
  if (!IsValidHashValue(xml, inner)) {
    ZENO_LOG_ERROR("invalid hash value %s", inner.c_str());
    record.errorMsg = "wrong package: hash value in version.xml mismatch or can not find version.xml";
    return false;
  }
  if (!IsValidCmsBlk(record, inner)) {
    ZENO_LOG_ERROR("invalid cmsblk: %s", inner.c_str());
    record.errorMsg = "wrong package: cms check failed";
    return false;
  }
  // The version a package claims is not signed; when it was signed is. Content
  // signed before the installed content is older, whatever its name says.
  int64_t installed = KeptSigningTime(m_versionKeyfilePath, record.microServiceName);
  int64_t signedAt = CmsSigningTime(inner + ".cms");
  if (SignedInTheFuture(signedAt)) {
    ZENO_LOG_ERROR("refused %s: signed at %lld, after this clock's time %lld", inner.c_str(),
                   static_cast<long long>(signedAt), static_cast<long long>(time(nullptr)));
    record.errorMsg = "wrong package: signed in the future";
    return false;
  }
  if (installed >= 0 && signedAt < installed) {
    ZENO_LOG_ERROR("refused %s: signed at %lld, before the installed %s (signed at %lld)", inner.c_str(),
                   static_cast<long long>(signedAt), record.microServiceName.c_str(), static_cast<long long>(installed));
    record.errorMsg = "wrong package: signed before the installed " + record.microServiceName;
    return false;
  }
  // The name is not signed either: content its signer signed before content
  // of theirs already installed is older under any name.
  std::string signer = CmsSignerKey(inner + ".cms");
  int64_t signerNewest = KeptSignerTime(m_versionKeyfilePath, signer);
  if (signerNewest >= 0 && signedAt < signerNewest) {
    ZENO_LOG_ERROR("refused %s: signed at %lld by %s, before content of that signer already installed (signed at %lld)",
                   inner.c_str(), static_cast<long long>(signedAt), signer.c_str(),
                   static_cast<long long>(signerNewest));
    record.errorMsg = "wrong package: signed before installed content of the same signer";
    return false;
  }
  return true;
}

bool HZenoUpdate::CheckAfterDownload() { return m_endpointType == ENDPOINT_CLIENT ? true : IsEnoughFreeDiskSpace(); }

bool HZenoUpdate::IsEnoughFreeDiskSpace() {
  int n = HUpdaterBasic::RemainingDiskSpace();
  if (n > kAgentFreeSpaceMb) return true;
  ZENO_LOG_ERROR("left space is only %d, refuse to upgrade", n);
  SetAllValidComponentStatus(ZENO_UPGRADE_CHECK_FAILED);
  SetAllValidComponentErrorMsg("Environment check failed: disk space=" + std::to_string(n) + "MB < " +
                               std::to_string(kAgentFreeSpaceMb) + "MB");
  return false;
}

bool HZenoUpdate::IsAllowUpgradeWindows() const { return true; }
