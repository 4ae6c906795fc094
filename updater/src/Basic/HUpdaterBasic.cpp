#include "HUpdaterBasic.h"

#include <sys/stat.h>

bool HUpdaterBasic::IsFileExist(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}
