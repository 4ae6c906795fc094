// The download stage: every package to download is fetched, unpacked,
// verified, and its inner archive unpacked for the installer.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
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
constexpr int kToolTimeout = 120;

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Lexical normal form of an absolute path: no ".", "..", or empty components.
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool IsUnder(const std::string& root, const std::string& path) {
  std::string r = Normalize(root), p = Normalize(path);
  return p == r || p.compare(0, r.size() + 1, r + "/") == 0;
}

bool HasParentComponent(const std::string& name) {
  size_t start = 0;
  for (;;) {
    size_t sep = name.find_first_of("/\\", start);
    if (name.compare(start, sep == std::string::npos ? std::string::npos : sep - start, "..") == 0) return true;
    if (sep == std::string::npos) return false;
    start = sep + 1;
  }
}

// Reads the archive's entry list and refuses what could write outside the
// target directory: absolute names, ".." components, links in an outer
// archive (which is not signed) and, in an inner one, entries placed through
// a link of the same archive.
bool CheckListedEntries(const std::string& listing, const std::string& path, bool inner, int64_t* unpackedBytes) {
  *unpackedBytes = 0;
  std::istringstream lines(listing);
  std::string line;
  long count = -1;
  // The count stands on the line after the archive's name, which may hold any text.
  if (std::getline(lines, line) && line.compare(0, 8, "Archive:") == 0 && std::getline(lines, line) &&
      line.compare(0, 15, "Zip file size: ") == 0) {
    size_t at = line.rfind("number of entries: ");
    if (at != std::string::npos) count = std::strtol(line.c_str() + at + 19, nullptr, 10);
  }
  if (count < 0) {
    ZENO_LOG_ERROR("no entry list in %s", path.c_str());
    return false;
  }
  std::vector<std::string> links;
  for (long i = 0; i < count; ++i) {
    if (!std::getline(lines, line)) {
      ZENO_LOG_ERROR("entry list of %s ends early", path.c_str());
      return false;
    }
    // Nine fields (mode, version, system, size, type, packed size, method,
    // date, time), one blank, then the name.
    size_t pos = 0;
    for (int field = 0; field < 9 && pos != std::string::npos; ++field) {
      pos = line.find_first_not_of(' ', pos);
      pos = pos == std::string::npos ? pos : line.find(' ', pos);
    }
    if (pos == std::string::npos || pos + 1 >= line.size()) {
      ZENO_LOG_ERROR("unreadable entry in %s: %s", path.c_str(), line.c_str());
      return false;
    }
    std::string name = line.substr(pos + 1);
    bool link = line[0] == 'l';
    // The fourth field is the entry's unpacked size.
    {
      std::istringstream fields(line);
      std::string mode, version, system, size;
      fields >> mode >> version >> system >> size;
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(size.c_str(), &end, 10);
      if (size.empty() || *end != '\0' || n < 0 || errno == ERANGE) {
        ZENO_LOG_ERROR("unreadable entry size in %s: %s", path.c_str(), line.c_str());
        return false;
      }
      // A crafted listing must not wrap the total below the unpack limit.
      if (n > INT64_MAX - *unpackedBytes) {
        ZENO_LOG_ERROR("refused %s: the listed sizes add up past %lld bytes", path.c_str(),
                       static_cast<long long>(INT64_MAX));
        return false;
      }
      *unpackedBytes += n;
    }
    if (name[0] == '/' || name[0] == '\\' || HasParentComponent(name)) {
      ZENO_LOG_ERROR("refused %s: entry %s leaves the target directory", path.c_str(), name.c_str());
      return false;
    }
    if (link && !inner) {
      ZENO_LOG_ERROR("refused %s: entry %s is a symbolic link", path.c_str(), name.c_str());
      return false;
    }
    for (const std::string& l : links) {
      if (name.compare(0, l.size() + 1, l + "/") == 0) {
        ZENO_LOG_ERROR("refused %s: entry %s lies behind the link %s", path.c_str(), name.c_str(), l.c_str());
        return false;
      }
    }
    if (link) links.push_back(name.back() == '/' ? name.substr(0, name.size() - 1) : name);
  }
  return true;
}

bool CheckArchiveEntries(const std::string& path, bool inner, int64_t* unpackedBytes) {
  *unpackedBytes = 0;
  std::string listing;
  int rc = zeno::RunProgram({"unzip", "-Z", "-l", path}, &listing);
  if (rc != 0) {
    ZENO_LOG_ERROR("cannot list %s, unzip status %d", path.c_str(), rc);
    return false;
  }
  return CheckListedEntries(listing, path, inner, unpackedBytes);
}

// After unpacking: no link in an outer tree, and no link of an inner tree
// that points outside it. Links are never followed.
bool CheckUnpackedTree(const std::string& root, const std::string& dir, bool inner) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      std::string to = n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
      std::string resolved = !to.empty() && to[0] == '/' ? to : dir + "/" + to;
      if (!inner || n < 0 || !IsUnder(root, resolved)) {
        ZENO_LOG_ERROR("refused unpacked link %s -> %s", path.c_str(), to.c_str());
        ok = false;
        break;
      }
    } else if (S_ISDIR(st.st_mode) && !CheckUnpackedTree(root, path, inner)) {
      ok = false;
      break;
    }
  }
  closedir(d);
  return ok;
}

// Clears whatever stands at dir (a link goes as a link) and makes it anew,
// so the tree holds only what the archive unpacked into it.
void ResetDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      RemoveDir(dir);
    else
      unlink(dir.c_str());
  }
  HUpdaterBasic::CreateAllDir(dir);
}

