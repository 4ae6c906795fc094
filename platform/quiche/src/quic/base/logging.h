// Line logging: LOG(INFO/WARNING/ERROR/FATAL) and VLOG(n).  A line reads
// "[MMDD/HHMMSS.micro:SEVERITY:file(line)] msg\n"; a message handler may take
// it first, otherwise it goes to the destinations (standard error and syslog).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace base {
namespace logging {

using LogSeverity = int;
constexpr LogSeverity LOGGING_VERBOSE = -1;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;
constexpr LogSeverity LOGGING_FATAL = 3;
constexpr LogSeverity LOGGING_NUM_SEVERITIES = 4;

enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1,
  LOG_TO_STDERR = 1 << 2,
  LOG_TO_ALL = LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR,
  LOG_DEFAULT = LOG_TO_ALL,
};

struct LoggingSettings {
  uint32_t logging_dest = LOG_DEFAULT;
};
bool InitLogging(const LoggingSettings& settings);
// Lines below this severity skip the default destinations (standard error
// and the system log) while no handler takes them; a library for other
// programs keeps its info lines to itself until the host gives a sink.
void SetDefaultDestinationMinSeverity(int severity);

// Returns true when it has taken the line; then no destination sees it.
// message_start is the offset of the message text within str.
using LogMessageHandlerFunction = bool (*)(int severity, const char* file, int line,
                                           size_t message_start, const std::string& str);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

// Lines below the level are dropped; a negative level -n lets VLOG(n) through.
void SetMinLogLevel(int level);
int GetMinLogLevel();
int GetVlogVerbosity();
bool ShouldCreateLogMessage(int severity);

const char* LogSeverityName(int severity);

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
  size_t message_start_ = 0;
  std::ostringstream stream_;
};

// Swallows the stream in the disabled branch of the macros.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace logging
}  // namespace base

#define KIT_LOG_IS_ON(severity) ::base::logging::ShouldCreateLogMessage(severity)
#define KIT_LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::base::logging::LogMessageVoidify() & (stream)

#define LOG(severity)                                                                      \
  KIT_LAZY_STREAM(::base::logging::LogMessage(__FILE__, __LINE__, ::base::logging::LOGGING_##severity) \
                      .stream(),                                                           \
                  KIT_LOG_IS_ON(::base::logging::LOGGING_##severity))
#define LOG_IF(severity, condition)                                                        \
  KIT_LAZY_STREAM(::base::logging::LogMessage(__FILE__, __LINE__, ::base::logging::LOGGING_##severity) \
                      .stream(),                                                           \
                  KIT_LOG_IS_ON(::base::logging::LOGGING_##severity) && (condition))
#define VLOG_IS_ON(level) ((level) <= ::base::logging::GetVlogVerbosity())
#define VLOG(level)                                                                      \
  KIT_LAZY_STREAM(::base::logging::LogMessage(__FILE__, __LINE__, -(level)).stream(), \
                  VLOG_IS_ON(level))
#define DLOG(severity) LOG_IF(severity, false)
