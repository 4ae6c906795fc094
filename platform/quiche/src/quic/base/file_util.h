// File helpers over POSIX.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace base {

class FilePath {
 public:
  FilePath() = default;
  explicit FilePath(std::string path) : path_(std::move(path)) {}
  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  FilePath Append(const std::string& component) const;
  FilePath DirName() const;
  std::string BaseName() const;

 private:
  std::string path_;
};

bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
// False, leaving *contents holding what was read, when the file cannot be
// read whole or is larger than max_size.  contents may be null.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents, size_t max_size);
bool ReadFileToString(const FilePath& path, std::string* contents);
bool GetCurrentDirectory(FilePath* dir);

}  // namespace base
