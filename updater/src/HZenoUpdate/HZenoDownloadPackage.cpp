// The download stage: every package to download is fetched, unpacked,
// verified, and its inner archive unpacked for the installer.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "UpdaterDownloader.h"

namespace {

constexpr int kUnzipTries = 3;
constexpr int kUnzipWaitMs = 3000;

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The record without its inner name, which is known only once version.xml is read.
VersionInfo NameOnly(const VersionInfo& record) {
  VersionInfo named = record;
  named.innerPackageName.clear();
  return named;
}

// The reason goes to why when the archive is too large.
int UnzipWithTries(const std::string& path, const std::string& target, bool inner,
                   const std::vector<ArchiveMember>& members, int64_t maxBytes, bool fresh, std::string* why) {
  for (int attempt = 1; attempt <= kUnzipTries; ++attempt) {
    UnpackOutcome outcome;
    if (UnpackArchive(path, target, inner, members, maxBytes, fresh, &outcome) == 0) return 0;
    // An archive too large for its bound or for the disk stays so.
    if (outcome.tooLarge) {
      *why = outcome.member.empty() ? ": it unpacks past " + std::to_string(maxBytes) + " bytes or the free space"
                                    : ": " + outcome.member + " is larger than " +
                                          std::to_string(outcome.memberCap) + " bytes";
      return -10000;
    }
    // A refused archive is refused again on every try: its reason goes to
    // the report at once. Only a failure without one is tried again.
    if (!outcome.why.empty()) {
      ZENO_LOG_ERROR("unzip %s refused: %s", path.c_str(), outcome.why.c_str());
      *why = ": " + outcome.why;
      return -10000;
    }
    zeno::SleepMs(kUnzipWaitMs);
  }
  ZENO_LOG_ERROR("unzip %s failed after try %d times", path.c_str(), kUnzipTries);
  return -10000;
}

}  // namespace

std::string GetDownloadUrl(const VersionInfo& record) {
  return record.downloadUrl.empty() ? record.internetDownloadUrl : record.downloadUrl;
}

std::string GetPxDownloadUrl(const VersionInfo& record, const HZenoUpdate& engine) {
  return engine.m_portalAddress + record.vpnDownloadUrl;
}

void SplitFilePath(const std::string& path, std::string& dir, std::string& name, const std::string& separator) {
  size_t at = path.rfind(separator);
  if (separator.empty() || at == std::string::npos) {
    dir.clear();
    name.clear();
    return;
  }
  dir = path.substr(0, at + separator.size());
  name = path.substr(at + separator.size());
}

int ShellCall(const std::string& program, const std::vector<std::string>& arguments, int timeout, int* status) {
  std::string args = Join(arguments);
  ZENO_LOG_INFO("exeName=%s %s,timeout=%d", program.c_str(), args.c_str(), timeout);
  ZENO_LOG_INFO("cmd=%s %s", program.c_str(), args.c_str());
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int rc = zeno::RunProgram(argv, nullptr);
  ZENO_LOG_INFO("System cmd return: %d", rc);
  if (status) *status = rc;
  return 0;
}

std::string Get7ZipPath() {
  for (const char* p : {"7z.exe", "ClientUpdater\\7z.exe", "C:\\Program Files (x86)\\Orvane\\DesktopUpdater\\7z.exe",
                        "C:\\Program Files (x86)\\7-Zip\\7z.exe"})
    if (HUpdaterBasic::IsFileExist(p)) return p;
  ZENO_LOG_ERROR("Not Find ziptool in C:\\Program Files (x86)\\Orvane\\DesktopUpdater or C:\\Program Files "
                 "(x86)\\7-Zip\\7z.exe");
  return std::string();
}

int UnZipPackage(const std::string& path, bool inner) {
  if (!HUpdaterBasic::IsFileExist(path) || path.find(".zip") == std::string::npos) {
    ZENO_LOG_ERROR("Not Find zipfile=%s", path.c_str());
    return -10000;
  }
  std::string dir, file;
  SplitFilePath(path, dir, file, "/");
  std::string stem = file.substr(0, file.find(".zip"));
  if (dir.empty() || stem.empty()) {
    // The target would be the archive's own directory.
    ZENO_LOG_ERROR("Not Find zipfile=%s", path.c_str());
    return -10000;
  }
  return UnZipPackageInto(path, dir + stem, inner, kDefaultMaxPackageBytes);
}

int UnZipPackageInto(const std::string& path, const std::string& target, bool inner, int64_t maxBytes) {
  return UnpackArchive(path, target, inner, {}, maxBytes, true, nullptr);
}