// The record without its inner name, which is known only once version.xml is read.
VersionInfo NameOnly(const VersionInfo& record) {
  VersionInfo named = record;
  named.innerPackageName.clear();
  return named;
}

// Free bytes for an unprivileged writer in the folder that holds path.
int64_t FreeBytesAt(const std::string& dir) {
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int UnpackBounded(const std::string& path, const std::string& target, bool inner, int64_t maxBytes, bool* tooLarge);

// The reason goes to why when the archive is too large.
int UnzipWithTries(const std::string& path, const std::string& target, bool inner, int64_t maxBytes,
                   std::string* why) {
  for (int attempt = 1; attempt <= kUnzipTries; ++attempt) {
    bool tooLarge = false;
    if (UnpackBounded(path, target, inner, maxBytes, &tooLarge) == 0) return 0;
    // An archive too large for its bound or for the disk stays so.
    if (tooLarge) {
      *why = ": it unpacks past " + std::to_string(maxBytes) + " bytes or the free space";
      return -10000;
    }
    zeno::SleepMs(kUnzipWaitMs);
  }
  ZENO_LOG_ERROR("unzip %s failed after try %d times", path.c_str(), kUnzipTries);
  return -10000;
}

}  // namespace

bool CheckArchiveListing(const std::string& listing, const std::string& path, bool inner, int64_t* unpackedBytes) {
  return CheckListedEntries(listing, path, inner, unpackedBytes);
}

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
  bool tooLarge = false;
  return UnpackBounded(path, target, inner, maxBytes, &tooLarge);
}

namespace {

int UnpackBounded(const std::string& path, const std::string& target, bool inner, int64_t maxBytes, bool* tooLarge) {
  *tooLarge = false;
  if (!HUpdaterBasic::IsFileExist(path) || target.empty()) {
    ZENO_LOG_ERROR("Not Find zipfile=%s", path.c_str());
    return -10000;
  }
  int64_t unpacked = 0;
  if (!CheckArchiveEntries(path, inner, &unpacked)) return -10000;
  // Judged from the listing, before anything is written.
  *tooLarge = true;
  if (unpacked > maxBytes) {
    ZENO_LOG_ERROR("refused %s: it unpacks to %lld bytes, more than the maximum %lld", path.c_str(),
                   static_cast<long long>(unpacked), static_cast<long long>(maxBytes));
    return -10000;
  }
  std::string parent = target.substr(0, target.rfind('/'));
  int64_t free = FreeBytesAt(parent.empty() ? "/" : parent);
  if (free >= 0 && unpacked > free) {
    ZENO_LOG_ERROR("refused %s: it unpacks to %lld bytes, the folder %s has %lld free", path.c_str(),
                   static_cast<long long>(unpacked), parent.c_str(), static_cast<long long>(free));
    return -10000;
  }
  *tooLarge = false;
  ResetDir(target);
  ShellCall("chmod", {"+rwx", target}, kToolTimeout);
  std::vector<std::string> args = {"-o", path, "-d", target};
  ZENO_LOG_INFO("args=%s", Join(args).c_str());
  int status = -1;
  ShellCall("unzip", args, kToolTimeout, &status);
  // 1 means warnings only; above it the archive was not unpacked whole.
  // A partial or refused tree is removed, so nothing of it can run later.
  if (status < 0 || status > 1) {
    ZENO_LOG_ERROR("unzip %s ended with status %d", path.c_str(), status);
    RemoveDir(target);
    return -10000;
  }
  if (!CheckUnpackedTree(target, target, inner)) {
    RemoveDir(target);
    return -10000;
  }
  return 0;
}

}  // namespace

int DownLoad(HUpdaterCurl& client, VersionInfo& record, const std::string& archivePath, const HZenoUpdate& engine) {
  struct stat st;
  if (lstat(archivePath.c_str(), &st) == 0 && unlink(archivePath.c_str()) != 0) {
    ZENO_LOG_ERROR("failed to delete %s", archivePath.c_str());
    return -10000;
  }
  UpdaterDownloader downloader(engine);
  client.SetMaxDownloadBytes(engine.m_maxDownloadBytes);
  // A package past the bound is that large wherever it comes from: no other way is tried.
  auto refusedForSize = [&] {
    if (!client.SizeRefused()) return false;
    record.errorMsg = client.LastError();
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
  if (UnzipWithTries(paths.archive, paths.outerDir, false, m_maxUnpackedBytes, &why) != 0) {
    record.errorMsg = "unzip failed: package name=" + record.packageName + why;
    return -10000;
  }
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
  if (UnzipWithTries(paths.innerArchive, paths.verifiedTree, true, m_maxUnpackedBytes, &why) != 0) {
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
  HUpdaterCurl client;
  if (!record.omitDownload && DownLoad(client, record, archive, *this) != 0) {
    ZENO_LOG_ERROR("download %s failed", record.packageName.c_str());
    return -10000;
  }
  if (UnzipVersionInfoPackage(record) != 0) {
    record.status = ZENO_UPGRADE_CHECK_FAILED;
    return -10000;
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
  // A failed package ends only itself; the status file records each outcome.
  for (VersionInfo& record : m_versionInfoLists) {
    DownloadSinglePackage(record);
    SaveVersionInfo(true);
  }
  CheckAfterDownload();
  m_updateStatus = m_endpointType == ENDPOINT_CLIENT ? WAIT_FOR_UPGRADE : WAIT_FOR_USER_COMMIT;
  return SaveVersionInfo(false);
}
