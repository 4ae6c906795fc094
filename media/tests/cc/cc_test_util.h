// Helpers shared by the controller tests of every build variant.
#ifndef CC_TEST_UTIL_H
#define CC_TEST_UTIL_H

#include <mutex>
#include <string>
#include <vector>

#include "cc_records.h"

namespace cctest {

#if defined(CC_VARIANT_LSQUIC)
using LineLength = uint32_t;
#else
using LineLength = uint64_t;
#endif

// Collects every delivered log line.
struct LogCapture {
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(const char* text, LineLength len) { Lines().emplace_back(text, len); }
  static bool Contains(const std::string& needle) {
    for (const auto& l : Lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  static void Clear() { Lines().clear(); }
};

}  // namespace cctest

#endif
