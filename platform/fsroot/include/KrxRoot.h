// Absolute system paths of the client ("/Applications/...", "/var/log/...") live
// under a root that the environment can move, so that tests and the demo never
// touch the real system folders.
#ifndef KRX_ROOT_H
#define KRX_ROOT_H

#include <cstdlib>
#include <string>

inline std::string KrxRootDir() {
  const char* r = std::getenv("KRX_ROOT");
  std::string root = (r && *r) ? r : "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Maps an absolute path onto the root; relative paths are returned unchanged.
inline std::string KrxSystemPath(const std::string& absPath) {
  if (absPath.empty() || absPath[0] != '/') return absPath;
  std::string root = KrxRootDir();
  if (root == "/") return absPath;
  return root + absPath;
}

#endif
