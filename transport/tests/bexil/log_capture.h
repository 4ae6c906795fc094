// Captures the library's log lines (message text only) for a test's scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bexil/omnivex_log.h"

namespace bexil::test {

// Puts a callback into the library's logging while an object lives and keeps each message in one
// static list. Because the list, its mutex and the callback are shared, captures must not overlap:
// a new one clears the list, and the end of either removes the callback. Lines hands out a copy,
// so Has searches without holding the lock.
class LogCapture {
 public:
  explicit LogCapture(int level = OMNIVEX_LOG_INFO) {
    Clear();
    OmnivexSetLoggingCallback(&Sink);
    OmnivexSetLogLevel(static_cast<OmnivexLogLevel>(level));
  }
  ~LogCapture() {
    OmnivexSetLogLevel(OMNIVEX_LOG_INFO);
    OmnivexSetLoggingCallback(nullptr);
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mu());
    lines().clear();
  }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu());
    return lines();
  }
  // Whether a line starts with `prefix`.
  static bool Has(const std::string& prefix) {
    for (const std::string& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void Sink(OmnivexLogLevel, const char*, int, size_t start, const char* text, size_t length) {
    // length counts from the start of text, so the message is what remains after start.
    std::string message(text + start, length - start);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    std::lock_guard<std::mutex> lock(mu());
    lines().push_back(std::move(message));
  }
};

}  // namespace bexil::test
