// The controller's log facility: one instance shared by a controller and all
// of its components, delivering complete lines to the caller's callback.
#ifndef CC_LOG_TRACE_H
#define CC_LOG_TRACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cc_records.h"

namespace cc {

using LogLevel = CCLogLevel;

constexpr uint32_t kNoConnectionId = 0xFFFFFFFFu;

// Writes "YYYY-mm-dd HH:MM:SS.mmm" of the local time; returns the length written.
size_t FillCurrentTime(char* buf, size_t size);

class LogTrace {
 public:
  LogTrace(LogLevel level, CCLogCallback callback, uint32_t cid = kNoConnectionId);
  ~LogTrace();
  LogTrace(const LogTrace&) = delete;
  LogTrace& operator=(const LogTrace&) = delete;

#if defined(CC_VARIANT_LSQUIC)
  void PrintCC(LogLevel level, const char* func, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
#else
  void Print(LogLevel level, const char* func, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
#endif
  void UpdateLogLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel GetLogLevel() const { return level_.load(std::memory_order_relaxed); }
  uint32_t GetCid() const { return cid_; }
  std::string GetPrefix(LogLevel level, const char* func, int line) const;

  static const char* LevelName(LogLevel level);
  // The function name out of a signature text such as __PRETTY_FUNCTION__.
  static std::string FunctionName(const char* signature);

 private:
  std::atomic<LogLevel> level_;
  const uint32_t cid_;
  CCLogCallback callback_;
  std::mutex mutex_;
};

// Base of the controller's components: they share the controller's facility.
class CanLog {
 public:
  virtual ~CanLog();
  void RegLogTrace(std::shared_ptr<LogTrace> trace) { logTrace_ = std::move(trace); }

 protected:
  std::shared_ptr<LogTrace> logTrace_;
};

}  // namespace cc

#if defined(CC_VARIANT_LSQUIC)
#define CC_PRINT_FN PrintCC
#else
#define CC_PRINT_FN Print
#endif

// Filters by level before any formatting work.
#define CC_LOG(trace, level, ...)                                                  \
  do {                                                                             \
    const auto& cc_log_t_ = (trace);                                               \
    if (cc_log_t_ && static_cast<int>(level) <= static_cast<int>(cc_log_t_->GetLogLevel())) \
      cc_log_t_->CC_PRINT_FN((level), __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
  } while (0)

#endif
