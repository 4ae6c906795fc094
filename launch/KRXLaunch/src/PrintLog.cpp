/*
 * Writes formatted log lines to stdout and to one process-wide stream, logFile. SetLogFile chooses
 * the file and appends to it; if none is open when PrintLog runs, PrintLog opens the default file
 * itself. The state of logFile links the functions: a closed or failed stream is what triggers
 * that opening.
 */
#include "PrintLog.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorvic.h"

std::fstream logFile;
const char* const KRX_LAUNCH_LOG_NAME = "C:\\KrxLog\\Nimbrel\\ClientUpdaterLog\\LaunchLog.log";

namespace {
constexpr int kBufSize = 1024;

// Accepts both separators, so "src/a.cpp" gives "a.cpp"; a null path gives an empty name.
const char* BaseName(const char* path) {
  if (!path) return "";
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}
}  // namespace

void PrintLog(const char* srcFile, int line, const char* function, const char* fmt, ...) {
  // While no file is open this write fails, which makes the open below happen.
  logFile << "PrintLog" << std::endl;

  char buffer[kBufSize];
  memset_s(buffer, sizeof buffer, 0, sizeof buffer);
  int prefix = sprintf_s(buffer, sizeof buffer, "[%s:%d][%s]", BaseName(srcFile), line,
                         function ? function : "");
  // Leaves room for at least one message character, the newline and the NUL. With a prefix of 30
  // the message may take 992 characters, which puts the newline at 1022 and the NUL at 1023 at the
  // latest.
  if (prefix < 0 || prefix > kBufSize - 3) return;

  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_s(buffer + prefix, kBufSize - prefix, kBufSize - 2 - prefix, fmt, ap);
  va_end(ap);
  if (n < 0) return;  // too long: dropped whole, never cut
  int len = prefix + n;
  if (len == 0 || buffer[len - 1] != '\n') {
    buffer[len++] = '\n';
    buffer[len] = '\0';
  }

  if (logFile.fail()) {
    if (!logFile.is_open()) {
      logFile.clear();
      // trunc empties the default file each time it is opened here, whereas SetLogFile keeps
      // earlier content.
      logFile.open(KRX_LAUNCH_LOG_NAME, std::ios::in | std::ios::out | std::ios::trunc);
      if (!logFile.is_open()) logFile.setstate(std::ios::failbit);
    }
    logFile << "logFile reopened" << std::endl;
  }

  fprintf(stdout, "print buffer%s\n", buffer);
  fflush(stdout);
  logFile << buffer;
  logFile.flush();
}

// Prints local time but returns the plain time value, or 0 if the conversion fails.
time_t getTimeAndPrint() {
  time_t now = time(nullptr);
  struct tm tmv;
  if (localtime_r(&now, &tmv) == nullptr) {
    printf("get local time failed\n");
    return 0;
  }
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv);
  printf("Time:%s\n", text);
  return now;
}

void SetLogFile(const char* path) {
  char resolved[1024];
  memset_s(resolved, sizeof resolved, 0, sizeof resolved);
  if (path == nullptr) return;
  // Guarantees that the path and its NUL fit when it is copied below.
  if (strlen(path) >= sizeof resolved) {
    printf("Set Log file failed\n");
    return;
  }
  if (realpath(path, resolved) == nullptr) {
    printf("realpath filed, errno:%d\n", errno);
    // realpath leaves the resolved prefix for a missing file; use the path when it left none.
    if (resolved[0] == '\0') strcpy_s(resolved, sizeof resolved, path);
  }
  // An fstream that is already open refuses a second open, so the old file goes first. If the new
  // one then fails, the next PrintLog falls back to the default file.
  if (logFile.is_open()) logFile.close();
  logFile.clear();
  logFile.open(resolved, std::ios::in | std::ios::out | std::ios::app);
  if (!logFile.is_open()) {
    printf("Set Log file failed\n");
    logFile.close();
    logFile.setstate(std::ios::failbit);
    return;
  }
  logFile << "LogFile set to " << resolved << std::endl;
  printf("LogFile set to %s\n", resolved);
}

// Logging may go on afterwards, but the next PrintLog then opens the default file, not the one
// closed here.
void CloseLogFile() {
  if (logFile.is_open()) {
    logFile.flush();
    logFile.close();
  }
}
