#include "log_trace.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zorvic.h"

namespace cc {

namespace {
constexpr size_t kLineBuffer = 2048;
}

size_t FillCurrentTime(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tmv);
  size_t n = strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tmv);
  if (n == 0) {
    buf[0] = 0;
    return 0;
  }
  int m = snprintf_s(buf + n, size - n, size - n - 1, ".%03d", static_cast<int>(tv.tv_usec / 1000));
  return m < 0 ? n : n + static_cast<size_t>(m);
}

LogTrace::LogTrace(LogLevel level, CCLogCallback callback, uint32_t cid)
    : level_(level), cid_(cid), callback_(callback) {}

LogTrace::~LogTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = nullptr;
}

const char* LogTrace::LevelName(LogLevel level) {
  switch (level) {
    case CC_LOG_ERROR: return "Error";
    case CC_LOG_WARN: return "Warn";
    case CC_LOG_NOTICE: return "Notice";
    case CC_LOG_INFO: return "Info";
    case CC_LOG_DEBUG: return "Debug";
    default: return "";
  }
}

std::string LogTrace::FunctionName(const char* signature) {
  if (!signature) return std::string();
  std::string sig(signature);
  // One compiler names the anonymous namespace "(anonymous namespace)": its
  // parenthesis is not the parameter list. Both give g++'s form here.
  // A constant, not a function-local static: inside the uninstrumented QUIC
  // kit the inline check of a static's guard is invisible to ThreadSanitizer,
  // which took the first uses on two connections' threads for a race.
  static constexpr char kAnon[] = "(anonymous namespace)";
  for (size_t at = sig.find(kAnon); at != std::string::npos; at = sig.find(kAnon, at)) {
    sig.replace(at, sizeof(kAnon) - 1, "{anonymous}");
  }
  size_t paren = sig.find('(');
  if (paren == std::string::npos) return sig;
  size_t start = 0;
  size_t blank = sig.rfind(' ', paren);
  if (blank != std::string::npos) start = blank + 1;
  if (start < paren && sig[start] == '*') ++start;
  return sig.substr(start, paren - start);
}

std::string LogTrace::GetPrefix(LogLevel level, const char* func, int line) const {
  std::string prefix;
#if !defined(CC_VARIANT_LSQUIC)
  char stamp[64];
  FillCurrentTime(stamp, sizeof(stamp));
  char thread[32];
  snprintf_s(thread, sizeof(thread), sizeof(thread) - 1, "%p",
             reinterpret_cast<void*>(pthread_self()));
  prefix += stamp;
  prefix += ' ';
  prefix += thread;
  prefix += ' ';
  prefix += LevelName(level);
  prefix += ' ';
#else
  (void)level;
#endif
  prefix += " [";
  prefix += FunctionName(func);
  prefix += ' ';
  prefix += std::to_string(line);
  prefix += ']';
  return prefix;
}

#if defined(CC_VARIANT_LSQUIC)
void LogTrace::PrintCC(LogLevel level, const char* func, int line, const char* fmt, ...) {
#else
void LogTrace::Print(LogLevel level, const char* func, int line, const char* fmt, ...) {
#endif
  if (!fmt) return;
  if (static_cast<int>(level) > static_cast<int>(GetLogLevel())) return;
  std::string format(fmt);
  if (cid_ != kNoConnectionId) {
    format += ", connection ";
    format += std::to_string(cid_);
  }
  char text[kLineBuffer];
  va_list ap;
  va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = vsnprintf_s(text, sizeof(text), sizeof(text) - 1, format.c_str(), ap);
#pragma GCC diagnostic pop
  va_end(ap);
  if (n <= 0) return;  // empty or did not fit: the whole line is dropped
  std::string out = GetPrefix(level, func, line);
  out.append(text, static_cast<size_t>(n));
  std::lock_guard<std::mutex> lock(mutex_);
#if defined(CC_VARIANT_LSQUIC)
  using LineLength = uint32_t;
#else
  using LineLength = uint64_t;
#endif
  if (callback_) callback_(out.c_str(), static_cast<LineLength>(out.size()));
}

CanLog::~CanLog() = default;

}  // namespace cc
