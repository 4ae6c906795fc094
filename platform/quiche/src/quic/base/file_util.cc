/*
 * Joins and splits paths as plain text, and wraps POSIX and stdio calls that test, read and locate
 * files. Splitting a path never touches the disk.
 */
#include "quic/base/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace base {

FilePath FilePath::Append(const std::string& component) const {
  if (path_.empty()) return FilePath(component);
  if (path_.back() == '/') return FilePath(path_ + component);
  return FilePath(path_ + "/" + component);
}

// Cuts at the last slash: "a/b" gives "a", "/a" gives "/" and "a" gives ".". A trailing slash
// counts too, so "a/b/" gives "a/b".
FilePath FilePath::DirName() const {
  const size_t slash = path_.find_last_of('/');
  if (slash == std::string::npos) return FilePath(".");
  if (slash == 0) return FilePath("/");
  return FilePath(path_.substr(0, slash));
}

std::string FilePath::BaseName() const {
  const size_t slash = path_.find_last_of('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

bool PathExists(const FilePath& path) { return !path.empty() && access(path.value().c_str(), F_OK) == 0; }

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return !path.empty() && stat(path.value().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size) {
  if (contents) contents->clear();
  if (path.empty()) return false;
  FILE* f = std::fopen(path.value().c_str(), "rb");
  if (!f) return false;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(f);
    return false;
  }
  char buf[16 * 1024];
  size_t total = 0;
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof(buf), f);
    if (n == 0) {
      ok = !std::ferror(f);
      break;
    }
    // total never exceeds max_size, so this subtraction cannot wrap, whereas total + n could when
    // max_size is the largest size_t. With max_size 10 and a 12-byte file, n is 12, ten bytes are
    // kept and the result is false.
    if (n > max_size - total) {
      if (contents) contents->append(buf, max_size - total);
      ok = false;
      break;
    }
    if (contents) contents->append(buf, n);
    total += n;
  }
  std::fclose(f);
  return ok;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  return ReadFileToStringWithMaxSize(path, contents, std::numeric_limits<size_t>::max());
}

bool GetCurrentDirectory(FilePath* dir) {
  char buf[4096];
  if (!getcwd(buf, sizeof(buf))) return false;
  *dir = FilePath(buf);
  return true;
}

}  // namespace base
