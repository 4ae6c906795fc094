// Takes a benchmark program's own options out of argv before Google
// Benchmark reads the rest.
#pragma once

#include <cstring>

namespace benchopt {

// "--name value" or "--name=value": the value, or null when absent.
inline const char* TakeOption(int& argc, char** argv, const char* name) {
  const size_t len = std::strlen(name);
  for (int k = 1; k < argc; ++k) {
    const char* value = nullptr;
    int used = 0;
    if (std::strcmp(argv[k], name) == 0 && k + 1 < argc) {
      value = argv[k + 1];
      used = 2;
    } else if (std::strncmp(argv[k], name, len) == 0 && argv[k][len] == '=') {
      value = argv[k] + len + 1;
      used = 1;
    }
    if (value) {
      for (int j = k; j + used < argc; ++j) argv[j] = argv[j + used];
      argc -= used;
      return value;
    }
  }
  return nullptr;
}

// "--name" alone: whether it was there.
inline bool TakeFlag(int& argc, char** argv, const char* name) {
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], name) != 0) continue;
    for (int j = k; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return true;
  }
  return false;
}

}  // namespace benchopt
