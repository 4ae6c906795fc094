/*
 * Builds each log line in a LogMessage temporary and sends it out when that object is destroyed at
 * the end of the logging statement. The constructor writes the prefix, the caller streams the
 * text, and the destructor offers the finished line to the handler before the default
 * destinations. Handler, level and destinations are process-wide atomics, each loaded separately,
 * so a change made while a line is being written may apply to that line only in part.
 */
#include "quic/base/logging.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace base {
namespace logging {
namespace {

// Below every verbose level: the default destinations take everything.
constexpr int LOGGING_VERBOSE_FLOOR = -1000;

std::atomic<LogMessageHandlerFunction> g_handler{nullptr};
std::atomic<int> g_min_level{LOGGING_INFO};
std::atomic<uint32_t> g_dest{LOG_DEFAULT};
std::atomic<int> g_dest_min_severity{LOGGING_VERBOSE_FLOOR};

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int SyslogPriority(int severity) {
  switch (severity) {
    case LOGGING_FATAL: return LOG_CRIT;
    case LOGGING_ERROR: return LOG_ERR;
    case LOGGING_WARNING: return LOG_WARNING;
    default: return severity < 0 ? LOG_DEBUG : LOG_INFO;
  }
}

}  // namespace

bool InitLogging(const LoggingSettings& settings) {
  g_dest = settings.logging_dest;
  return true;
}

void SetDefaultDestinationMinSeverity(int severity) { g_dest_min_severity = severity; }

void SetLogMessageHandler(LogMessageHandlerFunction handler) { g_handler = handler; }
LogMessageHandlerFunction GetLogMessageHandler() { return g_handler; }
// The level is capped at LOGGING_FATAL, so no setting can silence fatal lines.
void SetMinLogLevel(int level) { g_min_level = level < LOGGING_FATAL ? level : LOGGING_FATAL; }
int GetMinLogLevel() { return g_min_level; }
// A level of -2 gives verbosity 2, so VLOG(2) passes and VLOG(3) does not; levels of zero or more
// give 0.
int GetVlogVerbosity() { return g_min_level < 0 ? -g_min_level : 0; }
bool ShouldCreateLogMessage(int severity) { return severity >= g_min_level || severity >= LOGGING_FATAL; }

const char* LogSeverityName(int severity) {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity >= 0 && severity < LOGGING_NUM_SEVERITIES) return kNames[severity];
  return "VERBOSE";
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char head[64];
  std::snprintf(head, sizeof(head), "[%02d%02d/%02d%02d%02d.%06ld:", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  stream_ << head;
  // VLOG(2) arrives as severity -2 and is printed as VERBOSE2.
  if (severity_ >= 0)
    stream_ << LogSeverityName(severity_);
  else
    stream_ << "VERBOSE" << -severity_;
  stream_ << ':' << BaseName(file_) << '(' << line_ << ")] ";
  // The prefix length is taken here, before the caller streams anything, so handlers and syslog
  // can find where the text starts.
  message_start_ = static_cast<size_t>(stream_.tellp());
}

LogMessage::~LogMessage() {
  stream_ << '\n';
  const std::string str = stream_.str();
  LogMessageHandlerFunction handler = g_handler;
  // The minimum severity gates only the default destinations; a handler is offered lines below it
  // too.
  if (!(handler && handler(severity_, file_, line_, message_start_, str)) && severity_ >= g_dest_min_severity) {
    const uint32_t dest = g_dest;
    if (dest & LOG_TO_SYSTEM_DEBUG_LOG)
      syslog(SyslogPriority(severity_), "%s", str.c_str() + message_start_);
    if (dest & LOG_TO_STDERR) {
      ssize_t ignored = write(STDERR_FILENO, str.data(), str.size());
      (void)ignored;
    }
  }
  // Comes last so that the fatal line is already out, and applies even when a handler took the
  // line.
  if (severity_ >= LOGGING_FATAL) std::abort();
}

}  // namespace logging
}  // namespace base
