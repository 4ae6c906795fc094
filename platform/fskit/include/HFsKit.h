// File-system helpers.
#ifndef HFSKIT_H
#define HFSKIT_H

#include <string>

#define HFSKIT_API __attribute__((visibility("default")))

class HFSKIT_API HFile {
public:
  // Removes one file (not a directory); 0, or the negative errno.
  static int RemoveFile(const std::string& path);
};

#endif
