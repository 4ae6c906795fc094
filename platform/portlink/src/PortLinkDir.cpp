/*
 * Finds the user's home directory and ensures that a private directory, .krx/portlink, exists
 * beneath it, returning 0 or an errno value. Both levels go through the same check, parent first,
 * because mkdir creates one level at a time. The output string is written only on success.
 */
#include "PortLinkDir.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HJournal.h"

namespace {

int OwnedPrivateDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    int e = errno;
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HPortLink] ", "", HLOG_ERROR,
                                 "cannot create %s, errno=%d", path.c_str(), e);
    return e;
  }
  struct stat st;
  // lstat does not follow symbolic links, so a link left at this path fails S_ISDIR even when it
  // points to a directory.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HPortLink] ", "", HLOG_ERROR,
                                 "%s is not a directory of this user", path.c_str());
    return EACCES;
  }
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace

int KrxPortLinkPrivateDir(std::string* dir) {
  const char* home = getenv("HOME");
  std::string base;
  if (home && *home) {
    base = home;
  } else if (struct passwd* pw = getpwuid(geteuid())) {
    base = pw->pw_dir;
  }
  if (base.empty()) return ENOENT;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string krx = base + "/.krx";
  int rc = OwnedPrivateDir(krx);
  if (rc != 0) return rc;
  std::string p = krx + "/portlink";
  rc = OwnedPrivateDir(p);
  if (rc != 0) return rc;
  *dir = p;
  return 0;
}
