/*
 * Wraps unlink, turning its errno into a negative return value.
 */
#include "HFsKit.h"

#include <cerrno>
#include <unistd.h>

int HFile::RemoveFile(const std::string& path) {
  if (path.empty()) return -EINVAL;
  return unlink(path.c_str()) == 0 ? 0 : -errno;
}
