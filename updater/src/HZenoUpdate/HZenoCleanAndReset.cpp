// Removing what a task downloaded and unpacked.
#include <dirent.h>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HFsKit.h"
#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"

namespace {

// Removes the entries of the open directory dfd and closes it. Links are
// removed as links; nothing is followed, so a link planted in the tree can
// never lead the removal elsewhere.
void RemoveEntries(int dfd) {
  DIR* dir = fdopendir(dfd);
  if (!dir) {
    close(dfd);
    return;
  }
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) RemoveEntries(sub);
      unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(dfd, name.c_str(), 0);
    }
  }
  closedir(dir);
}

}  // namespace

int RemoveDir(const std::string& path) {
  struct stat st;
  // A link in place of the directory goes as a link; what it points to stays.
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0 ? 0 : -1;
  int dfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return -1;
  RemoveEntries(dfd);
  rmdir(path.c_str());
  return 0;
}

bool HZenoUpdate::HasOmitCleanPackage() const {
  for (const VersionInfo& record : m_versionInfoLists)
    if (record.omitClear) return true;
  return false;
}

void HZenoUpdate::CleanDownloadDir() const {
  if (!HasOmitCleanPackage()) RemoveDir(m_downloadDir);
  for (const VersionInfo& record : m_versionInfoLists) RemoveVersion(record);
}

void HZenoUpdate::RemoveVersion(const VersionInfo& record) const {
  if (record.omitClear) {
    ZENO_LOG_INFO("%s omit clear", record.packageName.c_str());
    return;
  }
  std::string why;
  if (!IsPlainFileName(record.packageName, &why)) {
    ZENO_LOG_ERROR("not removing files of package %s: %s", record.packageName.c_str(), why.c_str());
    return;
  }
  std::string file = m_downloadDir + "/" + record.packageName;
  // The folder the download stage unpacked into; a name it would refuse keeps the old rule.
  PackagePaths paths;
  VersionInfo named = record;
  named.innerPackageName.clear();
  std::string dir = GetPackagePaths(m_downloadDir, named, paths)
                        ? paths.outerDir
                        : m_downloadDir + "/" + record.packageName.substr(0, record.packageName.find('.'));
  if (HUpdaterBasic::IsFileExist(file)) {
    ZENO_LOG_INFO("clean %s", file.c_str());
    if (HFile::RemoveFile(file) < 0) ZENO_LOG_ERROR("remove %s failed", file.c_str());
  }
  if (HUpdaterBasic::IsDirExist(dir)) {
    ZENO_LOG_INFO("clean %s", dir.c_str());
    if (RemoveDir(dir) != 0) ZENO_LOG_ERROR("remove %s failed", dir.c_str());
  }
}

bool IsPlainFileName(const std::string& name, std::string* why) {
  const char* reason = nullptr;
  if (name.empty())
    reason = "empty name";
  else if (name.find('\0') != std::string::npos)
    reason = "name holds a NUL";
  else if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    // Tools print such names across lines, where they could pass for their output.
    reason = "name holds a control character";
  else if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
    reason = "name holds a path separator";
  else if (name.find("..") != std::string::npos)
    reason = "name holds \"..\"";
  else if (name[0] == '-')
    reason = "name begins with \"-\"";
  else if (name[0] == '.')
    // Its directory would be the download directory itself.
    reason = "name begins with \".\"";
  if (reason && why) *why = reason;
  return reason == nullptr;
}
