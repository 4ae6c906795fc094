/*
 * Resolves and checks paths through the system, and cuts text at a delimiter.
 */
#include "common/string_util.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace bexil {

std::string MakeAbsolutePath(const char* path) {
  if (!path) return std::string();
  char resolved[PATH_MAX];
  // The result is absolute with symbolic links resolved, and the path must exist.
  if (!realpath(path, resolved)) return std::string();
  return resolved;
}

bool IsPathWritable(const std::string& path) { return !path.empty() && access(path.c_str(), W_OK) == 0; }

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
  // Empty text also lands here and gives one empty piece.
  if (delimiter.empty() || text.find(delimiter) == std::string::npos) return {text};
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(delimiter, pos);
    if (hit == std::string::npos) break;
    // Empty pieces before a delimiter are kept: "a;;b;" split at ";" gives "a", "" and "b".
    out.push_back(text.substr(pos, hit - pos));
    pos = hit + delimiter.size();
  }
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

}  // namespace bexil