int DownLoad(HUpdaterCurl& client, VersionInfo& record, const std::string& archivePath, const HZenoUpdate& engine) {
  struct stat st;
  if (lstat(archivePath.c_str(), &st) == 0 && unlink(archivePath.c_str()) != 0) {
    ZENO_LOG_ERROR("failed to delete %s", archivePath.c_str());
    return -10000;
  }
  UpdaterDownloader downloader(engine);
  // No more than the disk holds: a package past the free space is refused as
  // one past its bound is, before it fills the disk.
  int64_t cap = engine.m_maxDownloadBytes;
  size_t slash = archivePath.rfind('/');
  int64_t free = FreeBytesAt(slash == std::string::npos || slash == 0 ? "/" : archivePath.substr(0, slash));
  bool heldToFree = free >= 0 && free < cap;
  if (heldToFree) cap = free > 0 ? free : 1;
  client.SetMaxDownloadBytes(cap);
  int64_t seconds = DownloadDeadlineSeconds(engine.m_maxDownloadBytes, engine.m_minDownloadRate);
  auto unset = std::chrono::steady_clock::time_point{};
  client.SetDownloadDeadline(engine.m_downloadDeadline != unset
                                 ? engine.m_downloadDeadline
                                 : std::chrono::steady_clock::now() + std::chrono::seconds(seconds),
                             seconds);
  client.SetLowSpeedSeconds(engine.m_lowSpeedSeconds);
  // A package past the bound, or not in by the deadline, ends the package:
  // trying every other way would hold the pass for as long again.
  auto refusedForSize = [&] {
    if (!client.GaveUp()) return false;
    record.errorMsg = client.SizeRefused() && heldToFree
                          ? "Download failed: disk space not enough for the package (" + std::to_string(free) +
                                " bytes free)"
                          : client.LastError();
    return true;
  };
  int rc = downloader.DownloadDirectly(client, record, archivePath, GetDownloadUrl(record));
  if (rc == 0) return 0;
  if (refusedForSize()) return -10000;
  rc = downloader.DownloadFromPx(client, record, archivePath, GetPxDownloadUrl(record, engine));
  if (rc == 0) return 0;
  if (refusedForSize()) return -10000;
  // The portal's header, with the access token, goes only to the portal.
  client.SetHeader(HUpdaterCurl().Header());
  rc = downloader.DownloadFromSpecifiedDns(client, record, archivePath, GetDownloadUrl(record));
  if (rc != 0 && !refusedForSize() && record.errorMsg.empty())
    record.errorMsg = client.LastError().empty() ? "Download failed: no download way succeeded" : client.LastError();
  return rc;
}

bool GetPackagePaths(const std::string& downloadDir, const VersionInfo& record, PackagePaths& out,
                     std::string* why) {
  auto refuse = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  out = PackagePaths();
  const std::string& name = record.packageName;
  std::string reason;
  if (!IsPlainFileName(name, &reason)) return refuse(reason);
  // One ".zip", at the end: the first and the last point cannot then name different folders.
  size_t zip = name.find(".zip");
  if (zip == std::string::npos || zip == 0 || zip + 4 != name.size())
    return refuse("package name " + name + " does not end in a single \".zip\"");
  std::string stem = name.substr(0, zip);
  out.archive = downloadDir + "/" + name;
  out.outerDir = downloadDir + "/" + stem;
  out.versionXml = out.outerDir + "/version.xml";
  const std::string& inner = record.innerPackageName;
  if (inner.empty()) return true;
  if (!IsPlainFileName(inner, &reason)) return refuse(reason);
  size_t innerZip = inner.find(".zip");
  if (innerZip == std::string::npos || innerZip + 4 != inner.size())
    return refuse("inner package name " + inner + " does not end in a single \".zip\"");
  out.innerArchive = out.outerDir + "/" + inner;
  out.verifiedTree = out.outerDir + "/" + inner.substr(0, innerZip);
  return true;
}

int HZenoUpdate::UnzipVersionInfoPackage(VersionInfo& record) {
  PackagePaths paths;
  std::string why;
  if (!GetPackagePaths(m_downloadDir, NameOnly(record), paths, &why)) {
    ZENO_LOG_ERROR("refused package %s: %s", record.packageName.c_str(), why.c_str());
    record.errorMsg = "wrong package: " + why;
    return -10000;
  }
  // Only version.xml, then the inner archive it names and its two signature
  // files: nothing else of the unsigned outer archive reaches the disk.
  auto outerFailed = [&] {
    RemoveDir(paths.outerDir);
    record.errorMsg = "unzip failed: package name=" + record.packageName + why;
    return -10000;
  };
  if (UnzipWithTries(paths.archive, paths.outerDir, false, {{"version.xml", kMaxVersionXmlBytes}},
                     m_maxUnpackedBytes, true, &why) != 0)
    return outerFailed();
  VersionInfo named = record;
  named.innerPackageName = GetInnerPackageName(paths.versionXml);
  PackagePaths innerPaths;
  if (!named.innerPackageName.empty() && GetPackagePaths(m_downloadDir, named, innerPaths) &&
      UnzipWithTries(paths.archive, paths.outerDir, false,
                     {{named.innerPackageName, m_maxUnpackedBytes},
                      {named.innerPackageName + ".cms", kMaxSignatureFileBytes},
                      {named.innerPackageName + ".cms.crl", kMaxSignatureFileBytes}},
                     m_maxUnpackedBytes, false, &why) != 0)
    return outerFailed();
  ZENO_LOG_INFO("UnZip %s success", paths.archive.c_str());
  if (!IsValidPackage(record)) {
    ZENO_LOG_ERROR("invalid package %s", record.packageName.substr(0, record.packageName.rfind('.')).c_str());
    return -10000;
  }
  // IsValidPackage accepted the inner name, so the paths are whole now.
  if (!GetPackagePaths(m_downloadDir, record, paths, &why) || paths.verifiedTree.empty()) {
    record.errorMsg = "wrong package: " + (why.empty() ? std::string("no inner package name") : why);
    return -10000;
  }
  why.clear();
  if (UnzipWithTries(paths.innerArchive, paths.verifiedTree, true, {}, m_maxUnpackedBytes, true, &why) != 0) {
    record.errorMsg = "unzip failed: inner package name=" + record.innerPackageName + why;
    return -10000;
  }
  ZENO_LOG_INFO("UnZip %s success", paths.innerArchive.c_str());
  return 0;
}

int HZenoUpdate::DownloadSinglePackage(VersionInfo& record) {
  if (record.status != WAIT_FOR_DOWNLOAD) return 0;
  record.status = ZENO_UPGRADE_CHECK_FAILED;
  if (record.packageName.find('.') == std::string::npos) {
    ZENO_LOG_ERROR("invalid package name:%s", record.packageName.c_str());
    record.errorMsg = "Download failed: invalid package name. should be end with .zip";
    return -10000;
  }
  std::string why;
  if (!IsPlainFileName(record.packageName, &why)) {
    ZENO_LOG_ERROR("refused package name %s: %s", record.packageName.c_str(), why.c_str());
    record.errorMsg = "Download failed: invalid package name. should be a plain file name: " + why;
    return -10000;
  }
  PackagePaths paths;
  if (!GetPackagePaths(m_downloadDir, NameOnly(record), paths, &why)) {
    ZENO_LOG_ERROR("invalid package name:%s: %s", record.packageName.c_str(), why.c_str());
    record.errorMsg = "Download failed: invalid package name. should be end with .zip";
    return -10000;
  }
  if (m_downloadDir.empty()) {
    // An engine that was never started: the archive would land in "/".
    ZENO_LOG_ERROR("no download directory for %s", record.packageName.c_str());
    record.errorMsg = "Download failed: no download directory";
    return -10000;
  }
  HUpdaterBasic::CreateAllDir(m_downloadDir);
  std::string archive = m_downloadDir + "/" + record.packageName;
  // A refused package leaves nothing behind at once, so the disk holds at
  // most the package in hand beside the ones that passed.
  auto discard = [&] {
    unlink(paths.archive.c_str());
    RemoveDir(paths.outerDir);
    return -10000;
  };
  HUpdaterCurl client;
  if (!record.omitDownload && DownLoad(client, record, archive, *this) != 0) {
    ZENO_LOG_ERROR("download %s failed", record.packageName.c_str());
    return discard();
  }
  if (UnzipVersionInfoPackage(record) != 0) {
    record.status = ZENO_UPGRADE_CHECK_FAILED;
    return discard();
  }
  ZENO_LOG_INFO("download %s success", record.packageName.c_str());
  record.status = WAIT_FOR_UPGRADE;
  return 0;
}

int HZenoUpdate::DownLoadPackage() {
  if (m_updateStatus != WAIT_FOR_DOWNLOAD) return 0;
  ZENO_LOG_INFO("m_userCommitDownload=%d", m_userCommitDownload ? 1 : 0);
  if (!MeetDownloadRequirement()) return PostUpdateStatus();
  ZENO_LOG_INFO("Download package");
  PostUpdateStatus();
  SendDownloadingToDialog();
  HUpdaterBasic::CreateAllDir(m_downloadDir);
  // One allowance for all downloads of the pass, however many packages the
  // task lists, so the pass (and its lock) ends by one deadline.
  int64_t seconds = DownloadDeadlineSeconds(m_maxDownloadBytes, m_minDownloadRate);
  m_downloadDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  ZENO_LOG_INFO("the downloads of this pass may take %lld s in all", static_cast<long long>(seconds));
  // A failed package ends only itself; the status file records each outcome.
  for (VersionInfo& record : m_versionInfoLists) {
    DownloadSinglePackage(record);
    SaveVersionInfo(true);
  }
  m_downloadDeadline = std::chrono::steady_clock::time_point{};
  CheckAfterDownload();
  m_updateStatus = m_endpointType == ENDPOINT_CLIENT ? WAIT_FOR_UPGRADE : WAIT_FOR_USER_COMMIT;
  return SaveVersionInfo(false);
}
